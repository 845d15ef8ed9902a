#!/usr/bin/env python3
"""nelvik milter behind a private Postfix on loopback, measured.

Load: Postfix's smtp-source submits to the relay, which hands every message
to smtp-sink; messages per second through the relay (from the first
connection until its queue is empty) with the milter and without it, side by
side in one run, for the typical message and for small ones, at 1, 8 and 32
connections; the road alone (`nelvik filter` on the same message) for where
the time goes; the milter's peak memory, and on one message with a 1 GB
attachment (sent by the protocol client, tests/milter_relay.py).

Faults (--faults): an internal Postfix in front of the relay takes the load
while the milter is killed and restarted (as its service manager does) and
workers are killed; then every message the sink took is counted: lost,
delivered twice, delivered unzipped though it should have been zipped.

Usage: milter_bench.py BIN_DIR SOURCE_DIR CORPUS_DIR WORK [--rounds N]
       [--large-mb N] [--faults] [--messages N]"""
import argparse
import base64
import collections
import email
import email.policy
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time
from email.message import EmailMessage

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "mail"))
import milter_relay  # noqa: E402
import postfix_instance  # noqa: E402
from mail_bench import typical_message  # noqa: E402


def small_message(source, path):
    msg = EmailMessage()
    msg["From"] = "Ann <alice@example.org>"
    msg["To"] = "bob@elsewhere.test"
    msg["Subject"] = "The list"
    msg.set_content("Hello Bob,\n\nthe list is attached.\n\nAnn\n")
    with open(os.path.join(source, "samples", "sales-2026.csv"), "rb") as f:
        msg.add_attachment(f.read()[:6000], maintype="text", subtype="csv", filename="list.csv")
    with open(path, "wb") as f:
        f.write(msg.as_bytes(policy=email.policy.SMTP))


def queue_empty(relay):
    for sub in ("maildrop", "incoming", "active", "deferred", "hold"):
        for _, _, files in os.walk(os.path.join(relay.queue, sub)):
            if files:
                return False
    return True


