#!/usr/bin/env python3
"""End-to-end checks of tamberlux-serve with real HTTP clients.

Usage: serve_e2e.py PATH-TO-tamberlux-serve

The script builds a small fixture tree in a temporary folder, starts the
headless server on port 0 over it, reads the URL it prints, and drives it
with curl, wget and Python's http.client. Every server process it starts is
killed when the script ends, whatever happened.
"""

import hashlib
import http.client
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SERVE = None          # path of the binary, from the command line
CLIENT_TIMEOUT = 30   # seconds any single client call may take
START_TIMEOUT = 30    # seconds the server may take to print its line

ACCESS_CONTROL = [
    "Access-Control-Allow-Headers: *",
    "Access-Control-Allow-Origin: *",
]

_started = []  # every Popen this script created, for the last-resort kill


def _kill_all():
    for proc in _started:
        if proc.poll() is None:
            proc.kill()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass


class Server:
    """One tamberlux-serve process; a context manager that always kills it."""

    def __init__(self, *args, expect_line=True):
        self.proc = subprocess.Popen(
            [SERVE, *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL,
            text=True,
        )
        _started.append(self.proc)
        self.line = None
        self.url = None
        self.port = None
        if expect_line:
            self.line = self._read_line()
            m = re.fullmatch(r"Serving (.*) at (http://([0-9.]+):([0-9]+)/)", self.line)
            if not m:
                raise AssertionError("unexpected first line: %r" % self.line)
            self.served_dir = m.group(1)
            self.url = m.group(2)
            self.host = m.group(3)
            self.port = int(m.group(4))

    def _read_line(self):
        # The line must arrive without the process ending; a watchdog kills
        # the process if it never comes, so readline cannot hang forever.
        timer = threading.Timer(START_TIMEOUT, self.proc.kill)
        timer.start()
        try:
            line = self.proc.stdout.readline()
        finally:
            timer.cancel()
        if not line:
            err = self.proc.stderr.read()
            raise AssertionError("server printed nothing; stderr: %r" % err)
        return line.rstrip("\n")

    def stop(self, sig=signal.SIGTERM):
        """Sends sig and returns (exit status, rest of stdout, stderr)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=CLIENT_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError("server did not stop on signal %d" % sig)
        return self.proc.returncode, out, err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()
        return False


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=CLIENT_TIMEOUT, **kw)


def curl(*args):
    """Runs curl with the response header and body in one byte string. With
    -I (HEAD) curl prints the header itself, so it is not dumped twice."""
    dump = [] if "-I" in args else ["-D", "-"]
    res = run(["curl", "-s", "-S", "--max-time", str(CLIENT_TIMEOUT), *dump, *args])
    if res.returncode != 0:
        raise AssertionError("curl %r failed: %s" % (args, res.stderr.decode()))
    return res.stdout


def split_answer(raw):
    """(status line, [header lines], body) of one raw answer."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    assert sep, "no end of header in %r" % raw[:200]
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], lines[1:], body


def header_value(lines, name):
    prefix = name.lower() + ":"
    for line in lines:
        if line.lower().startswith(prefix):
            return line[len(prefix):].strip()
    return None


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()


def make_tree(root):
    """The fixture tree; returns {relative path: bytes} of every file."""
    rnd = random.Random(4711)
    files = {
        "hello.txt": b"Hello, world!\n",
        "data.bin": bytes(rnd.getrandbits(8) for _ in range(200_000)),
        "empty.txt": b"",
        "my file.txt": b"a name with a blank\n",
        "caf\u00e9.txt": "caf\u00e9\n".encode(),
        "a&b.html": b"<p>ampersand</p>\n",
        ".hidden": b"hidden, not shared by default\n",
        "raw.unknownext": b"no known extension\n",
        "sub/notes.txt": b"notes\n" * 1000,
        "sub/deeper/blob.bin": bytes(rnd.getrandbits(8) for _ in range(70_000)),
        "sub/deeper/page.json": b'{"k": 1}\n',
        "site/index.html": b"<html><body>default document</body></html>\n",
    }
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(root, "emptydir"))
    return files


class ServeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tamberlux-e2e-")
        cls.root = os.path.join(cls.tmp, "root")
        os.makedirs(cls.root)
        cls.files = make_tree(cls.root)
        # Files written a moment ago carry weak tags; an hour back, their
        # tags are strong and stay the same for the whole run.
        an_hour_ago = time.time() - 3600
        for name in cls.files:
            os.utime(os.path.join(cls.root, name), (an_hour_ago, an_hour_ago))
        # A relative DIR with a dot segment: the server must make it
        # absolute and canonical itself.
        rel = os.path.relpath(cls.root, cls.tmp)
        cls.server = None
        prev = os.getcwd()
        os.chdir(cls.tmp)
        try:
            cls.server = Server("--port", "0", "./" + rel + "/../" + rel)
        finally:
            os.chdir(prev)
        cls.url = cls.server.url

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # --- start-up -------------------------------------------------------

    def test_prints_canonical_dir_and_bound_port(self):
        self.assertEqual(self.server.served_dir, os.path.realpath(self.root))
        self.assertEqual(self.server.host, "127.0.0.1")
        self.assertNotEqual(self.server.port, 0)
        self.assertEqual(self.server.url, "http://127.0.0.1:%d/" % self.server.port)

    # --- curl: whole files, HEAD, ranges, conditionals ------------------

    def test_get_whole_file(self):
        status, lines, body = split_answer(curl(self.url + "data.bin"))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(body, self.files["data.bin"])
        self.assertEqual(lines[0], "Content-Type: application/octet-stream")
        self.assertEqual(lines[1], "Content-Length: 200000")
        self.assertEqual(lines[2], "Accept-Ranges: bytes")
        self.assertTrue(lines[3].startswith("Date: ") and lines[3].endswith(" GMT"))
        self.assertTrue(lines[4].startswith("Last-Modified: "))
        self.assertRegex(lines[5], r'^ETag: "[A-Za-z0-9_-]{11}"$')
        self.assertEqual(lines[-2:], ACCESS_CONTROL)

    def test_content_types_from_the_table(self):
        for rel, ctype in [("hello.txt", "text/plain"), ("a&b.html", "text/html"),
                           ("sub/deeper/page.json", "application/json"),
                           ("raw.unknownext", "application/octet-stream")]:
            with self.subTest(rel=rel):
                path = "/".join(quote(p) for p in rel.split("/"))
                _, lines, _ = split_answer(curl("-I", self.url + path))
                self.assertEqual(header_value(lines, "Content-Type"), ctype)

    def test_head_equals_get_without_body(self):
        get_status, get_lines, _ = split_answer(curl(self.url + "hello.txt"))
        head_raw = curl("-I", self.url + "hello.txt")
        head_status, head_lines, head_body = split_answer(head_raw)
        self.assertEqual(head_body, b"")
        self.assertEqual(head_status, get_status)
        strip = lambda ls: [l for l in ls if not l.startswith("Date: ")]
        self.assertEqual(strip(head_lines), strip(get_lines))

    def test_empty_file(self):
        status, lines, body = split_answer(curl(self.url + "empty.txt"))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(header_value(lines, "Content-Length"), "0")
        self.assertIsNone(header_value(lines, "ETag"))
        self.assertEqual(body, b"")

    def test_single_ranges(self):
        data = self.files["data.bin"]
        size = len(data)
        cases = [
            ("0-0", 0, 0),
            ("0-9", 0, 9),
            ("-200", size - 200, size - 1),
            ("199990-", 199990, size - 1),
            ("199990-500000", 199990, size - 1),
        ]
        for value, first, last in cases:
            with self.subTest(value=value):
                status, lines, body = split_answer(curl("-r", value, self.url + "data.bin"))
                self.assertEqual(status, "HTTP/1.1 206 Partial Content")
                self.assertEqual(header_value(lines, "Content-Range"),
                                 "bytes %d-%d/%d" % (first, last, size))
                self.assertEqual(header_value(lines, "Content-Length"), str(last - first + 1))
                self.assertEqual(body, data[first:last + 1])

    def test_multipart_ranges(self):
        data = self.files["data.bin"]
        size = len(data)
        status, lines, body = split_answer(curl("-r", "0-0,-1,100-199", self.url + "data.bin"))
        self.assertEqual(status, "HTTP/1.1 206 Partial Content")
        content_type = header_value(lines, "Content-Type")
        m = re.fullmatch(r"multipart/byteranges; boundary=([0-9A-Za-z]+)", content_type)
        self.assertIsNotNone(m, content_type)
        BOUNDARY = m.group(1)
        expected = b""
        for i, (first, last) in enumerate([(0, 0), (size - 1, size - 1), (100, 199)]):
            if i > 0:
                expected += b"\r\n"
            expected += ("--%s\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Range: bytes %d-%d/%d\r\n\r\n"
                         % (BOUNDARY, first, last, size)).encode()
            expected += data[first:last + 1]
        expected += ("\r\n--%s--\r\n\r\n" % BOUNDARY).encode()
        self.assertEqual(body, expected)
        self.assertEqual(header_value(lines, "Content-Length"), str(len(expected)))

    def test_range_outcomes(self):
        for value, code in [("200000-", 416), ("600-500", 200), ("-300000", 206),
                           ("0-0,200000-", 206), ("0-,0-", 200)]:
            with self.subTest(value=value):
                status, _, body = split_answer(
                    curl("-H", "Range: bytes=" + value, self.url + "data.bin"))
                self.assertEqual(int(status.split()[1]), code)
                if code == 200 or value == "-300000":
                    self.assertEqual(body, self.files["data.bin"])

    def test_conditionals(self):
        _, lines, _ = split_answer(curl("-I", self.url + "hello.txt"))
        etag = header_value(lines, "ETag")
        last_modified = header_value(lines, "Last-Modified")
        self.assertIsNotNone(etag)
        cases = [
            ("If-None-Match: " + etag, 304),
            ('If-None-Match: "other", ' + etag, 304),
            ('If-None-Match: "other"', 200),
            ("If-Match: " + etag, 200),
            ('If-Match: "other"', 412),
            ("If-Modified-Since: " + last_modified, 304),
            ("If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT", 200),
        ]
        for header, code in cases:
            with self.subTest(header=header):
                status, lines304, body = split_answer(curl("-H", header, self.url + "hello.txt"))
                self.assertEqual(int(status.split()[1]), code)
                if code == 304:
                    self.assertEqual(body, b"")
                    self.assertEqual(header_value(lines304, "ETag"), etag)
                    self.assertEqual(lines304[-2:], ACCESS_CONTROL)

    def test_if_range(self):
        _, lines, _ = split_answer(curl("-I", self.url + "hello.txt"))
        etag = header_value(lines, "ETag")
        last_modified = header_value(lines, "Last-Modified")
        for if_range, code in [(etag, 206), (last_modified, 206), ('"stale"', 200)]:
            with self.subTest(if_range=if_range):
                status, _, body = split_answer(
                    curl("-r", "0-4", "-H", "If-Range: " + if_range, self.url + "hello.txt"))
                self.assertEqual(int(status.split()[1]), code)
                self.assertEqual(body, b"Hello" if code == 206 else self.files["hello.txt"])

    def test_not_found_and_outside_root(self):
        status, lines, body = split_answer(curl(self.url + "a%3Cb%3E.txt"))
        self.assertEqual(status, "HTTP/1.1 404 Not Found")
        self.assertIn(b"/a%3Cb%3E.txt", body)
        self.assertEqual(lines[-2:], ACCESS_CONTROL)
        status, _, _ = split_answer(curl("--path-as-is", self.url + "../etc/passwd"))
        self.assertIn(status.split()[1], ("403", "404"))

    def test_special_file_is_not_found(self):
        fifo = os.path.join(self.root, "pipe.fifo")
        os.mkfifo(fifo)
        try:
            status, _, _ = split_answer(curl(self.url + "pipe.fifo"))
            self.assertEqual(status, "HTTP/1.1 404 Not Found")
            # The loop is still free: another request is answered.
            status, _, _ = split_answer(curl(self.url + "hello.txt"))
            self.assertEqual(status, "HTTP/1.1 200 OK")
        finally:
            os.unlink(fifo)

    def test_default_document_and_listing(self):
        status, _, body = split_answer(curl(self.url + "site/"))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(body, self.files["site/index.html"])
        status, lines, body = split_answer(curl(self.url + "sub/"))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(header_value(lines, "Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(header_value(lines, "Pragma"), "no-cache")
        self.assertEqual(header_value(lines, "Content-Length"), str(len(body)))
        self.assertIn(b'<A HREF="/sub/deeper/">deeper</A>', body)
        self.assertIn(b'<A HREF="/sub/notes.txt">notes.txt</A>', body)
        self.assertIn(b'<A HREF="/">[To Parent Directrory]</A>', body)
        _, _, root = split_answer(curl(self.url))
        self.assertIn(b'<A HREF="/my%20file.txt">my file.txt</A>', root)
        self.assertIn(b'<A HREF="/caf%C3%A9.txt">caf&eacute;.txt</A>', root)
        self.assertIn(b'<A HREF="/a%26b.html">a&amp;b.html</A>', root)

    # --- wget: mirror the tree through the listings ---------------------

    def test_wget_mirror(self):
        dest = os.path.join(self.tmp, "mirror")
        os.makedirs(dest)
        res = run(["wget", "-r", "-np", "-nH", "-q", "-e", "robots=off",
                   "--restrict-file-names=nocontrol", "-l", "inf",
                   "--timeout", str(CLIENT_TIMEOUT), "--tries", "1",
                   "-P", dest, self.url])
        self.assertEqual(res.returncode, 0, res.stderr.decode())
        for rel, data in self.files.items():
            with self.subTest(rel=rel):
                got = os.path.join(dest, rel)
                if rel == ".hidden":
                    # Hidden files are neither listed nor served by default.
                    self.assertFalse(os.path.exists(got))
                    continue
                self.assertTrue(os.path.isfile(got), "missing " + rel)
                self.assertEqual(sha256(got), hashlib.sha256(data).hexdigest())

    # --- http.client: one kept-alive connection -------------------------

    def test_keep_alive_loop(self):
        conn = http.client.HTTPConnection(self.server.host, self.server.port,
                                          timeout=CLIENT_TIMEOUT)
        try:
            ports = set()
            for i in range(1, 101):
                conn.request("GET", "/sub/notes.txt" if i % 2 else "/hello.txt")
                ports.add(conn.sock.getsockname()[1])
                resp = conn.getresponse()
                body = resp.read()
                self.assertEqual(resp.status, 200)
                self.assertEqual(body, self.files["sub/notes.txt" if i % 2 else "hello.txt"])
                # The hundredth request on one connection is its last.
                self.assertEqual(resp.getheader("Connection"),
                                 "Close" if i == 100 else None, "request %d" % i)
            self.assertEqual(len(ports), 1)
            # http.client opens a new connection after the close.
            conn.request("HEAD", "/data.bin")
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.getheader("Content-Length"), "200000")
        finally:
            conn.close()

    def test_http10_keep_alive_and_post(self):
        with socket.create_connection((self.server.host, self.server.port),
                                      timeout=CLIENT_TIMEOUT) as s:
            s.sendall(b"GET /hello.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                      b"POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
                      b"GET /hello.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.0 200 OK\r\n"))
        self.assertIn(b"\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=10, max=", data)
        self.assertIn(b"HTTP/1.1 404 Not Found\r\n", data)
        self.assertTrue(data.endswith(b"Connection: Close\r\n" + "\r\n".join(
            ACCESS_CONTROL).encode() + b"\r\n\r\n" + self.files["hello.txt"]))


