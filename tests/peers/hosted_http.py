"""A real aiohttp server on 127.0.0.1 playing the hosted HTTP server.

It runs on its own event loop in a background thread, binds a free port and records every
request in arrival order. It relays WebRTC signalling between the robot and the browser (offers,
answers and ICE candidates per user, the candidates behind a cursor) and answers the session
calls with configurable replies:

    with HostedHttpServer() as server:
        server.reply("/sessions/episodes/end", 200, {"episodeIndex": 3, "totalEpisodes": 4})
        client.end_episode(server.url)
        server.requests[0].json      # {"userId": ..., "repoId": ...}

A reply set with `reply()` overrides any route, signalling included (for failure tests).
The server also plays the hosted web app, for a browser at its address (see chromium.py):
- GET /operator serves the operator's page (operator_page.html), the web app's browser side;
- GET /api/auth/quorvan-login is its login page: the user `login_user` is signed in at once, and
  the browser is sent on to the "redirect_uri" of the query with that name as "username";
- GET /quorvan, where the sign-in's callback page sends the browser afterwards, is the operator's
  page of the user signed in last.
"""
import asyncio
import json
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import urlencode

from aiohttp import web

SESSION_PATHS = ("/sessions/episodes/end", "/sessions/episodes/reset", "/sessions/end")
OPERATOR_PAGE = Path(__file__).with_name("operator_page.html")


@dataclass
class Request:
    method: str
    path: str
    query: dict
    json: object = None        # the decoded JSON body (None without one)
    body: bytes = b""
    content_type: str = ""
    raw_query: str = ""        # the query string as it was sent, percent-escapes included
    at: float = 0.0            # when it arrived (time.monotonic())


@dataclass
class Reply:
    status: int = 200
    # dict/list (sent as JSON), str or bytes (sent as is), or a function of the recorded Request
    # that gives one of them
    body: object = field(default_factory=dict)
    delay: float = 0.0                           # seconds to wait before answering


