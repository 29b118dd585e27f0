#!/usr/bin/env python3
"""Comparative speed benchmark of tamberlux-serve against nginx, lighttpd, h2o
and python3 -m http.server, on loopback, with wrk.

    bench/compare.py                 # full run: 3 runs of 5 s per row
    QUICK=1 bench/compare.py         # smoke test: 1 run of 2 s per row

Settings (environment variables, or the matching command-line options):
    DURATION=5s      length of each wrk run
    RUNS=3           runs per row and server (the table shows the median)
    QUICK=1          RUNS=1, DURATION=2s, no warm-up, fewer idle connections
    SERVERS=...      comma-separated subset of tamberlux,nginx,lighttpd,h2o,python
    ROWS=...         comma-separated subset of the row keys (see --list-rows)
    MEMORY_COUNTS=1000,5000   idle connection totals for the memory rows
    BASE_PORT=18400  first of five consecutive loopback ports
    SERVER_CPU=0 CLIENT_CPU=1   cores for the servers and for wrk
    SKIP_BUILD=1     do not build Tamberlux (use the existing binary)
    TAMBERLUX=path   the tamberlux-serve binary to measure
    RESULTS=path     Markdown results file (default bench/results/latest.md;
                     bench/results/quick.md in QUICK mode, partial.md when
                     SERVERS or ROWS leave something out)

It installs wrk, nginx, lighttpd and h2o with apt when missing (through sudo
when not root), builds Tamberlux with the release build command, generates the
files into a temporary folder, gives every server its own generated config and
port, checks that each one answers every URL with 200 and the right body, runs
wrk with the server pinned to one core and wrk to the other, and leaves no
server running.
"""

import argparse
import atexit
import hashlib
import json
import os
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from proc_tree import process_tree

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
HOST = "127.0.0.1"
ALL_SERVERS = ["tamberlux", "nginx", "lighttpd", "h2o", "python"]
PEERS = ["nginx", "lighttpd", "h2o", "python"]
TITLES = {"tamberlux": "Tamberlux", "nginx": "nginx", "lighttpd": "lighttpd",
          "h2o": "h2o", "python": "python http.server"}
LISTING_FILES = 1000

# wrk reports through this script: one JSON line at the end of the run.
WRK_LUA = r"""
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH-JSON {\"requests\":%d,\"bytes\":%d,\"duration_us\":%d," ..
    "\"connect\":%d,\"read\":%d,\"write\":%d,\"status\":%d,\"timeout\":%d," ..
    "\"p50_us\":%d,\"p99_us\":%d,\"mean_us\":%.1f,\"max_us\":%d}\n",
    summary.requests, summary.bytes, summary.duration,
    e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(99), latency.mean, latency.max))
end
"""


class Row:
    def __init__(self, key, title, path, conns, metrics, close=False):
        self.key, self.title, self.path, self.conns = key, title, path, conns
        self.metrics, self.close = metrics, close
        self.bulk = metrics == ["mbps"]  # measured with bulk_client by default


ROWS = [
    Row("1k-ka64", "1 KiB file, keep-alive, 64 connections", "/1k.bin", 64, ["rps"]),
    Row("1k-1", "1 KiB file, keep-alive, 1 connection", "/1k.bin", 1, ["rps", "p50", "p99"]),
    Row("1k-close64", "1 KiB file, Connection: close, 64 connections", "/1k.bin", 64,
        ["rps"], close=True),
    Row("16k-ka16", "16 KiB file, keep-alive, 16 connections", "/16k.bin", 16, ["rps"]),
    Row("16k-1", "16 KiB file, keep-alive, 1 connection", "/16k.bin", 1, ["rps", "p50", "p99"]),
    Row("1m-ka16", "1 MiB file, keep-alive, 16 connections", "/1m.bin", 16, ["mbps"]),
    Row("256m-1", "256 MiB file, 1 connection", "/256m.bin", 1, ["mbps"]),
    Row("list-16", f"listing of a {LISTING_FILES}-file folder, 16 connections", "/list/", 16,
        ["rps"]),
]
MEMORY_KEY = "memory"
ROW_KEYS = [r.key for r in ROWS] + [MEMORY_KEY]

# metric -> (unit label, higher is better)
METRICS = {
    "rps": ("requests/s", True),
    "mbps": ("MB/s", True),
    "p50": ("p50 latency, ms", False),
    "p99": ("p99 latency, ms", False),
    "rss_idle": ("RSS idle, MiB", False),
    "rss_n1": ("RSS with {n} idle connections, MiB", False),
    "rss_n2": ("RSS with {n} idle connections, MiB", False),
    "kib_per_conn": ("KiB per idle connection", False),
    "cpu_req": ("server CPU µs per request", False),
    "cpu_gb": ("server CPU ms per GB", False),
    "busy": ("server core busy, %", None),
}


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def die(msg):
    log(f"compare: FAILED: {msg}")
    sys.exit(1)


