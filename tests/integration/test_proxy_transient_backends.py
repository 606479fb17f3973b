"""What the proxy keeps about back ends a request names stays bounded: more distinct
request-derived back ends than the server keeps state for are all answered, and the per-back-end
pool gauges it reports afterwards (over DogStatsD, which keeps nothing of its own) name no more
of them than it keeps."""

import http.client
import socket
import threading
import time

from support import LoopbackListener
from test_reverse_proxy import tarvex  # noqa: F401 (fixture)

# How many transient back ends the server keeps state for.
CAP = 1024


class ClosingBackend(LoopbackListener):
    """Answers one request per connection and closes it, so that no pooled connection keeps a
    back end in use."""

    def serve(self, conn):
        with conn:
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    more = conn.recv(65536)
                    if not more:
                        return
                    data += more
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
            except OSError:
                return


class StatsdReceiver:
    """Collects DogStatsD lines on a thread of its own, with the time each arrived."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for option in (getattr(socket, "SO_RCVBUFFORCE", None), socket.SO_RCVBUF):
            try:
                if option is not None:
                    self.sock.setsockopt(socket.SOL_SOCKET, option, 16 << 20)
                    break
            except OSError:
                continue
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.lines = []
        self.open = True
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while self.open:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            now = time.monotonic()
            self.lines.extend((now, line) for line in data.decode(errors="replace").split("\n"))

    def close(self):
        self.open = False
        self.sock.close()


def tag(line, name):
    _, _, tags = line.partition("|#")
    for item in tags.split(","):
        key, _, value = item.partition(":")
        if key == name:
            return value
    return None


def test_state_of_request_derived_back_ends_is_capped(tarvex):  # noqa: F811
    backend = ClosingBackend(backlog=512)
    receiver = StatsdReceiver()
    count = CAP + 300
    try:
        # One worker, so that one pool holds every back end's counts.
        s = tarvex(f'    proxy "http://127.0.0.1:{backend.port}/b{{{{request.header.x-b}}}}/"',
                   extra_global=(f"observability {{ provider statsd; port {receiver.port}; "
                                 "datadog true; }\n    runtime {\n        cpu_affinity 0\n    }"))
        client = http.client.HTTPConnection("127.0.0.1", s.port, timeout=20)
        answered = 0
        for n in range(count):
            client.request("GET", "/", headers={"Host": "localhost", "X-B": str(n)})
            reply = client.getresponse()
            answered += reply.status == 200 and reply.read() == b"ok"
        client.close()
        assert answered == count
        # The gauges go out every five seconds: a whole round comes within six.
        done = time.monotonic()
        time.sleep(6.5)
        urls = {tag(line, "tarvex.proxy.backend_url") for at, line in receiver.lines
                if at > done + 0.5 and line.startswith("tarvex.proxy.pool.idle:")}
        urls.discard(None)
        assert CAP // 2 <= len(urls) <= CAP, len(urls)
    finally:
        receiver.close()
        backend.close()
