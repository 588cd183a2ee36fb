"""One browser session of the capture workflow with everything real: the session against the
local hosted HTTP server, Flight server and an aiortc browser, LeRobot's SO-101 classes on
simulated arms at 30 fps, and stand-in cameras."""
import asyncio

import cv2
import numpy as np

from tests.peers.arms import STEP, STEP_BASE, STEPS, ArmPair, StepPerRead, check_follows_leader, patient
from tests.peers.browser import Operator
from tests.peers.cameras import SyntheticCamera
from tests.hardware_unit import setup_file  # noqa: F401

USER = "operator"
FRONT, SIDE = "observation.images.cam_front", "observation.images.cam_side"
SHADES = {"front": 40, "side": 220}                 # the red channel of each camera's images


async def operate(op):
    # The operator looks at the preview for a while before choosing, and before starting.
    await op.status("camera_selection")
    await asyncio.sleep(0.5)
    await op.send({"command": "select_cameras", "selected": [FRONT]})
    await op.status("waiting")
    await asyncio.sleep(0.5)
    await op.send({"command": "start"})
    await op.status("recording")
    await asyncio.sleep(1.0)
    await op.send({"command": "end_episode"})
    await op.status("idle")
    await op.status("waiting")
    await op.send({"command": "start"})
    await op.status("recording")
    await asyncio.sleep(0.5)
    await op.send({"command": "retry_episode"})
    await op.status("recording")
    await asyncio.sleep(0.5)
    await op.send({"command": "end", "datasetName": "pick-and-place"})


def red(jpeg):
    image = cv2.imdecode(np.frombuffer(jpeg, np.uint8), cv2.IMREAD_COLOR)
    return float(image[..., 2].mean())             # OpenCV decodes to BGR


def test_a_capture_session(lerobot, hosted_peers, setup_file, tmp_path):
    from lerobot.cameras.opencv import OpenCVCameraConfig
    from lerobot.processor import make_default_processors
    from lerobot.robots import make_robot_from_config
    from lerobot.teleoperators import make_teleoperator_from_config

    import kestrelix.capture as capture

    server, flight = hosted_peers
    server.reply("/sessions/end", 200, {"status": "exporting"})
    cameras = {name: OpenCVCameraConfig(index_or_path=i, fps=30, width=320, height=240)
               for i, name in enumerate(SHADES)}
    with ArmPair("so101", tmp_path, "arm-1", StepPerRead(STEP_BASE, STEP)) as arms:
        robot_cfg, teleop_cfg = arms.robot_config(cameras=cameras), arms.teleop_config()
        robot, teleop = make_robot_from_config(robot_cfg), make_teleoperator_from_config(teleop_cfg)
        robot.cameras = {name: SyntheticCamera(c.width, c.height, c.fps, shade=SHADES[name])
                         for name, c in cameras.items()}
        teleop.connect()
        robot.connect()
        patient(robot, teleop)
        operator = Operator(server.url, USER, operate)
        operator.start()
        try:
            result = capture.run_session(robot, teleop, *make_default_processors(), [FRONT, SIDE], None,
                                         robot_cfg=robot_cfg, teleop_cfg=teleop_cfg, user_id=USER)
        finally:
            operator.stop()
            teleop.disconnect()
            robot.disconnect()
    assert operator.error is None
    assert result == [FRONT] and setup_file.saved_selections() == [[FRONT]]

    # what the browser was told, and shown: both cameras while it chose, the chosen one after
    assert [{k: v for k, v in m.items() if k != "cameras" and k != "selected"}
            for m in operator.received if "status" in m] == [
        {"status": "waiting"}, {"status": "camera_selection"},
        {"status": "waiting", "episode": 1}, {"status": "recording", "episode": 1},
        {"status": "idle", "episode": 1, "completed": True},
        {"status": "waiting", "episode": 2}, {"status": "recording", "episode": 2},
        {"status": "recording", "retried": True}]
    shown = operator.browser.images
    assert set(shown) == {0, 1}
    for index, name in enumerate(SHADES):
        assert abs(shown[index].to_ndarray(format="rgb24")[..., 0].mean() - SHADES[name]) < 12

    # the hosted server: two episodes ended, one reset, one export by the browser's name
    assert len(server.requests_to("/sessions/episodes/end")) == 2
    assert len(server.requests_to("/sessions/episodes/reset")) == 1
    assert [r.json for r in server.requests_to("/sessions/end")] == [
        {"userId": USER, "repoId": "pick-and-place", "robotType": "so101_follower", "fps": 30}]

    # every frame reached the Flight server (several are in flight at once, so neighbours may
    # arrive swapped; an episode's end frame comes after all its others)
    rows = [p.rows[0] for p in flight.good_puts()]
    assert len(rows) == len(flight.puts)
    ends = [i for i, r in enumerate(rows) if r["episode_end"]]
    assert len(ends) == 2 and ends[-1] == len(rows) - 1
    first, second = rows[:ends[0] + 1], rows[ends[0] + 1:]
    assert 15 <= len(first) <= 60                  # about 1 s at 30 fps
    assert all(r["user_id"] == USER and FRONT in r and SIDE not in r for r in rows)
    assert all(abs(red(r[FRONT]) - SHADES["front"]) < 12 for r in rows[::10])
    assert [(r["fps"], r["robot_type"]) for r in (rows[i] for i in ends)] == [(30.0, "so101_follower")] * 2

    # each episode's clock: frames 1/30 s apart; the retry starts it again, the final frame included
    # (the retry's reset waits for the frames before it, so nothing crosses that boundary)
    stamps = [r["timestamp"] for r in second]
    retry = next(i for i in range(1, len(stamps)) if stamps[i] < stamps[i - 1] - 0.2)
    assert min(stamps[retry:]) < 0.05 and max(stamps[:retry]) > 0.3
    for episode in (first, second[:retry], second[retry:]):
        gaps = np.diff(sorted(r["timestamp"] for r in episode))
        assert (gaps > 0).all() and 0.02 < np.median(gaps) < 0.05
    assert stamps[-1] == max(stamps[retry:]) and stamps[-1] - sorted(stamps[retry:])[-2] < 0.1

    # the action is the leader's and the state the follower's, frame by frame (the leader's steady
    # motion gives the order in which the frames were handed over)
    check_follows_leader(sorted(rows, key=lambda r: r["action"][0]), STEPS, arms.report["goal_writes"],
                         capture.MAX_GOAL_STEP)
