"""The recording client against a Flight server that is slow, stalled or down, and against callers
that misuse it: order and episode boundaries, the backlog's bound, bounded waits at close and at
exit, no wait on a frame that never runs, and the count of frames that failed."""
import re
import threading
import time
from collections import Counter

import numpy as np
import pytest

from kestrelix import grpc_client
from kestrelix.grpc_client import QuorvanGrpcClient
from tests.peers.flight_server import FlightServerProcess

CAM = "observation.images.cam_front"
GAVE_UP = re.compile(r"^\[gRPC Client\] Gave up on (\d+) frames not sent within ([\d.]+) s$")
SENDING_AGAIN = re.compile(r"^\[gRPC Client\] Sending again after ([\d.]+) s of failures; (\d+) frames? failed meanwhile$")
STILL_FAILING = re.compile(r"^\[gRPC Client\] Still failing after ([\d.]+) s; (\d+) frames? failed meanwhile$")
UNCONFIRMED = re.compile(r"^Flight error: .+ \(not confirmed: the server may have stored the frame, so it is "
                         r"not sent again\)$")
FULL = re.compile(r"^\[gRPC Client\] Backlog full \(0.0625 MB of frames not yet sent\): dropping frames until it drains$")


pytestmark = pytest.mark.usefixtures("local_endpoints")  # nothing may reach a default endpoint


@pytest.fixture
def client(flight_server):
    c = QuorvanGrpcClient(flight_server.location, user_id="op")
    yield c
    flight_server.release()
    c.shutdown()


def frame(t, size=(48, 64)):
    return {"state": np.arange(6, dtype=np.float32), "timestamp": float(t),
            CAM: np.full((*size, 3), int(t) % 251, np.uint8)}


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def poll(condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.01)


# --- order and episode boundaries -----------------------------------------------------------

