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


def test_public_names_identity_and_load_order(py):
    r = py("""
        import sys
        import kestrelix
        print([k for k in sys.modules if k.startswith('kestrelix')])
        ns = {}
        exec('from kestrelix import *', ns)
        print(sorted(k for k in ns if k != '__builtins__'))
        print(kestrelix.__all__)
        import kestrelix.config, kestrelix.session, kestrelix.grpc_client, kestrelix.webrtc_streamer, kestrelix.auth
        print(kestrelix.config is sys.modules['kestrelix.config'],
              kestrelix.QuorvanSession is kestrelix.session.QuorvanSession,
              kestrelix.QuorvanGrpcClient is kestrelix.grpc_client.QuorvanGrpcClient,
              kestrelix.WebRTCStreamer is kestrelix.webrtc_streamer.WebRTCStreamer,
              kestrelix.authenticate_with_browser is kestrelix.auth.authenticate_with_browser)
        print(kestrelix.__doc__)
        print(hasattr(kestrelix, '__version__'))
        import aioice.ice
        print(aioice.ice.CONSENT_FAILURES, aioice.ice.CONSENT_INTERVAL)
    """)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    # the import system moves each module to the end of sys.modules when it has loaded, so this
    # is the order in which the units finished loading
    assert lines[0] == str(["kestrelix.config", "kestrelix.grpc_client", "kestrelix.auth",
                            "kestrelix.webrtc_streamer", "kestrelix.session", "kestrelix"])
    names = ["config", "QuorvanSession", "QuorvanGrpcClient", "WebRTCStreamer", "authenticate_with_browser"]
    assert lines[1] == str(sorted(names))
    assert lines[2] == str(names)
    assert lines[3] == "True True True True True"
    assert lines[4] == "Kestrelix SDK - Python SDK for robot teleoperation and data collection."
    assert lines[5] == "False"
    assert lines[6] == "3 2"


def test_importing_one_unit_loads_the_package_first(py):
    r = py("""
        import sys
        import kestrelix.grpc_client
        print(sorted(k for k in sys.modules if k.startswith('kestrelix')))
        print('typer' in sys.modules, 'lerobot' in sys.modules)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        str(sorted(["kestrelix", "kestrelix.config", "kestrelix.session", "kestrelix.grpc_client",
                    "kestrelix.webrtc_streamer", "kestrelix.auth"])),
        "False False",
    ]


def test_a_missing_streaming_dependency_fails_the_import(py):
    r = py("""
        import sys
        sys.modules['aiortc'] = None   # as if aiortc were not installed
        for name in ('kestrelix', 'kestrelix.grpc_client'):
            try:
                __import__(name)
            except ImportError as e:
                print(type(e).__name__, e.name)
        print(sorted(k for k in sys.modules if k.startswith('kestrelix')))
        del sys.modules['aiortc']
        import kestrelix
        print(kestrelix.WebRTCStreamer.__module__)
    """)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "ModuleNotFoundError aiortc" and lines[1] == "ModuleNotFoundError aiortc"
    # units that had finished loading stay loaded; the package itself is not registered
    assert lines[2] == str(["kestrelix.config", "kestrelix.grpc_client"])
    assert lines[3] == "kestrelix.webrtc_streamer"


def test_every_callable_has_a_signature(py):
    # typer, inspect and help() read these; a function made in C++ must describe itself as a
    # Python function does, coroutine functions included.
    r = py("""
        import inspect, kestrelix, types
        from kestrelix import auth, cameras, config, grpc_client, ports, robots, session, webrtc_streamer
        checked, coroutines = 0, []
        for unit in (auth, cameras, config, grpc_client, ports, robots, session, webrtc_streamer):
            for name, value in vars(unit).items():
                members = [(name, value)]
                if isinstance(value, type) and value.__module__ == unit.__name__:
                    members = [(f"{name}.{k}", v) for k, v in vars(value).items()]
                for qualname, member in members:
                    if isinstance(member, property):
                        member = member.fget
                    if isinstance(member, (staticmethod, classmethod)):
                        member = member.__func__
                    if type(member).__name__ != "function" or member.__module__ != unit.__name__:
                        continue
                    inspect.signature(member)
                    assert isinstance(member.__annotations__, dict), qualname
                    checked += 1
                    if inspect.iscoroutinefunction(member):
                        coroutines.append(qualname)
        print(checked)
        print(sorted(coroutines))
    """)
    assert r.returncode == 0, r.stderr
    checked, coroutines = r.stdout.splitlines()
    assert int(checked) > 40
    assert eval(coroutines) == sorted([
        "CameraVideoTrack.recv", "QuorvanSession._close_async", "QuorvanSession._connect_async",
        "QuorvanSession._wait_for_command_async", "WebRTCStreamer._poll_answer",
        "WebRTCStreamer._poll_ice_candidates", "WebRTCStreamer._send_candidates_from_sdp",
        "WebRTCStreamer.close", "WebRTCStreamer.connect", "WebRTCStreamer.create_peer_connection",
        "WebRTCStreamer.wait_for_command"])
