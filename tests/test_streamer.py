"""WebRTCStreamer end to end: signalling through a local hosted server to a local browser peer."""
import asyncio
import json
import logging
import threading

import numpy as np
import pytest
from aiortc import RTCConfiguration

import kestrelix
from kestrelix import webrtc_streamer as ws
from tests.peers.browser import BrowserPeer, answer_through, wait_until
from tests.peers.hosted_http import HostedHttpServer

CAMS = ["observation.images.cam_front", "observation.images.cam_wrist"]


@pytest.fixture
def hosted():
    with HostedHttpServer() as server:
        yield server


def run(coro):
    return asyncio.run(coro)


async def connect_pair(hosted, user="robot-user", cams=CAMS, answer_keys=None):
    s = ws.WebRTCStreamer(hosted.url, user_id=user)
    browser = BrowserPeer()
    browser_side = asyncio.ensure_future(answer_through(hosted.url, user, browser, answer_keys))
    await asyncio.wait_for(s.connect(cams), 60)
    await browser_side
    return s, browser


def test_full_connect(stun, hosted):
    async def main():
        s, browser = await connect_pair(hosted)
        try:
            assert s._running is True and s._ice_poll_task is not None
            await wait_until(lambda: s.is_connected, timeout=60)
            names = await browser.next_message()
            frame = np.zeros((240, 320, 3), np.uint8)
            frame[:, :, 0] = 255
            s.update_camera_frame(CAMS[0], frame)
            await wait_until(lambda: any((320, 240) in f for f in browser.frames.values()), timeout=60)
            await browser.send({"command": "end_episode"})
            command = await s.wait_for_command(timeout=30)
            s.send_status("recording", {"episode": 1})
            status = await browser.next_message()
            # the candidate poll keeps going after the answer
            polls = len(hosted.requests_to("/webrtc/ice", "GET"))
            await asyncio.sleep(1.2)
            assert len(hosted.requests_to("/webrtc/ice", "GET")) > polls
            return names, command, status, len(browser.frames)
        finally:
            await s.close()
            await browser.close()

    names, command, status, tracks = run(main())
    assert names == {"type": "camera_names", "names": CAMS}
    assert command == "end_episode" and status == {"status": "recording", "episode": 1}
    assert tracks == 2

    offer = hosted.requests_to("/webrtc/offer", "POST")
    assert len(offer) == 1
    body = offer[0].json
    assert list(body) == ["type", "sdp", "userId", "hostname", "ip", "cameraNames"]
    assert body["type"] == "offer" and body["userId"] == "robot-user" and body["cameraNames"] == CAMS
    assert "a=candidate:" in body["sdp"] and body["hostname"]

    posts = hosted.requests_to("/webrtc/ice", "POST")
    robot_posts = [p.json for p in posts if p.json["sender"] == "robot"]
    sdp_candidates = [l.strip()[2:] for l in body["sdp"].splitlines() if l.startswith("a=candidate:")]
    assert [p["candidate"] for p in robot_posts] == sdp_candidates
    assert all(list(p) == ["sender", "userId", "candidate", "sdpMid", "sdpMLineIndex"] for p in robot_posts)
    assert {p["sdpMLineIndex"] for p in robot_posts} <= {0, 1, 2}
    # every candidate was posted before the first poll
    order = [(r.method, r.path) for r in hosted.requests]
    first_poll = min(order.index(("GET", "/webrtc/answer")), order.index(("GET", "/webrtc/ice")))
    last_post = max(i for i, r in enumerate(hosted.requests)
                    if r.path == "/webrtc/ice" and r.method == "POST" and r.json["sender"] == "robot")
    assert last_post < first_poll
    robot_polls = [r for r in hosted.requests_to("/webrtc/ice", "GET")]
    assert robot_polls[0].raw_query == "userId=robot-user&receiver=robot&since=0"


@pytest.mark.parametrize("status", [201, 204, 500])
def test_offer_refused(stun, hosted, status):
    hosted.reply("/webrtc/offer", status, b"" if status == 204 else {})

    async def main():
        s = ws.WebRTCStreamer(hosted.url, user_id="u")
        with pytest.raises(RuntimeError) as err:
            await s.connect([])
        state = (s._running, s._session is not None, s.peer_connection is not None)
        await s.close()
        return str(err.value), state
    message, state = run(main())
    assert message == f"Failed to send offer: {status}"
    assert state == (False, True, True)  # left for the caller to close
    assert not hosted.requests_to("/webrtc/answer")


