"""kestrelix.ports: "ports.json", "setup.json" and the port-configuration dialogue."""
import dataclasses
import errno
import io
import json
import os

import pytest

from tests.hardware_unit import arm_port, ports, serial_port, table_rows  # noqa: F401
from tests.peers.usb_ports import comports_env

ROBOT_ENTRY = {"port": "/dev/ttyACM0", "serial_number": "5A46083841", "description": "USB Single Serial",
               "motor_count": 6}


def dumped(data):
    """The bytes json.dump(data, f, indent=2) writes."""
    return json.dumps(data, indent=2)


# --- ports.json ------------------------------------------------------------------------------

def test_first_save_and_load(ports):
    m = ports.m
    assert m.list_saved_configs() == {} and m.load_port_config("arm") is None
    assert os.listdir(ports.dir) == []                 # even a read leaves the directory behind

    path = m.save_port_config("arm", m.RobotPortConfig("/dev/ttyACM0"))
    assert path == ports.dir / "ports.json"
    assert ports.read("ports.json") == (
        '{\n  "arm": {\n    "port": "/dev/ttyACM0",\n    "serial_number": null,\n'
        '    "description": null,\n    "motor_count": null\n  }\n}')
    assert ports.output() == ""


def test_save_replaces_in_place_and_keeps_the_rest(ports):
    m = ports.m
    ports.write("ports.json", {"b": {"port": "/dev/b", "extra": [1]}, "a": {"port": "/dev/a"}})
    m.save_port_config("b", m.RobotPortConfig(**ROBOT_ENTRY))
    m.save_port_config("c", m.RobotPortConfig("/dev/c", "Ünï", None, 2))
    assert ports.read("ports.json") == dumped({"b": ROBOT_ENTRY, "a": {"port": "/dev/a"},
                                               "c": {"port": "/dev/c", "serial_number": "Ünï",
                                                     "description": None, "motor_count": 2}})
    assert "\\u00dcn\\u00ef" in ports.read("ports.json")
    assert m.load_port_config("c").serial_number == "Ünï"
    assert m.load_port_config("a") == m.RobotPortConfig("/dev/a")
    assert list(m.list_saved_configs()) == ["b", "a", "c"]


@pytest.mark.parametrize("entry, message", [
    ({"port": "/dev/a", "extra": 1}, '"bad" has an unknown key "extra"'),
    ({"serial_number": "S"}, '"bad" lacks "port"'),
    ("/dev/a", '"bad" must be an object, not a string'),
    ({"port": ["/dev/a"]}, '"bad"."port" must be a string, not an array'),
    ({"port": "/dev/a", "serial_number": 5}, '"bad"."serial_number" must be a string or null, not a number'),
    ({"port": "/dev/a", "motor_count": "6"}, '"bad"."motor_count" must be an integer or null, not a string'),
])
def test_bad_entries(ports, entry, message):
    m = ports.m
    ports.write("ports.json", {"good": {"port": "/dev/g"}, "bad": entry})
    assert m.load_port_config("good") == m.RobotPortConfig("/dev/g")
    for load in (lambda: m.load_port_config("bad"), m.list_saved_configs):
        with pytest.raises(TypeError) as failed:
            load()
        assert str(failed.value) == message
    m.save_port_config("new", m.RobotPortConfig("/dev/n"))   # carried over unchanged
    assert json.loads(ports.read("ports.json"))["bad"] == entry


@pytest.mark.parametrize("content, found", [
    ("", None), ('{"a": {"port": ', None),                  # not JSON: the JSON reader's error
    ("[]", "list"), ("null", "null"), ('"text"', "str"),   # not an object: ours
])
def test_a_broken_ports_file_fails_every_operation_and_stays(ports, content, found):
    m = ports.m
    path = ports.write("ports.json", content)
    ports.comports(arm_port("/dev/a"))
    calls = [lambda: m.save_port_config("arm", m.RobotPortConfig("/dev/a")), lambda: m.load_port_config("arm"),
             m.list_saved_configs, lambda: m.get_port_for_robot("arm"), m.show_saved_configs]
    messages = set()
    for call in calls:
        with pytest.raises(ValueError) as failed:
            call()
        messages.add(str(failed.value))
    assert path.read_text() == content and ports.output() == ""
    if found:
        assert messages == {f"{path} must hold a JSON object of saved ports by robot id, not a JSON {found}"}


