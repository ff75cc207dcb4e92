"""End to end through the real program and its plugin on the simulated bus:
the time from a control message written on a servo's control WebSocket to
the servo's PCA9685 frame at the bus, p50/p99, with no viewer and with N
feedback viewers connected and reading; then the program's idle CPU (share
of one core) and resident memory with no session and with N sessions holding
every socket.

The bus is sim_i2c_host's testbed: its "wait" command blocks on the frame log
and stamps the frame with CLOCK_MONOTONIC, the clock this process stamps the
send with, so the figure holds one wake-up in the host and no polling. The
bus's own time per transfer is measured in-process by bench_device_sim
(BM_SimBusPca9685Write); subtract it from these figures.

Each control message is a one-degree "MIN_STEP" in alternating directions;
the SDK's servo component paces a step at the servo's speed before it writes
the frame (about 16.7 ms per degree at 60 deg/s), so the raw figure is that
pacing plus the software road. Viewers run in a child process of their own,
so their reading never holds this process's interpreter lock while it times.

With --hops, only the step latency with no viewer, split at the hops the
program and the plugin stamp when GR_HOP_TRACE names a file
(platform/hop_trace.h): the session road to the servo's dispatcher, the hand-
off to its executor, the SDK call to the plugin, the plugin's command start,
the SDK's pacing, the timer's oversleep, and the write to the frame; with
"added" (what is beyond the pacing and the bus, --bus-us from bench_sim_bus).
With --idle-only, only the idle figures with no session and with one.

With --load, on a virtual arm: 50 and 200 sessions with every socket open,
driven with "STOP" commands (390 a second in all) for 60 s and then dropped
all at once, three rounds each; the program's threads, resident memory and
descriptors (per session, at peak, and the time back to idle), and the
command -> feedback latency of one measuring session that has its servo to
itself, at 0 sessions and under each load.

With --reset, on the simulated bus: 200 sessions with every socket open ask
base_sd for more one-degree steps than it can make (--reset-rate a second in
all, about three times what it makes at full speed) for --reset-hold seconds,
then every tab is dropped at once, three rounds: the time from the drop until
the last step base_sd makes for a closed session (as its feedback record
reaches a watching session that never drives it) and until the program has
released the closed sessions' sockets (its descriptors back to the count
before they opened).

With --feedback-viewers, on a virtual arm: the time from a "STOP" on a
servo's control socket to its record on the same session's feedback socket
(and from a one-degree "MIN_STEP", whose record waits for the step's pacing),
with no viewer and then with N sessions that have that servo's feedback
socket open and read it; the ratio of the two p50 figures is the viewers'
cost.

Run through the generated wrapper build/bench/bench_e2e (paths filled in),
or: /usr/bin/python3 bench/bench_e2e.py --exe ... --source ... --sim-host ...
"""

import argparse
import json
import os
import selectors
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gripton_remote_control", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support", "py"))
from process_fixture import MainProgram, request  # noqa: E402
from line_host import LineHost  # noqa: E402

import websocket  # Debian's python3-websocket  # noqa: E402

WAIT = 20  # seconds: a guard against a hung peer, not a measurement
SERVO = "arrow_a"
RESET_SERVO = "base_sd"  # the servo the reset rounds over-ask
ALL_SERVOS = ("base_sd", "arrow_a", "arrow_b", "claw")
OTHERS = ("/connection/systemfeedback", "/connection/currentfeedback", "/connection/ledfeedback")


def open_session(port):
    st, _, data = request(port, "GET", "/session")
    env = json.loads(data)
    if st != 200 or env["status"] != 1:
        raise RuntimeError(f"/session: {st} {data!r}")
    return env["data"]


def connect(port, config, path, servo=None):
    q = "session=" + config["session_token"]
    if servo is not None:
        q += "&wstoken=" + config["config"][servo]["token"]
    return websocket.create_connection(f"ws://127.0.0.1:{port}{path}?{q}", timeout=WAIT, suppress_origin=True)


def event(kind, direction=0, speed=100):
    return json.dumps({"event_type": kind, "direction": direction, "speed_percent": speed})


# ---- the viewers' process ---------------------------------------------------

