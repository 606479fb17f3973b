"""Black-box tests of how the FastCGI client reads a kept back-end connection after it has
sent a request: a Python responder that takes its time to answer, over TCP and a Unix socket.
The server, traced with strace, must not try the connection before the answer is there (a read
that finds nothing), must still get every answer, and must get past a back end that closed the
kept connection while it was idle."""

import re
import shutil
import signal
import socket
import socketserver
import subprocess
import threading
import time

import pytest

from support import free_port, stop_process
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
            time.sleep(0.03)
            uri = params["REQUEST_URI"]
            body = f"answer to {uri}".encode()
            self.request.sendall(record(STDOUT, rid, b"Content-Type: text/plain\r\n\r\n" + body)
                                 + record(STDOUT, rid, b"") + record(END_REQUEST, rid, b"\0" * 8))
            if uri == "/then-close":
                self.request.close()
                return


@pytest.fixture(scope="module", params=["tcp", "unix"])
def slow(request, tmp_path_factory):
    base = tmp_path_factory.mktemp("fcgi-reads")
    seen = {"connections": 0}
    handler = type("H", (SlowResponder,), {"seen": seen})
    if request.param == "unix":
        server = socketserver.ThreadingUnixStreamServer(str(base / "fcgi.sock"), handler)
        backend = f"unix://{base / 'fcgi.sock'}"
    else:
        server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
        backend = f"tcp://127.0.0.1:{server.server_address[1]}"
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = free_port()
    config = f"""{{
    console_log
}}
127.0.0.1:{port} {{
    fcgi {{
        backend "{backend}"
        keepalive
    }}
}}
"""
    proc = start_server(base, config, [port])
    try:
        yield {"port": port, "seen": seen, "base": base, "pid": proc.pid}
    finally:
        stop_process(proc)
        server.shutdown()


def traced(pid, out, action):
    """Runs `action` while strace records the server's socket reads and writes into `out`."""
    tracer = subprocess.Popen([STRACE, "-f", "-qq", "-e", "trace=sendto,sendmsg,recvfrom,recvmsg",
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


@pytest.mark.skipif(STRACE is None, reason="strace is not installed")
def test_no_read_of_the_back_end_finds_nothing(slow):
    port = slow["port"]
    assert http(port, "/warm")[0] == 200  # the kept connection exists from here on
    answers = []
    trace = traced(slow["pid"], slow["base"] / "reads.strace",
                   lambda: answers.extend(http(port, f"/r{i}") for i in range(5)))
    assert [(status, body) for status, _, body in answers] == [
        (200, f"answer to /r{i}".encode()) for i in range(5)]
    # The back-end connection: where BEGIN_REQUEST (version 1, type 1) is written.
    backend_fds = set(re.findall(r'send(?:to|msg)\((\d+), (?:\{.*?iov_base=)?"\\1\\1\\0', trace))
    assert backend_fds, trace[:2000]
    # Reads of the answers; a look with MSG_PEEK at an idle connection another thread hands
    # over, whether the back end closed it, is not one of them.
    reads = [m for m in re.finditer(r"recv(?:from|msg)\((\d+), .*\) = (-?\d+)( EAGAIN)?", trace)
             if m.group(1) in backend_fds and "MSG_PEEK" not in m.group(0)]
    assert len(reads) >= 5
    assert [m.group(0) for m in reads if m.group(3)] == []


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
