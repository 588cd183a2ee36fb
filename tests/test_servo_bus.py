"""The servo-bus simulator against LeRobot's own motor buses and arm classes."""
import itertools
import json
import os
import select
import subprocess
import termios
import time
import tty
from concurrent.futures import ThreadPoolExecutor

import pytest

from tests.peers.servo_bus import Dynamixel, ServoBus

IDS = [1, 2, 3, 4, 5, 6]


def exchange(device, request, speed=termios.B1000000, wait=0.3):
    """Send raw bytes on the port at a line speed and return what came back within `wait`."""
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = speed
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        os.write(fd, request)
        reply, deadline = b"", time.monotonic() + wait
        while (left := deadline - time.monotonic()) > 0:
            if select.select([fd], [], [], left)[0]:
                reply += os.read(fd, 4096)
        return reply
    finally:
        os.close(fd)


def dynamixel_packet(id_, body):
    """A protocol 2.0 packet around an already stuffed instruction and parameters."""
    packet = bytes([0xFF, 0xFF, 0xFD, 0x00, id_, len(body) + 2, 0]) + body
    crc = Dynamixel.crc(packet)
    return packet + bytes([crc & 0xFF, crc >> 8])


@pytest.mark.parametrize("protocol, model, ping, answer", [
    # The pings of both makers' manuals: Feetech's checksum, and protocol 2.0's CRC-16.
    ("feetech", "sts3215", "FFFF010201FB", "FFFF010200FC"),
    ("dynamixel", "xl430-w250", "FFFFFD0001030001194E",
     dynamixel_packet(1, bytes.fromhex("5500 2404 2E")).hex().upper()),   # model 1060, firmware 46
])
def test_ping_on_the_wire_at_the_bus_rate_only(protocol, model, ping, answer):
    with ServoBus(protocol, {1: model}) as sim:
        assert exchange(sim.device, bytes.fromhex(ping)) == bytes.fromhex(answer)
        assert exchange(sim.device, bytes.fromhex(ping), speed=termios.B115200) == b""
        assert sim.requests == {"ping": 1}


def test_dynamixel_byte_stuffing_both_ways():
    with ServoBus("dynamixel", {1: "xm430-w350"}) as sim:
        # WRITE Goal_Position (116) = 0x00FDFFFF: its bytes FF FF FD go out as FF FF FD FD.
        write = dynamixel_packet(1, bytes.fromhex("03 7400 FFFFFDFD00"))
        assert exchange(sim.device, write) == dynamixel_packet(1, bytes.fromhex("5500"))
        assert sim.get(1, "Goal_Position") == 0x00FDFFFF
        read = dynamixel_packet(1, bytes.fromhex("02 7400 0400"))
        assert exchange(sim.device, read) == dynamixel_packet(1, bytes.fromhex("5500 FFFFFDFD00"))


def test_scans_find_each_arm_at_its_rate(lerobot):
    from lerobot.motors.dynamixel import DynamixelMotorsBus
    from lerobot.motors.feetech import FeetechMotorsBus

    # Each scan waits out its time-outs (16 s Feetech, 21 s Dynamixel): run the three at once.
    with ServoBus.arm("so101_follower") as feetech, \
            ServoBus.arm("koch_leader", baudrate=57_600) as dynamixel, \
            ServoBus.arm("koch_follower") as other:
        with ThreadPoolExecutor(3) as pool:
            scans = [pool.submit(FeetechMotorsBus.scan_port, feetech.device),
                     pool.submit(DynamixelMotorsBus.scan_port, dynamixel.device),
                     pool.submit(FeetechMotorsBus.scan_port, other.device)]
            found = [scan.result(timeout=120) for scan in scans]
    assert found == [{1_000_000: IDS}, {57_600: IDS}, {}]
    assert dynamixel.requests["broadcast_ping"] == 1      # silent at the 16 other rates
    assert not other.requests                             # Feetech packets are no Dynamixel packets


@pytest.mark.parametrize("protocol, models, present, goal, odd_value", [
    # values whose bytes look like a packet header: FF FF (Feetech), FF FF FD (Dynamixel)
    ("feetech", {1: "sts3215", 2: "sts3215", 3: "sts3215"}, (56, 2), (42, 2), 0xFFFF),
    ("dynamixel", {1: "xl330-m288", 2: "xl430-w250", 3: "xm430-w350"}, (132, 4), (116, 4),
     0x00FDFFFF),
])
def test_raw_reads_as_leader_detection_does_them(lerobot, protocol, models, present, goal,
                                                 odd_value):
    from lerobot.motors.dynamixel import DynamixelMotorsBus
    from lerobot.motors.feetech import FeetechMotorsBus

    bus_class = FeetechMotorsBus if protocol == "feetech" else DynamixelMotorsBus
    with ServoBus(protocol, models, baudrate=500_000 if protocol == "feetech" else 57_600) as sim:
        bus = bus_class(sim.device, {})
        bus._connect(handshake=False)
        try:
            bus.set_baudrate(sim.baudrate)
            assert bus._read(*present, 2) == (2048, 0, 0)
            sim.set_position(2, 3001)
            assert bus._read(*present, 2)[0] == 3001

            sim.move(lambda t: {1: 100 + int(t * 1000)})
            first = bus._read(*present, 1)[0]
            sim.wait_until(lambda s: s.positions()[1] > first + 20)
            assert bus._read(*present, 1)[0] > first + 20
            assert bus._read(*present, 2)[0] == 3001      # the path drives motor 1 only

            bus._write(*goal, 3, odd_value)
            assert sim.get(3, "Goal_Position") == odd_value
            assert bus._read(*goal, 3)[0] == odd_value

            with pytest.raises(ConnectionError):
                bus._read(*present, 9)                    # no such motor
            bus.set_baudrate(1_000_000)
            with pytest.raises(ConnectionError):
                bus._read(*present, 2)                    # the servos keep their own rate
        finally:
            bus.port_handler.closePort()


