"""Device safety of the real main program and the real plugin on the
simulated I2C bus (sim_i2c_host: a CH341 with the PCA9685 and the INA219),
judged by the PCA9685's register bytes:

- every way the program is told to end (SIGTERM, SIGINT, SIGQUIT, SIGHUP,
  SIGTERM to its whole process group, SIGTERM to it and its plugin at once
  as a service manager stops a service) ends with status 0 and all 16
  outputs off, whether the arm stands or a demo moves it;
- a second start on the port of a running program ends with status 1 before
  it touches the running arm's outputs;
- the over-current stop switches every servo off and keeps them off, and the
  block in force, while the over-current goes on; commands run again once it
  has fallen and the block has lifted;
- a plugin killed under the running program is started again, the sessions
  hear of it, the arm is restored, and no route reports success meanwhile;
- an adapter unplugged while the program stands idle is noticed (the checks
  between changes are answered without asking the plugin), and plugged in
  again it drives the arm once more.

GRC_SAFETY_RUNS (default 2) sets how many runs each way of ending gets."""

import argparse
import json
import os
import random
import signal
import sys
import threading
import time
import unittest


HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from process_fixture import MainProgram, WebSession, request  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support", "py"))
from line_host import LineHost  # noqa: E402

ARGS = None
WAIT = 60  # seconds: a guard against a hung peer, not a measurement
RUNS = int(os.environ.get("GRC_SAFETY_RUNS", "2"))
FULL = 0x1000  # the full-on / full-off bit of a channel's ON_H / OFF_H
SERVOS = [0, 1, 2, 3]  # body, boom, stick, claw
HARDWARE = {"Settings": {"DeviceType": "hardware"}}


def driven(pca):
    """The PCA9685 channels whose registers make pulses."""
    out = []
    for n, ch in enumerate(pca["channels"]):
        on, off = ch["on"], ch["off"]
        if off & FULL:
            continue
        if on & FULL or (on & 0xFFF) != (off & 0xFFF):
            out.append(n)
    return out


def amps(a):
    """The INA219 shunt register for a current of `a` amperes (0.1 ohm shunt,
    10 uV a count)."""
    return int(round(a * 0.1 / 0.00001))


