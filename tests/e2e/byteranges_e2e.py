#!/usr/bin/env python3
"""A multipart range answer of tamberlux-serve read by Python's email parser.

Usage: byteranges_e2e.py PATH-TO-tamberlux-serve

Starts the headless server on port 0 over a temporary folder holding one
file, asks for several ranges with http.client, and parses the 206 answer
(its Content-Type line and body) with the email package under the HTTP
policy: the parser must report no defect, and every part must carry the
bytes its Content-Range names. The server is killed when the script ends,
whatever happened.
"""

import email
import email.policy
import http.client
import os
import random
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_e2e  # noqa: E402  (the Server helper and its clean-up)

CLIENT_TIMEOUT = 30


class MultipartTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tamberlux-multipart-")
        rnd = random.Random(2046)
        # Bytes that look like boundaries and part headers, so that a
        # boundary found inside a part would break the parse.
        cls.data = b"".join(
            b"\r\n--" + bytes(rnd.getrandbits(8) for _ in range(200)) for _ in range(50))
        with open(os.path.join(cls.tmp, "data.bin"), "wb") as f:
            f.write(cls.data)
        cls.server = serve_e2e.Server("--port", "0", cls.tmp)
        cls.host, cls.port = cls.server.host, cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def get(self, range_value):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=CLIENT_TIMEOUT)
        try:
            conn.request("GET", "/data.bin", headers={"Range": "bytes=" + range_value})
            resp = conn.getresponse()
            return resp.status, resp.getheader("Content-Type"), resp.read()
        finally:
            conn.close()

    def test_email_parser_reads_the_parts_without_defects(self):
        size = len(self.data)
        ranges = [(0, 0), (100, 399), (size - 50, size - 1), (5000, 5099)]
        status, content_type, body = self.get(
            ",".join("%d-%d" % r for r in ranges))
        self.assertEqual(status, 206)
        message = email.message_from_bytes(
            b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body,
            policy=email.policy.HTTP)
        self.assertEqual(message.defects, [])
        self.assertTrue(message.is_multipart())
        self.assertEqual(message.get_content_type(), "multipart/byteranges")
        parts = list(message.iter_parts())
        self.assertEqual(len(parts), len(ranges))
        for part, (first, last) in zip(parts, ranges):
            with self.subTest(first=first, last=last):
                self.assertEqual(part.defects, [])
                self.assertEqual(part["Content-Range"], "bytes %d-%d/%d" % (first, last, size))
                self.assertEqual(part.get_payload(decode=True), self.data[first:last + 1])

    def test_boundary_differs_between_answers(self):
        boundaries = set()
        for _ in range(3):
            status, content_type, _ = self.get("0-9,20-29")
            self.assertEqual(status, 206)
            boundaries.add(content_type)
        self.assertEqual(len(boundaries), 3)


def main():
    return serve_e2e.run_main("byteranges_e2e.py")


if __name__ == "__main__":
    sys.exit(main())
