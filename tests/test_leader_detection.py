"""kestrelix.ports: telling the leader arm from the follower by motion.

The decision runs against simulated arms read through LeRobot's real Feetech (present position
at register 56, 2 bytes) and Dynamixel (register 132, 4 bytes) buses; stand-in buses cover the
release of the buses and of the "lerobot" logger's level on every way out.
"""
import io
import logging

import pytest

from tests.hardware_unit import ports, stand_in_lerobot  # noqa: F401
from tests.peers.servo_bus import ServoBus

IDS = [1, 2, 3, 4, 5, 6]


def arm(m, device, motor_type, ids=IDS, baudrate=1_000_000):
    return m.PortInfo(device, "USB Single Serial", None, 0x1A86, 0x55D3, "SN", ids, baudrate, motor_type)


def answer(monkeypatch, text):
    monkeypatch.setattr("sys.stdin", io.StringIO(text))


def after_first_reads(bus, offsets, levels):
    """A path for `bus`: every motor reads its start position until each has been read once (the
    detection's initial reading), and its start position plus `offsets` from then on. It also
    notes the level of the "lerobot" logger at each read."""
    start = bus.positions()
    count = iter(range(10**9))

    def path(t):
        levels.add(logging.getLogger("lerobot").level)
        moved = next(count) >= len(start)
        return {j: raw + (offsets.get(j, 0) if moved else 0) for j, raw in start.items()}
    return path


@pytest.fixture
def quiet_logger():
    """The "lerobot" logger with no level of its own, as LeRobot leaves it."""
    logger = logging.getLogger("lerobot")
    saved = logger.level
    logger.setLevel(logging.NOTSET)
    yield logger
    logger.setLevel(saved)


# (moves of arm A, moves of arm B, answer to the picker, leader, lines printed after the prompt)
DETECTED = "Detected leader: {}"
PICKER = ["Could not detect motion automatically.", "", "Which port is the LEADER (the arm you move by hand)?",
          "  [1] {a}", "  [2] {b}"]
CASES = [
    pytest.param({1: 150, 3: -50}, {}, "", "a", [DETECTED.format("{a}")], id="A moved"),
    pytest.param({1: 100}, {2: 60, 5: 190}, "", "b", [DETECTED.format("{b}")], id="B moved more"),
    pytest.param({4: 100}, {6: -100}, "2\n", "b", PICKER, id="equal totals"),
    pytest.param({2: 30}, {}, "1\n", "a", PICKER, id="exactly the threshold"),
    pytest.param({}, {}, "3\n2\n", "b", PICKER, id="both still"),
]


@pytest.mark.parametrize("kinds", [("feetech", "dynamixel"), ("dynamixel", "feetech")])
@pytest.mark.parametrize("moves_a, moves_b, answers, leader, lines", CASES)
def test_decision_on_real_buses(lerobot, ports, monkeypatch, capsys, quiet_logger, kinds, moves_a, moves_b,
                                answers, leader, lines):
    m = ports.m
    buses = {"feetech": ServoBus.arm("so101_leader"), "dynamixel": ServoBus.arm("koch_follower", baudrate=57_600)}
    bus_a, bus_b = buses[kinds[0]], buses[kinds[1]]
    levels = set()
    quiet_logger.setLevel(logging.INFO)
    answer(monkeypatch, answers)
    with bus_a, bus_b:
        a = arm(m, bus_a.device, kinds[0], baudrate=bus_a.baudrate)
        b = arm(m, bus_b.device, kinds[1], ids=IDS + [9], baudrate=bus_b.baudrate)   # no motor 9 there
        bus_a.move(after_first_reads(bus_a, moves_a, levels))
        bus_b.move(after_first_reads(bus_b, moves_b, levels))
        result = m.detect_leader_by_motion(a, b, duration=0.5)
        requests = [dict(bus.requests) for bus in (bus_a, bus_b)]
    assert result == ((a, b) if leader == "a" else (b, a))
    assert result[0] is (a if leader == "a" else b)
    out = ports.output().splitlines()
    assert out[:3] == ["", "Move the LEADER arm now (the arm you control by hand).", "Keep the other arm still."]
    # (rich's progress display leaves one empty line behind on a console that is no terminal)
    assert out[3:] == [""] + [line.format(a=a.device, b=b.device) for line in lines]
    # Only single-register reads of the present position; the logger was quiet meanwhile.
    assert [set(r) for r in requests] == [{"read"}, {"read"}]
    assert requests[0]["read"] >= 3 * len(IDS)
    assert levels == {logging.WARNING}
    assert quiet_logger.level == logging.INFO
    if answers.count("\n") > 1:
        assert "Please select one of the available options" in capsys.readouterr().out


