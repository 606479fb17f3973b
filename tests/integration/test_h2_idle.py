"""What an idle HTTP/2 connection keeps in the server: connections that made one request each and
then stay open hold little memory, and a connection that has been idle long enough to hand memory
back serves its next requests as before (its header compression state and its settings intact)."""

import importlib.util
import os
import socket
import subprocess
import time
from pathlib import Path

import pytest

from support import free_port, stop_process, wait_for_port
from test_h2_memory import rss, sanitized
from test_http2 import Client

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TARVEX_BUILD", ROOT / "build"))
TARVEX = BUILD / "bin" / "tarvex"
KIB = 1024

_spec = importlib.util.spec_from_file_location("idle_client", ROOT / "bench" / "idle_client.py")
idle_client = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(idle_client)


@pytest.fixture
def server(tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("root page\n")
    (site / "large.bin").write_bytes(os.urandom(256 * KIB))
    port = free_port()
    conf = tmp_path / "tarvex.conf"
    # Two loop threads: the sizes do not depend on the machine's cores.
    conf.write_text(f"""
{{
    runtime {{
        cpu_affinity 0 1
    }}
    tcp {{
        listen 127.0.0.1
    }}
}}
127.0.0.1:{port} {{
    root "{site}"
    compressed false
    http {{
        protocols h2c
    }}
}}
""")
    log = open(tmp_path / "tarvex.log", "w")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                            stdout=log, stderr=subprocess.STDOUT)
    wait_for_port(port, proc)
    yield port, proc, site
    stop_process(proc)
    log.close()


def open_idle(port, count):
    kept = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        sock.sendall(idle_client.h2_request("a", "http"))
        idle_client.read_h2_response(sock)
        kept.append(sock)
    return kept


def test_idle_connections_hold_little_memory(server):
    """A thousand connections that each made a request and then went quiet: what the server
    holds for each, once they have been idle for a moment, stays well below what a connection
    keeps while it works (it used to keep 23 KiB; about 15 now)."""
    port, proc, _ = server
    # Both loop threads have served connections of this kind before the baseline.
    for sock in open_idle(port, 32):
        sock.close()
    time.sleep(2.5)
    baseline = rss(proc.pid)
    count = 1000
    kept = open_idle(port, count)
    try:
        time.sleep(2)
        per_connection = (rss(proc.pid) - baseline) / count
    finally:
        for sock in kept:
            sock.close()
    if sanitized(proc.pid):
        return
    assert per_connection < 18 * KIB, per_connection / KIB


@pytest.mark.parametrize("pause", [0, 1.5], ids=["busy", "idle"])
def test_connection_serves_on_after_an_idle_spell(server, pause):
    """Requests, a pause long enough for the connection to hand its memory back, and more
    requests on the same connection, several times over: every answer comes whole, its
    compressed head decoded against the state the earlier answers built."""
    port, _, site = server
    client = Client(port)
    body = (site / "large.bin").read_bytes()
    for _ in range(3):
        assert client.fetch("/")["data"] == b"root page\n"
        ids = [client.request(path, headers=[("x-round", str(n))])
               for n, path in enumerate(["/", "/large.bin", "/missing", "/"] * 3)]
        assert client.pump(lambda: all(client.streams[i]["ended"] for i in ids), seconds=20)
        statuses = [client.streams[i]["headers"][":status"] for i in ids]
        assert statuses == ["200", "200", "404", "200"] * 3
        assert all(client.streams[i]["data"] == body for i in ids[1::4])
        time.sleep(pause)
    client.conn.ping(b"12345678")
    client.flush()
    assert client.fetch("/")["data"] == b"root page\n"
    assert not client.closed and client.goaway is None
