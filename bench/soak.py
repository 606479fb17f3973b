#!/usr/bin/python3
"""Soaks a running server: starts it on a scenario's configuration, drives load at it for a
while and samples what a long run would show growing (resident memory, open descriptors,
threads, child processes and zombies, files a module writes). A growth that levels off is
fine; one that keeps rising with the requests, keys or connections is a leak.

    bench/soak.py BUILD SCENARIO [--seconds N] [--every N] [--only LOAD,...] [--after N]

BUILD is a build directory (build, or build-asan with ASAN_OPTIONS=detect_leaks=1 and a
log_path, to have LeakSanitizer check the shutdown). Scenarios: static, proxy, proxy-names, cache,
cache-persist, limits, gateways, cut, exporters (SCENARIOS below); each brings its own back
ends and loads, and --only runs some of its loads. Prints one line per sample, the samples
for --after seconds once the load ends (timeouts then let go of what vanished clients left),
and the start and end figures. Not a test: it runs for minutes, and its figures are read by
a person. Set PYTEST_XDIST_WORKER=gwN for a port slice of its own."""

import argparse
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "integration"))
from support import free_port, free_ports, free_tcp_udp_port, wait_for_port  # noqa: E402


def proc_sample(pid, watch):
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    out["rss_kb"] = int(line.split()[1])
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Anonymous:"):
                    out["anon_kb"] = int(line.split()[1])
        out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
        out["threads"] = len(os.listdir(f"/proc/{pid}/task"))
    except FileNotFoundError:
        return None
    children = zombies = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            children += 1
            zombies += fields[0] == "Z"
    out["children"] = children
    out["zombies"] = zombies
    for label, path in watch.items():
        files = size = 0
        for root, _, names in os.walk(path):
            for n in names:
                files += 1
                try:
                    size += os.path.getsize(os.path.join(root, n))
                except OSError:
                    pass
        out[f"{label}_files"] = files
        out[f"{label}_kb"] = size // 1024
    return out


class Load:
    """Runs `worker(i)` in `n` threads until stopped; counts the calls."""

    def __init__(self, n, worker):
        self.count = 0
        self.errors = 0
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, args=(worker, i), daemon=True)
                        for i in range(n)]

    def run(self, worker, i):
        k = 0
        while not self.stop.is_set():
            try:
                worker(i, k)
            except Exception:
                with self.lock:
                    self.errors += 1
            k += 1
            with self.lock:
                self.count += 1

    def start(self):
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(30)


def raw(port, data, read=True, timeout=5, host="127.0.0.1"):
    s = socket.create_connection((host, port), timeout=timeout)
    try:
        s.sendall(data)
        if read:
            out = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
            return out
    finally:
        s.close()


def run_cmd(*cmd):
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def make_cert(base):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(base / "k.pem"),
                    "-out", str(base / "c.pem"), "-subj", "/CN=localhost", "-days", "2",
                    "-addext", "subjectAltName=DNS:localhost"], check=True,
                   capture_output=True)
    return base / "c.pem", base / "k.pem"


PROBE = None


