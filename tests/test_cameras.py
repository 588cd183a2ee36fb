"""Camera probing: ports.detect_cameras and the cameras unit, with a stand-in cv2 module for the
tables and once with the real OpenCV (this machine has no cameras)."""
import importlib
import math
import sys
import types

import pytest

from tests.hardware_unit import Unit, ports  # noqa: F401


class StandInCV2(types.ModuleType):
    """Just what the probe uses of OpenCV. `devices` maps an index to (frame delivered, width,
    height, rate); other indices do not open. It checks that at most one capture is open at a
    time and keeps every capture it made."""
    CAP_PROP_FRAME_WIDTH, CAP_PROP_FRAME_HEIGHT, CAP_PROP_FPS = 3, 4, 5

    def __init__(self, devices):
        super().__init__("cv2")
        self.devices, self.captures = devices, []
        self.level, self.opened_at_level = 3, set()        # OpenCV's log level: 3 warnings, 0 silent
        cv2 = self

        class VideoCapture:
            def __init__(self, *args):
                assert len(args) == 1, "an index alone, no backend"
                assert all(c.released for c in cv2.captures), "one capture open at a time"
                self.index, self.released = args[0], False
                cv2.captures.append(self)
                cv2.opened_at_level.add(cv2.level)

            def isOpened(self):
                return self.index in cv2.devices

            def read(self):
                return cv2.devices[self.index][0], object()

            def get(self, prop):
                value = cv2.devices[self.index][prop - 2]
                if isinstance(value, BaseException):
                    raise value
                return value

            def release(self):
                self.released = True
        self.VideoCapture = VideoCapture

    def getLogLevel(self):
        return self.level

    def setLogLevel(self, level):
        self.level = level


@pytest.fixture
def cameras(ports, monkeypatch):
    """The cameras unit with its console captured, beside the ports unit."""
    from kestrelix import cameras as m
    return Unit(m, ports.home, monkeypatch)


def probe(monkeypatch, devices):
    cv2 = StandInCV2(devices)
    monkeypatch.setitem(sys.modules, "cv2", cv2)
    return cv2


@pytest.mark.parametrize("devices, configs, line", [
    pytest.param({3: (True, 640.0, 480.0, 30.0)}, {"front": (3, 640, 480, 30)},
                 "Detected 1 camera(s): idx=3 (640x480)", id="one camera"),
    pytest.param({0: (True, 640.0, 480.0, 30.0), 2: (True, 1280.0, 720.0, 60.0)},
                 {"cam_0": (0, 640, 480, 30), "cam_1": (2, 1280, 720, 60)},
                 "Detected 2 camera(s): idx=0 (640x480), idx=2 (1280x720)", id="two cameras"),
    pytest.param({0: (False, 640.0, 480.0, 30.0), 1: (True, 320.7, 240.2, 15.0), 2: (True, 640.0, 480.0, 25.0)},
                 {"cam_0": (1, 320, 240, 15), "cam_1": (2, 640, 480, 25)},
                 "Detected 2 camera(s): idx=1 (320x240), idx=2 (640x480)", id="a camera without frames"),
    pytest.param({}, None, None, id="none"),
])
def test_camera_configs(ports, cameras, monkeypatch, devices, configs, line):
    cv2 = probe(monkeypatch, devices)
    found = cameras.m.detect_camera_configs()
    if configs is None:
        assert found is None
    else:
        assert found == {name: {"type": "opencv", "index_or_path": i, "width": w, "height": h, "fps": fps}
                         for name, (i, w, h, fps) in configs.items()}
        assert all(list(record) == ["type", "index_or_path", "width", "height", "fps"] for record in found.values())
        assert all(type(v) is int for record in found.values() for v in list(record.values())[1:])
    assert cameras.output() == (f"{line}\n" if line else "")
    assert [c.index for c in cv2.captures] == list(range(20))
    assert all(c.released for c in cv2.captures)
    assert ports.output().strip() == ""                # the probe's spinner only


@pytest.mark.parametrize("rate, stored", [(0.0, 30), (0.5, 30), (5.0, 10), (29.97, 29), (30.0, 30), (60.0, 60),
                                          (-1.0, 10)])
def test_rate_rule(ports, monkeypatch, rate, stored):
    probe(monkeypatch, {0: (True, 640.0, 480.0, rate)})
    assert ports.m.detect_cameras(1) == [(0, 640, 480, stored)]


@pytest.mark.parametrize("max_index", [0, -3])
def test_no_index_to_try(ports, monkeypatch, max_index):
    cv2 = probe(monkeypatch, {0: (True, 640.0, 480.0, 30.0)})
    assert ports.m.detect_cameras(max_index) == []
    assert cv2.captures == []


@pytest.mark.parametrize("bad", [math.nan, RuntimeError("device gone")])
def test_an_error_during_the_probe_propagates_after_the_release(ports, monkeypatch, bad):
    cv2 = probe(monkeypatch, {0: (True, 640.0, 480.0, 30.0), 1: (True, 640.0, bad, 30.0)})
    with pytest.raises((ValueError, RuntimeError)):
        ports.m.detect_cameras(5)
    assert [(c.index, c.released) for c in cv2.captures] == [(0, True), (1, True)]
    assert ports.m.console._live_stack == []           # the progress display is closed


def test_without_opencv(ports, cameras, monkeypatch):
    monkeypatch.setitem(sys.modules, "cv2", None)
    assert ports.m.detect_cameras(20) == []
    assert cameras.m.detect_camera_configs() is None
    assert ports.output() == "" and cameras.output() == ""


def test_the_probe_is_looked_up_when_called(cameras, monkeypatch, py):
    from kestrelix import ports as ports_unit

    calls = []
    monkeypatch.setattr(ports_unit, "detect_cameras", lambda *, max_index: calls.append(max_index) or [])
    assert cameras.m.detect_camera_configs(7) is None and calls == [7]

    r = py("""
        import sys
        import kestrelix.cameras
        print("kestrelix.ports" in sys.modules)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["False"]


def test_real_opencv_on_a_machine_without_cameras(ports, cameras, capfd):
    cv2 = pytest.importorskip("cv2")
    log = cv2 if hasattr(cv2, "getLogLevel") else importlib.import_module("cv2.utils.logging")   # OpenCV 4, 5
    level = log.getLogLevel()
    assert ports.m.detect_cameras(20) == []
    assert cameras.m.detect_camera_configs() is None
    assert cameras.output() == "" and ports.output().strip() == ""
    assert capfd.readouterr().err == ""                 # OpenCV's warnings per index are quiet
    assert log.getLogLevel() == level


@pytest.mark.parametrize("devices", [{}, {2: (True, 640.0, 480.0, 30.0)}, {1: (True, 640.0, math.nan, 30.0)}])
def test_opencv_is_quiet_during_the_probe_and_as_it_was_after(ports, monkeypatch, devices):
    cv2 = probe(monkeypatch, devices)
    cv2.setLogLevel(4)
    try:
        ports.m.detect_cameras(3)
    except ValueError:                                  # an error of the probe: the level is back too
        pass
    assert cv2.opened_at_level == {0} and cv2.level == 4


def test_list_cameras_says_when_there_is_none(ports, monkeypatch):
    from typer.testing import CliRunner

    from kestrelix import cli
    probe(monkeypatch, {})
    monkeypatch.setattr(cli, "check_for_updates", lambda: None)
    result = CliRunner().invoke(cli.app, ["list-cameras"])
    assert result.exit_code == 0
    assert " ".join(result.output.split()) == ("No camera found. Check that the cameras are plugged in and that "
                                               "you may open them (on Linux, the video group).")
