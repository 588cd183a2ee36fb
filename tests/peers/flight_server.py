"""A real Arrow Flight server on 127.0.0.1 that keeps every DoPut it receives.

    with RecordingFlightServer() as server:
        client = QuorvanGrpcClient(server.location)
        ...
        server.wait_for(3)              # polls until three streams have arrived
        server.puts[0].rows[0]["state"]

`stall()` makes every new DoPut wait (until `release()` or the server stops) before it reads
anything, so a client's stream stays open; `delay` slows each DoPut down by that many seconds,
`random_delay = (low, high)` by a random time in that range; `outage()` fails every new DoPut with
an unavailable error until `outage(False)`. `stop()` takes the server away (its port then refuses
connections, as when the server's process is gone) and `start()` brings it back on the same
port, keeping what it received. Each put notes when its stream opened and when it was read
(`time.monotonic()`).
"""
import random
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
