"""Black-box tests of faults found from outside at request entry: how much a request head may
make the server work."""

import os
import socket
import subprocess
from pathlib import Path

import pytest

from support import free_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


@pytest.fixture
def serve(tmp_path):
    procs = []

    def start(text):
        conf = tmp_path / "tarvex.conf"
        conf.write_text("{\n    tcp {\n        listen 127.0.0.1\n    }\n" + text)
        proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        procs.append(proc)
        return proc

    yield start
    for p in procs:
        stop_process(p)


def sites(tmp_path, *names):
    for name in names:
        (tmp_path / name).mkdir()
        (tmp_path / name / "page.html").write_text(f"site {name}\n")


def test_many_field_lines_are_refused(serve, tmp_path):
    # Each field line was compared with every line before it (for its name, and again to keep
    # lines of one name together): a head of some thousands of short lines, well within the
    # head's size limit, held the connection's thread for a tenth of a second, so a client
    # sending them back to back stalled every connection of that thread. The number of lines is
    # bounded now, as their bytes are.
    sites(tmp_path, "a")
    port = free_port()
    proc = serve(f"}}\n127.0.0.1:{port} {{\n    root \"{tmp_path / 'a'}\"\n}}\n")
    wait_for_port(port, proc)

    def head(count):
        lines = "".join(f"{i:04x}:\r\n" for i in range(count))
        return f"GET /page.html HTTP/1.1\r\nHost: a\r\n{lines}0000: w\r\n\r\n".encode()

    def answer(data):
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(data)
            reply = b""
            while b"\r\n\r\n" not in reply:
                chunk = s.recv(65536)
                assert chunk, reply
                reply += chunk
            return reply

    assert answer(head(200)).startswith(b"HTTP/1.1 200 ")
    big = head(8000)
    assert len(big) < 64 * 1024
    assert answer(big).startswith(b"HTTP/1.1 431 ")
