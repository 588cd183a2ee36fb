"""QuorvanSession: construction, the private loop, connect, episodes, close and export."""
import asyncio
import concurrent.futures
import json
import logging
import threading
import time
import types

import pytest

import kestrelix
from kestrelix import grpc_client
from kestrelix import session as session_unit
from tests.peers.flight_server import RecordingFlightServer, closed_port
from tests.peers.hosted_http import HostedHttpServer

LIMIT = 60    # bound for waits that end early when the code works
SHORT = 0.3   # a wait that is meant to run out


class StandInStreamer:
    """Plays the streamer where only the session's own logic is under test."""

    def __init__(self, signaling_url, user_id=None, on_command=None):
        self.signaling_url = signaling_url
        self.user_id = "signed-in" if user_id is None else user_id
        self.signed_in = user_id is None
        self._repo_id = None
        self._dataset_name = None
        self._selected_cameras = []
        self.connected_at_read = None  # is_connected turns true at this read
        self.reads = 0
        self.hang = False
        self.connect_cancelled = False
        self.statuses = []
        self.closed = 0
        self.commands = asyncio.Queue()

    async def connect(self, camera_names):
        self.connected_with = camera_names
        if self.hang:
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                self.connect_cancelled = True
                raise

    @property
    def is_connected(self):
        self.reads += 1
        return self.connected_at_read is not None and self.reads >= self.connected_at_read

    def send_status(self, status, data=None):
        self.statuses.append((status, data, threading.current_thread().name))

    async def wait_for_command(self, timeout=None):
        try:
            return await asyncio.wait_for(self.commands.get(), timeout)
        except asyncio.TimeoutError:
            return None

    async def close(self):
        self.closed += 1

    repo_id = property(lambda self: self._repo_id)
    dataset_name = property(lambda self: self._dataset_name)
    selected_cameras = property(lambda self: self._selected_cameras)


@pytest.fixture
def hosted(monkeypatch):
    server = HostedHttpServer().start()
    server.reply("/sessions/episodes/end", 200, {"episodeIndex": 0, "totalEpisodes": 1})
    server.reply("/sessions/end", 200, {"status": "exporting"})
    monkeypatch.setattr(kestrelix.config, "QUORVAN_HTTP_SERVER", server.url)
    # frames go nowhere unless a test starts a Flight server: nothing listens on port 9, and a
    # frame is tried again for a second, not ten
    monkeypatch.setattr(kestrelix.config, "QUORVAN_GRPC_SERVER", "grpc://127.0.0.1:9")
    monkeypatch.setattr(grpc_client, "DO_PUT_TIMEOUT", 1.0)
    yield server
    server.stop()


@pytest.fixture
def stand_in(monkeypatch):
    monkeypatch.setattr(session_unit, "WebRTCStreamer", StandInStreamer)


@pytest.fixture
def fast_sleep(monkeypatch):
    """Counts the session's pauses and makes them instant."""
    pauses = []

    async def sleep(delay, result=None):
        pauses.append(delay)
        await asyncio.sleep(0)
        return result
    proxy = types.SimpleNamespace(**{k: getattr(asyncio, k) for k in dir(asyncio) if not k.startswith("__")})
    proxy.sleep = sleep
    monkeypatch.setattr(session_unit, "asyncio", proxy)
    return pauses


def make(**kw):
    kw.setdefault("user_id", "u1")
    return kestrelix.QuorvanSession(["observation.images.cam_a"], **kw)


# -- construction ----------------------------------------------------------------------------

