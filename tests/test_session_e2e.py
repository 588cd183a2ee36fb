"""One whole session against local peers: browser, hosted HTTP server and Flight server."""
import asyncio
import queue
import threading

import numpy as np

import kestrelix
from tests.peers.browser import BrowserPeer, answer_through

CAM = "observation.images.cam_front"
USER = "operator"


class BrowserThread(threading.Thread):
    """The browser on its own thread and loop, scripted by the test through `todo`."""

    def __init__(self, server_url):
        super().__init__(name="browser", daemon=True)
        self.server_url = server_url
        self.todo = queue.Queue()      # JSON commands to send; None ends the browser
        self.received = queue.Queue()  # messages the browser received
        self.frames = []
        self.error = None

    def run(self):
        try:
            asyncio.run(self._main())
        except BaseException as e:  # reported to the test
            self.error = e

    async def _main(self):
        browser = BrowserPeer()
        try:
            await answer_through(self.server_url, USER, browser)
            loop = asyncio.get_running_loop()
            while True:
                while not browser.messages.empty():
                    self.received.put(browser.messages.get_nowait())
                self.frames = [f for frames in browser.frames.values() for f in frames]
                try:
                    command = self.todo.get_nowait()
                except queue.Empty:
                    await asyncio.sleep(0.02)
                    continue
                if command is None:
                    break
                await browser.send(command)
        finally:
            await browser.close()


def next_message(browser, timeout=60):
    return browser.received.get(timeout=timeout)


def obs(t, shade):
    image = np.zeros((240, 320, 3), np.uint8)
    image[..., 1] = shade
    return {CAM: image, "state": np.arange(6, dtype=np.float32), "timestamp": t}


def test_one_whole_session(hosted_peers, capsys):
    hosted, flight_server = hosted_peers
    hosted.reply("/sessions/episodes/end", 200, {"episodeIndex": 0, "totalEpisodes": 1})
    hosted.reply("/sessions/episodes/reset", 200, {"framesCleared": 2})
    hosted.reply("/sessions/end", 200, {"status": "exporting"})
    browser = BrowserThread(hosted.url)
    browser.start()
    session = kestrelix.QuorvanSession([CAM], robot_type="so101_follower", fps=30, user_id=USER)
    try:
        assert session.connect(timeout=60) is True
        assert session.is_connected
        assert next_message(browser) == {"type": "camera_names", "names": [CAM]}
        assert next_message(browser) == {"status": "waiting"}

        browser.todo.put({"command": "start", "repoId": "from-browser"})
        assert session.wait_for_command(timeout=30) == "start"
        assert session.repo_id == "from-browser"  # the browser's value replaces the session's

        # episode 0: recorded, then retried
        for i in range(2):
            frame = obs(i / 30, 10)
            session.update_frame(CAM, frame[CAM])
            session.log_frame(frame, [0.1 * i])
        assert session.reset_episode() is True
        # episode 0 again, ended
        for i in range(3):
            frame = obs(i / 30, 200)
            session.update_frame(CAM, frame[CAM])
            session.log_frame(frame, [0.5], episode_end=(i == 2))
        assert session.end_episode() is True
        session.send_status("idle", {"episode": 1, "completed": True})
        assert next_message(browser) == {"status": "idle", "episode": 1, "completed": True}

        for _ in range(600):
            if (320, 240) in browser.frames:
                break
            threading.Event().wait(0.1)
        assert (320, 240) in browser.frames

        browser.todo.put({"command": "end", "datasetName": "my-dataset"})
        assert session.wait_for_command(timeout=30) == "end"
        assert session.dataset_name == "my-dataset"
        assert (session.episode_index, session.episode_frame_count, session.total_frame_count) == (1, 0, 5)
    finally:
        session.close()
        browser.todo.put(None)
        browser.join(30)
    assert browser.error is None

    # the hosted server saw the episode calls and the export, with the right bodies
    assert [r.json for r in hosted.requests_to("/sessions/episodes/reset")] == [{"userId": USER}]
    assert [r.json for r in hosted.requests_to("/sessions/episodes/end")] == [{"userId": USER, "repoId": "dataset"}]
    assert [r.json for r in hosted.requests_to("/sessions/end")] == [
        {"userId": USER, "repoId": "my-dataset", "robotType": "so101_follower", "fps": 30}]
    calls = [r.path for r in hosted.requests if r.path.startswith("/sessions/")]
    assert calls == ["/sessions/episodes/reset", "/sessions/episodes/end", "/sessions/end"]

    # every frame reached the Flight server, each episode's before the call that ends or resets it
    # (within an episode several go out at once), the end frame last; only it carries fps and type
    flight_server.wait_for(5)
    rows = [p.rows[0] for p in flight_server.puts]
    assert sorted(r["timestamp"] for r in rows[:2]) == [0.0, 1 / 30]
    assert sorted(r["timestamp"] for r in rows[2:]) == [0.0, 1 / 30, 2 / 30]
    assert [r["episode_end"] for r in rows] == [False, False, False, False, True]
    reset_at, end_at = (hosted.requests_to(p)[0].at for p in ("/sessions/episodes/reset", "/sessions/episodes/end"))
    assert max(p.read for p in flight_server.puts[:2]) < reset_at < min(p.opened for p in flight_server.puts[2:])
    assert flight_server.puts[-1].read < end_at
    assert all(r["user_id"] == USER for r in rows)
    assert rows[-1]["fps"] == 30.0 and rows[-1]["robot_type"] == "so101_follower"
    assert "fps" not in rows[0] and CAM in rows[0]
    assert session._loop is None and session._streamer.peer_connection is None