@pytest.mark.parametrize("arm", ["so101_follower", "koch_follower"])
def test_dropped_motors_answer_nothing_and_the_others_go_on(lerobot, arm):
    """A loose cable at the wrist: LeRobot's bus finds motors 4 and 5 silent to every request
    and no write reaching them, while 1 to 3 and 6 answer and take their writes."""
    from lerobot.motors import Motor, MotorNormMode
    from lerobot.motors.dynamixel import DynamixelMotorsBus
    from lerobot.motors.feetech import FeetechMotorsBus
    from tests.peers.servo_bus import ARMS, JOINTS

    protocol, models = ARMS[arm]
    bus_class = FeetechMotorsBus if protocol == "feetech" else DynamixelMotorsBus
    motors = {joint: Motor(id_, model, MotorNormMode.RANGE_M100_100)
              for id_, (joint, model) in enumerate(zip(JOINTS, models), start=1)}
    dropped, answering = ["wrist_flex", "wrist_roll"], ["shoulder_pan", "shoulder_lift", "elbow_flex", "gripper"]
    with ServoBus.arm(arm, follow_goal=True) as sim:
        bus = bus_class(sim.device, motors)
        bus.connect()                                     # the handshake pings every motor
        try:
            sim.drop([4, 5])
            assert {joint: bus.ping(joint) for joint in motors} == {
                joint: None if joint in dropped else bus.model_number_table[motors[joint].model]
                for joint in motors}
            assert bus.broadcast_ping().keys() == {1, 2, 3, 6}
            assert bus.sync_read("Present_Position", answering, normalize=False) == dict.fromkeys(answering, 2048)
            with pytest.raises(ConnectionError):
                bus.sync_read("Present_Position", normalize=False)
            with pytest.raises(ConnectionError):
                bus.write("Torque_Enable", "wrist_flex", 1)
            for joint in answering:
                bus.write("Torque_Enable", joint, 1)
            bus.sync_write("Goal_Position", dict.fromkeys(motors, 3000), normalize=False)
            sim.wait_idle()                               # a sync write gets no answer
        finally:
            bus.port_handler.closePort()
    assert {w.id for w in sim.torque_writes if w.value == 1} == {1, 2, 3, 6}
    assert sim.goal_writes[-1].positions == dict.fromkeys([1, 2, 3, 6], 3000)
    assert [sim.get(i, "Goal_Position") for i in (4, 5)] == [2048, 2048]
    assert [sim.get(i, "Present_Position") for i in (3, 4)] == [3000, 2048]
    assert sim.silent == {4, 5}


def test_arm_pair_with_a_motor_absent_then_one_dropped(lerobot, tmp_path):
    """An arm whose gripper is absent from the start fails LeRobot's connect with its motor
    check; a motor of a running arm dropped later fails the next read. The report keeps what
    reached the motors that answer, and names the silent ones."""
    from lerobot.robots import make_robot_from_config
    from lerobot.teleoperators import make_teleoperator_from_config
    from tests.peers.arms import ArmPair, patient

    with ArmPair("so101", tmp_path, absent={"follower": [6]}) as arms:
        robot = make_robot_from_config(arms.robot_config())
        teleop = make_teleoperator_from_config(arms.teleop_config())
        patient(robot, teleop)
        with pytest.raises(RuntimeError, match="motor check failed") as failed:
            robot.connect()
        robot.bus.port_handler.closePort()
        assert "Missing motor IDs:\n  - 6 (expected model: 777)\n\nFull expected" in str(failed.value)
        teleop.connect()
        teleop.get_action()
        arms.drop("leader", [2])
        with pytest.raises(ConnectionError):
            teleop.get_action()
        teleop.bus.port_handler.closePort()
    report = arms.report
    assert (report["follower_silent"], report["leader_silent"]) == ([6], [2])
    assert report["follower_requests"]["ping"] == 6 and report["follower_torque_writes"] == []
    assert {id_ for _, id_, value in report["leader_torque_writes"]} == set(IDS)   # before the drop
    assert report["goal_writes"] == []


