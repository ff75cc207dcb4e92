#!/usr/bin/python3
"""libqxsdk.so from Python through ctypes, as users' programs load it: the
exported symbols, the error-text and out-parameter conventions, the handed-out
byte buffers, the choice of an adapter's bus, and a program driving the chips
end to end on the simulated I2C bus.

usage: ctypes_test.py --lib libqxsdk.so --sim-host sim_i2c_host
"""

import argparse
import ctypes
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, HERE)
import qxsdk_ctypes as q  # noqa: E402

ARGS = None
byref = ctypes.byref


def text_of(buf):
    return buf.raw.split(b"\0")[0].decode("utf-8", "replace")


class ExportedSymbols(unittest.TestCase):
    def test_exactly_the_100_exports(self):
        out = subprocess.run(["nm", "-D", "--defined-only", ARGS.lib], check=True, capture_output=True,
                             text=True).stdout
        symbols = {}
        for line in out.splitlines():
            parts = line.split()
            symbols[parts[-1]] = parts[-2]
        self.assertEqual(set(symbols), set(q.SIGNATURES))
        self.assertEqual(len(symbols), 100)
        self.assertEqual(set(symbols.values()), {"T"})
        self.assertNotIn("QX_SDK_exec_ServoDrive_ConvertAngleToPulse", symbols)

    def test_no_rpc_runtime_inside(self):
        # A Python process may load grpcio beside the library.
        out = subprocess.run(["readelf", "-d", ARGS.lib], check=True, capture_output=True, text=True).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
        self.assertTrue(needed)
        self.assertEqual([n for n in needed if re.search(r"grpc|protobuf|absl|upb", n)], [])
        syms = subprocess.run(["nm", "-D", ARGS.lib], check=True, capture_output=True, text=True).stdout
        self.assertNotRegex(syms, r"grpc|protobuf")


def run_python(code):
    """Runs a program against the library in a fresh process; its last line of
    output is JSON."""
    prog = "import sys\nsys.dont_write_bytecode = True\nsys.path.insert(0, %r)\n" \
           "import ctypes, json, qxsdk_ctypes as q\nlib = q.load(%r)\n" % (HERE, ARGS.lib)
    done = subprocess.run(["/usr/bin/python3", "-c", prog + code], capture_output=True, text=True, timeout=60,
                          cwd=tempfile.gettempdir())
    if done.returncode != 0:
        raise AssertionError("program failed (%d): %s" % (done.returncode, done.stderr[-2000:]))
    return json.loads(done.stdout.strip().splitlines()[-1])


