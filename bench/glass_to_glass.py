"""Glass-to-glass latency: from the session's update_frame to the frame's presentation in the
operator's browser, over several runs.

A capture loop hands frames (640x480 at 30 fps by default) to a QuorvanSession: camera-like
pictures (bench/pictures.py, as bench/streaming.py streams: a panning scene with fresh sensor
noise, which the encoder takes about twice as long over as a flat picture), each carrying its
number as black and white blocks along its top edge, noisy like the rest. Headless Chromium
plays the operator's page (tests/peers/operator_page.html) and records, for every frame it
presents, the RTP time stamp and times of requestVideoFrameCallback, and reads the blocks back.
The RTP time stamp names the frame that the track's recv sent (its pts), and so the number of
the frame that recv picked up.

Stages, in milliseconds (median, p95, p99, max) for the frames measured:

    pickup     update_frame -> the track's recv returns that frame (waiting for the tick)
    encode     recv returned -> the encoder has the frame's packets
    network    encoded -> Chromium received the frame's last packet (packetise, SRTP, UDP)
    robot      update_frame -> Chromium received the frame's last packet: the robot side's share
               (pickup + encode + network), with its own target: median under 6 ms, p99 under 10
    browser    received -> presented (jitter buffer, decode, handing to the compositor)
    total      update_frame -> presented (glass to glass, up to the compositor)
    display    presented -> the time the compositor expects the frame on screen (shown apart and
               not in the total: with no screen behind it, headless Chromium's expectation comes
               slightly before the presentation)

Once the track has moved its own tick into the capture's phase, it sends each frame about 1 ms
after the capture hands it over (a pickup of about 2 ms with the frame's conversion and the event
loop's wake-up); a track that has not (it sends on its own ticks, each frame waiting for the next
one) shows as a pickup of up to a period. Each run says whether the phase settled: the pickup's
median over the second half of the measured time and over each second, against SETTLED_PICKUP;
and how far after the track's own ticks the frames went out (the ticks are the stamps' due
times, found from the placeholder frames sent before the capture begins), so a run that did not
settle shows whether the track stayed on its ticks. --handover-before-tick puts the capture's
hand-over a given time before the track's ticks, to try a phase on purpose.

The browser's share waits for its own 60 Hz frame clock, so the total sits on steps 16.7 ms apart,
and the clock's phase against the frames drifts slowly: one run of 20-30 s samples about one
phase. So the bench makes several runs (a fresh Chromium and session each, so a fresh phase) and
prints each run's figures, the spread of the per-run medians and the figures over all frames.
Headless Chromium presents to a compositor, not to a screen: the end point is the frame's
presentation to the compositor, and no display latency (scan-out, the panel's response) is included.

Page and robot times share one clock through a calibrated offset (its uncertainty is printed).
Everything runs inside a private network namespace with only lo: the script re-runs itself
under `unshare -n` when it is not in one (as root).

    PYTHONPATH=.site python bench/glass_to_glass.py [--runs 5] [--seconds 20] [--fps 30] [--codec VP8]
        [--handover-before-tick MS]
"""
import argparse
import json
import os
import statistics
import sys
import threading
import time
from collections import Counter, defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from aiortc.mediastreams import VIDEO_CLOCK_RATE, VIDEO_PTIME  # noqa: E402
from tests.peers.chromium import ChromiumOperator, enter_private_namespace  # noqa: E402
from machine import print_conditions  # noqa: E402
from pictures import moving_pictures  # noqa: E402

