"""Black-box tests of the reverse proxy: the server in front of real backends on loopback
(nginx over HTTP/1.1, h2c, TLS with ALPN, a Unix socket and a PROXY protocol listener; small
Python backends that misbehave on purpose), with curl and raw sockets as clients."""

import gzip
import http.client
import os
import re
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from peers import nginx
from support import free_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
SERVER = BUILD / "bin" / "tarvex"

ECHO = ('return 200 "uri=$request_uri xff=$http_x_forwarded_for fwd=$http_forwarded '
        'proto=$http_x_forwarded_proto real=$http_x_real_ip conn=$http_connection '
        'te=$http_te custom=$http_x_custom added=$http_x_added host=$host '
        'pa=$http_proxy_authorization secret=$http_x_secret\\n";')


class Server:
    def __init__(self, proc, port, log):
        self.proc, self.port, self.log = proc, port, log

    def output(self):
        return self.log.read_text(errors="replace")


def start_tarvex(tmp_path, body, extra_global="", host="localhost"):
    port = free_port()
    conf = tmp_path / f"tarvex-{port}.conf"
    conf.write_text(f"""
{{
    tcp {{
        listen 127.0.0.1
    }}
    {extra_global}
}}
{host}:{port} {{
{body}
}}
""")
    log = tmp_path / f"tarvex-{port}.log"
    proc = subprocess.Popen([str(SERVER), "run", "--config", str(conf)], stdout=open(log, "wb"),
                            stderr=subprocess.STDOUT)
    wait_for_port(port, proc)
    return Server(proc, port, log)


@pytest.fixture
def tarvex(tmp_path):
    servers = []

    def start(body, extra_global="", host="localhost"):
        s = start_tarvex(tmp_path, body, extra_global, host)
        servers.append(s)
        return s

    yield start
    for s in servers:
        stop_process(s.proc)


def curl(port, path="/", *args, check=True):
    cmd = ["curl", "-sS", "--max-time", "20", "-D", "-", "-o", "-",
           "--connect-to", "localhost::127.0.0.1:", *args, f"http://localhost:{port}{path}"]
    run = subprocess.run(cmd, capture_output=True)
    if check and run.returncode != 0:
        raise AssertionError(run.stderr.decode())
    head, _, body = run.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return status, headers, body, run.returncode


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", str(d / "key.pem"), "-out", str(d / "cert.pem")],
                   check=True, capture_output=True)
    # A client certificate for mutual TLS, signed by its own CA.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=client-ca", "-keyout", str(d / "ca.key"), "-out", str(d / "ca.pem")],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=client",
                    "-keyout", str(d / "client.key"), "-out", str(d / "client.csr")],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", str(d / "client.csr"), "-CA", str(d / "ca.pem"),
                    "-CAkey", str(d / "ca.key"), "-CAcreateserial", "-days", "2",
                    "-out", str(d / "client.pem")], check=True, capture_output=True)
    return d


@pytest.fixture(scope="module")
def backend(tmp_path_factory, certs):
    """One nginx: plain HTTP/1.1, h2c, TLS (h2 and http/1.1), mutual TLS, a Unix socket and a
    PROXY protocol listener."""
    d = tmp_path_factory.mktemp("nginx")
    ports = {k: free_port() for k in ("http", "h2c", "tls", "mtls", "proxy")}
    sock = d / "backend.sock"
    blocks = f"""
    server {{ listen 127.0.0.1:{ports['http']}; location / {{ {ECHO} }}
              location = /big {{ return 200 "{'b' * 4000}"; }} }}
    server {{ listen 127.0.0.1:{ports['h2c']} http2; location / {{ return 200 "h2c $server_protocol $request_uri\\n"; }}
              location /fields {{ return 200 "xff=$http_x_forwarded_for fwd=$http_forwarded real=$http_x_real_ip proto=$http_x_forwarded_proto tp=$http_traceparent ts=$http_tracestate\\n"; }} }}
    server {{ listen 127.0.0.1:{ports['tls']} ssl http2;
              ssl_certificate {certs / 'cert.pem'}; ssl_certificate_key {certs / 'key.pem'};
              location / {{ return 200 "tls $server_protocol sni=$ssl_server_name\\n"; }} }}
    server {{ listen 127.0.0.1:{ports['mtls']} ssl;
              ssl_certificate {certs / 'cert.pem'}; ssl_certificate_key {certs / 'key.pem'};
              ssl_client_certificate {certs / 'ca.pem'}; ssl_verify_client on;
              location / {{ return 200 "mtls $ssl_client_s_dn\\n"; }} }}
    server {{ listen unix:{sock}; location / {{ return 200 "unix $request_uri\\n"; }} }}
    server {{ listen 127.0.0.1:{ports['proxy']} proxy_protocol;
              location / {{ return 200 "proxied $proxy_protocol_addr $proxy_protocol_port\\n"; }} }}
"""
    peer = nginx(d, blocks, port=ports["http"])
    wait_for_port(ports["tls"], peer.proc)
    ports["unix"] = str(sock)
    yield ports
    peer.stop()


