#!/usr/bin/env python3
"""Checks the version resources of Windows binaries (x64 and x86 alike), read from
the files themselves:
  - each carries VERSIONINFO with a file version, the product version given, a
    description and its own file name as the original file name;
  - each file given after --manifest also carries an application manifest.

    check-versioninfo.py PRODUCT_VERSION FILE... [--manifest FILE...]
"""

import os
import struct
import sys

RT_VERSION = 16
RT_MANIFEST = 24


class PeError(Exception):
    pass


def resources(data):
    """(type id, name id) -> resource bytes, for the numbered resources of a PE file."""
    if data[:2] != b"MZ":
        raise PeError("not a PE file")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise PeError("no PE signature")
    sections_count, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + {0x10B: 96, 0x20B: 112}[magic]
    resource_rva, resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
    if resource_size == 0:
        return {}
    sections = []
    for i in range(sections_count):
        size, address, raw_size, raw_at = struct.unpack_from(
            "<IIII", data, optional + optional_size + 40 * i + 8)
        sections.append((address, max(size, raw_size), raw_at))

    def offset(rva):
        for address, size, raw_at in sections:
            if address <= rva < address + size:
                return raw_at + rva - address
        raise PeError("address 0x%x outside every section" % rva)

    base = offset(resource_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", data, base + directory + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
            yield name, target

    found = {}
    for type_id, names in entries(0):
        if type_id & 0x80000000 or not names & 0x80000000:
            continue
        for name_id, languages in entries(names & 0x7FFFFFFF):
            if not languages & 0x80000000:
                continue
            for _, leaf in entries(languages & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                found[(type_id, name_id)] = data[offset(rva):offset(rva) + size]
                break
    return found


def version_strings(block):
    """The fixed file information and the strings of a VS_VERSIONINFO block."""
    strings = {}
    fixed = None

    def node(at, end, depth):
        nonlocal fixed
        length, value_length, kind = struct.unpack_from("<HHH", block, at)
        key_end = block.index(b"\0\0", at + 6)
        while (key_end - at) % 2:
            key_end = block.index(b"\0\0", key_end + 1)
        key = block[at + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * (2 if kind == 1 else 1)
        value = block[value_at:value_at + value_size]
        if depth == 0 and value_size >= 52:
            fixed = struct.unpack_from("<13I", value)
        if depth == 3:
            strings[key] = value.decode("utf-16-le").rstrip("\0")
        child = (value_at + value_size + 3) & ~3
        stop = min(at + length, end)
        while child + 6 <= stop:
            child_length = struct.unpack_from("<H", block, child)[0]
            if child_length == 0:
                break
            node(child, stop, depth + 1)
            child = (child + child_length + 3) & ~3

    node(0, len(block), 0)
    return fixed, strings


def check(path, product_version, needs_manifest):
    name = os.path.basename(path)
    with open(path, "rb") as binary:
        found = resources(binary.read())
    faults = []
    version = next((data for (kind, _), data in found.items() if kind == RT_VERSION), None)
    if version is None:
        return ["%s: no VERSIONINFO" % name]
    fixed, strings = version_strings(version)
    if fixed is None or fixed[0] != 0xFEEF04BD:
        faults.append("%s: VERSIONINFO lacks its fixed file information" % name)
    elif fixed[2] == 0 and fixed[3] == 0:
        faults.append("%s: file version 0" % name)
    for key in ("FileDescription", "FileVersion", "ProductName"):
        if not strings.get(key):
            faults.append("%s: VERSIONINFO lacks %s" % (name, key))
    if strings.get("ProductVersion") != product_version:
        faults.append("%s: product version %r, expected %r"
                      % (name, strings.get("ProductVersion"), product_version))
    if strings.get("OriginalFilename", "").lower() != name.lower():
        faults.append("%s: original file name %r" % (name, strings.get("OriginalFilename")))
    if needs_manifest:
        manifest = found.get((RT_MANIFEST, 1))
        if manifest is None or b"<assembly" not in manifest:
            faults.append("%s: no application manifest" % name)
    if not faults:
        print("%s: %s %s, \"%s\"%s" % (name, strings["OriginalFilename"], strings["FileVersion"],
                                      strings["FileDescription"],
                                      ", manifest" if needs_manifest else ""))
    return faults


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 1
    product_version = sys.argv[1]
    faults = []
    manifest = False
    for argument in sys.argv[2:]:
        if argument == "--manifest":
            manifest = True
            continue
        try:
            faults += check(argument, product_version, manifest)
        except (PeError, OSError, struct.error, ValueError, KeyError) as error:
            faults.append("%s: cannot read its resources: %s" % (argument, error))
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
