"""A program that leaves while its session is connected and not closed ends cleanly and soon.

Each case runs a whole program in a fresh interpreter: a browser peer, the hosted HTTP server,
a Flight server and a STUN responder in the same process, a session connected to the browser,
and then one way out.
"""
import os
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