def test_target_forwarding_headers_and_reuse(tarvex, backend):
    s = tarvex(f"""
    proxy {{
        upstream "http://127.0.0.1:{backend['http']}/base/"
        request_header "X-Added" "yes"
        request_header "-X-Secret"
    }}
""")
    status, headers, body, _ = curl(s.port, "/items?a=1", "-H", "X-Forwarded-For: 10.0.0.1",
                                    "-H", "Connection: keep-alive, X-Custom", "-H", "X-Custom: 1",
                                    "-H", "Proxy-Authorization: Basic eA==", "-H", "TE: trailers",
                                    "-H", "X-Secret: s")
    assert status == 200
    text = body.decode()
    assert "uri=/base/items?a=1 " in text
    # Without a trusted peer the client's own report is replaced.
    assert "xff=127.0.0.1 " in text
    assert "fwd=for=127.0.0.1;proto=http;by=127.0.0.1 " in text
    assert "proto=http " in text and "real=127.0.0.1 " in text
    # Hop-by-hop fields, including the ones Connection names, stay behind.
    assert "custom= " in text and "pa= " in text and "te= " in text and "conn= " in text
    assert "added=yes " in text and "secret=\n" in text
    assert f"host=localhost" in text
    # Keep-alive: many requests over few upstream connections, all answered.
    for _ in range(20):
        assert curl(s.port, "/x")[0] == 200


TRACEPARENT = re.compile(r"00-([0-9a-f]{32})-([0-9a-f]{16})-0[01]")


def test_forwarding_and_trace_fields_follow_the_clients_lines(tarvex, backend):
    """The fields the relay makes come after the client's own lines, in the order it makes them
    (a name the client sent keeps its place), once each, on every attempt and over HTTP/2."""
    heads = []

    def reply(head, conn):
        heads.append(head.decode("latin-1").split("\r\n")[1:])
        if len(heads) == 1 and refuse_first[0]:
            return False  # closes without an answer: the request is sent again
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        return True

    refuse_first = [False]
    raw = RawBackend(reply)
    try:
        s = tarvex(f"""
    http {{
        trace {{
            trust_request
        }}
    }}
    location /fields {{
        proxy {{
            upstream "http://127.0.0.1:{backend['h2c']}"
            http2
        }}
    }}
    proxy {{
        upstream "http://127.0.0.1:{raw.port}"
        max_retries_per_upstream 1
    }}
""")
        trace_id = "0af7651916cd43dd8448eb211c80319c"
        made = ["x-forwarded-for: 127.0.0.1", "forwarded: for=127.0.0.1;proto=http;by=127.0.0.1",
                "x-real-ip: 127.0.0.1", "x-forwarded-proto: http"]
        cases = [
            # (the client's extra lines, the lines expected after curl's own, refuse first)
            ([], made, False),
            (["X-Real-IP: 10.9.9.9", "X-Forwarded-Proto: ftp", "X-After: 1",
              f"traceparent: 00-{trace_id}-b7ad6b7169203331-01", "tracestate: a=b", "baggage: k=v"],
             ["x-real-ip: 127.0.0.1", "x-forwarded-proto: http", "x-after: 1", made[0], made[1],
              "traceparent", "tracestate: a=b", "baggage: k=v"], False),
            (["X-After: 2"], ["x-after: 2"] + made, True),
        ]
        for extra, expected, refuse in cases:
            heads.clear()
            refuse_first[0] = refuse
            args = [a for line in extra for a in ("-H", line)]
            status, _, body, _ = curl(s.port, "/", *args)
            assert (status, body) == (200, b"ok"), extra
            assert len(heads) == (2 if refuse else 1), heads
            for head in heads:
                lines = [line.split(":", 1)[0].lower() + ":" + line.split(":", 1)[1]
                         for line in head if line]
                names = [line.split(":", 1)[0] for line in lines]
                assert names[:3] == ["host", "user-agent", "accept"], lines
                tail = lines[3:]
                trace = [line for line in tail if line.startswith("traceparent:")]
                assert len(trace) == 1, lines
                got = TRACEPARENT.fullmatch(trace[0].split(": ", 1)[1])
                assert got, trace
                if extra and extra[-1] == "baggage: k=v":
                    assert got.group(1) == trace_id
                # The trace line closes the made ones unless the trace has more.
                shown = ["traceparent" if line.startswith("traceparent:") else line for line in tail]
                if "traceparent" not in expected:
                    expected_tail = expected + ["traceparent"]
                else:
                    expected_tail = expected
                assert shown == expected_tail, lines
        # An HTTP/2 back end gets the same fields (the location hands on the path below it).
        text = curl(s.port, "/fields/fields", "-H", f"traceparent: 00-{trace_id}-b7ad6b7169203331-01",
                    "-H", "tracestate: x=y")[2].decode()
        assert text.startswith("xff=127.0.0.1 fwd=for=127.0.0.1;proto=http;by=127.0.0.1 "
                               "real=127.0.0.1 proto=http tp=00-" + trace_id + "-"), text
        assert text.endswith(" ts=x=y\n"), text
    finally:
        raw.close()


