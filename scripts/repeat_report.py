#!/usr/bin/env python3
"""Names every test that passed only on a later run of ctest --repeat until-pass, with what failed
in the runs before: a fault that fails one run in two must not pass unseen behind the repeat.

scripts/test.sh runs the Windows programs under wine with --repeat until-pass:2 (wine itself has
been seen to fail under load). ctest's own report keeps only the last run of each test; its log
(Testing/Temporary/LastTest.log) has every run, in the order they ended, with its output. The
cases that failed come from that output (GoogleTest's "[  FAILED  ]" lines) and from the
program's GoogleTest XML reports, one per run (GTEST_OUTPUT's folder form names the second run's
report <program>_1.xml); a run that named no case (a crash, a time-out, a shell test) is shown by
the last lines of its output.

  repeat_report.py LAST_TEST_LOG [GTEST_XML_DIR] [LABEL]
Prints the list (nothing when every test passed at its first run, or never); exit status 0 either
way, 2 for a bad command line.
"""
import glob
import os
import re
import sys
import xml.etree.ElementTree as ET

START = re.compile(r"^\d+/\d+ Testing: (?P<name>.+)$")
FAILED_CASE = re.compile(r"^\[  FAILED  \] (?P<case>[^\s(]+)")
LAST_LINES = 3


def runs_in_log(path):
    """{test: [(passed, output lines)]} in the order the runs ended."""
    runs = {}
    name, output, dashes, in_output = None, [], False, False
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\r\n")
            if in_output:
                if line.endswith("<end of output>"):
                    if line != "<end of output>":  # output without a final line break
                        output.append(line[: -len("<end of output>")])
                    in_output = False
                else:
                    output.append(line)
                continue
            started = START.match(line)
            if started:
                name, output, dashes = started.group("name"), [], False
            elif name is None:
                continue
            elif line == "Output:":
                dashes = True  # a line of dashes, then the output
            elif dashes:
                dashes, in_output = False, True
            elif line in ("Test Passed.", "Test Failed."):
                runs.setdefault(name, []).append((line == "Test Passed.", output))
                name = None
    return runs


def cases_in_output(lines):
    cases = []
    for line in lines:
        m = FAILED_CASE.match(line)
        if m and m.group("case") not in cases:
            cases.append(m.group("case"))
    return cases


def cases_in_xml(folder, program):
    """Cases that failed in any of the program's GoogleTest reports (one per run)."""
    cases = []
    if not folder:
        return cases
    for path in sorted(glob.glob(os.path.join(folder, glob.escape(program) + "*.xml"))):
        stem = os.path.basename(path)[: -len(".xml")]
        if stem != program and not re.fullmatch(re.escape(program) + r"_\d+", stem):
            continue
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError:  # a run that ended while writing it
            continue
        for case in root.iter("testcase"):
            if case.find("failure") is not None:
                name = f"{case.get('classname')}.{case.get('name')}"
                if name not in cases:
                    cases.append(name)
    return cases


def last_lines(lines):
    said = [l.strip() for l in lines if l.strip()]
    return said[-LAST_LINES:] if said else ["(no output)"]


def main():
    if len(sys.argv) not in (2, 3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    log = sys.argv[1]
    xml_dir = sys.argv[2] if len(sys.argv) > 2 else ""
    label = sys.argv[3] if len(sys.argv) > 3 else "tests"
    if not os.path.exists(log):
        print(f"repeat report: no ctest log at {log}", file=sys.stderr)
        return 0
    late = []
    for test, runs in sorted(runs_in_log(log).items()):
        passes = [i for i, (passed, _) in enumerate(runs) if passed]
        if not passes or passes[0] == 0:
            continue
        before = runs[: passes[0]]
        cases = []
        for _, output in before:
            cases += [c for c in cases_in_output(output) if c not in cases]
        cases += [c for c in cases_in_xml(xml_dir, test) if c not in cases]
        late.append((test, passes[0] + 1, cases, before))
    if not late:
        return 0
    print(f"== {label} that passed only on a later run (each is a fault until shown otherwise)")
    for test, run, cases, before in late:
        if cases:
            print(f"PASSED ON RUN {run}: {test}: failed before in {', '.join(cases)}")
        else:
            print(f"PASSED ON RUN {run}: {test}: failed before without naming a case; it ended with:")
            for line in last_lines(before[-1][1]):
                print(f"    {line}")
    print(f"== {len(late)} of the {label} passed only on a later run")
    return 0


if __name__ == "__main__":
    sys.exit(main())
