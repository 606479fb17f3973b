"""Black-box tests of request handling over HTTP/1.1 and HTTP/2: the head checks, the built-in
error pages, early rejection of unreadable heads, the trailing-slash redirect and OPTIONS *."""

import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

from support import free_ports, wait_for_port as wait_listening

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    base = tmp_path_factory.mktemp("site")
    site = base / "site"
    (site / "docs").mkdir(parents=True)
    (site / "docs" / "index.html").write_text("docs")
    (site / "index.html").write_text("root")
    port, h2_port = free_ports(2)
    conf = base / "tarvex.conf"
    # Cleartext HTTP/2 (prior knowledge) and HTTP/1.1 cannot share a plain port.
    conf.write_text(
        f"""127.0.0.1:{port} {{
    root "{site}"
}}
127.0.0.1:{h2_port} {{
    root "{site}"
    http {{
        protocols h2c
    }}
}}
""")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, cwd=base)
    try:
        wait_listening(port, proc)
        wait_listening(h2_port, proc)
        yield {"h1": port, "h2": h2_port}
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()


def raw(port, data, timeout=5):
    """Sends bytes and reads until the server closes or goes quiet."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
                if b"\r\n\r\n" in b"".join(chunks) and _complete(b"".join(chunks)):
                    break
        except socket.timeout:
            pass
    return b"".join(chunks)


def _complete(response):
    head, _, body = response.partition(b"\r\n\r\n")
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value.strip())
    return False


def parse(response):
    head, _, body = response.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return status, headers, body


def get(port, target, method="GET", extra=""):
    request = f"{method} {target} HTTP/1.1\r\nHost: localhost\r\n{extra}Connection: close\r\n\r\n"
    return parse(raw(port, request.encode("latin-1")))


@pytest.mark.parametrize(
    "target,status,text",
    [
        ("/missing", 404, b"The requested resource wasn&#x27;t found."),
        ("/a/../../b", 400, b"The request was invalid."),
        ("/x/..%2Fadmin", 400, b"The request was invalid."),
        ("/a%5cb", 400, b"The request was invalid."),
        ("/%2541", 400, b"The request was invalid."),
    ],
)
def test_error_pages_over_http1(server, target, status, text):
    got, headers, body = get(server["h1"], target)
    assert got == status
    assert headers["server"] == ["Tarvex"]
    assert headers["content-type"] == ["text/html"]
    assert body.startswith(b"<!doctype html>\n<html lang=\"en\">\n")
    assert f'<span class="error-code">{status}</span>'.encode() in body
    assert text in body


def test_directory_without_slash_redirects(server):
    status, headers, _ = get(server["h1"], "/docs?x=1")
    assert status == 301
    assert headers["location"] == ["/docs/?x=1"]


def test_options_asterisk(server):
    status, headers, body = get(server["h1"], "*", method="OPTIONS")
    assert status == 200
    assert headers["allow"] == ["GET, HEAD, POST, OPTIONS"]
    assert headers["content-length"] == ["0"]
    assert body == b""


def test_two_host_headers_are_refused(server):
    status, _, body = get(server["h1"], "/", extra="Host: other\r\n")
    assert status == 400


def test_malformed_head_is_rejected_early(server):
    status, headers, body = parse(raw(server["h1"], b"GET / HTTP/1.1\r\nBad Header Line\r\n\r\n"))
    assert status == 400
    assert headers["server"] == ["Tarvex"]
    assert b"The request was invalid." in body


@pytest.mark.parametrize("one_segment", [False, True])
def test_client_closing_mid_head_gets_nothing(server, one_segment):
    with socket.create_connection(("127.0.0.1", server["h1"]), timeout=5) as s:
        if one_segment:
            # Part of a head and the end of the stream reach the server together.
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        s.sendall(b"GET / HTTP/1.1\r\nHost: loc")
        s.shutdown(socket.SHUT_WR)
        assert s.recv(65536) == b""


def test_slow_head_is_answered_408_and_a_silent_connection_just_closes(server):
    # The head read time-out is a fixed 30 s; both connections wait it out together.
    started = time.time()
    slow = socket.create_connection(("127.0.0.1", server["h1"]), timeout=45)
    silent = socket.create_connection(("127.0.0.1", server["h1"]), timeout=45)
    try:
        slow.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ")
        chunks = []
        while True:
            chunk = slow.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
        status, headers, body = parse(b"".join(chunks))
        assert status == 408
        assert headers["server"] == ["Tarvex"]
        assert b'<span class="error-code">408</span>' in body
        assert 25 < time.time() - started < 45
        assert silent.recv(65536) == b""
    finally:
        slow.close()
        silent.close()


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
def test_error_page_over_http2(server):
    result = subprocess.run(
        ["curl", "-s", "--http2-prior-knowledge", "-D", "-", f"http://127.0.0.1:{server['h2']}/missing"],
        capture_output=True, timeout=30)
    out = result.stdout
    assert out.startswith(b"HTTP/2 404")
    assert b"server: Tarvex" in out
    assert b'<span class="error-code">404</span>' in out


@pytest.mark.skipif(shutil.which("nghttp") is None, reason="nghttp is not installed")
def test_redirect_over_http2(server):
    result = subprocess.run(["nghttp", "-v", f"http://127.0.0.1:{server['h2']}/docs"],
                            capture_output=True, timeout=30)
    out = result.stdout.decode(errors="replace")
    assert ":status: 301" in out
    assert "location: http://127.0.0.1:" in out and "/docs/\n" in out  # the target keeps its authority


def h2_status(port, authority, path="/"):
    """The :status an HTTP/2 request with this :authority gets, or the stream's reset code."""
    import h2.config
    import h2.connection
    import h2.events

    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                                 validate_outbound_headers=False))
    conn.initiate_connection()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":path", path),
                                (":authority", authority)], end_stream=True)
        s.sendall(conn.data_to_send())
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            data = s.recv(65536)
            if not data:
                return None
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    return int(dict(event.headers)[b":status"])
                if isinstance(event, h2.events.StreamReset):
                    return f"reset {event.error_code}"
            s.sendall(conn.data_to_send())
    return None


