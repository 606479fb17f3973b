"""Black-box tests of the reverse proxy's faults and whose they are: what a client's own request
can do (the fields it names in Connection, a request body it breaks or abandons, header text that
an upstream URL takes in), settings that cannot be built, and how a failed request reaches the
server's own log. A small recording backend shows what reached it; raw sockets and curl are the
clients."""

import contextlib
import os
import socket
import subprocess
import time
from pathlib import Path

import pytest

from support import LoopbackListener, free_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
SERVER = BUILD / "bin" / "tarvex"


class RecordingBackend(LoopbackListener):
    """An HTTP/1.1 backend that reads each request whole (Content-Length or chunked), keeps its
    head, body and trailers, and answers 200 "ok"."""

    def __init__(self):
        self.heads = []  # every head that arrived, whole requests or not
        self.requests = []  # (head, body) of the requests that arrived whole
        self.trailers = []  # the trailer section of each chunked request, as it came
        super().__init__()

    def serve(self, conn):
        data = b""

        def fill():
            nonlocal data
            more = conn.recv(65536)
            if not more:
                raise EOFError
            data += more

        with conn:
            try:
                while True:
                    while b"\r\n\r\n" not in data:
                        fill()
                    head, _, data = data.partition(b"\r\n\r\n")
                    self.heads.append(head)
                    lines = head.decode("latin-1").lower().split("\r\n")
                    length = next((int(l.split(":", 1)[1]) for l in lines
                                   if l.startswith("content-length:")), 0)
                    body = b""
                    if any(l.startswith("transfer-encoding:") and "chunked" in l for l in lines):
                        while True:
                            while b"\r\n" not in data:
                                fill()
                            size_line, _, data = data.partition(b"\r\n")
                            size = int(size_line.split(b";")[0], 16)
                            while len(data) < size + 2:
                                fill()
                            if size == 0:
                                # The trailer section: lines up to the empty one that ends it.
                                section = b""
                                while True:
                                    while b"\r\n" not in data:
                                        fill()
                                    line, _, data = data.partition(b"\r\n")
                                    if not line:
                                        break
                                    section += line + b"\r\n"
                                self.trailers.append(section)
                                break
                            body, data = body + data[:size], data[size + 2:]
                    else:
                        while len(data) < length:
                            fill()
                        body, data = data[:length], data[length:]
                    self.requests.append((head, body))
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            except (EOFError, OSError, ValueError):
                return

    def fields(self, head):
        out = {}
        for line in head.decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            out.setdefault(name.strip().lower(), []).append(value.strip())
        return out


@pytest.fixture
def backend():
    b = RecordingBackend()
    yield b
    b.close()


@pytest.fixture
def tarvex(tmp_path):
    procs = []

    def start(body, extra_global="", host="localhost"):
        port = free_port()
        conf = tmp_path / f"tarvex-{port}.conf"
        conf.write_text(f"""{{
    tcp {{
        listen 127.0.0.1
    }}
    {extra_global}
}}
{host}:{port} {{
{body}
}}
""")
        start.output = tmp_path / f"tarvex-{port}.log"
        proc = subprocess.Popen([str(SERVER), "run", "--config", str(conf)],
                                stdout=open(start.output, "wb"), stderr=subprocess.STDOUT)
        procs.append(proc)
        wait_for_port(port, proc)
        return port

    yield start
    for p in procs:
        stop_process(p)


def exchange(port, raw, close_after_send=False, timeout=5):
    """Sends `raw` on a new connection and returns (status or None, seconds until the answer or
    the close). A client that abandons its upload closes at once after sending."""
    started = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(raw)
        if close_after_send:
            s.close()
            return None, 0.0
        data = b""
        try:
            while b"\r\n" not in data:
                more = s.recv(65536)
                if not more:
                    break
                data += more
        except ConnectionResetError:
            pass
        elapsed = time.monotonic() - started
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else None
        return status, elapsed
    finally:
        s.close()