def h3_probe(port, k):
    head = [":method: GET", ":scheme: https", f":authority: localhost:{port}"]
    paths = ["/index.html", "/big.bin", "/app.css", "/dir/f3.txt"]
    reqs = ["\n".join(head + [f":path: {paths[(k + j) % 4]}"]) for j in range(8)]
    # Some connections go before their answers have come.
    timeout = 0.05 if k % 4 == 0 else 30
    try:
        subprocess.run([PROBE, str(port), "localhost", *reqs], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        pass


def site(base):
    root = base / "site"
    (root / "dir").mkdir(parents=True)
    (root / "index.html").write_bytes(b"<p>hello</p>" * 400)
    (root / "big.bin").write_bytes(os.urandom(2 * 1024 * 1024))
    (root / "app.css").write_bytes(b"body { color: red; }\n" * 3000)
    subprocess.run(["gzip", "-kf", str(root / "app.css")], check=True)
    subprocess.run(["brotli", "-kf", str(root / "app.css")], check=True)
    for i in range(50):
        (root / "dir" / f"f{i}.txt").write_bytes(b"x" * i)
    return root


# Scenario: returns (config text, load list, watched dirs, cleanup list). A load is a
# callable taking the stop time; each runs on its own thread.
def scenario_static(base, port):
    root = site(base)
    cert, key = make_cert(base)
    h2c, h3 = free_port(), free_tcp_udp_port(avoid=(port,))
    conf = f"""{{
    tcp {{
        listen 127.0.0.1
    }}
}}
127.0.0.1:{port} {{
    root "{root}"
    location /dir {{
        directory_listing
    }}
    precompressed
}}
127.0.0.1:{h2c} {{
    http {{
        protocols h2c
    }}
    root "{root}"
}}
localhost:{h3} {{
    tls "{cert}" "{key}"
    root "{root}"
    precompressed
}}
"""
    u = f"http://127.0.0.1:{port}"

    def curls(i, k):
        which = k % 6
        if which == 0:
            run_cmd("curl", "-s", "-o", "/dev/null", "-H", "Range: bytes=10-2000,3000-4000",
                    f"{u}/big.bin")
        elif which == 1:
            run_cmd("curl", "-s", "-o", "/dev/null", "--compressed", f"{u}/index.html")
        elif which == 2:
            run_cmd("curl", "-s", "-o", "/dev/null", "-H", "Accept-Encoding: br", f"{u}/app.css")
        elif which == 3:
            run_cmd("curl", "-s", "-o", "/dev/null", f"{u}/dir/")
        elif which == 4:
            run_cmd("curl", "-s", "-o", "/dev/null", "--max-time", "0.05", f"{u}/big.bin")
        else:
            raw(port, b"GET /index.html HTTP/1.1\r\nHost: 127", read=False)

    loads = [
        ("wrk", lambda i, k: run_cmd("wrk", "-t2", "-c50", "-d10s", f"{u}/index.html"), 1),
        ("h2c", lambda i, k: run_cmd("h2load", "-n20000", "-c20", "-m10", f"http://127.0.0.1:{h2c}/index.html"), 1),
        ("h2tls", lambda i, k: run_cmd("h2load", "-n5000", "-c20", "-m10", "-H", "accept-encoding: gzip", f"https://localhost:{h3}/app.css"), 1),
        ("h3", lambda i, k: h3_probe(h3, k), 3),
        ("curl", curls, 4),
    ]
    return conf, loads, {}



class Backend:
    """A back end on loopback whose paths misbehave on purpose: /close closes after its answer,
    /reset resets the connection, /hang never answers, /err answers 500, /ws upgrades and
    echoes; any other path answers 200 with a cacheable body naming the path."""

    def __init__(self):
        import socketserver

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                sock = self.request
                buf = b""
                while True:
                    while b"\r\n\r\n" not in buf:
                        try:
                            chunk = sock.recv(65536)
                        except OSError:
                            return
                        if not chunk:
                            return
                        buf += chunk
                    head, _, buf = buf.partition(b"\r\n\r\n")
                    lines = head.decode("latin-1").split("\r\n")
                    path = lines[0].split(" ")[1]
                    length = 0
                    for l in lines[1:]:
                        n, _, v = l.partition(":")
                        if n.lower() == "content-length":
                            length = int(v)
                    while len(buf) < length:
                        chunk = sock.recv(65536)
                        if not chunk:
                            return
                        buf += chunk
                    buf = buf[length:]
                    if path.startswith("/reset"):
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                        b"\x01\x00\x00\x00\x00\x00\x00\x00")
                        return
                    if path.startswith("/hang"):
                        time.sleep(30)
                        return
                    if path.startswith("/ws"):
                        sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                     b"Connection: Upgrade\r\n\r\n")
                        try:
                            while True:
                                chunk = sock.recv(65536)
                                if not chunk:
                                    return
                                sock.sendall(chunk)
                        except OSError:
                            return
                    status = "500 Oops" if path.startswith("/err") else "200 OK"
                    body = (path.encode() + b"\n") * 20
                    extra = ""
                    if path.startswith("/close"):
                        extra = "Connection: close\r\n"
                    if path.startswith("/v/"):
                        extra += "Vary: Accept-Language\r\n"
                    sock.sendall(f"HTTP/1.1 {status}\r\nContent-Length: {len(body)}\r\n"
                                 f"Cache-Control: public, max-age=600\r\n{extra}\r\n".encode()
                                 + body)
                    if path.startswith("/close"):
                        return

        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def curl_get(url, *extra, timeout=10):
    run_cmd("curl", "-s", "-o", "/dev/null", "--max-time", str(timeout), *extra, url)


