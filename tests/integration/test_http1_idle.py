"""Keep-alive connections that fall idle between requests: after a pause longer than the driver
keeps its coroutine for, the connection still serves what comes next, a head begun before the
pause is finished after it, and the idle time-out still closes a silent connection."""

import os
import socket
import subprocess
import time

import pytest

from support import free_port, stop_process

BUILD = os.environ.get("TARVEX_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
FIXTURE = os.path.join(BUILD, "bin", "tarvex-http-fixture")

# Longer than the wait a connection spends in its coroutine before it parks.
PAUSE = 0.8
IDLE_TIMEOUT_MS = 2500


@pytest.fixture(scope="module")
def port():
    port = free_port()
    proc = subprocess.Popen([FIXTURE, "--port", str(port), "--threads", "1", "--listen",
                             "127.0.0.1", "--mode", "echo", "--idle-timeout-ms",
                             str(IDLE_TIMEOUT_MS)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    while not (line := proc.stdout.readline()).startswith("READY"):
        assert line, "fixture did not start"
    yield port
    stop_process(proc)
    assert proc.returncode == 0


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


# Bytes read past the answer a call returned: pipelined answers may come in one segment.
_leftover = {}


def read_answer(s):
    """One whole answer (head and a length-framed body); what follows it is kept for the next."""
    data = _leftover.pop(s.fileno(), b"")
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        assert chunk, f"closed before an answer: {data!r}"
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(65536)
        assert chunk, "closed inside a body"
        body += chunk
    if len(body) > length:
        _leftover[s.fileno()] = body[length:]
    body = body[:length]
    lines = body.decode(errors="replace").splitlines()
    target = next((l[len("target: "):] for l in lines if l.startswith("target: ")), None)
    return head.decode()[9:12], target


def test_requests_after_pauses(port):
    with connect(port) as s:
        for i in range(3):
            if i:
                time.sleep(PAUSE)
            s.sendall(f"GET /r{i} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
            assert read_answer(s) == ("200", f"/r{i}")
        # Two pipelined requests after a pause, the second with a body.
        time.sleep(PAUSE)
        s.sendall(b"GET /p1 HTTP/1.1\r\nHost: a\r\n\r\n"
                  b"POST /p2 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc")
        assert read_answer(s) == ("200", "/p1")
        assert read_answer(s) == ("200", "/p2")


@pytest.mark.parametrize("cut", [1, 5, 16, 18, 30])
def test_head_begun_before_a_pause(port, cut):
    request = b"GET /split HTTP/1.1\r\nHost: a\r\nX-A: b\r\n\r\n"
    with connect(port) as s:
        s.sendall(b"GET /first HTTP/1.1\r\nHost: a\r\n\r\n")
        assert read_answer(s) == ("200", "/first")
        time.sleep(PAUSE)
        s.sendall(request[:cut])
        time.sleep(PAUSE)
        s.sendall(request[cut:])
        assert read_answer(s) == ("200", "/split")


def test_idle_timeout_closes_a_parked_connection(port):
    with connect(port) as s:
        s.sendall(b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n")
        assert read_answer(s) == ("200", "/x")
        started = time.monotonic()
        # Nothing more is sent: the server closes without a byte once the time-out passes.
        assert s.recv(65536) == b""
        waited = time.monotonic() - started
        assert IDLE_TIMEOUT_MS / 1000 - 0.5 <= waited < IDLE_TIMEOUT_MS / 1000 + 5, waited
