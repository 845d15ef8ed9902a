#!/usr/bin/env python3
"""`nelvik milter` driven as a relay drives it (tests/milter_relay.py speaks the
relay's side of the protocol): which messages it takes, what it changes in
them, and how it answers when something fails.

Usage: milter_protocol_test.py BIN_DIR SOURCE_DIR"""
import email
import email.message
import email.policy
import io
import os
import signal
import subprocess
import sys
import threading
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import milter_relay  # noqa: E402

BIN, SOURCE = sys.argv[1], sys.argv[2]
SAMPLES = os.path.join(SOURCE, "samples")


def sample(name):
    with open(os.path.join(SAMPLES, name), "rb") as f:
        return f.read()


def mail(attachments, extra_headers=(), text="See the files.\n"):
    """A message as a mail program writes it, with CRLF line ends."""
    m = email.message.EmailMessage()
    m["From"] = "Alice <alice@example.org>"
    m["To"] = "bob@elsewhere.test"
    m["Message-ID"] = "<m1@example.org>"
    for k, v in extra_headers:
        m[k] = v
    m.set_content(text)
    for name, data in attachments:
        m.add_attachment(data, maintype="application", subtype="octet-stream", filename=name)
    # Headers as they come from a mail program: folded, encoded words.
    return (b"Subject: Quarterly =?utf-8?q?r=C3=A9sum=C3=A9?=\r\n"
            b"References: <a@example.org>\r\n <b@example.org>\r\n" +
            m.as_bytes(policy=email.policy.SMTP))


def attachments(raw):
    """{name: bytes} of the message's attachments (the message itself when it
    is one), a ZIP archive's one entry read back as ("zip", entry name,
    bytes)."""
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    out = {}
    for part in msg.iter_attachments() if msg.is_multipart() else [msg]:
        data = part.get_payload(decode=True)
        if zipfile.is_zipfile(io.BytesIO(data)):
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                assert z.testzip() is None
                (entry,) = z.namelist()
                out[part.get_filename()] = ("zip", entry, z.read(entry))
        else:
            out[part.get_filename()] = data
    return out


def header_list(result):
    return [(n.decode(), v.decode().replace("\r\n", "\n")) for n, v in result.headers]


