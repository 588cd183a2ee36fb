"""The capture's teleoperation loop at its frame rate, with everything it talks to running.

This process is the robot's computer: LeRobot's SO-101 classes on a simulated arm pair (in a child
process of its own), three stand-in cameras at 640x480 and 30 fps, and a QuorvanSession streaming
the three cameras to a browser and recording every frame. The browser (an aiortc peer) and the
hosted HTTP, Flight and STUN servers run in two more child processes, as they would on other
machines. The capture unit's run_session runs one session: the browser starts an episode once the
video has settled and ends the session after the measured time.

Printed:
- the turn period (from one turn's start to the next: median, p99, max) and the turns per second;
- the share of turns over budget (work longer than the period), and how many of those the
  session's calls alone pushed over (turns that would have fitted without them);
- the time per turn in the session's calls (wait_for_command, is_connected, update_frame,
  log_frame) and in the arms' (get_observation with the cameras, get_action, send_action);
- the pauses of the garbage collector while the loop ran;
- what reached the browser (frames per camera per second) and the Flight server.

With --baseline, the same loop runs without a session (nothing streamed or recorded), for
comparison.

Everything runs inside a private network namespace with only lo: the script re-runs itself under
`unshare -n` when it is not in one (as root).

    PYTHONPATH=.site python bench/teleop_loop.py [--seconds 20] [--fps 30] [--cameras 3] [--baseline]
"""
import argparse
import asyncio
import gc
import logging
import multiprocessing as mp
import statistics
import sys
import tempfile
import threading
import time
from collections import defaultdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from tests.peers.chromium import enter_private_namespace  # noqa: E402

USER = "bench"


# --- the other machines ------------------------------------------------------------------------

def serve(pipe):
    """The hosted HTTP server, the Flight server and a STUN server, until told to stop."""
    from tests.peers.flight_server import RecordingFlightServer
    from tests.peers.hosted_http import HostedHttpServer
    from tests.peers.stun import StunServer

    stun, flight = StunServer(), RecordingFlightServer()
    with HostedHttpServer() as hosted:
        pipe.send((hosted.url, flight.location, stun.url))
        pipe.recv()
        puts = flight.good_puts()
        pipe.send({"puts": len(puts), "failed": len(flight.puts) - len(puts),
                   "episode_end": sum(p.rows[0]["episode_end"] for p in puts),
                   "session_calls": [r.path for r in hosted.requests if r.path.startswith("/sessions/")]})
    flight.shutdown()
    stun.close()


def browse(url, pipe):
    """The operator's browser: answer the robot's offer, start an episode once the video has
    settled, and end the session when told to."""
    from tests.peers.browser import BrowserPeer, answer_through
    from tests.peers.stun import keep_ice_local

    keep_ice_local()

    async def main():
        browser = BrowserPeer()
        await answer_through(url, USER, browser)
        await asyncio.sleep(2)
        await browser.send({"command": "start"})
        counts = {i: len(f) for i, f in browser.frames.items()}
        started = time.perf_counter()
        while not pipe.poll():
            await asyncio.sleep(0.05)
        pipe.recv()
        rates = {i: (len(f) - counts.get(i, 0)) / (time.perf_counter() - started)
                 for i, f in browser.frames.items()}
        sizes = {i: f[-1] if f else None for i, f in browser.frames.items()}
        await browser.send({"command": "end"})
        await asyncio.sleep(1)
        await browser.close()
        pipe.send((rates, sizes))

    asyncio.run(main())


def child(ctx, target, *args):
    here, there = ctx.Pipe()
    process = ctx.Process(target=target, args=(*args, there), daemon=True)
    process.start()
    return process, here


# --- measuring ---------------------------------------------------------------------------------