class Conventions(unittest.TestCase):
    """The library in this process, without hardware."""

    @classmethod
    def setUpClass(cls):
        # The SDK's panic log goes to the working directory.
        cls.old_cwd = os.getcwd()
        cls.tmp = tempfile.TemporaryDirectory()
        os.chdir(cls.tmp.name)
        cls.lib = q.load(ARGS.lib)

    @classmethod
    def tearDownClass(cls):
        os.chdir(cls.old_cwd)
        cls.tmp.cleanup()

    def setUp(self):
        self.err = q.text_buffer()

    def tearDown(self):
        self.assertEqual(self.lib.QX_SDK_DestroySDK(True, q.text_buffer()), 0)

    def model(self, group, device, name):
        d = ctypes.c_int(-1)
        self.assertEqual(self.lib.QX_SDK_CreateModelComponent(group, device, name, byref(d), self.err), 0,
                         text_of(self.err))
        return d.value

    def test_first_descriptor_of_a_fresh_process_is_0(self):
        seen = run_python(
            "d = ctypes.c_int(-1)\nerr = q.text_buffer()\n"
            "first = lib.QX_SDK_CreateBasic(ctypes.byref(d), err)\n"
            "after = d.value\n"
            "failed = lib.QX_SDK_CreateModelComponent(b'executor', b'servodrive', b'nope', ctypes.byref(d), err)\n"
            "print(json.dumps([first, after, failed, d.value]))\n")
        self.assertEqual(seen[:2], [0, 0])
        self.assertNotEqual(seen[2], 0)
        self.assertEqual(seen[3], 0)  # the failing call left the variable alone

    def test_error_text_copy(self):
        lib, err = self.lib, self.err
        state = ctypes.c_int(0)
        # A short text: its bytes, then NUL up to and including byte 999.
        self.assertEqual(lib.QX_SDK_executor_State(500, byref(state), err), 110002)
        self.assertEqual(err.raw, b"ComponentNotFound" + b"\0" * 983)
        self.assertEqual(lib.QX_SDK_executor_State(-2, byref(state), err), 110006)
        self.assertEqual(err.raw, b"Invalid descriptor of component".ljust(1000, b"\0"))

        # A 1500-byte text is cut at 999 bytes, here inside a two-byte
        # character, and byte 999 is NUL.
        name = "a" * 992 + "\u00e9" + "b" * 485
        text = ("group %s does not exist" % name).encode()
        self.assertEqual(len(text), 1500)
        self.assertEqual(text[998:1000], "\u00e9".encode())
        d = ctypes.c_int(77)
        self.assertEqual(lib.QX_SDK_CreateGroupComponent(name.encode(), byref(d), err), 120001)
        self.assertEqual(err.raw, text[:999] + b"\0")
        self.assertEqual(d.value, 77)

        # Success leaves the buffer as it was, the earlier failure's text too.
        before = err.raw
        self.assertEqual(lib.QX_SDK_CreateBasic(byref(d), err), 0)
        self.assertEqual(lib.QX_SDK_InitSDK(0, err), 0)
        self.assertEqual(err.raw, before)
        fresh = q.text_buffer()
        self.assertEqual(lib.QX_SDK_DestroyComponent(d.value, fresh), 0)
        self.assertEqual(fresh.raw, b"\xff" * 1000)

    def test_out_parameters_written_only_on_success(self):
        lib, err = self.lib, self.err
        basic = ctypes.c_int(-1)
        self.assertEqual(lib.QX_SDK_CreateBasic(byref(basic), err), 0)
        i1, i2, i3 = ctypes.c_int(-5), ctypes.c_int(-5), ctypes.c_int(-5)
        f = [ctypes.c_float(-5) for _ in range(4)]
        flag = ctypes.c_bool(True)
        ptr = ctypes.c_ulonglong(99)
        listing = q.text_buffer()
        # Each fails on the bare base component (or the unknown type).
        cases = [
            ("QX_SDK_executor_State", (basic, byref(i1), err), 100002),
            ("QX_SDK_connector_i2c_Check_Connection", (basic, byref(flag), err), 100002),
            ("QX_SDK_connector_i2c_SetBus", (basic, 4, byref(i1), byref(i2), err), 100002),
            ("QX_SDK_sigmod_PWM_GetPortDutyCycle", (basic, 0, byref(i1), byref(i2), err), 100002),
            ("QX_SDK_exec_RGB_LED_GetColor", (basic, byref(i1), byref(i2), byref(i3), err), 100002),
            ("QX_SDK_sensor_VoltageSensor_Sense", (basic, *[byref(x) for x in f], err), 100002),
            ("QX_SDK_Sensor_DistanceSensor_Distance", (basic, byref(f[0]), err), 100002),
            ("QX_SDK_sigmod_PWM_ReadByte", (basic, 1, byref(ptr), err), 100002),
            ("QX_SDK_connector_i2c_ReadBytes", (basic, 0x40, byref(ptr), 4, byref(i1), err), 100002),
            ("QX_SDK_Device_ModelList", (b"x", listing, err), 140001),
            ("QX_SDK_connector_i2c_Extend", (basic.value + 100, byref(i1), err), 110002),
        ]
        for name, args, code in cases:
            with self.subTest(name):
                self.assertEqual(getattr(lib, name)(*args), code)
                self.assertNotEqual(err.raw[0], 0xFF)
        self.assertEqual([i1.value, i2.value, i3.value], [-5, -5, -5])
        self.assertEqual([x.value for x in f], [-5.0] * 4)
        self.assertTrue(flag.value)
        self.assertEqual(ptr.value, 99)
        self.assertEqual(listing.raw, b"\xff" * 1000)

        # On success the model list is written like an error text, and the
        # error buffer is left alone.
        err = q.text_buffer()
        self.assertEqual(lib.QX_SDK_Device_ModelList(b"servodrive", listing, err), 0)
        names = b"mg90s,q7350,mg996,corona_ds929mg,corona_sb9039,corona_ds843mg,corona_ds238mg"
        self.assertEqual(listing.raw, names.ljust(1000, b"\0"))
        self.assertEqual(err.raw, b"\xff" * 1000)

    def test_reads_refuse_a_length_of_0_or_less(self):
        lib, err = self.lib, self.err
        adapter = self.model(b"connector", b"i2c_adapter", b"ch341")
        pwm = self.model(b"connector", b"pwm", b"pca9685")
        sensor = self.model(b"sensor", b"voltage_sensor", b"ina219")
        reads = [("QX_SDK_connector_i2c_ReadBytes", adapter, 0x40),
                 ("QX_SDK_sigmod_PWM_ReadRegBytes", pwm, 0x06),
                 ("QX_SDK_sensor_VoltageSensor_ReadRegBytes", sensor, 0x02)]
        for name, d, where in reads:
            for length in (0, -1):
                with self.subTest(name, length=length):
                    ptr, count = ctypes.c_ulonglong(99), ctypes.c_int(-5)
                    err = q.text_buffer()
                    code = getattr(lib, name)(d, where, byref(ptr), length, byref(count), err)
                    self.assertNotEqual(code, 0)
                    self.assertEqual(text_of(err), "read length %d must be greater than 0" % length)
                    self.assertEqual((ptr.value, count.value), (99, -5))
        lib.QX_SDK_FreeMemorySDK(None)

    def test_set_bus(self):
        lib, err = self.lib, self.err
        adapter = self.model(b"connector", b"i2c_adapter", b"ch341")
        nxt, prev = ctypes.c_int(-5), ctypes.c_int(-5)
        # A fresh adapter is on bus 0: setting 0 changes nothing.
        self.assertEqual(lib.QX_SDK_connector_i2c_SetBus(adapter, 0, byref(nxt), byref(prev), err), 0)
        self.assertEqual((nxt.value, prev.value), (0, 0))
        self.assertEqual(lib.QX_SDK_connector_i2c_SetBus(adapter, 5, byref(nxt), byref(prev), err), 0)
        self.assertEqual((nxt.value, prev.value), (5, 0))
        self.assertEqual(lib.QX_SDK_connector_i2c_SetBus(adapter, 5, byref(nxt), byref(prev), err), 0)
        self.assertEqual((nxt.value, prev.value), (5, 5))
        self.assertEqual(lib.QX_SDK_connector_i2c_SetBus(adapter, -3, byref(nxt), byref(prev), err), 211011)
        self.assertEqual(text_of(err), "ошибка установки шины i2c -3: значение шины отрицательное.")
        self.assertEqual((nxt.value, prev.value), (5, 5))
        self.assertEqual(lib.QX_SDK_connector_i2c_SetBus(adapter, 7, byref(nxt), byref(prev), err), 0)
        self.assertEqual((nxt.value, prev.value), (7, 5))
        # Also a plain adapter built in steps, not only a model.
        d = ctypes.c_int(-1)
        self.assertEqual(lib.QX_SDK_CreateDeviceComponent(b"connector", b"i2c_adapter", byref(d), err), 0)
        self.assertEqual(lib.QX_SDK_connector_i2c_SetBus(d, 2, byref(nxt), byref(prev), err), 0)
        self.assertEqual((nxt.value, prev.value), (2, 0))
        pwm = self.model(b"connector", b"pwm", b"pca9685")
        self.assertEqual(lib.QX_SDK_connector_i2c_SetBus(pwm, 2, byref(nxt), byref(prev), err), 100002)
        self.assertEqual(text_of(err), "Invalid component type")

    def test_parameters_in_the_tables_odd_orders(self):
        lib, err = self.lib, self.err
        pwm = self.model(b"connector", b"pwm", b"pca9685")
        # Port before frequency in C; the chip has no per-port frequency.
        self.assertEqual(lib.QX_SDK_sigmod_PWM_SetPortFreq(pwm, 3, 50, err), 212015)
        # The error buffer is the fifth of seven parameters.
        sensor_err = q.text_buffer()
        self.assertEqual(lib.QX_SDK_sensor_VoltageSensor_CustomDeviceInit(pwm, 0.002, 0.00002, 0.5, sensor_err, 1, 2),
                         100002)
        self.assertEqual(sensor_err.raw, b"Invalid component type".ljust(1000, b"\0"))


