"""The capture hardware resolution of the command line: the saved setup when both saved arms are
connected, else a discovery saved as the new setup; then LeRobot's configurations. The motor
scan, the leader detection and the camera probe are stand-ins (their own tests are in
test_ports.py, test_leader_detection.py and test_cameras.py); "setup.json" and the USB listing
are real, in a temporary configuration directory."""
import json
import types

import pytest
import typer

from tests.hardware_unit import SAVED_SETUP as SETUP, arm_port, ports  # noqa: F401
from tests.test_cli import cli  # noqa: F401

FRONT = {"front": {"type": "opencv", "index_or_path": 0, "width": 640, "height": 480, "fps": 30}}
ROBOT_DEVICE, TELEOP_DEVICE = "/dev/ttyACM0", "/dev/ttyACM1"


@pytest.fixture
def hw(cli, ports, monkeypatch):
    """`resolve()` runs the resolution; `found` is what the scan finds, `cameras` what the probe
    finds, and `leader_is` which of the two scanned ports the leader detection names. Every unit's
    console prints into `ports.output()`, in order."""
    from kestrelix import cameras, robots

    w = types.SimpleNamespace(found=[], cameras=None, leader_is=1, scans=[], probes=0, detections=[])

    def scan(**kwargs):
        w.scans.append(kwargs)
        return list(w.found)

    def detect(a, b, **kwargs):
        assert not kwargs
        w.detections.append((a.device, b.device))
        return (a, b) if w.leader_is == 0 else (b, a)

    def probe():
        w.probes += 1
        return w.cameras

    monkeypatch.setattr(ports.m, "find_robot_ports", scan)
    monkeypatch.setattr(ports.m, "detect_leader_by_motion", detect)
    monkeypatch.setattr(cameras, "detect_camera_configs", probe)
    for unit in (cli.m, robots):
        monkeypatch.setattr(unit, "console", ports.m.console)
    w.resolve = cli.m._resolve_capture_config
    w.record = cli.m.CaptureConfig
    return w


def scanned(device, serial_number="F1", motor_type="feetech", motor_ids=(1, 2, 3, 4, 5, 6)):
    from kestrelix.ports import PortInfo
    return PortInfo(device, "USB Single Serial", "QinHeng", 0x1A86, 0x55D3, serial_number,
                    list(motor_ids) or None, 1_000_000 if motor_ids else None, motor_type)


def saved(**fields):
    return {**SETUP, **fields}


# --- the saved setup -------------------------------------------------------------------------

@pytest.mark.parametrize("setup, listed, probe, result, lines", [
    # both arms where they were, cameras saved: no probe, nothing saved
    (SETUP, [("/dev/ttyACM0", "F1"), ("/dev/ttyACM1", "L1")], None,
     ("/dev/ttyACM0", "/dev/ttyACM1", FRONT, ["observation.images.cam_front"]),
     ["Using saved setup: robot=/dev/ttyACM0, teleop=/dev/ttyACM1"]),
    # moved: the new paths are saved by the lookup
    (SETUP, [("/dev/ttyUSB7", "L1"), ("/dev/ttyUSB3", "F1")], None,
     ("/dev/ttyUSB3", "/dev/ttyUSB7", FRONT, ["observation.images.cam_front"]),
     ["Config saved to {path}", "Using saved setup: robot=/dev/ttyUSB3, teleop=/dev/ttyUSB7"]),
    # no cameras saved and none found: probed, nothing saved
    (saved(cameras=None), [("/dev/ttyACM0", "F1"), ("/dev/ttyACM1", "L1")], None,
     ("/dev/ttyACM0", "/dev/ttyACM1", None, ["observation.images.cam_front"]),
     ["Using saved setup: robot=/dev/ttyACM0, teleop=/dev/ttyACM1"]),
    # no cameras saved, one found now: saved with it
    (saved(cameras={}, selected_cameras=[]), [("/dev/ttyACM0", "F1"), ("/dev/ttyACM1", "L1")], FRONT,
     ("/dev/ttyACM0", "/dev/ttyACM1", FRONT, []),
     ["Using saved setup: robot=/dev/ttyACM0, teleop=/dev/ttyACM1", "Config saved to {path}"]),
])
def test_saved_setup(hw, ports, setup, listed, probe, result, lines):
    path = ports.write("setup.json", setup)
    ports.comports(*(arm_port(device, serial_number=sn) for device, sn in listed))
    hw.cameras = probe
    record = hw.resolve()
    assert record == hw.record("so101_follower", result[0], "so101_leader", result[1], result[2], result[3])
    assert ports.output().splitlines() == [line.format(path=path) for line in lines]
    assert hw.probes == (0 if setup["cameras"] else 1) and hw.scans == []
    stored = json.loads(path.read_text())
    assert stored["cameras"] == (probe or setup["cameras"])
    assert stored["follower"]["last_port"] == result[0] and stored["leader"]["last_port"] == result[1]


