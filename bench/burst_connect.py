#!/usr/bin/env python3
"""A burst of simultaneous connections against a running server.

Usage: burst_connect.py PORT [COUNT] [ROUNDS]

Each round opens COUNT (default 128) non-blocking connections to 127.0.0.1
at once, sends one HTTP/1.0 request for "/" on each as soon as it is
connected, and waits for every answer to end. It prints, per round, the time
until the slowest answer ended; a listen backlog that overflows shows as
answers that wait for the client's SYN retransmit (a second or more).
"""

import selectors
import socket
import sys
import time


def burst(port, count):
    sel = selectors.DefaultSelector()
    start = time.monotonic()
    pending = {}
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        pending[s] = "connecting"
        sel.register(s, selectors.EVENT_WRITE)
    slowest = 0.0
    while pending:
        for key, _ in sel.select(timeout=30):
            s = key.fileobj
            if pending[s] == "connecting":
                s.send(b"GET / HTTP/1.0\r\n\r\n")
                pending[s] = "reading"
                sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                data = s.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                slowest = max(slowest, time.monotonic() - start)
                sel.unregister(s)
                s.close()
                del pending[s]
    return slowest


def main():
    port = int(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 128
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    for i in range(rounds):
        print("round %d: %d connections, slowest answer after %.3f s"
              % (i + 1, count, burst(port, count)))


if __name__ == "__main__":
    main()
