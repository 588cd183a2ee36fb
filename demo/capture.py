"""Try kestrelix without hardware: one `kestrelix capture` run, then what it recorded.

`kestrelix capture` runs as a user runs it, in a process of its own, on stand-ins for what this
machine lacks: an SO-101 leader and follower on simulated servo buses (the leader waves its
joints), two network cameras that LeRobot's OpenCV camera reads, the hosted HTTP server and
Flight server on 127.0.0.1, and headless Chromium as the operator's browser. The browser signs in,
chooses the front camera, records an episode, records a second one that it retries once, and ends
the session with a dataset name. Then this prints the episodes, their frames and rates, and where
the frames went, and keeps the recording in the output directory.

Everything runs inside a private network namespace with only `lo` (the script enters one itself,
as root), so nothing leaves the machine.

    python demo/capture.py [--seconds 3] [--output try-it-output]
"""
import argparse
import shutil
import sys
import tempfile
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from tests.peers.chromium import enter_private_namespace  # noqa: E402

CAMERAS = {"front": ((640, 480), (200, 120, 40)), "side": ((320, 240), (50, 110, 180))}
CHOSEN = "front"                     # the camera the operator records
DATASET = "try-it-pick-and-place"


def relay(stream, prefix):
    """Print the launched process's output, marked as its own."""
    for line in iter(stream.readline, ""):
        print(f"{prefix}{line}", end="", flush=True)


def run(args):
    from tests.peers.arms import Sine
    from tests.peers.capture_rig import Camera, CaptureRig

    import subprocess

    cameras = {name: Camera(w, h, colour) for name, ((w, h), colour) in CAMERAS.items()}
    work = Path(tempfile.mkdtemp(prefix="kestrelix-try-it-"))
    try:
        print("Starting the stand-ins: simulated SO-101 arms, two network cameras, the hosted HTTP "
              "and Flight servers, headless Chromium ...", flush=True)
        with CaptureRig(work, cameras, leader_path=Sine()) as rig:
            print(f"Running kestrelix capture (its output is marked with '| '); the saved setup is "
                  f"{rig.setup_path}\n", flush=True)
            process = rig.launch("capture", stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True, bufsize=1)
            relaying = threading.Thread(target=relay, args=(process.stdout, "  | "), daemon=True)
            relaying.start()
            user = rig.sign_in(process)
            shown = rig.operate([CHOSEN], "try-it", DATASET, seconds=args.seconds, retry_after=1.0)
            status = rig.wait(process)
            relaying.join(10)
            rig.arms.stop()
            summarise(rig, user, shown, status, Path(args.output))
        return status
    finally:
        shutil.rmtree(work, ignore_errors=True)


def summarise(rig, user, shown, status, output):
    import pyarrow as pa

    puts = rig.flight.good_puts()
    episodes = rig.episodes()
    print(f"\nkestrelix capture ended with exit status {status}.")
    print(f"Signed in through the browser as {user!r}; cameras offered: "
          f"{', '.join(shown.camera_names)}; the operator chose the {CHOSEN} camera.")
    print(f"Recorded {len(episodes)} episode(s):")
    for number, episode in enumerate(episodes, 1):
        kept, stamps = episode.kept, [r["timestamp"] for r in episode.kept]
        retried = len(episode.rows) - len(kept)
        print(f"  episode {number}: {len(kept)} frames over {stamps[-1] - stamps[0]:.2f} s, "
              f"{episode.rate:.1f} frames/s (target {kept[-1]['fps']:.0f})"
              + (f"; retried {episode.retries} time(s), {retried} earlier frames discarded"
                 if episode.retries else ""))
    image_keys = [k for k in puts[0].rows[0] if k.startswith("observation.images.")]
    sizes = [len(put.rows[0][k]) for put in puts for k in image_keys]
    print(f"  each frame: the follower's state ({len(puts[0].rows[0]['state'])} joints), the leader's "
          f"action, {', '.join(image_keys)} as JPEG ({sum(sizes) / max(len(sizes), 1) / 1000:.0f} kB "
          f"a frame), the time stamp")
    print(f"Where the frames went: {len(puts)} DoPut calls on the path \"robot_data\" of the Flight "
          f"server {rig.flight.location} (QUORVAN_GRPC_SERVER); the episode and session calls went to "
          f"the hosted HTTP server {rig.hosted.url} (QUORVAN_HTTP_SERVER):")
    for request in rig.hosted.requests:
        if request.path.startswith("/sessions/"):
            print(f"  POST {request.path} {request.json}")
    tracks = shown.tracks or []
    print("The browser decoded " + ", ".join(
        f"{t['framesDecoded']} frames of {name} ({t['width']}x{t['height']}, {t['codec']})"
        for name, t in zip(shown.camera_names, tracks)) + ".")

    output.mkdir(parents=True, exist_ok=True)
    table = pa.concat_tables([put.table for put in puts], promote_options="default")
    with pa.OSFile(str(output / "recording.arrow"), "wb") as sink, \
            pa.ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table)
    for number, episode in enumerate(episodes, 1):
        for key in image_keys:
            (output / f"episode-{number}-{key.rsplit('.', 1)[-1]}.jpg").write_bytes(episode.kept[0][key])
    print(f"Kept here: {output.resolve()}/recording.arrow (every frame the Flight server received, "
          f"{table.num_rows} rows) and the first image of each episode.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=3.0,
                        help="how long the operator records each episode (3)")
    parser.add_argument("--output", default=str(ROOT / "try-it-output"),
                        help="where the recording is kept (try-it-output)")
    args = parser.parse_args()
    enter_private_namespace("try-it", browser=True)
    sys.exit(run(args))


if __name__ == "__main__":
    main()
