"""Whole `kestrelix capture` and `serve` runs that go wrong, each in a process of its own: an arm
that is lost or freezes (and Ctrl-C or SIGTERM while the run checks which of its motors answer),
SIGTERM, a server that stalls, refuses or is gone, a camera that hangs.
One rig (simulated arms in processes of their own, a network camera, the hosted HTTP and Flight
servers, headless Chromium as the operator's browser) serves every run; each test gets fresh arms
and the servers' usual replies. What the run must show: the exit status, the lines it ends with,
what the simulated follower was sent, what the servers and the browser saw."""
import json
import re
import signal
import time
from dataclasses import dataclass
from typing import Callable

import pytest

from tests.peers.arms import Sine
from tests.peers.capture_rig import (CAMERA_PREFIX, RAW_PER_UNIT, Camera, CaptureRig, KestrelixRun, goal_steps,
                                     summary)
from tests.peers.flight_server import closed_port
from tests.peers.kestrelix_command import DO_PUT_TIMEOUT_ENV

FRONT = CAMERA_PREFIX + "front"
MAX_GOAL_STEP = 10.0                 # kestrelix.capture.MAX_GOAL_STEP, as documented


@pytest.fixture(scope="module")
def shared_rig(tmp_path_factory):
    # (the `rig` fixture below checks for LeRobot and the browser first)
    with CaptureRig(tmp_path_factory.mktemp("faults"), {"front": Camera(320, 240, (170, 90, 60))}) as rig:
        yield rig


@pytest.fixture
def rig(lerobot, real_browser, shared_rig, request):
    """The shared rig with fresh arms (the leader on a slow sine), the front camera chosen
    beforehand, and the servers' usual replies. A failed test shows the output of its runs."""
    rig = shared_rig
    earlier = set(rig.directory.glob("kestrelix-*.log"))
    request.node.tool_logs = lambda: sorted(set(rig.directory.glob("kestrelix-*.log")) - earlier)
    rig.renew_arms(Sine(amplitude=600), selected=["front"])
    rig.usual()
    rig.env = {DO_PUT_TIMEOUT_ENV: "2"}
    yield rig
    rig.arms.stop()


# --- lost arms --------------------------------------------------------------------------------

def ended_by_the_lost_follower(run):
    """The output of a run that lost its follower, once it ended: status 1, one line naming the
    follower and its port, no abort."""
    status = run.exit_status()
    output = run.output
    assert status == 1, output
    assert f"follower arm on {run.rig.arms.follower} stopped answering" in output
    assert not run.aborted(), output
    return output


@pytest.mark.parametrize("fault", ["kill", "freeze"])
def test_a_follower_lost_mid_episode(rig, fault):
    """The follower's simulator killed (its adapter gone) or frozen (it stops answering) while an
    episode records: one line names the arm and its port, status 1, no abort; the frames sent
    before stay recorded and the session is closed without export. A frozen follower that
    answers again afterwards has its torque off on every motor."""
    run = KestrelixRun(rig)
    run.sign_in()
    run.record()
    getattr(rig.arms, fault)("follower")
    lost = time.monotonic()
    output = ended_by_the_lost_follower(run)
    assert "Session error" not in output
    assert summary(output)["frames recorded"] >= 20 and "export not started" in run.last_line()
    assert run.calls() == [] and len(run.puts()) >= 20
    print(f"{fault}: exit {run.ended - lost:.2f} s after the follower was lost")
    rig.arms.stop()                      # a frozen follower answers again, then reports
    if fault == "freeze":
        assert set(rig.arms.report["follower_torque"].values()) == {0}


def test_serve_ends_when_the_follower_is_unplugged(rig):
    """In serve mode, the follower's adapter pulled out while the browser waits to start: serve
    mode ends (no new session is offered), with the line and status 1."""
    run = KestrelixRun(rig, "serve")
    run.sign_in()
    run.browser.wait_for_status("waiting", episode=1)
    rig.arms.unplug("follower")
    unplugged = time.monotonic()
    output = ended_by_the_lost_follower(run)
    assert len([r for r in run.requests("/webrtc/offer") if r.method == "POST"]) == 1, output
    assert run.last_line().split("Serve summary: ")[1].startswith("sessions 1,")
    print(f"unplugged: exit {run.ended - unplugged:.2f} s later")


# --- signals ----------------------------------------------------------------------------------

@pytest.mark.parametrize("command, signum", [("capture", signal.SIGTERM), ("serve", signal.SIGTERM),
                                             ("capture", signal.SIGHUP)])
