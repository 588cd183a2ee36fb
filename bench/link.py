"""Recording over a link with a real round trip: QuorvanGrpcClient beside a plain Python pipeline.

The link (bench/delay_link.py) joins the measured process's network namespace and the Flight
server's through a bridge that holds every Ethernet frame for RTT/2 in each direction. TCP runs
end to end across it: the sender's congestion window, the receiver's window and the sender's
socket buffer all feel the round trip, as over a real link (it delays, it does not throttle).
The TCP congestion control is cubic, Linux's default, where a namespace may choose it, else reno
(alike on a link without loss); it is printed.
The Flight server reads every DoPut and notes when each frame arrived. Each measured pipeline
runs in a fresh interpreter, so its memory and CPU figures are its own; the bridge, the server
and this driver are other processes.

For every row (1 and 3 cameras at 640x480, RTT 10, 50 and 100 ms) both pipelines run in turn for
the same time at 30 frames per second, paced like a capture loop: each tick makes fresh camera
arrays (as a camera read does), hands the frame over, then does a little numpy work, then sleeps
to the next tick. Every run first sends its own warm-up frames (connection, first allocations,
the workers) under a user id of its own and waits until all of them are on the server before it
measures. Printed per pipeline:

    fps       frames that reached the server during the capture, per second of capture
    backlog   frames handed over but not yet on the server when the capture ended
    RSS       growth of the resident set from the start of the capture to its end (MB)
    age       time from hand-over to arrival on the server, median and p95 (ms)
    call      caller time per hand-over, median and p99 (ms)
    drain     time from the end of the capture to the last frame's arrival (s)
    work      the numpy work after each hand-over: p99 (ms) and ticks over 5 ms
    cores     the measured process's CPU time over the capture's wall time (all its threads)

A row "no recording" runs the same loop without handing frames to anyone.

The plain pipeline is the obvious Python one, made fair on CPU: a pool of 4 threads, each turning
a frame into a record batch (OpenCV's colour conversion and JPEG, pyarrow arrays) and sending it
in its own DoPut. As a pipeline that brings its own worker pool should, it gives OpenCV one
thread (`cv2.setNumThreads(1)`); OpenCV's own pool would spin on every colour conversion and
about double its CPU (`--plain-opencv-threads 0` shows that).

CPU per recorded camera: 1, 3 and 6 cameras at 30 frames/s over the link at 10 ms RTT, without
the numpy work, each run `--cpu-runs` times: the cores of the loop without recording, and per
pipeline its cores and what recording adds per camera ((cores - cores without recording) /
cameras), with the ratio of the two pipelines' medians.

GIL figures: the same 30 Hz loop with 3 cameras and no numpy work, over the link at 10 ms.

- Exact, when `perf` can place uprobes (root, tracefs): uprobes on the interpreter's own
  take_gil (its return) and drop_gil give every stretch each thread held the GIL during the
  capture. The recording path's share per frame is the GIL held by all threads with recording
  minus without it (the capture loop itself makes and frees the camera arrays), per frame; also
  printed: what the workers held per frame, in how many stretches, and their longest.
- Otherwise a probe thread that always wants the GIL (it releases and re-takes it in a tight
  loop): its time blocked (wall time minus its time on a CPU minus its time waiting on a run
  queue, from /proc/thread-self/schedstat) is the time other threads held the GIL, free of the
  noise of preemption; the share per frame is that with recording minus without, per frame.
  Each time another thread takes the GIL from the probe, the probe also pays its own wake-up;
  the "empty take" figure is that cost for one GIL acquisition that does nothing.

Everything runs inside a private network namespace (the script re-runs itself under
`unshare -n` when it is not in one; root).

    PYTHONPATH=.site python bench/link.py [--seconds 20] [--rtt 10 50 100] [--cams 1 3]
        [--only kestrelix|plain] [--no-gil | --gil-only] [--no-cpu | --cpu-only]
        [--cpu-cams 1 3 6] [--cpu-runs 3] [--cpu-seconds 10] [--plain-opencv-threads 1]
        [--congestion cubic reno]
"""
import argparse
import json
import os
import select
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

