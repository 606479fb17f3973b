"""What the server's memory does under HTTP/2 loads that clients choose: many concurrent streams
of a large file, and a rapid-reset flood from several attackers. The server's resident size is
read from /proc while the load runs and after it ends."""

import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from support import free_port, stop_process, wait_for_port

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TARVEX_BUILD", ROOT / "build"))
TARVEX = BUILD / "bin" / "tarvex"
FLOOD = ROOT / "bench" / "h2_rapid_reset.py"
MIB = 1024 * 1024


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
    yield port, proc
    stop_process(proc)
    log.close()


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
    port, proc = server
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
    port, proc = server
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
    # opened before the cut are in hand at once (up to 13 MiB seen with the other tests
    # running beside it, about 1 MiB on a quiet one); the flood used to take 40 MiB and keep 32.
    peak = 16 * MIB if warmed else 24 * MIB
    assert flood.peak - baseline < peak, (baseline // MIB, flood.peak // MIB)
    kept = 4 * MIB if warmed else 10 * MIB
    after = settles(proc.pid, baseline + kept, 8)
    assert after - baseline < kept, (baseline // MIB, flood.peak // MIB, after // MIB)
