"""Black-box tests of faults found from outside at request entry: which host's settings serve a
request that names its host twice, and how much a request head may make the server work."""

import os
import socket
import ssl
import subprocess
from pathlib import Path

import h2.config
import h2.connection
import h2.events
import pytest

from support import free_port, free_tcp_udp_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


@pytest.fixture
def serve(tmp_path):
    procs = []

    def start(text):
        conf = tmp_path / "tarvex.conf"
        conf.write_text("{\n    tcp {\n        listen 127.0.0.1\n    }\n" + text)
        proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        procs.append(proc)
        return proc

    yield start
    for p in procs:
        stop_process(p)


def sites(tmp_path, *names):
    for name in names:
        (tmp_path / name).mkdir()
        (tmp_path / name / "page.html").write_text(f"site {name}\n")


def h2_get(port, authority, path, host=None):
    """One HTTP/2 GET over TLS (server name `authority`), with a Host field beside the
    authority when `host` is given; answers the status, the cache status and the body."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=5)
    with context.wrap_socket(raw, server_hostname=authority) as s:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=True, validate_outbound_headers=False, normalize_outbound_headers=False))
        conn.initiate_connection()
        headers = [(":method", "GET"), (":scheme", "https"), (":authority", authority),
                   (":path", path)] + ([("host", host)] if host else [])
        conn.send_headers(1, headers, end_stream=True)
        s.sendall(conn.data_to_send())
        fields, body, ended = {}, b"", False
        while not ended:
            data = s.recv(65536)
            if not data:
                break
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    fields = dict(event.headers)
                elif isinstance(event, h2.events.DataReceived):
                    body += event.data
                    conn.acknowledge_received_data(len(event.data), 1)
                elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                    ended = True
            s.sendall(conn.data_to_send())
    return int(fields.get(b":status", b"0")), fields.get(b"cache-status", b"").decode(), body


def test_http2_host_field_beside_the_authority_chooses_no_other_host(serve, tmp_path):
    # The authority becomes the request's Host before any stage reads it. Served by the host
    # its Host field named instead, b.test's page went into the cache shared by both hosts under
    # a.test's key, and every later client of a.test got it.
    sites(tmp_path, "a", "b")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "site.key", "-out",
                    "site.crt", "-days", "2", "-subj", "/CN=a.test", "-addext",
                    "subjectAltName=DNS:a.test,DNS:b.test"], cwd=tmp_path, check=True,
                   capture_output=True)
    port = free_tcp_udp_port()
    hosts = "".join(f"""\
{name}.test:{port} {{
    tls "{tmp_path / 'site.crt'}" "{tmp_path / 'site.key'}"
    root "{tmp_path / name}"
    file_cache_control "max-age=60"
    cache
}}
""" for name in ("a", "b"))
    proc = serve("    cache {\n        max_entries 100\n    }\n}\n" + hosts)
    wait_for_port(port, proc)

    status, _, body = h2_get(port, "a.test", "/page.html", host="b.test")
    assert (status, body) == (200, b"site a\n")
    status, cache_status, body = h2_get(port, "a.test", "/page.html")
    assert (status, body) == (200, b"site a\n")
    assert cache_status.startswith("TarvexCache; hit"), cache_status
    # The other way round, and with the Host field in another case.
    assert h2_get(port, "b.test", "/page.html", host="A.TEST")[2] == b"site b\n"


def test_many_field_lines_are_refused(serve, tmp_path):
    # Each field line was compared with every line before it (for its name, and again to keep
    # lines of one name together): a head of some thousands of short lines, well within the
    # head's size limit, held the connection's thread for a tenth of a second, so a client
    # sending them back to back stalled every connection of that thread. The number of lines is
    # bounded now, as their bytes are.
    sites(tmp_path, "a")
    port = free_port()
    proc = serve(f"}}\n127.0.0.1:{port} {{\n    root \"{tmp_path / 'a'}\"\n}}\n")
    wait_for_port(port, proc)

    def head(count):
        lines = "".join(f"{i:04x}:\r\n" for i in range(count))
        return f"GET /page.html HTTP/1.1\r\nHost: a\r\n{lines}0000: w\r\n\r\n".encode()

    def answer(data):
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(data)
            reply = b""
            while b"\r\n\r\n" not in reply:
                chunk = s.recv(65536)
                assert chunk, reply
                reply += chunk
            return reply

    assert answer(head(200)).startswith(b"HTTP/1.1 200 ")
    big = head(8000)
    assert len(big) < 64 * 1024
    assert answer(big).startswith(b"HTTP/1.1 431 ")


def test_host_names_written_in_capitals_are_found_in_any_case(serve, tmp_path):
    # Requests and TLS server names are looked up by their lower-case name; a host block
    # written with capitals was filed as written, so it never got a request or a handshake and
    # its requests went to the port's default host instead.
    sites(tmp_path, "a", "b")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "site.key", "-out",
                    "site.crt", "-days", "2", "-subj", "/CN=mixed.test", "-addext",
                    "subjectAltName=DNS:mixed.test"], cwd=tmp_path, check=True,
                   capture_output=True)
    port, tls_port = free_port(), free_tcp_udp_port()
    proc = serve(f"""}}
127.0.0.1:{port} {{
    root "{tmp_path / 'a'}"
}}
Mixed.Test:{port} {{
    root "{tmp_path / 'b'}"
}}
Mixed.TEST:{tls_port} {{
    tls "{tmp_path / 'site.crt'}" "{tmp_path / 'site.key'}"
    root "{tmp_path / 'b'}"
}}
""")
    wait_for_port(port, proc)
    wait_for_port(tls_port, proc)

    for host in ("mixed.test", "MIXED.test", "Mixed.Test."):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(f"GET /page.html HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"
                      .encode())
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        assert reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(b"site b\n"), (host, reply)
    for name in ("mixed.test", "MIXED.TEST"):
        status, _, body = h2_get(tls_port, name, "/page.html")
        assert (status, body) == (200, b"site b\n"), name
