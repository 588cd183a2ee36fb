"""The `kestrelix` tool on this machine's stand-ins, run as a process of its own:

    python -m tests.peers.kestrelix_command capture      # or serve, or any other command

Before the tool's own `main` runs, the process is made to see what the stand-ins need; nothing of
kestrelix itself is changed:
- SIGINT raises KeyboardInterrupt, and SIGUSR1 dumps every thread's stack (see children.py);
- the simulated arms' pseudo-terminals are listed as USB serial adapters (`KESTRELIX_TEST_COMPORTS`,
  see usb_ports.py), as pyserial would list the real ones;
- a network camera opened by URL accepts its own mode as a webcam does (see ip_camera.py);
- ICE offers the loopback address, which aioice leaves out of its host candidates, and asks the
  local STUN responder named by `KESTRELIX_TEST_STUN` instead of a public one, with no TURN relay
  (when that variable is set);
- the update check asks the local server named by `KESTRELIX_TEST_INDEX` instead of the package
  index;
- with `KESTRELIX_TEST_DO_PUT_TIMEOUT`, the recording client gives each frame that many seconds
  instead of its own bound (so that a run against a Flight server that is gone ends sooner).
The environment does the rest: the settings (QUORVAN_HTTP_SERVER, QUORVAN_GRPC_SERVER, VELDRA_URL,
HF_LEROBOT_HOME) point at the local peers, and BROWSER hands the sign-in page to the operator's
browser (see capture_rig.py).
"""
import os
import sys

STUN_ENV = "KESTRELIX_TEST_STUN"
INDEX_ENV = "KESTRELIX_TEST_INDEX"
DO_PUT_TIMEOUT_ENV = "KESTRELIX_TEST_DO_PUT_TIMEOUT"


def prepare():
    from tests.peers import children
    children.prepare()

    from tests.peers.usb_ports import install_from_env
    install_from_env()

    from tests.peers.ip_camera import install_stream_cameras
    install_stream_cameras()

    if STUN_ENV in os.environ:
        from tests.peers.stun import keep_ice_local
        keep_ice_local(os.environ[STUN_ENV])

    from kestrelix import cli
    cli._PYPI_URL = os.environ[INDEX_ENV]

    if os.environ.get(DO_PUT_TIMEOUT_ENV):
        from kestrelix import grpc_client
        grpc_client.DO_PUT_TIMEOUT = float(os.environ[DO_PUT_TIMEOUT_ENV])


# Root passes over file permissions through these capabilities; without them a file's mode applies
# to root as to any user (a serial port the user may not open, a folder that is not writable).
UNPRIVILEGED = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]


def launch(arguments, environment, unprivileged=False, **popen):
    """Start `kestrelix <arguments>` in a process of its own, from the repository's folder, with
    `environment` added to this process's (INDEX_ENV must point the update check at a local
    address). `unprivileged` runs it as a user whose file permissions apply (as root, through
    UNPRIVILEGED; an ordinary user is one already)."""
    import subprocess
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, **environment)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [env.get("PYTHONPATH"), root]))
    env.setdefault("PYTHONUNBUFFERED", "1")
    prefix = UNPRIVILEGED if unprivileged and os.geteuid() == 0 else []
    return subprocess.Popen([*prefix, sys.executable, "-m", "tests.peers.kestrelix_command", *arguments],
                            env=env, cwd=root, text=True, **popen)


def run(arguments, environment, timeout=120, unprivileged=False):
    """Run `kestrelix <arguments>` as `launch` does and wait for it: a CompletedProcess with its
    output as text (a child still running after `timeout` dumps its stacks and is killed)."""
    import subprocess
    from tests.peers import children
    process = launch(arguments, environment, unprivileged, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = children.finish(process, timeout)
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


if __name__ == "__main__":
    prepare()
    from kestrelix.cli import main
    sys.argv[0] = "kestrelix"
    main()
