"""A leader and a follower arm, simulated in child processes of their own (one per arm).

The simulator answers LeRobot within its SDK's time-outs only while it gets a core when a request
comes; in a busy test process (WebRTC, Flight, a capture loop) it may not. So each arm runs in a
process that does nothing else, and this process gets the two device paths:

    with ArmPair("so101", tmp_path, leader_path=StepPerRead(base, step=4)) as arms:
        robot = make_robot_from_config(arms.robot_config(cameras={...}))
        teleop = make_teleoperator_from_config(arms.teleop_config())
        ...
    arms.report["goal_writes"]      # [(time, {id: raw})], what the follower was told, in order
    arms.report["follower_torque"]  # {id: Torque_Enable} when the pair stopped

`start()` hands the device paths over only once each arm's simulator serves: it has pinged every
motor of its arm over the pty, as a client (`ServoBus.wait_answering`; those pings are not in the
report), or `start()` raises RuntimeError.

Each arm's process can be made to fail as hardware does: `kill(role)` (SIGKILL: the adapter and
its servos are gone at once), `freeze(role)` and `thaw(role)` (SIGSTOP and SIGCONT: the bus stops
answering, and what the client wrote meanwhile waits in the pty until it answers again),
`unplug(role)` (the simulator closes its side of the pty) and `drop(role, ids)` (those motors stop
answering, the others go on: a loose cable at the wrist; see `ServoBus.drop`).
`drop(role, ids, signal_on_ping=(pid, signum))` also has that arm's simulator send the signal to
the process `pid` at the first PING of a silent motor, once: a Ctrl-C or SIGTERM that lands while
the program checks which motors still answer. `ArmPair(...,
absent={"follower": [6]})` starts an arm with those motors absent from the start, so that
LeRobot's connect fails with its "motor check failed" error (the calibration files still name
all six). `stop()` thaws a frozen arm and lets it answer what waited before it reports; a killed
arm reports nothing (its keys are None).

The report has, for each arm ("leader_..." and "follower_..."): "requests" (the count of each
instruction), "torque" ({id: Torque_Enable} of every motor, a silent one's as it was when it
stopped answering), "torque_writes" ([(time, id, value)], the writes that reached a motor),
"silent" (the ids that answer nothing: absent or dropped) and "signalled" ([(time, id)], the PING
that sent drop's signal, if one did); and "goal_writes", the follower's sync writes of
Goal_Position, each with the motors it reached.

The follower reaches every goal at once (`follow_goal`). The calibration files are written under
`home` (as under HF_LEROBOT_HOME), and the configurations name their directories, so LeRobot's
classes connect without a prompt in any process, whatever HF_LEROBOT_HOME it loaded with.

LeRobot's SDKs give each answer 35 to 50 ms. The simulator answers in well under a millisecond,
and each arm's process runs under the real-time policy where the system allows it (see
children.answer_promptly), but the client's own process can still be kept off a core for longer
on a loaded machine; `patient(robot, teleop)` gives arms connected in a test's own process a
generous limit instead (a benchmark keeps the SDK's own and counts what it loses; the capture rig
keeps it too, and raises the launched tool's priority instead).

Leader paths are picklable callables of the time since the start, evaluated by the leader's bus
before each read it answers (Present_Position of every motor, by id): `Sine` moves with time,
`StepPerRead` moves every joint one step per read, so the recorded actions count the reads.
"""
import math
import multiprocessing as mp
import os
import signal
from pathlib import Path

from tests.peers.children import answer_promptly
from tests.peers.servo_bus import ServoBus


class Sine:
    """Every joint on a sine around the middle of its range, one radian apart."""

    def __init__(self, amplitude=800, centre=2048):
        self.amplitude, self.centre = amplitude, centre

    def __call__(self, t):
        return {j: self.centre + int(self.amplitude * math.sin(t + j)) for j in range(1, 7)}


class StepPerRead:
    """Joint j at `base[j]` + `step` times the number of reads answered before."""

    def __init__(self, base, step):
        self.base, self.step, self.reads = dict(base), step, 0

    def __call__(self, t):
        n, self.reads = self.reads, self.reads + 1
        return {j: raw + self.step * n for j, raw in self.base.items()}


# The leader of the whole-run tests, StepPerRead(STEP_BASE, STEP), and its step in LeRobot's units
# (STEPS, for check_follows_leader): -100..100 over the raw range for the joints, 0..100 for the
# gripper.
STEP_BASE, STEP = {j: 1000 + 300 * j for j in range(1, 7)}, 4
STEPS = (STEP * 200 / 4095,) * 5 + (STEP * 100 / 4095,)


def _serve(name, home, robot_id, path, absent, pipe):
    answer_promptly()                        # this thread too: it takes the interpreter's lock
    with ServoBus.arm(name, follow_goal=name.endswith("_follower")) as bus:
        bus.write_calibration(home, robot_id)
        bus.drop(absent)
        if path is not None:
            bus.move(path)
        try:
            bus.wait_answering()
        except Exception as e:
            pipe.send(e)
            return
        bus.requests.clear()               # what the client did: the check is none of it
        pipe.send(bus.device)
        while (command := pipe.recv()) != "stop":
            reply = "done"
            if command == "unplug":
                bus.unplug()
            elif command == "goal writes":
                reply = len(bus.goal_writes)
            elif command[0] == "drop":
                bus.drop(command[1], signal_on_ping=command[2])
            pipe.send(reply)
        if bus.device and bus._master is not None:
            bus.wait_idle()
        pipe.send({"requests": dict(bus.requests),
                   "goal_writes": [(w.time, w.positions) for w in bus.goal_writes],
                   "torque_writes": [tuple(w) for w in bus.torque_writes],
                   "torque": {i: bus.get(i, "Torque_Enable") for i in bus.motors},
                   "silent": sorted(bus.silent),
                   "signalled": list(bus.signalled)})


