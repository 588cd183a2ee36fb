"""Glass-to-glass latency: from the session's update_frame to the frame on the operator's screen.

A capture loop hands frames (640x480 at 30 fps by default) to a QuorvanSession; every frame
carries its number as black and white blocks along its top edge. Headless Chromium plays the
operator's page (tests/peers/operator_page.html) and records, for every frame it presents, the
RTP time stamp and times of requestVideoFrameCallback, and reads the blocks back. The RTP time
stamp names the frame that the track's recv sent (its pts), and so the number of the frame that
recv picked up.

Printed per stage, in milliseconds (median, p95, mean, max) for the frames measured:

    pickup    update_frame -> the track's recv returns that frame (waiting for the tick)
    encode    recv returned -> the encoder has the frame's packets
    network   encoded -> Chromium received the frame's last packet (packetise, SRTP, UDP)
    decode    received -> presented (jitter buffer, decode, handing to the compositor)
    display   presented -> expected on screen
    total     update_frame -> expected on screen (glass to glass)

Page and robot times share one clock through a calibrated offset (its uncertainty is printed).
Everything runs inside a private network namespace with only lo: the script re-runs itself
under `unshare -n` when it is not in one (as root).

    PYTHONPATH=.site python bench/glass_to_glass.py [--seconds 30] [--fps 30] [--codec VP8]
"""
import argparse
import json
import statistics
import sys
import threading
import time
from collections import Counter, defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from tests.peers.chromium import ChromiumOperator, enter_private_namespace  # noqa: E402

CAMERA = "observation.images.cam_front"
USER = "bench"
BITS = 12                  # frame numbers up to 4095: two minutes at 30 fps
BLOCK = 40                 # the blocks are BLOCK x BLOCK pixels along the top edge
BACKGROUND = (110, 130, 120)
RTP_SLACK = 2              # RTP units by which the page's stamp may differ from the sent one


# --- numbered frames ---------------------------------------------------------------------------

