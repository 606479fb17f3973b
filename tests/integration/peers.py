"""Real peers for the black-box tests: each is started on a free loopback port with a
configuration written into the test's temporary folder, waited for until it answers, and
stopped by PID. A peer that cannot start fails the test with its own output.

Add a peer as one function that writes its configuration and returns `start_peer(...)`.
"""

import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from support import free_port, stop_process, wait_for_port


class Peer:
    """A running peer: its process, its port and the folder holding its files."""

    def __init__(self, name, proc, port, folder):
        self.name = name
        self.proc = proc
        self.port = port
        self.folder = Path(folder)

    def stop(self, timeout=10):
        stop_process(self.proc, timeout)

    def output(self):
        log = self.folder / "peer.log"
        return log.read_text(errors="replace") if log.exists() else ""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def require(program):
    """Skips nothing: a peer the test names must be installed (scripts/deps installs it)."""
    path = shutil.which(program) or (program if os.path.exists(program) else None)
    if path is None:
        pytest.fail(f"{program} is not installed; scripts/deps installs every test peer")
    return path


def start_peer(name, argv, folder, port=None, env=None, ready=None, timeout=30):
    """Starts `argv` in `folder` (its output goes to folder/peer.log) and waits until `port`
    takes TCP connections, or until `ready()` returns true when the peer has no TCP port."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    log = open(folder / "peer.log", "wb")
    proc = subprocess.Popen(
        argv, cwd=folder, stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True
    )
    peer = Peer(name, proc, port, folder)
    try:
        if port is not None:
            wait_for_port(port, proc, timeout)
        elif ready is not None:
            end = time.monotonic() + timeout
            while not ready():
                if proc.poll() is not None or time.monotonic() > end:
                    raise RuntimeError(f"{name} did not start: {peer.output()}")
                time.sleep(0.05)
    except Exception:
        stop_process(proc, 5)
        raise RuntimeError(f"{name} did not start: {peer.output()}")
    return peer


def nginx(folder, server_blocks, port=None, http_extra=""):
    """nginx in the foreground with one `http` block: `server_blocks` is its text, in which
    `{port}` stands for the peer's port."""
    require("nginx")
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    port = port or free_port()
    conf = folder / "nginx.conf"
    conf.write_text(
        f"""
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
daemon off;
events {{ worker_connections 1024; }}
http {{
    access_log {folder}/access.log;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    {http_extra}
    {server_blocks.replace("{port}", str(port))}
}}
"""
    )
    return start_peer("nginx", ["nginx", "-p", str(folder), "-c", str(conf)], folder, port)