def get_status(port, path="/", headers=()):
    cmd = ["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
           "--connect-to", "localhost::127.0.0.1:"]
    for h in headers:
        cmd += ["-H", h]
    return int(subprocess.run(cmd + [f"http://localhost:{port}{path}"], capture_output=True,
                              check=True).stdout)


def test_connection_cannot_strip_the_proxys_own_fields(tarvex, backend):
    port = tarvex(f"""    proxy {{
        upstream "http://127.0.0.1:{backend.port}"
        request_header "X-Added" "yes"
    }}""")
    named = "X-Forwarded-For, X-Real-IP, Forwarded, X-Forwarded-Proto, Host, X-Added, X-Custom"
    assert get_status(port, "/", [f"Connection: {named}", "X-Custom: 1",
                                  "X-Forwarded-For: 203.0.113.9"]) == 200
    fields = backend.fields(backend.requests[-1][0])
    assert fields.get("host") == [f"localhost:{port}"]
    assert fields.get("x-forwarded-for") == ["127.0.0.1"]
    assert fields.get("x-real-ip") == ["127.0.0.1"]
    assert fields.get("forwarded") == ["for=127.0.0.1;proto=http;by=127.0.0.1"]
    assert fields.get("x-forwarded-proto") == ["http"]
    assert fields.get("x-added") == ["yes"]
    # The client's own fields that it named are hop-by-hop and stay behind, as does Connection.
    assert "x-custom" not in fields and "connection" not in fields


UPGRADES = {
    "h2c, its settings named": ("Upgrade, HTTP2-Settings", "h2c", False),
    "h2c, its settings not named": ("Upgrade", "h2c", False),
    "h2c among others": ("Upgrade", "websocket, h2c", False),
    "websocket": ("Upgrade", "websocket", True),
}


@pytest.mark.parametrize("case", UPGRADES)
def test_upgrade_to_cleartext_http2_is_not_relayed(tarvex, backend, case):
    """Switched to h2c, a client would send the backend requests of its own past the proxy's
    rules: such an upgrade goes on as a plain request, while other upgrades are relayed."""
    connection, upgrade, relayed = UPGRADES[case]
    port = tarvex(f'    proxy "http://127.0.0.1:{backend.port}"')
    raw = (f"GET /switch HTTP/1.1\r\nHost: localhost\r\nConnection: {connection}\r\n"
           f"Upgrade: {upgrade}\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n").encode()
    assert exchange(port, raw)[0] == 200
    fields = backend.fields(backend.requests[-1][0])
    if relayed:
        assert fields.get("upgrade") == [upgrade] and fields.get("connection") == ["upgrade"]
    else:
        assert "upgrade" not in fields and "connection" not in fields
        assert "http2-settings" not in fields


HEAD = (b"POST /upload HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n")
FAULTS = {
    "malformed chunk size": (HEAD + b"zz\r\nhello\r\n0\r\n\r\n", False),
    "bare LF chunk lines": (HEAD + b"5\nhello\n0\n\n", False),
    "bare LF after chunk data": (HEAD + b"5\r\nhello\n", False),
    "abandoned upload": (b"POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n"
                         + b"x" * 10, True),
}


@pytest.mark.parametrize("fault", FAULTS)
def test_client_body_faults_are_the_clients_own(tarvex, backend, fault):
    """A broken or abandoned request body is answered 400 (or the connection closed) at once,
    and is no failure of the backend: the circuit stays closed and nothing is retried."""
    port = tarvex(f"""    proxy {{
        upstream "http://127.0.0.1:{backend.port}"
        circuit_breaker {{
            max_fails 2
            open_duration "30s"
        }}
    }}""")
    raw, abandon = FAULTS[fault]
    for _ in range(6):
        status, elapsed = exchange(port, raw, close_after_send=abandon)
        if not abandon:
            assert status in (400, None), status
            assert elapsed < 4, "the malformed body was waited on"
    time.sleep(0.3)  # an abandoned upload is noticed once its connection is read
    assert get_status(port, "/after") == 200
    assert backend.requests[-1][0].startswith(b"GET /after ")
    # No broken request was sent twice.
    assert len([h for h in backend.heads if h.startswith(b"POST")]) <= 6


