"""The capture run (`teleoperate`) and serve mode (`run_hosted_serve`): what they make, connect,
run and disconnect, in which order, and how interrupts and errors end them. The arms are plain
objects that note every call; LeRobot's factories, the session workflow and the sign-in are
stand-ins, except in the test of the camera choice carried between serve sessions, which runs the
real session workflow against a scripted session."""
import logging
import signal
import types

import pytest

from tests.conftest import need_lerobot
from tests.hardware_unit import setup_file  # noqa: F401

FRONT, SIDE = "observation.images.cam_front", "observation.images.cam_side"
PROCESSORS = ("teleop action processor", "robot action processor", "robot observation processor")


class Arm:
    def __init__(self, role, events, cameras=None, fail=None):
        self.role, self.events, self.fail = role, events, fail or {}
        if cameras is not None:
            self.cameras = cameras

    def _act(self, what):
        self.events.append(f"{self.role}.{what}")
        if what in self.fail:
            raise self.fail[what]

    def connect(self):
        self._act("connect")

    def disconnect(self):
        self._act("disconnect")


@pytest.fixture
def arms(monkeypatch):
    """LeRobot's factories in both units replaced by makers of `Arm`s; `w.robot_fail` and
    `w.teleop_fail` map a method name to the exception it raises; `w.sessions` scripts what each
    run_session call does (a result, an exception, or a callable of its arguments)."""
    need_lerobot()
    import kestrelix.capture as capture
    import kestrelix.serve_runtime as serve

    w = types.SimpleNamespace(events=[], robot_fail={}, teleop_fail={}, cameras={"front": 0, "side": 1},
                              sessions=[None], calls=[], capture=capture, serve=serve,
                              real_run_session=capture.run_session)

    def make_teleop(cfg):
        w.events.append(("make teleop", cfg))
        return Arm("teleop", w.events, fail=w.teleop_fail)

    def make_robot(cfg):
        w.events.append(("make robot", cfg))
        return Arm("robot", w.events, cameras=w.cameras, fail=w.robot_fail)

    def run_session(*args, **kwargs):
        w.events.append("session")
        w.calls.append((args, kwargs))
        step = w.sessions.pop(0)
        if isinstance(step, BaseException):
            raise step
        return step(*args, **kwargs) if callable(step) else step

    def sign_in(**kwargs):
        w.events.append(("sign in", kwargs))
        step = w.sign_in
        if isinstance(step, BaseException):
            raise step
        return step
    w.sign_in = "operator"
    for unit in (capture, serve):
        monkeypatch.setattr(unit, "init_logging", lambda: w.events.append("init logging"))
        monkeypatch.setattr(unit, "make_teleoperator_from_config", make_teleop)
        monkeypatch.setattr(unit, "make_robot_from_config", make_robot)
        monkeypatch.setattr(unit, "make_default_processors", lambda: w.events.append("processors") or PROCESSORS)
        monkeypatch.setattr(unit, "run_session", run_session)
    monkeypatch.setattr(serve, "authenticate_with_browser", sign_in)
    return w


@pytest.fixture
def configs(arms):
    from dataclasses import make_dataclass
    Teleop = make_dataclass("TeleopCfg", [("port", str)])
    Robot = make_dataclass("RobotCfg", [("port", str), ("cameras", dict)])
    return Robot("/dev/f", {}), Teleop("/dev/l")


def capture_run(arms, configs, **fields):
    robot_cfg, teleop_cfg = configs
    return arms.capture.teleoperate(arms.capture.TeleoperateConfig(teleop=teleop_cfg, robot=robot_cfg, **fields))


CONNECTED = ["init logging", "make teleop", "make robot", "processors", "teleop.connect", "robot.connect"]
RELEASED = ["teleop.disconnect", "robot.disconnect"]


def names(events):
    return [e if isinstance(e, str) else e[0] for e in events]


# --- the capture run -------------------------------------------------------------------------

