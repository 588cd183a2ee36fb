"""Simulated servo buses on pseudo-terminals, for LeRobot's motor buses to talk to.

A `ServoBus` owns a pty pair. The program under test opens `bus.device` (the slave path) as a
serial port; the simulator's thread reads requests on the master side and answers like a chain of
servos. It keeps a slave descriptor of its own open, so the master never sees EIO while LeRobot
closes and reopens the port at each baud rate. It answers only while the line speed that the
client set on the port (read with the TCGETS2 ioctl) equals the bus's baud rate, and stays silent
otherwise, as real servos do.

Protocols:
- "feetech": Feetech protocol 0 (STS/SMS servos): PING (broadcast too), READ, WRITE, SYNC_READ,
  SYNC_WRITE. Registers little-endian.
- "dynamixel": Dynamixel protocol 2.0: the same instructions, CRC-16 and byte stuffing both ways;
  a ping answers with the model number and the firmware version.

Requests for ids that are not on the bus (or whose motor was dropped), reads past the end of the
register file and unknown instructions get no answer. Every motor has a register file with
defaults that let LeRobot's full `connect()` of an arm pass without a prompt: model number,
firmware, homing offset 0, position limits 0..4095, drive mode 0, gains, torque off, position
2048.

    with ServoBus("feetech", {1: "sts3215", 2: "sts3215"}) as bus:
        FeetechMotorsBus.scan_port(bus.device)       # {1000000: [1, 2]}

    with ServoBus.arm("so101_leader") as leader, ServoBus.arm("so101_follower") as follower:
        leader.write_calibration(home)               # $HF_LEROBOT_HOME/calibration/...
        follower.write_calibration(home)
        leader.move(lambda t: {1: 2048 + int(500 * math.sin(t))})
        ...                                          # connect LeRobot's arms to .device
        follower.goal_writes[-1]                     # GoalWrite(time, {1: 2301, ...})

API:
- `ServoBus(protocol, motors, baudrate=1_000_000, follow_goal=False)`: `motors` maps id to a model
  name of `MODELS`. `start()`/`stop()`, or use it as a context manager. `device` is the slave path.
- `ServoBus.arm(name, **kwargs)`: the motors of a LeRobot arm of `ARMS` ("so101_follower",
  "so101_leader", "so100_follower", "so100_leader", "koch_follower", "koch_leader").
- Registers: `get(id, name)`, `set(id, name, value)` by the register names of `REGISTERS` (raw
  unsigned values, as on the wire).
- Motion: `set_position(id, raw)` sets Present_Position now; `move(path)` makes `path(t)` (t in
  seconds since the call) drive the present positions: it returns {id: raw} and is evaluated
  before every READ and SYNC_READ the bus answers, and by `positions()`, which gives the present
  positions. `move(None)` stops it.
  With `follow_goal`, every write of Goal_Position also sets Present_Position (a follower that
  reaches its goal at once).
- What the client did: `requests`, a Counter by instruction ("ping", "broadcast_ping", "read",
  "write", "sync_read", "sync_write", "unknown"); `goal_writes`, one `GoalWrite(time, positions)`
  per SYNC_WRITE of Goal_Position (time from `time.monotonic()`, positions {id: raw});
  `torque_writes`, one `TorqueWrite(time, id, value)` per write that reaches a motor's
  Torque_Enable (a broadcast write counts for every motor); `wait_until(predicate, timeout)`
  polls a condition on the bus; `wait_idle(quiet)` waits until nothing has arrived for `quiet`
  seconds. An exception inside the simulator (from a `move` path, say) is kept in `error` and
  raised again by `stop()`.
- `unplug()`: the adapter goes away: the simulator closes its side of the pty (both its
  descriptors), so the client's port fails as a real unplugged adapter's does.
- `drop(ids)`: those motors stop answering anything (a loose cable at the wrist): no PING, READ,
  WRITE or SYNC_READ answer, and no write reaches them (their registers keep what they held, so
  `torque_writes` and `goal_writes` hold only what reached the others); the other motors go on
  answering. Before `start()` it makes the motors absent from the start (LeRobot's handshake
  then fails with its "motor check failed" error). `silent` is the set of dropped ids.
  `drop(ids, signal_on_ping=(pid, signum))` also sends `signum` to the process `pid` when the
  first PING addressed to a silent motor arrives, once, as a client that checks which motors
  still answer is waiting for that answer (a Ctrl-C that lands during the check);
  `signalled` holds (time, id) of that PING once the signal went out.
- `wait_answering(timeout=30)`: a client's check that the bus serves: it opens `device` as
  LeRobot does, at the bus's rate, and pings every motor but the silent ones, again and again
  until each has answered or `timeout` has passed (TimeoutError).
- `write_calibration(hf_lerobot_home, robot_id=None)` (arms only): LeRobot's calibration file for
  this arm, made from the bus's registers, so that connect finds it matching and asks nothing.

LeRobot's SDKs wait 35 to 50 ms for an answer. The simulator answers in well under a millisecond,
but a machine busy enough to keep its thread off a core for that long makes LeRobot report a
missing status packet; so, where the system allows it (as root), the simulator's thread runs
under the real-time round-robin policy (see children.answer_promptly). Keep the simulator's
process otherwise idle while it serves: the thread needs the interpreter's lock to answer.
"""
import collections
import fcntl
import json
import os
import select
import struct
import threading
import time
import tty
from pathlib import Path