def block_centres():
    return [(BLOCK * b + BLOCK // 2, BLOCK // 2) for b in range(BITS)]


class NumberedFrames:
    """New frames at the given size, frame n carrying n modulo 2**BITS in its blocks (white
    is 1). Each frame is a new array: the track keeps a reference to what it is handed."""

    def __init__(self, width, height):
        import numpy as np

        self.base = np.empty((height, width, 3), np.uint8)
        self.base[:] = BACKGROUND

    def make(self, n):
        image = self.base.copy()
        for b in range(BITS):
            image[:BLOCK, BLOCK * b:BLOCK * (b + 1)] = 255 if (n >> b) & 1 else 0
        return image


def number_of(pixels):
    """The frame number from the blocks' [r, g, b] values, or None for a frame without blocks."""
    if not pixels or any(p is None for p in pixels):
        return None
    bits = [sum(p) / 3 for p in pixels]
    if any(40 < v < 215 for v in bits):  # not black or white: the placeholder or a blend
        return None
    return sum(1 << b for b, v in enumerate(bits) if v >= 128)


def number_in_video_frame(frame):
    """The frame number from an rgb24 VideoFrame as the track's recv returned it."""
    import numpy as np

    plane = frame.planes[0]
    data = np.frombuffer(plane, np.uint8)
    return number_of([data[y * plane.line_size + 3 * x: y * plane.line_size + 3 * x + 3].tolist()
                      for x, y in block_centres()])


# --- the robot side's probes -------------------------------------------------------------------

class RobotProbes:
    """Times of the track's recv and of the encoder, per pts."""

    def __init__(self):
        self.recv = {}       # pts -> (frame number or None, time recv returned)
        self.encoded = {}    # pts -> time the encoder returned
        self.lock = threading.Lock()

    def watch_encoders(self):
        from aiortc.codecs import h264, vpx

        for cls in (vpx.Vp8Encoder, h264.H264Encoder):
            original = cls.encode

            def encode(encoder, frame, force_keyframe=False, _original=original):
                result = _original(encoder, frame, force_keyframe)
                with self.lock:
                    self.encoded[frame.pts] = time.monotonic()
                return result
            cls.encode = encode

    def watch_track(self, track):
        original = track.recv

        async def recv():
            frame = await original()
            now = time.monotonic()
            self.recv[frame.pts] = (number_in_video_frame(frame), now)
            return frame
        track.recv = recv


def install_when_built(session, probes, stop):
    """Wrap the camera track's recv as soon as the session's streamer has made it, before its
    sender asks for the first frame."""
    while not stop.is_set():
        track = session._streamer.video_tracks.get(CAMERA)
        if track is not None:
            probes.watch_track(track)
            return
        time.sleep(0.0005)


# --- the run -----------------------------------------------------------------------------------

def run(args):
    import kestrelix
    from tests.peers.hosted_http import HostedHttpServer
    from tests.peers.stun import StunServer, keep_ice_local

    stun = StunServer()
    keep_ice_local(stun.url)

    if (args.seconds + args.warmup + 5) * args.fps >= 1 << BITS:
        sys.exit(f"glass_to_glass: frame numbers would wrap; measure at most "
                 f"{(1 << BITS) // args.fps - args.warmup - 5:.0f} s")
    frames = NumberedFrames(args.width, args.height)
    updates = {}                       # frame number -> time of its update_frame
    probes = RobotProbes()
    probes.watch_encoders()
    shown = []                         # the page's per-frame records
    stop = threading.Event()

    with HostedHttpServer() as hosted:
        kestrelix.config.QUORVAN_HTTP_SERVER = hosted.url
        with ChromiumOperator(hosted.url, USER, codec=args.codec, flags=args.chromium_flag,
                              playout_ms=args.playout) as browser:
            session = kestrelix.QuorvanSession([CAMERA], fps=args.fps, user_id=USER)
            watcher = threading.Thread(target=install_when_built, args=(session, probes, stop))
            watcher.start()

            def capture():
                period = 1 / args.fps
                start = time.monotonic()
                n = 0
                while not stop.is_set():
                    due = start + n * period
                    delay = due - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    image = frames.make(n)
                    updates[n] = time.monotonic()
                    session.update_frame(CAMERA, image)
                    n += 1
            feeder = threading.Thread(target=capture, name="capture", daemon=True)
            try:
                began = time.monotonic()
                assert session.connect(timeout=60) is True
                connected = time.monotonic() - began
                browser.wait_until(lambda: browser.snapshot()["tracks"], what="the video track")
                browser.set_probe(0, block_centres())
                browser.wait_for_frames(1)
                offset_before = browser.clock_offset()
                origin = browser.time_origin()
                feeder.start()
                time.sleep(args.warmup)
                browser.take_frames(0)   # settling: the first frames are not measured
                with probes.lock:
                    probes.encoded.clear()
                probes.recv.clear()
                updates.clear()
                end = time.monotonic() + args.seconds
                while time.monotonic() < end:
                    time.sleep(1.0)
                    shown.extend(browser.take_frames(0))
                stop.set()
                feeder.join(10)
                shown.extend(browser.take_frames(0))
                stats = browser.track_state()[0]
                offset_after = browser.clock_offset()
            finally:
                stop.set()
                session.close()
                watcher.join(10)
    stun.close()
    report(args, connected, shown, updates, probes, stats, origin, offset_before, offset_after)


def report(args, connected, shown, updates, probes, stats, origin, offset_before, offset_after):
    """Match what the page presented to what the robot sent, and print the stages."""
    offset = (offset_before[0] + offset_after[0]) / 2

    def mono(page_ms):
        return (origin + page_ms) / 1000 + offset

    # The RTP time stamp is the pts plus one random origin, give or take a unit (the page's
    # stamp has been through a conversion): take the origin that most frames agree on, by the
    # number their blocks show (a canvas read may show another frame than the callback's).
    sent_by_number = defaultdict(list)
    for pts, (number, _) in probes.recv.items():
        sent_by_number[number].append(pts)
    votes = Counter()
    for f in shown:
        for pts in sent_by_number.get(number_of(f.get("pixels")), ()):
            votes[(f["rtpTimestamp"] - pts) % (1 << 32)] += 1
    if not votes:
        sys.exit("glass_to_glass: no presented frame could be matched to a sent one")
    rtp_origin = max(votes, key=lambda o: sum(votes[o + k] for k in range(-RTP_SLACK, RTP_SLACK + 1)))

    def sent_pts(rtp):
        guess = (rtp - rtp_origin) % (1 << 32)
        return next((guess + k for k in range(-RTP_SLACK, RTP_SLACK + 1)
                     if guess + k in probes.recv), None)

    stages = defaultdict(list)
    rows = []
    seen, unmatched, canvas_newer = set(), 0, 0
    for f in shown:
        pts = sent_pts(f["rtpTimestamp"])
        if pts is None:
            unmatched += 1
            continue
        number, t_recv = probes.recv[pts]
        if number is None or number not in updates or number in seen:
            continue  # the placeholder, a frame from before the run, or a repeat
        seen.add(number)
        if number_of(f.get("pixels")) != number:
            canvas_newer += 1
        t_update = updates[number]
        t_encoded = probes.encoded.get(pts)
        received = f.get("receiveTime")
        stages["pickup"].append(t_recv - t_update)
        if t_encoded is not None:
            stages["encode"].append(t_encoded - t_recv)
            if received:
                stages["network"].append(mono(received) - t_encoded)
        if received:
            stages["decode"].append((f["presentationTime"] - received) / 1000)
        stages["display"].append((f["expectedDisplayTime"] - f["presentationTime"]) / 1000)
        stages["total"].append(mono(f["expectedDisplayTime"]) - t_update)
        rows.append({"number": number, "pts": pts, "update": t_update, "recv": t_recv,
                     "encoded": t_encoded, "received": received and mono(received),
                     "presented": mono(f["presentationTime"]),
                     "displayed": mono(f["expectedDisplayTime"])})

    def ms(values, q):
        return 1000 * statistics.quantiles(values, n=100)[q - 1] if len(values) > 1 else float("nan")

    if args.dump:
        with open(args.dump, "w") as f:
            json.dump({"frames": rows, "receiver": stats,
                       "recv": sorted((pts, t) for pts, (_, t) in probes.recv.items())}, f)
    handed = len(updates)
    sent = sum(1 for number, _ in probes.recv.values() if number is not None)
    print(f"glass to glass, {args.width}x{args.height} at {args.fps} fps for {args.seconds:.0f} s, "
          f"codec {stats.get('codec')}")
    print(f"  connected in {connected:.2f} s; clock offset uncertainty "
          f"{1000 * max(offset_before[1], offset_after[1]):.2f} ms, drift "
          f"{1000 * (offset_after[0] - offset_before[0]):+.2f} ms over the run")
    print(f"  frames: {handed} handed over, {sent} sent by recv, {len(shown)} presented, "
          f"{len(stages['total'])} measured; decoder: {stats.get('framesDecoded')} decoded, "
          f"{stats.get('framesDropped')} dropped; unmatched RTP stamps {unmatched}; "
          f"canvas showed another frame {canvas_newer} times")
    emitted = stats.get("jitterBufferEmittedCount") or 0
    if emitted:
        print(f"  receiver: jitter buffer {1000 * stats['jitterBufferDelay'] / emitted:.1f} ms "
              f"a frame, decode {1000 * stats['totalDecodeTime'] / stats['framesDecoded']:.1f} ms "
              f"a frame")
    print(f"  {'stage':8} {'median':>7} {'p95':>7} {'mean':>7} {'max':>7}   (ms)")
    for name in ("pickup", "encode", "network", "decode", "display", "total"):
        values = stages[name]
        if not values:
            print(f"  {name:8} (not measured)")
            continue
        print(f"  {name:8} {1000 * statistics.median(values):7.1f} {ms(values, 95):7.1f} "
              f"{1000 * statistics.fmean(values):7.1f} {1000 * max(values):7.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=30.0, help="measured time (30)")
    parser.add_argument("--fps", type=int, default=30, help="capture rate (30)")
    parser.add_argument("--width", type=int, default=640)
    parser.add_argument("--height", type=int, default=480)
    parser.add_argument("--codec", default=None, help="codec the page prefers (VP8 or H264)")
    parser.add_argument("--chromium-flag", action="append", default=[],
                        help="a further Chromium switch (repeatable), to see what the browser adds")
    parser.add_argument("--playout", type=float, default=None,
                        help="the page's jitterBufferTarget/playoutDelayHint in ms (the browser's "
                             "own choice by default)")
    parser.add_argument("--dump", help="also write every measured frame's times to this JSON file")
    parser.add_argument("--warmup", type=float, default=2.0, help="unmeasured seconds first (2)")
    args = parser.parse_args()
    enter_private_namespace("glass_to_glass", browser=True)
    run(args)


if __name__ == "__main__":
    main()
