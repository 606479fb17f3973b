"""HTTP/2 over TLS as the TLS records show it: a large file body leaves in full records, not in
full records followed every few by one of a few bytes."""

import signal
import socket
import ssl
import subprocess
import time

import h2.config
import h2.connection
import h2.events
import pytest

from support import free_port, wait_for_port as wait_port
from test_http2 import SERVER

# TLS 1.3: a record of application data carries up to 16 KiB of plaintext, its content type byte
# and a tag of 16 bytes.
FULL_RECORD = 16384 + 1 + 16
APPLICATION_DATA = 23


@pytest.fixture
def tls_site(tmp_path):
    root = tmp_path / "site"
    root.mkdir()
    port = free_port()
    r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(tmp_path / "k.pem"),
                        "-out", str(tmp_path / "c.pem"), "-subj", "/CN=localhost", "-days", "2",
                        "-addext", "subjectAltName=DNS:localhost"], capture_output=True)
    assert r.returncode == 0, r.stderr
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""
{{
    tcp {{
        listen 127.0.0.1
    }}
}}
localhost:{port} {{
    tls {tmp_path / "c.pem"} {tmp_path / "k.pem"}
    http {{
        protocols h2
    }}
    root "{root}"
    compressed false
}}
""")
    proc = subprocess.Popen([SERVER, "run", "--config", str(conf)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    wait_port(port, proc)
    yield {"port": port, "root": root}
    proc.send_signal(signal.SIGTERM)
    proc.wait(10)


class RecordClient:
    """python-h2 over TLS on memory buffers, so that the records that come in are seen whole:
    their type and length, in the order they arrived."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.set_alpn_protocols(["h2"])
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
        self.raw = bytearray()  # bytes not yet split into records
        self.records = []       # (type, length) of each record from the server
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.send_pending()
                self.receive()
        self.send_pending()
        assert self.tls.selected_alpn_protocol() == "h2"
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        # Windows that never hold the server back: its batches are then its own choice.
        self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1})
        self.conn.increment_flow_control_window(2**31 - 1 - 65535)
        self.flush()

    def send_pending(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def receive(self):
        chunk = self.sock.recv(1 << 20)
        assert chunk, "the server closed the connection"
        self.incoming.write(chunk)
        self.raw += chunk
        while len(self.raw) >= 5:
            length = int.from_bytes(self.raw[3:5], "big")
            if len(self.raw) < 5 + length:
                break
            self.records.append((self.raw[0], length))
            del self.raw[:5 + length]

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.tls.write(data)
        self.send_pending()

    def fetch(self, path, seconds=30):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":path", path),
                                     (":authority", "localhost")], end_stream=True)
        self.flush()
        first_record = len(self.records)
        body, ended, deadline = bytearray(), False, time.time() + seconds
        while not ended and time.time() < deadline:
            self.receive()
            while True:
                try:
                    data = self.tls.read(1 << 20)
                except ssl.SSLWantReadError:
                    break
                for event in self.conn.receive_data(data):
                    if isinstance(event, h2.events.DataReceived) and event.stream_id == sid:
                        body += event.data
                        self.conn.acknowledge_received_data(event.flow_controlled_length, sid)
                    elif isinstance(event, h2.events.StreamEnded) and event.stream_id == sid:
                        ended = True
                    elif isinstance(event, h2.events.StreamReset) and event.stream_id == sid:
                        pytest.fail(f"stream reset with {event.error_code}")
            self.flush()
        assert ended, "the response did not end in time"
        return bytes(body), self.records[first_record:]

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("size", [1024 * 1024, 3 * 1024 * 1024 + 17])
def test_a_large_file_leaves_in_full_tls_records(tls_site, size):
    content = bytes(range(256)) * (size // 256) + b"z" * (size % 256)
    (tls_site["root"] / "large.bin").write_bytes(content)
    client = RecordClient(tls_site["port"])
    try:
        client.fetch("/large.bin")  # the file's pages come into the page cache
        body, records = client.fetch("/large.bin")
    finally:
        client.close()
    assert body == content
    data = [length for kind, length in records if kind == APPLICATION_DATA]
    # The body takes at least this many records; the head and the body's last bytes may leave
    # in records of their own that are not full.
    assert len(data) >= size // 16384
    short = [length for length in data[:-1] if length < FULL_RECORD]
    assert len(short) <= 2, (len(short), len(data), short[:10])
