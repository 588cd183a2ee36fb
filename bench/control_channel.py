"""What a hostile or runaway browser costs on the "control" data channel.

A WebRTCStreamer in this process and a browser (an aiortc peer) in a process of its own, connected
over the loopback.
The browser sends, and this prints:
- hostile dataset names ("repoId" of "start", "datasetName" of "end": not text, 200,000
  characters, line breaks that would forge a log line, 60 KB): the log lines written and their
  size, at debug level and at information level (the capture's default), whether any line was
  forged, and the names the streamer kept;
- 2,000 commands the capture never reads, of 60 KB (past the bound on one message) and of 16 KB
  (just within it): how much the process grew (resident memory), the commands left queued and
  those dropped.

Everything runs inside a private network namespace with only lo: the script re-runs itself under
`unshare -n` when it is not in one (as root).

    PYTHONPATH=.site python bench/control_channel.py [--commands 2000]
"""
import argparse
import asyncio
import gc
import io
import json
import logging
import subprocess
import sys
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from tests.peers.chromium import enter_private_namespace  # noqa: E402

FORGED = "x\nERROR 2024-01-01 12:00:00 capture.cpp:623 Session error: forged"
HOSTILE = [7, None, ["a", "b"], {"x": 1}, "", "n" * 200_000, FORGED, "x" * 60_000, "tab\there"]


def resident_mb(peak=False):
    """This process's resident memory now (VmRSS), or its peak so far (VmHWM), in MB."""
    key = "VmHWM:" if peak else "VmRSS:"
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key)) / 1024


class Log(io.StringIO):
    def lines(self):
        return self.getvalue().splitlines()


def browser_process(pipe, stun_url):
    """The browser, in a process of its own (its send buffers are not this process's): answers
    the offer it is given, then sends what it is told to."""
    from tests.peers.browser import BrowserPeer
    from tests.peers.stun import keep_ice_local
    keep_ice_local(stun_url)

    async def main():
        browser = BrowserPeer()
        pipe.send((await browser.answer(pipe.recv())).sdp)
        await browser.next_message()  # the camera names
        while (todo := await asyncio.to_thread(pipe.recv)) is not None:
            messages, pause = todo
            if isinstance(messages, tuple):  # (count, size): numbered commands of that size
                count, size = messages
                messages = [json.dumps({"command": f"{i:06d}" + "x" * (size - 20)}) for i in range(count)]
                messages.append(json.dumps({"command": "marker"}))
            for m in messages:
                await browser.send(m)
                # aiortc's sender ignores the receiver's window (a browser's does not): unpaced, the
                # receiving aiortc stack itself would queue a flood of hundreds of MB
                await asyncio.sleep(pause)
            pipe.send("sent")
        await browser.close()
    asyncio.run(main())


async def connected(stun_url):
    import multiprocessing as mp
    from aiortc import RTCSessionDescription
    from kestrelix.webrtc_streamer import WebRTCStreamer
    from tests.peers.browser import wait_until
    ours, theirs = mp.Pipe()
    child = mp.get_context("spawn").Process(target=browser_process, args=(theirs, stun_url), daemon=True)
    child.start()
    s = WebRTCStreamer("http://127.0.0.1:9", user_id="bench")
    await s.create_peer_connection(["observation.images.cam_a"])
    pc = s.peer_connection
    await pc.setLocalDescription(await pc.createOffer())
    ours.send(pc.localDescription.sdp)
    answer = await asyncio.to_thread(ours.recv)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    await wait_until(lambda: s.is_connected)

    async def send(messages, pause=0.0):
        """Have the browser send `messages`, a list of JSON values or (count, size) for `count`
        numbered commands of `size` characters and a "marker" (made there: this process must not
        hold them)."""
        ours.send((messages if isinstance(messages, tuple) else [json.dumps(m) for m in messages], pause))
        await asyncio.to_thread(ours.recv)

    async def close():
        ours.send(None)
        await s.close()
        await asyncio.to_thread(child.join, 30)
    return s, send, close


async def settle(s, marker):
    """Send a marker command and wait until it is queued: everything before it was handled."""
    from tests.peers.browser import wait_until
    await wait_until(lambda: not s._command_queue.empty() and s._command_queue._queue[-1] == marker, timeout=120)