def test_sigterm_mid_episode(rig, command, signum):
    """SIGTERM while an episode records takes Ctrl-C's way: the session is closed without export
    (the browser sees its channel close), both arms are released (torque off on every motor of
    the follower), "Shutting down...", and then the process ends by SIGTERM itself, as one without
    a handler for it would (a shell sees 143, a service manager a clean stop)."""
    run = KestrelixRun(rig, command)
    run.sign_in()
    run.record()
    run.process.send_signal(signum)
    sent = time.monotonic()
    status = run.exit_status()
    output = run.output
    name = signal.Signals(signum).name
    assert status == -signum, output
    assert f"{name} - exiting without export" in output and "Shutting down..." in output
    assert run.last_line().endswith(f"export not started, ended by {name}")
    run.browser.wait_until(lambda: run.browser.snapshot()["channelState"] == "closed", what="the channel's close")
    assert "/sessions/end" not in run.calls() and len(run.puts()) >= 20
    rig.arms.stop()
    assert set(rig.arms.report["follower_torque"].values()) == {0}
    assert rig.arms.report["follower_torque_writes"][-1][2] == 0
    print(f"{command} {name}: exit {run.ended - sent:.2f} s later")


# --- no sudden large move ---------------------------------------------------------------------

def test_the_follower_catches_up_slowly_after_pauses(rig):
    """The reset of a retry hangs on the server for 4 s, then the reset is refused, then the end
    of the episode; the next episode starts 3 s after the first one ended. The leader keeps
    moving all along, so after each pause the follower is far behind it: it never gets a goal
    more than MAX_GOAL_STEP from where it is. The browser is told which calls failed."""
    rig.renew_arms(Sine(amplitude=1500), selected=["front"])     # up to 50 raw per turn
    rig.hosted.reply("/sessions/episodes/reset", 200, rig._episode_reset, delay=4.0)
    run = KestrelixRun(rig)
    run.sign_in()
    browser = run.browser
    run.record(10)

    browser.retry_episode()
    browser.wait_for_status("recording", retried=True, timeout=30)
    rig.hosted.reply("/sessions/episodes/reset", 500, {"error": "refused"})
    time.sleep(0.5)
    browser.retry_episode()
    failed_retry = browser.wait_for_status("recording", retried=False, timeout=30)
    rig.hosted.reply("/sessions/episodes/end", 500, {"error": "refused"})
    time.sleep(0.5)
    browser.end_episode()
    refused_end = browser.wait_for_status("idle", episode=1, timeout=30)
    rig.hosted.reply("/sessions/episodes/end", 200, rig._episode_ended)
    browser.wait_for_status("waiting", episode=2)
    time.sleep(3)
    browser.start()
    browser.wait_for_status("recording", episode=2)
    time.sleep(1)
    browser.end_episode()
    browser.wait_for_status("idle", episode=2, completed=True)
    browser.end("faults")
    status = run.exit_status()
    output = run.output

    assert failed_retry == {"status": "recording", "retried": False,
                            "error": "The server did not reset the episode"}
    assert refused_end == {"status": "idle", "episode": 1, "completed": False,
                           "error": "The server did not end the episode"}
    assert status == 1, output
    figures = summary(output)
    assert (figures["episode ends refused"], figures["resets refused"], figures["episodes ended"]) == (1, 1, 1)
    assert "export started" in run.last_line()
    rig.arms.stop()
    largest, longest = goal_steps(rig.arms.report["goal_writes"])
    print(f"largest goal step {largest:.2f} (bound {MAX_GOAL_STEP}); longest time without a goal {longest:.2f} s")
    # the pauses were there, and no jump after them (a raw unit of rounding on either side)
    assert largest <= MAX_GOAL_STEP + 2 / RAW_PER_UNIT[0] and longest > 3.5


# --- the run's outcome ------------------------------------------------------------------------

def operate(run, seconds=1.0, dataset="faults"):
    """One episode of `seconds`, ended by the browser, then the end of the session."""
    run.record(10)
    time.sleep(seconds)
    run.browser.end_episode()
    run.browser.wait_for_status("idle", episode=1)
    run.browser.wait_for_status("waiting", episode=2)
    run.browser.end(dataset)


def end_unfinished(run):
    """End the episode under way from the browser, then the session."""
    run.browser.end_episode()
    run.browser.wait_for_status("idle", episode=1)
    run.browser.end("faults")


def unreachable_flight_server(rig):
    rig.env["QUORVAN_GRPC_SERVER"] = f"grpc://127.0.0.1:{closed_port()}"


def record_unsent(run):
    """An episode of 30 turns of the loop, none of whose frames can reach the Flight server."""
    run.browser.wait_for_status("waiting", episode=1)
    run.browser.start()
    run.browser.wait_for_status("recording", episode=1)
    run.wait_turns(30)
    end_unfinished(run)


def nothing_recorded(figures, output, last):
    assert figures["frames recorded"] == 0 and figures["frames failed"] >= 20


def flight_gone_mid_episode(run):
    run.record(10)
    run.rig.flight.outage(True)
    run.wait_turns(20)
    end_unfinished(run)


