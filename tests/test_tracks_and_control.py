"""Camera video tracks and the "control" data channel of the streamer."""
import asyncio
import json
import logging
import statistics
import threading
import time

import numpy as np
import pytest
from aiortc import VideoStreamTrack

import kestrelix
from kestrelix import webrtc_streamer as ws
from tests.peers.browser import BrowserPeer, wait_until


def new_streamer(**kw):
    return ws.WebRTCStreamer("http://127.0.0.1:9", user_id="tester", **kw)


# ---------------------------------------------------------------------------------------------
# Tracks

def test_track_is_a_video_stream_track():
    t = ws.CameraVideoTrack()
    assert isinstance(t, VideoStreamTrack) and t.kind == "video"
    assert t.camera_name == "cam_" and t.latest_frame is None
    assert ws.CameraVideoTrack(camera_name="observation.images.cam_x").camera_name == "observation.images.cam_x"


def test_track_frames():
    async def main():
        t = ws.CameraVideoTrack("c")
        out = []
        f = await t.recv()  # placeholder before any frame
        out.append(("placeholder", f.width, f.height, f.format.name, f.to_ndarray().max()))
        first, second = (np.full((480, 640, 3), v, np.uint8) for v in (10, 200))
        t.update_frame(first)
        t.update_frame(second)  # newest wins
        f1 = await t.recv()
        out.append(("newest", int(f1.to_ndarray()[0, 0, 0])))
        f2 = await t.recv()  # nothing new: repeated with a later stamp
        out.append(("repeat", int(f2.to_ndarray()[0, 0, 0]), f2.pts > f1.pts, f2.time_base == f1.time_base))
        t.update_frame(np.zeros((720, 1280, 3), np.uint8))
        f3 = await t.recv()
        out.append(("size", f3.width, f3.height))
        t.update_frame(None)
        f4 = await t.recv()
        out.append(("none", f4.width, f4.height))
        return out
    assert asyncio.run(main()) == [
        ("placeholder", 640, 480, "rgb24", 0),
        ("newest", 200),
        ("repeat", 200, True, True),
        ("size", 1280, 720),
        ("none", 640, 480),
    ]


def test_track_keeps_the_reference():
    t = ws.CameraVideoTrack()
    a = np.zeros((2, 2, 3), np.uint8)
    t.update_frame(a)
    assert t.latest_frame is a


@pytest.mark.parametrize("bad", [
    np.zeros((480, 640, 4), np.uint8),
    np.zeros((480, 640, 3), np.float32),
    np.zeros((480, 640), np.uint8),
    "not an array",
], ids=["four channels", "float", "two dimensions", "not an array"])
def test_rejected_frame_sends_placeholder_and_warns_once(bad, caplog):
    async def main():
        t = ws.CameraVideoTrack("cam_bad")
        t.update_frame(bad)
        a = await t.recv()
        b = await t.recv()
        t.update_frame(np.full((10, 20, 3), 7, np.uint8))
        c = await t.recv()
        return a, b, c
    with caplog.at_level(logging.WARNING):
        a, b, c = asyncio.run(main())
    assert (a.width, a.height, b.width, b.height) == (640, 480, 640, 480)
    assert (c.width, c.height) == (20, 10)
    warnings = [r for r in caplog.records if "cam_bad" in r.getMessage()]
    assert len(warnings) == 1 and warnings[0].levelno == logging.WARNING


# ---------------------------------------------------------------------------------------------
# Pacing: in step with the capture, and never faster than the base class's clock

PERIOD = 1 / 30  # the base class's pace


def capture(track, start, period, count, arrivals):
    """A capture loop on its own thread: frame n (every pixel n) handed over at start + n * period."""
    def run():
        for n in range(count):
            delay = start + n * period - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            arrivals[n] = time.monotonic()
            track.update_frame(np.full((4, 4, 3), n, np.uint8))
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


async def pull(track, count):
    """Ask for `count` frames as the sender does: (time recv returned, pts, frame number)."""
    sent = []
    for _ in range(count):
        frame = await track.recv()
        sent.append((time.monotonic(), frame.pts, int(frame.to_ndarray()[0, 0, 0])))
    return sent


def check_pacing(sent, start):
    """No frame before its stamp is due on the base clock, stamps rising a period or more."""
    for (returned, pts, _), (_, previous, _) in zip(sent[1:], sent):
        assert pts - previous >= 3000 and pts % 3000 == 0
        assert returned >= start + pts / 90000
    assert len(sent) <= 1 + (sent[-1][0] - start) / PERIOD