@pytest.mark.parametrize("cameras, camera_names", [
    ({"front": 0, "side": 1}, [FRONT, SIDE]),
    (None, []),                                         # a robot without cameras
])
@pytest.mark.parametrize("result", [[FRONT], None])     # None: no browser, or it left the camera choice
def test_capture_run_order(arms, configs, caplog, cameras, camera_names, result):
    arms.cameras, arms.sessions = cameras, [result]
    with caplog.at_level(logging.INFO):
        summary = capture_run(arms, configs, selected_cameras=[SIDE], teleop_time_s=12.5)
    assert summary.exit_status == 0 and summary.signal is None
    assert names(arms.events) == CONNECTED + ["session"] + RELEASED
    robot_cfg, teleop_cfg = configs
    assert arms.events[1] == ("make teleop", teleop_cfg) and arms.events[2] == ("make robot", robot_cfg)
    [(args, kwargs)] = arms.calls
    assert [a.role for a in args[:2]] == ["robot", "teleop"]
    assert args[2:] == (*PROCESSORS, camera_names, [SIDE])
    assert kwargs == {"robot_cfg": robot_cfg, "teleop_cfg": teleop_cfg, "duration": 12.5}
    # the whole record is logged first, nested configurations as maps
    assert "'robot': {'cameras': {}, 'port': '/dev/f'}" in caplog.messages[0]
    assert "'teleop_time_s': 12.5" in caplog.messages[0]
    assert "Shutting down..." not in caplog.messages
    assert caplog.messages[-1] == ("Capture summary: episodes ended 0, frames recorded 0, frames failed 0, "
                                   "export not started")


# An interrupt at any point inside run_session: its sign-in, its connect, an episode.
def test_an_interrupt_ends_the_capture_run_normally(arms, configs, caplog):
    arms.sessions = [KeyboardInterrupt()]
    with caplog.at_level(logging.INFO):
        summary = capture_run(arms, configs)
    assert names(arms.events) == CONNECTED + ["session"] + RELEASED
    assert caplog.messages[-2:] == ["Shutting down...", "Capture summary: episodes ended 0, frames recorded 0, "
                                    "frames failed 0, export not started, ended by SIGINT"]
    assert (summary.signal, summary.exit_status) == (2, 0)      # Ctrl-C that lost nothing


ERROR = RuntimeError("arm unplugged")


@pytest.mark.parametrize("where, teleop_fail, robot_fail, session, events, raised", [
    # an error leaving the session
    ("session", {}, {}, ERROR, CONNECTED + ["session"] + RELEASED, ERROR),
    ("session", {}, {}, SystemExit(3), CONNECTED + ["session"] + RELEASED, SystemExit),
    # the robot fails to connect: the teleoperator connected before it is disconnected
    ("robot connect", {}, {"connect": ERROR}, None, CONNECTED + ["teleop.disconnect"], ERROR),
    ("robot connect", {}, {"connect": KeyboardInterrupt()}, None, CONNECTED + ["teleop.disconnect"],
     KeyboardInterrupt),
    # the teleoperator fails to connect: nothing was connected
    ("teleop connect", {"connect": ERROR}, {}, None, CONNECTED[:-1], ERROR),
    # a failing disconnect of the teleoperator does not keep the robot connected
    ("teleop disconnect", {"disconnect": ERROR}, {}, None, CONNECTED + ["session"] + RELEASED, ERROR),
    ("robot disconnect", {}, {"disconnect": ERROR}, None, CONNECTED + ["session"] + RELEASED, ERROR),
])
def test_capture_run_errors_after_the_disconnects(arms, configs, where, teleop_fail, robot_fail, session, events,
                                                  raised):
    arms.teleop_fail, arms.robot_fail, arms.sessions = teleop_fail, robot_fail, [session]
    with pytest.raises(raised if isinstance(raised, type) else type(raised)) as failed:
        capture_run(arms, configs)
    assert names(arms.events) == events
    if not isinstance(raised, type):
        assert failed.value is raised


