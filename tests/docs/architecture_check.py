#!/usr/bin/env python3
"""Checks docs/architecture.md's table of the service's parts against the code.

Each row of the table between the markers names a part (a folder) and the parts it
uses. A part uses another when one of its files includes a header of that part. The
check fails when a part's files include a header of a part its row does not name, or
when a row names a part nothing includes: either way the picture and the code no
longer agree.

  architecture_check.py SOURCE_DIR          check
  architecture_check.py SOURCE_DIR --show   print the rows as the code has them
"""
import pathlib
import re
import sys

# The parts, by folder, as the table names them. A header is looked up in these
# folders; one found nowhere here (a system or outside header) is not an arrow.
PARTS = {
    "service/include": "include/quarneld",
    "service/config": "config",
    "service/store": "store",
    "service/interface": "interface",
    "service/mqtt": "mqtt",
    "service/core": "core",
    "service/requests": "requests",
    "service/fleet": "fleet",
    "service/platform": "platform",
    "service/platform/win32": "platform/win32",
    "loader": "loader",
    "facts": "facts",
    "cmdline": "cmdline",
    "durations": "durations",
    "portio/include": "portio",
    "io/include": "libraries",
    "gsensor/include": "libraries",
    "tempmon/include": "libraries",
}
SERVICE_PARTS = {"include/quarneld", "config", "store", "interface", "mqtt", "core", "requests",
                 "fleet", "platform", "platform/win32"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def part_of(path, root):
    rel = path.parent.relative_to(root).as_posix()
    best = None
    for folder, name in PARTS.items():
        if rel == folder or rel.startswith(folder + "/"):
            if best is None or len(folder) > len(best[0]):
                best = (folder, name)
    return best[1] if best else None


def headers(root):
    found = {}
    for folder in PARTS:
        for h in (root / folder).rglob("*.h*"):
            key = h.relative_to(root / folder).as_posix()
            found.setdefault(key, set()).add(part_of(h, root))
    return found


def graph(root):
    known = headers(root)
    uses = {name: set() for name in SERVICE_PARTS}
    for f in (root / "service").rglob("*"):
        if f.suffix not in (".cpp", ".hpp", ".h"):
            continue
        me = part_of(f, root)
        if me not in SERVICE_PARTS:
            continue
        for inc in INCLUDE.findall(f.read_text(encoding="utf-8")):
            # A header of the file's own folder is its own.
            if (f.parent / inc).exists():
                continue
            owners = known.get(inc, set())
            if len(owners) > 1:
                sys.exit(f"{f.relative_to(root)}: {inc} is in more than one part: {sorted(owners)}")
            for owner in owners - {me}:
                uses[me].add(owner)
    return uses


def table(doc):
    text = doc.read_text(encoding="utf-8")
    m = re.search(r"<!-- parts -->(.*?)<!-- /parts -->", text, re.S)
    if not m:
        sys.exit(f"{doc}: no table between <!-- parts --> and <!-- /parts -->")
    rows = {}
    for line in m.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 2 or not cells[0].startswith("`"):
            continue
        name = cells[0].strip("`").rstrip("/")
        rows[name] = set(re.findall(r"`([^`]+)`", cells[1]))
        rows[name] = {u.rstrip("/") for u in rows[name]}
    return rows


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    actual = graph(root)
    if "--show" in sys.argv:
        for name in sorted(actual):
            print(f"| `{name}/` | " + ", ".join(f"`{u}`" for u in sorted(actual[name])) + " |")
        return 0
    documented = table(root / "docs" / "architecture.md")
    problems = []
    # quarnelctl reaches the service through its public headers only.
    known = headers(root)
    for f in (root / "tools" / "quarnelctl").rglob("*.[ch]pp"):
        for inc in INCLUDE.findall(f.read_text(encoding="utf-8")):
            if (f.parent / inc).exists():
                continue
            for owner in known.get(inc, set()) & (SERVICE_PARTS - {"include/quarneld"}):
                problems.append(f"quarnelctl ({f.name}) includes {inc} of the service's {owner}/")
    for name in sorted(SERVICE_PARTS | set(documented)):
        have = actual.get(name)
        said = documented.get(name)
        if have is None:
            problems.append(f"the table names {name}, which is no part of the service")
        elif said is None:
            problems.append(f"the table has no row for {name}")
        else:
            for extra in sorted(have - said):
                problems.append(f"{name} uses {extra}, which its row does not name")
            for gone in sorted(said - have):
                problems.append(f"{name}'s row names {gone}, which it does not use")
    for p in problems:
        print("architecture.md:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