async def names(level, stun_url):
    s, send, close = await connected(stun_url)
    log = Log()
    handler = logging.StreamHandler(log)
    handler.setFormatter(logging.Formatter("%(levelname)s %(asctime)s %(filename)s:%(lineno)d %(message)s"))
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(level)
    try:
        s._repo_id = s._dataset_name = "own-name"
        await send([{"command": command, key: value} for value in HOSTILE
                    for command, key in (("start", "repoId"), ("end", "datasetName"))] + [{"command": "marker"}])
        await settle(s, "marker")
        kept = (s.repo_id, s.dataset_name)
    finally:
        root.removeHandler(handler)
        root.setLevel(logging.ERROR)
        await close()
    lines = log.lines()
    forged = sum(line.startswith("ERROR") for line in lines)
    return len(lines), len(log.getvalue()), max(map(len, lines)), forged, kept


async def flood(count, size, stun_url):
    s, send, close = await connected(stun_url)
    try:
        gc.collect()
        before, (held_before, _) = resident_mb(), tracemalloc.get_traced_memory()
        await send((count, size), pause=0.002)
        await settle(s, "marker")
        gc.collect()
        grown, peak = resident_mb() - before, resident_mb(peak=True) - before
        held = (tracemalloc.get_traced_memory()[0] - held_before) / 2**20
        return grown, peak, held, s._command_queue.qsize(), s._dropped_commands
    finally:
        await close()


def main():
    enter_private_namespace("bench/control_channel.py")
    ap = argparse.ArgumentParser()
    ap.add_argument("--commands", type=int, default=2000)
    ap.add_argument("--flood", type=int, help=argparse.SUPPRESS)  # one flood case, in a process of its own
    ap.add_argument("--no-bounds", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()

    from tests.peers.stun import StunServer, keep_ice_local
    stun = StunServer()
    keep_ice_local(stun.url)
    logging.getLogger().addHandler(logging.NullHandler())  # the log is looked at only where shown
    logging.getLogger().setLevel(logging.ERROR)
    from kestrelix import webrtc_streamer as ws
    if args.flood:
        if args.no_bounds:  # as it was: neither bound
            ws.MAX_CONTROL_MESSAGE_LENGTH = ws.MAX_QUEUED_COMMANDS = 10**9
        tracemalloc.start()
        print(json.dumps(asyncio.run(flood(args.commands, args.flood, stun.url))))
        stun.close()
        return
    from machine import print_conditions
    print_conditions()
    print(f"bounds: one message {ws.MAX_CONTROL_MESSAGE_LENGTH} characters, a dataset name "
          f"{ws.MAX_DATASET_NAME_LENGTH} characters, {ws.MAX_QUEUED_COMMANDS} queued commands\n")

    print(f"hostile dataset names: {len(HOSTILE)} values, each as a 'start' repoId and an 'end' datasetName")
    print(f"{'log level':>10} | {'lines':>5} | {'bytes':>7} | {'longest line':>12} | {'forged lines':>12} | kept names")
    for level in (logging.DEBUG, logging.INFO):
        lines, size, longest, forged, kept = asyncio.run(names(level, stun.url))
        print(f"{logging.getLevelName(level):>10} | {lines:>5} | {size:>7} | {longest:>12} | {forged:>12} | {kept}")

    print(f"\n{args.commands} commands never read, each case in a fresh process (resident: the process's"
          " growth at the end and at its peak; held: Python memory still allocated at the end)")
    print(f"{'command size':>12} | {'bounds':>6} | {'resident':>9} | {'peak':>9} | {'held':>9} | {'left queued':>11} |"
          f" {'dropped':>7}")
    for size, bounded in ((60_000, True), (16_000, True), (60_000, False)):
        out = subprocess.run([sys.executable, __file__, "--commands", str(args.commands), "--flood", str(size),
                              *([] if bounded else ["--no-bounds"])], capture_output=True, text=True, check=True)
        grown, peak, held, queued, dropped = json.loads(out.stdout.splitlines()[-1])
        print(f"{size // 1000:>9} KB | {'yes' if bounded else 'none':>6} | {grown:>6.1f} MB | {peak:>6.1f} MB |"
              f" {held:>6.1f} MB | {queued:>11} | {dropped:>7}")
    stun.close()


if __name__ == "__main__":
    main()
