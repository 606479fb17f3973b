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