def scenario_proxy(base, port):
    # The faults go to a back end of their own: its failures would mark the other unhealthy.
    b, b2 = Backend(), Backend()
    fp, bad = free_ports(2)
    conf = f"""{{
    tcp {{
        listen 127.0.0.1
    }}
}}
127.0.0.1:{port} {{
    proxy {{
        upstream "http://127.0.0.1:{b.port}"
    }}
}}
127.0.0.1:{bad} {{
    proxy {{
        upstream "http://127.0.0.1:{b2.port}"
        circuit_breaker
        retry_connection
    }}
}}
127.0.0.1:{fp} {{
    forward_proxy {{
        allow_domains "*"
        deny_ips 10.0.0.0/8
        allow_ports {b.port}
    }}
}}
"""
    u = f"http://127.0.0.1:{port}"

    def mixed(i, k):
        paths = ["/ok", "/close", "/ok2", "/close2"]
        curl_get(f"{u}{paths[k % len(paths)]}?{i}")
        faults = ["/reset", "/err", "/ok"]
        curl_get(f"http://127.0.0.1:{bad}{faults[k % 3]}?{i}")
        if k % 25 == 0:
            curl_get(f"http://127.0.0.1:{bad}/hang", timeout=3)

    def ws(i, k):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        if b" 101 " not in s.recv(4096):
            raise RuntimeError("no upgrade")
        s.sendall(b"ping" * 100)
        s.recv(4096)
        if k % 2:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()

    def connect(i, k):
        s = socket.create_connection(("127.0.0.1", fp), timeout=5)
        s.sendall(f"CONNECT 127.0.0.1:{b.port} HTTP/1.1\r\nHost: 127.0.0.1:{b.port}\r\n\r\n".encode())
        if b" 200" not in s.recv(4096):
            raise RuntimeError("no tunnel")
        s.sendall(b"GET /ok HTTP/1.1\r\nHost: b\r\n\r\n")
        s.recv(4096)
        if k % 2:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()

    loads = [
        ("wrk", lambda i, k: run_cmd("wrk", "-t2", "-c20", "-d10s", f"{u}/ok"), 1),
        ("mixed", mixed, 4),
        ("ws", ws, 3),
        ("connect", connect, 3),
    ]
    return conf, loads, {}, [b.close, b2.close]


def scenario_proxy_names(base, port):
    # Each request names a back end of its own (a path the upstream URL takes from a request
    # field): what the proxy keeps per back end must stay bounded, however many it met.
    b = Backend()
    conf = f"""{{
    tcp {{
        listen 127.0.0.1
    }}
}}
127.0.0.1:{port} {{
    proxy "http://127.0.0.1:{b.port}/{{{{request.header.x-b}}}}/"
}}
"""
    import http.client

    local = threading.local()
    counter = iter(range(1 << 62))

    def names(i, k):
        c = getattr(local, "c", None)
        if c is None:
            c = local.c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            c.request("GET", "/ok", headers={"X-B": f"n{next(counter)}"})
            r = c.getresponse()
            r.read()
            if r.status != 200:
                raise RuntimeError(f"status {r.status}")
        except Exception:
            c.close()
            local.c = None
            raise

    return conf, [("names", names, 4)], {}, [b.close]


