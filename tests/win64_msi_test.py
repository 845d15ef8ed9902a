#!/usr/bin/env python3
"""Nelvik.msi (32-bit) and Nelvik-x64.msi (64-bit) under a 64-bit Wine, as a
user who moves from one mail client to the other meets them: each package
replaces the other, of any version, leaving one product, the library of its
own bitness registered in its own view of the registry, and the user's
settings kept.

Run by CTest in the 64-bit build's prefix (scripts/test-win64.sh):
win64_msi_test.py BUILD_DIR WIN32_BUILD_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

WIN32_BUILD = Path(sys.argv.pop(2)).resolve()
sys.path.insert(0, str(Path(__file__).resolve().parent))
import win32_cli_test as cli  # noqa: E402  (takes BUILD_DIR from the command line)

MSI64 = cli.BUILD / "Nelvik-x64.msi"
MSI32 = WIN32_BUILD / "Nelvik.msi"
SOURCE = Path(__file__).resolve().parents[1]
SERVER = "CLSID\\" + cli.CLSID + "\\InprocServer32"


def machine_of(path: Path) -> str:
    """"x64" or "x86", from the PE header's machine field."""
    data = path.read_bytes()
    pe = int.from_bytes(data[0x3C:0x40], "little")
    assert data[pe:pe + 4] == b"PE\0\0", path
    return {0x8664: "x64", 0x14C: "x86"}[int.from_bytes(data[pe + 4:pe + 6], "little")]


def component_attributes(msi: Path) -> dict:
    """{component: its Attributes} from the package's Component table, read by
    msiinfo (msitools)."""
    out = subprocess.run(["msiinfo", "export", msi, "Component"], check=True,
                         capture_output=True, text=True).stdout.splitlines()
    return {line.split("\t")[0]: int(line.split("\t")[3]) for line in out[3:] if line}


def later_package(wxs: str, arch: str, build: Path) -> Path:
    folder = Path(tempfile.mkdtemp(dir=os.environ.get("TMPDIR")))
    out = folder / wxs.replace(".wxs", "-later.msi")
    subprocess.run(["wixl", "-a", arch, "-D", "Version=99.0.0", "-I", SOURCE / "addin",
                    "-I", build / "installer", "-o", out, SOURCE / "installer" / wxs],
                   cwd=build / "bin", check=True, capture_output=True)
    return out


@unittest.skipUnless(MSI32.exists(), f"no 32-bit package at {MSI32}: build build-win32 first")
class CrossArchitectureTest(unittest.TestCase):
    def setUp(self):
        cli.remove_settings()
        self.addCleanup(cli.remove_settings)
        for msi in (MSI32, MSI64):
            self.addCleanup(cli.run, "msiexec", "/x", cli.windows_path(msi), "/qn")

    def assert_installed(self, arch: str):
        """One product; the folder holds the `arch` binaries; the class is
        registered by the installed path, its type library for that platform."""
        self.assertEqual(len(cli.installed_products()), 1)
        folder = cli.installed_folder()
        self.assertIsNotNone(folder)
        build = cli.BUILD if arch == "x64" else WIN32_BUILD
        for name in ("Nelvik.dll", "Dorrin.dll", "nelvik.exe"):
            self.assertEqual(machine_of(folder / name), arch, name)
            self.assertEqual((folder / name).read_bytes(), (build / "bin" / name).read_bytes(), name)
        # Wine 8 keeps one HKCU\Software\Classes for both views (Windows
        # redirects a 32-bit package's CLSID keys): the views are the
        # packages' own test below.
        server = cli.reg_tree(r"HKCU\Software\Classes" + "\\" + SERVER)[""][""][1]
        self.assertTrue(server.lower().endswith("\\appdata\\local\\programs\\nelvik\\nelvik.dll"),
                        server)
        platform = "win64" if arch == "x64" else "win32"
        typelib = r"HKCU\Software\Classes\TypeLib" + "\\" + cli.LIBID + "\\1.0\\0"
        self.assertEqual([k for k in cli.reg_tree(typelib) if k], [platform])
        self.assertEqual(cli.reg_tree(cli.ENTRY), cli.ADDIN_ENTRY)

    def assert_nothing_installed(self):
        self.assertEqual(cli.installed_products(), [])
        self.assertIsNone(cli.installed_folder())
        self.assertEqual(cli.class_keys(r"HKCU\Software\Classes"),
                         {t: {} for t in cli.CLASS_TREES})
        self.assertEqual(cli.reg_tree(cli.ENTRY), {})

    def test_the_64_bit_package_writes_the_64_bit_view(self):
        # msidbComponentAttributes64bit: the class keys of the 64-bit library
        # go where a 64-bit client looks, those of the 32-bit one where a
        # 32-bit client does.
        for msi, bit in ((MSI64, 256), (MSI32, 0)):
            with self.subTest(msi=msi.name):
                attributes = component_attributes(msi)
                self.assertEqual(sorted(attributes), ["AddinEntry", "AddinFiles"])
                for component, value in attributes.items():
                    self.assertEqual(value & 256, bit, component)

    def test_each_package_replaces_the_other_and_the_settings_stay(self):
        cli.run("reg", "add", cli.SETTINGS, "/v", "Ignore", "/t", "REG_SZ", "/d", ".jpg",
                "/f", check=True)
        for msi, arch in ((MSI32, "x86"), (MSI64, "x64"), (MSI32, "x86")):
            with self.subTest(install=msi.name):
                cli.run("msiexec", "/i", cli.windows_path(msi), "/qn", check=True)
                self.assert_installed(arch)
                self.assertEqual(cli.reg_tree(cli.SETTINGS)[""]["Ignore"], ("REG_SZ", ".jpg"))
        cli.run("msiexec", "/x", cli.windows_path(MSI32), "/qn", check=True)
        self.assert_nothing_installed()
        self.assertEqual(cli.reg_tree(cli.SETTINGS)[""]["Ignore"], ("REG_SZ", ".jpg"))

    def test_a_later_version_of_either_replaces_the_other(self):
        # A switch of client is no downgrade: the older 64-bit package
        # replaces a later 32-bit one, and the other way round.
        cases = (("Nelvik.wxs", "x86", WIN32_BUILD, MSI64, "x64"),
                 ("Nelvik-x64.wxs", "x64", cli.BUILD, MSI32, "x86"))
        for wxs, arch, build, other, other_arch in cases:
            with self.subTest(later=wxs):
                later = later_package(wxs, arch, build)
                self.addCleanup(shutil.rmtree, later.parent, True)
                self.addCleanup(cli.run, "msiexec", "/x", cli.windows_path(later), "/qn")
                cli.run("msiexec", "/i", cli.windows_path(later), "/qn", check=True)
                self.assert_installed(arch)
                cli.run("msiexec", "/i", cli.windows_path(other), "/qn", check=True)
                self.assert_installed(other_arch)
                cli.run("msiexec", "/x", cli.windows_path(other), "/qn", check=True)
                self.assert_nothing_installed()


if __name__ == "__main__":
    unittest.main(verbosity=2)