def test_constructor_table(hosted, stand_in, monkeypatch):
    s = make()
    assert s._server_url == hosted.url and s._streamer.signaling_url == hosted.url
    assert (s._loop, s._thread) == (None, None)
    assert s.repo_id == "dataset" and s._grpc.repo_id == "dataset"
    assert s._fps == 30 and type(s._fps) is int and s._robot_type == "unknown"
    assert (s.episode_index, s.episode_frame_count, s.total_frame_count) == (0, 0, 0)
    assert s.user_id == "u1" and s._grpc.user_id == "u1" and not s._streamer.signed_in

    assert make(server_url="")._server_url == hosted.url
    assert make(server_url="http://127.0.0.1:2")._server_url == "http://127.0.0.1:2"

    s = make(repo_id="")
    assert s._repo_id == "" and s._streamer._repo_id is None and s._grpc.repo_id is None and s.repo_id is None

    s = kestrelix.QuorvanSession([], user_id=None)
    assert s._streamer.signed_in and s.user_id == "signed-in" and s._grpc.user_id == "signed-in"
    assert make(user_id="").user_id == ""

    monkeypatch.setattr(kestrelix.config, "QUORVAN_HTTP_SERVER", "")
    assert make()._server_url == ""
    monkeypatch.setattr(kestrelix.config, "QUORVAN_HTTP_SERVER", None)
    with pytest.raises(AssertionError) as err:
        kestrelix.QuorvanSession([], user_id=None)
    assert str(err.value) == ""


def test_member_order_and_docstrings():
    members = [k for k in vars(kestrelix.QuorvanSession) if not k.startswith("__") or k == "__init__"]
    assert members == ["__init__", "_ensure_loop", "_run_async", "_connect_async", "connect",
                       "_wait_for_command_async", "wait_for_command", "_close_async", "_cleanup_thread",
                       "close", "update_frame", "log_frame", "end_episode", "reset_episode", "send_status",
                       "_figures", "user_id", "is_connected", "dataset_name", "repo_id", "episode_index",
                       "episode_frame_count", "total_frame_count", "get_camera_selection"]
    assert kestrelix.QuorvanSession.__doc__.startswith("Unified session manager for WebRTC streaming")
    assert session_unit.__doc__.strip().startswith("Unified session manager for WebRTC streaming and gRPC recording.")
    assert kestrelix.QuorvanSession.episode_index.__doc__ == "Current episode index (0-based)."


# -- the private loop ------------------------------------------------------------------------

def test_loop_thread_lifecycle(hosted, stand_in):
    s = make()
    before = threading.active_count()
    assert s.wait_for_command(timeout=0.01) is None
    loop, thread = s._loop, s._thread
    assert thread.daemon and thread.is_alive() and loop.is_running()
    assert s.wait_for_command(timeout=0.01) is None
    assert (s._loop, s._thread) == (loop, thread)  # reused
    s.send_status("waiting")  # handed to the loop thread
    s.close(export=False)
    assert (s._loop, s._thread) == (None, None)
    assert not thread.is_alive() and loop.is_closed()
    assert s._streamer.statuses[0][2] == thread.name
    s.send_status("idle")  # no loop: sent on the caller's thread
    assert s._streamer.statuses[1][2] == threading.current_thread().name
    assert s.connect(timeout=0.3) is False  # another blocking call: a new loop and thread
    assert s._loop is not loop and s._thread is not thread and s._thread.is_alive()
    s.close(export=False)
    assert threading.active_count() <= before + 1


def test_blocking_call_from_the_loop_thread_raises_at_once(hosted, stand_in):
    s = make()
    s.wait_for_command(timeout=0.01)
    result = {}

    def on_loop():
        try:
            s.wait_for_command(timeout=LIMIT)
        except RuntimeError as e:
            result["error"] = str(e)
    s._loop.call_soon_threadsafe(on_loop)
    assert s.wait_for_command(timeout=SHORT) is None  # the loop is still serving
    assert "event-loop thread" in result["error"]
    s.close(export=False)


def test_a_loop_thread_that_cannot_start_leaves_no_loop(hosted, stand_in, monkeypatch):
    class NoThread:
        def __init__(self, *args, **kwargs):
            pass

        def start(self):
            raise RuntimeError("can't start new thread")
    s = make()
    monkeypatch.setattr(session_unit, "threading",
                        types.SimpleNamespace(Thread=NoThread, current_thread=threading.current_thread))
    with pytest.raises(RuntimeError, match="can't start new thread"):
        s.wait_for_command(timeout=0.01)
    assert (s._loop, s._thread) == (None, None)
    monkeypatch.setattr(session_unit, "threading", threading)
    assert s.wait_for_command(timeout=0.01) is None  # the next call starts a loop as usual
    s.close(export=False)


