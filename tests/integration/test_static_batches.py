"""Black-box tests of static files asked for in batches: several requests for one file arriving
in one read (HTTP/2 streams, pipelined HTTP/1.1, HTTP/3 streams in one flight) share one look at
the file, and a file changed between two batches is served as it is now to every request of the
later batch."""

import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import h2.config
import h2.connection
import h2.events
import pytest

from support import free_ports, free_tcp_udp_port, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
SERVER = BUILD / "bin" / "tarvex"
PROBE = BUILD / "bin" / "tarvex-h3-probe"
BATCH = 8


@pytest.fixture
def server(tmp_path):
    root = tmp_path / "site"
    root.mkdir()
    h1_port, h2_port = free_ports(2)
    h3_port = free_tcp_udp_port(avoid=(h1_port, h2_port))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "site.key", "-out",
                    "site.crt", "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost"], cwd=tmp_path, check=True,
                   capture_output=True)
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""
{{
    tcp {{
        listen 127.0.0.1
    }}
}}
127.0.0.1:{h1_port} {{
    root "{root}"
    compressed false
}}
127.0.0.1:{h2_port} {{
    http {{
        protocols h2c
    }}
    root "{root}"
    compressed false
}}
localhost:{h3_port} {{
    tls "{tmp_path / 'site.crt'}" "{tmp_path / 'site.key'}"
    root "{root}"
    compressed false
}}
""")
    proc = subprocess.Popen([SERVER, "run", "--config", str(conf)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    wait_for_port(h1_port, proc)
    wait_for_port(h2_port, proc)
    wait_for_port(h3_port, proc)
    yield {"ports": {H1Batches: h1_port, H2Batches: h2_port, H3Batches: h3_port}, "root": root}
    proc.send_signal(signal.SIGTERM)
    proc.wait(10)


def renamed_into_place(path, content):
    fresh = path.with_name(path.name + ".new")
    fresh.write_bytes(content)
    os.rename(fresh, path)


def rewritten_in_place(path, content):
    with open(path, "r+b") as f:
        f.write(content)
        f.truncate()


def swapped_in_with_its_tree(path, content):
    # A new copy of the whole site renamed into the old one's place, as a deployment does.
    root = path.parent
    fresh = root.with_name(root.name + ".next")
    fresh.mkdir()
    (fresh / path.name).write_bytes(content)
    old = root.with_name(root.name + ".old")
    if old.exists():
        for item in old.iterdir():
            item.unlink()
        old.rmdir()
    os.rename(root, old)
    os.rename(fresh, root)


def written_through_another_name(path, content):
    alias = path.parent.parent / "alias.txt"
    if alias.exists():
        alias.unlink()
    os.link(path, alias)
    with open(alias, "r+b") as f:
        f.write(content)
        f.truncate()


class H2Batches:
    """One HTTP/2 connection that sends a batch of requests in a single write."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())

    def batch(self, path, count):
        streams = {}
        for _ in range(count):
            sid = self.conn.get_next_available_stream_id()
            self.conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":path", path),
                                         (":authority", "127.0.0.1")], end_stream=True)
            streams[sid] = {"status": None, "data": bytearray(), "ended": False}
        self.sock.sendall(self.conn.data_to_send())
        while not all(s["ended"] for s in streams.values()):
            chunk = self.sock.recv(1 << 16)
            assert chunk, "the server closed the connection"
            for event in self.conn.receive_data(chunk):
                s = streams.get(getattr(event, "stream_id", None))
                if isinstance(event, h2.events.ResponseReceived):
                    s["status"] = dict(event.headers)[b":status"].decode()
                elif isinstance(event, h2.events.DataReceived):
                    s["data"] += event.data
                    self.conn.acknowledge_received_data(event.flow_controlled_length,
                                                        event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    s["ended"] = True
                elif isinstance(event, h2.events.StreamReset):
                    raise AssertionError(f"stream {event.stream_id} reset")
            data = self.conn.data_to_send()
            if data:
                self.sock.sendall(data)
        return [(s["status"], bytes(s["data"])) for s in streams.values()]

    def close(self):
        self.sock.close()


class H1Batches:
    """One HTTP/1.1 connection that pipelines a batch of requests in a single write."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.pending = b""

    def read_response(self):
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(1 << 16)
            assert chunk, "the server closed the connection"
            self.pending += chunk
        head, _, rest = self.pending.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        fields = dict(line.lower().split(": ", 1) for line in lines[1:])
        length = int(fields["content-length"])
        while len(rest) < length:
            chunk = self.sock.recv(1 << 16)
            assert chunk, "the server closed the connection"
            rest += chunk
        self.pending = rest[length:]
        return lines[0].split()[1], rest[:length]

    def batch(self, path, count):
        request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        self.sock.sendall(request * count)
        return [self.read_response() for _ in range(count)]

    def close(self):
        self.sock.close()


class H3Batches:
    """HTTP/3 streams sent together by tarvex-h3-probe, on a new connection for each batch."""

    def __init__(self, port):
        self.port = port

    def batch(self, path, count):
        fields = "\n".join([":method: GET", ":scheme: https", f":authority: localhost:{self.port}",
                            f":path: {path}"])
        r = subprocess.run([str(PROBE), str(self.port), "localhost", *[fields] * count],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        out = []
        for line in r.stdout.splitlines():
            status, _reset, body = line.split(" ")
            out.append((status, b"" if body == "-" else bytes.fromhex(body)))
        return out

    def close(self):
        pass


@pytest.mark.parametrize("client", [H2Batches, H1Batches, H3Batches])
@pytest.mark.parametrize("change", [renamed_into_place, rewritten_in_place,
                                    swapped_in_with_its_tree, written_through_another_name])
def test_a_file_changed_between_batches_is_served_new(server, client, change):
    page = server["root"] / "page.txt"
    page.write_bytes(b"version 0")
    connection = client(server["ports"][client])
    try:
        for round in range(1, 5):
            before = page.read_bytes()
            # The first batch opens and caches the file; later ones reuse it.
            assert connection.batch("/page.txt", BATCH) == [("200", before)] * BATCH
            # Each version has another size, so that a rewrite in place shows at once.
            change(page, b"version %d" % round + b"!" * round)
            assert connection.batch("/page.txt", BATCH) == [("200", page.read_bytes())] * BATCH
            # Past the pause after a change, so that the next batch watches the file again and
            # the next change must show through the watches.
            time.sleep(0.15)
    finally:
        connection.close()
