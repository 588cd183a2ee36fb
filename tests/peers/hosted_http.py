"""The hosted HTTP server, played by an aiohttp app on 127.0.0.1 in its own thread.

It relays WebRTC signalling between the robot and the browser (offers, answers and ICE
candidates per user, candidates behind a cursor) and answers the session calls. Every request is
recorded in arrival order. Replies can be scripted per path for failure tests.
"""
import asyncio
import json
import threading

from aiohttp import web


class Request:
    def __init__(self, method, path, query, body, raw_query):
        self.method, self.path, self.query, self.body, self.raw_query = method, path, query, body, raw_query

    def __repr__(self):
        return f"Request({self.method} {self.path}?{self.raw_query} {self.body!r})"


class HostedServer:
    SESSION_REPLIES = {
        "/sessions/episodes/end": (200, {"episodeIndex": 0, "totalEpisodes": 1}),
        "/sessions/episodes/reset": (200, {"framesCleared": 0}),
        "/sessions/end": (200, {"status": "exporting"}),
    }

    def __init__(self):
        self.requests = []
        self.offers = {}        # user -> offer body
        self.answers = {}       # user -> answer body
        self.candidates = {"robot": {}, "browser": {}}  # receiver -> user -> [candidate items]
        self.replies = {}       # path -> (status, body or text) overriding the normal reply
        self.ice_script = []    # scripted replies for the robot's candidate poll, used in order
        self.hold_answer = False  # keep answering "no answer yet"
        self.delays = {}        # (method, path) -> seconds to wait before replying
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, name="hosted-http", daemon=True)
        self._thread.start()
        if not self._ready.wait(30):
            raise RuntimeError("hosted HTTP server did not start")

    # -- lifecycle ---------------------------------------------------------------------------

    def _run(self):
        asyncio.set_event_loop(self._loop)
        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None)
        self._loop.run_until_complete(self._runner.setup())
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        self._loop.run_until_complete(site.start())
        self.port = site._server.sockets[0].getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._ready.set()
        self._loop.run_forever()
        self._loop.run_until_complete(self._runner.cleanup())
        self._loop.close()

    def close(self):
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(30)

    # -- helpers for tests -------------------------------------------------------------------

    def requests_to(self, path, method=None):
        return [r for r in self.requests if r.path == path and (method is None or r.method == method)]

    # -- the server --------------------------------------------------------------------------

    async def _handle(self, request):
        body = None
        if request.can_read_body:
            raw = await request.read()
            try:
                body = json.loads(raw)
            except ValueError:
                body = raw
        query = dict(request.query)
        self.requests.append(Request(request.method, request.path, query, body, request.rel_url.raw_query_string))
        delay = self.delays.get((request.method, request.path))
        if delay:
            await asyncio.sleep(delay)
        if request.path in self.replies:
            status, reply = self.replies[request.path]
            if isinstance(reply, (dict, list)) or reply is None:
                return web.json_response(reply, status=status)
            return web.Response(status=status, text=reply)
        key = (request.method, request.path)
        if key == ("POST", "/webrtc/offer"):
            self.offers[body["userId"]] = body
            return web.json_response({"ok": True})
        if key == ("GET", "/webrtc/offer"):  # the browser's side
            offer = self.offers.get(query.get("userId"))
            return web.json_response(offer) if offer else web.Response(status=404)
        if key == ("POST", "/webrtc/answer"):  # the browser's side
            self.answers[body["userId"]] = body
            return web.json_response({"ok": True})
        if key == ("GET", "/webrtc/answer"):
            answer = self.answers.get(query.get("userId"))
            if answer is None or self.hold_answer:
                return web.Response(status=404)
            return web.json_response(answer)
        if key == ("POST", "/webrtc/ice"):
            receiver = "browser" if body.get("sender") == "robot" else "robot"
            self.candidates[receiver].setdefault(body["userId"], []).append(
                {k: body.get(k) for k in ("candidate", "sdpMid", "sdpMLineIndex")})
            return web.json_response({"ok": True})
        if key == ("GET", "/webrtc/ice"):
            receiver = query.get("receiver")
            if receiver == "robot" and self.ice_script:
                status, reply = self.ice_script.pop(0)
                return web.json_response(reply, status=status)
            items = self.candidates.get(receiver, {}).get(query.get("userId"), [])
            since = int(query.get("since", 0))
            return web.json_response({"candidates": items[since:], "nextSince": len(items)})
        if request.method == "POST" and request.path in self.SESSION_REPLIES:
            status, reply = self.SESSION_REPLIES[request.path]
            return web.json_response(reply, status=status)
        return web.Response(status=404)
