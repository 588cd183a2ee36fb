"""The command-line tool: the typer app through typer's test runner, the logging set-up in a
subprocess, the update check against a local package index, and the commands that work on the
saved files (the hardware resolution is in test_capture_resolution.py, the capture run and serve
mode in test_capture_run.py)."""
import importlib.metadata
import json
import logging
import os
import subprocess
import sys

import pytest
import typer.main
from typer.testing import CliRunner

from tests.hardware_unit import SAVED_SETUP as SETUP, Unit, ports  # noqa: F401
from tests.peers.flight_server import closed_port
from tests.peers.hosted_http import HostedHttpServer

COMMANDS = ["capture", "list-ports", "list-cameras", "configure", "show-config", "reset", "serve"]
INDEX_PATH = "/pypi/kestrelix/json"



@pytest.fixture
def cli(monkeypatch, tmp_path):
    """The cli unit, its console captured, the update check pointed at a closed local port, the
    configuration directory in a temporary folder, and the "lerobot" logger's level put back after
    the test."""
    import kestrelix
    from kestrelix import cli as m

    monkeypatch.setattr(m, "_PYPI_URL", f"http://127.0.0.1:{closed_port()}")
    monkeypatch.setattr(kestrelix.config, "HF_LEROBOT_HOME", str(tmp_path / "lerobot"))
    lerobot_logger = logging.getLogger("lerobot")
    level = lerobot_logger.level
    yield Unit(m, tmp_path, monkeypatch)
    lerobot_logger.setLevel(level)


def invoke(cli, *args):
    return CliRunner().invoke(cli.m.app, list(args))


def calls_into(monkeypatch, module, name, result=None):
    """Replace `module.name` with a recorder of its calls (args, kwargs)."""
    import importlib
    calls = []

    def record(*args, **kwargs):
        calls.append((args, kwargs))
        return result
    monkeypatch.setattr(importlib.import_module(module), name, record)
    return calls


# --- the app ---------------------------------------------------------------------------------

HELP = {
    "capture": "Capture robot teleoperation data.\n\nExample:\n    uv run kestrelix capture",
    "list-ports": "List available serial ports and scan for connected motors.",
    "list-cameras": "List available cameras.",
    "configure": "Configure and save port for a robot ID.\n\n"
                 "Interactively discovers available ports, scans for motors, and saves\n"
                 "the configuration so you don't need to specify --robot.port every time.",
    "show-config": "Show saved port configurations.",
    "reset": "Reset saved configuration (setup.json).\n\n"
             "With no flags, resets everything. Use --cameras or --ports to reset\nonly specific parts.\n\n"
             "Examples:\n    kestrelix reset            # reset everything\n"
             "    kestrelix reset --cameras  # re-detect cameras on next capture\n"
             "    kestrelix reset --ports    # re-detect robot ports on next capture",
    "serve": "Start always-on serve mode using hosted Kestrelix backend.\n\n"
             "Uses QUORVAN_HTTP_SERVER for WebRTC signaling/session APIs and\n"
             "QUORVAN_GRPC_SERVER for Arrow Flight logging.\n\nExample:\n    kestrelix serve",
}


def test_commands_options_and_help_texts(cli):
    group = typer.main.get_command(cli.m.app)
    assert list(group.commands) == COMMANDS
    assert {name: c.help for name, c in group.commands.items()} == HELP
    assert group.help == "Kestrelix CLI - Robot teleoperation and data collection"
    assert cli.m.main_callback.__doc__ == "Kestrelix CLI - Robot teleoperation and data collection."
    flags = [(p.name, p.opts, p.secondary_opts, p.is_flag, p.default, p.hidden, p.help)
             for p in group.params + group.commands["reset"].params]
    assert flags == [("debug", ["--debug"], [], True, False, True, "Enable debug logging"),
                     ("cameras", ["--cameras"], [], True, False, False, "Reset camera configuration"),
                     ("ports", ["--ports"], [], True, False, False, "Reset port/robot configuration")]
    [robot_id] = group.commands["configure"].params
    assert (robot_id.name, robot_id.required, robot_id.help) == ("robot_id", True, "Robot ID (e.g., 'my_follower')")

    shown = invoke(cli, "--help")
    assert shown.exit_code == 0
    assert [line.split()[1] for line in shown.output.splitlines() if line.split()[1:2] and
            line.split()[1] in COMMANDS] == COMMANDS
    assert "--debug" not in shown.output and "completion" not in shown.output


