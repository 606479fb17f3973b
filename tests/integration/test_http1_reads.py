"""How the HTTP/1 driver reads: requests that arrive in pieces, pipelined requests cut at every
byte, and clients that stop half-way. Whatever way the bytes come, the answers are the same."""

import os
import signal
import socket
import time

import pytest

from support import free_port, start_http_fixture, stop_process


# A length-framed body, a chunked body and a request without one, the last asking to close.
PIPELINE = (b"POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
            b"POST /b HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
            b"GET /c?d=e HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
PIPELINE_ANSWERS = [("/a", "5"), ("/b", "5"), ("/c?d=e", "0")]


@pytest.fixture(scope="module")
def port():
    port = free_port()
    # One thread: every connection of a test goes through the same loop.
    proc = start_http_fixture(port, "--mode", "echo")
    yield port
    stop_process(proc)
    assert proc.returncode == 0


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_to_end(s):
    chunks = []
    while True:
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            break
        if not b:
            break
        chunks.append(b)
    return b"".join(chunks)


def send_in_pieces(port, pieces, pause, half_close=False):
    """Sends each piece by itself (a pause between them, so that the server reads them apart),
    then reads until the server closes."""
    with connect(port) as s:
        for i, piece in enumerate(pieces):
            if i > 0:
                time.sleep(pause)
            s.sendall(piece)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_to_end(s)


def answers(reply):
    """(status, target, body length) of each echo answer in the reply, in order."""
    out = []
    text = reply.decode(errors="replace")
    for part in text.split("HTTP/1.1 ")[1:]:
        status = part[:3]
        target = body = None
        for line in part.splitlines():
            if line.startswith("target: "):
                target = line[len("target: "):]
            elif line.startswith("body: "):
                body = line[len("body: "):]
        out.append((status, target, body))
    return out


def test_pipelined_requests_cut_at_every_byte(port):
    expected = [("200", t, b) for t, b in PIPELINE_ANSWERS]
    for cut in range(1, len(PIPELINE)):
        reply = send_in_pieces(port, [PIPELINE[:cut], PIPELINE[cut:]], 0.005)
        assert answers(reply) == expected, f"cut at {cut}: {reply!r}"


def test_requests_in_many_small_segments(port):
    # Byte by byte, and in segments of a few bytes.
    for size in (1, 3, 7):
        pieces = [PIPELINE[i:i + size] for i in range(0, len(PIPELINE), size)]
        reply = send_in_pieces(port, pieces, 0.001)
        assert answers(reply) == [("200", t, b) for t, b in PIPELINE_ANSWERS], size
    # All of it at once.
    assert answers(send_in_pieces(port, [PIPELINE], 0)) == [
        ("200", t, b) for t, b in PIPELINE_ANSWERS]


@pytest.mark.parametrize("pad", [3000, 9000])
def test_heads_longer_than_a_read_takes(port, pad):
    # A connection's reads of a head have room for 4 KiB. A head that fills the room is read on
    # at once, and what has not arrived by then is waited for; the buffer grows meanwhile.
    big = b"GET /big HTTP/1.1\r\nHost: a\r\nX-Pad: " + b"p" * pad + b"\r\n\r\n"
    sent = big + PIPELINE
    expected = [("200", "/big", "0")] + [("200", t, b) for t, b in PIPELINE_ANSWERS]
    for cut in (None, 511, 512, 513, 1024, 2048, 4095, 4096, 4097, 8192, len(big)):
        if cut is not None and cut >= len(sent):
            continue
        pieces = [sent] if cut is None else [sent[:cut], sent[cut:]]
        assert answers(send_in_pieces(port, pieces, 0.02)) == expected, cut


@pytest.mark.parametrize("sent, expected", [
    # Nothing at all, a head cut short, a head cut within the request line: the connection
    # closes without an answer.
    (b"", []),
    (b"GET /x HTTP/1.1\r\nHost: a\r\n", []),
    (b"GET /x HT", []),
    # A whole request, then the start of the next: the first is answered.
    (b"GET /x HTTP/1.1\r\nHost: a\r\n\r\nGET /y HTTP/1.1\r\nHo", [("200", "/x", "0")]),
    # A whole request, and the client sends nothing more: answered, and the connection ends.
    (b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", [("200", "/x", "0")]),
    # A body cut short: the handler cannot read it.
    (b"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", [("500", None, None)]),
])
def test_client_that_stops_sending(port, sent, expected):
    # In one piece and in two, with the sending side shut after the last.
    for pieces in ([sent], [sent[:len(sent) // 2], sent[len(sent) // 2:]]):
        reply = send_in_pieces(port, [p for p in pieces if p] or [b""], 0.02, half_close=True)
        assert answers(reply) == expected, (pieces, reply)


@pytest.mark.parametrize("sent, answered", [
    (b"GET /x HTTP/1.1\r\nHost: a\r\n\r\nGET /y HTTP/1.1\r\nHo", 1),
    (b"GET /x HTTP/1.1\r\nHost: a\r\n\r\nGET /y HT", 1),
    (b"GET /x HT", 0),
])
def test_end_of_stream_that_comes_with_the_bytes_before_it_closes_at_once(sent, answered):
    # The server is held while the bytes and the end of the stream arrive, so that it learns of
    # both at once: the end must not wait for news of input that came with those bytes.
    port = free_port()
    proc = start_http_fixture(port, "--mode", "echo")
    try:
        for _ in range(3):
            with connect(port) as s:
                time.sleep(0.05)
                os.kill(proc.pid, signal.SIGSTOP)
                try:
                    time.sleep(0.02)
                    s.sendall(sent)
                    s.shutdown(socket.SHUT_WR)
                    time.sleep(0.02)
                finally:
                    os.kill(proc.pid, signal.SIGCONT)
                reply = read_to_end(s)
                assert reply.count(b"HTTP/1.1 ") == answered, reply
    finally:
        stop_process(proc)


def test_client_that_goes_away_mid_head_leaves_the_server_serving(port):
    for sent in (b"GET /x HTTP/1.1\r\nHost: a\r\nX-Half", b"GET /x HTTP/1.1\r\n"):
        with connect(port) as s:
            s.sendall(sent)
            time.sleep(0.02)
    # An abrupt reset while a head is being read.
    s = connect(port)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.sendall(b"GET /x HTTP/1.1\r\nHo")
    time.sleep(0.02)
    s.close()
    reply = send_in_pieces(port, [b"GET /after HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"],
                           0)
    assert answers(reply) == [("200", "/after", "0")]


def read_answer(s, buf=b""):
    """One answer with a length from the socket: (head, body, bytes read past it)."""
    while b"\r\n\r\n" not in buf:
        b = s.recv(65536)
        assert b, buf
        buf += b
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = int([l for l in head.decode().lower().split("\r\n")
                  if l.startswith("content-length: ")][0].split(": ")[1])
    while len(rest) < length:
        b = s.recv(1 << 20)
        assert b
        rest += b
    return head, rest[:length], rest[length:]


def test_answer_larger_than_the_socket_takes_at_once(port):
    # The socket takes only part of it at first; the rest follows as the client reads, and the
    # connection then carries the next request.
    size = 32 * 1024 * 1024 + 5
    expected = bytes(i % 251 for i in range(251)) * (size // 251 + 1)
    with connect(port) as s:
        s.sendall(f"GET /view?size={size} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
        time.sleep(0.3)
        head, body, rest = read_answer(s)
        assert head.startswith(b"HTTP/1.1 200")
        assert body == expected[:size]
        s.sendall(b"GET /next HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        assert answers(rest + read_to_end(s)) == [("200", "/next", "0")]
