#!/usr/bin/env python3
"""Checks that the README's source lists describe the tree as it is.

Every source file of quarnelctl and of the service's folders must be named in the
README (by name, or by a pattern such as `local_interface.*` or `secret_file*`), and
every source file name or pattern the README writes must name a file that exists.

  readme_sources_check.py SOURCE_DIR
"""
import fnmatch
import pathlib
import re
import sys

LISTED = ["tools/quarnelctl", "service"]
SOURCE = (".cpp", ".hpp", ".h", ".mc")
TOKEN = re.compile(r"`([^`\s]+)`")


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    text = (root / "README.md").read_text(encoding="utf-8")
    # A token that names source files: a name or pattern ending in a source suffix or
    # in ".*" (both the header and the source).
    patterns = set()
    for token in TOKEN.findall(text):
        name = token.rsplit("/", 1)[-1]
        if name.endswith(SOURCE) or name.endswith(".*") or re.fullmatch(r"[a-z][a-z0-9_]*\*", name):
            patterns.add(name)
    every = [p for p in root.rglob("*") if p.suffix in SOURCE and "build" not in p.relative_to(root).parts]
    names = {p.name for p in every}
    problems = []
    for folder in LISTED:
        for f in sorted((root / folder).rglob("*")):
            if f.suffix in SOURCE and not any(fnmatch.fnmatch(f.name, p) for p in patterns):
                problems.append(f"{f.relative_to(root)} is in no source list")
    for p in sorted(patterns):
        if not any(fnmatch.fnmatch(n, p) for n in names):
            problems.append(f"`{p}` names no file of the tree")
    for p in problems:
        print("README.md:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
