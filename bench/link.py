"""Recording over a link with a real round trip: QuorvanGrpcClient beside a plain Python pipeline.

The link is a relay on the loopback that delays every byte by RTT/2 in each direction (it delays,
it does not throttle: it reads as fast as data comes and writes each chunk out once its time has
come). A Flight server in its own process reads every DoPut and notes when each frame arrived.
Each measured pipeline runs in a fresh interpreter, so its memory figures are its own.

For every row (1 and 3 cameras at 640x480, RTT 10, 50 and 100 ms) both pipelines run in turn for
the same time at 30 frames per second, paced like a capture loop: each tick makes fresh camera
arrays (as a camera read does), hands the frame over, then does a little numpy work, then sleeps
to the next tick. Printed per pipeline:

    fps       frames that reached the server during the capture, per second of capture
    backlog   frames handed over but not yet on the server when the capture ended
    RSS       growth of the resident set from the start of the capture to its end (MB)
    age       time from hand-over to arrival on the server, median and p95 (ms)
    call      caller time per hand-over, median and p99 (ms)
    drain     time from the end of the capture to the last frame's arrival (s)
    work      the numpy work after each hand-over: p99 (ms) and ticks over 5 ms

A row "no recording" runs the same loop without handing frames to anyone.

GIL figures: the same 30 Hz loop with 3 cameras and no numpy work, over the relay at 10 ms.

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

    PYTHONPATH=.site python bench/link.py [--seconds 20] [--rtt 10 50 100] [--cams 1 3]
        [--only kestrelix|plain] [--no-gil | --gil-only]
"""
import argparse
import asyncio
import json
import multiprocessing as mp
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

import numpy as np

FPS = 30
WIDTH, HEIGHT = 640, 480


# --- the Flight server (own process) ------------------------------------------------------------

def serve_flight(port_queue):
    import pyarrow.flight as flight

    class Sink(flight.FlightServerBase):
        """Reads every DoPut; notes (frame index, arrival time) per user id."""

        def __init__(self):
            super().__init__("grpc://127.0.0.1:0")
            self.arrivals = {}
            self.lock = threading.Lock()

        def do_put(self, context, descriptor, reader, writer):
            table = reader.read_all()
            now = time.monotonic()
            user = table.column("user_id")[0].as_py()
            index = table.column("timestamp")[0].as_py() if "timestamp" in table.schema.names else -1
            with self.lock:
                self.arrivals.setdefault(user, []).append((index, now))

        def do_action(self, context, action):
            user = action.body.to_pybytes().decode()
            with self.lock:
                got = self.arrivals.pop(user, []) if action.type == "take" else self.arrivals.get(user, [])
            yield flight.Result(json.dumps(got).encode())

    server = Sink()
    port_queue.put(server.port)
    server.serve()


def arrivals(direct_location, user, take=False):
    import pyarrow.flight as flight
    client = flight.FlightClient(direct_location)
    (result,) = client.do_action(flight.Action("take" if take else "peek", user.encode()))
    client.close()
    return json.loads(result.body.to_pybytes())


# --- the delaying relay (own process) -----------------------------------------------------------

def relay(upstream_port, one_way, port_queue):
    async def pump(reader, writer):
        # Chunks leave in the order they came, each `one_way` seconds after it came.
        loop = asyncio.get_running_loop()
        line = asyncio.Queue()

        async def read():
            while True:
                data = await reader.read(1 << 18)
                line.put_nowait((loop.time() + one_way, data))
                if not data:
                    return

        async def write():
            while True:
                due, data = await line.get()
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    writer.close()
                    return
                writer.write(data)
                await writer.drain()

        await asyncio.gather(read(), write(), return_exceptions=True)
        writer.close()

    async def handle(client_reader, client_writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, up_writer), pump(up_reader, client_writer),
                             return_exceptions=True)

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", 0)
        port_queue.put(server.sockets[0].getsockname()[1])
        await server.serve_forever()

    asyncio.run(main())


def start(target, *args):
    ctx = mp.get_context("spawn")
    q = ctx.Queue()
    p = ctx.Process(target=target, args=(*args, q), daemon=True)
    p.start()
    return p, q.get(timeout=60)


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


class PlainPipeline:
    """The obvious Python pipeline: a pool of 4 threads, each encoding and sending one frame in its
    own DoPut, so up to 4 DoPuts are in flight."""

    def __init__(self, location, user):
        import pyarrow.flight as flight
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
    def __init__(self, location, user):
        from kestrelix.grpc_client import QuorvanGrpcClient
        self.client = QuorvanGrpcClient(location, user_id=user)

    def log(self, observation, action):
        self.client.log_robot_data(observation, action)

    def set_user(self, user):
        self.client.user_id = user

    def finish(self):
        self.client.shutdown()


class NoPipeline:
    def __init__(self, location, user):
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


