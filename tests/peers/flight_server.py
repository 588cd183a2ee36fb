"""A real Arrow Flight server on 127.0.0.1 that keeps every DoPut it receives.

    with RecordingFlightServer() as server:
        client = QuorvanGrpcClient(server.location)
        ...
        server.wait_for(3)              # polls until three streams have arrived
        server.puts[0].rows[0]["state"]

`stall()` makes every new DoPut wait (until `release()` or the server stops) before it reads
anything, so a client's stream stays open; `delay` slows each DoPut down by that many seconds,
`random_delay = (low, high)` by a random time in that range; `outage()` answers every new DoPut
(once its stream is open) with an unavailable error until `outage(False)`. `stop()` takes the
server away (its port then refuses connections, as when the server's process is gone) and
`start()` brings it back on the same port, keeping what it received. Each put notes when its
stream opened and when it was read (`time.monotonic()`).

`FlightServerProcess` is a server in a process of its own that stores what it reads in a file, so
that what it stored outlives it, and that can die (SIGKILL, by its own hand) right after it stored
a frame, before its DoPut answers:

    server = FlightServerProcess(tmp_path / "stored").start(die_after=20)
    ...
    server.wait_dead()
    server.start()                      # again, on the same port and file
    server.stored()                     # every time stamp stored, by all its lives, in order
    server.died_after()                 # the time stamps after which it died
"""
import multiprocessing as mp
import os
import random
import signal
import threading
import time
from dataclasses import dataclass, field

import pyarrow as pa
import pyarrow.flight as flight


@dataclass
class Put:
    """One DoPut stream as the server saw it."""
    path: list            # the descriptor's path elements, as text
    schema: pa.Schema
    table: pa.Table = None
    error: str = None     # set when the stream broke before it was read (a stalled put, say)
    rows: list = field(default_factory=list)
    opened: float = 0.0   # when the stream reached the server
    read: float = 0.0     # when its batch had been read


class _Server(flight.FlightServerBase):
    """The gRPC server itself, one per start; the recorder keeps the state across restarts."""

    def __init__(self, recorder, location):
        super().__init__(location)
        self.recorder = recorder

    def do_put(self, context, descriptor, reader, writer):
        self.recorder.do_put(context, descriptor, reader, writer)


class RecordingFlightServer:
    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.puts = []
        self.delay = 0.0
        self.random_delay = None
        self._random = random.Random(7)
        self._outage = False
        self.open_streams = 0
        self.max_open_streams = 0
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._go = threading.Event()
        self._go.set()
        self.stalled_puts = 0
        self.attempts = 0  # every DoPut that reached the server, refused ones included
        self._server = _Server(self, f"grpc://{host}:0")
        self.port = self._server.port
        self.stopped_at = self.started_at = None  # time.monotonic() of the last stop() and start()

    @property
    def location(self):
        return f"grpc://{self.host}:{self.port}"

    def stall(self):
        self._go.clear()

    def release(self):
        self._go.set()

    def outage(self, on=True):
        self._outage = on

    def do_put(self, context, descriptor, reader, writer):
        opened = time.monotonic()
        with self._lock:
            self.attempts += 1
        if self._outage:
            raise flight.FlightUnavailableError("outage")
        with self._lock:
            self.open_streams += 1
            self.max_open_streams = max(self.max_open_streams, self.open_streams)
        try:
            if not self._go.is_set():
                with self._lock:
                    self.stalled_puts += 1
                    self._changed.notify_all()
                self._go.wait()
            if self.delay:
                time.sleep(self.delay)
            if self.random_delay:
                with self._lock:
                    pause = self._random.uniform(*self.random_delay)
                time.sleep(pause)
            put = Put(path=[p.decode() for p in descriptor.path], schema=reader.schema, opened=opened)
            try:
                put.table = reader.read_all()
                put.rows = put.table.to_pylist()
            except Exception as e:  # the client gave up on this stream (its deadline passed)
                put.error = str(e) or type(e).__name__
            put.read = time.monotonic()
            with self._lock:
                self.puts.append(put)
                self._changed.notify_all()
        finally:
            with self._lock:
                self.open_streams -= 1

    def wait_for(self, n, timeout=30.0):
        """Wait until at least `n` complete streams arrived; return the list of puts."""
        end = time.monotonic() + timeout
        with self._lock:
            while sum(p.error is None for p in self.puts) < n:
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"expected {n} puts, got {len(self.puts)}")
                self._changed.wait(min(left, 0.2))
            return list(self.puts)

    def wait_stalled(self, n=1, timeout=30.0):
        """Wait until `n` streams are held by `stall()`."""
        end = time.monotonic() + timeout
        with self._lock:
            while self.stalled_puts < n:
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"expected {n} stalled puts, got {self.stalled_puts}")
                self._changed.wait(min(left, 0.2))

    def good_puts(self):
        with self._lock:
            return [p for p in self.puts if p.error is None]

    def stop(self):
        """Take the server away: new connections to its port are refused until `start()`."""
        server, self._server = self._server, None
        if server is not None:
            self.release()  # a stalled handler would keep shutdown waiting
            server.shutdown()
            server.wait()
        self.stopped_at = time.monotonic()

    def start(self):
        """Bring the server back on the same port."""
        if self._server is None:
            self._server = _Server(self, f"grpc://{self.host}:{self.port}")
        self.started_at = time.monotonic()

    def shutdown(self):
        self.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.shutdown()


