#!/usr/bin/env python3
"""Checks what `wine reg query KEY /s` printed for the add-in's registration.

  check-win32-registration.py registered WXI DLL_PATH QUERY_OUTPUT
      The keys and values below the registration's roots are exactly those
      of the registration table (WXI, addin/registration.wxi), with DLL_PATH
      and its folder put in: nothing missing, nothing more.
  check-win32-registration.py gone QUERY_OUTPUT
      No key of the registration is left.
"""
import re
import sys
import xml.etree.ElementTree as ET

CLASSES = "HKEY_CLASSES_ROOT"


def expected(wxi, dll):
    folder = dll.rsplit("\\", 1)[0]
    values, keys = set(), set()
    for v in ET.parse(wxi).getroot().iter("RegistryValue"):
        key = CLASSES + "\\" + v.get("Key").removeprefix("Software\\Classes\\")
        text = v.get("Value").replace("$(var.NelvikDll)", dll).replace("$(var.NelvikFolder)", folder)
        values.add((key.lower(), v.get("Name", ""), text))
        keys.add(key.lower())
    return keys, values


def roots(keys):
    """The trees registration owns: ProgID, class, type library, interface."""
    out = set()
    for k in keys:
        parts = k.split("\\")
        out.add("\\".join(parts[:2] if parts[1] == "nelvik.addin" else parts[:3]))
    return out


def parse(path):
    keys, values, key = set(), set(), None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f.read().replace("\r", "").split("\n"):
            if line.startswith("HKEY_"):
                key = line.strip().lower()
                keys.add(key)
            elif line.startswith("    ") and key:
                name, kind, *text = re.split(r" {4}", line.strip())
                if kind != "REG_SZ":
                    sys.exit(f"{key}: value {name} is {kind}, not REG_SZ")
                values.add((key, "" if name == "(Default)" else name, text[0] if text else ""))
    return keys, values


def main():
    if sys.argv[1] == "registered":
        wxi, dll, query = sys.argv[2:5]
        want_keys, want_values = expected(wxi, dll)
        got_keys, got_values = parse(query)
        # Keys between a tree's root and a value's key (TypeLib\{...}\1.0\0)
        # hold no value; reg query prints them, and a root only with values.
        tops = roots(want_keys)
        for k in list(want_keys):
            parts = k.split("\\")
            for n in range(3, len(parts)):
                prefix = "\\".join(parts[:n])
                if any(prefix.startswith(t + "\\") for t in tops):
                    want_keys.add(prefix)
        bad = []
        bad += [f"missing value {v}" for v in sorted(want_values - got_values)]
        bad += [f"unexpected value {v}" for v in sorted(got_values - want_values)]
        bad += [f"missing key {k}" for k in sorted(want_keys - got_keys)]
        bad += [f"unexpected key {k}" for k in sorted(got_keys - want_keys)]
        if bad:
            sys.exit("registration differs from the table:\n  " + "\n  ".join(bad))
        print(f"registration: {len(got_values)} values in {len(got_keys)} keys, as the table says")
    else:
        keys, values = parse(sys.argv[2])
        if keys:
            sys.exit("left after unregistering:\n  " + "\n  ".join(sorted(keys)))
        print("unregistration: nothing left")


main()