@pytest.mark.parametrize("keys", [
    {"type": "answer"},
    {"sdpType": "answer"},
    {"type": "", "sdpType": "answer"},
    {},
], ids=["type", "sdpType", "empty type", "neither"])
def test_answer_types(stun, hosted, keys):
    async def main():
        s, browser = await connect_pair(hosted, cams=[], answer_keys=keys)
        try:
            await wait_until(lambda: s.is_connected, timeout=60)
            return s.peer_connection.remoteDescription.type
        finally:
            await s.close()
            await browser.close()
    assert run(main()) == "answer"


def test_refused_answer_closes_the_streamer(stun, hosted):
    async def main():
        s = ws.WebRTCStreamer(hosted.url, user_id="u")
        hosted.answers["u"] = {"sdp": "v=0\r\nnot really sdp\r\n", "type": "answer"}
        with pytest.raises(Exception):
            await s.connect([])
        return s._running, s._session, s.peer_connection, s._ice_poll_task
    assert run(main()) == (False, None, None, None)


def test_close_during_the_answer_wait(stun, hosted):
    async def main():
        s = ws.WebRTCStreamer(hosted.url, user_id="u")
        task = asyncio.ensure_future(s.connect(CAMS))
        await wait_until(lambda: hosted.requests_to("/webrtc/answer"), timeout=60)
        await s.close()
        with pytest.raises(RuntimeError, match="^Polling stopped before receiving an answer$"):
            await task
        return s._running, s._session, s.peer_connection, s._ice_poll_task, dict(s.video_tracks)
    assert run(main()) == (False, None, None, None, {})


def test_close_before_the_polls_start(stun, hosted):
    # the server holds the candidate posts, so close() lands while connect is still posting
    hosted.reply("/webrtc/ice", 200, {}, delay=0.5)

    async def main():
        s = ws.WebRTCStreamer(hosted.url, user_id="u")
        task = asyncio.ensure_future(s.connect([]))
        await wait_until(lambda: hosted.requests_to("/webrtc/ice", "POST"), timeout=60)
        await s.close()
        with pytest.raises(RuntimeError, match="Polling stopped before receiving an answer"):
            await task
        return s._running, s._ice_poll_task
    assert run(main()) == (False, None)
    assert not hosted.requests_to("/webrtc/answer")


def test_cancelled_connect_cleans_up(stun, hosted):
    async def main():
        s = ws.WebRTCStreamer(hosted.url, user_id="u")
        task = asyncio.ensure_future(s.connect([]))
        await wait_until(lambda: hosted.requests_to("/webrtc/answer"), timeout=60)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        polls = len(hosted.requests)
        await asyncio.sleep(1.5)
        return s._running, s._session, s.peer_connection, len(hosted.requests) - polls
    assert run(main()) == (False, None, None, 0)


def test_streamer_closes_itself_when_the_peer_goes_away(stun, hosted, caplog):
    async def main():
        s, browser = await connect_pair(hosted, cams=[])
        await wait_until(lambda: s.is_connected, timeout=60)
        with caplog.at_level(logging.DEBUG):
            await browser.close()
            await wait_until(lambda: s.peer_connection is None, timeout=90)
        return s.is_connected, s._session, s._running
    assert run(main()) == (False, None, False)
    assert any(r.getMessage() in ("WebRTC: closed", "WebRTC: failed") for r in caplog.records)


# -- the candidate poll's cursor ------------------------------------------------------------

GOOD = "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host"
GOOD2 = "candidate:2 1 udp 2130706431 192.0.2.2 5001 typ host"

CURSOR_CASES = [
    # (scripted replies, expected "since" of the poll after each reply, added (ip, mid, index))
    ([(200, {"candidates": [], "nextSince": 7})], ["0", "7"], []),
    ([(200, {"nextSince": 3})], ["0", "3"], []),
    ([(200, {"candidates": [{"candidate": GOOD, "sdpMid": "0", "sdpMLineIndex": 0}]})],
     ["0", "0"], [("192.0.2.1", "0", 0)]),
    ([(404, {}), (204, {}), (200, {"candidates": [], "nextSince": 2})], ["0", "0", "0", "2"], []),
    ([(200, {"candidates": [{"candidate": ""}, {"candidate": None}, {},
                            {"candidate": "candidate:9 1 udp 1 host.local 9 typ host", "sdpMid": "0"},
                            {"candidate": GOOD}], "nextSince": 5})],
     ["0", "5"], [("192.0.2.1", None, None)]),
    # one bad item is skipped; the ones after it are still added and the cursor moves on
    ([(200, {"candidates": [{"candidate": GOOD, "sdpMid": "0", "sdpMLineIndex": 0},
                            {"candidate": "garbage"}, 17,
                            {"candidate": GOOD2, "sdpMid": "1", "sdpMLineIndex": 1}],
             "nextSince": 9})],
     ["0", "9"], [("192.0.2.1", "0", 0), ("192.0.2.2", "1", 1)]),
    ([(200, [1, 2]), (200, {"candidates": [], "nextSince": "abc"})], ["0", "0", "abc"], []),
]