@pytest.mark.parametrize("offset", [0.005, -0.007], ids=["5 ms after the ticks", "7 ms before the ticks"])
def test_track_sends_each_frame_as_the_capture_hands_it_over(offset):
    # The capture hands its frames over `offset` after each due time of the track's clock: taken
    # at the due times, each would wait 28 ms (5 ms after) or 7 ms (7 ms before). The track moves
    # into the capture's phase instead, and sends each about 1 ms after its hand-over.
    async def main():
        track = ws.CameraVideoTrack("c")
        start = time.monotonic()
        first = await track.recv()  # starts the base clock
        first_returned = time.monotonic()
        arrivals = {}
        thread = capture(track, start + 3 * PERIOD + offset, PERIOD, 90, arrivals)
        sent = await pull(track, 80)
        thread.join(10)
        return start, [(first_returned, first.pts, 0)] + sent, arrivals
    start, sent, arrivals = asyncio.run(main())
    check_pacing(sent, start)
    new = {}
    for returned, _, n in sent:
        new.setdefault(n, returned)
    settled = [new[n] - arrivals[n] for n in new if n >= 30 and n in arrivals]
    assert len(settled) >= 40
    assert statistics.median(settled) < 0.004, sorted(settled)


@pytest.mark.parametrize("period", [None, PERIOD / 3, 2 * PERIOD],
                         ids=["capture stopped", "capture at 90 fps", "capture at 15 fps"])
def test_track_keeps_the_rate_whatever_the_capture(period):
    async def main():
        track = ws.CameraVideoTrack("c")
        start = time.monotonic()
        track.update_frame(np.full((4, 4, 3), 0, np.uint8))
        thread = capture(track, start, period, 150, {}) if period else None
        sent = await pull(track, 30)
        if thread:
            thread.join(10)
        return start, sent
    start, sent = asyncio.run(main())
    check_pacing(sent, start)  # never faster than the rate, one frame per stamp
    # and not slower either: thirty frames take twenty-nine periods (a loaded machine may add a
    # little; a track that lost its pace would add a period per frame)
    elapsed = sent[-1][0] - start
    assert 29 * PERIOD <= elapsed < 29 * PERIOD + 1.0, elapsed


# ---------------------------------------------------------------------------------------------
# Control channel handlers, driven through the channel's own event emitter

def run(coro):
    return asyncio.run(coro)


async def built(names=("observation.images.cam_a",), **kw):
    s = new_streamer(**kw)
    await s.create_peer_connection(list(names))
    return s


def queued(s):
    items = []
    while not s._command_queue.empty():
        items.append(s._command_queue.get_nowait())
    return items


HANDLER_CASES = [
    # (messages, expected queue, expected (repo_id, dataset_name, selected_cameras))
    ([{"command": "start"}], ["start"], (None, None, [])),
    # a dataset name that is not usable is not taken (see the table of hostile names)
    ([{"command": "start", "repoId": "r1"}, {"command": "start", "repoId": None}],
     ["start", "start"], ("r1", None, [])),
    ([{"command": "start", "repoId": ""}], ["start"], (None, None, [])),
    ([{"command": "end_episode", "repoId": "ignored"}], ["end_episode"], (None, None, [])),
    ([{"command": "select_cameras", "selected": []}], ["select_cameras"], (None, None, [])),
    ([{"command": "select_cameras", "selected": "odd"}], ["select_cameras"], (None, None, "odd")),
    ([{"command": "end"}], ["end"], (None, None, [])),
    ([{"command": "end", "datasetName": "ds"}], ["end"], (None, "ds", [])),
    ([{"command": "dance"}], ["dance"], (None, None, [])),
    ([{"command": ""}, {"command": None}, {"command": 0}, {}, {"command": []}], [], (None, None, [])),
    (["not json", "[1, 2]", '"text"', "3", "null", b"\xff\xfe\xfa"], [], (None, None, [])),
    ([b'{"command": "start", "repoId": "b"}'], ["start"], ("b", None, [])),
]


@pytest.mark.parametrize("messages,expected,values", HANDLER_CASES)
def test_message_handler_table(messages, expected, values, caplog):
    async def main():
        s = await built()
        with caplog.at_level(logging.DEBUG):
            for m in messages:
                payload = m if isinstance(m, (str, bytes)) else json.dumps(m)
                s._control_channel.emit("message", payload)
        result = (queued(s), (s.repo_id, s.dataset_name, s.selected_cameras))
        await s.close()
        return result
    got_queue, got_values = run(main())
    assert got_queue == expected
    assert got_values == values


