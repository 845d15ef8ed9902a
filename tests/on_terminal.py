#!/usr/bin/env python3
"""Runs a shell command with its standard error on a terminal (a
pseudo-terminal this script holds) and its standard output on a pipe.
Prints what reached the terminal, a line "--- stdout", then what reached
the pipe; exits with the command's status."""
import os
import pty
import subprocess
import sys
import threading

master, slave = pty.openpty()
child = subprocess.Popen(["bash", "-c", sys.argv[1]], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=slave)
os.close(slave)
seen = []


def pump():
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # the terminal's last writer is gone
            break
        if not data:
            break
        seen.append(data)


reader = threading.Thread(target=pump)
reader.start()
out = child.stdout.read()
code = child.wait()
reader.join()
sys.stdout.buffer.write(b"".join(seen) + b"\n--- stdout\n" + out)
sys.exit(code)