class Turns:
    """Per-turn times, split at each call of busy_wait (which ends a turn's work)."""

    def __init__(self):
        self.current = defaultdict(float)
        self.turns = []          # (start of the next turn, seconds handed to busy_wait, {call: s})
        self.pauses = []
        self._collecting = 0.0

    def timed(self, name, call):
        def wrapper(*args, **kwargs):
            start = time.perf_counter()
            try:
                return call(*args, **kwargs)
            finally:
                self.current[name] += time.perf_counter() - start
        return wrapper

    def collector(self, phase, info):
        """A gc callback: the collector's pauses, (when, seconds)."""
        if phase == "start":
            self._collecting = time.perf_counter()
        else:
            self.pauses.append((self._collecting, time.perf_counter() - self._collecting))

    def waiter(self, busy_wait):
        def wait(seconds):
            start = time.perf_counter()
            busy_wait(seconds)
            end = time.perf_counter()
            self.current["wake-up delay"] = end - start - max(seconds, 0.0)
            self.turns.append((end, seconds, dict(self.current)))
            self.current.clear()
        return wait


class Errors(logging.Handler):
    """The error lines logged (a session error ends the session early)."""

    def __init__(self):
        super().__init__(logging.ERROR)
        self.seen = []

    def emit(self, record):
        self.seen.append(record.getMessage())


def timed_session_class(QuorvanSession, turns, on_recording):
    class TimedSession(QuorvanSession):
        def send_status(self, status, data=None):
            if status == "recording":
                on_recording()
            return super().send_status(status, data)
    for name in ("wait_for_command", "update_frame", "log_frame"):
        setattr(TimedSession, name, turns.timed(name, getattr(QuorvanSession, name)))
    TimedSession.is_connected = property(turns.timed("is_connected", QuorvanSession.is_connected.fget))
    return TimedSession


def figures(values):
    ms = sorted(v * 1e3 for v in values)
    return (f"median {statistics.median(ms):6.2f} ms  p99 {ms[min(len(ms) - 1, int(len(ms) * 0.99))]:6.2f}"
            f"  max {ms[-1]:6.2f}")


SESSION_CALLS = ("wait_for_command", "is_connected", "update_frame", "log_frame")
WAIT = ("wake-up delay",)
ARM_CALLS = ("get_observation", "get_action", "send_action")


def report(args, turns, browser, servers):
    rows = turns.turns[1:]          # the first turn starts before anything is measured
    periods = [b[0] - a[0] for a, b in zip(turns.turns, rows)]
    budget = 1 / args.fps
    over = [(seconds, calls) for _, seconds, calls in rows if seconds < 0]
    by_session = sum(1 for seconds, calls in over if sum(calls.get(c, 0) for c in SESSION_CALLS) > -seconds)
    print(f"{len(periods)} turns at a target of {args.fps} fps ({budget * 1e3:.2f} ms), {args.cameras} "
          f"cameras at 640x480: {len(periods) / sum(periods):.2f} turns/s")
    print(f"  turn period              {figures(periods)}")
    late = [(period, row) for period, row in zip(periods, rows) if period > budget + 0.001]
    woke_late = [row for _, row in late if row[1] >= 0]
    print(f"  longer than {(budget + 0.001) * 1e3:.2f} ms    {len(late)} turns: {len(late) - len(woke_late)} over "
          f"budget, {len(woke_late)} woken late from the wait" +
          (f" ({figures([row[2]['wake-up delay'] for row in woke_late])} late)" if woke_late else ""))
    print(f"  over budget              {len(over)} of {len(rows)} turns ({100 * len(over) / len(rows):.2f} %), "
          f"{by_session} of them pushed over by the session's calls")
    first, last = turns.turns[0][0], turns.turns[-1][0]
    pauses = [seconds for at, seconds in turns.pauses if first <= at <= last]
    print(f"  collector pauses         {len(pauses)}" + (f", {figures(pauses)}" if pauses else ""))
    print("time per turn:")
    for group, names in (("session", SESSION_CALLS), ("arms", ARM_CALLS), ("the wait's", WAIT)):
        total = [sum(calls.get(c, 0) for c in names) for _, _, calls in rows]
        print(f"  {group + ' calls':<24} {figures(total)}")
        for name in names:
            print(f"    {name:<22} {figures([calls.get(name, 0) for _, _, calls in rows])}")
    if browser is None:
        return
    rates, sizes = browser
    print("browser: " + ", ".join(f"camera {i} {rates[i]:.1f} frames/s at {sizes[i]}" for i in sorted(rates)))
    print(f"Flight server: {servers['puts']} frames ({servers['episode_end']} episode end), "
          f"{servers['failed']} broken streams; session calls {servers['session_calls']}")