class SimulatedHardware(unittest.TestCase):
    def test_program_drives_the_chips(self):
        with tempfile.TemporaryDirectory() as tmp:
            state_file = os.path.join(tmp, "state.json")
            cmd = [ARGS.sim_host,
                   "--bus", "ch341:3", "--chips", "pca9685@0x40,ina219@0x41,pcf8574@0x27",
                   "--set", "0x41:1=5000", "--set", "0x41:2=10000",  # shunt 50 mV, bus 5 V
                   "--bus", "other:9", "--chips", "pcf8574@0x27",
                   "--no-frames", "--state-out", state_file,
                   "--", "/usr/bin/python3", os.path.join(HERE, "ctypes_sim_child.py"), "--lib", ARGS.lib]
            done = subprocess.run(cmd, capture_output=True, text=True, timeout=120, cwd=tmp)
            self.assertEqual(done.returncode, 0, done.stderr[-3000:])
            seen = json.loads(done.stdout.strip().splitlines()[-1])
            with open(state_file, encoding="utf-8") as f:
                state = json.load(f)
        chips = {(b["number"], c["address"]): c for b in state["buses"] for c in b["chips"]}
        pca, pcf, other_pcf = chips[(3, 0x40)], chips[(3, 0x27)], chips[(9, 0x27)]

        self.assertEqual(seen["failures"], [])
        self.assertTrue(seen["connected"])
        # The first link programmed the chip; the servo's turn and the duty
        # cycle set are in the chip's registers after the program ended.
        self.assertEqual((pca["mode1"], pca["prescale"]), (0x21, 95))
        self.assertEqual(seen["servo"]["angle"], 90)
        self.assertGreater(seen["servo"]["off"], 0)
        self.assertEqual(pca["channels"][3], {"on": seen["servo"]["on"], "off": seen["servo"]["off"]})
        self.assertEqual(pca["channels"][5], {"on": 0, "off": 1000})

        # Bytes in from the caller's memory, bytes out in handed-out buffers.
        self.assertEqual(pca["channels"][1], {"on": 0x0010, "off": 0x0120})
        self.assertEqual(seen["pwm_bytes"], {"wrote": 4, "read": 4, "regs": [0x10, 0x00, 0x20, 0x01],
                                             "mode2": [0x04], "distinct": True})
        self.assertEqual(seen["i2c_bytes"], {"wrote": 2, "read": 4, "pins": [0xA5] * 4})
        self.assertEqual(seen["i2c_byte"], [0x3C])
        self.assertEqual(pcf["latch"], 0x3C)

        # The bus: refused under open connections, and once chosen it is the
        # bus that is opened.
        self.assertEqual(seen["setbus_busy"], 211012)
        self.assertEqual(seen["setbus_busy_text"], "ошибка установки шины i2c 9: существуют открыте соединения.")
        self.assertEqual(seen["setbus_busy_out"], [-7, -7])
        self.assertEqual(seen["setbus"], [9, 0])
        self.assertEqual(other_pcf["latch"], 0x5A)

        # Sense: bus voltage first, power last. The custom scaling with the
        # register numbers swapped (shunt register 0x02, bus register 0x01).
        for got, want in zip(seen["sense"], [5.0, 0.05, 0.5, 2.5]):
            self.assertAlmostEqual(got, want, places=5)
        custom = seen["custom"]
        self.assertAlmostEqual(custom["Voltage"], 0.125 * 5000 * 0.002, places=5)
        self.assertAlmostEqual(custom["VoltageShunt"], 10000 * 0.00002, places=5)
        self.assertAlmostEqual(custom["Current"], 10000 * 0.00002 / 0.5, places=5)
        self.assertAlmostEqual(custom["Power"], custom["Voltage"] * custom["Current"], places=5)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("--sim-host", required=True)
    ARGS, rest = ap.parse_known_args()
    ARGS.lib = os.path.abspath(ARGS.lib)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
