#!/usr/bin/python3
"""The SDK client's launcher end to end: a host process (grc_sdk_client_test_host,
which blocks the termination signals, makes the client and obeys commands)
started against a grpcio fake plugin that logs every call it gets, and against
the real qxsdk.bin under simulated I2C hardware.

Run with Debian's /usr/bin/python3 (python3-grpcio):
  client_host_test.py --host HOST --fake-plugin fake_plugin.py --sim-host sim_i2c_host
                      --python-dir DIR --handshake handshake.h
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir, "tests", "support", "py"))
import plugin_peer  # noqa: E402

ARGS = None
WAIT = 60  # seconds: a guard against a hung peer, not a measurement

CH341 = ("QX_SDK_CreateModelComponent", {"group": "connector", "device": "i2c", "model": "ch341"})
PCA9685 = ("QX_SDK_CreateModelComponent", {"group": "connector", "device": "pwm", "model": "pca9685"})
CP2112 = ("QX_SDK_CreateModelComponent", {"group": "connector", "device": "i2c", "model": "cp2112"})


def link(pwm, controller):
    return ("QX_SDK_LinkPWMToController", {"pwmDescriptor": pwm, "controllerDescriptor": controller, "addr": 0x40})


def reset_all(pwm):
    return ("QX_SDK_Sigmod_PWM_ResetAll", {"descriptor": pwm})


# What the plugin runs is stopped first (every component destroyed, the
# registry made anew), so no motion drives an output after the switch-off.
STOP_ACTIONS = [("QX_SDK_DestroySDK", {"isForce": True}), ("QX_SDK_InitSDK", {"logLevel": 1})]
# The fake hands out 0, 1, 2 in order, so the switch-off of a fresh plugin is:
SWITCH_OFF = STOP_ACTIONS + [CH341, PCA9685, link(1, 0), reset_all(1)]
SWITCH_OFF_VIA_CP2112 = STOP_ACTIONS + [CH341, PCA9685, link(1, 0), CP2112, link(1, 2), reset_all(1)]


def read_line(stream, timeout=WAIT):
    return plugin_peer.read_line(stream, timeout)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def wait_until(predicate, what):
    deadline = time.monotonic() + WAIT
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Host:
    """The host process, reading its answers line by line."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        line = read_line(self.proc.stdout)
        if line is None or not line.startswith("ready "):
            self.close()
            raise AssertionError("the host did not start: %r, stderr %r" % (line, self.proc.stderr.read()))
        self.plugin_pid = int(line.split()[1])

    def ask(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()
        answer = read_line(self.proc.stdout)
        if answer is None:
            raise AssertionError("no answer to %r" % command)
        return answer

    def signal(self, signo):
        self.proc.send_signal(signo)

    def wait(self):
        return self.proc.wait(timeout=WAIT)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for s in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            s.close()


class WithFakePlugin(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sdk_client_host_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.plugin_dir = os.path.join(self.dir, "bin")
        self.log_dir = os.path.join(self.dir, "log")
        os.mkdir(self.plugin_dir)
        os.mkdir(self.log_dir)
        script = os.path.join(self.plugin_dir, "qxsdk.bin")
        with open(script, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nexec /usr/bin/python3 '%s' --python-dir '%s' --handshake '%s'\n"
                    % (ARGS.fake_plugin, ARGS.python_dir, ARGS.handshake))
        os.chmod(script, 0o755)

    def start(self, **fake_env):
        env = dict(os.environ)
        env["FAKE_PLUGIN_LOG"] = self.log_dir
        env.update(fake_env)
        host = Host([ARGS.host, "--plugin-dir", self.plugin_dir], env)
        self.addCleanup(host.close)
        return host

    def calls(self, plugin_pid):
        path = os.path.join(self.log_dir, "calls-%d.jsonl" % plugin_pid)
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [(c["method"], c["request"]) for c in map(json.loads, f)]

    def test_termination_signal_switches_off_and_exits_0(self):
        for signo in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal=signo.name):
                host = self.start()
                host.signal(signo)
                self.assertEqual(host.wait(), 0)
                self.assertEqual(self.calls(host.plugin_pid), SWITCH_OFF)
                self.assertFalse(alive(host.plugin_pid), "the plugin outlived its host")

    def test_cp2112_when_the_ch341_link_fails(self):
        host = self.start(FAKE_PLUGIN_FAIL_LINK_MODEL="ch341")
        host.signal(signal.SIGTERM)
        self.assertEqual(host.wait(), 0)
        self.assertEqual(self.calls(host.plugin_pid), SWITCH_OFF_VIA_CP2112)

    def test_stop_switches_off_and_the_process_goes_on(self):
        host = self.start()
        self.assertEqual(host.ask("stop"), "stopped")
        wait_until(lambda: not alive(host.plugin_pid), "the plugin to be killed")
        self.assertEqual(self.calls(host.plugin_pid), SWITCH_OFF)
        self.assertEqual(host.ask("ping"), "pong")
        # The watcher acted once and is gone.
        self.assertEqual(host.ask("stop"), "not taken")
        host.proc.stdin.write(b"exit\n")
        host.proc.stdin.flush()
        self.assertEqual(host.wait(), 3)

    def test_after_a_reset_only_the_new_clients_watcher_acts(self):
        host = self.start()
        first = host.plugin_pid
        self.assertEqual(host.ask("reset"), "reset")
        self.assertFalse(alive(first))
        second = int(host.ask("client"))
        self.assertNotEqual(second, first)
        host.signal(signal.SIGTERM)
        self.assertEqual(host.wait(), 0)
        self.assertEqual(self.calls(first), [])
        self.assertEqual(self.calls(second), SWITCH_OFF)
        self.assertFalse(alive(second))

    def test_a_hung_plugin_does_not_keep_the_process(self):
        host = self.start(FAKE_PLUGIN_HANG="QX_SDK_CreateModelComponent")
        host.signal(signal.SIGTERM)
        # Each rpc of the switch-off gives up after its deadline; the unreachable
        # link is no failed link, so no CP2112 is tried.
        self.assertEqual(host.wait(), 0)
        self.assertEqual(self.calls(host.plugin_pid), STOP_ACTIONS + [CH341, PCA9685, link(0, 0), reset_all(0)])
        self.assertFalse(alive(host.plugin_pid))

    def test_missing_plugin_exits_1_saying_why(self):
        empty = os.path.join(self.dir, "empty")
        os.mkdir(empty)
        proc = subprocess.run([ARGS.host, "--plugin-dir", empty], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=WAIT)
        self.assertEqual((proc.returncode, proc.stdout), (1, b""))
        # The terminal hears the reason, as one line.
        self.assertRegex(proc.stderr.decode(), r"(?s)^Error: .*qxsdk\.bin.*\n$")

    def test_plugin_that_fails_the_handshake_exits_1_saying_why(self):
        script = os.path.join(self.plugin_dir, "qxsdk.bin")
        with open(script, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\necho 'not a plugin'\necho oops >&2\nexit 1\n")
        proc = subprocess.run([ARGS.host, "--plugin-dir", self.plugin_dir], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=WAIT)
        self.assertEqual((proc.returncode, proc.stdout), (1, b""))
        self.assertRegex(proc.stderr.decode(), r"(?s)^Error: .*\n$")


class WithRealPlugin(unittest.TestCase):
    """qxsdk.bin (beside the host) under simulated hardware."""

    def run_host(self, bus, commands, sets=()):
        state_file = os.path.join(self.dir, "state.json")
        argv = [ARGS.sim_host, "--bus", bus, "--chips", "pca9685@0x40"]
        for s in sets:
            argv += ["--set", s]
        argv += ["--state-out", state_file, "--", ARGS.host]
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        host = Host(argv, env)
        self.addCleanup(host.close)
        for command, answer in commands:
            self.assertEqual(host.ask(command), answer)
        host.signal(signal.SIGTERM)  # passed on to the host
        self.assertEqual(host.wait(), 0)
        with open(state_file, encoding="utf-8") as f:
            chip = json.load(f)["buses"][0]["chips"][0]
        return chip

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sdk_client_sim_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_sigterm_switches_every_output_off(self):
        chip = self.run_host("ch341:1", [("pwm 3 300", "ok"), ("pwm 7 1000", "ok")])
        self.assertEqual(chip["channels"][3]["off"], 0)
        self.assertEqual(chip["channels"][7]["off"], 0)
        self.assertTrue(all(c["off"] == 0 for c in chip["channels"]), chip["channels"])

    def test_sigterm_switches_off_through_a_cp2112(self):
        # Channel 3 left on from before (LED3_OFF = 300); no CH341 on this machine.
        chip = self.run_host("cp2112:1", [], sets=("0x40:0x14=44", "0x40:0x15=1"))
        self.assertTrue(all(c["off"] == 0 for c in chip["channels"]), chip["channels"])

    def test_model_list(self):
        host = Host([ARGS.host], dict(os.environ))
        self.addCleanup(host.close)
        answer = json.loads(host.ask("models"))
        self.assertEqual(answer["error"], "")
        self.assertEqual([m.split(" ")[0] for m in answer["models"]],
                         ["i2c_adapter", "pwm", "servodrive", "servodrive_rotate", "voltage_sensor", "led"])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--fake-plugin", required=True)
    parser.add_argument("--sim-host", required=True)
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--handshake", required=True)
    ARGS, rest = parser.parse_known_args()
    for name in ("host", "fake_plugin", "sim_host", "python_dir", "handshake"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
