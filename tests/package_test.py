#!/usr/bin/env python3
"""The Debian package as apt and Debian's own checker see it: made by CPack
from the build, read back with dpkg-deb and judged by lintian.

Run by CTest: package_test.py BUILD_DIR SOURCE_DIR
"""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

BUILD = Path(sys.argv.pop(1)).resolve()
SOURCE = Path(sys.argv.pop(1)).resolve()


def run(*args, **kw):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, **kw)


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = Path(tempfile.mkdtemp(prefix="package-", dir=os.environ.get("TMPDIR")))
        run("cpack", "-G", "DEB", "-B", cls.dir, "--config", BUILD / "CPackConfig.cmake", cwd=BUILD)
        (cls.deb,) = cls.dir.glob("nelvik_*.deb")
        cls.tree = cls.dir / "tree"
        run("dpkg-deb", "-R", cls.deb, cls.tree)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name, text=True).stdout.strip()

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed (scripts/deps.sh)")
    def test_lintian_finds_no_error_or_warning(self):
        # But one: the milter's scripts start and stop its service with
        # systemctl (when systemd runs) where debhelper would write calls of
        # deb-systemd-helper and deb-systemd-invoke.
        # Its caches go into a folder of the test's (it leaves them behind).
        scratch = self.dir / "lintian-tmp"
        scratch.mkdir(exist_ok=True)
        r = subprocess.run(["lintian", "--no-cfg", "--fail-on", "error,warning", "--pedantic",
                            "--suppress-tags", "maintainer-script-calls-systemctl",
                            str(self.deb)], capture_output=True, text=True,
                           env={**os.environ, "TMPDIR": str(scratch)})
        tags = [line for line in r.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual((r.returncode, tags), (0, []), r.stdout + r.stderr)

    def test_no_maintainer_script_runs_ldconfig_for_the_private_libraries(self):
        self.assertTrue(list((self.tree / "usr/lib/nelvik").glob("lib*.so")))
        for script in ("postinst", "postrm", "triggers"):
            path = self.tree / "DEBIAN" / script
            if path.exists():
                self.assertNotIn("ldconfig", path.read_text(), script)

    def test_the_licence_names_ours_and_what_is_compiled_in(self):
        text = (self.tree / "usr/share/doc/nelvik/copyright").read_text()
        paragraphs = [p for p in text.split("\n\n") if p.strip()]
        self.assertTrue(paragraphs[0].startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        files = {re.search(r"^Files: (.*)$", p, re.M).group(1):
                 re.search(r"^License: (.*)$", p, re.M).group(1)
                 for p in paragraphs if p.startswith("Files:")}
        self.assertEqual(files, {"*": "Expat", "usr/include/CLI/*": "BSD-3-clause"})
        # Every licence named has its text, and ours is the one in LICENSE.
        texts = {p.split("\n", 1)[0][len("License: "):]: p.split("\n", 1)[1]
                 for p in paragraphs if p.startswith("License:")}
        self.assertEqual(sorted(texts), ["BSD-3-clause", "Expat"])

        def words(t):
            return " ".join(w for w in t.split() if w != ".")
        ours = (SOURCE / "LICENSE").read_text().split("\n\n", 2)[2]
        self.assertEqual(words(texts["Expat"]), words(ours))

    def test_changelog_and_manual_page_are_compressed_and_current(self):
        doc = self.tree / "usr/share/doc/nelvik"
        changelog = gzip.decompress((doc / "changelog.gz").read_bytes()).decode()
        self.assertTrue(changelog.startswith(f"nelvik ({self.field('Version')}) "), changelog[:80])
        man = self.tree / "usr/share/man/man1"
        self.assertFalse([p.name for p in man.iterdir() if not p.name.endswith(".gz")])
        self.assertEqual(gzip.decompress((man / "nelvik.1.gz").read_bytes()),
                         (SOURCE / "man/nelvik.1").read_bytes())

    def test_the_description_has_a_synopsis_and_paragraphs(self):
        synopsis, *extended = self.field("Description").splitlines()
        self.assertLess(len(synopsis), 80)
        self.assertIn(" .", extended)
        self.assertGreater(len(extended), 5)
        # Word for word the text written for it: nothing escaped on the way.
        shown = " ".join(w for line in extended for w in line.split() if w != ".")
        self.assertEqual(shown, " ".join((SOURCE / "packaging/description").read_text().split()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
