"""Black-box tests of how the FastCGI client reads a kept back-end connection after it has
sent a request: a Python responder that takes its time to answer, over TCP and a Unix socket.
The server, traced with strace, must not try the connection before the answer is there (a read
that finds nothing), must still get every answer, and must get past a back end that closed the
kept connection while it was idle, and must let go of a request whose client went away while
its answer was awaited."""

import re
import shutil
import signal
import socket
import socketserver
import subprocess
import time

import pytest

from support import free_port, serve_stream_backend, stop_process
from test_gateways import http, read_request_params, record, start_server

STRACE = shutil.which("strace")
STDOUT, END_REQUEST = 6, 3


class SlowResponder(socketserver.BaseRequestHandler):
    """Answers each request after a pause; "/then-close" closes the connection after its
    answer although the client asked to keep it."""
    seen = None

    def handle(self):
        self.seen["connections"] += 1
        while True:
            request = read_request_params(self.request)
            if request is None:
                return
            rid, params = request
            uri = params["REQUEST_URI"]
            if uri == "/hang":
                # No answer: waits until the server drops the connection.
                self.request.settimeout(30)
                try:
                    while self.request.recv(4096):
                        pass
                except OSError:
                    pass
                self.seen["hang_closed"].append(time.time())
                return
            time.sleep(0.03)
            body = f"answer to {uri}".encode()
            self.request.sendall(record(STDOUT, rid, b"Content-Type: text/plain\r\n\r\n" + body)
                                 + record(STDOUT, rid, b"") + record(END_REQUEST, rid, b"\0" * 8))
            if uri == "/then-close":
                self.request.close()
                return


@pytest.fixture(scope="module", params=["tcp", "unix"])
def slow(request, tmp_path_factory):
    base = tmp_path_factory.mktemp("fcgi-reads")
    seen = {"connections": 0, "hang_closed": []}
    handler = type("H", (SlowResponder,), {"seen": seen})
    server, backend = serve_stream_backend(request.param, base, handler)
    port, h2c = free_port(), free_port()
    config = f"""{{
    console_log
}}
127.0.0.1:{port} {{
    fcgi {{
        backend "{backend}"
        keepalive
    }}
}}
127.0.0.1:{h2c} {{
    http {{
        protocols h2c
    }}
    fcgi {{
        backend "{backend}"
        keepalive
    }}
}}
"""
    proc = start_server(base, config, [port, h2c])
    try:
        yield {"port": port, "h2c": h2c, "seen": seen, "base": base, "pid": proc.pid}
    finally:
        stop_process(proc)
        server.shutdown()


def traced(pid, out, action):
    """Runs `action` while strace records the server's socket reads and writes into `out`."""
    tracer = subprocess.Popen([STRACE, "-f", "-qq", "-e",
                               "trace=sendto,sendmsg,recvfrom,recvmsg,accept4,close,fcntl",
                               "-o", str(out), "-p", str(pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # strace writes nothing before it has attached to every thread; give it time.
        time.sleep(1.0)
        action()
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=15)
    return out.read_text()


def backend_reads(trace):
    """The reads of back-end connections in a trace, in order. A descriptor is a back-end
    connection from the write of a BEGIN_REQUEST record (version 1, type 1) on it until it is
    closed; descriptor numbers come back for client connections. A look with MSG_PEEK at an
    idle connection that another thread takes over, whether the back end closed it, is not a
    read of an answer."""
    backend, reads = set(), []
    for line in trace.splitlines():
        call = re.search(r"(\w+)\((\d+)?", line)
        if call is None:
            continue
        name, fd = call.group(1), call.group(2)
        if name == "close" and fd:
            backend.discard(fd)
        elif name in ("accept4", "fcntl") and (got := re.search(r"= (\d+)$", line)):
            backend.discard(got.group(1))
        elif name in ("sendto", "sendmsg") and re.search(r'(?:^|[ ,=])"\\1\\1\\0', line):
            backend.add(fd)
        elif name in ("recvfrom", "recvmsg") and fd in backend and "MSG_PEEK" not in line:
            reads.append(line)
    return reads


@pytest.mark.skipif(STRACE is None, reason="strace is not installed")
def test_no_read_of_the_back_end_finds_nothing(slow):
    port = slow["port"]
    assert http(port, "/warm")[0] == 200  # the kept connection exists from here on
    answers = []
    trace = traced(slow["pid"], slow["base"] / "reads.strace",
                   lambda: answers.extend(http(port, f"/r{i}") for i in range(5)))
    assert [(status, body) for status, _, body in answers] == [
        (200, f"answer to /r{i}".encode()) for i in range(5)]
    reads = backend_reads(trace)
    assert len(reads) >= 5, trace[:2000]
    assert [line for line in reads if " = -1 EAGAIN" in line] == []


def test_a_kept_connection_the_back_end_closed_is_replaced(slow):
    port = slow["port"]
    assert http(port, "/then-close")[0] == 200
    time.sleep(0.2)  # the close reaches the server while the connection is idle
    before = slow["seen"]["connections"]
    started = time.time()
    status, _, body = http(port, "/after-close", timeout=30)
    assert (status, body) == (200, b"answer to /after-close")
    assert slow["seen"]["connections"] == before + 1
    # Answered at once on a new connection, not after a read of the dead one timed out.
    assert time.time() - started < 10


def test_a_request_whose_client_left_lets_go_of_the_back_end(slow):
    # The HTTP/2 client gives up after a second; its stream ends, the server stops waiting for
    # the answer and drops the back-end connection, which cannot serve again without it.
    before = len(slow["seen"]["hang_closed"])
    started = time.time()
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "--max-time", "1",
                          "--http2-prior-knowledge", f"http://127.0.0.1:{slow['h2c']}/hang"],
                         capture_output=True, timeout=30)
    assert out.returncode == 28, out.stderr
    deadline = time.time() + 15
    while len(slow["seen"]["hang_closed"]) == before and time.time() < deadline:
        time.sleep(0.05)
    assert len(slow["seen"]["hang_closed"]) == before + 1
    assert slow["seen"]["hang_closed"][-1] - started < 10
    # The server still answers on another connection.
    status, _, body = http(slow["port"], "/after-hang")
    assert (status, body) == (200, b"answer to /after-hang")