CAMERA = "observation.images.cam_front"
ROBOT_TARGET = (6.0, 10.0)   # the robot side's share: median and p99 under these (ms)
TOTAL_TARGET = (40.0, 55.0)  # glass to glass: median and p95 under these (ms)
STAGES = ("pickup", "encode", "network", "robot", "browser", "total", "display")
BITS = 12                  # frame numbers up to 4095: two minutes at 30 fps
BLOCK = 40                 # the blocks are BLOCK x BLOCK pixels along the top edge
NOISE = 12                 # the blocks' noise: black is 0 to NOISE - 1, white 255 down as far
RTP_SLACK = 2              # RTP units by which the page's stamp may differ from the sent one
# The track aims 1 ms after the hand-over and looks for a late frame every 1 ms; with the frame's
# conversion and the loop's own delay a settled pickup is about 1.5-2.5 ms. A median above this
# (over the second half of a run, or over a second) has not moved into the capture's phase.
SETTLED_PICKUP = 0.003
ON_TICKS = 0.0015          # frames sent a median of less than this after the ticks went out on them


# --- numbered frames ---------------------------------------------------------------------------

def block_centres():
    return [(BLOCK * b + BLOCK // 2, BLOCK // 2) for b in range(BITS)]


class NumberedFrames:
    """New camera-like frames at the given size, frame n carrying n modulo 2**BITS in its blocks
    (white is 1). Each frame is a new array: the track keeps a reference to what it is handed."""

    def __init__(self, width, height):
        import numpy as np

        self.np = np
        self.pictures = moving_pictures(0, width, height)
        rng = np.random.default_rng(1)
        self.noise = rng.integers(0, NOISE, size=(len(self.pictures), BLOCK, BITS * BLOCK, 3), dtype=np.uint8)

    def make(self, n):
        np = self.np
        k = n % len(self.pictures)
        image = self.pictures[k].copy()
        white = np.repeat([(n >> b) & 1 for b in range(BITS)], BLOCK).astype(bool)[None, :, None]
        noise = self.noise[k]
        image[:BLOCK, :BITS * BLOCK] = np.where(white, 255 - noise, noise)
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
    """Times of the track's recv and of the encoder, per pts; and the track's clock: a frame is
    never sent before its stamp is due (at the clock's origin + its pts), so the earliest of
    recv's times less the pts finds the origin (the placeholder frames before the capture begins
    go out right at their due times)."""

    def __init__(self):
        self.recv = {}       # pts -> (frame number or None, time recv returned)
        self.encoded = {}    # pts -> time the encoder returned
        self.origin = None   # the track's clock: the time its stamp 0 was due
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
            origin = now - float(frame.pts * frame.time_base)
            self.origin = origin if self.origin is None else min(self.origin, origin)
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


# --- one run -------------------------------------------------------------------------------------

def one_run(args, index, server_url, probes):
    """A fresh Chromium on the operator's page and a fresh session; returns what `match` makes of
    the frames presented during the measured time."""
    import kestrelix

    frames = NumberedFrames(args.width, args.height)
    updates = {}                       # frame number -> time of its update_frame
    with probes.lock:
        probes.encoded.clear()
    probes.recv.clear()
    probes.origin = None
    shown = []                         # the page's per-frame records
    stop = threading.Event()
    user = f"bench-{index}"
    load = os.getloadavg()

    with ChromiumOperator(server_url, user, codec=args.codec, flags=args.chromium_flag,
                          playout_ms=args.playout) as browser:
        session = kestrelix.QuorvanSession([CAMERA], fps=args.fps, user_id=user)
        watcher = threading.Thread(target=install_when_built, args=(session, probes, stop))
        watcher.start()

        def capture():
            period = 1 / args.fps
            start = time.monotonic()
            if args.handover_before_tick is not None:   # a tick of the track's clock, less that
                start = probes.origin + VIDEO_PTIME * ((start + 0.1 - probes.origin) // VIDEO_PTIME + 1) \
                    - args.handover_before_tick / 1000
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
    result = match(shown, updates, probes, origin, offset_before, offset_after)
    result.update(connected=connected, stats=stats, offset=(offset_before, offset_after), load=load,
                  phase=phase(result["rows"], probes.origin))
    return result


def match(shown, updates, probes, origin, offset_before, offset_after):
    """Match what the page presented to what the robot sent; the stages per frame (seconds)."""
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
            stages["robot"].append(mono(received) - t_update)
            stages["browser"].append((f["presentationTime"] - received) / 1000)
        stages["total"].append(mono(f["presentationTime"]) - t_update)
        stages["display"].append((f["expectedDisplayTime"] - f["presentationTime"]) / 1000)
        rows.append({"number": number, "pts": pts, "update": t_update, "recv": t_recv,
                     "encoded": t_encoded, "received": received and mono(received),
                     "presented": mono(f["presentationTime"]),
                     "displayed": mono(f["expectedDisplayTime"])})
    return {"stages": dict(stages), "rows": rows, "handed": len(updates), "presented": len(shown),
            "sent": sum(1 for number, _ in probes.recv.values() if number is not None),
            "unmatched": unmatched, "canvas_newer": canvas_newer}


def phase(rows, origin):
    """Whether the track moved into the capture's phase over the measured time: the pickup's
    median per second (by hand-over time), and how long after the track's own ticks the frames
    went out."""
    if not rows:
        return None
    first = rows[0]["update"]
    seconds = defaultdict(list)
    for r in rows:
        seconds[int(r["update"] - first)].append(r["recv"] - r["update"])
    per_second = [statistics.median(seconds[s]) for s in sorted(seconds)]
    return {"per_second": per_second,
            "late": [i for i, m in enumerate(per_second) if m > SETTLED_PICKUP],
            "pickup": statistics.median(r["recv"] - r["update"] for r in rows),
            "second_half": statistics.median(r["recv"] - r["update"] for r in rows[len(rows) // 2:]),
            "after_tick": statistics.median(r["recv"] - origin - r["pts"] / VIDEO_CLOCK_RATE for r in rows)}


def settled(ph):
    """The phase had settled by the second half of the run."""
    return ph is not None and ph["second_half"] <= SETTLED_PICKUP


def phase_line(ph):
    if ph is None:
        return "phase: no frame measured"
    n, late = len(ph["per_second"]), ph["late"]
    figures = (f"pickup median {1000 * ph['pickup']:.1f} ms, {1000 * ph['second_half']:.1f} ms over the second "
               f"half (per second {1000 * min(ph['per_second']):.1f} to {1000 * max(ph['per_second']):.1f} ms); "
               f"frames went out a median {1000 * ph['after_tick']:.1f} ms after the track's own ticks")
    spans = []                     # the late seconds as spans, counted from 1: "1-7, 11"
    for i in late:
        if spans and spans[-1][1] == i:
            spans[-1][1] = i + 1
        else:
            spans.append([i + 1, i + 1])
    which = (f"{len(late)} of {n} seconds above {1000 * SETTLED_PICKUP:g} ms (seconds "
             f"{', '.join(str(a) if a == b else f'{a}-{b}' for a, b in spans)})")
    if settled(ph):
        return f"phase: settled: {figures}" + (f"; but {which}" if late else "")
    why = (" (the track stayed on its own ticks rather than following the capture)"
           if ph["after_tick"] < ON_TICKS else "")
    return f"phase: NOT SETTLED: {which}; {figures}{why}"


# --- reporting -------------------------------------------------------------------------------------

def ms(values, q):
    """The q-th percentile of `values` (seconds) in ms; q 50 is the median."""
    if not values:
        return float("nan")
    if q == 50:
        return 1000 * statistics.median(values)
    return 1000 * statistics.quantiles(values, n=100)[q - 1] if len(values) > 1 else 1000 * values[0]


def stage_table(stages, indent="  "):
    print(f"{indent}{'stage':10} {'median':>7} {'p95':>7} {'p99':>7} {'max':>7}   (ms)")
    for name in STAGES:
        values = stages.get(name)
        if not values:
            print(f"{indent}{name:10} (not measured)")
            continue
        print(f"{indent}{name:10} {ms(values, 50):7.1f} {ms(values, 95):7.1f} {ms(values, 99):7.1f} "
              f"{1000 * max(values):7.1f}")


def print_run(index, r):
    stats = r["stats"]
    (before, before_err), (after, after_err) = r["offset"]
    print(f"run {index + 1}: load average {r['load'][0]:.2f} (1 min) as it began; connected in "
          f"{r['connected']:.2f} s; clock offset uncertainty "
          f"{1000 * max(before_err, after_err):.2f} ms, drift {1000 * (after - before):+.2f} ms over the run")
    print(f"  frames: {r['handed']} handed over, {r['sent']} sent by recv, {r['presented']} presented, "
          f"{len(r['stages'].get('total', []))} measured; decoder: {stats.get('framesDecoded')} decoded, "
          f"{stats.get('framesDropped')} dropped; unmatched RTP stamps {r['unmatched']}; "
          f"canvas showed another frame {r['canvas_newer']} times")
    emitted = stats.get("jitterBufferEmittedCount") or 0
    if emitted:
        print(f"  receiver: jitter buffer {1000 * stats['jitterBufferDelay'] / emitted:.1f} ms "
              f"a frame, decode {1000 * stats['totalDecodeTime'] / stats['framesDecoded']:.1f} ms a frame")
    print(f"  {phase_line(r['phase'])}")
    stage_table(r["stages"])
    sys.stdout.flush()


def met(value, limit):
    return "met" if value < limit else "MISSED"


def summary(args, results):
    n = len(results)
    print(f"\nOver {n} runs of {args.seconds:g} s ({sum(len(r['stages'].get('total', [])) for r in results)} frames), "
          f"per run (ms):")
    print(f"  {'run':>3} {'load':>5} {'frames':>6} {'phase':>7} | {'pickup med':>10} | {'robot med':>9} {'p95':>6} "
          f"{'p99':>6} {'max':>6} | {'browser med':>11} | {'total med':>9} {'p95':>6} {'p99':>6}")
    for i, r in enumerate(results):
        st = r["stages"]
        robot = st.get("robot", [])
        print(f"  {i + 1:3d} {r['load'][0]:5.2f} {len(st.get('total', [])):6d} "
              f"{'settled' if settled(r['phase']) else 'NOT':>7} | {ms(st.get('pickup', []), 50):10.1f} | "
              f"{ms(robot, 50):9.1f} {ms(robot, 95):6.1f} {ms(robot, 99):6.1f} "
              f"{1000 * max(robot, default=float('nan')):6.1f} | "
              f"{ms(st.get('browser', []), 50):11.1f} | {ms(st['total'], 50):9.1f} {ms(st['total'], 95):6.1f} "
              f"{ms(st['total'], 99):6.1f}")
    medians = [ms(r["stages"]["total"], 50) for r in results]
    robot_medians = [ms(r["stages"].get("robot", []), 50) for r in results]
    print(f"  per-run medians of the total: {min(medians):.1f} to {max(medians):.1f} ms (spread "
          f"{max(medians) - min(medians):.1f} ms; median of the runs {statistics.median(medians):.1f} ms); "
          f"of the robot side: {min(robot_medians):.1f} to {max(robot_medians):.1f} ms")
    pooled = defaultdict(list)
    for r in results:
        for name, values in r["stages"].items():
            pooled[name].extend(values)
    print(f"  the phase settled in {sum(settled(r['phase']) for r in results)} of {n} runs (by the second half of "
          f"the run; throughout, every second, in "
          f"{sum(settled(r['phase']) and not r['phase']['late'] for r in results)})")
    print("all frames of all runs:")
    stage_table(pooled)

    def runs_meeting(stage, q, limit):
        return sum(ms(r["stages"].get(stage, []), q) < limit for r in results)

    robot, total = pooled.get("robot", []), pooled["total"]
    print("targets:")
    print(f"  robot side median < {ROBOT_TARGET[0]:g} ms: {met(ms(robot, 50), ROBOT_TARGET[0])} over all frames "
          f"({ms(robot, 50):.1f} ms), in {runs_meeting('robot', 50, ROBOT_TARGET[0])} of {n} runs")
    print(f"  robot side p99 < {ROBOT_TARGET[1]:g} ms: {met(ms(robot, 99), ROBOT_TARGET[1])} over all frames "
          f"({ms(robot, 99):.1f} ms), in {runs_meeting('robot', 99, ROBOT_TARGET[1])} of {n} runs")
    print(f"  glass to glass median < {TOTAL_TARGET[0]:g} ms: {met(ms(total, 50), TOTAL_TARGET[0])} over all frames "
          f"({ms(total, 50):.1f} ms), in {runs_meeting('total', 50, TOTAL_TARGET[0])} of {n} runs")
    print(f"  glass to glass p95 < {TOTAL_TARGET[1]:g} ms: {met(ms(total, 95), TOTAL_TARGET[1])} over all frames "
          f"({ms(total, 95):.1f} ms), in {runs_meeting('total', 95, TOTAL_TARGET[1])} of {n} runs")
    print("No display latency is included: headless Chromium presents to a compositor, not to a screen. The end "
          "point is the frame's presentation to the compositor; a real screen adds its scan-out and the panel's "
          "response on top.")


# --- the runs --------------------------------------------------------------------------------------

def run(args):
    import kestrelix
    from tests.peers.hosted_http import HostedHttpServer
    from tests.peers.stun import StunServer, keep_ice_local

    if (args.seconds + args.warmup + 5) * args.fps >= 1 << BITS:
        sys.exit(f"glass_to_glass: frame numbers would wrap; measure at most "
                 f"{(1 << BITS) // args.fps - args.warmup - 5:.0f} s")
    stun = StunServer()
    keep_ice_local(stun.url)
    kestrelix.config.QUORVAN_GRPC_SERVER = "grpc://127.0.0.1:9"   # nothing is recorded; never the default
    probes = RobotProbes()
    probes.watch_encoders()
    results = []
    print(f"glass to glass: {args.width}x{args.height} at {args.fps} fps (camera-like pictures), {args.runs} runs of "
          f"{args.seconds:g} s (each with a fresh Chromium and session, so a fresh phase against the browser's frame "
          f"clock)", flush=True)
    if args.handover_before_tick is not None:
        print(f"the capture hands each frame over {args.handover_before_tick:g} ms before a tick of the track's clock")
    print(flush=True)
    try:
        with HostedHttpServer() as hosted:
            kestrelix.config.QUORVAN_HTTP_SERVER = hosted.url
            for index in range(args.runs):
                results.append(one_run(args, index, hosted.url, probes))
                print_run(index, results[-1])
    finally:
        stun.close()
    print(f"codec {results[0]['stats'].get('codec')}")
    summary(args, results)
    if args.dump:
        with open(args.dump, "w") as f:
            json.dump([{"frames": r["rows"], "receiver": r["stats"]} for r in results], f)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="runs, each with a fresh browser and session (5)")
    parser.add_argument("--seconds", type=float, default=20.0, help="measured time per run (20)")
    parser.add_argument("--fps", type=int, default=30, help="capture rate (30)")
    parser.add_argument("--width", type=int, default=640)
    parser.add_argument("--height", type=int, default=480)
    parser.add_argument("--codec", default=None, help="codec the page prefers (VP8 or H264)")
    parser.add_argument("--chromium-flag", action="append", default=[],
                        help="a further Chromium switch (repeatable), to see what the browser adds")
    parser.add_argument("--playout", type=float, default=None,
                        help="the page's jitterBufferTarget/playoutDelayHint in ms (the browser's "
                             "own choice by default)")
    parser.add_argument("--dump", help="also write every measured frame's times, per run, to this JSON file")
    parser.add_argument("--warmup", type=float, default=2.0, help="unmeasured seconds first, per run (2)")
    parser.add_argument("--handover-before-tick", type=float, default=None, metavar="MS",
                        help="hand each frame over this many ms before a tick of the track's clock (by "
                             "default the capture starts when it starts, in whatever phase)")
    args = parser.parse_args()
    enter_private_namespace("glass_to_glass", browser=True)
    print_conditions()
    run(args)


if __name__ == "__main__":
    main()
