"""Child processes that tests start, signal and wait for.

A child program calls `prepare()` first (or runs through `run_program`, which does it):
- SIGINT raises KeyboardInterrupt whatever its parent did with the signal. A job started in the
  background of a non-interactive shell inherits SIGINT as ignored, and Python then installs no
  handler of its own, so a test's Ctrl-C would do nothing at all there.
- SIGUSR1 makes it write every thread's stack to its stderr (faulthandler), which `stop` asks for
  before it kills a child that did not end in time: a hang leaves its evidence in the test's log.

A child that plays hardware (a servo bus, a camera) calls `answer_promptly()`: a real device
answers whatever load the machine under test carries.
"""
import faulthandler
import os
import signal
import subprocess
import sys
import textwrap
import time

DUMP_SIGNAL = signal.SIGUSR1
# Set (to anything), answer_promptly() leaves the scheduling alone: to measure what it changes.
ORDINARY_ENV = "KESTRELIX_TEST_ORDINARY_PRIORITY"


def prepare():
    signal.signal(signal.SIGINT, signal.default_int_handler)
    faulthandler.register(DUMP_SIGNAL, all_threads=True)


def answer_promptly():
    """Run the calling thread, and the threads it starts from then on, under the real-time
    round-robin policy where the system allows it (as root); silently leave it as it is
    elsewhere. Such a thread takes a core at once whenever it wakes, however busy the machine:
    a stand-in for hardware that otherwise idles (it sleeps in select() or a wait between its
    answers) keeps a device's timing. LeRobot's buses, for one, give up on an answer after 35
    to 50 ms, and an ordinary thread of a loaded machine can wait that long for a core. Every
    thread of such a process should run so: one of them preempted while it holds the
    interpreter's lock would hold up the others. Nothing changes while ORDINARY_ENV is set."""
    if os.environ.get(ORDINARY_ENV):
        return
    try:
        os.sched_setscheduler(0, os.SCHED_RR, os.sched_param(1))
    except (AttributeError, OSError):
        pass


# `python -c` with this program runs `code` (argv[1]) as `python -c code` would, after prepare():
# the same __main__ module, "<string>" as its file name, the same line numbers.
# It imports nothing of the tests, so it runs wherever the child runs.
_BOOT = ("import faulthandler, signal, sys\n"
         "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
         f"faulthandler.register({int(DUMP_SIGNAL)}, all_threads=True)\n"
         "code = sys.argv.pop(1)\n"
         "del faulthandler, signal, sys\n"
         "exec(compile(code, '<string>', 'exec'))\n")


def command(code):
    """The command line that runs the Python program `code` prepared, like `python -c code`."""
    return [sys.executable, "-c", _BOOT, textwrap.dedent(code)]


def stop(process, why, grace=3.0):
    """Make `process` dump its threads' stacks, give it `grace` seconds to write them, kill it and
    fail with `why` and everything it wrote (when its output is piped to this process)."""
    if process.poll() is None:
        process.send_signal(DUMP_SIGNAL)
        time.sleep(grace)
        process.kill()
    out, err = process.communicate()
    raise AssertionError(f"{why}; it wrote:\n{(out or '')[-3000:]}\n{(err or '')[-20000:]}")


def finish(process, timeout):
    """(stdout, stderr) of `process` once it has ended; past `timeout`, `stop` it."""
    try:
        return process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        stop(process, f"the child did not end within {timeout} s")


def run(code, timeout=120, **popen):
    """Run the Python program `code` prepared in a child and wait for it; a
    subprocess.CompletedProcess with its text output."""
    process = subprocess.Popen(command(code), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)
    out, err = finish(process, timeout)
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)
