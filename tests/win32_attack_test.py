#!/usr/bin/env python3
"""Nelvik.dll attacked through the Windows test client under Wine, as a
careless user and an attacker would: attachment names no file may have, two
attachments under one name, names the ANSI code page cannot say, a workspace
that cannot be written, the archiver missing or planted, the client killed
in the middle of a send. What is sent, or kept on the item when the send
fails, is checked here on the Linux side against the original bytes.

Run by CTest (scripts/test-win32.sh) with WINEPREFIX set:
win32_attack_test.py BUILD_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import zipfile
from pathlib import Path

BUILD = Path(sys.argv.pop(1) if len(sys.argv) > 1 else "build-win32").resolve()
BIN = BUILD / "bin"
ENTRY = r"HKCU\Software\Microsoft\Office\Outlook\Addins\Nelvik.Addin"
SETTINGS = r"HKCU\Software\Microsoft\Office\Outlook\Addins\Mebrin.Addin"


def windows_path(path) -> str:
    """The Linux root is drive Z: under Wine."""
    return "Z:" + str(path).replace("/", "\\")


def wine(*args, env=None, cwd=None, check=False):
    r = subprocess.run(["wine", *map(str, args)], capture_output=True, text=True,
                       env=dict(os.environ, **(env or {})), cwd=cwd, stdin=subprocess.DEVNULL,
                       errors="replace")
    r.stdout = r.stdout.replace("\r\n", "\n")
    r.stderr = r.stderr.replace("\r\n", "\n")
    if check and r.returncode != 0:
        raise AssertionError(f"{args} exited {r.returncode}: {r.stdout}{r.stderr}")
    return r


def wine_temp() -> Path:
    out = wine("cmd", "/c", "echo %TEMP%", check=True).stdout.strip()
    return Path(subprocess.run(["winepath", "-u", out], capture_output=True, text=True,
                               check=True).stdout.strip())


def delivered(folder: Path):
    """[(name, bytes)] of a message the client delivered (or kept)."""
    out = []
    for line in (folder / "manifest.txt").read_text(encoding="utf-8").splitlines():
        fields = line.split("\t")
        if fields[0] == "attachment":
            out.append((fields[3], (folder / fields[1]).read_bytes()))
    return out


def fnv(data: bytes) -> int:
    """64-bit FNV-1a, as the client prints it for what it kept."""
    h = 14695981039346656037
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


class Sent:
    def __init__(self, r, outbox: Path):
        self.status, self.out, self.err = r.returncode, r.stdout, r.stderr
        self.sent = next(outbox.glob("sent-*"), None)
        self.kept = [(urllib.parse.unquote(name), int(size), int(fnv, 16))
                     for _, size, fnv, name in (line.split(" ") for line in r.stdout.splitlines()
                                                if line.startswith("kept "))]

    def __str__(self):
        return f"exit {self.status}\n{self.out}{self.err}"


class Road(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.had_settings = wine("reg", "query", SETTINGS).returncode == 0
        cls.temp = wine_temp()
        cls.work = Path(tempfile.mkdtemp(prefix="nelvik-attack."))
        cls.register(BIN / "Nelvik.dll")
        for name, kind, data in (("LoadBehavior", "REG_DWORD", "3"),
                                 ("FriendlyName", "REG_SZ", "Nelvik")):
            wine("reg", "add", ENTRY, "/v", name, "/t", kind, "/d", data, "/f", check=True)

    @classmethod
    def tearDownClass(cls):
        wine("regsvr32", "/s", "/u", cls.registered)
        wine("reg", "delete", ENTRY, "/f")
        if not cls.had_settings:
            wine("reg", "delete", SETTINGS, "/f")
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def register(cls, dll: Path):
        wine("regsvr32", "/s", dll, check=True)
        cls.registered = dll

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(dir=self.work))
        self.temp_before = sorted(os.listdir(self.temp))

    def tearDown(self):
        if self.registered != BIN / "Nelvik.dll":
            self.register(BIN / "Nelvik.dll")

    def source(self, name: str, data: bytes) -> Path:
        path = self.dir / "src" / name
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(data)
        return path

    def send(self, attachments, toggle=True, env=None, cwd=None, exe=None, limit=None):
        """Sends one message with [(attachment name, source file)]; a name
        None attaches the file under its own name."""
        outbox = Path(tempfile.mkdtemp(dir=self.dir, prefix="out"))
        args = ["--outbox", windows_path(outbox) + "\\", "--profile",
                windows_path(self.dir / "profile")]
        if toggle:
            args.append("--toggle")
        for name, path in attachments:
            if name is not None:
                args += ["--name", urllib.parse.quote(name, safe="")]
            args.append("Z:" + str(path))  # "/": the client names a file after its leaf
        command = [exe or BIN / "nelvik-client.exe", *args]
        if limit is not None:  # a workspace that takes no more than `limit` KiB a file
            r = subprocess.run(["bash", "-c", f'trap "" XFSZ; ulimit -f {limit}; exec wine "$@"',
                                "wine", *map(str, command)], capture_output=True, text=True,
                               env=dict(os.environ, **(env or {})), cwd=cwd,
                               stdin=subprocess.DEVNULL, errors="replace")
            r.stdout = r.stdout.replace("\r\n", "\n")
            r.stderr = r.stderr.replace("\r\n", "\n")
        else:
            r = wine(*command, env=env, cwd=cwd)
        return Sent(r, outbox)

    def start_long_send(self):
        """Starts a send long enough to act while it runs: a small held.txt
        first, then 24 attachments of 16 MiB. Returns the running client and
        the path of held.txt's copy in the workspace, once it is there."""
        held = self.source("held.txt", b"held\n" * 100)
        big = self.source("big.bin", os.urandom(1 << 20) * 16)
        files = [held]
        for i in range(24):  # links: one file's bytes on disk, many attachments
            os.link(big, self.dir / "src" / f"big{i}.bin")
            files.append(self.dir / "src" / f"big{i}.bin")
        outbox = Path(tempfile.mkdtemp(dir=self.dir, prefix="out"))
        p = subprocess.Popen(["wine", BIN / "nelvik-client.exe", "--outbox",
                              windows_path(outbox) + "\\", "--toggle",
                              # a profile of its own: its button stays stored down
                              # there while it runs
                              "--profile", windows_path(self.dir / "long-profile"),
                              # named after their leaves, as the road script does
                              *("Z:" + str(f) for f in files)],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, errors="replace")
        p.outbox = outbox
        self.addCleanup(p.communicate)  # never left running into the next test
        deadline = time.monotonic() + 60
        while True:
            copy = next(self.temp.glob("OLZ*/1/held.txt"), None)
            if copy is not None:
                return p, copy
            self.assertIsNone(p.poll(), "the send ended before its workspace was seen")
            self.assertLess(time.monotonic(), deadline, "no copy appeared")
            time.sleep(0.01)

    def assertNothingLeft(self):
        self.assertEqual(sorted(os.listdir(self.temp)), self.temp_before,
                         "left in the temporary folder")

    def assertZipped(self, sent: Sent, expected):
        """`expected` [(name sent, entry name, original bytes)] was sent, in
        order: an archive holding that one entry, or, when the entry is None,
        the original as it was."""
        self.assertEqual(sent.status, 0, str(sent))
        got = delivered(sent.sent)
        self.assertEqual([n for n, _ in got], [a for a, _, _ in expected], str(sent))
        for (archive, data), (_, entry, original) in zip(got, expected):
            if entry is None:
                self.assertEqual(data, original, f"{archive} changed on the way")
                continue
            path = self.dir / "check.zip"
            path.write_bytes(data)
            with zipfile.ZipFile(path) as z:
                self.assertEqual(z.namelist(), [entry], archive)
                self.assertEqual(z.read(entry), original, f"{archive}: a wrong file")
            self.assertEqual(subprocess.run(["unzip", "-tq", str(path)], capture_output=True)
                             .returncode, 0, archive)

    def assertKept(self, sent: Sent, expected, message: str):
        """Not sent; the item still holds `expected` [(name, bytes)], and a
        message box said `message`."""
        self.assertNotEqual(sent.status, 0, str(sent))
        self.assertIsNone(sent.sent, str(sent))
        # Put back at the end what had been taken off: the order may change.
        self.assertEqual(sorted(sent.kept), sorted((n, len(d), fnv(d)) for n, d in expected),
                         str(sent))
        self.assertIn(message, sent.err, str(sent))


