"""The parallel motor scan of `find_robot_ports` over four simulated USB ports.

Two SO-101 arms (Feetech, 1 Mbaud), one Koch leader (Dynamixel, 57,600 baud) and one port with no
motors are simulated in a child process; this process presents their ptys as USB adapters and runs
`find_robot_ports` with LeRobot's real buses. It prints the wall time of the call beside the
duration of each port's scan (measured inside the workers, while all of them run) and their sum:
the parallel scan should take about as long as its slowest port.

    python bench/ports_scan.py [--repeat 1]
"""
import argparse
import multiprocessing as mp
import os
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

BUSES = [("SO-101 follower (Feetech)", "feetech", "so101_follower", {}),
         ("SO-101 leader (Feetech)", "feetech", "so101_leader", {}),
         ("Koch leader (Dynamixel)", "dynamixel", "koch_leader", {"baudrate": 57_600}),
         ("no motors", "feetech", None, {})]


def simulate(devices, stop):
    from tests.peers.servo_bus import ServoBus

    buses = [ServoBus.arm(arm, **kw) if arm else ServoBus("feetech", {}) for _, _, arm, kw in BUSES]
    for bus in buses:
        bus.start()
    devices.put([bus.device for bus in buses])
    stop.wait()
    for bus in buses:
        bus.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    from machine import print_conditions
    print_conditions()

    ctx = mp.get_context("spawn")
    devices, stop = ctx.Queue(), ctx.Event()
    child = ctx.Process(target=simulate, args=(devices, stop), daemon=True)
    child.start()
    try:
        paths = devices.get(timeout=30)
        run(paths, args.repeat)
    finally:
        stop.set()
        child.join(10)


def run(paths, repeat):
    from kestrelix import ports
    from tests.peers.usb_ports import patch_comports, usb_port

    patch_comports([usb_port(path, adapter, serial_number=f"SN{i}")
                    for i, (path, (_, adapter, _, _)) in enumerate(zip(paths, BUSES))])
    names = dict(zip(paths, (name for name, *_ in BUSES)))
    scan = ports.scan_port_for_motors
    durations, lock = {}, threading.Lock()

    def timed_scan(port, motor_type=None):
        start = time.perf_counter()
        try:
            return scan(port, motor_type)
        finally:
            with lock:
                durations[port] = time.perf_counter() - start

    ports.scan_port_for_motors = timed_scan
    import lerobot.motors.dynamixel  # noqa: F401  (load once, outside the timing)
    import lerobot.motors.feetech  # noqa: F401

    print(f"find_robot_ports over {len(paths)} simulated ports, {os.cpu_count()} cores")
    for n in range(repeat):
        durations.clear()
        start = time.perf_counter()
        found = ports.find_robot_ports(verbose=False)
        wall = time.perf_counter() - start
        print(f"\nrun {n + 1}: found {[(names[p.device], p.motor_type, p.baudrate, len(p.motor_ids)) for p in found]}")
        for path in paths:
            print(f"  {names[path]:<28} scan {durations[path]:6.1f} s")
        total = sum(durations.values())
        print(f"  {'sum of the port scans':<28}      {total:6.1f} s")
        print(f"  {'slowest port':<28}      {max(durations.values()):6.1f} s")
        print(f"  {'find_robot_ports wall time':<28}      {wall:6.1f} s  ({total / wall:.1f}x the sum's speed)")


if __name__ == "__main__":
    main()