@pytest.mark.parametrize("args, module, name, expected", [
    (["list-ports"], "kestrelix.ports", "find_robot_ports", ((), {"verbose": True})),
    (["list-cameras"], "kestrelix.cameras", "detect_camera_configs", ((), {})),
    (["configure", "my_follower"], "kestrelix.ports", "interactive_port_selection",
     ((), {"robot_id": "my_follower"})),
    (["show-config"], "kestrelix.ports", "show_saved_configs", ((), {})),
])
@pytest.mark.parametrize("debug", [False, True])
def test_each_command_runs_after_the_callback(cli, monkeypatch, args, module, name, expected, debug):
    events = []
    monkeypatch.setattr(cli.m, "setup_logging", lambda **kw: events.append(("logging", kw)))
    monkeypatch.setattr(cli.m, "check_for_updates", lambda: events.append(("updates",)))
    calls = calls_into(monkeypatch, module, name, result={"dropped": True})
    result = invoke(cli, *(["--debug"] if debug else []), *args)
    assert (result.exit_code, result.output) == (0, "")
    assert events == [("logging", {"debug": debug}), ("updates",)]
    assert calls == [expected]


@pytest.mark.parametrize("args, code, message", [
    (["configure"], 2, "Missing argument 'robot_id'"),
    (["nosuch"], 2, "No such command 'nosuch'"),
    (["list-ports", "--debug"], 2, "No such option: --debug"),    # the tool's option, not a command's
    (["reset", "--no-ports"], 2, "No such option: --no-ports"),
])
def test_usage_errors(cli, monkeypatch, args, code, message):
    calls = calls_into(monkeypatch, "kestrelix.ports", "interactive_port_selection")
    result = invoke(cli, *args)
    assert result.exit_code == code
    assert message in " ".join(result.output.replace("│", " ").split())
    assert calls == []


