"""Fixtures for the tests of the hardware units: the `ports` unit with its console captured and
its configuration directory in a temporary folder."""
import io
import json

import pytest
from rich.console import Console

from tests.peers.usb_ports import patch_comports, serial_port, usb_port


class Unit:
    """`m` is the unit; `output()` gives what its console printed since the last call."""

    def __init__(self, m, home, monkeypatch):
        self.m = m
        self.home = home
        self.dir = home / "kestrelix"
        self._monkeypatch = monkeypatch
        self._out = io.StringIO()
        monkeypatch.setattr(m, "console", self.console(self._out))

    @staticmethod
    def console(file):
        return Console(file=file, width=200, color_system=None, highlight=False, force_terminal=False)

    def output(self):
        text = self._out.getvalue()
        self._out.seek(0)
        self._out.truncate()
        return text

    def comports(self, *specs):
        patch_comports(specs, self._monkeypatch)

    def write(self, name, data):
        """Write a saved file as a user or an older save left it (JSON, or text as it is)."""
        self.dir.mkdir(parents=True, exist_ok=True)
        path = self.dir / name
        path.write_text(data if isinstance(data, str) else json.dumps(data, indent=2))
        return path

    def read(self, name):
        return (self.dir / name).read_text()


@pytest.fixture
def ports(monkeypatch, tmp_path):
    import kestrelix
    from kestrelix import ports as m

    home = tmp_path / "lerobot"
    monkeypatch.setattr(kestrelix.config, "HF_LEROBOT_HOME", str(home))
    return Unit(m, home, monkeypatch)


def table_rows(text):
    """The cells of the body rows of the rich tables in `text`."""
    rows = []
    for line in text.splitlines():
        if line.startswith("│"):
            rows.append([cell.strip() for cell in line.strip("│").split("│")])
    return [r for r in rows if r and r[0] not in ("Device", "Robot ID")]


def arm_port(device, adapter="feetech", serial_number="SN1", **fields):
    return usb_port(device, adapter, serial_number=serial_number, **fields)


__all__ = ["ports", "table_rows", "arm_port", "serial_port", "usb_port"]
