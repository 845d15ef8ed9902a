#!/usr/bin/env python3
"""nelvik.exe and Nelvik.msi under Wine, as a Windows user runs them, against
the prefix's real registry and file system; archives and files are checked
on the Linux side.

Run by scripts/test-win32.sh with WINEPREFIX set: win32_cli_test.py BUILD_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

BUILD = Path(sys.argv.pop(1) if len(sys.argv) > 1 else "build-win32").resolve()
BIN = BUILD / "bin"
PREFIX = Path(os.environ["WINEPREFIX"])

CLSID = "{49D63657-1AA6-49BE-9B1D-4759284BFF24}"
LIBID = "{6654EAE9-2E2A-4614-8CB1-0D723F063F04}"
IID_ADDIN = "{A20DA2A9-E2E7-43E0-94DF-308C202BA96E}"
ENTRY = r"HKCU\Software\Microsoft\Office\Outlook\Addins\Nelvik.Addin"
SETTINGS = r"HKCU\Software\Microsoft\Office\Outlook\Addins\Mebrin.Addin"
# The client's add-in entry as nelvik install and the installer write it.
ADDIN_ENTRY = {"": {
    "LoadBehavior": ("REG_DWORD", "0x3"),
    "FriendlyName": ("REG_SZ", "Nelvik"),
    "Description": ("REG_SZ", "Zips outgoing attachments: each one not on the ignore list is "
                              "sent as a ZIP archive of its own")}}
# The trees the add-in's class registration owns, below a classes root.
CLASS_TREES = ["Nelvik.Addin", "CLSID\\" + CLSID, "TypeLib\\" + LIBID, "Interface\\" + IID_ADDIN]


def windows_path(path) -> str:
    """The Linux root is drive Z: under Wine."""
    return "Z:" + str(path).replace("/", "\\")


def run(*args, env=None, check=False):
    full_env = dict(os.environ, **(env or {}))
    r = subprocess.run(["wine", *map(str, args)], capture_output=True, text=True,
                       env=full_env, stdin=subprocess.DEVNULL)
    r.stdout = r.stdout.replace("\r\n", "\n")
    r.stderr = r.stderr.replace("\r\n", "\n")
    if check and r.returncode != 0:
        raise AssertionError(f"{args} exited {r.returncode}: {r.stdout}{r.stderr}")
    return r


def nelvik(*args, exe=None, env=None):
    return run(exe or BIN / "nelvik.exe", *args, env=env)


ROOTS = {"HKCU": "HKEY_CURRENT_USER", "HKCR": "HKEY_CLASSES_ROOT", "HKLM": "HKEY_LOCAL_MACHINE"}


def reg_tree(key: str) -> dict:
    """Every key below `key` (itself included), as {path relative to `key`:
    {value name ("" for the default): (type, data)}}; {} when it is not
    there."""
    r = run("reg", "query", key, "/s")
    if r.returncode != 0:
        return {}
    root, _, rest = key.partition("\\")
    top = ROOTS.get(root.upper(), root) + "\\" + rest
    tree, current = {}, None
    for line in r.stdout.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):  # a key's full name
            assert line.lower().startswith(top.lower()), (line, top)
            current = line[len(top):].lstrip("\\")
            tree[current] = {}
            continue
        name, type_, *data = line.strip().split("    ", 2)  # reg's columns
        tree[current]["" if name == "(Default)" else name] = (type_, data[0] if data else "")
    return tree


def class_keys(root: str) -> dict:
    """The add-in's class registration below a classes root, one entry per
    tree in CLASS_TREES."""
    return {t: reg_tree(root + "\\" + t) for t in CLASS_TREES}


class Workspace(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="cli-", dir=os.environ.get("TMPDIR")))
        self.addCleanup(shutil.rmtree, self.dir, True)


class ZipTest(Workspace):
    """nelvik zip on Windows: the real Dorrin.dll beside the program, the
    archive's name checked through the Windows file API."""

    def test_each_file_goes_alone_into_an_archive_that_others_read(self):
        files = {"report.txt": b"quarterly figures\n" * 5000,
                 "photo.bin": os.urandom(70000),
                 "empty.dat": b""}
        for name, data in files.items():
            (self.dir / name).write_bytes(data)
        out = self.dir / "out"
        out.mkdir()
        r = nelvik("zip", "--each", windows_path(out), *(windows_path(self.dir / n) for n in files))
        self.assertEqual(r.returncode, 0, r.stderr)
        for name, data in files.items():
            archive = out / (Path(name).stem + ".zip")
            with zipfile.ZipFile(archive) as z:
                self.assertEqual(z.namelist(), [name])
                self.assertIsNone(z.testzip())
                self.assertEqual(z.read(name), data)
            self.assertEqual(subprocess.run(["unzip", "-tq", str(archive)],
                                            capture_output=True).returncode, 0)

    def test_encrypts_with_the_password_from_the_environment(self):
        (self.dir / "secret.txt").write_bytes(b"not for everyone\n" * 100)
        r = nelvik("zip", "--encrypt", windows_path(self.dir / "s.zip"),
                   windows_path(self.dir / "secret.txt"), env={"NELVIK_PASSWORD": "pa55 word"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("pa55", r.stdout + r.stderr)
        with zipfile.ZipFile(self.dir / "s.zip") as z:
            with self.assertRaises(RuntimeError):
                z.read("secret.txt")
            self.assertEqual(z.read("secret.txt", pwd=b"pa55 word"), b"not for everyone\n" * 100)
        # No password and no console to ask at: nothing is written.
        r = nelvik("zip", "--encrypt", windows_path(self.dir / "n.zip"),
                   windows_path(self.dir / "secret.txt"), env={"NELVIK_PASSWORD": ""})
        self.assertEqual(r.returncode, 1)
        self.assertIn("no password", r.stderr)
        self.assertFalse((self.dir / "n.zip").exists())

    def test_what_stands_at_the_archive_name_is_refused_and_left_alone(self):
        (self.dir / "f.txt").write_text("data")
        (self.dir / "folder.zip").mkdir()
        (self.dir / "notes.zip").write_bytes(b"my notes, not an archive")
        cases = [  # archive name, options, expected exit code, message
            ("folder.zip", [], 1, "it is a folder"),
            ("notes.zip", [], 1, "it is not a ZIP archive"),
            ("missing.zip", ["--delete"], 1, "there is no archive"),
        ]
        for archive, options, code, message in cases:
            with self.subTest(archive=archive):
                r = nelvik("zip", *options, windows_path(self.dir / archive),
                           windows_path(self.dir / "f.txt"))
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(message, r.stderr)
        self.assertTrue((self.dir / "folder.zip").is_dir())
        self.assertEqual((self.dir / "notes.zip").read_bytes(), b"my notes, not an archive")
        self.assertFalse((self.dir / "missing.zip").exists())

    def test_an_empty_file_at_the_name_becomes_the_archive(self):
        (self.dir / "f.txt").write_text("data")
        (self.dir / "new.zip").write_bytes(b"")
        r = nelvik("zip", windows_path(self.dir / "new.zip"), windows_path(self.dir / "f.txt"))
        self.assertEqual(r.returncode, 0, r.stderr)
        with zipfile.ZipFile(self.dir / "new.zip") as z:
            self.assertEqual(z.read("f.txt"), b"data")


if __name__ == "__main__":
    unittest.main(verbosity=2)
