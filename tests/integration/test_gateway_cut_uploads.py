"""Black-box tests of FastCGI and SCGI requests whose client goes away in the middle of its
upload, over HTTP/1.1 (a close) and HTTP/2 (a reset stream). A back end that waits for the
rest of the body must not keep its worker and the server's connection until a read times out
(a few such uploads would take every worker of a pool), and a FastCGI application must not be
told that the body ended where it was cut. A Python back end records what it was sent and when
the server let go of its connection."""

import os
import socket
import socketserver
import threading
import time

import h2.config
import h2.connection
import pytest

from support import free_ports, stop_process
from test_gateways import read_record, start_server

STDIN = 5


class Recorder(socketserver.BaseRequestHandler):
    """Reads whatever the server sends and never answers: a back end still waiting for the
    rest of a body. Records per connection whether the FastCGI body's end was sent, and the
    moment the server closed the connection."""
    kind = None
    seen = None

    def handle(self):
        entry = {"ended": False, "closed_at": None, "bytes": 0}
        self.seen.append(entry)
        self.request.settimeout(30)
        try:
            if self.kind == "fcgi":
                while (rec := read_record(self.request)) is not None:
                    rtype, _, content, _, _ = rec
                    entry["bytes"] += len(content)
                    if rtype == STDIN and not content:
                        entry["ended"] = True
            else:
                while chunk := self.request.recv(65536):
                    entry["bytes"] += len(chunk)
        except OSError:
            return
        entry["closed_at"] = time.monotonic()


@pytest.fixture(scope="module")
def gateways(tmp_path_factory):
    base = tmp_path_factory.mktemp("cut-uploads")
    backends = {}
    for kind in ("fcgi", "scgi"):
        handler = type(f"{kind}Recorder", (Recorder,), {"kind": kind, "seen": []})
        server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        backends[kind] = (server, handler.seen)
    ports = dict(zip(["fcgi", "scgi", "fcgi-h2", "scgi-h2"], free_ports(4)))
    blocks = []
    for name, port in ports.items():
        kind = name.split("-")[0]
        backend = f"tcp://127.0.0.1:{backends[kind][0].server_address[1]}"
        h2 = "\n    http {\n        protocols h2c\n    }" if name.endswith("h2") else ""
        blocks.append(f"127.0.0.1:{port} {{{h2}\n    {kind} {{\n        backend \"{backend}\"\n"
                      f"    }}\n}}\n")
    proc = start_server(base, "".join(blocks), list(ports.values()))
    try:
        yield {"ports": ports, "seen": {k: v[1] for k, v in backends.items()}, "proc": proc}
    finally:
        stop_process(proc)
        for server, _ in backends.values():
            server.shutdown()
            server.server_close()


def cut_http1(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"POST /up HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n"
              + b"x" * 5000)
    return s


def cut_http2(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    head = [(":method", "POST"), (":scheme", "http"), (":authority", "localhost"),
            (":path", "/up"), ("content-length", "100000")]
    conn.send_headers(1, head)
    conn.send_data(1, b"x" * 5000)
    s.sendall(conn.data_to_send())
    return s, conn


def wait_for(predicate, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


# A body of unknown length is taken whole before the back end is asked: only one that streams
# reaches a back end before its end.
@pytest.mark.parametrize("kind", ["fcgi", "scgi"])
def test_upload_cut_by_http1_client_frees_the_backend_connection(gateways, kind):
    seen = gateways["seen"][kind]
    before = len(seen)
    s = cut_http1(gateways["ports"][kind])
    assert wait_for(lambda: len(seen) > before and seen[-1]["bytes"] >= 4000, 10), seen
    entry = seen[-1]
    gone = time.monotonic()
    s.close()
    # The server lets go of the back end at once; its read would have waited five minutes.
    assert wait_for(lambda: entry["closed_at"] is not None, 10), entry
    assert entry["closed_at"] - gone < 10
    assert not entry["ended"], "the cut body was sent as a whole one"


@pytest.mark.parametrize("kind", ["fcgi", "scgi"])
def test_upload_cut_by_http2_stream_reset_frees_the_backend_connection(gateways, kind):
    seen = gateways["seen"][kind]
    before = len(seen)
    s, conn = cut_http2(gateways["ports"][f"{kind}-h2"])
    try:
        assert wait_for(lambda: len(seen) > before and seen[-1]["bytes"] >= 4000, 10), seen
        entry = seen[-1]
        conn.reset_stream(1)
        s.sendall(conn.data_to_send())
        gone = time.monotonic()
        assert wait_for(lambda: entry["closed_at"] is not None, 10), entry
        assert entry["closed_at"] - gone < 10
        assert not entry["ended"], "the cut body was sent as a whole one"
        # The connection itself stays usable for the client's next stream.
        conn.send_headers(3, [(":method", "GET"), (":scheme", "http"),
                              (":authority", "localhost"), (":path", "/after")],
                          end_stream=True)
        s.sendall(conn.data_to_send())
        assert wait_for(lambda: len(seen) > before + 1, 10), seen
    finally:
        s.close()


def test_many_cut_uploads_leave_no_connection_behind_http1(gateways):
    """A stream of abandoned uploads: the server holds no descriptor per upload after it."""
    proc = gateways["proc"]

    def descriptors():
        return len(os.listdir(f"/proc/{proc.pid}/fd"))

    for kind in ("fcgi", "scgi"):
        cut_http1(gateways["ports"][kind]).close()
    time.sleep(1)
    start = descriptors()
    for i in range(60):
        kind = ("fcgi", "scgi")[i % 2]
        cut_http1(gateways["ports"][kind]).close()
    # Held, each upload would keep two (its client's and its back end's): 120 in all. A few
    # more than at the start may be threads' own, started meanwhile.
    assert wait_for(lambda: descriptors() <= start + 30, 10), (start, descriptors())