# --------------------------------------------------------------------------
# Installation and build


def sudo_prefix():
    return [] if os.geteuid() == 0 else ["sudo"]


def server_pids(names):
    """Pids of running processes whose command name is one of names."""
    pids = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() in names:
                    pids.add(int(entry))
        except OSError:
            pass
    return pids


def ensure_packages(servers):
    need = {"wrk": "wrk", "taskset": "util-linux"}
    if "nginx" in servers:
        need["nginx"] = "nginx"
    if "lighttpd" in servers:
        need["lighttpd"] = "lighttpd"
    if "h2o" in servers:
        need["h2o"] = "h2o"
    if "python" in servers and not (os.path.exists("/usr/bin/python3") or shutil.which("python3")):
        need["python3"] = "python3"
    missing = sorted({pkg for tool, pkg in need.items() if not find_tool(tool)})
    if not missing:
        return
    log(f"compare: installing {' '.join(missing)}")
    daemons = {"nginx", "lighttpd", "h2o"}
    before = server_pids(daemons)
    units_before = active_units(daemons)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    sp = sudo_prefix()
    subprocess.run(sp + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "update", "-q"],
                   env=env, check=True)
    subprocess.run(sp + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y",
                         "-q", "--no-install-recommends"] + missing, env=env, check=True)
    # Packages may start their system service on install; stop only what this
    # installation started, never a service that was running before.
    started_units = active_units(daemons) - units_before
    for unit in sorted(started_units):
        log(f"compare: stopping the {unit} service that its package started")
        subprocess.run(sp + ["systemctl", "stop", unit], check=False)
    for pid in sorted(server_pids(daemons) - before):
        try:
            os.kill(pid, signal.SIGTERM)
            log(f"compare: stopped process {pid} started by the package installation")
        except (ProcessLookupError, PermissionError):
            if sp:
                subprocess.run(sp + ["kill", str(pid)], check=False)
    for tool in need:
        if not find_tool(tool):
            die(f"{tool} is still missing after installing packages")


def active_units(names):
    if not os.path.isdir("/run/systemd/system") or not shutil.which("systemctl"):
        return set()
    active = set()
    for n in names:
        r = subprocess.run(["systemctl", "is-active", "--quiet", n], check=False)
        if r.returncode == 0:
            active.add(n)
    return active


def find_tool(name):
    path = shutil.which(name)
    if path:
        return path
    for d in ("/usr/sbin", "/sbin", "/usr/bin"):
        p = os.path.join(d, name)
        if os.access(p, os.X_OK):
            return p
    return None


def build_tamberlux():
    setup = os.path.join(REPO, "scripts", "setup")
    if os.access(setup, os.X_OK):
        subprocess.run([setup], cwd=REPO, check=True)
    log("compare: building Tamberlux (release)")
    # The release preset, shared with scripts/run and scripts/test; only the
    # program is built.
    launcher = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"] if shutil.which("ccache") else []
    subprocess.run(["cmake", "--preset", "release"] + launcher, cwd=REPO, check=True)
    subprocess.run(["cmake", "--build", "build/release", "-j2", "--target", "tamberlux-serve"],
                   cwd=REPO, check=True)


# --------------------------------------------------------------------------
# Data and servers


def make_data(root):
    www = os.path.join(root, "www")
    os.makedirs(os.path.join(www, "list"))
    block = os.urandom(1 << 20)
    files = {}
    for name, size in (("1k.bin", 1024), ("16k.bin", 16 << 10), ("1m.bin", 1 << 20)):
        data = os.urandom(size)
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)
        files["/" + name] = (size, hashlib.sha256(data).hexdigest())
    h = hashlib.sha256()
    with open(os.path.join(www, "256m.bin"), "wb") as f:
        for i in range(256):
            chunk = bytes([i]) + block[1:]
            f.write(chunk)
            h.update(chunk)
    files["/256m.bin"] = (256 << 20, h.hexdigest())
    names = []
    for i in range(LISTING_FILES):
        name = f"entry-{i:04d}.txt"
        names.append(name)
        with open(os.path.join(www, "list", name), "w") as f:
            f.write(f"file number {i}\n")
    for d, _, fs in os.walk(root):
        os.chmod(d, 0o755)
        for f in fs:
            os.chmod(os.path.join(d, f), 0o644)
    return www, files, names