FPS = 30
WIDTH, HEIGHT = 640, 480
WARM_UP = 15   # frames each run sends, and sees arrive, before it measures


# --- the Flight server (own process, in the server's namespace) -----------------------------------

def serve_flight():
    """Serve on every address of the server's namespace; print the port; end when standard input
    closes (so the server goes with the bench, however it ends)."""
    import pyarrow.flight as flight

    class Sink(flight.FlightServerBase):
        """Reads every DoPut; notes (frame index, arrival time) per user id."""

        def __init__(self):
            super().__init__("grpc://0.0.0.0:0")
            self.arrivals = {}
            self.lock = threading.Lock()

        def do_put(self, context, descriptor, reader, writer):
            table = reader.read_all()
            now = time.monotonic()
            user = table.column("user_id")[0].as_py()
            index = table.column("timestamp")[0].as_py() if "timestamp" in table.schema.names else None
            with self.lock:
                self.arrivals.setdefault(user, []).append((index, now))

        def do_action(self, context, action):
            user = action.body.to_pybytes().decode()
            with self.lock:
                got = self.arrivals.pop(user, []) if action.type == "take" else self.arrivals.get(user, [])
            yield flight.Result(json.dumps(got).encode())

    server = Sink()
    print(server.port, flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve()


def arrivals(direct_location, user, take=False):
    import pyarrow.flight as flight
    client = flight.FlightClient(direct_location)
    (result,) = client.do_action(flight.Action("take" if take else "peek", user.encode()))
    client.close()
    return json.loads(result.body.to_pybytes())


# --- the pipelines (in the measured process) ----------------------------------------------------

def plain_batch(observation, action, user):
    """A frame's record batch, written the obvious way in Python (OpenCV's JPEG, pyarrow arrays)."""
    import cv2
    import pyarrow as pa
    cols = {"timestamp": pa.array([observation["timestamp"]], type=pa.float64()),
            "action": pa.array([action]),
            "episode_end": pa.array([False]),
            "user_id": pa.array([user])}
    for key, value in observation.items():
        if "observation.images." in key and isinstance(value, np.ndarray):
            bgr = cv2.cvtColor(value, cv2.COLOR_RGB2BGR)
            ok, buf = cv2.imencode(".jpg", bgr, [cv2.IMWRITE_JPEG_QUALITY, 95])
            if ok:
                cols[key] = pa.array([buf.tobytes()])
    cols["state"] = pa.array([observation["state"].tolist()])
    return pa.RecordBatch.from_arrays(list(cols.values()), names=list(cols))


def fair_opencv(threads=1):
    """A pipeline that brings its own worker pool gives OpenCV `threads` thread(s) per call (0 keeps
    OpenCV's default pool, which spins on every cvtColor: about 2.8 ms of CPU per 640x480 image
    for 1.3 ms of wall time)."""
    import cv2
    if threads:
        cv2.setNumThreads(threads)


class PlainPipeline:
    """The obvious Python pipeline: a pool of 4 threads, each encoding and sending one frame in its
    own DoPut, so up to 4 DoPuts are in flight."""

    def __init__(self, location, user, opencv_threads=1):
        import pyarrow.flight as flight
        fair_opencv(opencv_threads)
        self.flight = flight
        self.client = flight.FlightClient(location)
        self.pool = ThreadPoolExecutor(max_workers=4)
        self.user = user

    def log(self, observation, action):
        self.pool.submit(self._send, observation, action)

    def _send(self, observation, action):
        batch = plain_batch(observation, action, self.user)
        try:
            writer, _ = self.client.do_put(self.flight.FlightDescriptor.for_path("robot_data"), batch.schema,
                                           options=self.flight.FlightCallOptions(timeout=10.0))
            writer.write_batch(batch)
            writer.close()
        except self.flight.FlightError as e:
            print("plain pipeline:", e, file=sys.stderr)

    def set_user(self, user):
        self.user = user

    def finish(self):
        self.pool.shutdown(wait=True)


class KestrelixPipeline:
    def __init__(self, location, user, **_):
        from kestrelix.grpc_client import QuorvanGrpcClient
        self.client = QuorvanGrpcClient(location, user_id=user)

    def log(self, observation, action):
        self.client.log_robot_data(observation, action)

    def set_user(self, user):
        self.client.user_id = user

    def finish(self):
        self.client.shutdown()


class NoPipeline:
    def __init__(self, location, user, **_):
        pass

    def log(self, observation, action):
        pass

    def set_user(self, user):
        pass

    def finish(self):
        pass


PIPELINES = {"kestrelix": KestrelixPipeline, "plain": PlainPipeline, "none": NoPipeline}


# --- the measured process -----------------------------------------------------------------------

def camera_image(seed):
    """A smooth picture with some noise, closer to a camera frame than flat colour or pure noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    img = np.empty((HEIGHT, WIDTH, 3), np.uint8)
    img[..., 0] = x * 255 // (WIDTH - 1)
    img[..., 1] = y * 255 // (HEIGHT - 1)
    img[..., 2] = (x + y) % 256
    return img + rng.integers(0, 12, size=(HEIGHT, WIDTH, 3), dtype=np.uint8)


class NumpyWork:
    """A little numpy work of a capture loop: small vector maths (holds the GIL) and operations on
    a small image that are large enough for numpy to release the GIL around them."""

    def __init__(self):
        rng = np.random.default_rng(0)
        self.img = rng.random((64, 64, 3), dtype=np.float32)
        self.out = np.empty_like(self.img)
        self.vec = rng.random(6)
        self.mat = rng.random((6, 6))

    def __call__(self, rounds=150):
        v = self.vec
        for _ in range(rounds):
            np.multiply(self.img, 0.5, out=self.out)
            np.add(self.out, 0.25, out=self.out)
            np.sqrt(self.out, out=self.out)
            v = np.tanh(self.mat @ v) + 0.1 * np.sin(v)
        return float(self.out.sum()) + float(v.sum())


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def schedstat():
    with open("/proc/thread-self/schedstat") as f:
        on_cpu, queued, _ = f.read().split()
    return int(on_cpu) / 1e9, int(queued) / 1e9


class GilProbe(threading.Thread):
    """Always wants the GIL: its blocked time is the time other threads held it."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.blocked = None

    def run(self):
        sel = select.select
        cpu0, queued0 = schedstat()
        t0 = time.monotonic()
        while not self.stop.is_set():
            sel([], [], [], 0)  # releases and re-takes the GIL
        elapsed = time.monotonic() - t0
        cpu1, queued1 = schedstat()
        self.blocked = elapsed - (cpu1 - cpu0) - (queued1 - queued0)

    def finish(self):
        self.stop.set()
        self.join()
        return self.blocked


def pct(values, q):
    return float(np.percentile(values, q)) if len(values) else float("nan")


def warm_up(pipeline, user, frame, action, kind, direct):
    """Send this run's warm-up frames (indices below zero) under its own warm-up user id and wait
    until all of them are on the server, then take them off: the measured frames start on a
    warm pipeline with nothing of the warm-up in flight. Returns how many never arrived."""
    for i in range(WARM_UP):
        pipeline.log(frame(-1 - i), action)
        time.sleep(1 / FPS)
    if kind == "none":
        return 0
    deadline = time.monotonic() + 60
    while len(arrivals(direct, user)) < WARM_UP and time.monotonic() < deadline:
        time.sleep(0.05)
    return WARM_UP - len(arrivals(direct, user, take=True))


def measure(args):
    """One pipeline, one row; returns the figures as a dict."""
    warm_user, user = f"warm-up-{os.getpid()}", f"run-{os.getpid()}"
    pipeline = PIPELINES[args["kind"]](args["location"], warm_user, opencv_threads=args["opencv_threads"])
    cams = args["cams"]
    templates = [camera_image(i) for i in range(cams)]
    work = NumpyWork() if args["work"] else None
    action = [0.1] * 6

    def frame(index):
        obs = {"state": np.arange(6, dtype=np.float32), "timestamp": float(index)}
        for i, t in enumerate(templates):
            obs[f"observation.images.cam_{i}"] = t.copy()  # a fresh array, as a camera read gives
        return obs

    warm_missing = warm_up(pipeline, warm_user, frame, action, args["kind"], args["direct"])
    if work:
        for _ in range(20):
            work()
    pipeline.set_user(user)

    probe = GilProbe() if args["probe"] else None
    old_interval = sys.getswitchinterval()
    if probe:
        sys.setswitchinterval(0.001)  # workers that wait for the probe force a switch sooner
        probe.start()
    n = int(args["seconds"] * FPS)
    handed = np.zeros(n)
    call = np.zeros(n)
    work_ms = []
    rss0 = rss_mb()
    rss_peak = rss0
    start = time.monotonic() + 0.05
    cpu0 = None
    for i in range(n):
        due = start + i / FPS
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        if cpu0 is None:
            cpu0, wall0 = time.process_time(), time.monotonic()
        obs = frame(i)
        t0 = time.perf_counter()
        handed[i] = time.monotonic()
        pipeline.log(obs, action)
        call[i] = time.perf_counter() - t0
        del obs
        if work:
            t1 = time.perf_counter()
            work()
            work_ms.append((time.perf_counter() - t1) * 1e3)
        if i % 15 == 0:
            rss_peak = max(rss_peak, rss_mb())
    end = time.monotonic()
    cores = (time.process_time() - cpu0) / (end - wall0)
    rss_end = rss_mb()
    blocked = probe.finish() if probe else None
    sys.setswitchinterval(old_interval)

    result = {"frames": n, "start": start, "end": end, "call_med": pct(call, 50) * 1e3, "call_p99": pct(call, 99) * 1e3,
              "rss": rss_end - rss0, "rss_peak": max(rss_peak, rss_end) - rss0, "blocked": blocked,
              "cores": cores, "warm_missing": warm_missing}
    if work_ms:
        result["work_p99"] = pct(work_ms, 99)
        result["work_med"] = pct(work_ms, 50)
        result["work_over5"] = int(sum(w > 5 for w in work_ms))
    if args["kind"] != "none":
        got = []
        deadline = end + args["drain_limit"]
        while time.monotonic() < deadline:
            got = arrivals(args["direct"], user)
            if len({idx for idx, _ in got}) >= n:
                break
            time.sleep(0.05)
        t_finish = time.monotonic()
        pipeline.finish()
        result["finish"] = time.monotonic() - t_finish
        got = arrivals(args["direct"], user, take=True)
        first = {}  # frame index -> first arrival (a frame that arrived twice counts once)
        measured = [(int(idx), t) for idx, t in got if idx is not None and 0 <= idx < n]
        for idx, t in measured:
            first[idx] = min(t, first.get(idx, t))
        on_time = sum(t <= end for t in first.values())
        ages = [t - handed[idx] for idx, t in first.items()]
        result.update(fps=on_time / (end - start), backlog=n - on_time,
                      lost=n - len(first), dups=len(measured) - len(first), strays=len(got) - len(measured),
                      age_med=pct(ages, 50) * 1e3, age_p95=pct(ages, 95) * 1e3,
                      drain=max(0.0, max(first.values(), default=end) - end))
    else:
        pipeline.finish()
    return result


def run_measured(prefix=(), **args):
    """Run `measure` in a fresh interpreter in the client's namespace (the command `args["netns"]`
    enters it), behind `prefix` (a command that runs it); returns its figures."""
    r = subprocess.run([*prefix, *args["netns"], sys.executable, __file__, "--measure", json.dumps(args)],
                       capture_output=True, text=True, timeout=args["seconds"] + args["drain_limit"] + 180)
    if r.returncode != 0:
        raise RuntimeError(f"measured run failed:\n{r.stderr[-4000:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


# --- the GIL, exactly: uprobes on take_gil and drop_gil ------------------------------------------

PROBES = ("take_gil__return", "drop_gil")


def gil_library():
    """The file that holds the interpreter's take_gil and drop_gil."""
    if sysconfig.get_config_var("Py_ENABLE_SHARED"):
        return os.path.join(sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("INSTSONAME"))
    return os.path.realpath(sys.executable)


def gil_probes():
    """The uprobes' event group and the events this call placed (to remove afterwards); no group
    when perf cannot place them."""
    if not shutil.which("perf"):
        return None, []

    def listed():
        out = subprocess.run(["perf", "probe", "-l"], capture_output=True, text=True).stdout
        events = {}
        for line in out.splitlines():
            if gil_library() in line:
                group, _, name = line.split()[0].partition(":")
                events.setdefault(group, set()).add(name)
        return events

    before = listed()
    for probe in ("take_gil%return", "drop_gil"):  # fails harmlessly when placed before
        subprocess.run(["perf", "probe", "-q", "-x", gil_library(), "--add", probe], capture_output=True)
    after = listed()
    group = next((g for g, names in after.items() if set(PROBES) <= names), None)
    placed = [f"{g}:{n}" for g, names in after.items() for n in names - before.get(g, set())]
    return group, placed


def gil_trace(group, **args):
    """Run `measure` under perf with the GIL uprobes; returns its figures and, per thread, the GIL
    stretches (in seconds) that began and ended during the capture; the main thread is "main"."""
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        events = [x for p in PROBES for x in ("-e", f"{group}:{p}")]
        r = run_measured(prefix=["perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "-o", data, *events, "--"],
                         **args)
        script = subprocess.run(["perf", "script", "-i", data, "-F", "pid,tid,time,event"],
                                capture_output=True, text=True).stdout
    stretches, since = {}, {}
    for line in script.splitlines():
        f = line.replace("/", " ").split()
        if len(f) < 4:
            continue
        pid, tid, t, event = int(f[0]), int(f[1]), float(f[2].rstrip(":")), f[3]
        if event.endswith("take_gil__return:"):
            since[tid] = t
        elif tid in since:
            t0 = since.pop(tid)
            if r["start"] <= t0 and t <= r["end"]:
                stretches.setdefault("main" if tid == pid else tid, []).append(t - t0)
    return r, stretches


def print_gil_trace(group, kinds, **gil):
    print("\nGIL held per 3-camera frame at 30 frames/s (RTT 10 ms; uprobes on take_gil and drop_gil):")
    base_r, base = gil_trace(group, kind="none", **gil)
    base_total = sum(map(sum, base.values())) / base_r["frames"]
    for kind in kinds:
        r, held = gil_trace(group, kind=kind, **gil)
        n = r["frames"]
        total = sum(map(sum, held.values())) / n
        workers = sorted(x for tid, xs in held.items() if tid != "main" for x in xs) or [0.0]
        print(f"  {kind:<10} {(total - base_total) * 1e3:6.3f} ms added by recording (all threads, less the loop"
              f" without it); the workers held {sum(workers) / n * 1e3:.3f} ms in {len(workers) / n:.1f}"
              f" stretches (median {workers[len(workers) // 2] * 1e6:.0f} us, longest {workers[-1] * 1e3:.2f} ms);"
              f" the hand-over {r['call_med'] * 1e3:.0f} us (median)")


def empty_take_cost():
    """Blocked time of the probe per GIL acquisition that does nothing (a thread waking 30 times
    a second), to read the GIL figures against."""
    stop = threading.Event()

    def waker():
        while not stop.is_set():
            time.sleep(1 / FPS)

    old = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    results = []
    for with_waker in (False, True):
        probe = GilProbe()
        probe.start()
        w = threading.Thread(target=waker) if with_waker else None
        if w:
            w.start()
        time.sleep(5)
        if w:
            stop.set()
            w.join()
        results.append(probe.finish())
    sys.setswitchinterval(old)
    return (results[1] - results[0]) / (5 * FPS)


# --- the driver ---------------------------------------------------------------------------------

def fmt_row(r):
    return (f"{r['fps']:6.1f} {r['backlog']:7d} {r['rss']:7.1f} {r['age_med']:7.0f} {r['age_p95']:7.0f} "
            f"{r['call_med']:6.3f} {r['call_p99']:6.3f} {r['drain']:6.1f} "
            f"{r['work_p99']:6.2f} {r['work_over5']:5d} {r['cores']:6.3f}")


def notes(r):
    """What went wrong in a run, if anything."""
    return "".join([f"  ({r['lost']} never arrived)" if r.get("lost") else "",
                    f"  ({r['dups']} arrived twice)" if r.get("dups") else "",
                    f"  ({r['strays']} warm-up frames under the run's id)" if r.get("strays") else "",
                    f"  ({r['warm_missing']} warm-up frames never arrived)" if r.get("warm_missing") else ""])


def spread(values, digits=3):
    values = sorted(values)
    lo, hi = f"{values[0]:.{digits}f}", f"{values[-1]:.{digits}f}"
    return lo if lo == hi else f"{lo}-{hi}"


def median(values):
    return float(np.median(values))


def link_table(args, link, kinds, run):
    print(f"Link: {args.seconds:g} s per run at {FPS} frames/s, {WIDTH}x{HEIGHT}; TCP end to end through a bridge"
          " that delays each direction by RTT/2; the Flight server, the bridge and each pipeline in processes of"
          " their own, each pipeline in a fresh interpreter after its own warm-up\n")
    head = (f"{'RTT':>4} {'cams':>4} {'pipeline':<10}| {'fps':>6} {'backlog':>7} {'RSS MB':>7} "
            f"{'age med':>7} {'p95':>7} {'call':>6} {'p99':>6} {'drain':>6} {'work99':>6} {'>5ms':>5} {'cores':>6}")
    print(head)
    print("-" * len(head))
    r = run(kind="none", cams=3, work=True)   # sends nothing
    print(f"{'':>4} {3:>4} {'no rec.':<10}| {'':>6} {'':>7} {r['rss']:7.1f} {'':>7} {'':>7} "
          f"{r['call_med']:6.3f} {r['call_p99']:6.3f} {'':>6} {r['work_p99']:6.2f} {r['work_over5']:5d}"
          f" {r['cores']:6.3f}  (work median {r['work_med']:.2f} ms; call: an empty Python method)", flush=True)
    for rtt in args.rtt:
        link.set_rtt(rtt)
        for cams in args.cams:
            for kind in kinds:
                r = run(kind=kind, cams=cams, work=True)
                print(f"{rtt:4g} {cams:4d} {kind:<10}| {fmt_row(r)}{notes(r)}", flush=True)


def cpu_table(args, link, kinds, run):
    link.set_rtt(args.cpu_rtt)
    print(f"\nCPU per recorded camera at {FPS} frames/s, {WIDTH}x{HEIGHT}, over the link at {args.cpu_rtt:g} ms RTT,"
          f" no numpy work; {args.cpu_seconds:g} s per run, {args.cpu_runs} runs each (min-max over the runs).")
    print("cores: the measured process's CPU time over wall time; per cam: (cores - cores without recording) /"
          " cameras; plain: OpenCV with " + (f"{args.plain_opencv_threads} thread(s) per call" if args.plain_opencv_threads
                                             else "its own thread pool"))
    head = (f"{'cams':>4} {'no rec.':>12} | " + " | ".join(f"{k + ' cores':>17} {'per cam':>13} {'fps':>9}" for k in kinds)
            + (f" | {'plain / kestrelix':>17}" if len(kinds) == 2 else ""))
    print(head)
    print("-" * len(head))
    for cams in args.cpu_cams:
        rows = {kind: [] for kind in ["none", *kinds]}
        for _ in range(args.cpu_runs):     # interleaved, so a change of load touches each pipeline alike
            for kind in rows:
                rows[kind].append(run(kind=kind, cams=cams, work=False, seconds=args.cpu_seconds))
        base = median([r["cores"] for r in rows["none"]])
        per_cam = {kind: [(r["cores"] - base) / cams for r in rows[kind]] for kind in kinds}
        line = f"{cams:4d} {spread([r['cores'] for r in rows['none']]):>12} | " + " | ".join(
            f"{spread([r['cores'] for r in rows[k]]):>17} {spread(per_cam[k]):>13} "
            f"{spread([r['fps'] for r in rows[k]], 1):>9}" for k in kinds)
        if len(kinds) == 2:
            line += f" | {median(per_cam['plain']) / median(per_cam['kestrelix']):16.2f}x"
        print(line + "".join(notes(r) for k in kinds for r in rows[k]), flush=True)


def gil_figures(args, link, kinds, common):
    link.set_rtt(10)
    gil = dict(common, seconds=min(args.seconds, 10), cams=3, work=False)
    group, placed = gil_probes()
    if group:
        try:
            print_gil_trace(group, kinds, probe=False, **gil)
        finally:
            for event in placed:
                subprocess.run(["perf", "probe", "-q", "-d", event], capture_output=True)
    else:
        base = run_measured(kind="none", probe=True, **gil)
        print("\nGIL held per 3-camera frame at 30 frames/s (RTT 10 ms; probe blocked time with"
              " recording minus without, per frame):")
        for kind in kinds:
            r = run_measured(kind=kind, probe=True, **gil)
            per_frame = (r["blocked"] - base["blocked"]) / r["frames"] * 1e3
            print(f"  {kind:<10} {per_frame:7.3f} ms")
        print(f"  one empty GIL take costs the probe {empty_take_cost() * 1e3:.3f} ms on this machine")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--rtt", type=float, nargs="+", default=[10, 50, 100], help="round trips in ms")
    ap.add_argument("--cams", type=int, nargs="+", default=[1, 3])
    ap.add_argument("--only", choices=["kestrelix", "plain"])
    ap.add_argument("--no-gil", action="store_true", help="skip the GIL figures")
    ap.add_argument("--gil-only", action="store_true", help="only the GIL figures")
    ap.add_argument("--no-cpu", action="store_true", help="skip the CPU per recorded camera")
    ap.add_argument("--cpu-only", action="store_true", help="only the CPU per recorded camera")
    ap.add_argument("--cpu-cams", type=int, nargs="+", default=[1, 3, 6])
    ap.add_argument("--cpu-runs", type=int, default=3)
    ap.add_argument("--cpu-seconds", type=float, default=10)
    ap.add_argument("--cpu-rtt", type=float, default=10)
    ap.add_argument("--plain-opencv-threads", type=int, default=1,
                    help="OpenCV threads per call in the plain pipeline (0: OpenCV's own pool)")
    ap.add_argument("--congestion", nargs="+", default=["cubic", "reno"],
                    help="TCP congestion controls to try, in order (cubic, Linux's default, else reno)")
    ap.add_argument("--drain-limit", type=float, default=180, help="longest wait for the last frame (s)")
    ap.add_argument("--measure", help=argparse.SUPPRESS)
    ap.add_argument("--serve-flight", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.measure:
        import ctypes
        import signal
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG: end with the bench, however it ends
        print(json.dumps(measure(json.loads(args.measure))))
        return
    if args.serve_flight:
        serve_flight()
        return

    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    from tests.peers.chromium import enter_private_namespace
    enter_private_namespace("link")
    from delay_link import DelayLink
    from machine import print_conditions
    print_conditions()

    kinds = [args.only] if args.only else ["kestrelix", "plain"]
    with DelayLink(args.congestion) as link:
        print(f"TCP congestion control on the link: {link.congestion}" + (
            f" ({', '.join(args.congestion[:args.congestion.index(link.congestion)])} cannot be chosen in a network"
            " namespace on this machine)" if link.congestion != args.congestion[0] else ""))
        server = link.server.popen([sys.executable, __file__, "--serve-flight"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline())
            common = dict(seconds=args.seconds, location=f"grpc://{link.SERVER}:{port}",
                          direct=f"grpc://{link.SERVER_DIRECT}:{port}", drain_limit=args.drain_limit,
                          netns=link.client.prefix, opencv_threads=args.plain_opencv_threads)

            def run(**kw):
                return run_measured(**{**common, "probe": False, **kw})

            if not (args.gil_only or args.cpu_only):
                link_table(args, link, kinds, run)
            if not (args.no_cpu or args.gil_only):
                cpu_table(args, link, kinds, run)
            if not (args.no_gil or args.cpu_only):
                gil_figures(args, link, kinds, common)
        finally:
            server.stdin.close()
            server.wait(10)
            link.stop_bridge()
            print("\nthe bridge, per round trip: " + "".join(f"\n  {rtt:g} ms: {line}" for rtt, line in link.reports))


if __name__ == "__main__":
    main()
