"""Private Postfix instances on loopback for the milter's tests and
benchmarks: each with its own configuration and queue folder, listening on
127.0.0.1 only, relaying everything to one next hop (Postfix's smtp-sink, or
another instance). Needs root (Postfix's master starts as root and runs its
daemons as the postfix user) and Debian's postfix package."""

import glob
import os
import shutil
import socket
import subprocess
import time

MASTER_CF = """\
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def usable():
    """Why these instances cannot run here, or None."""
    if os.geteuid() != 0:
        return "Postfix instances need root"
    for tool in ("postfix", "smtp-sink", "smtp-source", "postqueue", "saslpasswd2"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin"):
            return tool + " is not installed"
    return None


def wait_port(port, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


class Sink:
    """Postfix's smtp-sink on loopback; with dump=True each message it takes
    is a file in its folder."""

    def __init__(self, root, dump=True, backlog=256):
        self.dir = os.path.join(root, "sink")
        os.makedirs(self.dir, exist_ok=True)
        shutil.chown(self.dir, "postfix")
        self.port = free_port()
        args = ["smtp-sink", "-u", "postfix", "-c"]
        if dump:
            args += ["-d", os.path.join(self.dir, "m.")]
        self.log = open(os.path.join(root, "sink.log"), "ab")
        self.proc = subprocess.Popen(args + ["127.0.0.1:%d" % self.port, str(backlog)],
                                     stdout=self.log, stderr=self.log)
        wait_port(self.port)

    def messages(self):
        return sorted(glob.glob(os.path.join(self.dir, "m.*")))

    def wait(self, count, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.messages()
            if len(got) >= count:
                # Each file is written whole before the next one starts; give
                # the last one its end.
                time.sleep(0.2)
                return self.messages()
            time.sleep(0.05)
        return self.messages()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        self.log.close()


class Postfix:
    """One instance: `services` maps a name to (port, "-o" options) of an
    smtpd of its own; mail goes on to 127.0.0.1:`next_port`."""

    def __init__(self, root, name, next_port, services, milter=None, main_extra="", users=None):
        self.root = os.path.join(root, name)
        self.conf = os.path.join(self.root, "conf")
        self.queue = os.path.join(self.root, "queue")
        data = os.path.join(self.root, "data")
        for d in (self.conf, self.queue, data):
            os.makedirs(d, exist_ok=True)
        shutil.chown(data, "postfix")
        self.ports = {}
        master = MASTER_CF
        for service, options in services.items():
            port = free_port()
            self.ports[service] = port
            master += "127.0.0.1:%d inet n - n - - smtpd %s\n" % (port, " ".join(options))
        self.log = os.path.join(self.root, "maillog")
        main = """\
compatibility_level = 3.6
queue_directory = {queue}
data_directory = {data}
maillog_file = {log}
maillog_file_prefixes = {root}
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = loopback-only
inet_protocols = ipv4
myhostname = {name}.test
mydestination =
mynetworks = 127.0.0.0/8
relayhost = [127.0.0.1]:{next_port}
alias_maps =
smtputf8_enable = no
smtp_tls_security_level = none
message_size_limit = 0
mailbox_size_limit = 0
in_flow_delay = 0
default_process_limit = 200
smtp_destination_concurrency_limit = 64
minimal_backoff_time = 1s
maximal_backoff_time = 2s
queue_run_delay = 1s
""".format(queue=self.queue, data=data, log=self.log, root=self.root, name=name,
           next_port=next_port)
        if milter:
            main += "smtpd_milters = %s\nmilter_default_action = tempfail\n" % milter
        if users:
            # Logins (SMTP AUTH PLAIN) from a Cyrus SASL database of its own.
            sasl = os.path.join(self.conf, "sasl")  # where Debian's Postfix looks
            os.makedirs(sasl, exist_ok=True)
            db = os.path.join(sasl, "sasldb2")
            for user, password in users.items():
                subprocess.run(["saslpasswd2", "-f", db, "-c", "-p", "-u", name + ".test", user],
                               input=password.encode(), check=True)
            shutil.chown(db, "postfix")
            os.chmod(db, 0o600)
            with open(os.path.join(sasl, "smtpd.conf"), "w") as f:
                f.write("pwcheck_method: auxprop\nauxprop_plugin: sasldb\nmech_list: PLAIN\n"
                        "sasldb_path: %s\n" % db)
            main += ("smtpd_sasl_auth_enable = yes\nsmtpd_sasl_type = cyrus\n"
                     "smtpd_sasl_path = smtpd\ncyrus_sasl_config_path = %s\n"
                     "smtpd_sasl_local_domain = %s.test\n" % (sasl, name))
        main += main_extra
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.write(main)
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            f.write(master)

    def postfix(self, *args):
        r = subprocess.run(["postfix", "-c", self.conf, *args], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("postfix %s: %s%s\n%s" % (" ".join(args), r.stdout, r.stderr,
                                                         self.read_log()))

    def start(self):
        self.postfix("start")
        for port in self.ports.values():
            wait_port(port)

    def stop(self):
        subprocess.run(["postfix", "-c", self.conf, "abort"], capture_output=True)
        # The master goes at once; its children as they see it gone.
        pid_file = os.path.join(self.queue, "pid", "master.pid")
        deadline = time.time() + 10
        while time.time() < deadline and os.path.exists(pid_file):
            try:
                with open(pid_file) as f:
                    os.kill(int(f.read().strip()), 0)
            except (OSError, ValueError):
                break
            time.sleep(0.05)

    def flush(self):
        subprocess.run(["postqueue", "-c", self.conf, "-f"], capture_output=True)

    def queued(self):
        """Queue ids of the messages still in the queue."""
        r = subprocess.run(["postqueue", "-c", self.conf, "-j"], capture_output=True, text=True)
        import json
        return [json.loads(line)["queue_id"] for line in r.stdout.splitlines() if line.strip()]

    def read_log(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""
