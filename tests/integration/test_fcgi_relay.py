"""Black-box test of how the server relays a FastCGI answer to its client: a Python responder
that sends its output as many small STDOUT records in one write, waits until the client has
all of that, then sends as much again and ends. Over TCP and a Unix socket, the server must
hand what has arrived on at once (it does not wait for more to fill a buffer), and must hand
it on in few writes, not one per record (traced with strace)."""

import re
import shutil
import socket
import socketserver
import threading

import pytest

from support import free_port, serve_stream_backend, stop_process
from test_fcgi_reads import traced
from test_gateways import read_request_params, record, start_server

STRACE = shutil.which("strace")
STDOUT, END_REQUEST = 6, 3
RECORDS, PIECE = 16, 4096
HALF = RECORDS * PIECE


class HalvesResponder(socketserver.BaseRequestHandler):
    """Sends the head and the first half of the output, waits for `go`, then the rest."""
    go = None

    def handle(self):
        request = read_request_params(self.request)
        if request is None:
            return
        rid, _ = request
        first = record(STDOUT, rid, b"Content-Type: text/plain\r\n\r\n")
        first += b"".join(record(STDOUT, rid, b"a" * PIECE) for _ in range(RECORDS))
        self.request.sendall(first)
        if not self.go.wait(15):
            return
        self.go.clear()
        rest = b"".join(record(STDOUT, rid, b"b" * PIECE) for _ in range(RECORDS))
        self.request.sendall(rest + record(STDOUT, rid, b"") + record(END_REQUEST, rid, b"\0" * 8))


@pytest.fixture(scope="module", params=["tcp", "unix"])
def halves(request, tmp_path_factory):
    base = tmp_path_factory.mktemp("fcgi-relay")
    go = threading.Event()
    handler = type("H", (HalvesResponder,), {"go": go})
    server, backend = serve_stream_backend(request.param, base, handler)
    port = free_port()
    config = f"""{{
    console_log
}}
127.0.0.1:{port} {{
    fcgi {{
        backend "{backend}"
    }}
}}
"""
    proc = start_server(base, config, [port])
    try:
        yield {"port": port, "go": go, "base": base, "pid": proc.pid}
    finally:
        stop_process(proc)
        server.shutdown()


def chunked_body(data):
    """The body of a chunked answer, and whether its last chunk has come."""
    body, at = b"", 0
    while True:
        line_end = data.find(b"\r\n", at)
        if line_end < 0:
            return body, False
        size = int(data[at:line_end], 16)
        if size == 0:
            return body, True
        if len(data) < line_end + 2 + size + 2:
            return body + data[line_end + 2:line_end + 2 + size], False
        body += data[line_end + 2:line_end + 2 + size]
        at = line_end + 2 + size + 2


def fetch_in_halves(halves):
    """One request; sets `go` once the first half of the body has come, and returns the body."""
    # A server that waited for more than has arrived would leave this read waiting.
    with socket.create_connection(("127.0.0.1", halves["port"]), timeout=10) as s:
        s.sendall(b"GET /app HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        data, head, told = b"", None, False
        while True:
            more = s.recv(65536)
            assert more, "the answer ended early"
            data += more
            if head is None and b"\r\n\r\n" in data:
                head, data = data.split(b"\r\n\r\n", 1)
                assert head.startswith(b"HTTP/1.1 200"), head
                assert b"transfer-encoding: chunked" in head.lower(), head
            if head is None:
                continue
            body, done = chunked_body(data)
            if not told and len(body) >= HALF:
                # The first half reached the client while the back end still holds the rest.
                assert body[:HALF] == b"a" * HALF
                halves["go"].set()
                told = True
            if done:
                assert told
                return body


@pytest.mark.skipif(STRACE is None, reason="strace is not installed")
def test_what_has_arrived_leaves_at_once_and_together(halves):
    got = {}
    trace = traced(halves["pid"], halves["base"] / "relay.trace",
                   lambda: got.setdefault("body", fetch_in_halves(halves)))
    assert got["body"] == b"a" * HALF + b"b" * HALF
    # The writes to the client: those on the descriptor that sent the status line.
    writes = [line for line in trace.splitlines()
              if re.search(r"\b(sendmsg|sendto|writev?)\(", line)]
    client = next(re.search(r"\((\d+),", line).group(1) for line in writes
                  if "HTTP/1.1 200" in line)
    to_client = [line for line in writes if re.search(rf"\b\w+\({client},", line)]
    # Each half arrives in one write of the back end (or a few pieces of it); one write per
    # record would be 32 and more.
    assert len(to_client) <= 8, to_client