def test_get_port_for_robot(ports):
    m = ports.m
    ports.write("ports.json", {
        "here": {"port": "/dev/ttyS0", "serial_number": "OTHER"},     # another device sits there now
        "gone": {"port": "/dev/gone", "serial_number": ""},
        "moved": {"port": "/dev/old", "serial_number": "TWIN", "description": "old text", "motor_count": 6},
        "lost": {"port": "/dev/lost", "serial_number": "NOWHERE"},
    })
    before = ports.read("ports.json")
    ports.comports(serial_port("/dev/ttyS0"), arm_port("/dev/new1", serial_number="TWIN"),
                   arm_port("/dev/new2", serial_number="TWIN"), arm_port("/dev/nosn", serial_number=None))
    assert [m.get_port_for_robot(r) for r in ("here", "gone", "lost", "nobody")] == [
        "/dev/ttyS0", None, None, None]
    assert ports.output() == "" and ports.read("ports.json") == before

    assert m.get_port_for_robot("moved") == "/dev/new1"                  # the first one listed
    assert ports.output() == "Note: moved moved from /dev/old to /dev/new1\n"
    assert json.loads(ports.read("ports.json"))["moved"] == {
        "port": "/dev/new1", "serial_number": "TWIN", "description": "old text", "motor_count": 6}
    assert m.get_port_for_robot("moved") == "/dev/new1" and ports.output() == ""


def test_show_saved_configs(ports):
    m = ports.m
    m.show_saved_configs()
    ports.write("ports.json", {})
    m.show_saved_configs()
    assert ports.output() == ("No saved port configurations.\n"
                              "Use kestrelix configure <robot_id> to set up a robot.\n") * 2

    ports.write("ports.json", {
        "follower [/x]": {"port": "/dev/old", "serial_number": "S1", "description": "CH340 [bold]", "motor_count": 6},
        "leader": {"port": "/dev/leader", "serial_number": None, "description": "", "motor_count": 0},
        "lost": {"port": "/dev/lost", "serial_number": "S9", "description": None, "motor_count": None},
    })
    ports.comports(arm_port("/dev/new", serial_number="S1"), arm_port("/dev/leader", serial_number="S2"))
    m.show_saved_configs()
    out = ports.output()
    assert out.index("Note: follower [/x] moved from /dev/old to /dev/new") < out.index("Saved Port Configurations")
    assert table_rows(out) == [["follower [/x]", "/dev/old", "CH340 [bold]", "6", "OK"],
                               ["leader", "/dev/leader", "-", "-", "OK"],
                               ["lost", "/dev/lost", "-", "-", "NOT FOUND"]]
    m.show_saved_configs()
    out = ports.output()
    assert "Note" not in out and table_rows(out)[0][:2] == ["follower [/x]", "/dev/new"]


# --- the dialogue ------------------------------------------------------------------------------

def answer(monkeypatch, text):
    """Standard input for rich's prompts (they print on their own console, on sys.stdout)."""
    monkeypatch.setattr("sys.stdin", io.StringIO(text))


def found_ports(m, *specs):
    return [m.PortInfo(device, description, None, 0x1A86, 0x55D3, serial, ids, 1_000_000, "feetech")
            for device, description, serial, ids in specs]


@pytest.mark.parametrize("robot_type", ["follower", "leader"])
def test_one_port_confirmed_with_an_empty_answer(ports, monkeypatch, capsys, robot_type):
    m = ports.m
    monkeypatch.setattr(m, "find_robot_ports", lambda motor_type=None, verbose=True:
                        found_ports(m, ("/dev/ttyACM0", "USB Single Serial", "SN", [1, 2, 3])))
    answer(monkeypatch, "\n")
    record = m.interactive_port_selection("arm [/x]", robot_type=robot_type)
    assert record == m.RobotPortConfig("/dev/ttyACM0", "SN", "USB Single Serial", 3)
    assert json.loads(ports.read("ports.json")) == {"arm [/x]": record.__dict__}
    out = ports.output()
    assert "Configuring port for arm [/x]" in out and "Port Configuration" in out
    assert out.endswith("\nFound one port: /dev/ttyACM0\n\nSaved! You can now use: "
                        "uv run kestrelix capture --robot.id=arm [/x]\n")
    assert "Use this port? [y/n] (y): " in capsys.readouterr().out


