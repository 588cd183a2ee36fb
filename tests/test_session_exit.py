"""A program that leaves while its session is connected and not closed ends cleanly and soon.

Each case runs a whole program in a fresh interpreter: a browser peer, the hosted HTTP server,
a Flight server and a STUN responder in the same process, a session connected to the browser,
and then one way out.
"""
import os
import signal
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PROGRAM = """
import asyncio, os, signal, sys, threading, time
import numpy as np
import kestrelix
from tests.peers.browser import BrowserPeer, answer_through
from tests.peers.flight_server import RecordingFlightServer
from tests.peers.hosted_http import HostedHttpServer
from tests.peers.stun import StunServer, keep_ice_local

way_out = sys.argv[1]
stun = StunServer()
keep_ice_local(stun.url)
hosted = HostedHttpServer().start()
flight = RecordingFlightServer()
kestrelix.config.QUORVAN_GRPC_SERVER = flight.location

browser_loop = asyncio.new_event_loop()
threading.Thread(target=browser_loop.run_forever, daemon=True).start()

async def browse():
    browser = BrowserPeer()
    await answer_through(hosted.url, "u", browser)
    return browser
browser = asyncio.run_coroutine_threadsafe(browse(), browser_loop)

session = kestrelix.QuorvanSession(["observation.images.cam_a"], user_id="u", server_url=hosted.url)
assert session.connect(timeout=60) is True
browser.result(60)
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
if way_out == "close timed out":
    kestrelix.grpc_client.DO_PUT_TIMEOUT = 2.0
    flight.stall()
    session.log_frame({"observation.images.cam_a": image, "state": np.zeros(6, np.float32), "timestamp": 0.1}, [0.0])
    try:
        session._run_async(session._close_async(), 0.5)  # what a blocking close does, limit shortened
    except Exception as e:
        print("close:", type(e).__name__, flush=True)
    flight.release()  # the server in this process must not hold its own shutdown
print("leaving", time.time(), flush=True)
"""

# way out -> the exit statuses the program may end with
WAYS_OUT = {
    "normal end": {0},
    "exception": {1},
    # an uncaught KeyboardInterrupt ends the process by SIGINT, or with status 1 where SIGINT was
    # ignored when the interpreter started (a job in the background of a script)
    "interrupt": {-2, 1, 130},
    "close timed out": {0},
}
RUNS = 3


def run_program(way_out):
    """The finished process, and how long it took from the program's last line to its end."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), ROOT])))
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(PROGRAM), way_out], env=env, cwd=ROOT,
                       capture_output=True, text=True, timeout=180)
    ended = time.time()
    left = [float(line.split()[1]) for line in p.stdout.splitlines() if line.startswith("leaving ")]
    return p, ended - left[0] if left else None


@pytest.mark.parametrize("way_out", list(WAYS_OUT))
def test_leaving_without_close_ends_cleanly(way_out):
    with ThreadPoolExecutor(RUNS) as pool:
        runs = list(pool.map(run_program, [way_out] * RUNS))
    for p, leaving in runs:
        assert "connected" in p.stdout, p.stderr[-3000:]
        assert p.returncode in WAYS_OUT[way_out], (p.returncode, p.stderr[-3000:])
        assert "Fatal Python error" not in p.stderr and "terminate called" not in p.stderr, p.stderr[-3000:]
        if way_out == "interrupt":
            assert "KeyboardInterrupt" in p.stderr
        if way_out == "close timed out":
            assert "close: TimeoutError" in p.stdout
        # the session's loop is given a few seconds, a send in progress its deadline
        assert leaving is not None and leaving < 12, leaving


INTERRUPTED_EXPORT = PROGRAM.replace('way_out = sys.argv[1]', '''way_out = "interrupt during export"
import logging
logging.basicConfig(level=logging.INFO, format="%(levelname)s: %(message)s")
# a job started in the background may have inherited SIGINT ignored: Ctrl-C must reach us
signal.signal(signal.SIGINT, signal.default_int_handler)''') + """
hosted.reply("/sessions/end", 200, {"status": "exporting"}, delay=30)  # a slow export

def announce():
    while not hosted.requests_to("/sessions/end"):
        time.sleep(0.01)
    print("exporting", flush=True)
threading.Thread(target=announce, daemon=True).start()
try:
    session.close(export=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), session._exported, session._loop is None, flush=True)
"""


def test_ctrl_c_during_the_export():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), ROOT])))
    p = subprocess.Popen([sys.executable, "-c", textwrap.dedent(INTERRUPTED_EXPORT)], env=env, cwd=ROOT,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        seen = []
        for line in p.stdout:
            seen.append(line)
            if line.startswith("exporting"):
                break
        assert seen and seen[-1].startswith("exporting"), (seen, p.stderr.read()[-3000:] if p.poll() is not None else "")
        time.sleep(0.2)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        ended = time.monotonic()
    finally:
        if p.poll() is None:
            p.kill()
    interrupted = [line.split() for line in out.splitlines() if line.startswith("interrupted")]
    assert interrupted, (out, err[-3000:])
    _, at, exported, loop_stopped = interrupted[0]
    # The interrupt took effect within the export's short bound (1.5 s) and a moment, not the
    # request's 30 s; the close was finished or cancelled, the loop stopped, the export not
    # reported as started.
    assert float(at) - sent < 4.0 and ended - sent < 8.0, (float(at) - sent, ended - sent)
    assert (exported, loop_stopped) == ("False", "True")
    assert "ERROR: Failed to export dataset: interrupted before the server answered" in err, err[-3000:]
    assert "Dataset export started" not in err
    # No asyncio noise at exit: every task ended, every HTTP client closed.
    for noise in ("Unclosed client session", "Task was destroyed but it is pending", "Traceback",
                  "Fatal Python error", "Exception ignored"):
        assert noise not in err, err[-3000:]
    assert p.returncode == 0, (p.returncode, err[-3000:])
