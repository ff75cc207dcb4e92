"""An independent host for the plugin framework: Python's grpcio starts the test
plugin with the handshake cookie, reads its announcement, checks the socket's
directory and calls it, then ends it by closing its standard input.

Run with Debian's /usr/bin/python3 (python3-grpcio):
  python_host_test.py --plugin PATH --python-dir DIR --handshake handshake.h
"""

import argparse
import os
import stat
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tests", "support", "py"))
from plugin_peer import read_handshake, read_line  # noqa: E402

ARGS = None
NOTICE = ("This binary is a plugin. These are not meant to be executed directly.\n"
          "Please execute the program that consumes these plugins, which will\n"
          "load any plugins automatically\n")


class PythonHost(unittest.TestCase):
    def start(self, env):
        proc = subprocess.Popen([ARGS.plugin], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        self.addCleanup(self.stop, proc)
        return proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for s in (proc.stdin, proc.stdout, proc.stderr):
            if s:
                s.close()

    def test_handshake_call_and_stop(self):
        import grpc
        import VexoSdk_pb2
        import VexoSdk_pb2_grpc

        version, key, value = read_handshake(ARGS.handshake)
        env = dict(os.environ)
        env[key] = value
        proc = self.start(env)
        # Keep standard error drained, as a host must.
        threading.Thread(target=proc.stderr.read, daemon=True).start()

        line = read_line(proc.stdout, 10)
        self.assertIsNotNone(line, "no announcement")
        core, app, network, address, protocol = line.split("|")
        self.assertEqual((core, app, network, protocol), ("1", str(version), "unix", "grpc"))
        st = os.lstat(os.path.dirname(address))
        self.assertTrue(stat.S_ISDIR(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o700)
        self.assertEqual(st.st_uid, os.geteuid())
        self.assertTrue(stat.S_ISSOCK(os.lstat(address).st_mode))

        with grpc.insecure_channel("unix:" + address) as channel:
            grpc.channel_ready_future(channel).result(timeout=10)
            stub = VexoSdk_pb2_grpc.VexoSdkStub(channel)
            reply = stub.QX_SDK_Device_ModelList(
                VexoSdk_pb2.QX_SDK_Device_ModelListParams(deviceType="servodrive"), timeout=30)
            self.assertEqual(reply.modelList, "mg996r,sg90")
            self.assertEqual(reply.errorCode, 0)
            reply = stub.QX_SDK_Sensor_VoltageSensor_Voltage(
                VexoSdk_pb2.QX_SDK_Sensor_VoltageSensor_VoltageParams(), timeout=30)
            self.assertAlmostEqual(reply.result, 5.25)
            self.assertEqual(read_line(proc.stdout, 20), "SKD: result")

        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertFalse(os.path.exists(os.path.dirname(address)))

    def test_without_cookie_only_the_notice(self):
        _, key, _ = read_handshake(ARGS.handshake)
        env = {k: v for k, v in os.environ.items() if k != key}
        proc = self.start(env)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(err.decode(), NOTICE)
        self.assertEqual(out, b"")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--handshake", required=True)
    ARGS, rest = parser.parse_known_args()
    sys.path.insert(0, ARGS.python_dir)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
