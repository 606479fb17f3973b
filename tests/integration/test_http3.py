"""HTTP/3 from the `tarvex` program: a TLS host also answers over QUIC with the response it
gives over HTTP/2, its TCP responses advertise HTTP/3, and a reload keeps the UDP socket."""

import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from support import stop_process, free_tcp_udp_port as free_port, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


def udp_inodes(port):
    inodes = set()
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[1].split(":")[1], 16) == port:
                    inodes.add(fields[9])
    return inodes


def h3_get(port, tmp_path, name):
    out = tmp_path / name
    out.mkdir()
    r = subprocess.run(["gtlsclient", "-q", "--exit-on-all-streams-close", "--timeout=10s",
                        f"--download={out}", "localhost", str(port),
                        f"https://localhost:{port}/"],
                       capture_output=True, text=True, timeout=60)
    page = out / "index.html"
    return page.read_bytes() if page.exists() else None, r


def same_page(page):
    # Each answer carries its own trace id.
    return re.sub(rb"[0-9a-f]{32}", b"<trace>", page) if page is not None else None


@pytest.fixture
def server(tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "site.key", "-out",
                    "site.crt", "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost"], cwd=tmp_path, check=True,
                   capture_output=True)
    port = free_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"localhost:{port} {{\n    tls \"{tmp_path / 'site.crt'}\" "
                    f"\"{tmp_path / 'site.key'}\"\n}}\n")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        wait_for_port(port, proc)
        yield proc, port
    finally:
        stop_process(proc)


def test_http3_answers_like_http2_and_is_advertised(server, tmp_path):
    proc, port = server
    r = subprocess.run(["curl", "-sS", "--max-time", "10", "--http2", "--cacert",
                        str(tmp_path / "site.crt"), "-D", "-", f"https://localhost:{port}/"],
                       capture_output=True)
    assert r.returncode == 0, r.stderr
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/2 "), head
    alt_svc = [l for l in head.split(b"\r\n") if l.lower().startswith(b"alt-svc:")]
    assert alt_svc == [f'alt-svc: h3=":{port}", h3-29=":{port}"'.encode()], head
    page, client = h3_get(port, tmp_path, "h3")
    assert page is not None, client.stderr[-2000:]
    assert same_page(page) == same_page(body)


def test_reload_keeps_the_udp_socket(server, tmp_path):
    proc, port = server
    before = udp_inodes(port)
    assert before, "no UDP socket on the port"
    first, client = h3_get(port, tmp_path, "first")
    assert first is not None, client.stderr[-2000:]
    proc.send_signal(signal.SIGHUP)
    time.sleep(1.5)
    assert proc.poll() is None
    again, client = h3_get(port, tmp_path, "again")
    assert same_page(again) == same_page(first), client.stderr[-2000:]
    assert udp_inodes(port) == before


class TruncatingUpstream:
    """An HTTP/1 back end that announces 100 bytes of body, sends 10 and closes."""

    def __init__(self):
        import threading
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                try:
                    conn.recv(65536)
                    conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n0123456789")
                except OSError:
                    pass


def wait_for_texts(path, texts, timeout=5.0):
    """The lines of `path` once each of `texts` is in one of them, or when `timeout` is over."""
    end = time.monotonic() + timeout
    while True:
        lines = path.read_text().splitlines() if path.exists() else []
        if time.monotonic() >= end or all(any(t in l for l in lines) for t in texts):
            return lines
        time.sleep(0.05)


def test_http3_connection_and_stream_errors_go_to_the_host_the_client_named(tmp_path):
    # The failures of an established HTTP/3 connection are the host's events: they go to the
    # log of the host whose name the client sent in its handshake, as they do over TCP.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "site.key", "-out",
                    "site.crt", "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,DNS:b.test"], cwd=tmp_path, check=True,
                   capture_output=True)
    upstream = TruncatingUpstream()
    port = free_port()
    tls = f'tls "{tmp_path / "site.crt"}" "{tmp_path / "site.key"}"'
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""localhost:{port} {{
    {tls}
    error_log "{tmp_path / 'a.log'}"
}}
b.test:{port} {{
    {tls}
    error_log "{tmp_path / 'b.log'}"
    location /short {{ proxy "http://127.0.0.1:{upstream.port}" }}
}}
""")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        wait_for_port(port, proc)
        probe = BUILD / "bin" / "tarvex-h3-probe"
        head = f":method: GET\n:scheme: https\n:authority: b.test:{port}\n:path: /short"
        # A body that ends short of its length fails its stream; a flood of cancelled
        # requests ends its connection with an error.
        short = subprocess.run([str(probe), str(port), "b.test", head], capture_output=True,
                               text=True, timeout=60)
        assert short.returncode == 0 and short.stdout.split()[1] != "-", short
        flood = subprocess.run([str(probe), str(port), "b.test", "--reset-flood", "2000", head],
                               capture_output=True, text=True, timeout=60)
        assert flood.returncode == 0 and not flood.stdout.endswith("close -\n"), flood
        texts = ["HTTP/3 stream error (client: 127.0.0.1:",
                 "HTTP/3 connection error (client: 127.0.0.1:"]
        lines = wait_for_texts(tmp_path / "b.log", texts)
    finally:
        stop_process(proc)
        upstream.sock.close()
    for text in texts:
        assert any(text in l for l in lines), (text, lines)
    assert not (tmp_path / "a.log").exists() or "HTTP/3" not in (tmp_path / "a.log").read_text()