def test_settings_follow_each_request_and_each_load(tmp_path, backend):
    """Settings without interpolations may be kept between requests, but an interpolated value
    is read for every request, and a configuration load replaces what was kept."""
    import signal
    port = free_port()
    conf = tmp_path / "settings.conf"

    def write(added):
        conf.write_text(f"""{{
    tcp {{
        listen 127.0.0.1
    }}
}}
localhost:{port} {{
    proxy {{
        upstream "http://127.0.0.1:{backend['http']}"
        request_header "X-Added" "{added}"
        request_header "X-Custom" "{{{{request.header.x-who}}}}"
    }}
}}
""")

    write("one")
    proc = subprocess.Popen([str(SERVER), "run", "--config", str(conf)],
                            stdout=open(tmp_path / "settings.log", "wb"), stderr=subprocess.STDOUT)
    try:
        wait_for_port(port, proc)
        for who in ("a", "b", "a"):
            text = curl(port, "/", "-H", f"X-Who: {who}")[2].decode()
            assert f"custom={who} " in text and "added=one " in text
        write("two")
        proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 10
        while "added=two " not in curl(port, "/", "-H", "X-Who: c")[2].decode():
            assert time.time() < deadline, "the load did not replace the settings"
            time.sleep(0.1)
        assert "custom=d added=two " in curl(port, "/", "-H", "X-Who: d")[2].decode()
    finally:
        stop_process(proc)


def test_trusted_peer_appends(tarvex, backend):
    s = tarvex(f"""
    client_ip_from_header x-forwarded-for {{
        trusted_proxy 10.0.0.0/8
    }}
    proxy "http://127.0.0.1:{backend['http']}"
""")
    # The peer (127.0.0.1) is not trusted here: replace.
    text = curl(s.port, "/", "-H", "X-Forwarded-For: 203.0.113.5")[2].decode()
    assert "xff=127.0.0.1 " in text
    s2 = tarvex(f"""
    client_ip_from_header x-forwarded-for {{
        trusted_proxy 127.0.0.0/8
    }}
    proxy "http://127.0.0.1:{backend['http']}"
""")
    # The peer is trusted, so client_ip_from_header, which runs first, makes 203.0.113.5 the
    # client; that client is no trusted proxy, so the header is replaced by it.
    text = curl(s2.port, "/", "-H", "X-Forwarded-For: 203.0.113.5")[2].decode()
    assert "xff=203.0.113.5 " in text and "fwd=for=203.0.113.5;" in text
    # A client that is itself a trusted proxy has its header extended.
    s3 = tarvex(f"""
    client_ip_from_header x-forwarded-for {{
        trusted_proxy 127.0.0.0/8
        trusted_proxy 10.0.0.0/8
    }}
    proxy "http://127.0.0.1:{backend['http']}"
""")
    text = curl(s3.port, "/", "-H", "X-Forwarded-For: 10.2.2.2")[2].decode()
    assert "xff=10.2.2.2, 10.2.2.2 " in text


def test_tls_h2_h2c_unix_and_proxy_header(tarvex, backend, certs):
    s = tarvex(f"""
    location /tls {{
        proxy {{
            upstream "https://localhost:{backend['tls']}"
            ca "{certs / 'cert.pem'}"
        }}
    }}
    location /h2 {{
        proxy {{
            upstream "https://localhost:{backend['tls']}"
            ca "{certs / 'cert.pem'}"
            http2
        }}
    }}
    location /h2c {{
        proxy {{
            upstream "http://127.0.0.1:{backend['h2c']}"
            http2
        }}
    }}
    location /untrusted {{
        proxy "https://localhost:{backend['tls']}"
    }}
    location /mtls {{
        proxy {{
            upstream "https://127.0.0.1:{backend['mtls']}" {{
                key "{certs / 'client.key'}"
                cert "{certs / 'client.pem'}"
            }}
            ca "{certs / 'cert.pem'}"
        }}
    }}
    location /unix {{
        proxy {{
            upstream "http://localhost" {{
                unix "{backend['unix']}"
            }}
        }}
    }}
    location /pp {{
        proxy {{
            upstream "http://127.0.0.1:{backend['proxy']}"
            proxy_header v1
        }}
    }}
    location /pp2 {{
        proxy {{
            upstream "http://127.0.0.1:{backend['proxy']}"
            proxy_header v2
        }}
    }}
""")
    assert curl(s.port, "/tls")[2] == b"tls HTTP/1.1 sni=localhost\n"
    assert curl(s.port, "/h2")[2] == b"tls HTTP/2.0 sni=localhost\n"
    # A location hands on the path below its prefix.
    assert curl(s.port, "/h2c/x")[2] == b"h2c HTTP/2.0 /x\n"
    assert curl(s.port, "/untrusted")[0] == 502
    assert curl(s.port, "/mtls")[2] == b"mtls CN=client\n"
    assert curl(s.port, "/unix/a")[2] == b"unix /a\n"
    for path in ("/pp", "/pp2"):
        status, _, body, _ = curl(s.port, path)
        assert status == 200
        words = body.decode().split()
        assert words[:2] == ["proxied", "127.0.0.1"] and int(words[2]) > 0


