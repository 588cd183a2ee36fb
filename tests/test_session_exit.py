"""A program that leaves while its session is connected and not closed ends cleanly and soon.

Each case runs a program in a fresh interpreter that holds nothing but a session connected to a
browser, and then takes one way out. The browser, the hosted HTTP server, the Flight servers and
the STUN responder are peers in this process, so that the measured exit is the session's alone,
not the shutdown of peers that share its interpreter. The program runs prepared (see
tests/peers/children.py): Ctrl-C raises KeyboardInterrupt there whatever this process ignores, and
a program that does not end in time dumps every thread's stack before it is killed.
"""
import os
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from tests.peers import children
from tests.peers.browser import Operator
from tests.peers.flight_server import RecordingFlightServer
from tests.peers.hosted_http import HostedHttpServer

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PROGRAM = """
import os, signal, sys, time
import numpy as np
import kestrelix
from tests.peers.stun import keep_ice_local

way_out, hosted_url, flight_location, stun_url, user = sys.argv[1:]
keep_ice_local(stun_url)
kestrelix.config.QUORVAN_GRPC_SERVER = flight_location

session = kestrelix.QuorvanSession(["observation.images.cam_a"], user_id=user, server_url=hosted_url)
assert session.connect(timeout=60) is True
image = np.zeros((48, 64, 3), np.uint8)
session.update_frame("observation.images.cam_a", image)
session.log_frame({"observation.images.cam_a": image, "state": np.zeros(6, np.float32), "timestamp": 0.0}, [0.0])
print("connected", flush=True)

if way_out == "exception":
    print("leaving", time.time(), flush=True)
    raise ValueError("the program fails")
if way_out == "interrupt":
    print("leaving", time.time(), flush=True)
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(60)
if way_out == "close timed out":             # its Flight server holds every DoPut
    kestrelix.grpc_client.DO_PUT_TIMEOUT = 2.0
    session.log_frame({"observation.images.cam_a": image, "state": np.zeros(6, np.float32), "timestamp": 0.1}, [0.0])
    try:
        session._run_async(session._close_async(), 0.5)  # what a blocking close does, limit shortened
    except Exception as e:
        print("close:", type(e).__name__, flush=True)
if way_out == "interrupt during export":     # the test sends Ctrl-C while the export request waits
    import logging
    logging.basicConfig(level=logging.INFO, format="%(levelname)s: %(message)s", force=True)
    try:
        session.close(export=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), session._exported, session._loop is None, flush=True)
print("leaving", time.time(), flush=True)
"""

# way out -> the exit status the program ends with (an uncaught KeyboardInterrupt ends the
# process by SIGINT)
WAYS_OUT = {"normal end": 0, "exception": 1, "interrupt": -2, "close timed out": 0}
RUNS = 3


@pytest.fixture(scope="module")
def peers():
    """(hosted HTTP server, Flight server, a Flight server that holds every DoPut)."""
    flight, stalled = RecordingFlightServer(), RecordingFlightServer()
    stalled.stall()
    with HostedHttpServer() as hosted:
        yield hosted, flight, stalled
    stalled.release()
    for server in (flight, stalled):
        server.shutdown()


def run_program(peers, stun, way_out, user, meanwhile=None):
    """The finished process, and how long it took from the program's last line to its end;
    `meanwhile` is called with the process while it runs."""
    hosted, flight, stalled = peers
    location = (stalled if way_out == "close timed out" else flight).location
    browser = Operator(hosted.url, user, script=lambda operator: _nothing())
    browser.start()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), ROOT])))
    process = subprocess.Popen(children.command(PROGRAM) + [way_out, hosted.url, location, stun.url, user],
                               env=env, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if meanwhile:
            meanwhile(process)
        out, err = children.finish(process, 180)
    finally:
        if process.poll() is None:
            process.kill()
        browser.stop()
    ended = time.time()
    left = [float(line.split()[1]) for line in out.splitlines() if line.startswith("leaving ")]
    return subprocess.CompletedProcess(process.args, process.returncode, out, err), ended - left[0] if left else None


async def _nothing():
    pass


@pytest.mark.parametrize("way_out", list(WAYS_OUT))
def test_leaving_without_close_ends_cleanly(peers, stun, way_out):
    users = [f"{way_out.replace(' ', '-')}-{i}" for i in range(RUNS)]
    with ThreadPoolExecutor(RUNS) as pool:
        runs = list(pool.map(lambda user: run_program(peers, stun, way_out, user), users))
    for p, leaving in runs:
        assert "connected" in p.stdout, p.stderr[-3000:]
        assert p.returncode == WAYS_OUT[way_out], (p.returncode, p.stderr[-3000:])
        assert "Fatal Python error" not in p.stderr and "terminate called" not in p.stderr, p.stderr[-3000:]
        if way_out == "interrupt":
            assert "KeyboardInterrupt" in p.stderr
        if way_out == "close timed out":
            assert "close: TimeoutError" in p.stdout
        # the session's loop is given a few seconds, a send in progress its deadline
        assert leaving is not None and leaving < 12, leaving



def test_ctrl_c_during_the_export(peers, stun):
    """Ctrl-C while the export request waits for a slow server: the request gets a short bound
    (1.5 s), the close goes on to its end (the streamer and its HTTP client closed, the loop
    stopped), the export is not reported as started, the interrupt reaches the caller, and the
    process ends without asyncio noise."""
    hosted = peers[0]
    user = "interrupt-during-export"
    hosted.reply("/sessions/end", 200, {"status": "exporting"}, delay=10)  # a slow export
    sent = []

    def interrupt(process):
        deadline = time.monotonic() + 60
        while not [r for r in hosted.requests_to("/sessions/end") if r.json["userId"] == user]:
            assert time.monotonic() < deadline and process.poll() is None, "no export request"
            time.sleep(0.01)
        time.sleep(0.2)
        sent.append(time.monotonic())
        process.send_signal(signal.SIGINT)
    try:
        p, _ = run_program(peers, stun, "interrupt during export", user, meanwhile=interrupt)
    finally:
        hosted.replies.pop("/sessions/end", None)
    ended = time.monotonic()
    interrupted = [line.split() for line in p.stdout.splitlines() if line.startswith("interrupted ")]
    assert interrupted, (p.stdout, p.stderr[-3000:])
    _, at, exported, loop_stopped = interrupted[0]
    assert float(at) - sent[0] < 4.0 and ended - sent[0] < 8.0, (float(at) - sent[0], ended - sent[0])
    assert (exported, loop_stopped) == ("False", "True")
    assert "ERROR: Failed to export dataset: interrupted before the server answered" in p.stderr, p.stderr[-3000:]
    assert "Dataset export started" not in p.stderr
    for noise in ("Unclosed client session", "Task was destroyed but it is pending", "Traceback",
                  "Fatal Python error", "Exception ignored"):
        assert noise not in p.stderr, p.stderr[-3000:]
    assert p.returncode == 0, (p.returncode, p.stderr[-3000:])