def test_episode_boundaries_hold_with_random_delays(client, flight_server, http_server, capsys):
    flight_server.random_delay = (0.0, 0.03)
    episodes, n = 3, 12
    for ep in range(episodes):
        for i in range(n):
            client.log_robot_data(frame(100 * ep + i), [0.5], i == n - 1, 30, "so101")
        assert client.end_episode(http_server.url) is True
    puts = flight_server.wait_for(episodes * n)
    ends = http_server.requests_to("/sessions/episodes/end")
    assert len(ends) == episodes
    by_episode = [[p for p in puts if p.rows[0]["timestamp"] // 100 == ep] for ep in range(episodes)]
    for ep, ps in enumerate(by_episode):
        assert sorted(p.rows[0]["timestamp"] for p in ps) == [100.0 * ep + i for i in range(n)]
        (end,) = [p for p in ps if p.rows[0]["episode_end"]]
        others = [p for p in ps if p is not end]
        # The end frame left once every earlier frame of its episode was on the server ...
        assert end.rows[0]["timestamp"] == 100 * ep + n - 1 and end.opened > max(p.read for p in others)
        # ... the end call once the end frame was, and the next episode after the end call.
        assert ends[ep].at > end.read
        if ep + 1 < episodes:
            assert min(p.opened for p in by_episode[ep + 1]) > ends[ep].at
    # Within an episode the frames were sent several at a time.
    assert 1 < flight_server.max_open_streams <= grpc_client.MAX_IN_FLIGHT
    assert client._backlog.failed == 0
    assert [line for line in lines(capsys) if "Sending" in line] == ["[gRPC Client] Sending episode_end=True"] * 3


# --- the backlog's bound --------------------------------------------------------------------

def test_backlog_bound_refuses_frames_with_one_line_per_run(client, flight_server, monkeypatch, capsys):
    bound = 64 * 1024
    monkeypatch.setattr(grpc_client, "MAX_BACKLOG_BYTES", bound)  # read at each hand-over
    flight_server.stall()
    for run in range(2):
        for i in range(60):
            client.log_robot_data(frame(1000 * run + i), [])
            assert client._backlog.pending_bytes <= bound
            time.sleep(0.003)  # a fast camera: each frame is encoded before the next comes
        refused = client._backlog.failed
        assert 0 < refused < client._backlog.frames
        out = lines(capsys)
        assert len(out) == 1 and FULL.match(out[0]), out  # one line for the whole run
        flight_server.release()
        client.wait_pending(timeout=30)
        client.log_robot_data(frame(1000 * run + 99), [])  # accepted again: the run is over
        client.wait_pending(timeout=30)
        flight_server.stall()
    frames, failed = client._backlog.frames, client._backlog.failed
    assert frames == 122
    assert len(flight_server.good_puts()) == frames - failed  # what was accepted got through
    assert lines(capsys) == []


def test_backlog_holds_encoded_frames_not_the_callers_arrays(client, flight_server):
    # Over a stalled link the backlog grows by the JPEG bytes, not the raw images.
    flight_server.stall()
    raw = 480 * 640 * 3
    for i in range(40):
        client.log_robot_data(frame(i, size=(480, 640)), [])
    poll(lambda: client._backlog.pending_bytes < 40 * raw / 10)
    assert client._backlog.pending == 40 and client._backlog.failed == 0


# --- bounded waits --------------------------------------------------------------------------

def test_shutdown_with_a_stalled_server_is_bounded(client, flight_server, monkeypatch, capsys):
    monkeypatch.setattr(grpc_client, "DO_PUT_TIMEOUT", 1.0)
    flight_server.stall()
    for i in range(20):
        client.log_robot_data(frame(i), [])
    flight_server.wait_stalled(grpc_client.MAX_IN_FLIGHT)
    t0 = time.monotonic()
    client.shutdown()
    assert time.monotonic() - t0 < 5  # the bound (1 s) and a moment for the sends in flight
    out = lines(capsys)
    given_up = [GAVE_UP.match(line) for line in out if GAVE_UP.match(line)]
    assert len(given_up) == 1 and given_up[0].group(2) == "1.0"
    # Frames that a worker took before the bound failed at their deadline (one line for all of
    # them), the rest were given up; the run of failures was still open at the shutdown.
    assert len([line for line in out if line.startswith("Flight error: ")]) == 1, out
    still = [STILL_FAILING.match(line) for line in out if STILL_FAILING.match(line)]
    assert len(still) == 1 and int(still[0].group(2)) + int(given_up[0].group(1)) == 20, out
    assert (client._backlog.failed, client._backlog.pending) == (20, 0)


def test_end_episode_with_a_stalled_server_is_bounded(client, flight_server, http_server, monkeypatch,
                                                      capsys):
    monkeypatch.setattr(grpc_client, "DO_PUT_TIMEOUT", 1.0)
    flight_server.stall()
    for i in range(10):
        client.log_robot_data(frame(i), [], i == 9, 30, "so101")
    t0 = time.monotonic()
    assert client.end_episode(http_server.url) is True
    assert time.monotonic() - t0 < 5
    assert any(GAVE_UP.match(line) for line in lines(capsys))
    # The end call went out once nothing of the episode was left to send.
    assert len(http_server.requests_to("/sessions/episodes/end")) == 1
    poll(lambda: client._backlog.failed == 10)
    assert client._backlog.pending == 0


EXIT = """
    import time
    import numpy as np
    from kestrelix import grpc_client
    from kestrelix.grpc_client import QuorvanGrpcClient
    grpc_client.DO_PUT_TIMEOUT = 1.0
    c = QuorvanGrpcClient("{location}")
    for i in range(10):
        c.log_robot_data({{"state": np.zeros(2, np.float32), "timestamp": float(i)}}, [])
    print("handed over", flush=True)
"""


@pytest.mark.parametrize("stalled", [True, False], ids=["stalled server", "healthy server"])
def test_exit_without_close(py, flight_server, stalled):
    if stalled:
        flight_server.stall()
    t0 = time.monotonic()
    r = py(EXIT.format(location=flight_server.location), timeout=60)
    elapsed = time.monotonic() - t0
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()
    assert out[0] == "handed over", out
    if stalled:
        # Drained for at most the DoPut deadline, then says what it could not send, and ends.
        assert elapsed < 20, out
        (given_up,) = [GAVE_UP.match(line) for line in out if GAVE_UP.match(line)] or [out]
        (still,) = [STILL_FAILING.match(line) for line in out if STILL_FAILING.match(line)] or [out]
        assert int(still.group(2)) + int(given_up.group(1)) == 10, out
    else:
        assert out == ["handed over"]
        assert len(flight_server.wait_for(10)) == 10


# --- no wait on a frame that never runs -----------------------------------------------------

def test_cancelled_sender_task_does_not_hang(client, flight_server):
    # Keep the pool busy so that the client's sender tasks queue, then cancel them.
    gate = threading.Event()
    blockers = [client._executor.submit(gate.wait) for _ in range(client._executor._max_workers)]
    for i in range(5):
        client.log_robot_data(frame(i), [])
    cancelled = [f.cancel() for f in client._pending_futures]
    assert cancelled and all(cancelled)
    gate.set()
    for b in blockers:
        b.result(timeout=30)
    t0 = time.monotonic()
    client.wait_pending(timeout=30)
    assert time.monotonic() - t0 < 10
    assert len(flight_server.wait_for(5)) == 5 and client._backlog.pending == 0


def test_two_caller_threads(client, flight_server):
    start = threading.Barrier(2)

    def caller(base):
        start.wait()
        for i in range(40):
            client.log_robot_data(frame(base + i), [])

    threads = [threading.Thread(target=caller, args=(base,)) for base in (0, 1000)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
        assert not t.is_alive()
    client.shutdown()
    stamps = sorted(p.rows[0]["timestamp"] for p in flight_server.wait_for(80))
    assert stamps == [float(b + i) for b in (0, 1000) for i in range(40)]


def test_pool_that_refuses_work(client, flight_server, http_server):
    client._executor.shutdown(wait=True)
    with pytest.raises(RuntimeError):
        client.log_robot_data(frame(0), [])
    assert client._backlog.frames == 0  # nothing recorded
    t0 = time.monotonic()
    client.wait_pending(timeout=1)
    assert client.end_episode(http_server.url) is True
    client.shutdown()
    assert time.monotonic() - t0 < 5


# --- failures counted -----------------------------------------------------------------------

def test_failures_are_counted_with_one_line_per_kind_and_run(client, flight_server, monkeypatch, capsys):
    monkeypatch.setattr(grpc_client, "DO_PUT_TIMEOUT", 1.0)  # how long a frame is tried
    client.log_robot_data(frame(0), [])
    client.wait_pending(timeout=30)
    flight_server.outage()  # the server answers every DoPut, once its stream is open, as unavailable
    for i in range(1, 6):
        client.log_robot_data(frame(i), [])
    client.wait_pending(timeout=30)
    client.log_robot_data({"timestamp": 6.0}, [])  # no "state": it cannot be recorded
    client.wait_pending(timeout=30)
    flight_server.outage(False)
    flight_server.stop()  # the port refuses connections: the frame is tried until its deadline
    client.log_robot_data(frame(7), [])
    client.wait_pending(timeout=30)
    flight_server.start()
    client.log_robot_data(frame(8), [])
    client.wait_pending(timeout=30)
    assert (client._backlog.frames, client._backlog.failed, client._backlog.pending) == (9, 7, 0)
    out = lines(capsys)
    assert len(out) == 4, out
    # The outage's frames reached the server, which may have stored them: each was sent once.
    assert UNCONFIRMED.match(out[0]) and "outage" in out[0], out
    assert flight_server.attempts == 1 + 5 + 1
    assert out[1] == "Error sending data: observation must contain 'state' key"
    assert out[2].startswith("Flight error: ") and "failed to connect" in out[2], out
    assert not UNCONFIRMED.match(out[2]), out
    assert SENDING_AGAIN.match(out[3]) and SENDING_AGAIN.match(out[3]).group(2) == "7", out
    assert sorted(p.rows[0]["timestamp"] for p in flight_server.wait_for(2)) == [0.0, 8.0]


# --- a Flight server that goes away and comes back ------------------------------------------



def test_recording_rides_out_a_server_restart(client, flight_server, monkeypatch, capsys):
    deadline, outage, period = 2.5, 6.0, 0.02
    monkeypatch.setattr(grpc_client, "DO_PUT_TIMEOUT", deadline)  # read at each send
    handed = []  # when each frame was handed over; its timestamp is its index

    def hand_over(until, end_at=None):
        while time.monotonic() < until:
            i = len(handed)
            handed.append(time.monotonic())
            client.log_robot_data(frame(i), [], i == end_at, 30, "so101")
            time.sleep(period)

    hand_over(time.monotonic() + 0.5)
    flight_server.stop()  # the port now refuses connections
    # an episode ends during the outage, a second before its end; the next one begins
    hand_over(time.monotonic() + outage - 1.0)
    end_at = len(handed)
    hand_over(time.monotonic() + 1.0, end_at=end_at)
    flight_server.start()  # back on the same port
    back = flight_server.started_at
    hand_over(back + 2.0)
    client.wait_pending(timeout=30)

    arrived = {int(p.rows[0]["timestamp"]): p for p in flight_server.good_puts()}
    # Frames handed over after the server's return arrive within about a second of it ...
    after = [i for i, t in enumerate(handed) if t >= back]
    assert after and all(i in arrived for i in after)
    assert arrived[after[0]].read - back < 1.2, arrived[after[0]].read - back
    # ... and so do the outage's frames whose deadline had not passed by then (a second after the
    # return, at the latest, the client has found the server again); those whose deadline had
    # passed before the return failed, and nothing else did.
    waited = [i for i, t in enumerate(handed) if back - deadline + 1.0 < t < back]
    expired = [i for i, t in enumerate(handed) if t < back - deadline - 0.3 and t > flight_server.stopped_at]
    assert waited and all(i in arrived for i in waited)
    assert expired and not any(i in arrived for i in expired)
    assert client._backlog.failed == len(handed) - len(arrived)
    # The episode's end frame went out alone, after every earlier frame and before any later one.
    end = arrived[end_at]
    assert end.rows[0]["episode_end"] and end_at in waited
    assert end.opened > max(p.read for i, p in arrived.items() if i < end_at)
    assert end.read < min(p.opened for i, p in arrived.items() if i > end_at)
    # One line for the run of failures, and one with its count when it ended.
    out = lines(capsys)
    failures = [line for line in out if line.startswith(("Flight error: ", "Error sending data: "))]
    again = [SENDING_AGAIN.match(line) for line in out if SENDING_AGAIN.match(line)]
    assert len(failures) == 1 and "unavailable" in failures[0], out
    assert len(again) == 1 and int(again[0].group(2)) == client._backlog.failed, out
    assert outage - 0.5 < float(again[0].group(1)) < outage + 1.5
    assert set(out) - set(failures) - {again[0].group(0)} <= {"[gRPC Client] Sending episode_end=True"}


def test_a_frame_stored_by_a_server_that_died_before_answering_is_not_sent_again(tmp_path, monkeypatch,
                                                                                   capsys):
    monkeypatch.setattr(grpc_client, "DO_PUT_TIMEOUT", 30.0)  # the outage's frames wait for the return
    with FlightServerProcess(tmp_path / "stored") as server:
        server.start(die_after=20)  # stores its 20th frame, then dies before it answers
        client = QuorvanGrpcClient(server.location, user_id="op")
        n = 0

        def hand_over(count=1):
            nonlocal n
            for _ in range(count):
                client.log_robot_data(frame(n), [])
                n += 1
                time.sleep(0.02)

        deadline = time.monotonic() + 60
        while server.alive():
            assert time.monotonic() < deadline, "the server did not die"
            hand_over()
        server.wait_dead()
        hand_over(10)  # while nothing listens
        server.start()  # back on the same port
        hand_over(20)
        client.wait_pending(timeout=60)
        failed = client._backlog.failed
        client.shutdown()
        stamps = server.stored()
        (died_after,) = server.died_after()

    # Each frame was stored at most once, the one the server died with among them ...
    assert [t for t, times in Counter(stamps).items() if times > 1] == []
    assert died_after in stamps
    # ... and counted as failed, with the frames in flight that never arrived: only frames in flight
    # at the death failed; those handed over during the outage and after it arrived.
    never_stored = set(range(n)) - set(map(int, stamps))
    assert len(never_stored) + 1 <= failed <= grpc_client.MAX_IN_FLIGHT, (never_stored, failed)
    assert set(range(n - 30, n)) <= set(map(int, stamps))
    out = lines(capsys)
    assert len([line for line in out if UNCONFIRMED.match(line)]) == 1, out
    again = [SENDING_AGAIN.match(line) for line in out if SENDING_AGAIN.match(line)]
    assert len(again) == 1 and int(again[0].group(2)) == failed, out
