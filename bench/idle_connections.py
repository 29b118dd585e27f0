#!/usr/bin/env python3
"""Measures a server's memory with many idle keep-alive connections.

Opens connections to HOST:PORT in steps (for example 1000, then 5000 in all),
sends one GET on each and reads its whole answer, so that every connection is
an established, kept-alive HTTP connection, then leaves them idle and reads the
resident set size (VmRSS in /proc/PID/status) of the server process and its
descendants. Before the first step it reads the idle RSS.

    bench/idle_connections.py --port 8080 --pid 1234 --counts 1000,5000

Prints a human-readable summary, or one JSON object with --json:
    {"idle_kib": N, "steps": [{"connections": 1000, "alive": 1000,
      "failed": 0, "rss_kib": N}, ...]}

Only the loopback interface is meant as a target. The number of open files is
raised as far as the hard limit allows (run as root to raise the hard limit).
"""

import argparse
import errno
import json
import os
import resource
import selectors
import socket
import sys
import time

from proc_tree import process_tree


def rss_kib(pid):
    """Sum of VmRSS (KiB) over the process and its descendants."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def raise_nofile(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return
    if hard != resource.RLIM_INFINITY and hard < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
            return
        except (ValueError, OSError):
            wanted = hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


class Conn:
    __slots__ = ("sock", "state", "buf", "out", "need")

    def __init__(self, sock, request):
        self.sock = sock
        self.state = "connecting"
        self.buf = b""
        self.out = request
        self.need = None  # total bytes of the answer once its head is read


def answer_complete(conn):
    """True once the whole answer (head + Content-Length body) is in."""
    if conn.need is None:
        end = conn.buf.find(b"\r\n\r\n")
        if end < 0:
            return False
        head = conn.buf[:end].decode("latin-1").split("\r\n")
        if not head[0].startswith("HTTP/1.1 2"):
            raise ConnectionError(f"answer was {head[0]!r}")
        length = None
        for line in head[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            if name == "content-length":
                length = int(value.strip())
            elif name == "connection" and "close" in value.lower():
                raise ConnectionError("server answered Connection: close")
        if length is None:
            raise ConnectionError("answer has no Content-Length")
        conn.need = end + 4 + length
    return len(conn.buf) >= conn.need


def open_connections(host, port, count, path, window, deadline, open_conns):
    """Adds connections until len(open_conns) == count. Returns failures."""
    request = (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n"
               "User-Agent: idle-connections\r\n\r\n").encode()
    sel = selectors.DefaultSelector()
    pending = 0
    failed = 0
    started = len(open_conns)

    def start_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex((host, port))
        c = Conn(s, request)
        if err not in (0, errno.EINPROGRESS):
            s.close()
            return False
        sel.register(s, selectors.EVENT_WRITE, c)
        return True

    while len(open_conns) < count:
        if time.monotonic() > deadline:
            raise TimeoutError(f"only {len(open_conns)} of {count} connections "
                               "established in time")
        while pending < window and started + pending < count:
            if start_one():
                pending += 1
            else:
                failed += 1
                if failed > count:
                    raise ConnectionError("too many failed connections")
        for key, _ in sel.select(timeout=1.0):
            c = key.data
            s = c.sock
            try:
                if c.state == "connecting":
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        raise OSError(err, os.strerror(err))
                    c.state = "sending"
                if c.state == "sending":
                    sent = s.send(c.out)
                    c.out = c.out[sent:]
                    if not c.out:
                        c.state = "reading"
                        sel.modify(s, selectors.EVENT_READ, c)
                    continue
                data = s.recv(65536)
                if not data:
                    raise ConnectionError("server closed the connection")
                c.buf += data
                if answer_complete(c):
                    sel.unregister(s)
                    c.buf = b""
                    open_conns.append(s)
                    pending -= 1
                    started += 1
            except (OSError, ConnectionError) as e:
                sel.unregister(s)
                s.close()
                pending -= 1
                failed += 1
                if failed <= 3:
                    print(f"idle_connections: connection failed: {e}", file=sys.stderr)
                if failed > count:
                    raise ConnectionError("too many failed connections") from e
    sel.close()
    return failed


def count_alive(socks):
    """Connections the server has not closed (no EOF or reset pending)."""
    alive = 0
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    readable = {key.fileobj for key, _ in sel.select(timeout=0)}
    sel.close()
    for s in socks:
        if s not in readable:
            alive += 1
            continue
        try:
            if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT):
                alive += 1  # unexpected bytes, but still open
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
    return alive


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True, help="server process id")
    ap.add_argument("--counts", default="1000,5000",
                    help="connection totals to measure at (ascending)")
    ap.add_argument("--path", default="/", help="path of the one request")
    ap.add_argument("--window", type=int, default=8,
                    help="connections being set up at once")
    ap.add_argument("--settle", type=float, default=1.0,
                    help="seconds to wait before reading RSS")
    ap.add_argument("--timeout", type=float, default=120.0)
    ap.add_argument("--json", action="store_true")
    args = ap.parse_args()

    counts = [int(c) for c in args.counts.split(",") if c]
    raise_nofile(max(counts) + 256)
    deadline = time.monotonic() + args.timeout

    time.sleep(args.settle)
    result = {"idle_kib": rss_kib(args.pid), "steps": []}
    socks = []
    try:
        for n in counts:
            failed = open_connections(args.host, args.port, n, args.path,
                                      args.window, deadline, socks)
            time.sleep(args.settle)
            rss = rss_kib(args.pid)
            result["steps"].append({"connections": n, "alive": count_alive(socks),
                                    "failed": failed, "rss_kib": rss})
    finally:
        for s in socks:
            s.close()

    if args.json:
        print(json.dumps(result))
    else:
        idle = result["idle_kib"]
        print(f"idle RSS: {idle} KiB")
        for st in result["steps"]:
            per = (st["rss_kib"] - idle) / st["connections"]
            print(f"{st['connections']} connections ({st['alive']} alive, "
                  f"{st['failed']} failed): RSS {st['rss_kib']} KiB, "
                  f"{per:.2f} KiB per connection")
    return 0


if __name__ == "__main__":
    sys.exit(main())
