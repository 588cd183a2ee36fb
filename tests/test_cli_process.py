"""The real `kestrelix` tool in a process of its own, on what only a process shows: file
permissions that apply (as root, run without the capabilities that pass over them), the hosted
HTTP server unreachable, and a name server that never answers (in a mount namespace of its own
whose /etc/resolv.conf points at a local UDP socket). The in-process cases of the same errors are
in test_cli.py."""
import json
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

from tests.hardware_unit import SAVED_SETUP
from tests.peers import kestrelix_command
from tests.peers.flight_server import closed_port


def environment(home, **settings):
    return {"HF_LEROBOT_HOME": str(home), kestrelix_command.INDEX_ENV: f"http://127.0.0.1:{closed_port()}",
            **settings}


@pytest.fixture
def home(tmp_path):
    """A configuration home that a user without root's capabilities can reach (tmp_path's own
    folders are root's alone)."""
    os.chmod(tmp_path, 0o755)
    path = tmp_path / "lerobot"
    (path / "kestrelix").mkdir(parents=True)
    return path


def only_line(result):
    lines = result.stdout.splitlines()
    assert len(lines) == 1 and result.stderr == "", (result.stdout, result.stderr[-3000:])
    return lines[0]


# --- file permissions -------------------------------------------------------------------------

def test_files_the_user_may_not_read_or_write(home):
    setup = home / "kestrelix" / "setup.json"
    setup.write_text(json.dumps(SAVED_SETUP, indent=2))
    env = environment(home)

    setup.chmod(0)
    result = kestrelix_command.run(["capture"], env, unprivileged=True)
    assert result.returncode == 1
    assert only_line(result) == (f"Cannot read {setup} (PermissionError: [Errno 13] Permission denied: '{setup}'). "
                                 "Make it a file you can read, or remove it (kestrelix reset).")

    # The setup's folder read-only: said at once, before the scan and the sign-in.
    setup.chmod(0o644)
    setup.parent.chmod(0o555)
    try:
        for command in ("capture", "serve"):
            result = kestrelix_command.run([command], env, unprivileged=True)
            assert result.returncode == 1
            assert only_line(result) == (
                f"Cannot save {setup} (PermissionError: [Errno 13] Permission denied: '{setup.parent}'). "
                "Make its folder one you can write to, or set HF_LEROBOT_HOME to such a folder.")
        # Reading needs nothing written: show-config lists, reset --cameras says why it cannot save.
        result = kestrelix_command.run(["show-config"], env, unprivileged=True)
        assert (result.returncode, result.stderr) == (0, "") and "No saved port configurations." in result.stdout
        result = kestrelix_command.run(["reset", "--cameras"], env, unprivileged=True)
        assert result.returncode == 1 and only_line(result).startswith(f"Cannot save {setup} (PermissionError")
    finally:
        setup.parent.chmod(0o755)
    assert json.loads(setup.read_text()) == SAVED_SETUP


# A configuration folder that cannot be made, or whose files cannot be looked at: each makes
# HF_LEROBOT_HOME in `base` and gives it with what every command says there.
REMEDY = "Make its folder one you can write to, or set HF_LEROBOT_HOME to such a folder."


def nothing_saved(home, error):
    """Nothing can have been saved where no folder can be made: the commands that only read find
    nothing (status 0, their usual line); those that would save say why they cannot, in one line,
    before the scan. `error` is the one a save meets there."""
    return [
        (["show-config"], 0, "No saved port configurations.\nUse kestrelix configure <robot_id> to set up a robot.\n"),
        (["reset"], 0, "No saved configuration found.\n"),
        (["reset", "--ports"], 0, "No saved configuration found.\n"),
        (["reset", "--cameras"], 0, "No saved configuration found.\n"),
        (["capture"], 1, f"Cannot save {home}/kestrelix/setup.json ({error}). {REMEDY}\n"),
        (["configure", "my_follower"], 1, f"Cannot save {home}/kestrelix/ports.json ({error}). {REMEDY}\n"),
    ]


def parent_not_writable(base):
    base.chmod(0o555)
    home = base / "lerobot"
    return home, nothing_saved(home, f"PermissionError: [Errno 13] Permission denied: '{base}'")


def file_in_its_place(base):
    (base / "kestrelix").write_text("a file")
    return base, nothing_saved(base, f"NotADirectoryError: [Errno 20] Not a directory: '{base / 'kestrelix'}'")


def parent_a_file(base):
    (base / "home").write_text("a file")
    home = base / "home" / "lerobot"
    return home, nothing_saved(home, f"NotADirectoryError: [Errno 20] Not a directory: '{base / 'home'}'")


def out_of_reach(home):
    """The folder holds a saved setup but may not be searched: no command takes that for nothing
    saved, and none names a remedy that cannot help there (reading or removing the file)."""
    def denied(name):
        path = home / "kestrelix" / name
        return path, f"PermissionError: [Errno 13] Permission denied: '{path}'"
    def unreachable(name):
        path, error = denied(name)
        return (f"Cannot reach {path} ({error}). Make the folders on its way ones you can open, or set "
                "HF_LEROBOT_HOME to such a folder.\n")
    return [
        (["show-config"], 1, unreachable("ports.json")),
        (["reset"], 1, unreachable("setup.json")),
        (["reset", "--ports"], 1, unreachable("setup.json")),
        (["reset", "--cameras"], 1, unreachable("setup.json")),
        (["capture"], 1, unreachable("setup.json")),
        (["configure", "my_follower"], 1, unreachable("ports.json")),
    ]