@pytest.mark.parametrize("script,sinces,added", CURSOR_CASES)
def test_candidate_cursor(stun, hosted, script, sinces, added):
    hosted.ice_script = list(script)

    async def main():
        s = ws.WebRTCStreamer(hosted.url, user_id="u")
        await s.create_peer_connection([])
        real_add = s.peer_connection.addIceCandidate
        seen = []

        async def recording_add(c):
            seen.append((c.ip, c.sdpMid, c.sdpMLineIndex))
            await real_add(c)
        s.peer_connection.addIceCandidate = recording_add
        import aiohttp
        s._session = aiohttp.ClientSession()
        s._running = True
        task = asyncio.ensure_future(s._poll_ice_candidates())
        await wait_until(lambda: len(hosted.requests_to("/webrtc/ice", "GET")) >= len(sinces), timeout=60)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await s.close()
        return seen
    seen = run(main())
    polls = hosted.requests_to("/webrtc/ice", "GET")[:len(sinces)]
    assert [p.query["since"] for p in polls] == sinces
    assert seen == added


def test_polls_without_a_session_or_after_stop():
    async def main():
        s = ws.WebRTCStreamer("http://127.0.0.1:9", user_id="u")
        with pytest.raises(AssertionError):
            await s._poll_answer()
        with pytest.raises(AssertionError):
            await s._poll_ice_candidates()
        import aiohttp
        s._session = aiohttp.ClientSession()
        # not running: both return at once without a request
        assert await s._poll_answer() is None
        assert await s._poll_ice_candidates() is None
        await s.close()
    run(main())


# -- the rest of the lifecycle ---------------------------------------------------------------

def test_user_id_that_needs_escaping(stun, hosted):
    user = "ann&co #1+x"

    async def main():
        s, browser = await connect_pair(hosted, user=user, cams=[])
        try:
            await wait_until(lambda: len(hosted.requests_to("/webrtc/ice", "GET")) >= 1, timeout=60)
        finally:
            await s.close()
            await browser.close()
    run(main())
    polls = [r for r in hosted.requests if r.method == "GET" and r.path in ("/webrtc/answer", "/webrtc/ice")]
    assert polls and all(r.query["userId"] == user for r in polls)
    assert hosted.requests_to("/webrtc/answer")[0].raw_query == "userId=ann%26co%20%231%2Bx"


def test_sign_in_when_no_user_id(monkeypatch, caplog):
    calls = []
    monkeypatch.setattr(ws, "authenticate_with_browser",
                        lambda **kw: calls.append(kw) or "default")
    monkeypatch.setattr(kestrelix.config, "VELDRA_URL", "http://127.0.0.1:1")
    with caplog.at_level(logging.DEBUG):
        s = ws.WebRTCStreamer("http://127.0.0.1:9")
    assert calls == [{"frontend_url": "http://127.0.0.1:1", "callback_port": 8765}]
    assert s.user_id == "default"
    assert "Authenticating with veldra..." in [r.getMessage() for r in caplog.records]
    calls.clear()
    assert ws.WebRTCStreamer("x", user_id="").user_id == "" and calls == []


def test_fields_and_members():
    s = ws.WebRTCStreamer("http://h", on_command=print, user_id="u")
    assert list(vars(s)) == ["user_id", "signaling_url", "peer_connection", "video_tracks", "_running",
                             "_session", "_ice_poll_task", "_control_channel", "_on_command",
                             "_command_queue", "_dataset_name", "_repo_id", "_selected_cameras",
                             "_dropped_commands", "_dropping_commands"]
    assert s._on_command is print and s.is_connected is False
    assert ws.WebRTCStreamer._send_candidates_from_sdp.__doc__ == \
        "Send ICE candidates extracted from SDP to signaling server."
    assert ws.WebRTCStreamer.wait_for_command.__doc__.startswith("Wait for a control command from the browser.")


