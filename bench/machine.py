"""The conditions a bench ran under, printed above its figures: the machine's cores, its load
averages and how many cores were busy just before the bench began (from /proc/stat over one
second). A figure taken while other work ran on the machine is read against that line."""
import os
import time


def _busy_and_total():
    with open("/proc/stat") as f:
        user, nice, system, idle, iowait, irq, softirq, steal = map(int, f.readline().split()[1:9])
    return user + nice + system + irq + softirq + steal, user + nice + system + idle + iowait + irq + softirq + steal


def conditions(sample=1.0):
    """One line: cores, load averages (1, 5, 15 min), cores busy over the last `sample` seconds."""
    cores = os.cpu_count()
    load = os.getloadavg()
    busy0, total0 = _busy_and_total()
    time.sleep(sample)
    busy1, total1 = _busy_and_total()
    busy = cores * (busy1 - busy0) / max(1, total1 - total0)
    return (f"machine: {cores} cores; load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} (1, 5, 15 min); "
            f"{busy:.2f} cores busy over the {sample:g} s before the bench")


def print_conditions():
    print(conditions(), flush=True)
