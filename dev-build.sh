#!/usr/bin/env bash
# Development build: compile incrementally into ./.site (run tests with PYTHONPATH=$PWD/.site).
set -euo pipefail
cd "$(dirname "$0")"
PY=${PYTHON:-python3}
"$PY" -m pip install --no-build-isolation --no-deps --upgrade -q \
    -Cbuild-dir=build/{wheel_tag} --target .site .
