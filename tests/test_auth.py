"""Browser sign-in: kestrelix.auth against real HTTP requests on 127.0.0.1.

No browser ever opens: `kestrelix.auth.webbrowser` is replaced by a scripted client that, when
asked to open the login page, talks to the callback server the way a browser would (raw HTTP
over loopback sockets). The server itself is the real one, only subclassed to remember every
instance so the tests can see that it was closed.
"""
import errno
import http.server
import io
import socket
import threading
import time as real_time
import types
from urllib.parse import quote

import pytest
from rich.console import Console

import kestrelix.auth as auth

FRONTEND = "http://127.0.0.1:9/app"
LIMIT = 60  # generous bound for anything a test waits on


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect_and_send(port, target, method="GET"):
    s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    s.sendall(f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    return s


def read_reply(s):
    """Read one reply up to the server's close; returns (status line, headers, body)."""
    data = b""
    with s:
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("iso-8859-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), []).append(v.strip())
    return lines[0], headers, body


class Browser:
    """Stands in for `webbrowser`: `open` records the URL and plays a script of requests.

    The first step connects (and sends) before `open` returns, so it is waiting in the listen
    queue when the first `handle_request` runs; the rest follow one after another on a thread,
    each after the previous reply has been read in full.
    """

    def __init__(self):
        self.urls = []
        self.script = []
        self.replies = []
        self.errors = []
        self.thread = None

    def open(self, url, *args, **kwargs):
        self.urls.append(url)
        if not self.script:
            return True
        port = int(url.split("redirect_uri=http://127.0.0.1:")[1].split("/")[0])
        first = self._start(port, self.script[0])
        self.thread = threading.Thread(target=self._run, args=(port, first), daemon=True)
        self.thread.start()
        return True

    def _start(self, port, step):
        if step == "silent":
            return socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        method, target = step if isinstance(step, tuple) else ("GET", step)
        return connect_and_send(port, target, method)

    def _finish(self, step, s):
        if step == "silent":
            # The server must give up on a client that sends nothing: it closes the connection
            # (recv sees the end) long before this side's own limit.
            with s:
                try:
                    self.replies.append(("silent", s.recv(1)))
                except socket.timeout:
                    self.replies.append(("silent", "server never closed the connection"))
        else:
            self.replies.append(read_reply(s))

    def _run(self, port, first):
        try:
            self._finish(self.script[0], first)
            for step in self.script[1:]:
                self._finish(step, self._start(port, step))
        except Exception as e:  # reported by the test
            self.errors.append(e)

    def join(self):
        if self.thread is not None:
            self.thread.join(LIMIT)
            assert not self.thread.is_alive()
        assert not self.errors, self.errors


class Clock:
    """A wall clock that returns the given readings in order."""

    def __init__(self, *readings):
        self.readings = list(readings)

    def time(self):
        value = self.readings.pop(0)
        if isinstance(value, BaseException):
            raise value
        return value


@pytest.fixture
def signin(monkeypatch):
    """Drives one or more sign-ins; yields a namespace with the browser, output and servers."""
    servers = []

    class RecordingServer(http.server.HTTPServer):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            servers.append(self)

    env = types.SimpleNamespace(browser=Browser(), servers=servers, port=free_port(),
                                out=io.StringIO())
    monkeypatch.setattr(auth, "webbrowser", env.browser)
    monkeypatch.setattr(auth, "HTTPServer", RecordingServer)
    monkeypatch.setattr(auth, "console", Console(file=env.out, width=300, color_system=None))

    def run(*script, frontend_url=FRONTEND):
        env.browser.script = list(script)
        try:
            return auth.authenticate_with_browser(frontend_url=frontend_url, callback_port=env.port)
        finally:
            env.browser.join()

    env.run = run
    yield env
    assert all(s.socket.fileno() == -1 for s in servers), "callback server left open"


def page_for(frontend):
    return f"window.location.href = '{frontend}/quorvan';".encode()


SUCCESS = [
    ("plain", "/callback?username=alice", "alice"),
    ("first of repeated", "/callback?username=first&username=second", "first"),
    ("empty value dropped", "/callback?username=&username=carol", "carol"),
    ("plus and escapes", "/callback?username=a+b%20c%C3%A9%2B", "a b cé+"),
    ("longer word", "/callbackx?username=bob", "bob"),
    ("further segment", "/callback/extra?state=1&username=dan", "dan"),
]


@pytest.mark.parametrize("target,name", [c[1:] for c in SUCCESS], ids=[c[0] for c in SUCCESS])
def test_callback_signs_in(signin, target, name):
    assert signin.run(target) == name
    assert auth.SimpleCallbackHandler.received_username == name
    [(status, headers, body)] = signin.browser.replies
    assert status == "HTTP/1.0 200 OK"
    assert headers["content-type"] == ["text/html; charset=utf-8"]
    assert "content-length" not in headers and "server" in headers and "date" in headers
    assert page_for(FRONTEND) in body
    assert "Authenticated as: " + name in signin.out.getvalue()


def test_other_requests_are_answered_and_the_wait_goes_on(signin):
    name = signin.run("/favicon.ico", "/", "/callback", "/callback?username=", "/callback?user=x",
                      ("POST", "/callback?username=mallory"), ("HEAD", "/callback?username=eve"),
                      "/callback?username=zoe")
    assert name == "zoe"
    got = [(status, body) for status, _, body in signin.browser.replies]
    expected = (["HTTP/1.0 404 Not Found"] * 2 + ["HTTP/1.0 400 Missing username"] * 3
                + ["HTTP/1.0 501 Unsupported method ('POST')", "HTTP/1.0 501 Unsupported method ('HEAD')"]
                + ["HTTP/1.0 200 OK"])
    assert [s for s, _ in got] == expected
    for status, body in got[:5]:
        assert b"Error code: " + status.split()[1].encode() in body
    assert b"Message: Missing username." in got[2][1]
    for _, headers, _ in signin.browser.replies[:7]:
        assert headers["connection"] == ["close"]


@pytest.mark.parametrize("frontend", [FRONTEND, FRONTEND + "/", FRONTEND + "///"])
def test_login_url_panel_and_redirect_page(signin, frontend):
    assert signin.run("/callback?username=alice", frontend_url=frontend) == "alice"
    login = f"{FRONTEND}/api/auth/quorvan-login?redirect_uri=http://127.0.0.1:{signin.port}/callback"
    assert signin.browser.urls == [login]
    assert auth.SimpleCallbackHandler.redirect_url == FRONTEND + "/quorvan"
    _, _, body = signin.browser.replies[0]
    page = body.decode("utf-8")
    assert 'style="font-family: sans-serif; text-align: center; padding: 50px;"' in page
    assert "<h1>✅ Authentication Successful!</h1>" in page
    assert "<p>Redirecting to quorvan...</p>" in page
    assert f"window.location.href = '{FRONTEND}/quorvan';" in page
    out = signin.out.getvalue()
    assert out.startswith("\n")
    for text in ("Authentication Required", "Opening browser for authentication...",
                 "If browser doesn't open, visit:", login):
        assert text in out
    assert out.endswith("Authenticated as: alice\n\n")


@pytest.mark.parametrize("name", ["[/red]", "[bold]x", "a\\", "[link=http://127.0.0.1:9]x[/link]",
                                  "[/cyan][red]"])
def test_hostile_name_is_shown_as_text(signin, name):
    assert signin.run("/callback?username=" + quote(name)) == name
    assert signin.out.getvalue().endswith(f"Authenticated as: {name}\n\n")


def test_port_in_use(signin):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", signin.port))
        busy.listen()
        with pytest.raises(OSError) as e:
            signin.run("/callback?username=alice")
    assert e.value.errno == errno.EADDRINUSE
    assert signin.out.getvalue() == ""
    assert signin.browser.urls == []


def test_time_out_gives_default(signin, monkeypatch):
    # Readings: start, then (elapsed, limit check) per pass. Exactly 300 s is not yet past the
    # limit; 300.5 s is.
    clock = Clock(1000.0, 1300.0, 1300.0, 1300.5, 1300.5)
    monkeypatch.setattr(auth, "time", clock)
    assert signin.run() == "default"
    assert clock.readings == []
    assert signin.out.getvalue().endswith("Authentication timeout\n")
    assert auth.SimpleCallbackHandler.received_username is None


def test_name_in_the_last_pass_counts(signin, monkeypatch):
    monkeypatch.setattr(auth, "time", Clock(0.0, 1000.0, 1000.0))
    assert signin.run("/callback?username=late") == "late"
    assert "Authentication timeout" not in signin.out.getvalue()


def test_silent_client_does_not_hold_the_wait(signin, monkeypatch):
    assert auth.SimpleCallbackHandler.timeout == 5.0  # each connection's bound; shortened here
    monkeypatch.setattr(auth.SimpleCallbackHandler, "timeout", 0.3)
    assert signin.run("silent", "/callback?username=alice") == "alice"
    assert signin.browser.replies[0] == ("silent", b"")
    assert signin.browser.replies[1][0] == "HTTP/1.0 200 OK"


def test_silent_client_cannot_outlast_the_limit(signin, monkeypatch):
    monkeypatch.setattr(auth.SimpleCallbackHandler, "timeout", 0.3)
    monkeypatch.setattr(auth, "time", Clock(0.0, 1000.0, 1000.0))
    assert signin.run("silent") == "default"
    assert signin.browser.replies == [("silent", b"")]


def test_interrupt_closes_server_and_next_sign_in_starts_afresh(signin, monkeypatch):
    monkeypatch.setattr(auth, "time", Clock(0.0, KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        signin.run("/")
    assert signin.servers[0].socket.fileno() == -1

    # The status line was stopped (rich allows one live display at a time), the port is free
    # again, and the stale name of an earlier sign-in is not taken for a new one.
    monkeypatch.setattr(auth, "time", real_time)
    auth.SimpleCallbackHandler.received_username = "stale"
    signin.browser.replies.clear()
    assert signin.run("/favicon.ico", "/callback?username=fresh") == "fresh"
    assert len(signin.servers) == 2
