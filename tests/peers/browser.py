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
        channel.send(obj if isinstance(obj, str) else json.dumps(obj))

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
