#!/usr/bin/env python3
"""Memory that clients pin with a large listing they never read.

Usage: listing_memory.py PATH-TO-tamberlux-serve [--entries N] [--clients C]

Makes a folder of N empty files (100,000 by default) in a temporary folder,
starts tamberlux-serve on port 0 over its parent, and opens C sockets (30 by
default) that each send one GET of the folder's listing and never read. Once
the server has answered them all (each socket holds unread bytes), it prints the
server's VmRSS and VmHWM from /proc/PID/status, and the listing's size from
one client that does read it. Exits 1 when VmRSS is at or above --limit-mb
(200 by default). The server is killed when the script ends.
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for pid %d" % (field, pid))


def listing_size(host, port, path):
    with socket.create_connection((host, port), timeout=60) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode())
        data = b""
        while chunk := s.recv(1 << 20):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0].decode()
    return status, len(body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("serve")
    ap.add_argument("--entries", type=int, default=100_000)
    ap.add_argument("--clients", type=int, default=30)
    ap.add_argument("--limit-mb", type=int, default=200)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="tamberlux-listmem-")
    proc = None
    socks = []
    try:
        big = os.path.join(tmp, "big")
        os.makedirs(big)
        for i in range(args.entries):
            open(os.path.join(big, "file-%06d.txt" % i), "wb").close()

        proc = subprocess.Popen([args.serve, "--port", "0", tmp], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
        m = re.search(r"http://([0-9.]+):([0-9]+)/", proc.stdout.readline())
        if not m:
            raise RuntimeError("server printed no URL")
        host, port = m.group(1), int(m.group(2))
        idle_kib = status_kib(proc.pid, "VmRSS")

        status, size = listing_size(host, port, "/big/")
        print("listing: %s, %d bytes" % (status, size))

        for _ in range(args.clients):
            s = socket.socket()
            # A small receive window: the kernel holds little for a client
            # that never reads, so what stays pinned is the server's.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect((host, port))
            s.sendall(b"GET /big/ HTTP/1.1\r\nHost: x\r\n\r\n")
            socks.append(s)

        # Wait until the server has answered every request: the first bytes
        # of each answer are waiting in that client's socket, unread.
        deadline = time.monotonic() + 900
        answered = set()
        while len(answered) < len(socks) and time.monotonic() < deadline:
            time.sleep(0.2)
            for i, s in enumerate(socks):
                if i not in answered:
                    try:
                        if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT):
                            answered.add(i)
                    except BlockingIOError:
                        pass
        if len(answered) < len(socks):
            raise RuntimeError("only %d of %d requests answered" % (len(answered), len(socks)))
        time.sleep(1)
        rss = status_kib(proc.pid, "VmRSS")
        hwm = status_kib(proc.pid, "VmHWM")
        print("entries %d, clients %d: idle VmRSS %.1f MB; with the clients VmRSS %.1f MB, "
              "VmHWM %.1f MB" % (args.entries, args.clients, idle_kib / 1024, rss / 1024,
                                 hwm / 1024))
        return 0 if rss / 1024 < args.limit_mb else 1
    finally:
        for s in socks:
            s.close()
        if proc is not None:
            proc.kill()
            proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