def black_hole():
    """A listener whose accept queue is full: further connection attempts hang."""
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(0)
    fillers = []
    for _ in range(4):
        c = socket.socket()
        c.setblocking(False)
        try:
            c.connect(lst.getsockname())
        except BlockingIOError:
            pass
        fillers.append(c)
    time.sleep(0.2)
    return lst, fillers


def test_error_table(tarvex, tmp_path):
    closed = free_port()
    hole, fillers = black_hole()
    s = tarvex(f"""
    location /refused {{
        proxy "http://127.0.0.1:{closed}"
    }}
    location /nosocket {{
        proxy {{
            upstream "http://localhost" {{
                unix "{tmp_path / 'missing.sock'}"
            }}
        }}
    }}
    location /slow {{
        proxy {{
            upstream "http://127.0.0.1:{hole.getsockname()[1]}" {{
                connection_timeout "0.5s"
            }}
        }}
    }}
    location /badurl {{
        proxy "ftp://nowhere"
    }}
""")
    assert curl(s.port, "/refused")[0] == 502
    assert curl(s.port, "/nosocket")[0] == 503
    assert curl(s.port, "/slow")[0] == 504
    assert curl(s.port, "/badurl")[0] == 502
    out = s.output()
    hole.close()
    for c in fillers:
        c.close()


class RawBackend:
    """A TCP backend that answers every request with `reply(request_bytes, conn)`."""

    def __init__(self, reply, port=0):
        self.reply = reply
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.open = []
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            self.open.append(conn)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        data = b""
        with conn:
            while True:
                while b"\r\n\r\n" not in data:
                    more = conn.recv(65536)
                    if not more:
                        return
                    data += more
                head, _, data = data.partition(b"\r\n\r\n")
                if not self.reply(head, conn):
                    return

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for conn in self.open:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def test_truncated_body_reaches_client_and_connection_is_dropped(tarvex):
    def reply(head, conn):
        if b"/short" in head:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 400)
            return False
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        return True

    b = RawBackend(reply)
    s = tarvex(f'    proxy "http://127.0.0.1:{b.port}"')
    status, headers, body, rc = curl(s.port, "/short", check=False)
    assert status == 200 and body == b"x" * 400 and rc != 0
    assert curl(s.port, "/fine")[2] == b"ok"
    b.close()


def test_intercept_errors_drains_in_background(tarvex):
    def reply(head, conn):
        if b"/fail" in head:
            conn.sendall(b"HTTP/1.1 503 Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"5\r\nbusy!\r\n0\r\n\r\n")
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Secret: s\r\n"
                         b"Connection: X-Secret\r\n\r\nok")
        return True

    b = RawBackend(reply)
    s = tarvex(f"""
    proxy {{
        upstream "http://127.0.0.1:{b.port}"
        intercept_errors
    }}
""")
    # One client connection stays on one worker, whose pool is the one that matters here.
    client = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    client.request("GET", "/fail", headers={"Host": "localhost"})
    r = client.getresponse()
    assert r.status == 503 and b"busy!" not in r.read()
    time.sleep(0.3)
    client.request("GET", "/ok", headers={"Host": "localhost"})
    r = client.getresponse()
    assert r.status == 200 and r.read() == b"ok" and r.getheader("x-secret") is None
    # The drained connection was kept: both requests used one.
    assert b.connections == 1
    client.close()
    b.close()


def test_killed_backend_connection_is_not_reused(tarvex):
    def reply(head, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        return True

    b = RawBackend(reply)
    s = tarvex(f'    proxy "http://127.0.0.1:{b.port}"')
    assert curl(s.port, "/")[2] == b"ok"
    port = b.port
    b.close()
    time.sleep(0.2)
    # The pooled connection is dead: it is not used again, and the refused connect is a 502.
    assert curl(s.port, "/", check=False)[0] == 502
    # A backend on the same port again: the next request succeeds at once.
    b2 = RawBackend(reply, port)
    assert curl(s.port, "/")[2] == b"ok"
    b2.close()


def test_upgrade_bytes_right_after_101_and_half_close(tarvex):
    def reply(head, conn):
        assert b"upgrade: raw" in head.lower() and b"connection: upgrade" in head.lower()
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: raw\r\nConnection: Upgrade\r\n"
                     b"X-Kept: yes\r\n\r\nHELLO")
        data = b""
        while True:
            more = conn.recv(65536)
            if not more:
                break
            data += more
        # The client half-closed; this side can still send.
        conn.sendall(b"GOT:" + data)
        return False

    b = RawBackend(reply)
    s = tarvex(f'    proxy "http://127.0.0.1:{b.port}"')
    c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
    c.sendall(b"GET /chat HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: raw\r\n\r\n")
    data = b""
    while b"HELLO" not in data:
        more = c.recv(65536)
        assert more, data
        data += more
    head = data.split(b"\r\n\r\n")[0].lower()
    assert head.startswith(b"http/1.1 101") and b"upgrade: raw" in head and b"x-kept: yes" in head
    c.sendall(b"ping")
    c.shutdown(socket.SHUT_WR)
    rest = b""
    while True:
        more = c.recv(65536)
        if not more:
            break
        rest += more
    assert rest == b"GOT:ping"
    c.close()
    b.close()


