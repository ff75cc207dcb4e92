#!/usr/bin/python3
"""Checks of the operation table and of the generator's refusal to build from a
table that disagrees with the schema.

usage: generator_test.py --table vexo_sdk_api.table --schema VexoSdk.proto
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, HERE)
import vexo_sdk_table  # noqa: E402

ARGS = None
I2C_ADAPTER_RPCS = ["QX_SDK_Connector_I2C_" + op for op in
                    ("Open", "Close", "WriteBytes", "ReadBytes", "WriteByte", "ReadByte")]

# The interface's departures from the wire types, stated independently of the
# table: (method, interface name) -> (interface type, wire name, mapping).
EXPECTED_EXCEPTIONS = {
    **{(m, "addr"): ("uint8", "addr", "low8") for m in I2C_ADAPTER_RPCS},
    ("QX_SDK_Connector_I2C_WriteByte", "value"): ("uint8", "value", "byte"),
    ("QX_SDK_Sigmod_PWM_WriteByte", "value"): ("uint8", "value", "byte"),
    ("QX_SDK_Connector_I2C_ReadByte", "readedByte"): ("uint8", "value", "byte"),
    ("QX_SDK_Sigmod_PWM_ReadByte", "value"): ("uint8", "value", "byte"),
    **{(m, "reg"): ("uint8", "reg", "byte") for m in (
        "QX_SDK_Sigmod_PWM_WriteRegBytes", "QX_SDK_Sigmod_PWM_ReadRegBytes", "QX_SDK_Sigmod_PWM_WriteByte",
        "QX_SDK_Sigmod_PWM_ReadByte", "QX_SDK_Sensor_VoltageSensor_WriteRegBytes",
        "QX_SDK_Sensor_VoltageSensor_ReadRegBytes")},
    ("QX_SDK_Sensor_VoltageSensor_CustomDeviceInit", "regVoltageShunt"): ("uint8", "regVoltageShunt", "byte"),
    ("QX_SDK_Sensor_VoltageSensor_CustomDeviceInit", "regVoltageBus"): ("uint8", "regVoltageBus", "byte"),
    ("QX_SDK_Connector_I2C_WriteBytes", "length"): ("int", "len", "plain"),
    ("QX_SDK_Connector_I2C_State", "state"): ("int", "state", "plain"),
    ("QX_SDK_Sigmod_PWM_GetResolution", "resolution"): ("int", "resolution", "plain"),
}
EXPECTED_WIRE_ONLY = {
    ("QX_SDK_CreateBasic", "descriptor"),
    ("QX_SDK_Sigmod_PWM_GetResolution", "errorText"),
    ("QX_SDK_Sigmod_PWM_GetResolution", "errorCode"),
}
NO_RPC = {"QX_SDK_Connector_GPIO_Extend", "QX_SDK_Connector_GPIO_ExtendToModel",
          "QX_SDK_Connector_GPIO_chardev_SetChipPath", "QX_SDK_connector_i2c_SetBus"}


class TableTest(unittest.TestCase):
    def setUp(self):
        self.rows = vexo_sdk_table.load_table(ARGS.table)

    def test_matches_schema(self):
        rpc_rows = vexo_sdk_table.check_against_schema(self.rows, ARGS.schema)
        self.assertEqual(len(rpc_rows), 96)
        self.assertEqual({r.method for r in self.rows if not r.has_rpc}, NO_RPC)
        self.assertEqual(sum("plugin" in r.layers for r in self.rows), 99)
        self.assertEqual(sum("c" in r.layers for r in self.rows), 99)
        self.assertEqual([r.method for r in self.rows if r.has_rpc and "c" not in r.layers],
                         ["QX_SDK_Exec_ServoDrive_ConvertAngleToPulse"])

    def test_type_exceptions(self):
        found, wire_only = {}, set()
        for row in self.rows:
            if not row.has_rpc:
                continue
            for f in row.wire_args + row.results:
                if f.wire_only:
                    wire_only.add((row.method, f.name))
                elif f.itype in ("uint8", "int") or f.wire != f.name or f.mapping != "plain":
                    found[(row.method, f.name)] = (f.itype, f.wire, f.mapping)
        self.assertEqual(found, EXPECTED_EXCEPTIONS)
        self.assertEqual(wire_only, EXPECTED_WIRE_ONLY)

    def test_forwarder_columns(self):
        by = {r.method: r for r in self.rows}
        self.assertEqual(by["QX_SDK_Sigmod_PWM_SetPortFreq"].options["api_args"], "descriptor,freq,port")
        self.assertEqual(by["QX_SDK_Connector_I2C_ReadBytes"].api, "QX_SDK_connector_i2c_ReadBytes")
        self.assertEqual(by["QX_SDK_Sensor_Extend"].api, "QX_SDK_Sensor_Extend")
        self.assertEqual(sorted(r.method for r in self.rows if "read_into" in r.options),
                         ["QX_SDK_Connector_I2C_ReadBytes", "QX_SDK_Sensor_VoltageSensor_ReadRegBytes",
                          "QX_SDK_Sigmod_PWM_ReadRegBytes"])
        self.assertEqual([r.method for r in self.rows if "print_after" in r.options],
                         ["QX_SDK_Sensor_VoltageSensor_Voltage"])


class GeneratorRefusesMismatches(unittest.TestCase):
    """The generator run on altered copies of the table or schema must fail,
    naming what is wrong, and write nothing."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qxsdk_rpc_gen_")
        with open(ARGS.table, encoding="utf-8") as f:
            self.table = f.read()
        with open(ARGS.schema, encoding="utf-8") as f:
            self.schema = f.read()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def generate(self, table=None, schema=None):
        tpath = os.path.join(self.dir, "t.table")
        spath = os.path.join(self.dir, "s.proto")
        out = os.path.join(self.dir, "out")
        with open(tpath, "w", encoding="utf-8") as f:
            f.write(self.table if table is None else table)
        with open(spath, "w", encoding="utf-8") as f:
            f.write(self.schema if schema is None else schema)
        p = subprocess.run([sys.executable, os.path.join(HERE, "gen_rpc_adapters.py"),
                            "--table", tpath, "--schema", spath, "--out", out],
                           capture_output=True, text=True, timeout=60)
        return p, out

    def assert_refused(self, expect_in_message, table=None, schema=None):
        p, out = self.generate(table, schema)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(expect_in_message, p.stderr)
        self.assertFalse(os.path.exists(out))

    def replace_once(self, text, old, new):
        self.assertEqual(text.count(old), 1, old)
        return text.replace(old, new)

    def test_unaltered_inputs_generate(self):
        p, out = self.generate()
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(sorted(os.listdir(out)), sorted([
            "vexo_sdk_api.h", "grpc_client.h", "grpc_client.cpp", "grpc_server.h", "grpc_server.cpp",
            "vexo_sdk_api_testing.h", "vexo_sdk_api_testing.cpp"]))

    def test_swapped_fields(self):
        t = self.replace_once(self.table, "rport:int64 gport:int64", "gport:int64 rport:int64")
        self.assert_refused("QX_SDK_LinkLedToController", table=t)

    def test_wrong_wire_type(self):
        t = self.replace_once(self.table, "| descriptor:int64 addr:uint8@low8 | - | QX_SDK_connector_i2c_Open",
                              "| descriptor:int64 addr:uint8@byte | - | QX_SDK_connector_i2c_Open")
        self.assert_refused("QX_SDK_Connector_I2C_Open", table=t)

    def test_missing_rpc(self):
        lines = [ln for ln in self.table.splitlines(True) if not ln.startswith("QX_SDK_Exec_RGB_LED_Stop ")]
        self.assert_refused("QX_SDK_Exec_RGB_LED_Stop", table="".join(lines))

    def test_rpcs_out_of_order(self):
        lines = self.table.splitlines(True)
        i = next(k for k, ln in enumerate(lines) if ln.startswith("QX_SDK_DestroySDK "))
        lines[i], lines[i + 1] = lines[i + 1], lines[i]
        self.assert_refused("order", table="".join(lines))

    def test_wrong_message_name(self):
        t = self.replace_once(self.table, "QX_SDK_Sigmod_PWM_GetResolutioneReturn",
                              "QX_SDK_Sigmod_PWM_GetResolutionReturn")
        self.assert_refused("QX_SDK_Sigmod_PWM_GetResolution", table=t)

    def test_schema_field_renamed(self):
        s = self.replace_once(self.schema, "int64 trigPin = 2;", "int64 triggerPin = 2;")
        self.assert_refused("QX_SDK_Sensor_DistanceSensor_SetPins", schema=s)

    def test_wrong_api_family_name(self):
        t = self.replace_once(self.table, "| QX_SDK_exec_RGB_LED_Stop |", "| QX_SDK_Exec_RGB_LED_Stop |")
        self.assert_refused("QX_SDK_exec_RGB_LED_Stop", table=t)

    def test_unknown_option(self):
        t = self.replace_once(self.table, "api_args=descriptor,freq,port", "api_arg=descriptor,freq,port")
        self.assert_refused("unknown option", table=t)

    def test_uint8_without_mapping(self):
        t = self.replace_once(self.table, "readedByte:uint8=value@byte", "readedByte:uint8=value")
        self.assert_refused("needs @low8 or @byte", table=t)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--table", required=True)
    ap.add_argument("--schema", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
