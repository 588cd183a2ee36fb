"""The capture workflow: logged frames, the teleoperation loop and the browser session, driven
with a scripted session stand-in and arms made of plain objects (the whole thing against real
peers and simulated arms is in test_capture_e2e.py)."""
import gc
import logging
import time
import types
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from tests.conftest import need_lerobot
from tests.hardware_unit import setup_file  # noqa: F401

PREFIX = "observation.images.cam_"
FRONT, SIDE = PREFIX + "front", PREFIX + "side"


@pytest.fixture
def capture():
    need_lerobot()
    import kestrelix.capture
    return kestrelix.capture


# --- stand-ins --------------------------------------------------------------------------------

class Robot:
    """A follower with cameras: its joint reads the number of observations so far, and every
    observation carries new image arrays."""
    name = "fake_follower"

    def __init__(self, cameras=("front", "side"), rates=(30, 30), extra=None, work=0.0):
        self.config = types.SimpleNamespace(
            cameras={c: types.SimpleNamespace(fps=r) for c, r in zip(cameras, rates)})
        self.cameras = cameras
        self.extra = extra or {}
        self.work = work            # seconds each observation takes
        self.observations = []
        self.sent = []
        self.events = []            # shared with a session, to see the order of calls

    def get_observation(self):
        if self.work:
            time.sleep(self.work)
        obs = {"elbow.pos": float(len(self.observations))}
        obs.update({c: np.full((6, 8, 3), i, np.uint8) for i, c in enumerate(self.cameras)})
        obs.update(self.extra)
        self.observations.append(obs)
        return obs

    def send_action(self, action):
        self.sent.append(action)
        self.events.append(("send", action))
        return action


class Teleop:
    def __init__(self):
        self.reads = 0

    def get_action(self):
        self.reads += 1
        return {"elbow.pos": float(self.reads), "gripper.pos": 0.5}


def teleop_processor(pair):
    action, observation = pair
    assert isinstance(observation, dict)
    return {k: v * 10 for k, v in action.items()}


def robot_processor(pair):
    action, observation = pair
    return {k: -v for k, v in action.items()}


def observation_processor(obs):
    return dict(obs)


def disconnect(session):
    """A scripted step: the browser goes away (the poll itself brings no command)."""
    session.connected = False


class Session:
    """The session as the workflow sees it. Each wait_for_command takes the next step of
    `commands`: a command, None (nothing arrived), or a callable run on the session (its result
    is the command). Everything the workflow does is kept in order in `events`."""

    def __init__(self, commands=(), selection=None, connect=True):
        self.commands = list(commands)
        self.selection = [FRONT] if selection is None else selection
        self.connect_result = connect
        self.connected = True
        self.events = []
        self.episode_frame_count = 0
        self.polls = []
        self.end_result = self.reset_result = True
        self.pool = None                     # set: log_frame hands over to it, as the real one
        self.close_error = None
        self.ended = self.cleared = 0
        self.figures = None                  # set: what _figures gives, as the real session counts

    def connect(self, **kwargs):
        self.events.append(("connect", kwargs))
        if isinstance(self.connect_result, BaseException):
            raise self.connect_result
        return self.connect_result

    def wait_for_command(self, **kwargs):
        self.polls.append(kwargs)
        step = self.commands.pop(0) if self.commands else None
        return step(self) if callable(step) else step

    @property
    def is_connected(self):
        return self.connected

    def update_frame(self, key, frame):
        self.events.append(("update", key, frame))

    def log_frame(self, observation, action, **kwargs):
        if self.pool is not None:
            self.pool.submit(int)
        self.events.append(("frame", observation, action, kwargs))
        self.episode_frame_count += 1

    def end_episode(self):
        self.events.append(("end_episode",))
        self.ended += bool(self.end_result)
        self.episode_frame_count = 0
        return self.end_result

    def reset_episode(self):
        self.events.append(("reset_episode",))
        self.cleared += self.episode_frame_count if self.reset_result else 0
        self.episode_frame_count = 0
        return self.reset_result

    def send_status(self, status, data=None):
        self.events.append(("status", status, data))

    def get_camera_selection(self):
        return self.selection

    def close(self, *args, **kwargs):
        self.events.append(("close", args, kwargs))
        if self.close_error:
            raise self.close_error

    def _figures(self):
        # what a test set, or every frame handed over counted as recorded and no export accepted
        frames = len(self.of("frame"))
        return self.figures or {"episodes_ended": self.ended, "frames_logged": frames, "frames_handed": frames,
                                "frames_failed": 0, "frames_unsent": 0, "frames_cleared": self.cleared,
                                "export_accepted": False}

    def of(self, kind):
        return [e[1:] for e in self.events if e[0] == kind]

    def statuses(self):
        return [(s, d) for s, d in self.of("status")]

    def frames(self):
        return [(f, a, kw) for f, a, kw in self.of("frame")]


@pytest.fixture
def no_wait(capture, monkeypatch):
    """Turns without the wait for the next frame; the values handed to busy_wait are kept."""
    waits = []
    monkeypatch.setattr(capture, "busy_wait", waits.append)
    return waits


# --- the logged frame -------------------------------------------------------------------------

