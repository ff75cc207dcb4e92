"""Checks the fake container engine against the real Docker client library
(Debian's python3-docker): what the C++ runner's tests rely on must be what
a real client sends and understands."""

import os
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import docker  # noqa: E402
import fake_docker_engine  # noqa: E402


class FakeEngineSpeaksTheDockerAPI(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.sock = os.path.join(cls.dir.name, "docker.sock")
        cls.log = os.path.join(cls.dir.name, "requests.log")
        cls.server = fake_docker_engine.serve(cls.sock, cls.log)
        cls.api = docker.APIClient(base_url="unix://" + cls.sock, version="auto", timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.api.close()
        cls.server.shutdown()
        cls.dir.cleanup()

    def create(self, code):
        hc = self.api.create_host_config(devices=["/dev/i2c-3:/dev/i2c-3:wr"])
        return self.api.create_container("libqxsdk_python", command=["python3", "-c", code], host_config=hc)["Id"]

    def test_negotiated_version(self):
        self.assertEqual(self.api.api_version, "1.41")
        self.assertEqual(self.api.ping(), True)

    def test_run_wait_logs_remove(self):
        cid = self.create("import sys\nsys.stdout.write('hello\\n'); sys.stdout.flush()\n"
                          "sys.stderr.write('oops\\n'); sys.stderr.flush()\nsys.exit(1)")
        info = self.api.inspect_container(cid)
        self.assertEqual(info["HostConfig"]["Devices"],
                         [{"PathOnHost": "/dev/i2c-3", "PathInContainer": "/dev/i2c-3", "CgroupPermissions": "wr"}])
        self.assertFalse(info["Config"]["Tty"])
        # A next-exit wait sent before the start sees the exit.
        result = {}
        fake_docker_engine.Handler.engine.wait_registered.clear()
        waiter = threading.Thread(target=lambda: result.update(self.api.wait(cid, condition="next-exit")))
        waiter.start()
        self.assertTrue(fake_docker_engine.Handler.engine.wait_registered.wait(30))
        self.api.start(cid)
        waiter.join(60)
        self.assertEqual(result["StatusCode"], 1)
        # The client's own demultiplexer reads the fake's frames.
        self.assertEqual(self.api.logs(cid, stdout=True, stderr=False), b"hello\n")
        self.assertEqual(self.api.logs(cid, stdout=False, stderr=True), b"oops\n")
        self.assertEqual(self.api.logs(cid, stdout=True, stderr=True), b"hello\noops\n")
        self.api.remove_container(cid, force=True)
        with self.assertRaises(docker.errors.NotFound):
            self.api.inspect_container(cid)

    def test_errors_and_forced_removal(self):
        with self.assertRaises(docker.errors.ImageNotFound):
            self.api.create_container("no_such_image", command=["true"])
        cid = self.create("import time\nwhile True: time.sleep(0.05)")
        self.api.start(cid)
        with self.assertRaises(docker.errors.APIError) as e:
            self.api.remove_container(cid)
        self.assertEqual(e.exception.status_code, 409)
        self.api.remove_container(cid, force=True)
        with self.assertRaises(docker.errors.NotFound):
            self.api.wait(cid)


if __name__ == "__main__":
    unittest.main()
