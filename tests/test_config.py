import json
import os

import pytest

DUMP = """
import json, kestrelix.config as c
print(json.dumps({k: getattr(c, k) for k in ("QUORVAN_HTTP_SERVER", "QUORVAN_GRPC_SERVER",
      "VELDRA_URL", "TURN_USERNAME", "TURN_CREDENTIAL", "HF_HOME", "HF_LEROBOT_HOME")}))
"""

DEFAULTS = {
    "QUORVAN_HTTP_SERVER": "https://api.quorvan.example",
    "QUORVAN_GRPC_SERVER": "grpc://203.0.113.10:50051",
    "VELDRA_URL": "https://app.veldra.example",
    "TURN_USERNAME": None,
    "TURN_CREDENTIAL": None,
    "HF_HOME": "/home/op/.cache/huggingface",
    "HF_LEROBOT_HOME": "/home/op/.cache/huggingface/lerobot",
}

CASES = [
    ("nothing set", {}, {}),
    ("only HF_HOME", {"HF_HOME": "/data/hf"},
     {"HF_HOME": "/data/hf", "HF_LEROBOT_HOME": "/data/hf/lerobot"}),
    ("HF_HOME with trailing slash", {"HF_HOME": "/data//hf/"},
     {"HF_HOME": "/data//hf/", "HF_LEROBOT_HOME": "/data/hf/lerobot"}),
    ("both set, unrelated", {"HF_HOME": "/a", "HF_LEROBOT_HOME": "/elsewhere/x"},
     {"HF_HOME": "/a", "HF_LEROBOT_HOME": "/elsewhere/x"}),
    ("HF_HOME empty", {"HF_HOME": ""}, {"HF_HOME": "", "HF_LEROBOT_HOME": "lerobot"}),
    ("TURN empty strings", {"TURN_USERNAME": "", "TURN_CREDENTIAL": ""},
     {"TURN_USERNAME": "", "TURN_CREDENTIAL": ""}),
    ("endpoints taken unchanged", {"QUORVAN_HTTP_SERVER": " http://127.0.0.1:9/ ",
                                   "QUORVAN_GRPC_SERVER": "127.0.0.1:1", "VELDRA_URL": ""},
     {"QUORVAN_HTTP_SERVER": " http://127.0.0.1:9/ ", "QUORVAN_GRPC_SERVER": "127.0.0.1:1",
      "VELDRA_URL": ""}),
    ("TURN set", {"TURN_USERNAME": "u", "TURN_CREDENTIAL": "p"},
     {"TURN_USERNAME": "u", "TURN_CREDENTIAL": "p"}),
]


@pytest.mark.parametrize("env,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_settings_table(py, env, expected):
    r = py(DUMP, env={"HOME": "/home/op", **env})
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    assert got == {**DEFAULTS, **expected}
    assert list(got) == list(DEFAULTS)


def test_settings_order_and_nothing_else(py):
    r = py("""
        import kestrelix.config as c, types
        names = [k for k in vars(c) if not k.startswith('__')]
        print(names)
        print(all(not callable(getattr(c, k)) for k in names))
        print(c.__doc__.strip().splitlines()[0])
    """, env={"HOME": "/home/op"})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == str(list(DEFAULTS))
    assert lines[1] == "True"
    assert lines[2] == "Centralized configuration for Kestrelix SDK."


def test_environment_change_after_import_is_not_seen(py):
    r = py("""
        import os, kestrelix
        from kestrelix import config
        os.environ["QUORVAN_HTTP_SERVER"] = "http://127.0.0.1:1"
        import kestrelix.config
        print(config.QUORVAN_HTTP_SERVER)
        config.QUORVAN_HTTP_SERVER = "http://127.0.0.1:2"
        print(kestrelix.config.QUORVAN_HTTP_SERVER)
    """, env={"HOME": "/home/op", "QUORVAN_HTTP_SERVER": "http://127.0.0.1:0"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["http://127.0.0.1:0", "http://127.0.0.1:2"]


def test_home_directory_needed_at_load(py):
    # The default of HF_HOME is resolved even when HF_HOME is set, so a process that cannot
    # resolve its home directory (no HOME and a user id unknown to the password database)
    # cannot load the unit.
    r = py("""
        import pathlib, pwd
        def unknown(uid):
            raise KeyError(f"getpwuid(): uid not found: {uid}")
        pwd.getpwuid = unknown
        try:
            pathlib.Path.home()
        except (KeyError, RuntimeError):
            pass
        else:
            raise SystemExit("the home directory still resolves")
        import kestrelix
    """, env={"HF_HOME": "/x"})
    assert r.returncode == 1, r.stderr
    assert "KeyError: 'getpwuid(): uid not found" in r.stderr or "RuntimeError" in r.stderr
