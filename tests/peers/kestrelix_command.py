"""The `kestrelix` command on this machine's stand-ins, run as a process of its own:

    python -m tests.peers.kestrelix_command capture

Before the command runs, the process is made to see what the stand-ins need, nothing of kestrelix
itself is changed:
- the simulated arms' pseudo-terminals are listed as USB serial adapters (`KESTRELIX_TEST_COMPORTS`,
  see usb_ports.py), as pyserial would list the real ones;
- a network camera opened by URL accepts its own mode as a webcam does (see ip_camera.py);
- ICE offers the loopback address, which aioice leaves out of its host candidates, and asks the
  local STUN responder named by `KESTRELIX_TEST_STUN` instead of a public one.
The environment does the rest: the settings (QUORVAN_HTTP_SERVER, QUORVAN_GRPC_SERVER, VELDRA_URL,
HF_LEROBOT_HOME) point at the local peers, and BROWSER hands the sign-in page to the operator's
browser (see capture_rig.py).
"""
import os
import sys

STUN_ENV = "KESTRELIX_TEST_STUN"


def prepare():
    from tests.peers.usb_ports import install_from_env
    install_from_env()

    from tests.peers.ip_camera import install_stream_cameras
    install_stream_cameras()

    import aioice.ice
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

    from kestrelix import webrtc_streamer
    webrtc_streamer.STUN_URL = os.environ[STUN_ENV]


def capture():
    """One capture run from the saved setup: the arms found again by their USB serial numbers,
    LeRobot's robot with the saved cameras, the browser's sign-in and one session."""
    import logging

    from kestrelix import ports
    from kestrelix.capture import run_session
    from lerobot.cameras.opencv import OpenCVCameraConfig
    from lerobot.processor import make_default_processors
    from lerobot.robots import RobotConfig, make_robot_from_config, so101_follower  # noqa: F401
    from lerobot.teleoperators import TeleoperatorConfig, make_teleoperator_from_config, so101_leader  # noqa: F401

    logging.basicConfig(level=logging.INFO, format="%(levelname)s: %(message)s")
    logging.getLogger("lerobot").setLevel(logging.WARNING)
    setup = ports.load_capture_setup()
    robot_port, teleop_port = ports.resolve_setup_ports(setup)
    cameras = {name: OpenCVCameraConfig(index_or_path=r["index_or_path"], width=r["width"],
                                        height=r["height"], fps=r["fps"])
               for name, r in (setup.cameras or {}).items()}
    robot_cfg = RobotConfig.get_choice_class(setup.robot_type)(port=robot_port, cameras=cameras)
    teleop_cfg = TeleoperatorConfig.get_choice_class(setup.teleop_type)(port=teleop_port)
    teleop, robot = make_teleoperator_from_config(teleop_cfg), make_robot_from_config(robot_cfg)
    teleop.connect()
    robot.connect()
    try:
        run_session(robot, teleop, *make_default_processors(),
                    [f"observation.images.cam_{name}" for name in robot.cameras],
                    setup.selected_cameras, robot_cfg=robot_cfg, teleop_cfg=teleop_cfg)
    finally:
        teleop.disconnect()
        robot.disconnect()


if __name__ == "__main__":
    prepare()
    if sys.argv[1:] != ["capture"]:
        sys.exit("usage: python -m tests.peers.kestrelix_command capture")
    capture()
