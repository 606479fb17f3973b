"""Black-box tests of what a chunked body that never ends its chunk-size line or its trailer
section can make the server hold: from a client, the request is refused; from a peer the server
calls out to, the response is cut off at the head limit, whether it answers a proxied request or
the server's own fetch of a certificate. The server's memory stays near where it was."""

import os
import socket
import subprocess
import time
from pathlib import Path

import pytest

from support import LoopbackListener, free_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
SERVER = BUILD / "bin" / "tarvex"

# The backend gives up after this much, so that a server that keeps it all does not take the
# machine's memory with it; a server that keeps it shows it in its peak memory.
SENT_LIMIT = 192 << 20
# Far above the head limit and the buffers, far below what was sent.
GROWTH_LIMIT = 64 << 20

ENDLESS = {
    # A chunk-size line whose extension never reaches its line end.
    "chunk extension": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;", b"a" * 65536),
    # A last chunk followed by trailer fields without end.
    "trailer section": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
                        b"X-T: " + b"a" * 1000 + b"\r\n"),
}

# How the client refuses each: a chunk-size line is held to a few KiB, a trailer section to a
# head's size.
REFUSAL = {"chunk extension": "bad chunk", "trailer section": "header limit exceeded"}


class EndlessBackend(LoopbackListener):
    """Reads a request head, then sends `start` and `more` over and over until SENT_LIMIT."""

    def __init__(self, start, more):
        self.start, self.more = start, more
        super().__init__()

    def serve(self, conn):
        with conn:
            try:
                data = b""
                while b"\r\n\r\n" not in data:
                    more = conn.recv(65536)
                    if not more:
                        return
                    data += more
                conn.sendall(self.start)
                sent = 0
                while sent < SENT_LIMIT:
                    conn.sendall(self.more)
                    sent += len(self.more)
                # Held open: the message is not over, only the sending.
                conn.recv(1)
            except OSError:
                pass


def memory_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(field)


def start_server(tmp_path, text):
    conf = tmp_path / "tarvex.conf"
    conf.write_text(text)
    out = open(tmp_path / "out.log", "wb")
    proc = subprocess.Popen([str(SERVER), "run", "-c", str(conf)], cwd=tmp_path, stdout=out,
                            stderr=subprocess.STDOUT)
    return proc


def wait_for(check, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.1)
    return check()


def answered_in_full(received, status):
    """Whether `received` is one whole answer with `status` and a Content-Length body."""
    head, sep, body = received.partition(b"\r\n\r\n")
    if not sep or not head.startswith(b"HTTP/1.1 %d " % status):
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) == int(value)
    return False


@pytest.mark.parametrize("kind", sorted(ENDLESS))
def test_a_proxied_response_that_never_ends_its_chunk_head_is_cut(tmp_path, kind):
    backend = EndlessBackend(*ENDLESS[kind])
    port = free_port()
    proc = start_server(tmp_path, f'127.0.0.1:{port} {{\n    proxy "http://127.0.0.1:{backend.port}"\n}}\n')
    try:
        wait_for_port(port, proc)
        before = memory_kib(proc.pid, "VmRSS")
        client = socket.create_connection(("127.0.0.1", port), timeout=30)
        client.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        received, closed = b"", False
        try:
            while True:
                more = client.recv(65536)
                if not more:
                    closed = True
                    break
                received += more
                if answered_in_full(received, 502):
                    break
        except socket.timeout:
            pass
        client.close()
        growth = (memory_kib(proc.pid, "VmHWM") - before) << 10
        assert proc.poll() is None
        assert growth < GROWTH_LIMIT, f"peak memory grew by {growth >> 20} MiB"
        # The broken response ends the client's connection, not the server, once its head went
        # out; found before that, it is answered with a whole 502, after which the connection
        # may stay open.
        assert closed or answered_in_full(received, 502), received[:200]
        assert received == b"" or received.startswith(b"HTTP/1.1 "), received[:200]
    finally:
        stop_process(proc)
        backend.close()


@pytest.mark.parametrize("kind", sorted(ENDLESS))
def test_a_certificate_endpoint_that_never_ends_its_chunk_head_is_an_error(tmp_path, kind):
    backend = EndlessBackend(*ENDLESS[kind])
    port = free_port()
    proc = start_server(tmp_path, f"""{{
    console_log;
}}
poll.test:{port} {{
    tls {{
        provider http
        url http://127.0.0.1:{backend.port}/cert
        refresh_interval 1
    }}
}}
""")
    try:
        wait_for_port(port, proc)
        before = memory_kib(proc.pid, "VmRSS")
        log = tmp_path / "out.log"
        prefix = "Failed to send HTTP request for `tls-http`: Send request failed: "

        def failures():
            return [line for line in log.read_text(errors="replace").splitlines()
                    if prefix in line and line.endswith(REFUSAL[kind])]
        assert wait_for(lambda: len(failures()) >= 2), log.read_text(errors="replace")[-2000:]
        growth = (memory_kib(proc.pid, "VmHWM") - before) << 10
        assert proc.poll() is None
        assert growth < GROWTH_LIMIT, f"peak memory grew by {growth >> 20} MiB"
    finally:
        stop_process(proc)
        backend.close()


@pytest.mark.parametrize("kind, start, more", [
    ("chunk extension", b"1;", b"a" * 65536),
    ("trailer section", b"0\r\n", b"X-T: " + b"a" * 1000 + b"\r\n"),
], ids=["chunk extension", "trailer section"])
def test_a_request_body_that_never_ends_its_chunk_head_is_refused(tmp_path, kind, start, more):
    backend = socket.socket()
    backend.bind(("127.0.0.1", 0))
    backend.listen(8)
    port = free_port()
    proc = start_server(tmp_path, f'127.0.0.1:{port} {{\n    proxy "http://127.0.0.1:{backend.getsockname()[1]}"\n}}\n')
    try:
        wait_for_port(port, proc)
        before = memory_kib(proc.pid, "VmRSS")
        client = socket.create_connection(("127.0.0.1", port), timeout=30)
        client.sendall(b"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + start)
        sent = 0
        try:
            while sent < SENT_LIMIT:
                client.sendall(more)
                sent += len(more)
        except OSError:
            pass
        received = b""
        try:
            while True:
                got = client.recv(65536)
                if not got:
                    break
                received += got
        except OSError:
            pass
        client.close()
        growth = (memory_kib(proc.pid, "VmHWM") - before) << 10
        assert proc.poll() is None
        assert growth < GROWTH_LIMIT, f"peak memory grew by {growth >> 20} MiB"
        assert received == b"" or received.startswith(b"HTTP/1.1 400 "), received[:200]
    finally:
        stop_process(proc)
        backend.close()
