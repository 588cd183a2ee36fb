import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, env=None, extra_env=None, cwd=None, timeout=120):
    """Run `code` in a fresh interpreter with a controlled environment.

    Only the variables needed to find the interpreter and the installed package are kept
    (PATH, PYTHONPATH, HOME, the OpenBLAS settings of this machine), then `env` is applied.
    """
    keep = {k: v for k, v in os.environ.items()
            if k in ("PATH", "PYTHONPATH", "HOME", "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE",
                     "LANG", "LC_ALL", "VIRTUAL_ENV")}
    if env is not None:
        keep = {k: v for k, v in keep.items() if k in ("PATH", "PYTHONPATH", "VIRTUAL_ENV")}
        keep.update(env)
    if extra_env:
        keep.update(extra_env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=keep, cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def py():
    return run_python


@pytest.fixture
def stun(monkeypatch):
    """A STUN responder on 127.0.0.1 as the streamer's STUN server, and no TURN relay, so ICE
    never leaves this machine."""
    import kestrelix
    from kestrelix import webrtc_streamer
    from tests.peers.stun import StunServer

    server = StunServer()
    monkeypatch.setattr(webrtc_streamer, "STUN_URL", server.url)
    monkeypatch.setattr(kestrelix.config, "TURN_USERNAME", None)
    monkeypatch.setattr(kestrelix.config, "TURN_CREDENTIAL", None)
    yield server
    server.close()


@pytest.fixture
def local_endpoints(monkeypatch):
    """Settings that point at closed ports on 127.0.0.1: nothing may reach a default endpoint."""
    from kestrelix import config
    from tests.peers.flight_server import closed_port
    monkeypatch.setattr(config, "QUORVAN_GRPC_SERVER", f"grpc://127.0.0.1:{closed_port()}")
    monkeypatch.setattr(config, "QUORVAN_HTTP_SERVER", f"http://127.0.0.1:{closed_port()}")


@pytest.fixture
def flight_server():
    from tests.peers.flight_server import RecordingFlightServer
    with RecordingFlightServer() as server:
        yield server


@pytest.fixture
def http_server():
    from tests.peers.hosted_http import HostedHttpServer
    with HostedHttpServer() as server:
        yield server
