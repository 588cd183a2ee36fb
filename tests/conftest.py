import importlib.util
import os

import pytest


def run_python(code, env=None, extra_env=None, cwd=None, timeout=120, stdin=None):
    """Run `code` in a fresh interpreter with a controlled environment.

    Only the variables needed to find the interpreter and the installed package are kept
    (PATH, PYTHONPATH, HOME, the OpenBLAS settings of this machine), then `env` is applied. The
    program runs prepared by tests.peers.children (SIGINT raises KeyboardInterrupt; a child that
    does not end in time dumps its threads' stacks before it is killed).
    """
    keep = {k: v for k, v in os.environ.items()
            if k in ("PATH", "PYTHONPATH", "HOME", "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE",
                     "LANG", "LC_ALL", "VIRTUAL_ENV")}
    if env is not None:
        keep = {k: v for k, v in keep.items() if k in ("PATH", "PYTHONPATH", "VIRTUAL_ENV")}
        keep.update(env)
    if extra_env:
        keep.update(extra_env)
    # Run through the children helper: Ctrl-C works in it whatever this process ignores, and a
    # child that outlives `timeout` dumps its threads' stacks before it is killed.
    from tests.peers import children
    return children.run(code, timeout=timeout, env=keep, cwd=cwd, stdin=stdin)


@pytest.fixture
def py():
    return run_python


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test that ran the tool in processes of its own (`item.tool_logs()` gives their
    log files) shows the end of each one's output beside its own."""
    report = (yield).get_result()
    logs = getattr(item, "tool_logs", None)
    if report.failed and report.when == "call" and logs is not None:
        for log in logs():
            lines = log.read_text(errors="replace").splitlines()
            report.sections.append((f"the tool's output, {log.name} (last 60 lines)", "\n".join(lines[-60:])))


@pytest.fixture
def stun(monkeypatch):
    """A STUN responder on 127.0.0.1 as the streamer's STUN server, no TURN relay, and host
    candidates on 127.0.0.1 alone, so ICE never leaves this machine (and works inside a network
    namespace that has only lo)."""
    from tests.peers.stun import StunServer, keep_ice_local

    server = StunServer()
    keep_ice_local(server.url, set=monkeypatch.setattr)
    yield server
    server.close()


LEROBOT_VERSION = "0.4.1"


def need_lerobot():
    """Return the `lerobot` package when LeRobot 0.4.1 and both motor SDKs are installed.

    Otherwise the calling test is skipped, or fails when KESTRELIX_REQUIRE_LEROBOT=1 (CI sets it
    for the interpreter that has LeRobot, so that a broken install cannot pass as skips). Only
    the light top-level package is imported here; the motor modules load torch.
    """
    required = os.environ.get("KESTRELIX_REQUIRE_LEROBOT") == "1"
    modules = ("lerobot", "scservo_sdk", "dynamixel_sdk")
    if not required:
        for module in modules:
            pytest.importorskip(module)
    missing = [m for m in modules if importlib.util.find_spec(m) is None]
    if missing:
        pytest.fail(f"KESTRELIX_REQUIRE_LEROBOT=1 but {', '.join(missing)} cannot be imported")
    import lerobot
    if lerobot.__version__ != LEROBOT_VERSION:
        message = f"LeRobot {lerobot.__version__} is installed; these tests need {LEROBOT_VERSION}"
        if required:
            pytest.fail(message)
        pytest.skip(message)
    return lerobot


@pytest.fixture
def lerobot():
    return need_lerobot()


@pytest.fixture
def real_browser():
    """Skip (or, with KESTRELIX_REQUIRE_BROWSER=1, fail) unless headless Chromium can run here:
    Chromium, chromedriver and selenium installed, and this process inside a private network
    namespace with only lo."""
    from tests.peers.chromium import unavailable

    reason = unavailable()
    if reason:
        if os.environ.get("KESTRELIX_REQUIRE_BROWSER") == "1":
            pytest.fail(f"KESTRELIX_REQUIRE_BROWSER=1 but {reason}")
        pytest.skip(reason)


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


@pytest.fixture
def hosted_peers(monkeypatch, stun):
    """The hosted HTTP server and a Flight server, with the settings pointed at them and ICE kept
    on this machine: (hosted, flight_server). Each test sets the replies it needs."""
    import kestrelix
    from tests.peers.flight_server import RecordingFlightServer
    from tests.peers.hosted_http import HostedHttpServer

    flight_server = RecordingFlightServer()
    with HostedHttpServer() as hosted:
        monkeypatch.setattr(kestrelix.config, "QUORVAN_HTTP_SERVER", hosted.url)
        monkeypatch.setattr(kestrelix.config, "QUORVAN_GRPC_SERVER", flight_server.location)
        yield hosted, flight_server
    flight_server.shutdown()