class MilterTest(unittest.TestCase):
    POLICY = "sender_domains = partner.test, .branch.test\n"

    @classmethod
    def setUpClass(cls):
        cls.service = milter_relay.Service(BIN, cls.POLICY)
        cls.service.install()
        cls.service.start()

    @classmethod
    def tearDownClass(cls):
        cls.service.remove()

    def relay(self, **kw):
        r = milter_relay.Relay(self.service.address(), **kw)
        self.addCleanup(r.close)
        return r

    def test_whose_mail_is_zipped(self):
        report = sample("quarterly-report.txt")
        raw = mail([("report.txt", report)])
        # (daemon, sender, auth, zipped): the relay's own users (an
        # authenticated sender, the submission service), listed sender
        # domains; never mail from outside, whatever it claims.
        cases = [
            ("relay.test", "<alice@example.org>", "alice", True),
            ("ORIGINATING", "<alice@example.org>", None, True),
            ("originating", "<alice@example.org>", None, True),
            ("relay.test", "<ann@Partner.TEST>", None, True),
            ("relay.test", "<ann@x.branch.test>", None, True),
            ("relay.test", "<ann@branch.test>", None, False),
            ("relay.test", "<mallory@example.org>", None, False),
            ("relay.test", "<ann@evilpartner.test>", None, False),
            ("relay.test", "<>", None, False),
        ]
        for daemon, sender, auth, zipped in cases:
            with self.subTest(daemon=daemon, sender=sender, auth=auth):
                r = self.relay()
                r.connect(daemon_name=daemon)
                res = r.message(raw, sender=sender, auth=auth)
                if not zipped:
                    self.assertEqual(b"a", res.reply)
                    continue
                self.assertEqual(b"c", res.reply, res.text)
                self.assertEqual({"report.zip": ("zip", "report.txt", report)},
                                 attachments(res.message()))
                # The body alone was replaced: not one header touched.
                self.assertEqual([c for c, _ in res.actions], [b"b"] * len(res.actions))

    def test_the_message_keeps_everything_else(self):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            z.writestr("inside.txt", "already packed")
        packed = buf.getvalue()
        files = [("report.txt", sample("quarterly-report.txt")),
                 ("photo.png", sample("site-photo.png")),
                 ("old.zip", packed),
                 ("meeting.ics", sample("team-meeting.ics"))]
        raw = mail(files, [("X-Custom", "kept"), ("Received", "from a by b; Mon, 1 Jan 2027")])
        r = self.relay()
        r.connect(daemon_name="ORIGINATING")
        res = r.message(raw)
        self.assertEqual(b"c", res.reply, res.text)
        before = email.message_from_bytes(raw, policy=email.policy.default)
        after = email.message_from_bytes(res.message(), policy=email.policy.default)
        self.assertEqual(before.items(), after.items())
        self.assertEqual(before.get_body().get_content(), after.get_body().get_content())
        got = attachments(res.message())
        self.assertEqual({"report.zip": ("zip", "report.txt", files[0][1]),
                          "photo.zip": ("zip", "photo.png", files[1][1]),
                          "old.zip": ("zip", "inside.txt", b"already packed"),
                          "meeting.ics": files[3][1]}, got)
        # The new body came in pieces the protocol allows, with CRLF line ends.
        pieces = [d for c, d in res.actions if c == b"b"]
        self.assertTrue(all(len(p) <= 65535 for p in pieces))
        self.assertNotIn(b"\n", res.body.replace(b"\r\n", b""))

    def test_only_changed_headers_are_changed(self):
        report = sample("quarterly-report.txt")
        nothing = mail([], text="No files here.\n")
        no_zip = mail([("report.txt", report)], [("X-Nelvik", "no-zip")])
        # A message that is itself one attachment: its own headers change.
        single = email.message.EmailMessage()
        single["From"] = "alice@example.org"
        single["Subject"] = "only a file"
        single.set_content(report, maintype="application", subtype="octet-stream",
                           disposition="attachment", filename="report.txt")
        single = single.as_bytes(policy=email.policy.SMTP)
        # Sendmail's and Postfix's ways: header values with their leading
        # blank or without, each header and body piece answered or not.
        for leading_space in (True, False):
            with self.subTest(leading_space=leading_space):
                r = self.relay(leading_space=leading_space, no_reply=not leading_space)
                self.assertEqual(leading_space, r.leading_space)
                r.connect(daemon_name="ORIGINATING")
                # Nothing to zip: no change at all.
                res = r.message(nothing)
                self.assertEqual((b"c", []), (res.reply, res.actions))
                # X-Nelvik: no-zip: that header goes, nothing else changes.
                res = r.message(no_zip)
                self.assertEqual(b"c", res.reply, res.text)
                self.assertEqual([(b"m", b"\0\0\0\x01X-Nelvik\0\0")], res.actions)
                self.assertEqual({"report.txt": report}, attachments(res.message()))
                res = r.message(single)
                self.assertEqual(b"c", res.reply, res.text)
                got = email.message_from_bytes(res.message(), policy=email.policy.default)
                self.assertEqual("only a file", got["Subject"])
                self.assertEqual(1, sum(1 for n, _ in header_list(res) if n == "Subject"))
                self.assertEqual({"report.zip": ("zip", "report.txt", report)},
                                 attachments(res.message()))
                self.assertTrue(any(c == b"m" for c, _ in res.actions))

    def test_several_messages_and_an_abort_on_one_connection(self):
        a, b = sample("quarterly-report.txt"), sample("sales-2026.csv")
        r = self.relay()
        r.connect(daemon_name="ORIGINATING")
        # Half a message, then the relay gives up on it.
        r.macros(milter_relay.MAIL, {"i": "Q1"})
        self.assertEqual(b"c", r.ask(milter_relay.MAIL, b"<alice@example.org>\0")[0])
        r.ask(milter_relay.HEADER, b"Subject\0 half\0")
        r.abort()
        res = r.message(mail([("a.txt", a)]), queue_id="Q2")
        self.assertEqual({"a.zip": ("zip", "a.txt", a)}, attachments(res.message()))
        res = r.message(mail([("b.csv", b)]), queue_id="Q3")
        self.assertEqual({"b.zip": ("zip", "b.csv", b)}, attachments(res.message()))
        r.close()
        time.sleep(0.2)
        self.assertEqual([], self.service.spool_leftovers())


