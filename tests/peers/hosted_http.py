"""A real aiohttp server on 127.0.0.1 playing the hosted HTTP server.

It runs on its own event loop in a background thread, binds a free port, records every request
in arrival order and answers the session calls with configurable replies:

    with HostedHttpServer() as server:
        server.reply("/sessions/episodes/end", 200, {"episodeIndex": 3, "totalEpisodes": 4})
        client.end_episode(server.url)
        server.requests[0].json      # {"userId": ..., "repoId": ...}

Routes are declared in `routes()`, so further endpoints are added in a subclass or right there.
"""
import asyncio
import json
import threading
from dataclasses import dataclass, field

from aiohttp import web

SESSION_PATHS = ("/sessions/episodes/end", "/sessions/episodes/reset", "/sessions/end")


@dataclass
class Request:
    method: str
    path: str
    query: dict
    json: object = None        # the decoded JSON body (None without one)
    body: bytes = b""
    content_type: str = ""


@dataclass
class Reply:
    status: int = 200
    body: object = field(default_factory=dict)  # dict/list (sent as JSON), str or bytes (sent as is)
    delay: float = 0.0                           # seconds to wait before answering


class HostedHttpServer:
    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.port = None
        self.requests = []
        self.replies = {}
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

    def requests_to(self, path):
        with self._lock:
            return [r for r in self.requests if r.path == path]

    # --- the app -------------------------------------------------------------------------
    def routes(self):
        return [web.post(p, self._session_call) for p in SESSION_PATHS]

    @web.middleware
    async def _record(self, request, handler):
        body = await request.read()
        try:
            decoded = json.loads(body) if body else None
        except ValueError:
            decoded = None
        with self._lock:
            self.requests.append(Request(request.method, request.path, dict(request.query),
                                         decoded, body, request.content_type))
        return await handler(request)

    async def _session_call(self, request):
        return await self._answer(request.path)

    async def _answer(self, path):
        reply = self.replies.get(path, Reply())
        if reply.delay:
            await asyncio.sleep(reply.delay)
        if isinstance(reply.body, (dict, list)):
            return web.json_response(reply.body, status=reply.status)
        return web.Response(status=reply.status, body=reply.body,
                            content_type="text/plain")

    # --- lifecycle -----------------------------------------------------------------------
    def start(self):
        self._loop = asyncio.new_event_loop()
        started = threading.Event()

        async def serve():
            app = web.Application(middlewares=[self._record])
            app.add_routes(self.routes())
            self._runner = web.AppRunner(app)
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