class FrameCounter:
    """Counts the server's frames on one socket from whatever bytes have
    come, so a read takes every frame waiting at once: one process then
    keeps up with hundreds of busy feedback sockets, where a read per frame
    (several system calls each) fell behind and left the program's writes
    waiting on this client rather than on itself."""

    def __init__(self):
        self.buf = b""
        self.frames = 0
        self.closed = False  # a close frame came

    def feed(self, data):
        buf = self.buf + data
        at = 0
        while len(buf) - at >= 2:
            opcode, n, head = buf[at] & 0x0F, buf[at + 1] & 0x7F, 2
            if n == 126:
                if len(buf) - at < 4:
                    break
                n, head = struct.unpack_from("!H", buf, at + 2)[0], 4
            elif n == 127:
                if len(buf) - at < 10:
                    break
                n, head = struct.unpack_from("!Q", buf, at + 2)[0], 10
            if len(buf) - at < head + n:
                break
            at += head + n
            if opcode in (0x1, 0x2):
                self.frames += 1
            elif opcode == 0x8:
                self.closed = True
        self.buf = buf[at:]


def run_viewers(port, count, mode, rate=0.0):
    """Opens `count` sessions (mode "feedback": the driven servo's feedback
    socket only; "all": every socket of the session; "load": every socket,
    with "STOP" commands sent at `rate` a second in all on the control
    sockets of every servo but the measured one), prints "ready", reads every
    socket until its standard input ends, then prints per-socket record
    counts as JSON. A "load" run then drops every socket at once, as a room
    of closed tabs does; the others close them one by one."""
    sockets, controls = [], []
    for _ in range(count):
        config = open_session(port)
        if mode == "feedback":
            sockets.append(connect(port, config, "/connection/feedback", SERVO))
        else:
            for name in ALL_SERVOS:
                control = connect(port, config, "/connection/control", name)
                sockets.append(control)
                if (name != SERVO) if mode == "load" else (name == RESET_SERVO):
                    controls.append(control)
                sockets.append(connect(port, config, "/connection/feedback", name))
            for path in OTHERS:
                sockets.append(connect(port, config, path))
    counters = [FrameCounter() for _ in sockets]
    sel = selectors.DefaultSelector()
    for i, ws in enumerate(sockets):
        sel.register(ws.sock, selectors.EVENT_READ, i)
    sel.register(sys.stdin, selectors.EVENT_READ, -1)
    print("ready", flush=True)
    done = False
    sent = failed = dropped = 0
    period = 1.0 / rate if mode in ("load", "reset") and rate > 0 and controls else None
    next_send = time.monotonic()
    while not done:
        timeout = 1.0
        if period is not None:
            now = time.monotonic()
            while next_send <= now:
                try:
                    if mode == "reset":
                        controls[sent % len(controls)].send(event("MIN_STEP", sent // len(controls) % 2))
                    else:
                        controls[sent % len(controls)].send(event("STOP"))
                except Exception:
                    failed += 1
                sent += 1
                next_send += period
            timeout = max(0.0, next_send - time.monotonic())
        for key, _ in sel.select(timeout=timeout):
            i = key.data
            if i < 0:
                if not sys.stdin.readline():
                    done = True
                continue
            try:
                data = sockets[i].sock.recv(1 << 18)
            except OSError:
                data = b""
            if data:
                counters[i].feed(data)
            if not data or counters[i].closed:
                dropped += 1
                sel.unregister(key.fileobj)
    for ws in sockets:
        try:
            if mode in ("load", "reset"):
                ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                ws.sock.close()
            else:
                ws.close(timeout=1)
        except Exception:
            pass
    t_dropped = time.monotonic()  # CLOCK_MONOTONIC: the parent's clock too
    counts = [c.frames for c in counters]
    print(json.dumps({"t_dropped": t_dropped, "sockets": len(sockets), "min": min(counts, default=0),
                      "total": sum(counts),
                      "commands_sent": sent, "commands_failed": failed, "sockets_dropped_by_server": dropped}),
          flush=True)


class Viewers:
    def __init__(self, port, count, mode, rate=0.0):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--viewers-of", str(port),
                                      "--viewers", str(count), "--viewer-mode", mode, "--viewer-rate", str(rate)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            self.proc.kill()
            raise RuntimeError("viewers did not start: " + line)

    def end(self):
        """Tells the viewers to end (they drop or close their sockets)."""
        self.proc.stdin.close()

    def result(self):
        out = self.proc.stdout.readline()
        self.proc.wait(timeout=WAIT)
        return json.loads(out) if out else {}

    def close(self):
        """Ends the viewers; returns their record counts."""
        self.end()
        return self.result()


# ---- the simulated bus ------------------------------------------------------

class SimHost(LineHost):
    """sim_i2c_host: a CH341 on bus 1 with the PCA9685, INA219 and PCF8574T.
    send/answer split a command so the send can be timed while it waits."""

    def __init__(self, host):
        super().__init__([host, "--bus", "ch341:1", "--chips", "pca9685@0x40,ina219@0x41,pcf8574@0x27",
                          "--set", "0x41:2=%d" % ((5000 // 4) << 3)], WAIT)

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def answer(self):
        return json.loads(self.proc.stdout.readline())


# ---- measurements -----------------------------------------------------------

def drain(ws, seconds):
    """Reads what the socket has for `seconds`; returns the records."""
    records = []
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return records
        ws.settimeout(left)
        try:
            records.append(json.loads(ws.recv()))
        except websocket.WebSocketTimeoutException:
            return records


def registered(control, feedback):
    """Sends "STOP" until the feedback socket returns one (the writer is handed
    the socket after the handshake)."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        control.send(event("STOP"))
        if any(r.get("event") == "STOP" for r in drain(feedback, 1)):
            return
    raise RuntimeError("the feedback socket never got a record")


def percentile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, len(sorted_values) * q // 100)]


def step_frames(sim, control, feedback, gap):
    """The bytes of the servo's first PCA9685 write for a step in each
    direction (direction 1 first, then 0, so the servo ends where it began)."""
    out = {}
    for direction in (1, 0):
        drain(feedback, gap)
        sim.ask("clear")
        control.send(event("MIN_STEP", direction))
        got = sim.ask("wait 0x40 5000")
        out[direction] = bytes(sim.ask("frames")["frames"][got["index"]]["bytes"]).hex()
    if out[0] == out[1]:
        raise RuntimeError("a step in either direction writes the same frame: " + out[0])
    return out


def added(figures, pacing_us, bus_us):
    """The software road's share: the raw figure less the SDK's pacing and the
    bus's time for the transfers up to the frame."""
    bus = bus_us * figures["transfers_to_frame_p50"]
    figures["added_p50_us"] = round(figures["p50_us"] - pacing_us - bus)
    figures["added_p99_us"] = round(figures["p99_us"] - pacing_us - bus)
    return figures


def timed_step(sim, control, frames, direction):
    """One "MIN_STEP" in the given direction: its send time and the bus's
    answer for the step's own frame."""
    sim.ask("clear")
    sim.send(f"wait 0x40 5000 {frames[direction]}")
    t0 = time.monotonic_ns()
    control.send(event("MIN_STEP", direction))
    got = sim.answer()
    if not got.get("ok"):
        raise RuntimeError("no PCA9685 frame: " + json.dumps(got))
    return t0, got


def latency(sim, control, feedback, samples, gap):
    """Control message -> the step's PCA9685 write at the bus, in microseconds.
    The wait names the step's exact frame, so a late write of the step before
    (the other direction) is never taken for it."""
    frames = step_frames(sim, control, feedback, gap)
    us, transfers, late = [], [], 0
    direction = 0
    for _ in range(samples):
        drain(feedback, gap)
        direction ^= 1
        t0, got = timed_step(sim, control, frames, direction)
        late += bool(got["already"])
        us.append((got["t_ns"] - t0) / 1000)
        transfers.append(got["index"] + 1)
    drain(feedback, gap)
    us.sort()
    transfers.sort()
    return {"samples": len(us), "p50_us": round(percentile(us, 50)), "p99_us": round(percentile(us, 99)),
            "min_us": round(us[0]), "max_us": round(us[-1]), "transfers_to_frame_p50": percentile(transfers, 50),
            "late": late}


# ---- where a step's time goes ----------------------------------------------

# The hops the program and the plugin stamp with GR_HOP_TRACE set
# (platform/hop_trace.h), in road order.
HOPS = {1: "dispatcher_in", 2: "executor_in", 3: "sdk_call", 4: "sdk_call_end", 5: "plugin_step_in",
        6: "plugin_worker_in", 7: "pause_until", 8: "pause_end", 9: "write"}
# The segments of the road: (name, from, to); "t0" is the control message's
# send, "frame" the PCA9685 frame at the bus, "launch" the start of the SDK's
# pacing (the pause's end less one step period). The worker's own start runs
# beside the pacing ("worker_start_lag", not part of the road unless it
# outlasts the period).
SEGMENTS = [("session_to_dispatcher", "t0", "dispatcher_in"),
            ("dispatcher_to_executor", "dispatcher_in", "executor_in"),
            ("executor_to_sdk_call", "executor_in", "sdk_call"),
            ("grpc_call_to_plugin", "sdk_call", "plugin_step_in"),
            ("plugin_command_start", "plugin_step_in", "launch"),
            ("pacing", "launch", "pause_until"),
            ("timer_oversleep", "pause_until", "pause_end"),
            ("pause_end_to_write", "pause_end", "write"),
            ("write_to_frame", "write", "frame")]


class HopTrace:
    """The records the processes append to the shared trace file."""

    RECORD = struct.Struct("<IIq")

    def __init__(self, path):
        self.path = path
        self.seen = 0

    def new(self):
        """The records added since the last call: [(hop, ns)]."""
        with open(self.path, "rb") as f:
            taken = struct.unpack("<Q", f.read(8))[0]
            taken = min(taken, 1 << 16)
            f.seek(16 + self.seen * self.RECORD.size)
            data = f.read((taken - self.seen) * self.RECORD.size)
        out = []
        for i in range(len(data) // self.RECORD.size):
            hop, _pid, ns = self.RECORD.unpack_from(data, i * self.RECORD.size)
            if hop in HOPS:
                out.append((HOPS[hop], ns))
        self.seen = taken
        return out


def hop_breakdown(sim, control, feedback, trace, samples, gap, pacing_us, bus_us):
    """Control message -> PCA9685 frame, split at the hops; p50/p99 of each
    segment in microseconds, and of what is added beyond the pacing and the
    bus."""
    frames = step_frames(sim, control, feedback, gap)
    seg = {name: [] for name, _, _ in SEGMENTS}
    seg["worker_start_lag"], seg["total"], seg["added"] = [], [], []
    direction = 0
    for _ in range(samples):
        drain(feedback, gap)
        trace.new()
        direction ^= 1
        t0, got = timed_step(sim, control, frames, direction)
        drain(feedback, 0.005)  # the step's reply and its last stamps
        at = {"t0": t0, "frame": got["t_ns"]}
        for name, ns in trace.new():
            at.setdefault(name, ns)  # the first of each, the step's own
        if "pause_until" in at:
            at["launch"] = at["pause_until"] - int(pacing_us * 1000)
        if not all(name in at for _, a, b in SEGMENTS for name in (a, b)) or "plugin_worker_in" not in at:
            continue  # a record lost (a late stamp): the sample is left out
        for name, a, b in SEGMENTS:
            seg[name].append((at[b] - at[a]) / 1000)
        seg["worker_start_lag"].append((at["plugin_worker_in"] - at["launch"]) / 1000)
        total = (at["frame"] - t0) / 1000
        seg["total"].append(total)
        seg["added"].append(total - pacing_us - bus_us * (got["index"] + 1))
    drain(feedback, gap)
    out = {"samples": len(seg["total"])}
    for name, values in seg.items():
        values.sort()
        if values:
            out[name] = {"p50_us": round(percentile(values, 50)), "p99_us": round(percentile(values, 99))}
    return out


def clock_ticks():
    return os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid, reaped=False):
    """utime + stime; with `reaped`, also the children it has waited for (a
    tool the plugin starts and ends)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    if reaped:
        ticks += int(fields[13]) + int(fields[14])  # cutime, cstime
    return ticks / clock_ticks()


def status_of(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def children(pid):
    kids = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return kids


def resources(pid, window):
    """CPU share of one core over `window` seconds, RSS and threads of the
    program, and the CPU share of its children (the plugin, with the tools it
    starts) alike."""
    kids = children(pid)
    t0, c0 = time.monotonic(), cpu_seconds(pid)
    k0 = {k: cpu_seconds(k, reaped=True) for k in kids}
    time.sleep(window)  # the measurement window itself, nothing waits on it
    wall = time.monotonic() - t0
    c1 = cpu_seconds(pid)
    kid_cpu = 0.0
    for k, before in k0.items():
        try:
            kid_cpu += cpu_seconds(k, reaped=True) - before
        except OSError:
            pass
    st = status_of(pid)
    return {"cpu_pct": round(100 * (c1 - c0) / wall, 2), "rss_mb": round(int(st["VmRSS"].split()[0]) / 1024, 1),
            "threads": int(st["Threads"]), "children_cpu_pct": round(100 * kid_cpu / wall, 2),
            "load": [round(x, 2) for x in os.getloadavg()]}


def idle_with_sessions(prog, args, report):
    """Idle CPU and memory with `args.viewers` sessions holding every socket."""
    full = Viewers(prog.port, args.viewers, "all")
    try:
        time.sleep(args.settle)  # the sessions' start-up work ends
        key = f"idle_{args.viewers}_sessions"
        report[key] = resources(prog.proc.pid, args.window)
    finally:
        records = full.close()
    report[key]["records_read"] = records
    print(f"idle, {args.viewers} sessions with every socket:", report[key], flush=True)
    return 0


# Threads the bounded pools may keep after a load (the tear-down pool's size).
POOL_SLACK = 8


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled_threads(pid, seconds=1.0, limit=30.0):
    """The thread count once unchanged for `seconds` (`limit` at most)."""
    last, since = int(status_of(pid)["Threads"]), time.monotonic()
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and time.monotonic() - since < seconds:
        time.sleep(0.1)
        now = int(status_of(pid)["Threads"])
        if now != last:
            last, since = now, time.monotonic()
    return last


def record_latency(control, feedback, samples, pause, command, wanted):
    """`command()` (the next event to send) on the control socket until the
    first record whose event is `wanted` on the same session's feedback
    socket, `samples` times with `pause` seconds of draining before each; the
    sorted times in microseconds."""
    us = []
    for _ in range(samples):
        drain(feedback, pause)
        t0 = time.monotonic_ns()
        control.send(command())
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            feedback.settimeout(max(0.01, deadline - time.monotonic()))
            if json.loads(feedback.recv()).get("event") == wanted:
                us.append((time.monotonic_ns() - t0) / 1000)
                break
    us.sort()
    return us


def feedback_latency(control, feedback, samples):
    """A "STOP" on the measured servo's control socket until its "STOP"
    record on the same session's feedback socket, in microseconds (only this
    session drives that servo)."""
    us = record_latency(control, feedback, samples, 0.02, lambda: event("STOP"), "STOP")
    if not us:
        return {"samples": 0}
    return {"samples": len(us), "p50_us": round(percentile(us, 50)), "p99_us": round(percentile(us, 99)),
            "max_us": round(us[-1])}


def step_feedback_latency(control, feedback, samples, gap):
    """A one-degree "MIN_STEP" (alternating directions, so the servo stays
    where it is) until its "ROTATE" record on the same session's feedback
    socket, in microseconds."""
    direction = [0]

    def step():
        direction[0] ^= 1
        return event("MIN_STEP", direction[0])

    us = record_latency(control, feedback, samples, gap, step, "ROTATE")
    if not us:
        return {"samples": 0}
    return {"samples": len(us), "p50_us": round(percentile(us, 50)), "p99_us": round(percentile(us, 99)),
            "max_us": round(us[-1]), "load": [round(x, 2) for x in os.getloadavg()]}


def feedback_viewers(prog, args, report):
    """Command -> feedback with no viewer, then with `viewers` sessions
    reading the measured servo's feedback socket, in the same run."""
    config = open_session(prog.port)
    control = connect(prog.port, config, "/connection/control", SERVO)
    feedback = connect(prog.port, config, "/connection/feedback", SERVO)
    registered(control, feedback)
    drain(feedback, 0.5)
    figures = {}
    for n in (0, args.viewers):
        viewers = Viewers(prog.port, n, "feedback") if n else None
        if viewers:
            registered(control, feedback)
            drain(feedback, 0.5)
        stop = feedback_latency(control, feedback, args.samples)
        stop["load"] = [round(x, 2) for x in os.getloadavg()]
        step = step_feedback_latency(control, feedback, args.samples // 4, args.gap)
        if viewers:
            stop["viewer_records"] = viewers.close()
        figures[n] = (stop, step)
        report[f"stop_feedback_{n}_viewers"] = stop
        report[f"step_feedback_{n}_viewers"] = step
        print(f"STOP -> its record, {n} viewers:", stop, flush=True)
        print(f"MIN_STEP -> ROTATE record, {n} viewers:", step, flush=True)
    for i, name in enumerate(("stop", "step")):
        base, loaded = figures[0][i].get("p50_us"), figures[args.viewers][i].get("p50_us")
        if base and loaded:
            report[f"{name}_p50_ratio"] = round(loaded / base, 2)
    print("p50 ratios (viewers / none): STOP", report.get("stop_p50_ratio"), "MIN_STEP", report.get("step_p50_ratio"),
          flush=True)
    control.close()
    feedback.close()
    return 0


def sample(pid):
    st = status_of(pid)
    return int(st["Threads"]), int(st["VmRSS"].split()[0]) / 1024, fds(pid)


def load_rounds(prog, args, report):
    """N sessions with every socket, driven for `hold` seconds, then dropped
    all at once; `rounds` times for each N. One measuring session keeps the
    measured servo to itself and times command -> feedback throughout."""
    pid = prog.proc.pid
    # Warm-up: one session comes and goes, so the shared pools it starts are
    # part of the idle figures.
    Viewers(prog.port, 1, "load", 0).close()
    config = open_session(prog.port)
    control = connect(prog.port, config, "/connection/control", SERVO)
    feedback = connect(prog.port, config, "/connection/feedback", SERVO)
    registered(control, feedback)
    drain(feedback, 0.5)
    idle_threads = settled_threads(pid)
    _, idle_rss, idle_fds = sample(pid)
    report["load_idle"] = {"threads": idle_threads, "rss_mb": round(idle_rss, 1), "fds": idle_fds}
    report["latency_feedback_0_sessions"] = feedback_latency(control, feedback, args.samples)
    print("idle (with the measuring session):", report["load_idle"], flush=True)
    print("command -> feedback, 0 sessions:", report["latency_feedback_0_sessions"], flush=True)
    for n in args.load_sessions:
        for rnd in range(args.rounds):
            key = f"load_{n}_sessions_round_{rnd + 1}"
            per_proc = 50
            groups = []
            t_open = time.monotonic()
            left = n
            while left > 0:
                k = min(per_proc, left)
                groups.append(Viewers(prog.port, k, "load", args.rate * k / n))
                left -= k
            opened_s = time.monotonic() - t_open
            peak_threads, peak_rss, _ = sample(pid)
            threads_open, rss_open, fds_open = sample(pid)
            lat = feedback_latency(control, feedback, args.samples)
            hold_end = time.monotonic() + args.hold
            while time.monotonic() < hold_end:
                t, r, _ = sample(pid)
                peak_threads, peak_rss = max(peak_threads, t), max(peak_rss, r)
                time.sleep(0.5)
            for g in groups:
                g.end()
            t_close = time.monotonic()
            back = None
            while time.monotonic() - t_close < args.idle_within:
                if prog.proc.poll() is not None:
                    raise RuntimeError(f"the program ended after the close: status {prog.proc.returncode}")
                t, r, f = sample(pid)
                peak_threads, peak_rss = max(peak_threads, t), max(peak_rss, r)
                # The bounded pools (tear-downs, the RPC library's) may stay
                # grown by a few threads; nothing else may.
                if t <= idle_threads + POOL_SLACK and f <= idle_fds and r <= idle_rss + 10:
                    back = time.monotonic() - t_close
                    break
                time.sleep(0.2)
            viewers = [g.result() for g in groups]
            t_after, rss_after, fds_after = sample(pid)
            report[key] = {
                "open_s": round(opened_s, 1), "threads_open": threads_open, "fds_open": fds_open,
                "rss_open_mb": round(rss_open, 1), "peak_threads": peak_threads, "peak_rss_mb": round(peak_rss, 1),
                "threads_per_session": round((threads_open - idle_threads) / n, 2),
                "rss_per_session_kb": round((rss_open - idle_rss) * 1024 / n),
                "latency_feedback": lat, "back_to_idle_s": None if back is None else round(back, 1),
                "after": {"threads": t_after, "rss_mb": round(rss_after, 1), "fds": fds_after},
                "records_read": sum(v.get("total", 0) for v in viewers),
                "commands_sent": sum(v.get("commands_sent", 0) for v in viewers),
                "commands_failed": sum(v.get("commands_failed", 0) for v in viewers),
                "sockets_dropped_by_server": sum(v.get("sockets_dropped_by_server", 0) for v in viewers),
                "load": [round(x, 2) for x in os.getloadavg()]}
            print(f"{n} sessions, round {rnd + 1}:", report[key], flush=True)
    control.close()
    feedback.close()
    return 0


class StepWatch:
    """Reads a feedback socket on a thread of its own for as long as it runs
    (a socket left unread is dropped by the program after its write
    deadline) and keeps the arrival time of every step record."""

    def __init__(self, ws):
        self.ws = ws
        self.steps = []  # monotonic arrival times of "ROTATE" records
        self.done = threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.ws.settimeout(0.5)
        while not self.done.is_set():
            try:
                record = json.loads(self.ws.recv())
            except websocket.WebSocketTimeoutException:
                continue
            except Exception as e:  # the socket is gone: the figures stop here
                self.error = repr(e)
                return
            if record.get("event") == "ROTATE":
                self.steps.append(time.monotonic())

    def stop(self):
        self.done.set()
        self.thread.join(timeout=WAIT)


def reset_rounds(prog, args, report):
    """`reset_sessions` sessions with every socket ask base_sd for more steps
    than it makes, then are dropped at once; `rounds` times. A watching
    session holds base_sd's feedback socket and never drives it, so every
    base_sd step record after the drop is a closed session's."""
    pid = prog.proc.pid
    n = args.reset_sessions
    Viewers(prog.port, 1, "reset", 0).close()  # warm-up: the shared pools start
    config = open_session(prog.port)
    control = connect(prog.port, config, "/connection/control", RESET_SERVO)
    feedback = connect(prog.port, config, "/connection/feedback", RESET_SERVO)
    registered(control, feedback)
    drain(feedback, 0.5)
    watch = StepWatch(feedback)
    try:
        for rnd in range(args.rounds):
            key = f"reset_{n}_sessions_round_{rnd + 1}"
            idle_fds = fds(pid)
            groups, left = [], n
            while left > 0:
                k = min(50, left)
                groups.append(Viewers(prog.port, k, "reset", args.reset_rate * k / n))
                left -= k
            fds_open = fds(pid)
            t_held = time.monotonic()
            time.sleep(args.reset_hold)
            for g in groups:
                g.end()
            t_end = time.monotonic()
            released = None
            while time.monotonic() - t_end < args.idle_within:
                if prog.proc.poll() is not None:
                    raise RuntimeError(f"the program ended after the reset: status {prog.proc.returncode}")
                if fds(pid) <= idle_fds:
                    released = time.monotonic()
                    break
                time.sleep(0.01)
            viewers = [g.result() for g in groups]
            t_dropped = max(v.get("t_dropped", t_end) for v in viewers)
            # Quiet for 3 s after the drop: base_sd has nothing left to make.
            while True:
                last = watch.steps[-1] if watch.steps else 0.0
                if time.monotonic() - max(last, t_dropped) > 3 or time.monotonic() - t_end > args.idle_within:
                    break
                time.sleep(0.1)
            steps = list(watch.steps)
            after = [t for t in steps if t > t_dropped]
            report[key] = {
                "sockets": sum(v.get("sockets", 0) for v in viewers), "fds_idle": idle_fds, "fds_open": fds_open,
                "steps_while_held_per_s": round(len([t for t in steps if t_held <= t <= t_end]) / args.reset_hold, 1),
                "commands_sent": sum(v.get("commands_sent", 0) for v in viewers),
                "steps_after_drop": len(after),
                "last_closed_step_after_drop_s": round(after[-1] - t_dropped, 2) if after else 0.0,
                "sockets_released_after_drop_s": None if released is None else round(max(0.0, released - t_dropped), 2),
                "watcher_error": watch.error,
                "load": [round(x, 2) for x in os.getloadavg()]}
            print(f"reset of {n} sessions, round {rnd + 1}:", report[key], flush=True)
    finally:
        watch.stop()
    control.close()
    feedback.close()
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe")
    ap.add_argument("--source")
    ap.add_argument("--sim-host")
    ap.add_argument("--samples", type=int, default=300)
    ap.add_argument("--viewers", type=int, default=50)
    ap.add_argument("--gap", type=float, default=0.03, help="seconds between steps (the SDK's step time)")
    ap.add_argument("--window", type=float, default=10, help="seconds of each CPU measurement")
    ap.add_argument("--settle", type=float, default=3, help="seconds before each CPU measurement")
    ap.add_argument("--virtual", action="store_true",
                    help="only the idle CPU and memory, on a virtual arm (no bus, no latency)")
    ap.add_argument("--pacing-us", type=float, default=16000,
                    help="the SDK's wait before a step's frame: 1 deg * 1000 / 60 deg/s, in whole ms")
    ap.add_argument("--bus-us", type=float, default=0,
                    help="the bus's own time per transfer (bench_sim_bus p50), subtracted per transfer")
    ap.add_argument("--load", action="store_true",
                    help="many sessions on a virtual arm: opened, driven, dropped at once; threads, memory, "
                         "descriptors and command -> feedback latency")
    ap.add_argument("--load-sessions", type=lambda t: [int(x) for x in t.split(",")], default=[50, 200])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--hold", type=float, default=60, help="seconds the sessions are driven")
    ap.add_argument("--rate", type=float, default=390, help="control commands a second from all the sessions")
    ap.add_argument("--idle-within", type=float, default=30, help="seconds the program has to return to idle")
    ap.add_argument("--reset", action="store_true",
                    help="on the simulated bus: --reset-sessions sessions over-ask base_sd, then are dropped at "
                         "once; time to the last closed session's step and to the sockets' release")
    ap.add_argument("--reset-sessions", type=int, default=200)
    ap.add_argument("--reset-rate", type=float, default=200, help="base_sd steps asked a second in all")
    ap.add_argument("--reset-hold", type=float, default=10, help="seconds base_sd is over-asked")
    ap.add_argument("--hops", action="store_true",
                    help="only the step latency with no viewer, split at the hops the program and the plugin "
                         "stamp (GR_HOP_TRACE), on the simulated bus")
    ap.add_argument("--idle-only", action="store_true", help="only the idle figures with no session and one")
    ap.add_argument("--feedback-viewers", action="store_true",
                    help="on a virtual arm: MIN_STEP -> its feedback record with no viewer and with --viewers "
                         "sessions reading the servo's feedback")
    ap.add_argument("--keep-run-dir", action="store_true",
                    help="keep the program's run folder (settings, log files) and print its path")
    ap.add_argument("--viewers-of", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--viewer-mode", default="feedback", help=argparse.SUPPRESS)
    ap.add_argument("--viewer-rate", type=float, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.viewers_of:
        run_viewers(args.viewers_of, args.viewers, args.viewer_mode, args.viewer_rate)
        return 0
    if args.load or args.feedback_viewers:
        args.virtual = True
    if not (args.exe and args.source and args.sim_host):
        ap.error("--exe, --source and --sim-host are required")

    report = {"cpus": os.cpu_count(), "load_at_start": [round(x, 2) for x in os.getloadavg()],
              "device": "virtual" if args.virtual else "hardware on the simulated bus"}
    sim = None if args.virtual else SimHost(args.sim_host)
    prog = MainProgram(args.exe, args.source,
                       settings={"Settings": {"DeviceType": "virtual" if args.virtual else "hardware"}})
    env = dict(sim.env) if sim else {}
    trace = None
    if args.hops:
        env["GR_HOP_TRACE"] = os.path.join(prog.dir, "hops.bin")
        trace = HopTrace(env["GR_HOP_TRACE"])
    try:
        prog.start(env=env or None)
        if not prog.wait_ready(90):
            status, out, err = prog.stop()
            raise RuntimeError(f"not serving: status {status}\n{out}\n{err}")
        pid = prog.proc.pid

        time.sleep(args.settle)  # start-up work (connection checks, start position) ends
        if args.reset:
            return reset_rounds(prog, args, report)
        if args.hops:
            config = open_session(prog.port)
            control = connect(prog.port, config, "/connection/control", SERVO)
            feedback = connect(prog.port, config, "/connection/feedback", SERVO)
            registered(control, feedback)
            report["hops_0_viewers"] = hop_breakdown(sim, control, feedback, trace, args.samples, args.gap,
                                                     args.pacing_us, args.bus_us)
            for name, v in report["hops_0_viewers"].items():
                print(f"  {name:24s} {v}", flush=True)
            control.close()
            feedback.close()
            return 0
        report["idle_0_sessions"] = resources(pid, args.window)
        print("idle, no session:", report["idle_0_sessions"], flush=True)
        if args.idle_only and sim is not None:
            config = open_session(prog.port)
            socks = [connect(prog.port, config, p, SERVO) for p in ("/connection/control", "/connection/feedback")]
            socks += [connect(prog.port, config, p) for p in OTHERS]
            time.sleep(args.settle)
            report["idle_1_session"] = resources(pid, args.window)
            print("idle, one session with every socket:", report["idle_1_session"], flush=True)
            for ws in socks:
                ws.close()
            return 0

        if args.load:
            return load_rounds(prog, args, report)
        if args.feedback_viewers:
            return feedback_viewers(prog, args, report)
        if sim is None:
            return idle_with_sessions(prog, args, report)

        config = open_session(prog.port)
        control = connect(prog.port, config, "/connection/control", SERVO)
        feedback = connect(prog.port, config, "/connection/feedback", SERVO)
        registered(control, feedback)
        report["latency_0_viewers"] = added(latency(sim, control, feedback, args.samples, args.gap),
                                            args.pacing_us, args.bus_us)
        print("control -> PCA9685 frame, no viewer:", report["latency_0_viewers"], flush=True)

        viewers = Viewers(prog.port, args.viewers, "feedback")
        registered(control, feedback)
        drain(feedback, 1)
        report[f"latency_{args.viewers}_viewers"] = added(
            latency(sim, control, feedback, args.samples, args.gap), args.pacing_us, args.bus_us)
        report[f"latency_{args.viewers}_viewers"]["viewer_records"] = viewers.close()
        print(f"control -> PCA9685 frame, {args.viewers} viewers:", report[f"latency_{args.viewers}_viewers"],
              flush=True)
        control.close()
        feedback.close()

        return idle_with_sessions(prog, args, report)
    finally:
        prog.stop()
        if args.keep_run_dir:
            print("run folder kept:", prog.dir, flush=True)
        else:
            prog.cleanup()
        if sim:
            sim.close()
        report["load_at_end"] = [round(x, 2) for x in os.getloadavg()]
        print(json.dumps(report))


if __name__ == "__main__":
    sys.exit(main())
