#!/usr/bin/python3
"""The generated C++ adapters against independent grpcio peers:
- a Python client calling GRPCServer (hosted by qxsdk_rpc_test_peer serve)
  with requests the C++ client would never send;
- a Python server answering GRPCClient (driven by qxsdk_rpc_test_peer call)
  with replies the C++ server would never send, and recording the requests
  exactly as they arrive on the wire.

Run with Debian's interpreter (/usr/bin/python3), which has grpcio.
"""

import argparse
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from concurrent import futures

ARGS = None
grpc = pb = pbg = None

# Request fields that carry exactly one byte, per rpc.
ONE_BYTE_REQUEST_FIELDS = {
    "QX_SDK_Connector_I2C_WriteByte": ["value"],
    "QX_SDK_Sigmod_PWM_WriteRegBytes": ["reg"],
    "QX_SDK_Sigmod_PWM_ReadRegBytes": ["reg"],
    "QX_SDK_Sigmod_PWM_WriteByte": ["reg", "value"],
    "QX_SDK_Sigmod_PWM_ReadByte": ["reg"],
    "QX_SDK_Sensor_VoltageSensor_WriteRegBytes": ["reg"],
    "QX_SDK_Sensor_VoltageSensor_ReadRegBytes": ["reg"],
    "QX_SDK_Sensor_VoltageSensor_CustomDeviceInit": ["regVoltageShunt", "regVoltageBus"],
}
READ_BYTE_RPCS = {"QX_SDK_Connector_I2C_ReadByte", "QX_SDK_Sigmod_PWM_ReadByte"}
WAIT = 30  # seconds: a guard against a hung peer, not a measurement


def message_class(rpc, which):
    method = pb.DESCRIPTOR.services_by_name["VexoSdk"].methods_by_name[rpc]
    return getattr(pb, (method.input_type if which == "in" else method.output_type).name)


class CppServerFromPythonClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qxsdk_rpc_py_")
        cls.target = "unix:" + os.path.join(cls.dir, "sock")
        cls.proc = subprocess.Popen([ARGS.peer, "serve", cls.target], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        cls.lines = queue.Queue()
        threading.Thread(target=cls._read, daemon=True).start()
        first = cls.lines.get(timeout=WAIT)
        if first != "listening":
            raise RuntimeError("test peer did not start: %r" % first)
        cls.channel = grpc.insecure_channel(cls.target)
        cls.stub = pbg.VexoSdkStub(cls.channel)

    @classmethod
    def _read(cls):
        for line in cls.proc.stdout:
            cls.lines.put(line.rstrip("\n"))
        cls.lines.put(None)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.proc.stdin.close()
        rc = cls.proc.wait(timeout=WAIT)
        shutil.rmtree(cls.dir, ignore_errors=True)
        if rc != 0:
            raise RuntimeError("test peer ended with %d" % rc)

    def call(self, rpc, **fields):
        return getattr(self.stub, rpc)(message_class(rpc, "in")(**fields), timeout=WAIT)

    def next_impl_call(self):
        line = self.lines.get(timeout=WAIT)
        self.assertIsNotNone(line, "test peer ended")
        return json.loads(line)

    def sentinel(self, level):
        """A call that certainly reaches the implementation: the next recorded
        call must be this one, so nothing before it was recorded."""
        self.assertEqual(self.call("QX_SDK_InitSDK", logLevel=level).errorCode, 0)
        self.assertEqual(self.next_impl_call(), {"method": "QX_SDK_InitSDK", "args": [level]})

    def test_empty_one_byte_field_is_refused_and_the_server_goes_on(self):
        self.sentinel(70)
        for rpc, fields in ONE_BYTE_REQUEST_FIELDS.items():
            for empty in fields:
                with self.subTest(rpc=rpc, field=empty):
                    req = {f: b"\x07" for f in fields if f != empty}
                    req["desrciptor" if rpc.endswith("CustomDeviceInit") else "descriptor"] = 0
                    rep = self.call(rpc, **req)
                    self.assertEqual(rep.errorCode, 1)
                    self.assertIn(empty, rep.errorText)
                    self.assertIn("one byte", rep.errorText)
                    if rpc in READ_BYTE_RPCS:
                        self.assertEqual(rep.value, b"\x00")
        # None of the refused requests reached the implementation.
        self.sentinel(71)

    def test_one_byte_fields_and_addresses_reach_the_implementation(self):
        self.sentinel(72)
        cases = [
            ("QX_SDK_Connector_I2C_WriteByte", dict(descriptor=3, addr=0x140, value=b"\x00"), [3, 0x40, 0]),
            ("QX_SDK_Sigmod_PWM_WriteByte", dict(descriptor=4, reg=b"\xfe", value=b"\x01\x02"), [4, 0xfe, 1]),
            ("QX_SDK_Sensor_VoltageSensor_CustomDeviceInit",
             dict(desrciptor=5, lsbBus=0.004, lsbShunt=1e-05, shuntResist=0.1,
                  regVoltageShunt=b"\x01", regVoltageBus=b"\x02"), [5, 0.004, 1e-05, 0.1, 1, 2]),
            ("QX_SDK_Connector_I2C_Open", dict(descriptor=1, addr=0x140), [1, 0x40]),
            ("QX_SDK_Connector_I2C_Close", dict(descriptor=1, addr=0x1ff), [1, 0xff]),
            ("QX_SDK_LinkPWMToController", dict(pwmDescriptor=2, controllerDescriptor=1, addr=0x140), [2, 1, 0x140]),
            ("QX_SDK_LinkVoltageSensorToController",
             dict(sensorDescriptor=6, i2cAdapterDescriptor=1, addr=2 ** 40 + 0x41), [6, 1, 2 ** 40 + 0x41]),
            ("QX_SDK_Connector_GPIO_I2C_SetAddr", dict(descriptor=7, addr=0x120), [7, 0x120]),
            # Fields the client never sets are not read by the server either.
            ("QX_SDK_CreateBasic", dict(descriptor=9), []),
            ("QX_SDK_Sigmod_PWM_GetResolution", dict(descriptor=8, errorText="x", errorCode=5), [8]),
        ]
        for rpc, fields, args in cases:
            with self.subTest(rpc=rpc):
                rep = self.call(rpc, **fields)
                self.assertEqual((rep.errorCode, rep.errorText), (0, ""))
                self.assertEqual(self.next_impl_call(), {"method": rpc, "args": args})

    def test_read_byte_replies_carry_one_byte(self):
        for rpc, fields in [("QX_SDK_Connector_I2C_ReadByte", dict(descriptor=1, addr=0x40)),
                            ("QX_SDK_Sigmod_PWM_ReadByte", dict(descriptor=1, reg=b"\x06"))]:
            with self.subTest(rpc=rpc):
                rep = self.call(rpc, **fields)
                self.assertEqual(rep.value, b"\x00")
                self.assertEqual(rep.errorCode, 0)
                self.assertEqual(self.next_impl_call()["method"], rpc)


class Recorder(object):
    """The Python plugin: records each request as it arrived and answers with
    replies the C++ server would not send."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = {}

    def record(self, rpc, request):
        with self.lock:
            self.requests[rpc] = request.SerializeToString()

    def servicer(self):
        rec = self

        class Servicer(pbg.VexoSdkServicer):
            def QX_SDK_Connector_I2C_ReadByte(self, request, context):
                return pb.QX_SDK_Connector_I2C_ReadByteReturn()  # value left empty

            def QX_SDK_Sigmod_PWM_ReadByte(self, request, context):
                return pb.QX_SDK_Sigmod_PWM_ReadRegByteReturn(errorText="failed", errorCode=212000)

            def QX_SDK_Connector_I2C_WriteByte(self, request, context):
                rec.record("QX_SDK_Connector_I2C_WriteByte", request)
                return pb.QX_SDK_Connector_I2C_WriteByteReturn()

            def QX_SDK_CreateBasic(self, request, context):
                rec.record("QX_SDK_CreateBasic", request)
                return pb.QX_SDK_CreateBasicReturn(descriptor=42)

            def QX_SDK_Sigmod_PWM_GetResolution(self, request, context):
                rec.record("QX_SDK_Sigmod_PWM_GetResolution", request)
                return pb.QX_SDK_Sigmod_PWM_GetResolutioneReturn(resolution=4096)

            def QX_SDK_Exec_RGB_LED_GetColor(self, request, context):
                return pb.QX_SDK_Exec_RGB_LED_GetColorReturn(r=10, g=20, b=30)

            def QX_SDK_Sensor_VoltageSensor_Sense(self, request, context):
                return pb.QX_SDK_Sensor_VoltageSensor_SenseReturn()

            def QX_SDK_Connector_I2C_ReadBytes(self, request, context):
                rec.record("QX_SDK_Connector_I2C_ReadBytes", request)
                return pb.QX_SDK_Connector_I2C_ReadBytesReturn(buf=b"\x00\xff\x10")

            def QX_SDK_Exec_ServoDrive_Stop(self, request, context):
                context.abort(grpc.StatusCode.FAILED_PRECONDITION, "plugin refuses")

        return Servicer()


class CppClientAgainstPythonServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qxsdk_rpc_py_")
        cls.target = "unix:" + os.path.join(cls.dir, "sock")
        cls.rec = Recorder()
        cls.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        pbg.add_VexoSdkServicer_to_server(cls.rec.servicer(), cls.server)
        cls.server.add_insecure_port(cls.target)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop(None).wait(WAIT)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def cpp_call(self, method, *args):
        out = subprocess.run([ARGS.peer, "call", self.target, method] + [str(a) for a in args],
                             capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def test_empty_one_byte_reply_is_a_call_error(self):
        for method, args in [("QX_SDK_Connector_I2C_ReadByte", [1, 0x40]),
                             ("QX_SDK_Sigmod_PWM_ReadByte", [1, 0x06])]:
            with self.subTest(method=method):
                got = self.cpp_call(method, *args)
                self.assertIn("empty", got["callError"])
                self.assertEqual((got["results"], got["errorText"], got["errorCode"]), ([0], "", 0))

    def test_requests_as_they_travel(self):
        got = self.cpp_call("QX_SDK_Connector_I2C_WriteByte", 3, 0x40, 0)
        self.assertEqual((got["callError"], got["errorCode"]), ("", 0))
        req = pb.QX_SDK_Connector_I2C_WriteByteParams.FromString(self.rec.requests["QX_SDK_Connector_I2C_WriteByte"])
        self.assertEqual((req.descriptor, req.addr, req.value), (3, 0x40, b"\x00"))

        got = self.cpp_call("QX_SDK_CreateBasic")
        self.assertEqual((got["results"], got["callError"]), ([42], ""))
        self.assertEqual(self.rec.requests["QX_SDK_CreateBasic"], b"")

        got = self.cpp_call("QX_SDK_Sigmod_PWM_GetResolution", 7)
        self.assertEqual(got["results"], [4096])
        self.assertEqual(self.rec.requests["QX_SDK_Sigmod_PWM_GetResolution"],
                         pb.QX_SDK_Sigmod_PWM_GetResolutionParams(descriptor=7).SerializeToString())

        got = self.cpp_call("QX_SDK_Connector_I2C_ReadBytes", 2, 0x41, 3)
        self.assertEqual(got["results"], ["00ff10"])
        req = pb.QX_SDK_Connector_I2C_ReadBytesParams.FromString(self.rec.requests["QX_SDK_Connector_I2C_ReadBytes"])
        self.assertEqual((req.descriptor, req.addr, req.readBytesLen), (2, 0x41, 3))

    def test_replies_as_they_are_read(self):
        self.assertEqual(self.cpp_call("QX_SDK_Exec_RGB_LED_GetColor", 5)["results"], [10, 20, 30])
        got = self.cpp_call("QX_SDK_Sensor_VoltageSensor_Sense", 5)
        self.assertEqual((got["results"], got["callError"]), ([0, 0, 0, 0], ""))

    def test_error_status_is_a_call_error(self):
        got = self.cpp_call("QX_SDK_Exec_ServoDrive_Stop", 1)
        self.assertIn("plugin refuses", got["callError"])
        self.assertEqual((got["errorText"], got["errorCode"]), ("", 0))
        # An rpc this server does not implement fails as a call as well.
        got = self.cpp_call("QX_SDK_Exec_ServoDrive_GetState", 1)
        self.assertIn("Unimplemented", got["callError"])
        self.assertEqual((got["results"], got["errorCode"]), ([0], 0))


def main():
    global ARGS, grpc, pb, pbg
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", required=True, help="the qxsdk_rpc_test_peer executable")
    ap.add_argument("--python-dir", required=True, help="directory of VexoSdk_pb2 and VexoSdk_pb2_grpc")
    ARGS, rest = ap.parse_known_args()
    sys.path.insert(0, ARGS.python_dir)
    import grpc as grpc_mod
    import VexoSdk_pb2
    import VexoSdk_pb2_grpc
    grpc, pb, pbg = grpc_mod, VexoSdk_pb2, VexoSdk_pb2_grpc
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
