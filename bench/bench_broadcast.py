"""Camera broadcasts started and stopped again and again through the real
program's routes, against the fakes of the end-to-end tests (test cameras
from the grtestcamera GStreamer plugin, fake cloud service, fake token
service, fake LiveKit server whose werift peer receives the media, coturn).

Per cycle: the time the start route takes to answer, the time from the start
request until the far end has negotiated every camera's track, the time the
stop route takes; and after each stop the
program's open descriptors, threads and resident memory, so that what a
broadcast leaves behind shows as growth across the cycles. At the end, the
program's allocations the relay still holds.

Run through the generated wrapper build/bench/bench_broadcast (paths filled
in), or: /usr/bin/python3 bench/bench_broadcast.py --exe ... --source ...
--camera-plugin ... [--cycles N] [--cameras K] [--program-env NAME=VALUE ...]
(--program-env: a variable for the program's environment, such as
MALLOC_ARENA_MAX or a heap profiler's preload)
"""

import argparse
import os
import statistics
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "video_broadcast"))
import video_broadcast_test as vb  # noqa: E402


def resources(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))
    return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task")), rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--camera-plugin", required=True)
    ap.add_argument("--cycles", type=int, default=10)
    ap.add_argument("--cameras", type=int, default=2)
    ap.add_argument("--program-env", action="append", default=[], metavar="NAME=VALUE")
    args = ap.parse_args()

    env = dict(v.split("=", 1) for v in args.program_env)
    rig = vb.Rig(args.exe, args.source, args.camera_plugin, env=env)
    try:
        for n in range(args.cameras):
            rig.cameras.plug(n, f"Cam {n}")
        rig.connect_cloud()
        rig.ok("GET", "/video_stream/init")
        sources = [dict(s, selected=True) for s in rig.ok("GET", "/video_stream/state")["sources"]]
        pid = rig.prog.proc.pid
        print(f"{args.cameras} camera(s), {args.cycles} cycles; before the first: "
              "descriptors %d, threads %d, RSS %d kB" % resources(pid))
        starts, tracks, stops, after = [], [], [], []
        for i in range(args.cycles):
            rig.livekit.drop(lambda e: True)
            t0 = time.monotonic()
            rig.ok("POST", "/video_stream/start", {"sources": sources, "main_source_id": sources[0]["id"]})
            starts.append(time.monotonic() - t0)
            for s in sources:
                rig.livekit.wait_event(lambda e, who=rig.participant(s["id"]): e.get("event") == "sfu_track"
                                       and e.get("identity") == who, "the far end's track", 60)
            tracks.append(time.monotonic() - t0)
            t1 = time.monotonic()
            rig.ok("GET", "/video_stream/stop")
            stops.append(time.monotonic() - t1)
            after.append(resources(pid))
            print(f"cycle {i + 1}: start {starts[-1] * 1000:.0f} ms, tracks negotiated {tracks[-1] * 1000:.0f} ms, "
                  f"stop {stops[-1] * 1000:.0f} ms; descriptors {after[-1][0]}, threads {after[-1][1]}, "
                  f"RSS {after[-1][2]} kB; load {os.getloadavg()[0]:.1f}", flush=True)
        for name, values in (("start route", starts), ("tracks negotiated at the far end", tracks), ("stop route", stops)):
            print(f"{name}: p50 {statistics.median(values) * 1000:.0f} ms, max {max(values) * 1000:.0f} ms")
        first, last = after[0], after[-1]
        cycles = max(1, len(after) - 1)
        print(f"after the first stop -> after the last: descriptors {first[0]} -> {last[0]}, threads {first[1]} -> "
              f"{last[1]}, RSS {first[2]} -> {last[2]} kB ({(last[2] - first[2]) / cycles:.0f} kB per cycle)")
        # Growth that levels off (caches filling) shows as a smaller rate in
        # the second half than in the first; a leak keeps its rate.
        half = len(after) // 2
        if half >= 2:
            rate = lambda a, b: (after[b][2] - after[a][2]) / (b - a)  # noqa: E731
            print(f"RSS per cycle: first half {rate(0, half):.0f} kB, second half {rate(half, len(after) - 1):.0f} kB")
        # The relay deletes a released allocation on its next tick.
        time.sleep(2)
        print(f"allocations of the program's still on the relay 2 s after the last stop: "
              f"{len(rig.turn.allocations(vb.DEVICE_TURN_USER))}")
        print("load average (1, 5, 15 min): %.1f %.1f %.1f" % os.getloadavg())
    except BaseException:
        # Shown now: an error while the peers close would hide it.
        traceback.print_exc()
        print("--- program output ---\n" + rig.prog.log_text()[-4000:], file=sys.stderr)
        raise
    finally:
        rig.close()


if __name__ == "__main__":
    main()
