"""kestrelix.ports: records, configuration paths, the serial-port listing and the motor scan.

The scans through LeRobot's real buses wait out their time-outs (16 s per Feetech port, 37 s for
a port without Feetech motors), so only a few run here; stand-in buses and scans cover the rest.
"""
import dataclasses
import json
import os
import shutil
import signal
import threading
import time

import pytest

from tests.hardware_unit import SAVED_SETUP, arm_port, ports, serial_port, stand_in_lerobot, table_rows  # noqa: F401
from tests.peers.servo_bus import ServoBus
from tests.peers.usb_ports import list_port_info

IDS = [1, 2, 3, 4, 5, 6]


def test_loading_the_unit(py):
    r = py("""
        import sys
        sys.modules["serial"] = None             # as if pyserial were not installed
        try:
            import kestrelix.ports
        except ImportError as e:
            print(type(e).__name__, e.name)
        del sys.modules["serial"]
        import kestrelix.ports
        print([k for k in sys.modules if k.split(".")[0] in ("lerobot", "typer", "torch")])
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["ModuleNotFoundError serial.tools", "[]"]


# --- records and paths -------------------------------------------------------------------------

def test_records(ports):
    m = ports.m
    fields = {cls: [(f.name, f.default) for f in dataclasses.fields(cls)]
              for cls in (m.PortInfo, m.RobotPortConfig, m.PortRoleConfig, m.CaptureSetup)}
    req = dataclasses.MISSING
    assert fields[m.PortInfo] == [("device", req), ("description", req), ("manufacturer", req),
                                  ("vid", req), ("pid", req), ("serial_number", req),
                                  ("motor_ids", None), ("baudrate", None), ("motor_type", None)]
    assert fields[m.RobotPortConfig] == [("port", req), ("serial_number", None),
                                         ("description", None), ("motor_count", None)]
    assert fields[m.PortRoleConfig] == [("serial_number", req), ("last_port", req),
                                        ("motor_type", req), ("motor_count", None)]
    assert [name for name, _ in fields[m.CaptureSetup]] == [
        "robot_type", "teleop_type", "leader", "follower", "cameras", "selected_cameras"]

    arm = m.PortRoleConfig("SN", "/dev/ttyACM0", "feetech")
    a, b = m.CaptureSetup("so101_follower", "so101_leader", arm, arm), \
        m.CaptureSetup("so101_follower", "so101_leader", arm, arm)
    a.selected_cameras.append("observation.images.cam_front")
    assert b.selected_cameras == [] and a.cameras is None

    assert m.KNOWN_MOTOR_ADAPTERS == {0x1A86: "CH340 (Feetech/Waveshare)", 0x0403: "FTDI (Dynamixel)",
                                      0x10C4: "CP210x (Silicon Labs)", 0x067B: "Prolific PL2303",
                                      0x1546: "U2D2 (Dynamixel)"}
    assert m.SUPPORTED_MOTOR_TYPES == ["feetech", "dynamixel"]
    assert m._PRESENT_POSITION_ADDR == {"feetech": (56, 2), "dynamixel": (132, 4)}


@pytest.mark.parametrize("listed, expected", [
    (arm_port("/dev/ttyACM0", serial_number="5A46"),
     ("/dev/ttyACM0", "USB Single Serial", "QinHeng Electronics", 0x1A86, 0x55D3, "5A46")),
    (arm_port("/dev/ttyACM1", description=""), ("/dev/ttyACM1", "Unknown", "QinHeng Electronics",
                                                0x1A86, 0x55D3, "SN1")),
    (serial_port("/dev/ttyS0", description=None), ("/dev/ttyS0", "Unknown", None, None, None, None)),
    (serial_port("/dev/ttyS1"), ("/dev/ttyS1", "n/a", None, None, None, None)),
])
def test_port_info_from_pyserial_record(ports, listed, expected):
    info = ports.m.PortInfo.from_list_port_info(list_port_info(listed))
    assert dataclasses.astuple(info) == expected + (None, None, None)


def test_config_paths(ports, monkeypatch, tmp_path):
    import kestrelix

    m = ports.m
    assert m.get_config_dir() == ports.dir and not ports.home.exists()      # touches nothing
    # On a fresh HF_LEROBOT_HOME each path function makes the directory (parents included) and
    # returns the file's path without making the file; the directory there already is no error.
    # A caller may then write the file itself, and the unit reads what it wrote.
    written = [(m.get_setup_config_path, "setup.json", SAVED_SETUP, lambda: m.load_capture_setup().robot_type,
                "so101_follower"),
               (m.get_ports_config_path, "ports.json", {"arm": {"port": "/dev/a"}},
                lambda: m.load_port_config("arm").port, "/dev/a")]
    for path_of, name, content, read, expected in written:
        shutil.rmtree(ports.home, ignore_errors=True)
        for _ in range(2):
            assert path_of() == ports.dir / name
            assert ports.dir.is_dir() and os.listdir(ports.dir) == []
        path_of().write_text(json.dumps(content))
        assert read() == expected

    monkeypatch.setattr(kestrelix.config, "HF_LEROBOT_HOME", str(tmp_path / "moved"))
    assert m.get_ports_config_path() == tmp_path / "moved" / "kestrelix" / "ports.json"

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(kestrelix.config, "HF_LEROBOT_HOME", "")
    assert str(m.get_setup_config_path()) == os.path.join("kestrelix", "setup.json")
    assert (tmp_path / "kestrelix").is_dir()


@pytest.mark.parametrize("block, error", [
    pytest.param(lambda home: (home.mkdir(), (home / "kestrelix").write_text("a file")), FileExistsError,
                 id="a file in its place"),
    pytest.param(lambda home: home.write_text("a file"), NotADirectoryError, id="a parent that is a file"),
])
def test_config_paths_where_the_directory_cannot_be_made(ports, block, error):
    """A file in the directory's place, or a parent that is a file: the system's error, from the
    path functions and from the reads that use them (the command line decides what to say)."""
    m = ports.m
    block(ports.home)
    assert m.get_config_dir() == ports.dir
    for call in (m.get_ports_config_path, m.get_setup_config_path, m.load_capture_setup, m.list_saved_configs):
        with pytest.raises(error):
            call()


# --- listing and the candidate filter ----------------------------------------------------------

def test_list_serial_ports(ports):
    ports.comports(arm_port("/dev/pts/91"), serial_port("/dev/ttyS0"), arm_port("/dev/pts/92", "dynamixel"))
    assert [p.device for p in ports.m.list_serial_ports()] == ["/dev/pts/91", "/dev/pts/92"]
    assert [p.device for p in ports.m.list_serial_ports(filter_usb=False)] == [
        "/dev/pts/91", "/dev/ttyS0", "/dev/pts/92"]


class StandInScans:
    """A stand-in for scan_port_for_motors: per device, a delay and the scan result."""

    def __init__(self, results):
        self.results = results              # device: (seconds, bus map, motor type)
        self.calls = []
        self.ended = set()
        self.lock = threading.Lock()

    def __call__(self, port, motor_type=None, timeout=1.0):
        with self.lock:
            self.calls.append((port, motor_type))
        delay, bus_map, found_type = self.results.get(port, (0, None, None))
        time.sleep(delay)
        if isinstance(bus_map, BaseException):
            raise bus_map
        with self.lock:
            self.ended.add(port)
        return bus_map, found_type


FEETECH = ({1_000_000: [1, 2, 3]}, "feetech")
NOT_KNOWN = {"vid": 0x2341, "pid": 0x0043}         # an Arduino: not a servo-bus adapter


@pytest.mark.parametrize("listed, kwargs, scanned, lines", [
    pytest.param([], {}, [], ["[yellow]No USB serial ports found.[/yellow]",
                              "Make sure your robot is connected via USB."], id="no ports"),
    pytest.param([serial_port("/dev/ttyS0")], {}, [], None, id="no USB ports"),
    pytest.param([arm_port("/dev/a", **NOT_KNOWN), arm_port("/dev/b", "dynamixel", vid=0x9999)], {},
                 ["/dev/a", "/dev/b"], "Scanning 2 port(s) (auto-detecting type)...", id="no known adapter"),
    pytest.param([arm_port("/dev/a", **NOT_KNOWN), arm_port("/dev/b")], {"motor_type": "feetech"},
                 ["/dev/b"], "Scanning 1 port(s) for feetech motors...", id="known adapters only"),
    pytest.param([arm_port("/dev/a", **NOT_KNOWN), arm_port("/dev/b")], {"filter_known_vids": False,
                                                                         "motor_type": ""},
                 ["/dev/a", "/dev/b"], "Scanning 2 port(s) (auto-detecting type)...", id="no filter"),
])
def test_candidates(ports, monkeypatch, listed, kwargs, scanned, lines):
    ports.comports(*listed)
    scans = StandInScans({})
    monkeypatch.setattr(ports.m, "scan_port_for_motors", scans)
    assert ports.m.find_robot_ports(**kwargs) == []
    assert sorted(port for port, _ in scans.calls) == scanned
    assert {motor_type for _, motor_type in scans.calls} <= {kwargs.get("motor_type")}
    out = ports.output()
    if scanned:
        assert out == f"\n{lines}\nNo motors found on any port.\n"
    else:
        assert out == "No USB serial ports found.\nMake sure your robot is connected via USB.\n"


def test_results_in_completion_order_with_the_first_rate(ports, monkeypatch):
    ports.comports(arm_port("/dev/slow", serial_number="A"), arm_port("/dev/none", "dynamixel"),
                   arm_port("/dev/fast", "dynamixel", serial_number="B"))
    monkeypatch.setattr(ports.m, "scan_port_for_motors", StandInScans({
        "/dev/slow": (0.4, *FEETECH),
        "/dev/fast": (0.0, {57_600: [1, 2], 1_000_000: [7]}, "dynamixel"),   # the first rate counts
        "/dev/none": (0.1, {}, None),
    }))
    found = ports.m.find_robot_ports()
    assert [(p.device, p.motor_type, p.baudrate, p.motor_ids) for p in found] == [
        ("/dev/fast", "dynamixel", 57_600, [1, 2]), ("/dev/slow", "feetech", 1_000_000, [1, 2, 3])]
    rows = table_rows(ports.output())
    assert rows == [["/dev/fast", "USB <-> Serial Converter", "0403:6014", "dynamixel", "2"],
                    ["/dev/slow", "USB Single Serial", "1A86:55D3", "feetech", "3"]]

    assert [p.device for p in ports.m.find_robot_ports(verbose=False)] == ["/dev/fast", "/dev/slow"]
    assert ports.output() == ""


@pytest.mark.parametrize("limit, expected", [(1, ["/dev/a"]), (2, ["/dev/a", "/dev/b"]),
                                             (0, ["/dev/a", "/dev/b", "/dev/c"]),
                                             (None, ["/dev/a", "/dev/b", "/dev/c"])])
def test_limit(ports, monkeypatch, limit, expected):
    ports.comports(*(arm_port(d) for d in ("/dev/c", "/dev/b", "/dev/a")))
    scans = StandInScans({"/dev/a": (0.0, *FEETECH), "/dev/b": (0.2, *FEETECH), "/dev/c": (0.5, *FEETECH)})
    monkeypatch.setattr(ports.m, "scan_port_for_motors", scans)
    found = ports.m.find_robot_ports(limit=limit, verbose=False)
    assert [p.device for p in found] == expected
    # Every scan that started has ended before the call returns.
    assert scans.ended == {"/dev/a", "/dev/b", "/dev/c"}


def test_an_interrupt_in_a_worker_reaches_the_caller_after_the_other_scans(ports, monkeypatch):
    ports.comports(arm_port("/dev/a"), arm_port("/dev/b"))
    scans = StandInScans({"/dev/a": (0.0, KeyboardInterrupt(), None), "/dev/b": (0.3, *FEETECH)})
    monkeypatch.setattr(ports.m, "scan_port_for_motors", scans)
    with pytest.raises(KeyboardInterrupt):
        ports.m.find_robot_ports()
    assert scans.ended == {"/dev/b"}


def test_ports_table_cells(ports):
    m = ports.m
    records = [
        m.PortInfo("/dev/ttyS0", "ttyS0", None, None, None, None),
        m.PortInfo("/dev/ttyUSB0", "USB2.0-Ser!", "wch", 0x1A86, 0x00AB, "1", [1, 2, 3], 1_000_000, "feetech"),
        m.PortInfo("/dev/ttyUSB1", "made by hand", None, 0x1A86, None, None, [], None, ""),
        # Outside text that looks like markup is shown as it is.
        m.PortInfo("/dev/[bold]x", "adapter [/red] [blink]", None, 0x403, 0x6014, None),
    ]
    table = m._create_ports_table(records)
    assert table.title == "USB Serial Ports" and table.header_style == "bold cyan"
    assert [(c.header, c.style) for c in table.columns] == [
        ("Device", "green"), ("Description", ""), ("VID:PID", "dim"), ("Motor Type", "yellow"),
        ("Motors", "magenta")]
    ports.m.console.print(table)
    assert table_rows(ports.output()) == [
        ["/dev/ttyS0", "ttyS0", "-", "-", "-"],
        ["/dev/ttyUSB0", "USB2.0-Ser!", "1A86:00AB", "feetech", "3"],
        ["/dev/ttyUSB1", "made by hand", "1A86:-", "-", "-"],
        ["/dev/[bold]x", "adapter [/red] [blink]", "0403:6014", "-", "-"],
    ]


# --- scanning one port, with stand-in buses ----------------------------------------------------

PINGS = [("ping", 9_600), ("ping", 57_600), ("ping", 1_000_000)]


def pings(found):
    return {"pings": found}


NO_PORT = {"connect": ConnectionError("no port")}


@pytest.mark.parametrize("kinds, motor_type, result, done", [
    pytest.param({"feetech": pings({57_600: [1, 2]}), "dynamixel": pings({9_600: [1]})}, None,
                 ({57_600: [1, 2]}, "feetech"), {"feetech": PINGS}, id="feetech found first"),
    pytest.param({"dynamixel": pings({1_000_000: [3], 9_600: [1, 2]})}, None,
                 ({9_600: [1, 2], 1_000_000: [3]}, "dynamixel"), {"feetech": PINGS, "dynamixel": PINGS},
                 id="rates in the order tried"),
    pytest.param({"feetech": pings({57_600: OSError("gone")}), "dynamixel": pings({57_600: [4]})}, None,
                 ({57_600: [4]}, "dynamixel"), {"feetech": PINGS[:1], "dynamixel": PINGS},
                 id="feetech fails partway"),
    pytest.param({"feetech": NO_PORT, "dynamixel": NO_PORT}, "", (None, None), {}, id="port cannot be opened"),
    pytest.param({"feetech": None, "dynamixel": pings({9_600: [1]})}, None, ({9_600: [1]}, "dynamixel"),
                 {"dynamixel": PINGS}, id="bus module missing"),
    pytest.param({"feetech": pings({9_600: [1]}), "dynamixel": pings({9_600: [1]})}, "dynamixel",
                 ({9_600: [1]}, "dynamixel"), {"dynamixel": PINGS}, id="given type only"),
    pytest.param({"feetech": pings({9_600: [1]})}, "servo", (None, None), {}, id="unknown type"),
])
def test_scan_port_for_motors(ports, monkeypatch, kinds, motor_type, result, done):
    log = stand_in_lerobot(monkeypatch, **kinds)
    assert ports.m.scan_port_for_motors("/dev/pts/7", motor_type) == result
    for kind in ("feetech", "dynamixel"):
        steps = [(step[2],) + step[3:] for step in log if step[0] == kind]
        if kind in done:
            # The port is opened once and closed once, also when the scan failed partway.
            assert steps == [("open",)] + done[kind] + [("close",)], kind
        else:
            assert steps == [], kind


def denied(device):
    """LeRobot's error for a port the user may not open: its ConnectionError, caused by pyserial's."""
    error = ConnectionError(f"\nCould not connect on port '{device}'. Make sure you are using the correct port.")
    error.__cause__ = PermissionError(13, "Permission denied", device)
    return error


DIALOUT = ("On Linux, add your user to the dialout group (sudo usermod -aG dialout $USER), then log out and "
           "in again.")


@pytest.mark.parametrize("kinds, line", [
    pytest.param({"feetech": {"connect": denied("/dev/a")}, "dynamixel": {"connect": denied("/dev/a")}},
                 f"Could not scan /dev/a: PermissionError: [Errno 13] Permission denied: '/dev/a'. {DIALOUT}",
                 id="permission denied"),
    pytest.param({"feetech": None, "dynamixel": None},
                 "Could not scan /dev/a: ModuleNotFoundError: import of lerobot.motors.feetech halted; None in "
                 "sys.modules; ModuleNotFoundError: import of lerobot.motors.dynamixel halted; None in sys.modules. "
                 'The motor scan needs LeRobot: pip install "kestrelix[hardware]".', id="no LeRobot"),
    pytest.param({"feetech": NO_PORT, "dynamixel": {"pings": {}}},
                 "Could not scan /dev/a: ConnectionError: no port.", id="one type fails, the other finds none"),
    pytest.param({"feetech": NO_PORT, "dynamixel": {"pings": {9_600: [1]}}}, None, id="the other type finds motors"),
])
def test_a_port_that_cannot_be_scanned_is_named(ports, monkeypatch, kinds, line):
    ports.comports(arm_port("/dev/a"))
    stand_in_lerobot(monkeypatch, **kinds)
    found = ports.m.find_robot_ports()
    out = ports.output().splitlines()
    if line is None:
        assert [p.device for p in found] == ["/dev/a"] and "Could not scan" not in " ".join(out)
        return
    # Still a port without motors, and one line says why.
    assert found == [] and out == ["", "Scanning 1 port(s) (auto-detecting type)...", line,
                                   "No motors found on any port."]
    assert ports.m.find_robot_ports(verbose=False) == [] and ports.output() == ""


# --- LeRobot's real buses on simulated arms ----------------------------------------------------

def open_descriptors(device):
    """This process's file descriptors open on `device`."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith(device):
                found.append(fd)
        except OSError:
            pass
    return found


def test_scan_finds_feetech_and_dynamixel_arms(lerobot, ports, monkeypatch, capfd):
    # The three scans run at once: 16 s for the Feetech arm, 16 + 21 s for the other two.
    with ServoBus.arm("so101_follower") as feetech, \
            ServoBus.arm("koch_leader", baudrate=57_600) as dynamixel, \
            ServoBus("feetech", {}) as empty:
        ports.comports(arm_port(feetech.device, serial_number="5A46083841"),
                       arm_port(dynamixel.device, "dynamixel", serial_number="FT6Z5XKL"),
                       arm_port(empty.device, serial_number="EMPTY"))
        monkeypatch.setattr(ports.m, "console", ports.m.Console())   # on the real stdout
        found = ports.m.find_robot_ports()
        sim_fds = [open_descriptors(bus.device) for bus in (feetech, dynamixel, empty)]

    assert [(p.device, p.motor_type, p.baudrate, p.motor_ids, p.serial_number) for p in found] == [
        (feetech.device, "feetech", 1_000_000, IDS, "5A46083841"),
        (dynamixel.device, "dynamixel", 57_600, IDS, "FT6Z5XKL")]
    assert [len(fds) for fds in sim_fds] == [1, 1, 1]   # only the simulators' own descriptors
    out, err = capfd.readouterr()
    # LeRobot's progress bars and "Motors found" lines stay out of the console.
    assert err == ""
    assert out.startswith("\nScanning 3 port(s) (auto-detecting type)...\n")
    assert out.endswith("\nFound 2 port(s) with motors\n")
    assert "Motors found" not in out and "Scanning port" not in out


def test_a_scan_that_fails_partway_closes_the_port(lerobot, ports):
    bus = ServoBus.arm("so101_follower").start()
    device = bus.device
    assert len(open_descriptors(device)) == 1          # the simulator's own
    # The adapter is pulled out two seconds into the scan: reads on the open port fail.
    threading.Timer(2.0, bus.stop).start()
    assert ports.m.scan_port_for_motors(device, "feetech") == (None, None)
    assert open_descriptors(device) == []


def test_a_port_the_user_may_not_open(lerobot, tmp_path):
    """A serial port of mode 0660 root:dialout, to a user outside that group, through LeRobot's
    real buses: the real tool run without root's capabilities over file permissions."""
    from tests.peers import kestrelix_command
    from tests.peers.flight_server import closed_port
    from tests.peers.usb_ports import comports_env

    master, slave = os.openpty()
    device = os.ttyname(slave)
    try:
        os.chmod(device, 0)
        result = kestrelix_command.run(["list-ports"], {
            kestrelix_command.INDEX_ENV: f"http://127.0.0.1:{closed_port()}", **comports_env([arm_port(device)])},
            unprivileged=True)
    finally:
        os.close(master)
        os.close(slave)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr[-3000:]
    assert result.stdout.splitlines() == [
        "", "Scanning 1 port(s) (auto-detecting type)...",
        f"Could not scan {device}: PermissionError: [Errno 13] Permission denied: '{device}'. {DIALOUT}",
        "No motors found on any port."]


SCAN_UNDER_CTRL_C = """
import os, sys, time
from tests.peers.usb_ports import install_from_env
install_from_env()
from kestrelix import ports
device = sys.argv[1]
try:
    ports.find_robot_ports()
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
print("open", sum(os.path.realpath(f"/proc/self/fd/{fd}") == device for fd in os.listdir("/proc/self/fd")),
      flush=True)
"""


def test_ctrl_c_during_a_scan_of_a_silent_adapter(lerobot):
    """An adapter with no motors: the scan pings it at every rate of both motor types for 37 s.
    Ctrl-C ends the scan at once, every port it opened closed, and the process ends."""
    import subprocess

    from tests.peers import children
    from tests.peers.usb_ports import comports_env

    master, slave = os.openpty()                 # held open here: nothing ever answers on it
    device = os.ttyname(slave)
    env = dict(os.environ, PYTHONUNBUFFERED="1", **comports_env([arm_port(device)]))
    process = subprocess.Popen(children.command(SCAN_UNDER_CTRL_C) + [device], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env)
    try:
        for line in process.stdout:
            if line.startswith("Scanning 1 port(s)"):
                break
        time.sleep(2.0)                          # well into the scan: a ping is waiting for answers
        interrupted = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, err = children.finish(process, 120)
        ended = time.monotonic()
    finally:
        os.close(master)
        os.close(slave)
    words = out.split()
    assert words[0] == "interrupted" and words[2:] == ["open", "0"], (out, err[-3000:])
    print(f"Ctrl-C to the scan's end {float(words[1]) - interrupted:.2f} s, to the exit {ended - interrupted:.2f} s")
    assert ended - interrupted < 10