# --- discovery -------------------------------------------------------------------------------

@pytest.mark.parametrize("before, listed", [
    (None, []),
    (SETUP, [("/dev/ttyACM0", "F1")]),          # only the follower is connected: discovered anew
])
@pytest.mark.parametrize("leader_is", [0, 1])
def test_discovery_saves_a_new_setup(hw, ports, before, listed, leader_is):
    path = ports.dir / "setup.json"
    if before:
        ports.write("setup.json", before)
    ports.comports(*(arm_port(device, serial_number=sn) for device, sn in listed))
    first, second = scanned("/dev/ttyUSB0", "S0"), scanned("/dev/ttyUSB1", "S1", motor_ids=[1, 2, 3, 4, 5])
    hw.found, hw.leader_is = [first, second], leader_is
    leader, follower = (first, second) if leader_is == 0 else (second, first)

    record = hw.resolve()
    # roles come from the leader detection alone
    assert record == hw.record("so101_follower", follower.device, "so101_leader", leader.device, None, [])
    assert hw.scans == [{"verbose": True}] and hw.detections == [("/dev/ttyUSB0", "/dev/ttyUSB1")]
    assert hw.probes == 1

    def role(port):
        return {"serial_number": port.serial_number, "last_port": port.device, "motor_type": "feetech",
                "motor_count": len(port.motor_ids)}
    assert path.read_text() == json.dumps({
        "robot_type": "so101_follower", "teleop_type": "so101_leader", "leader": role(leader),
        "follower": role(follower), "cameras": None, "selected_cameras": []}, indent=2)
    assert ports.output().splitlines() == (["Saved devices not connected, rescanning..."] if before else []) + [
        "Detected robot type: SO-101", f"Config saved to {path}",
        "Setup saved! Next time just run: kestrelix capture"]


def test_a_port_without_serial_number_motor_type_or_ids(hw, ports):
    bare = scanned("/dev/ttyUSB1", serial_number=None, motor_type=None, motor_ids=())
    hw.found, hw.cameras = [scanned("/dev/ttyUSB0", "S0"), bare], FRONT
    record = hw.resolve()
    assert record.teleop_port == "/dev/ttyUSB1" and record.cameras == FRONT
    stored = json.loads(ports.read("setup.json"))
    assert stored["leader"] == {"serial_number": "", "last_port": "/dev/ttyUSB1", "motor_type": "",
                                "motor_count": None}
    assert stored["cameras"] == FRONT
    # The user learns why the next run will scan and ask again.
    assert ("Note: the USB adapter on /dev/ttyUSB1 reports no serial number, so each run scans the ports and "
            "asks for the leader arm again.") in ports.output().splitlines()

    # The next run: the arm cannot be recognised, and the line says so instead of "not connected".
    ports.comports(arm_port("/dev/ttyUSB0", serial_number="S0"), arm_port("/dev/ttyUSB1", serial_number=None))
    hw.resolve()
    assert ports.output().splitlines()[0] == ("The saved leader arm's USB adapter reports no serial number, so it "
                                              "cannot be recognised again: rescanning...")
    assert len(hw.scans) == 2 and len(hw.detections) == 2


@pytest.mark.parametrize("count", [0, 1, 3])
def test_not_exactly_two_motor_ports(hw, ports, count):
    path = ports.write("setup.json", SETUP)                  # its arms are not connected
    hw.found = [scanned(f"/dev/ttyUSB{i}", f"S{i}") for i in range(count)]
    with pytest.raises(typer.Exit) as ended:
        hw.resolve()
    assert ended.value.exit_code == 2
    assert ports.output().splitlines()[-1] == f"Found {count} motor port(s), need exactly 2 (robot + teleop)."
    assert path.read_text() == json.dumps(SETUP, indent=2) and hw.detections == [] and hw.probes == 0


def test_no_folder_for_the_setup_means_none_was_saved(hw, ports, monkeypatch, tmp_path):
    """HF_LEROBOT_HOME a file: no configuration folder can be made, so there is no saved setup to
    read (not an unreadable one), and the hardware is detected."""
    import kestrelix
    home = tmp_path / "home-file"
    home.write_text("not a folder")
    monkeypatch.setattr(kestrelix.config, "HF_LEROBOT_HOME", str(home))
    with pytest.raises(typer.Exit) as ended:
        hw.resolve()
    assert ended.value.exit_code == 2 and len(hw.scans) == 1
    assert ports.output() == "Found 0 motor port(s), need exactly 2 (robot + teleop).\n"


