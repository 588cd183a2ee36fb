"""CPU per streamed camera: a QuorvanSession beside a plain aiortc peer, each streaming 1, 3 and 6
cameras (640x480 at 30 fps) to the operator's page in headless Chromium.

The measured process is the robot's computer: a capture loop that makes a fresh 640x480 array per
camera every 1/30 s (a panning picture with fresh sensor noise, cycled over two seconds, so the
encoder sees what a camera gives) and hands it to the streaming side. It runs in a fresh
interpreter per run; the hosted HTTP and STUN servers and the Chromium driver are in this
process, and Chromium in its own, so the measured CPU is the robot side's alone.

    none        the capture loop alone, nothing streamed
    kestrelix   a QuorvanSession with one track per camera (update_frame per camera per tick)
    aiortc      the obvious aiortc program: an RTCPeerConnection on an event loop of its own with
                one VideoStreamTrack per camera, whose recv sends the newest image
                (VideoFrame.from_ndarray, as aiortc's examples do), and the "control" channel,
                signalled through the hosted server like the session

Both stream through aiortc's VP8 encoder and the same peer connection machinery; what differs is
the track and the session around it. Per run: connect, 5 s for the sender's bitrate to settle
(unmeasured), then the measured seconds. Printed per camera count (min-max over the runs):

    cores     the measured process's CPU time over wall time (all its threads)
    per cam   (cores - cores of the capture loop alone) / cameras: what streaming costs a camera
    fps       frames per second Chromium decoded per camera while measured (lowest camera)

Everything runs inside a private network namespace with only lo: the script re-runs itself under
`unshare -n` when it is not in one (as root).

    PYTHONPATH=.site python bench/streaming.py [--cams 1 3 6] [--runs 3] [--seconds 10]
"""
import argparse
import asyncio
import json
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from tests.peers.chromium import ChromiumOperator, enter_private_namespace  # noqa: E402
from machine import print_conditions  # noqa: E402
from pictures import moving_pictures  # noqa: E402

FPS = 30
WIDTH, HEIGHT = 640, 480
KINDS = ("kestrelix", "aiortc")
LOOP_FRAMES = 2 * FPS    # the pictures a camera cycles through


# --- the measured process ------------------------------------------------------------------------

class PlainAiortc:
    """The obvious aiortc robot: a peer connection with one track per camera and a "control"
    channel on an event loop in a thread of its own, signalled through the hosted server."""

    def __init__(self, url, user, cameras, stun_url):
        from aiortc import VideoStreamTrack
        from av import VideoFrame
        import numpy as np

        black = np.zeros((HEIGHT, WIDTH, 3), np.uint8)

        class Track(VideoStreamTrack):
            image = None

            async def recv(self):
                pts, time_base = await self.next_timestamp()
                frame = VideoFrame.from_ndarray(black if self.image is None else self.image, format="rgb24")
                frame.pts, frame.time_base = pts, time_base
                return frame

        self.url, self.user, self.cameras, self.stun_url = url, user, cameras, stun_url
        self.tracks = {name: Track() for name in cameras}
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.pc = None
        self.polling = None

    def update_frame(self, name, image):
        self.tracks[name].image = image

    def connect(self, timeout):
        return asyncio.run_coroutine_threadsafe(self._connect(), self.loop).result(timeout)

    async def _connect(self):
        import aiohttp
        from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription

        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[RTCIceServer(urls=self.stun_url)]))
        for track in self.tracks.values():
            self.pc.addTrack(track)
        self.pc.createDataChannel("control")
        await self.pc.setLocalDescription(await self.pc.createOffer())
        sdp = self.pc.localDescription.sdp
        self.http = aiohttp.ClientSession()
        await self.http.post(f"{self.url}/webrtc/offer", json={
            "type": "offer", "sdp": sdp, "userId": self.user, "cameraNames": self.cameras})
        mid, index = None, -1
        for line in sdp.splitlines():
            if line.startswith("m="):
                index += 1
            elif line.startswith("a=mid:"):
                mid = line[6:]
            elif line.startswith("a=candidate:"):
                await self.http.post(f"{self.url}/webrtc/ice", json={
                    "sender": "robot", "userId": self.user, "candidate": line[2:], "sdpMid": mid,
                    "sdpMLineIndex": index})
        while True:
            async with self.http.get(f"{self.url}/webrtc/answer", params={"userId": self.user}) as r:
                if r.status == 200:
                    answer = await r.json()
                    break
            await asyncio.sleep(0.2)
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
        self.polling = asyncio.ensure_future(self._poll_candidates())
        return True

    async def _poll_candidates(self):
        from aiortc.sdp import candidate_from_sdp

        since = 0
        while True:
            async with self.http.get(f"{self.url}/webrtc/ice",
                                     params={"userId": self.user, "receiver": "robot", "since": since}) as r:
                reply = await r.json()
            for item in reply["candidates"]:
                candidate = candidate_from_sdp(item["candidate"].split(":", 1)[1])
                candidate.sdpMid, candidate.sdpMLineIndex = item["sdpMid"], item["sdpMLineIndex"]
                await self.pc.addIceCandidate(candidate)
            since = reply["nextSince"]
            await asyncio.sleep(0.5)

    def close(self):
        async def close():
            if self.polling:
                self.polling.cancel()
            await self.pc.close()
            await self.http.close()
        asyncio.run_coroutine_threadsafe(close(), self.loop).result(30)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def measure(args):
    """One run in this fresh interpreter: connect, settle, measure; prints "measuring" when the
    measured time begins and the figures (JSON) at its end."""
    from tests.peers.stun import keep_ice_local

    cameras = [f"observation.images.cam_{i}" for i in range(args["cams"])]
    pictures = moving_pictures(0, WIDTH, HEIGHT, LOOP_FRAMES)
    keep_ice_local(args["stun"])
    if args["kind"] == "kestrelix":
        import kestrelix
        kestrelix.config.QUORVAN_HTTP_SERVER = args["url"]
        kestrelix.config.QUORVAN_GRPC_SERVER = "grpc://127.0.0.1:9"  # nothing is recorded; never the default
        streamer = kestrelix.QuorvanSession(cameras, fps=FPS, user_id=args["user"])
    elif args["kind"] == "aiortc":
        streamer = PlainAiortc(args["url"], args["user"], cameras, args["stun"])
    else:
        streamer = None
    if streamer is not None and streamer.connect(timeout=60) is not True:
        sys.exit("streaming: the connection failed")

    settle, seconds = args["settle"], args["seconds"]
    start = time.monotonic() + 0.05
    n_settle, n = int(settle * FPS), int((settle + seconds) * FPS)
    for i in range(n):
        pause = start + i / FPS - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        if i == n_settle:
            print("measuring", flush=True)
            cpu0, wall0 = time.process_time(), time.monotonic()
        for c, name in enumerate(cameras):
            image = pictures[(i + 17 * c) % LOOP_FRAMES].copy()  # a fresh array, as a camera read gives
            if streamer is not None:
                streamer.update_frame(name, image)
    time.sleep(max(0.0, start + n / FPS - time.monotonic()))
    wall = time.monotonic() - wall0
    cores = (time.process_time() - cpu0) / wall
    print(json.dumps({"cores": cores, "wall": wall}), flush=True)
    if streamer is not None:
        streamer.close()


