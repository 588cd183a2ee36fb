import glob
import os
import shutil
import subprocess

import pytest

import kestrelix


def test_import_config_unit_in_fresh_process(py):
    r = py("""
        import sys
        import kestrelix.config as c
        print(c is sys.modules['kestrelix.config'], c is sys.modules['kestrelix'].config)
        print(c.__name__, c.__spec__.name)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True", "kestrelix.config", "kestrelix.config"]


def test_unknown_unit_is_not_claimed(py):
    r = py("""
        import sys, kestrelix
        try:
            import kestrelix.nosuchunit
        except ModuleNotFoundError as e:
            print(e.name)
        print('kestrelix.nosuchunit' in sys.modules)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["kestrelix.nosuchunit", "False"]


def test_failed_unit_import_leaves_nothing_behind(py):
    # A unit whose load fails (here: the home directory can't be resolved by Path.home())
    # must not stay half-made in sys.modules, and a later import runs it again.
    r = py("""
        import sys, pathlib
        real_home = pathlib.Path.home
        def broken():
            raise RuntimeError("no home")
        pathlib.Path.home = staticmethod(broken)
        try:
            import kestrelix
        except RuntimeError as e:
            print("failed:", e)
        print(sorted(k for k in sys.modules if k.startswith('kestrelix')))
        pathlib.Path.home = real_home
        import kestrelix
        print(kestrelix.config.HF_HOME.endswith('huggingface'), kestrelix.__all__)
    """)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "failed: no home"
    assert lines[1] == "[]"
    assert lines[2].startswith("True")


def test_only_pyinit_is_exported():
    so = glob.glob(os.path.join(os.path.dirname(kestrelix.__file__), "__init__*.so"))
    assert len(so) == 1
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", so[0]], capture_output=True, text=True,
                         check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_kestrelix"]
