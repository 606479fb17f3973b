"""Black-box test of the request ids on a kept FastCGI connection: a Python responder that
goes on writing records for a request after its END_REQUEST (a whole second answer) must not
have them taken for the answer of the next request on that connection."""

from http.client import HTTPConnection
import socketserver
import time

import pytest

from support import free_port, serve_stream_backend, stop_process
from test_gateways import read_request_params, record, start_server

STDOUT, END_REQUEST = 6, 3


def whole_answer(rid, text):
    return (record(STDOUT, rid, b"Content-Type: text/plain\r\n\r\n" + text)
            + record(STDOUT, rid, b"") + record(END_REQUEST, rid, b"\0" * 8))


class LateRecords(socketserver.BaseRequestHandler):
    seen = None

    def handle(self):
        self.seen["connections"] += 1
        while True:
            request = read_request_params(self.request)
            if request is None:
                return
            rid, params = request
            uri = params["REQUEST_URI"]
            self.seen["ids"].append(rid)
            self.request.sendall(whole_answer(rid, uri.encode()))
            if uri == "/late":
                # The same request answered once more, well after it ended.
                time.sleep(0.3)
                self.request.sendall(whole_answer(rid, b"late records of another request"))


@pytest.fixture(scope="module", params=["tcp", "unix"])
def late(request, tmp_path_factory):
    base = tmp_path_factory.mktemp("fcgi-ids")
    seen = {"connections": 0, "ids": []}
    handler = type("H", (LateRecords,), {"seen": seen})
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
        yield {"port": port, "seen": seen}
    finally:
        stop_process(proc)
        server.shutdown()


def test_records_after_end_request_reach_no_later_request(late):
    # One client connection: its requests stay on one server thread, with one kept back-end
    # connection.
    client = HTTPConnection("127.0.0.1", late["port"], timeout=15)
    try:
        answers = []
        for path in ("/late", "/next", "/after"):
            client.request("GET", path)
            response = client.getresponse()
            answers.append((response.status, response.read()))
            time.sleep(0.6)  # the late records are in the server's socket by now
    finally:
        client.close()
    assert answers == [(200, b"/late"), (200, b"/next"), (200, b"/after")]
    assert late["seen"]["connections"] == 1
    ids = late["seen"]["ids"][-3:]
    assert len(set(ids)) == 3 and 0 not in ids
