"""Black-box tests of an HTTP/1.1 client that goes away while its request is handled: a client
that resets its connection has the handling cancelled (a silent CGI script is stopped, a slow
upstream request dropped), while a client that only shuts its sending side, or pipelines its
next request meanwhile, is answered in full."""

import socket
import struct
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
    """Reads a request and never answers; notes when the server drops the connection."""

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
    port, proxy_port = free_ports(2)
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
"""
    proc = start_server(base, config, [port, proxy_port])
    try:
        yield {"port": port, "proxy": proxy_port, "base": base, "upstream": upstream}
    finally:
        stop_process(proc)
        upstream.close()


def reset_after(port, request, pause):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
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


def test_reset_client_stops_a_silent_script(gone):
    mark = gone["base"] / "mark"
    mark.unlink(missing_ok=True)
    reset_after(gone["port"], b"GET /cgi-bin/silent.sh HTTP/1.1\r\nHost: x\r\n\r\n", 0.5)
    deadline = time.time() + 5
    while not mark.exists() and time.time() < deadline:
        time.sleep(0.05)
    assert mark.exists() and mark.read_text().strip() == "term"


def test_reset_client_drops_its_upstream_request(gone):
    upstream = gone["upstream"]
    upstream.dropped.clear()
    reset_after(gone["proxy"], b"GET /wait HTTP/1.1\r\nHost: x\r\n\r\n", 0.5)
    assert upstream.dropped.wait(5)


def test_half_closed_client_is_answered(gone):
    with socket.create_connection(("127.0.0.1", gone["port"]), timeout=10) as s:
        s.sendall(b"GET /cgi-bin/slow.sh HTTP/1.0\r\nHost: x\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        data = read_all(s)
    assert data.startswith(b"HTTP/1.1 200 ") or data.startswith(b"HTTP/1.0 200 ")
    assert data.endswith(b"slow answer")


def test_request_pipelined_while_one_is_handled_is_served(gone):
    with socket.create_connection(("127.0.0.1", gone["port"]), timeout=10) as s:
        s.sendall(b"GET /cgi-bin/slow.sh HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(0.3)
        s.sendall(b"GET /cgi-bin/slow.sh HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = read_all(s)
    assert data.count(b"HTTP/1.1 200 ") == 2 and data.count(b"slow answer") == 2
