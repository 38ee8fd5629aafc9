#!/usr/bin/env python3
"""The test run's schedule: every test of the default run takes one slot of
the resource "cpu" for each of its PROCESSORS (so that `make test` runs no
more of them at once than it has jobs), but for the tests listed as waiting,
which take one slot of the resource "wait" instead and run on top; every listed waiting test exists; and every test given a cost exists and
carries it (its cost, plus the serial offset for a RUN_SERIAL test or the
offset of tests on several processors for one of those), so that
a renamed case does not silently lose its place at the front of a clean run;
and every case listed to run alone exists, runs alone, and (where its test
picks it out of its program by a filter) runs exactly that one case, so that
a renamed case neither runs beside the others nor leaves a test that runs
nothing and passes; and the tests that run alone, and only those, carry the
label serial.

Usage: check_schedule.py <build dir> [waiting test...] [--serial <case>...]
                         [--costs <serial offset> <several processors offset>
                                  <test>=<seconds>...]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile


def list_tests(build):
    """The default run's tests as ctest lists them. ctest writes its log
    (Testing/Temporary/LastTest.log) into the folder it lists, even for a
    listing: run in the build folder itself, that replaced the log of the
    suite that runs this check, and with it the output of its failures. It
    lists a copy of the build's test files instead (they name the files they
    include by their full paths)."""
    with tempfile.TemporaryDirectory() as copy:
        for folder, _, files in os.walk(build):
            if "CTestTestfile.cmake" in files:
                into = os.path.join(copy, os.path.relpath(folder, build))
                os.makedirs(into, exist_ok=True)
                shutil.copy(os.path.join(folder, "CTestTestfile.cmake"), into)
        return subprocess.run(["ctest", "--test-dir", copy, "--show-only=json-v1", "-LE", "slow|settings_sweep"],
                              check=True, capture_output=True, text=True).stdout


def serial_faults(name, props, command):
    """A case listed to run alone: RUN_SERIAL, and a filtered program lists
    exactly that case for the filter its test gives."""
    faults = []
    if not props.get("RUN_SERIAL"):
        faults.append("%s is listed to run alone but is not RUN_SERIAL" % name)
    filters = [a for a in command if a.startswith("--gtest_filter=")]
    if filters and "Slow*" not in filters[-1]:
        # The program with what starts it: in a cross build the emulator
        # stands before it.
        program = command[:next(i for i, a in enumerate(command) if a.startswith("--gtest"))]
        listing = subprocess.run([*program, "--gtest_list_tests", filters[-1]], capture_output=True, text=True)
        suite, cases = "", []
        for line in listing.stdout.splitlines():
            if not line.startswith(" "):
                suite = line.split()[0] if line.strip() else ""
            elif line.strip():
                cases.append(suite + line.split()[0])
        if listing.returncode != 0 or cases != [name]:
            faults.append("%s runs %s of its program, not that one case" % (name, cases or "no case"))
    return faults


def main():
    build, args = sys.argv[1], sys.argv[2:]
    costs = {}
    serial_offset = wide_offset = 0
    if "--costs" in args:
        at = args.index("--costs")
        serial_offset = float(args[at + 1])
        wide_offset = float(args[at + 2])
        for entry in args[at + 3:]:
            name, _, seconds = entry.rpartition("=")
            costs[name] = float(seconds)
        args = args[:at]
    serial = []
    if "--serial" in args:
        at = args.index("--serial")
        serial = args[at + 1:]
        args = args[:at]
    waiting = set(args)
    listed = list_tests(build)
    tests = json.loads(listed)["tests"]
    faults = []
    names = set()
    for test in tests:
        name = test["name"]
        names.add(name)
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        if name in serial:
            faults.extend(serial_faults(name, props, test.get("command", [])))
        # `make test` runs the tests that run alone by this label, first.
        if bool(props.get("RUN_SERIAL")) != ("serial" in props.get("LABELS", [])):
            faults.append("%s is %sRUN_SERIAL but %s the label serial" %
                          ((name, "", "lacks") if props.get("RUN_SERIAL") else (name, "not ", "has")))
        groups = props.get("RESOURCE_GROUPS", [])
        needs = [(r[".type"], r["slots"]) for g in groups for r in g["requirements"]]
        processors = int(props.get("PROCESSORS", 1))
        if name in waiting:
            if needs != [("wait", 1)]:
                faults.append("%s is listed as waiting but takes %s, not one waiting slot" %
                              (name, needs or "no slot"))
        elif needs != [("cpu", processors)]:
            faults.append("%s takes %s, not its %d processor(s) (kv_schedule it, or list it as waiting)" %
                          (name, needs or "no processor", processors))
        if name in costs:
            offset = serial_offset if props.get("RUN_SERIAL") else wide_offset if processors > 1 else 0
            want = costs[name] + offset
            have = float(props.get("COST", 0))
            if have != want:
                faults.append("%s has the cost %g, not its listed %g" % (name, have, want))
    for name in sorted(waiting - names):
        faults.append("%s is listed as waiting but is no test of the default run" % name)
    for name in sorted(set(serial) - names):
        faults.append("%s is listed to run alone but is no test of the default run" % name)
    for name in sorted(set(costs) - names):
        faults.append("%s has a cost but is no test of the default run" % name)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
