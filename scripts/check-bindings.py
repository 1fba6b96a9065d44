#!/usr/bin/env python3
"""Checks the Python (ctypes) and C# (P/Invoke) declarations of the kit against the
C headers: every exported function of each header is declared, under its own
library, with the same result type and argument types (and, in C#, the same
argument names and the C calling convention), and nothing else is declared.

    check-bindings.py SOURCE_ROOT
"""

import importlib.util
import os
import re
import sys

HEADERS = {
    "QUARNEL_IO": "io/include/QUARNEL_IO.h",
    "QUARNEL_Gsensor": "gsensor/include/QUARNEL_Gsensor.h",
    "QUARNEL_TempMon": "tempmon/include/QUARNEL_TempMon.h",
}
PYTHON_MODULE = "examples/python/quarnel.py"
CSHARP_FILE = "examples/csharp/Quarnel.cs"

DECLARATION = re.compile(r"^[A-Z_]+_API\s+([^;]*?)\b([A-Za-z_]\w*)\s*\(([^)]*)\)\s*;", re.M)


def c_type(text):
    """A C type spelled one way: 'unsigned char *', 'int', 'void'."""
    text = re.sub(r"\s+", " ", text.replace("*", " * ")).strip()
    return text


def parse_header(path):
    """name -> (result type, [(argument type, argument name)])."""
    functions = {}
    with open(path, encoding="utf-8") as header:
        for result, name, arguments in DECLARATION.findall(header.read()):
            parsed = []
            if arguments.strip() != "void":
                for argument in arguments.split(","):
                    match = re.match(r"^(.*?)([A-Za-z_]\w*)\s*$", argument.strip())
                    parsed.append((c_type(match.group(1)), match.group(2)))
            functions[name] = (c_type(result), parsed)
    return functions


def python_declarations(path):
    spec = importlib.util.spec_from_file_location("quarnel_checked", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)  # defines the tables; loads no library
    import ctypes
    names = {ctypes.c_int: "int", ctypes.c_short: "short", ctypes.c_ubyte: "unsigned char",
             None: "void"}

    def spell(kind):
        if kind in names:
            return names[kind]
        if hasattr(kind, "_type_") and kind.__name__.startswith("LP_"):
            return spell(kind._type_) + " *"
        return "<%r>" % (kind,)

    return {library: {name: (spell(result), [spell(a) for a in arguments])
                      for name, (result, arguments) in functions.items()}
            for library, functions in module.LIBRARIES.items()}


CSHARP_TYPES = {"int": "int", "void": "void", "byte": "unsigned char", "short": "short"}


def csharp_declarations(path):
    """library -> name -> (result, [(type, name)], attribute text)."""
    with open(path, encoding="utf-8") as source:
        text = source.read()
    libraries = {}
    classes = re.split(r"\bpublic static class\b", text)[1:]
    for body in classes:
        library = re.search(r'const string Library = "(\w+)";', body)
        if not library:
            continue
        declared = libraries.setdefault(library.group(1), {})
        pattern = (r"\[DllImport\(([^\]]*)\)\]\s*public static extern\s+(\w+)\s+(\w+)\s*"
                   r"\(([^)]*)\)\s*;")
        for attribute, result, name, arguments in re.findall(pattern, body):
            parsed = []
            for argument in filter(None, (a.strip() for a in arguments.split(","))):
                words = argument.split()
                pointer = words[0] in ("out", "ref")
                kind = CSHARP_TYPES.get(words[-2], "<%s>" % words[-2])
                parsed.append((kind + " *" if pointer else kind, words[-1]))
            if name in declared:
                declared[name] = ("<declared twice>", [], attribute)
            else:
                declared[name] = (CSHARP_TYPES.get(result, "<%s>" % result), parsed, attribute)
    return libraries


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    headers = {library: parse_header(os.path.join(root, path))
               for library, path in HEADERS.items()}
    python = python_declarations(os.path.join(root, PYTHON_MODULE))
    csharp = csharp_declarations(os.path.join(root, CSHARP_FILE))
    faults = []

    for library, functions in headers.items():
        if not functions:
            faults.append("%s: no function found in its header" % library)
        for language, declared in (("Python", python.get(library, {})),
                                   ("C#", {n: (r, [t for t, _ in a])
                                           for n, (r, a, _) in csharp.get(library, {}).items()})):
            for name in sorted(set(functions) - set(declared)):
                faults.append("%s %s: %s is not declared" % (language, library, name))
            for name in sorted(set(declared) - set(functions)):
                faults.append("%s %s: %s is not in the header" % (language, library, name))
            for name in sorted(set(functions) & set(declared)):
                want = (functions[name][0], [t for t, _ in functions[name][1]])
                if declared[name] != want:
                    faults.append("%s %s: %s is %s %s, the header says %s %s"
                                  % (language, library, name, declared[name][0],
                                     declared[name][1], want[0], want[1]))
        for name, (_, arguments, attribute) in csharp.get(library, {}).items():
            if name in functions and [n for _, n in arguments] != [n for _, n in functions[name][1]]:
                faults.append("C# %s: %s names its arguments %s, the header %s"
                              % (library, name, [n for _, n in arguments],
                                 [n for _, n in functions[name][1]]))
            if "CallingConvention.Cdecl" not in attribute or "ExactSpelling = true" not in attribute:
                faults.append("C# %s: %s lacks CallingConvention.Cdecl or ExactSpelling"
                              % (library, name))
    for language, declared in (("Python", python), ("C#", csharp)):
        for library in sorted(set(declared) - set(headers)):
            faults.append("%s: unknown library %s" % (language, library))

    for fault in faults:
        print(fault, file=sys.stderr)
    counts = ", ".join("%s %d" % (library, len(functions)) for library, functions in headers.items())
    if faults:
        print("check-bindings: %d declarations differ from the headers" % len(faults), file=sys.stderr)
        return 1
    print("check-bindings: Python and C# declare exactly the headers' functions (%s)" % counts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
