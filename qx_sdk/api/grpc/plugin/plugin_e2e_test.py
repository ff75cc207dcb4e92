#!/usr/bin/python3
"""The real qxsdk.bin under simulated I2C hardware, called by an independent
host: Python's grpcio starts the plugin with the handshake cookie inside the
sim_i2c_host testbed (a CH341 adapter with a PCA9685 at 0x40, an INA219 at
0x41 and a PCF8574 at 0x27), reads its announcement, connects to its socket
and calls rpcs end to end; the chips' registers and the bus's frame log show
what reached the hardware.

Run with Debian's /usr/bin/python3 (python3-grpcio):
  plugin_e2e_test.py --plugin qxsdk.bin --sim-host sim_i2c_host --python-dir DIR --handshake handshake.h
"""

import argparse
import fcntl
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir, os.pardir, "tests", "support", "py"))
from plugin_peer import read_handshake, read_line  # noqa: E402
from line_host import LineHost  # noqa: E402

ARGS = None
grpc = pb = pbg = None
WAIT = 30  # seconds: a guard against a hung peer, not a measurement
# How long a plugin told to stop may take to end: its own bound is 5 s; the
# rest is slack for a loaded machine.
END_BOUND = 20
NOTICE = ("This binary is a plugin. These are not meant to be executed directly.\n"
          "Please execute the program that consumes these plugins, which will\n"
          "load any plugins automatically\n")
PCA9685, INA219, PCF8574 = 0x40, 0x41, 0x27
LED0_ON_L = 0x06


def lines_of(stream, sink):
    """Puts every line of a byte stream into `sink`, then None at its end."""
    for line in iter(stream.readline, b""):
        sink.put(line.decode(errors="replace").rstrip("\n"))
    sink.put(None)


def drain(q):
    """The lines up to the end marker, waiting for the writer to finish."""
    out = []
    while True:
        line = q.get(timeout=WAIT)
        if line is None:
            return out
        out.append(line)


