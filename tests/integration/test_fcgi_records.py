"""Black-box tests of how the FastCGI client takes the back end's records apart: a Python
responder writes the same answer in different cuts, over TCP and a Unix socket (every record in one segment, one record
across many segments, a body larger than any read buffer, standard error between the pieces of
standard output) over one kept connection, and the client must relay the same body and log the
same standard-error text each time."""

import socket
import socketserver
import time

import pytest

from support import free_port, serve_stream_backend, stop_process
from test_gateways import http, read_request_params, record, server_log, start_server

STDOUT, STDERR, END_REQUEST = 6, 7, 3
HEAD = b"Status: 203\r\nContent-Type: application/octet-stream\r\n\r\n"


def body_of(size):
    return bytes((i * 7 + i // 251) % 256 for i in range(size))


def answer(rid, body, stderr_parts, out_piece, padding):
    """STDOUT records of at most `out_piece` bytes (head first, then the body), the standard
    error parts each between two of them, then the empty STDOUT record and END_REQUEST."""
    out = HEAD + body
    pieces = [out[i:i + out_piece] for i in range(0, len(out), out_piece)]
    records = []
    errs = list(stderr_parts)
    for i, piece in enumerate(pieces):
        records.append(record(STDOUT, rid, piece, padding(i)))
        if errs and i % 2 == 0:
            records.append(record(STDERR, rid, errs.pop(0), padding(i + 1)))
    records += [record(STDERR, rid, e) for e in errs]
    records.append(record(STDOUT, rid ^ 0x4000, b"Status: 500\r\n\r\n"))  # another id: skipped
    records.append(record(STDOUT, rid, b""))
    records.append(record(END_REQUEST, rid, b"\0" * 8))
    return b"".join(records)


# path: (body size, STDOUT piece size, padding of record i, how the bytes are sent:
#        None for one write, else (bytes per write, pause between writes))
CUTS = {
    "/one-segment": (2000, 37, lambda i: i % 8, None),
    "/byte-by-byte": (60, 64, lambda i: 3, (1, 0.002)),
    # head and body in one record of the largest size, arriving in many segments
    "/split-record": (65535 - len(HEAD), 65535, lambda i: 1, (1500, 0.001)),
    "/larger-than-buffers": (300_000, 65535, lambda i: 0, None),
    "/many-small-records": (100_000, 100, lambda i: 4, (4096, 0.0005)),
}
STDERR_PARTS = [b"first ", b"half; ", b"second half"]


class CutResponder(socketserver.BaseRequestHandler):
    seen = None

    def handle(self):
        if self.request.family != socket.AF_UNIX:
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.seen["connections"] += 1
        while True:
            request = read_request_params(self.request)
            if request is None:
                return
            rid, params = request
            size, out_piece, padding, how = CUTS[params["REQUEST_URI"]]
            data = answer(rid, body_of(size), STDERR_PARTS, out_piece, padding)
            if how is None:
                self.request.sendall(data)
            else:
                step, pause = how
                for i in range(0, len(data), step):
                    self.request.sendall(data[i:i + step])
                    time.sleep(pause)


@pytest.fixture(scope="module", params=["tcp", "unix"])
def cut(request, tmp_path_factory):
    base = tmp_path_factory.mktemp("fcgi-records")
    seen = {"connections": 0}
    handler = type("H", (CutResponder,), {"seen": seen})
    server, backend = serve_stream_backend(request.param, base, handler)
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
        yield {"port": port, "seen": seen, "base": base}
    finally:
        stop_process(proc)
        server.shutdown()


@pytest.mark.parametrize("path", list(CUTS))
def test_records_in_any_cut_give_the_same_answer(cut, path):
    before = server_log(cut["base"]).count("There were FastCGI errors: first half; second half")
    status, headers, body = http(cut["port"], path, timeout=30)
    assert status == 203
    assert headers["content-type"] == ["application/octet-stream"]
    assert body == body_of(CUTS[path][0])
    # The standard error, cut around the output, is logged whole, once.
    deadline = time.time() + 5
    while time.time() < deadline:
        logged = server_log(cut["base"]).count("There were FastCGI errors: first half; second half")
        if logged > before:
            break
        time.sleep(0.05)
    assert logged == before + 1


def test_one_kept_connection_serves_every_cut(cut):
    # Every answer was taken apart to its last record: the connection serves the next one.
    for path in CUTS:
        assert http(cut["port"], path, timeout=30)[0] == 203
    before = cut["seen"]["connections"]
    for path in reversed(list(CUTS)):
        status, _, body = http(cut["port"], path, timeout=30)
        assert (status, body) == (203, body_of(CUTS[path][0]))
    assert cut["seen"]["connections"] == before
