"""Wall time of `kestrelix --help`, beside what loading the package alone costs.

Each figure is the median (and the fastest) of fresh processes: `python -c "import kestrelix"`
(the package entry, which loads the streaming and recording units), `python -c "import
kestrelix.cli"` (the tool's unit on top of it), and `python -m kestrelix.cli --help` (the whole
help screen). The console script runs the same `main`; `--help` runs neither the callback nor any
command, so nothing is asked of the network.

    python bench/cli_help.py [--runs 15]
"""
import argparse
import statistics
import subprocess
import sys
import time

CASES = [
    ("import kestrelix", ["-c", "import kestrelix"]),
    ("import kestrelix.cli", ["-c", "import kestrelix.cli"]),
    ("kestrelix --help", ["-m", "kestrelix.cli", "--help"]),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    from machine import print_conditions
    print_conditions()
    subprocess.run([sys.executable, "-m", "kestrelix.cli", "--help"], check=True, capture_output=True)  # warm caches
    print(f"{'':24} {'median':>8} {'fastest':>8}   ({args.runs} runs each)")
    for name, argv in CASES:
        times = []
        for _ in range(args.runs):
            start = time.perf_counter()
            subprocess.run([sys.executable, *argv], check=True, capture_output=True)
            times.append(time.perf_counter() - start)
        print(f"{name:24} {statistics.median(times) * 1000:7.0f}ms {min(times) * 1000:7.0f}ms")


if __name__ == "__main__":
    main()
