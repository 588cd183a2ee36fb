"""Fixtures for the tests of the hardware units: the `ports` unit with its console captured and
its configuration directory in a temporary folder."""
import io
import json
import sys
import types

import pytest
from rich.console import Console

from tests.peers.usb_ports import patch_comports, serial_port, usb_port


class Unit:
    """`m` is the unit; `output()` gives what its console printed since the last call."""

    def __init__(self, m, home, monkeypatch):
        self.m = m
        self.home = home
        self.dir = home / "kestrelix"
        self._monkeypatch = monkeypatch
        self._out = io.StringIO()
        monkeypatch.setattr(m, "console", self.console(self._out))

    @staticmethod
    def console(file):
        return Console(file=file, width=200, color_system=None, highlight=False, force_terminal=False)

    def output(self):
        text = self._out.getvalue()
        self._out.seek(0)
        self._out.truncate()
        return text

    def comports(self, *specs):
        patch_comports(specs, self._monkeypatch)

    def write(self, name, data):
        """Write a saved file as a user or an older save left it (JSON, or text as it is)."""
        self.dir.mkdir(parents=True, exist_ok=True)
        path = self.dir / name
        path.write_text(data if isinstance(data, str) else json.dumps(data, indent=2))
        return path

    def read(self, name):
        return (self.dir / name).read_text()


@pytest.fixture
def ports(monkeypatch, tmp_path):
    import kestrelix
    from kestrelix import ports as m

    home = tmp_path / "lerobot"
    monkeypatch.setattr(kestrelix.config, "HF_LEROBOT_HOME", str(home))
    return Unit(m, home, monkeypatch)


# A capture setup as "setup.json" holds it.
SAVED_SETUP = {
    "robot_type": "so101_follower", "teleop_type": "so101_leader",
    "leader": {"serial_number": "L1", "last_port": "/dev/ttyACM1", "motor_type": "feetech", "motor_count": 6},
    "follower": {"serial_number": "F1", "last_port": "/dev/ttyACM0", "motor_type": "feetech", "motor_count": 6},
    "cameras": {"front": {"type": "opencv", "index_or_path": 0, "width": 640, "height": 480, "fps": 30}},
    "selected_cameras": ["observation.images.cam_front"]}


class SetupFile:
    """"setup.json" in the configuration directory below `home` (made the `HF_LEROBOT_HOME`), holding
    `SAVED_SETUP` with the selection ["old"] until the code under test changes it; `remove()` leaves
    no saved setup."""

    def __init__(self, home, monkeypatch):
        import kestrelix
        monkeypatch.setattr(kestrelix.config, "HF_LEROBOT_HOME", str(home))
        self.path = home / "kestrelix" / "setup.json"
        self.path.parent.mkdir(parents=True, exist_ok=True)
        self.saved = {**SAVED_SETUP, "selected_cameras": ["old"]}
        self.path.write_text(json.dumps(self.saved, indent=2))

    def remove(self):
        self.path.unlink()

    def saved_selections(self):
        """The camera selection saved since, as a one-item list; [] when the file is as it was
        (or absent). Nothing else of the setup may change."""
        if not self.path.exists():
            return []
        data = json.loads(self.path.read_text())
        if data == self.saved:
            return []
        assert {**data, "selected_cameras": ["old"]} == self.saved
        return [data["selected_cameras"]]


@pytest.fixture
def setup_file(monkeypatch, tmp_path):
    return SetupFile(tmp_path / "lerobot", monkeypatch)


def table_rows(text):
    """The cells of the body rows of the rich tables in `text`."""
    rows = []
    for line in text.splitlines():
        if line.startswith("│"):
            rows.append([cell.strip() for cell in line.strip("│").split("│")])
    return [r for r in rows if r and r[0] not in ("Device", "Robot ID")]


BUS_MODULES = {"feetech": ("lerobot.motors.feetech", "FeetechMotorsBus"),
               "dynamixel": ("lerobot.motors.dynamixel", "DynamixelMotorsBus")}


def stand_in_lerobot(monkeypatch, **kinds):
    """Put stand-ins for LeRobot's Feetech and Dynamixel bus modules in sys.modules, with just
    what the ports unit uses of a bus. For each motor type, None makes its module fail to import;
    otherwise a dict of what its buses do (all optional):

        connect: an exception that opening the port raises
        baud:    an exception that set_baudrate raises
        pings:   {baud rate: ids that a broadcast ping finds, or an exception it raises}
        read:    read(port, id, n) -> the raw value of a register read (n counts the reads of that
                 motor on that port from 0), or raises

    Returns the log of what the buses did: (motor type, port, what, *details)."""
    log = []

    def bus_class(kind, behaviour):
        reads = {}

        class Handler:
            def __init__(self, port):
                self.port = port

            def closePort(self):
                log.append((kind, self.port, "close"))

            def readPort(self, length):
                return []

        class Bus:
            available_baudrates = [9_600, 57_600, 1_000_000]

            def __init__(self, port, motors):
                assert motors == {}
                self.port, self.port_handler, self.rate = port, Handler(port), None

            def _connect(self, handshake=True):
                assert handshake is False
                if "connect" in behaviour:
                    raise behaviour["connect"]
                log.append((kind, self.port, "open"))

            def set_baudrate(self, rate):
                if "baud" in behaviour:
                    raise behaviour["baud"]
                self.rate = rate

            def broadcast_ping(self):
                answer = behaviour.get("pings", {}).get(self.rate)
                if isinstance(answer, BaseException):
                    raise answer
                log.append((kind, self.port, "ping", self.rate))
                return {i: 777 for i in answer} if answer else None

            def _read(self, addr, size, motor_id):
                n = reads[self.port, motor_id] = reads.get((self.port, motor_id), -1) + 1
                log.append((kind, self.port, "read", addr, size, motor_id, self.rate))
                return behaviour["read"](self.port, motor_id, n), 0, 0
        return Bus

    # Importing a submodule from C imports its package first (CPython 3.12 and later): where
    # LeRobot is not installed, a bare package stands in for it during the test.
    for package in ("lerobot", "lerobot.motors"):
        if package not in sys.modules:
            monkeypatch.setitem(sys.modules, package, types.ModuleType(package))
    for kind, (module, name) in BUS_MODULES.items():
        behaviour = kinds.get(kind, {})
        monkeypatch.setitem(sys.modules, module, None if behaviour is None else
                            types.SimpleNamespace(**{name: bus_class(kind, behaviour)}))
    return log


def arm_port(device, adapter="feetech", serial_number="SN1", **fields):
    return usb_port(device, adapter, serial_number=serial_number, **fields)


__all__ = ["ports", "setup_file", "SAVED_SETUP", "table_rows", "arm_port", "serial_port", "usb_port",
           "stand_in_lerobot"]
