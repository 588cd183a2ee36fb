"""QuorvanGrpcClient against a real Flight server and a real HTTP server, both on 127.0.0.1."""
import json
import re
import sys
import threading
import time

import cv2
import numpy as np
import pyarrow as pa
import pytest
import requests

import kestrelix
from kestrelix import config, grpc_client
from kestrelix.grpc_client import QuorvanGrpcClient
from tests.peers.flight_server import closed_port

CAM = "observation.images.cam_front"
END_LINE = "[gRPC Client] Sending episode_end=True"


pytestmark = pytest.mark.usefixtures("local_endpoints")  # nothing may reach a default endpoint


@pytest.fixture
def make_client():
    made = []

    def make(*args, **kwargs):
        c = QuorvanGrpcClient(*args, **kwargs)
        made.append(c)
        return c

    yield make
    for c in made:
        c.shutdown()


class Spy:
    """Stands in for a module global: records calls of the names in `watch`, then calls the real
    function; everything else is the real module's."""

    def __init__(self, module, *watch):
        self._module = module
        self.calls = []
        for name in watch:
            real = getattr(module, name)

            def call(*args, _name=name, _real=real, **kwargs):
                self.calls.append((_name, args, kwargs))
                return _real(*args, **kwargs)

            setattr(self, name, call)

    def __getattr__(self, name):
        return getattr(self._module, name)