# Host values a URL's authority cannot be: a bracket left open or standing alone, an IPv6
# literal that is none, an empty or non-numeric port or one past 65535, a second colon outside
# brackets, user information, an empty host before a port.
MALFORMED_HOSTS = ["[::1", "[::1:80", "a]", "[zz]", "[::1]x", "a:", "a:x", "a:99999", "a:1:2",
                   "::1", ":80", "a@b", "[::1%25eth0]"]
WELL_FORMED_HOSTS = ["localhost", "LocalHost.", "a.test:80", "[::1]", "[::1]:8080",
                     "127.0.0.1:65535", "xn--caf-dma.test", "a%41.test"]


@pytest.mark.parametrize("host", MALFORMED_HOSTS + WELL_FORMED_HOSTS)
def test_malformed_host_and_authority_values_are_refused_over_http1_and_http2(server, host):
    expected = 400 if host in MALFORMED_HOSTS else 200
    status, _, _ = parse(raw(server["h1"], f"GET / HTTP/1.1\r\nHost: {host}\r\n"
                                           "Connection: close\r\n\r\n".encode()))
    assert status == expected, host
    assert h2_status(server["h2"], host) == expected, host


def test_malformed_asterisk_targets_are_refused_but_options_for_the_server_is_answered_over_http2_and_http3(
        tmp_path):
    """OPTIONS for the server as a whole carries the asterisk as its :path over HTTP/2 and
    HTTP/3, with the host in :authority; it is answered as over HTTP/1.1 (it was reset or
    refused, as the two cannot make one target). Another method with the asterisk stays
    malformed."""
    import h2.config
    import h2.connection
    import h2.events

    from support import free_tcp_udp_port, stop_process

    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(tmp_path / "k.pem"),
                    "-out", str(tmp_path / "c.pem"), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], check=True, capture_output=True)
    (plain, h2c), secure = free_ports(2), free_tcp_udp_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""127.0.0.1:{plain} {{
}}
127.0.0.1:{h2c} {{
    http {{
        protocols h2c
    }}
}}
localhost:{secure} {{
    tls "{tmp_path / 'c.pem'}" "{tmp_path / 'k.pem'}"
}}
""")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)],
                            stdout=open(tmp_path / "server.log", "wb"), stderr=subprocess.STDOUT)
    try:
        for port in (plain, h2c, secure):
            wait_listening(port, proc)
        with socket.create_connection(("127.0.0.1", plain), timeout=10) as c:
            c.sendall(b"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            reply = c.recv(65536)
        assert reply.startswith(b"HTTP/1.1 200 ") and b"\r\nAllow: " in reply, reply
        allow = reply.split(b"\r\nAllow: ")[1].split(b"\r\n")[0]

        def h2_answer(method):
            conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
            conn.initiate_connection()
            with socket.create_connection(("127.0.0.1", h2c), timeout=10) as s:
                conn.send_headers(1, [(":method", method), (":scheme", "http"), (":path", "*"),
                                      (":authority", "127.0.0.1")], end_stream=True)
                s.sendall(conn.data_to_send())
                while True:
                    data = s.recv(65536)
                    assert data
                    for event in conn.receive_data(data):
                        if isinstance(event, h2.events.ResponseReceived):
                            return dict(event.headers)
                        if isinstance(event, h2.events.StreamReset):
                            return event.error_code
                    s.sendall(conn.data_to_send())

        head = h2_answer("OPTIONS")
        assert isinstance(head, dict), head  # not reset
        assert head[b":status"] == b"200" and head[b"allow"] == allow, head
        assert h2_answer("GET") == 1  # PROTOCOL_ERROR

        probe = [str(BUILD / "bin" / "tarvex-h3-probe"), str(secure), "localhost"]
        r = subprocess.run(probe + [b":method: OPTIONS\n:scheme: https\n:authority: localhost\n"
                                    b":path: *", b":method: GET\n:scheme: https\n"
                                    b":authority: localhost\n:path: *"],
                           capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr
        options, get = [line.split(b" ")[0] for line in r.stdout.splitlines()]
        assert options == b"200" and get != b"200", r.stdout
    finally:
        stop_process(proc)