@pytest.mark.parametrize("value", ["x HTTP/1.1 injected", "x\tinjected"])
def test_header_text_cannot_reach_the_request_line(tarvex, backend, value):
    port = tarvex(f'    proxy "http://127.0.0.1:{backend.port}/p/{{{{request.header.x-path}}}}"')
    assert get_status(port, "/", [f"X-Path: {value}"]) == 502
    assert backend.heads == []
    assert get_status(port, "/", ["X-Path: fine"]) == 200
    assert [h.split(b"\r\n")[0] for h in backend.heads] == [b"GET /p/fine/ HTTP/1.1"]


def journal_lines(tarvex):
    """The process logger's reports of failed proxied requests in the server's output."""
    time.sleep(0.2)
    return [l for l in tarvex.output.read_text(errors="replace").splitlines()
            if "WARN] Reverse proxy: answered" in l]


def test_settings_that_cannot_be_built_answer_500(tarvex, backend, tmp_path):
    """The request is not passed on to the stages after the proxy: the static root below would
    serve its own file."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("a local file")
    port = tarvex(f"""    root "{site}"
    proxy {{
        upstream "http://127.0.0.1:{backend.port}"
        ca "{tmp_path / 'missing-ca.pem'}"
    }}""")
    out = subprocess.run(["curl", "-sS", "--max-time", "10", "--connect-to", "localhost::127.0.0.1:",
                          "-w", "\n%{http_code}", f"http://localhost:{port}/index.html"],
                         capture_output=True, text=True, check=True).stdout
    assert out.endswith("\n500") and "a local file" not in out
    assert backend.heads == []
    assert journal_lines(tarvex) == [
        l for l in journal_lines(tarvex)
        if "answered 500 to GET /index.html: configuration error: "
           "Can't read CA bundle for reverse proxy: " in l]
    assert len(journal_lines(tarvex)) == 1


@pytest.mark.parametrize("logs", ["", "error_log"])
def test_a_failed_request_reaches_the_journal_once(tarvex, tmp_path, logs):
    """Without an observability block that records application logs, a request the proxy fails
    with a 5xx is told once through the process logger, with its cause and its backend; with one,
    the records go there instead."""
    closed = free_port()
    extra = f'error_log "{tmp_path / "error.log"}"' if logs else ""
    port = tarvex(f'    proxy "http://127.0.0.1:{closed}/app"', extra)
    assert get_status(port, "/x?secret=1") == 502
    lines = journal_lines(tarvex)
    if logs:
        assert lines == []
        assert f"http://127.0.0.1:{closed}/app" in (tmp_path / "error.log").read_text()
    else:
        assert len(lines) == 1, lines
        assert f"answered 502 to GET /x \u2014 upstream: http://127.0.0.1:{closed}/app: " \
               "Connect failed: " in lines[0]


def h2_status(s, conn):
    """The :status of the first answer head that comes on socket `s` for h2 connection `conn`,
    or None if none comes within 10 s."""
    status = None
    deadline = time.monotonic() + 10
    while status is None and time.monotonic() < deadline:
        data = s.recv(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if getattr(event, "headers", None):
                status = dict(event.headers).get(b":status")
        s.sendall(conn.data_to_send())
    return status


def test_http2_request_trailers_cannot_pose_as_head_fields(tarvex, backend):
    """Trailers from an HTTP/2 client go on to the backend, but not fields that only count in a
    head (routing, credentials, framing) nor those the proxy writes about the client: a backend
    that merges trailers would take them as the client's head or the proxy's word."""
    import h2.config
    import h2.connection

    port = tarvex(f"""    http {{
        protocols h2c
    }}
    proxy "http://127.0.0.1:{backend.port}"