def rgb_quadrants(h=96, w=128):
    """Red, green, blue and white quadrants, in RGB order."""
    img = np.zeros((h, w, 3), np.uint8)
    img[: h // 2, : w // 2] = (255, 0, 0)
    img[: h // 2, w // 2:] = (0, 255, 0)
    img[h // 2:, : w // 2] = (0, 0, 255)
    img[h // 2:, w // 2:] = (255, 255, 255)
    return img


def decode_rgb(jpeg):
    bgr = cv2.imdecode(np.frombuffer(jpeg, np.uint8), cv2.IMREAD_COLOR)
    return cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB)


def frame(**extra):
    obs = {"state": np.arange(6, dtype=np.float32) / 4, "timestamp": 1.25,
           CAM: np.zeros((48, 64, 3), np.uint8)}
    obs.update(extra)
    return obs


def lines(capsys):
    return capsys.readouterr().out.splitlines()


# --- module and class surface ---------------------------------------------------------------

def test_unit_surface():
    assert kestrelix.grpc_client is grpc_client
    assert grpc_client.__doc__ == "\nArrow Flight client for sending robot data to the visualizer.\n"
    assert QuorvanGrpcClient.__doc__ == "Client for sending robot data via Apache Arrow Flight."
    assert grpc_client.DO_PUT_TIMEOUT == 10.0
    assert grpc_client.MAX_IN_FLIGHT == 4
    assert grpc_client.MAX_BACKLOG_BYTES == 256 * 2 ** 20
    names = [k for k in vars(QuorvanGrpcClient) if not k.startswith("__") or k in
             ("__init__", "__enter__", "__exit__")]
    assert names == ["__init__", "log_robot_data", "_send_robot_data", "wait_pending", "shutdown",
                     "end_episode", "reset_episode", "_observation_to_arrow", "close",
                     "__enter__", "__exit__"]
    assert QuorvanGrpcClient.__init__.__doc__.startswith("Initialize the Arrow Flight client.")
    assert "user_id: Session identifier for this client" in QuorvanGrpcClient.__init__.__doc__
    assert QuorvanGrpcClient.__bases__ == (object,)


def test_constructor_state(make_client):
    import concurrent.futures
    import pyarrow.flight as flight
    c = make_client("127.0.0.1:1")
    assert list(vars(c))[:6] == ["client", "user_id", "repo_id", "_write_lock", "_executor",
                                 "_pending_futures"]
    assert isinstance(c.client, flight.FlightClient)
    assert (c.user_id, c.repo_id, c._pending_futures) == ("default", None, [])
    assert type(c._write_lock) is type(threading.Lock())
    assert isinstance(c._executor, concurrent.futures.ThreadPoolExecutor)
    assert c._executor._max_workers == 4
    b = c._backlog
    assert (b.frames, b.failed, b.pending, b.pending_bytes, b.in_flight) == (0, 0, 0, 0, 0)


# --- the record batch -----------------------------------------------------------------------

def test_episode_end_frame_columns(make_client):
    c = make_client("127.0.0.1:1", user_id="op7")
    img = rgb_quadrants(480, 640)
    obs = {"state": np.array([0.5, -1.25, 3, 4, 5, 6.125], np.float32), "timestamp": 1.25, CAM: img}
    b = c._observation_to_arrow(obs, [0.1, 0.2], True, 30, "so101_follower")
    assert isinstance(b, pa.RecordBatch) and b.num_rows == 1
    assert b.schema.names == ["timestamp", "action", "episode_end", "user_id", "fps", "robot_type",
                              CAM, "state"]
    assert b.schema.types == [pa.float64(), pa.list_(pa.float64()), pa.bool_(), pa.string(),
                              pa.float64(), pa.string(), pa.binary(), pa.list_(pa.float64())]
    assert b.schema.metadata is None and all(f.nullable for f in b.schema)
    row = b.to_pylist()[0]
    assert row["timestamp"] == 1.25 and row["action"] == [0.1, 0.2]
    assert row["episode_end"] is True and row["user_id"] == "op7"
    assert row["fps"] == 30.0 and row["robot_type"] == "so101_follower"
    assert row["state"] == [0.5, -1.25, 3.0, 4.0, 5.0, 6.125]
    assert row[CAM][:2] == b"\xff\xd8"
    assert obs[CAM] is img and (img == rgb_quadrants(480, 640)).all()  # the frame is untouched


CASES = [
    # (id, observation changes, call arguments, expected columns)
    ("ordinary frame", {}, dict(action=[], episode_end=False),
     ["timestamp", "episode_end", "user_id", CAM, "state"]),
    ("action tuple", {}, dict(action=(0.1, 0.2)), ["timestamp", "episode_end", "user_id", CAM, "state"]),
    ("action array", {}, dict(action=np.array([0.1])),
     ["timestamp", "episode_end", "user_id", CAM, "state"]),
    ("no timestamp", {"timestamp": None}, dict(action=[1.0]),
     ["action", "episode_end", "user_id", CAM, "state"]),
    ("two images in entry order, other keys ignored",
     {"observation.images.b": np.zeros((8, 8, 3), np.uint8), "observation.state": 1, "x": "y",
      "observation.images.a": np.zeros((8, 8, 3), np.uint8)},
     dict(action=[1.0], fps=30, robot_type="koch"),
     ["timestamp", "action", "episode_end", "user_id", "fps", "robot_type", CAM,
      "observation.images.b", "observation.images.a", "state"]),
    ("image values that are not arrays",
     {CAM: [[1, 2, 3]], "observation.images.wrist": None}, dict(action=[]),
     ["timestamp", "episode_end", "user_id", "state"]),
    ("image key part not at the start", {"left.observation.images.wrist": np.zeros((8, 8, 3), np.uint8)},
     dict(action=[]), ["timestamp", "episode_end", "user_id", CAM, "left.observation.images.wrist", "state"]),
    ("episode end alone adds no fps", {}, dict(action=[], episode_end=True),
     ["timestamp", "episode_end", "user_id", CAM, "state"]),
    ("fps without episode end", {}, dict(action=[], fps=15.5),
     ["timestamp", "episode_end", "user_id", "fps", CAM, "state"]),
]


@pytest.mark.parametrize("changes,kwargs,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_presence_table(make_client, changes, kwargs, expected):
    obs = frame()
    for k, v in changes.items():
        if v is None and k == "timestamp":
            del obs[k]
        else:
            obs[k] = v
    b = make_client("127.0.0.1:1")._observation_to_arrow(obs, **kwargs)
    assert b.schema.names == expected


def test_truthy_episode_end_is_recorded_as_true(make_client):
    c = make_client("127.0.0.1:1")
    assert c._observation_to_arrow(frame(), [], 1).column("episode_end").to_pylist() == [True]
    assert c._observation_to_arrow(frame(), [], 0).column("episode_end").to_pylist() == [False]


def test_state_errors_come_after_the_images(make_client):
    c = make_client("127.0.0.1:1")
    obs = frame()
    del obs["state"]
    with pytest.raises(ValueError, match=r"^observation must contain 'state' key$"):
        c._observation_to_arrow(obs, [])
    with pytest.raises(ValueError, match=r"^observation\['state'\] must be a numpy array$"):
        c._observation_to_arrow(frame(state=[1.0, 2.0]), [])
    # An image OpenCV rejects fails first: the images are converted before "state" is checked.
    with pytest.raises(cv2.error):
        c._observation_to_arrow({CAM: np.zeros((8, 8, 3), np.float64)}, [])


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


IMAGES = [
    ("packed uint8", lambda: rgb_quadrants(), 0),
    ("read-only", lambda: read_only(rgb_quadrants()), 0),
    ("strided view", lambda: np.repeat(rgb_quadrants(), 2, axis=1)[:, ::2], 1),
    ("Fortran order", lambda: np.asfortranarray(rgb_quadrants()), 1),
]


@pytest.mark.parametrize("make,opencv_calls", [i[1:] for i in IMAGES], ids=[i[0] for i in IMAGES])
def test_decoded_images_show_true_colours(make_client, monkeypatch, make, opencv_calls):
    spy = Spy(cv2, "cvtColor", "imencode")
    monkeypatch.setattr(grpc_client, "cv2", spy)
    img = make()
    b = make_client("127.0.0.1:1")._observation_to_arrow(frame(**{CAM: img}), [])
    got = decode_rgb(b.column(CAM)[0].as_py())
    assert got.shape == (96, 128, 3)
    expect = rgb_quadrants().astype(int)
    # Compare away from the quadrant borders, where JPEG blurs the colours into each other.
    for ys in (slice(8, 40), slice(56, 88)):
        for xs in (slice(8, 56), slice(72, 120)):
            assert np.abs(got[ys, xs].astype(int) - expect[ys, xs]).max() <= 12
    # Packed uint8 RGB goes to the native encoder; every other array takes the OpenCV way.
    assert [c[0] for c in spy.calls] == ["cvtColor", "imencode"] * opencv_calls
    if opencv_calls:
        assert spy.calls[1][1][0] == ".jpg" and spy.calls[1][1][2] == [cv2.IMWRITE_JPEG_QUALITY, 95]


def test_native_jpeg_is_baseline_420(make_client):
    jpeg = make_client("127.0.0.1:1")._observation_to_arrow(
        frame(**{CAM: rgb_quadrants(480, 640)}), []).column(CAM)[0].as_py()
    sof = jpeg.index(b"\xff\xc0")  # baseline DCT frame header (a progressive one would be C2)
    assert b"\xff\xc2" not in jpeg[:sof]
    components = jpeg[sof + 10: sof + 19]
    assert components[1] == 0x22 and components[4] == 0x11 and components[7] == 0x11  # 4:2:0


def test_empty_image_fails_as_in_opencv(make_client):
    # A zero-width image goes the OpenCV way, whose colour conversion rejects it.
    with pytest.raises(cv2.error):
        make_client("127.0.0.1:1")._observation_to_arrow(frame(**{CAM: np.zeros((4, 0, 3), np.uint8)}), [])


# --- sending --------------------------------------------------------------------------------

def test_frames_are_sent_several_at_a_time(make_client, flight_server, capsys):
    flight_server.delay = 0.05  # slower than the frames arrive, so the sends overlap
    host_port = flight_server.location[len("grpc://"):]
    c = make_client(host_port, user_id="op")
    n = 30
    for i in range(n):
        assert c.log_robot_data(frame(timestamp=float(i)), [float(i)], i == n - 1, 30, "so101") is None
    c.shutdown()
    puts = flight_server.wait_for(n)
    assert sorted(p.rows[0]["timestamp"] for p in puts) == [float(i) for i in range(n)]
    assert 1 < flight_server.max_open_streams <= grpc_client.MAX_IN_FLIGHT
    assert all(p.path == ["robot_data"] and p.table.num_rows == 1 for p in puts)
    # The episode's end frame goes out once every earlier frame is on the server.
    assert puts[-1].rows[0]["episode_end"] and puts[-1].opened > max(p.read for p in puts[:-1])
    # Only the episode-end frame carries the frame rate and the robot type.
    assert [("fps" in p.schema.names, "robot_type" in p.schema.names) for p in puts] == \
        [(False, False)] * (n - 1) + [(True, True)]
    last = puts[-1].rows[0]
    assert (last["fps"], last["robot_type"], last["episode_end"], last["user_id"]) == (30.0, "so101", True, "op")
    assert last[CAM][:2] == b"\xff\xd8"
    assert lines(capsys) == [END_LINE]


def test_episode_end_one_is_sent_with_fps(make_client, flight_server, capsys):
    c = make_client(flight_server.location)
    c.log_robot_data(frame(), [0.5], 1, 25, "koch")
    c.shutdown()
    row = flight_server.wait_for(1)[0].rows[0]
    assert (row["episode_end"], row["fps"], row["robot_type"]) == (True, 25.0, "koch")
    assert lines(capsys) == [END_LINE]


FAILURES = [
    # (id, server up, observation, episode_end, expected lines as prefixes)
    ("server down", False, frame(), False, ["Flight error: "]),
    ("server down, episode end line first", False, frame(), True, [END_LINE, "Flight error: "]),
    ("no state", True, {k: v for k, v in frame().items() if k != "state"}, True,
     ["Error sending data: observation must contain 'state' key"]),
    ("state not an array", True, frame(state=[1.0]), False,
     ["Error sending data: observation['state'] must be a numpy array"]),
    ("image OpenCV rejects", True, frame(**{CAM: np.zeros((8, 8, 2), np.uint8)}), True,
     ["Error sending data: OpenCV("]),
]


@pytest.mark.parametrize("up,obs,end,expected", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_failed_send_prints_and_returns_false(make_client, flight_server, capsys, monkeypatch, up, obs, end,
                                              expected):
    monkeypatch.setattr(grpc_client, "DO_PUT_TIMEOUT", 0.5)  # how long a send to a server down is tried
    location = flight_server.location if up else f"127.0.0.1:{closed_port()}"
    c = make_client(location)
    assert c._send_robot_data(obs, [1.0], end, 30, "so101") is False
    out = lines(capsys)  # OpenCV's messages run over several lines
    assert all(o.startswith(e) for o, e in zip(out, expected))
    assert (END_LINE in out) == (END_LINE in expected)
    assert sum(o.startswith(("Flight error: ", "Error sending data: ")) for o in out) == 1
    # A failed frame is not sent, and nothing stops the next one.
    assert c.log_robot_data(frame(), [1.0]) is None
    c.shutdown()
    if up:
        assert len(flight_server.wait_for(1)) == 1
    else:  # one line for the run of failures, and its count at the shutdown
        out = lines(capsys)
        assert [o.split(":")[0] for o in out[:1]] == ["Flight error"] and len(out) == 2, out
        assert re.match(r"^\[gRPC Client\] Still failing after [\d.]+ s; 1 frame failed meanwhile$", out[1]), out


def test_stalled_server_hits_the_deadline(make_client, flight_server, capsys, monkeypatch):
    monkeypatch.setattr(grpc_client, "DO_PUT_TIMEOUT", 0.5)  # read at each send
    c = make_client(flight_server.location)
    flight_server.stall()
    c.log_robot_data(frame(timestamp=1.0), [])
    flight_server.wait_stalled(1)
    c.wait_pending(timeout=60)  # returns once the deadline has failed the stream
    out = lines(capsys)
    assert len(out) == 1 and out[0].startswith("Flight error: ") and "Deadline" in out[0]
    assert out[0].endswith("(not confirmed: the server may have stored the frame, so it is not sent again)")
    flight_server.release()
    c.log_robot_data(frame(timestamp=2.0), [])
    c.shutdown()
    assert flight_server.wait_for(1)[-1].rows[0]["timestamp"] == 2.0
    assert re.match(r"^\[gRPC Client\] Sending again after 0\.[5-9] s of failures; 1 frame failed meanwhile$",
                    *lines(capsys))


def test_wait_pending_reports_unfinished_sends_which_go_on(make_client, flight_server, capsys):
    c = make_client(flight_server.location)
    c.wait_pending()
    assert lines(capsys) == []
    flight_server.stall()
    for i in range(3):
        c.log_robot_data(frame(timestamp=float(i)), [])
    flight_server.wait_stalled(3)
    t0 = time.monotonic()
    c.wait_pending(timeout=0.5)  # one bound for all of them
    assert time.monotonic() - t0 < 5
    assert lines(capsys) == ["gRPC call failed: "] * 3
    assert c._pending_futures == []
    flight_server.release()
    c.shutdown()  # the unfinished sends still complete
    assert sorted(p.rows[0]["timestamp"] for p in flight_server.wait_for(3)) == [0.0, 1.0, 2.0]
    assert lines(capsys) == []


def test_shutdown_then_a_new_frame(make_client, flight_server):
    c = make_client(flight_server.location)
    c.log_robot_data(frame(), [])
    c.shutdown()
    assert len(flight_server.wait_for(1)) == 1
    with pytest.raises(RuntimeError):
        c.log_robot_data(frame(), [])
    assert c._pending_futures == []
    t0 = time.monotonic()
    c.shutdown()
    assert time.monotonic() - t0 < 5


def test_context_manager_leaves_the_pool_running(make_client, flight_server):
    c = make_client(flight_server.location)
    with pytest.raises(KeyError):
        with c as entered:
            assert entered is c
            raise KeyError("body")
    assert c.close() is None
    c.log_robot_data(frame(), [])
    c.shutdown()
    assert len(flight_server.wait_for(1)) == 1


def test_frame_read_at_hand_over_and_arrays_released_once_encoded(make_client, flight_server):
    flight_server.stall()
    c = make_client(flight_server.location)
    img = rgb_quadrants()
    refs = sys.getrefcount(img)
    obs = frame(timestamp=1.0, **{CAM: img})
    t0 = time.monotonic()
    c.log_robot_data(obs, [])
    assert time.monotonic() - t0 < 5
    obs["timestamp"] = 2.0  # too late: the frame's values were read when it was handed over
    del obs
    # Encoded, the frame no longer holds the caller's array, though its send is still stalled:
    # the next hand-over releases it.
    deadline = time.monotonic() + 30
    while c._backlog.pending_bytes > img.nbytes and time.monotonic() < deadline:
        time.sleep(0.01)
    c.log_robot_data(frame(timestamp=3.0), [])
    assert sys.getrefcount(img) == refs
    flight_server.wait_stalled(1)
    assert c._backlog.pending == 2
    flight_server.release()
    c.shutdown()
    rows = {p.rows[0]["timestamp"]: p.rows[0] for p in flight_server.wait_for(2)}
    assert sorted(rows) == [1.0, 3.0]
    assert np.abs(decode_rgb(rows[1.0][CAM]).astype(int) - img).mean() < 3


# --- location -------------------------------------------------------------------------------

LOCATIONS = [
    ("127.0.0.1:5005", "grpc://127.0.0.1:5005"),
    ("grpc://127.0.0.1:5005", "grpc://127.0.0.1:5005"),
    ("grpc+tcp://127.0.0.1:5005", "grpc+tcp://127.0.0.1:5005"),
    ("grpc+tls://127.0.0.1:5005", "grpc+tls://127.0.0.1:5005"),
    ("grpc+unix:///tmp/kx.sock", "grpc+unix:///tmp/kx.sock"),
    ("http://127.0.0.1:5005", "grpc://http://127.0.0.1:5005"),
    ("", "SETTING"),
    (None, "SETTING"),
]


@pytest.mark.parametrize("given,expected", LOCATIONS)
def test_location_table(make_client, monkeypatch, given, expected):
    import pyarrow.flight as flight
    spy = Spy(flight, "FlightClient")
    monkeypatch.setattr(grpc_client, "flight", spy)
    make_client(given)
    assert [c[1] for c in spy.calls] == [(config.QUORVAN_GRPC_SERVER if expected == "SETTING" else expected,)]


def test_setting_is_read_at_construction(make_client, monkeypatch, flight_server):
    import pyarrow.flight as flight
    spy = Spy(flight, "FlightClient")
    monkeypatch.setattr(grpc_client, "flight", spy)
    monkeypatch.setattr(config, "QUORVAN_GRPC_SERVER", "")
    make_client()
    monkeypatch.setattr(config, "QUORVAN_GRPC_SERVER", flight_server.location[len("grpc://"):])
    c = make_client()
    assert [call[1][0] for call in spy.calls] == ["grpc://", flight_server.location]
    c.log_robot_data(frame(), [])
    c.shutdown()
    assert len(flight_server.wait_for(1)) == 1


def test_tcp_scheme_sends(make_client, flight_server):
    c = make_client(flight_server.location.replace("grpc://", "grpc+tcp://"))
    assert c._send_robot_data(frame(), []) is True
    assert len(flight_server.wait_for(1)) == 1


# --- episode calls --------------------------------------------------------------------------

END, RESET = "/sessions/episodes/end", "/sessions/episodes/reset"
FAIL_END, FAIL_RESET = "[gRPC Client] Failed to end episode: ", "[gRPC Client] Failed to reset episode: "

EPISODE_CALLS = [
    # (id, method, reply status, reply body, result, printed line (prefix for failures))
    ("end ok", "end_episode", 200, {"episodeIndex": 3, "totalEpisodes": 4}, True,
     "[gRPC Client] Episode 3 ended, total episodes: 4"),
    ("end empty object", "end_episode", 200, {}, True,
     "[gRPC Client] Episode None ended, total episodes: None"),
    ("end JSON not an object", "end_episode", 200, [1, 2], True,
     "[gRPC Client] Episode None ended, total episodes: None"),
    ("end 404", "end_episode", 404, {"detail": "x"}, False, FAIL_END + "404 Client Error"),
    ("end not JSON", "end_episode", 200, "<html>", False, FAIL_END),
    ("reset ok", "reset_episode", 201, {"framesCleared": 12}, True,
     "[gRPC Client] Episode reset, 12 frames cleared"),
    ("reset empty object", "reset_episode", 200, {}, True, "[gRPC Client] Episode reset, None frames cleared"),
    ("reset 500", "reset_episode", 500, {}, False, FAIL_RESET + "500 Server Error"),
    ("reset not JSON", "reset_episode", 200, "", False, FAIL_RESET),
]


@pytest.mark.parametrize("method,status,body,result,line", [e[1:] for e in EPISODE_CALLS],
                         ids=[e[0] for e in EPISODE_CALLS])
def test_episode_call_table(make_client, http_server, capsys, method, status, body, result, line):
    c = make_client("127.0.0.1:1", user_id="op")
    c.repo_id = "teleoperation"
    path = END if method == "end_episode" else RESET
    http_server.reply(path, status, body)
    assert getattr(c, method)(http_server.url) is result
    out = lines(capsys)
    assert len(out) == 1 and (out[0] == line if result else out[0].startswith(line))
    (req,) = http_server.requests
    assert (req.method, req.path, req.query, req.content_type) == ("POST", path, {}, "application/json")
    expected = {"userId": "op", "repoId": "teleoperation"} if path == END else {"userId": "op"}
    assert req.body == json.dumps(expected).encode()


def test_episode_call_base_url(make_client, http_server, monkeypatch, capsys):
    c = make_client("127.0.0.1:1")
    monkeypatch.setattr(config, "QUORVAN_HTTP_SERVER", http_server.url)  # read at each call
    assert c.end_episode("") is True and c.end_episode() is True and c.reset_episode(None) is True
    # A trailing slash is kept: the path then begins with two slashes.
    c.end_episode(http_server.url + "/")
    assert [r.path for r in http_server.requests] == [END, END, RESET, "/" + END]
    # repo_id not set goes out as null.
    assert http_server.requests[0].body == b'{"userId": "default", "repoId": null}'
    capsys.readouterr()


def test_episode_call_server_unreachable_and_timeout(make_client, monkeypatch, capsys):
    spy = Spy(requests, "post")
    monkeypatch.setattr(grpc_client, "requests", spy)
    c = make_client("127.0.0.1:1")
    url = f"http://127.0.0.1:{closed_port()}"
    assert c.end_episode(url) is False and c.reset_episode(url) is False
    out = lines(capsys)
    assert out[0].startswith(FAIL_END) and out[1].startswith(FAIL_RESET) and len(out) == 2
    assert [call[2]["timeout"] for call in spy.calls] == [10.0, 10.0]



def test_a_wait_is_interruptible(py):
    # A wait for stalled sends releases the GIL and still sees Ctrl-C.
    r = py("""
        import os, signal, threading, time
        import numpy as np
        from kestrelix import grpc_client
        from kestrelix.grpc_client import QuorvanGrpcClient
        from tests.peers.flight_server import RecordingFlightServer
        grpc_client.DO_PUT_TIMEOUT = 2.0
        with RecordingFlightServer() as server:
            server.stall()
            c = QuorvanGrpcClient(server.location)
            c.log_robot_data({"state": np.zeros(2, np.float32)}, [])
            server.wait_stalled(1)
            ticks = []
            threading.Thread(target=lambda: [ticks.append(1) or time.sleep(0.01) for _ in range(20)],
                             daemon=True).start()
            threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
            t0 = time.monotonic()
            try:
                c.wait_pending(timeout=60)
            except KeyboardInterrupt:
                print("interrupted", len(ticks) == 20, time.monotonic() - t0 < 30)
            server.release()
            c.shutdown()
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["interrupted", "True", "True"]
