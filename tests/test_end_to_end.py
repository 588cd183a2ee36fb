"""A whole `kestrelix capture` run with nothing of the product stood in for: LeRobot's SO-101
follower and leader on simulated servo buses, two network cameras read by LeRobot's OpenCV camera,
the local hosted HTTP and Flight servers, and headless Chromium as the operator's browser, which
signs the user in and drives the session from the operator's page."""
import signal
import time

import cv2
import numpy as np
import pytest

from tests.peers.arms import STEP, STEP_BASE, STEPS, StepPerRead, check_follows_leader
from tests.peers.capture_rig import CAMERA_PREFIX, Camera, CaptureRig

CAMERAS = {"front": Camera(640, 480, (170, 90, 60)), "side": Camera(320, 240, (60, 120, 170))}
FRONT, SIDE = CAMERA_PREFIX + "front", CAMERA_PREFIX + "side"
USER = "operator"
COLOUR_TOLERANCE = 10                # camera JPEG, then VP8 or the recording's JPEG
SECONDS = 1.5                        # each episode's recording, as the operator holds it


@pytest.fixture
def rig(lerobot, real_browser, tmp_path):
    with CaptureRig(tmp_path, CAMERAS, leader_path=StepPerRead(STEP_BASE, STEP), user=USER) as rig:
        yield rig


def near(colour, expected):
    return max(abs(float(a) - b) for a, b in zip(colour, expected)) <= COLOUR_TOLERANCE


