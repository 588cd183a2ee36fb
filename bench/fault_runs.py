"""Whole `kestrelix capture` and `serve` runs that go wrong, and what each one did.

Each case runs the real tool in a process of its own (tests/peers/kestrelix_command.py) against
the capture rig of the tests: LeRobot's SO-101 classes on simulated arms (each arm's simulator in
a process of its own, so that it can be killed, frozen or unplugged), a network camera, the hosted
HTTP and Flight servers on 127.0.0.1 and headless Chromium as the operator's browser. The leader
moves on a sine all along. Then the case breaks something (an arm, a signal, a server that stalls
or refuses, a hostile camera choice, Ctrl-C or SIGTERM while the run checks which motors of an
arm answer) and the script prints, per case: the exit status, how long the process took to end
after the fault, the run's last line, and what the case is about (the follower's torque
afterwards, its largest goal step and longest time without a goal, what the browser was told,
what was saved, the frames the summary counts against those the Flight server stored).

Everything runs inside a private network namespace with only lo: the script re-runs itself under
`unshare -n` when it is not in one (as root).

    PYTHONPATH=.site python bench/fault_runs.py [--only NAME ...] [--list]
"""
import argparse
import json
import signal
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from tests.peers.chromium import enter_private_namespace  # noqa: E402

CASES = {}


def case(name):
    def register(run):
        CASES[name] = run
        return run
    return register


# --- helpers ----------------------------------------------------------------------------------

def launch(rig, command="capture", selected=("front",)):
    from tests.peers.arms import Sine
    from tests.peers.capture_rig import KestrelixRun
    rig.renew_arms(Sine(amplitude=1500), selected=selected)
    run = KestrelixRun(rig, command)
    run.sign_in()
    return run


def finish(run, since, **figures):
    """The figures every case prints: status, seconds to exit after `since`, last line."""
    status = run.exit_status(timeout=180)
    output = run.output
    lines = [line for line in output.strip().splitlines() if not line.startswith("[gRPC Client]")]
    named = [line for line in lines if "stopped answering" in line]
    return {"status": status, "exit s": round(run.ended - since, 2),
            "aborted": run.aborted(), **({"arm line": named[0]} if named else {}),
            "last line": lines[-1] if lines else "", **figures}


def follower_after(rig):
    """Stop the arms (a frozen one answers what waited first) and count the follower's motors
    left with torque on; None when its simulator was killed."""
    rig.arms.stop()
    torque = rig.arms.report["follower_torque"]
    return None if torque is None else sum(torque.values())


def steps(rig):
    from tests.peers.capture_rig import goal_steps
    writes = rig.arms.report["goal_writes"]
    largest, longest = goal_steps(writes)
    return {"largest goal step": round(largest, 2), "largest step raw": round(largest * 4095 / 200),
            "longest without goal s": round(longest, 2)}


def end_session(run):
    run.browser.end("faults")


# --- lost arms ----------------------------------------------------------------------------------

def reach(run, stage):
    """Bring the run to `stage`: the camera choice, waiting for "start", or mid-episode."""
    if stage == "camera choice":
        run.browser.wait_for_status("camera_selection")
    elif stage == "waiting for start":
        run.browser.wait_for_status("waiting", episode=1)
    else:
        run.record()


def lost_arm(rig, command, role, fault, stage):
    run = launch(rig, command, selected=() if stage == "camera choice" else ("front",))
    reach(run, stage)
    getattr(rig.arms, fault)(role)
    figures = finish(run, time.monotonic())
    if command == "serve":
        figures["sessions offered"] = len([r for r in run.requests("/webrtc/offer") if r.method == "POST"])
    if fault == "freeze" and role == "follower":      # it answers again afterwards
        figures["motors with torque on after"] = follower_after(rig)
    return figures


for _command, _role, _fault, _stage in [
        ("capture", "follower", "unplug", "mid-episode"), ("capture", "follower", "kill", "mid-episode"),
        ("capture", "follower", "kill", "waiting for start"), ("capture", "follower", "unplug", "camera choice"),
        ("capture", "follower", "freeze", "mid-episode"), ("serve", "follower", "unplug", "waiting for start"),
        ("capture", "leader", "kill", "mid-episode")]:
    case(f"{_command}, {_role} {_fault} {_stage}")(
        lambda rig, c=_command, r=_role, f=_fault, t=_stage: lost_arm(rig, c, r, f, t))