def closed_port(host="127.0.0.1"):
    """A port on `host` that nothing listens on (bound once, then released)."""
    import socket
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class _Storing(flight.FlightServerBase):
    """Appends the time stamp of every row it reads to a file, in one write per DoPut, before it
    answers; after `die_after` DoPuts it kills its own process as soon as it has written."""

    def __init__(self, port, path, die_after):
        super().__init__(f"grpc://127.0.0.1:{port}")
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
        self.die_after = die_after
        self.count = 0
        self.lock = threading.Lock()

    def do_put(self, context, descriptor, reader, writer):
        stamps = reader.read_all().column("timestamp").to_pylist()
        with self.lock:
            self.count += 1
            dying = self.count == self.die_after
            os.write(self.fd, "".join(f"{t}{' last' if dying else ''}\n" for t in stamps).encode())
            if dying:
                os.kill(os.getpid(), signal.SIGKILL)


def _serve_storing(port, path, die_after, ready):
    server = _Storing(port, path, die_after)
    ready.send(server.port)
    server.serve()


class FlightServerProcess:
    """A Flight server in a child process that stores each row's time stamp in the file `path`.
    `start(die_after=n)` makes this life of it kill itself (SIGKILL) right after it stored its n-th
    DoPut, before it answers; `start()` again brings it back on the same port."""

    def __init__(self, path):
        self.path = str(path)
        self.port = 0
        self.process = None
        self.started_at = None  # time.monotonic() when the last start was listening

    @property
    def location(self):
        return f"grpc://127.0.0.1:{self.port}"

    def start(self, die_after=None):
        ctx = mp.get_context("spawn")
        here, child = ctx.Pipe()
        self.process = ctx.Process(target=_serve_storing, args=(self.port, self.path, die_after, child),
                                   name="flight server", daemon=True)
        self.process.start()
        if not here.poll(60):
            raise RuntimeError("the Flight server process did not start")
        self.port = here.recv()
        self.started_at = time.monotonic()
        return self

    def alive(self):
        return self.process is not None and self.process.is_alive()

    def wait_dead(self, timeout=30.0):
        self.process.join(timeout)
        assert self.process.exitcode == -signal.SIGKILL, self.process.exitcode

    def stored(self):
        """Every time stamp in the file, in the order stored, by all the server's lives."""
        return [t for t, _ in self._lines()]

    def died_after(self):
        """The time stamps after which a life of the server died."""
        return [t for t, last in self._lines() if last]

    def _lines(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path) as f:
            return [(float(t), bool(mark)) for t, *mark in map(str.split, f)]

    def shutdown(self):
        if self.process is not None and self.process.is_alive():
            self.process.kill()
        if self.process is not None:
            self.process.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.shutdown()
