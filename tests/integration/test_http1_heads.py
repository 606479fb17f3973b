"""The response heads the HTTP/1 driver writes: the response's own fields in their order, without
the ones the driver frames itself and without values it may not write, then its own fields."""

import os
import re
import socket
import subprocess

import pytest

from support import free_port, stop_process

BUILD = os.environ.get("TARVEX_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
FIXTURE = os.path.join(BUILD, "bin", "tarvex-http-fixture")

DATE = re.compile(rb"date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")
KEPT = (b"Content-Type: text/plain\r\n"
        b"X-Tab: a\tb\r\n"
        b"X-High: caf\xc3\xa9\r\n"
        b"x-long: " + b"v" * 40 + b"\r\n"
        b"x-empty: \r\n")


@pytest.fixture(scope="module")
def port():
    port = free_port()
    proc = subprocess.Popen([FIXTURE, "--port", str(port), "--threads", "1", "--listen",
                             "127.0.0.1"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    while not (line := proc.stdout.readline()).startswith("READY"):
        assert line, "fixture did not start"
    yield port
    stop_process(proc)


def exchange(port, requests):
    """Sends the requests at once and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(requests)
        chunks = []
        while b := s.recv(65536):
            chunks.append(b)
        return b"".join(chunks)


def get(target, method="GET", extra=b""):
    return f"{method} {target} HTTP/1.1\r\nHost: a\r\n".encode() + extra + b"\r\n"


@pytest.mark.parametrize("target, method, head", [
    ("/fields", "GET", b"HTTP/1.1 200 OK\r\n" + KEPT + b"<date>content-length: 7\r\n"),
    # The response's own Date stays where it is, and none is added.
    ("/fields?date=1", "GET", b"HTTP/1.1 200 OK\r\n" + KEPT +
     b"Date: Thu, 01 Jan 1970 00:00:00 GMT\r\ncontent-length: 7\r\n"),
    # A HEAD answer announces the length GET would have sent.
    ("/fields", "HEAD", b"HTTP/1.1 200 OK\r\n" + KEPT + b"<date>content-length: 7\r\n"),
    ("/fields?status=404", "GET", b"HTTP/1.1 404 Not Found\r\n" + KEPT +
     b"<date>content-length: 7\r\n"),
    ("/fields?status=421", "GET", b"HTTP/1.1 421 Misdirected Request\r\n" + KEPT +
     b"<date>content-length: 7\r\n"),
    # No body and no length for 204 and 304.
    ("/fields?status=204", "GET", b"HTTP/1.1 204 No Content\r\n" + KEPT + b"<date>"),
    ("/fields?status=304", "GET", b"HTTP/1.1 304 Not Modified\r\n" + KEPT + b"<date>"),
])
def test_response_head(port, target, method, head):
    # Two of each on one connection: the second is written into the room the first left.
    reply = exchange(port, get(target, method) + get(target, method, b"Connection: close\r\n"))
    first, second = reply.split(b"HTTP/1.1 ")[1:]
    body = b"" if method == "HEAD" or b"?status=204" in target.encode() or \
        b"?status=304" in target.encode() else b"fields\n"
    for answer, ending in ((first, b""), (second, b"connection: close\r\n")):
        answer = b"HTTP/1.1 " + answer
        dated = DATE.sub(b"<date>", answer, count=1)
        assert dated == head + ending + b"\r\n" + body, answer


def test_status_lines_outside_the_usual_range(port):
    # A status without a reason phrase of its own gets none, not a placeholder.
    for status in (299, 599, 600, 999):
        reply = exchange(port, get(f"/fields?status={status}", extra=b"Connection: close\r\n"))
        assert reply.startswith(f"HTTP/1.1 {status} ".encode()), reply
        assert status == 599 or reply.startswith(f"HTTP/1.1 {status} \r\n".encode()), reply
        assert reply.count(b"\r\n\r\n") == 1 and reply.endswith(b"\r\n\r\nfields\n"), reply


def test_a_response_that_asks_to_close_ends_the_connection(port):
    # The second request is never answered: the first response closes the connection.
    reply = exchange(port, get("/fields?close=1") + get("/fields"))
    assert reply.count(b"HTTP/1.1 ") == 1
    dated = DATE.sub(b"<date>", reply, count=1)
    assert dated == (b"HTTP/1.1 200 OK\r\n" + KEPT +
                     b"<date>content-length: 7\r\nconnection: close\r\n\r\nfields\n")


@pytest.mark.parametrize("version, fields, stays_open", [
    ("1.1", b"", True),
    ("1.1", b"CONNECTION: Close\r\n", False),
    ("1.1", b"Connection: te, close\r\n", False),
    # Only the first Connection field counts, also when lines of another name come between.
    ("1.1", b"X-A: 1\r\nConnection: keep-alive\r\nX-A: 2\r\nConnection: close\r\n", True),
    ("1.1", b"X-A: 1\r\nConnection: close\r\nX-A: 2\r\nConnection: keep-alive\r\n", False),
    ("1.0", b"", False),
    ("1.0", b"Connection: Keep-Alive\r\n", True),
])
def test_the_request_connection_field_decides_keep_alive(port, version, fields, stays_open):
    first = f"GET /fields HTTP/{version}\r\nHost: a\r\n".encode() + fields + b"\r\n"
    reply = exchange(port, first + get("/fields", extra=b"Connection: close\r\n"))
    assert reply.count(b"HTTP/1.1 200 OK") == (2 if stays_open else 1), reply
    head = reply.split(b"\r\n\r\n", 1)[0]
    assert (b"\r\nconnection: close" in head) == (not stays_open)
    assert (b"\r\nconnection: keep-alive" in head) == (stays_open and version == "1.0")


@pytest.mark.parametrize("sent, handed_on", [
    # Lines of one name are kept together where the name first came, in arrival order; names
    # are told apart without regard to case, for names the parser knows (Accept) and for names
    # it does not (A, X-Unknown) alike.
    (b"A: 1\r\nHost: a\r\nB: 2\r\nA: 3\r\naccept: x\r\nX-Unknown: u1\r\nAccept: y\r\n"
     b"x-unknown: u2\r\na: 4\r\n",
     b"A: 1\nA: 3\na: 4\nHost: a\nB: 2\naccept: x\nAccept: y\nX-Unknown: u1\nx-unknown: u2\n"),
    # Without a repeated name, the order as sent.
    (b"Host: a\r\nX-One: 1\r\nAccept: */*\r\nX-Two: 2\r\n",
     b"Host: a\nX-One: 1\nAccept: */*\nX-Two: 2\n"),
])
def test_request_fields_reach_the_handler_grouped_by_name(port, sent, handed_on):
    reply = exchange(port, b"GET /request-fields HTTP/1.1\r\n" + sent +
                     b"Connection: close\r\n\r\n")
    body = reply.split(b"\r\n\r\n", 1)[1]
    assert body == handed_on + b"Connection: close\n"
