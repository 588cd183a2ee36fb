"""The operator's browser, played by headless Chromium through selenium.

Chromium loads operator_page.html from the hosted HTTP peer (GET /operator) and plays the hosted
web app's browser side: it fetches the robot's offer, answers, trades candidates through the
server, shows each camera track in a <video> and speaks on the "control" data channel. The
driver reads the page's state with execute_script:

    with ChromiumOperator(hosted.url, "operator") as browser:
        session.connect(timeout=60)
        browser.wait_for_message({"status": "waiting"})
        browser.start("my-repo")
        browser.wait_for_frames(30)
        browser.sample(0, [(320, 240)])      # [[r, g, b]]

A program that signs its user in through the browser (`authenticate_with_browser`) asks the
platform to open the web app's login page; `UrlInbox` gives it a BROWSER command that hands the
URL over, and the operator's browser follows it, signs in and lands on the operator's page:

    inbox = UrlInbox(tmp_path)             # BROWSER=inbox.browser_command for the program
    with ChromiumOperator(hosted.url) as browser:
        ...                                # start the program
        browser.sign_in(inbox.wait())

The browser must run inside a private network namespace with only `lo`, so that neither ICE nor
Chromium's own look-ups can leave this machine; `unavailable()` says why a browser run is not
possible here.
"""
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlencode

CHROMIUM = "/usr/lib/chromium/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
NAMESPACE_COMMAND = "unshare -n sh -c 'ip link set lo up && exec \"$@\"' sh <command>"

# Headless, quiet (no background networking, updates, sync or look-ups beyond 127.0.0.1) and
# able to make WebRTC host candidates on loopback without hiding them behind mDNS names.
CHROMIUM_FLAGS = [
    "--headless=new",
    "--disable-dev-shm-usage", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
    "--disable-background-networking", "--disable-component-update", "--disable-default-apps",
    "--disable-sync", "--disable-extensions", "--disable-client-side-phishing-detection",
    "--disable-domain-reliability",
    "--metrics-recording-only", "--password-store=basic",
    "--autoplay-policy=no-user-gesture-required",
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    "--allow-loopback-in-peer-connection", "--use-fake-ui-for-media-stream",
    "--disable-features=WebRtcHideLocalIpsWithMdns",
    "--window-size=1400,1000",
]


def namespace_problem():
    """Why this process is not inside a private network namespace with only a working `lo`,
    or None. (/sys/class/net shows the host's interfaces inside such a namespace; the kernel's
    own interface list does not.)"""
    names = [name for _, name in socket.if_nameindex()]
    if names != ["lo"]:
        return (f"not inside a private network namespace with only lo (interfaces: "
                f"{', '.join(names)}); run under {NAMESPACE_COMMAND}")
    try:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
    except OSError as e:
        return f"lo is not up in this network namespace ({e}); run under {NAMESPACE_COMMAND}"
    return None


def enter_private_namespace(program, browser=False):
    """Run this script again inside a private network namespace with only `lo` (as root), unless
    it already runs in one. With `browser`, the script then ends with the reason when it cannot
    drive Chromium here."""
    if namespace_problem():
        mark = "KESTRELIX_IN_PRIVATE_NAMESPACE"
        if os.environ.get(mark):
            sys.exit(f"{program}: still not in a private network namespace: {namespace_problem()}")
        os.environ[mark] = "1"
        os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                              sys.executable, *sys.argv])
    reason = unavailable() if browser else None
    if reason:
        sys.exit(f"{program}: {reason}")


def browser_problem():
    """Why Chromium cannot be driven here (missing binary, driver or selenium), or None."""
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    if missing:
        return f"missing {', '.join(missing)} (apt-get install chromium chromium-driver)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium is not installed (pip install selenium)"
    return None


def unavailable():
    """Why a real browser run is not possible here, or None."""
    return browser_problem() or namespace_problem()