class FailureTest(unittest.TestCase):
    """Every failure before the new body is handed back answers a temporary
    failure (or accept, when the policy says so), and the milter goes on."""

    def setUp(self):
        self.service = milter_relay.Service(BIN)
        self.addCleanup(self.service.remove)
        self.service.install()

    def send(self, raw, **kw):
        r = milter_relay.Relay(self.service.address())
        try:
            r.connect(daemon_name="ORIGINATING")
            return r.message(raw, **kw)
        finally:
            r.close()

    def test_a_failing_worker_is_a_temporary_failure_or_accept(self):
        raw = mail([("report.txt", sample("quarterly-report.txt"))])
        for policy, reply in (("", b"y"), ("on_error = accept\n", b"a")):
            with self.subTest(policy=policy):
                self.service.write_policy(policy)
                self.service.start()
                # The add-in gone from the store after the start: each worker
                # refuses the message.
                self.assertEqual(0, self.service.run("uninstall").returncode)
                res = self.send(raw)
                self.assertEqual(reply, res.reply)
                if reply == b"y":
                    self.assertTrue(res.text.startswith("451 4.3.0"), res.text)
                self.assertEqual([], res.actions)
                self.assertIn("not installed", self.service.read_log())
                self.service.install()
                self.assertEqual(b"c", self.send(raw).reply)
                self.service.stop()

    def test_a_killed_worker_ends_only_its_message(self):
        self.service.write_policy("workers = 2\n")
        self.service.start()
        # Large enough that the worker is still at it when it is killed.
        big = os.urandom(1 << 20) * 40
        raw = mail([("big.bin", big)])
        done = {}

        def run():
            done["res"] = self.send(raw)

        t = threading.Thread(target=run)
        t.start()
        deadline = time.time() + 60
        while time.time() < deadline and not self.service.workers():
            time.sleep(0.01)
        workers = self.service.workers()
        self.assertTrue(workers)
        for pid in workers:
            os.kill(pid, signal.SIGKILL)
        t.join(120)
        self.assertEqual(b"y", done["res"].reply)
        self.assertIn("signal 9", self.service.read_log())
        # The milter itself goes on.
        small = sample("sales-2026.csv")
        res = self.send(mail([("s.csv", small)]))
        self.assertEqual({"s.zip": ("zip", "s.csv", small)}, attachments(res.message()))
        self.assertIsNone(self.service.proc.poll())
        self.assertEqual([], self.service.spool_leftovers())

    def test_a_large_message_is_streamed(self):
        # Freed memory is handed back at once under AddressSanitizer too.
        asan = os.environ.get("ASAN_OPTIONS", "")
        self.service.env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=4"
        self.service.start()

        def peak_kb():
            with open("/proc/%d/status" % self.service.proc.pid) as f:
                return int(next(l for l in f if l.startswith("VmHWM:")).split()[1])

        small = sample("sales-2026.csv")
        self.assertEqual(b"c", self.send(mail([("s.csv", small)])).reply)
        before = peak_kb()
        log = b"".join(b"%08d the nightly run, nothing to report\n" % i for i in range(2_500_000))
        res = self.send(mail([("nightly.log", log)]))
        self.assertEqual(b"c", res.reply, res.text)
        self.assertEqual({"nightly.zip": ("zip", "nightly.log", log)}, attachments(res.message()))
        # A 135 MB message (100 MB before base64) through a milter that grew
        # by far less than the message.
        self.assertLess(peak_kb() - before, 24 * 1024)

    def test_a_slow_worker_is_stopped_at_the_time_out(self):
        # A worker that never ends: the archiver library is a program that
        # waits (NELVIK_ARCHIVER is read by each worker).
        self.service.write_policy("timeout = 1\n")
        stuck = os.path.join(self.service.root, "stuck")
        os.mkfifo(stuck)
        self.service.env["NELVIK_ARCHIVER"] = stuck
        self.service.start()
        started = time.time()
        res = self.send(mail([("report.txt", sample("quarterly-report.txt"))]))
        self.assertEqual(b"y", res.reply)
        self.assertLess(time.time() - started, 30)
        self.assertIn("longer than 1 s", self.service.read_log())

    def test_it_does_not_start_on_a_bad_setup(self):
        cases = [
            ("authenticated = maybe\n", "milter.conf:1: authenticated must be yes or no"),
            ("\n# fine\nsender_domain = a.test\n", "milter.conf:3: unknown setting"),
            ("sender_domains = a@b.test\n", "is not a domain"),
            ("on_error = bounce\n", "on_error must be tempfail or accept"),
            ("workers = -1\n", "workers must be a number"),
            ("timeout\n", "expected \"name = value\""),
        ]
        for policy, said in cases:
            with self.subTest(policy=policy):
                self.service.write_policy(policy)
                r = self.service.run("milter", "--socket", self.service.socket, "--config",
                                     self.service.config, timeout=30)
                self.assertEqual(78, r.returncode)
                self.assertIn(said, r.stderr)
        r = self.service.run("milter", "--socket", self.service.socket, "--config",
                             os.path.join(self.service.root, "missing.conf"), timeout=30)
        self.assertEqual(78, r.returncode)
        self.assertIn("missing.conf: cannot read it", r.stderr)
        self.service.write_policy("")
        self.assertEqual(0, self.service.run("uninstall").returncode)
        r = self.service.run("milter", "--socket", self.service.socket, "--config",
                             self.service.config, timeout=30)
        self.assertEqual(78, r.returncode)
        self.assertIn("not installed", r.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