def test_one_port_declined(ports, monkeypatch, capsys):
    m = ports.m
    monkeypatch.setattr(m, "find_robot_ports", lambda motor_type=None, verbose=True:
                        found_ports(m, ("/dev/ttyACM0", "USB Single Serial", "SN", [1])))
    answer(monkeypatch, "n\n")
    assert m.interactive_port_selection("arm") is None
    assert ports.output().endswith("Found one port: /dev/ttyACM0\n")
    assert not (ports.dir / "ports.json").exists()


def test_pick_one_of_three(ports, monkeypatch, capsys):
    m = ports.m
    scans = []
    monkeypatch.setattr(m, "find_robot_ports", lambda motor_type=None, verbose=True: scans.append(motor_type) or
                        found_ports(m, ("/dev/a", "first", "A", [1, 2]), ("/dev/b [x]", "second [/y]", None, []),
                                    ("/dev/c", "third", "C", None)))
    answer(monkeypatch, "4\nb\n2\n")
    record = m.interactive_port_selection("arm", motor_type="dynamixel")
    assert scans == ["dynamixel"]
    assert record == m.RobotPortConfig("/dev/b [x]", None, "second [/y]", None)
    assert "\nMultiple ports found. Select one:\n  [1] /dev/a - first (2 motors)\n  [2] /dev/b [x] - second [/y]\n" \
           "  [3] /dev/c - third\n  [0] Cancel\n" in ports.output()
    prompts = capsys.readouterr().out
    assert prompts.count("Enter number: ") == 3 and prompts.count("Please select one of the available options") == 2

    answer(monkeypatch, "0\n")
    assert m.interactive_port_selection("other") is None
    assert list(json.loads(ports.read("ports.json"))) == ["arm"]


def test_no_port_found(ports, monkeypatch):
    ports.comports()
    assert ports.m.interactive_port_selection("arm") is None
    out = ports.output()
    assert out.endswith("No USB serial ports found.\nMake sure your robot is connected via USB.\n"
                        "\nNo USB serial ports found!\nMake sure your robot is connected via USB.\n")
    assert not (ports.dir / "ports.json").exists()


def test_dialogue_through_standard_input(py, tmp_path):
    # The command's path in a fresh process: a stand-in scan, rich's prompt reading stdin.
    answers = tmp_path / "answers"
    answers.write_text("y\n")
    with answers.open() as stdin:
        r = py("""
            import kestrelix.ports as p
            from tests.peers.usb_ports import install_from_env
            install_from_env()
            p.scan_port_for_motors = lambda port, motor_type=None: ({1000000: [1, 2, 3, 4, 5, 6]}, "feetech")
            print(p.interactive_port_selection("my_arm"))
        """, extra_env={"HF_LEROBOT_HOME": str(tmp_path),
                        **comports_env([arm_port("/dev/pts/77", serial_number="Q1")])}, stdin=stdin)
    assert r.returncode == 0, r.stderr
    assert "Use this port? [y/n] (y): " in r.stdout
    assert r.stdout.splitlines()[-1] == ("RobotPortConfig(port='/dev/pts/77', serial_number='Q1', "
                                         "description='USB Single Serial', motor_count=6)")
    assert json.loads((tmp_path / "kestrelix" / "ports.json").read_text())["my_arm"]["port"] == "/dev/pts/77"


# --- setup.json --------------------------------------------------------------------------------

