"""Black-box tests of request and response buffering when a body ends before the length its head
announced: a back end that closes mid-body, a client that gives up mid-upload. What was read
ahead is never passed on as a whole message."""

import socket
import subprocess
import threading
import time

import pytest

from support import free_port, stop_process, wait_for_port
from test_http_cache import TARVEX


class CuttingBackend:
    """A raw HTTP/1.1 back end on loopback. A GET of /cut is answered with a head announcing
    `announced` bytes, fewer bytes, then a close; /chunked-cut sends chunks and closes without the
    last one. Every other request is read whole (by its Content-Length) and answered "got N";
    `requests` keeps (request line, body bytes received, whether the body was complete)."""

    def __init__(self, announced=1000, sent=500):
        self.announced, self.sent = announced, sent
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                piece = conn.recv(65536)
                if not piece:
                    return
                data += piece
            head, _, body = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            while len(body) < length:
                piece = conn.recv(65536)
                if not piece:
                    break
                body += piece
            self.requests.append((lines[0], len(body), len(body) >= length))
            if lines[0].startswith("GET /cut "):
                conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {self.announced}\r\n\r\n"
                             .encode() + b"x" * self.sent)
            elif lines[0].startswith("GET /chunked-cut "):
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             b"5\r\nhello\r\n")
            else:
                reply = f"got {len(body)}".encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: " +
                             str(len(reply)).encode() + b"\r\n\r\n" + reply)
            # Half-close, then wait for the peer, so that what was sent is not reset away.
            conn.shutdown(socket.SHUT_WR)
            conn.settimeout(5)
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass

    def close(self):
        self.sock.close()


@pytest.fixture
def backend():
    b = CuttingBackend()
    yield b
    b.close()


@pytest.fixture
def tarvex(tmp_path):
    procs = []

    def start(body):
        port = free_port()
        conf = tmp_path / f"tarvex-{port}.conf"
        conf.write_text(f"{{\n    tcp {{ listen 127.0.0.1 }}\n}}\nlocalhost:{port} {{\n{body}\n}}\n")
        log = tmp_path / f"tarvex-{port}.log"
        proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)],
                                stdout=open(log, "wb"), stderr=subprocess.STDOUT, cwd=tmp_path)
        wait_for_port(port, proc)
        procs.append(proc)
        return port

    yield start
    for proc in procs:
        stop_process(proc)


def proxied(backend, buffering):
    return f"""
    {buffering}
    proxy {{
        upstream "http://127.0.0.1:{backend.port}"
    }}
"""


def curl(port, path, *args):
    run = subprocess.run(["curl", "-sS", "--max-time", "10", "-D", "-", "-o", "-",
                          "--connect-to", "localhost::127.0.0.1:", *args,
                          f"http://localhost:{port}{path}"], capture_output=True)
    head, _, body = run.stdout.partition(b"\r\n\r\n")
    status_line = head.split(b"\r\n")[0].split()
    status = int(status_line[1]) if len(status_line) > 1 else 0
    return status, head.decode("latin-1").lower(), body, run.returncode


@pytest.mark.parametrize("buffering", ["buffer_response 4096", "buffer_response 100"])
@pytest.mark.parametrize("path", ["/cut", "/chunked-cut"])
def test_a_response_cut_short_is_not_passed_on_as_whole(tarvex, backend, buffering, path):
    port = tarvex(proxied(backend, buffering))
    status, head, body, code = curl(port, path)
    # Either an error answer, or the cut shows to the client as a cut (curl: partial transfer);
    # never a complete-looking answer made of what the back end sent before it closed.
    complete = code == 0 and status == 200
    assert not complete, (status, head, len(body), code)


def test_a_whole_response_is_still_buffered_and_passed_on(tarvex, backend):
    port = tarvex(proxied(backend, "buffer_response 4096\n    buffer_request 4096"))
    status, _, body, code = curl(port, "/echo", "--data-binary", "x" * 300)
    assert (status, body, code) == (200, b"got 300", 0)


def test_an_upload_cut_short_does_not_reach_the_back_end_as_whole(tarvex, backend):
    port = tarvex(proxied(backend, "buffer_request 4096"))
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n" +
                  b"y" * 400)
        s.shutdown(socket.SHUT_WR)
        s.settimeout(5)
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass
    time.sleep(0.5)
    assert not any(complete for _, _, complete in backend.requests), backend.requests
