#!/usr/bin/env python3
"""The 32-bit and the 64-bit Nelvik.dll registered side by side in a 64-bit
Wine, as someone with a client of each bitness meets them without the
packages: by regsvr32 of each, or nelvik install of each. Removing one
leaves the other's registration whole, found by its ProgID; the last one out
leaves nothing.

Wine 8 keeps the classes and interfaces of the machine (HKEY_CLASSES_ROOT)
in a view for each bitness, as Windows does, and shares the ProgID and the
type library between them; a user's own classes are one tree for both there,
so the per-user form cannot be shown here.

Run by CTest in the 64-bit build's prefix (scripts/test-win64.sh):
win64_side_by_side_test.py BUILD_DIR WIN32_BUILD_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

WIN32_BUILD = Path(sys.argv.pop(2)).resolve()
sys.path.insert(0, str(Path(__file__).resolve().parent))
import win32_cli_test as cli  # noqa: E402  (takes BUILD_DIR from the command line)

SOURCE = Path(__file__).resolve().parents[1]
BIN = {32: WIN32_BUILD / "bin", 64: cli.BUILD / "bin"}
# What a program of each bitness sees: the 32-bit reg of a 64-bit Windows
# (Wine's 64-bit reg /reg:32 takes the ProgID, which both share, for a
# redirected key and finds none).
REG = {32: r"C:\windows\syswow64\reg.exe", 64: "reg"}
TABLE = {32: SOURCE / "addin" / "registration.wxi", 64: SOURCE / "addin" / "registration-x64.wxi"}
# `regsvr32` here is the 64-bit one, as on 64-bit Windows.
REGSVR32 = {32: r"C:\windows\syswow64\regsvr32.exe", 64: "regsvr32"}


def dll(bits: int) -> str:
    return cli.windows_path(BIN[bits] / "Nelvik.dll")


def check_registration(*args) -> subprocess.CompletedProcess:
    return subprocess.run(["python3", SOURCE / "scripts" / "check-win32-registration.py", *args],
                          capture_output=True, text=True)


@unittest.skipUnless((BIN[32] / "Nelvik.dll").exists(),
                     f"no 32-bit library in {BIN[32]}: build build-win32 first")
class SideBySideTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(dir=os.environ.get("TMPDIR")))
        self.addCleanup(shutil.rmtree, self.work, True)
        cli.remove_settings()
        self.addCleanup(cli.remove_settings)
        for bits in (32, 64):
            self.addCleanup(cli.run, REGSVR32[bits], "/s", "/u", dll(bits))

    def query(self, bits: int) -> Path:
        """What reg query shows of the registration's trees in `bits`' view."""
        out = self.work / f"query{bits}.txt"
        out.write_text("".join(cli.run(REG[bits], "query", "HKCR\\" + tree, "/s").stdout
                               for tree in cli.CLASS_TREES), encoding="utf-8")
        return out

    def assert_registered_alone(self, bits: int):
        """`bits`' view holds exactly its library's table: nothing of the other's."""
        r = check_registration("registered", TABLE[bits], dll(bits), self.query(bits))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def assert_nothing_left(self):
        for bits in (32, 64):
            r = check_registration("gone", self.query(bits))
            self.assertEqual(r.returncode, 0, f"{bits}-bit view: {r.stdout}{r.stderr}")

    def test_regsvr32_u_of_one_leaves_the_other_found_by_its_progid(self):
        for first, last in ((32, 64), (64, 32)):
            with self.subTest(first_out=first):
                for bits in (32, 64):
                    cli.run(REGSVR32[bits], "/s", dll(bits), check=True)
                cli.run(REGSVR32[first], "/s", "/u", dll(first), check=True)
                self.assert_registered_alone(last)
                for tree in ("CLSID\\" + cli.CLSID, "Interface\\" + cli.IID_ADDIN):
                    self.assertEqual(cli.reg_tree("HKCR\\" + tree, REG[first]), {}, tree)
                # The other bitness's program creates the add-in by its ProgID.
                r = cli.nelvik("settings", exe=BIN[last] / "nelvik.exe")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("switch: on", r.stdout)
                cli.run(REGSVR32[last], "/s", "/u", dll(last), check=True)
                self.assert_nothing_left()

    def test_nelvik_uninstall_of_one_keeps_the_client_entry_for_the_other(self):
        exe = {bits: BIN[bits] / "nelvik.exe" for bits in (32, 64)}
        for bits in (32, 64):
            self.addCleanup(cli.nelvik, "uninstall", exe=exe[bits])
            r = cli.nelvik("install", exe=exe[bits])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertNotIn("for this user only", r.stdout)  # the machine's classes

        r = cli.nelvik("uninstall", exe=exe[32])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("kept the add-in entry " + cli.ENTRY.replace("HKCU", "HKEY_CURRENT_USER") +
                      ": the 64-bit add-in library " + dll(64), r.stdout)
        self.assertEqual(cli.reg_tree(cli.ENTRY), cli.ADDIN_ENTRY)
        self.assert_registered_alone(64)
        # The client of the other bitness still loads its add-in, which zips.
        data = b"sent by the 64-bit add-in\n" * 300
        (self.work / "note.txt").write_bytes(data)
        out = self.work / "out"
        r = cli.nelvik("send", "--no-install", "--outbox", cli.windows_path(out),
                       cli.windows_path(self.work / "note.txt"), exe=exe[64])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        (self.work / "note.zip").write_bytes(cli.sent_attachments(out)["note.zip"])
        with zipfile.ZipFile(self.work / "note.zip") as z:
            self.assertEqual(z.read("note.txt"), data)

        r = cli.nelvik("uninstall", exe=exe[64])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("removed the add-in entry", r.stdout)
        self.assertEqual(cli.reg_tree(cli.ENTRY), {})
        self.assert_nothing_left()


if __name__ == "__main__":
    unittest.main(verbosity=2)