def saved_setup(base):
    home = base / "lerobot"
    (home / "kestrelix").mkdir(parents=True)
    (home / "kestrelix" / "setup.json").write_text(json.dumps(SAVED_SETUP, indent=2))
    return home


def parent_not_searchable(base):
    """HF_LEROBOT_HOME may be read but not searched: the folder in it cannot be made (nor seen)."""
    home = saved_setup(base)
    home.chmod(0o644)
    return home, out_of_reach(home)


def folder_not_searchable(base):
    home = saved_setup(base)
    (home / "kestrelix").chmod(0o644)
    return home, out_of_reach(home)


@pytest.mark.parametrize("block", [parent_not_writable, file_in_its_place, parent_a_file, parent_not_searchable,
                                   folder_not_searchable])
def test_a_configuration_folder_that_cannot_be_made_or_searched(tmp_path, block):
    """Each command's status and whole output; nothing is made, changed or removed."""
    os.chmod(tmp_path, 0o755)
    base = tmp_path / "base"
    base.mkdir()
    home, expected = block(base)
    def state():
        return [(path, path.read_bytes() if path.is_file() else path.is_dir()) for path in sorted(base.rglob("*"))]
    before = state()
    try:
        for command, status, output in expected:
            result = kestrelix_command.run(command, environment(home), unprivileged=True)
            assert (result.returncode, result.stdout, result.stderr) == (status, output, ""), command
    finally:
        for folder in (base, home, home / "kestrelix"):
            if folder.is_dir():
                folder.chmod(0o755)
    assert state() == before


# --- the hosted HTTP server, and name servers ---------------------------------------------------

class SilentNameServer:
    """A UDP socket on a loopback address, port 53, that reads queries and never answers."""

    def __init__(self, address):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((address, 53))
        self.queries = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                self.socket.recvfrom(4096)
            except OSError:
                return
            self.queries += 1

    def close(self):
        self.socket.close()


NAME_SERVER = "127.0.0.77"


def own_resolver(tmp_path):
    """An environment whose `kestrelix` runs in a mount namespace of its own, where
    /etc/resolv.conf names NAME_SERVER alone; skips where no such namespace can be made."""
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace can be made here")
    resolv = tmp_path / "resolv.conf"
    resolv.write_text(f"nameserver {NAME_SERVER}\n")
    return resolv


def run_with_resolver(resolv, arguments, env, timeout=120):
    """Run `kestrelix <arguments>` with `resolv` bind-mounted over /etc/resolv.conf for it alone."""
    wrapper = ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"', str(resolv)]
    original = kestrelix_command.UNPRIVILEGED
    kestrelix_command.UNPRIVILEGED = wrapper
    try:
        return kestrelix_command.run(arguments, env, timeout=timeout, unprivileged=True)
    finally:
        kestrelix_command.UNPRIVILEGED = original


def test_the_update_check_does_not_wait_for_a_name_server_that_never_answers(home, tmp_path):
    resolv = own_resolver(tmp_path)
    server = SilentNameServer(NAME_SERVER)
    try:
        env = environment(home, **{kestrelix_command.INDEX_ENV: "https://index.kestrelix.test"})
        start = time.monotonic()
        result = run_with_resolver(resolv, ["show-config"], env)
        took = time.monotonic() - start
    finally:
        server.close()
    assert (result.returncode, result.stderr) == (0, ""), result.stderr[-3000:]
    assert server.queries > 0                        # the lookup went to the silent server
    # The resolver alone would wait 5 s twice; the check waits 3 s, the tool's start aside.
    assert took < 8, took
    print(f"show-config with a silent name server: {took:.1f} s")


@pytest.mark.parametrize("server, error", [
    ("http://127.0.0.1:{port}", "(ConnectionRefusedError: [Errno 111] Connection refused)"),
    ("http://hosted.kestrelix.test", "(gaierror: [Errno -"),
    ("hosted.kestrelix.test:8000", "(not an http:// or https:// address)"),
])
def test_capture_with_a_hosted_server_that_cannot_be_reached(lerobot, home, tmp_path, server, error):
    resolv = own_resolver(tmp_path)                  # no name server answers there at all
    url = server.format(port=closed_port())
    env = environment(home, QUORVAN_HTTP_SERVER=url)
    for command in ("capture", "serve"):
        result = run_with_resolver(resolv, [command], env)
        assert result.returncode == 1
        line = only_line(result)
        assert line.startswith(f"QUORVAN_HTTP_SERVER={url} cannot be reached {error}"), line
        assert line.endswith("Set it to your deployment's hosted HTTP server, and check the network.")
    assert os.listdir(home / "kestrelix") == []      # nothing scanned, nothing saved