def measure(args):
    """One pipeline, one row; returns the figures as a dict."""
    pipeline = PIPELINES[args["kind"]](args["location"], "warm-up")
    cams = args["cams"]
    templates = [camera_image(i) for i in range(cams)]
    work = NumpyWork() if args["work"] else None
    action = [0.1] * 6

    def frame(index):
        obs = {"state": np.arange(6, dtype=np.float32), "timestamp": float(index)}
        for i, t in enumerate(templates):
            obs[f"observation.images.cam_{i}"] = t.copy()  # a fresh array, as a camera read gives
        return obs

    # Warm up: connection, first allocations, the workers.
    for i in range(15):
        pipeline.log(frame(i), action)
        time.sleep(1 / FPS)
    if args["kind"] != "none":
        deadline = time.monotonic() + 60
        while len(arrivals(args["direct"], "warm-up")) < 15 and time.monotonic() < deadline:
            time.sleep(0.05)
    if work:
        for _ in range(20):
            work()
    user = f"run-{os.getpid()}"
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
    for i in range(n):
        due = start + i / FPS
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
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
    rss_end = rss_mb()
    blocked = probe.finish() if probe else None
    sys.setswitchinterval(old_interval)

    result = {"frames": n, "start": start, "end": end, "call_med": pct(call, 50) * 1e3, "call_p99": pct(call, 99) * 1e3,
              "rss": rss_end - rss0, "rss_peak": max(rss_peak, rss_end) - rss0, "blocked": blocked}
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
        for idx, t in got:
            if 0 <= idx < n:
                first[int(idx)] = min(t, first.get(int(idx), t))
        on_time = sum(t <= end for t in first.values())
        ages = [t - handed[idx] for idx, t in first.items()]
        result.update(fps=on_time / (end - start), backlog=n - on_time,
                      lost=n - len(first), dups=len(got) - len({idx for idx, _ in got}),
                      age_med=pct(ages, 50) * 1e3, age_p95=pct(ages, 95) * 1e3,
                      drain=max(0.0, max(first.values(), default=end) - end))
    else:
        pipeline.finish()
    return result


def run_measured(prefix=(), **args):
    """Run `measure` in a fresh interpreter (behind `prefix`, a command that runs it); returns its
    figures."""
    r = subprocess.run([*prefix, sys.executable, __file__, "--measure", json.dumps(args)],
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
            f"{r['work_p99']:6.2f} {r['work_over5']:5d}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--rtt", type=float, nargs="+", default=[10, 50, 100], help="round trips in ms")
    ap.add_argument("--cams", type=int, nargs="+", default=[1, 3])
    ap.add_argument("--only", choices=["kestrelix", "plain"])
    ap.add_argument("--no-gil", action="store_true", help="skip the GIL figures")
    ap.add_argument("--gil-only", action="store_true", help="only the GIL figures")
    ap.add_argument("--drain-limit", type=float, default=180, help="longest wait for the last frame (s)")
    ap.add_argument("--measure", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.measure:
        print(json.dumps(measure(json.loads(args.measure))))
        return

    server, port = start(serve_flight)
    direct = f"grpc://127.0.0.1:{port}"
    kinds = [args.only] if args.only else ["kestrelix", "plain"]
    common = dict(seconds=args.seconds, direct=direct, drain_limit=args.drain_limit)
    print(f"{args.seconds:g} s per run at {FPS} frames/s, {WIDTH}x{HEIGHT}, Flight server and relay in their own"
          " processes; each pipeline in a fresh interpreter\n")
    head = (f"{'RTT':>4} {'cams':>4} {'pipeline':<10}| {'fps':>6} {'backlog':>7} {'RSS MB':>7} "
            f"{'age med':>7} {'p95':>7} {'call':>6} {'p99':>6} {'drain':>6} {'work99':>6} {'>5ms':>5}")
    print(head)
    print("-" * len(head))
    try:
        if not args.gil_only:
            r = run_measured(kind="none", location=direct, cams=3, work=True, probe=False, **common)
            print(f"{'':>4} {3:>4} {'no rec.':<10}| {'':>6} {'':>7} {r['rss']:7.1f} {'':>7} {'':>7} "
                  f"{r['call_med']:6.3f} {r['call_p99']:6.3f} {'':>6} {r['work_p99']:6.2f} {r['work_over5']:5d}"
                  f"  (work median {r['work_med']:.2f} ms; call: an empty Python method)", flush=True)
        for rtt in [] if args.gil_only else args.rtt:
            relay_proc, relay_port = start(relay, port, rtt / 2000)
            location = f"grpc://127.0.0.1:{relay_port}"
            try:
                for cams in args.cams:
                    for kind in kinds:
                        r = run_measured(kind=kind, location=location, cams=cams, work=True, probe=False,
                                         **common)
                        print(f"{rtt:4g} {cams:4d} {kind:<10}| {fmt_row(r)}"
                              + (f"  ({r['lost']} never arrived)" if r["lost"] else "")
                              + (f"  ({r['dups']} arrived twice)" if r["dups"] else ""), flush=True)
            finally:
                relay_proc.terminate()
        if not args.no_gil:
            relay_proc, relay_port = start(relay, port, 0.005)
            location = f"grpc://127.0.0.1:{relay_port}"
            try:
                gil = dict(common, seconds=min(args.seconds, 10), cams=3, work=False, location=location)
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
            finally:
                relay_proc.terminate()
    finally:
        server.terminate()


if __name__ == "__main__":
    main()