def make_setup(m, cameras=None, leader=("LEAD", "/dev/lead"), follower=("FOLLOW", "/dev/follow"), **kwargs):
    return m.CaptureSetup("so101_follower", "so101_leader",
                          m.PortRoleConfig(leader[0], leader[1], "feetech", 6),
                          m.PortRoleConfig(follower[0], follower[1], "feetech", None), cameras, **kwargs)


def test_setup_file_layout(ports):
    m = ports.m
    path = m.save_capture_setup(make_setup(m))
    assert path == ports.dir / "setup.json"
    assert ports.read("setup.json") == """{
  "robot_type": "so101_follower",
  "teleop_type": "so101_leader",
  "leader": {
    "serial_number": "LEAD",
    "last_port": "/dev/lead",
    "motor_type": "feetech",
    "motor_count": 6
  },
  "follower": {
    "serial_number": "FOLLOW",
    "last_port": "/dev/follow",
    "motor_type": "feetech",
    "motor_count": null
  },
  "cameras": null,
  "selected_cameras": []
}"""
    assert ports.output() == f"Config saved to {path}\n"

    cameras = {"front": {"type": "opencv", "index_or_path": 0, "width": 640, "height": 480, "fps": 30},
               "caméra": {"type": "opencv", "index_or_path": 2, "width": 1280, "height": 720, "fps": 10}}
    setup = make_setup(m, cameras, selected_cameras=["observation.images.cam_front"])
    m.save_capture_setup(setup)
    assert ports.read("setup.json") == dumped(dataclasses.asdict(setup))
    assert "\\u00e9" in ports.read("setup.json")
    assert m.load_capture_setup() == setup


CAMERA = {"type": "opencv", "index_or_path": 0, "width": 640, "height": 480, "fps": 30}


@pytest.mark.parametrize("change, expected", [
    (lambda d: (d.pop("cameras"), d.pop("selected_cameras")), {"cameras": None, "selected_cameras": []}),
    (lambda d: d.update(selected_cameras=None, extra="ignored"), {"selected_cameras": None}),
    (lambda d: d["leader"].pop("motor_count"), {"leader.motor_count": None}),
    (lambda d: d.update(cameras={"front": {**CAMERA, "index_or_path": "/dev/video4"}}),
     {"cameras": {"front": {**CAMERA, "index_or_path": "/dev/video4"}}}),
    # Every value is checked at load, and the error names its place in the file.
    (lambda d: d["follower"].update(port="/dev/x"), (TypeError, '"follower" has an unknown key "port"')),
    (lambda d: d["follower"].pop("motor_type"), (TypeError, '"follower" lacks "motor_type"')),
    (lambda d: d.update(leader="LEAD"), (TypeError, '"leader" must be an object, not a string')),
    (lambda d: d.pop("teleop_type"), (KeyError, "'teleop_type'")),
    (lambda d: d.pop("follower"), (KeyError, "'follower'")),
    (lambda d: d.update(robot_type=None), (TypeError, '"robot_type" must be a string, not null')),
    (lambda d: d["leader"].update(serial_number=["LEAD"]),
     (TypeError, '"leader"."serial_number" must be a string, not an array')),
    (lambda d: d["leader"].update(motor_count="6"),
     (TypeError, '"leader"."motor_count" must be an integer or null, not a string')),
    (lambda d: d["follower"].update(motor_count=True),
     (TypeError, '"follower"."motor_count" must be an integer or null, not a boolean')),
    (lambda d: d.update(cameras=[1, 2]), (TypeError, '"cameras" must be an object or null, not an array')),
    (lambda d: d.update(cameras={"front": "abc"}), (TypeError, '"cameras"."front" must be an object, not a string')),
    (lambda d: d.update(cameras={"front": {k: v for k, v in CAMERA.items() if k != "fps"}}),
     (TypeError, '"cameras"."front" lacks "fps"')),
    (lambda d: d.update(cameras={"front": {**CAMERA, "width": 640.5}}),
     (TypeError, '"cameras"."front"."width" must be an integer, not a number')),
    (lambda d: d.update(selected_cameras=5),
     (TypeError, '"selected_cameras" must be an array of strings or null, not a number')),
    (lambda d: d.update(selected_cameras=["k", 1]),
     (TypeError, 'each of "selected_cameras" must be a string, not a number')),
])
def test_setup_load_table(ports, change, expected):
    m = ports.m
    data = dataclasses.asdict(make_setup(m, selected_cameras=["k"]))
    change(data)
    ports.write("setup.json", data)
    if isinstance(expected, tuple):
        error, message = expected
        with pytest.raises(error) as failed:
            m.load_capture_setup()
        assert str(failed.value) == message
        return
    setup = m.load_capture_setup()
    for key, value in expected.items():
        target = setup
        for part in key.split(".")[:-1]:
            target = getattr(target, part)
        assert getattr(target, key.split(".")[-1]) == value