def test_the_first_error_is_raised_and_the_later_ones_logged(arms, configs, caplog):
    first, second, third = RuntimeError("session"), OSError("teleop port gone"), OSError("robot port gone")
    arms.sessions, arms.teleop_fail, arms.robot_fail = [first], {"disconnect": second}, {"disconnect": third}
    with pytest.raises(RuntimeError) as failed:
        capture_run(arms, configs)
    assert failed.value is first
    assert names(arms.events) == CONNECTED + ["session"] + RELEASED
    logged = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert logged == ["Run error: RuntimeError: session",
                      "Failed to disconnect the teleoperator: OSError: teleop port gone",
                      "Failed to disconnect the robot: OSError: robot port gone"]
    # the error carries the run's summary, which counts all three
    assert failed.value.run_summary.run_errors == 3 and failed.value.run_summary.exit_status == 1
    assert caplog.messages[-1].endswith("export not started, run errors 3")


# --- serve mode ------------------------------------------------------------------------------

def serve(arms, configs, selected):
    robot_cfg, teleop_cfg = configs
    return arms.serve.run_hosted_serve(robot_cfg, teleop_cfg, selected)


BANNER = "\n" + "=" * 60 + "\n  kestrelix serve\n  HTTP  : {http}\n  Flight: {grpc}\n" + "=" * 60


def test_serve_mode_order_and_the_camera_choice_between_sessions(arms, configs, caplog, monkeypatch):
    import kestrelix
    monkeypatch.setattr(kestrelix.config, "QUORVAN_HTTP_SERVER", "http://127.0.0.1:9")
    monkeypatch.setattr(kestrelix.config, "QUORVAN_GRPC_SERVER", "grpc://127.0.0.1:9")
    monkeypatch.setattr(kestrelix.config, "VELDRA_URL", "http://127.0.0.1:9/app")

    def then_move_the_server(*args, **kwargs):
        monkeypatch.setattr(kestrelix.config, "QUORVAN_HTTP_SERVER", "http://127.0.0.1:10")
        return None
    # chose two cameras; kept them; no browser (or it left the choice); asked again: empty; interrupt
    arms.sessions = [[FRONT, SIDE], [FRONT, SIDE], then_move_the_server, [], KeyboardInterrupt()]
    with caplog.at_level(logging.INFO):
        assert serve(arms, configs, [SIDE]).exit_status == 0
    assert names(arms.events) == CONNECTED + ["sign in"] + ["session"] * 5 + RELEASED
    assert arms.events[6] == ("sign in", {"frontend_url": "http://127.0.0.1:9/app", "callback_port": 8765})
    robot_cfg, teleop_cfg = configs
    for args, kwargs in arms.calls:
        assert args[2:6] == (*PROCESSORS, [FRONT, SIDE])
        assert kwargs == {"robot_cfg": robot_cfg, "teleop_cfg": teleop_cfg, "user_id": "operator"}
    assert [args[6] for args, _ in arms.calls] == [[SIDE], [FRONT, SIDE], [FRONT, SIDE], None, []]
    waiting = "Waiting for browser connection via {}"
    ended = "Session ended. Waiting for next browser connection..."
    assert caplog.messages == [
        BANNER.format(http="http://127.0.0.1:9", grpc="grpc://127.0.0.1:9"),
        waiting.format("http://127.0.0.1:9"), ended, waiting.format("http://127.0.0.1:9"), ended,
        waiting.format("http://127.0.0.1:9"), ended, waiting.format("http://127.0.0.1:10"), ended,
        waiting.format("http://127.0.0.1:10"), "Shutting down...",
        "Serve summary: sessions 0, episodes ended 0, frames recorded 0, frames failed 0, export not started, "
        "ended by SIGINT"]


@pytest.mark.parametrize("sign_in, session, events, raised", [
    # the sign-in fails or is interrupted: both arms are disconnected, no "Shutting down..."
    (OSError(98, "Address already in use"), None, ["sign in"], OSError),
    (KeyboardInterrupt(), None, ["sign in"], KeyboardInterrupt),
    # an error that leaves a session (no browser answered its offer) ends serve mode
    ("operator", TimeoutError("no answer"), ["sign in", "session"], TimeoutError),
])
def test_serve_mode_errors_after_the_disconnects(arms, configs, caplog, sign_in, session, events, raised):
    arms.sign_in, arms.sessions = sign_in, [session]
    with caplog.at_level(logging.INFO), pytest.raises(raised):
        serve(arms, configs, None)
    assert names(arms.events) == CONNECTED + events + RELEASED
    assert "Shutting down..." not in caplog.messages


