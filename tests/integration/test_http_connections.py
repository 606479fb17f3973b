"""The HTTP connection layer with real clients: HTTP/1.x, HTTP/2 (TLS and prior knowledge),
PROXY headers, TLS host choice by server name, reloads and bad input."""

import os
import signal
import socket
import ssl
import struct
import subprocess
import time

import pytest

from support import free_port

BUILD = os.environ.get("TARVEX_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
FIXTURE = os.path.join(BUILD, "bin", "tarvex-http-fixture")


class Server:
    def __init__(self, *args, port=None, listen="127.0.0.1"):
        self.port = port or free_port()
        self.proc = subprocess.Popen(
            [FIXTURE, "--port", str(self.port), "--threads", "2", "--listen", listen, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The log lines of the start come first.
        seen = ""
        while not (line := self.proc.stdout.readline()).startswith("READY"):
            seen += line
            if not line:
                self.proc.wait(5)
                raise RuntimeError("fixture did not start: " + seen + self.proc.stderr.read())

    def reload(self):
        self.proc.send_signal(signal.SIGHUP)
        while (line := self.proc.stdout.readline()) and line.strip() != "RELOADED":
            pass
        assert line.strip() == "RELOADED"

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)


@pytest.fixture
def start():
    servers = []

    def make(*args, **kwargs):
        s = Server(*args, **kwargs)
        servers.append(s)
        return s

    yield make
    for s in servers:
        s.stop()


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)

    for name in ("example.test", "other.test"):
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "2", "-subj", f"/CN={name}",
            "-addext", f"subjectAltName=DNS:{name}")
    # A client authority and one client certificate it signed.
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=client-ca")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "client.key", "-out", "client.csr", "-subj", "/CN=client")
    run("x509", "-req", "-in", "client.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "client.crt", "-days", "2")
    return d


def tls_host(certs, name, ca=False, files=None):
    files = files or name
    host_arg = f"{name}={certs / (files + '.crt')},{certs / (files + '.key')}"
    if ca:
        host_arg += f",{certs / 'ca.crt'}"
    return ["--tls-host", host_arg]


def curl(*args, timeout=10):
    return subprocess.run(["curl", "-sS", "--max-time", str(timeout), *args],
                          capture_output=True, text=True)


def fields(text):
    if isinstance(text, bytes):
        text = text.decode(errors="replace")
    if "\r\n\r\n" in text:  # a whole response: the description is its body
        text = text.split("\r\n\r\n", 1)[1]
    out = {}
    for line in text.splitlines():
        if ": " in line:
            k, v = line.split(": ", 1)
            out.setdefault(k, v)
    return out


def raw_exchange(port, data, wait=2.0):
    """Sends `data`, then reads until the server closes or `wait` passes."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
        except (socket.timeout, ConnectionResetError):
            pass
        return b"".join(chunks)


def test_http1_versions_keep_alive_and_pipelining(start):
    server = start("--mode", "echo")
    url = f"http://127.0.0.1:{server.port}/a?b=c"
    for flag, version in (("--http1.0", "HTTP/1.0"), ("--http1.1", "HTTP/1.1")):
        r = curl(flag, url)
        assert r.returncode == 0, r.stderr
        f = fields(r.stdout)
        assert f["version"] == version
        assert f["target"] == "/a?b=c"
        assert f["encrypted"] == "0"
        # No host block applies: requests still run under the default time-out.
        assert f["timeout"] == "300"
    # Two requests in one curl run share the connection (the same client port answers).
    r = curl(url, url)
    clients = [l for l in r.stdout.splitlines() if l.startswith("client: ")]
    assert len(clients) == 2 and clients[0] == clients[1]
    # Pipelined requests are answered in order on one connection.
    reqs = b"".join(f"GET /{i} HTTP/1.1\r\nHost: a\r\n\r\n".encode() for i in range(3))
    reply = raw_exchange(server.port, reqs + b"GET /last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    targets = [l for l in reply.decode().splitlines() if l.startswith("target: ")]
    assert targets == ["target: /0", "target: /1", "target: /2", "target: /last"]
    # HTTP/1.0 keeps the connection only when asked to.
    reply = raw_exchange(server.port, b"GET / HTTP/1.0\r\n\r\n")
    assert b"connection: close" in reply.lower()
    reply = raw_exchange(server.port, b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", wait=1.0)
    assert b"connection: keep-alive" in reply.lower()


def test_bad_http1_input_ends_the_connection_cleanly(start):
    server = start("--mode", "echo")
    assert raw_exchange(server.port, b"NOT AN HTTP REQUEST\r\n\r\n").startswith(b"HTTP/1.1 400")
    big = b"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + b"a" * 100000 + b"\r\n\r\n"
    assert raw_exchange(server.port, big).startswith(b"HTTP/1.1 431")
    # A truncated head, then the client goes away; garbage bytes; an abrupt reset.
    raw_exchange(server.port, b"GET / HTTP/1.1\r\nHost: a\r\nX-Half", wait=0.3)
    raw_exchange(server.port, os.urandom(300), wait=0.3)
    s = socket.create_connection(("127.0.0.1", server.port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.sendall(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc")
    s.close()
    # A handler failure answers 500.
    r = curl("-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{server.port}/fail")
    assert r.stdout == "500"
    assert server.alive()
    assert fields(curl(f"http://127.0.0.1:{server.port}/").stdout)["method"] == "GET"


def fnv1a(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def test_request_bodies_and_expect_continue(start, tmp_path):
    server = start("--mode", "echo")
    # Larger than any buffer on the way: the body reaches the handler in chunks, intact.
    upload = tmp_path / "upload"
    data = os.urandom(3 * 1024 * 1024 + 17)
    upload.write_bytes(data)
    r = curl("--data-binary", f"@{upload}", "-H", "Expect: 100-continue",
             f"http://127.0.0.1:{server.port}/up")
    got = fields(r.stdout)
    assert got["body"] == str(len(data))
    assert got["body-fnv"] == fnv1a(data)
    r = curl("-H", "Transfer-Encoding: chunked", "--data-binary", "hello",
             f"http://127.0.0.1:{server.port}/up")
    assert fields(r.stdout)["body"] == "5"


def test_unread_request_bodies(start):
    # The hello handler never reads bodies.
    server = start()
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        # A small unread body is dropped and the next request on the connection is served.
        s.sendall(b"POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
                  b"GET /b HTTP/1.1\r\nHost: a\r\n\r\n")
        reply = b""
        while reply.count(b"Hello, world") < 2:
            chunk = s.recv(65536)
            assert chunk, reply
            reply += chunk
        assert reply.count(b"HTTP/1.1 200") == 2
        # A client that waits for 100 Continue is answered without being asked for the body,
        # and the connection then closes: its next bytes could be the body or a request.
        s.sendall(b"POST /c HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n"
                  b"Expect: 100-continue\r\n\r\n")
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        assert reply.startswith(b"HTTP/1.1 200")
        assert b"100 Continue" not in reply
        assert b"connection: close" in reply.lower()


def test_http1_expect_continue_with_the_body_sent_keeps_the_connection(start):
    # The hello handler never reads bodies. A client that asked for 100 Continue but sent its
    # body at once does not wait for the go-ahead: the body is dropped like any unread one and
    # the request behind it is served on the same connection.
    server = start()
    for body in (b"hello", b"x" * 200000):
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
            s.sendall(b"POST /a HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body) + body +
                      b"GET /b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            reply = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        assert reply.count(b"Hello, world") == 2, reply
        assert reply.count(b"HTTP/1.1 200") == 2, reply
        assert server.alive()


def test_h2c_prior_knowledge(start):
    server = start("--mode", "echo", "--protocols", "h2c")
    r = curl("--http2-prior-knowledge", f"http://127.0.0.1:{server.port}/x")
    assert r.returncode == 0, r.stderr
    assert fields(r.stdout)["version"] == "HTTP/2.0"
    r = subprocess.run(["nghttp", "-n", "-s", f"http://127.0.0.1:{server.port}/a",
                        f"http://127.0.0.1:{server.port}/b"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, r.stderr
    # An HTTP/1.1 request on a cleartext HTTP/2 port is not a connection preface.
    assert server.alive()


def test_plain_port_without_a_cleartext_protocol_refuses(start):
    server = start("--mode", "echo", "--protocols", "h2")
    assert raw_exchange(server.port, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n") == b""
    assert server.alive()


def test_tls_server_name_and_alpn(start, certs):
    server = start("--mode", "echo", *tls_host(certs, "example.test"), *tls_host(certs, "other.test"))
    base = ["--cacert", str(certs / "example.test.crt"),
            "--resolve", f"example.test:{server.port}:127.0.0.1"]
    r = curl(*base, "--http2", f"https://example.test:{server.port}/")
    assert r.returncode == 0, r.stderr
    f = fields(r.stdout)
    assert f["version"] == "HTTP/2.0" and f["encrypted"] == "1" and f["tls"] == "TLSv1.3"
    assert f["host"] == "example.test"
    r = curl(*base, "--http1.1", f"https://example.test:{server.port}/")
    assert fields(r.stdout)["version"] == "HTTP/1.1"
    # The server name picks the certificate; ALPN h2 is chosen when offered.
    for name in ("example.test", "other.test"):
        out = subprocess.run(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}", "-servername", name,
             "-alpn", "h2,http/1.1"], input="", capture_output=True, text=True, errors="replace", timeout=10).stdout
        assert f"CN = {name}" in out
        assert "ALPN protocol: h2" in out
    # No host takes an unknown name (and there is no default host): the handshake fails.
    out = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}", "-servername", "nobody.test"],
        input="", capture_output=True, text=True, errors="replace", timeout=10)
    assert "Cipher is (NONE)" in out.stdout or out.returncode != 0
    assert server.alive()
    # TLS garbage is refused without harm.
    raw_exchange(server.port, b"\x16\x03\x01\x00\x05hello" + os.urandom(100), wait=0.5)
    assert server.alive()


def test_tls_default_host_serves_clients_without_a_name(start, certs):
    server = start("--mode", "echo", *tls_host(certs, "_", files="example.test"))
    r = subprocess.run(["nghttp", "-n", "-s", f"https://127.0.0.1:{server.port}/"],
                       capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, r.stderr + r.stdout
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    with socket.create_connection(("127.0.0.1", server.port)) as raw:
        with ctx.wrap_socket(raw) as s:  # no server name for an address
            s.sendall(b"GET / HTTP/1.1\r\nHost: www.test\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(4096):
                data += chunk
    assert b"host: www.test" in data


def test_misdirected_request_to_a_host_that_asks_for_client_certificates(start, certs):
    server = start("--mode", "echo", *tls_host(certs, "example.test"),
                   *tls_host(certs, "other.test", ca=True))
    base = ["--cacert", str(certs / "example.test.crt"),
            "--resolve", f"example.test:{server.port}:127.0.0.1"]
    r = curl(*base, "-H", "Host: other.test", "-o", "/dev/null", "-w", "%{http_code}",
             f"https://example.test:{server.port}/")
    assert r.stdout == "421"
    # With its certificate, the client reaches that host directly.
    r = curl("--cacert", str(certs / "other.test.crt"), "--cert", str(certs / "client.crt"),
             "--key", str(certs / "client.key"), "--resolve", f"other.test:{server.port}:127.0.0.1",
             f"https://other.test:{server.port}/")
    assert fields(r.stdout)["client-cert"] == "1", r.stderr
    # Without one, its handshake fails.
    r = curl("--cacert", str(certs / "other.test.crt"),
             "--resolve", f"other.test:{server.port}:127.0.0.1", f"https://other.test:{server.port}/")
    assert r.returncode != 0


def test_proxy_protocol_headers(start):
    server = start("--mode", "echo", "--proxy")
    reply = raw_exchange(server.port, b"PROXY TCP4 203.0.113.7 198.51.100.2 4000 443\r\n"
                         b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    f = fields(reply)
    assert f["client"] == "203.0.113.7:4000" and f["server"] == "198.51.100.2:443"
    v2 = (b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x00\x0c" + bytes([192, 0, 2, 1, 198, 51, 100, 2])
          + struct.pack("!HH", 56324, 8443))
    f = fields(raw_exchange(server.port, v2 + b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"))
    assert f["client"] == "192.0.2.1:56324"
    r = curl("--haproxy-protocol", f"http://127.0.0.1:{server.port}/")
    assert fields(r.stdout)["client"].startswith("127.0.0.1:")
    # Malformed headers close the connection without an answer.
    for bad in (b"GET / HTTP/1.1\r\nHost: a\r\n\r\n", b"PROXY TCP4 1.2.3 4.5.6.7 1 2\r\n",
                b"PROXY " + b"x" * 200, b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x01\xf1"):
        assert raw_exchange(server.port, bad, wait=1.0) == b""
    assert server.alive()


@pytest.mark.parametrize("listen", ["127.0.0.1", "::"])
def test_connections_know_both_of_their_addresses(start, certs, listen):
    # A listener bound to one address and a wildcard one: each connection reports the peer's
    # address and port and its own, over plain HTTP and over TLS.
    server = start("--mode", "echo", listen=listen)
    tls = start("--mode", "echo", *tls_host(certs, "example.test"), listen=listen)
    ctx = ssl.create_default_context(cafile=str(certs / "example.test.crt"))
    for port, wrap in ((server.port, lambda s: s),
                       (tls.port, lambda s: ctx.wrap_socket(s, server_hostname="example.test"))):
        for _ in range(4):
            with wrap(socket.create_connection(("127.0.0.1", port), timeout=10)) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n\r\n")
                reply = b""
                while chunk := s.recv(65536):
                    reply += chunk
                f = fields(reply)
                # A dual-stack wildcard listener sees IPv4 peers as IPv4-mapped IPv6 addresses.
                unmapped = {k: f[k].removeprefix("::ffff:") for k in ("client", "server")}
                assert unmapped["client"] == f"127.0.0.1:{s.getsockname()[1]}", f
                assert unmapped["server"] == f"127.0.0.1:{port}", f


def test_silent_client_is_dropped_before_the_protocol_starts(start):
    server = start("--proxy")
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.settimeout(15)
        began = time.monotonic()
        assert s.recv(10) == b""
        assert 8 < time.monotonic() - began < 14


def test_reload_closes_old_connections_gracefully(start):
    server = start("--mode", "echo")
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as idle, \
            socket.create_connection(("127.0.0.1", server.port), timeout=10) as busy:
        idle.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        assert idle.recv(65536).startswith(b"HTTP/1.1 200")
        busy.sendall(b"GET /slow?ms=1500 HTTP/1.1\r\nHost: a\r\n\r\n")
        time.sleep(0.3)
        server.reload()
        # The idle keep-alive connection is closed; the busy one is answered, then closed.
        assert idle.recv(10) == b""
        reply = b""
        while chunk := busy.recv(65536):
            reply += chunk
        assert reply.startswith(b"HTTP/1.1 200") and b"connection: close" in reply.lower()
    # New connections are served under the new configuration.
    assert fields(curl(f"http://127.0.0.1:{server.port}/").stdout)["method"] == "GET"


def test_reload_closes_old_tls_connections_gracefully(start, certs):
    server = start("--mode", "echo", *tls_host(certs, "example.test"))
    ctx = ssl.create_default_context(cafile=str(certs / "example.test.crt"))
    ctx.set_alpn_protocols(["http/1.1"])

    def open_tls():
        return ctx.wrap_socket(socket.create_connection(("127.0.0.1", server.port), timeout=10),
                               server_hostname="example.test")

    # One connection per thread of the server and more: each thread's connections are asked.
    idle = [open_tls() for _ in range(4)]
    busy = [open_tls() for _ in range(4)]
    silent = socket.create_connection(("127.0.0.1", server.port), timeout=10)  # no hello yet
    try:
        for s in idle:
            s.sendall(b"GET / HTTP/1.1\r\nHost: example.test\r\n\r\n")
            assert s.recv(65536).startswith(b"HTTP/1.1 200")
        for s in busy:
            s.sendall(b"GET /slow?ms=1500 HTTP/1.1\r\nHost: example.test\r\n\r\n")
        time.sleep(0.3)
        server.reload()
        # The idle keep-alive connections are closed, the one still in its handshake too; the
        # busy ones are answered, then closed.
        for s in idle:
            assert s.recv(10) == b""
        assert silent.recv(10) == b""
        for s in busy:
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
            assert reply.startswith(b"HTTP/1.1 200") and b"connection: close" in reply.lower()
    finally:
        for s in idle + busy + [silent]:
            s.close()
    # New connections are served under the new configuration.
    r = curl("--cacert", str(certs / "example.test.crt"),
             "--resolve", f"example.test:{server.port}:127.0.0.1", f"https://example.test:{server.port}/")
    assert fields(r.stdout)["method"] == "GET"


def listening_sockets(port):
    """The listening sockets bound to a loopback port, from the kernel's socket table."""
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return sum(1 for row in rows if row[1] == f"0100007F:{port:04X}" and row[3] == "0A")


def test_threads_share_one_accept_queue(start):
    # Both threads accept from one socket: a socket per thread would have the kernel hash
    # every connection to a fixed thread, whether it is free or not.
    server = start("--mode", "echo")
    assert listening_sockets(server.port) == 1
    for _ in range(8):
        assert fields(curl(f"http://127.0.0.1:{server.port}/").stdout)["method"] == "GET"


def test_second_server_on_a_busy_port_fails(start):
    server = start()
    p = subprocess.run([FIXTURE, "--port", str(server.port), "--listen", "127.0.0.1"],
                       capture_output=True, text=True, timeout=10)
    assert p.returncode == 1
    assert f"Failed to start HTTP server on port {server.port}: Address already in use (os error 98)" in p.stderr


def test_early_hints(start):
    server = start("--early-hints")
    reply = raw_exchange(server.port, b"GET /hints HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 103 Early Hints\r\nlink: </style.css>; rel=preload; as=style\r\n\r\nHTTP/1.1 200")
    server2 = start()
    assert raw_exchange(server2.port, b"GET /hints HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").startswith(b"HTTP/1.1 200")


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return struct.pack("!I", len(payload))[1:] + bytes([kind, flags]) + struct.pack("!I", stream) + payload


def read_frames(sock, until, wait=5.0):
    """Frames (type, flags, stream, payload) until `until(frame)` holds or the peer closes."""
    sock.settimeout(wait)
    buf = b""
    frames = []
    while True:
        while len(buf) >= 9:
            length = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + length:
                break
            f = (buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF, buf[9:9 + length])
            buf = buf[9 + length:]
            frames.append(f)
            if until(f):
                return frames
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            return frames
        if not chunk:
            return frames
        buf += chunk


def goaway_code(frames):
    for kind, _, _, payload in frames:
        if kind == 7:
            return int.from_bytes(payload[4:8], "big")
    return None


def h2_exchange(port, frames_out):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(PREFACE + frame(4, 0, 0) + b"".join(frames_out))
        return read_frames(s, lambda f: f[0] == 7)


def headers_block(pairs):
    import hpack
    return hpack.Encoder().encode(pairs)


REQUEST = [(":method", "GET"), (":scheme", "http"), (":path", "/"), (":authority", "a")]


def test_http2_protocol_errors(start):
    server = start("--protocols", "h2c")
    # Settings advertise the limits.
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(PREFACE + frame(4, 0, 0))
        frames = read_frames(s, lambda f: f[0] == 4 and not f[1] & 1)
        settings = frames[-1][3]
        values = {int.from_bytes(settings[i:i + 2], "big"): int.from_bytes(settings[i + 2:i + 6], "big")
                  for i in range(0, len(settings), 6)}
        assert values[3] == 200 and values[4] == 1048576 and values[5] == 16384 and values[6] == 16384
    # Connection errors: GOAWAY with PROTOCOL_ERROR.
    assert goaway_code(h2_exchange(server.port, [frame(0, 1, 0, b"x")])) == 1   # DATA on stream 0
    assert goaway_code(h2_exchange(server.port, [frame(1, 5, 2, headers_block(REQUEST))])) == 1  # even id
    assert goaway_code(h2_exchange(server.port, [frame(4, 0, 0, b"\x00\x04\x80\x00\x00\x00")])) == 3  # window too big
    assert goaway_code(h2_exchange(server.port, [frame(8, 0, 0, b"\x00\x00\x00\x00")])) == 1  # zero increment
    assert goaway_code(h2_exchange(server.port, [frame(1, 4, 1, b"\xff\xff\xff\xff\xff\xff")])) == 9
    # A malformed request is refused on its stream only: RST_STREAM with PROTOCOL_ERROR.
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        bad = headers_block(REQUEST + [("Upper", "x")])
        s.sendall(PREFACE + frame(4, 0, 0) + frame(1, 5, 1, bad) + frame(1, 5, 3, headers_block(REQUEST)))
        frames = read_frames(s, lambda f: f[0] == 0 and f[2] == 3 and f[1] & 1)
        assert any(f[0] == 3 and f[2] == 1 and int.from_bytes(f[3], "big") == 1 for f in frames)
        assert any(f[0] == 1 and f[2] == 3 for f in frames)
    # Rapid resets end the connection instead of keeping the server busy.
    out = [frame(1, 5, 2 * i + 1, headers_block(REQUEST)) + frame(3, 0, 2 * i + 1, b"\x00\x00\x00\x08")
           for i in range(3000)]
    assert goaway_code(h2_exchange(server.port, out)) is not None
    # A bad client preface ends the connection.
    assert raw_exchange(server.port, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")[:9] != b"HTTP/1.1 "
    assert server.alive()


def test_http2_reload_sends_goaway_and_finishes_streams(start):
    server = start("--protocols", "h2c")
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        slow = [(":method", "GET"), (":scheme", "http"), (":path", "/slow?ms=1500"), (":authority", "a")]
        s.sendall(PREFACE + frame(4, 0, 0) + frame(1, 5, 1, headers_block(slow)))
        time.sleep(0.3)
        server.reload()
        frames = read_frames(s, lambda f: f[0] == 0 and f[2] == 1 and f[1] & 1)
        assert goaway_code(frames) == 0
        assert any(f[0] == 1 and f[2] == 1 for f in frames)
        assert frames[-1][0] == 0 and frames[-1][1] & 1


def test_requests_reach_request_handling(start, certs):
    # Request handling proper, on a port whose configuration has no stage: every request gets
    # the built-in answer, over each protocol.
    server = start("--mode", "pipeline")
    r = curl("-sS", "-o", "/dev/null", "-w", "%{http_code} %{http_version}", "-D", "-",
             f"http://127.0.0.1:{server.port}/nothing")
    assert r.returncode == 0, r.stderr
    status = r.stdout.strip().splitlines()[-1]
    assert status.split()[0] in ("200", "404"), r.stdout
    assert "server:" in r.stdout.lower()
    h2 = start("--mode", "pipeline", "--protocols", "h2c")
    r = curl("--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
             f"http://127.0.0.1:{h2.port}/nothing")
    assert r.stdout.split()[1] == "2", r.stdout