def port_in_use(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex((HOST, port)) == 0


class Server:
    def __init__(self, name, port, tmp, www, cpu, max_conns):
        self.name, self.port, self.tmp, self.www, self.cpu = name, port, tmp, www, cpu
        self.max_conns = max_conns  # connection limit given to the peers
        self.proc = None
        self.logpath = os.path.join(tmp, f"{name}.log")

    # The command and config of each server.
    def command(self, tamberlux_bin):
        t = self.tmp
        run_as = os.geteuid() == 0
        if self.name == "tamberlux":
            return [tamberlux_bin, "--addr", HOST, "--port", str(self.port), self.www]
        if self.name == "nginx":
            d = os.path.join(t, "nginx")
            os.makedirs(d, exist_ok=True)
            conf = f"""daemon off;
master_process on;
worker_processes 1;
worker_rlimit_nofile {self.max_conns * 2};
pid {d}/nginx.pid;
error_log {d}/error.log warn;
{"user www-data;" if run_as else ""}
events {{
    worker_connections {self.max_conns};
}}
http {{
    access_log off;
    sendfile on;
    keepalive_timeout 300s;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    types {{ application/octet-stream bin; text/plain txt; text/html html; }}
    default_type application/octet-stream;
    server {{
        listen {HOST}:{self.port};
        root {self.www};
        autoindex on;
    }}
}}
"""
            path = os.path.join(t, "nginx.conf")
            with open(path, "w") as f:
                f.write(conf)
            return [find_tool("nginx"), "-p", d + "/", "-e", f"{d}/error.log", "-c", path]
        if self.name == "lighttpd":
            user = ('server.username = "www-data"\nserver.groupname = "www-data"\n'
                    if run_as else "")
            conf = f"""server.document-root = "{self.www}"
server.bind = "{HOST}"
server.port = {self.port}
server.modules = ( "mod_dirlisting", "mod_staticfile" )
{user}server.max-fds = {self.max_conns * 2}
server.max-connections = {self.max_conns}
server.max-keep-alive-idle = 300
server.max-read-idle = 300
server.max-write-idle = 360
dir-listing.activate = "enable"
mimetype.assign = ( ".bin" => "application/octet-stream", ".txt" => "text/plain",
                    ".html" => "text/html" )
"""
            path = os.path.join(t, "lighttpd.conf")
            with open(path, "w") as f:
                f.write(conf)
            return [find_tool("lighttpd"), "-D", "-f", path]
        if self.name == "h2o":
            conf = f"""listen:
  host: {HOST}
  port: {self.port}
num-threads: 1
max-connections: {self.max_conns}
http1-request-timeout: 300
{"user: www-data" if run_as else ""}
hosts:
  default:
    paths:
      /:
        file.dir: {self.www}
        file.dirlisting: ON
"""
            path = os.path.join(t, "h2o.conf")
            with open(path, "w") as f:
                f.write(conf)
            return [find_tool("h2o"), "-c", path]
        if self.name == "python":
            py = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else shutil.which("python3")
            return [py, "-m", "http.server", "--bind", HOST, "--directory", self.www,
                    "--protocol", "HTTP/1.1", str(self.port)]
        raise ValueError(self.name)

    def start(self, tamberlux_bin):
        if port_in_use(self.port):
            die(f"port {self.port} (for {self.name}) is already in use; set BASE_PORT")
        cmd = ["taskset", "-c", str(self.cpu)] + self.command(tamberlux_bin)
        logf = open(self.logpath, "ab")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=logf,
                                     stderr=subprocess.STDOUT, cwd=self.tmp,
                                     start_new_session=True)
        logf.close()
        RUNNING.append(self)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                die(f"{self.name} exited at start (code {self.proc.returncode}):\n"
                    + self.read_log())
            ready = port_in_use(self.port)
            if ready and self.name == "tamberlux":
                ready = "Serving " in self.read_log()
            if ready:
                return
            time.sleep(0.05)
        die(f"{self.name} did not listen on port {self.port} within 15 s:\n" + self.read_log())

    def read_log(self):
        try:
            with open(self.logpath, "rb") as f:
                return f.read()[-4000:].decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait(timeout=10)
        # Workers of a forking server may outlive their master for a moment.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                os.killpg(self.proc.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self in RUNNING:
            RUNNING.remove(self)
        self.proc = None


RUNNING = []


def cleanup():
    for s in list(RUNNING):
        try:
            s.stop()
        except Exception as e:  # keep stopping the others
            log(f"compare: stopping {s.name}: {e}")


def on_signal(signum, _frame):
    cleanup()
    sys.exit(128 + signum)


# --------------------------------------------------------------------------
# Checks before measuring


