#!/usr/bin/env python3
"""Lists every test that was skipped, with its reason, and fails on one that is not expected.

scripts/test.sh keeps, per preset, the GoogleTest XML reports (one per case on Linux, one per
program under wine) and ctest's JUnit report. Under wine a whole test program is one ctest entry
that passes when some of its cases skip, so the GoogleTest reports are the only place those skips
show; on Linux each case is an entry and ctest sees the skip too (the same skip is listed once).
Shell tests that exit 77 are in the ctest report only, with the reason they printed.

  skip_report.py REPORTS_DIR EXPECTED_FILE
REPORTS_DIR/<preset>/gtest/**/*.xml and REPORTS_DIR/<preset>/ctest.xml; EXPECTED_FILE has one line
per expected skip, "PRESET TEST-PATTERN  # why" (shell-style patterns, "*" for every preset).
Exit status 1 when a skip matches no line, or a line has no reason.
"""
import fnmatch
import glob
import os
import sys
import xml.etree.ElementTree as ET


def gtest_skips(folder):
    """(test, reason) for every skipped case in the GoogleTest XML reports of one preset."""
    found = {}
    # One report per case on Linux, named after it (a parameterised case's "/" makes folders).
    for path in sorted(glob.glob(os.path.join(folder, "**", "*.xml"), recursive=True)):
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError as e:  # a program killed while writing: its ctest entry failed anyway
            print(f"skip report: cannot read {path}: {e}", file=sys.stderr)
            continue
        for case in root.iter("testcase"):
            skipped = case.find("skipped")
            if case.get("result") != "skipped" and skipped is None:
                continue
            message = skipped.get("message", "") if skipped is not None else ""
            # GoogleTest's message starts with "file:line" and a line break before the reason.
            lines = [l.strip() for l in message.splitlines() if l.strip()]
            reason = lines[-1] if lines else "(no reason given)"
            found[f"{case.get('classname')}.{case.get('name')}"] = reason
    return found


def ctest_skips(path):
    """(test, reason) for every ctest entry that did not run or was reported as skipped."""
    found = {}
    if not os.path.exists(path):
        return found
    for case in ET.parse(path).getroot().iter("testcase"):
        skipped = case.find("skipped")
        if case.get("status") not in ("notrun", "disabled") and skipped is None:
            continue
        out = case.findtext("system-out") or ""
        said = [l.strip() for l in out.splitlines() if "SKIP" in l.upper() and l.strip()]
        reason = said[-1] if said else (skipped.get("message", "") if skipped is not None else "")
        found[case.get("name")] = reason or "(no reason given)"
    return found


def expected_lines(path):
    rules, bad = [], []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            rule, _, why = text.partition("#")
            fields = rule.split()
            if len(fields) != 2 or not why.strip():
                bad.append(f"{path}:{number}: want \"PRESET TEST-PATTERN  # why\": {text}")
                continue
            rules.append((fields[0], fields[1]))
    return rules, bad


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    reports, expected_file = sys.argv[1], sys.argv[2]
    rules, bad = expected_lines(expected_file)
    unexpected = []
    total = 0
    for preset in sorted(os.listdir(reports)) if os.path.isdir(reports) else []:
        skips = ctest_skips(os.path.join(reports, preset, "ctest.xml"))
        skips.update(gtest_skips(os.path.join(reports, preset, "gtest")))  # the case's own reason wins
        for test, reason in sorted(skips.items()):
            total += 1
            ok = any(fnmatch.fnmatchcase(preset, p) and fnmatch.fnmatchcase(test, t) for p, t in rules)
            print(f"{'skipped' if ok else 'UNEXPECTED SKIP'} [{preset}] {test}: {reason}")
            if not ok:
                unexpected.append(f"[{preset}] {test}")
    print(f"== {total} skipped, {len(unexpected)} of them not in {expected_file}")
    for line in bad:
        print(f"skip report: {line}", file=sys.stderr)
    if unexpected:
        print("skip report: add a line with the reason to the expected list, or make the test run:",
              file=sys.stderr)
        for u in unexpected:
            print(f"  {u}", file=sys.stderr)
    return 1 if unexpected or bad else 0


if __name__ == "__main__":
    sys.exit(main())
