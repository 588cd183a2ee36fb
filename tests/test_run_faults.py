"""Whole `kestrelix capture` and `serve` runs that go wrong, each in a process of its own: an arm
that is lost or freezes, SIGTERM, a server that stalls, refuses or is gone, a camera that hangs.
One rig (simulated arms in processes of their own, a network camera, the hosted HTTP and Flight
servers, headless Chromium as the operator's browser) serves every run; each test gets fresh arms
and the servers' usual replies. What the run must show: the exit status, the lines it ends with,
what the simulated follower was sent, what the servers and the browser saw."""
import re
import signal
import time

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

@pytest.mark.parametrize("command", ["capture", "serve"])
def test_sigterm_mid_episode(rig, command):
    """SIGTERM while an episode records takes Ctrl-C's way: the session is closed without export
    (the browser sees its channel close), both arms are released (torque off on every motor of
    the follower), "Shutting down...", and the status says SIGTERM ended the run."""
    run = KestrelixRun(rig, command)
    run.sign_in()
    run.record()
    run.process.send_signal(signal.SIGTERM)
    sent = time.monotonic()
    status = run.exit_status()
    output = run.output
    assert status == 128 + signal.SIGTERM, output
    assert "SIGTERM - exiting without export" in output and "Shutting down..." in output
    assert run.last_line().endswith("export not started, ended by SIGTERM")
    run.browser.wait_until(lambda: run.browser.snapshot()["channelState"] == "closed", what="the channel's close")
    assert "/sessions/end" not in run.calls() and len(run.puts()) >= 20
    rig.arms.stop()
    assert set(rig.arms.report["follower_torque"].values()) == {0}
    assert rig.arms.report["follower_torque_writes"][-1][2] == 0
    print(f"{command} SIGTERM: exit {run.ended - sent:.2f} s later")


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


@pytest.mark.parametrize("case", ["all frames failed", "some frames failed", "export refused", "session error"])
def test_the_exit_status_and_the_summary_line(rig, case):
    """Each way a run loses something makes it end with status 1 and says so in its last line:
    frames that never reached the Flight server (all, or those after it went away), an export
    the server refused, an error that ended the session (a camera that hangs: named as a session
    error, not as a lost arm)."""
    if case == "all frames failed":
        rig.env["QUORVAN_GRPC_SERVER"] = f"grpc://127.0.0.1:{closed_port()}"
    if case == "export refused":
        rig.hosted.reply("/sessions/end", 500, {"error": "refused"})
    run = KestrelixRun(rig)
    run.sign_in()
    if case == "all frames failed":
        run.browser.wait_for_status("waiting", episode=1)
        run.browser.start()
        run.browser.wait_for_status("recording", episode=1)
        run.wait_turns(30)
        run.browser.end_episode()
        run.browser.wait_for_status("idle", episode=1)
        run.browser.end("faults")
    elif case == "some frames failed":
        run.record(10)
        rig.flight.outage(True)
        run.wait_turns(20)
        run.browser.end_episode()
        run.browser.wait_for_status("idle", episode=1)
        run.browser.end("faults")
    elif case == "export refused":
        operate(run)
    else:
        run.record(10)
        rig.cameras["front"].hold()
    status = run.exit_status()
    output = run.output
    assert status == 1, output
    figures = summary(output)
    last = run.last_line()
    if case == "all frames failed":
        assert figures["frames recorded"] == 0 and figures["frames failed"] >= 20
    elif case == "some frames failed":
        assert figures["frames recorded"] >= 10 and figures["frames failed"] >= 10
    elif case == "export refused":
        assert figures["frames failed"] == 0 and "Failed to export dataset" in output
        assert "export not started" in last
    else:
        # the line names the cause (its type and text), whatever LeRobot's formatter drops
        assert re.search(r"Session error: \w+: \S", output), output
        assert figures["session errors"] == 1 and "stopped answering" not in output
        assert not run.aborted(), output
    assert "Capture summary: " in last, output
