# What a fresh machine needs, for .ci/run and demo/try-it.sh (sourced by both).
export DEBIAN_FRONTEND=noninteractive PIP_DISABLE_PIP_VERSION_CHECK=1

# The system packages: libturbojpeg for the native JPEG encoder, binutils, iproute2 for the private
# network namespace of the tests and the demo, Chromium and its driver for the real browser.
install_system_packages() {
    if command -v apt-get >/dev/null; then
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends \
            libturbojpeg0-dev binutils iproute2 chromium chromium-driver >/dev/null
    fi
}

find_python() {  # find_python 3.11
    local v=$1 c
    for c in "$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"/versions/"$v".*/bin/python3 "python$v"; do
        if command -v "$c" >/dev/null 2>&1 && "$c" -c '' >/dev/null 2>&1; then command -v "$c"; return; fi
    done
    echo "python$v not found" >&2; return 1
}

make_venv() {  # make_venv DIR PYTHON: a fresh venv with the package (built here) and its test extra
    rm -rf "$1"
    "$2" -m venv "$1"
    "$1/bin/pip" install -q --upgrade pip
    "$1/bin/pip" install -q ".[test]"
}