class SimHost(LineHost):
    def __init__(self):
        super().__init__([ARGS.sim_host, "--bus", "ch341:1", "--chips", "pca9685@0x40,ina219@0x41",
                          "--set", "0x41:2=%d" % ((5000 // 4) << 3), "--set", "0x41:1=%d" % amps(0.5)], WAIT)
        self.lock = threading.Lock()

    def pca(self):
        with self.lock:
            return self.chip(0x40)

    def wait_pca(self, pred, what):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            pca = self.pca()
            if pred(pca):
                return pca
            time.sleep(0.02)
        raise AssertionError("the PCA9685 never showed %s: driven %s" % (what, driven(self.pca())))


def start(sim, settings=None, new_session=False):
    prog = MainProgram(ARGS.exe, ARGS.source, settings={**HARDWARE, **(settings or {})})
    prog.start(env=sim.env, new_session=new_session)
    return prog


def wait_serving(prog):
    """The port may be bound before the device side is up; a route answers
    only once the program serves."""
    if not prog.wait_ready(WAIT):
        raise AssertionError("not serving: %r" % (prog.stop(),))
    st, _, body = request(prog.port, "GET", "/blockly/models", timeout=WAIT)
    if st != 200:
        raise AssertionError("/blockly/models: %d %r" % (st, body))


def arm_at_start(test, settings=None):
    """A program on a bus of its own, serving, with every servo at its start
    pose; both are closed when `test` ends. Returns (bus, program, the PCA9685
    at the start pose)."""
    sim = SimHost()
    test.addCleanup(sim.close)
    prog = start(sim, settings=settings)
    test.addCleanup(prog.cleanup)
    wait_serving(prog)
    return sim, prog, sim.wait_pca(lambda p: set(SERVOS) <= set(driven(p)), "the servos at their start")


def ended(prog):
    """The program's status once it has ended by itself (bounded)."""
    prog.proc.communicate(timeout=WAIT)
    return prog.proc.returncode


class TerminationSwitchesEveryOutputOff(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = SimHost()

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def one_run(self, signo, group, moving, with_plugin=False):
        prog = start(self.sim, new_session=group)
        demo = None
        try:
            wait_serving(prog)
            start_pca = self.sim.wait_pca(lambda p: set(SERVOS) <= set(driven(p)), "the servos at their start")
            if moving:
                # A demo moves the arm through the plugin's own timed turns.
                def play():
                    try:
                        request(prog.port, "GET", "/vexo/demo_cycle", timeout=WAIT)
                    except Exception:  # the program ends under it
                        pass
                demo = threading.Thread(target=play)
                demo.start()
                self.sim.wait_pca(lambda p: p["channels"][3] != start_pca["channels"][3], "the claw moving")
                time.sleep(random.uniform(0, 0.3))
            if group:
                os.killpg(prog.proc.pid, signo)
            elif with_plugin:
                for pid in [prog.proc.pid] + plugin_pids(prog):
                    os.kill(pid, signo)
            else:
                prog.proc.send_signal(signo)
            self.assertEqual(ended(prog), 0)
            self.assertEqual(driven(self.sim.pca()), [], "outputs left driven")
        finally:
            prog.cleanup()
            if demo:
                demo.join(WAIT)

    def repeat(self, signo, group=False, with_plugin=False):
        for run in range(RUNS):
            with self.subTest(run=run):
                self.one_run(signo, group, moving=run % 2 == 1, with_plugin=with_plugin)

    def test_sigterm(self):
        self.repeat(signal.SIGTERM)

    def test_sigint(self):
        self.repeat(signal.SIGINT)

    def test_sigquit(self):
        self.repeat(signal.SIGQUIT)

    def test_sighup(self):
        self.repeat(signal.SIGHUP)

    def test_sigterm_to_the_process_group(self):
        self.repeat(signal.SIGTERM, group=True)

    def test_sigterm_to_the_program_and_its_plugin_at_once(self):
        # A service manager stopping the service signals every process in it.
        self.repeat(signal.SIGTERM, with_plugin=True)


class SecondStartLeavesTheRunningArmAlone(unittest.TestCase):
    def test_second_start_on_the_same_port(self):
        sim, first, at_start = arm_at_start(self)
        # The running arm holds a pose of its own, away from the start.
        s = WebSession(first.port, WAIT)
        self.addCleanup(s.close)
        control = s.open("/connection/control", "claw")
        for _ in range(5):
            control.send(event("MIN_STEP", 0))
        before = sim.wait_pca(lambda p: p["channels"][3] != at_start["channels"][3] and 3 in driven(p),
                              "the claw away from its start")
        time.sleep(0.5)  # the steps sent have all been made
        before = sim.pca()
        sim.ask("clear")
        second = start(sim, settings={"Settings": {"DeviceType": "hardware", "Port": first.port}})
        self.addCleanup(second.cleanup)
        self.assertEqual(ended(second), 1)
        self.assertIn("Не удалось запустить сервер", second.log_text())
        # The running program's LED (outputs 13-15, registers 0x3A-0x45) may
        # still change colour after the session's steps; anything else written
        # to the chip meanwhile came from the second start.
        writes = [f["bytes"] for f in sim.ask("frames")["frames"]
                  if f["address"] == 0x40 and f["direction"] == "w" and not 0x3A <= f["bytes"][0] <= 0x45]
        self.assertEqual(writes, [], "the second start wrote to the running arm's PCA9685")
        self.assertEqual(sim.pca()["channels"][:13], before["channels"][:13], "the second start moved the running arm")
        first.proc.send_signal(signal.SIGTERM)
        self.assertEqual(ended(first), 0)
        self.assertEqual(driven(sim.pca()), [])


def event(kind, direction=0, speed=100):
    return json.dumps({"event_type": kind, "direction": direction, "speed_percent": speed})


class SystemEvents:
    """The system feedback socket read on a thread of its own."""

    def __init__(self, ws):
        self.ws = ws
        self.events = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while True:
            try:
                frame = json.loads(self.ws.recv())
            except Exception:
                return
            with self.lock:
                self.events.append(frame.get("event", ""))

    def count(self, name):
        with self.lock:
            return self.events.count(name)

    def wait(self, name, n=1):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if self.count(name) >= n:
                return
            time.sleep(0.05)
        with self.lock:
            raise AssertionError("no %d x %s on the system socket: %s" % (n, name, self.events[-20:]))


class OverCurrentStopHolds(unittest.TestCase):
    COUNTDOWN, NORMALIZE = 1, 2

    def test_servos_stay_off_while_the_over_current_goes_on(self):
        sim, prog, _ = arm_at_start(self, settings={"GTDeviceConfig.Sensor": {
            "PossibleCurrent": 2.8, "TimerServodriveEmergencyShutdown": self.COUNTDOWN,
            "TimerNormalizeServodrive": self.NORMALIZE}})
        s = WebSession(prog.port, WAIT)
        self.addCleanup(s.close)
        system = SystemEvents(s.open("/connection/systemfeedback"))
        control = s.open("/connection/control", "claw")

        sim.ask("set 0x41:1=%d" % amps(3.0))
        system.wait("SERVODRIVE_EMERGENCY_SHUTDOWN")
        # Switched off, not held: the outputs go to 0 and stay there.
        sim.wait_pca(lambda p: not set(SERVOS) & set(driven(p)), "every servo off")
        stops = system.count("SERVODRIVE_EMERGENCY_SHUTDOWN")
        # The over-current goes on well past the block's length; the servos
        # stay off, a command moves nothing, and the sessions hear it holds.
        deadline = time.monotonic() + self.COUNTDOWN + self.NORMALIZE + 2
        while time.monotonic() < deadline:
            control.send(event("ROTATE", 0))
            on = set(SERVOS) & set(driven(sim.pca()))
            self.assertEqual(on, set(), "a servo powered during the over-current")
            time.sleep(0.1)
        self.assertGreater(system.count("SERVODRIVE_EMERGENCY_SHUTDOWN"), stops)
        self.assertEqual(system.count("CURRENT_TIMER_START"), 1)
        control.send(event("STOP", 0))

        # The current falls: once the block lifts, commands move the arm again.
        sim.ask("set 0x41:1=%d" % amps(1.0))
        system.wait("CURRENT_TIMER_RESET", 2)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and 3 not in driven(sim.pca()):
            control.send(event("MIN_STEP", 0))
            time.sleep(0.2)
        self.assertIn(3, driven(sim.pca()), "the claw never moved again")


def plugin_pids(prog):
    """The program's live children (the plugin)."""
    pids = []
    for task in os.listdir("/proc/%d/task" % prog.proc.pid):
        try:
            with open("/proc/%d/task/%s/children" % (prog.proc.pid, task)) as f:
                pids += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return pids


class PluginCrashIsRecovered(unittest.TestCase):
    def test_killed_plugin_is_started_again_and_the_arm_restored(self):
        sim, prog, held = arm_at_start(self)
        s = WebSession(prog.port, WAIT)
        self.addCleanup(s.close)
        system = s.open("/connection/systemfeedback")
        [plugin] = plugin_pids(prog)
        os.kill(plugin, signal.SIGKILL)

        # No route reports success unless its moves happened: once one does,
        # the restarted plugin drives the arm at its start again.
        deadline = time.monotonic() + WAIT
        while True:
            self.assertLess(time.monotonic(), deadline, "the arm never came back")
            st, _, body = request(prog.port, "GET", "/vexo/start_position", timeout=WAIT)
            if json.loads(body)["status"] == 1:
                break
            time.sleep(0.2)
        self.assertEqual([c for c in sim.pca()["channels"][:4]], held["channels"][:4])
        self.assertNotIn(plugin, plugin_pids(prog))
        self.assertEqual(len(plugin_pids(prog)), 1)

        frame = {}
        while "плагин SDK" not in frame.get("error", {}).get("text", ""):
            frame = json.loads(system.recv())
        log = prog.log_text()
        self.assertIn("Плагин SDK завершил работу, запущен заново", log)
        # A failing check is logged once per run of failures, not ten times a second.
        self.assertLessEqual(log.count("Проверка подключения не удалась"), 4)
        prog.proc.send_signal(signal.SIGTERM)
        self.assertEqual(ended(prog), 0)
        self.assertEqual(driven(sim.pca()), [])


class AdapterUnplugIsNoticed(unittest.TestCase):
    def test_unplug_and_plug_while_idle(self):
        sim, prog, _ = arm_at_start(self)
        s = WebSession(prog.port, WAIT)
        self.addCleanup(s.close)
        system = SystemEvents(s.open("/connection/systemfeedback"))
        control = s.open("/connection/control", "claw")
        for n in (1, 2):
            # Idle long enough for the checks to be answered from the watch.
            time.sleep(2.5)
            sim.ask("unplug 1")
            system.wait("DEVICE_DISCONNECT", n)
            sim.ask("plug 1")
            system.wait("DEVICE_CONNECT", n)
        # The servos made their components anew on the adapter that came back.
        before = sim.pca()["channels"][3]
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and sim.pca()["channels"][3] == before:
            control.send(event("MIN_STEP", 0))
            time.sleep(0.2)
        self.assertNotEqual(sim.pca()["channels"][3], before, "the claw never moved after the adapter came back")
        prog.proc.send_signal(signal.SIGTERM)
        self.assertEqual(ended(prog), 0)
        self.assertEqual(driven(sim.pca()), [])


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--sim-host", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