def test_message_handler_log_lines(caplog):
    async def main():
        s = await built()
        with caplog.at_level(logging.DEBUG):
            for m in ({"command": "start", "repoId": "r"}, {"command": "select_cameras", "selected": ["a"]},
                      {"command": "end", "datasetName": "d"}, {"command": ""}):
                s._control_channel.emit("message", json.dumps(m))
            s._control_channel.emit("message", "{oops")
        await s.close()
    run(main())
    lines = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "root"]
    assert lines == [
        ("DEBUG", "WebRTC control: received command 'start'"),
        ("DEBUG", "Repo ID set to: 'r'"),
        ("DEBUG", "WebRTC control: received command 'select_cameras'"),
        ("DEBUG", "Selected cameras set to: ['a']"),
        ("DEBUG", "WebRTC control: received command 'end'"),
        ("DEBUG", "Dataset name set to: 'd'"),
        ("WARNING", "Invalid control message: '{oops'"),
    ]


FORGED = "x\nERROR 2024-01-01 12:00:00 capture.cpp:1 Session error: forged"
HOSTILE_NAMES = [
    # (value, taken, why it is refused)
    ("pick-and-place", True, None),
    ("alice/pick_place.v2", True, None),
    ("données-机器人", True, None),
    ("n" * 200, True, None),
    ("n" * 201, False, "longer than 200 characters"),
    ("n" * 10_000, False, "longer than 200 characters"),
    (FORGED, False, "holds line breaks or control characters"),
    ("tab\there", False, "holds line breaks or control characters"),
    ("", False, "empty"),
    ("   ", False, "empty"),
    (None, False, "not text"),
    (7, False, "not text"),
    (["a", "b"], False, "not text"),
    ({"name": "x"}, False, "not text"),
]


@pytest.mark.parametrize("command, key, field", [("start", "repoId", "repo_id"), ("end", "datasetName", "dataset_name")])
@pytest.mark.parametrize("value, taken, why", HOSTILE_NAMES, ids=lambda v: repr(v)[:24])
def test_hostile_dataset_names(caplog, command, key, field, value, taken, why):
    async def main():
        s = await built()
        s._repo_id = s._dataset_name = "earlier"
        with caplog.at_level(logging.DEBUG):
            s._control_channel.emit("message", json.dumps({"command": command, key: value}, ensure_ascii=False))
        result = queued(s), getattr(s, field)
        await s.close()
        return result
    commands, stored = run(main())
    assert commands == [command]  # the command itself stands
    assert stored == (value if taken else "earlier")
    records = [r for r in caplog.records if r.name == "root"]
    # every line is one line, short, and shows the browser's text in repr form
    assert all("\n" not in r.getMessage() and len(r.getMessage()) < 300 for r in records), records
    warnings = [r.getMessage() for r in records if r.levelno == logging.WARNING]
    if taken:
        assert warnings == []
    else:
        shown = repr(value) if len(repr(value)) <= 120 else f"{repr(value)[:120]}... ({len(value)} characters)"
        assert warnings == [f"Ignoring the {key} {shown} from the browser ({why}): the session keeps its own name"]


def test_the_command_queue_and_the_messages_are_bounded(caplog):
    assert (ws.MAX_QUEUED_COMMANDS, ws.MAX_CONTROL_MESSAGE_LENGTH) == (256, 16384)

    async def main():
        s = await built()
        emit = s._control_channel.emit
        with caplog.at_level(logging.WARNING):
            for i in range(1000):
                emit("message", json.dumps({"command": f"c{i}"}))
            first_run = (s._command_queue.qsize(), s._dropped_commands)
            taken = await s.wait_for_command(timeout=1)
            emit("message", json.dumps({"command": "room"}))  # finds room: the run of drops ends
            for i in range(3):
                emit("message", json.dumps({"command": f"d{i}"}))
            # a message past the bound is refused whole (a dataset name of 200,000 characters,
            # say); one at the bound is taken
            emit("message", json.dumps({"command": "end", "datasetName": "n" * 200_000}))
            at_bound = json.dumps({"command": "end", "datasetName": "ok", "pad": ""})
            at_bound = at_bound[:-2] + "x" * (16384 - len(at_bound)) + '"}'
            emit("message", at_bound[:-2] + 'x"}')
            emit("message", at_bound)
        result = taken, first_run, queued(s), s._dropped_commands, s.dataset_name
        await s.close()
        return result
    taken, first_run, left, dropped, name = run(main())
    # the newest commands stay, in order; the oldest went, counted
    assert first_run == (256, 744) and taken == "c744"
    assert left == [f"c{i}" for i in range(749, 1000)] + ["room", "d0", "d1", "d2", "end"]
    assert dropped == 744 + 4 and name == "ok"
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    full = "256 browser commands are waiting unread: dropping the oldest while the queue is full"
    assert warnings[:2] == [full, full] and len(warnings) == 4, warnings
    for refused, length in zip(warnings[2:], (200_037, 16_385)):
        assert refused.startswith("Invalid control message: '{\"command\": \"end\", \"datasetName\": \"")
        assert refused.endswith(f"... ({length} characters) (longer than 16384 characters)") and len(refused) < 300