TELEOPERATION = """
import json
from lerobot.robots import RobotConfig, make_robot_from_config
from lerobot.teleoperators import TeleoperatorConfig, make_teleoperator_from_config
import lerobot.robots.{kind}_follower, lerobot.teleoperators.{kind}_leader

robot = make_robot_from_config(
    RobotConfig.get_choice_class("{kind}_follower")(port="{follower}", id="arm-1"))
teleop = make_teleoperator_from_config(
    TeleoperatorConfig.get_choice_class("{kind}_leader")(port="{leader}"))
teleop.connect()
robot.connect()
turns = []
for _ in range({turns}):
    action = teleop.get_action()
    robot.send_action(action)
    turns.append((action, robot.get_observation()))
teleop.disconnect()
robot.disconnect()
print(json.dumps(turns))
"""


def encode_offset(protocol, value):
    """A negative homing offset as the register holds it."""
    return (1 << 11) | -value if protocol == "feetech" else value & 0xFFFFFFFF


def one_step_per_read(base, step):
    """A leader path that moves every joint by `step` at each read request the leader answers."""
    reads = itertools.count()

    def path(t):
        n = next(reads)
        return {j: raw + step * n for j, raw in base.items()}
    return path


@pytest.mark.parametrize("kind", ["so101", "so100", "koch"])
def test_arm_pair_teleoperation(lerobot, py, tmp_path, kind):
    turns, step = 10, 10
    base = {j: 1000 + 200 * j for j in IDS}
    with ServoBus.arm(f"{kind}_leader") as leader, \
            ServoBus.arm(f"{kind}_follower", follow_goal=True) as follower:
        for bus in (leader, follower):
            # Calibration files come from the registers, odd values included.
            bus.set(2, "Homing_Offset", encode_offset(bus.protocol, -100))
            if bus.protocol == "dynamixel":
                bus.set(3, "Drive_Mode", 1)
        files = [follower.write_calibration(tmp_path, "arm-1"), leader.write_calibration(tmp_path)]
        assert [f.relative_to(tmp_path).as_posix() for f in files] == [
            f"calibration/robots/{kind}_follower/arm-1.json",
            f"calibration/teleoperators/{kind}_leader/None.json"]

        leader.move(one_step_per_read(base, step))
        result = py(TELEOPERATION.format(kind=kind, leader=leader.device,
                                         follower=follower.device, turns=turns),
                    extra_env={"HF_LEROBOT_HOME": str(tmp_path)}, stdin=subprocess.DEVNULL)
        assert result.returncode == 0, result.stderr[-3000:]   # a prompt would hit EOF

    # Turn i's goal is the leader's position of turn i: one step further each turn. LeRobot's
    # normalise and unnormalise round trip may lose one count.
    writes = follower.goal_writes
    assert len(writes) == turns
    first = round((writes[0].positions[1] - base[1]) / step)
    for i, write in enumerate(writes):
        expected = {j: raw + step * (first + i) for j, raw in base.items()}
        assert write.positions.keys() == expected.keys()
        assert all(abs(write.positions[j] - expected[j]) <= 1 for j in IDS), (i, write, expected)
    action, observation = json.loads(result.stdout)[-1]
    assert observation == pytest.approx(action, abs=0.1)  # the follower reached its goal


def test_usb_port_listing(monkeypatch, py):
    serial = pytest.importorskip("serial")           # the ports unit's listing comes from pyserial
    from tests.peers.usb_ports import comports_env, patch_comports, serial_port, usb_port

    ports = [usb_port("/dev/pts/91", "feetech", serial_number="5A46083841"),
             usb_port("/dev/pts/92", "dynamixel", serial_number="FT6Z5XKL", location="1-2:1.0"),
             serial_port("/dev/ttyS0")]
    fields = "device vid pid serial_number description manufacturer hwid".split()
    expected = [
        ["/dev/pts/91", 0x1A86, 0x55D3, "5A46083841", "USB Single Serial", "QinHeng Electronics",
         "USB VID:PID=1A86:55D3 SER=5A46083841"],
        ["/dev/pts/92", 0x0403, 0x6014, "FT6Z5XKL", "USB <-> Serial Converter", "FTDI",
         "USB VID:PID=0403:6014 SER=FT6Z5XKL LOCATION=1-2:1.0"],
        ["/dev/ttyS0", None, None, None, "n/a", None, "n/a"],
    ]
    patch_comports(ports, monkeypatch)
    listed = serial.tools.list_ports.comports()
    assert [[getattr(p, f) for f in fields] for p in listed] == expected

    result = py(f"""
        import json, serial.tools.list_ports
        from tests.peers.usb_ports import install_from_env
        install_from_env()
        print(json.dumps([[getattr(p, f) for f in {fields!r}]
                          for p in serial.tools.list_ports.comports()]))
    """, extra_env=comports_env(ports))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == expected