def test_run_async_time_out_leaves_the_coroutine_running(hosted, stand_in):
    s = make()
    done = []

    async def slow():
        await asyncio.sleep(1.5)
        done.append(1)
    with pytest.raises(concurrent.futures.TimeoutError):  # TimeoutError itself from 3.11 on
        s._run_async(slow(), 0.2)
    assert not done
    s._run_async(asyncio.sleep(2), LIMIT)
    assert done == [1]
    s.close(export=False)


# -- connect ---------------------------------------------------------------------------------

@pytest.mark.parametrize("timeout,connected_at,reads,pauses,result", [
    (15.0, None, 31, 30, False),
    (0.3, None, 1, 0, False),
    (1.2, None, 3, 2, False),
    (15.0, 1, 2, 0, True),
    (15.0, 4, 5, 3, True),
])
def test_connect_cycles(hosted, stand_in, fast_sleep, caplog, timeout, connected_at, reads, pauses, result):
    s = make()
    s._streamer.connected_at_read = connected_at
    with caplog.at_level(logging.DEBUG):
        assert s.connect(timeout=timeout) is result
    assert s._streamer.reads == reads and len(fast_sleep) == pauses and set(fast_sleep) <= {0.5}
    messages = [r.getMessage() for r in caplog.records if r.name == "root"]
    assert messages[:2] == ["Connecting WebRTC for cameras: ['observation.images.cam_a']",
                            "Waiting for WebRTC connection..."]
    if result:
        assert messages[-1] == "WebRTC connected!" and [x[0] for x in s._streamer.statuses] == ["waiting"]
    else:
        assert messages[-1] == "WebRTC connection timeout" and s._streamer.statuses == []
    s.close(export=False)


def test_connect_timeout_bounds_the_streamers_connect(hosted, stand_in, caplog):
    s = make()
    s._streamer.hang = True  # the browser never answers
    loop = asyncio.new_event_loop()
    with caplog.at_level(logging.ERROR):
        t0 = loop.time()
        assert s.connect(timeout=0.5) is False
        elapsed = loop.time() - t0
    loop.close()
    assert elapsed < 4.5  # well inside the blocking limit of timeout + 5
    assert s._streamer.connect_cancelled
    assert [r.getMessage() for r in caplog.records] == ["WebRTC connection timeout"]
    s.close(export=False)


def test_connect_with_a_bad_timeout_schedules_nothing(hosted, stand_in):
    s = make()
    with pytest.raises(TypeError):
        s.connect(timeout="soon")
    assert s._loop is None and not hasattr(s._streamer, "connected_with")
    s.close(export=False)


def test_non_blocking_forms_start_no_thread(hosted, stand_in):
    s = make()
    s._streamer.connected_at_read = 1

    async def main():
        assert await s.connect(blocking=False) is True
        s._streamer.commands.put_nowait("start")
        assert await s.wait_for_command(timeout=1, blocking=False) == "start"
        c = s.close(export=False, blocking=False)
        assert asyncio.iscoroutine(c)
        await c
    threads = threading.active_count()
    asyncio.run(main())
    assert s._loop is None and s._thread is None and threading.active_count() == threads
    assert s._streamer.closed == 1
    assert s._streamer.statuses[0][:2] == ("waiting", None)


# -- frames, episodes and counters -----------------------------------------------------------

def frame(i=0.0):
    import numpy as np
    return {"state": np.zeros(6, np.float32), "timestamp": i}