def run(args):
    ctx = mp.get_context("spawn")
    servers_process, servers = child(ctx, serve)
    http_url, flight_location, stun_url = servers.recv()

    import kestrelix
    import kestrelix.session
    from tests.peers.arms import ArmPair
    from tests.peers.cameras import SyntheticCamera
    from tests.peers.stun import keep_ice_local

    keep_ice_local(stun_url)
    kestrelix.config.QUORVAN_HTTP_SERVER = http_url
    kestrelix.config.QUORVAN_GRPC_SERVER = flight_location

    import kestrelix.capture as capture
    from lerobot.cameras.opencv import OpenCVCameraConfig
    from lerobot.processor import make_default_processors
    from lerobot.robots import make_robot_from_config
    from lerobot.teleoperators import make_teleoperator_from_config

    names = [f"cam{i}" for i in range(args.cameras)]
    cameras = {n: OpenCVCameraConfig(index_or_path=i, fps=args.fps, width=640, height=480)
               for i, n in enumerate(names)}
    keys = ["observation.images.cam_" + n for n in names]
    turns = Turns()
    arms = ArmPair("so101", tempfile.mkdtemp(prefix="teleop-loop-")).start()
    robot = make_robot_from_config(arms.robot_config(cameras=cameras))
    robot.cameras = {n: SyntheticCamera(640, 480, args.fps, shade=40 + 60 * i) for i, n in enumerate(names)}
    teleop = make_teleoperator_from_config(arms.teleop_config())
    teleop.connect()
    robot.connect()
    for device, name in ((robot, "get_observation"), (robot, "send_action"), (teleop, "get_action")):
        setattr(device, name, turns.timed(name, getattr(device, name)))

    capture.busy_wait = turns.waiter(capture.busy_wait)
    gc.callbacks.append(turns.collector)
    if args.baseline:
        try:
            capture.teleop_loop(teleop, robot, args.fps, *make_default_processors(), keys, duration=args.seconds)
        finally:
            teleop.disconnect()
            robot.disconnect()
            arms.stop()
        servers.send("stop")
        servers.recv()
        report(args, turns, None, None)
        return

    browser_process, browser = child(ctx, browse, http_url)
    kestrelix.session.QuorvanSession = timed_session_class(
        kestrelix.QuorvanSession, turns, lambda: threading.Timer(args.seconds, browser.send, ("stop",)).start())
    errors = Errors()
    logging.getLogger().addHandler(errors)
    try:
        selected = capture.run_session(robot, teleop, *make_default_processors(), keys, keys, user_id=USER)
        if selected is None or not turns.turns:
            sys.exit("the session did not record")
        if errors.seen:
            print(f"the session ended early: {errors.seen}")
        browser_figures = browser.recv()
    finally:
        teleop.disconnect()
        robot.disconnect()
        arms.stop()
    servers.send("stop")
    server_figures = servers.recv()
    report(args, turns, browser_figures, server_figures)
    for process in (browser_process, servers_process):
        process.join(10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--cameras", type=int, default=3)
    parser.add_argument("--baseline", action="store_true", help="the loop without a session")
    args = parser.parse_args()
    enter_private_namespace("teleop_loop")
    from machine import print_conditions
    print_conditions()
    run(args)


if __name__ == "__main__":
    main()