def through(relay, port, message, connections, count):
    """Messages per second through the relay: smtp-source's `count`
    messages over `connections` at once, until the relay's queue is empty."""
    start = time.perf_counter()
    r = subprocess.run(["smtp-source", "-s", str(connections), "-m", str(count), "-F", message,
                        "-f", "alice@example.org", "-t", "bob@elsewhere.test",
                        "127.0.0.1:%d" % port], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("smtp-source: " + r.stderr + relay.read_log()[-2000:])
    while not queue_empty(relay):
        time.sleep(0.005)
    return count / (time.perf_counter() - start)


def peak_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(next(l for l in f if l.startswith("VmHWM:")).split()[1])


class Stage:
    """The sink, the milter and the relay, in WORK."""

    def __init__(self, bin_dir, work, dump, policy=""):
        os.chmod(work, 0o755)
        self.sink = postfix_instance.Sink(work, dump=dump)
        # The milter on a Unix socket, as the package sets it up, and the same
        # milter on TCP for comparison.
        root = os.path.join(work, "milter")
        port = postfix_instance.free_port()
        self.milter = milter_relay.Service(bin_dir, policy, root=root, umask=0,
                                           socket_spec="unix:" + os.path.join(root, "m.sock"))
        self.milter.install()
        self.milter.start()
        self.milter_tcp = milter_relay.Service(bin_dir, policy, root=root + "-tcp",
                                               socket_spec="inet:%d@127.0.0.1" % port)
        self.milter_tcp.install()
        self.milter_tcp.start()
        submission = ["-o", "milter_macro_daemon_name=ORIGINATING"]
        self.relay = postfix_instance.Postfix(
            work, "relay", self.sink.port,
            {"with": submission, "without": submission + ["-o", "smtpd_milters="],
             "tcp": submission + ["-o", "smtpd_milters=inet:127.0.0.1:%d" % port]},
            milter="unix:" + os.path.join(root, "m.sock"))
        self.relay.start()

    def stop(self):
        self.relay.stop()
        self.milter.stop()
        self.milter_tcp.stop()
        self.sink.stop()


def load(a, stage, work):
    typical = os.path.join(work, "typical.eml")
    typical_message(os.path.join(a.corpus, "message"), typical)
    small = os.path.join(work, "small.eml")
    small_message(a.source, small)
    counts = {"typical": {1: 6, 8: 24, 32: 64}, "small": {1: 100, 8: 400, 32: 800}}
    nelvik = os.path.join(a.bin, "nelvik")
    for kind, path in (("typical", typical), ("small", small)):
        # The road alone, as nelvik filter takes it.
        road = []
        for _ in range(max(3, a.rounds)):
            start = time.perf_counter()
            subprocess.run([nelvik, "filter", "--in", path, "--out", os.devnull],
                           env=stage.milter.env, check=True)
            road.append(time.perf_counter() - start)
        print("%s message (%.1f KB): nelvik filter alone %.1f ms a message" %
              (kind, os.path.getsize(path) / 1e3, statistics.median(road) * 1e3))
        for conns, count in counts[kind].items():
            rates = {"with": [], "without": []}
            logged = len(stage.milter.read_log())
            for _ in range(a.rounds):  # interleaved, so both see the same machine
                for mode in ("without", "with"):
                    rates[mode].append(through(stage.relay, stage.relay.ports[mode], path, conns,
                                               count))
            # The milter's own account of each message: where the time went.
            steps = [tuple(map(int, m)) for m in re.findall(
                r"received in (\d+) ms, worker (\d+) ms, handed back in (\d+) ms",
                stage.milter.read_log()[logged:])]
            w, wo = statistics.median(rates["with"]), statistics.median(rates["without"])
            print("  %2d connection(s), %4d messages: %7.1f msg/s with the milter, %7.1f "
                  "without (%.2f x the time; %.1f ms a message more at this load)" %
                  (conns, count, w, wo, wo / w, (1 / w - 1 / wo) * 1e3))
            if steps:
                print("      in the milter, median a message: received %d ms (from MAIL FROM), "
                      "worker %d ms, handed back %d ms" %
                      tuple(statistics.median(s[i] for s in steps) for i in range(3)))
            if conns == 1:
                tcp = statistics.median(through(stage.relay, stage.relay.ports["tcp"], path, conns,
                                                count) for _ in range(a.rounds))
                print("  %2d connection(s), %4d messages: %7.1f msg/s with the milter on TCP "
                      "(%.1f ms a message more than on its Unix socket)" %
                      (conns, count, tcp, (1 / tcp - 1 / w) * 1e3))
    print("milter peak memory under this load: %.1f MB" % (peak_kb(stage.milter.proc.pid) / 1024))


def large(a, stage, work):
    """One message with a 1 GB attachment, as the relay streams it."""
    mb = a.large_mb
    head = (b"From: alice@example.org\r\nTo: bob@elsewhere.test\r\nSubject: backup\r\n"
            b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n")
    body = os.path.join(work, "large-body")
    with open(body, "wb") as f:
        f.write(b"--B\r\nContent-Type: text/plain\r\n\r\nThe backup.\r\n--B\r\n"
                b"Content-Type: application/octet-stream\r\n"
                b"Content-Disposition: attachment; filename=\"backup.img\"\r\n"
                b"Content-Transfer-Encoding: base64\r\n\r\n")
        text = b"".join(b"line %d of the log, nothing to report\n" % i for i in range(20000))
        piece = 3 << 18
        for _ in range((mb << 20) // piece):
            f.write(base64.encodebytes((os.urandom(piece // 2) + text)[:piece])
                    .replace(b"\n", b"\r\n"))
        f.write(b"\r\n--B--\r\n")
    before = peak_kb(stage.milter.proc.pid)
    r = milter_relay.Relay(stage.milter.address())
    r.connect(daemon_name="ORIGINATING")
    start = time.perf_counter()
    with open(body, "rb") as b, open(os.path.join(work, "large-out"), "wb") as out:
        res = r.message(head, body_file=b, new_body=out)
    took = time.perf_counter() - start
    r.close()
    assert res.reply == b"c", res.text
    print("one %d MB attachment (%.0f MB as sent): %.1f s through the milter, peak memory of "
          "the milter %.1f MB (%.1f MB before), new body %.0f MB" %
          (mb, (os.path.getsize(body) + len(head)) / 1e6, took,
           peak_kb(stage.milter.proc.pid) / 1024, before / 1024,
           os.path.getsize(os.path.join(work, "large-out")) / 1e6))
    os.unlink(body)
    os.unlink(os.path.join(work, "large-out"))


def faults(a, stage, work):
    small = os.path.join(work, "small.eml")
    small_message(a.source, small)
    internal = postfix_instance.Postfix(work, "internal", stage.relay.ports["with"],
                                        {"smtp": []})
    internal.start()
    done = threading.Event()
    events = collections.Counter()

    def busy():
        """The milter's workers once some run (empty when none do for 20 s)."""
        deadline = time.time() + 20
        while time.time() < deadline and not done.is_set():
            workers = stage.milter.workers()
            if workers:
                return workers
            time.sleep(0.002)
        return []

    def attack():
        # Twice over, while messages are being zipped: kill two workers, then
        # the milter, which its service manager brings back a second later.
        for _ in range(2):
            for pid in busy()[:2]:
                try:
                    os.kill(pid, signal.SIGKILL)
                    events["workers killed"] += 1
                except OSError:
                    pass
            time.sleep(0.3)
            events["workers running when the milter was killed"] += len(busy())
            if done.is_set():
                return
            stage.milter.stop(signal.SIGKILL)
            events["milter killed"] += 1
            time.sleep(1.0)
            stage.milter.start()

    t = threading.Thread(target=attack)
    start = time.perf_counter()
    t.start()
    r = subprocess.run(["smtp-source", "-s", "8", "-m", str(a.messages), "-F", small,
                        "-f", "alice@example.org", "-t", "bob@elsewhere.test",
                        "127.0.0.1:%d" % internal.ports["smtp"]], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("smtp-source: " + r.stderr)
    deadline = time.time() + 300
    while time.time() < deadline:
        if not t.is_alive() and queue_empty(internal) and queue_empty(stage.relay):
            break
        internal.flush()
        time.sleep(0.5)
    done.set()
    t.join()
    took = time.perf_counter() - start
    accepted = set(re.findall(r"postfix/cleanup\[\d+\]: ([0-9A-F]+): message-id=",
                              internal.read_log()))
    delivered = collections.Counter()
    unzipped = 0
    for path in stage.sink.messages():
        with open(path, "rb") as f:
            msg = email.message_from_binary_file(f, policy=email.policy.default)
        ids = [m.group(1) for h in msg.get_all("Received", [])
               for m in [re.search(r"by internal\.test \(Postfix\) with E?SMTP id ([0-9A-F]+)",
                                   str(h))] if m]
        delivered[ids[0] if ids else path] += 1
        names = [p.get_filename() for p in msg.iter_attachments()]
        if names != ["list.zip"]:
            unzipped += 1
    deferred = len(re.findall(r"status=deferred", internal.read_log()))
    print("faults: %d messages into the internal server, %s during the load; %d deliveries "
          "deferred and retried; %.1f s until every queue was empty" %
          (a.messages, ", ".join("%s %d x" % kv for kv in sorted(events.items())), deferred,
           took))
    print("  accepted %d, delivered %d; lost %d, delivered twice %d, delivered unzipped %d" %
          (len(accepted), sum(delivered.values()), len(accepted - set(delivered)),
           sum(n - 1 for n in delivered.values() if n > 1), unzipped))
    internal.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("source")
    ap.add_argument("corpus")
    ap.add_argument("work")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--large-mb", type=int, default=1024)
    ap.add_argument("--faults", action="store_true")
    ap.add_argument("--messages", type=int, default=1500)
    a = ap.parse_args()
    why = postfix_instance.usable()
    if why:
        sys.exit("milter_bench: " + why)
    stage = Stage(a.bin, a.work, dump=a.faults)
    try:
        if a.faults:
            faults(a, stage, a.work)
        else:
            load(a, stage, a.work)
            if a.large_mb:
                large(a, stage, a.work)
    finally:
        stage.stop()


if __name__ == "__main__":
    main()