from tests.peers.children import answer_promptly

# model name: (protocol, model number)
MODELS = {
    "sts3215": ("feetech", 777),
    "xl430-w250": ("dynamixel", 1060),
    "xl330-m077": ("dynamixel", 1190),
    "xl330-m288": ("dynamixel", 1200),
    "xm430-w350": ("dynamixel", 1020),
}

# name: (address, width, default). Model_Number, ID and Baud_Rate are set per motor.
REGISTERS = {
    "feetech": {
        "Firmware_Major_Version": (0, 1, 3),
        "Firmware_Minor_Version": (1, 1, 10),
        "Model_Number": (3, 2, 0),
        "ID": (5, 1, 0),
        "Baud_Rate": (6, 1, 0),
        "Return_Delay_Time": (7, 1, 250),
        "Response_Status_Level": (8, 1, 1),
        "Min_Position_Limit": (9, 2, 0),
        "Max_Position_Limit": (11, 2, 4095),
        "Max_Temperature_Limit": (13, 1, 70),
        "Max_Voltage_Limit": (14, 1, 140),
        "Min_Voltage_Limit": (15, 1, 40),
        "Max_Torque_Limit": (16, 2, 1000),
        "P_Coefficient": (21, 1, 32),
        "D_Coefficient": (22, 1, 32),
        "I_Coefficient": (23, 1, 0),
        "Protection_Current": (28, 2, 500),
        "Homing_Offset": (31, 2, 0),
        "Operating_Mode": (33, 1, 0),
        "Overload_Torque": (36, 1, 80),
        "Torque_Enable": (40, 1, 0),
        "Acceleration": (41, 1, 0),
        "Goal_Position": (42, 2, 2048),
        "Torque_Limit": (48, 2, 1000),
        "Lock": (55, 1, 1),
        "Present_Position": (56, 2, 2048),
        "Present_Voltage": (62, 1, 120),
        "Present_Temperature": (63, 1, 30),
        "Maximum_Acceleration": (85, 1, 0),
    },
    "dynamixel": {
        "Model_Number": (0, 2, 0),
        "Firmware_Version": (6, 1, 46),
        "ID": (7, 1, 0),
        "Baud_Rate": (8, 1, 0),
        "Return_Delay_Time": (9, 1, 250),
        "Drive_Mode": (10, 1, 0),
        "Operating_Mode": (11, 1, 3),
        "Protocol_Type": (13, 1, 2),
        "Homing_Offset": (20, 4, 0),
        "Moving_Threshold": (24, 4, 10),
        "Temperature_Limit": (31, 1, 70),
        "Max_Voltage_Limit": (32, 2, 140),
        "Min_Voltage_Limit": (34, 2, 60),
        "PWM_Limit": (36, 2, 885),
        "Current_Limit": (38, 2, 1750),
        "Velocity_Limit": (44, 4, 445),
        "Max_Position_Limit": (48, 4, 4095),
        "Min_Position_Limit": (52, 4, 0),
        "Shutdown": (63, 1, 52),
        "Torque_Enable": (64, 1, 0),
        "LED": (65, 1, 0),
        "Status_Return_Level": (68, 1, 2),
        "Velocity_I_Gain": (76, 2, 1000),
        "Velocity_P_Gain": (78, 2, 100),
        "Position_D_Gain": (80, 2, 0),
        "Position_I_Gain": (82, 2, 0),
        "Position_P_Gain": (84, 2, 400),
        "Goal_Position": (116, 4, 2048),
        "Present_Position": (132, 4, 2048),
        "Present_Input_Voltage": (144, 2, 50),
        "Present_Temperature": (146, 1, 30),
    },
}