""", host="127.0.0.1")
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":path", "/up"),
                                (":authority", "127.0.0.1")])
        conn.send_data(sid, b"payload")
        conn.send_headers(sid, [("x-checksum", "abc"), ("x-forwarded-for", "203.0.113.9"),
                                ("host", "admin.internal"), ("authorization", "Basic eDp5"),
                                ("x-real-ip", "203.0.113.9")],
                          end_stream=True)
        s.sendall(conn.data_to_send())
        status = h2_status(s, conn)
    assert status == b"200"
    assert backend.requests[-1][1] == b"payload"
    trailers = backend.trailers[-1].decode("latin-1").lower()
    assert "x-checksum: abc" in trailers
    for name in ("x-forwarded-for", "host", "authorization", "x-real-ip"):
        assert name not in trailers, trailers


def localhost_certificate(tmp_path):
    """A self-signed certificate for localhost in tmp_path: c.pem and k.pem."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(tmp_path / "k.pem"),
                    "-out", str(tmp_path / "c.pem"), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], check=True, capture_output=True)


@contextlib.contextmanager
def h3_proxy(tmp_path, backend):
    """A server that proxies to `backend` over TLS and HTTP/3 as localhost; yields its port."""
    from support import free_tcp_udp_port

    localhost_certificate(tmp_path)
    port = free_tcp_udp_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""localhost:{port} {{
    tls "{tmp_path / 'c.pem'}" "{tmp_path / 'k.pem'}"
    proxy "http://127.0.0.1:{backend.port}"
}}
""")
    proc = subprocess.Popen([str(SERVER), "run", "--config", str(conf)],
                            stdout=open(tmp_path / "server.log", "wb"), stderr=subprocess.STDOUT)
    try:
        wait_for_port(port, proc)
        yield port
    finally:
        stop_process(proc)


def test_http3_request_trailers_reach_the_backend_but_cannot_pose_as_head_fields(tmp_path,
                                                                                backend):
    """Trailers from an HTTP/3 client go on to the backend as those from an HTTP/2 client do
    (they were dropped), with the same fields held back."""
    with h3_proxy(tmp_path, backend) as port:
        request = b":method: POST\n:scheme: https\n:authority: localhost\n:path: /up"
        trailers = (b"x-checksum: abc\nx-forwarded-for: 203.0.113.9\nhost: admin.internal\n"
                    b"authorization: Basic eDp5")
        r = subprocess.run([str(BUILD / "bin" / "tarvex-h3-probe"), str(port), "localhost",
                            "--trailer", trailers, "--body", "payload", request],
                           capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert r.stdout.split(b" ")[0] == b"200", r.stdout
        assert backend.requests[-1][1] == b"payload"
        sent = backend.trailers[-1].decode("latin-1").lower()
        assert "x-checksum: abc" in sent
        for name in ("x-forwarded-for", "host", "authorization"):
            assert name not in sent, sent


@pytest.mark.parametrize("path, sent", [
    (b"/caf\xc3\xa9?q=\xe2\x82\xac", b"/caf%C3%A9?q=%E2%82%AC"),
    (b"/\xff\x80", b"/%FF%80"),
    (b"/plain%20text?a=b", b"/plain%20text?a=b"),
], ids=["utf8", "not-utf8", "already-encoded"])
def test_path_bytes_a_request_line_cannot_hold_reach_the_backend_encoded_over_http1_and_http2(
        tarvex, backend, path, sent):
    """HTTP/2 carries a path as a field, which may hold bytes from 0x80 up; an HTTP/1.1 request
    line may not. Whether the client spoke HTTP/2 or sent such bytes raw over HTTP/1.1, the
    backend gets them percent-encoded: the same resource, in a line any server can read."""
    import h2.config
    import h2.connection

    h1 = tarvex(f'    proxy "http://127.0.0.1:{backend.port}"\n', host="127.0.0.1")
    status, _ = exchange(h1, b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Connection: close\r\n\r\n")
    assert status == 200
    assert backend.heads[-1].split(b"\r\n")[0] == b"GET " + sent + b" HTTP/1.1"

    h2c = tarvex(f"""    http {{
        protocols h2c
    }}
    proxy "http://127.0.0.1:{backend.port}"