def quote(name):
    from urllib.parse import quote as q
    return q(name, safe="")


class CommandLineTest(unittest.TestCase):
    def test_help_and_version(self):
        res = run([SERVE, "--help"])
        self.assertEqual(res.returncode, 0)
        self.assertIn(b"Usage: tamberlux-serve", res.stdout)
        res = run([SERVE, "--version"])
        self.assertEqual(res.returncode, 0)
        self.assertEqual(res.stdout, b"Tamberlux 1.0.2\n")

    def test_usage_errors(self):
        for args in (["--bogus"], ["--port"], ["a", "b"]):
            with self.subTest(args=args):
                res = run([SERVE, *args])
                self.assertEqual(res.returncode, 2)
                self.assertEqual(res.stdout, b"")
                self.assertIn(b"tamberlux-serve", res.stderr)

    def test_port_outside_16_bits_is_a_usage_error(self):
        # 70000 would otherwise listen on its low 16 bits, 4464.
        for port in ("65536", "70000", "4294967297", "-1", "http-nonsense", ""):
            with self.subTest(port=port):
                res = run([SERVE, "--port", port, "."])
                self.assertEqual(res.returncode, 2)
                self.assertEqual(res.stdout, b"")
                self.assertIn(b"0 to 65535", res.stderr)

    def test_closed_standard_output_does_not_end_the_server(self):
        # The reader of standard output is gone before the server prints its
        # line; it must go on serving and still stop cleanly.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        read_end, write_end = os.pipe()
        os.close(read_end)
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "x.txt"), "wb") as f:
                f.write(b"x\n")
            proc = subprocess.Popen([SERVE, "--port", str(port), tmp], stdout=write_end,
                                    stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            _started.append(proc)
            os.close(write_end)
            try:
                body = None
                for _ in range(300):
                    if proc.poll() is not None:
                        break
                    try:
                        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=CLIENT_TIMEOUT)
                        conn.request("GET", "/x.txt")
                        body = conn.getresponse().read()
                        conn.close()
                        break
                    except ConnectionRefusedError:
                        threading.Event().wait(0.05)
                self.assertIsNone(proc.poll(), "server ended with %r" % proc.returncode)
                self.assertEqual(body, b"x\n")
                proc.send_signal(signal.SIGTERM)
                _, err = proc.communicate(timeout=CLIENT_TIMEOUT)
                self.assertEqual(proc.returncode, 0, err)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate()

    def test_hidden_flag_serves_dot_names(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, ".secret"), "wb") as f:
                f.write(b"s\n")
            with Server("--hidden", "--port", "0", tmp) as srv:
                status, _, body = split_answer(curl(srv.url + ".secret"))
                self.assertIn("200", status)
                self.assertEqual(body, b"s\n")
                code, _, _ = srv.stop()
                self.assertEqual(code, 0)

    def test_bad_dir(self):
        with tempfile.TemporaryDirectory() as tmp:
            plain = os.path.join(tmp, "plain.txt")
            open(plain, "w").close()
            for d in (os.path.join(tmp, "missing"), plain):
                with self.subTest(dir=d):
                    res = run([SERVE, "--port", "0", d])
                    self.assertEqual(res.returncode, 1)
                    self.assertEqual(res.stdout, b"")
                    self.assertIn(d.encode(), res.stderr)

    def test_listen_failures(self):
        with tempfile.TemporaryDirectory() as tmp:
            with Server("--port", "0", tmp) as first:
                for args in (["--port", str(first.port)],       # taken
                             ["--addr", "192.0.2.1", "--port", "0"]):  # not local
                    with self.subTest(args=args):
                        res = run([SERVE, *args, tmp])
                        self.assertEqual(res.returncode, 1, res.stderr)
                        self.assertEqual(res.stdout, b"")
                        self.assertNotEqual(res.stderr.strip(), b"")
                code, _, _ = first.stop()
                self.assertEqual(code, 0)

    def test_signals_stop_with_status_0(self):
        with tempfile.TemporaryDirectory() as tmp:
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(sig=sig):
                    with Server("--port", "0", tmp) as srv:
                        # An open kept-alive connection does not hold the exit.
                        with socket.create_connection((srv.host, srv.port),
                                                      timeout=CLIENT_TIMEOUT) as s:
                            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
                            s.recv(100)
                            code, out, err = srv.stop(sig)
                        self.assertEqual(code, 0, err)
                        self.assertEqual(out, "")

    def test_defaults_to_current_directory(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "x.txt"), "wb") as f:
                f.write(b"x\n")
            prev = os.getcwd()
            os.chdir(tmp)
            try:
                srv = Server("--port", "0")
            finally:
                os.chdir(prev)
            with srv:
                self.assertEqual(srv.served_dir, os.path.realpath(tmp))
                _, _, body = split_answer(curl(srv.url + "x.txt"))
                self.assertEqual(body, b"x\n")
                code, _, _ = srv.stop()
                self.assertEqual(code, 0)


def run_main(script):
    """The entry of every e2e script: takes the server's path from the command
    line, runs the script's tests and kills whatever server is left."""
    global SERVE
    if len(sys.argv) < 2:
        print("usage: %s PATH-TO-tamberlux-serve" % script, file=sys.stderr)
        return 2
    SERVE = os.path.abspath(sys.argv[1])
    try:
        prog = unittest.main(module="__main__", argv=[sys.argv[0], "-v", *sys.argv[2:]],
                             exit=False)
        return 0 if prog.result.wasSuccessful() else 1
    finally:
        _kill_all()


def main():
    return run_main("serve_e2e.py")


if __name__ == "__main__":
    sys.exit(main())