# The Baud_Rate register's code for each rate.
BAUD_CODES = {
    "feetech": {1_000_000: 0, 500_000: 1, 250_000: 2, 128_000: 3, 115_200: 4, 57_600: 5,
                38_400: 6, 19_200: 7},
    "dynamixel": {9_600: 0, 57_600: 1, 115_200: 2, 1_000_000: 3, 2_000_000: 4, 3_000_000: 5,
                  4_000_000: 6},
}

JOINTS = ["shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll", "gripper"]
_SO = ("feetech", ["sts3215"] * 6)
# LeRobot arm name: (protocol, models of the motors with ids 1..6 = JOINTS in order)
ARMS = {
    "so101_follower": _SO,
    "so101_leader": _SO,
    "so100_follower": _SO,
    "so100_leader": _SO,
    "koch_follower": ("dynamixel", ["xl430-w250"] * 2 + ["xl330-m288"] * 4),
    "koch_leader": ("dynamixel", ["xl330-m077"] * 6),
}

BROADCAST_ID = 0xFE
TCGETS2 = 0x802C542A
_TERMIOS2 = struct.Struct("4IB19s2I")   # flags, c_line, c_cc, c_ispeed, c_ospeed

GoalWrite = collections.namedtuple("GoalWrite", "time positions")
TorqueWrite = collections.namedtuple("TorqueWrite", "time id value")
Request = collections.namedtuple("Request", "id instruction params")


def line_speed(fd):
    """The output speed in baud that the terminal of `fd` is set to."""
    buf = fcntl.ioctl(fd, TCGETS2, bytes(_TERMIOS2.size))
    return _TERMIOS2.unpack(buf)[-1]


# --- wire formats -----------------------------------------------------------------------------

class Feetech:
    """Protocol 0: FF FF ID LEN INST PARAMS CHK, CHK = ~(ID + LEN + INST + sum(PARAMS))."""
    name = "feetech"
    registers = 512          # addresses and lengths are one byte each

    @staticmethod
    def _checksum(body):
        return ~sum(body) & 0xFF

    def take(self, buf):
        """Remove and return the first complete request of `buf` (a bytearray), skipping
        garbage; None when no complete request is there yet."""
        while True:
            start = buf.find(b"\xff\xff")
            if start < 0:
                del buf[:max(len(buf) - 1, 0)]
                return None
            del buf[:start]
            if len(buf) < 4:
                return None
            if buf[2] == 0xFF:                       # FF FF FF: the header starts one later
                del buf[0]
                continue
            total = buf[3] + 4
            if buf[3] < 2:
                del buf[:2]
                continue
            if len(buf) < total:
                return None
            packet = bytes(buf[:total])
            if packet[-1] != self._checksum(packet[2:-1]):
                del buf[:2]
                continue
            del buf[:total]
            return Request(packet[2], packet[4], packet[5:-1])

    def decode(self, request):
        inst, p = request.instruction, request.params
        if inst == 1:
            return "ping", ()
        if inst == 2 and len(p) == 2:
            return "read", (p[0], p[1])
        if inst == 3 and len(p) >= 2:
            return "write", (p[0], p[1:])
        if inst == 0x82 and len(p) >= 2:
            return "sync_read", (p[0], p[1], list(p[2:]))
        if inst == 0x83 and len(p) >= 2:
            addr, n = p[0], p[1]
            return "sync_write", (addr, n, _split_sync_write(p[2:], n))
        return None, ()

    def status(self, id_, error, params=b""):
        body = bytes([id_, len(params) + 2, error]) + bytes(params)
        return b"\xff\xff" + body + bytes([self._checksum(body)])

    def ping(self, id_):
        """A client's PING of motor `id_`."""
        body = bytes([id_, 2, 1])
        return b"\xff\xff" + body + bytes([self._checksum(body)])

    def ping_params(self, motor):
        return b""


