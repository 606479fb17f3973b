"""Black-box tests of the forward proxy: curl through tarvex with -x (absolute-URI forwarding to
a Python origin that echoes what it received) and -p -x (CONNECT tunnels to openssl s_server),
the refusals of the destination checks, the log records and the request counter, and every
validator message."""

import json
import os
import re
import socket
import subprocess
import threading
import time
import urllib.request
from pathlib import Path

import pytest

from support import free_port, free_tcp_udp_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
SERVER = BUILD / "bin" / "tarvex"
PROBE = BUILD / "bin" / "tarvex-h3-probe"


class Server:
    def __init__(self, folder, proxy_block, host_extra="", port=None):
        self.folder = Path(folder)
        self.port = port or free_port()
        self.metrics_port = free_port()
        self.error_log = self.folder / f"error-{self.port}.log"
        self.conf = self.folder / f"tarvex-{self.port}.conf"
        self.write(proxy_block, host_extra)
        self.out = open(self.folder / f"out-{self.port}.txt", "wb")
        self.proc = subprocess.Popen([str(SERVER), "run", "--config", str(self.conf)],
                                     stdout=self.out, stderr=subprocess.STDOUT)
        wait_for_port(self.port, self.proc)
        # The scrape endpoint opens on its own runtime, possibly after the host's port.
        wait_for_port(self.metrics_port, self.proc)

    def write(self, proxy_block, host_extra=""):
        self.conf.write_text(f"""{{
    tcp {{
        listen 127.0.0.1
    }}
    error_log "{self.error_log}" {{
        error_format json
    }}
    observability {{
        provider prometheus
        endpoint_listen "127.0.0.1:{self.metrics_port}"
    }}
}}
127.0.0.1:{self.port} {{
{proxy_block}
{host_extra}
}}
""")

    def records(self):
        if not self.error_log.exists():
            return []
        out = []
        for line in self.error_log.read_text(errors="replace").splitlines():
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if record.get("target") == "tarvex-http-fproxy":
                out.append(record)
        return out

    def wait_record(self, predicate, timeout=5.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for r in self.records():
                if predicate(r):
                    return r
            time.sleep(0.05)
        raise AssertionError(f"no such record in {self.records()}")

    def counts(self):
        """{(mode, result, status, error_type): value} of the request counter."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics",
                                    timeout=10) as reply:
            text = reply.read().decode()
        found = {}
        for line in text.splitlines():
            if not line.startswith("tarvex_forward_proxy_requests"):
                continue
            line = line.split(" # ")[0]  # without the exemplar
            labels = dict(re.findall(r'(\w+)="([^"]*)"', line))
            key = (labels.get("tarvex_forward_proxy_mode"), labels.get("tarvex_forward_proxy_result"),
                   labels.get("http_response_status_code"), labels.get("error_type"))
            found[key] = float(line.rsplit(" ", 1)[1])
        return found

    def wait_count(self, key, value=1, timeout=5.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.counts().get(key, 0) >= value:
                return
            time.sleep(0.1)
        raise AssertionError(f"{key} not counted: {self.counts()}")


@pytest.fixture
def tarvex(tmp_path):
    servers = []

    def start(proxy_block, host_extra="", port=None):
        s = Server(tmp_path, proxy_block, host_extra, port)
        servers.append(s)
        return s

    yield start
    for s in servers:
        stop_process(s.proc)


# ---- origins ---------------------------------------------------------------------------------


class EchoOrigin:
    """Answers every request with its request line and header lines as the body; /status/N
    answers N; /close closes before any answer. Keeps what it received."""

    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.received = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.one, args=(conn,), daemon=True).start()

    def one(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                conn.close()
                return
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields.setdefault(name.strip().lower(), []).append(value.strip())
        body = rest
        if "content-length" in fields:
            want = int(fields["content-length"][0])
            while len(body) < want:
                body += conn.recv(4096)
        elif "chunked" in ",".join(fields.get("transfer-encoding", [])):
            while not body.endswith(b"0\r\n\r\n"):
                chunk = conn.recv(4096)
                if not chunk:
                    break
                body += chunk
        elif lines[0].startswith("POST ") and lines[0].endswith(" HTTP/1.0"):
            # Neither framing field: the body ends where the client's side closes.
            while chunk := conn.recv(4096):
                body += chunk
        self.received.append((lines[0], fields, body))
        target = lines[0].split(" ")[1]
        if target == "/close":
            conn.close()
            return
        status = int(target.split("/")[2]) if target.startswith("/status/") else 200
        payload = head + b"\r\n\r\n" + body
        conn.sendall(f"HTTP/1.1 {status} X\r\nContent-Length: {len(payload)}\r\n"
                     f"Keep-Alive: timeout=5\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n"
                     f"X-End: 1\r\n\r\n".encode() + payload)
        conn.close()

    def close(self):
        self.sock.close()


@pytest.fixture
def origin():
    o = EchoOrigin()
    yield o
    o.close()


@pytest.fixture(scope="module")
def tls_origin(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-keyout", str(d / "key.pem"),
                    "-out", str(d / "cert.pem")], check=True, capture_output=True)
    port = free_port()
    proc = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert",
                             str(d / "cert.pem"), "-key", str(d / "key.pem"), "-www", "-quiet"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, proc)
    yield port
    stop_process(proc)


def curl(*args):
    run = subprocess.run(["curl", "-sS", "--max-time", "15", "-D", "-", "-o", "-", *args],
                         capture_output=True)
    head, _, body = run.stdout.partition(b"\r\n\r\n")
    status = 0
    m = re.match(rb"HTTP/\S+ (\d+)", head)
    if m:
        status = int(m.group(1))
    return status, head, body, run


LOOPBACK_ALLOWED = """forward_proxy {
    allow_domains "*"
    deny_ips 10.0.0.0/8
    allow_ports %s
}"""


# ---- CONNECT ---------------------------------------------------------------------------------


def test_connect_tunnel_to_tls_origin(tarvex, tls_origin):
    server = tarvex(LOOPBACK_ALLOWED % tls_origin)
    status, head, body, run = curl("-k", "-p", "-x", f"http://127.0.0.1:{server.port}",
                                   f"https://127.0.0.1:{tls_origin}/")
    assert run.returncode == 0, run.stderr
    # The proxy's own 200 comes first, without body framing fields.
    connect_head = head.split(b"\r\n")
    assert connect_head[0].startswith(b"HTTP/1.1 200")
    assert not any(l.lower().startswith((b"content-length", b"transfer-encoding"))
                   for l in connect_head[1:])
    assert b"s_server" in body or b"Ciphers" in body or b"200 ok" in body.lower()
    server.wait_count(("connect", "tunnel_established", "200", None))
    server.wait_count(("connect", "tunnel_closed", "200", None))


def test_connect_half_close_passes_both_ways(tarvex):
    # An origin that reads until the end, then answers with what it read and closes.
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    port = lsock.getsockname()[1]

    def serve():
        conn, _ = lsock.accept()
        data = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        conn.sendall(b"got:" + data)
        conn.close()

    threading.Thread(target=serve, daemon=True).start()
    server = tarvex(LOOPBACK_ALLOWED % port)
    c = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    c.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += c.recv(1)
    assert head.startswith(b"HTTP/1.1 200")
    c.sendall(b"hello tunnel")
    c.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        chunk = c.recv(4096)
        if not chunk:
            break
        got += chunk
    assert got == b"got:hello tunnel"
    c.close()
    lsock.close()
    server.wait_count(("connect", "tunnel_closed", "200", None))


@pytest.mark.parametrize("framing,content", [
    ("Content-Length: 5", b"hello"),
    ("Transfer-Encoding: chunked", b"5\r\nhello\r\n0\r\n\r\n"),
])
def test_connect_with_content_is_refused_not_answered_200(tarvex, framing, content):
    # A CONNECT that carries content cannot turn its connection into a tunnel. Answering it
    # 200 would make the client send its tunnel bytes, which the server then reads as requests
    # of its own.
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    lsock.settimeout(0.5)
    port = lsock.getsockname()[1]
    server = tarvex(LOOPBACK_ALLOWED % port)
    c = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    c.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{framing}\r\n\r\n"
              .encode() + content)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = c.recv(1)
        assert chunk, head
        head += chunk
    assert head.startswith(b"HTTP/1.1 400"), head
    c.close()
    server.wait_count(("connect", "bad_request", "400", None))
    r = server.wait_record(lambda r: r["attributes"].get("error.type") == "bad_request")
    assert r["summary"] == "Forward proxy: bad CONNECT request"
    assert "content" in r["attributes"]["error.message"]
    assert ("connect", "tunnel_established", "200", None) not in server.counts()
    with pytest.raises(socket.timeout):
        lsock.accept()
    lsock.close()


def test_idle_tunnel_ends_after_the_host_timeout_while_traffic_keeps_it_open(tarvex):
    # An origin that echoes what it reads.
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    port = lsock.getsockname()[1]

    def serve():
        conn, _ = lsock.accept()
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            conn.sendall(chunk)
        conn.close()

    threading.Thread(target=serve, daemon=True).start()
    server = tarvex(LOOPBACK_ALLOWED % port, "http {\n    timeout 2\n}")
    c = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    c.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += c.recv(1)
    assert head.startswith(b"HTTP/1.1 200")
    # Bytes every half second carry the tunnel well past its limit.
    start = time.monotonic()
    while True:
        c.sendall(b"x")
        assert c.recv(16) == b"x"
        last = time.monotonic()
        if last - start > 4.0:
            break
        time.sleep(0.5)
    # Then silence ends it as a copy error, and the client connection with it.
    assert c.recv(16) == b""
    assert 1.5 < time.monotonic() - last < 6.0
    c.close()
    lsock.close()
    server.wait_count(("connect", "tunnel_error", "502", "tunnel_error"))
    r = server.wait_record(lambda r: r["attributes"].get("error.type") == "tunnel_error")
    assert "idle time-out" in r["attributes"]["error.message"]


def test_connect_to_refusing_destination_closes_after_200(tarvex):
    dead = free_port()
    server = tarvex(LOOPBACK_ALLOWED % dead)
    c = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    c.sendall(f"CONNECT 127.0.0.1:{dead} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    data = b""
    while True:
        chunk = c.recv(4096)
        if not chunk:
            break
        data += chunk
    assert data.startswith(b"HTTP/1.1 200")
    server.wait_count(("connect", "tunnel_established", "200", None))
    server.wait_count(("connect", "backend_connect_error", "502", "backend_connect_error"))
    r = server.wait_record(lambda r: r["attributes"].get("error.type") == "backend_connect_error")
    assert r["level"] == "ERROR"
    assert r["summary"] == "Forward proxy: connection to target failed"
    assert r["attributes"]["forward_proxy.target"] == f"127.0.0.1:{dead}"


def connect_status(port, authority):
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.sendall(f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode())
    data = c.recv(4096)
    c.close()
    return int(data.split(b" ")[1])


REFUSALS = [
    # (forward_proxy block, CONNECT authority, status, log label, summary, extra field, result)
    ('forward_proxy {\n allow_domains "*"\n}', "127.0.0.1:443", 403, "dns_denied_ip",
     "Forward proxy: resolved IP denied", ("dns.name", "127.0.0.1"), "acl_denied"),
    ('forward_proxy {\n allow_domains "*"\n}', "[::ffff:127.0.0.1]:443", 403, "dns_denied_ip",
     "Forward proxy: resolved IP denied", ("dns.name", "::ffff:127.0.0.1"), "acl_denied"),
    # IPv4-compatible and IPv4-translated spellings carry the IPv4 address they name.
    ('forward_proxy {\n allow_domains "*"\n}', "[::127.0.0.1]:443", 403, "dns_denied_ip",
     "Forward proxy: resolved IP denied", ("dns.name", "::127.0.0.1"), "acl_denied"),
    ('forward_proxy {\n allow_domains "*"\n}', "[::ffff:0:127.0.0.1]:443", 403, "dns_denied_ip",
     "Forward proxy: resolved IP denied", ("dns.name", "::ffff:0:127.0.0.1"), "acl_denied"),
    ('forward_proxy {\n allow_domains "*"\n deny_ips "10.0.0.0/8"\n}', "[::10.1.2.3]:443", 403,
     "dns_denied_ip", "Forward proxy: resolved IP denied", ("dns.name", "::10.1.2.3"),
     "acl_denied"),
    ('forward_proxy {\n allow_domains "*"\n}', "example.com:8080", 403, "acl_denied",
     "Forward proxy: port denied by ACL", ("network.destination.port", 8080), "acl_denied"),
    ('forward_proxy {\n allow_domains "*.example.com"\n}', "example.com:443", 403, "acl_denied",
     "Forward proxy: domain denied by ACL", ("network.destination.name", "example.com"),
     "acl_denied"),
    ('forward_proxy {\n allow_domains "Example.com"\n}', "example.com:443", 403, "acl_denied",
     "Forward proxy: domain denied by ACL", ("network.destination.name", "example.com"),
     "acl_denied"),
    ('forward_proxy', "example.com:443", 403, "acl_denied", "Forward proxy: port denied by ACL",
     ("network.destination.port", 443), "acl_denied"),
    ('forward_proxy {\n allow_domains "*"\n connect_method false\n}', "example.com:443", 403,
     "connect_disabled", "Forward proxy: CONNECT disabled", None, "connect_disabled"),
    ('forward_proxy {\n allow_domains "*"\n}', "nosuch.invalid:443", 403, "dns_unresolved",
     "Forward proxy: DNS resolution failed", None, "dns_unresolved"),
]


@pytest.mark.parametrize("block,authority,status,label,summary,field,result", REFUSALS)
def test_connect_refusals(tarvex, block, authority, status, label, summary, field, result):
    server = tarvex(block)
    assert connect_status(server.port, authority) == status
    r = server.wait_record(lambda r: r["attributes"].get("error.type") == label)
    assert r["level"] == "WARN"
    assert r["summary"] == summary
    if field:
        assert r["attributes"][field[0]] == field[1]
    if label == "dns_unresolved":
        assert r["attributes"]["error.message"].startswith("can't resolve DNS lookup failed: ")
    server.wait_count(("connect", result, str(status), None))


# ---- absolute-URI forwarding -------------------------------------------------------------------


def test_forwarding_rewrites_the_request(tarvex, origin):
    server = tarvex(LOOPBACK_ALLOWED % origin.port)
    status, head, body, run = curl(
        "-x", f"http://127.0.0.1:{server.port}", "-H", "Proxy-Authorization: Basic eDp5",
        "-H", "Connection: keep-alive, X-Secret", "-H", "X-Secret: s", "-H", "TE: trailers",
        "-H", "Host: other.vhost", "-H", "X-Keep: k",
        f"http://127.0.0.1:{origin.port}/path/a?q=1")
    assert status == 200, run.stderr
    line, fields, _ = origin.received[-1]
    assert line == "GET /path/a?q=1 HTTP/1.1"
    assert fields["connection"] == ["close"]
    assert fields["host"] == [f"127.0.0.1:{origin.port}"]
    assert fields["x-keep"] == ["k"]
    for gone in ("proxy-authorization", "x-secret", "te", "keep-alive", "proxy-connection"):
        assert gone not in fields, gone
    # The response loses the origin's hop-by-hop fields.
    lower = head.lower()
    assert b"x-hop" not in lower and b"keep-alive" not in lower and b"x-end: 1" in lower
    server.wait_count(("request", "proxied", "200", None))


def test_forwarding_http10_and_bodies(tarvex, origin):
    server = tarvex((LOOPBACK_ALLOWED % origin.port).replace("}", ' http_version "1.0"\n}'))
    status, _, body, run = curl("-x", f"http://127.0.0.1:{server.port}", "--data-binary", "abc",
                                f"http://127.0.0.1:{origin.port}")
    assert status == 200, run.stderr
    line, fields, got = origin.received[-1]
    assert line == "POST / HTTP/1.0"
    assert fields["content-length"] == ["3"] and got == b"abc"
    # A body of unknown length is not chunked to an HTTP/1.0 peer: it ends with the close of
    # the sending side, and the answer still comes back.
    status, _, body, run = curl("-x", f"http://127.0.0.1:{server.port}", "-H",
                                "Transfer-Encoding: chunked", "--data-binary", "abcdef",
                                f"http://127.0.0.1:{origin.port}/streamed")
    assert status == 200, run.stderr
    line, fields, got = origin.received[-1]
    assert line == "POST /streamed HTTP/1.0"
    assert "content-length" not in fields and "transfer-encoding" not in fields
    assert got == b"abcdef" and body.endswith(b"\r\n\r\nabcdef")


def test_forwarding_relays_errors_and_failures(tarvex, origin):
    server = tarvex(LOOPBACK_ALLOWED % origin.port)
    proxy = ["-x", f"http://127.0.0.1:{server.port}"]
    status, _, _, _ = curl(*proxy, f"http://127.0.0.1:{origin.port}/status/404")
    assert status == 404
    server.wait_count(("request", "backend_error", "404", "backend_error"))
    status, _, _, _ = curl(*proxy, f"http://127.0.0.1:{origin.port}/status/302")
    assert status == 302
    server.wait_count(("request", "proxied", "302", None))
    status, _, body, _ = curl(*proxy, f"http://127.0.0.1:{origin.port}/close")
    assert status == 502
    server.wait_count(("request", "backend_error", "502", "backend_error"))
    r = server.wait_record(lambda r: r["attributes"].get("error.type") == "send_request_failed")
    assert r["level"] == "ERROR"


def test_forwarding_refuses_bodies_under_other_transfer_codings(tarvex):
    # Only the chunked framing comes off a body; a coding before it (gzip here) stays on the
    # bytes, and a peer told no coding would take the gzip bytes for the content.
    import gzip

    packed = gzip.compress(b"hello world")
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(4)
    port = lsock.getsockname()[1]
    heads = []

    def serve():
        while True:
            try:
                conn, _ = lsock.accept()
            except OSError:
                return
            data = b""
            while b"\r\n\r\n" not in data and (chunk := conn.recv(4096)):
                data += chunk
            heads.append(data)
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
                         b"%x\r\n" % len(packed) + packed + b"\r\n0\r\n\r\n")
            conn.close()

    threading.Thread(target=serve, daemon=True).start()
    server = tarvex(LOOPBACK_ALLOWED % port)
    # A request body: refused before any connection.
    c = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    c.sendall(f"POST http://127.0.0.1:{port}/ HTTP/1.1\r\nHost: x\r\n"
              f"Transfer-Encoding: gzip, chunked\r\n\r\n".encode() +
              b"%x\r\n" % len(packed) + packed + b"\r\n0\r\n\r\n")
    assert c.recv(4096).startswith(b"HTTP/1.1 400")
    c.close()
    assert heads == []
    # A response body: a 502, not the gzip bytes passed off as the content.
    status, _, body, _ = curl("-x", f"http://127.0.0.1:{server.port}", f"http://127.0.0.1:{port}/")
    assert status == 502 and body == b""
    assert len(heads) == 1
    server.wait_record(lambda r: r["attributes"].get("error.type") == "send_request_failed")
    server.wait_count(("request", "backend_error", "502", "backend_error"))
    # The answer to HEAD carries no bytes to misread, and is relayed.
    status, _, _, _ = curl("-I", "-x", f"http://127.0.0.1:{server.port}",
                           f"http://127.0.0.1:{port}/")
    assert status == 200
    lsock.close()


def test_forwarding_to_refusing_destination_is_503(tarvex):
    dead = free_port()
    server = tarvex(LOOPBACK_ALLOWED % dead)
    status, _, _, _ = curl("-x", f"http://127.0.0.1:{server.port}", f"http://127.0.0.1:{dead}/")
    assert status == 503
    server.wait_count(("request", "backend_connect_error", "503", "backend_connect_error"))
    r = server.wait_record(lambda r: r["attributes"].get("error.type") == "backend_connect_error")
    assert r["attributes"]["upstream.address"] == f"127.0.0.1:{dead}"
    assert r["summary"] == "Forward proxy: upstream connect failed"


def test_forwarding_refusals(tarvex):
    server = tarvex('forward_proxy {\n allow_domains "*"\n}')
    proxy = ["-x", f"http://127.0.0.1:{server.port}"]
    status, _, _, _ = curl(*proxy, "http://127.0.0.1/")
    assert status == 403
    r = server.wait_record(lambda r: r["attributes"].get("error.type") == "dns_denied_ip")
    assert r["attributes"]["error.message"] == "host '127.0.0.1' resolved to denied IP 127.0.0.1"
    server.wait_count(("request", "acl_denied", "403", None))
    status, _, _, _ = curl(*proxy, "http://127.0.0.1:8080/")
    assert status == 403
    # An https URI sent in absolute form (not through CONNECT).
    c = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    c.sendall(b"GET https://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n")
    assert c.recv(4096).startswith(b"HTTP/1.1 400")
    c.close()
    r = server.wait_record(lambda r: r["attributes"].get("error.type") == "unsupported_scheme")
    assert r["attributes"]["url.scheme"] == "https"
    server.wait_count(("request", "unsupported_scheme", "400", None))
    # A port that is no port number is refused, not replaced by port 80.
    c = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    c.sendall(b"GET http://example.com:65616/ HTTP/1.1\r\nHost: example.com\r\n\r\n")
    assert c.recv(4096).startswith(b"HTTP/1.1 400")
    c.close()
    r = server.wait_record(lambda r: "invalid port" in r["attributes"].get("error.message", ""))
    assert r["attributes"]["error.type"] == "bad_request"
    server.wait_count(("request", "bad_request", "400", None))


def test_ordinary_requests_pass_and_config_errors_are_logged(tarvex, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("hello")
    server = tarvex('forward_proxy {\n allow_domains "*"\n}', f'root "{site}"')
    status, _, body, _ = curl(f"http://127.0.0.1:{server.port}/index.html")
    assert status == 200 and body == b"hello"
    assert server.records() == []


# ---- validation ------------------------------------------------------------------------------

INVALID, UNKNOWN, ADVICE = "Invalid configuration", "Unknown directive", "Best practice violation"
W1 = ('`allow_domains "*"` permits proxying to any public domain; restrict forward proxy access '
      'to the destinations your clients actually need')
W2 = ("Custom `deny_ips` overrides the built-in forward-proxy deny list; include loopback and "
      "cloud metadata ranges unless this proxy is isolated by stronger network controls")
BUILT_IN = ["0.0.0.0/8", "::/128", "127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12",
            "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10", "192.0.2.0/24",
            "198.51.100.0/24", "203.0.113.0/24", "fd00::/8", "169.254.169.254/32", "fe80::/10",
            "fc00::/7", "64:ff9b::/96", "2002::/16", "224.0.0.0/4", "240.0.0.0/4", "ff00::/8"]


def w2(*held):
    """W2 naming the built-in ranges that a list holding `held` leaves open."""
    missing = [r for r in BUILT_IN if r not in held]
    return W2 + "; the built-in ranges it leaves out: " + ", ".join(missing)


VALIDATION = [
    ("forward_proxy", []),
    ("forward_proxy true", []),
    ("forward_proxy false {\n allow_ports 1 65535\n}", []),
    ("forward_proxy true false",
     [(INVALID, "The `forward_proxy` directive may have at most one boolean argument")]),
    ('forward_proxy "yes"', [(INVALID, "Invalid `forward_proxy` — expected a boolean")]),
    ('forward_proxy {\n allow_domains "a" 5\n}',
     [(INVALID, "Invalid directive 'block': invalid type for 'allow_domains' subdirective at "
                "position 1")]),
    ('forward_proxy {\n allow_domains "{{env.HOME}}"\n}',
     [(INVALID, "Invalid directive 'block': invalid type for 'allow_domains' subdirective at "
                "position 0")]),
    ("forward_proxy {\n allow_domains\n connect_method\n}", []),
    ("forward_proxy {\n connect_method true false\n}",
     [(INVALID, "Invalid directive 'block': argument count or type mismatch in 'connect_method' "
                "subdirective (expected one of the valid signatures)")]),
    ('forward_proxy {\n connect_method "no"\n}',
     [(INVALID, "Invalid directive 'block': argument count or type mismatch in 'connect_method' "
                "subdirective (expected one of the valid signatures)")]),
    ('forward_proxy {\n allow_domains "*" "*"\n allow_domains "*"\n allow_domains "*.x"\n}',
     [(ADVICE, W1), (ADVICE, W1)]),
    ("forward_proxy {\n deny_ips\n}",
     [(INVALID, "The `deny_ips` directive requires at least one IP or CIDR")]),
    ("forward_proxy {\n deny_ips 5\n}",
     [(INVALID, "Invalid `deny_ips` — expected string IP/CIDR values")]),
    ("forward_proxy {\n deny_ips 10.0.0.0/33\n}",
     [(INVALID, "Invalid `deny_ips` — invalid IP or CIDR `10.0.0.0/33`")]),
    ("forward_proxy {\n deny_ips 10.0.0.1\n}", [(ADVICE, w2())]),
    # Adding a range to the loopback and metadata ones still opens the other built-in ranges.
    ('forward_proxy {\n deny_ips "127.0.0.0/8" "::1"\n deny_ips "169.254.0.0/16" 10.0.0.0/8\n}',
     [(ADVICE, w2("127.0.0.0/8", "::1/128", "169.254.0.0/16", "169.254.169.254/32",
                  "10.0.0.0/8"))]),
    ('forward_proxy {\n deny_ips "::ffff:127.0.0.1" "::1" "169.254.169.254"\n}',
     [(ADVICE, w2("::1/128", "169.254.169.254/32"))]),
    # Ranges held by wider ones count, spread over entries or not.
    ('forward_proxy {\n deny_ips "0.0.0.0/0"\n deny_ips "::/0" "192.0.2.7"\n}', []),
    ("forward_proxy {\n deny_ips " + " ".join(f'"{r}"' for r in BUILT_IN) + ' "198.18.0.0/15"\n}',
     []),
    ("forward_proxy {\n allow_ports\n}",
     [(INVALID, "The `allow_ports` directive requires at least one argument")]),
    ("forward_proxy {\n allow_ports 443.0\n}", [(INVALID, "Invalid `allow_ports` — expected a number")]),
    ("forward_proxy {\n allow_ports 0\n}",
     [(INVALID, "Invalid `allow_ports` — must be between 1 and 65535")]),
    ("forward_proxy {\n allow_ports 65536\n}",
     [(INVALID, "Invalid `allow_ports` — must be between 1 and 65535")]),
    ("forward_proxy {\n http_version 1.1\n}", [(INVALID, "Invalid `http_version` — expected a string")]),
    ("forward_proxy {\n http_version\n}", [(INVALID, "Invalid `http_version` — expected a string")]),
    ('forward_proxy {\n http_version "2.0"\n}',
     [(INVALID, "Invalid `http_version` — expected 1.0 or 1.1")]),
    ('forward_proxy {\n http_version "1.0" 5\n}', []),
    ("forward_proxy {\n bogus 1\n bogus 2\n}",
     [(UNKNOWN, "`bogus` is unused in the block"), (UNKNOWN, "`bogus` is unused in the block")]),
    ('forward_proxy {\n allow_domains "*"\n deny_ips\n bogus 1\n}',
     [(ADVICE, W1), (INVALID, "The `deny_ips` directive requires at least one IP or CIDR")]),
]


def diagnostics(tmp_path, text, command="doctor"):
    conf = tmp_path / "tarvex.conf"
    conf.write_text(text)
    out = subprocess.run([str(SERVER), command, "--json", "-c", str(conf)], capture_output=True)
    start = out.stdout.find(b"{")
    report = json.loads(out.stdout[start:out.stdout.rfind(b"}") + 1])
    return out.returncode, [(d["kind"], d["message"]) for d in report["diagnostics"]]


@pytest.mark.parametrize("body,expected", VALIDATION)
def test_validator_messages(tmp_path, body, expected):
    text = "localhost:28998 {\n" + body + "\n}\n"
    rc, found = diagnostics(tmp_path, text)
    assert found == expected
    invalid = [d for d in expected if d[0] == INVALID]
    assert rc == (1 if invalid else 0)
    # `validate` reports what `doctor` does but the advice, except on a deny list that leaves
    # built-in ranges reachable.
    rc, shown = diagnostics(tmp_path, text, "validate")
    assert shown == [d for d in expected
                     if d[0] != ADVICE or d[1].startswith("Custom `deny_ips`")]
    assert rc == (1 if invalid else 0)


def test_validator_runs_on_the_global_block(tmp_path):
    rc, found = diagnostics(tmp_path, '{\n forward_proxy "x"\n}\nlocalhost:28998 {\n}\n')
    assert (INVALID, "Invalid `forward_proxy` — expected a boolean") in found


def test_directive_docs():
    out = subprocess.run([str(SERVER), "directives"], capture_output=True, check=True).stdout
    docs = json.loads(out[out.find(b"{"):])
    top = next(d for d in docs["default"] if d["name"] == "forward_proxy")
    assert top["subblock_link"] == "http_forward_proxy"
    assert top["usage"] == "forward_proxy [bool] | forward_proxy { ... }"
    assert [d["name"] for d in docs["http_forward_proxy"]] == [
        "allow_domains", "connect_method", "deny_ips", "allow_ports", "http_version"]
    assert all(d["applicable_protocols"] == ["http"] for d in docs["http_forward_proxy"])


# ---- success paths under the built-in deny list ------------------------------------------------
# The built-in list denies loopback, so tarvex and the origins run in a network namespace whose
# lo also carries addresses the list lets through, with names from a hosts file of their own.

NAMESPACE_SCRIPT = r"""
import json, os, subprocess, sys, tempfile
sys.path.insert(0, sys.argv[1])
import test_forward_proxy as t

subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["ip", "addr", "add", "198.18.0.10/32", "dev", "lo"], check=True)
subprocess.run(["ip", "-6", "addr", "add", "2001:db8::10/128", "dev", "lo", "nodad"], check=True)
folder = tempfile.mkdtemp()
hosts = os.path.join(folder, "hosts")
with open(hosts, "w") as f:
    f.write("127.0.0.1 localhost\n198.18.0.10 origin.test\n2001:db8::10 origin6.test\n"
            "198.18.0.10 mixed.test\n10.0.0.5 mixed.test\n")
subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
# A black hole: a link nobody reads, and connection attempts that give up after one retry.
subprocess.run(["ip", "tuntap", "add", "mode", "tun", "dev", "hole0"], check=True)
subprocess.run(["ip", "link", "set", "hole0", "up"], check=True)
subprocess.run(["ip", "addr", "add", "198.19.0.1/24", "dev", "hole0"], check=True)
subprocess.run(["sysctl", "-qw", "net.ipv4.tcp_syn_retries=1"], check=True)
v4, v6 = t.EchoOrigin("198.18.0.10"), t.EchoOrigin("2001:db8::10")
cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", "/CN=origin.test", "-keyout", key, "-out", cert], check=True,
               capture_output=True)
tls_port = t.free_port()
tls = subprocess.Popen(["openssl", "s_server", "-accept", f"198.18.0.10:{tls_port}", "-cert", cert,
                        "-key", key, "-www", "-quiet"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
import time, socket
for _ in range(100):
    try:
        socket.create_connection(("198.18.0.10", tls_port), timeout=1).close()
        break
    except OSError:
        time.sleep(0.05)
server = t.Server(folder, 'forward_proxy {\n allow_domains "*"\n allow_ports %d %d %d\n}'
                  % (v4.port, v6.port, tls_port))
proxy = ["-x", f"http://127.0.0.1:{server.port}"]
out = {}
try:
    s, h, b, r = t.curl(*proxy, f"http://origin.test:{v4.port}/a?b=1")
    out["name"] = [s, b.decode("latin-1")]
    s, h, b, r = t.curl(*proxy, f"http://[2001:db8::10]:{v6.port}/six")
    out["v6"] = [s, b.decode("latin-1")]
    s, h, b, r = t.curl("-k", "-p", *proxy, f"https://origin.test:{tls_port}/")
    out["tls"] = [s, r.returncode, len(b)]
    s, h, b, r = t.curl(*proxy, f"http://mixed.test:{v4.port}/")
    out["mixed"] = [s]
    s, h, b, r = t.curl(*proxy, f"http://[::1]:{v4.port}/")
    out["v6_denied"] = [s]
    s, h, b, r = t.curl(*proxy, f"http://198.19.0.2:{v4.port}/")
    out["black_hole"] = [s]
    time.sleep(0.5)
    out["records"] = server.records()
    out["counts"] = [list(k) + [v] for k, v in server.counts().items()]
finally:
    t.stop_process(server.proc)
    tls.kill()
print("RESULT " + json.dumps(out))
"""


def test_success_paths_in_a_network_namespace(tmp_path):
    if subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True).returncode:
        pytest.skip("network namespaces are not available")
    script = tmp_path / "ns.py"
    script.write_text(NAMESPACE_SCRIPT)
    run = subprocess.run(["unshare", "--net", "--mount", "/usr/bin/python3", str(script),
                          str(Path(__file__).parent)], capture_output=True, timeout=120,
                         env=dict(os.environ, TARVEX_BUILD=str(BUILD)))
    line = next((l for l in run.stdout.decode().splitlines() if l.startswith("RESULT ")), None)
    assert line, run.stdout.decode() + run.stderr.decode()
    out = json.loads(line[len("RESULT "):])
    status, body = out["name"]
    assert status == 200 and body.startswith("GET /a?b=1 HTTP/1.1\r\n")
    assert "origin.test:" in body  # the Host field names the destination
    status, body = out["v6"]
    assert status == 200 and body.startswith("GET /six HTTP/1.1")
    assert out["tls"][0] == 200 and out["tls"][1] == 0 and out["tls"][2] > 0
    assert out["mixed"] == [403]
    assert out["v6_denied"] == [403]
    assert out["black_hole"] == [504]
    denied = [r for r in out["records"] if r["attributes"].get("dns.name") == "mixed.test"]
    assert denied and denied[0]["attributes"]["error.message"] == \
        "host 'mixed.test' resolved to denied IP 10.0.0.5"
    counts = {tuple(c[:4]): c[4] for c in out["counts"]}
    assert counts[("request", "proxied", "200", None)] == 2
    assert counts[("connect", "tunnel_established", "200", None)] == 1
    assert counts[("request", "acl_denied", "403", None)] == 2
    assert counts[("request", "backend_connect_error", "504", "backend_connect_error")] == 1


def open_tunnel(proxy_port, port):
    c = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    c.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += c.recv(1)
    assert head.startswith(b"HTTP/1.1 200")
    return c


def test_tunnels_survive_a_reload_and_end_alone_when_their_origin_dies(tarvex, tmp_path):
    # Two line-echo origins in processes of their own, so that one can be killed outright.
    script = tmp_path / "echo.py"
    script.write_text(
        "import socket, sys\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)\n"
        "print(s.getsockname()[1], flush=True)\n"
        "c, _ = s.accept()\n"
        "while True:\n"
        "    d = c.recv(4096)\n"
        "    if not d: break\n"
        "    c.sendall(d)\n")
    origins = [subprocess.Popen(["/usr/bin/python3", str(script)], stdout=subprocess.PIPE)
               for _ in range(2)]
    ports = [int(p.stdout.readline()) for p in origins]
    block = LOOPBACK_ALLOWED % " ".join(map(str, ports))
    server = tarvex(block)
    tunnels = [open_tunnel(server.port, p) for p in ports]
    for t in tunnels:
        t.sendall(b"one")
        assert t.recv(16) == b"one"
    server.write(block.replace('"*"', '"*" "x.test"'))
    server.proc.send_signal(1)  # SIGHUP: a new configuration generation
    time.sleep(1.0)
    for t in tunnels:
        t.sendall(b"two")
        assert t.recv(16) == b"two"
    origins[0].kill()
    origins[0].wait()
    # The dead origin's tunnel ends and closes its client connection; the other goes on.
    tunnels[0].settimeout(10)
    rest = b""
    while True:
        try:
            chunk = tunnels[0].recv(16)
        except ConnectionResetError:
            break
        if not chunk:
            break
        rest += chunk
    assert rest == b""
    tunnels[1].sendall(b"three")
    assert tunnels[1].recv(16) == b"three"
    for t in tunnels:
        t.close()
    origins[1].kill()
    origins[1].wait()


def test_http2_connect_tunnel(tarvex):
    import h2.config
    import h2.connection
    import h2.events

    # An origin that echoes until the end, then closes.
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    port = lsock.getsockname()[1]

    def serve():
        conn, _ = lsock.accept()
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            conn.sendall(chunk.upper())
        conn.close()

    threading.Thread(target=serve, daemon=True).start()
    server = tarvex(LOOPBACK_ALLOWED % port, "http {\n protocols h2c\n}")
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, validate_outbound_headers=False))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "CONNECT"), (":authority", f"127.0.0.1:{port}")])
    sock.sendall(conn.data_to_send())
    status, received, ended = None, b"", False

    def pump_until(done):
        nonlocal status, received, ended
        while not done():
            data = sock.recv(65535)
            if not data:
                break
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    status = dict(event.headers)[b":status"]
                    assert b"content-length" not in dict(event.headers)
                elif isinstance(event, h2.events.DataReceived):
                    received += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, 1)
                elif isinstance(event, h2.events.StreamEnded):
                    ended = True
            sock.sendall(conn.data_to_send())

    pump_until(lambda: status is not None)
    assert status == b"200"
    conn.send_data(1, b"hello")
    sock.sendall(conn.data_to_send())
    pump_until(lambda: received == b"HELLO")
    # Half-close: the end of the client's stream reaches the origin, whose close ends ours.
    conn.end_stream(1)
    sock.sendall(conn.data_to_send())
    pump_until(lambda: ended)
    assert received == b"HELLO" and ended
    sock.close()
    lsock.close()
    server.wait_count(("connect", "tunnel_established", "200", None))
    server.wait_count(("connect", "tunnel_closed", "200", None))
    # Nothing of the tunnel is left behind: the server stops at once.
    started = time.monotonic()
    stop_process(server.proc)
    assert server.proc.returncode == 0 and time.monotonic() - started < 3


def test_http2_tunnel_idle_limit_counts_both_directions(tarvex):
    # With the host's timeout of 1 s: an upload to a destination that stays silent for longer
    # keeps its tunnel, and a silent client whose destination has ended does not keep its
    # destination connection for ever.
    import h2.config
    import h2.connection
    import h2.events

    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(2)
    port = lsock.getsockname()[1]
    seen = {}

    def serve():
        # First tunnel: read for 2.5 s without a word, then answer with what came and close.
        conn, _ = lsock.accept()
        got = b""
        conn.settimeout(5)
        while len(got) < 8:
            chunk = conn.recv(100)
            if not chunk:
                break
            got += chunk
        conn.sendall(b"got:" + got)
        conn.close()
        # Second tunnel: say goodbye, end the sending side, and wait for the proxy's close.
        conn, _ = lsock.accept()
        conn.sendall(b"bye")
        conn.shutdown(socket.SHUT_WR)
        conn.settimeout(8)
        started = time.monotonic()
        try:
            seen["second"] = (conn.recv(100), time.monotonic() - started)
        except socket.timeout:
            seen["second"] = None
        conn.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    server = tarvex(LOOPBACK_ALLOWED % port, "http {\n protocols h2c\n timeout 1\n}")
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    conn = h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=True, validate_outbound_headers=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    events = {1: [], 3: []}

    def pump(timeout):
        sock.settimeout(timeout)
        try:
            data = sock.recv(65535)
        except socket.timeout:
            return
        assert data
        for event in conn.receive_data(data):
            stream = getattr(event, "stream_id", None)
            if isinstance(event, h2.events.DataReceived):
                events[stream].append(event.data)
                conn.acknowledge_received_data(event.flow_controlled_length, stream)
            elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                events[stream].append(type(event).__name__)
        sock.sendall(conn.data_to_send())

    conn.send_headers(1, [(":method", "CONNECT"), (":authority", f"127.0.0.1:{port}")])
    sock.sendall(conn.data_to_send())
    for piece in (b"a", b"b", b"c", b"d", b"e", b"f", b"g", b"h"):
        pump(0.3)
        conn.send_data(1, piece)
        sock.sendall(conn.data_to_send())
    deadline = time.monotonic() + 5
    while "StreamEnded" not in events[1] and "StreamReset" not in events[1]:
        assert time.monotonic() < deadline, events
        pump(0.5)
    assert b"".join(e for e in events[1] if isinstance(e, bytes)) == b"got:abcdefgh", events
    assert "StreamReset" not in events[1]

    conn.send_headers(3, [(":method", "CONNECT"), (":authority", f"127.0.0.1:{port}")])
    sock.sendall(conn.data_to_send())
    deadline = time.monotonic() + 9
    while thread.is_alive() and time.monotonic() < deadline:
        pump(0.3)
    assert b"bye" in events[3]
    assert seen.get("second") is not None and seen["second"][0] == b"", seen
    sock.close()
    lsock.close()


def test_http3_connect_tunnel(tarvex, tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "site.key", "-out",
                    "site.crt", "-days", "2", "-subj", "/CN=localhost"], cwd=tmp_path,
                   check=True, capture_output=True)
    # An origin that upper-cases what it reads and closes once the client's side has ended.
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    port = lsock.getsockname()[1]

    def serve():
        conn, _ = lsock.accept()
        while chunk := conn.recv(4096):
            conn.sendall(chunk.upper())
        conn.close()

    threading.Thread(target=serve, daemon=True).start()
    server = tarvex(LOOPBACK_ALLOWED % port,
                    f'tls "{tmp_path / "site.crt"}" "{tmp_path / "site.key"}"',
                    port=free_tcp_udp_port())

    def probe(authority, body):
        run = subprocess.run([str(PROBE), str(server.port), "localhost", "--body", body,
                              f":method: CONNECT\n:authority: {authority}"],
                             capture_output=True, text=True, timeout=30)
        assert run.returncode == 0, run.stderr
        return run.stdout.split()

    # The stream's DATA reaches the origin, the end of the stream ends the origin's input, and
    # the origin's close ends the stream.
    assert probe(f"127.0.0.1:{port}", "hello") == ["200", "-", b"HELLO".hex()]
    server.wait_count(("connect", "tunnel_established", "200", None))
    server.wait_count(("connect", "tunnel_closed", "200", None))
    # Refusals answer the stream as on the other protocols.
    assert probe("127.0.0.1:1", "x")[0] == "403"
    server.wait_count(("connect", "acl_denied", "403", None))
    started = time.monotonic()
    stop_process(server.proc)
    assert server.proc.returncode == 0 and time.monotonic() - started < 3
    lsock.close()