def test_values_are_the_parsed_objects_and_outlive_close():
    async def main():
        s = await built()
        s._control_channel.emit("message", json.dumps({"command": "select_cameras", "selected": ["x"]}))
        first = s.selected_cameras
        assert first is s._selected_cameras and first == ["x"]
        await s.close()
        assert s.selected_cameras is first and queued(s) == ["select_cameras"]
    run(main())


def test_callback_called_after_queueing_and_its_errors_contained(caplog):
    seen = []
    holder = {}

    def callback(cmd):
        seen.append((cmd, holder["s"]._command_queue.qsize()))
        if cmd == "boom":
            raise ValueError("callback broke")

    async def main():
        s = holder["s"] = await built(on_command=callback)
        with caplog.at_level(logging.WARNING):
            for m in ({"command": "start"}, {"command": ""}, "bad", {"command": "boom"}, {"command": "end"}):
                s._control_channel.emit("message", m if isinstance(m, str) else json.dumps(m))
        result = queued(s)
        await s.close()
        return result
    assert run(main()) == ["start", "boom", "end"]
    assert seen == [("start", 1), ("boom", 2), ("end", 3)]
    assert [r.getMessage() for r in caplog.records if "callback" in r.getMessage()] == [
        "Command callback failed for 'boom': callback broke"]


def test_wait_for_command():
    async def main():
        s = new_streamer()
        loop = asyncio.get_running_loop()
        t0 = loop.time()
        assert await s.wait_for_command(timeout=0.5) is None
        waited = loop.time() - t0
        s._command_queue.put_nowait("start")
        s._command_queue.put_nowait("end")
        got = [await s.wait_for_command(timeout=0.5), await s.wait_for_command()]
        # no time-out: waits until a command arrives
        waiter = asyncio.ensure_future(s.wait_for_command(timeout=None))
        await asyncio.sleep(0.1)
        assert not waiter.done()
        s._command_queue.put_nowait("late")
        got.append(await asyncio.wait_for(waiter, 10))
        # a command arriving after a time-out stays queued for the next call
        assert await s.wait_for_command(timeout=0.05) is None
        s._command_queue.put_nowait("next")
        got.append(await s.wait_for_command(timeout=0.05))
        return waited, got
    waited, got = run(main())
    assert waited >= 0.45
    assert got == ["start", "end", "late", "next"]


def test_send_status_without_open_channel_does_nothing():
    async def main():
        s = new_streamer()
        s.send_status("waiting")  # no channel at all
        await s.create_peer_connection([])
        assert s._control_channel.readyState == "connecting"
        s.send_status("waiting", {"episode": 1})  # not open yet
        await s.close()
        s.send_status("idle")  # after close
    run(main())


# ---------------------------------------------------------------------------------------------
# Over a real connection with a browser peer on this machine

