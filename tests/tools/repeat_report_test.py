#!/usr/bin/env python3
"""scripts/repeat_report.py over a real ctest --repeat until-pass:2 run of a scratch project: a
program that passes only on its second run is named with the cases it failed the first time (from
its output and its per-run GoogleTest XML), a shell test by the end of its output; tests that
passed at once, or never, are not.
Usage: repeat_report_test.py [WORK_DIR] (the scratch projects go there; python3 -m unittest
conventions after it)."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

REPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "repeat_report.py")
WAIT_S = 120  # each command; a stuck one fails the case
WORK_DIR = None  # where the scratch projects go: the build tree's, from the command line

# A test program as GoogleTest prints it and reports it (GTEST_OUTPUT's folder form: the second
# run's report is <name>_1.xml). It fails its first run in Suite.Flaky.
GTEST_LIKE = textwrap.dedent("""\
    import os, sys
    name, folder, mark = sys.argv[1], sys.argv[2], sys.argv[3]
    first = not os.path.exists(mark)
    open(mark, "a").close()
    report = os.path.join(folder, name + ".xml")
    if os.path.exists(report):
        report = os.path.join(folder, name + "_1.xml")
    failure = '<failure message="x.cpp:1&#x0A;Expected: 1" type=""/>' if first else ""
    with open(report, "w") as f:
        f.write('<?xml version="1.0"?><testsuites><testsuite name="Suite">'
                '<testcase name="Steady" classname="Suite" result="completed"/>'
                f'<testcase name="Flaky" classname="Suite" result="completed">{failure}</testcase>'
                '</testsuite></testsuites>')
    print("[ RUN      ] Suite.Steady")
    print("[       OK ] Suite.Steady (0 ms)")
    print("[ RUN      ] Suite.Flaky")
    if first:
        print("x.cpp:1: Failure")
        print("[  FAILED  ] Suite.Flaky (3 ms)")
        print(" 1 FAILED TEST")
        print("[  FAILED  ] Suite.Flaky")
        sys.exit(1)
    print("[       OK ] Suite.Flaky (2 ms)")
    """)


class RepeatReportTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="repeat-report-", dir=WORK_DIR)
        self.root = self.scratch.name

    def tearDown(self):
        self.scratch.cleanup()

    def run_ctest(self):
        source, build, xml = (os.path.join(self.root, d) for d in ("src", "build", "xml"))
        for d in (source, build, xml):
            os.makedirs(d)
        with open(os.path.join(source, "gtest_like.py"), "w", encoding="utf-8") as f:
            f.write(GTEST_LIKE)
        py = sys.executable
        mark = os.path.join(self.root, "{}.ran")
        with open(os.path.join(source, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(f"""\
                cmake_minimum_required(VERSION 3.20)
                project(scratch NONE)
                enable_testing()
                add_test(NAME wizard_tests COMMAND {py} {source}/gtest_like.py wizard_tests {xml}
                         {mark.format("wizard_tests")})
                add_test(NAME windows.wine_e2e COMMAND sh -c
                  "if [ -e {mark.format("e2e")} ]; then echo passed; else touch {mark.format("e2e")};
                   echo 'straight download: Completed'; echo 'FAIL: the program did not end within 5 s after q';
                   exit 1; fi")
                add_test(NAME runtime_tests COMMAND sh -c "echo '[  PASSED  ] 9 tests.'")
                add_test(NAME terminal_tests COMMAND sh -c "echo '[  FAILED  ] Keys.Always'; exit 1")
                """))
        for command in (["cmake", "-S", source, "-B", build], ["ctest", "--repeat", "until-pass:2", "-j", "2"]):
            subprocess.run(command, cwd=build, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=WAIT_S, check=False)
        return os.path.join(build, "Testing", "Temporary", "LastTest.log"), xml

    def report(self, *args):
        done = subprocess.run([sys.executable, REPORT, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=WAIT_S, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_names_what_passed_only_on_its_second_run(self):
        log, xml = self.run_ctest()
        out = self.report(log, xml, "Windows programs")
        self.assertIn("PASSED ON RUN 2: wizard_tests: failed before in Suite.Flaky\n", out)
        self.assertIn("PASSED ON RUN 2: windows.wine_e2e: failed before without naming a case; it ended with:\n"
                      "    straight download: Completed\n"
                      "    FAIL: the program did not end within 5 s after q\n", out)
        self.assertNotIn("runtime_tests", out)   # passed at once
        self.assertNotIn("terminal_tests", out)  # never passed: ctest says so itself
        self.assertTrue(out.rstrip().endswith("== 2 of the Windows programs passed only on a later run"), out)

    def test_the_per_run_xml_names_the_cases_of_a_run_whose_output_did_not(self):
        log, xml = self.run_ctest()
        with open(log, encoding="utf-8") as f:
            text = f.read()
        with open(log, "w", encoding="utf-8") as f:  # as if the run's output had been cut short
            f.write(text.replace("[  FAILED  ] Suite.Flaky", "(cut)"))
        out = self.report(log, xml)
        self.assertIn("PASSED ON RUN 2: wizard_tests: failed before in Suite.Flaky\n", out)

    def test_says_nothing_when_every_test_passed_at_its_first_run(self):
        log = os.path.join(self.root, "LastTest.log")
        with open(log, "w", encoding="utf-8") as f:
            f.write("1/1 Testing: runtime_tests\n1/1 Test: runtime_tests\nOutput:\n----\nok\n<end of output>\n"
                    "Test time =   0.01 sec\n----\nTest Passed.\n")
        self.assertEqual(self.report(log), "")


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        WORK_DIR = sys.argv.pop(1)
        os.makedirs(WORK_DIR, exist_ok=True)
    unittest.main()