class Dynamixel:
    """Protocol 2.0: FF FF FD 00 ID LEN_L LEN_H INST PARAMS CRC_L CRC_H, with FF FF FD in the
    instruction and parameters sent as FF FF FD FD."""
    name = "dynamixel"
    registers = 1024
    _HEADER = b"\xff\xff\xfd\x00"

    @staticmethod
    def crc(data):
        """CRC-16, polynomial 0x8005, initial value 0, not reflected."""
        crc = 0
        for byte in data:
            crc ^= byte << 8
            for _ in range(8):
                crc = ((crc << 1) ^ 0x8005) if crc & 0x8000 else crc << 1
                crc &= 0xFFFF
        return crc

    @staticmethod
    def stuff(body):
        out = bytearray()
        for byte in body:
            out.append(byte)
            if out[-3:] == b"\xff\xff\xfd":
                out.append(0xFD)
        return bytes(out)

    @staticmethod
    def unstuff(body):
        out = bytearray()
        skip = False
        for byte in body:
            if skip and byte == 0xFD:
                skip = False
                continue
            out.append(byte)
            skip = out[-3:] == b"\xff\xff\xfd"
        return bytes(out)

    def take(self, buf):
        while True:
            start = buf.find(self._HEADER)
            if start < 0:
                del buf[:max(len(buf) - 3, 0)]
                return None
            del buf[:start]
            if len(buf) < 7:
                return None
            length = buf[5] | buf[6] << 8
            if length < 3:
                del buf[:4]
                continue
            total = 7 + length
            if len(buf) < total:
                return None
            packet = bytes(buf[:total])
            if self.crc(packet[:-2]) != (packet[-2] | packet[-1] << 8):
                del buf[:4]
                continue
            del buf[:total]
            body = self.unstuff(packet[7:-2])
            return Request(packet[4], body[0], body[1:])

    def decode(self, request):
        inst, p = request.instruction, request.params
        if inst == 1:
            return "ping", ()
        if inst == 2 and len(p) == 4:
            return "read", (p[0] | p[1] << 8, p[2] | p[3] << 8)
        if inst == 3 and len(p) >= 2:
            return "write", (p[0] | p[1] << 8, p[2:])
        if inst == 0x82 and len(p) >= 4:
            return "sync_read", (p[0] | p[1] << 8, p[2] | p[3] << 8, list(p[4:]))
        if inst == 0x83 and len(p) >= 4:
            n = p[2] | p[3] << 8
            return "sync_write", (p[0] | p[1] << 8, n, _split_sync_write(p[4:], n))
        return None, ()

    def status(self, id_, error, params=b""):
        body = self.stuff(bytes([0x55, error]) + bytes(params))
        length = len(body) + 2
        packet = self._HEADER + bytes([id_, length & 0xFF, length >> 8]) + body
        crc = self.crc(packet)
        return packet + bytes([crc & 0xFF, crc >> 8])

    def ping(self, id_):
        packet = self._HEADER + bytes([id_, 3, 0, 1])
        crc = self.crc(packet)
        return packet + bytes([crc & 0xFF, crc >> 8])

    def ping_params(self, motor):
        return motor.read(*_REG_SPAN["dynamixel"]["Model_Number"]) + \
            motor.read(*_REG_SPAN["dynamixel"]["Firmware_Version"])


PROTOCOLS = {"feetech": Feetech, "dynamixel": Dynamixel}
_REG_SPAN = {p: {name: (a, w) for name, (a, w, _) in regs.items()} for p, regs in REGISTERS.items()}


def _split_sync_write(data, n):
    """[(id, data)] from the id-and-data records of a SYNC_WRITE; a cut-off record is dropped."""
    step = n + 1
    return [(data[i], data[i + 1:i + step]) for i in range(0, len(data) - step + 1, step)]


# --- motors and the bus -----------------------------------------------------------------------