def patient(*devices, seconds=1.0):
    """Let each packet of these connected LeRobot arms (robots or teleoperators) take up to
    `seconds` to be answered."""
    for device in devices:
        handler = device.bus.port_handler

        def set_timeout(packet_length, handler=handler):
            handler.packet_start_time = handler.getCurrentTime()
            handler.packet_timeout = seconds * 1000.0
        handler.setPacketTimeout = set_timeout


class ArmPair:
    ROLES = ("leader", "follower")

    def __init__(self, kind, home, robot_id=None, leader_path=None, absent=None):
        self.kind, self.home, self.robot_id = kind, Path(home), robot_id
        self.leader_path = leader_path or Sine()
        self.absent = {role: list((absent or {}).get(role, ())) for role in self.ROLES}
        self.leader = self.follower = None
        self.report = None
        self._processes, self._pipes = {}, {}

    def start(self):
        ctx = mp.get_context("spawn")
        for role in self.ROLES:
            here, child = ctx.Pipe()
            path = self.leader_path if role == "leader" else None
            robot_id = self.robot_id if role == "follower" else None
            process = ctx.Process(target=_serve, name=f"{self.kind} {role}", daemon=True,
                                  args=(f"{self.kind}_{role}", str(self.home), robot_id, path,
                                        self.absent[role], child))
            process.start()
            self._processes[role], self._pipes[role] = process, here
        for role in self.ROLES:
            device = self._pipes[role].recv() if self._pipes[role].poll(90) else None
            if not isinstance(device, str):
                self.stop()
                raise RuntimeError(f"the simulated {role} did not start answering") from device
            setattr(self, role, device)
        return self

    def pid(self, role):
        return self._processes[role].pid

    def kill(self, role):
        os.kill(self.pid(role), signal.SIGKILL)
        self._processes[role].join(10)

    def freeze(self, role):
        os.kill(self.pid(role), signal.SIGSTOP)

    def thaw(self, role):
        os.kill(self.pid(role), signal.SIGCONT)

    def unplug(self, role):
        self._command(role, "unplug")

    def drop(self, role, ids, signal_on_ping=None):
        """The motors `ids` of the arm `role` stop answering; with `signal_on_ping=(pid, signum)`,
        the first PING of a silent motor sends `signum` to `pid`, once (see ServoBus.drop)."""
        self._command(role, ("drop", list(ids), signal_on_ping))

    def goal_writes(self):
        """How many goal writes the follower has received so far (the turns of a capture loop
        that drives it)."""
        return self._command("follower", "goal writes")

    def _command(self, role, command):
        self._pipes[role].send(command)
        return self._pipes[role].recv()

    def stop(self):
        if not self._processes:
            return
        reports = {}
        for role, process in self._processes.items():
            reports[role] = None
            if not process.is_alive():
                continue
            self.thaw(role)
            try:
                self._pipes[role].send("stop")
                if self._pipes[role].poll(30):
                    reports[role] = self._pipes[role].recv()
            except (BrokenPipeError, EOFError):
                pass
        for process in self._processes.values():
            process.join(10)
            if process.is_alive():
                process.kill()
        self._processes = {}
        self.report = {f"{role}_{key}": (reports[role] or {}).get(key) for role in self.ROLES
                       for key in ("requests", "torque", "torque_writes", "silent", "signalled")}
        self.report["goal_writes"] = (reports["follower"] or {}).get("goal_writes")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def calibration_dir(self, role):
        kind = "robots" if role == "follower" else "teleoperators"
        return self.home / "calibration" / kind / f"{self.kind}_{role}"

    def robot_config(self, **fields):
        """LeRobot's follower configuration for this pair (extra fields such as `cameras`)."""
        from lerobot.robots import RobotConfig
        import importlib
        importlib.import_module(f"lerobot.robots.{self.kind}_follower")
        return RobotConfig.get_choice_class(f"{self.kind}_follower")(
            port=self.follower, id=self.robot_id, calibration_dir=self.calibration_dir("follower"), **fields)

    def teleop_config(self, **fields):
        from lerobot.teleoperators import TeleoperatorConfig
        import importlib
        importlib.import_module(f"lerobot.teleoperators.{self.kind}_leader")
        return TeleoperatorConfig.get_choice_class(f"{self.kind}_leader")(
            port=self.leader, calibration_dir=self.calibration_dir("leader"), **fields)


def check_follows_leader(rows, steps, goal_writes, max_step):
    """Check recorded frames (in the order they were handed over) against a `StepPerRead` leader:
    each action is one step past the previous one, so no frame was lost or reordered; each state
    is the follower's, which reached the goal it was sent for the previous frame: that frame's
    action, brought to within `max_step` of the follower's position then (the capture's
    MAX_GOAL_STEP: the follower catches up with a leader that is far away); and the follower was
    told every action but those of the episodes' final frames, which are not sent."""
    import numpy as np
    actions = np.array([r["action"] for r in rows])
    np.testing.assert_allclose(np.diff(actions, axis=0), np.tile(steps, (len(rows) - 1, 1)), atol=0.06)
    sent = None
    for row, action in zip(rows, actions):
        state = np.array(row["state"])
        if sent is not None:
            np.testing.assert_allclose(state, sent, atol=0.06)
        if not row["episode_end"]:
            sent = np.clip(action, state - max_step, state + max_step)
    ends = sum(bool(r["episode_end"]) for r in rows)
    assert len(goal_writes) == len(rows) - ends