def recorded_then_failed(figures, output, last):
    assert figures["frames recorded"] >= 10 and figures["frames failed"] >= 10


def export_refused(rig):
    rig.hosted.reply("/sessions/end", 500, {"error": "refused"})


def export_not_started(figures, output, last):
    assert figures["frames failed"] == 0 and "Failed to export dataset" in output
    assert "export not started" in last


def camera_hangs(run):
    run.record(10)
    run.rig.cameras["front"].hold()


def named_session_error(figures, output, last):
    # the line names the cause (its type and text), whatever LeRobot's formatter drops
    assert re.search(r"Session error: \w+: \S", output), output
    assert figures["session errors"] == 1 and "stopped answering" not in output


@dataclass
class Outcome:
    """A way a run loses something: what the rig is made to do before the launch, what happens
    once the browser has signed in, and what the output must then say (given the summary's
    figures, the whole output and the last line)."""
    operate: Callable
    check: Callable
    set_up: Callable = lambda rig: None


@pytest.mark.parametrize("case", [
    pytest.param(Outcome(record_unsent, nothing_recorded, set_up=unreachable_flight_server), id="all frames failed"),
    pytest.param(Outcome(flight_gone_mid_episode, recorded_then_failed), id="some frames failed"),
    pytest.param(Outcome(operate, export_not_started, set_up=export_refused), id="export refused"),
    pytest.param(Outcome(camera_hangs, named_session_error), id="session error"),
])
def test_the_exit_status_and_the_summary_line(rig, case):
    """Each way a run loses something makes it end with status 1, without an abort, and says so
    in its last line, the summary: frames that never reached the Flight server (all, or those
    after it went away), an export the server refused, an error that ended the session (a camera
    that hangs: named as a session error, not as a lost arm)."""
    case.set_up(rig)
    run = KestrelixRun(rig)
    run.sign_in()
    case.operate(run)
    status = run.exit_status()
    output = run.output
    assert status == 1, output
    last = run.last_line()
    case.check(summary(output), output, last)
    assert not run.aborted(), output
    assert "Capture summary: " in last, output


# --- the way out itself -------------------------------------------------------------------------

def test_a_camera_that_hangs_never_ends_the_run_by_a_signal(rig):
    """A camera that stops sending mid-episode leaves its reader thread blocked in a read. The run
    ends on the session error with status 1 and its summary last, the camera left open rather
    than released under the read, and the process never dies by a signal of its own (releasing
    the capture under the read crashed it at exit). Three runs in a row."""
    for attempt in range(3):
        rig.cameras["front"].resume()
        run = KestrelixRun(rig)
        run.sign_in()
        run.record(10)
        rig.cameras["front"].hold()
        held = time.monotonic()
        status = run.exit_status()
        output = run.output
        assert status == 1, output                      # a signal death would be negative
        assert "The front camera's reader is blocked in a read" in output, output
        assert "session errors 1" in run.last_line() and "Capture summary: " in run.last_line(), output
        assert not run.aborted(), output
        print(f"run {attempt + 1}: exit {run.ended - held:.2f} s after the camera hung")
    rig.arms.stop()
    assert set(rig.arms.report["follower_torque"].values()) == {0}


def test_ctrl_c_after_the_server_accepted_the_export(rig):
    """Ctrl-C arrives as the server answers the export (the session's close still under way): the
    summary says what the server answered, and with nothing lost the status is 0."""
    run = KestrelixRun(rig)

    def accept_then_interrupt(request):
        run.process.send_signal(signal.SIGINT)
        return {"status": "exporting"}
    rig.hosted.reply("/sessions/end", 200, accept_then_interrupt)
    run.sign_in()
    operate(run)
    status = run.exit_status()
    output = run.output
    assert "Dataset export started" in output, output
    assert status == 0, output
    assert run.last_line().endswith("export started, ended by SIGINT"), output


def test_a_follower_whose_connect_fails_part_way(rig):
    """The follower's bus connects, then its camera cannot be opened: the run names the arm, its
    port and the error in one line, switches the torque of every motor off and closes the port,
    and ends with status 1 and its summary last, without a traceback."""
    setup = json.loads(rig.setup_path.read_text())
    setup["cameras"]["front"]["index_or_path"] = f"http://127.0.0.1:{closed_port()}/front.mjpg?fps=30"
    rig.setup_path.write_text(json.dumps(setup, indent=2))
    run = KestrelixRun(rig)
    status = run.exit_status()
    output = run.output
    assert status == 1, output
    assert re.search(rf"Could not connect the follower arm on {rig.arms.follower}: \w+Error: \S", output), output
    assert "Traceback" not in output and not run.aborted(), output
    assert run.last_line().endswith("export not started, run errors 1"), output
    rig.arms.stop()
    writes = rig.arms.report["follower_torque_writes"]
    assert {motor for _, motor, value in writes if value == 0} == set(range(1, 7)), writes
    assert set(rig.arms.report["follower_torque"].values()) == {0}