@pytest.mark.parametrize("turn,expected_urls", [
    ((None, None), [["stun:127.0.0.1:9"]]),
    (("user", None), [["stun:127.0.0.1:9"]]),
    (("user", "secret"), [["stun:127.0.0.1:9"], ["turn:relay.test:80", "turn:relay.test:80?transport=tcp",
                                     "turn:relay.test:443", "turns:relay.test:443?transport=tcp"]]),
])
def test_ice_servers(monkeypatch, turn, expected_urls):
    made = []

    def recording_configuration(**kw):
        made.append(kw["iceServers"])
        return RTCConfiguration(**kw)
    monkeypatch.setattr(ws, "RTCConfiguration", recording_configuration)
    monkeypatch.setattr(ws, "STUN_URL", "stun:127.0.0.1:9")
    monkeypatch.setattr(ws, "TURN_HOST", "relay.test")
    monkeypatch.setattr(kestrelix.config, "TURN_USERNAME", turn[0])
    monkeypatch.setattr(kestrelix.config, "TURN_CREDENTIAL", turn[1])

    async def main():
        s = ws.WebRTCStreamer("http://h", user_id="u")
        await s.create_peer_connection(["a", "a", "b"])
        tracks = s.video_tracks
        result = (len(s.peer_connection.getTransceivers()), sorted(tracks))
        await s.close()
        return result
    assert run(main()) == (3, ["a", "b"])
    servers = made[0]
    assert [list(x.urls) for x in servers] == expected_urls
    if len(servers) > 1:
        assert (servers[1].username, servers[1].credential) == turn


def test_close_is_idempotent_and_frames_from_another_thread(stun):
    async def main():
        s = ws.WebRTCStreamer("http://127.0.0.1:9", user_id="u")
        await s.close()  # never connected
        await s.create_peer_connection(CAMS)
        stop = threading.Event()
        errors = []
        frame = np.zeros((4, 4, 3), np.uint8)

        def pump():
            while not stop.is_set():
                try:
                    for c in CAMS + ["unknown"]:
                        s.update_camera_frame(c, frame)
                except Exception as e:  # pragma: no cover - the failure being tested
                    errors.append(e)
        th = threading.Thread(target=pump)
        th.start()
        await asyncio.sleep(0.05)
        await asyncio.gather(s.close(), s.close())
        await asyncio.sleep(0.05)
        stop.set()
        th.join(10)
        await s.close()
        s.update_camera_frame(CAMS[0], frame)  # after close: nothing happens
        return errors, s.peer_connection, dict(s.video_tracks), s._control_channel is not None
    assert run(main()) == ([], None, {}, True)


@pytest.mark.parametrize("point", ["ice gathering", "offer post"])
def test_close_at_any_await_before_the_polls(stun, hosted, point):
    if point == "ice gathering":
        stun.delay = 1.5  # gathering waits for the STUN server
    else:
        hosted.reply("/webrtc/offer", 200, {}, delay=1.5)

    async def main():
        s = ws.WebRTCStreamer(hosted.url, user_id="u")
        task = asyncio.ensure_future(s.connect(CAMS))
        if point == "ice gathering":
            await wait_until(lambda: stun.requests, timeout=60)
        else:
            await wait_until(lambda: hosted.requests_to("/webrtc/offer"), timeout=60)
        await s.close()
        with pytest.raises(RuntimeError, match="^Polling stopped before receiving an answer$"):
            await task
        return s._running, s._ice_poll_task, s._session
    assert run(main()) == (False, None, None)
    assert not hosted.requests_to("/webrtc/answer")


def test_closing_a_waiting_connect_coroutine(stun, hosted):
    async def main():
        s = ws.WebRTCStreamer(hosted.url, user_id="u")
        connect = s.connect([])
        task = asyncio.ensure_future(connect)
        await wait_until(lambda: hosted.requests_to("/webrtc/answer"), timeout=60)
        poll = s._ice_poll_task
        connect.close()  # no await may run any more: the polls stop all the same
        await asyncio.sleep(0)
        state = (s._running, poll.cancelled() or poll.done())
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        await s.close()
        return state
    assert run(main()) == (False, True)


@pytest.mark.parametrize("pending", ["connect", "candidate poll"])
def test_a_streamer_left_pending_on_a_closed_loop_is_collected(stun, hosted, pending):
    import gc
    import warnings
    import weakref

    loop = asyncio.new_event_loop()
    if pending == "connect":  # no browser answers: connect waits in its answer poll
        s = ws.WebRTCStreamer(hosted.url, user_id="u")
        s.task = loop.create_task(s.connect([]))
        loop.run_until_complete(wait_until(lambda: hosted.requests_to("/webrtc/answer"), timeout=60))
    else:  # connected: the candidate poll runs on
        s, browser = loop.run_until_complete(connect_pair(hosted, cams=[]))
        assert not s._ice_poll_task.done()
    ref = weakref.ref(s)
    loop.close()  # tasks still pending, never to run again
    del s
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(3):
            gc.collect()
    assert ref() is None