# --- signals ------------------------------------------------------------------------------------

def signalled(rig, command, signum, stage):
    run = launch(rig, command, selected=() if stage == "camera choice" else ("front",))
    reach(run, stage)
    run.process.send_signal(signum)
    figures = finish(run, time.monotonic())
    figures["browser channel"] = run.browser.snapshot()["channelState"]
    figures["session calls"] = run.calls()
    figures["motors with torque on after"] = follower_after(rig)
    return figures


for _command, _signum, _stage in [("capture", signal.SIGTERM, "camera choice"),
                                  ("capture", signal.SIGTERM, "waiting for start"),
                                  ("capture", signal.SIGTERM, "mid-episode"),
                                  ("capture", signal.SIGHUP, "mid-episode"),
                                  ("capture", signal.SIGINT, "mid-episode"),
                                  ("serve", signal.SIGTERM, "mid-episode")]:
    case(f"{_command}, {signal.Signals(_signum).name} {_stage}")(
        lambda rig, c=_command, s=_signum, t=_stage: signalled(rig, c, s, t))


# --- pauses of the loop -------------------------------------------------------------------------

def one_episode(run, frames=10, during=lambda: None, seconds=1.0):
    """Record one episode (once the Flight server has `frames` of it, `during()` happens), end it
    after `seconds` more, and end the session; returns the browser's status after the episode."""
    run.browser.wait_for_status("waiting", episode=1)
    run.browser.start()
    run.browser.wait_for_status("recording", episode=1)
    run.wait(lambda: len(run.puts()) >= frames, f"{frames} frames recorded")
    during()
    time.sleep(seconds)
    run.browser.end_episode()
    shown = run.browser.wait_for_status("idle", episode=1, timeout=60)
    end_session(run)
    return shown



def after_retries(rig, delay, retries):
    """One episode during which the browser sends `retries` retries at once while each reset
    takes `delay` s on the server; the follower's goals afterwards, and what the browser saw."""
    rig.hosted.reply("/sessions/episodes/reset", 200, rig._episode_reset, delay=delay)
    run = launch(rig)

    def retry():
        run.browser.js(f"for (let i = 0; i < {retries}; i++) op.send({{command: 'retry_episode'}});")
        run.wait(lambda: [m for m in run.browser.messages() if "retried" in m], "the retry's status", 60)
    one_episode(run, during=retry, seconds=2)
    figures = finish(run, time.monotonic())
    rig.arms.stop()
    shown = [m for m in run.browser.messages() if "retried" in m]
    return {**figures, **steps(rig), "resets sent": len(run.requests("/sessions/episodes/reset")),
            "browser told": shown}


case("retry while the reset hangs (10 s time-out)")(lambda rig: after_retries(rig, 12.0, 1))
case("100 retries at once, resets answered in 50 ms")(lambda rig: after_retries(rig, 0.05, 100))


@case("next episode after a 5 s wait, leader moved")
def long_wait(rig):
    run = launch(rig)
    run.record(10)
    run.browser.end_episode()
    run.browser.wait_for_status("waiting", episode=2)
    time.sleep(5)
    run.browser.start()
    run.browser.wait_for_status("recording", episode=2)
    time.sleep(1)
    run.browser.end_episode()
    run.browser.wait_for_status("waiting", episode=3)
    end_session(run)
    figures = finish(run, time.monotonic())
    rig.arms.stop()
    return {**figures, **steps(rig)}


# --- the run's outcome --------------------------------------------------------------------------

def replied(path, status, body, delay=0.0):
    """A case in which the hosted server answers `path` so."""
    def run_case(rig):
        rig.hosted.reply(path, status, body, delay=delay)
        run = launch(rig)
        one_episode(run)
        return finish(run, time.monotonic())
    return run_case


case("clean run")(replied("/sessions/end", 200, {"status": "exporting"}))
case("export answered 500")(replied("/sessions/end", 500, {"error": "refused"}))
case("export timed out (30 s)")(replied("/sessions/end", 200, {"status": "exporting"}, delay=40.0))


