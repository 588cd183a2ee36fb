"""The robots unit: robot and teleoperator types inferred from the motor type, or asked."""
import io
import types

import pytest

from tests.hardware_unit import Unit


@pytest.fixture
def robots(monkeypatch, tmp_path):
    from kestrelix import robots as m
    return Unit(m, tmp_path, monkeypatch)


def port(motor_type):
    return types.SimpleNamespace(motor_type=motor_type)


SO101, KOCH = ("so101_follower", "so101_leader"), ("koch_follower", "koch_leader")


@pytest.mark.parametrize("ports, result, line", [
    ([port(None), port("dynamixel")], KOCH, "Detected robot type: Koch v1.1"),
    ([port("dynamixel"), port("feetech")], KOCH, "Detected robot type: Koch v1.1"),
    ([port("feetech"), port("dynamixel")], SO101, "Detected robot type: SO-101"),
    ([object(), port(""), port("servo"), port("feetech")], SO101, "Detected robot type: SO-101"),
    ([], None, None),
    ([object(), port(""), port("servo")], None, None),
])
def test_infer_robot_type(robots, ports, result, line):
    assert robots.m.infer_robot_type(ports) == result
    assert robots.output() == (f"{line}\n" if line else "")


MENU = ("\nSelect your robot type:\n  [1] SO-101\n  [2] SO-100\n  [3] Koch v1.1\n"
        "  [0] Other (enter manually)\n")


@pytest.mark.parametrize("answers, result, line", [
    ("\n", SO101, "  Using SO-101\n"),
    ("2\n", ("so100_follower", "so100_leader"), "  Using SO-100\n"),
    (" 3 \n", KOCH, "  Using Koch v1.1\n"),
    *[(f"{choice}\nmy_follower\nmy_leader\n", ("my_follower", "my_leader"), "")
      for choice in ("0", "4", "-1", "1.5", "koch")],
])
def test_prompt_robot_type(robots, monkeypatch, capsys, answers, result, line):
    monkeypatch.setattr("sys.stdin", io.StringIO(answers))
    assert robots.m.prompt_robot_type() == result
    assert robots.output() == MENU + line
    prompts = capsys.readouterr().out
    assert prompts.startswith("Selection [1]: ")
    assert ("Robot type (e.g., so101_follower): Teleop type (e.g., so101_leader): " in prompts) is (not line)


def test_input_that_ends_reaches_the_caller(robots, monkeypatch):
    monkeypatch.setattr("sys.stdin", io.StringIO("0\nonly_one\n"))
    import typer

    with pytest.raises(typer.Abort):
        robots.m.prompt_robot_type()