def http_get(port, path, close=False, timeout=30.0, sock=None, want_body=True):
    """A minimal HTTP/1.1 GET. Returns (status, headers, body, sock-or-None)."""
    own = sock is None
    if own:
        sock = socket.create_connection((HOST, port), timeout=timeout)
    sock.settimeout(timeout)
    req = f"GET {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\n"
    if close:
        req += "Connection: close\r\n"
    sock.sendall((req + "\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            raise ConnectionError(f"connection closed before the head of GET {path}")
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    h = hashlib.sha256()
    body = bytearray()
    got = 0

    def take(chunk):
        nonlocal got
        got += len(chunk)
        h.update(chunk)
        if want_body:
            body.extend(chunk)

    if "content-length" in headers:
        n = int(headers["content-length"])
        take(rest[:n])
        while got < n:
            data = sock.recv(min(1 << 20, n - got))
            if not data:
                raise ConnectionError(f"connection closed in the body of GET {path}")
            take(data)
    elif headers.get("transfer-encoding", "").lower() == "chunked":
        data = rest
        while True:
            while b"\r\n" not in data:
                more = sock.recv(65536)
                if not more:
                    raise ConnectionError("connection closed in a chunk size")
                data += more
            line, _, data = data.partition(b"\r\n")
            size = int(line.split(b";")[0], 16)
            while len(data) < size + 2:
                more = sock.recv(65536)
                if not more:
                    raise ConnectionError("connection closed in a chunk")
                data += more
            if size == 0:
                break
            take(data[:size])
            data = data[size + 2:]
    else:
        take(rest)
        while True:
            data = sock.recv(1 << 20)
            if not data:
                break
            take(data)
        sock.close()
        sock = None
    return status, headers, (bytes(body), got, h.hexdigest()), sock


def closes_after(sock, timeout=5.0):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


def verify(server, files, names):
    """Every URL answers 200 with the right body; keep-alive and
    Connection: close behave as the rows expect. Returns notes."""
    p, n = server.port, server.name
    notes = {}
    for path, (size, digest) in files.items():
        status, headers, (_, got, hexd), sock = http_get(p, path, want_body=False)
        if status != 200 or got != size or hexd != digest:
            die(f"{n}: GET {path} gave status {status}, {got} bytes "
                f"(expected 200 and the {size}-byte file)")
        if sock is None or "close" in headers.get("connection", "").lower():
            die(f"{n}: GET {path} did not keep the connection alive")
        # A second request on the same connection.
        status2, _, (_, got2, _), sock = http_get(p, "/1k.bin", sock=sock, want_body=False)
        if status2 != 200 or got2 != 1024:
            die(f"{n}: second request on a kept-alive connection gave {status2}, {got2} bytes")
        if sock:
            sock.close()
    status, headers, (_, got, _), sock = http_get(p, "/1k.bin", close=True, want_body=False)
    if status != 200 or got != 1024:
        die(f"{n}: GET /1k.bin with Connection: close gave {status}, {got} bytes")
    if sock is not None and not closes_after(sock):
        die(f"{n}: did not close the connection after a Connection: close request")
    if sock:
        sock.close()
    status, headers, (body, got, _), sock = http_get(p, "/list/")
    if sock:
        sock.close()
    if status != 200:
        die(f"{n}: GET /list/ gave status {status} (directory listing not enabled?)")
    text = body.decode("utf-8", "replace")
    missing = [x for x in names if x not in text]
    if missing:
        die(f"{n}: the listing of /list/ lacks {len(missing)} of {len(names)} entries "
            f"(first: {missing[0]})")
    notes["listing_bytes"] = got
    notes["listing_chunked"] = "content-length" not in headers
    return notes


# --------------------------------------------------------------------------
# Measuring


def run_wrk(server, row, duration, lua, client_cpu, big_client="bulk"):
    """One measurement: wrk, or for the MB/s rows the bulk client."""
    pin = ["taskset", "-c", str(client_cpu)]
    if row.bulk and big_client == "bulk":
        bulk_args = f"{server.port},{row.path},{row.conns},{parse_seconds(duration)}"
        cmd = pin + [sys.executable, os.path.abspath(__file__), "--bulk-client", bulk_args]
    else:
        cmd = pin + [find_tool("wrk"), "-t1", f"-c{row.conns}", f"-d{duration}",
                     "--timeout", "10s", "-s", lua]
        if row.close:
            cmd += ["-H", "Connection: close"]
        cmd.append(f"http://{HOST}:{server.port}{row.path}")
    cpu0, t0 = cpu_seconds(server.proc.pid), time.monotonic()
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=parse_seconds(duration) + 60)
    cpu, wall = cpu_seconds(server.proc.pid) - cpu0, time.monotonic() - t0
    m = re.search(r"^BENCH-JSON (\{.*\})$", r.stdout, re.M)
    if r.returncode != 0 or not m:
        die(f"wrk failed against {server.name} ({row.key}):\n{r.stdout}\n{r.stderr}")
    if server.proc.poll() is not None:
        die(f"{server.name} died during {row.key}:\n{server.read_log()}")
    d = json.loads(m.group(1))
    secs = d["duration_us"] / 1e6
    out = {
        "rps": d["requests"] / secs,
        "mbps": d["bytes"] / secs / 1e6,
        "p50": d["p50_us"] / 1000.0,
        "p99": d["p99_us"] / 1000.0,
        "errors": {k: d[k] for k in ("connect", "read", "write", "status", "timeout") if d[k]},
        "requests": d["requests"],
        # The server's own CPU time: how much work it needs per request or
        # per GB, which a busy machine disturbs much less than the rates.
        "cpu_req": cpu / d["requests"] * 1e6 if d["requests"] else None,
        "cpu_gb": cpu / (d["bytes"] / 1e9) * 1e3 if d["bytes"] else None,
        "busy": 100.0 * cpu / wall,
    }
    return out


def cpu_seconds(pid):
    """User + system CPU time of a process and its descendants (threads that
    ended are included in their process's figures)."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


def bulk_client(port, path, conns, seconds):
    """Downloads path over conns kept-alive connections for seconds, reading
    up to 1 MiB per call (wrk reads 8 KiB at a time, which caps it well below
    what loopback carries). Returns the same fields as run_wrk's JSON."""
    import selectors
    request = f"GET {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\n\r\n".encode()
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    sel = selectors.DefaultSelector()
    errors = {"connect": 0, "read": 0, "write": 0, "status": 0, "timeout": 0}
    done = 0
    total = 0
    conns_state = []
    # Connect everything first: the clock measures steady transfer, not
    # connection set-up (a small listen backlog delays some connects by 1 s).
    for _ in range(conns):
        try:
            s = socket.create_connection((HOST, port), timeout=10)
        except OSError:
            errors["connect"] += 1
            continue
        st = {"sock": s, "head": b"", "left": None, "last": time.monotonic(), "served": 0,
              "close": False}
        conns_state.append(st)
    def fresh(st):
        """A new connection in place of one the server closed."""
        s = socket.create_connection((HOST, port), timeout=10)
        s.sendall(request)
        s.setblocking(False)
        st.update(sock=s, head=b"", left=None, close=False, last=time.monotonic())
        sel.register(s, selectors.EVENT_READ, st)

    start = time.monotonic()
    deadline = start + seconds
    for st in conns_state:
        st["sock"].sendall(request)
        st["sock"].setblocking(False)
        st["last"] = start
        sel.register(st["sock"], selectors.EVENT_READ, st)
    while conns_state:
        now = time.monotonic()
        if now >= deadline:
            break
        events = sel.select(timeout=min(1.0, deadline - now))
        now = time.monotonic()
        for key, _ in events:
            st = key.data
            s = st["sock"]
            try:
                n = s.recv_into(view)
            except BlockingIOError:
                continue
            except OSError:
                n = -1
            if n <= 0:
                sel.unregister(s)
                s.close()
                if n == 0 and st["left"] is None and not st["head"] and st["served"]:
                    # Closed between answers (a server's keep-alive limit):
                    # open a new connection, as wrk does.
                    try:
                        fresh(st)
                        continue
                    except OSError:
                        errors["connect"] += 1
                errors["read"] += 1
                conns_state.remove(st)
                continue
            total += n
            st["last"] = now
            if st["left"] is None:
                st["head"] += bytes(view[:n])
                end = st["head"].find(b"\r\n\r\n")
                if end < 0:
                    continue
                head = st["head"][:end].decode("latin-1").split("\r\n")
                if head[0].split()[1] != "200":
                    errors["status"] += 1
                length = 0
                for line in head[1:]:
                    k, _, v = line.partition(":")
                    k = k.strip().lower()
                    if k == "content-length":
                        length = int(v)
                    elif k == "connection" and "close" in v.lower():
                        st["close"] = True
                st["left"] = length - (len(st["head"]) - end - 4)
                st["head"] = b""
            else:
                st["left"] -= n
            if st["left"] <= 0:
                done += 1
                st["left"] = None
                st["served"] += 1
                if st.get("close"):
                    sel.unregister(s)
                    s.close()
                    try:
                        fresh(st)
                    except OSError:
                        errors["connect"] += 1
                        conns_state.remove(st)
                    continue
                s.setblocking(True)
                s.sendall(request)
                s.setblocking(False)
        for st in list(conns_state):
            if now - st["last"] > 10:
                errors["timeout"] += 1
                sel.unregister(st["sock"])
                st["sock"].close()
                conns_state.remove(st)
    elapsed = time.monotonic() - start
    for st in conns_state:
        st["sock"].close()
    return {"requests": done, "bytes": total, "duration_us": int(elapsed * 1e6),
            "p50_us": 0, "p99_us": 0, **errors}


def run_memory(server, tamberlux_bin, counts, client_cpu):
    server.start(tamberlux_bin)
    try:
        # One request first, so that idle means "has served", as in the other rows.
        http_get(server.port, "/1k.bin", close=True, want_body=False)
        cmd = ["taskset", "-c", str(client_cpu), sys.executable,
               os.path.join(HERE, "idle_connections.py"), "--host", HOST,
               "--port", str(server.port), "--pid", str(server.proc.pid),
               "--counts", ",".join(map(str, counts)), "--path", "/1k.bin", "--json",
               "--timeout", "300"]
        try:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=360)
            ok = r.returncode == 0
            detail = (r.stderr.strip().splitlines() or ["?"])[-1]
        except subprocess.TimeoutExpired:
            ok, detail = False, "no answer in 360 s"
        if not ok:
            # A peer too slow to hold the connections gets a flagged cell;
            # the rest of the run goes on.
            log(f"compare: idle connections against {server.name} failed: {detail}")
            return {"rss_idle": None, "rss_n1": None, "rss_n2": None, "kib_per_conn": None,
                    "errors": {"failed": 1}, "detail": detail}
        d = json.loads(r.stdout.strip().splitlines()[-1])
    finally:
        server.stop()
    idle = d["idle_kib"]
    s1, s2 = d["steps"][0], d["steps"][-1]
    errors = {}
    for st in d["steps"]:
        if st["alive"] < st["connections"]:
            errors[f"closed@{st['connections']}"] = st["connections"] - st["alive"]
        if st["failed"]:
            errors[f"failed@{st['connections']}"] = st["failed"]
    return {
        "rss_idle": idle / 1024.0,
        "rss_n1": s1["rss_kib"] / 1024.0,
        "rss_n2": s2["rss_kib"] / 1024.0,
        "kib_per_conn": (s2["rss_kib"] - idle) / s2["connections"],
        "errors": errors,
    }


