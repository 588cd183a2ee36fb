"""USB serial ports for tests. pyserial's `comports()` never lists pseudo-terminals, so a test
presents a simulated bus's pty as a USB adapter by patching `serial.tools.list_ports.comports` to
return real `ListPortInfo` records.

A port is described by a plain dict (so that it can travel to a subprocess as JSON):

    ports = [usb_port(follower.device, "feetech", serial_number="5A46083841"),
             usb_port(leader.device, "dynamixel", serial_number="FT6Z5XKL"),
             serial_port("/dev/ttyS0")]                  # built-in port: vid None
    patch_comports(ports, monkeypatch)                  # in this process

    result = py(\"\"\"
        from tests.peers.usb_ports import install_from_env
        install_from_env()                              # first thing in the subprocess
        ...
    \"\"\", extra_env=comports_env(ports))

Without `monkeypatch`, `patch_comports` patches for good and returns a function that undoes it.
"""
import json
import os

import serial.tools.list_ports
from serial.tools.list_ports_common import ListPortInfo

ENV = "KESTRELIX_TEST_COMPORTS"

# What the usual adapters report: a CH340 on Feetech's boards, an FTDI chip in the U2D2.
ADAPTERS = {
    "feetech": {"vid": 0x1A86, "pid": 0x55D3, "manufacturer": "QinHeng Electronics",
                "description": "USB Single Serial"},
    "dynamixel": {"vid": 0x0403, "pid": 0x6014, "manufacturer": "FTDI",
                  "description": "USB <-> Serial Converter"},
}


def usb_port(device, adapter, serial_number, **fields):
    """A USB serial port at `device`, as the adapter named in `ADAPTERS` shows it; `fields`
    (vid, pid, description, manufacturer, location) override the adapter's values."""
    return {"device": device, **ADAPTERS[adapter], "serial_number": serial_number, **fields}


def serial_port(device, description="n/a"):
    """A port that is not a USB device (a built-in UART, a Bluetooth serial port): no vid."""
    return {"device": device, "description": description}


def list_port_info(spec):
    info = ListPortInfo(spec["device"], skip_link_detection=True)
    if spec.get("vid") is None:
        info.description = spec.get("description", "n/a")
        return info
    info.vid, info.pid = spec["vid"], spec.get("pid")
    info.serial_number = spec.get("serial_number")
    info.manufacturer = spec.get("manufacturer")
    info.product = spec.get("description")
    info.location = spec.get("location")
    info.apply_usb_info()                   # description from the product, hwid "USB VID:PID=..."
    return info


def patch_comports(specs, monkeypatch=None):
    records = [list_port_info(spec) for spec in specs]

    def comports(include_links=False):
        return list(records)

    if monkeypatch is not None:
        monkeypatch.setattr(serial.tools.list_ports, "comports", comports)
        return lambda: None
    original = serial.tools.list_ports.comports
    serial.tools.list_ports.comports = comports
    return lambda: setattr(serial.tools.list_ports, "comports", original)


def comports_env(specs):
    """The environment variable that carries `specs` to `install_from_env` in a subprocess."""
    return {ENV: json.dumps(list(specs))}


def install_from_env():
    """Patch the listing with the ports of `comports_env`; does nothing when it is not set."""
    if ENV in os.environ:
        patch_comports(json.loads(os.environ[ENV]))
