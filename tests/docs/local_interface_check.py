#!/usr/bin/env python3
"""Checks that docs/local-interface.md describes the local interface as the service has it.

The service's facts come from protocol_facts (built from the service's own table of
operations and status answer): the protocol's version, each operation with who may
ask it and how long a client waits for its answer, and every field of the status. The
document must state the same version, have a row in its table of operations with the
same privilege and wait and a section for each operation, and list every field of the status in its table of fields, and no field
the service does not send.

  local_interface_check.py SOURCE_DIR PROTOCOL_FACTS
"""
import pathlib
import re
import subprocess
import sys

DOCUMENT = "docs/local-interface.md"
CELL = re.compile(r"^`([^`]+)`$")


def facts(program):
    out = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    version, operations, fields = None, {}, set()
    for line in out.splitlines():
        kind, _, rest = line.partition(" ")
        if kind == "version":
            version = int(rest)
        elif kind == "operation":
            name, who, seconds = rest.split()
            operations[name] = (who, f"{seconds} s")
        elif kind == "field":
            fields.add(rest)
    return version, operations, fields


def table(lines, header):
    """The rows (lists of cells) of the table whose header row starts with `header`."""
    for i, line in enumerate(lines):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if cells[: len(header)] == header:
            rows = []
            for row in lines[i + 2 :]:
                if not row.startswith("|"):
                    break
                rows.append([c.strip() for c in row.strip().strip("|").split("|")])
            return rows
    return None


def names(rows):
    """Each row's first cell, when it is `code`, with the row."""
    out = {}
    for row in rows:
        m = CELL.match(row[0])
        if m:
            out[m.group(1)] = row
    return out


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    version, operations, fields = facts(sys.argv[2])
    text = (root / DOCUMENT).read_text(encoding="utf-8")
    lines = text.splitlines()
    problems = []

    stated = re.search(r"protocol's version is \*\*(\d+)\*\*", text)
    if not stated or int(stated.group(1)) != version:
        problems.append(f"the protocol's version is not stated as **{version}**")

    rows = table(lines, ["operation", "who may ask"])
    if rows is None:
        problems.append("no table of operations (| operation | who may ask | ...)")
        rows = []
    documented = names(rows)
    for name, (who, wait) in operations.items():
        if f"### `{name}`" not in lines:
            problems.append(f"operation `{name}` has no section (### `{name}`)")
        row = documented.get(name)
        if row is None:
            problems.append(f"operation `{name}` is not in the table of operations")
            continue
        said_who, said_wait = (row + ["", ""])[1:3]
        if said_who != who:
            problems.append(f"operation `{name}`: who may ask is {who}, the table says {said_who}")
        if said_wait != wait:
            problems.append(f"operation `{name}`: a client waits {wait} for its answer, the table says {said_wait}")
    for name in documented:
        if name not in operations:
            problems.append(f"the table of operations names `{name}`, which the service does not have")

    rows = table(lines, ["field", "type", "meaning"])
    if rows is None:
        problems.append("no table of the status's fields (| field | type | meaning |)")
        rows = []
    listed = set(names(rows))
    for field in sorted(fields - listed):
        problems.append(f"status field `{field}` is not in the table of the status's fields")
    for field in sorted(listed - fields):
        problems.append(f"the table of the status's fields lists `{field}`, which the service does not send")

    for p in problems:
        print(f"{DOCUMENT}:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
