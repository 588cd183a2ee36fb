"""One session against real headless Chromium playing the operator's browser: signalling through
the hosted HTTP peer, two camera tracks decoded on the page, and the control channel both ways.
"""
import threading

import numpy as np
import pytest

import kestrelix
from tests.peers.chromium import ChromiumOperator
from tests.peers.hosted_http import HostedHttpServer

USER = "operator"
# Two cameras of different sizes and mild colours (VP8 keeps these within a few units).
CAMERAS = {
    "observation.images.cam_front": ((480, 640), (170, 90, 60)),
    "observation.images.cam_wrist": ((240, 320), (60, 120, 170)),
}
TOLERANCE = 8


class Feeder(threading.Thread):
    """A capture loop: every camera's solid image handed to the session at 30 fps."""

    def __init__(self, session):
        super().__init__(name="feeder", daemon=True)
        self.session = session
        self.stop = threading.Event()
        self.images = {name: np.full(shape + (3,), colour, np.uint8)
                       for name, (shape, colour) in CAMERAS.items()}

    def run(self):
        while not self.stop.wait(1 / 30):
            for name, image in self.images.items():
                self.session.update_frame(name, image)


@pytest.fixture
def hosted(monkeypatch, real_browser, stun):
    with HostedHttpServer() as server:
        monkeypatch.setattr(kestrelix.config, "QUORVAN_HTTP_SERVER", server.url)
        yield server


def settled_colour(browser, index, point, expected):
    """The colour at `point` once it is within TOLERANCE of `expected` (the first frames of a
    stream may still be off), or the last one seen."""
    seen = []

    def close_enough():
        seen[:] = browser.sample(index, [point])[0]
        return max(abs(a - b) for a, b in zip(seen, expected)) <= TOLERANCE

    try:
        browser.wait_until(close_enough, timeout=30, what=f"colour {expected} on track {index}")
    except AssertionError:
        pass
    return tuple(seen)


def test_one_session_against_chromium(hosted):
    names = list(CAMERAS)
    with ChromiumOperator(hosted.url, USER) as browser:
        session = kestrelix.QuorvanSession(names, robot_type="so101_follower", fps=30, user_id=USER)
        feeder = Feeder(session)
        feeder.start()
        try:
            assert session.connect(timeout=60) is True

            # the robot's messages reach the page
            browser.wait_for_message({"type": "camera_names", "names": names})
            browser.wait_for_message({"status": "waiting"})
            session.send_status("idle", {"episode": 2, "completed": True})
            browser.wait_for_status("idle", episode=2, completed=True)

            # every camera is shown on its own track, at its size and in its colour
            tracks = browser.wait_for_frames(30, tracks=len(names))
            offer_mids = [line[6:] for line in hosted.offers[USER]["sdp"].splitlines()
                          if line.startswith("a=mid:")]
            for index, (name, ((height, width), colour)) in enumerate(CAMERAS.items()):
                track = tracks[index]
                assert track["mid"] == offer_mids[index], name
                assert (track["width"], track["height"]) == (width, height), name
                assert (track["frameWidth"], track["frameHeight"]) == (width, height), name
                centre = (width // 2, height // 2)
                got = settled_colour(browser, index, centre, colour)
                assert max(abs(a - b) for a, b in zip(got, colour)) <= TOLERANCE, (name, got)

            # the commands a person sends cross back in order, with their values
            browser.select_cameras(names[:1])
            browser.start("from-browser")
            browser.retry_episode()
            browser.end_episode()
            browser.end("my-dataset")
            commands = [session.wait_for_command(timeout=30) for _ in range(5)]
            assert commands == ["select_cameras", "start", "retry_episode", "end_episode", "end"]
            assert session.get_camera_selection() == names[:1]
            assert (session.repo_id, session.dataset_name) == ("from-browser", "my-dataset")
        finally:
            feeder.stop.set()
            session.close()
            feeder.join(10)

        # closing the session closes the page's channel
        browser.wait_until(lambda: browser.snapshot()["channelState"] == "closed",
                           what="the control channel closed")
        assert browser.snapshot()["errors"] == []
