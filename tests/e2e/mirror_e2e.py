#!/usr/bin/env python3
"""Mirroring clients copy a tree served by tamberlux-serve exactly.

Usage: mirror_e2e.py PATH-TO-tamberlux-serve

A tree with awkward names (blanks, "%", "#", "?", "+", "&", quotes,
non-ASCII, nested empty folders) and a few hidden entries is served on port
0; lftp's mirror and rclone's HTTP remote copy it. Both walk the listings,
tell folders from files by the trailing "/" of their links, and fetch every
file: the copy must hold the same names with the same bytes, and nothing
hidden. Every server process the script starts is killed when it ends.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_e2e  # noqa: E402  (the Server helper and its clean-up)

MIRROR_TIMEOUT = 120  # seconds one whole mirror run may take


def make_tree(root):
    """Returns ({relative file path: bytes}, {relative folder path}) of what
    is shared, after writing it and some hidden entries below root."""
    rnd = random.Random(2046)
    files = {
        "plain.txt": b"plain\n",
        "with blank.txt": b"blank\n",
        "100%.txt": b"percent\n",
        "100%25.txt": b"looks encoded\n",
        "hash#tag.txt": b"hash\n",
        "what?.txt": b"question\n",
        "a+b.txt": b"plus\n",
        "x&y=z.txt": b"ampersand\n",
        "it's.txt": b"apostrophe\n",
        'say "hi".txt': b"quotes\n",
        "caf\u00e9.txt": "caf\u00e9\n".encode(),
        "\u65e5\u672c\u8a9e.txt": "nihongo\n".encode(),
        "empty.bin": b"",
        "big.bin": bytes(rnd.getrandbits(8) for _ in range(300_000)),
        "sub dir/inner #1/deep?.bin": bytes(rnd.getrandbits(8) for _ in range(70_000)),
        "sub dir/inner #1/q&a + more.txt": b"nested\n",
        "plus+folder/a b+c.txt": b"plus folder\n",
        "pct%20folder/x.txt": b"pct folder\n",
        "\u00e9t\u00e9/\u00e9.txt": b"accent folder\n",
    }
    empty_dirs = {"empty", "nest/a/b", "sub dir/empty inside"}
    hidden = {".secret": b"never shared\n", ".config/app.ini": b"[x]\n",
              "sub dir/.env": b"KEY=1\n"}
    for rel, data in list(files.items()) + list(hidden.items()):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    for rel in empty_dirs:
        os.makedirs(os.path.join(root, rel))
    dirs = set(empty_dirs)
    for rel in list(files) + list(empty_dirs):
        parent = os.path.dirname(rel)
        while parent:
            dirs.add(parent)
            parent = os.path.dirname(parent)
    return files, dirs


def read_tree(root):
    """({relative file path: bytes}, {relative folder path}) below root."""
    files, dirs = {}, set()
    for base, subdirs, names in os.walk(root):
        rel_base = os.path.relpath(base, root)
        for d in subdirs:
            dirs.add(os.path.normpath(os.path.join(rel_base, d)))
        for n in names:
            rel = os.path.normpath(os.path.join(rel_base, n))
            with open(os.path.join(base, n), "rb") as f:
                files[rel] = f.read()
    return files, dirs


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=MIRROR_TIMEOUT, **kw)


class MirrorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tamberlux-mirror-")
        cls.root = os.path.join(cls.tmp, "root")
        os.makedirs(cls.root)
        cls.files, cls.dirs = make_tree(cls.root)
        cls.server = serve_e2e.Server("--port", "0", cls.root)
        cls.url = cls.server.url

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def dest(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path)
        return path

    def assertSameFiles(self, got_files):
        self.assertEqual(sorted(got_files), sorted(self.files))
        for rel, data in self.files.items():
            with self.subTest(rel=rel):
                self.assertEqual(got_files[rel], data)

    def test_lftp_mirror_reproduces_the_tree(self):
        dest = self.dest("lftp")
        res = run(["lftp", "-e",
                   "set net:max-retries 1; set net:timeout 20; set cmd:fail-exit yes; "
                   "mirror --no-perms / '%s'; exit" % dest,
                   self.url], env=dict(os.environ, HOME=self.tmp))
        self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
        got_files, got_dirs = read_tree(dest)
        self.assertSameFiles(got_files)
        # lftp creates every folder it lists, the empty ones included.
        self.assertEqual(sorted(got_dirs), sorted(self.dirs))

    def test_rclone_copy_reproduces_the_tree(self):
        dest = self.dest("rclone")
        res = run(["rclone", "copy", "--http-url", self.url, ":http:", dest,
                   "--create-empty-src-dirs", "--retries", "1", "--low-level-retries", "1",
                   "--config", os.path.join(self.tmp, "rclone.conf")],
                  env=dict(os.environ, HOME=self.tmp))
        self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
        got_files, got_dirs = read_tree(dest)
        self.assertSameFiles(got_files)
        self.assertEqual(sorted(got_dirs), sorted(self.dirs))


def main():
    return serve_e2e.run_main("mirror_e2e.py")


if __name__ == "__main__":
    sys.exit(main())