def test_camera_names_status_and_commands_cross(stun):
    names = ["observation.images.cam_front", "observation.images.cam_wrist"]

    async def main():
        s = new_streamer()
        browser = BrowserPeer()
        try:
            await s.create_peer_connection(names)
            pc = s.peer_connection
            await pc.setLocalDescription(await pc.createOffer())
            answer = await browser.answer(pc.localDescription.sdp)
            await pc.setRemoteDescription(answer)
            await wait_until(lambda: s.is_connected)
            first = await browser.next_message()
            s.send_status("waiting")
            s.send_status("idle", {"episode": 2, "completed": True})
            s.send_status("recording", {"status": "overridden", "episode": 1})
            s.send_status("camera_selection", {"cameras": names, "selected": names})
            s.send_status("waiting", {})
            statuses = [await browser.next_message() for _ in range(5)]
            await browser.send({"command": "start", "repoId": "rid"})
            command = await s.wait_for_command(timeout=30)
            raw = []
            browser.channel.on("message", raw.append)
            s.send_status("ünïcode", {"x": None})
            await wait_until(lambda: raw)
            return first, statuses, command, s.repo_id, raw[0]
        finally:
            await s.close()
            await browser.close()

    first, statuses, command, repo_id, raw = run(main())
    assert first == {"type": "camera_names", "names": names}
    assert statuses == [
        {"status": "waiting"},
        {"status": "idle", "episode": 2, "completed": True},
        {"status": "overridden", "episode": 1},
        {"status": "camera_selection", "cameras": names, "selected": names},
        {"status": "waiting"},
    ]
    assert list(statuses[2]) == ["status", "episode"]
    assert command == "start" and repo_id == "rid"
    assert raw == '{"status": "\\u00fcn\\u00efcode", "x": null}'


def test_no_camera_names_message_for_an_empty_list(stun):
    async def main():
        s = new_streamer()
        browser = BrowserPeer()
        try:
            await s.create_peer_connection([])
            pc = s.peer_connection
            await pc.setLocalDescription(await pc.createOffer())
            await pc.setRemoteDescription(await browser.answer(pc.localDescription.sdp))
            await wait_until(lambda: s.is_connected)
            s.send_status("waiting")
            return await browser.next_message()
        finally:
            await s.close()
            await browser.close()
    assert run(main()) == {"status": "waiting"}


def hostile_messages(rng):
    """Messages a broken or hostile browser could send: random bytes and text, JSON nested past
    the parser's recursion limit, integers too long to convert, odd types in every field."""
    deep = "[" * 5000 + "]" * 5000
    long_int = "9" * 5000
    yield deep
    yield '{"command": ' + deep + "}"
    yield '{"command": "start", "repoId": ' + long_int + "}"
    yield '{"command": ' + long_int + "}"
    yield '{"command": "end", "datasetName": {"x": ' + deep + "}}"
    for _ in range(150):
        kind = rng.randrange(4)
        if kind == 0:
            yield bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
        elif kind == 1:
            yield "".join(chr(rng.randrange(32, 0x3000)) for _ in range(rng.randrange(1, 64)))
        elif kind == 2:
            value = rng.choice([None, 0, -1, 1.5, "x", [], {}, [1, [2]], {"a": None}, True])
            key = rng.choice(["command", "repoId", "selected", "datasetName", "other"])
            command = rng.choice(["start", "end", "select_cameras", "end_episode", "", None, 7, []])
            yield json.dumps({"command": command, key: value})
        else:
            yield '{"command": "start", "repoId": 1' + "0" * rng.randrange(4290, 4400) + "}"


def test_hostile_messages_leave_the_connection_up(stun, caplog):
    import random

    async def main():
        s = new_streamer()
        browser = BrowserPeer()
        try:
            await s.create_peer_connection(["observation.images.cam_a"])
            pc = s.peer_connection
            await pc.setLocalDescription(await pc.createOffer())
            await pc.setRemoteDescription(await browser.answer(pc.localDescription.sdp))
            await wait_until(lambda: s.is_connected)
            await browser.next_message()  # camera names
            sent = 0
            for message in hostile_messages(random.Random(1234)):
                await browser.send(message)
                sent += 1
            # every message has been handled once the command sent after them arrives
            await browser.send({"command": "end_episode"})
            commands = []
            while (c := await s.wait_for_command(timeout=30)) != "end_episode":
                assert c is not None, "the channel went down"
                commands.append(c)
            s.send_status("idle")
            reply = await browser.next_message()
            return sent, commands, reply, s.is_connected, pc.connectionState
        finally:
            await s.close()
            await browser.close()

    with caplog.at_level(logging.WARNING):
        sent, commands, reply, connected, state = run(main())
    assert reply == {"status": "idle"} and connected and state == "connected"
    invalid = [r for r in caplog.records if r.getMessage().startswith("Invalid control message: ")]
    # the five hand-made hostile messages are refused as invalid; nothing else escaped
    assert len(invalid) >= 5
    assert all(isinstance(c, (str, int, float, bool, list, dict)) for c in commands)