def test_counters_and_episode_calls(hosted, stand_in, caplog, capsys):
    s = make()
    for i in range(3):
        s.log_frame(frame(i), [0.0])
    assert (s.episode_frame_count, s.total_frame_count) == (3, 3)
    s._streamer._repo_id = "from-browser"
    with caplog.at_level(logging.INFO):
        assert s.end_episode() is True
    assert "Episode 0 ended with 3 frames" in [r.getMessage() for r in caplog.records]
    assert (s.episode_index, s.episode_frame_count, s.total_frame_count) == (1, 0, 3)
    end = hosted.requests_to("/sessions/episodes/end")[-1].json
    assert end == {"userId": "u1", "repoId": "dataset"}  # the session's own id wins

    s.log_frame(frame(), [0.0], episode_end=True)
    hosted.reply("/sessions/episodes/reset", 200, {"framesCleared": 1})
    with caplog.at_level(logging.INFO):
        assert s.reset_episode() is True
    assert "Episode 1 reset, 1 frames cleared" in [r.getMessage() for r in caplog.records]
    assert (s.episode_index, s.episode_frame_count, s.total_frame_count) == (1, 0, 4)

    hosted.reply("/sessions/episodes/end", 500, {})
    s.log_frame(frame(), [0.0])
    assert s.end_episode() is False
    assert (s.episode_index, s.episode_frame_count, s.total_frame_count) == (1, 1, 5)
    s.close(export=False)


def test_empty_repo_id_uses_the_browsers(hosted, stand_in):
    s = make(repo_id="")
    s._streamer._repo_id = "from-browser"
    assert s.end_episode() is True
    assert hosted.requests_to("/sessions/episodes/end")[-1].json["repoId"] == "from-browser"
    s.close(export=False)


@pytest.fixture
def flight(monkeypatch):
    """A Flight server for the session's recording client."""
    with RecordingFlightServer() as server:
        monkeypatch.setattr(kestrelix.config, "QUORVAN_GRPC_SERVER", server.location)
        yield server


def root_records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "root"]


def test_failed_frames_are_reported_beside_the_episode_and_export_lines(hosted, stand_in, flight, caplog):
    s = make()
    with caplog.at_level(logging.INFO):
        flight.outage()
        for i in range(4):
            s.log_frame(frame(i), [0.0], episode_end=i == 3)
        assert s.end_episode() is True  # the episode was ended, though none of its frames arrived
        flight.outage(False)
        for i in range(3):
            s.log_frame(frame(i), [0.0], episode_end=i == 2)
        assert s.end_episode() is True
        s.close()
    records = root_records(caplog)
    at = records.index(("INFO", "Episode 0 ended with 4 frames"))
    assert records[at + 1] == ("WARNING", "Episode 0: 4 of 4 frames failed to record")
    at = records.index(("INFO", "Episode 1 ended with 3 frames"))
    assert records[at + 1][0] != "WARNING"
    at = records.index(("INFO", "Exporting dataset 'dataset' with 2 episode(s)..."))
    assert records[at + 1] == ("WARNING", "Dataset 'dataset': 4 of 7 frames failed to record")
    assert len(flight.wait_for(3)) == 3


def test_close_with_a_stalled_flight_server_is_bounded(hosted, stand_in, flight, monkeypatch, caplog):
    monkeypatch.setattr(grpc_client, "DO_PUT_TIMEOUT", 1.0)
    s = make()
    flight.stall()
    for i in range(10):
        s.log_frame(frame(i), [0.0])
    flight.wait_stalled(1)
    t0 = time.monotonic()
    with caplog.at_level(logging.INFO):
        s.close()
    assert time.monotonic() - t0 < 10  # the send bound (1 s) and a moment, not a bound per frame
    assert len(exports(hosted)) == 1
    assert ("WARNING", "Dataset 'dataset': 10 of 10 frames failed to record") in root_records(caplog)


# -- close and export ------------------------------------------------------------------------

def exports(hosted):
    return [r.json for r in hosted.requests_to("/sessions/end")]


async def emit(streamer, *messages):
    for m in messages:
        streamer._control_channel.emit("message", json.dumps(m))


