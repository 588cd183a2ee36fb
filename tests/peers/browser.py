"""The operator's browser, played by a second aiortc peer on this machine.

It answers the robot's offer, receives the video tracks (keeping the size of every frame per
track) and speaks on the "control" data channel.
"""
import asyncio
import json

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError


class BrowserPeer:
    def __init__(self):
        # No ICE servers at all: host candidates on this machine's own addresses are enough,
        # and aiortc's default public STUN server must never be asked.
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.channel = None
        self.messages = asyncio.Queue()
        self.frames = {}  # track index -> list of (width, height)
        self._tasks = []
        self.channel_ready = asyncio.get_running_loop().create_future()

        @self.pc.on("datachannel")
        def on_datachannel(channel):
            self.channel = channel

            @channel.on("message")
            def on_message(message):
                self.messages.put_nowait(json.loads(message))

            if not self.channel_ready.done():
                self.channel_ready.set_result(channel)

        @self.pc.on("track")
        def on_track(track):
            index = len(self.frames)
            self.frames[index] = []
            self._tasks.append(asyncio.ensure_future(self._read(track, index)))

    async def _read(self, track, index):
        try:
            while True:
                frame = await track.recv()
                self.frames[index].append((frame.width, frame.height))
        except MediaStreamError:
            pass

    async def answer(self, sdp, type_="offer"):
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type=type_))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        return self.pc.localDescription

    async def next_message(self, timeout=30):
        return await asyncio.wait_for(self.messages.get(), timeout)

    async def send(self, obj):
        channel = await asyncio.wait_for(asyncio.shield(self.channel_ready), 30)
        channel.send(obj if isinstance(obj, (str, bytes)) else json.dumps(obj))

    async def close(self):
        for t in self._tasks:
            t.cancel()
        await self.pc.close()


async def wait_until(predicate, timeout=30, interval=0.05):
    """Poll `predicate` until it is true; generous limits for loaded machines."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while not predicate():
        if loop.time() > end:
            raise AssertionError("condition not met in time")
        await asyncio.sleep(interval)


async def answer_through(server_url, user_id, browser, answer_keys=None, timeout=60):
    """Play the browser's side of the signalling: fetch the robot's offer from the hosted
    server, answer it, post the browser's candidates and add the robot's."""
    import aiohttp
    from aiortc.sdp import candidate_from_sdp

    async with aiohttp.ClientSession() as http:
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while True:
            async with http.get(f"{server_url}/webrtc/offer", params={"userId": user_id}) as r:
                if r.status == 200:
                    offer = await r.json()
                    break
            if loop.time() > end:
                raise AssertionError("no offer arrived")
            await asyncio.sleep(0.1)
        local = await browser.answer(offer["sdp"])
        body = {"userId": user_id, "sdp": local.sdp, "type": "answer"}
        if answer_keys is not None:
            body = {"userId": user_id, "sdp": local.sdp, **answer_keys}
        mid, index = None, -1
        for line in local.sdp.splitlines():
            if line.startswith("m="):
                index += 1
            elif line.startswith("a=mid:"):
                mid = line[6:]
            elif line.startswith("a=candidate:"):
                await http.post(f"{server_url}/webrtc/ice", json={
                    "sender": "browser", "userId": user_id, "candidate": line[2:],
                    "sdpMid": mid, "sdpMLineIndex": index})
        async with http.post(f"{server_url}/webrtc/answer", json=body):
            pass
        async with http.get(f"{server_url}/webrtc/ice",
                            params={"userId": user_id, "receiver": "browser", "since": 0}) as r:
            for item in (await r.json())["candidates"]:
                c = candidate_from_sdp(item["candidate"].split(":", 1)[1])
                c.sdpMid, c.sdpMLineIndex = item["sdpMid"], item["sdpMLineIndex"]
                await browser.pc.addIceCandidate(c)
        return offer