def test_loading_the_tool_loads_no_hardware_capture_or_lerobot(py):
    r = py("""
        import sys
        import kestrelix.cli
        print(sorted(m for m in sys.modules if m.startswith(("lerobot", "torch", "kestrelix."))))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(["kestrelix.auth", "kestrelix.cli", "kestrelix.config", "kestrelix.grpc_client",
                                    "kestrelix.session", "kestrelix.webrtc_streamer"])


def test_the_console_script_and_python_m_run_main(cli):
    [script] = [e for e in importlib.metadata.entry_points(group="console_scripts") if e.name == "kestrelix"]
    assert script.value == "kestrelix.cli:main" and script.load() is cli.m.main
    r = subprocess.run([sys.executable, "-m", "kestrelix.cli", "--help"], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "Usage: python -m kestrelix.cli [OPTIONS] COMMAND [ARGS]..." in r.stdout
    r = subprocess.run([sys.executable, "-m", "kestrelix.cli", "nosuch"], capture_output=True, text=True, timeout=120)
    assert r.returncode == 2 and "No such command" in r.stderr


# --- logging ---------------------------------------------------------------------------------

@pytest.mark.parametrize("debug, expected", [
    (False, ["INFO: tool info", "WARNING: bus warning", "INFO: done"]),
    (True, ["DEBUG [kestrelix.test]: tool debug", "INFO [kestrelix.test]: tool info",
            "DEBUG [lerobot.motors]: bus debug", "INFO [lerobot]: bus info", "WARNING [lerobot]: bus warning",
            "INFO [root]: done"]),
])
def test_logging_is_set_up_per_command(py, debug, expected):
    # basicConfig does nothing where handlers exist, as under pytest: so a fresh process
    r = py(f"""
        import logging, sys
        import kestrelix.cli as cli, kestrelix.ports as ports
        cli._PYPI_URL = "http://127.0.0.1:{closed_port()}"
        logging.getLogger("lerobot.motors").setLevel(logging.NOTSET)

        def scan(**kwargs):
            tool, bus = logging.getLogger("kestrelix.test"), logging.getLogger("lerobot")
            tool.debug("tool debug"); tool.info("tool info")
            logging.getLogger("lerobot.motors").debug("bus debug"); bus.info("bus info"); bus.warning("bus warning")
            logging.info("done")
            print(logging.getLogger("lerobot").level, file=sys.stderr)
        ports.find_robot_ports = scan
        sys.argv = ["kestrelix"] + {["--debug"] if debug else []} + ["list-ports"]
        cli.main()
    """)
    assert r.returncode == 0, r.stderr
    *logged, lerobot_level = r.stderr.splitlines()
    assert [line for line in logged if "urllib3" not in line] == expected
    assert int(lerobot_level) == (logging.NOTSET if debug else logging.WARNING)


# --- the update check ------------------------------------------------------------------------

@pytest.fixture
def index(cli, monkeypatch):
    """A local server playing the package index, at the address the check asks."""
    with HostedHttpServer() as server:
        monkeypatch.setattr(cli.m, "_PYPI_URL", server.url)
        yield server


PANEL = "✨ Update available! ✨"


@pytest.mark.parametrize("installed, latest, shown", [
    ("0.1.0", "0.2.0", True),
    ("0.1.0", "0.1.0", False),
    ("1.0", "1.0.0", False),            # one release, written two ways
    ("0.2.0", "0.1.9", False),          # the installed one is newer
    ("0.9.0", "0.10.0", True),          # not text order
    ("1.0.0rc1", "1.0.0", True),
])
def test_update_panel_only_for_a_newer_release(cli, index, monkeypatch, installed, latest, shown):
    monkeypatch.setattr(cli.m, "version", lambda name: {"kestrelix": installed}[name])
    index.reply(INDEX_PATH, 200, {"info": {"version": latest}})
    cli.m.check_for_updates()
    out = cli.output()
    assert (PANEL in out) is shown
    if shown:
        assert "uv pip install -U kestrelix" in out and latest not in out and installed not in out
    assert [(r.method, r.path) for r in index.requests] == [("GET", INDEX_PATH)]


@pytest.mark.parametrize("status, body", [
    (500, {"info": {"version": "9.0"}}),
    (404, "Not Found"),
    (200, "<html>maintenance</html>"),
    (200, {"releases": {}}),
    (200, {"info": "9.0"}),
    (200, {"info": {"version": None}}),
    (200, {"info": {"version": "latest"}}),
    (200, ["9.0"]),
])
def test_update_check_failures_are_silent(cli, index, status, body):
    index.reply(INDEX_PATH, status, body)
    cli.m.check_for_updates()
    assert cli.output() == "" and len(index.requests) == 1


def test_update_check_without_metadata_index_or_answer(cli, index, monkeypatch):
    import time
    index.reply(INDEX_PATH, 200, {"info": {"version": "9.0"}})

    def not_installed(name):
        raise importlib.metadata.PackageNotFoundError(name)
    with monkeypatch.context() as m:
        m.setattr(cli.m, "version", not_installed)
        cli.m.check_for_updates()

    monkeypatch.setattr(cli.m, "_PYPI_URL", f"http://127.0.0.1:{closed_port()}")
    cli.m.check_for_updates()                                   # refused at once

    monkeypatch.setattr(cli.m, "_PYPI_URL", index.url)
    index.reply(INDEX_PATH, 200, {"info": {"version": "9.0"}}, delay=6)
    start = time.monotonic()
    cli.m.check_for_updates()                                   # no answer: the 3 s time-out
    assert 2.5 < time.monotonic() - start < 5.5                 # not the reply 6 s later
    assert cli.output() == ""


def test_an_interrupt_is_not_swallowed_by_the_update_check(cli, monkeypatch):
    def interrupted(name):
        raise KeyboardInterrupt
    monkeypatch.setattr(cli.m, "version", interrupted)
    with pytest.raises(KeyboardInterrupt):
        cli.m.check_for_updates()


# --- reset -----------------------------------------------------------------------------------

CONFIGURATION_RESET = "Configuration reset. Hardware will be re-detected on next capture.\n"
NOTHING_SAVED = "No saved configuration found.\n"


@pytest.mark.parametrize("saved, flags, output, after", [
    (None, [], NOTHING_SAVED, None),
    (None, ["--cameras"], NOTHING_SAVED, None),
    (SETUP, [], CONFIGURATION_RESET, None),
    (SETUP, ["--ports"], CONFIGURATION_RESET, None),
    (SETUP, ["--ports", "--cameras"], CONFIGURATION_RESET, None),
    ("{not json", [], CONFIGURATION_RESET, None),                  # deleted whatever it holds
    (SETUP, ["--cameras"], "Camera configuration reset. Cameras will be re-detected on next capture.\n",
     {**SETUP, "cameras": None, "selected_cameras": []}),
])
def test_reset(cli, ports, monkeypatch, saved, flags, output, after):
    monkeypatch.setattr(cli.m, "console", ports.m.console)        # one console: the lines in order
    if saved is not None:
        ports.write("setup.json", saved)
    ports.write("ports.json", {"arm": {"port": "/dev/ttyACM0"}})
    result = invoke(cli, "reset", *flags)
    assert result.exit_code == 0, result.output
    setup = ports.dir / "setup.json"
    if after is None:
        assert not setup.exists()
        assert ports.output() == output
    else:
        assert setup.read_text() == json.dumps(after, indent=2)
        assert ports.output() == f"Config saved to {setup}\n" + output
    assert json.loads(ports.read("ports.json")) == {"arm": {"port": "/dev/ttyACM0"}}


# --- saved files that cannot be read, or saved -----------------------------------------------

def nested(depth):
    return "[" * depth + "]" * depth


def link_loop(path):
    path.symlink_to(path.name)                 # the link names itself


# How a user's file can be broken: what stands at the path, and the error the line names.
BAD_FILES = {
    "broken JSON": ("{not json", "JSONDecodeError"),
    "empty": ("", "JSONDecodeError"),
    "array": ("[]", "TypeError: the top level must be an object, not an array"),
    "empty object": ("{}", "KeyError: 'robot_type'"),
    "not UTF-8": (b'{"robot_type": "\xff"}', "UnicodeDecodeError"),
    "nested 100,000 deep": (nested(100_000), "RecursionError"),
    "a folder": (lambda path: path.mkdir(), "IsADirectoryError"),
    "a loop of links": (link_loop, "OSError: [Errno 40] Too many levels of symbolic links"),
}
OS_REMEDY = "Make it a file you can read, or remove it"


def put(path, what):
    path.parent.mkdir(parents=True, exist_ok=True)
    if callable(what):
        what(path)
    elif isinstance(what, bytes):
        path.write_bytes(what)
    else:
        path.write_text(what)


def state(path):
    """What stands at `path`, to see that a command left it alone."""
    if path.is_symlink():
        return ("link", os.readlink(path))
    return ("folder",) if path.is_dir() else ("file", path.read_bytes())


def one_line(cli):
    lines = cli.output().splitlines()
    assert len(lines) == 1, lines
    return lines[0]


@pytest.mark.parametrize("case", list(BAD_FILES))
@pytest.mark.parametrize("command", [["capture"], ["serve"], ["reset", "--cameras"]])
def test_an_unreadable_setup_file_is_named_before_anything_else(cli, ports, monkeypatch, case, command):
    what, error = BAD_FILES[case]
    path = ports.dir / "setup.json"
    put(path, what)
    before = state(path)
    scans = calls_into(monkeypatch, "kestrelix.ports", "find_robot_ports", result=[])
    result = invoke(cli, *command)
    assert result.exit_code == 1 and result.exception.__class__ is SystemExit, result.output
    line = one_line(cli)
    assert line.startswith(f"Cannot read {path} ({error}"), line
    remedy = OS_REMEDY if case in ("a folder", "a loop of links") else "Run kestrelix reset to detect the hardware again."
    assert remedy in line
    assert state(path) == before and scans == []


@pytest.mark.parametrize("case, content, error", [
    *[(case, what, error) for case, (what, error) in BAD_FILES.items() if case not in ("array", "empty object")],
    ("array", "[]", "ValueError"),
    ("an entry of the wrong type", '{"arm": {"port": ["/dev/ttyACM0"]}}',
     'TypeError: "arm"."port" must be a string, not an array'),
])
@pytest.mark.parametrize("command", [["show-config"], ["configure", "arm"]])
def test_an_unreadable_ports_file_is_named_before_anything_else(cli, ports, monkeypatch, case, content, error,
                                                                 command):
    path = ports.dir / "ports.json"
    put(path, content)
    before = state(path)
    dialogues = calls_into(monkeypatch, "kestrelix.ports", "interactive_port_selection")
    result = invoke(cli, *command)
    assert result.exit_code == 1, result.output
    line = one_line(cli)
    assert line.startswith(f"Cannot read {path} ({error}"), line
    assert (OS_REMEDY if case in ("a folder", "a loop of links") else "kestrelix configure <robot_id>") in line
    assert state(path) == before and ports.output() == "" and dialogues == []


def test_show_config_of_a_readable_file(cli, ports):
    ports.write("ports.json", {"arm": {"port": "/dev/ttyACM0"}})
    assert invoke(cli, "show-config").exit_code == 0
    assert "Saved Port Configurations" in ports.output() and cli.output() == ""


def test_lerobot_home_a_file(cli, ports, monkeypatch, tmp_path):
    """HF_LEROBOT_HOME names a file: the commands that only read find nothing saved, and those that
    would save say so at once."""
    import kestrelix
    home = tmp_path / "home-file"
    home.write_text("not a folder")
    monkeypatch.setattr(kestrelix.config, "HF_LEROBOT_HOME", str(home))
    monkeypatch.setattr(cli.m, "console", ports.m.console)
    dialogues = calls_into(monkeypatch, "kestrelix.ports", "interactive_port_selection")
    assert invoke(cli, "show-config").exit_code == 0
    assert invoke(cli, "reset").exit_code == 0
    assert ports.output() == ("No saved port configurations.\nUse kestrelix configure <robot_id> to set up a robot.\n"
                              "No saved configuration found.\n")
    result = invoke(cli, "configure", "arm")
    assert result.exit_code == 1 and dialogues == []
    assert ports.output() == (f"Cannot save {home}/kestrelix/ports.json (NotADirectoryError: [Errno 20] Not a "
                              f"directory: '{home}'). Make its folder one you can write to, or set HF_LEROBOT_HOME "
                              "to such a folder.\n")
    assert home.read_text() == "not a folder"


def test_a_link_to_nowhere_in_the_configuration_folder_s_place(cli, ports, monkeypatch):
    """No folder can be made where a link to nowhere stands (a save would follow the link and make
    one elsewhere): nothing was saved behind it, and capture, which would save, refuses at once."""
    ports.home.mkdir()
    ports.dir.symlink_to("nowhere")
    monkeypatch.setattr(cli.m, "console", ports.m.console)
    scans = calls_into(monkeypatch, "kestrelix.ports", "find_robot_ports", result=[])
    assert [invoke(cli, *command).exit_code for command in (["show-config"], ["reset", "--cameras"])] == [0, 0]
    assert ports.output() == ("No saved port configurations.\nUse kestrelix configure <robot_id> to set up a robot.\n"
                              "No saved configuration found.\n")
    assert invoke(cli, "capture").exit_code == 1 and scans == []
    assert ports.output() == (f"Cannot save {ports.dir}/setup.json (FileExistsError: [Errno 17] File exists: "
                              f"'{ports.dir}'). Make its folder one you can write to, or set HF_LEROBOT_HOME to such"
                              " a folder.\n")
    assert os.listdir(ports.home) == ["kestrelix"] and os.readlink(ports.dir) == "nowhere"


UNREACHABLE = "Cannot reach {path} ({error}). Make the folders on its way ones you can open"


@pytest.mark.parametrize("command, name", [
    (["show-config"], "ports.json"),
    (["capture"], "setup.json"),
    (["reset"], "setup.json"),
    (["reset", "--ports"], "setup.json"),
    (["reset", "--cameras"], "setup.json"),
], ids=["show-config", "capture", "reset", "reset --ports", "reset --cameras"])
def test_a_configuration_folder_that_is_a_loop_of_links_is_named(cli, ports, monkeypatch, command, name):
    """No configuration folder can be made where a loop of links stands, yet that is no sign that
    nothing was saved: the file's path is named as one that cannot be reached (neither reading nor
    removing the file would help)."""
    ports.home.mkdir()
    link_loop(ports.dir)
    scans = calls_into(monkeypatch, "kestrelix.ports", "find_robot_ports", result=[])
    result = invoke(cli, *command)
    assert result.exit_code == 1 and scans == [] and os.readlink(ports.dir) == "kestrelix"
    path = ports.dir / name
    line = one_line(cli)
    error = f"OSError: [Errno 40] Too many levels of symbolic links: '{path}'"
    assert line.startswith(UNREACHABLE.format(path=path, error=error)), line


@pytest.mark.parametrize("flags", [[], ["--cameras"]])
def test_reset_removes_a_loop_of_links_and_names_a_folder(cli, ports, flags):
    path = ports.dir / "setup.json"
    put(path, link_loop)
    result = invoke(cli, "reset", *flags)
    if flags:                                    # the cameras cannot be read out of a loop
        assert result.exit_code == 1 and state(path) == ("link", "setup.json")
        return
    assert result.exit_code == 0 and not os.path.lexists(path)
    assert cli.output() == "Configuration reset. Hardware will be re-detected on next capture.\n"
    path.mkdir()
    result = invoke(cli, "reset")
    assert result.exit_code == 1 and path.is_dir()
    assert one_line(cli) == (f"Cannot remove {path} (IsADirectoryError: [Errno 21] Is a directory: '{path}'). "
                             "A folder stands where the file belongs: move it away.")


# --- capture and serve hand the resolved hardware on -----------------------------------------

@pytest.mark.parametrize("command", ["capture", "serve"])
def test_capture_and_serve_run_with_the_resolved_hardware(cli, monkeypatch, lerobot, http_server, command):
    import kestrelix.capture
    import kestrelix.serve_runtime

    monkeypatch.setattr(kestrelix.config, "QUORVAN_HTTP_SERVER", http_server.url)

    selected = ["observation.images.cam_front"]
    resolved = cli.m.CaptureConfig("so101_follower", "/dev/f", "so101_leader", "/dev/l", None, selected)
    robot_cfg, teleop_cfg = object(), object()
    built = []
    monkeypatch.setattr(cli.m, "_resolve_capture_config", lambda: resolved)
    monkeypatch.setattr(cli.m, "_build_robot_teleop_configs", lambda c: built.append(c) or (robot_cfg, teleop_cfg))
    runs = calls_into(monkeypatch, "kestrelix.capture", "teleoperate")
    serves = calls_into(monkeypatch, "kestrelix.serve_runtime", "run_hosted_serve")
    result = invoke(cli, command)
    assert result.exit_code == 0, result.output
    assert built == [resolved]
    if command == "capture":
        [((cfg,), kwargs)] = runs
        assert kwargs == {}
        assert (cfg.teleop, cfg.robot, cfg.selected_cameras, cfg.teleop_time_s) == (
            teleop_cfg, robot_cfg, selected, None)
        assert isinstance(cfg, kestrelix.capture.TeleoperateConfig) and not serves
    else:
        assert serves == [((), {"robot_cfg": robot_cfg, "teleop_cfg": teleop_cfg, "selected_cameras": selected})]
        assert not runs


# --- what capture and serve check first, and the hosted server failing later -------------------

@pytest.mark.parametrize("command", ["capture", "serve"])
def test_arm_types_lerobot_does_not_know_are_named_before_the_scan(cli, ports, monkeypatch, lerobot, command):
    path = ports.write("setup.json", {**SETUP, "robot_type": "so999_follower"})
    scans = calls_into(monkeypatch, "kestrelix.ports", "find_robot_ports", result=[])
    result = invoke(cli, command)
    assert result.exit_code == 1 and scans == []
    line = " ".join(cli.output().split())
    assert line.startswith(f"Cannot use {path}: LeRobot has no robot type 'so999_follower' (known: ")
    assert "so101_follower" in line and line.endswith("Run kestrelix reset to detect the hardware again.")


@pytest.mark.parametrize("command", ["capture", "serve"])
def test_the_hosted_server_refusing_when_the_session_connects(cli, monkeypatch, lerobot, command):
    """The server went away after the checks: the session's real connect fails against a closed
    port, and the run ends with one line, not the HTTP library's traceback."""
    import kestrelix
    import kestrelix.capture

    url = f"http://127.0.0.1:{closed_port()}"
    monkeypatch.setattr(kestrelix.config, "QUORVAN_HTTP_SERVER", url)
    monkeypatch.setattr(cli.m, "_check_before_run", lambda: None)
    monkeypatch.setattr(cli.m, "_resolve_capture_config",
                        lambda: cli.m.CaptureConfig("so101_follower", "/dev/f", "so101_leader", "/dev/l"))
    monkeypatch.setattr(cli.m, "_build_robot_teleop_configs", lambda config: (None, None))

    def connect(*args, **kwargs):
        session = kestrelix.QuorvanSession(["observation.images.cam_front"], user_id="u", server_url=url)
        try:
            session.connect(timeout=30)
        finally:
            session.close()
    monkeypatch.setattr(kestrelix.capture, "teleoperate", connect)
    monkeypatch.setattr(importlib.import_module("kestrelix.serve_runtime"), "run_hosted_serve", connect)
    result = invoke(cli, command)
    assert result.exit_code == 1
    assert " ".join(cli.output().split()) == (
        f"QUORVAN_HTTP_SERVER={url} cannot be reached (ClientConnectorError: Cannot connect to host "
        f"{url[7:]} ssl:default [Connect call failed ('127.0.0.1', {url.rsplit(':', 1)[1]})]). Set it to your "
        "deployment's hosted HTTP server, and check the network.")