def parse_seconds(d):
    m = re.fullmatch(r"(\d+(?:\.\d+)?)(ms|s|m|h)?", d.strip())
    if not m:
        die(f"bad DURATION {d!r} (use e.g. 5s)")
    v = float(m.group(1))
    return v * {"ms": 0.001, "s": 1, None: 1, "m": 60, "h": 3600}[m.group(2)]


# --------------------------------------------------------------------------
# The table


def fmt(metric, v):
    if v is None:
        return "—"
    if metric in ("rps", "mbps"):
        return f"{v:,.0f}"
    if metric in ("p50", "p99"):
        return f"{v:.3f}" if v < 10 else f"{v:.1f}"
    if metric == "kib_per_conn":
        return f"{v:.2f}"
    return f"{v:.1f}"


def summarize(values):
    return statistics.median(values), min(values), max(values)


def build_table(results, servers, counts, runs, notes):
    """results[(row_key, server)] = list of per-run dicts."""
    peers = [s for s in servers if s != "tamberlux"]
    with_t = "tamberlux" in servers
    head = ["Row", "Metric"] + [TITLES[s] for s in servers]
    if with_t and peers:
        head.append("Tamberlux vs best peer")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    footnotes = []

    def cell(key, s, metric):
        rs = results.get((key, s))
        if not rs:
            return "—", None, False
        vals = [r[metric] for r in rs if r.get(metric) is not None]
        if vals:
            med, lo, hi = summarize(vals)
            text = fmt(metric, med)
            if len(vals) > 1:
                text += f" ({fmt(metric, lo)}–{fmt(metric, hi)})"
        else:
            med, text = None, "failed"
        errs = {}
        for r in rs:
            for k, v in r["errors"].items():
                errs[k] = errs.get(k, 0) + v
        bad = False
        if errs:
            note = (TITLES[s], key, errs)
            if note not in footnotes:
                footnotes.append(note)
            text += f" ⚠{footnotes.index(note) + 1}"
            bad = any(k in ("status", "connect", "timeout") or k.startswith("closed")
                      or k.startswith("failed") for k in errs)
        return text, med, bad

    def emit(all_rows, lines):
        for key, title, metrics in all_rows:
            if not any((key, s) in results for s in servers):
                continue
            for i, metric in enumerate(metrics):
                unit, higher = METRICS[metric]
                if metric == "rss_n1":
                    unit = unit.format(n=counts[0])
                elif metric == "rss_n2":
                    unit = unit.format(n=counts[-1])
                cells, meds = [], {}
                for s in servers:
                    text, med, bad = cell(key, s, metric)
                    cells.append(text)
                    if med is not None and not bad:
                        meds[s] = med
                row = [title if i == 0 else "", unit] + cells
                if with_t and peers:
                    pm = {s: v for s, v in meds.items() if s != "tamberlux"}
                    tv = meds.get("tamberlux")
                    if higher is None or tv is None or not pm:
                        row.append("—")
                    else:
                        best = max(pm, key=pm.get) if higher else min(pm, key=pm.get)
                        bv = pm[best]
                        if higher:
                            ratio = tv / bv if bv else float("inf")
                        else:
                            ratio = bv / tv if tv else float("inf")
                        row.append(f"{ratio:.2f}× ({TITLES[best]})")
                lines.append("| " + " | ".join(row) + " |")

    speed = [(r.key, r.title, r.metrics) for r in ROWS]
    speed.append((MEMORY_KEY, "Memory, fresh server", ["rss_idle", "rss_n1", "rss_n2",
                                                        "kib_per_conn"]))
    emit(speed, lines)
    cost_lines = list(lines[:2])
    emit([(r.key, r.title, ["cpu_gb" if r.bulk else "cpu_req", "busy"]) for r in ROWS],
         cost_lines)
    if len(cost_lines) > 2:
        lines += ["", "Server CPU time (user + system, from /proc) during the same runs: the work "
                  "each server does per request or per GB, which a busy machine disturbs much "
                  "less than the rates above; and how busy its core was (well below 100 % means "
                  "it was waiting, not working).", ""] + cost_lines

    out = "\n".join(lines) + "\n"
    if footnotes:
        out += "\n"
        for i, (srv, key, errs) in enumerate(footnotes, 1):
            parts = ", ".join(f"{k}: {v}" for k, v in sorted(errs.items()))
            out += f"⚠{i}: {srv}, {key}: {parts}\n"
        out += ("\n(Errors are summed over runs. status: answers that were not 2xx/3xx; "
                "read/write/connect/timeout: wrk's socket errors; closed@N: idle connections "
                "the server dropped; failed@N: connections that could not be set up; "
                "failed: runs in which the idle connections could not all be set up.)\n")
    if notes:
        out += "\nListing size per server (bytes): " + ", ".join(
            f"{TITLES[s]} {n['listing_bytes']:,}" + (" chunked" if n["listing_chunked"] else "")
            for s, n in notes.items()) + "\n"
    return out


