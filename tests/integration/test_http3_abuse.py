"""HTTP/3 clients that misbehave above the datagram level: streams opened and cancelled in a
loop, and what the server's back ends see of them. The hostile client is tarvex-h3-probe, built
with the tree on the same QUIC and HTTP/3 libraries as the server."""

import os
import socket
import subprocess
import threading
from pathlib import Path

import pytest

from support import stop_process, free_tcp_udp_port as free_port, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"
PROBE = BUILD / "bin" / "tarvex-h3-probe"

H3_EXCESSIVE_LOAD = 0x107
STREAM_LIMIT = 100  # the request streams a connection may have open at once


class HoldingUpstream:
    """An HTTP/1 back end that reads each request and never answers it; it counts the
    connections open at once, each until the server closes it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.open = self.peak = self.total = 0
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.open += 1
                self.total += 1
                self.peak = max(self.peak, self.open)
                self.conns.append(conn)
            threading.Thread(target=self._hold, args=(conn,), daemon=True).start()

    def _hold(self, conn):
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
        with self.lock:
            self.open -= 1

    def close(self):
        self.sock.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.close()
                except OSError:
                    pass


@pytest.fixture
def server(tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "site.key", "-out",
                    "site.crt", "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost"], cwd=tmp_path, check=True,
                   capture_output=True)
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("site of localhost\n")
    upstream = HoldingUpstream()
    port = free_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""localhost:{port} {{
    tls "{tmp_path / 'site.crt'}" "{tmp_path / 'site.key'}"
    root "{site}"
    location /held {{ proxy "http://127.0.0.1:{upstream.port}" }}
}}
""")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        wait_for_port(port, proc)
        yield {"port": port, "upstream": upstream, "proc": proc}
    finally:
        stop_process(proc)
        upstream.close()


def head(port, path):
    return "\n".join(f"{n}: {v}" for n, v in ((":method", "GET"), (":scheme", "https"),
                                              (":authority", f"localhost:{port}"),
                                              (":path", path)))


def flood(port, path, count):
    r = subprocess.run([str(PROBE), str(port), "localhost", "--reset-flood", str(count),
                        head(port, path)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    _, opened, _, code = r.stdout.split()
    return int(opened), None if code == "-" else int(code)


def get(port, path):
    r = subprocess.run([str(PROBE), str(port), "localhost", head(port, path)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    status, _, body = r.stdout.split()
    return int(status), bytes.fromhex(body) if body != "-" else b""


def test_http3_reset_flood_keeps_back_end_work_bounded(server):
    # Every cancelled request is one the back end may still be working on: the streams the
    # client gets to open while those run stay within the stream limit.
    port, upstream = server["port"], server["upstream"]
    opened, _ = flood(port, "/held", 3 * STREAM_LIMIT)
    assert opened >= 1
    with upstream.lock:
        peak = upstream.peak
    assert peak <= STREAM_LIMIT + 10, (opened, peak)
    assert get(port, "/") == (200, b"site of localhost\n")


def test_http3_reset_flood_closes_the_connection(server):
    # Requests cancelled as soon as they are sent, past a burst a browser never comes near:
    # the server stops taking them and closes the connection, then serves the next one.
    port = server["port"]
    opened, code = flood(port, "/", 6 * STREAM_LIMIT)
    assert code == H3_EXCESSIVE_LOAD, opened
    assert opened < 6 * STREAM_LIMIT
    assert get(port, "/") == (200, b"site of localhost\n")


def test_http3_few_resets_keep_the_connection(server):
    port = server["port"]
    opened, code = flood(port, "/", STREAM_LIMIT)
    assert (opened, code) == (STREAM_LIMIT, None)
    assert get(port, "/") == (200, b"site of localhost\n")