def test_websocket_through_the_proxy(tarvex, tmp_path):
    script = tmp_path / "ws_echo.py"
    port = free_port()
    script.write_text(f"""
import asyncio, websockets
async def echo(ws, *args):
    async for message in ws:
        await ws.send("echo:" + message)
async def main():
    async with websockets.serve(echo, "127.0.0.1", {port}):
        await asyncio.Future()
asyncio.run(main())
""")
    peer = subprocess.Popen(["/usr/bin/python3", str(script)])
    try:
        wait_for_port(port, peer)
        s = tarvex(f'    proxy "http://127.0.0.1:{port}"')
        client = tmp_path / "ws_client.py"
        client.write_text(f"""
import asyncio, websockets
async def main():
    async with websockets.connect("ws://localhost:{s.port}/ws") as ws:
        for i in range(3):
            await ws.send("m%d" % i)
            print(await ws.recv())
asyncio.run(main())
""")
        out = subprocess.run(["/usr/bin/python3", str(client)], capture_output=True, timeout=20)
        assert out.stdout.decode().split() == ["echo:m0", "echo:m1", "echo:m2"], out.stderr.decode()
    finally:
        stop_process(peer)


def test_upgrade_over_http2_client_is_502(tarvex):
    def reply(head, conn):
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: raw\r\nConnection: Upgrade\r\n\r\n")
        return False

    b = RawBackend(reply)
    s = tarvex(f"""
    http {{
        protocols h2c
    }}
    proxy "http://127.0.0.1:{b.port}"
""", host="127.0.0.1")
    status = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                             "--http2-prior-knowledge", f"http://127.0.0.1:{s.port}/"],
                            capture_output=True).stdout
    status = int(status or 0)
    assert status == 502
    b.close()


def read_answer(c, data=b""):
    """One answer with a Content-Length body (or none) from socket `c`: (head, body, the
    bytes read past it)."""
    while b"\r\n\r\n" not in data:
        more = c.recv(65536)
        assert more, data
        data += more
    head, _, rest = data.partition(b"\r\n\r\n")
    length = next((int(l.split(b":", 1)[1]) for l in head.lower().split(b"\r\n")
                   if l.startswith(b"content-length:")), 0)
    while len(rest) < length:
        more = c.recv(65536)
        assert more, rest
        rest += more
    return head, rest[:length], rest[length:]


