"""Recording through a Flight server outage: the server's process is killed and, after 5, 20 and
60 s, started again on the same port, while a capture loop hands frames over at 30 per second.

The Flight server runs in a process of its own on 127.0.0.1 (nothing leaves the loopback) and
notes, for every stream it reads, the frame's time stamp and when it read it. Per outage this
prints:
- first frame: from the server's return (its new process listening) to the first frame it read;
- slowest after: the longest a frame handed over after the return took to reach the server;
- frames handed over in all; lost (handed over and never received); failed (as the client
  counts them: the lost ones, and those the server read but did not answer before it was
  killed); stored twice (frames the server read more than once);
- the lines the client printed for the whole run.

    PYTHONPATH=.site python bench/flight_outage.py [--outages 5 20 60] [--fps 30]
"""
import argparse
import contextlib
import io
import multiprocessing as mp
import sys
import threading
import time

import numpy as np
import pyarrow.flight as flight

from kestrelix import config
from kestrelix.grpc_client import QuorvanGrpcClient
from machine import print_conditions
from recording import camera_image


class Receiver(flight.FlightServerBase):
    """Notes each frame it reads on the pipe `notes` before its DoPut answers, written there at once
    (no feeder thread that a kill would stop), so what it read is known even when it was killed
    before it answered."""

    def __init__(self, port, notes):
        super().__init__(f"grpc://127.0.0.1:{port}")
        self.notes, self.lock = notes, threading.Lock()

    def do_put(self, context, descriptor, reader, writer):
        table = reader.read_all()
        with self.lock:
            self.notes.send((table.column("timestamp")[0].as_py(), time.monotonic()))


def serve(port, ready, notes):
    server = Receiver(port, notes)
    ready.put((server.port, time.monotonic()))
    server.serve()


def start_server(ctx, port, ready, received):
    """A server process on `port` (0: any), and a thread that appends its notes to `received`
    until the process is gone."""
    mine, theirs = ctx.Pipe(duplex=False)
    process = ctx.Process(target=serve, args=(port, ready, theirs), daemon=True)
    process.start()
    theirs.close()

    def read():
        try:
            while True:
                received.append(mine.recv())
        except EOFError:
            pass

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    return process, reader


class Lines(io.TextIOBase):
    """Counts the lines printed, and keeps the first few."""

    def __init__(self):
        self.count, self.first, self._partial = 0, [], ""

    def write(self, text):
        text = self._partial + text
        *done, self._partial = text.split("\n")
        for line in done:
            self.count += 1
            if len(self.first) < 4:  # a long line cut in its middle: its ending may say the most
                self.first.append(line if len(line) <= 160 else f"{line[:75]} ... {line[-80:]}")
        return len(text)


def run(outage, fps, before=3.0, after=10.0):
    ctx = mp.get_context("spawn")
    ready, received = ctx.Queue(), []
    server, reader = start_server(ctx, 0, ready, received)
    port, _ = ready.get(timeout=60)
    location = f"grpc://127.0.0.1:{port}"
    config.QUORVAN_GRPC_SERVER = location
    image = camera_image(480, 640, 0)
    handed = []  # hand-over time of each frame; its time stamp is its index
    lines = Lines()
    with contextlib.redirect_stdout(lines):
        client = QuorvanGrpcClient(location, user_id="bench")

        def hand_over(until):
            while time.monotonic() < until:
                i = len(handed)
                time.sleep(max(0.0, (handed[0] if handed else time.monotonic()) + i / fps - time.monotonic()))
                handed.append(time.monotonic())
                client.log_robot_data({"state": np.zeros(6, np.float32), "timestamp": float(i),
                                       "observation.images.cam_front": image}, [0.0] * 6)

        hand_over(time.monotonic() + before)
        server.kill()
        server.join()
        hand_over(time.monotonic() + outage)
        server, reader = start_server(ctx, port, ready, received)
        _, back = ready.get(timeout=60)
        hand_over(back + after)
        client.wait_pending(timeout=60)
        failed = client._backlog.failed
        client.shutdown()
    server.kill()
    server.join()
    reader.join()
    arrivals, twice = {}, 0
    for stamp, at in received:
        twice += int(stamp) in arrivals
        arrivals.setdefault(int(stamp), at)
    after_return = [i for i, t in enumerate(handed) if t >= back]
    first = min(at for at in arrivals.values() if at >= back) - back
    slowest = max(arrivals[i] - handed[i] for i in after_return if i in arrivals)
    lost = len(handed) - len(arrivals)
    return first, slowest, len(handed), lost, failed, twice, lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--outages", type=float, nargs="+", default=[5, 20, 60])
    ap.add_argument("--fps", type=float, default=30)
    args = ap.parse_args()
    print_conditions()
    print(f"one 640x480 camera at {args.fps:g} fps; the Flight server's process killed, then started"
          " again on the same port\n")
    print(f"{'outage':>7} | {'first frame':>11} | {'slowest after':>13} | {'handed over':>11} | {'lost':>5} |"
          f" {'failed':>6} | {'stored twice':>12} | {'lines':>5}")
    shown = []
    for outage in args.outages:
        first, slowest, handed, lost, failed, twice, lines = run(outage, args.fps)
        assert failed >= lost, (failed, lost)
        print(f"{outage:>6g}s | {first:>10.2f}s | {slowest:>12.2f}s | {handed:>11} | {lost:>5} | {failed:>6} |"
              f" {twice:>12} | {lines.count:>5}")
        shown.append((outage, lines.first))
    print("\nthe first lines printed (long ones cut in the middle):")
    for outage, first in shown:
        print(f"  {outage:g} s outage:")
        for line in first:
            print(f"    {line}")


if __name__ == "__main__":
    sys.exit(main())
