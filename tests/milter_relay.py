"""The relay's side of the milter protocol, as Postfix and Sendmail speak it,
for driving `nelvik milter` in tests and benchmarks: option negotiation,
macros, the message's events, and the changes the filter asks for applied to
the message, so a test reads the message as the relay would send it on."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

# Commands (relay -> filter).
OPTNEG, MACRO, CONNECT, HELO, MAIL, RCPT, DATA = b"O", b"D", b"C", b"H", b"M", b"R", b"T"
HEADER, EOH, BODY, EOM, ABORT, QUIT = b"L", b"N", b"B", b"E", b"A", b"Q"
# Actions the relay allows, and protocol steps it offers.
ADDHDRS, CHGBODY, CHGHDRS = 0x01, 0x02, 0x10
NOHELO, NORCPT, NOUNKNOWN, NODATA, HDR_LEADSPC = 0x02, 0x08, 0x100, 0x200, 0x100000
NR_HDR, NR_EOH, NR_BODY = 0x80, 0x40000, 0x80000
CHUNK = 65535


class Result:
    """What the filter answered for one message, and the message after its
    changes."""

    def __init__(self, reply, text, headers, body, actions):
        self.reply = reply  # b"c", b"a", b"t", b"r", or b"y" with text
        self.text = text  # the reply text of b"y" ("451 4.3.0 ...")
        self.headers = headers  # [(name, value)] after the changes
        self.body = body  # bytes after the changes
        self.actions = actions  # [(code, data)] as they came

    def message(self):
        out = b""
        for name, value in self.headers:
            out += name + b":" + value.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n") + b"\r\n"
        return out + b"\r\n" + self.body


class Relay:
    """One connection to the filter, as the relay opens it."""

    def __init__(self, address, leading_space=True, no_reply=True, version=6):
        if isinstance(address, str):
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(120)
        self.sock.connect(address)
        protocol = (NOHELO | NORCPT | NOUNKNOWN | NODATA | (HDR_LEADSPC if leading_space else 0) |
                    (NR_HDR | NR_EOH | NR_BODY if no_reply else 0))
        self.send(OPTNEG, struct.pack(">III", version, ADDHDRS | CHGBODY | CHGHDRS, protocol))
        code, data = self.read()
        assert code == OPTNEG, code
        _, self.actions, self.protocol = struct.unpack(">III", data[:12])
        self.leading_space = bool(self.protocol & HDR_LEADSPC)

    def close(self):
        try:
            self.send(QUIT, b"")
        except OSError:
            pass
        self.sock.close()

    def send(self, code, data):
        self.sock.sendall(struct.pack(">I", len(data) + 1) + code + data)

    def read(self):
        head = self._exact(5)
        size = struct.unpack(">I", head[:4])[0]
        return head[4:5], self._exact(size - 1)

    def _exact(self, n):
        buf = b""
        while len(buf) < n:
            got = self.sock.recv(n - len(buf))
            if not got:
                raise ConnectionError("the filter closed the connection")
            buf += got
        return buf

    def ask(self, code, data):
        """Sends a command and returns the filter's reply, skipping progress
        notes; for a step the filter answers no more, (b"c", b"")."""
        self.send(code, data)
        silent = {HEADER: NR_HDR, EOH: NR_EOH, BODY: NR_BODY}.get(code, 0)
        if self.protocol & silent:
            return b"c", b""
        while True:
            reply, data = self.read()
            if reply != b"p":
                return reply, data

    def macros(self, step, values):
        data = step
        for k, v in values.items():
            data += k.encode() + b"\0" + v.encode() + b"\0"
        self.send(MACRO, data)

    def connect(self, daemon_name="relay.test", host="client.test", addr="127.0.0.1"):
        self.macros(CONNECT, {"j": "relay.test", "{daemon_name}": daemon_name})
        reply, _ = self.ask(CONNECT, host.encode() + b"\0" + b"4" + struct.pack(">H", 4000) +
                            addr.encode() + b"\0")
        return reply

    def message(self, raw, sender="<alice@example.org>", auth=None, queue_id="4ABC123",
                body_file=None, new_body=None):
        """Sends one message (bytes with CRLF line ends) from MAIL FROM to
        the end, in chunks as the relay sends them; returns a Result. With
        `body_file` (a file open for reading) the body is read from there
        instead of `raw`, which then holds the headers alone; with
        `new_body` (a file open for writing) a new body is written there
        instead of being kept."""
        mail = {"i": queue_id, "{mail_addr}": sender.strip("<>")}
        if auth:
            mail["{auth_authen}"] = auth
            mail["{auth_type}"] = "PLAIN"
        self.macros(MAIL, mail)
        reply, data = self.ask(MAIL, sender.encode() + b"\0")
        head, _, body = raw.partition(b"\r\n\r\n")
        if body_file is not None:
            head, body = raw.rstrip(b"\r\n"), b""
        headers = []
        for line in head.split(b"\r\n"):
            if line[:1] in (b" ", b"\t") and headers:
                headers[-1][1] += b"\n" + line
            else:
                name, _, value = line.partition(b":")
                headers.append([name, value])
        original = [(n, v) for n, v in headers]
        if reply != b"c":
            return Result(reply, data.rstrip(b"\0").decode(), original, body, [])
        for name, value in headers:
            if not self.leading_space:
                value = value[1:] if value.startswith(b" ") else value
            reply, data = self.ask(HEADER, name + b"\0" + value + b"\0")
            if reply != b"c":
                return Result(reply, data.rstrip(b"\0").decode(), original, body, [])
        reply, data = self.ask(EOH, b"")
        chunks = ((body[i:i + CHUNK] for i in range(0, len(body), CHUNK)) if body_file is None
                  else iter(lambda: body_file.read(CHUNK), b""))
        for chunk in chunks:
            reply, data = self.ask(BODY, chunk)
            if reply != b"c":
                return Result(reply, data.rstrip(b"\0").decode(), original, body, [])
        self.macros(EOM, {"i": queue_id})
        self.send(EOM, b"")
        actions = []
        pieces = None  # of the new body
        while True:
            code, data = self.read()
            if code == b"p":
                continue
            if code == b"b":
                pieces = [] if pieces is None else pieces
                if new_body is not None:
                    new_body.write(data)
                    continue
                pieces.append(data)
            if code in (b"h", b"m", b"i", b"b"):
                actions.append((code, data))
                continue
            final, text = code, data.rstrip(b"\0").decode()
            break
        hdrs = [[n, v] for n, v in original]
        for code, data in actions:
            if code == b"m":
                index = struct.unpack(">I", data[:4])[0]
                name, value = data[4:].split(b"\0")[:2]
                same = [h for h in hdrs if h[0].lower() == name.lower()]
                if index <= len(same):
                    if value:
                        same[index - 1][1] = value if self.leading_space else b" " + value
                    else:
                        hdrs.remove(same[index - 1])
                elif value:
                    hdrs.append([name, value if self.leading_space else b" " + value])
            elif code == b"h":
                name, value = data.split(b"\0")[:2]
                hdrs.append([name, value if self.leading_space else b" " + value])
        if final not in (b"c", b"a"):
            return Result(final, text, original, body, actions)
        return Result(final, text, [(n, v) for n, v in hdrs],
                      body if pieces is None else b"".join(pieces), actions)

    def abort(self):
        self.send(ABORT, b"")


class Service:
    """`nelvik milter` in a folder of its own: its store (with the add-in
    installed), its temporary folder, its policy file and its socket."""

    def __init__(self, bin_dir, policy="", root=None, socket_spec=None, umask=None):
        self.nelvik = os.path.join(bin_dir, "nelvik")
        self.root = root or tempfile.mkdtemp(prefix="nelvik-milter-test-")
        for d in ("tmp", "config", "home"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        os.chmod(os.path.join(self.root, "tmp"), 0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("NELVIK_PROFILE", "NELVIK_ARCHIVER", "NELVIK_HANDED_OVER")}
        self.env.update(NELVIK_REGISTRY=os.path.join(self.root, "registry.db"),
                        XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                        TMPDIR=os.path.join(self.root, "tmp"),
                        HOME=os.path.join(self.root, "home"))
        self.config = os.path.join(self.root, "milter.conf")
        self.write_policy(policy)
        self.socket = socket_spec or "unix:" + os.path.join(self.root, "milter.sock")
        self.proc = None
        self.log = None
        self.umask = umask  # for the socket: a relay running as another user connects

    def write_policy(self, text):
        with open(self.config, "w") as f:
            f.write(text)

    def run(self, *args, **kw):
        return subprocess.run([self.nelvik, *args], env=self.env, capture_output=True, text=True,
                              **kw)

    def install(self):
        r = self.run("install")
        assert r.returncode == 0, r.stderr

    def address(self):
        if self.socket.startswith("unix:"):
            return self.socket[5:]
        port, _, host = self.socket[5:].partition("@")
        return (host or "127.0.0.1", int(port))

    def start(self, *extra):
        self.log = open(os.path.join(self.root, "milter.log"), "ab")
        self.proc = subprocess.Popen(
            [self.nelvik, "milter", "--socket", self.socket, "--config", self.config, *extra],
            env=self.env, stdout=self.log, stderr=self.log,
            preexec_fn=None if self.umask is None else lambda: os.umask(self.umask))
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("nelvik milter ended: " + self.read_log())
            family = socket.AF_UNIX if self.socket.startswith("unix:") else socket.AF_INET
            with socket.socket(family) as s:
                try:
                    s.connect(self.address())
                    return
                except OSError:
                    time.sleep(0.05)
        raise RuntimeError("nelvik milter did not listen: " + self.read_log())

    def read_log(self):
        with open(os.path.join(self.root, "milter.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def workers(self):
        """The process ids of the milter's running workers."""
        out = []
        for task in os.listdir("/proc/%d/task" % self.proc.pid):
            try:
                with open("/proc/%d/task/%s/children" % (self.proc.pid, task)) as f:
                    out += [int(p) for p in f.read().split()]
            except OSError:
                pass
        return out

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.log:
            self.log.close()
            self.log = None

    def spool_leftovers(self):
        """Message folders left in the milter's private spool folders."""
        tmp = os.path.join(self.root, "tmp")
        left = []
        for d in os.listdir(tmp):
            if d.startswith("nelvik-milter-"):
                left += [x for x in os.listdir(os.path.join(tmp, d)) if x.startswith("m-")]
        return left

    def remove(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)