def decoded(jpeg):
    return cv2.cvtColor(cv2.imdecode(np.frombuffer(jpeg, np.uint8), cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)


def frames_kept(rig):
    """The summary's words for the frames the Flight server holds: those the dataset keeps, then
    those a retry cleared."""
    episodes = rig.episodes()
    kept = sum(len(e.kept) for e in episodes)
    cleared = sum(len(e.rows) - len(e.kept) for e in episodes)
    assert cleared > 0 and kept + cleared == len(rig.flight.good_puts())
    return f"frames recorded {kept}, frames cleared by retries {cleared}"


def test_a_capture_run(rig):
    log = rig.directory / "kestrelix.log"
    with open(log, "w") as out:
        process = rig.launch("capture", stdout=out, stderr=out)
        try:
            assert rig.sign_in(process) == USER
            shown = rig.operate(["front"], "from-the-page", "pick-and-place", seconds=SECONDS)
            status = rig.wait(process)
        except BaseException:
            print(log.read_text())          # shown with the failure
            raise
        finally:
            rig.arms.stop()
    output = log.read_text()
    assert status == 0, output
    assert "Authenticated as: operator" in output
    assert "Exporting dataset 'pick-and-place' with 2 episode(s)" in output
    # the run's last line: what the dataset keeps (what a retry cleared apart), and nothing lost
    assert output.strip().splitlines()[-1].endswith(
        f"Capture summary: episodes ended 2, {frames_kept(rig)}, frames failed 0, export started")

    # the sign-in: the program's callback on the loopback address, the page of the signed-in user
    [login] = rig.hosted.requests_to("/api/auth/quorvan-login")
    assert login.query == {"redirect_uri": "http://127.0.0.1:8765/callback"}
    assert [r.json["userId"] for r in rig.hosted.requests_to("/webrtc/offer", "POST")] == [USER]

    # the page: both cameras while choosing, each on its track at its size and in its colour
    assert shown.camera_names == [FRONT, SIDE]
    for track, (key, camera) in zip(shown.preview, zip([FRONT, SIDE], CAMERAS.values())):
        assert (track["width"], track["height"]) == (camera.width, camera.height), key
        assert near(shown.colours[key], camera.colour), (key, shown.colours[key])
    assert shown.tracks[0]["framesDecoded"] > shown.preview[0]["framesDecoded"] + 60
    assert [{k: v for k, v in s.items() if k not in ("cameras", "selected")} for s in shown.statuses] == [
        {"status": "waiting"}, {"status": "camera_selection"},
        {"status": "waiting", "episode": 1}, {"status": "recording", "episode": 1},
        {"status": "idle", "episode": 1, "completed": True},
        {"status": "waiting", "episode": 2}, {"status": "recording", "episode": 2},
        {"status": "recording", "retried": True},
        {"status": "idle", "episode": 2, "completed": True}, {"status": "waiting", "episode": 3}]

    # the session calls, in order, with their bodies
    calls = [(r.path, r.json) for r in rig.hosted.requests if r.path.startswith("/sessions/")]
    episode_end = ("/sessions/episodes/end", {"userId": USER, "repoId": "teleoperation"})
    assert calls == [episode_end, ("/sessions/episodes/reset", {"userId": USER}), episode_end,
                     ("/sessions/end", {"userId": USER, "repoId": "pick-and-place",
                                        "robotType": "so101_follower", "fps": 30})]
    setup = rig.setup_path.read_text()
    assert f'"selected_cameras": [\n    "{FRONT}"\n  ]' in setup

    # the frames: two episodes, the second retried once, each closed by its episode-end frame
    # (grouped by the episode calls: an episode's or an attempt's frames have all reached the
    # Flight server when its call is made, as the ordered actions below show)
    first, second = rig.episodes()
    assert (first.retries, second.retries) == (0, 1)
    for episode in (first, second):
        assert [r["episode_end"] for r in episode.rows].count(True) == 1
        assert episode.rows[-1]["episode_end"]
        assert 0.6 * SECONDS * 30 <= len(episode.kept) <= 2 * SECONDS * 30 + 10
        assert 25 <= episode.rate <= 31, episode.rate
        stamps = np.array([r["timestamp"] for r in episode.kept])
        assert (np.diff(stamps) > 0).all() and stamps[0] < 0.05
    rows = first.rows + second.rows
    assert all(r["user_id"] == USER and FRONT in r and SIDE not in r for r in rows)
    assert [(r["fps"], r["robot_type"]) for r in rows if r["episode_end"]] == [(30.0, "so101_follower")] * 2
    for row in rows[::15] + [rows[-1]]:
        image = decoded(row[FRONT])
        assert image.shape == (480, 640, 3)
        assert near(image[200:280, 280:360].reshape(-1, 3).mean(axis=0), CAMERAS["front"].colour)

    # the action is the leader's and the state the follower's, frame by frame
    from kestrelix.capture import MAX_GOAL_STEP
    check_follows_leader(rows, STEPS, rig.arms.report["goal_writes"], MAX_GOAL_STEP)


def test_a_serve_session_then_an_interrupt(rig):
    """`kestrelix serve`: one sign-in, one whole session from the page, the next session waiting
    for a browser with the camera choice carried over, then Ctrl-C ends serve mode normally: with
    nothing lost, status 0."""
    log = rig.directory / "kestrelix.log"
    with open(log, "w") as out:
        process = rig.launch("serve", stdout=out, stderr=out)
        try:
            assert rig.sign_in(process) == USER
            rig.operate(["side"], "from-the-page", "serve-dataset", seconds=0.5)
            offers = lambda: rig.hosted.requests_to("/webrtc/offer", "POST")  # noqa: E731
            end = time.monotonic() + 60
            while len(offers()) < 2:
                assert process.poll() is None and time.monotonic() < end, log.read_text()
                time.sleep(0.1)
            process.send_signal(signal.SIGINT)
            status = rig.wait(process)
        except BaseException:
            print(log.read_text())
            raise
        finally:
            rig.arms.stop()
    output = log.read_text()
    assert status == 0, output                             # serve mode's normal end
    assert "kestrelix serve" in output and "Shutting down..." in output
    assert output.strip().splitlines()[-1].endswith(
        f"Serve summary: sessions 1, episodes ended 2, {frames_kept(rig)}, frames failed 0, export started, "
        "ended by SIGINT")
    assert "Exporting dataset 'serve-dataset' with 2 episode(s)" in output
    assert "Traceback" not in output, output

    # one sign-in for both sessions, and the second session asks for the same user's browser
    assert len(rig.hosted.requests_to("/api/auth/quorvan-login")) == 1
    assert [r.json["userId"] for r in offers()] == [USER, USER]
    assert [r.path for r in rig.hosted.requests if r.path.startswith("/sessions/")] == [
        "/sessions/episodes/end", "/sessions/episodes/reset", "/sessions/episodes/end", "/sessions/end"]
    assert f'"selected_cameras": [\n    "{SIDE}"\n  ]' in rig.setup_path.read_text()
    rows = [r for episode in rig.episodes() for r in episode.rows]
    assert rows and all(SIDE in r and FRONT not in r for r in rows)
    # the follower was disconnected, which switches its torque off
    assert set(rig.arms.report["follower_torque"].values()) == {0}
