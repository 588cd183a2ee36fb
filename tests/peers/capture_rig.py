"""Everything a `kestrelix capture` run talks to, on one machine and without hardware:

- an SO-101 leader and follower on simulated servo buses (arms.py), listed as USB adapters, with
  LeRobot's calibration files, and a saved capture setup ("setup.json") that names them by their
  USB serial numbers, so the run starts without a question;
- network cameras (ip_camera.py) that LeRobot's OpenCV camera reads, named in the setup;
- the hosted HTTP server (signalling, session calls and the web app's login and operator pages)
  and the Flight server, on 127.0.0.1;
- headless Chromium as the operator's browser: the program's sign-in page is handed to it through
  BROWSER, and it then drives the session from the operator's page like a person.

    with CaptureRig(directory) as rig:
        process = rig.launch("capture")          # kestrelix in a process of its own
        rig.sign_in(process)
        ...                                      # rig.browser: select cameras, start, end ...
        rig.wait(process)
        rig.flight.good_puts(), rig.hosted.requests, rig.arms.report

The arms run in a process of their own (see arms.py). Chromium and every peer must run inside a
private network namespace with only `lo` (see chromium.py); the launched process inherits it.
"""
import json
import os
import re
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from tests.peers import children
from tests.peers.arms import ArmPair, Sine
from tests.peers.chromium import ChromiumOperator, UrlInbox
from tests.peers.flight_server import RecordingFlightServer
from tests.peers.hosted_http import HostedHttpServer
from tests.peers.ip_camera import IpCamera
from tests.peers.kestrelix_command import INDEX_ENV, STUN_ENV
from tests.peers.stun import StunServer
from tests.peers.usb_ports import comports_env, usb_port

ROOT = Path(__file__).resolve().parents[2]
KIND = "so101"
SERIAL_NUMBERS = {"follower": "5A46083841", "leader": "5A46083852"}
CAMERA_PREFIX = "observation.images.cam_"
# Raw units per unit of LeRobot's range, joint by joint (ids 1 to 6): -100..100 over the raw range
# for the joints, 0..100 for the gripper.
RAW_PER_UNIT = np.array([4095 / 200] * 5 + [4095 / 100])
# What the launched process keeps of this process's environment: enough to find the interpreter,
# the package and the shared libraries; the rest is the rig's.
KEEP_ENV = ("PATH", "PYTHONPATH", "HOME", "LANG", "LC_ALL", "VIRTUAL_ENV", "OPENBLAS_CORETYPE",
            "OPENBLAS_L2_SIZE", "TERM", "COLUMNS")
# The niceness the launched process runs at (as root): beside real arms the tool is the machine's
# main work, so it gets about ten times an ordinary process's share of a busy core. LeRobot's SDK
# gives each answer 35 to 50 ms from its write and reads the port once before it looks at the
# clock, so a tool kept off a core (or waiting for its interpreter's lock) that long misses an
# answer the simulator sent in well under a millisecond: the run then ends as if an arm failed.
TOOL_NICENESS = -10


@dataclass
class Camera:
    width: int
    height: int
    colour: tuple                      # RGB of the whole image but a moving bar at the bottom
    fps: int = 30


@dataclass
class Episode:
    """One recorded episode as the Flight server received it."""
    rows: list = field(default_factory=list)   # every frame, the retried ones included
    kept: list = field(default_factory=list)   # the frames after the last retry
    retries: int = 0

    @property
    def rate(self):
        """Frames per second over the kept frames' time stamps."""
        stamps = [r["timestamp"] for r in self.kept]
        return (len(stamps) - 1) / (stamps[-1] - stamps[0]) if len(stamps) > 1 else float("nan")


def split_episodes(rows, calls):
    """The episodes of the frames `rows`, in the order the Flight server received them, given the
    episode calls as ("end" or "reset", the number of frames received before the call). The
    client sends several frames at once, so they may arrive out of order, but an episode's (or a
    retried attempt's) frames have all arrived when its call is made: each attempt is put in the
    order of its time stamps."""
    episodes, current, start = [], Episode(), 0
    for kind, received in calls + [("end", len(rows))]:
        attempt = sorted(rows[start:received], key=lambda row: row["timestamp"])
        start = received
        if not attempt and kind == "end" and not current.rows:
            continue
        current.rows += attempt
        if kind == "reset":
            current.retries += 1
        else:
            current.kept = attempt
            episodes.append(current)
            current = Episode()
    return episodes