def test_serve_mode_robot_that_fails_to_connect(arms, configs):
    arms.robot_fail = {"connect": ERROR}
    with pytest.raises(RuntimeError):
        serve(arms, configs, None)
    assert names(arms.events) == CONNECTED + ["teleop.disconnect"]


def test_a_camera_choice_carries_over_to_the_next_serve_session(arms, configs, monkeypatch, setup_file):
    """The real session workflow: the first session asks the browser, which chooses both cameras
    and records an episode; the second starts recording with them without asking."""
    import numpy as np

    import kestrelix.session
    from tests.test_capture import Session

    class Robot(Arm):
        name = "fake_follower"
        config = types.SimpleNamespace(cameras={"front": types.SimpleNamespace(fps=30),
                                                "side": types.SimpleNamespace(fps=30)})

        def get_observation(self):
            return {"j.pos": 1.0, "front": np.zeros((4, 4, 3), np.uint8), "side": np.ones((4, 4, 3), np.uint8)}

        def send_action(self, action):
            return action

    class Teleop(Arm):
        def get_action(self):
            return {"j.pos": 2.0}

    monkeypatch.setattr(arms.serve, "make_robot_from_config",
                        lambda cfg: Robot("robot", arms.events, cameras={"front": 0, "side": 1}))
    monkeypatch.setattr(arms.serve, "make_teleoperator_from_config", lambda cfg: Teleop("teleop", arms.events))
    monkeypatch.setattr(arms.serve, "make_default_processors",
                        lambda: (lambda pair: pair[0], lambda pair: pair[0], lambda obs: obs))
    monkeypatch.setattr(arms.capture, "busy_wait", lambda seconds: None)
    monkeypatch.setattr(arms.serve, "run_session", arms.real_run_session)
    sessions = [Session(["select_cameras", "start", None, "end"], selection=[FRONT, SIDE]),
                Session(["start", None, "end"]),
                Session(connect=KeyboardInterrupt())]
    made = []

    def session(**kwargs):
        made.append(kwargs)
        return sessions[len(made) - 1]
    monkeypatch.setattr(kestrelix.session, "QuorvanSession", session)
    serve(arms, configs, None)

    first, second, third = sessions
    assert [s for s, _ in first.statuses()][:2] == ["camera_selection", "waiting"]
    assert [s for s, _ in second.statuses()] == ["waiting", "recording"]
    for s in (first, second):
        assert [sorted(f) for f, _, _ in s.frames()] == [sorted([FRONT, SIDE, "state", "timestamp"])] * 2
    assert third.events[-1][0] == "close"
    assert setup_file.saved_selections() == [[FRONT, SIDE]]
    assert [m["user_id"] for m in made] == ["operator"] * 3
    assert names(arms.events)[-2:] == RELEASED


# --- how a run ends: its summary, its exit status ----------------------------------------------

class SignalAt(logging.Handler):
    """Raises `signum` in this process as the first line holding `text` is logged."""

    def __init__(self, text, signum):
        super().__init__()
        self.text, self.signum = text, signum

    def emit(self, record):
        if self.text and self.text in record.getMessage():
            self.text = None
            signal.raise_signal(self.signum)


