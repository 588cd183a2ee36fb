#!/usr/bin/env bash
# Try kestrelix on this machine without hardware: set up what is missing, then run one whole
# `kestrelix capture` against simulated arms, network cameras, the local hosted HTTP and Flight
# servers and headless Chromium as the operator, and print what was recorded (demo/capture.py).
#
#     bash demo/try-it.sh [--seconds 3] [--output try-it-output]
#
# The first run installs the system packages (Chromium among them; as root, with apt-get) and makes
# .venv-try with CPython 3.11, the package and LeRobot; later runs reuse it and rebuild the package
# when its sources changed. The run itself happens inside a private network namespace with only
# the loopback interface, so nothing leaves the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/setup.sh

venv=.venv-try
if ! "$venv/bin/python" -c 'import kestrelix, lerobot, selenium' >/dev/null 2>&1 \
        || ! command -v chromium >/dev/null || ! command -v chromedriver >/dev/null; then
    echo "== setting up: system packages, $venv with the package and LeRobot (a few minutes)"
    install_system_packages
    make_venv "$venv" "$(find_python 3.11)"
    bash .ci/install-lerobot "$venv/bin/python"
    touch "$venv/built"
elif [ -n "$(find src CMakeLists.txt pyproject.toml -newer "$venv/built" -print -quit)" ]; then
    echo "== rebuilding the package"
    "$venv/bin/pip" install -q --no-deps --force-reinstall .
    touch "$venv/built"
fi

exec "$venv/bin/python" demo/capture.py "$@"