class Motor:
    def __init__(self, protocol, id_, model, baudrate):
        self.id = id_
        self.model = model
        self.regs = bytearray(PROTOCOLS[protocol].registers)
        self._spans = _REG_SPAN[protocol]
        for name, (_, _, default) in REGISTERS[protocol].items():
            self.set(name, default)
        self.set("Model_Number", MODELS[model][1])
        self.set("ID", id_)
        self.set("Baud_Rate", BAUD_CODES[protocol].get(baudrate, 0))

    def read(self, addr, n):
        return bytes(self.regs[addr:addr + n])

    def write(self, addr, data):
        self.regs[addr:addr + len(data)] = data

    def fits(self, addr, n):
        return addr + n <= len(self.regs)

    def get(self, name):
        addr, width = self._spans[name]
        return int.from_bytes(self.regs[addr:addr + width], "little")

    def set(self, name, value):
        addr, width = self._spans[name]
        self.regs[addr:addr + width] = int(value).to_bytes(width, "little")


class ServoBus:
    def __init__(self, protocol, motors, baudrate=1_000_000, follow_goal=False):
        if protocol not in PROTOCOLS:
            raise ValueError(f"unknown protocol {protocol!r}")
        for id_, model in motors.items():
            if MODELS.get(model, (None,))[0] != protocol:
                raise ValueError(f"motor {id_}: {model!r} is not a {protocol} model")
            if not 0 <= id_ < BROADCAST_ID - 1:
                raise ValueError(f"motor id {id_} out of range")
        self.protocol = protocol
        self.baudrate = baudrate
        self.follow_goal = follow_goal
        self.arm_name = None
        self.motors = {id_: Motor(protocol, id_, model, baudrate)
                       for id_, model in sorted(motors.items())}
        self.requests = collections.Counter()
        self.silent = set()            # ids of the motors that answer nothing (see drop)
        self.signalled = []            # (time, id) of the PING that sent drop's signal
        self._signal_on_ping = None    # (pid, signum) until the first PING of a silent motor
        self.goal_writes = []
        self.torque_writes = []
        self._wire = PROTOCOLS[protocol]()
        self._goal = _REG_SPAN[protocol]["Goal_Position"]
        self._torque = _REG_SPAN[protocol]["Torque_Enable"][0]
        self._unplug = False
        self._last_data = time.monotonic()
        self._present = _REG_SPAN[protocol]["Present_Position"]
        self._path = None
        self._path_start = 0.0
        self._lock = threading.Lock()
        # Held from reading the pty to the last answer of what was read, so that wait_idle never
        # sees the port drained while requests it read are still being handled.
        self._io_lock = threading.Lock()
        self._thread = None
        self._master = self._slave = None
        self.device = None
        self.error = None

    @classmethod
    def arm(cls, name, **kwargs):
        """A bus with the motors of the LeRobot arm `name` (a key of `ARMS`), ids 1 to 6."""
        protocol, models = ARMS[name]
        bus = cls(protocol, dict(enumerate(models, start=1)), **kwargs)
        bus.arm_name = name
        return bus

    # lifecycle

    def start(self):
        self._master, self._slave = os.openpty()
        tty.setraw(self._slave)
        os.set_blocking(self._master, False)
        self.device = os.ttyname(self._slave)
        self._wake_r, self._wake_w = os.pipe()
        self._thread = threading.Thread(target=self._serve, name=f"servo-bus {self.device}",
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._thread is None:
            return
        os.write(self._wake_w, b"x")
        self._thread.join(5)
        for fd in (self._wake_r, self._wake_w, self._master, self._slave):
            if fd is not None:
                os.close(fd)
        self._thread = None
        if self.error is not None:
            raise RuntimeError(f"{self}: the simulator failed") from self.error

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def __repr__(self):
        return f"<ServoBus {self.protocol} {self.device} {self.baudrate} ids={list(self.motors)}>"

    # registers and motion, for tests

    def get(self, id_, name):
        with self._lock:
            return self.motors[id_].get(name)

    def set(self, id_, name, value):
        with self._lock:
            self.motors[id_].set(name, value)

    def set_position(self, id_, raw):
        self.set(id_, "Present_Position", raw)

    def positions(self):
        with self._lock:
            self._follow_path()
            return {id_: m.get("Present_Position") for id_, m in self.motors.items()}

    def move(self, path):
        with self._lock:
            self._path = path
            self._path_start = time.monotonic()

    def wait_until(self, predicate, timeout=10.0):
        """Poll `predicate(bus)` until it is true; raise TimeoutError after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while not predicate(self):
            if time.monotonic() > deadline:
                raise TimeoutError(f"{self}: condition not met within {timeout} s")
            time.sleep(0.01)

    def wait_idle(self, quiet=0.3, timeout=10.0):
        """Wait until no request has arrived for `quiet` seconds (everything the client wrote
        has been answered)."""
        deadline = time.monotonic() + timeout
        while True:
            with self._io_lock:
                if (not select.select([self._master], [], [], 0)[0]
                        and time.monotonic() - self._last_data >= quiet):
                    return
            if time.monotonic() > deadline:
                raise TimeoutError(f"{self}: still busy after {timeout} s")
            time.sleep(0.05)

    def drop(self, ids, signal_on_ping=None):
        """The motors `ids` stop answering anything from now on, as servos behind a loose cable:
        they receive nothing (their registers keep what they held) and send nothing; the others
        go on as before. Before `start()`, the motors are absent from the first request on.
        With `signal_on_ping=(pid, signum)`, the first PING addressed to a silent motor from now
        on sends `signum` to the process `pid` as it arrives (once; noted in `signalled`)."""
        with self._lock:
            self.silent.update(ids)
            if signal_on_ping is not None:
                self._signal_on_ping = tuple(signal_on_ping)

    def wait_answering(self, timeout=30.0, attempt=0.5):
        """Wait until every motor but the silent ones answers a client: the port opened as
        LeRobot opens it (pyserial, at the bus's rate), a PING of each motor in turn, each given
        `attempt` seconds and sent again until `timeout`. Raises TimeoutError naming the motor
        that did not answer. The PINGs are counted in `requests` like any other."""
        import serial
        with self._lock:
            ids = [id_ for id_ in self.motors if id_ not in self.silent]
        deadline = time.monotonic() + timeout
        with serial.Serial(self.device, self.baudrate, timeout=0) as port:
            for id_ in ids:
                while not self._answers_ping(port, id_, attempt):
                    if time.monotonic() > deadline:
                        raise TimeoutError(f"{self}: motor {id_} did not answer a ping within {timeout} s")

    def _answers_ping(self, port, id_, attempt):
        port.reset_input_buffer()
        port.write(self._wire.ping(id_))
        buf, end = bytearray(), time.monotonic() + attempt
        while (left := end - time.monotonic()) > 0:
            if select.select([port.fileno()], [], [], left)[0]:
                buf += port.read(4096)
                while (status := self._wire.take(buf)) is not None:
                    if status.id == id_:
                        return True
        return False

    def unplug(self):
        """Close the simulator's side of the pty, as if the adapter were pulled out."""
        self._unplug = True
        os.write(self._wake_w, b"x")
        self._thread.join(5)

    def write_calibration(self, hf_lerobot_home, robot_id=None):
        """Write LeRobot's calibration file for this arm under `hf_lerobot_home`, from the
        registers, and return its path: calibration/robots/<arm>/<id>.json for a follower,
        calibration/teleoperators/<arm>/<id>.json for a leader ("None.json" without an id)."""
        if self.arm_name is None:
            raise ValueError("write_calibration needs a bus made by ServoBus.arm")
        kind = "robots" if self.arm_name.endswith("_follower") else "teleoperators"
        calibration = {}
        with self._lock:
            for joint, (id_, motor) in zip(JOINTS, self.motors.items()):
                if self.protocol == "feetech":
                    homing = _from_sign_magnitude(motor.get("Homing_Offset"), 11)
                    drive_mode = 0           # Feetech buses keep the drive mode in the file only
                else:
                    homing = _from_twos_complement(motor.get("Homing_Offset"), 32)
                    drive_mode = motor.get("Drive_Mode")
                calibration[joint] = {"id": id_, "drive_mode": drive_mode, "homing_offset": homing,
                                      "range_min": motor.get("Min_Position_Limit"),
                                      "range_max": motor.get("Max_Position_Limit")}
        path = Path(hf_lerobot_home) / "calibration" / kind / self.arm_name / f"{robot_id}.json"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(calibration, indent=4))
        return path

    # the simulator's thread

    def _serve(self):
        answer_promptly()                # real servos answer within microseconds
        buf = bytearray()
        while True:
            ready, _, _ = select.select([self._master, self._wake_r], [], [])
            if self._wake_r in ready:
                if self._unplug:
                    os.read(self._wake_r, 1)
                    os.close(self._master)
                    os.close(self._slave)
                    self._master = self._slave = None
                return
            with self._io_lock:
                try:
                    data = os.read(self._master, 4096)
                except BlockingIOError:
                    continue
                except OSError:
                    return
                self._last_data = time.monotonic()
                if line_speed(self._slave) != self.baudrate:
                    buf.clear()                          # noise at another rate: nobody answers
                    continue
                buf += data
                while (request := self._wire.take(buf)) is not None:
                    try:
                        self._send(self._handle(request))
                    except Exception as e:           # a bad path function, say: report it at stop()
                        self.error = self.error or e

    def _send(self, replies):
        data = b"".join(replies)
        while data:
            try:
                data = data[os.write(self._master, data):]
            except BlockingIOError:
                return                               # nobody reads the port: the answer is lost
            except OSError:
                return

    def _handle(self, request):
        kind, args = self._wire.decode(request)
        if kind == "ping" and request.id == BROADCAST_ID:
            kind = "broadcast_ping"
        self.requests[kind or "unknown"] += 1
        status = self._wire.status
        replies = []
        with self._lock:
            motors = {id_: m for id_, m in self.motors.items() if id_ not in self.silent}
            target = motors.get(request.id)
            if kind in ("read", "sync_read"):
                self._follow_path()
            if kind == "ping" and target:
                replies.append(status(target.id, 0, self._wire.ping_params(target)))
            elif kind == "ping" and request.id in self.silent and self._signal_on_ping:
                self._send_signal(request.id)
            elif kind == "broadcast_ping":
                replies += [status(m.id, 0, self._wire.ping_params(m)) for m in motors.values()]
            elif kind == "read" and target and target.fits(*args):
                replies.append(status(target.id, 0, target.read(*args)))
            elif kind == "write":
                addr, data = args
                for m in filter(None, motors.values() if request.id == BROADCAST_ID else [target]):
                    if m.fits(addr, len(data)):
                        self._write(m, addr, data)
                        if request.id != BROADCAST_ID:
                            replies.append(status(m.id, 0))
            elif kind == "sync_read":
                addr, n, ids = args
                for id_ in ids:
                    m = motors.get(id_)
                    if m and m.fits(addr, n):
                        replies.append(status(id_, 0, m.read(addr, n)))
            elif kind == "sync_write":
                addr, n, records = args
                goals = {}
                for id_, data in records:
                    m = motors.get(id_)
                    if m and m.fits(addr, n):
                        self._write(m, addr, data)
                        if (addr, n) == self._goal:
                            goals[id_] = int.from_bytes(data, "little")
                if goals:
                    self.goal_writes.append(GoalWrite(time.monotonic(), goals))
        return replies

    def _send_signal(self, id_):
        pid, signum = self._signal_on_ping
        self._signal_on_ping = None
        try:
            os.kill(pid, signum)
        except ProcessLookupError:           # the client is gone: nothing was signalled
            return
        self.signalled.append((time.monotonic(), id_))

    def _write(self, motor, addr, data):
        motor.write(addr, data)
        if addr <= self._torque < addr + len(data):
            self.torque_writes.append(TorqueWrite(time.monotonic(), motor.id, data[self._torque - addr]))
        if self.follow_goal and (addr, len(data)) == self._goal:
            motor.write(self._present[0], data)

    def _follow_path(self):
        if self._path is None:
            return
        for id_, raw in self._path(time.monotonic() - self._path_start).items():
            self.motors[id_].set("Present_Position", raw)


def _from_sign_magnitude(raw, sign_bit):
    magnitude = raw & ((1 << sign_bit) - 1)
    return -magnitude if raw >> sign_bit & 1 else magnitude


def _from_twos_complement(raw, bits):
    return raw - (1 << bits) if raw >> (bits - 1) & 1 else raw