@pytest.mark.parametrize("content, error", [("", ValueError), ("{", ValueError), ("[]", TypeError),
                                            ("null", TypeError)])
def test_setup_load_errors(ports, content, error):
    ports.write("setup.json", content)
    with pytest.raises(error):
        ports.m.load_capture_setup()
    assert ports.read("setup.json") == content


def test_no_setup_file(ports):
    assert ports.m.load_capture_setup() is None
    assert os.listdir(ports.dir) == [] and ports.output() == ""      # the directory is made, not the file


@pytest.mark.parametrize("listed, result, last_ports, saves", [
    pytest.param([arm_port("/dev/follow", serial_number="FOLLOW"), arm_port("/dev/lead", serial_number="LEAD")],
                 ("/dev/follow", "/dev/lead"), ("/dev/lead", "/dev/follow"), 0, id="both in place"),
    pytest.param([arm_port("/dev/f2", serial_number="FOLLOW"), arm_port("/dev/lead", serial_number="LEAD")],
                 ("/dev/f2", "/dev/lead"), ("/dev/lead", "/dev/f2"), 1, id="follower moved"),
    pytest.param([arm_port("/dev/l2", serial_number="LEAD"), arm_port("/dev/f2", serial_number="FOLLOW")],
                 ("/dev/f2", "/dev/l2"), ("/dev/l2", "/dev/f2"), 1, id="both moved, one save"),
    pytest.param([arm_port("/dev/l2", serial_number="LEAD")], (None, "/dev/l2"), ("/dev/l2", "/dev/follow"), 1,
                 id="only the leader, moved"),
    pytest.param([arm_port("/dev/x", serial_number="LEAD"), arm_port("/dev/lead", serial_number="LEAD"),
                  serial_port("/dev/ttyS0")], (None, "/dev/lead"), ("/dev/lead", "/dev/follow"), 0,
                 id="same serial twice: the last listed"),
    pytest.param([arm_port("/dev/follow", serial_number=None), arm_port("/dev/lead", serial_number="")],
                 (None, None), ("/dev/lead", "/dev/follow"), 0, id="no serial numbers"),
])
def test_resolve_setup_ports(ports, listed, result, last_ports, saves):
    m = ports.m
    setup = make_setup(m)
    m.save_capture_setup(setup)
    ports.output()
    ports.comports(*listed)
    assert m.resolve_setup_ports(setup) == result
    assert (setup.leader.last_port, setup.follower.last_port) == last_ports
    assert ports.output().count("Config saved to") == saves
    assert m.load_capture_setup() == setup


def test_an_arm_saved_without_serial_number_is_never_found(ports):
    m = ports.m
    setup = make_setup(m, leader=("", "/dev/lead"))
    ports.comports(serial_port("/dev/lead"), arm_port("/dev/nosn", serial_number=None),
                   arm_port("/dev/follow", serial_number="FOLLOW"))
    assert m.resolve_setup_ports(setup) == ("/dev/follow", None)


@pytest.mark.parametrize("serials, listed", [
    pytest.param(("SAME", "SAME"), [arm_port("/dev/one", serial_number="SAME")], id="one adapter"),
    pytest.param(("SAME", "SAME"), [arm_port("/dev/one", serial_number="SAME"),
                                    arm_port("/dev/two", serial_number="SAME")], id="twin adapters"),
])
def test_arms_that_resolve_to_one_device_are_not_found(ports, serials, listed):
    m = ports.m
    setup = make_setup(m, leader=(serials[0], "/dev/one"), follower=(serials[1], "/dev/two"))
    ports.comports(*listed)
    assert m.resolve_setup_ports(setup) == (None, None)
    assert (setup.leader.last_port, setup.follower.last_port) == ("/dev/one", "/dev/two")
    assert not (ports.dir / "setup.json").exists()