class SimHost(LineHost):
    """sim_i2c_host: a CH341 on bus 1 with the PCA9685, INA219 and PCF8574."""

    def __init__(self):
        # 5.0 V on the bus: bus voltage register, 4 mV per count from bit 3.
        super().__init__([ARGS.sim_host, "--bus", "ch341:1", "--chips", "pca9685@0x40,ina219@0x41,pcf8574@0x27",
                          "--set", "0x41:2=%d" % ((5000 // 4) << 3)], WAIT)


class Plugin:
    """One qxsdk.bin started the way the main program starts it: the cookie in
    its environment, standard input a pipe kept open, output drained."""

    def __init__(self, sim_env, cwd):
        version, key, value = read_handshake(ARGS.handshake)
        env = dict(os.environ)
        env.update(sim_env)
        env[key] = value
        self.proc = subprocess.Popen([ARGS.plugin], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, cwd=cwd)
        self.out, self.err = queue.Queue(), queue.Queue()
        threading.Thread(target=lines_of, args=(self.proc.stdout, self.out), daemon=True).start()
        threading.Thread(target=lines_of, args=(self.proc.stderr, self.err), daemon=True).start()
        self.channel = None
        try:
            self.connect(version)
        except Exception:
            self.stop()
            raise

    def connect(self, version):
        line = self.out.get(timeout=WAIT)
        if line is None:
            raise RuntimeError("the plugin ended before announcing itself: %s" % "\n".join(drain(self.err)))
        core, app, network, self.address, protocol = line.split("|")
        if (core, app, network, protocol) != ("1", str(version), "unix", "grpc"):
            raise RuntimeError("unexpected announcement %r" % line)
        self.channel = grpc.insecure_channel("unix:" + self.address)
        grpc.channel_ready_future(self.channel).result(timeout=WAIT)
        self.stub = pbg.VexoSdkStub(self.channel)

    def call(self, rpc, **fields):
        method = pb.DESCRIPTOR.services_by_name["VexoSdk"].methods_by_name[rpc]
        request = getattr(pb, method.input_type.name)(**fields)
        return getattr(self.stub, rpc)(request, timeout=WAIT)

    def shutdown(self):
        """Closes standard input, as a host does, and gives the exit status
        and what the plugin wrote to standard output after its announcement."""
        self.channel.close()
        self.proc.stdin.close()
        status = self.proc.wait(timeout=WAIT)
        return status, drain(self.out)

    def stop(self):
        """Ends the plugin if it still runs: asked first, so that it removes
        its socket, killed when it does not go."""
        if self.channel is not None:
            self.channel.close()
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for s in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if not s.closed:
                s.close()


class PluginUnderSimulation(unittest.TestCase):
    """One plugin process for the whole class: the SDK's state (descriptors,
    the PCA9685 programmed once) carries from test to test in order."""

    @classmethod
    def setUpClass(cls):
        cls.cwd = tempfile.mkdtemp(prefix="qxsdk_e2e_")  # the SDK's panic log would go here
        try:
            cls.sim = SimHost()
            try:
                cls.plugin = Plugin(cls.sim.env, cls.cwd)
            except Exception:
                cls.sim.close()
                raise
        except Exception:
            # tearDownClass does not run after a failed setUpClass.
            shutil.rmtree(cls.cwd, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.plugin.stop()  # before the testbed: a client left behind would block
        cls.sim.close()
        shutil.rmtree(cls.cwd, ignore_errors=True)

    voltage_calls = 0  # each one adds a line "SKD: result" to the plugin's output

    counter_lock = threading.Lock()

    def call(self, rpc, **fields):
        if rpc == "QX_SDK_Sensor_VoltageSensor_Voltage":
            with self.counter_lock:
                type(self).voltage_calls += 1
        return self.plugin.call(rpc, **fields)

    def call_ok(self, rpc, **fields):
        reply = self.call(rpc, **fields)
        self.assertEqual((reply.errorCode, reply.errorText), (0, ""), rpc)
        return reply

    def build(self):
        """The arm's I2C side: a CH341 adapter and the PCA9685 linked at 0x40."""
        if not hasattr(type(self), "adapter"):
            self.call_ok("QX_SDK_InitSDK", logLevel=1)
            cls = type(self)
            cls.adapter = self.call_ok("QX_SDK_CreateModelComponent", group="connector",
                                       device="i2c_adapter", model="ch341").descriptor
            # The builder path for the PWM modulator: group, then device, then model.
            pwm = self.call_ok("QX_SDK_CreateBasic").descriptor
            self.assertEqual(self.call_ok("QX_SDK_Connector_Extend", basic=pwm).desrciptor, pwm)
            self.assertEqual(self.call_ok("QX_SDK_Sigmod_PWM_Extend", con=pwm).descriptor, pwm)
            self.assertEqual(self.call_ok("QX_SDK_Sigmod_PWM_ExtendToModel", baseDescriptor=pwm,
                                          modelName="pca9685").descriptor, pwm)
            self.call_ok("QX_SDK_LinkPWMToController", pwmDescriptor=pwm,
                         controllerDescriptor=cls.adapter, addr=PCA9685)
            cls.pwm = pwm
        return self.adapter, self.pwm

    def test_1_model_list(self):
        reply = self.call_ok("QX_SDK_Device_ModelList", deviceType="servodrive")
        self.assertEqual(len(reply.modelList.split(",")), 7)
        self.assertIn("mg90s", reply.modelList.split(","))
        reply = self.plugin.call("QX_SDK_Device_ModelList", deviceType="x")
        self.assertEqual((reply.errorCode, reply.errorText, reply.modelList), (140001, "Invalid device type", ""))

    def test_2_duty_cycle_reaches_the_chip(self):
        _, pwm = self.build()
        chip = self.sim.chip(PCA9685)
        self.assertEqual(chip["mode1"] & 0x10, 0, "the chip was left asleep")
        self.sim.ask("clear")
        self.call_ok("QX_SDK_Sigmod_PWM_SetPortDutyCycle", descriptor=pwm, port=3, on=0, off=300)
        self.assertEqual(self.sim.chip(PCA9685)["channels"][3], {"on": 0, "off": 300})
        writes = [f["bytes"] for f in self.sim.ask("frames")["frames"]
                  if f["address"] == PCA9685 and f["direction"] == "w"]
        self.assertIn([LED0_ON_L + 4 * 3, 0, 0, 300 & 0xFF, 300 >> 8], writes)
        reply = self.call_ok("QX_SDK_Sigmod_PWM_GetPortDutyCycle", descriptor=pwm, port=3)
        self.assertEqual((reply.on, reply.off), (0, 300))

    def test_3_servo_turn(self):
        _, pwm = self.build()
        servo = self.call_ok("QX_SDK_CreateModelComponent", group="executor", device="servodrive",
                             model="mg90s").descriptor
        self.call_ok("QX_SDK_LinkServodriveToController", servodriveDescriptor=servo, pwmDescriptor=pwm, port=0)
        self.sim.ask("clear")
        self.call_ok("QX_SDK_Exec_ServoDrive_Turn", descriptor=servo, angle=30, speed=300, **{"async": False})
        self.assertEqual(self.call_ok("QX_SDK_Exec_ServoDrive_GetCurrentAngle", desrciptor=servo).angle, 30)
        self.assertEqual(self.call_ok("QX_SDK_Exec_ServoDrive_GetState", desrciptor=servo).state, 0)
        # The last write to channel 0 is the pulse of the servo's new angle.
        pulse = self.call_ok("QX_SDK_Exec_ServoDrive_ConvertAngleToPulse", descriptor=servo, angle=30).pulse
        freq = self.call_ok("QX_SDK_Sigmod_PWM_GetFreq", descriptor=pwm).freq
        resolution = self.call_ok("QX_SDK_Sigmod_PWM_GetResolution", descriptor=pwm).resolution
        off = self.sim.chip(PCA9685)["channels"][0]["off"]
        self.assertAlmostEqual(off, pulse * resolution * freq / 1e6, delta=1.5)
        writes = [f["bytes"] for f in self.sim.ask("frames")["frames"]
                  if f["address"] == PCA9685 and f["direction"] == "w"]
        self.assertGreater(len(writes), 1, "a turn at a finite speed moves in steps")
        self.assertEqual(writes[-1], [LED0_ON_L, 0, 0, off & 0xFF, off >> 8])

    def test_4_set_port_freq(self):
        # The PCA9685 has one frequency for all channels: the operation refuses
        # any port and changes nothing on the chip.
        _, pwm = self.build()
        before = self.sim.chip(PCA9685)
        self.sim.ask("clear")
        reply = self.plugin.call("QX_SDK_Sigmod_PWM_SetPortFreq", descriptor=pwm, port=3, freq=50)
        self.assertEqual((reply.errorCode, reply.errorText),
                         (212015, "Frequency setting for a specific port is not supported on this device"))
        self.assertEqual(self.sim.ask("frames")["frames"], [])
        self.assertEqual(self.sim.chip(PCA9685)["prescale"], before["prescale"])
        self.assertEqual(self.call_ok("QX_SDK_Sigmod_PWM_GetFreq", descriptor=pwm).freq, 64)

    def test_5_read_bytes(self):
        adapter, _ = self.build()
        self.call_ok("QX_SDK_Connector_I2C_Open", descriptor=adapter, addr=PCF8574)
        # The expander reads its pin levels: all pulled up.
        reply = self.call_ok("QX_SDK_Connector_I2C_ReadBytes", descriptor=adapter, addr=PCF8574, readBytesLen=4)
        self.assertEqual(reply.buf, b"\xff" * 4)
        # Failures still carry the whole buffer: an address never opened, and
        # a chip that stops answering.
        reply = self.plugin.call("QX_SDK_Connector_I2C_ReadBytes", descriptor=adapter, addr=0x55, readBytesLen=4)
        self.assertEqual(reply.errorCode, 211009)
        self.assertEqual(reply.buf, b"\x00" * 4)
        self.sim.ask("fail 0x27=5")
        try:
            reply = self.plugin.call("QX_SDK_Connector_I2C_ReadBytes", descriptor=adapter, addr=PCF8574,
                                     readBytesLen=4)
        finally:
            self.sim.ask("fail 0x27=0")
        self.assertNotEqual(reply.errorCode, 0)
        self.assertEqual(len(reply.buf), 4)
        reply = self.plugin.call("QX_SDK_Connector_I2C_ReadBytes", descriptor=adapter, addr=PCF8574, readBytesLen=0)
        self.assertEqual(reply.buf, b"")
        # No valid length: refused before anything is read, the plugin serves on.
        for bad in (-1, 1 << 40):
            reply = self.plugin.call("QX_SDK_Connector_I2C_ReadBytes", descriptor=adapter, addr=PCF8574,
                                     readBytesLen=bad)
            self.assertEqual((reply.errorCode, reply.buf), (1, b""), bad)
        self.call_ok("QX_SDK_Connector_I2C_Close", descriptor=adapter, addr=PCF8574)

    def test_6_voltage_prints_and_sense_does_not(self):
        adapter, _ = self.build()
        sensor = self.call_ok("QX_SDK_CreateModelComponent", group="sensor", device="voltage_sensor",
                              model="ina219").descriptor
        # Before the link the reading fails; the line is written all the same.
        self.assertNotEqual(self.call("QX_SDK_Sensor_VoltageSensor_Voltage", desrciptor=sensor).errorCode, 0)
        self.call_ok("QX_SDK_LinkVoltageSensorToController", sensorDescriptor=sensor,
                     i2cAdapterDescriptor=adapter, addr=INA219)
        self.assertAlmostEqual(self.call_ok("QX_SDK_Sensor_VoltageSensor_Voltage", desrciptor=sensor).result,
                               5.0, places=3)
        sense = self.call_ok("QX_SDK_Sensor_VoltageSensor_Sense", desrciptor=sensor)
        self.assertAlmostEqual(sense.voltage, 5.0, places=3)
        for rpc in ("VoltageShunt", "Current", "Power"):
            self.call_ok("QX_SDK_Sensor_VoltageSensor_" + rpc, desrciptor=sensor)
        # Concurrent readings, each call on a task of its own in the plugin:
        # every one answers, and their lines do not run into each other.
        results = queue.Queue()

        def reader():
            for _ in range(10):
                results.put(self.call("QX_SDK_Sensor_VoltageSensor_Voltage", desrciptor=sensor))

        threads = [threading.Thread(target=reader) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=WAIT)
        self.assertEqual(results.qsize(), 60)
        while not results.empty():
            reply = results.get()
            self.assertEqual(reply.errorCode, 0, reply.errorText)
            self.assertAlmostEqual(reply.result, 5.0, places=3)

    def test_7_stdin_eof_ends_it(self):
        # Last: ends the class's plugin. Its standard output after the
        # announcement holds exactly one line per voltage reading.
        status, out = self.plugin.shutdown()
        self.assertEqual(status, 0)
        self.assertGreater(self.voltage_calls, 0)
        self.assertEqual(out, ["SKD: result"] * self.voltage_calls)


class PluginProcess(unittest.TestCase):
    def setUp(self):
        self.cwd = tempfile.mkdtemp(prefix="qxsdk_e2e_")
        self.addCleanup(shutil.rmtree, self.cwd, True)

    def test_sigint_leaves_it_serving(self):
        sim = SimHost()
        self.addCleanup(sim.close)
        plugin = Plugin(sim.env, self.cwd)
        self.addCleanup(plugin.stop)  # runs before sim.close
        plugin.proc.send_signal(signal.SIGINT)
        # A signal that ends a process does so before any of its threads runs
        # user code again, so answered calls (and a process still there after
        # them) mean it was ignored.
        for _ in range(2):
            reply = plugin.call("QX_SDK_Device_ModelList", deviceType="led")
            self.assertEqual((reply.errorCode, reply.modelList), (0, "ky016"))
        self.assertIsNone(plugin.proc.poll())
        status, _ = plugin.shutdown()
        self.assertEqual(status, 0)

    def test_without_cookie_only_the_notice(self):
        _, key, _ = read_handshake(ARGS.handshake)
        env = {k: v for k, v in os.environ.items() if k != key}
        proc = subprocess.run([ARGS.plugin], stdin=subprocess.DEVNULL, capture_output=True, env=env,
                              cwd=self.cwd, timeout=WAIT)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr.decode(), NOTICE)
        self.assertEqual(proc.stdout, b"")
        self.assertEqual(os.listdir(self.cwd), [])

    def test_wrong_cookie_only_the_notice(self):
        _, key, value = read_handshake(ARGS.handshake)
        env = dict(os.environ)
        env[key] = value + "x"
        proc = subprocess.run([ARGS.plugin], stdin=subprocess.DEVNULL, capture_output=True, env=env,
                              cwd=self.cwd, timeout=WAIT)
        self.assertEqual((proc.returncode, proc.stderr.decode()), (1, NOTICE))


class StoppablePlugin:
    """qxsdk.bin with its standard output on a pipe the test owns, so that the
    test decides whether anyone reads it."""

    def __init__(self, sim_env, cwd, read_stdout=True, pipe_size=None):
        version, key, value = read_handshake(ARGS.handshake)
        env = dict(os.environ)
        env.update(sim_env)
        env[key] = value
        self.out_r, out_w = os.pipe()
        if pipe_size:
            fcntl.fcntl(self.out_r, fcntl.F_SETPIPE_SZ, pipe_size)
        try:
            self.proc = subprocess.Popen([ARGS.plugin], stdin=subprocess.PIPE, stdout=out_w,
                                         stderr=subprocess.PIPE, env=env, cwd=cwd)
        finally:
            os.close(out_w)
        self.stdout = os.fdopen(self.out_r, "rb", buffering=0)
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()
        self.channel = None
        line = read_line(self.stdout, WAIT)
        if line is None:
            self.stop()
            raise RuntimeError("the plugin did not announce itself")
        core, app, network, self.address, protocol = line.split("|")
        if (core, app, network, protocol) != ("1", str(version), "unix", "grpc"):
            self.stop()
            raise RuntimeError("unexpected announcement %r" % line)
        if read_stdout:
            threading.Thread(target=self.stdout.read, daemon=True).start()
        self.channel = grpc.insecure_channel("unix:" + self.address)
        grpc.channel_ready_future(self.channel).result(timeout=WAIT)
        self.stub = pbg.VexoSdkStub(self.channel)

    def request(self, rpc, **fields):
        method = pb.DESCRIPTOR.services_by_name["VexoSdk"].methods_by_name[rpc]
        return getattr(pb, method.input_type.name)(**fields)

    def call_ok(self, rpc, **fields):
        reply = getattr(self.stub, rpc)(self.request(rpc, **fields), timeout=WAIT)
        if reply.errorCode != 0:
            raise RuntimeError("%s: %d %s" % (rpc, reply.errorCode, reply.errorText))
        return reply

    def start_call(self, rpc, **fields):
        """The call in flight (a grpc future), with no time-out of its own."""
        return getattr(self.stub, rpc).future(self.request(rpc, **fields))

    def ended_within(self, bound):
        """The exit status, or None when the plugin still runs after `bound` s."""
        try:
            return self.proc.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.channel is not None:
            self.channel.close()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for s in (self.proc.stdin, self.proc.stderr, self.stdout):
            if not s.closed:
                s.close()


class PluginEnds(unittest.TestCase):
    """The plugin ends, within a bound and with status 0, however serving ends
    and whatever its calls are doing: commands that run until stopped are
    stopped, output nobody reads is dropped, and the socket goes."""

    def setUp(self):
        self.cwd = tempfile.mkdtemp(prefix="qxsdk_e2e_")
        self.addCleanup(shutil.rmtree, self.cwd, True)
        self.sim = SimHost()
        self.addCleanup(self.sim.close)

    def start(self, **kw):
        plugin = StoppablePlugin(self.sim.env, self.cwd, **kw)
        self.addCleanup(plugin.stop)  # before the testbed goes
        return plugin

    def arm(self, plugin):
        """A KY-016 LED on channels 0 to 2 and an MG996R rotation servo on
        channel 3 of the PCA9685."""
        plugin.call_ok("QX_SDK_InitSDK", logLevel=1)
        adapter = plugin.call_ok("QX_SDK_CreateModelComponent", group="connector", device="i2c_adapter",
                                 model="ch341").descriptor
        pwm = plugin.call_ok("QX_SDK_CreateModelComponent", group="connector", device="pwm",
                             model="pca9685").descriptor
        plugin.call_ok("QX_SDK_LinkPWMToController", pwmDescriptor=pwm, controllerDescriptor=adapter, addr=PCA9685)
        led = plugin.call_ok("QX_SDK_CreateModelComponent", group="executor", device="led",
                             model="ky016").descriptor
        plugin.call_ok("QX_SDK_LinkLedToController", ledDescriptor=led, pwmDescriptor=pwm, rport=0, gport=1, bport=2)
        servo = plugin.call_ok("QX_SDK_CreateModelComponent", group="executor", device="servodrive_rotate",
                               model="mg996r").descriptor
        plugin.call_ok("QX_SDK_LinkRServodriveToController", servodriveDescriptor=servo, pwmDescriptor=pwm, port=3)
        return led, servo

    # Synchronous calls that return only when their command is stopped.
    BLOCKING = [
        ("led pulse held", "QX_SDK_Exec_RGB_LED_SinglePulse", "QX_SDK_Exec_RGB_LED_GetState",
         dict(r=255, g=0, b=0, duration=0)),
        ("led flashing", "QX_SDK_Exec_RGB_LED_FlashingWithFrequency", "QX_SDK_Exec_RGB_LED_GetState",
         dict(r=0, g=255, b=0, frequency=2, qty=0)),
        ("led flicker without steps", "QX_SDK_Exec_RGB_LED_Flicker", "QX_SDK_Exec_RGB_LED_GetState",
         dict(r=0, g=0, b=255, duration=1, qty=0)),
        ("rotation", "QX_SDK_Exec_RServoDrive_RotateByPulse", "QX_SDK_Exec_RServoDrive_GetState",
         dict(pulse=1700)),
    ]

    def block(self, plugin, devices, case):
        """Starts the case's synchronous call and waits (bounded) until its
        command runs."""
        _, rpc, state_rpc, fields = case
        descriptor = devices[1] if "RServo" in rpc else devices[0]
        pending = plugin.start_call(rpc, descriptor=descriptor, **dict(fields, **{"async": False}))
        deadline = time.monotonic() + WAIT
        while plugin.call_ok(state_rpc, descriptor=descriptor).state == 0:
            self.assertFalse(pending.done(), "the call returned: %r" % (pending.done() and pending.result(),))
            self.assertLess(time.monotonic(), deadline, "the command never started")
            time.sleep(0.01)
        return pending

    def assert_ended(self, plugin, how):
        status = plugin.ended_within(END_BOUND)
        self.assertIsNotNone(status, "still running %d s after %s" % (END_BOUND, how))
        self.assertEqual(status, 0, how)
        self.assertFalse(os.path.exists(os.path.dirname(plugin.address)), "socket directory left by " + how)

    def test_end_of_input_while_a_synchronous_command_runs(self):
        for case in self.BLOCKING:
            with self.subTest(case[0]):
                plugin = self.start()
                pending = self.block(plugin, self.arm(plugin), case)
                plugin.proc.stdin.close()  # as a host does, or as its death does
                self.assert_ended(plugin, "the end of input during " + case[0])
                pending.cancel()

    def test_stop_signals_while_a_synchronous_command_runs(self):
        for signo in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(signo).name):
                plugin = self.start()
                pending = self.block(plugin, self.arm(plugin), self.BLOCKING[0])
                plugin.proc.send_signal(signo)
                self.assert_ended(plugin, signal.Signals(signo).name)
                pending.cancel()

    def test_signal_while_idle(self):
        plugin = self.start()
        plugin.proc.send_signal(signal.SIGTERM)
        self.assert_ended(plugin, "SIGTERM while idle")

    def test_host_that_stops_reading_output(self):
        # A one-page pipe that nobody reads: a few hundred lines fill it.
        plugin = self.start(read_stdout=False, pipe_size=4096)
        plugin.call_ok("QX_SDK_InitSDK", logLevel=1)
        # Unlinked, the reading fails, but every call still writes its line.
        sensor = plugin.call_ok("QX_SDK_CreateModelComponent", group="sensor", device="voltage_sensor",
                                model="ina219").descriptor
        calls = [plugin.start_call("QX_SDK_Sensor_VoltageSensor_Voltage", desrciptor=sensor)
                 for _ in range(1000)]
        # Serving stays usable meanwhile.
        plugin.call_ok("QX_SDK_Device_ModelList", deviceType="led")
        plugin.proc.stdin.close()
        self.assert_ended(plugin, "the end of input with output unread")
        for c in calls:
            c.cancel()


def main():
    global ARGS, grpc, pb, pbg
    parser = argparse.ArgumentParser()
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--sim-host", required=True)
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--handshake", required=True)
    ARGS, rest = parser.parse_known_args()
    # The plugin runs in a directory of its own.
    ARGS.plugin, ARGS.sim_host = os.path.abspath(ARGS.plugin), os.path.abspath(ARGS.sim_host)
    sys.path.insert(0, ARGS.python_dir)
    import grpc as grpc_module
    import VexoSdk_pb2
    import VexoSdk_pb2_grpc
    grpc, pb, pbg = grpc_module, VexoSdk_pb2, VexoSdk_pb2_grpc
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