def test_logged_frame_keeps_the_image_objects(capture):
    image = np.zeros((480, 640, 3), np.uint8)
    obs = {"shoulder.pos": 12.5, "elbow.pos": 3, "front": image, "timestamp": 99.0}
    frame, raw, action = capture._capture_frame(
        types.SimpleNamespace(get_observation=lambda: obs),
        types.SimpleNamespace(get_action=lambda: {"a": 1.0}),
        observation_processor, teleop_processor, [FRONT], 0.25)
    assert list(frame) == [FRONT, "state", "timestamp"]
    assert frame[FRONT] is image
    assert frame["state"].dtype == np.float32 and frame["state"].tolist() == [12.5, 3.0]
    assert frame["timestamp"] == 0.25
    assert raw is obs and action == {"a": 10.0}   # the unprocessed observation, the processed action

    built = capture.build_observation_for_logging(obs)
    assert list(built) == [FRONT, "state"] and built[FRONT] is image
    assert capture.filter_cameras(built, [FRONT])[FRONT] is image


GREY, VOLUME = np.zeros((4, 4), np.uint8), np.zeros((2, 4, 4, 3), np.uint8)


@pytest.mark.parametrize("obs, images, state", [
    ({"grey": GREY, "clip": VOLUME}, [PREFIX + "grey", PREFIX + "clip"], []),
    ({"z": np.array(7.5), "v": np.arange(6), "b": np.array([True, False])}, [], [7.5, 0, 1, 2, 3, 4, 5, 1, 0]),
    ({"t": True, "f": False, "np_bool": np.bool_(True), "text": "x", "none": None, "list": [1.0],
      "i8": np.int8(-3), "f16": np.float16(0.5)}, [], [1, 0, -3, 0.5]),
    ({}, [], []),
    ({"timestamp": 4.0, 5: 2.0, PREFIX + "x": 1.0}, [], [2.0, 1.0]),  # values decide, never keys
    ({"big": 1e300}, [], [float("inf")]),
])
def test_logged_frame_table(capture, obs, images, state):
    frame = capture.build_observation_for_logging(obs)
    assert list(frame) == images + ["state"]
    assert frame["state"].dtype == np.float32 and frame["state"].ndim == 1
    assert frame["state"].tolist() == state


def test_a_state_value_that_is_no_number_fails(capture):
    with pytest.raises(ValueError):
        capture.build_observation_for_logging({"v": np.array(["1.5", "abc"])})


@pytest.mark.parametrize("selection, kept", [
    ([FRONT], [FRONT, "state", "timestamp"]),
    (["observation.images.front", PREFIX + "fro", PREFIX + "missing"], ["state", "timestamp"]),
    ([], ["state", "timestamp"]),
    ([FRONT, SIDE], [FRONT, SIDE, "state", "timestamp"]),
])
def test_camera_filter_table(capture, selection, kept):
    frame = {FRONT: GREY, SIDE: GREY, "state": np.zeros(0, np.float32), "timestamp": 0.0}
    assert list(capture.filter_cameras(frame, selection)) == kept
    assert len(frame) == 4    # the frame itself is left as it was
    captured, _, _ = capture._capture_frame(
        types.SimpleNamespace(get_observation=lambda: {"front": GREY, "side": GREY}),
        Teleop(), observation_processor, teleop_processor, selection, 0.0)
    assert list(captured) == kept


def test_teleoperate_config_is_a_record(capture):
    import dataclasses
    a = capture.TeleoperateConfig(teleop="leader", robot="follower")
    b = capture.TeleoperateConfig("leader", "follower", 5.0)
    assert [f.name for f in dataclasses.fields(a)] == [
        "teleop", "robot", "teleop_time_s", "use_webrtc", "webrtc_server_url", "repo_id",
        "selected_cameras"]
    a.selected_cameras.append(FRONT)
    assert b.selected_cameras == [] and b.teleop_time_s == 5.0
    assert dataclasses.asdict(a)["repo_id"] == "teleoperation" and a.use_webrtc is True


