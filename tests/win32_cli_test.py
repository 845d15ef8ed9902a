#!/usr/bin/env python3
"""nelvik.exe and Nelvik.msi under Wine, as a Windows user runs them, against
the prefix's real registry and file system; archives and files are checked
on the Linux side.

Run by CTest (scripts/test-win32.sh) with WINEPREFIX set: win32_cli_test.py BUILD_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib
from pathlib import Path

BUILD = Path(sys.argv.pop(1) if len(sys.argv) > 1 else "build-win32").resolve()
BIN = BUILD / "bin"
SOURCE = Path(__file__).resolve().parents[1]
PREFIX = Path(os.environ["WINEPREFIX"])
# The 64-bit build's run (CTest sets NELVIK_WINDOWS_BITS) has its own package.
WIN64 = os.environ.get("NELVIK_WINDOWS_BITS") == "64"
MSI, WXS, MSI_ARCH = (("Nelvik-x64.msi", "Nelvik-x64.wxs", "x64") if WIN64
                      else ("Nelvik.msi", "Nelvik.wxs", "x86"))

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
    # Wine reads the arguments in the locale's character set: one that is
    # installed everywhere, whatever the caller's.
    full_env = dict(os.environ, LC_ALL="C.UTF-8", **(env or {}))
    # Output through files, not pipes: a helper process Wine starts for the
    # program (its desktop, for msiexec and regsvr32) inherits them and would
    # hold a pipe open long after the program has ended.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run(["wine", *map(str, args)], stdout=out, stderr=err,
                           env=full_env, stdin=subprocess.DEVNULL)
        for stream, name in ((out, "stdout"), (err, "stderr")):
            stream.seek(0)
            text = stream.read().decode("utf-8", "replace").replace("\r\n", "\n")
            setattr(r, name, text)
    if check and r.returncode != 0:
        raise AssertionError(f"{args} exited {r.returncode}: {r.stdout}{r.stderr}")
    return r


def nelvik(*args, exe=None, env=None):
    return run(exe or BIN / "nelvik.exe", *args, env=env)


ROOTS = {"HKCU": "HKEY_CURRENT_USER", "HKCR": "HKEY_CLASSES_ROOT", "HKLM": "HKEY_LOCAL_MACHINE"}


def reg_tree(key: str, reg="reg") -> dict:
    """Every key below `key` (itself included), as {path relative to `key`:
    {value name ("" for the default): (type, data)}}; {} when it is not
    there. `reg`: the registry tool that looks (the 32-bit one shows what a
    32-bit program sees)."""
    r = run(reg, "query", key, "/s")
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
                 "empty.dat": b"",
                 "résumé.txt": b"a name in the ANSI code page\n"}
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

    def test_adds_to_an_existing_archive_and_deletes_from_it(self):
        for name in ("a.txt", "b.txt"):
            (self.dir / name).write_text(name * 100)
        archive = windows_path(self.dir / "both.zip")
        for name in ("a.txt", "b.txt"):
            r = nelvik("zip", archive, windows_path(self.dir / name))
            self.assertEqual(r.returncode, 0, r.stderr)
        with zipfile.ZipFile(self.dir / "both.zip") as z:
            self.assertEqual(sorted(z.namelist()), ["a.txt", "b.txt"])
        r = nelvik("zip", "--delete", archive, "a.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        with zipfile.ZipFile(self.dir / "both.zip") as z:
            self.assertEqual(z.namelist(), ["b.txt"])
            self.assertEqual(z.read("b.txt"), b"b.txt" * 100)

    def test_takes_zips_options_and_says_its_version(self):
        r = nelvik("--version")
        self.assertEqual((r.returncode, r.stdout), (0, "nelvik 1.0.0\n"), r.stderr)
        (self.dir / "f.txt").write_text("figures " * 1000)
        r = nelvik("zip", "-9q", windows_path(self.dir / "level9"), windows_path(self.dir / "f.txt"))
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
        with zipfile.ZipFile(self.dir / "level9.zip") as z:
            self.assertEqual([i.compress_type for i in z.infolist()], [zipfile.ZIP_DEFLATED])
        r = nelvik("zip", "-x", windows_path(self.dir / "x.zip"), windows_path(self.dir / "f.txt"))
        self.assertEqual(r.returncode, 64, r.stderr)
        self.assertFalse((self.dir / "x.zip").exists())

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

    def test_a_password_reaches_the_archive_as_given_or_is_refused(self):
        # The prefix's ANSI code page is 1252: "ä" is in it, Cyrillic is not;
        # the archiver would drop the blank at the end.
        (self.dir / "secret.txt").write_bytes(b"not for everyone\n")
        for n, (password, refusal) in enumerate([("p\u00e4ssw\u00f6rd", None),
                                                 ("\u043f\u0430\u0440\u043e\u043b\u044c", "ANSI code page"),
                                                 ("secret ", "ends with a blank")]):
            with self.subTest(n=n):
                archive = self.dir / f"p{n}.zip"
                r = nelvik("zip", "--encrypt", windows_path(archive),
                           windows_path(self.dir / "secret.txt"), env={"NELVIK_PASSWORD": password})
                if refusal:
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn(refusal, r.stderr)
                    self.assertFalse(archive.exists())
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                with zipfile.ZipFile(archive) as z:
                    self.assertEqual(z.read("secret.txt", pwd=password.encode("cp1252")),
                                     b"not for everyone\n")

    def test_what_stands_at_the_archive_name_is_refused_and_left_alone(self):
        (self.dir / "f.txt").write_text("data")
        (self.dir / "folder.zip").mkdir()
        (self.dir / "notes.zip").write_bytes(b"my notes, not an archive")
        cases = [  # archive name, options, expected exit code, message
            ("folder.zip", [], 1, "it is a folder"),
            ("notes.zip", [], 1, "it is not a ZIP archive"),
            ("missing.zip", ["--delete"], 66, "there is no archive"),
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

    def test_each_takes_names_that_differ_in_case_for_one_archive(self):
        # Windows tells no names apart by letter case: Report.zip and
        # report.zip would be one archive, the second file's in the first's place.
        for folder, name in (("d1", "Report.txt"), ("d2", "report.txt")):
            (self.dir / folder).mkdir()
            (self.dir / folder / name).write_text(folder)
        out = self.dir / "out"
        out.mkdir()
        r = nelvik("zip", "--each", windows_path(out), windows_path(self.dir / "d1" / "Report.txt"),
                   windows_path(self.dir / "d2" / "report.txt"))
        self.assertEqual(r.returncode, 64, r.stdout + r.stderr)
        self.assertIn("would both go into", r.stderr)
        self.assertEqual(os.listdir(out), [])

    def test_a_reserved_device_name_is_refused_as_one(self):
        (self.dir / "f.txt").write_text("data")
        for archive, device in (("CON.zip", "CON"), ("nul.ZIP", "NUL"), ("Com1.zip", "COM1")):
            with self.subTest(archive):
                r = nelvik("zip", windows_path(self.dir / archive), windows_path(self.dir / "f.txt"))
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(f"{archive} not written: its name is the reserved device name "
                              f"{device}", r.stderr)
        self.assertEqual(os.listdir(self.dir), ["f.txt"])

    def test_an_empty_file_at_the_name_becomes_the_archive(self):
        (self.dir / "f.txt").write_text("data")
        (self.dir / "new.zip").write_bytes(b"")
        r = nelvik("zip", windows_path(self.dir / "new.zip"), windows_path(self.dir / "f.txt"))
        self.assertEqual(r.returncode, 0, r.stderr)
        with zipfile.ZipFile(self.dir / "new.zip") as z:
            self.assertEqual(z.read("f.txt"), b"data")


def remove_settings():
    run("reg", "delete", SETTINGS, "/f")


class InstallTest(unittest.TestCase):
    """nelvik install / uninstall / settings with the Nelvik.dll beside the
    program, against the prefix's registry."""

    DLL = windows_path(BIN / "Nelvik.dll")

    def setUp(self):
        remove_settings()
        self.addCleanup(remove_settings)
        self.addCleanup(nelvik, "uninstall")

    def test_install_twice_then_uninstall_twice(self):
        r = nelvik("install")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"registered Nelvik.Addin {CLSID} -> ", r.stdout)
        self.assertIn("wrote the add-in entry", r.stdout)
        classes = class_keys("HKCR")
        server = classes["CLSID\\" + CLSID]["InprocServer32"]
        self.assertEqual(server[""][1].lower(), self.DLL.lower())
        self.assertEqual(server["ThreadingModel"], ("REG_SZ", "Apartment"))
        self.assertEqual(classes["Nelvik.Addin"]["CLSID"], {"": ("REG_SZ", CLSID)})
        entry = reg_tree(ENTRY)
        self.assertEqual(entry, ADDIN_ENTRY)

        again = nelvik("install")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("re-registered", again.stdout)
        self.assertIn("rewrote the add-in entry", again.stdout)
        self.assertEqual(class_keys("HKCR"), classes)
        self.assertEqual(reg_tree(ENTRY), entry)

        for expected in (["removed the add-in entry", "unregistered Nelvik.Addin"],
                         ["no add-in entry to remove", "Nelvik.Addin was not registered"]):
            r = nelvik("uninstall")
            self.assertEqual(r.returncode, 0, r.stderr)
            for line in expected:
                self.assertIn(line, r.stdout)
            self.assertEqual(class_keys("HKCR"), {t: {} for t in CLASS_TREES})
            self.assertEqual(reg_tree(ENTRY), {})

    def test_per_user_install_writes_the_same_keys_for_the_user_alone(self):
        self.assertEqual(nelvik("install").returncode, 0)
        machine = class_keys("HKCR")
        self.assertEqual(nelvik("uninstall").returncode, 0)

        r = nelvik("install", "--per-user")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(r"for this user only (HKEY_CURRENT_USER\Software\Classes)", r.stdout)
        self.assertEqual(class_keys(r"HKCU\Software\Classes"), machine)
        self.assertEqual(class_keys("HKCR"), {t: {} for t in CLASS_TREES})
        self.assertEqual(reg_tree(ENTRY)[""]["LoadBehavior"], ("REG_DWORD", "0x3"))

        r = nelvik("uninstall")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("unregistered Nelvik.Addin for this user", r.stdout)
        self.assertEqual(class_keys(r"HKCU\Software\Classes"), {t: {} for t in CLASS_TREES})
        self.assertEqual(reg_tree(ENTRY), {})

    def test_a_user_who_cannot_write_the_machine_classes_gets_them_for_himself(self):
        # A library whose registration fails where it would land in the
        # machine's classes, as it does for a user who is not an administrator.
        folder = Path(tempfile.mkdtemp(dir=os.environ.get("TMPDIR")))
        self.addCleanup(shutil.rmtree, folder, True)
        shutil.copy(BIN / "nelvik.exe", folder)
        shutil.copy(BIN / "user_only_addin.dll", folder / "Nelvik.dll")
        exe = folder / "nelvik.exe"
        self.addCleanup(nelvik, "uninstall", exe=exe)
        key = "NelvikTest.UserOnly"

        r = nelvik("install", exe=exe)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(r"for this user only (HKEY_CURRENT_USER\Software\Classes)", r.stdout)
        self.assertNotEqual(reg_tree(r"HKCU\Software\Classes" + "\\" + key), {})
        self.assertEqual(reg_tree(r"HKLM\Software\Classes" + "\\" + key), {})
        self.assertEqual(reg_tree(ENTRY), ADDIN_ENTRY)

        r = nelvik("uninstall", exe=exe)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(reg_tree(r"HKCU\Software\Classes" + "\\" + key), {})
        self.assertEqual(reg_tree(ENTRY), {})

    def test_installed_and_used_from_a_folder_the_code_page_cannot_name(self):
        # A Japanese user name on a Western system: the folder's name has
        # letters the ANSI code page (1252) lacks. The library is loaded,
        # registered and finds its archiver by the path as the system has it.
        folder = self.dir_named("w\u65e5\u672c")
        for name in ("nelvik.exe", "Nelvik.dll", "Dorrin.dll"):
            shutil.copy(BIN / name, folder)
        exe = folder / "nelvik.exe"
        self.addCleanup(nelvik, "uninstall", exe=exe)
        r = nelvik("install", exe=exe)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(" -> " + windows_path(folder / "Nelvik.dll") + "\n", r.stdout)
        self.assertEqual(nelvik("install", exe=exe).returncode, 0)  # it knows its own registration
        # (The attachment's own path crosses to the client and the archiver
        # in the code page, so it lies in a folder the code page can name.)
        data = b"sent from a folder of its own\n" * 200
        (folder.parent / "note.txt").write_bytes(data)
        out = folder.parent / "out"
        r = nelvik("send", "--no-install", "--outbox", windows_path(out),
                   windows_path(folder.parent / "note.txt"), exe=exe)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        archive = folder.parent / "note.zip"
        archive.write_bytes(sent_attachments(out)["note.zip"])
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.read("note.txt"), data)
        r = nelvik("uninstall", exe=exe)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("unregistered Nelvik.Addin", r.stdout)

    def dir_named(self, name: str) -> Path:
        folder = Path(tempfile.mkdtemp(dir=os.environ.get("TMPDIR"))) / name
        self.addCleanup(shutil.rmtree, folder.parent, True)
        folder.mkdir()
        return folder

    def test_settings_are_shown_and_changed_through_the_addin(self):
        r = nelvik("settings")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("switch: on (default", r.stdout)
        r = nelvik("settings", "--switch", "off")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("nelvik install", r.stderr)
        self.assertEqual(reg_tree(SETTINGS), {})

        self.assertEqual(nelvik("install").returncode, 0)
        r = nelvik("settings", "--switch", "off", "--ignore", ".txt .doc")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(reg_tree(SETTINGS)[""], {"Tamrel": ("REG_DWORD", "0x0"),
                                                  "Ignore": ("REG_SZ", ".txt .doc")})
        r = nelvik("settings", "--switch", "on")  # the other setting stays
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(nelvik("settings").stdout, "switch: on\nignore: .txt .doc\n")

        self.assertEqual(nelvik("uninstall").returncode, 0)
        self.assertEqual(reg_tree(SETTINGS)[""]["Ignore"], ("REG_SZ", ".txt .doc"))

    def test_an_ignore_list_is_stored_as_typed_or_refused_before_anything_changes(self):
        # The prefix's ANSI code page is 1252: "é" is in it, Japanese is not.
        self.assertEqual(nelvik("install").returncode, 0)
        r = nelvik("settings", "--ignore", ".zip .caf\u00e9")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(nelvik("settings").stdout, "switch: on\nignore: .zip .caf\u00e9\n")
        for args in (["--ignore", ".zip .\u65e5\u672c"],
                     ["--switch", "off", "--ignore", ".\u65e5\u672c"],
                     ["--ignore", "." + "x" * 254]):
            with self.subTest(args[-1][:8]):
                r = nelvik("settings", *args)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("nothing was changed", r.stderr)
                self.assertEqual(nelvik("settings").stdout,
                                 "switch: on\nignore: .zip .caf\u00e9\n")


