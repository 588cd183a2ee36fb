"""A camera for a LeRobot robot on a machine without one.

`SyntheticCamera` stands in for the camera object that LeRobot makes from an OpenCV camera
configuration, with the calls a robot makes of it: connect, async_read, is_connected, disconnect.
Like LeRobot's OpenCV camera it makes frames on a thread of its own at its rate, and async_read
gives the newest frame, waiting (up to `timeout_ms`) for one newer than the last it gave. Frames
are RGB uint8 arrays of height by width by 3; the red channel is the camera's `shade`, so a
recorded or streamed image tells which camera it came from. A handful of frames is made up front
and shown in turn: they are never changed, as a capture expects of the arrays it is given.

    robot = make_robot_from_config(config)          # config.cameras holds OpenCV configurations
    robot.cameras = {name: SyntheticCamera(cfg.width, cfg.height, cfg.fps, shade=60 * i)
                     for i, (name, cfg) in enumerate(config.cameras.items())}
    robot.connect()
"""
import threading
import time

import numpy as np


class SyntheticCamera:
    def __init__(self, width=640, height=480, fps=30, shade=128, variants=8):
        self.width, self.height, self.fps, self.shade = width, height, fps, shade
        self.frames = []
        for i in range(variants):
            frame = np.empty((height, width, 3), np.uint8)
            frame[..., 0] = shade
            frame[..., 1] = 128
            frame[..., 2] = 16 * i
            frame.flags.writeable = False
            self.frames.append(frame)
        self.made = 0
        self._latest = None
        self._new = threading.Event()
        self._lock = threading.Lock()
        self._stop = None
        self._thread = None

    @property
    def is_connected(self):
        return self._thread is not None

    def connect(self, warmup=True):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name=f"camera {self.shade}", daemon=True)
        self._thread.start()
        if not self._new.wait(5):
            raise TimeoutError("the synthetic camera made no frame")

    def _run(self):
        period = 1 / self.fps
        start = time.perf_counter()
        while not self._stop.is_set():
            with self._lock:
                self._latest = self.frames[self.made % len(self.frames)]
                self.made += 1
            self._new.set()
            self._stop.wait(max(0.0, start + self.made * period - time.perf_counter()))

    def async_read(self, timeout_ms=200):
        if not self._new.wait(timeout_ms / 1000):
            raise TimeoutError(f"no frame from the synthetic camera within {timeout_ms} ms")
        with self._lock:
            self._new.clear()
            return self._latest

    read = async_read

    def disconnect(self):
        if self._thread is None:
            return
        self._stop.set()
        self._thread.join(5)
        self._thread = None
