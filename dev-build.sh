#!/usr/bin/env bash
# Development build: compile incrementally into ./.site (run tests with PYTHONPATH=$PWD/.site).
# The build requirements of pyproject.toml are installed into the interpreter's environment first,
# since the build runs there, without an isolated build environment.
set -euo pipefail
cd "$(dirname "$0")"
PY=${PYTHON:-python3}
mapfile -t requires < <("$PY" - <<'PYEOF'
import re
text = open("pyproject.toml").read()
block = re.search(r"\[build-system\].*?requires\s*=\s*\[(.*?)\]", text, re.S).group(1)
print("\n".join(re.findall(r'"([^"]+)"', block)))
PYEOF
)
"$PY" -m pip install -q "${requires[@]}" ninja
"$PY" -m pip install --no-build-isolation --no-deps --upgrade -q \
    -Cbuild-dir=build/{wheel_tag} --target .site .