def test_server_url_default_is_the_setting_when_the_unit_loads(py, lerobot):
    r = py("""
        import kestrelix
        kestrelix.config.QUORVAN_HTTP_SERVER = "http://at-load"
        from kestrelix.capture import TeleoperateConfig
        kestrelix.config.QUORVAN_HTTP_SERVER = "http://later"
        print(TeleoperateConfig(None, None).webrtc_server_url)
    """, extra_env={"QUORVAN_HTTP_SERVER": "http://from-env"}, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.split() == ["http://at-load"]


# --- the teleoperation loop -------------------------------------------------------------------

def run_loop(capture, session, robot=None, teleop=None, selection=(FRONT,), **kwargs):
    robot = robot or Robot()
    teleop = teleop or Teleop()
    return capture.teleop_loop(teleop, robot, kwargs.pop("fps", 30), teleop_processor, robot_processor,
                               observation_processor, list(selection), session=session, **kwargs)


def test_each_turn_moves_the_follower_shows_and_records(capture, no_wait, monkeypatch):
    monkeypatch.setattr(capture, "MAX_GOAL_STEP", float("inf"))   # these goals lie far from the joint
    robot = Robot(extra={"depth": np.zeros((6, 8), np.uint16), "mono": np.zeros((6, 8, 1), np.uint8)})
    session = Session([None, None, "end"])
    robot.events = session.events
    selection = [FRONT, PREFIX + "depth", PREFIX + "mono"]
    assert run_loop(capture, session, robot, selection=selection) == "end"

    assert robot.sent == [{"elbow.pos": -10.0, "gripper.pos": -5.0}, {"elbow.pos": -20.0, "gripper.pos": -5.0}]
    frames = session.frames()
    assert [a for _, a, _ in frames] == [[10.0, 5.0], [20.0, 5.0]]     # the leader's processed action
    assert [kw for _, _, kw in frames] == [{}, {}]
    for (frame, _, _), obs in zip(frames, robot.observations):
        assert list(frame) == [FRONT, PREFIX + "depth", PREFIX + "mono", "state", "timestamp"]
        assert frame[FRONT] is obs["front"] and frame[PREFIX + "depth"] is obs["depth"]
    # only colour images of the selected cameras reach the video tracks, the same arrays
    updates = session.of("update")
    assert [k for k, _ in updates] == [FRONT, FRONT]
    assert [f for _, f in updates] == [o["front"] for o in robot.observations]
    # each turn moves the follower, then hands over its images and its frame, and waits out the
    # rest of the period
    assert [e[0] for e in session.events] == ["send", "update", "frame"] * 2
    assert len(no_wait) == 2 and all(0 < w < 1 / 30 for w in no_wait)
    assert session.polls == [{"timeout": 0.001, "blocking": True}] * 3


@pytest.mark.parametrize("commands, reason, events, log", [
    # "end" wins over a lost browser, which wins over "end_episode" and "retry_episode"
    ([lambda s: disconnect(s) or "end"], "end", [], "Stop recording requested"),
    ([lambda s: disconnect(s) or "end_episode"], "end", [], "Browser disconnected"),
    ([lambda s: disconnect(s) or "retry_episode"], "end", [], "Browser disconnected"),
    ([None, disconnect], "end", ["frame"], "Browser disconnected"),
    # one command per turn: "end" stays queued for the session workflow
    (["end_episode", "end"], "end_episode", ["frame", "end_episode"], "Episode ended."),
    # commands that mean nothing during an episode are dropped
    (["start", "select_cameras", ["end"], 7, "end"], "end", ["frame"] * 4, "Stop recording requested"),
])
def test_command_precedence(capture, no_wait, caplog, commands, reason, events, log):
    session = Session(commands)
    with caplog.at_level(logging.INFO):
        assert run_loop(capture, session) == reason
    assert [e[0] for e in session.events if e[0] != "update"] == events
    assert caplog.messages[-1] == log
    if reason == "end_episode":
        assert session.commands == ["end"]
        assert session.frames()[-1][2] == {"episode_end": True}


def test_end_episode_records_a_final_frame_then_ends(capture, no_wait, caplog):
    session = Session([None, None, "end_episode"])
    robot = Robot()
    with caplog.at_level(logging.INFO):
        assert run_loop(capture, session, robot) == "end_episode"
    assert [e[0] for e in session.events] == ["update", "frame", "update", "frame", "frame", "end_episode"]
    final, action, kw = session.frames()[-1]
    assert kw == {"episode_end": True} and action == [30.0, 5.0]
    assert final[FRONT] is robot.observations[-1]["front"]
    assert len(robot.sent) == 2              # the final frame's action is not sent to the follower
    assert final["timestamp"] >= session.frames()[1][0]["timestamp"]


def test_retry_restarts_the_episode_clock_and_its_time_limit(capture, caplog):
    # Real waits: turns of 10 ms, a retry after 15 turns, a limit of 0.3 s from the retry.
    session = Session([None] * 15 + ["retry_episode"])
    started = time.monotonic()
    with caplog.at_level(logging.INFO):
        assert run_loop(capture, session, fps=100, duration=0.3) == "duration"
    took = time.monotonic() - started
    assert took >= 0.15 + 0.3
    kinds = [e[0] for e in session.events if e[0] != "update"]
    retry = kinds.index("reset_episode")
    assert kinds[retry:retry + 3] == ["reset_episode", "status", "frame"]
    assert session.events[[i for i, e in enumerate(session.events) if e[0] == "status"][0]] == \
        ("status", "recording", {"retried": True})
    assert "Episode reset. Recording restarted." in caplog.messages
    stamps = [f["timestamp"] for f, _, _ in session.frames()]
    assert stamps[15] < 0.05 < stamps[14]                      # near zero again after the retry
    assert 0.3 <= stamps[-1] < took - 0.1                      # the final frame, on the new clock
    assert kinds[-2:] == ["frame", "end_episode"] and session.frames()[-1][2] == {"episode_end": True}


NAN, INF = float("nan"), float("inf")


def torch():
    """torch, which LeRobot loads; goals held in its tensors are made when a test runs."""
    return pytest.importorskip("torch")


def policy_action(values):
    """A robot action as LeRobot's policy-to-robot step makes it: one element of a 1-d tensor
    per motor ("j", "g")."""
    from lerobot.processor import PolicyActionToRobotActionProcessorStep
    return PolicyActionToRobotActionProcessorStep(motor_names=["j", "g"]).action(torch().tensor(values))


@pytest.mark.parametrize("present, goal, sent", [
    ({"j.pos": 0.0}, {"j.pos": 35.0}, {"j.pos": 10.0}),
    ({"j.pos": 0.0}, {"j.pos": -35.0}, {"j.pos": -10.0}),
    ({"j.pos": 5.0}, {"j.pos": 14.5}, {"j.pos": 14.5}),
    ({"j.pos": np.float32(50.0)}, {"j.pos": np.float64(-3.0)}, {"j.pos": 40.0}),
    ({"j.pos": 0.0, "g.pos": 0.0}, {"j.pos": 1.0, "g.pos": 80.0}, {"j.pos": 1.0, "g.pos": 10.0}),
    ({"other.pos": 0.0}, {"j.pos": 90.0}, {"j.pos": 90.0}),      # no present position to go by
    # a goal held in an array of one number is that number
    ({"j.pos": 0.0}, {"j.pos": np.array(35.0)}, {"j.pos": 10.0}),
    ({"j.pos": 0.0}, {"j.pos": np.array([-35.0])}, {"j.pos": -10.0}),
    ({"j.pos": np.array([2.0])}, {"j.pos": 40}, {"j.pos": 12.0}),
    # no finite goal or position: that joint holds its last goal, the others go on
    ({"j.pos": 0.0, "g.pos": 0.0}, {"j.pos": NAN, "g.pos": 3.0}, {"g.pos": 3.0}),
    ({"j.pos": 0.0, "g.pos": 0.0}, {"j.pos": INF, "g.pos": 3.0}, {"g.pos": 3.0}),
    ({"j.pos": 0.0, "g.pos": 0.0}, {"j.pos": -INF, "g.pos": 3.0}, {"g.pos": 3.0}),
    ({"j.pos": NAN, "g.pos": 0.0}, {"j.pos": 90.0, "g.pos": 3.0}, {"g.pos": 3.0}),
    ({"j.pos": 0.0}, {"j.pos": NAN}, None),                       # nothing left to send
    # a goal held in a torch tensor of one number is that number, whatever its dtype
    ({"j.pos": 0.0}, lambda: {"j.pos": torch().tensor(35.0)}, {"j.pos": 10.0}),
    ({"j.pos": 0.0}, lambda: {"j.pos": torch().tensor([-35.0], dtype=torch().float64)}, {"j.pos": -10.0}),
    ({"j.pos": 0.0}, lambda: {"j.pos": torch().tensor(35, dtype=torch().int16)}, {"j.pos": 10.0}),
    ({"j.pos": 5.0}, lambda: {"j.pos": torch().tensor(14.5, dtype=torch().float64)}, {"j.pos": 14.5}),
    ({"j.pos": 0.0, "g.pos": 0.0}, lambda: {"j.pos": torch().tensor(NAN), "g.pos": 3.0}, {"g.pos": 3.0}),
    ({"j.pos": 0.0, "g.pos": 0.0}, lambda: policy_action([35.0, 3.0]), {"j.pos": 10.0, "g.pos": 3.0}),
])
def test_each_goal_lies_near_the_follower(capture, no_wait, caplog, present, goal, sent):
    """However far the leader is (after a pause of the loop, say), the follower is sent a goal at
    most MAX_GOAL_STEP from its present position, joint by joint, and never a goal that is not a
    finite position; the leader's action is recorded as it was."""
    goal = goal() if callable(goal) else goal
    robot = types.SimpleNamespace(get_observation=lambda: dict(present), sent=[])
    robot.send_action = robot.sent.append
    teleop = types.SimpleNamespace(get_action=lambda: dict(goal))
    session = Session([None, None, "end"])
    same = lambda pair: pair[0]                                             # noqa: E731
    capture.teleop_loop(teleop, robot, 30, same, same, lambda o: o, [], session=session)
    assert capture.MAX_GOAL_STEP == 10.0
    assert robot.sent == ([sent] * 2 if sent else [])
    assert len(session.frames()) == 2 and session.frames()[0][1] == list(goal.values())
    held = [m for m in caplog.messages if "holds these joints" in m]       # said once, not every turn
    assert held == (["No finite goal or position for j.pos: the follower holds these joints where they are"]
                    if sent is None or "j.pos" not in sent else [])


@pytest.mark.parametrize("present, goal", [
    ({"j.pos": "?"}, {"j.pos": 90.0}),
    ({"j.pos": 0.0}, {"j.pos": "90"}),
    ({"j.pos": 0.0}, {"j.pos": None}),
    ({"j.pos": 0.0}, {"j.pos": np.array([1.0, 2.0])}),
    ({"j.pos": 0.0}, {"j.pos": np.array(["1"])}),
    ({"j.pos": 0.0}, lambda: {"j.pos": torch().tensor([1.0, 2.0])}),
    ({"j.pos": 0.0}, lambda: {"j.pos": torch().tensor(True)}),
    ({"j.pos": 0.0}, lambda: {"j.pos": torch().tensor(1 + 2j)}),
])
def test_a_goal_that_is_no_position_is_an_error(capture, no_wait, present, goal):
    """A goal (or present position) that the bound cannot read as one number ends the episode with
    an error naming the joint; nothing is sent to the follower."""
    goal = goal() if callable(goal) else goal
    robot = types.SimpleNamespace(get_observation=lambda: dict(present), sent=[])
    robot.send_action = robot.sent.append
    teleop = types.SimpleNamespace(get_action=lambda: dict(goal))
    same = lambda pair: pair[0]                                             # noqa: E731
    with pytest.raises(ValueError, match="of j.pos is not a number the follower can be bounded by"):
        capture.teleop_loop(teleop, robot, 30, same, same, lambda o: o, [], session=Session([None, "end"]))
    assert robot.sent == []


@pytest.mark.parametrize("commands, resets, turns", [
    (["retry_episode"] * 100 + [None, "end"], 1, 1),    # pressed again and again during the reset
    (["retry_episode", "retry_episode", "end_episode"], 1, 0),   # what follows them is acted on
    (["retry_episode", None, "retry_episode", None, "end"], 2, 2),     # a frame between: two retries
])
def test_retries_queued_during_a_reset_are_one(capture, no_wait, commands, resets, turns):
    session = Session(commands)
    robot = Robot()
    run_loop(capture, session, robot)
    assert len(session.of("reset_episode")) == resets
    assert session.statuses() == [("recording", {"retried": True})] * resets
    assert len(robot.sent) == len(no_wait) == turns       # no turn is spent on a queued retry


def test_the_browser_learns_what_the_server_refused(workflow, capture, monkeypatch):
    """A refused reset says so, and the episode goes on as it was (its frames stay, and so does
    its clock); a refused end says so instead of "completed"."""
    monkeypatch.setattr(capture, "busy_wait", time.sleep)
    session = Session(["start"] + [None] * 5 + ["retry_episode"] + [None] * 3 + ["end_episode", "end"])
    session.reset_result = session.end_result = False
    workflow.run(session)
    assert session.statuses() == [
        ("waiting", {"episode": 1}), ("recording", {"episode": 1}),
        ("recording", {"retried": False, "error": "The server did not reset the episode"}),
        ("idle", {"episode": 1, "completed": False, "error": "The server did not end the episode"}),
        ("waiting", {"episode": 2})]
    stamps = [f["timestamp"] for f, _, _ in session.frames()]
    assert stamps == sorted(stamps) and stamps[5] > 0.1       # turns of 1/30 s, no new clock


class Bus:
    """What the capture reads of a LeRobot arm's motor bus to tell whether it still answers."""

    def __init__(self, port, answers=True, at_first_ping=None):
        """`answers`: every motor answers (True), none (False), or only those named;
        `at_first_ping`: called as the first ping goes out (a signal arriving then, say)."""
        self.port, self.answers, self.is_connected = port, answers, True
        self.motors = {"shoulder_pan": 1, "wrist_roll": 5, "gripper": 6}
        self.port_handler = types.SimpleNamespace(is_using=True)
        self.pings = []
        self.at_first_ping = at_first_ping

    def ping(self, motor, num_retry=0):
        self.pings.append((motor, self.port_handler.is_using))
        if self.at_first_ping and len(self.pings) == 1:
            self.at_first_ping()
        answers = self.answers if isinstance(self.answers, bool) else motor in self.answers
        return 777 if answers else None


class Failing(Robot):
    """A follower whose observations fail from the `after`-th on, with `error`."""

    def __init__(self, after, error, bus):
        super().__init__()
        self.after, self.error, self.bus = after, error, bus

    def get_observation(self):
        if len(self.observations) >= self.after:
            raise self.error
        return super().get_observation()


@pytest.mark.parametrize("after, commands, selected, answers, lost", [
    (0, [None], None, False, "follower"),                      # during the camera choice
    (0, [None], (FRONT,), False, "follower"),                  # waiting for "start"
    (3, ["start"] + [None] * 5, (FRONT,), False, "follower"),  # mid-episode
    # the wrist's motors gone (a loose cable), the shoulder still answering
    (3, ["start"] + [None] * 5, (FRONT,), ("shoulder_pan",), "follower"),
    (3, ["start"] + [None] * 5, (FRONT,), True, None),         # a camera times out: a session error
])
def test_an_arm_that_stopped_answering_ends_the_session(workflow, caplog, after, commands, selected, answers,
                                                        lost):
    robot = Failing(after, TimeoutError("no frame from front"), Bus("/dev/ttyACM0", answers))
    session = Session(commands)
    if lost:
        silent = "" if isinstance(answers, bool) else r" \(no answer from wrist_roll, gripper\)"
        with pytest.raises(ConnectionError, match=f"^{lost} arm on /dev/ttyACM0 stopped answering{silent}$") as raised:
            workflow.run(session, selected=selected, robot=robot)
        assert (raised.value.role, raised.value.port) == (lost, "/dev/ttyACM0")
        assert isinstance(raised.value.__cause__, TimeoutError)
        assert "Session error" not in caplog.messages
    else:
        assert workflow.run(session, selected=selected, robot=robot) == [FRONT]
        assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR][0].startswith("Session error")
    assert robot.bus.pings[0] == ("shoulder_pan", False)      # asked with the port's in-use mark cleared
    assert session.events[-1][0] == "close" and session.events[-1][2].get("export", False) is False