def tool_version(cmd):
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
        text = (r.stdout + r.stderr).strip().splitlines()
        return text[0] if text else "?"
    except (OSError, subprocess.SubprocessError):
        return "?"


# --------------------------------------------------------------------------


def main():
    env = os.environ.get
    ap = argparse.ArgumentParser(description="Comparative speed benchmark (see the file's header).")
    ap.add_argument("--quick", action="store_true", default=env("QUICK", "") not in ("", "0"))
    ap.add_argument("--duration", default=env("DURATION"))
    ap.add_argument("--runs", type=int, default=int(env("RUNS", "0")) or None)
    ap.add_argument("--servers", default=env("SERVERS", ",".join(ALL_SERVERS)))
    ap.add_argument("--rows", default=env("ROWS", ",".join(ROW_KEYS)))
    ap.add_argument("--memory-counts", default=env("MEMORY_COUNTS"))
    ap.add_argument("--base-port", type=int, default=int(env("BASE_PORT", "18400")))
    ap.add_argument("--server-cpu", default=env("SERVER_CPU", "0"))
    ap.add_argument("--client-cpu", default=env("CLIENT_CPU", "1"))
    ap.add_argument("--skip-build", action="store_true",
                    default=env("SKIP_BUILD", "") not in ("", "0"))
    ap.add_argument("--tamberlux", default=env("TAMBERLUX",
                                               os.path.join(REPO, "build/release/app/tamberlux-serve")))
    ap.add_argument("--results", default=env("RESULTS"))
    ap.add_argument("--big-client", choices=["bulk", "wrk"], default=env("BIG_CLIENT", "bulk"),
                    help="client for the MB/s rows")
    ap.add_argument("--list-rows", action="store_true")
    ap.add_argument("--bulk-client", metavar="PORT,PATH,CONNS,SECONDS", help=argparse.SUPPRESS)
    a = ap.parse_args()

    if a.bulk_client:
        port, path, conns, secs = a.bulk_client.split(",")
        d = bulk_client(int(port), path, int(conns), float(secs))
        print("BENCH-JSON " + json.dumps(d))
        return 0

    if a.list_rows:
        for r in ROWS:
            print(f"{r.key:12} {r.title}")
        print(f"{MEMORY_KEY:12} RSS idle and with idle keep-alive connections")
        return 0

    runs = a.runs or (1 if a.quick else 3)
    duration = a.duration or ("2s" if a.quick else "5s")
    parse_seconds(duration)
    counts = [int(x) for x in (a.memory_counts or ("500,1000" if a.quick else "1000,5000")).split(",")]
    servers = [s.strip() for s in a.servers.split(",") if s.strip()]
    for s in servers:
        if s not in ALL_SERVERS:
            die(f"unknown server {s!r}; choose among {','.join(ALL_SERVERS)}")
    servers = [s for s in ALL_SERVERS if s in servers]
    row_keys = [k.strip() for k in a.rows.split(",") if k.strip()]
    for k in row_keys:
        if k not in ROW_KEYS:
            die(f"unknown row {k!r}; see --list-rows")
    rows = [r for r in ROWS if r.key in row_keys]
    partial = servers != ALL_SERVERS or row_keys != ROW_KEYS
    results_path = a.results or os.path.join(
        HERE, "results", "quick.md" if a.quick else "partial.md" if partial else "latest.md")

    if (os.cpu_count() or 1) < 2:
        log("compare: warning: fewer than 2 cores; server and wrk share a core")

    # Many idle connections need many descriptors, for the servers as well.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = (max(counts) + 1024) * 2 + 256
    try:
        if hard != resource.RLIM_INFINITY and hard < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
        else:
            resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(want, hard)), hard))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if nofile < max(counts) + 256:
        die(f"open-file limit {nofile} is too low for {max(counts)} connections; raise ulimit -n")

    ensure_packages(servers)
    if "tamberlux" in servers:
        if not a.skip_build:
            build_tamberlux()
        if not os.access(a.tamberlux, os.X_OK):
            die(f"{a.tamberlux} does not exist; build it or leave tamberlux out of SERVERS")

    atexit.register(cleanup)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)

    tmp = tempfile.mkdtemp(prefix="tamberlux-bench-")
    atexit.register(shutil.rmtree, tmp, True)
    os.chmod(tmp, 0o755)
    log(f"compare: generating files in {tmp}")
    www, files, names = make_data(tmp)
    lua = os.path.join(tmp, "report.lua")
    with open(lua, "w") as f:
        f.write(WRK_LUA)

    max_conns = max(counts) + 1024
    instances = {s: Server(s, a.base_port + ALL_SERVERS.index(s), tmp, www, a.server_cpu,
                           max_conns) for s in servers}
    load_start = open("/proc/loadavg").read().split()[:3]
    if float(load_start[0]) > 1.0:
        log(f"compare: warning: load average {load_start[0]}: other work is running, "
            "figures will be noisy (take final figures on a quiet machine)")
    started_at = time.strftime("%Y-%m-%d %H:%M:%S")
    results, notes = {}, {}

    if rows:
        for s in servers:
            instances[s].start(a.tamberlux)
        for s in servers:
            notes[s] = verify(instances[s], files, names)
            log(f"compare: {s} verified (listing {notes[s]['listing_bytes']} bytes)")
        for run in range(runs):
            for row in rows:
                for s in servers:
                    if run == 0 and not a.quick:
                        run_wrk(instances[s], row, "1s", lua, a.client_cpu, a.big_client)  # warm-up
                    r = run_wrk(instances[s], row, duration, lua, a.client_cpu, a.big_client)
                    results.setdefault((row.key, s), []).append(r)
                    err = f" errors {r['errors']}" if r["errors"] else ""
                    log(f"compare: run {run + 1}/{runs} {row.key:10} {s:9} "
                        f"{r['rps']:10,.0f} req/s {r['mbps']:9,.0f} MB/s "
                        f"p50 {r['p50']:.3f} ms p99 {r['p99']:.3f} ms{err}")
        for s in servers:
            instances[s].stop()

    if MEMORY_KEY in row_keys:
        for run in range(runs):
            for s in servers:
                r = run_memory(instances[s], a.tamberlux, counts, a.client_cpu)
                results.setdefault((MEMORY_KEY, s), []).append(r)
                if r["rss_idle"] is None:
                    continue
                err = f" errors {r['errors']}" if r["errors"] else ""
                log(f"compare: run {run + 1}/{runs} memory     {s:9} idle {r['rss_idle']:.1f} MiB, "
                    f"{counts[-1]} conns {r['rss_n2']:.1f} MiB, "
                    f"{r['kib_per_conn']:.2f} KiB/conn{err}")

    load_end = open("/proc/loadavg").read().split()[:3]
    versions = {
        "nginx": tool_version([find_tool("nginx") or "nginx", "-v"]) if "nginx" in servers else None,
        "lighttpd": tool_version([find_tool("lighttpd") or "lighttpd", "-v"]) if "lighttpd" in servers else None,
        "h2o": tool_version([find_tool("h2o") or "h2o", "-v"]) if "h2o" in servers else None,
        "python": tool_version([instances["python"].command(a.tamberlux)[0], "--version"])
        if "python" in servers else None,
        "wrk": tool_version([find_tool("wrk"), "-v"]),
    }
    cpu = "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    table = build_table(results, servers, counts, runs, notes)
    header = (f"Measured {started_at} on {platform.node() or 'this machine'}: {cpu}, "
              f"{os.cpu_count()} cores, Linux {platform.release()}. "
              f"{runs} run(s) of {duration} per cell, median (min–max). Servers pinned to "
              f"core {a.server_cpu}, wrk (1 thread) to core {a.client_cpu}. "
              f"Load average before {' '.join(load_start)}, after {' '.join(load_end)}.\n\n"
              "Versions: " + "; ".join(v for v in versions.values() if v) + ".\n\n"
              "Tamberlux vs best peer: how many times better Tamberlux is than the best peer "
              "on that line (above 1.00 it leads, below it is behind); for latency and memory "
              "it is best ÷ Tamberlux. Cells flagged ⚠ had errors and are not taken as best.\n"
              "MB/s = 10^6 bytes/s. Memory: VmRSS summed over the server's processes "
              "(nginx: master + worker), a fresh server per run.\n\n")
    report = "# Comparative benchmark results\n\n" + header + table
    print(report)
    os.makedirs(os.path.dirname(os.path.abspath(results_path)), exist_ok=True)
    with open(results_path, "w") as f:
        f.write(report)
    log(f"compare: results written to {results_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