@pytest.mark.parametrize("case, status, line", [
    ("clean", 0, "episodes ended 1, frames recorded 4, frames failed 0, export started"),
    ("frames failed", 1, "episodes ended 1, frames recorded 1, frames failed 3, export started"),
    ("export refused", 1, "episodes ended 1, frames recorded 4, frames failed 0, export not started"),
    ("end refused", 1, "episodes ended 0, frames recorded 4, frames failed 0, export started, "
                       "episode ends refused 1"),
    ("reset refused", 1, "episodes ended 1, frames recorded 4, frames failed 0, export started, resets refused 1"),
    ("session error", 1, "episodes ended 0, frames recorded 4, frames failed 0, export not started, "
                         "session errors 1"),
    ("follower lost", 1, "episodes ended 0, frames recorded 4, frames failed 0, export not started, "
                         "follower arm lost"),
    # a signal while the arms are pinged to name the loss: the session is still closed and counted
    ("follower lost, SIGINT", 1, "episodes ended 0, frames recorded 4, frames failed 0, export not started, "
                                 "follower arm lost, ended by SIGINT"),
    ("follower lost, SIGTERM", 143, "episodes ended 0, frames recorded 4, frames failed 0, export not started, "
                                    "follower arm lost, ended by SIGTERM"),
    # Ctrl-C as the run names the arm, its arms released: the summary still comes, last
    ("follower lost, SIGINT as it is named", 1, "episodes ended 0, frames recorded 4, frames failed 0, "
                                                "export not started, follower arm lost, ended by SIGINT"),
    ("interrupt", 0, "episodes ended 0, frames recorded 4, frames failed 0, export not started, ended by SIGINT"),
    ("interrupt after failures", 1, "episodes ended 0, frames recorded 2, frames failed 2, export not started, "
                                    "ended by SIGINT"),
    ("retried", 0, "episodes ended 1, frames recorded 2, frames cleared by retries 2, frames failed 0, "
                   "export started"),
])
def test_the_summary_of_a_capture_run(arms, configs, caplog, monkeypatch, case, status, line):
    """The real session workflow against a scripted session whose recording client counted 4
    frames: each way of losing something makes the status 1, an interrupt that lost nothing 0;
    the summary is the run's last line, and counts only the frames the dataset keeps."""
    from tests.test_capture import Bus, Robot, Session, Teleop

    class Follower(Robot, Arm):
        def __init__(self):
            Robot.__init__(self, cameras=("front",), rates=(30,))
            Arm.__init__(self, "robot", arms.events, cameras={"front": 0})
            signum = getattr(signal, case.split(", ")[-1], None)
            self.bus = Bus("/dev/ttyACM0", answers=not case.startswith("follower lost"),
                           at_first_ping=signum and (lambda: signal.raise_signal(signum)))

        def get_observation(self):
            if case.startswith(("session error", "follower lost", "interrupt")) and len(self.observations) == 3:
                raise KeyboardInterrupt() if case.startswith("interrupt") else TimeoutError("no frame")
            return Robot.get_observation(self)

    class Leader(Teleop, Arm):
        def __init__(self):
            Teleop.__init__(self)
            Arm.__init__(self, "teleop", arms.events)

    commands = ["start", None, "retry_episode", None, None, "end_episode", "end"]
    session = Session(commands)
    ended = case in ("clean", "frames failed", "export refused", "reset refused", "retried")
    session.figures = {"episodes_ended": int(ended), "frames_logged": 4, "frames_handed": 4,
                       "frames_failed": {"frames failed": 3, "interrupt after failures": 2}.get(case, 0),
                       "frames_unsent": 0, "frames_cleared": 2 if case == "retried" else 0,
                       "export_accepted": case != "export refused"}
    session.end_result, session.reset_result = case != "end refused", case != "reset refused"
    monkeypatch.setattr(arms.capture, "make_robot_from_config", lambda cfg: Follower())
    monkeypatch.setattr(arms.capture, "make_teleoperator_from_config", lambda cfg: Leader())
    monkeypatch.setattr(arms.capture, "make_default_processors",
                        lambda: (lambda pair: pair[0], lambda pair: pair[0], lambda obs: obs))
    monkeypatch.setattr(arms.capture, "busy_wait", lambda seconds: None)
    monkeypatch.setattr(arms.capture, "run_session", arms.real_run_session)
    import kestrelix.session
    monkeypatch.setattr(kestrelix.session, "QuorvanSession", lambda **kwargs: session)
    named = SignalAt("stopped answering" if case.endswith("named") else None, signal.SIGINT)
    logging.getLogger().addHandler(named)
    try:
        with caplog.at_level(logging.INFO):
            summary = capture_run(arms, configs, selected_cameras=[FRONT])
    finally:
        logging.getLogger().removeHandler(named)
    assert summary.exit_status == status
    assert caplog.messages[-1] == "Capture summary: " + line
    assert caplog.records[-1].levelno == (logging.INFO if status == 0 else logging.WARNING)
    if case.startswith("follower lost"):
        assert summary.lost_arm == caplog.messages[-2] == "follower arm on /dev/ttyACM0 stopped answering"
        assert session.of("close") == [((), {"export": False, "blocking": True})]
    if case.endswith(("SIGINT", "SIGTERM")):
        assert f"{'KeyboardInterrupt' if 'INT' in case else 'SIGTERM'} - exiting without export" in caplog.messages
    assert names(arms.events)[-2:] == RELEASED