@pytest.mark.parametrize("names, repo_id, expected", [
    # (the browser's names, the session's own name, the end-episode call's and the export's repoId)
    (("x\nERROR 2024-01-01 capture.cpp:1 forged", 12), "", (None, "")),
    (("x\nERROR 2024-01-01 capture.cpp:1 forged", 12), "dataset", ("dataset", "dataset")),
    (("from-browser", "my-data"), "", ("from-browser", "my-data")),
    (("from-browser", "my-data"), "dataset", ("dataset", "my-data")),
], ids=["hostile, no own name", "hostile", "usable, no own name", "usable"])
def test_the_episode_call_and_the_export_see_only_checked_names(hosted, names, repo_id, expected):
    s = make(repo_id=repo_id)  # the real streamer, its control channel driven directly
    s._run_async(s._streamer.create_peer_connection(s._camera_names))
    s._run_async(emit(s._streamer, {"command": "start", "repoId": names[0]}, {"command": "end", "datasetName": names[1]}))
    s.log_frame(frame(0), [0.0])
    assert s.end_episode() is True
    s.close()
    assert (hosted.requests_to("/sessions/episodes/end")[-1].json["repoId"], exports(hosted)[-1]["repoId"]) == expected


def test_close_exports_once_with_the_right_body(hosted, stand_in, caplog):
    s = make(robot_type="so101_follower", fps=15)
    s._streamer._dataset_name = "named-in-browser"
    for _ in range(2):
        s.log_frame(frame(), [0.0])
    assert s.end_episode()
    s.log_frame(frame(), [0.0])
    assert s.end_episode()
    with caplog.at_level(logging.DEBUG):
        s.close()
    assert exports(hosted) == [{"userId": "u1", "repoId": "named-in-browser",
                                "robotType": "so101_follower", "fps": 15}]
    logs = [r.getMessage() for r in caplog.records if r.name == "root"]
    assert "Exporting dataset 'named-in-browser' with 2 episode(s)..." in logs
    assert "Dataset export started: {'status': 'exporting'}" in logs
    assert logs[-1] == "Closing WebRTC..." and s._streamer.closed == 1
    s.close()  # a second close does not export again
    assert len(exports(hosted)) == 1 and s._streamer.closed == 2


@pytest.mark.parametrize("setup,expected_count,expected_name", [
    ("current episode has frames", 1, "dataset"),
    ("one ended, current empty", 1, "dataset"),
    ("one ended, current has frames", 2, "dataset"),
    ("all frames cleared by a reset", 0, "dataset"),
])
def test_export_episode_count(hosted, stand_in, caplog, setup, expected_count, expected_name):
    s = make()
    s.log_frame(frame(), [0.0])
    if setup.startswith("one ended"):
        s.end_episode()
        if setup.endswith("has frames"):
            s.log_frame(frame(), [0.0])
    if setup.startswith("all frames cleared"):
        s.reset_episode()
    with caplog.at_level(logging.INFO):
        s.close()
    assert f"Exporting dataset '{expected_name}' with {expected_count} episode(s)..." in \
        [r.getMessage() for r in caplog.records]
    assert len(exports(hosted)) == 1


def test_close_without_export(hosted, stand_in, caplog):
    s = make()
    with caplog.at_level(logging.DEBUG):
        s.close(export=True)  # no frames: nothing to export
    assert [r.getMessage() for r in caplog.records if r.name == "root"] == ["Closing WebRTC..."]
    s = make()
    s.log_frame(frame(), [0.0])
    s.close(export=False)
    assert exports(hosted) == [] and s._streamer.closed == 1


def test_failing_export_is_logged_and_tried_again(hosted, stand_in, caplog):
    hosted.reply("/sessions/end", 500, {"error": "boom"})
    s = make()
    s.log_frame(frame(), [0.0])
    with caplog.at_level(logging.ERROR):
        assert s.close() is None
    assert any(r.getMessage().startswith("Failed to export dataset: 500") for r in caplog.records)
    assert s._streamer.closed == 1 and s._loop is None
    hosted.reply("/sessions/end", 200, {"status": "exporting"})
    s.close()
    assert len(exports(hosted)) == 2


