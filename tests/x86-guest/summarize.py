#!/usr/bin/env python3
"""Reports the x86 guest's run: a line a test program (its GoogleTest report, or its
exit and the end of its output when it left no report), the failed cases with their
messages, and one summary line. Exits 1 when a program failed, crashed, timed out or
did not run, or when the examples failed (EXAMPLES_STATUS not 0).

    summarize.py PROGRAMS RESULTS SET SECONDS EXAMPLES_STATUS
"""
import os
import sys
import xml.etree.ElementTree as ET


def what_happened(path, lines=15):
    """The case a program died in and wine's account of the crash, else the end of
    its output."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            output = [line.rstrip("\r\n") for line in f]
    except OSError:
        return "(no output)"
    running = None
    crash = []
    for line in output:
        if line.startswith("[ RUN      ] "):
            running = line[13:]
        elif line.startswith(("[       OK ] ", "[  FAILED  ] ", "[  SKIPPED ] ")):
            running = None
        elif line.startswith(("wine: Unhandled", "Unhandled exception")):
            crash.append(line)
    if crash or running:
        return "\n".join(([f"died in {running}"] if running else []) + crash)
    return "its output ends:\n" + "\n".join(output[-lines:])


def program_result(results, name):
    """(tests, failed names with messages, problem or None, seconds)."""
    status_file = os.path.join(results, name + ".status")
    if not os.path.exists(status_file):
        return 0, [], "did not run", 0
    status, seconds = (int(v) for v in open(status_file).read().split())
    try:
        suites = ET.parse(os.path.join(results, name + ".xml")).getroot()
    except (OSError, ET.ParseError):
        reason = "timed out" if status in (124, 137) else f"exit {status}, no test report"
        return 0, [], reason, seconds
    tests = 0
    failed = []
    for case in suites.iter("testcase"):
        if case.get("status") == "notrun" or case.get("result") == "skipped":
            continue
        tests += 1
        failures = case.findall("failure") + case.findall("error")
        if failures:
            message = "\n".join(f.get("message", "") for f in failures)
            failed.append((f"{case.get('classname')}.{case.get('name')}", message))
    problem = None
    if status != 0 and not failed:
        problem = f"exit {status} with every case passed"
    return tests, failed, problem, seconds


def main():
    programs_file, results, set_name, seconds, examples_status = sys.argv[1:6]
    with open(programs_file) as f:
        lines = [line.split(maxsplit=1) for line in f if line.strip()]
    programs = [(os.path.basename(parts[0])[:-4], parts[1].strip() if len(parts) > 1 else "")
                for parts in lines]
    total = failed_total = bad_programs = 0
    for name, gtest_filter in programs:
        shown = f"; filter {gtest_filter}" if gtest_filter else ""
        tests, failed, problem, took = program_result(results, name)
        total += tests
        failed_total += len(failed)
        if failed or problem:
            bad_programs += 1
            what = f"{len(failed)} of {tests} failed" if failed else problem
            print(f"x86 {name}: FAILED ({what}, {took} s{shown})")
            for case, message in failed:
                print(f"    {case}\n      " + message.replace("\n", "\n      "))
            if problem:
                print("    " + what_happened(os.path.join(results, name + ".log"))
                      .replace("\n", "\n    "))
        else:
            print(f"x86 {name}: {tests} passed ({took} s{shown})")
    examples = "examples passed" if examples_status == "0" else "examples FAILED"
    minutes, secs = divmod(int(seconds), 60)
    print(f"x86 guest ({set_name} set): {len(programs)} programs, {total} tests, "
          f"{failed_total} failed, {bad_programs} programs failed; {examples}; "
          f"{minutes} min {secs} s")
    return 0 if bad_programs == 0 and examples_status == "0" else 1


if __name__ == "__main__":
    sys.exit(main())