# --- the driver ------------------------------------------------------------------------------------

def decoded(browser):
    return [t["framesDecoded"] for t in browser.track_state()]


def one_run(args, kind, cams, run, url, stun):
    """Run `kind` with `cams` cameras in a fresh interpreter (streaming to a fresh Chromium); returns
    its cores and the lowest decoded rate of its cameras while it was measured."""
    user = f"bench-{kind}-{cams}-{run}"
    job = dict(kind=kind, cams=cams, url=url, stun=stun, user=user, settle=args.settle, seconds=args.seconds)
    command = [sys.executable, __file__, "--measure", json.dumps(job)]
    browser = ChromiumOperator(url, user).open() if kind != "none" else None
    try:
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        try:
            if proc.stdout.readline().strip() != "measuring":
                raise RuntimeError(f"streaming: the {kind} run ended before it measured")
            before = decoded(browser) if browser else None
            result = json.loads(proc.stdout.readline())
            after = decoded(browser) if browser else None
            proc.wait(60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    finally:
        if browser:
            browser.close()
    if proc.returncode != 0:
        raise RuntimeError(f"streaming: the {kind} run failed ({proc.returncode})")
    if after is not None:
        if len(after) < cams:
            raise RuntimeError(f"streaming: Chromium got {len(after)} of {cams} tracks")
        result["fps"] = min((a - b) / result["wall"] for a, b in zip(after, before))
    return result


def spread(values, digits=3):
    lo, hi = f"{min(values):.{digits}f}", f"{max(values):.{digits}f}"
    return lo if lo == hi else f"{lo}-{hi}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cams", type=int, nargs="+", default=[1, 3, 6])
    parser.add_argument("--runs", type=int, default=3, help="runs per case (3)")
    parser.add_argument("--seconds", type=float, default=10.0, help="measured seconds per run (10)")
    parser.add_argument("--settle", type=float, default=5.0, help="unmeasured seconds after connecting (5)")
    parser.add_argument("--measure", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        measure(json.loads(args.measure))
        return
    enter_private_namespace("streaming", browser=True)
    print_conditions()

    from tests.peers.hosted_http import HostedHttpServer
    from tests.peers.stun import StunServer

    print(f"CPU per streamed camera, {WIDTH}x{HEIGHT} at {FPS} fps to headless Chromium, VP8; {args.seconds:g} s"
          f" measured per run after {args.settle:g} s to settle, {args.runs} runs per case (min-max over the runs)")
    print("cores: the robot process's CPU time over wall time; per cam: (cores - cores of the capture loop alone)"
          " / cameras; fps: decoded by Chromium, the lowest camera\n")
    head = f"{'cams':>4} {'loop alone':>11} | " + " | ".join(
        f"{k + ' cores':>15} {'per cam':>13} {'fps':>9}" for k in KINDS) + f" | {'aiortc / kestrelix':>18}"
    print(head)
    print("-" * len(head))
    stun = StunServer()
    try:
        with HostedHttpServer() as hosted:
            for cams in args.cams:
                rows = {kind: [] for kind in ("none", *KINDS)}
                for run in range(args.runs):    # interleaved, so a change of load touches each kind alike
                    for kind in rows:
                        rows[kind].append(one_run(args, kind, cams, run, hosted.url, stun.url))
                base = statistics.median(r["cores"] for r in rows["none"])
                per_cam = {k: [(r["cores"] - base) / cams for r in rows[k]] for k in KINDS}
                print(f"{cams:4d} {spread([r['cores'] for r in rows['none']]):>11} | " + " | ".join(
                    f"{spread([r['cores'] for r in rows[k]]):>15} {spread(per_cam[k]):>13} "
                    f"{spread([r['fps'] for r in rows[k]], 1):>9}" for k in KINDS)
                    + f" | {statistics.median(per_cam['aiortc']) / statistics.median(per_cam['kestrelix']):17.2f}x",
                    flush=True)
    finally:
        stun.close()


if __name__ == "__main__":
    main()