def test_typed_arm_types_are_checked_before_the_setup_is_saved(hw, ports, monkeypatch, lerobot):
    from kestrelix import robots

    answers = [("so101_folower", "so101_leader"), ("so101_follower", "so101_teacher"), ("koch_follower", "koch_leader")]
    monkeypatch.setattr(robots, "prompt_robot_type", lambda: answers.pop(0))
    hw.found = [scanned("/dev/ttyUSB0", "S0", motor_type="servo"), scanned("/dev/ttyUSB1", "S1", motor_type="servo")]
    record = hw.resolve()
    assert (record.robot_type, record.teleop_type) == ("koch_follower", "koch_leader") and not answers
    complaints = [line for line in ports.output().splitlines() if line.startswith("LeRobot has no")]
    assert [c.split(".")[0] for c in complaints] == ["LeRobot has no robot type 'so101_folower'",
                                                     "LeRobot has no teleoperator type 'so101_teacher'"]
    assert "so101_follower" in complaints[0] and "koch_leader" in complaints[1]
    assert json.loads(ports.read("setup.json"))["robot_type"] == "koch_follower"


def test_an_interrupt_at_the_type_question_saves_nothing(hw, ports, monkeypatch):
    from kestrelix import robots

    def interrupted():
        raise typer.Abort()
    monkeypatch.setattr(robots, "prompt_robot_type", interrupted)
    hw.found = [scanned("/dev/ttyUSB0", "S0", motor_type=None), scanned("/dev/ttyUSB1", "S1", motor_type=None)]
    with pytest.raises(typer.Abort):
        hw.resolve()
    assert not (ports.dir / "setup.json").exists() and hw.detections == []


# --- LeRobot's configurations ----------------------------------------------------------------

@pytest.mark.parametrize("cameras, expected", [
    (None, {}),
    ({}, {}),
    (FRONT, {"front": (0, 640, 480, 30)}),
    ({"cam_0": {"type": "other", "index_or_path": "/dev/video4", "width": 320, "height": 240, "fps": 15},
      "cam_1": {"index_or_path": 1, "width": 1280, "height": 720, "fps": 60}},
     {"cam_0": ("/dev/video4", 320, 240, 15), "cam_1": (1, 1280, 720, 60)}),
])
def test_lerobot_configurations(cli, lerobot, cameras, expected):
    from lerobot.cameras.opencv import OpenCVCameraConfig

    robot, teleop = cli.m._build_robot_teleop_configs(
        cli.m.CaptureConfig("so101_follower", "/dev/f", "so101_leader", "/dev/l", cameras))
    assert (type(robot).__name__, robot.port, robot.id) == ("SO101FollowerConfig", "/dev/f", None)
    assert (type(teleop).__name__, teleop.port, teleop.id) == ("SO101LeaderConfig", "/dev/l", None)
    assert all(type(c) is OpenCVCameraConfig for c in robot.cameras.values())
    assert {name: (c.index_or_path, c.width, c.height, c.fps) for name, c in robot.cameras.items()} == expected
    assert list(robot.cameras) == list(expected)


@pytest.mark.parametrize("robot_type, teleop_type, cameras", [
    ("so101_folower", "so101_leader", None),
    ("koch_follower", "koch", None),
    ("koch_follower", "koch_leader", {"front": {"index_or_path": 0, "width": 640, "height": 480}}),
])
def test_lerobot_configurations_of_unknown_types_or_incomplete_cameras(cli, lerobot, robot_type, teleop_type,
                                                                        cameras):
    with pytest.raises(KeyError):
        cli.m._build_robot_teleop_configs(cli.m.CaptureConfig(robot_type, "/dev/f", teleop_type, "/dev/l", cameras))


# --- calibration files -----------------------------------------------------------------------

@pytest.mark.parametrize("content, error", [
    ("{not json", "JSONDecodeError: Expecting property name"),
    ('{"shoulder_pan": {"id": "one"}}', "DecodingError: `shoulder_pan.id`: Couldn't parse 'one' into an int"),
    (None, None),                                       # a good file passes
])
def test_a_calibration_file_lerobot_cannot_read_is_named(cli, lerobot, monkeypatch, tmp_path, content, error):
    from lerobot.utils import constants

    from tests.peers.servo_bus import ServoBus
    monkeypatch.setattr(constants, "HF_LEROBOT_CALIBRATION", tmp_path / "calibration")
    path = ServoBus.arm("so101_leader").write_calibration(tmp_path)        # teleoperators/so101_leader/None.json
    if content is not None:
        path.write_text(content)
    config = cli.m.CaptureConfig("so101_follower", "/dev/f", "so101_leader", "/dev/l")
    if error is None:
        cli.m._build_robot_teleop_configs(config)
        return
    with pytest.raises(typer.Exit) as ended:
        cli.m._build_robot_teleop_configs(config)
    assert ended.value.exit_code == 1
    line = " ".join(cli.output().split())
    assert line.startswith(f"Cannot read the calibration file {path} ({error}") and line.endswith(
        "Run the calibration again: delete the file, and LeRobot calibrates the arm when it connects.")
    assert path.read_text() == content
