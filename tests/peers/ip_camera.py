"""A camera for a machine without one: a network camera on 127.0.0.1, an HTTP server that streams
JPEG images at a fixed rate as an MJPEG stream (multipart/x-mixed-replace), as IP cameras do.

OpenCV's VideoCapture opens its URL and reads it at the camera's pace, so LeRobot's own OpenCV
camera reads it when the URL is its `index_or_path`:

    with IpCamera(320, 240, fps=30, colour=(170, 90, 60)) as camera:
        record = camera.record()        # the camera configuration record of "setup.json"
        ...                             # {"type": "opencv", "index_or_path": camera.url, ...}

The image is a solid `colour` (RGB) with a bar moving along its bottom edge, so that the stream is
a moving picture while the rest of the image keeps the colour a test can check. `hold()` stalls the
stream, every connection kept open (a camera that hangs), until `resume()`.

Each camera sends from a process of its own, under the real-time policy where the system allows
it (see children.answer_promptly), as a real camera sends whatever the machine that reads it is
doing: LeRobot's camera gives up on a frame after 200 ms, and a sender in a busy test process (a
browser to drive, frames to receive) can be held up for that long.

A robot's camera must have a width, a height and a rate in LeRobot, and its OpenCV camera sets
each of them on the capture and fails unless the capture accepts it; OpenCV accepts no setting on
a stream or a video file. `install_stream_cameras()`, in the process that runs LeRobot, makes a
stream opened by URL accept the one mode the camera has, as a webcam with a single mode would:
its own size, at the rate its URL names (the camera's sender keeps that pace).
"""
import multiprocessing as mp
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import cv2
import numpy as np

from tests.peers.children import answer_promptly

BOUNDARY = b"kestrelixframe"
BAR_HEIGHT = 16


def frames(width, height, colour, count):
    """`count` JPEG images: the colour, and the bar at `count` places along the bottom edge."""
    out = []
    bar = max(width // 8, 1)
    for i in range(count):
        image = np.empty((height, width, 3), np.uint8)
        image[:] = colour
        x = (width - bar) * i // max(count - 1, 1)
        image[height - BAR_HEIGHT:, x:x + bar] = (255, 255, 255)
        ok, jpeg = cv2.imencode(".jpg", cv2.cvtColor(image, cv2.COLOR_RGB2BGR),
                                [cv2.IMWRITE_JPEG_QUALITY, 95])
        assert ok
        out.append(jpeg.tobytes())
    return out + out[-2:0:-1]            # there and back


class IpCamera:
    """The camera: `start()` starts its sender's process, `url` and `record()` name it."""

    def __init__(self, width=640, height=480, fps=30, colour=(128, 128, 128), name="camera"):
        self.width, self.height, self.fps = width, height, fps
        self.colour, self.name = tuple(colour), name
        self.port = None
        self._process = self._pipe = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/{self.name}.mjpg?fps={self.fps}"

    def record(self):
        """The camera configuration record of this camera."""
        return {"type": "opencv", "index_or_path": self.url, "width": self.width,
                "height": self.height, "fps": self.fps}

    def start(self):
        ctx = mp.get_context("spawn")
        self._pipe, child = ctx.Pipe()
        self._process = ctx.Process(target=_send, name=f"ip camera {self.name}", daemon=True,
                                    args=(self.width, self.height, self.fps, self.colour, child))
        self._process.start()
        if not self._pipe.poll(60):
            self.stop()
            raise RuntimeError(f"the camera {self.name} did not start")
        self.port = self._pipe.recv()
        return self

    def hold(self):
        """Stop sending images, keeping every connection open (a camera that hangs)."""
        self._command("hold")

    def resume(self):
        self._command("resume")

    def _command(self, command):
        self._pipe.send(command)
        self._pipe.recv()

    def stop(self):
        if self._process is None:
            return
        try:
            self._command("stop")
        except (BrokenPipeError, EOFError):
            pass
        self._process.join(10)
        if self._process.is_alive():
            self._process.kill()
        self._process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def _send(width, height, fps, colour, pipe):
    """The camera's process: the sender, and the commands of the test's process."""
    sender = _Sender(frames(width, height, colour, count=max(fps, 2)), fps)
    answer_promptly()                      # the threads the sender starts run so too
    sender.start()
    pipe.send(sender.port)
    while (command := pipe.recv()) != "stop":
        getattr(sender, command)()
        pipe.send("done")
    sender.stop()
    pipe.send("done")


class _Sender:
    """The MJPEG server: one thread per connection sends `images` in turn, `fps` a second."""

    def __init__(self, images, fps):
        self.images, self.fps = images, fps
        self._stop = threading.Event()
        self._flowing = threading.Event()      # cleared by hold(): the stream stalls
        self._flowing.set()
        self._server = None
        self._thread = None

    @property
    def port(self):
        return self._server.server_address[1]

    def _stream(self, handler):
        handler.send_response(200)
        handler.send_header("Content-Type",
                            f"multipart/x-mixed-replace; boundary={BOUNDARY.decode()}")
        handler.send_header("Cache-Control", "no-store")
        handler.end_headers()
        start, n = time.monotonic(), 0
        try:
            while not self._stop.is_set():
                self._flowing.wait()
                jpeg = self.images[n % len(self.images)]
                handler.wfile.write(b"--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n"
                                    % (BOUNDARY, len(jpeg)) + jpeg + b"\r\n")
                handler.wfile.flush()
                n += 1
                self._stop.wait(max(0.0, start + n / self.fps - time.monotonic()))
        except OSError:
            pass                        # the reader went away

    def start(self):
        sender = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                sender._stream(self)

            def log_message(self, format, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, name="ip camera", daemon=True)
        self._thread.start()

    def hold(self):
        self._flowing.clear()

    def resume(self):
        self._flowing.set()

    def stop(self):
        self._stop.set()
        self._flowing.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(10)


def install_stream_cameras():
    """Make OpenCV captures of http:// URLs accept their own mode (see the module's text)."""
    if getattr(cv2.VideoCapture, "single_mode_streams", False):
        return
    opencv_capture = cv2.VideoCapture

    # A wrapper, not a subclass: OpenCV's classes crash at exit when subclassed in Python.
    class VideoCapture:
        single_mode_streams = True

        def __init__(self, *args):
            self._capture = opencv_capture(*args)
            source = args[0] if args else None
            self._rate = None
            if isinstance(source, str) and source.startswith("http://"):
                self._rate = float(parse_qs(urlsplit(source).query).get("fps", ["nan"])[0])

        def __getattr__(self, name):
            return getattr(self._capture, name)

        def set(self, prop, value):
            if self._rate is None:
                return self._capture.set(prop, value)
            if prop == cv2.CAP_PROP_FPS:
                return value == self._rate
            return (prop in (cv2.CAP_PROP_FRAME_WIDTH, cv2.CAP_PROP_FRAME_HEIGHT)
                    and value == self._capture.get(prop))

        def get(self, prop):
            if self._rate is not None and prop == cv2.CAP_PROP_FPS:
                return self._rate
            return self._capture.get(prop)

    cv2.VideoCapture = VideoCapture
