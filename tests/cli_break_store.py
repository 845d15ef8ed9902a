#!/usr/bin/env python3
"""Puts a registry store into a state the nelvik command must not take for
an empty one.

Usage: cli_break_store.py STORE MODE

  garbage    replaces the file with bytes that are not a database
  truncated  cuts the file in the middle of its pages
  corrupt    overwrites the cells of the second page
  foreign    replaces it with another program's database
  lock       holds a write transaction; with "exclusive", also keeps every
  lock exclusive   reader out; prints "locked" once it holds the lock and
             keeps it until its standard input is closed

The store's write-ahead log is folded into the file first, so that what is
broken is the store's own content.
"""
import os
import sqlite3
import sys


def checkpoint(path):
    db = sqlite3.connect(path)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    for suffix in ("-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


def main():
    path, mode = sys.argv[1], sys.argv[2]
    if mode == "lock":
        db = sqlite3.connect(path, isolation_level=None)
        if len(sys.argv) > 3 and sys.argv[3] == "exclusive":
            db.execute("PRAGMA locking_mode=EXCLUSIVE")
        db.execute("BEGIN IMMEDIATE")
        db.execute("UPDATE reg_values SET type = type")
        print("locked", flush=True)
        sys.stdin.read()
        db.execute("ROLLBACK")
        return
    checkpoint(path)
    if mode == "foreign":
        os.remove(path)
        db = sqlite3.connect(path)
        db.execute("CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT)")
        db.commit()
        db.close()
        return
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        if mode == "garbage":
            f.write(bytes((i * 37 + 11) % 256 for i in range(size)))
        elif mode == "truncated":
            f.truncate(size // 2 + 100)
        elif mode == "corrupt":
            f.seek(4096 + 8)
            f.write(b"\xff" * 200)
        else:
            sys.exit("unknown mode " + mode)


main()