def scenario_cache(base, port):
    b = Backend()
    conf = f"""{{
    tcp {{
        listen 127.0.0.1
    }}
}}
127.0.0.1:{port} {{
    cache {{
        purge_method
        purge_allowed_ips 127.0.0.1/32
    }}
    proxy {{
        upstream "http://127.0.0.1:{b.port}"
    }}
}}
"""
    u = f"http://127.0.0.1:{port}"

    def keys(i, k):
        curl_get(f"{u}/k/{i}/{k}")
        curl_get(f"{u}/v/{k % 300}", "-H", f"Accept-Language: l{k}")
        if k % 5 == 0:
            run_cmd("curl", "-s", "-o", "/dev/null", "-X", "PURGE", f"{u}/k/{i}/{k}")

    return conf, [("keys", keys, 6)], {}, [b.close]



class KeepAlive:
    """One keep-alive HTTP/1.1 connection per thread."""

    def __init__(self, port):
        import http.client
        self.port = port
        self.local = threading.local()
        self.client = http.client

    def get(self, path, headers=None, method="GET", body=None):
        conn = getattr(self.local, "conn", None)
        if conn is None:
            conn = self.local.conn = self.client.HTTPConnection("127.0.0.1", self.port,
                                                                timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            r.read()
            return r.status
        except Exception:
            conn.close()
            self.local.conn = None
            raise


def scenario_limits(base, port):
    root = site(base)
    rl, ban = free_ports(2)
    conf = f"""{{
    tcp {{
        listen 127.0.0.1
    }}
}}
127.0.0.1:{rl} {{
    root "{root}"
    client_ip_from_header x-forwarded-for {{
        trusted_proxy 127.0.0.0/8
    }}
    rate_limit {{
        rate 1
        burst 0
        max_buckets 5000
    }}
}}
127.0.0.1:{port} {{
    root "{root}"
    client_ip_from_header x-forwarded-for {{
        trusted_proxy 127.0.0.0/8
    }}
    abuse_protection {{
        ban_duration 1
        custom_threshold {{
            events 1
            window 60
        }}
    }}
    location /trap {{
        abuse_event scanner
    }}
}}
"""
    a, b = KeepAlive(rl), KeepAlive(port)

    def addr(i, k):
        n = i * 10_000_000 + k
        return f"10.{(n >> 16) & 255}.{(n >> 8) & 255}.{n & 255}" if i < 8 else \
            f"2001:db8::{i:x}:{(k >> 16) & 0xffff:x}:{k & 0xffff:x}"

    def limited(i, k):
        a.get("/index.html", {"X-Forwarded-For": addr(i, k)})
        a.get("/index.html", {"X-Forwarded-For": addr(i, k)})

    def banned(i, k):
        b.get("/trap", {"X-Forwarded-For": addr(i, k)})

    return conf, [("ratelimit", limited, 4), ("abuse", banned, 4)], {}


def scenario_gateways(base, port):
    import shutil as _sh
    www = base / "www"
    (www / "cgi-bin").mkdir(parents=True)
    script = www / "cgi-bin" / "hi.sh"
    script.write_text("#!/bin/sh\nread -r line 2>/dev/null\nprintf 'Content-Type: text/plain\\n\\nhi %s\\n' \"$QUERY_STRING\"\n")
    script.chmod(0o755)
    slow = www / "cgi-bin" / "slow.sh"
    slow.write_text("#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nsleep 5\necho late\n")
    slow.chmod(0o755)
    bg = www / "cgi-bin" / "bg.sh"
    bg.write_text("#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nbg\\n'\nexec >&- 2>&-\nsleep 2 &\n")
    bg.chmod(0o755)
    (www / "index.php").write_text("<?php echo str_repeat('p', 5000);")
    (www / "slow.php").write_text("<?php usleep(300000); echo 'slow';")
    fpm_port = free_port()
    fconf = base / "fpm.conf"
    fconf.write_text(f"""[global]
error_log = {base}/fpm.log
daemonize = no
[tcp]
listen = 127.0.0.1:{fpm_port}
pm = static
pm.max_children = 4
""")
    fpm = subprocess.Popen([_sh.which("php-fpm8.2"), "-F", "-y", str(fconf), "-R"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(fpm_port, fpm)

    import socketserver

    class Scgi(socketserver.BaseRequestHandler):
        def handle(self):
            data = b""
            while b":" not in data:
                chunk = self.request.recv(4096)
                if not chunk:
                    return
                data += chunk
            n, _, rest = data.partition(b":")
            need = int(n) + 1
            while len(rest) < need:
                chunk = self.request.recv(4096)
                if not chunk:
                    return
                rest += chunk
            if b"/reset" in rest:
                self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                        b"\x01\x00\x00\x00\x00\x00\x00\x00")
                return
            self.request.sendall(b"Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nscgi\n")

    socketserver.ThreadingTCPServer.allow_reuse_address = True
    scgi = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Scgi)
    scgi.daemon_threads = True
    threading.Thread(target=scgi.serve_forever, daemon=True).start()
    p_fcgi, p_scgi = free_ports(2)
    conf = f"""{{
    tcp {{
        listen 127.0.0.1
    }}
}}
127.0.0.1:{port} {{
    root "{www}"
    cgi
}}
127.0.0.1:{p_fcgi} {{
    root "{www}"
    fcgi_php "tcp://127.0.0.1:{fpm_port}"
}}
127.0.0.1:{p_scgi} {{
    scgi {{
        backend "tcp://127.0.0.1:{scgi.server_address[1]}"
    }}
}}
"""
    c, f, g = KeepAlive(port), KeepAlive(p_fcgi), KeepAlive(p_scgi)

    def cgi(i, k):
        c.get(f"/cgi-bin/hi.sh?{k}")
        if k % 10 == 0:
            c.get("/cgi-bin/bg.sh")
        if k % 20 == 0:
            try:
                raw(port, b"GET /cgi-bin/slow.sh HTTP/1.1\r\nHost: a\r\n\r\n", timeout=0.3)
            except OSError:
                pass

    def fcgi(i, k):
        f.get("/index.php")
        if k % 10 == 0:
            try:
                raw(p_fcgi, b"GET /slow.php HTTP/1.1\r\nHost: a\r\n\r\n", timeout=0.05)
            except OSError:
                pass
        if k % 10 == 5:
            raw(p_fcgi, b"POST /index.php HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n"
                + b"x" * 5000, read=False)

    def scgi_load(i, k):
        g.get("/x" if k % 3 else "/reset")

    def stop():
        fpm.terminate()
        fpm.wait(10)
        scgi.shutdown()

    return conf, [("cgi", cgi, 3), ("fcgi", fcgi, 3), ("scgi", scgi_load, 3)], {}, [stop]


def scenario_cut(base, port):
    """Clients that vanish mid-head, mid-body and mid-response, on every protocol, and uploads
    cut midway."""
    root = site(base)
    cert, key = make_cert(base)
    b = Backend()
    h2c, tls, px = free_port(), free_tcp_udp_port(avoid=(port,)), free_port()
    conf = f"""{{
    tcp {{
        listen 127.0.0.1
    }}
}}
127.0.0.1:{port} {{
    root "{root}"
}}
127.0.0.1:{px} {{
    buffer_requests
    proxy "http://127.0.0.1:{b.port}"
}}
127.0.0.1:{h2c} {{
    http {{
        protocols h2c
    }}
    root "{root}"
}}
localhost:{tls} {{
    tls "{cert}" "{key}"
    root "{root}"
}}
"""
    rst = b"\x01\x00\x00\x00\x00\x00\x00\x00"

    def h1(i, k):
        s = socket.create_connection(("127.0.0.1", port if k % 2 else px), timeout=5)
        w = k % 4
        if w == 0:
            s.sendall(b"GET /index.html HTTP/1.1\r\nHost: a\r\nX-A: ")
        elif w == 1:
            s.sendall(b"POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000\r\n\r\n"
                      + b"u" * 300000)
        elif w == 2:
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n")
            s.recv(1000)
        else:
            s.sendall(b"POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"10000\r\n" + b"c" * 30000)
        time.sleep(0.01)
        if k % 3 == 0:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, rst)
        s.close()

    def h2(i, k):
        import h2.connection
        import h2.config
        target = h2c if k % 2 else tls
        s = socket.create_connection(("127.0.0.1", target), timeout=5)
        if target == tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_alpn_protocols(["h2"])
            s = ctx.wrap_socket(s, server_hostname="localhost")
        c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        c.initiate_connection()
        auth = "localhost" if target == tls else "127.0.0.1"
        for sid in (1, 3, 5):
            c.send_headers(sid, [(":method", "GET"), (":scheme", "https" if target == tls else "http"),
                                 (":authority", auth), (":path", "/big.bin")])
        c.send_headers(7, [(":method", "POST"), (":scheme", "http"), (":authority", auth),
                           (":path", "/up"), ("content-length", "1000000")])
        c.send_data(7, b"d" * 16000)
        s.sendall(c.data_to_send())
        s.recv(20000)
        if k % 2 == 0:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, rst)
        s.close()

    def handshake(i, k):
        # TLS and QUIC clients that go in the middle of their handshake.
        s = socket.create_connection(("127.0.0.1", tls), timeout=5)
        if k % 2:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
            try:
                obj.do_handshake()
            except ssl.SSLWantReadError:
                pass
            s.sendall(outgoing.read())
            s.recv(100)
        else:
            s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        s.close()
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.sendto(os.urandom(1200), ("127.0.0.1", tls))
        u.close()

    return conf, [("h1", h1, 4), ("h2", h2, 3), ("h3", lambda i, k: h3_probe(tls, 0), 2),
                  ("handshake", handshake, 2)], {}, [b.close]