def sent_attachments(folder: Path) -> dict:
    """The attachments of the one message the Windows client delivered into
    `folder`: {name: bytes}."""
    (sent,) = folder.glob("sent-*")
    out = {}
    for line in (sent / "manifest.txt").read_text(encoding="utf-8").splitlines():
        kind, *fields = line.split("\t")
        if kind == "attachment":
            stored, _, name = fields
            out[name] = (sent / stored).read_bytes()
    return out


class SendTest(Workspace):
    """nelvik send on Windows: the add-in installed when missing, loaded by
    the Windows test client through the registry, the toggle clicked, the
    sent attachments checked here."""

    def setUp(self):
        super().setUp()
        remove_settings()
        self.addCleanup(remove_settings)
        self.addCleanup(nelvik, "uninstall")

    def test_send_zips_each_attachment_not_ignored(self):
        files = {"data.bin": os.urandom(100000), "notes.txt": b"figures again\n" * 3000,
                 "keep.zip": b"an archive already\n" * 50}
        for name, data in files.items():
            (self.dir / name).write_bytes(data)
        out = self.dir / "out"
        r = nelvik("send", "--outbox", windows_path(out),
                   *(windows_path(self.dir / n) for n in files))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("wrote the add-in entry", r.stdout)  # installed on the way
        (folder,) = out.glob("sent-*")
        self.assertIn("sent: " + windows_path(folder) + "\n", r.stdout)
        sent = sent_attachments(out)
        self.assertEqual(sorted(sent), ["data.zip", "keep.zip", "notes.zip"])
        self.assertEqual(sent["keep.zip"], files["keep.zip"])
        for name in ("data.bin", "notes.txt"):
            archive = self.dir / (Path(name).stem + ".zip")
            archive.write_bytes(sent[archive.name])
            with zipfile.ZipFile(archive) as z:
                self.assertEqual(z.namelist(), [name])
                self.assertEqual(z.read(name), files[name])

        # Switched off, nothing is zipped.
        self.assertEqual(nelvik("settings", "--switch", "off").returncode, 0)
        shutil.rmtree(out)
        r = nelvik("send", "--outbox", windows_path(out), windows_path(self.dir / "notes.txt"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sent_attachments(out), {"notes.txt": files["notes.txt"]})


def installed_folder(place="Programs/Nelvik"):
    """Where the package installs (%LOCALAPPDATA%\\Programs\\Nelvik; the first
    version's folder with place="Nelvik"), when it is there."""
    found = list(PREFIX.glob("drive_c/users/*/AppData/Local/" + place))
    return found[0] if found else None


def installed_products():
    """The products Windows Installer holds installed for this user."""
    return [k for k in reg_tree(r"HKCU\Software\Microsoft\Installer\Products") if k and "\\" not in k]


def squished(guid: str) -> str:
    """A product code as Windows Installer's keys spell it."""
    g = guid.strip("{}").replace("-", "")
    parts = [g[0:8], g[8:12], g[12:16]] + [g[i:i + 2] for i in range(16, 32, 2)]
    return "".join(p[::-1] for p in parts).upper()


def msi_property(msi: Path, name: str) -> str:
    out = subprocess.run(["msiinfo", "export", msi, "Property"], check=True,
                         capture_output=True, text=True).stdout
    return dict(line.split("\t", 1) for line in out.splitlines()[3:] if "\t" in line)[name]


def make_package(out: Path, version: str, product=None) -> Path:
    """This build's package at `version`, made as the build makes it; with
    `product`, from that product file in place of installer/product.wxi."""
    wxs = SOURCE / "installer" / WXS
    if product:
        shutil.copy(wxs, out.parent)
        shutil.copy(product, out.parent / "product.wxi")
        wxs = out.parent / WXS
    subprocess.run(["wixl", "-a", MSI_ARCH, "-D", f"Version={version}", "-I", SOURCE / "addin",
                    "-I", BUILD / "installer", "-o", out, wxs],
                   cwd=BIN, check=True, capture_output=True)
    return out


class MsiTest(unittest.TestCase):
    """Nelvik.msi: a per-user install and its removal."""

    def setUp(self):
        remove_settings()
        self.addCleanup(remove_settings)

    def registered_by_regsvr32(self, install_dir: str) -> dict:
        """What Nelvik.dll's own registration writes, its paths moved to
        `install_dir` (a Windows path ending in a backslash)."""
        dll = windows_path(BIN / "Nelvik.dll")
        run("regsvr32", "/s", dll, check=True)
        try:
            keys = class_keys("HKCR")
        finally:
            run("regsvr32", "/s", "/u", dll, check=True)
        self.assertEqual(class_keys("HKCR"), {t: {} for t in CLASS_TREES})
        bin_dir = dll[:-len("Nelvik.dll")]
        for tree in keys.values():
            for values in tree.values():
                for name, (type_, data) in values.items():
                    if data.lower() == bin_dir[:-1].lower():  # the folder itself
                        values[name] = (type_, install_dir[:-1])
                    elif data.lower().startswith(bin_dir.lower()):
                        values[name] = (type_, install_dir + data[len(bin_dir):])
        return keys

    def test_installs_per_user_loads_and_uninstalls_leaving_the_settings(self):
        msi = windows_path(BUILD / MSI)
        self.assertIsNone(installed_folder())
        run("msiexec", "/i", msi, "/qn", check=True)
        self.addCleanup(run, "msiexec", "/x", msi, "/qn")
        folder = installed_folder()
        self.assertIsNotNone(folder)
        self.assertEqual(sorted(os.listdir(folder)), ["Dorrin.dll", "LICENSE.txt", "Nelvik.dll",
                                                      "THIRD-PARTY-NOTICES.txt", "nelvik.exe"])
        self.assertEqual((folder / "LICENSE.txt").read_bytes(), (SOURCE / "LICENSE").read_bytes())
        for name in ("Nelvik.dll", "Dorrin.dll", "nelvik.exe"):
            self.assertEqual((folder / name).read_bytes(), (BIN / name).read_bytes(), name)

        per_user = class_keys(r"HKCU\Software\Classes")
        server = per_user["CLSID\\" + CLSID]["InprocServer32"][""][1]
        self.assertTrue(server.lower().endswith("\\appdata\\local\\programs\\nelvik\\nelvik.dll"),
                        server)
        install_dir = server[:-len("Nelvik.dll")]
        self.assertEqual(per_user, self.registered_by_regsvr32(install_dir))
        self.assertEqual(reg_tree(ENTRY), ADDIN_ENTRY)

        # The installed program sends through the client, which loads the
        # installed add-in, and creates the add-in by its ProgID to change a
        # setting. Windows shows a user's own classes in
        # HKEY_CLASSES_ROOT, where COM looks; Wine 8 does not merge them, so
        # the test shows the installer's keys there itself, for this step.
        for tree in CLASS_TREES:
            run("reg", "copy", "HKCU\\Software\\Classes\\" + tree, "HKCR\\" + tree, "/s", "/f",
                check=True)
        work = Path(tempfile.mkdtemp(dir=os.environ.get("TMPDIR")))
        self.addCleanup(shutil.rmtree, work, True)
        (work / "notes.txt").write_bytes(b"sent through the installed add-in\n" * 500)
        try:
            # The client finds the installed add-in through its entry and class.
            sent = nelvik("send", "--no-install", "--outbox", windows_path(work / "out"),
                          windows_path(work / "notes.txt"), exe=folder / "nelvik.exe")
            changed = nelvik("settings", "--switch", "off", exe=folder / "nelvik.exe")
        finally:
            for tree in CLASS_TREES:
                run("reg", "delete", "HKCR\\" + tree, "/f", check=True)
        self.assertEqual(sent.returncode, 0, sent.stdout + sent.stderr)
        self.assertEqual(sorted(sent_attachments(work / "out")), ["notes.zip"])
        self.assertEqual(changed.returncode, 0, changed.stdout + changed.stderr)
        self.assertEqual(reg_tree(SETTINGS)[""]["Tamrel"], ("REG_DWORD", "0x0"))

        run("msiexec", "/x", msi, "/qn", check=True)
        self.assertIsNone(installed_folder())
        self.assertEqual(installed_products(), [])
        self.assertEqual(class_keys(r"HKCU\Software\Classes"), {t: {} for t in CLASS_TREES})
        self.assertEqual(reg_tree(ENTRY), {})
        self.assertEqual(reg_tree(SETTINGS)[""]["Tamrel"], ("REG_DWORD", "0x0"))


    def test_a_later_version_replaces_the_installed_one(self):
        later = Path(tempfile.mkdtemp(dir=os.environ.get("TMPDIR"))) / "Nelvik-later.msi"
        self.addCleanup(shutil.rmtree, later.parent, True)
        make_package(later, "99.0.0")
        run("msiexec", "/i", windows_path(BUILD / MSI), "/qn", check=True)
        run("msiexec", "/i", windows_path(later), "/qn", check=True)
        self.addCleanup(run, "msiexec", "/x", windows_path(later), "/qn")
        self.assertEqual(len(installed_products()), 1)
        run("msiexec", "/x", windows_path(later), "/qn", check=True)
        self.assertIsNone(installed_folder())
        self.assertEqual(installed_products(), [])
        self.assertEqual(class_keys(r"HKCU\Software\Classes"), {t: {} for t in CLASS_TREES})

    def test_a_rebuilt_package_of_the_same_version_replaces_the_installed_one(self):
        # Each build is a product of its own (its code made anew): a rebuild
        # installed over it must not stand beside it in the installed programs.
        rebuilt = Path(tempfile.mkdtemp(dir=os.environ.get("TMPDIR"))) / "Nelvik-rebuilt.msi"
        self.addCleanup(shutil.rmtree, rebuilt.parent, True)
        msi = BUILD / MSI
        make_package(rebuilt, msi_property(msi, "ProductVersion"))
        code = msi_property(rebuilt, "ProductCode")
        self.assertNotEqual(code, msi_property(msi, "ProductCode"))
        self.addCleanup(run, "msiexec", "/x", windows_path(msi), "/qn")
        self.addCleanup(run, "msiexec", "/x", windows_path(rebuilt), "/qn")
        run("msiexec", "/i", windows_path(msi), "/qn", check=True)
        run("msiexec", "/i", windows_path(rebuilt), "/qn", check=True)
        self.assertEqual(installed_products(), [squished(code)])
        self.assertEqual(reg_tree(ENTRY), ADDIN_ENTRY)
        # Installed again, the same package leaves the one product as it is.
        run("msiexec", "/i", windows_path(rebuilt), "/qn", check=True)
        self.assertEqual(installed_products(), [squished(code)])
        run("msiexec", "/x", windows_path(rebuilt), "/qn", check=True)
        self.assertEqual(installed_products(), [])
        self.assertIsNone(installed_folder())

    def test_an_install_in_the_first_versions_folder_moves(self):
        earlier = Path(tempfile.mkdtemp(dir=os.environ.get("TMPDIR"))) / "Nelvik-earlier.msi"
        self.addCleanup(shutil.rmtree, earlier.parent, True)
        make_package(earlier, "0.9.0", product=SOURCE / "tests" / "msi_earlier_product.wxi")
        msi = BUILD / MSI
        self.addCleanup(run, "msiexec", "/x", windows_path(msi), "/qn")
        self.addCleanup(run, "msiexec", "/x", windows_path(earlier), "/qn")
        run("msiexec", "/i", windows_path(earlier), "/qn", check=True)
        old = installed_folder("Nelvik")
        self.assertTrue((old / "Nelvik.dll").is_file())

        run("msiexec", "/i", windows_path(msi), "/qn", check=True)
        self.assertFalse(old.exists())
        self.assertEqual(installed_products(), [squished(msi_property(msi, "ProductCode"))])
        folder = installed_folder()
        self.assertEqual((folder / "Nelvik.dll").read_bytes(), (BIN / "Nelvik.dll").read_bytes())
        server = class_keys(r"HKCU\Software\Classes")["CLSID\\" + CLSID]["InprocServer32"][""][1]
        self.assertTrue(server.lower().endswith("\\programs\\nelvik\\nelvik.dll"), server)
        self.assertEqual(reg_tree(ENTRY), ADDIN_ENTRY)

    def test_the_installed_programs_entry(self):
        msi = BUILD / MSI
        run("msiexec", "/i", windows_path(msi), "/qn", check=True)
        self.addCleanup(run, "msiexec", "/x", windows_path(msi), "/qn")
        code = msi_property(msi, "ProductCode")
        # Wine keeps the entry of a per-user package with the machine's;
        # Windows keeps it with the user's.
        entry = {}
        for root in ("HKCU", "HKLM"):
            entry = entry or reg_tree(root + r"\Software\Microsoft\Windows\CurrentVersion\Uninstall"
                                      + "\\" + code).get("", {})
        self.assertEqual(entry["Publisher"][1], "Nelvik developers")
        for name in ("HelpLink", "URLInfoAbout"):
            self.assertTrue(entry[name][1].startswith("https://"), entry[name])
        location = entry["InstallLocation"][1]
        self.assertEqual(location.lower(), r"c:\users" + "\\" + installed_folder().relative_to(
            PREFIX / "drive_c/users").as_posix().replace("/", "\\").lower() + "\\")
        # The icon the list shows: the one the project makes, kept by Windows
        # Installer for the product.
        icon = reg_tree(r"HKCU\Software\Microsoft\Installer\Products" + "\\" + squished(code))[""][
            "ProductIcon"][1]
        self.assertTrue(icon.lower().startswith("c:\\"), icon)
        cached = PREFIX / "drive_c" / icon[3:].replace("\\", "/")
        self.assertEqual(cached.read_bytes(), (SOURCE / "resources" / "nelvik.ico").read_bytes())

    def test_nelvik_uninstall_leaves_the_packages_install_alone(self):
        msi = BUILD / MSI
        run("msiexec", "/i", windows_path(msi), "/qn", check=True)
        self.addCleanup(run, "msiexec", "/x", windows_path(msi), "/qn")
        keys, entry = class_keys(r"HKCU\Software\Classes"), reg_tree(ENTRY)
        code = msi_property(msi, "ProductCode")
        for exe in (installed_folder() / "nelvik.exe", BIN / "nelvik.exe"):
            with self.subTest(exe=str(exe)):
                r = nelvik("uninstall", exe=exe)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("installed by its installer", r.stderr)
                self.assertIn("msiexec /x " + code, r.stderr)
                self.assertEqual((class_keys(r"HKCU\Software\Classes"), reg_tree(ENTRY)),
                                 (keys, entry))
        run("msiexec", "/x", windows_path(msi), "/qn", check=True)
        r = nelvik("uninstall")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("no add-in entry to remove", r.stdout)

    def test_the_package_ships_stripped_binaries_with_their_debug_information_beside(self):
        def tool(name):  # the build's binutils, for its target
            return next(line.split("=", 1)[1] for line in
                        (BUILD / "CMakeCache.txt").read_text().splitlines()
                        if line.startswith(name + ":"))
        objdump = tool("CMAKE_OBJDUMP")

        def sections(path):
            out = subprocess.run([objdump, "-h", path], check=True, capture_output=True,
                                 text=True).stdout
            return {line.split()[1] for line in out.splitlines()
                    if line.strip()[:1].isdigit() and len(line.split()) > 2}
        for name in ("Nelvik.dll", "Dorrin.dll", "nelvik.exe"):
            with self.subTest(binary=name):
                binary, debug = BIN / name, BIN / (name + ".debug")
                self.assertFalse({s for s in sections(binary) if s.startswith(".debug")})
                self.assertIn(".debug_info", sections(debug))
                # The link: the file's name, padded to 4 bytes, then its CRC-32.
                with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as tmp:
                    section = Path(tmp) / "link"
                    subprocess.run([tool("CMAKE_OBJCOPY"), "--dump-section",
                                    f".gnu_debuglink={section}", binary, Path(tmp) / "copy"],
                                   check=True, capture_output=True)
                    data = section.read_bytes()
                link = name.encode() + b".debug"
                self.assertEqual(data[:len(link) + 1], link + b"\0")
                self.assertEqual(int.from_bytes(data[-4:], "little"),
                                 zlib.crc32(debug.read_bytes()))
        files = subprocess.run(["msiinfo", "export", BUILD / MSI, "File"], check=True,
                               capture_output=True, text=True).stdout
        self.assertNotIn(".debug", files)


if __name__ == "__main__":
    unittest.main(verbosity=2)