class UrlInbox:
    """The platform's "open this page in the default browser" for a program under test. Python's
    webbrowser runs the command of the BROWSER environment variable ("%s" stands for the URL);
    `browser_command` appends the URL to a file in `directory` and ends at once, so no browser
    opens on its own, and `wait()` gives the URLs in order."""

    def __init__(self, directory):
        self.path = Path(directory) / "opened-urls"
        self.path.write_text("")
        self.taken = 0

    @property
    def browser_command(self):
        script = f'echo "$0" >> {shlex.quote(str(self.path))}'
        return f"sh -c {shlex.quote(script)} %s"

    def urls(self):
        return self.path.read_text().splitlines()

    def wait(self, timeout=60, alive=lambda: True):
        """The next URL the program asked to open; `alive()` false ends the wait early."""
        end = time.monotonic() + timeout
        while len(self.urls()) <= self.taken:
            if not alive() and len(self.urls()) <= self.taken:
                raise AssertionError("no page was opened in the browser: the program ended first")
            if time.monotonic() > end:
                raise AssertionError(f"no page was opened in the browser within {timeout} s")
            time.sleep(0.05)
        self.taken += 1
        return self.urls()[self.taken - 1]


class ChromiumOperator:
    """Headless Chromium on the operator's page, and the commands a person would send. Without a
    `user_id` the browser starts on a blank page and reaches the operator's page by `sign_in`.

    `driving` may be set to the program's process (a Popen) that the page talks to: a wait then
    fails once that process has ended and the page has not got what it waited for within
    `AFTER_END` seconds more (what the program sent before it ended has arrived by then), with
    the program's exit status, instead of waiting out its limit."""

    AFTER_END = 15.0

    def __init__(self, server_url, user_id=None, codec=None, poll_ms=100, timeout=60, flags=(),
                 playout_ms=None):
        self.server_url = server_url
        self.user_id = user_id
        self.codec = codec          # e.g. "H264" to prefer it; the robot's default otherwise
        self.playout_ms = playout_ms  # the receivers' playout delay target; the browser's otherwise
        self.poll_ms = poll_ms      # the page's signalling poll period
        self.timeout = timeout      # default limit of every wait
        self.flags = list(flags)    # further Chromium switches
        self.driver = None
        self.driving = None
        self._profile = None

    # --- lifecycle ---------------------------------------------------------------------------
    def open(self):
        """Launch Chromium and load the operator's page."""
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in CHROMIUM_FLAGS + self.flags:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        self._profile = tempfile.mkdtemp(prefix="kestrelix-chromium-")
        options.add_argument(f"--user-data-dir={self._profile}")
        # Both paths given: selenium uses Debian's driver and browser and fetches nothing.
        service = Service(executable_path=CHROMEDRIVER, log_output=subprocess.DEVNULL)
        try:
            self.driver = webdriver.Chrome(service=service, options=options)
            self.driver.set_script_timeout(self.timeout)
            if self.user_id is not None:
                query = {"userId": self.user_id, "poll": self.poll_ms}
                if self.codec:
                    query["codec"] = self.codec
                if self.playout_ms is not None:
                    query["playout"] = self.playout_ms
                self.driver.get(f"{self.server_url}/operator?{urlencode(query)}")
                self._wait_for_page()
        except BaseException:
            self.close()
            raise
        return self

    def _wait_for_page(self, timeout=None):
        from selenium.common.exceptions import WebDriverException

        def loaded():
            try:
                return self.js("return typeof window.op === 'object'")
            except WebDriverException:      # between two pages
                return False
        self.wait_until(loaded, timeout, what="the operator's page")

    def sign_in(self, login_url, timeout=None):
        """Open the login page a program asked for, as the user's browser: the web app signs the
        user in, the program's callback page sends the browser on, and the web app shows the
        operator's page. Returns the user id the page works for."""
        self.driver.get(login_url)
        self._wait_for_page(timeout)
        self.user_id = self.js("return op.userId")
        return self.user_id

    def close(self):
        try:
            if self.driver is not None:
                self.driver.quit()
        finally:
            self.driver = None
            if self._profile:
                shutil.rmtree(self._profile, ignore_errors=True)
                self._profile = None

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()

    # --- reading the page --------------------------------------------------------------------
    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def snapshot(self):
        """The page's state: phase, errors, connection and channel states, messages, statuses,
        camera names, commands sent, tracks."""
        return self.js("return op.snapshot()")

    def wait_until(self, predicate, timeout=None, what="condition", interval=0.05):
        """Poll `predicate` until it returns something truthy, and return that."""
        end = time.monotonic() + (self.timeout if timeout is None else timeout)
        ended = None
        while True:
            value = predicate()
            if value:
                return value
            now = time.monotonic()
            if ended is None and self.driving is not None and self.driving.poll() is not None:
                ended = now
            if ended is not None and now > ended + self.AFTER_END:
                raise AssertionError(f"browser: {what} not reached: the program ended (exit status "
                                     f"{self.driving.returncode}); page state: {self._state_for_report()}")
            if now > end:
                raise AssertionError(f"browser: {what} not reached in time; page state: "
                                     f"{self._state_for_report()}")
            time.sleep(interval)

    def _state_for_report(self):
        if self.driver is None:
            return None
        try:
            return self.snapshot()
        except Exception as e:              # not on the operator's page
            return f"{self.driver.current_url} ({type(e).__name__})"

    def messages(self):
        """Every control message the page received, parsed, in arrival order."""
        return [m["data"] for m in self.snapshot()["messages"]]

    def wait_for_message(self, expected, timeout=None, what=None):
        """Wait for a control message equal to `expected` (a dict) or for which `expected` (a
        callable, described by `what`) is true; return it."""
        match = expected if callable(expected) else (lambda m: m == expected)
        return self.wait_until(lambda: next((m for m in self.messages() if match(m)), None),
                               timeout, what or f"message {expected!r}")

    def wait_for_status(self, status, timeout=None, **fields):
        """Wait for a status message with `status` and at least the given fields."""
        return self.wait_for_message(
            lambda m: isinstance(m, dict) and m.get("status") == status
            and all(m.get(k) == v for k, v in fields.items()), timeout,
            f"status {status!r}" + "".join(f", {k}={v!r}" for k, v in fields.items()))

    def track_state(self):
        """Per video track, in the order the tracks arrived: mid, the <video>'s width and height,
        and the receiver's statistics (framesDecoded, framesDropped, codec, ...)."""
        return self.js("return op.trackState()")

    def wait_for_frames(self, count, tracks=1, timeout=None):
        """Wait until `tracks` tracks have each decoded at least `count` frames; return their
        state."""
        def enough():
            state = self.track_state()
            ok = len(state) >= tracks and all(t["framesDecoded"] >= count for t in state)
            return state if ok else None
        return self.wait_until(enough, timeout, f"{count} decoded frames on {tracks} track(s)")

    def sample(self, index, points):
        """The [r, g, b] colour at each (x, y) of `points` in the frame track `index` shows."""
        return self.js("return op.sample(arguments[0], arguments[1])", index,
                       [list(p) for p in points])

    def set_probe(self, index, points):
        """Read the pixels at `points` at every presented frame of track `index`."""
        self.js("op.setProbe(arguments[0], arguments[1])", index,
                None if points is None else [list(p) for p in points])

    def take_frames(self, index):
        """The per-frame records of track `index` since the last call: rtpTimestamp,
        presentationTime, expectedDisplayTime, receiveTime (page clock, ms), width, height
        and the probed pixels."""
        return self.js("return op.takeFrames(arguments[0])", index)

    def clock_offset(self, samples=30):
        """(offset, uncertainty) in seconds with time.monotonic() ~= page time / 1000 + offset,
        where page time is performance.timeOrigin + a page time stamp (ms)."""
        best = None
        for _ in range(samples):
            t0 = time.monotonic()
            page = self.js("return performance.timeOrigin + performance.now()")
            t1 = time.monotonic()
            if best is None or t1 - t0 < best[0]:
                best = (t1 - t0, (t0 + t1) / 2 - page / 1000)
        return best[1], best[0] / 2

    def time_origin(self):
        return self.js("return performance.timeOrigin")

    # --- what a person sends -----------------------------------------------------------------
    def send(self, command, **values):
        """Send {"command": command, **values} on the control channel once it is open; fail at
        once when the channel is closing or closed (the program ended the session: it can never
        be sent)."""
        message = {"command": command, **values}

        def sent():
            if self.js("return op.send(arguments[0])", message):
                return True
            state = self.js("return op.channel ? op.channel.readyState : 'none'")
            if state in ("closing", "closed"):
                ended = self.driving and self.driving.poll()
                raise AssertionError(f"browser: cannot send {message!r}: the control channel is {state}"
                                     + ("" if ended is None else f" (the program ended, exit status {ended})")
                                     + f"; page state: {self._state_for_report()}")
            return False
        self.wait_until(sent, what=f"sending {message!r}")

    def select_cameras(self, selected):
        self.send("select_cameras", selected=list(selected))

    def start(self, repo_id=None):
        self.send("start", **({} if repo_id is None else {"repoId": repo_id}))

    def retry_episode(self):
        self.send("retry_episode")

    def end_episode(self):
        self.send("end_episode")

    def end(self, dataset_name=None):
        self.send("end", **({} if dataset_name is None else {"datasetName": dataset_name}))