def scenario_exporters(base, port):
    """Access logs, OTLP over gRPC and HTTP, statsd: every receiver is down."""
    root = site(base)
    dead_grpc, dead_http, dead_udp, prom = free_ports(4)
    logs = base / "logs"
    logs.mkdir()
    conf = f"""{{
    tcp {{
        listen 127.0.0.1
    }}
    observability {{
        provider otlp
        service_name "web"
        traces "http://127.0.0.1:{dead_grpc}" {{ protocol grpc; export_interval 1 }}
        logs "http://127.0.0.1:{dead_grpc}" {{ protocol grpc; export_interval 1 }}
        metrics "http://127.0.0.1:{dead_grpc}" {{ protocol grpc; read_interval 1 }}
    }}
    observability {{
        provider otlp
        service_name "web2"
        traces "http://127.0.0.1:{dead_http}/v1/traces" {{ export_interval 1 }}
        logs "http://127.0.0.1:{dead_http}/v1/logs" {{ export_interval 1 }}
        metrics "http://127.0.0.1:{dead_http}/v1/metrics" {{ read_interval 1 }}
    }}
    observability {{ provider statsd; host "127.0.0.1"; port {dead_udp}; }}
    observability {{ provider prometheus; endpoint_listen "127.0.0.1:{prom}"; }}
    observability {{ provider file; access_log "{logs}/access.log"; }}
}}
127.0.0.1:{port} {{
    root "{root}"
}}
"""
    a = KeepAlive(port)
    paths = ["/index.html", "/nope", "/dir/f1.txt", "/app.css"]

    def get(i, k):
        a.get(f"{paths[k % 4]}?q={i}-{k}", {"User-Agent": f"ua-{k % 1000}"})

    def scrape(i, k):
        run_cmd("curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{prom}/metrics")
        time.sleep(1)

    return conf, [("get", get, 4), ("scrape", scrape, 1)], {"logs": logs}