@case("Flight server unreachable from the start")
def no_flight(rig):
    from tests.peers.flight_server import closed_port
    rig.env["QUORVAN_GRPC_SERVER"] = f"grpc://127.0.0.1:{closed_port()}"
    run = launch(rig)
    one_episode(run, frames=0, seconds=2)
    return finish(run, time.monotonic())


@case("Flight server gone mid-episode")
def flight_gone(rig):
    run = launch(rig)
    one_episode(run, frames=30, during=lambda: rig.flight.outage(True), seconds=2)
    return finish(run, time.monotonic())


@case("hosted server refuses the episode end and the export")
def hosted_gone(rig):
    for path in ("/sessions/episodes/end", "/sessions/end"):
        rig.hosted.reply(path, 503, {"error": "unavailable"})
    run = launch(rig)
    shown = one_episode(run)
    return {**finish(run, time.monotonic()), "browser told": shown}


@case("reset refused (500)")
def reset_refused(rig):
    rig.hosted.reply("/sessions/episodes/reset", 500, {"error": "refused"})
    run = launch(rig)
    run.record(10)
    run.browser.retry_episode()
    shown = run.browser.wait_for_status("recording", retried=False, timeout=60)
    run.browser.end_episode()
    run.browser.wait_for_status("idle", episode=1)
    end_session(run)
    return {**finish(run, time.monotonic()), "browser told": shown}


@case("a camera hangs mid-episode")
def camera_hangs(rig):
    run = launch(rig)
    run.record()
    rig.cameras["front"].hold()
    figures = finish(run, time.monotonic())
    figures["named a lost arm"] = "stopped answering" in run.output
    return figures


@case("a camera hangs mid-episode, three runs in a row")
def camera_hangs_again(rig):
    """The reader thread of a camera that hangs stays blocked in a read: each run must end with
    status 1, never by a signal (a crash at exit)."""
    statuses, seconds = [], []
    for _ in range(3):
        rig.cameras["front"].resume()
        run = launch(rig)
        run.record()
        rig.cameras["front"].hold()
        figures = finish(run, time.monotonic())
        statuses.append(figures["status"])
        seconds.append(figures["exit s"])
    return {"statuses": statuses, "exit s after the hang": seconds, "last line": figures["last line"],
            "camera left open": "reader is blocked in a read" in run.output}


def motors_lost(rig, command, role, ids, signum=None):
    """Motors `ids` of an arm lost mid-episode; with `signum`, the bus sends that signal to the
    tool at the first ping of a silent motor (as the run checks which motors answer)."""
    from tests.peers.capture_rig import summary
    run = launch(rig, command)
    run.record()
    rig.arms.drop(role, ids, signal_on_ping=signum and (run.pid, signum))
    lost = time.monotonic()
    figures = finish(run, lost)
    output = run.output
    figures["traceback"] = "Traceback" in output
    figures["frames recorded / stored"] = f"{summary(output).get('frames recorded')} / {run.stored()}"
    if signum:
        figures["interrupt line"] = next((line for line in output.splitlines() if "exiting without export" in line), None)
    if command == "serve":
        figures["sessions offered"] = len([r for r in run.requests("/webrtc/offer") if r.method == "POST"])
    rig.arms.stop()
    torque = rig.arms.report[f"{role}_torque"]
    figures["motors answering with torque on after"] = sum(v for i, v in torque.items() if i not in ids)
    if signum:
        signalled = rig.arms.report[f"{role}_signalled"]
        figures["signalled at ping of"] = signalled[0][1] if signalled else None
    return figures


case("capture, follower loses motors 4-6 mid-episode")(lambda rig: motors_lost(rig, "capture", "follower", [4, 5, 6]))
case("serve, follower loses motors 4-6 mid-episode")(lambda rig: motors_lost(rig, "serve", "follower", [4, 5, 6]))
case("capture, leader loses its gripper mid-episode")(lambda rig: motors_lost(rig, "capture", "leader", [6]))
for _signum in (signal.SIGINT, signal.SIGTERM):
    case(f"capture, follower loses motors 4-6 mid-episode, {_signum.name} during the lost-arm check")(
        lambda rig, s=_signum: motors_lost(rig, "capture", "follower", [4, 5, 6], s))


