#!/usr/bin/env python3
"""Slow-client flood against tamberlux-serve with a low descriptor limit.

Usage: slow_flood.py PATH-TO-tamberlux-serve [--limit N] [--flood N] [--probes N]

Starts the server under `prlimit --nofile=N:N` (1024 by default) over a
temporary folder, opens FLOOD connections (1030 by default) that each send
an unfinished request head and then only trickle a byte now and then, and
meanwhile measures how long a well-behaved client takes from connect to the
last byte of a small answer. Prints the figures; asserts nothing.
"""

import argparse
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import time


def probe(port, timeout):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        ok = data.startswith(b"HTTP/1.1 200") and data.endswith(b"alpha")
        return time.monotonic() - start, ok
    except OSError:
        return time.monotonic() - start, False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("serve")
    ap.add_argument("--limit", type=int, default=1024)
    ap.add_argument("--flood", type=int, default=1030)
    ap.add_argument("--probes", type=int, default=20)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.flood + 256), hard))

    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "a.txt"), "wb") as f:
            f.write(b"alpha")
        proc = subprocess.Popen(
            ["prlimit", "--nofile=%d:%d" % (args.limit, args.limit), args.serve, "--port", "0", folder],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            line = proc.stdout.readline()
            port = int(re.search(r":([0-9]+)/$", line.strip()).group(1))

            flood = []
            start = time.monotonic()
            refused = 0
            for i in range(args.flood):
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=2)
                    s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: h\r\nX-Slow: ")
                    flood.append(s)
                except OSError:
                    refused += 1
            flood_time = time.monotonic() - start
            print("flood: %d connections opened in %.2f s (%d failed), limit %d"
                  % (len(flood), flood_time, refused, args.limit))

            times, failures = [], 0
            for i in range(args.probes):
                # The flood keeps trickling, so it is never silent.
                for s in flood:
                    try:
                        s.send(b"s")
                    except OSError:
                        pass
                elapsed, ok = probe(port, 10)
                if ok:
                    times.append(elapsed)
                else:
                    failures += 1
            alive = 0
            for s in flood:
                try:
                    s.send(b"s")
                    alive += 1
                except OSError:
                    pass
            if times:
                times.sort()
                print("well-behaved client: %d/%d served; median %.1f ms, max %.1f ms"
                      % (len(times), args.probes, 1000 * times[len(times) // 2], 1000 * times[-1]))
            else:
                print("well-behaved client: 0/%d served" % args.probes)
            print("flood connections still open afterwards: about %d" % alive)
            for s in flood:
                s.close()
        finally:
            proc.kill()
            proc.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
