#!/usr/bin/env python3
"""`nelvik milter` behind a real Postfix on loopback, started here with a
configuration and queue of its own, delivering to Postfix's smtp-sink:
mail of the relay's own users (its submission service, or a login) arrives
zipped, mail from outside unchanged; with the milter stopped the relay takes nothing it
cannot zip (451), an internal mail server in front of it keeps the message
deferred, and it goes out zipped once the milter is back.

Usage: milter_postfix_test.py BIN_DIR SOURCE_DIR"""
import email
import email.message
import email.policy
import io
import os
import shutil
import smtplib
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import milter_relay  # noqa: E402
import postfix_instance  # noqa: E402

BIN, SOURCE = sys.argv[1], sys.argv[2]


def sample(name):
    with open(os.path.join(SOURCE, "samples", name), "rb") as f:
        return f.read()


def message(subject):
    m = email.message.EmailMessage()
    m["From"] = "alice@example.org"
    m["To"] = "bob@elsewhere.test"
    m["Subject"] = subject
    m.set_content("The figures.\n")
    m.add_attachment(sample("quarterly-report.txt"), maintype="text", subtype="plain",
                     filename="report.txt")
    m.add_attachment(sample("site-photo.png"), maintype="image", subtype="png",
                     filename="photo.png")
    m.set_boundary("=-=-= " + subject)
    return m


def body_of(source):
    """A message's bytes after its headers, line ends made LF."""
    if hasattr(source, "as_bytes"):
        raw = source.as_bytes()
    else:
        with open(source, "rb") as f:
            raw = f.read()
    raw = raw.replace(b"\r\n", b"\n")
    return raw[raw.index(b"\n\n") + 2:].rstrip(b"\n")


def received(path):
    """(subject, {attachment name: what it holds}) of a message the sink
    took; it must not carry an X-Nelvik header."""
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    assert "X-Nelvik" not in msg, path
    out = {"body": body_of(path)}
    for part in msg.iter_attachments():
        data = part.get_payload(decode=True)
        if zipfile.is_zipfile(io.BytesIO(data)):
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                out[part.get_filename()] = {n: z.read(n) for n in z.namelist()}
        else:
            out[part.get_filename()] = data
    return msg["Subject"], out


ZIPPED = {"report.zip": {"report.txt": sample("quarterly-report.txt")},
          "photo.zip": {"photo.png": sample("site-photo.png")}}
PLAIN = {"report.txt": sample("quarterly-report.txt"), "photo.png": sample("site-photo.png")}


@unittest.skipIf(postfix_instance.usable(), postfix_instance.usable())
class PostfixTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="nelvik-postfix-test-")
        os.chmod(self.root, 0o755)  # Postfix's daemons run as the postfix user
        self.addCleanup(shutil.rmtree, self.root, True)
        self.sink = postfix_instance.Sink(self.root)
        self.addCleanup(self.sink.stop)
        milter_port = postfix_instance.free_port()
        self.milter = milter_relay.Service(BIN, root=os.path.join(self.root, "milter"),
                                           socket_spec="inet:%d@127.0.0.1" % milter_port)
        self.addCleanup(self.milter.stop)
        self.milter.install()
        self.milter.start()
        # The relay: port 25's stand-in for mail from outside, and the
        # submission service of its own users.
        self.relay = postfix_instance.Postfix(
            self.root, "relay", self.sink.port,
            {"smtp": [], "submission": ["-o", "milter_macro_daemon_name=ORIGINATING"]},
            milter="inet:127.0.0.1:%d" % milter_port, users={"alice": "fair-winds"})
        self.relay.start()
        self.addCleanup(self.relay.stop)
        # An internal mail server handing its users' mail to the relay's
        # submission service.
        self.internal = postfix_instance.Postfix(self.root, "internal",
                                                 self.relay.ports["submission"], {"smtp": []})
        self.internal.start()
        self.addCleanup(self.internal.stop)

    def send(self, port, msg, login=None):
        with smtplib.SMTP("127.0.0.1", port, timeout=60) as s:
            if login:
                s.login(*login)
            s.send_message(msg, from_addr="alice@example.org", to_addrs=["bob@elsewhere.test"])

    def arrived(self, count):
        got = self.sink.wait(count)
        self.assertEqual(count, len(got), self.relay.read_log()[-3000:] +
                         self.milter.read_log()[-2000:])
        return dict(received(p) for p in got)

    def test_the_relay_zips_its_own_users_mail(self):
        self.send(self.relay.ports["submission"], message("from a user"))
        self.send(self.relay.ports["smtp"], message("from outside"))
        # A user who logs in on the relay's port 25.
        self.send(self.relay.ports["smtp"], message("logged in"), login=("alice", "fair-winds"))
        # One message unzipped by its sender: the header goes, nothing else
        # changes (the relay changes the header it was told to, by number).
        no_zip = message("not this one")
        no_zip["X-Nelvik"] = "no-zip"
        self.send(self.relay.ports["submission"], no_zip)
        got = self.arrived(4)
        self.assertEqual(dict(PLAIN, body=body_of(no_zip)), got["not this one"])
        self.assertEqual(ZIPPED, {k: v for k, v in got["from a user"].items() if k != "body"})
        self.assertEqual(ZIPPED, {k: v for k, v in got["logged in"].items() if k != "body"})
        # From outside: not one byte of the body changed.
        self.assertEqual(dict(PLAIN, body=body_of(message("from outside"))), got["from outside"])

    def test_with_the_milter_down_nothing_goes_out_unzipped(self):
        self.milter.stop()
        # A mail program submitting itself is told to try again.
        with self.assertRaises(smtplib.SMTPResponseException) as e:
            self.send(self.relay.ports["submission"], message("direct"))
        self.assertEqual(451, e.exception.smtp_code)
        # A mail server in front keeps the message, deferred.
        self.send(self.internal.ports["smtp"], message("via the internal server"))
        deadline = time.time() + 30
        while time.time() < deadline and "status=deferred" not in self.internal.read_log():
            time.sleep(0.1)
        self.assertIn("status=deferred", self.internal.read_log())
        self.assertEqual(1, len(self.internal.queued()))
        self.assertEqual([], self.sink.messages())
        # The milter back: the retry goes out zipped, once.
        self.milter.start()
        self.internal.flush()
        got = self.arrived(1)
        self.assertEqual(["via the internal server"], list(got))
        self.assertEqual(ZIPPED, {k: v for k, v in got["via the internal server"].items()
                                  if k != "body"})
        time.sleep(1)
        self.assertEqual(1, len(self.sink.messages()))
        self.assertEqual([], self.internal.queued())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
