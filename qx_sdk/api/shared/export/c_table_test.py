#!/usr/bin/python3
"""The C columns of the operation table: a table whose c_params do not carry
the row's fields correctly is refused before anything is generated, and the
generator writes one declaration per export.

usage: c_table_test.py --table vexo_sdk_api.table
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.normpath(os.path.join(HERE, "..", "..", "..", "..", "qxsdk_client", "proto", "gen"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, GEN)
import vexo_sdk_table  # noqa: E402

ARGS = None


class CColumns(unittest.TestCase):
    def setUp(self):
        with open(ARGS.table, encoding="utf-8") as f:
            self.text = f.read()
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def load_changed(self, old, new):
        self.assertEqual(self.text.count(old), 1, old)
        path = os.path.join(self.tmp.name, "changed.table")
        with open(path, "w", encoding="utf-8") as f:
            f.write(self.text.replace(old, new))
        return vexo_sdk_table.load_table(path)

    def test_the_table_has_99_c_rows(self):
        rows = [r for r in vexo_sdk_table.load_table(ARGS.table) if "c" in r.layers]
        self.assertEqual(len(rows), 99)
        self.assertTrue(all(r.c_params for r in rows))

    def test_faulty_c_params_are_refused(self):
        bad = [
            # no c_params on a c row, c_params on a row without c
            ("QX_SDK_DestroySDK | c_params=bool isForce, char* errorTextC", "QX_SDK_DestroySDK |", "required"),
            ("| QX_SDK_exec_ServoDrive_ConvertAngleToPulse |",
             "| QX_SDK_exec_ServoDrive_ConvertAngleToPulse | c_params=int descriptor, char* errorTextC",
             "required"),
            # a C type that cannot carry the field
            ("int ledDescriptor, int pwmDescriptor, int rport,", "int ledDescriptor, int pwmDescriptor, float rport,",
             "cannot carry"),
            ("c_params=bool isForce,", "c_params=int isForce,", "cannot carry"),
            # an argument or result left out, or carried twice
            ("int gport, int bport, char* errorTextC", "int gport, char* errorTextC", "bport"),
            ("int* rC:r, int* gC:g, int* bC:b,", "int* rC:r, int* gC:g, int* bC:g,", "exactly once"),
            # the byte count of a buffer written, left out
            ("int lengthC:#buf+length,", "int lengthC:length,", "byte count of buf"),
            # no error buffer, and a name that is no field
            ("c_params=int logLevel, char* errorTextC", "c_params=int logLevel", "errorTextC must appear"),
            ("c_params=int logLevel,", "c_params=int level,", "no field"),
        ]
        for old, new, message in bad:
            with self.subTest(new):
                with self.assertRaisesRegex(vexo_sdk_table.TableError, message):
                    self.load_changed(old, new)

    def test_generated_files(self):
        out = self.tmp.name
        subprocess.run(["/usr/bin/python3", os.path.join(GEN, "gen_c_exports.py"), "--table", ARGS.table,
                        "--out", out], check=True)
        with open(os.path.join(out, "qxsdk.h"), encoding="utf-8") as f:
            header = f.read()
        declared = re.findall(r"QXSDK_API (?:int|void) (QX_SDK_\w+)\(", header)
        self.assertEqual(len(declared), 100)
        self.assertEqual(len(set(declared)), 100)
        self.assertIn("QX_SDK_FreeMemorySDK", declared)
        self.assertIn("QX_SDK_connector_i2c_SetBus", declared)
        with open(os.path.join(out, "qxsdk.map"), encoding="utf-8") as f:
            script = f.read()
        self.assertEqual(sorted(re.findall(r"^\s+(QX_SDK_\w+);$", script, re.M)), sorted(declared))
        self.assertRegex(script, r"local:\s*\*;")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--table", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