class CaptureRig:
    def __init__(self, directory, cameras, leader_path=None, user="operator"):
        self.directory = Path(directory)
        self.camera_specs = dict(cameras)      # name -> Camera
        self.leader_path = leader_path or Sine()
        self.user = user
        self.env = {}                  # more environment for the launched process (overrides)
        self.lerobot_home = self.directory / "lerobot"
        self.stun = self.flight = self.hosted = self.arms = self.browser = self.inbox = None
        self.cameras = {}
        self.processes = []
        self.episode_calls = []        # ("end" or "reset", frames received before the call)

    @property
    def camera_keys(self):
        return [CAMERA_PREFIX + name for name in self.camera_specs]

    @property
    def setup_path(self):
        return self.lerobot_home / "kestrelix" / "setup.json"

    # --- lifecycle -------------------------------------------------------------------------
    def start(self):
        try:
            self.stun = StunServer()
            self.flight = RecordingFlightServer()
            self.hosted = HostedHttpServer(login_user=self.user, new_round_per_offer=True).start()
            self.hosted.reply("/sessions/episodes/end", 200, self._episode_ended)
            self.hosted.reply("/sessions/episodes/reset", 200, self._episode_reset)
            self.hosted.reply("/sessions/end", 200, {"status": "exporting"})
            for name, spec in self.camera_specs.items():
                self.cameras[name] = IpCamera(spec.width, spec.height, spec.fps, spec.colour, name).start()
            self.arms = ArmPair(KIND, self.lerobot_home, leader_path=self.leader_path).start()
            self.write_setup()
            self.inbox = UrlInbox(self.directory)
            self.browser = ChromiumOperator(self.hosted.url).open()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(30)
        for close in (self.browser and self.browser.close, self.arms and self.arms.stop,
                      *(camera.stop for camera in self.cameras.values()),
                      self.hosted and self.hosted.stop, self.flight and self.flight.shutdown,
                      self.stun and self.stun.close):
            if close:
                close()
        self.browser = self.hosted = self.flight = self.stun = None
        self.cameras = {}

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def usual(self):
        """The servers' usual replies, the Flight server up, the cameras streaming and nothing
        added to the launched process's environment (after a test changed any of them)."""
        self.hosted.reply("/sessions/episodes/end", 200, self._episode_ended)
        self.hosted.reply("/sessions/episodes/reset", 200, self._episode_reset)
        self.hosted.reply("/sessions/end", 200, {"status": "exporting"})
        self.flight.outage(False)
        for camera in self.cameras.values():
            camera.resume()
        self.env = {}

    # --- the backend's replies to the episode calls: it counts the ended episodes, and a reset
    # discards the frames the Flight server received since the last episode call
    def _episode_call(self, kind):
        received = len(self.flight.good_puts())
        since = received - (self.episode_calls[-1][1] if self.episode_calls else 0)
        self.episode_calls.append((kind, received))
        return since

    def _episode_ended(self, request):
        self._episode_call("end")
        ended = sum(kind == "end" for kind, _ in self.episode_calls)
        return {"episodeIndex": ended - 1, "totalEpisodes": ended}

    def _episode_reset(self, request):
        return {"framesCleared": self._episode_call("reset")}

    # --- the saved setup and the process ---------------------------------------------------
    def ports(self):
        return [usb_port(self.arms.follower, "feetech", SERIAL_NUMBERS["follower"]),
                usb_port(self.arms.leader, "feetech", SERIAL_NUMBERS["leader"])]

    def renew_arms(self, leader_path=None, selected=(), absent=None):
        """Fresh simulated arms in place of the last ones (which a test may have killed or
        frozen), answering every motor but those `absent` ({"follower": [6]}, see ArmPair), and
        the saved setup naming them, with the cameras `selected` (names) chosen beforehand."""
        if self.arms:
            self.arms.stop()
        self.arms = ArmPair(KIND, self.lerobot_home, leader_path=leader_path or self.leader_path,
                            absent=absent).start()
        self.write_setup(selected)

    def write_setup(self, selected=()):
        """The capture setup a first run would have saved: both arms by serial number, the
        cameras, and the cameras `selected` (names) chosen beforehand; with none, the browser is
        asked."""
        def arm(role, device):
            return {"serial_number": SERIAL_NUMBERS[role], "last_port": device,
                    "motor_type": "feetech", "motor_count": 6}
        setup = {"robot_type": f"{KIND}_follower", "teleop_type": f"{KIND}_leader",
                 "leader": arm("leader", self.arms.leader),
                 "follower": arm("follower", self.arms.follower),
                 "cameras": {name: camera.record() for name, camera in self.cameras.items()},
                 "selected_cameras": [CAMERA_PREFIX + name for name in selected]}
        self.setup_path.parent.mkdir(parents=True, exist_ok=True)
        self.setup_path.write_text(json.dumps(setup, indent=2))

    def environment(self):
        env = {k: v for k, v in os.environ.items() if k in KEEP_ENV}
        # the program runs in the rig's folder: a relative entry (".site") is taken from here
        paths = [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
        env["PYTHONPATH"] = os.pathsep.join([str(ROOT), *paths])
        env.update(comports_env(self.ports()))
        env.update({
            "QUORVAN_HTTP_SERVER": self.hosted.url,
            "QUORVAN_GRPC_SERVER": self.flight.location,
            "VELDRA_URL": self.hosted.url,
            "HF_HOME": str(self.directory / "huggingface"),
            "HF_LEROBOT_HOME": str(self.lerobot_home),
            "BROWSER": self.inbox.browser_command,
            STUN_ENV: self.stun.url,
            INDEX_ENV: self.hosted.url,
            "PYTHONUNBUFFERED": "1",           # printed and logged lines in the order they were made
        })
        env.update(self.env)
        return env

    def launch(self, *arguments, **popen):
        """Start `kestrelix <arguments>` in a process of its own (its output goes where `popen`
        says, this process's by default). What the hosted server relayed for an earlier process
        (its offer, answer and candidates) is forgotten first, so that the browser does not
        answer an offer nobody waits for. The browser drives this process from now on: its
        waits fail soon after the process has ended (see ChromiumOperator.driving). As root,
        the process runs at TOOL_NICENESS: `nice` sets it and runs the interpreter in its own
        place, so the process started is the tool's own (see KestrelixRun.pid)."""
        self.hosted.offers.clear()
        self.hosted.answers.clear()
        for by_user in self.hosted.candidates.values():
            by_user.clear()
        nice = ["nice", "-n", str(TOOL_NICENESS)] if os.geteuid() == 0 else []
        process = subprocess.Popen([*nice, sys.executable, "-m", "tests.peers.kestrelix_command", *arguments],
                                   env=self.environment(), cwd=self.directory, **popen)
        self.processes.append(process)
        self.browser.driving = process
        return process

    def sign_in(self, process, timeout=120):
        """The browser opens the sign-in page the process asked for and lands on the operator's
        page of the signed-in user."""
        url = self.inbox.wait(timeout, alive=lambda: process.poll() is None)
        return self.browser.sign_in(url)

    @staticmethod
    def wait(process, timeout=120):
        """The exit status of the process, once it has ended."""
        end = time.monotonic() + timeout
        while process.poll() is None:
            if time.monotonic() > end:
                children.stop(process, f"kestrelix did not end within {timeout} s")   # its stacks first
            time.sleep(0.1)
        return process.returncode

    def episodes(self):
        return split_episodes([put.rows[0] for put in self.flight.good_puts()], self.episode_calls)

    # --- the person at the browser ---------------------------------------------------------
    def operate(self, selected, repo_id, dataset_name, seconds=1.5, retry_after=0.5):
        """What an operator does in one session: look at every camera while choosing, choose
        `selected` (camera names), record an episode for `seconds`, record a second one that is
        retried after `retry_after` s and then recorded for `seconds`, and end the session with
        `dataset_name`. Returns what the page showed (see `Shown`)."""
        browser = self.browser
        shown = Shown()
        browser.wait_for_status("camera_selection")
        shown.camera_names = browser.snapshot()["cameraNames"]
        shown.preview = browser.wait_for_frames(30, tracks=len(self.camera_specs))
        for index, name in enumerate(shown.camera_names):
            spec = self.camera_specs[name[len(CAMERA_PREFIX):]]
            shown.colours[name] = browser.sample(index, [(spec.width // 2, spec.height // 2)])[0]
        browser.select_cameras([CAMERA_PREFIX + name for name in selected])

        browser.wait_for_status("waiting", episode=1)
        browser.start(repo_id)
        browser.wait_for_status("recording", episode=1)
        time.sleep(seconds)
        browser.end_episode()
        browser.wait_for_status("idle", episode=1, completed=True)

        browser.wait_for_status("waiting", episode=2)
        browser.start(repo_id)
        browser.wait_for_status("recording", episode=2)
        time.sleep(retry_after)
        browser.retry_episode()
        browser.wait_for_status("recording", retried=True)
        time.sleep(seconds)
        browser.end_episode()
        browser.wait_for_status("idle", episode=2, completed=True)
        shown.tracks = browser.track_state()

        browser.wait_for_status("waiting", episode=3)
        browser.end(dataset_name)
        shown.statuses = browser.snapshot()["statuses"]
        return shown


@dataclass
class Shown:
    """What the operator's page showed."""
    camera_names: list = None          # the "camera_names" the robot sent, in track order
    preview: list = None               # per track, while the cameras were chosen (track_state)
    colours: dict = field(default_factory=dict)   # camera key -> [r, g, b] at the image's centre then
    tracks: list = None                # per track, after the second episode
    statuses: list = None              # every status message, in order


class KestrelixRun:
    """One `kestrelix <command>` process of a rig, its output (stdout and stderr) in a file, and
    what the servers received from it."""

    def __init__(self, rig, command="capture"):
        self.rig = rig
        self.mark = (len(rig.hosted.requests), len(rig.flight.puts))
        self.log = rig.directory / f"kestrelix-{time.monotonic_ns()}.log"
        self.out = open(self.log, "w")
        self.process = rig.launch(command, stdout=self.out, stderr=self.out)
        self.browser = rig.browser
        self.ended = None

    @property
    def pid(self):
        """The process id of the tool itself, for a peer to signal. `nice` runs the interpreter
        in its own place, so the launched process becomes the tool's: checked (and waited for,
        right after a launch), since a signal meant for the tool must not land on a wrapper."""
        self.wait(lambda: os.path.realpath(f"/proc/{self.process.pid}/exe") == os.path.realpath(sys.executable),
                  "the launched process to be the interpreter")
        return self.process.pid

    def sign_in(self):
        assert self.rig.sign_in(self.process) == self.rig.user, self.output

    def record(self, frames=20):
        """Start episode 1 and wait until the Flight server has `frames` of it."""
        self.browser.wait_for_status("waiting", episode=1)
        self.browser.start()
        self.browser.wait_for_status("recording", episode=1)
        self.wait(lambda: len(self.puts()) >= frames, f"{frames} frames recorded")

    def wait_turns(self, turns):
        """Wait until the run's capture loop has made `turns` more turns (goals sent to the
        follower) than when called: as long as that takes on this machine."""
        start = self.rig.arms.goal_writes()
        self.wait(lambda: self.rig.arms.goal_writes() >= start + turns, f"{turns} turns of the capture loop")

    def puts(self):
        return self.rig.flight.good_puts()[self.mark[1]:]

    def stored(self):
        """The frames (rows) the Flight server stored from this run."""
        return sum(len(put.rows) for put in self.puts())

    def requests(self, path=None):
        return [r for r in self.rig.hosted.requests[self.mark[0]:] if path in (None, r.path)]

    def calls(self):
        return [r.path for r in self.requests() if r.path.startswith("/sessions/")]

    def wait(self, condition, what, timeout=60):
        end = time.monotonic() + timeout
        while not condition():
            assert self.process.poll() is None, f"kestrelix ended while waiting for {what}:\n{self.output}"
            assert time.monotonic() < end, f"{what}: not within {timeout} s\n{self.output}"
            time.sleep(0.05)

    def exit_status(self, timeout=120):
        """Wait for the process's end; `ended` is when it was seen to end."""
        status = self.rig.wait(self.process, timeout)
        self.ended = time.monotonic()
        self.out.close()
        return status

    @property
    def output(self):
        return self.log.read_text()

    def last_line(self):
        return self.output.strip().splitlines()[-1]

    def aborted(self):
        """Whether the process's output shows that it aborted (an exception in a thread at exit)."""
        return any(mark in self.output for mark in ("FATAL", "Fatal Python error", "Aborted", "core dumped"))


def summary(output):
    """The figures of a run's summary line, by name; its other parts (the export's words, the
    signal) under "other"."""
    [line] = [line for line in output.splitlines() if re.search(r"(Capture|Serve) summary: ", line)]
    figures = {}
    for part in line.split(" summary: ", 1)[1].split(", "):
        words = part.rsplit(" ", 1)
        if len(words) == 2 and words[1].isdigit():
            figures[words[0]] = int(words[1])
        else:
            figures.setdefault("other", []).append(part)
    return figures


def goal_steps(goal_writes):
    """The largest change of a joint's goal from one write to the next, in LeRobot's units, and
    the longest time without a goal (s), over the follower's goal writes."""
    times = np.array([t for t, _ in goal_writes])
    goals = np.array([[p[j] for j in sorted(p)] for _, p in goal_writes]) / RAW_PER_UNIT
    return float(np.abs(np.diff(goals, axis=0)).max()), float(np.diff(times).max())