@case("capture, follower motor 6 missing at connect")
def motor_missing(rig):
    from tests.peers.arms import Sine
    from tests.peers.capture_rig import KestrelixRun
    rig.renew_arms(Sine(amplitude=1500), selected=("front",), absent={"follower": [6]})
    run = KestrelixRun(rig)
    figures = finish(run, time.monotonic())
    lines = run.output.splitlines()
    figures["line"] = next((line for line in lines if "Could not connect" in line), None)
    figures["summary level"] = figures["last line"].split(" ", 1)[0]
    figures["traceback"] = "Traceback" in run.output
    rig.arms.stop()
    torque = rig.arms.report["follower_torque"]
    figures["motors 1-5 with torque on after"] = sum(torque[i] for i in range(1, 6))
    return figures


@case("Ctrl-C as the server accepts the export")
def interrupted_export(rig):
    run = launch(rig)

    def accept_then_interrupt(request):
        run.process.send_signal(signal.SIGINT)
        return {"status": "exporting"}
    rig.hosted.reply("/sessions/end", 200, accept_then_interrupt)
    one_episode(run)
    figures = finish(run, time.monotonic())
    figures["server answered"] = "Dataset export started" in run.output
    return figures


@case("an episode retried once, then ended")
def retried(rig):
    """The frames the summary counts against those the dataset keeps."""
    run = launch(rig)
    run.record(20)
    run.browser.retry_episode()
    run.browser.wait_for_status("recording", retried=True)
    time.sleep(1.0)
    run.browser.end_episode()
    run.browser.wait_for_status("idle", episode=1)
    run.browser.wait_for_status("waiting", episode=2)
    end_session(run)
    figures = finish(run, time.monotonic())
    episodes = rig.episodes()
    figures["Flight server received"] = len(run.puts())
    figures["dataset keeps"] = sum(len(e.kept) for e in episodes[-1:])
    return figures


@case("camera choice of 204 keys of about 1,000 characters")
def hostile_choice(rig):
    """The whole choice (about 209,000 characters) is over the control channel's bound and is
    refused with one warning; the run waits for a choice. Then a choice that fits the bound, 14
    long keys and the front camera, is taken with the 14 dropped."""
    from tests.peers.capture_rig import CAMERA_PREFIX
    run = launch(rig, selected=())
    run.browser.wait_for_status("camera_selection")
    keys = [f"{CAMERA_PREFIX}{i:03d}" + "x" * 1000 for i in range(203)] + [CAMERA_PREFIX + "front"]
    run.browser.select_cameras(keys)
    time.sleep(2)
    run.browser.select_cameras(keys[:7] + keys[-1:] + keys[7:14])
    one_episode(run)
    figures = finish(run, time.monotonic())
    saved = json.loads(rig.setup_path.read_text())
    lines = run.output.splitlines()
    refused = [line for line in lines if "Invalid control message" in line]
    dropped = [line for line in lines if "Dropped" in line]
    return {**figures, "refused whole": refused[0][-90:] if refused else None,
            "filtered": dropped[0][-100:] if dropped else None,
            "setup.json bytes": rig.setup_path.stat().st_size, "saved": saved["selected_cameras"],
            "longest log line": max(len(line) for line in lines)}


# --- main ---------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", nargs="*", help="run only the cases whose name holds one of these words")
    parser.add_argument("--list", action="store_true", help="list the cases and end")
    args = parser.parse_args()
    names = [n for n in CASES if not args.only or any(word in n for word in args.only)]
    if args.list:
        print("\n".join(names))
        return
    enter_private_namespace("fault_runs", browser=True)
    from machine import print_conditions
    print_conditions()

    from tests.peers.capture_rig import Camera, CaptureRig
    with tempfile.TemporaryDirectory(prefix="fault-runs-") as directory, \
            CaptureRig(directory, {"front": Camera(320, 240, (170, 90, 60))}) as rig:
        for name in names:
            rig.usual()
            started = time.monotonic()
            try:
                figures = CASES[name](rig)
            except Exception as e:          # a case that went wrong is reported, the rest run
                figures = {"failed": f"{type(e).__name__}: {str(e)[:300]}"}
            print(f"\n== {name}  ({time.monotonic() - started:.0f} s)")
            for key, value in figures.items():
                print(f"   {key:28} {value}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
