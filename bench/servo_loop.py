"""A 30 fps teleoperation loop of LeRobot's arm classes against the servo-bus simulator.

A leader and a follower arm are simulated in a child process (the leader moving along a sine);
this process connects LeRobot's classes to them and runs the capture loop's turn: leader
get_action (one SYNC_READ), follower send_action (one SYNC_WRITE), follower get_observation (one
SYNC_READ), then a wait for the next frame. It prints the turns per second achieved, the time of
each call, the turns lost to a time-out of LeRobot's SDK, and the rate of the same turn without
the wait.

`--load N` keeps N busy processes running meanwhile (a loaded machine), and `--ordinary` leaves
the simulators' threads under the ordinary scheduling policy instead of the real-time one they
take where allowed: the turns lost show what each changes.

    python bench/servo_loop.py [--arm so101|so100|koch] [--seconds 10] [--fps 30] [--load N] [--ordinary]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))


def summary(name, seconds):
    ms = sorted(s * 1e3 for s in seconds)
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    print(f"  {name:<26} mean {statistics.fmean(ms):6.2f} ms  median {statistics.median(ms):6.2f}"
          f"  p99 {p99:6.2f}  max {ms[-1]:6.2f}")


def run_turns(robot, teleop, fps, seconds, busy_wait):
    times = {"get_action (sync read)": [], "send_action (sync write)": [],
             "get_observation (sync read)": [], "turn": []}
    start = time.perf_counter()
    turns = lost = 0
    while time.perf_counter() - start < seconds:
        t0 = time.perf_counter()
        try:
            action = teleop.get_action()
            t1 = time.perf_counter()
            robot.send_action(action)
            t2 = time.perf_counter()
            robot.get_observation()
            t3 = time.perf_counter()
        except ConnectionError:      # an answer later than the SDK's time-out (35 to 50 ms)
            lost += 1
        else:
            for key, value in zip(times, (t1 - t0, t2 - t1, t3 - t2, t3 - t0)):
                times[key].append(value)
            turns += 1
        if fps:
            busy_wait(1 / fps - (time.perf_counter() - t0))
    return turns / (time.perf_counter() - start), lost, times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arm", default="so101", choices=["so101", "so100", "koch"])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--load", type=int, default=0, help="busy processes meanwhile")
    parser.add_argument("--ordinary", action="store_true",
                        help="the simulators under the ordinary scheduling policy")
    args = parser.parse_args()
    from machine import print_conditions
    print_conditions()

    from tests.peers.arms import ArmPair
    from tests.peers.children import ORDINARY_ENV

    if args.ordinary:
        os.environ[ORDINARY_ENV] = "1"          # the arms' processes inherit it
    arms = ArmPair(args.arm, tempfile.mkdtemp(prefix="servo-loop-")).start()
    print(f"simulators under the {'ordinary' if args.ordinary else 'real-time (where allowed)'} policy; "
          f"{args.load} busy processes during the turns")

    t = time.perf_counter()
    from lerobot.robots import make_robot_from_config
    from lerobot.teleoperators import make_teleoperator_from_config
    from lerobot.utils.robot_utils import busy_wait
    robot_config, teleop_config = arms.robot_config(), arms.teleop_config()
    print(f"import LeRobot's arm classes: {time.perf_counter() - t:.2f} s")

    robot = make_robot_from_config(robot_config)
    teleop = make_teleoperator_from_config(teleop_config)
    t = time.perf_counter()
    teleop.connect()
    robot.connect()
    print(f"connect leader and follower: {time.perf_counter() - t:.3f} s")

    load = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.load)]
    try:
        rate, lost, times = run_turns(robot, teleop, args.fps, args.seconds, busy_wait)
    finally:
        for process in load:
            process.kill()
            process.wait()
    print(f"{args.arm} pair, target {args.fps} fps for {args.seconds:g} s: {rate:.2f} turns/s, "
          f"{lost} turns lost to a time-out")
    for name, values in times.items():
        summary(name, values)
    rate, lost, times = run_turns(robot, teleop, 0, min(args.seconds, 3.0), busy_wait)
    print(f"without the wait: {rate:.0f} turns/s, {lost} lost")
    summary("turn", times["turn"])

    teleop.disconnect()
    robot.disconnect()
    arms.stop()
    report = arms.report
    print(f"simulator saw: leader {report['leader_requests']}, follower {report['follower_requests']}, "
          f"{len(report['goal_writes'])} goal writes")


if __name__ == "__main__":
    main()