class Names(Road):
    def test_names_no_file_may_have_become_leaf_names(self):
        # (attachment name, archive sent, entry in it)
        cases = [
            ("a\\b.txt", "a_b.zip", "a_b.txt"),
            ("..\\..\\x.txt", ".._.._x.zip", ".._.._x.txt"),
            ("c:evil.txt", "c_evil.zip", "c_evil.txt"),
            ("x/y", "x_y.zip", "x_y"),
            ("line\r\nbreak.txt", "line__break.zip", "line__break.txt"),
            ("bell\x07\x1b.txt", "bell__.zip", "bell__.txt"),
            ("CON", "_CON.zip", "_CON"),
            ("nul.txt", "_nul.zip", "_nul.txt"),
            ("aux", "_aux.zip", "_aux"),
            ("COM1.txt", "_COM1.zip", "_COM1.txt"),
            ("a.txt::$DATA", "a.zip", "a.txt__$DATA"),
            ("blank.txt  ", "blank.zip", "blank.txt"),
            ("CON .txt", "_CON .zip", "_CON .txt"),
            ("x. ", "x.zip", "x"),
            (". ", "_.zip", "_"),
            ("   ", "_.zip", "_"),
            ("?", "_.zip", "_"),
            # A name ending in a lone dot has the extension ".", which the
            # ignore text holds: it is sent as it is, first.
            ("trailing.txt.", "trailing.txt.", None),
            ("...", "...", None),
        ]
        attachments, expected = [], []
        for i, (name, archive, entry) in enumerate(cases):
            data = f"attachment {i}: {name!r}\n".encode() * 50
            attachments.append((name, self.source(f"{i}.bin", data)))
            expected.append((archive, entry, data))
        expected.sort(key=lambda e: e[1] is not None)
        self.assertZipped(self.send(attachments), expected)
        self.assertNothingLeft()


    def test_one_name_twice_and_names_the_code_page_cannot_say(self):
        # Each pair would be saved under one name: each must still go with
        # its own bytes. "?" is what the ANSI conversion makes of a character
        # the code page lacks, and a wildcard to the archiver.
        names = ["same.txt", "same.txt", "Отчёт.doc", "Отчет.doc", "____.doc", "a?.txt",
                 "a_.txt", "東京.pdf", "\U0001F600.txt", "DATA.ZIP", "data.txt"]
        attachments, expected = [], []
        for i, name in enumerate(names):
            data = os.urandom(2000) + f"attachment {i}".encode()
            attachments.append((name, self.source(f"{i}.bin", data)))
            safe = "".join(c if c.isascii() and c not in "?" else "_" for c in name)
            stem = safe.rsplit(".", 1)[0]
            expected.append((stem + ".zip", safe, data))
        self.assertZipped(self.send(attachments), expected)
        self.assertNothingLeft()

    def test_read_only_attachment_files(self):
        # One small, one large enough for the client's own store; both stay
        # where and as they were.
        files = [self.source("small.txt", b"read only\n" * 100),
                 self.source("large.bin", os.urandom(1 << 20) + b"x" * 300000)]
        before = [f.read_bytes() for f in files]
        for f in files:
            f.chmod(0o444)
        sent = self.send([(None, f) for f in files])
        self.assertZipped(sent, [("small.zip", "small.txt", before[0]),
                                 ("large.zip", "large.bin", before[1])])
        self.assertEqual([f.read_bytes() for f in files], before)
        self.assertEqual([f.stat().st_mode & 0o777 for f in files], [0o444, 0o444])
        for f in files:
            f.chmod(0o644)
        self.assertNothingLeft()

    def test_a_name_longer_than_a_path_is_cut_from_its_base(self):
        data = b"long\n" * 1000
        sent = self.send([("n" * 300 + ".txt", self.source("long.bin", data))])
        self.assertEqual(sent.status, 0, str(sent))
        [(archive, _)] = delivered(sent.sent)
        entry = archive[:-len(".zip")] + ".txt"
        self.assertZipped(sent, [(archive, entry, data)])
        # W\1\<entry> within a Windows path, W being <temp>\OLZxxxx\
        temp = wine("cmd", "/c", "echo %TEMP%", check=True).stdout.strip()
        self.assertEqual(entry.strip("n"), ".txt")
        self.assertLessEqual(len(temp) + len("\\OLZxxxx\\1\\") + len(entry), 259)
        self.assertGreater(len(entry), 200)
        self.assertNothingLeft()