# The two ends of a motor's range on each protocol's present-position register, as raw values.
RANGE_ENDS = {"feetech": (4095, 0), "dynamixel": (2**32 - 1, 0)}     # Dynamixel: -1 and 0


@pytest.mark.parametrize("still, moved", [("feetech", "dynamixel"), ("dynamixel", "feetech")])
def test_a_still_arm_jittering_across_the_end_of_a_range_is_not_the_leader(lerobot, ports, monkeypatch,
                                                                          quiet_logger, still, moved):
    """One motor of the arm at rest sits at the end of its range and its reading flips between the
    two ends (one tick apart); the other arm is moved by hand by 100 and 60 ticks."""
    m = ports.m
    buses = {"feetech": ServoBus.arm("so101_leader"), "dynamixel": ServoBus.arm("koch_leader", baudrate=57_600)}
    bus_a, bus_b = buses[still], buses[moved]
    ends = RANGE_ENDS[still]
    reads = iter(range(10**9))

    def jitter(t):                       # evaluated before each read: one round reads six motors
        return {3: ends[next(reads) // len(IDS) % 2]}
    with bus_a, bus_b:
        a = arm(m, bus_a.device, still, baudrate=bus_a.baudrate)
        b = arm(m, bus_b.device, moved, baudrate=bus_b.baudrate)
        bus_a.move(jitter)
        bus_b.move(after_first_reads(bus_b, {2: 100, 5: -60}, set()))
        assert m.detect_leader_by_motion(a, b, duration=0.5) == (b, a)
    assert f"Detected leader: {b.device}" in ports.output()


# --- stand-in buses: the release of the buses and of the logger ---------------------------------

def still(port, motor_id, n):
    return 2048


def closes(log):
    return [(kind, port) for kind, port, what, *_ in log if what == "close"]


def test_reads_of_the_window(ports, monkeypatch, quiet_logger):
    m = ports.m

    def reads(port, motor_id, n):
        if motor_id == 2 and n == 0:
            raise ConnectionError("no status packet")      # missing from the initial reading
        if motor_id == 3 and n == 2:
            raise ConnectionError("no status packet")      # missing from one sample
        if motor_id == 3 and n == 1:
            return 2048 + 40
        if port == "/dev/b":
            return 2048 + (5 if n >= 2 else 0)             # after its two initial reads
        return 2048 + (300 if motor_id == 2 and n >= 2 else 0)

    a, b = arm(m, "/dev/a", "feetech", ids=[1, 2, 3], baudrate=57_600), arm(m, "/dev/b", "dynamixel", ids=[1, 1])
    # Arm A: motor 2 never counts, motor 3 keeps 40. Arm B: motor 1 (listed twice) counts once: 5.
    for threshold, picked in ((39, False), (40, True)):       # 40 is not above 40
        log = stand_in_lerobot(monkeypatch, feetech={"read": reads}, dynamixel={"read": reads})
        answer(monkeypatch, "1\n")
        assert m.detect_leader_by_motion(a, b, duration=0.35, threshold=threshold) == (a, b)
        out = ports.output()
        assert ("Could not detect motion automatically." in out) is picked
        assert ("Detected leader: /dev/a" in out) is not picked
        reads_of = [entry[1:] for entry in log if entry[2] == "read"]
        assert reads_of[:5] == [("/dev/a", "read", 56, 2, 1, 57_600), ("/dev/a", "read", 56, 2, 2, 57_600),
                                ("/dev/a", "read", 56, 2, 3, 57_600), ("/dev/b", "read", 132, 4, 1, 1_000_000),
                                ("/dev/b", "read", 132, 4, 1, 1_000_000)]
        assert closes(log) == [("feetech", "/dev/a"), ("dynamixel", "/dev/b")]
    assert quiet_logger.level == logging.NOTSET


def moving(port, motor_id, n):
    return 2048 + 100 * n


@pytest.mark.parametrize("duration, threshold, reads, ids, initial_only", [
    (0, 30, moving, [1, 2], True), (-1, 30, moving, [1, 2], True),     # no sample at all
    (0.2, -5, still, [1, 2], False),                                   # 0 and 0 are equal
    (0.2, 30, moving, [], True),                                       # no motors listed
])
def test_no_motion_goes_to_the_picker(ports, monkeypatch, duration, threshold, reads, ids, initial_only):
    m = ports.m
    log = stand_in_lerobot(monkeypatch, feetech={"read": reads}, dynamixel={"read": reads})
    a, b = arm(m, "/dev/a", "feetech", ids=ids), arm(m, "/dev/b", "dynamixel", ids=ids and None)
    answer(monkeypatch, "2\n")
    assert m.detect_leader_by_motion(a, b, duration=duration, threshold=threshold) == (b, a)
    count = len([entry for entry in log if entry[2] == "read"])
    assert count == len(ids) if initial_only else count > len(ids)
    assert "Could not detect motion automatically." in ports.output()


class Interrupted(KeyboardInterrupt):
    pass


@pytest.mark.parametrize("kinds, error, closed", [
    pytest.param({"feetech": {"read": still}, "dynamixel": {"connect": ConnectionError("no port")}},
                 ConnectionError, [("feetech", "/dev/a")], id="B fails to open"),
    pytest.param({"feetech": {"connect": ConnectionError("no port")}, "dynamixel": {"read": still}},
                 ConnectionError, [], id="A fails to open"),
    pytest.param({"feetech": {"read": still}, "dynamixel": {"baud": RuntimeError("Failed to write bus baud rate.")}},
                 RuntimeError, [("dynamixel", "/dev/b"), ("feetech", "/dev/a")], id="B takes no such rate"),
    pytest.param({"feetech": {"read": still}, "dynamixel": None}, ImportError, [("feetech", "/dev/a")],
                 id="B's bus module missing"),
    pytest.param({"feetech": {"read": still}, "dynamixel": {"read": lambda port, i, n: "garbled" if n > 2 else 0}},
                 TypeError, [("feetech", "/dev/a"), ("dynamixel", "/dev/b")], id="error mid-window"),
    pytest.param({"feetech": {"read": still}, "dynamixel": {"read": lambda port, i, n: 0 if n < 3 else
                                                            (_ for _ in ()).throw(Interrupted())}},
                 Interrupted, [("feetech", "/dev/a"), ("dynamixel", "/dev/b")], id="interrupt mid-window"),
])
def test_every_way_out_releases_the_buses_and_the_logger(ports, monkeypatch, quiet_logger, kinds, error, closed):
    m = ports.m
    log = stand_in_lerobot(monkeypatch, **kinds)
    levels = []
    monkeypatch.setattr(m, "_manual_role_picker", lambda a, b: pytest.fail("no decision expected"))
    a, b = arm(m, "/dev/a", "feetech"), arm(m, "/dev/b", "dynamixel")
    read_positions = m._read_positions
    monkeypatch.setattr(m, "_read_positions",
                        lambda *args: levels.append(quiet_logger.level) or read_positions(*args))
    with pytest.raises(error):
        m.detect_leader_by_motion(a, b, duration=5)
    assert closes(log) == closed
    assert quiet_logger.level == logging.NOTSET
    assert set(levels) <= {logging.WARNING}
    # The spinner is gone: the console holds no live display any more.
    assert m.console._live_stack == []


@pytest.mark.parametrize("type_a, type_b, error", [
    (None, "feetech", ValueError), ("feetech", "", ValueError), ("feetech", "servo", KeyError)])
def test_motor_types_are_checked_before_anything_opens(ports, monkeypatch, quiet_logger, type_a, type_b, error):
    m = ports.m
    log = stand_in_lerobot(monkeypatch, feetech={"read": still}, dynamixel={"read": still})
    quiet_logger.setLevel(logging.DEBUG)
    with pytest.raises(error) as failed:
        m.detect_leader_by_motion(arm(m, "/dev/a", type_a), arm(m, "/dev/b", type_b))
    if error is ValueError:
        assert str(failed.value) == "Both ports must have a known motor_type before motion detection"
    assert log == [] and quiet_logger.level == logging.DEBUG
    assert ports.output().startswith("\nMove the LEADER arm now")


def test_picker_escapes_device_paths(ports, monkeypatch, capsys):
    m = ports.m
    a, b = arm(m, "/dev/[bold]a", "feetech"), arm(m, "/dev/b[/x]", "feetech")
    answer(monkeypatch, "1\n")
    assert m._manual_role_picker(a, b) == (a, b)
    assert ports.output() == "\nWhich port is the LEADER (the arm you move by hand)?\n  [1] /dev/[bold]a\n" \
                             "  [2] /dev/b[/x]\n"
    assert "Selection [1/2]: " in capsys.readouterr().out