# --- arms that lose some of their motors ----------------------------------------------------------

MOTORS = {1: "shoulder_pan", 2: "shoulder_lift", 3: "elbow_flex", 4: "wrist_flex", 5: "wrist_roll", 6: "gripper"}


@pytest.mark.parametrize("command, role, silent, signum, status", [
    # a loose cable at the wrist: the shoulder still answers
    pytest.param("capture", "follower", [4, 5, 6], None, 1, id="capture-follower-wrist"),
    pytest.param("serve", "follower", [4, 5, 6], None, 1, id="serve-follower-wrist"),
    pytest.param("capture", "leader", [6], None, 1, id="capture-leader-gripper"),
    pytest.param("capture", "leader", [1, 2, 3, 4, 5, 6], None, 1, id="capture-leader-all"),
    # Ctrl-C or SIGTERM lands while the run pings the motors to tell a lost arm from another error
    pytest.param("capture", "follower", [4, 5, 6], signal.SIGINT, 1, id="capture-follower-wrist-SIGINT-in-check"),
    pytest.param("capture", "follower", [4, 5, 6], signal.SIGTERM, -signal.SIGTERM,
                 id="capture-follower-wrist-SIGTERM-in-check"),
])
def test_an_arm_that_loses_motors_mid_episode(rig, command, role, silent, signum, status):
    """Any motor of an arm that stops answering makes the arm lost: one line names it, its port
    and the silent motors (when others still answer), no traceback, serve mode ends too; the
    release switches the torque off on every motor that still answers. The session is closed and
    its frames counted: the summary's frames recorded are the frames the Flight server stored.
    Status 1, or, when a signal (sent by the bus at the first ping of a silent motor) lands
    during the check of which motors answer, the interrupt's line, the signal in the summary, and
    the signal's own way out (status 1 for Ctrl-C, death by SIGTERM)."""
    run = KestrelixRun(rig, command)
    run.sign_in()
    run.record()
    rig.arms.drop(role, silent, signal_on_ping=signum and (run.pid, signum))
    assert run.exit_status() == status, run.output
    output = run.output
    port = getattr(rig.arms, role)
    which = "" if len(silent) == 6 else f" (no answer from {', '.join(MOTORS[i] for i in silent)})"
    named = [line for line in output.splitlines() if "stopped answering" in line]
    assert len(named) == 1 and named[0].endswith(f"{role} arm on {port} stopped answering{which}"), output
    assert "Traceback" not in output and not run.aborted(), output
    last = run.last_line()
    assert f"{role} arm lost" in last and last.split(" summary: ")[0].endswith(command.capitalize()), output
    assert summary(output)["frames recorded"] == run.stored() > 0, output
    if signum:
        name = signal.Signals(signum).name
        interrupt = "KeyboardInterrupt" if signum == signal.SIGINT else name
        assert f"{interrupt} - exiting without export" in output, output
        assert last.endswith(f"ended by {name}"), output
    if command == "serve":
        assert len([r for r in run.requests("/webrtc/offer") if r.method == "POST"]) == 1, output
    rig.arms.stop()
    torque = rig.arms.report[f"{role}_torque"]
    answering = [i for i in MOTORS if i not in silent]
    assert [torque[i] for i in answering] == [0] * len(answering), torque
    assert set(rig.arms.report["follower_torque"].values()) == {0} or role == "follower"
    if signum:       # the signal came from the check's ping of the first silent motor
        assert [id_ for _, id_ in rig.arms.report[f"{role}_signalled"]] == [silent[0]]


def test_a_follower_motor_missing_at_connect(shared_rig, lerobot, real_browser, request):
    """The follower's gripper is absent before the launch: LeRobot's connect fails its motor
    check. One line names the arm, its port and LeRobot's message; the summary counts the error
    at warning level; status 1; no traceback; the motors that are there have their torque off."""
    rig = shared_rig
    rig.renew_arms(Sine(amplitude=600), selected=["front"], absent={"follower": [6]})
    rig.usual()
    try:
        run = KestrelixRun(rig)
        status = run.exit_status()
        output = run.output
        assert status == 1, output
        assert re.search(rf"ERROR .* Could not connect the follower arm on {rig.arms.follower}: RuntimeError: "
                         rf"FeetechMotorsBus motor check failed on port '{rig.arms.follower}'", output), output
        assert "Traceback" not in output and not run.aborted(), output
        assert re.search(r"WARNING .* Capture summary: .*, run errors 1$", run.last_line()), output
    finally:
        rig.arms.stop()
    torque = rig.arms.report["follower_torque"]
    assert [torque[i] for i in range(1, 6)] == [0] * 5, torque
