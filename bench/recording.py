"""Recording throughput: QuorvanGrpcClient against a plain Python pipeline.

For 1 and 3 cameras at 640x480 and 1280x720, both pipelines send the same frames to a Flight
server on the loopback (in its own process, reading and discarding every stream) and this
prints the frames per second each sustains (frames handed over as fast as the caller can, until
the last one is on the server) and the caller-thread time per frame handed over, both in that
flood and at a capture loop's pace of 30 frames per second.

    PYTHONPATH=.site python bench/recording.py [--frames N] [--paced N]
"""
import argparse
import multiprocessing as mp
import statistics
import threading
import time

import numpy as np
import pyarrow.flight as flight

from kestrelix import config
from kestrelix.grpc_client import QuorvanGrpcClient
from link import PlainPipeline
from machine import print_conditions


# --- the loopback server ----------------------------------------------------------------------

class SinkServer(flight.FlightServerBase):
    """Reads and discards every DoPut; the action "take" gives the count since the last one."""

    def __init__(self):
        super().__init__("grpc://127.0.0.1:0")
        self.count = 0
        self.lock = threading.Lock()

    def do_put(self, context, descriptor, reader, writer):
        reader.read_all()
        with self.lock:
            self.count += 1

    def do_action(self, context, action):
        with self.lock:
            count, self.count = self.count, 0
        yield flight.Result(str(count).encode())


def take_count(location):
    client = flight.FlightClient(location)
    (result,) = client.do_action(flight.Action("take", b""))
    client.close()
    return int(result.body.to_pybytes())


def serve(port_queue):
    server = SinkServer()
    port_queue.put(server.port)
    server.serve()


# --- the pipelines ----------------------------------------------------------------------------

def plain_pipeline(location):
    """The plain Python pipeline of bench/link.py: a pool of 4 threads, each encoding a frame with
    OpenCV (one thread per call) and sending it in its own DoPut, so up to 4 are in flight, as
    in the client."""
    return PlainPipeline(location, "bench")


class KestrelixPipeline:
    def __init__(self, location):
        self.client = QuorvanGrpcClient(location, user_id="bench")

    def log(self, observation, action):
        self.client.log_robot_data(observation, action)

    def finish(self):
        self.client.wait_pending(timeout=600)
        self.client.shutdown()


# --- workload ---------------------------------------------------------------------------------

def camera_image(h, w, seed):
    """A smooth picture with some noise, closer to a camera frame than flat colour or pure noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    img = np.empty((h, w, 3), np.uint8)
    img[..., 0] = (x * 255 // max(w - 1, 1))
    img[..., 1] = (y * 255 // max(h - 1, 1))
    img[..., 2] = ((x + y) % 256)
    noise = rng.integers(0, 12, size=(h, w, 3), dtype=np.uint8)
    return img + noise


def run(make, location, cams, h, w, frames, rate=None):
    """Hand over `frames` frames (as fast as possible, or at `rate` per second) and wait until
    the last is on the server. Returns (frames on the server per second, mean caller ms per
    frame, frames that never reached the server)."""
    take_count(location)
    images = {f"observation.images.cam_{i}": camera_image(h, w, i) for i in range(cams)}
    pipeline = make(location)
    caller = []
    start = time.perf_counter()
    for i in range(frames):
        if rate:
            time.sleep(max(0.0, start + i / rate - time.perf_counter()))
        obs = {"state": np.arange(6, dtype=np.float32), "timestamp": i / 30, **images}
        t0 = time.perf_counter()
        pipeline.log(obs, [0.1] * 6)
        caller.append(time.perf_counter() - t0)
    pipeline.finish()
    elapsed = time.perf_counter() - start
    received = take_count(location)
    return received / elapsed, statistics.mean(caller) * 1e3, frames - received


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=200, help="frames per flood run")
    ap.add_argument("--paced", type=int, default=60, help="frames per run at 30 per second")
    args = ap.parse_args()
    print_conditions()

    ctx = mp.get_context("spawn")
    q = ctx.Queue()
    server = ctx.Process(target=serve, args=(q,), daemon=True)
    server.start()
    location = f"grpc://127.0.0.1:{q.get(timeout=60)}"
    config.QUORVAN_GRPC_SERVER = location  # nothing leaves the loopback

    try:
        # Warm up both paths (connections, first allocations).
        run(KestrelixPipeline, location, 1, 240, 320, 20)
        run(plain_pipeline, location, 1, 240, 320, 20)
        print(f"{args.frames} frames per case, loopback Flight server in its own process")
        print("fps: frames on the server per second, sustained; flood/paced: caller ms per log call when"
              " frames are handed over as fast as possible / at 30 per second\n")
        print(f"{'case':<16}| {'kestrelix fps':>13}{'flood':>7}{'paced':>7} | {'python fps':>10}"
              f"{'flood':>7}{'paced':>7} | {'fps ratio':>9}{'paced caller ratio':>20}")
        for cams in (1, 3):
            for (w, h) in ((640, 480), (1280, 720)):
                kx_fps, kx_ms, kx_lost = run(KestrelixPipeline, location, cams, h, w, args.frames)
                py_fps, py_ms, py_lost = run(plain_pipeline, location, cams, h, w, args.frames)
                _, kx_paced, kx_lost_paced = run(KestrelixPipeline, location, cams, h, w, args.paced, rate=30)
                _, py_paced, py_lost_paced = run(plain_pipeline, location, cams, h, w, args.paced, rate=30)
                lost = [f"{name} {n} of {args.frames if flood else args.paced} {'flood' if flood else 'paced'}"
                        for name, n, flood in (("kestrelix", kx_lost, True), ("python", py_lost, True),
                                               ("kestrelix", kx_lost_paced, False), ("python", py_lost_paced, False))
                        if n]
                print(f"{f'{cams} cam {w}x{h}':<16}| {kx_fps:>13.1f}{kx_ms:>7.3f}{kx_paced:>7.3f} | "
                      f"{py_fps:>10.1f}{py_ms:>7.3f}{py_paced:>7.3f} | {kx_fps / py_fps:>8.2f}x"
                      f"{py_paced / kx_paced:>19.2f}x" + (f"  (never on the server: {', '.join(lost)})" if lost else ""),
                      flush=True)
    finally:
        server.terminate()
        server.join(10)


if __name__ == "__main__":
    main()
