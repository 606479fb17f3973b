"""Black-box tests of an HTTP/1.1 client that goes away while its request is handled: a client
that resets its connection has the handling cancelled (a silent CGI script is stopped, a slow
upstream request dropped), while a client that only shuts its sending side, or pipelines its
next request meanwhile, is answered in full."""

import socket
import ssl
import struct
import subprocess
import threading
import time

import pytest

from support import LoopbackListener, free_port, free_ports, stop_process
from test_gateways import start_server

SCRIPTS = {
    # Writes nothing for a long while; a TERM is noted in the mark file.
    "silent.sh": "#!/bin/sh\ntrap 'echo term > \"$MARK_FILE\"; exit 0' TERM\n"
                 "sleep 30 &\nwait $!\n",
    # Answers after a pause.
    "slow.sh": "#!/bin/sh\nsleep 0.7\nprintf 'Content-Type: text/plain\\n\\nslow answer'\n",
}


class SilentUpstream(LoopbackListener):
    """Reads a request (of HTTP or FastCGI) and never answers; notes when the server drops the
    connection."""

    def __init__(self):
        super().__init__()
        self.dropped = threading.Event()

    def serve(self, conn):
        conn.settimeout(60)
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
        self.dropped.set()


@pytest.fixture(scope="module")
def gone(tmp_path_factory):
    base = tmp_path_factory.mktemp("client-gone")
    www = base / "www" / "cgi-bin"
    www.mkdir(parents=True)
    for name, text in SCRIPTS.items():
        (www / name).write_text(text)
        (www / name).chmod(0o755)
    upstream = SilentUpstream()
    port, proxy_port, tls_port, fcgi_port = free_ports(4)
    cert, key = base / "cert.pem", base / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-subj", "/CN=localhost", "-days", "2", "-addext",
                    "subjectAltName=DNS:localhost"], check=True, capture_output=True, timeout=30)
    config = f"""{{
    console_log
}}
127.0.0.1:{port} {{
    root "{base / 'www'}"
    cgi {{
        environment "MARK_FILE" "{base}/mark"
    }}
}}
127.0.0.1:{proxy_port} {{
    proxy "http://127.0.0.1:{upstream.port}"
}}
127.0.0.1:{fcgi_port} {{
    fcgi "tcp://127.0.0.1:{upstream.port}"
}}
localhost:{tls_port} {{
    tls "{cert}" "{key}"
    root "{base / 'www'}"
    cgi {{
        environment "MARK_FILE" "{base}/mark"
    }}
}}
"""
    proc = start_server(base, config, [port, proxy_port, tls_port, fcgi_port])
    try:
        yield {"port": port, "proxy": proxy_port, "fcgi": fcgi_port, "tls": tls_port,
               "base": base, "upstream": upstream}
    finally:
        stop_process(proc)
        upstream.close()


def reset_after(port, request, pause, tls=False):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        s = context.wrap_socket(s, server_hostname="localhost")
    s.sendall(request)
    time.sleep(pause)
    # Closing with a zero linger resets the connection.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def read_all(s):
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    return data


@pytest.mark.parametrize("tls", [False, True])
def test_reset_client_stops_a_silent_script(gone, tls):
    mark = gone["base"] / "mark"
    mark.unlink(missing_ok=True)
    reset_after(gone["tls"] if tls else gone["port"],
                b"GET /cgi-bin/silent.sh HTTP/1.1\r\nHost: localhost\r\n\r\n", 0.5, tls)
    deadline = time.time() + 5
    while not mark.exists() and time.time() < deadline:
        time.sleep(0.05)
    assert mark.exists() and mark.read_text().strip() == "term"


@pytest.mark.parametrize("gateway", ["proxy", "fcgi"])
def test_reset_client_drops_its_upstream_request(gone, gateway):
    upstream = gone["upstream"]
    upstream.dropped.clear()
    reset_after(gone[gateway], b"GET /wait HTTP/1.1\r\nHost: x\r\n\r\n", 0.5)
    assert upstream.dropped.wait(5)


@pytest.mark.parametrize("version", ["1.0", "1.1"])
def test_half_closed_client_is_answered(gone, version):
    with socket.create_connection(("127.0.0.1", gone["port"]), timeout=10) as s:
        s.sendall(f"GET /cgi-bin/slow.sh HTTP/{version}\r\nHost: x\r\n\r\n".encode())
        s.shutdown(socket.SHUT_WR)
        began = time.time()
        data = read_all(s)
    assert data.startswith(b"HTTP/1.1 200 ") and b"slow answer" in data
    # Nothing more can come from the client: the connection ends with the answer.
    assert time.time() - began < 3


def test_request_pipelined_while_one_is_handled_is_served(gone):
    with socket.create_connection(("127.0.0.1", gone["port"]), timeout=10) as s:
        s.sendall(b"GET /cgi-bin/slow.sh HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(0.3)
        s.sendall(b"GET /cgi-bin/slow.sh HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = read_all(s)
    assert data.count(b"HTTP/1.1 200 ") == 2 and data.count(b"slow answer") == 2
