#!/usr/bin/python3
"""Checks VexoSdk.proto, as protoc compiles it, against the rpc table kept
beside it (vexo_sdk_rpcs.txt) and the wire rules the peers rely on.

Run with Debian's interpreter (/usr/bin/python3), which has google.protobuf.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

from google.protobuf import descriptor_pb2

FDP = descriptor_pb2.FieldDescriptorProto
TYPES = {
    "int64": FDP.TYPE_INT64,
    "uint64": FDP.TYPE_UINT64,
    "bool": FDP.TYPE_BOOL,
    "string": FDP.TYPE_STRING,
    "bytes": FDP.TYPE_BYTES,
    "float": FDP.TYPE_FLOAT,
    "double": FDP.TYPE_DOUBLE,
}

# The three rpcs whose messages do not follow the Params/Return naming.
MESSAGE_NAME_EXCEPTIONS = {
    "QX_SDK_Sigmod_PWM_GetResolution": (
        "QX_SDK_Sigmod_PWM_GetResolutionParams", "QX_SDK_Sigmod_PWM_GetResolutioneReturn"),
    "QX_SDK_Sigmod_PWM_WriteByte": (
        "QX_SDK_Sigmod_PWM_WriteRegByteParams", "QX_SDK_Sigmod_PWM_WriteRegByteReturn"),
    "QX_SDK_Sigmod_PWM_ReadByte": (
        "QX_SDK_Sigmod_PWM_ReadRegByteParams", "QX_SDK_Sigmod_PWM_ReadRegByteReturn"),
}

# Independent lists of the fields with a special wire form, as (message, field).
ADDR_FIELDS = {(r + "Params", "addr") for r in (
    "QX_SDK_Connector_I2C_Open", "QX_SDK_Connector_I2C_Close",
    "QX_SDK_Connector_I2C_WriteBytes", "QX_SDK_Connector_I2C_ReadBytes",
    "QX_SDK_Connector_I2C_WriteByte", "QX_SDK_Connector_I2C_ReadByte",
    "QX_SDK_LinkPWMToController", "QX_SDK_LinkVoltageSensorToController",
    "QX_SDK_LinkGPIOI2CAdapterToController", "QX_SDK_Connector_GPIO_I2C_SetAddr")}

BUF_FIELDS = {(m, "buf") for m in (
    "QX_SDK_Sigmod_PWM_WriteRegBytesParams", "QX_SDK_Sensor_VoltageSensor_WriteRegBytesParams",
    "QX_SDK_Connector_I2C_WriteBytesParams",
    "QX_SDK_Sigmod_PWM_ReadRegBytesReturn", "QX_SDK_Sensor_VoltageSensor_ReadRegBytesReturn",
    "QX_SDK_Connector_I2C_ReadBytesReturn")}

ONE_BYTE_FIELDS = {
    ("QX_SDK_Connector_I2C_WriteByteParams", "value"),
    ("QX_SDK_Connector_I2C_ReadByteReturn", "value"),
    ("QX_SDK_Sigmod_PWM_WriteRegByteParams", "value"),
    ("QX_SDK_Sigmod_PWM_ReadRegByteReturn", "value"),
    ("QX_SDK_Sigmod_PWM_WriteRegBytesParams", "reg"),
    ("QX_SDK_Sigmod_PWM_ReadRegBytesParams", "reg"),
    ("QX_SDK_Sigmod_PWM_WriteRegByteParams", "reg"),
    ("QX_SDK_Sigmod_PWM_ReadRegByteParams", "reg"),
    ("QX_SDK_Sensor_VoltageSensor_WriteRegBytesParams", "reg"),
    ("QX_SDK_Sensor_VoltageSensor_ReadRegBytesParams", "reg"),
    ("QX_SDK_Sensor_VoltageSensor_CustomDeviceInitParams", "regVoltageShunt"),
    ("QX_SDK_Sensor_VoltageSensor_CustomDeviceInitParams", "regVoltageBus"),
}

# Messages whose descriptor field carries the misspelt name the wire fixes.
DESRCIPTOR_MESSAGES = {
    "QX_SDK_Executor_ExtendReturn", "QX_SDK_Connector_ExtendReturn",
    "QX_SDK_Executor_StateParams", "QX_SDK_Exec_ServoDrive_CustomDeviceInitParams",
    "QX_SDK_Exec_ServoDrive_TurnByDutyCycleParams", "QX_SDK_Exec_ServoDrive_TurnByPulseParams",
    "QX_SDK_Exec_ServoDrive_GetCurrentAngleParams", "QX_SDK_Exec_ServoDrive_GetStateParams",
    "QX_SDK_Sensor_VoltageSensor_CustomDeviceInitParams", "QX_SDK_Sensor_VoltageSensor_VoltageParams",
    "QX_SDK_Sensor_VoltageSensor_VoltageShuntParams", "QX_SDK_Sensor_VoltageSensor_CurrentParams",
    "QX_SDK_Sensor_VoltageSensor_PowerParams", "QX_SDK_Sensor_VoltageSensor_SenseParams",
}

FLAG_NAMES = {"isForce", "isConnected", "async"}
FLOAT_NAMES = {"result", "voltage", "voltageShunt", "current", "power"}
DOUBLE_NAMES = {"lsbBus", "lsbShunt", "shuntResist", "dist"}

ARGS = None


def message_names(rpc):
    return MESSAGE_NAME_EXCEPTIONS.get(rpc, (rpc + "Params", rpc + "Return"))


def parse_fields(text):
    if text == "-":
        return []
    out = []
    for item in text.split():
        name, typ = item.split(":")
        assert typ in TYPES, item
        out.append((name, typ))
    return out


def load_table(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            rpc, req, rep = (c.strip() for c in line.split("|"))
            rows.append((rpc, parse_fields(req), parse_fields(rep)))
    return rows


def expected_messages(rows):
    """Message name -> [(field name, type)] in field order."""
    msgs = {"Empty": []}
    for rpc, req, rep in rows:
        params, ret = message_names(rpc)
        msgs[params] = req
        msgs[ret] = rep + [("errorText", "string"), ("errorCode", "int64")]
    return msgs


def compile_schema():
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "VexoSdk.desc")
        subprocess.run(
            [ARGS.protoc, "--include_imports", "--descriptor_set_out=" + out,
             "--proto_path=" + os.path.dirname(os.path.abspath(ARGS.schema)),
             os.path.abspath(ARGS.schema)],
            check=True)
        fds = descriptor_pb2.FileDescriptorSet()
        with open(out, "rb") as f:
            fds.ParseFromString(f.read())
        return fds


class SchemaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rows = load_table(ARGS.table)
        cls.expected = expected_messages(cls.rows)
        fds = compile_schema()
        assert len(fds.file) == 1, [f.name for f in fds.file]
        cls.file = fds.file[0]
        cls.messages = {m.name: m for m in cls.file.message_type}

    def test_table_itself(self):
        # Guards the table against edits that would make the other checks vacuous.
        self.assertEqual(len(self.rows), 96)
        self.assertEqual(len({r[0] for r in self.rows}), 96)
        self.assertEqual(len(self.expected), 193)

    def test_file_shape(self):
        f = self.file
        self.assertEqual(f.name, "VexoSdk.proto")
        self.assertEqual(f.syntax, "proto3")
        self.assertEqual(f.package, "proto")
        self.assertEqual(list(f.dependency), [])
        self.assertEqual(len(f.enum_type), 0)
        self.assertEqual(len(f.extension), 0)
        # Only the code-generation option; nothing that acts on the wire.
        set_options = [fd.name for fd, _ in f.options.ListFields()]
        self.assertEqual(set_options, ["optimize_for"])
        self.assertEqual(f.options.optimize_for, descriptor_pb2.FileOptions.LITE_RUNTIME)
        self.assertEqual([s.name for s in f.service], ["VexoSdk"])

    def test_rpcs_in_order(self):
        methods = self.file.service[0].method
        self.assertEqual([m.name for m in methods], [r[0] for r in self.rows])
        for m in methods:
            with self.subTest(rpc=m.name):
                params, ret = message_names(m.name)
                self.assertEqual(m.input_type, ".proto." + params)
                self.assertEqual(m.output_type, ".proto." + ret)
                self.assertFalse(m.client_streaming)
                self.assertFalse(m.server_streaming)
                self.assertFalse(m.HasField("options"))

    def test_message_set(self):
        self.assertEqual(len(self.file.message_type), 193)
        self.assertEqual(len(self.messages), 193)
        self.assertEqual(set(self.messages), set(self.expected))
        used = set()
        for m in self.file.service[0].method:
            used.add(m.input_type)
            used.add(m.output_type)
        self.assertNotIn(".proto.Empty", used)
        self.assertEqual(len(used), 192)

    def test_fields(self):
        for name, want in self.expected.items():
            m = self.messages[name]
            with self.subTest(message=name):
                self.assertEqual(len(m.nested_type), 0)
                self.assertEqual(len(m.enum_type), 0)
                self.assertEqual(len(m.oneof_decl), 0)
                self.assertEqual(len(m.extension), 0)
                self.assertFalse(m.HasField("options"))
                got = [(f.name, f.number, f.type) for f in m.field]
                self.assertEqual(got, [(n, i, TYPES[t]) for i, (n, t) in enumerate(want, 1)])
                for f in m.field:
                    self.assertEqual(f.label, FDP.LABEL_OPTIONAL)
                    self.assertFalse(f.proto3_optional)
                    self.assertFalse(f.HasField("options"))
                    self.assertEqual(f.json_name, f.name)

    def test_replies_end_with_error(self):
        for rpc, _, _ in self.rows:
            m = self.messages[message_names(rpc)[1]]
            with self.subTest(reply=m.name):
                last = [(f.name, f.number, f.type) for f in m.field][-2:]
                n = len(m.field)
                self.assertEqual(last, [("errorText", n - 1, FDP.TYPE_STRING),
                                        ("errorCode", n, FDP.TYPE_INT64)])

    def fields_where(self, pred):
        return {(m.name, f.name) for m in self.file.message_type for f in m.field if pred(f)}

    def test_special_fields(self):
        uint64 = self.fields_where(lambda f: f.type == FDP.TYPE_UINT64)
        self.assertEqual(uint64, ADDR_FIELDS)
        self.assertEqual(self.fields_where(lambda f: f.name == "addr"), ADDR_FIELDS)
        byte_fields = self.fields_where(lambda f: f.type == FDP.TYPE_BYTES)
        self.assertEqual(byte_fields, BUF_FIELDS | ONE_BYTE_FIELDS)
        self.assertEqual(len(BUF_FIELDS), 6)
        self.assertEqual(len(ONE_BYTE_FIELDS), 12)
        misspelt = self.fields_where(lambda f: f.name == "desrciptor")
        self.assertEqual(misspelt, {(m, "desrciptor") for m in DESRCIPTOR_MESSAGES})
        for m in DESRCIPTOR_MESSAGES:
            self.assertNotIn("descriptor", [f.name for f in self.messages[m].field], m)
        self.assertEqual(self.fields_where(lambda f: f.type == FDP.TYPE_BOOL),
                         self.fields_where(lambda f: f.name in FLAG_NAMES))
        self.assertEqual({n for _, n in self.fields_where(lambda f: f.type == FDP.TYPE_FLOAT)},
                         FLOAT_NAMES)
        self.assertEqual({n for _, n in self.fields_where(lambda f: f.type == FDP.TYPE_DOUBLE)},
                         DOUBLE_NAMES)

    def test_unused_request_fields_kept(self):
        got = [(f.name, f.number) for f in self.messages["QX_SDK_Sigmod_PWM_GetResolutionParams"].field]
        self.assertEqual(got, [("descriptor", 1), ("errorText", 2), ("errorCode", 3)])
        got = [(f.name, f.number) for f in self.messages["QX_SDK_CreateBasicParams"].field]
        self.assertEqual(got, [("descriptor", 1)])


class PythonStubsTest(unittest.TestCase):
    """The generated Python modules that end-to-end tests use as a peer."""

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, ARGS.python_dir)
        import VexoSdk_pb2
        import VexoSdk_pb2_grpc
        cls.pb2 = VexoSdk_pb2
        cls.pb2_grpc = VexoSdk_pb2_grpc
        cls.rows = load_table(ARGS.table)

    def test_stub_method_paths(self):
        paths = []

        class RecordingChannel:
            def unary_unary(self, path, *args, **kwargs):
                paths.append(path)
                return lambda *a, **k: None

            def __getattr__(self, name):
                raise AssertionError("non-unary method kind: " + name)

        self.pb2_grpc.VexoSdkStub(RecordingChannel())
        self.assertEqual(paths, ["/proto.VexoSdk/" + r[0] for r in self.rows])

    def test_wire_forms(self):
        pb = self.pb2
        # All-default messages encode to nothing.
        self.assertEqual(pb.QX_SDK_DestroySDKParams(isForce=False).SerializeToString(), b"")
        self.assertEqual(pb.QX_SDK_CreateBasicParams().SerializeToString(), b"")
        self.assertEqual(pb.QX_SDK_InitSDKReturn().SerializeToString(), b"")
        # A one-byte field holding 0 is still sent as a one-byte sequence (field 3, length 1).
        msg = pb.QX_SDK_Connector_I2C_WriteByteParams(descriptor=0, addr=0, value=b"\x00")
        self.assertEqual(msg.SerializeToString(), b"\x1a\x01\x00")
        # An address wider than 8 bits travels whole.
        wide = pb.QX_SDK_LinkPWMToControllerParams(addr=0x140)
        back = pb.QX_SDK_LinkPWMToControllerParams.FromString(wide.SerializeToString())
        self.assertEqual(back.addr, 0x140)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--protoc", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--table", required=True)
    parser.add_argument("--python-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
