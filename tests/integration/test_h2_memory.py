"""What the server's memory does under HTTP/2 loads that clients choose: many concurrent streams
of a large file, a rapid-reset flood from several attackers, and many connections that go idle.
The server's resident size is read from /proc while the load runs and after it ends; a connection
that has been idle long enough to hand memory back serves its next requests as before (its header
compression state and its settings intact)."""

import importlib.util
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from support import free_port, stop_process, wait_for_port
from test_http2 import Client
from test_http3_abuse import StalledUpstream

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TARVEX_BUILD", ROOT / "build"))
TARVEX = BUILD / "bin" / "tarvex"
FLOOD = ROOT / "bench" / "h2_rapid_reset.py"
KIB = 1024
MIB = 1024 * 1024

_spec = importlib.util.spec_from_file_location("idle_client", ROOT / "bench" / "idle_client.py")
idle_client = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(idle_client)


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    return 0


def sanitized(pid):
    # A sanitizer build keeps freed memory back on purpose: its sizes say nothing.
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


class Peak:
    """The highest resident size of the process while the block runs."""

    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, 0, True

    def __enter__(self):
        def sample():
            while self.running:
                self.peak = max(self.peak, rss(self.pid))
                time.sleep(0.02)
        self.thread = threading.Thread(target=sample)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()
        self.peak = max(self.peak, rss(self.pid))


def settles(pid, below, seconds):
    """Waits until the resident size is below `below` bytes; returns the last size seen."""
    deadline = time.monotonic() + seconds
    while (now := rss(pid)) >= below and time.monotonic() < deadline:
        time.sleep(0.25)
    return now


@pytest.fixture
def server(tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("root page\n")
    (site / "large.bin").write_bytes(os.urandom(MIB))
    stalled = StalledUpstream()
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
    location /stalled {{ proxy "http://127.0.0.1:{stalled.port}" }}
}}
""")
    log = open(tmp_path / "tarvex.log", "w")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                            stdout=log, stderr=subprocess.STDOUT)
    wait_for_port(port, proc)
    yield port, proc, site
    stop_process(proc)
    log.close()
    stalled.close()


def h2load(port, connections, streams, requests, path="/large.bin"):
    r = subprocess.run(["h2load", "-c", str(connections), "-m", str(streams), "-n",
                        str(requests), f"http://127.0.0.1:{port}{path}"],
                       capture_output=True, text=True, timeout=120)
    assert f"{requests} succeeded, 0 failed, 0 errored" in r.stdout, r.stdout + r.stderr


def page(port):
    r = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "--max-time", "10",
                        f"http://127.0.0.1:{port}/"], capture_output=True, text=True, timeout=30)
    return r.stdout


def test_concurrent_large_streams_hold_their_windows_not_their_bodies(server):
    """64 connections of 16 streams each fetch a 1 MB file while the client's windows allow
    the whole body at once: each stream holds what one read brings, not the file, and once
    the load ends the loops give the memory back."""
    port, proc, _ = server
    # Every loop thread has served a few streams of the file: what a thread keeps once it has
    # served at all is no cost of the load.
    h2load(port, 8, 4, 64)
    time.sleep(2.5)
    baseline = rss(proc.pid)
    with Peak(proc.pid) as load:
        h2load(port, 64, 16, 2048)
    assert page(port) == "root page\n"
    if sanitized(proc.pid):
        return
    # 1,024 whole bodies would be a gigabyte; one 64 KiB read each is 64 MiB.
    assert load.peak - baseline < 256 * MIB, (baseline // MIB, load.peak // MIB)
    # Held on to, the load's memory would stay near its peak.
    after = settles(proc.pid, baseline + 64 * MIB, 8)
    assert after - baseline < 64 * MIB, (baseline // MIB, load.peak // MIB, after // MIB)


@pytest.mark.parametrize("warmed", [True, False], ids=["warmed", "fresh"])
def test_rapid_reset_flood_from_several_attackers_costs_little_memory(server, warmed):
    """Eight attackers open and reset streams as fast as the server takes them, connecting
    again each time the server cuts them off: the server keeps answering, its memory stays
    near where it was and goes back there afterwards. On a fresh server, the flood is the
    loops' first load: what they keep of it includes what any first load leaves, the heaps
    each loop thread grows to on its first busy spell."""
    port, proc, _ = server
    if warmed:
        # Both loop threads have served a few connections.
        h2load(port, 8, 4, 256, "/")
    assert page(port) == "root page\n"
    time.sleep(2.5)
    baseline = rss(proc.pid)
    with Peak(proc.pid) as flood:
        out = subprocess.run([sys.executable, str(FLOOD), str(port), "8", "8"], check=True,
                             timeout=60, capture_output=True, text=True)
    connections = int(out.stdout.split()[0])
    assert connections > 8, out.stdout  # the server cut the attackers off, again and again
    assert page(port) == "root page\n"
    if sanitized(proc.pid):
        return
    # A fresh server's loops grow their heaps during the flood, which a warmed one had done.
    # Bounds with room for a busy machine, where the loops fall behind and more of the streams
    # opened before the cut are in hand at once (up to 13 MiB seen on a warmed server with the
    # other tests running beside it, about 1 MiB on a quiet one); the flood used to take
    # 40 MiB and keep 32. On a fresh server under that load the heaps' first growth has been
    # seen to reach 72 MiB at the peak (the whole suite running beside it), so there the peak
    # bound only catches a collapse: the warmed run bounds the flood's own peak, and what a
    # fresh server keeps is bounded below.
    peak = 16 * MIB if warmed else 128 * MIB
    assert flood.peak - baseline < peak, (baseline // MIB, flood.peak // MIB)
    kept = 4 * MIB if warmed else 10 * MIB
    after = settles(proc.pid, baseline + kept, 8)
    assert after - baseline < kept, (baseline // MIB, flood.peak // MIB, after // MIB)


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


def test_uploads_to_a_stalled_back_end_hold_a_bounded_amount_per_connection(server, tmp_path):
    """Two connections of 200 streams upload 4 MB each to a back end that reads nothing: every
    stream may fill its 1 MiB window, but what a connection's handlers leave unread is bounded
    too (400 MiB would sit in the server otherwise)."""
    port, proc, _ = server
    body = tmp_path / "upload.bin"
    body.write_bytes(bytes(4 * MIB))
    baseline = rss(proc.pid)
    with Peak(proc.pid) as load:
        client = subprocess.Popen(["h2load", "-c", "2", "-m", "200", "-n", "400", "-d", str(body),
                                   f"http://127.0.0.1:{port}/stalled"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(6)
        client.kill()
        client.wait()
    assert page(port) == "root page\n"
    if sanitized(proc.pid):
        return
    assert load.peak - baseline < 160 * MIB, (baseline // MIB, load.peak // MIB)