class Failures(Road):
    """A send that cannot be zipped is not sent: the item keeps every
    attachment as it was, a message box says why, nothing stays behind."""

    def test_a_workspace_that_cannot_be_written(self):
        # Files may take at most 64 KiB: the first case's copy cannot be
        # saved, the second's is saved but its archive (a few bytes more,
        # random data being stored) cannot be written.
        for what, size, message in (("copy", 200000, "Cannot save the attachment"),
                                    ("archive", 65500, "was not made from")):
            with self.subTest(what):
                data = os.urandom(size)
                note = b"a short note\n"
                sent = self.send([("report.bin", self.source("r.bin", data)),
                                  ("note.txt", self.source("n.txt", note))], limit=64)
                self.assertKept(sent, [("report.bin", data), ("note.txt", note)], message)
                self.assertNothingLeft()

    def test_a_temporary_folder_other_users_may_write_and_delete_in(self):
        # The temporary folder open to every user to make and delete names in
        # (Wine shows the Unix mode 0777 as Everyone's right to do so, and
        # takes no TMP from the Unix side): another user could take every name
        # a pass needs, or move its folder away.
        self.addCleanup(self.temp.chmod, self.temp.stat().st_mode & 0o7777)
        self.temp.chmod(0o777)
        data = b"figures\n" * 500
        sent = self.send([("a.txt", self.source("a.txt", data))])
        self.assertKept(sent, [("a.txt", data)], "can be written by other users (Everyone may")
        self.assertIn("set TMP to a folder of your own", sent.err)
        self.assertNothingLeft()

    def test_an_attachment_name_no_path_can_hold(self):
        # The extension alone is longer than any path in the workspace.
        data, name = b"x" * 100, "a." + "x" * 300
        sent = self.send([("keep.txt", self.source("k.txt", b"kept")),
                          (name, self.source("a.bin", data))])
        self.assertKept(sent, [("keep.txt", b"kept"), (name, data)], "too long a path")
        self.assertNothingLeft()

    def without_archiver(self) -> Path:
        """A copy of Nelvik.dll alone in a folder of its own, registered."""
        alone = self.dir / "alone"
        alone.mkdir()
        shutil.copy(BIN / "Nelvik.dll", alone)
        self.register(alone / "Nelvik.dll")
        return alone

    def test_the_archiver_missing_beside_the_library(self):
        self.without_archiver()
        data = b"figures\n" * 500
        sent = self.send([("a.txt", self.source("a.txt", data))])
        self.assertKept(sent, [("a.txt", data)], "Dorrin.dll")
        self.assertNotIn(".so", sent.err)  # the files of Windows alone
        self.assertNothingLeft()

    def test_an_archiver_planted_in_the_current_folder_or_on_the_path(self):
        # The planted one works: were it loaded, the message would go.
        planted = self.dir / "planted"
        planted.mkdir()
        shutil.copy(BIN / "Dorrin.dll", planted)
        self.without_archiver()
        data = b"figures\n" * 500
        for how, env, cwd in (("current folder", None, planted),
                              ("path", {"WINEPATH": windows_path(planted)}, None)):
            with self.subTest(how):
                sent = self.send([("a.txt", self.source("a.txt", data))], env=env, cwd=cwd)
                self.assertKept(sent, [("a.txt", data)], "Dorrin.dll")
                self.assertNothingLeft()

    def test_a_copy_another_program_holds_open(self):
        # A program (a scanner, say) opens the first copy while the rest are
        # archived, and keeps it open without letting it be deleted: every
        # archive is on the item, the send fails naming the file, and once
        # the program let go the next send removes the workspace.
        p, copy = self.start_long_send()
        # cmd's redirection opens the file without sharing its deletion.
        locker = subprocess.Popen(["wine", "cmd", "/c",
                                   f"ping -n 15 127.0.0.1 >nul <{windows_path(copy)}"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        out, err = p.communicate()
        locker.wait()
        if p.returncode == 0:
            self.skipTest("the send was over before the copy was held")
        self.assertIn("Cannot delete the file '", err)
        self.assertIn("\\1\\held.txt': in use by another process", err)
        kept = [line.split(" ")[3] for line in out.splitlines() if line.startswith("kept ")]
        self.assertEqual(sorted(kept), sorted(["held.zip"] + [f"big{i}.zip" for i in range(24)]))
        left = sorted(set(os.listdir(self.temp)) - set(self.temp_before))
        self.assertTrue(any(n.upper().endswith(".TMP") for n in left), left)
        old = time.time() - 120
        for name in left:
            os.utime(self.temp / name, (old, old))
        data = b"the next one\n" * 100
        self.assertZipped(self.send([("next.txt", self.source("next.txt", data))]),
                          [("next.zip", "next.txt", data)])
        self.assertNothingLeft()


class Killed(Road):
    def test_a_pass_of_another_client_is_never_taken_for_a_leftover(self):
        # A second client sends while the first is still at it, its marker
        # made to look older than a leftover's grace: the first pass holds
        # its marker, so the second leaves that workspace alone.
        p, copy = self.start_long_send()
        # The system names it: ".TMP" on Windows, ".tmp" under Wine.
        workspace = copy.parent.parent
        (marker,) = [p for p in workspace.parent.iterdir()
                     if p.name.upper() == workspace.name.upper() + ".TMP"]
        old = time.time() - 120
        for path in (marker, copy.parent.parent):
            os.utime(path, (old, old))
        data = b"the other one\n" * 100
        self.assertZipped(self.send([("other.txt", self.source("other.txt", data))]),
                          [("other.zip", "other.txt", data)])
        out, err = p.communicate()
        self.assertEqual(p.returncode, 0, out + err)
        names = [n for n, _ in delivered(next(p.outbox.glob("sent-*")))]
        self.assertEqual(names, ["held.zip"] + [f"big{i}.zip" for i in range(24)])
        self.assertNothingLeft()

    def test_a_client_killed_mid_send_leaves_what_the_next_send_removes(self):
        # Large enough that the send takes a while: killed once the pass has
        # its workspace.
        sources = [self.source(f"big{i}.bin", os.urandom(1 << 20) * 16) for i in range(8)]
        outbox = self.dir / "killed-out"
        # A profile of its own: the killed client's toolbar stays stored there
        # as it was (the button down), which the next window would take up.
        p = subprocess.Popen(["wine", BIN / "nelvik-client.exe", "--outbox",
                              windows_path(outbox) + "\\", "--toggle", "--profile",
                              windows_path(self.dir / "killed-profile"),
                              *map(windows_path, sources)],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not any(n.startswith("OLZ") and (self.temp / n).is_dir()
                      for n in set(os.listdir(self.temp)) - set(self.temp_before)):
            self.assertIsNone(p.poll(), "the send ended before it could be killed")
            self.assertLess(time.monotonic(), deadline, "no workspace appeared")
            time.sleep(0.01)
        p.kill()
        p.wait()
        left = sorted(set(os.listdir(self.temp)) - set(self.temp_before))
        self.assertTrue(left, "the killed send left nothing to clean")
        self.assertFalse((outbox / "sent-1").exists())
        # A minute later (the files made older), the next send removes it.
        old = time.time() - 120
        for name in left:
            for root, dirs, files in os.walk(self.temp / name):
                for f in files:
                    os.utime(Path(root) / f, (old, old))
            os.utime(self.temp / name, (old, old))
        data = b"the next one\n" * 100
        self.assertZipped(self.send([("next.txt", self.source("next.txt", data))]),
                          [("next.zip", "next.txt", data)])
        self.assertNothingLeft()


if __name__ == "__main__":
    unittest.main(verbosity=2)