# --- saves that fail ---------------------------------------------------------------------------

def test_a_save_that_cannot_serialise_keeps_the_old_file(ports):
    m = ports.m
    m.save_capture_setup(make_setup(m))
    m.save_port_config("arm", m.RobotPortConfig("/dev/a"))
    before = {name: ports.read(name) for name in ("setup.json", "ports.json")}
    with pytest.raises(TypeError):
        m.save_capture_setup(make_setup(m, cameras={"front": {"index_or_path": object()}}))
    with pytest.raises(TypeError):
        m.save_port_config("arm", m.RobotPortConfig("/dev/a", motor_count={1, 2}))
    assert {name: ports.read(name) for name in before} == before
    assert sorted(os.listdir(ports.dir)) == ["ports.json", "setup.json"]


def test_a_write_that_fails_partway_keeps_the_old_file(py, tmp_path):
    # A file-size limit makes the write itself fail, as a full disk would.
    r = py("""
        import os, resource, signal
        import kestrelix.ports as p
        arm = p.PortRoleConfig("S", "/dev/a", "feetech")
        p.save_capture_setup(p.CaptureSetup("so101_follower", "so101_leader", arm, arm))
        before = p.get_setup_config_path().read_text()
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) + 100, resource.RLIM_INFINITY))
        big = p.CaptureSetup("so101_follower", "so101_leader", arm, arm, selected_cameras=["x" * 1000])
        try:
            p.save_capture_setup(big)
        except OSError as e:
            print("failed:", e.strerror)
        print(p.get_setup_config_path().read_text() == before, os.listdir(p.get_config_dir()))
    """, extra_env={"HF_LEROBOT_HOME": str(tmp_path)})
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-2:] == ["failed: File too large", "True ['setup.json']"]


def test_a_save_keeps_a_link_and_the_permissions(ports, tmp_path):
    m = ports.m
    real = tmp_path / "elsewhere.json"
    real.write_text("{}")
    real.chmod(0o600)
    ports.dir.mkdir(parents=True)
    (ports.dir / "ports.json").symlink_to(real)
    m.save_port_config("arm", m.RobotPortConfig("/dev/a"))
    assert (ports.dir / "ports.json").is_symlink()
    assert json.loads(real.read_text()) == {"arm": {"port": "/dev/a", "serial_number": None,
                                                   "description": None, "motor_count": None}}
    assert real.stat().st_mode & 0o777 == 0o600


def test_a_loop_of_links_is_an_error_and_stays_a_link(ports):
    """A path that is there but cannot be followed is never taken for an absent file, which a save
    would then replace by a regular one."""
    m = ports.m
    ports.dir.mkdir(parents=True)
    for name in ("setup.json", "ports.json"):
        (ports.dir / name).symlink_to(name)
    for call in (m.load_capture_setup, m.list_saved_configs, lambda: m.save_capture_setup(make_setup(m)),
                 lambda: m.save_port_config("arm", m.RobotPortConfig("/dev/a"))):
        with pytest.raises(OSError) as failed:
            call()
        assert failed.value.errno == errno.ELOOP
    assert [os.readlink(ports.dir / name) for name in ("setup.json", "ports.json")] == ["setup.json", "ports.json"]
    assert sorted(os.listdir(ports.dir)) == ["ports.json", "setup.json"]     # no file left beside them


def test_outside_text_in_the_saved_line(ports, monkeypatch, tmp_path):
    import kestrelix

    monkeypatch.setattr(kestrelix.config, "HF_LEROBOT_HOME", str(tmp_path / "[bold]home[/x]"))
    path = ports.m.save_capture_setup(make_setup(ports.m))
    assert ports.output() == f"Config saved to {path}\n" and "[/x]" in str(path)