""", host="127.0.0.1")
    conn = h2.connection.H2Connection(h2.config.H2Configuration(
        client_side=True, validate_outbound_headers=False))
    conn.initiate_connection()
    with socket.create_connection(("127.0.0.1", h2c), timeout=10) as s:
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(b":method", b"GET"), (b":scheme", b"http"), (b":path", path),
                                (b":authority", b"127.0.0.1")], end_stream=True)
        s.sendall(conn.data_to_send())
        status = h2_status(s, conn)
    assert status == b"200"
    assert backend.heads[-1].split(b"\r\n")[0] == b"GET " + sent + b" HTTP/1.1"


class TrailerBackend(LoopbackListener):
    """Answers every request with a short chunked body and a trailer field; the whole answer
    goes out in one write, so it has arrived by the time the proxy reads its head."""

    def serve(self, conn):
        with conn:
            if self.read_head(conn) is None:
                return
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-checksum\r\n"
                         b"Content-Type: text/plain\r\n\r\n5\r\nhello\r\n0\r\n"
                         b"x-checksum: abc123\r\n\r\n")


def start_proxy_fronts(tmp_path, backend_port, plain=False):
    """A server proxying to the back end from h2c and from TLS (HTTP/2 and HTTP/3), and with
    `plain` from HTTP/1.1 first; answers the process and the ports in that order."""
    from support import free_tcp_udp_port

    localhost_certificate(tmp_path)
    ports = ([free_port()] if plain else []) + [free_port(), free_tcp_udp_port()]
    proxy = f'    proxy "http://127.0.0.1:{backend_port}"\n'
    text = f"127.0.0.1:{ports[0]} {{\n{proxy}}}\n" if plain else ""
    text += (f"127.0.0.1:{ports[-2]} {{\n    http {{\n        protocols h2c\n    }}\n{proxy}}}\n"
             f"localhost:{ports[-1]} {{\n    tls \"{tmp_path / 'c.pem'}\" \"{tmp_path / 'k.pem'}\"\n"
             f"{proxy}}}\n")
    conf = tmp_path / "tarvex.conf"
    conf.write_text(text)
    proc = subprocess.Popen([str(SERVER), "run", "--config", str(conf)],
                            stdout=open(tmp_path / "server.log", "wb"), stderr=subprocess.STDOUT)
    try:
        for port in ports:
            wait_for_port(port, proc)
    except BaseException:
        stop_process(proc)
        raise
    return proc, ports


def test_response_trailers_of_a_short_answer_reach_http1_http2_and_http3_clients(tmp_path):
    """A proxied answer's trailer fields go on over every protocol: in the last chunk of an
    HTTP/1.1 answer (not dropped for a Content-Length because the body came whole at once), in
    a trailing HEADERS frame over HTTP/2 and HTTP/3."""
    import h2.config
    import h2.connection
    import h2.events

    backend = TrailerBackend()
    proc, (plain, h2c, secure) = start_proxy_fronts(tmp_path, backend.port, plain=True)
    try:
        # HTTP/1.1: chunked, the field in the last chunk, and the connection goes on.
        with socket.create_connection(("127.0.0.1", plain), timeout=10) as s:
            for _ in range(2):
                s.sendall(b"GET /t HTTP/1.1\r\nHost: 127.0.0.1\r\nTE: trailers\r\n\r\n")
                data = b""
                while not data.endswith(b"\r\n0\r\nx-checksum: abc123\r\n\r\n"):
                    more = s.recv(65536)
                    assert more, data
                    data += more
                head, _, body = data.partition(b"\r\n\r\n")
                assert b"transfer-encoding: chunked" in head.lower(), head
                assert b"content-length" not in head.lower(), head
                assert body == b"5\r\nhello\r\n0\r\nx-checksum: abc123\r\n\r\n"

        # HTTP/2 (cleartext): the field in a HEADERS frame after the data.
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        trailers, body, ended = None, b"", False
        with socket.create_connection(("127.0.0.1", h2c), timeout=10) as s:
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":path", "/t"),
                                    (":authority", "127.0.0.1"), ("te", "trailers")],
                              end_stream=True)
            s.sendall(conn.data_to_send())
            deadline = time.monotonic() + 10
            while not ended and time.monotonic() < deadline:
                data = s.recv(65536)
                if not data:
                    break
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.TrailersReceived):
                        trailers = dict(event.headers)
                    elif isinstance(event, h2.events.DataReceived):
                        body += event.data
                    elif isinstance(event, h2.events.StreamEnded):
                        ended = True
                s.sendall(conn.data_to_send())
        assert ended and body == b"hello"
        assert trailers == {b"x-checksum": b"abc123"}

        # HTTP/3: the client reports the trailer section it got.
        out = tmp_path / "h3"
        out.mkdir()
        r = subprocess.run(["gtlsclient", "--exit-on-all-streams-close", "--timeout=10s",
                            f"--download={out}", "localhost", str(secure),
                            f"https://localhost:{secure}/t"],
                           capture_output=True, text=True, timeout=60)
        assert (out / "t").read_bytes() == b"hello", r.stderr[-2000:]
        said = r.stdout + r.stderr
        assert "trailers started" in said and "[x-checksum: abc123]" in said, said[-3000:]
    finally:
        stop_process(proc)
        backend.close()


def test_path_bytes_a_request_line_cannot_hold_reach_the_backend_encoded_over_http3(tmp_path,
                                                                                   backend):
    """HTTP/3 carries the path as a field, as HTTP/2 does: its bytes from 0x80 up reach an
    HTTP/1.1 backend percent-encoded, as those of the other protocols do."""
    with h3_proxy(tmp_path, backend) as port:
        request = (b":method: GET\n:scheme: https\n:authority: localhost\n"
                   b":path: /caf\xc3\xa9?q=\xe2\x82\xac")
        r = subprocess.run([str(BUILD / "bin" / "tarvex-h3-probe"), str(port), "localhost",
                            request], capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert r.stdout.split(b" ")[0] == b"200", r.stdout
        assert backend.heads[-1].split(b"\r\n")[0] == b"GET /caf%C3%A9?q=%E2%82%AC HTTP/1.1"


class ShortBackend(LoopbackListener):
    """Announces 1000 bytes of body, sends 400 and closes."""

    def serve(self, conn):
        with conn:
            if self.read_head(conn) is None:
                return
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 400)


def test_malformed_short_answers_reset_the_http2_and_http3_stream(tmp_path):
    """A backend's answer that ends before its Content-Length reaches an HTTP/1.1 client as a
    cut connection. HTTP/2 and HTTP/3 clients are told the same length in the head; the stream
    that carries the short body is reset rather than ended, so that no client takes the 400
    bytes for the whole answer."""
    backend = ShortBackend()
    proc, (h2c, secure) = start_proxy_fronts(tmp_path, backend.port)
    try:
        r = subprocess.run(["nghttp", "-v", f"http://127.0.0.1:{h2c}/short"],
                           capture_output=True, text=True, timeout=30)
        frames = r.stdout
        assert "content-length: 1000" in frames, frames
        assert "recv RST_STREAM frame" in frames, frames
        assert "error_code=INTERNAL_ERROR" in frames, frames

        r = subprocess.run([str(BUILD / "bin" / "tarvex-h3-probe"), str(secure), "localhost",
                            b":method: GET\n:scheme: https\n:authority: localhost\n:path: /short"],
                           capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr
        # Reset with H3_INTERNAL_ERROR (what of the answer went out before the reset varies).
        assert r.stdout.split(b" ")[1] == b"258", r.stdout
    finally:
        stop_process(proc)
        backend.close()