class HostedHttpServer:
    def __init__(self, host="127.0.0.1", login_user="operator", new_round_per_offer=False):
        self.host = host
        self.login_user = login_user
        self.new_round_per_offer = new_round_per_offer
        self.signed_in = None   # the user the login page signed in last
        self.port = None
        self.requests = []
        self.replies = {}
        self.offers = {}        # user -> the robot's offer body
        self.answers = {}       # user -> the browser's answer body
        self.candidates = {"robot": {}, "browser": {}}  # receiver -> user -> [candidate items]
        self.ice_script = []    # scripted (status, body) replies to the robot's candidate poll
        self._loop = None
        self._thread = None
        self._runner = None
        self._lock = threading.Lock()

    # --- configuration -------------------------------------------------------------------
    def reply(self, path, status=200, body=None, delay=0.0):
        """Set the reply for `path` (the default is 200 with an empty JSON object)."""
        self.replies[path] = Reply(status, {} if body is None else body, delay)

    @property
    def url(self):
        return f"http://{self.host}:{self.port}"

    def requests_to(self, path, method=None):
        with self._lock:
            return [r for r in self.requests if r.path == path and method in (None, r.method)]

    # --- the app -------------------------------------------------------------------------
    def routes(self):
        return [web.post(p, self._session_call) for p in SESSION_PATHS] + [
            web.post("/webrtc/offer", self._post_offer),
            web.get("/webrtc/offer", self._get_offer),      # the browser's side
            web.post("/webrtc/answer", self._post_answer),  # the browser's side
            web.get("/webrtc/answer", self._get_answer),
            web.post("/webrtc/ice", self._post_ice),
            web.get("/webrtc/ice", self._get_ice),
            web.get("/operator", self._operator_page),
            web.get("/api/auth/quorvan-login", self._login),
            web.get("/quorvan", self._web_app),
        ]

    @web.middleware
    async def _record(self, request, handler):
        body = await request.read()
        try:
            decoded = json.loads(body) if body else None
        except ValueError:
            decoded = None
        recorded = Request(request.method, request.path, dict(request.query), decoded, body,
                           request.content_type, request.rel_url.raw_query_string, time.monotonic())
        with self._lock:
            self.requests.append(recorded)
        if request.path in self.replies:
            return await self._answer(request.path, recorded)
        return await handler(request)

    async def _session_call(self, request):
        return await self._answer(request.path)

    async def _answer(self, path, recorded=None):
        reply = self.replies.get(path, Reply())
        if reply.delay:
            await asyncio.sleep(reply.delay)
        body = reply.body(recorded) if callable(reply.body) else reply.body
        if isinstance(body, (dict, list)):
            return web.json_response(body, status=reply.status)
        return web.Response(status=reply.status, body=body, content_type="text/plain")

    async def _operator_page(self, request):
        return web.FileResponse(OPERATOR_PAGE, headers={"Cache-Control": "no-store"})

    async def _login(self, request):
        redirect = request.query.get("redirect_uri")
        if not redirect:
            return web.Response(status=400, text="redirect_uri missing")
        self.signed_in = self.login_user
        separator = "&" if "?" in redirect else "?"
        raise web.HTTPFound(f"{redirect}{separator}{urlencode({'username': self.login_user})}")

    async def _web_app(self, request):
        if self.signed_in is None:
            return web.Response(status=401, text="not signed in")
        raise web.HTTPFound(f"/operator?{urlencode({'userId': self.signed_in})}")

    async def _post_offer(self, request):
        body = await request.json()
        # with `new_round_per_offer`, a user's next offer starts a new signalling round, as for a
        # browser that stays on its page between sessions: the last session's answer and
        # candidates go (tests that put an answer in place beforehand leave it off)
        user = body["userId"]
        if self.new_round_per_offer and user in self.offers:
            self.answers.pop(user, None)
            for by_user in self.candidates.values():
                by_user.pop(user, None)
        self.offers[user] = body
        return web.json_response({"ok": True})

    async def _get_offer(self, request):
        offer = self.offers.get(request.query.get("userId"))
        return web.json_response(offer) if offer else web.Response(status=404)

    async def _post_answer(self, request):
        body = await request.json()
        self.answers[body["userId"]] = body
        return web.json_response({"ok": True})

    async def _get_answer(self, request):
        answer = self.answers.get(request.query.get("userId"))
        return web.json_response(answer) if answer else web.Response(status=404)

    async def _post_ice(self, request):
        body = await request.json()
        receiver = "browser" if body.get("sender") == "robot" else "robot"
        self.candidates[receiver].setdefault(body["userId"], []).append(
            {k: body.get(k) for k in ("candidate", "sdpMid", "sdpMLineIndex")})
        return web.json_response({"ok": True})

    async def _get_ice(self, request):
        receiver = request.query.get("receiver")
        if receiver == "robot" and self.ice_script:
            status, body = self.ice_script.pop(0)
            return web.json_response(body, status=status)
        items = self.candidates.get(receiver, {}).get(request.query.get("userId"), [])
        since = int(request.query.get("since", 0))
        return web.json_response({"candidates": items[since:], "nextSince": len(items)})

    # --- lifecycle -----------------------------------------------------------------------
    def start(self):
        self._loop = asyncio.new_event_loop()
        started = threading.Event()

        async def serve():
            app = web.Application(middlewares=[self._record])
            app.add_routes(self.routes())
            self._runner = web.AppRunner(app, access_log=None)
            await self._runner.setup()
            site = web.TCPSite(self._runner, self.host, 0)
            await site.start()
            self.port = site._server.sockets[0].getsockname()[1]
            started.set()

        def run():
            asyncio.set_event_loop(self._loop)
            self._loop.run_until_complete(serve())
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="hosted-http", daemon=True)
        self._thread.start()
        if not started.wait(30):
            raise RuntimeError("hosted HTTP peer did not start")
        return self

    def stop(self):
        if self._loop is None:
            return
        fut = asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop)
        fut.result(30)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(30)
        self._loop.close()
        self._loop = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