@pytest.mark.parametrize("status, body, failure", [
    (200, "not json", "Failed to export dataset: Expecting value: line 1 column 1 (char 0)"),
    (200, "", "Failed to export dataset: Expecting value: line 1 column 1 (char 0)"),
    (404, {}, "Failed to export dataset: 404, message='Not Found'"),
    (None, None, "Failed to export dataset: Cannot connect to host 127.0.0.1:"),
], ids=["not JSON", "empty", "404", "no server"])
def test_an_export_that_fails_is_not_reported_as_started(hosted, stand_in, caplog, status, body, failure):
    if status is None:
        s = make(server_url=f"http://127.0.0.1:{closed_port()}")
    else:
        hosted.reply("/sessions/end", status, body)
        s = make()
    s.log_frame(frame(), [0.0])
    with caplog.at_level(logging.INFO):
        s.close()
    logs = [r.getMessage() for r in caplog.records if r.name == "root"]
    assert [m for m in logs if m.startswith("Failed to export")][0].startswith(failure), logs
    assert not any(m.startswith("Dataset export started") for m in logs) and s._exported is False
    assert s._streamer.closed == 1 and s._loop is None
    if status is not None:  # the request itself: a JSON body, as before
        (request,) = hosted.requests_to("/sessions/end")
        assert request.content_type == "application/json" and set(request.json) == {"userId", "repoId", "robotType", "fps"}


def test_streamer_closed_even_when_shutdown_fails(hosted, stand_in):
    s = make()

    def broken():
        raise OSError("pool broke")
    s._grpc.shutdown = broken
    with pytest.raises(OSError, match="pool broke"):
        s.close()
    assert s._streamer.closed == 1
    s._cleanup_thread()


# -- the session's own deadline, concurrent closes, reuse after close -------------------------

def test_the_streamers_own_time_out_is_not_the_sessions_deadline(hosted, stun, caplog):
    # aiohttp gives up on the offer post after 5 s, long before the session's limit of 60 s
    hosted.reply("/webrtc/offer", 200, {}, delay=8)
    s = make(server_url=hosted.url)
    with caplog.at_level(logging.ERROR):
        with pytest.raises((asyncio.TimeoutError, TimeoutError)):
            s.connect(timeout=60)
    assert "WebRTC connection timeout" not in [r.getMessage() for r in caplog.records]
    s.close(export=False)


def test_two_closes_at_once_export_once(hosted, stand_in):
    hosted.reply("/sessions/end", 200, {"status": "exporting"}, delay=0.5)
    s = make()
    s.log_frame(frame(), [0.0])
    s.wait_for_command(timeout=0.01)  # the loop runs
    start = threading.Barrier(2)
    errors = []

    def close():
        start.wait()
        try:
            s.close()
        except Exception as e:  # reported below
            errors.append(e)
    threads = [threading.Thread(target=close) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(LIMIT)
    assert not errors and len(exports(hosted)) == 1


def test_a_failed_export_gives_the_claim_back(hosted, stand_in):
    hosted.reply("/sessions/end", 500, {})
    s = make()
    s.log_frame(frame(), [0.0])
    s.close()
    assert s._exported is False
    hosted.reply("/sessions/end", 200, {})
    s.close()
    s.close()
    assert len(exports(hosted)) == 2 and s._exported is True


def test_commands_survive_a_close_and_reuse(hosted):
    # the real streamer: its command queue was bound to the first loop
    s = make(server_url=hosted.url)
    assert s.wait_for_command(timeout=0.01) is None
    s._loop.call_soon_threadsafe(s._streamer._command_queue.put_nowait, "start")
    s.close(export=False)
    assert s.wait_for_command(timeout=LIMIT) == "start"  # on a new loop, the command kept
    assert s.wait_for_command(timeout=0.01) is None
    s.close(export=False)