def test_lerobot_logging_keeps_the_debug_level(arms, configs):
    """--debug set the root logger to DEBUG before the run; LeRobot's init_logging would put its
    handler at INFO."""
    from lerobot.utils.utils import init_logging
    root, lerobot_logger = logging.getLogger(), logging.getLogger("lerobot")
    saved = root.level, list(root.handlers), lerobot_logger.level
    arms.capture.init_logging = init_logging            # the real one (the fixture undoes this)
    try:
        root.setLevel(logging.DEBUG)
        lerobot_logger.setLevel(logging.WARNING)
        capture_run(arms, configs)
        assert root.level == logging.DEBUG and lerobot_logger.level == logging.WARNING
        assert root.handlers and all(h.level == logging.DEBUG for h in root.handlers)
    finally:
        root.setLevel(saved[0])
        root.handlers[:] = saved[1]
        lerobot_logger.setLevel(saved[2])


SIGNALLED_RUN = """
    import logging, os, signal, sys, time
    import kestrelix.capture as capture

    logging.basicConfig(level=logging.INFO)
    events = []

    class Arm:
        def __init__(self, role):
            self.role = role
        def connect(self):
            events.append(self.role + ".connect")
        def disconnect(self):
            if {again!r} and self.role == "teleop":
                os.kill(os.getpid(), signal.SIGTERM)      # while the arms are released
                time.sleep(0.2)
            events.append(self.role + ".disconnect")

    def session(*args, **kwargs):
        os.kill(os.getpid(), {signum})
        time.sleep(0.5)
        events.append("session went on")

    capture.make_teleoperator_from_config = lambda cfg: Arm("teleop")
    capture.make_robot_from_config = lambda cfg: Arm("robot")
    capture.make_default_processors = lambda: (None, None, None)
    capture.init_logging = lambda: None
    capture.run_session = session
    # the dispositions a terminal gives, whatever the test runner inherited (under nohup, SIGHUP
    # would arrive here ignored)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_DFL)
    {before}
    handlers = [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]
    summary = capture.teleoperate(capture.TeleoperateConfig(teleop=None, robot=None))
    restored = handlers == [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]
    print(summary.signal, summary.exit_status, restored, events)
"""


@pytest.mark.parametrize("signum, before, again, printed", [
    ("signal.SIGHUP", "", False, "1 129 True ['teleop.connect', 'robot.connect', 'teleop.disconnect', "
                                 "'robot.disconnect']"),
    # a second signal while the arms are released does not cut the release short
    ("signal.SIGTERM", "", True, "15 143 True ['teleop.connect', 'robot.connect', 'teleop.disconnect', "
                                 "'robot.disconnect']"),
    # under nohup SIGHUP stays ignored
    ("signal.SIGHUP", "signal.signal(signal.SIGHUP, signal.SIG_IGN)", False,
     "None 0 True ['teleop.connect', 'robot.connect', 'session went on', 'teleop.disconnect', 'robot.disconnect']"),
])
def test_signals_end_a_run_as_ctrl_c_does(py, lerobot, signum, before, again, printed):
    r = py(SIGNALLED_RUN.format(signum=signum, before=before, again=again), timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.strip() == printed
    assert "Shutting down..." in r.stderr or "session went on" in printed
    if again:
        assert "SIGTERM received: the run ends once the arms are released" in r.stderr
