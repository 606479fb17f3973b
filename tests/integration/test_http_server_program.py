"""The `tarvex` program serving HTTP: host blocks become listening ports, TLS comes from the
host's `tls` entry, and a reload swaps the port's configuration without closing its socket."""

import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from support import free_port, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


@pytest.fixture
def serve(tmp_path):
    procs = []

    def start(text):
        conf = tmp_path / "tarvex.conf"
        conf.write_text(text)
        proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        procs.append(proc)
        return proc, conf

    yield start
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()


def curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", "10", *args], capture_output=True, text=True)


def test_host_block_serves_http_and_survives_reload(serve):
    port = free_port()
    proc, conf = serve(f"127.0.0.1:{port} {{\n    http {{\n        protocols \"h1\"\n    }}\n}}\n")
    wait_for_port(port, proc)
    r = curl("-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{port}/")
    assert r.returncode == 0 and r.stdout.isdigit(), r.stderr
    first = r.stdout
    with socket.create_connection(("127.0.0.1", port), timeout=10) as kept:
        kept.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert kept.recv(65536).startswith(b"HTTP/1.1 ")
        proc.send_signal(signal.SIGHUP)
        # The connection of the replaced configuration is closed gracefully...
        assert kept.recv(10) == b""
    # ...while the listening socket stays and answers under the new one.
    r = curl("-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{port}/")
    assert r.stdout == first


def test_host_block_with_tls_entry(serve, tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "site.key", "-out",
                    "site.crt", "-days", "2", "-subj", "/CN=site.test", "-addext",
                    "subjectAltName=DNS:site.test"], cwd=tmp_path, check=True, capture_output=True)
    port = free_port()
    proc, _ = serve(f"site.test:{port} {{\n    tls \"{tmp_path / 'site.crt'}\" \"{tmp_path / 'site.key'}\"\n}}\n")
    wait_for_port(port, proc)
    r = curl("--cacert", str(tmp_path / "site.crt"), "--resolve", f"site.test:{port}:127.0.0.1",
             "-o", "/dev/null", "-w", "%{http_version}", f"https://site.test:{port}/")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "2"