SWITCHES = {
    # The client asked for websocket; the answer names no protocol, or another one.
    "no upgrade field": (True, b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n"),
    "another protocol": (True, b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: raw\r\n"
                               b"Connection: Upgrade\r\n\r\n"),
    # The client asked for nothing, and nothing follows the 101.
    "not asked for": (False, b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             b"Connection: Upgrade\r\n\r\n"),
}


@pytest.mark.parametrize("case", SWITCHES)
def test_malformed_switches_from_the_backend_are_bad_gateway(tarvex, case):
    """A 101 is relayed only when it switches to a protocol the client asked for. Relayed
    without its Upgrade field, the client took the connection for switched while the server
    went on reading requests on it; one the client did not ask for was waited past as if an
    interim answer, until the upstream read limit. Either way the client gets 502 at once and
    its connection goes on as HTTP/1.1."""
    asked, switch = SWITCHES[case]

    def reply(head, conn):
        if b" /after " in head:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nafter")
        else:
            conn.sendall(switch)
        return True

    b = RawBackend(reply)
    s = tarvex(f'    proxy "http://127.0.0.1:{b.port}"')
    upgrade = b"Connection: Upgrade\r\nUpgrade: websocket\r\n" if asked else b""
    with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
        c.sendall(b"GET /chat HTTP/1.1\r\nHost: localhost\r\n" + upgrade + b"\r\n")
        head, _, rest = read_answer(c)
        assert head.startswith(b"HTTP/1.1 502 "), head
        assert rest == b""
        c.sendall(b"GET /after HTTP/1.1\r\nHost: localhost\r\n\r\n")
        head, body, rest = read_answer(c, rest)
        assert head.startswith(b"HTTP/1.1 200 ") and body == b"after" and rest == b"", head
    b.close()


BODIES_NOT_ALLOWED = {
    "HEAD": (b"HEAD", b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"),
    "204": (b"GET", b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"),
    "304": (b"GET", b"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n"),
}


@pytest.mark.parametrize("case", BODIES_NOT_ALLOWED)
def test_malformed_bodies_after_answers_that_have_none_are_not_the_next_answer(tarvex, case):
    """A backend that announces a body where the answer has none (HEAD, 204, 304) may send it
    anyway, a little after the head. The connection is not used again: the next request sent
    on it would get those bytes, here shaped as an answer, as its own."""
    method, answer = BODIES_NOT_ALLOWED[case]

    def reply(head, conn):
        if b" /after " in head:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nafter")
            return True
        conn.sendall(answer)
        time.sleep(0.5)
        try:
            conn.sendall(b"HTTP/1.1 299 Glued\r\nContent-Length: 0\r\n\r\n")
        except OSError:
            return False
        return True

    b = RawBackend(reply)
    s = tarvex(f'    proxy "http://127.0.0.1:{b.port}"')
    with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
        c.sendall(method + b" /first HTTP/1.1\r\nHost: localhost\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            more = c.recv(65536)
            assert more, data
            data += more
        head, _, rest = data.partition(b"\r\n\r\n")
        assert rest == b"", data
        # Sent while the backend still holds back the bytes it should not send.
        c.sendall(b"GET /after HTTP/1.1\r\nHost: localhost\r\n\r\n")
        head, body, rest = read_answer(c)
        assert head.startswith(b"HTTP/1.1 200 ") and body == b"after", head
    b.close()


def test_a_2xx_to_connect_ends_both_connections_after_the_answer(tarvex):
    """A client told 2xx to its CONNECT takes the connection for a tunnel, and so does a backend
    that gave it: the proxy opens no tunnel for CONNECT, so neither connection may carry
    another request. The client's pipelined request was read as HTTP on a connection it had
    switched, and the backend's connection went back to the pool for other requests."""
    def reply(head, conn):
        if head.startswith(b"CONNECT "):
            conn.sendall(b"HTTP/1.1 200 Connection established\r\nContent-Length: 0\r\n\r\n")
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nafter")
        return True

    b = RawBackend(reply)
    s = tarvex(f'    proxy "http://127.0.0.1:{b.port}"')
    with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
        c.sendall(f"CONNECT localhost:{s.port} HTTP/1.1\r\nHost: localhost:{s.port}\r\n\r\n"
                  "GET /after HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        data = b""
        while True:
            more = c.recv(65536)
            if not more:
                break
            data += more
    assert data.startswith(b"HTTP/1.1 200 ") and data.count(b"HTTP/1.1 ") == 1, data
    assert curl(s.port, "/after")[2] == b"after"
    assert b.connections == 2
    b.close()


GRPC_SERVER = """
import sys, time, grpc
from concurrent import futures

def unary(request, context):
    return b"hello " + request

def stream(request, context):
    for i in range(int(request)):
        yield b"item %d" % i

def failing(request, context):
    context.set_trailing_metadata((("x-detail", "why"),))
    context.abort(grpc.StatusCode.PERMISSION_DENIED, "not yours")

def chat(requests, context):
    for r in requests:
        yield b"re:" + r

handlers = grpc.method_handlers_generic_handler("t.T", {
    "Unary": grpc.unary_unary_rpc_method_handler(unary),
    "Stream": grpc.unary_stream_rpc_method_handler(stream),
    "Fail": grpc.unary_unary_rpc_method_handler(failing),
    "Chat": grpc.stream_stream_rpc_method_handler(chat),
})
server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
server.add_generic_rpc_handlers((handlers,))
server.add_insecure_port("127.0.0.1:%s" % sys.argv[1])
server.start()
server.wait_for_termination()
"""

GRPC_CLIENT = """
import sys, grpc
channel = grpc.insecure_channel("127.0.0.1:%s" % sys.argv[1])
print(channel.unary_unary("/t.T/Unary")(b"grpc", timeout=10).decode())
print(",".join(x.decode() for x in channel.unary_stream("/t.T/Stream")(b"3", timeout=10)))
try:
    channel.unary_unary("/t.T/Fail")(b"", timeout=10)
except grpc.RpcError as e:
    print(e.code().name, e.details(), dict(e.trailing_metadata()).get("x-detail"))
print(",".join(x.decode() for x in channel.stream_stream("/t.T/Chat")(iter([b"a", b"b"]), timeout=10)))
"""


def test_grpc_over_an_http2_upstream(tarvex, tmp_path):
    (tmp_path / "grpc_server.py").write_text(GRPC_SERVER)
    (tmp_path / "grpc_client.py").write_text(GRPC_CLIENT)
    port = free_port()
    peer = subprocess.Popen(["/usr/bin/python3", str(tmp_path / "grpc_server.py"), str(port)])
    try:
        wait_for_port(port, peer)
        s = tarvex(f"""
    http {{
        protocols h2c
    }}
    proxy {{
        upstream "http://127.0.0.1:{port}"
        http2_only
    }}
""", host="127.0.0.1")
        out = subprocess.run(["/usr/bin/python3", str(tmp_path / "grpc_client.py"), str(s.port)],
                             capture_output=True, timeout=60)
        assert out.stdout.decode().splitlines() == [
            "hello grpc", "item 0,item 1,item 2", "PERMISSION_DENIED not yours why", "re:a,re:b"
        ], out.stderr.decode()
    finally:
        stop_process(peer)


def test_trailers_reach_an_http1_client_in_the_last_chunk(tarvex, tmp_path):
    (tmp_path / "grpc_server.py").write_text(GRPC_SERVER)
    port = free_port()
    peer = subprocess.Popen(["/usr/bin/python3", str(tmp_path / "grpc_server.py"), str(port)])
    try:
        wait_for_port(port, peer)
        s = tarvex(f"""
    proxy {{
        upstream "http://127.0.0.1:{port}"
        http2_only
    }}
""")
        message = b"h1"
        frame = b"\x00" + len(message).to_bytes(4, "big") + message
        c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
        c.sendall(b"POST /t.T/Unary HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/grpc\r\n"
                  b"TE: trailers\r\nContent-Length: %d\r\n\r\n" % len(frame) + frame)
        data = b""
        while not data.endswith(b"\r\n\r\n") or b"grpc-status" not in data:
            more = c.recv(65536)
            if not more:
                break
            data += more
        c.close()
        head, _, body = data.partition(b"\r\n\r\n")
        assert b"transfer-encoding: chunked" in head.lower()
        assert b"hello h1" in body
        assert b"\r\n0\r\ngrpc-status: 0\r\n" in body
    finally:
        stop_process(peer)


@pytest.mark.parametrize("answer", [
    b"HTTP/1.1 001 Odd\r\nContent-Length: 0\r\n\r\n",
    b"HTTP/1.1 700 Odd\r\nContent-Length: 0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 500000 + b"\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
    b"nonsense\r\n\r\n",
    b"",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nbad trailer\r\n\r\n",
    # Only the chunked framing comes off: the gzip bytes would pass for the content itself.
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + b"%x\r\n" %
    len(gzip.compress(b"hello")) + gzip.compress(b"hello") + b"\r\n0\r\n\r\n",
], ids=["status_1", "status_700", "huge_head", "two_lengths", "nonsense", "nothing",
        "body_with_bad_chunk", "body_with_bad_trailer", "body_under_gzip_coding"])
def test_malformed_upstream_heads_are_bad_gateway(tarvex, answer):
    """A head the proxy cannot read, or a body whose bytes that came with it are already
    malformed, is the back end's fault: the client gets 502 rather than a close with nothing."""
    def reply(head, conn):
        conn.sendall(answer)
        return False

    b = RawBackend(reply)
    s = tarvex(f'    proxy "http://127.0.0.1:{b.port}"')
    status = curl(s.port, "/", check=False)[0]
    assert status == 502, status
    b.close()


def test_concurrent_requests_share_a_bounded_set_of_upstream_connections(tarvex, tmp_path):
    """1,000 requests at once through 4 workers under proxy_concurrent_conns 64: all answered,
    over at most 64 upstream connections."""
    script = tmp_path / "counting_backend.py"
    port = free_port()
    script.write_text(f"""
import asyncio
accepted = 0
async def handle(reader, writer):
    global accepted
    accepted += 1
    try:
        while True:
            head = await reader.readuntil(b"\\r\\n\\r\\n")
            if head.startswith(b"GET /count"):
                body = str(accepted).encode()
            else:
                await asyncio.sleep(0.01)
                body = b"ok"
            writer.write(b"HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\n\\r\\n" % len(body) + body)
            await writer.drain()
    except Exception:
        writer.close()
async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", {port}, backlog=2048)
    async with server:
        await server.serve_forever()
asyncio.run(main())
""")
    peer = subprocess.Popen(["/usr/bin/python3", str(script)])
    try:
        wait_for_port(port, peer)
        s = tarvex(f'    proxy "http://127.0.0.1:{port}"',
                   extra_global="proxy_concurrent_conns 64\n    runtime {\n        cpu_affinity 0 1 2 3\n    }")
        client = tmp_path / "many.py"
        client.write_text(f"""
import asyncio
async def one():
    r, w = await asyncio.open_connection("127.0.0.1", {s.port})
    w.write(b"GET /x HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n")
    data = await r.read()
    w.close()
    return data.endswith(b"ok") and data.startswith(b"HTTP/1.1 200")
async def main():
    results = await asyncio.gather(*[one() for _ in range(1000)])
    print(sum(results))
asyncio.run(main())
""")
        out = subprocess.run(["/usr/bin/python3", str(client)], capture_output=True, timeout=120)
        assert out.stdout.decode().strip() == "1000", out.stderr.decode()[-2000:]
        # The backend's own count of the connections it accepted (this request may open one more).
        count = int(curl(s.port, "/count")[2])
        assert count <= 65, count
    finally:
        stop_process(peer)


def test_http2_upstream_bodies_give_the_connection_window_back(tarvex, tmp_path):
    """Every byte of an HTTP/2 upstream's answer counts against the connection's window until
    the proxy reports it read, including bytes that came with the end of the stream before the
    body was relayed and bytes of a body whose client went away. Those went unreported: past
    the 5 MB window in all, the upstream sent nothing more on the pooled connection and every
    later request on it hung. The upstream is a second server speaking h2c."""
    www = tmp_path / "www"
    www.mkdir()
    (www / "64k").write_bytes(b"x" * 65536)
    (www / "1m").write_bytes(b"y" * (1 << 20))
    upstream = tarvex(f"""
    http {{
        protocols h2c
    }}
    root "{www}"
""", host="127.0.0.1")
    # One worker: every client connection below uses its one pooled upstream connection.
    s = tarvex(f"""
    proxy {{
        upstream "http://127.0.0.1:{upstream.port}"
        http2
    }}
""", extra_global="runtime {\n        cpu_affinity 0\n    }")
    client = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    for _ in range(100):  # 6.4 MB
        client.request("GET", "/64k", headers={"Host": "localhost"})
        r = client.getresponse()
        assert r.status == 200 and r.read() == b"x" * 65536
    client.close()
    # Clients that take the head and a little of a 1 MB body, then go away.
    for _ in range(12):
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
            c.sendall(b"GET /1m HTTP/1.1\r\nHost: localhost\r\n\r\n")
            assert c.recv(65536).startswith(b"HTTP/1.1 200")
    status, _, body, _ = curl(s.port, "/64k")
    assert status == 200 and len(body) == 65536


def test_idle_upstream_bodies_and_tunnels_end_after_the_host_timeout(tarvex):
    def reply(head, conn):
        if b"/stall" in head:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")
        else:
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: raw\r\nConnection: Upgrade\r\n\r\n")
        time.sleep(10)  # silent, and the connection stays open
        return False

    b = RawBackend(reply)
    s = tarvex(f"""
    http {{
        timeout 1
    }}
    proxy "http://127.0.0.1:{b.port}"
""")
    started = time.monotonic()
    status, _, body, rc = curl(s.port, "/stall", check=False)
    assert status == 200 and body == b"abc" and rc != 0
    assert time.monotonic() - started < 8
    c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
    c.sendall(b"GET /t HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: raw\r\n\r\n")
    data = c.recv(65536)
    assert data.startswith(b"HTTP/1.1 101")
    started = time.monotonic()
    assert c.recv(65536) == b""  # closed by the proxy once idle
    assert time.monotonic() - started < 8
    c.close()
    b.close()


def pattern(n):
    return (bytes(range(251)) * (n // 251 + 1))[:n]


def chunked(body, size):
    out = b"".join(b"%x\r\n" % len(body[i:i + size]) + body[i:i + size] + b"\r\n"
                   for i in range(0, len(body), size))
    return out + b"0\r\n\r\n"


def send_in_pieces(conn, data, piece):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for i in range(0, len(data), piece):
        conn.sendall(data[i:i + piece])
        time.sleep(0.001)


# (head framing, body length, how the answer is written: bytes per piece, or None for one write)
ANSWERS = {
    "length_in_small_pieces": ("length", 6000, 97),
    "chunked_in_small_pieces": ("chunked", 6000, 13),
    "head_in_small_pieces": ("length", 300, 5),
    "length_larger_than_a_read": ("length", 1_500_000, None),
    "chunked_larger_than_a_read": ("chunked", 1_500_000, None),
}


@pytest.mark.parametrize("name", list(ANSWERS))
def test_answers_in_pieces_and_larger_than_a_read_are_relayed_whole(tarvex, name):
    """Whatever way the answer reaches the proxy, the client gets the bytes the backend sent,
    and the upstream connection serves the next request."""
    framing, length, piece = ANSWERS[name]
    body = pattern(length)
    if framing == "length":
        answer = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % length + body
    else:
        # Small chunks when written in pieces (framing lines are cut too), large ones otherwise.
        answer = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  chunked(body, 1000 if piece else 70000))

    def reply(head, conn):
        if piece:
            send_in_pieces(conn, answer, piece)
        else:
            conn.sendall(answer)
        return True

    b = RawBackend(reply)
    s = tarvex(f'    proxy "http://127.0.0.1:{b.port}"')
    client = http.client.HTTPConnection("127.0.0.1", s.port, timeout=20)
    for _ in range(3):
        client.request("GET", "/", headers={"Host": "localhost"})
        r = client.getresponse()
        got = r.read()
        assert r.status == 200 and len(got) == length and got == body
    client.close()
    assert b.connections == 1
    b.close()


def test_backend_closing_after_an_answer_read_in_pieces_is_noticed(tarvex):
    """A pooled connection whose answer came in pieces, closed by the backend while idle, is not
    used again: the next request goes over a new connection."""
    body = pattern(5000)
    answer = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body

    def reply(head, conn):
        send_in_pieces(conn, answer, 400)
        return b"/last" not in head

    b = RawBackend(reply)
    s = tarvex(f'    proxy "http://127.0.0.1:{b.port}"')
    client = http.client.HTTPConnection("127.0.0.1", s.port, timeout=20)
    for path in ("/first", "/last", "/after"):
        client.request("GET", path, headers={"Host": "localhost"})
        r = client.getresponse()
        assert r.status == 200 and r.read() == body, path
        time.sleep(0.2)  # the backend's close of /last has arrived
    client.close()
    assert b.connections == 2
    b.close()