def scenario_cache_persist(base, port):
    """The cache with its persistence: journal and snapshot on disk, many keys, purges."""
    conf, loads, _, cleanup = scenario_cache(base, port)
    store = base / "cache-store"
    conf = conf.replace("        purge_method\n", f"        purge_method\n        persist \"{store}\"\n"
                        "        persist_interval \"1s\"\n", 1)
    return conf, loads, {"store": store}, cleanup


SCENARIOS = {"cache-persist": scenario_cache_persist, "exporters": scenario_exporters, "static": scenario_static, "proxy": scenario_proxy, "proxy-names": scenario_proxy_names,
             "cache": scenario_cache,
             "limits": scenario_limits, "gateways": scenario_gateways, "cut": scenario_cut}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("scenario")
    ap.add_argument("--seconds", type=int, default=120)
    ap.add_argument("--every", type=int, default=10)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--after", type=int, default=2, help="seconds of sampling once the load ends")
    ap.add_argument("--only", help="runs only the scenario's loads of these names (a,b)")
    args = ap.parse_args()
    base = Path(tempfile.mkdtemp(prefix=f"soak-{args.scenario}-"))
    port = free_tcp_udp_port()
    made = SCENARIOS[args.scenario](base, port)
    conf_text, loads, watch = made[:3]
    cleanup = made[3] if len(made) > 3 else []
    conf = base / "tarvex.conf"
    conf.write_text(conf_text)
    log = open(base / "server.log", "wb")
    server = Path(args.build).resolve() / "bin" / "tarvex"
    global PROBE
    PROBE = str(HERE.parent / "build" / "bin" / "tarvex-h3-probe")
    proc = subprocess.Popen([str(server), "run", "--config", str(conf)], stdout=log,
                            stderr=subprocess.STDOUT, cwd=base)
    try:
        wait_for_port(port, proc)
        s0 = proc_sample(proc.pid, watch)
        print("before load: " + " ".join(f"{k}={v}" for k, v in s0.items()), flush=True)
        running = []
        for name, fn, n in loads:
            if args.only and name not in args.only.split(","):
                continue
            load = Load(n, fn)
            load.name = name
            load.start()
            running.append(load)
        samples = []
        started = time.monotonic()
        while True:
            elapsed = time.monotonic() - started
            s = proc_sample(proc.pid, watch)
            if s is None:
                print("server ended")
                break
            s["t"] = int(elapsed)
            s["ops"] = sum(l.count for l in running)
            s["err"] = sum(l.errors for l in running)
            samples.append(s)
            print(" ".join(f"{k}={v}" for k, v in s.items()), flush=True)
            if elapsed >= args.seconds:
                break
            time.sleep(args.every)
        for l in running:
            l.finish()
        ended = time.monotonic()
        while True:
            time.sleep(min(2, args.after) if args.after < 2 else min(args.every, args.after))
            s = proc_sample(proc.pid, watch)
            if s:
                s["after"] = int(time.monotonic() - ended)
                print("after load: " + " ".join(f"{k}={v}" for k, v in s.items()), flush=True)
            if time.monotonic() - ended >= args.after:
                break
        print("per load (calls/errors): " +
              " ".join(f"{l.name}={l.count}/{l.errors}" for l in running))
        last = s or samples[-1]
        print("start -> end: " + " ".join(f"{k} {s0[k]} -> {last[k]}" for k in s0 if k in last))
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        print(f"server exit {proc.returncode}; log {base / 'server.log'}")
        for c in cleanup:
            c()
        if not args.keep:
            tail = (base / "server.log").read_bytes()[-3000:].decode(errors="replace")
            print(tail)
            shutil.rmtree(base, True)


if __name__ == "__main__":
    main()