def test_time_limit_without_a_session(capture, no_wait):
    robot = Robot()
    assert run_loop(capture, None, robot, duration=0.0) == "duration"
    assert len(robot.sent) == 1          # one turn, no final frame


@pytest.mark.parametrize("work, low, high", [(0.010, 0.0233 - 0.01, 0.0234), (0.040, -0.03, -0.0066)])
def test_the_wait_is_the_rest_of_the_period_unclamped(capture, no_wait, work, low, high):
    run_loop(capture, Session([None, "end"]), Robot(work=work))
    assert len(no_wait) == 1 and low < no_wait[0] < high


def test_a_failed_reset_or_end_is_a_warning(capture, no_wait, caplog):
    session = Session(["retry_episode", None, "end_episode"])
    session.reset_result = session.end_result = False
    assert run_loop(capture, session) == "end_episode"
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 2 and "reset" in warnings[0] and "end" in warnings[1]


def test_a_closing_session_ends_the_loop_quietly(capture, no_wait, caplog):
    session = Session([None] * 50)
    session.pool = ThreadPoolExecutor(1)
    session.commands[2] = lambda s: s.pool.shutdown()      # the session closes meanwhile
    assert run_loop(capture, session) == "end"
    assert len(session.frames()) == 2 and len(no_wait) == 2
    warnings = [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert len(warnings) == 1 and "closing" in warnings[0].getMessage()


def test_the_loop_releases_the_gil_and_stops_on_ctrl_c(py, lerobot):
    r = py("""
        import os, signal, threading, time
        import kestrelix.capture as capture

        class Arm:
            def get_observation(self): return {"j": 0.0}
            def get_action(self): return {"j": 0.0}
            def send_action(self, a): return a

        counted = [0]
        def count():
            end = time.monotonic() + 1.0
            while time.monotonic() < end:
                counted[0] += 1
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=count).start()
        start = time.monotonic()
        try:
            capture.teleop_loop(Arm(), Arm(), 2, lambda p: p[0], lambda p: p[0], lambda o: o, [])
        except KeyboardInterrupt:
            print("interrupted", round(time.monotonic() - start, 1), counted[0] > 100000)
    """, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    words = r.stdout.split()
    assert words[0] == "interrupted" and float(words[1]) < 2.0 and words[2] == "True"


# --- the browser session ----------------------------------------------------------------------

@pytest.fixture
def workflow(capture, no_wait, monkeypatch, setup_file):
    """run_session with a scripted session and stand-in arms; the capture setup file is real."""
    import kestrelix.session

    made = []

    class W:
        def run(self, session, selected=(FRONT,), robot=None, robot_action_processor=robot_processor,
                **kwargs):
            def make(**kw):
                made.append(kw)
                return session
            monkeypatch.setattr(kestrelix.session, "QuorvanSession", make)
            return capture.run_session(robot or Robot(), Teleop(), teleop_processor, robot_action_processor,
                                       observation_processor, [FRONT, SIDE],
                                       None if selected is None else list(selected), **kwargs)

        @property
        def saved(self):
            return setup_file.saved_selections()
    w = W()
    w.made, w.setup_file = made, setup_file
    return w


def test_statuses_of_two_episodes_and_an_end(workflow):
    session = Session(["start", None, "end_episode", "start", None, None, "end_episode",
                       "end_episode", "retry_episode", "end"])     # the last two are dropped
    assert workflow.run(session) == [FRONT]
    assert session.statuses() == [
        ("waiting", {"episode": 1}), ("recording", {"episode": 1}),
        ("idle", {"episode": 1, "completed": True}),
        ("waiting", {"episode": 2}), ("recording", {"episode": 2}),
        ("idle", {"episode": 2, "completed": True}),
        ("waiting", {"episode": 3}),
    ]
    assert session.events[0] == ("connect", {"timeout": 600.0, "blocking": True})
    assert session.events[-1] == ("close", (), {"export": True, "blocking": True})
    assert len(session.of("end_episode")) == 2
    assert workflow.made == [{"camera_names": [FRONT, SIDE], "repo_id": "teleoperation",
                              "robot_type": "fake_follower", "fps": 30, "user_id": None}]


@pytest.mark.parametrize("commands", [["start", None, "end"], ["start", None, lambda s: 1 / 0]])
def test_the_heap_is_held_still_during_a_session(workflow, commands):
    # so that no full collection (hundreds of ms with LeRobot loaded) stalls the loop
    frozen = []

    class Watched(Robot):
        def get_observation(self):
            frozen.append(gc.get_freeze_count())
            return super().get_observation()
    assert gc.get_freeze_count() == 0
    workflow.run(Session(commands), robot=Watched())
    assert min(frozen) > 0 and gc.get_freeze_count() == 0


@pytest.mark.parametrize("rates, fps, warning", [
    ((30, 15), 15, "Cameras have different FPS values: [30, 15]. Using minimum (15) to avoid dropping frames."),
    ((30, 30), 30, None),
    ((0, None, 25), 25, None),
    ((None,), 30, "No camera reports a frame rate: using 30 fps"),
])
def test_frame_rate_is_the_lowest_camera_rate(workflow, caplog, rates, fps, warning):
    robot = Robot(cameras=[f"c{i}" for i in range(len(rates))], rates=rates)
    with caplog.at_level(logging.INFO):
        workflow.run(Session(["end"]), robot=robot)
    assert workflow.made[0]["fps"] == fps
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == ([warning] if warning else [])
    assert f"Using camera FPS: {fps}" in caplog.messages


def test_robot_without_a_name_is_unknown(workflow):
    class Nameless(Robot):
        name = property(lambda self: (_ for _ in ()).throw(AttributeError("name")))
    workflow.run(Session(["end"]), robot=Nameless())
    assert workflow.made[0]["robot_type"] == "unknown"


def test_a_given_selection_is_not_asked_for(workflow):
    selected = [SIDE]
    session = Session(["end"])
    workflow.run(session, selected=selected)
    assert session.statuses() == [("waiting", {"episode": 1})]
    assert not workflow.saved


@pytest.mark.parametrize("selected", [None, []])
@pytest.mark.parametrize("saved_setup", [True, False])
def test_camera_choice_in_the_browser(workflow, selected, saved_setup):
    if not saved_setup:
        workflow.setup_file.remove()
    session = Session(["start", "end_episode", "select_cameras", "start", None, "end"], selection=[SIDE])
    assert workflow.run(session, selected=selected) == [SIDE]
    assert session.statuses()[:2] == [
        ("camera_selection", {"cameras": [FRONT, SIDE], "selected": [FRONT, SIDE]}),
        ("waiting", {"episode": 1})]
    assert workflow.saved == ([[SIDE]] if saved_setup else [])
    frames = session.frames()
    assert [list(f) for f, _, _ in frames] == [[SIDE, "state", "timestamp"]] * 2
    assert frames[-1][2] == {"episode_end": True}      # "end" with a frame pending: a final frame
    assert session.events[-2:] == [("end_episode",), ("close", (), {"export": True, "blocking": True})]
    # the waits poll every 10 ms and preview every camera between polls
    assert session.polls[0] == {"timeout": 0.01, "blocking": True}
    assert {k for k, _ in session.of("update")} == {FRONT, SIDE}


# Keys of about 1,000 characters that name no camera, the front camera among them.
LONG_KEYS = [f"{PREFIX}{i:03d}" + "x" * 1000 for i in range(203)]


@pytest.mark.parametrize("selection, used, dropped", [
    ([], [], 0),                                     # nothing chosen: recorded without images
    ([FRONT, 3], [FRONT], 1),
    ([SIDE, FRONT, SIDE, PREFIX + "back"], [SIDE, FRONT], 2),    # in the browser's order, once each
    (LONG_KEYS[:100] + [FRONT] + LONG_KEYS[100:], [FRONT], 203),
    ([FRONT + "\nERROR: injected", "observation.images.front"], [], 2),
    ("observation.images.cam_front", [], None),      # not a list: recorded without images, not saved
    ({"cam": FRONT}, [], None),
])
def test_hostile_camera_selections(workflow, caplog, selection, used, dropped):
    """Only the session's own cameras are kept of what the browser sends, and only they are saved
    and logged; what was dropped is counted."""
    session = Session(["select_cameras", "start", None, "end"], selection=selection)
    with caplog.at_level(logging.INFO):
        assert workflow.run(session, selected=None) == used
    assert workflow.saved == ([] if dropped is None else [used])
    assert sorted(session.frames()[0][0]) == sorted(used + ["state", "timestamp"])
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    if dropped is None:
        assert len(warnings) == 1 and "not a list of camera keys" in warnings[0]
    else:
        assert warnings == ([f"Dropped {dropped} of the {len(selection)} keys of the browser's camera selection: "
                             "not cameras of this session"] if dropped else [])
    assert f"Cameras selected: {used}" in caplog.messages
    assert all(len(m) < 200 and "\n" not in m for m in caplog.messages)


def test_a_camera_choice_that_cannot_be_saved(workflow, caplog):
    """The capture setup cannot be written (no file may grow): a warning, and the session goes on
    with the choice."""
    import resource
    session = Session(["select_cameras", "start", None, "end"], selection=[SIDE])
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (16, hard))
    try:
        result = workflow.run(session, selected=None)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    assert result == [SIDE] and workflow.saved == []
    assert [m for m in caplog.messages if m.startswith("The camera choice was not saved")]
    assert list(session.frames()[0][0]) == [SIDE, "state", "timestamp"]
    assert session.events[-1] == ("close", (), {"export": True, "blocking": True})


def test_end_during_the_camera_choice(workflow):
    session = Session(["start", "end"])
    assert workflow.run(session, selected=None) is None
    assert session.events[-1] == ("close", (), {})
    assert not workflow.saved and not session.frames()


def test_without_camera_names_nothing_is_asked(workflow, capture):
    session = Session(["start", None, "end"])
    cfg = capture.TeleoperateConfig(None, None)
    assert capture._run_camera_selection(cfg, session, Robot(), observation_processor, []) == []
    cfg.selected_cameras = [FRONT]
    assert capture._run_camera_selection(cfg, session, Robot(), observation_processor, None) == [FRONT]
    assert session.events == [] and session.polls == []


@pytest.mark.parametrize("commands, final_frame, export", [
    (["start", None, None, "end"], True, True),
    (["start", None, "retry_episode", "end"], False, True),    # nothing pending after the retry
    (["start", None, disconnect], True, True),                  # a lost browser ends as "end" does
    ([disconnect], False, True),                                # ... also while waiting for start
    # dropped between episodes, and so is a command that is no text
    (["end_episode", "retry_episode", ["start"], {"command": 1}, "start", "end"], False, True),
])
def test_end_of_the_session(workflow, commands, final_frame, export):
    session = Session(commands)
    workflow.run(session)
    ends = [kw for _, _, kw in session.frames() if kw]
    assert ends == ([{"episode_end": True}] if final_frame else [])
    assert session.events[-1] == ("close", (), {"export": export, "blocking": True})


def test_final_frame_after_a_retry_is_on_the_restarted_clock(workflow, monkeypatch, capture):
    monkeypatch.setattr(capture, "busy_wait", time.sleep)
    session = Session(["start"] + [None] * 20 + ["retry_episode", None, None, "end"])
    workflow.run(session)
    stamps = [f["timestamp"] for f, _, _ in session.frames()]
    # turns of 1/30 s: 0.6 s before the retry; after it the clock starts again, and so does
    # the final frame's
    assert stamps[19] > 0.5 and stamps[-3] < 0.02
    assert stamps[-2] < stamps[-1] < stamps[-2] + 0.1


@pytest.mark.parametrize("error, level, message", [
    (RuntimeError("arm unplugged"), logging.ERROR, "Session error: RuntimeError: arm unplugged"),
    (KeyboardInterrupt(), logging.INFO, "KeyboardInterrupt - exiting without export"),
    (SystemExit(3), None, None),
])
def test_errors_inside_an_episode(workflow, caplog, error, level, message):
    robot = Robot()

    def failing(pair):
        if len(robot.sent) == 2:
            raise error
        return robot_processor(pair)
    session = Session(["start"] + [None] * 5)
    with caplog.at_level(logging.INFO):
        if isinstance(error, Exception):
            assert workflow.run(session, robot=robot, robot_action_processor=failing) == [FRONT]
        else:
            with pytest.raises(type(error)):
                workflow.run(session, robot=robot, robot_action_processor=failing)
    assert session.events[-1] == ("close", (), {"export": False, "blocking": True})
    if message:
        record = [r for r in caplog.records if r.getMessage() == message][0]
        assert record.levelno == level


@pytest.mark.parametrize("connect, commands, close_error, result", [
    (False, [], None, None),
    (False, [], RuntimeError("close failed"), None),
    (TimeoutError("no answer"), [], None, TimeoutError),
    (TimeoutError("no answer"), [], RuntimeError("close failed"), TimeoutError),
    (KeyboardInterrupt(), [], None, KeyboardInterrupt),
    (True, [None], None, ConnectionError),             # the robot fails during the camera choice
])
def test_the_session_is_closed_on_every_way_out_before_the_episodes(workflow, caplog, connect, commands,
                                                                      close_error, result):
    class Unplugged(Robot):
        def get_observation(self):
            raise ConnectionError("unplugged")
    session = Session(commands, connect=connect)
    session.close_error = close_error
    if result is None:
        assert workflow.run(session) is None
        assert "Connection timeout" in caplog.messages
    else:
        with pytest.raises(result):
            workflow.run(session, selected=None, robot=Unplugged())
    assert [e[0] for e in session.events if e[0] != "status"] == ["connect", "close"]
    assert session.events[-1][1:] in [((), {}), ((), {"export": False, "blocking": True})]
    failed = [m for m in caplog.messages if m.startswith("Failed to close the session")]
    assert failed == (["Failed to close the session: RuntimeError: close failed"] if close_error else [])


@pytest.mark.parametrize("commands, robot_error", [
    (["start", None, "end"], None),                    # the close that asks for the export
    (["start", None], RuntimeError("servo overload")),    # a session error, closed without export
    (["start", None], KeyboardInterrupt()),
])
def test_a_failing_close_after_the_episodes_takes_the_place_of_the_outcome(workflow, commands, robot_error):
    def failing(action):
        raise robot_error
    session = Session(commands)
    session.close_error = TimeoutError("closing took too long")
    with pytest.raises(TimeoutError, match="closing took too long"):
        workflow.run(session, **({"robot_action_processor": failing} if robot_error else {}))
    assert session.events[-1][0] == "close"


def test_a_session_closed_meanwhile_ends_the_episodes_cleanly(workflow, caplog):
    session = Session(["start", None, None, lambda s: s.pool.shutdown(), None, None])
    session.pool = ThreadPoolExecutor(1)
    assert workflow.run(session) == [FRONT]
    assert not [m for m in caplog.messages if m.startswith("Session error")]
    assert len(session.frames()) == 2 and not session.of("end_episode")
    assert session.events[-1] == ("close", (), {"export": False, "blocking": True})
