#!/usr/bin/python3
"""Checks of gen_generation_guard.py: the real table passes and generates one
method per rpc; a descriptor-like field it does not recognise, or an Extend
whose base descriptor has a new name, fails the generation.

  generation_guard_generator_test.py --generator gen_generation_guard.py --table T --schema S
"""

import argparse
import contextlib
import copy
import importlib.util
import io
import os
import subprocess
import sys
import tempfile
import unittest

ARGS = None
gen = table = None


class GeneratorChecks(unittest.TestCase):
    def rows(self):
        return copy.deepcopy(table.check_against_schema(table.load_table(ARGS.table), ARGS.schema))

    def assert_refused(self, rows, text):
        err = io.StringIO()
        with contextlib.redirect_stderr(err), self.assertRaises(SystemExit):
            gen.check(rows)
        self.assertIn(text, err.getvalue())

    def test_the_table_generates(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([sys.executable, ARGS.generator, "--table", ARGS.table, "--schema", ARGS.schema,
                            "--out", out], check=True)
            header = open(os.path.join(out, "generation_tagged_api.h"), encoding="utf-8").read()
            self.assertEqual(header.count(" override;"), len(self.rows()))

    def test_unrecognised_descriptor_name(self):
        rows = self.rows()
        row = next(r for r in rows if r.method == "QX_SDK_Exec_RGB_LED_Stop")
        row.args[0].name = "descritor"
        self.assert_refused(rows, "looks like a descriptor")

    def test_new_base_name_of_an_extend(self):
        rows = self.rows()
        row = next(r for r in rows if r.method == "QX_SDK_Sensor_Extend")
        row.args[0].name = "base"
        self.assert_refused(rows, "Extend operation takes one base descriptor")

    def test_descriptor_of_another_type(self):
        rows = self.rows()
        row = next(r for r in rows if r.method == "QX_SDK_Exec_RGB_LED_Stop")
        row.args[0].itype = "uint64"
        self.assert_refused(rows, "recognised as a descriptor but is uint64")


def load(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main():
    global ARGS, gen, table
    parser = argparse.ArgumentParser()
    parser.add_argument("--generator", required=True)
    parser.add_argument("--table", required=True)
    parser.add_argument("--schema", required=True)
    ARGS, rest = parser.parse_known_args()
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.dirname(os.path.abspath(ARGS.generator)))
    gen = load(ARGS.generator, "gen_generation_guard")
    table = gen.vexo_sdk_table
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
