"""HTTP/2 over cleartext with real clients (python-h2, nghttp, h2load): static files from the
server program, idle connections, and request bodies streamed through the driver."""

import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import time
from pathlib import Path

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import pytest

from support import free_port, pump_h2, wait_for_port as wait_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
SERVER = BUILD / "bin" / "tarvex"
FIXTURE = BUILD / "bin" / "tarvex-http-fixture"


class Fixture:
    def __init__(self, *args):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [FIXTURE, "--port", str(self.port), "--threads", "2", "--listen", "127.0.0.1",
             "--protocols", "h2c", *args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        seen = ""
        while not (line := self.proc.stdout.readline()).startswith("READY"):
            seen += line
            if not line:
                raise RuntimeError("fixture did not start: " + seen)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)


@pytest.fixture
def fixture():
    started = []

    def make(*args):
        f = Fixture(*args)
        started.append(f)
        return f

    yield make
    for f in started:
        f.stop()


class Client:
    """A python-h2 client on one connection; collects the events of every stream."""

    def __init__(self, port, window=None, tls=False):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.tls = tls
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            context.set_alpn_protocols(["h2"])
            self.sock = context.wrap_socket(self.sock, server_hostname="localhost")
            assert self.sock.selected_alpn_protocol() == "h2"
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        if window is not None:
            self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        self.flush()
        self.streams = {}
        self.closed = False
        self.goaway = None

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, path, method="GET", headers=(), end=True, authority=None):
        # Over TLS the server name is the host's.
        authority = authority or ("localhost" if self.tls else "a")
        sid = self.conn.get_next_available_stream_id()
        scheme = "https" if self.tls else "http"
        self.conn.send_headers(sid, [(":method", method), (":scheme", scheme), (":path", path),
                                     (":authority", authority), *headers], end_stream=end)
        self.streams[sid] = {"headers": None, "data": bytearray(), "ended": False, "reset": None,
                             "frames": []}
        self.flush()
        return sid

    def pump(self, until, seconds=10):
        """Reads and handles events until `until()` holds, the peer closes or time runs out."""
        return pump_h2(self, until, seconds)

    def handle(self, event):
        s = self.streams.get(getattr(event, "stream_id", None))
        if isinstance(event, h2.events.ResponseReceived):
            s["headers"] = dict((k.decode(), v.decode()) for k, v in event.headers)
            s["fields"] = [(k.decode(), v.decode()) for k, v in event.headers]
        elif isinstance(event, h2.events.DataReceived):
            s["data"] += event.data
            # (length, whether the frame ended the stream), to tell how a body was framed.
            s["frames"].append((len(event.data), event.stream_ended is not None))
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            s["ended"] = True
        elif isinstance(event, h2.events.StreamReset):
            s["reset"] = event.error_code
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.goaway = event.error_code

    def fetch(self, path, **kwargs):
        sid = self.request(path, **kwargs)
        assert self.pump(lambda: self.streams[sid]["ended"] or self.streams[sid]["reset"] is not None)
        return self.streams[sid]

    def close(self):
        self.sock.close()


@pytest.fixture
def static_server(tmp_path, request):
    """The server on static files, over h2c or, with the parameter "tls", HTTP/2 over TLS."""
    tls = getattr(request, "param", "h2c") == "tls"
    root = tmp_path / "site"
    root.mkdir()
    files = {
        "small.txt": os.urandom(1024),
        "empty.txt": b"",
        # Several reads of the file stream, and more than one stream window.
        "large.bin": os.urandom(3 * 1024 * 1024 + 17),
    }
    for name, content in files.items():
        (root / name).write_bytes(content)
    port = free_port()
    if tls:
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(tmp_path / "k.pem"),
                            "-out", str(tmp_path / "c.pem"), "-subj", "/CN=localhost", "-days", "2",
                            "-addext", "subjectAltName=DNS:localhost"], capture_output=True)
        assert r.returncode == 0, r.stderr
        site = f"""localhost:{port} {{
    tls {tmp_path / "c.pem"} {tmp_path / "k.pem"}
    http {{
        protocols h2
    }}"""
    else:
        site = f"""127.0.0.1:{port} {{
    http {{
        protocols h2c
    }}"""
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""
{{
    tcp {{
        listen 127.0.0.1
    }}
}}
{site}
    root "{root}"
    compressed false
}}
""")
    proc = subprocess.Popen([SERVER, "run", "--config", str(conf)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    wait_port(port, proc)
    yield {"port": port, "files": files, "tls": tls, "root": root, "proc": proc}
    proc.send_signal(signal.SIGTERM)
    proc.wait(10)


def test_static_files_over_h2c(static_server):
    port, files = static_server["port"], static_server["files"]
    client = Client(port)
    # Several files on one connection, at once and one after the other.
    sids = {client.request("/" + name): name for name in files}
    assert client.pump(lambda: all(client.streams[s]["ended"] for s in sids))
    for sid, name in sids.items():
        stream = client.streams[sid]
        assert stream["headers"][":status"] == "200", name
        assert bytes(stream["data"]) == files[name], name
        assert stream["headers"]["content-length"] == str(len(files[name]))
    again = client.fetch("/small.txt")
    assert bytes(again["data"]) == files["small.txt"]
    client.close()

    out = subprocess.run(["nghttp", "http://127.0.0.1:%d/small.txt" % port], capture_output=True,
                         timeout=10)
    assert out.returncode == 0 and out.stdout == files["small.txt"]
    bench = subprocess.run(["h2load", "-n", "2000", "-c", "4", "-m", "10",
                            "http://127.0.0.1:%d/small.txt" % port],
                           capture_output=True, text=True, timeout=30)
    assert "2000 succeeded, 0 failed, 0 errored" in bench.stdout, bench.stdout


@pytest.mark.parametrize("static_server", ["h2c", "tls"], indirect=True)
def test_a_connection_idle_for_a_while_serves_again_and_hears_the_stop(static_server):
    """A connection that stays quiet long enough for the server to let go of what it holds for
    sending (its writer, buffers, record buffers): the streams it opens next are answered whole,
    several at once and again after each quiet spell, and a stop that comes while it is quiet
    still reaches it as a GOAWAY with no error."""
    files = static_server["files"]
    client = Client(static_server["port"], tls=static_server["tls"])
    assert bytes(client.fetch("/small.txt")["data"]) == files["small.txt"]
    for _ in range(2):
        time.sleep(1.5)
        ids = {client.request(f"/{name}"): name for name in ["small.txt", "large.bin",
                                                             "empty.txt", "small.txt"]}
        assert client.pump(lambda: all(client.streams[i]["ended"] for i in ids), seconds=20)
        for i, name in ids.items():
            assert client.streams[i]["headers"][":status"] == "200", name
            assert bytes(client.streams[i]["data"]) == files[name], name
    time.sleep(1.5)
    assert client.goaway is None and not client.closed
    static_server["proc"].send_signal(signal.SIGTERM)
    assert client.pump(lambda: client.goaway is not None, seconds=10)
    assert client.goaway == 0  # NO_ERROR
    client.close()


@pytest.mark.parametrize("static_server", ["h2c", "tls"], indirect=True)
def test_a_request_may_name_its_host_by_a_host_field(static_server):
    """A request relayed from HTTP/1.1 may carry Host instead of :authority: it is served like
    any other; one that names no host at all is refused."""
    client = Client(static_server["port"], tls=static_server["tls"])
    scheme = "https" if static_server["tls"] else "http"
    host = "localhost" if static_server["tls"] else "127.0.0.1"
    head = [(":method", "GET"), (":scheme", scheme), (":path", "/small.txt")]
    named = client.conn.get_next_available_stream_id()
    client.conn.send_headers(named, head + [("host", f"{host}:{static_server['port']}")],
                             end_stream=True)
    client.streams[named] = {"headers": None, "data": bytearray(), "ended": False,
                             "reset": None, "frames": []}
    client.flush()
    assert client.pump(lambda: client.streams[named]["ended"])
    assert client.streams[named]["headers"][":status"] == "200"
    assert bytes(client.streams[named]["data"]) == static_server["files"]["small.txt"]
    nameless = client.conn.get_next_available_stream_id()
    client.conn.config.validate_outbound_headers = False  # python-h2 would refuse to send it
    client.conn.send_headers(nameless, head, end_stream=True)
    client.streams[nameless] = {"headers": None, "data": bytearray(), "ended": False,
                                "reset": None, "frames": []}
    client.flush()
    assert client.pump(lambda: client.streams[nameless]["reset"] is not None)
    client.close()


def test_response_field_names_go_out_in_lower_case(static_server):
    # The built-in error page names its own fields with capitals; HTTP/2 allows none.
    client = Client(static_server["port"])
    missing = client.fetch("/missing.txt")
    assert missing["headers"][":status"] == "404"
    assert missing["headers"]["content-type"] == "text/html"
    assert all(name == name.lower() for name in missing["headers"])
    found = client.fetch("/small.txt")
    assert found["headers"][":status"] == "200"
    assert all(name == name.lower() for name in found["headers"])
    client.close()


# Names with capitals of every length a field name is copied by: bytes one at a time, two
# overlapping halves of a word, two overlapping words, and words with an overlapping last one.
MIXED_CASE_FIELDS = [("Ab", "two"), ("VIA", "three"), ("X-Up", "four"), ("X-MiXeD", "seven"),
                     ("X-Eight1", "eight"), ("X-Exactly-16-Chr", "sixteen"),
                     ("X-Seventeen-Bytes", "seventeen"), ("X-A-Name-Of-Twenty-Six-By", "26"),
                     ("X-ALL-UPPER-CASE-AND-TWENTY-NINE", "29")]


def test_configured_fields_of_every_name_length_go_out_in_lower_case(tmp_path):
    root = tmp_path / "site"
    root.mkdir()
    body = os.urandom(1024)
    (root / "small.txt").write_bytes(body)
    port = free_port()
    rules = "\n".join(f'    header {name} "{value}"' for name, value in MIXED_CASE_FIELDS)
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""
{{
    tcp {{
        listen 127.0.0.1
    }}
}}
127.0.0.1:{port} {{
    http {{
        protocols h2c
    }}
    root "{root}"
    compressed false
{rules}
}}
""")
    proc = subprocess.Popen([SERVER, "run", "--config", str(conf)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        wait_port(port, proc)
        client = Client(port)
        # Heads made one after another in the same room, and several at once.
        streams = [client.fetch("/small.txt")]
        sids = [client.request("/small.txt") for _ in range(3)]
        assert client.pump(lambda: all(client.streams[s]["ended"] for s in sids))
        streams += [client.streams[s] for s in sids]
        for stream in streams:
            fields = stream["fields"]
            assert fields[0] == (":status", "200")
            assert all(name == name.lower() for name, _ in fields), fields
            for name, value in MIXED_CASE_FIELDS:
                assert (name.lower(), value) in fields, fields
            assert [v for k, v in fields if k == "content-length"] == ["1024"]
            assert bytes(stream["data"]) == body
        client.close()
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(10)


# What /fields keeps of its own fields, in order, with the names in lower case; the rest (the
# connection's own fields, values with bytes a head may not carry, a wrong length) is left out.
KEPT_FIELDS = [("content-type", "text/plain"), ("x-tab", "a\tb"), ("x-high", "caf\u00e9"),
               ("x-long", "v" * 40), ("x-empty", "")]


@pytest.mark.parametrize("query, status, date, many", [
    ("", "200", None, 0),
    ("?date=1", "200", "Thu, 01 Jan 1970 00:00:00 GMT", 0),
    ("?status=404&close=1", "404", None, 0),
    # Heads of more text than a stream keeps room for, and fewer fields after them.
    ("?many=12", "200", None, 12),
    ("?many=3&date=1", "200", "Thu, 01 Jan 1970 00:00:00 GMT", 3),
])
def test_response_heads_keep_their_fields(fixture, query, status, date, many):
    server = fixture()
    client = Client(server.port)
    # Heads at once and one after another, each made where the ones before it were.
    sids = [client.request("/fields" + query) for _ in range(4)]
    assert client.pump(lambda: all(client.streams[s]["ended"] for s in sids))
    sids.append(client.request("/fields" + query))
    sids.append(client.request("/fields?many=1"))
    assert client.pump(lambda: all(client.streams[s]["ended"] for s in sids))
    for i, sid in enumerate(sids):
        last = i == len(sids) - 1
        stream = client.streams[sid]
        fields = stream["fields"]
        assert fields[0] == (":status", "200" if last else status)
        dates = [v for k, v in fields if k == "date"]
        assert len(dates) == 1
        if date and not last:
            assert dates[0] == date
        else:
            assert re.fullmatch(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT", dates[0])
        assert [v for k, v in fields if k == "content-length"] == ["7"]
        extra = [(f"x-many-{n}", f"{n:064}") for n in range(1 if last else many)]
        assert [f for f in fields[1:] if f[0] not in ("date", "content-length")] == \
            KEPT_FIELDS + extra
        assert bytes(stream["data"]) == b"fields\n"
    client.close()


def pattern(size):
    """The bytes the fixture's /view and /chunks send: byte i is i % 251."""
    return bytes(i % 251 for i in range(size))


def test_static_bodies_end_with_their_last_data_frame(static_server):
    port, files = static_server["port"], static_server["files"]
    client = Client(port)
    small = client.fetch("/small.txt")
    assert bytes(small["data"]) == files["small.txt"]
    assert small["frames"] == [(1024, True)]
    large = client.fetch("/large.bin")
    assert bytes(large["data"]) == files["large.bin"]
    assert all(n > 0 for n, _ in large["frames"]) and large["frames"][-1][1]
    client.close()


def test_head_and_ranges_over_h2c(static_server):
    port, files = static_server["port"], static_server["files"]
    small = files["small.txt"]
    client = Client(port)
    head = client.fetch("/small.txt", method="HEAD")
    assert head["headers"][":status"] == "200" and head["ended"] and head["data"] == b""
    assert head["headers"]["content-length"] == "1024"
    one = client.fetch("/small.txt", headers=[("range", "bytes=100-199")])
    assert one["headers"][":status"] == "206"
    assert one["headers"]["content-range"] == "bytes 100-199/1024"
    assert one["headers"]["content-length"] == "100" and bytes(one["data"]) == small[100:200]
    tail = client.fetch("/small.txt", headers=[("range", "bytes=-24")])
    assert tail["headers"][":status"] == "206" and bytes(tail["data"]) == small[-24:]
    several = client.fetch("/small.txt", headers=[("range", "bytes=0-9,500-509")])
    assert several["headers"][":status"] == "206"
    assert several["headers"]["content-type"].startswith("multipart/byteranges")
    body = bytes(several["data"])
    assert small[0:10] in body and small[500:510] in body
    assert b"content-range: bytes 500-509/1024" in body.lower()
    client.close()


@pytest.mark.parametrize("static_server", ["h2c", "tls"], indirect=True)
def test_a_file_that_shrinks_while_sent_resets_its_stream(static_server, tmp_path):
    """The length went out in the head: a body cut short must end with RST_STREAM, never as a
    stream that looks complete; the connection's other streams go on."""
    port, files = static_server["port"], static_server["files"]
    path = tmp_path / "site" / "shrinking.bin"
    path.write_bytes(b"x" * (8 * 1024 * 1024))

    class HoldingClient(Client):
        holding = True

        def handle(self, event):
            if self.holding and isinstance(event, h2.events.DataReceived):
                self.streams[event.stream_id]["data"] += event.data
                self.held.append((event.flow_controlled_length, event.stream_id))
                return
            super().handle(event)

    client = HoldingClient(port, tls=static_server["tls"])
    client.held = []
    sid = client.request("/shrinking.bin")
    # The server fills the stream's first window, then waits for the client to give it back.
    assert client.pump(lambda: len(client.streams[sid]["data"]) >= 65535)
    with open(path, "r+b") as f:
        f.truncate(0)
    client.holding = False
    for length, stream_id in client.held:
        client.conn.acknowledge_received_data(length, stream_id)
    client.flush()
    assert client.pump(lambda: client.streams[sid]["reset"] is not None or
                       client.streams[sid]["ended"])
    assert client.streams[sid]["reset"] is not None and not client.streams[sid]["ended"]
    assert len(client.streams[sid]["data"]) < 8 * 1024 * 1024
    again = client.fetch("/small.txt")
    assert bytes(again["data"]) == files["small.txt"]
    client.close()


@pytest.mark.parametrize("static_server", ["h2c", "tls"], indirect=True)
def test_file_bodies_arrive_whole_from_the_page_cache_and_from_the_disk(static_server):
    """Files of sizes around the frame and record sizes, several at once on one connection, as
    they come from the page cache and again after their pages were dropped from it (then the
    bytes are read on the blocking pool while the frames that need them wait)."""
    port, root = static_server["port"], static_server["root"]
    sizes = [1, 511, 512, 16383, 16384, 16385, 65536, 200_003, 2 * 1024 * 1024 + 5]
    files = {}
    for size in sizes:
        files[f"f{size}.bin"] = content = os.urandom(size)
        (root / f"f{size}.bin").write_bytes(content)
    client = Client(port, tls=static_server["tls"])
    for round in ("cached", "dropped"):
        if round == "dropped":
            for name in files:
                with open(root / name, "rb") as f:
                    os.fsync(f.fileno())
                    os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
        sids = {client.request("/" + name): name for name in files for _ in range(2)}
        assert client.pump(lambda: all(client.streams[s]["ended"] or
                                       client.streams[s]["reset"] is not None for s in sids), 30)
        for sid, name in sids.items():
            stream = client.streams[sid]
            assert stream["reset"] is None and stream["ended"], (round, name)
            assert stream["headers"][":status"] == "200", (round, name)
            assert int(stream["headers"]["content-length"]) == len(files[name]), (round, name)
            assert bytes(stream["data"]) == files[name], (round, name)
    client.close()


@pytest.mark.parametrize("size", [0, 13, 16384, 200_000])
def test_bodies_held_in_memory_are_sent_without_reading_the_stream(fixture, size):
    """/view's stream fails when read: only its memory view gives the bytes. 200 kB is more
    than the stream's and the connection's first windows."""
    server = fixture()
    client = Client(server.port)
    sids = [client.request("/view?size=%d" % size) for _ in range(3)]
    assert client.pump(lambda: all(client.streams[s]["ended"] or client.streams[s]["reset"]
                                   is not None for s in sids))
    for sid in sids:
        stream = client.streams[sid]
        assert stream["reset"] is None and stream["headers"][":status"] == "200"
        assert stream["headers"]["content-length"] == str(size)
        assert bytes(stream["data"]) == pattern(size)
        assert stream["frames"][-1][1]
    head = client.fetch("/view?size=%d" % size, method="HEAD")
    assert head["headers"][":status"] == "200" and head["ended"] and head["data"] == b""
    client.close()


def fixture_over(fixture, tmp_path, transport, *args):
    """The fixture serving h2c, or h2 over TLS with a certificate of its own."""
    if transport == "h2c":
        return fixture(*args)
    key, crt = tmp_path / "h2.key", tmp_path / "h2.crt"
    made = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out",
                           str(crt), "-subj", "/CN=a", "-days", "2"], capture_output=True)
    assert made.returncode == 0, made.stderr
    return fixture("--protocols", "h2", "--tls-host", f"_={crt},{key}", *args)


# Around the sizes from which body bytes are left out of nghttp2's frames (512) and written
# from where they lie (4 KiB), the frame size (16 KiB), the first stream and connection windows
# (65535) and a file chunk (64 KiB).
BODY_SIZES = [1, 511, 512, 513, 1024, 4095, 4096, 4097, 16383, 16384, 16385, 20000, 65535, 65536,
              65537, 300_001]


@pytest.mark.parametrize("transport", ["h2c", "h2"])
def test_bodies_of_every_size_arrive_whole(fixture, tmp_path, transport):
    """Bodies held in memory and streamed in chunks, many at once on one connection so that
    their frames interleave and wait for window updates."""
    server = fixture_over(fixture, tmp_path, transport)
    client = Client(server.port, tls=transport == "h2")
    wanted = {}
    for size in BODY_SIZES:
        wanted[client.request("/view?size=%d" % size)] = pattern(size)
        # Chunks of the size, so that a frame ends where one chunk ends and another begins.
        wanted[client.request("/chunks?count=3&size=%d&ms=0" % size)] = pattern(3 * size)
    assert client.pump(lambda: all(client.streams[s]["ended"] or client.streams[s]["reset"]
                                   is not None for s in wanted), seconds=30)
    for sid, body in wanted.items():
        stream = client.streams[sid]
        assert stream["reset"] is None and stream["headers"][":status"] == "200", sid
        assert bytes(stream["data"]) == body, (sid, len(stream["data"]), len(body))
        assert all(0 < n <= 16384 for n, _ in stream["frames"]) and stream["frames"][-1][1]
    client.close()


@pytest.mark.parametrize("transport", ["h2c", "h2"])
def test_a_write_that_waits_keeps_its_bytes_while_other_connections_write(fixture, tmp_path,
                                                                        transport):
    """Connections of one thread share the room their batches are made in: one whose write
    waits for a client that does not read keeps its batch while the thread's other connections
    make and write many of theirs."""
    server = fixture_over(fixture, tmp_path, transport, "--threads", "1")
    stalled = Client(server.port, window=2**31 - 1, tls=transport == "h2")
    stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
    stalled.conn.increment_flow_control_window(2**31 - 1 - 65535)
    stalled.flush()
    size = 12_000_000
    big = stalled.request("/view?size=%d" % size)
    time.sleep(0.5)  # the server fills the socket and waits to write the rest
    busy = Client(server.port, tls=transport == "h2")
    for _ in range(3):
        wanted = {busy.request("/view?size=%d" % n): n for n in [1000, 5000, 20000] * 10}
        assert busy.pump(lambda: all(busy.streams[s]["ended"] for s in wanted), seconds=20)
        for sid, n in wanted.items():
            assert bytes(busy.streams[sid]["data"]) == pattern(n), (sid, n)
    busy.close()
    assert stalled.pump(lambda: stalled.streams[big]["ended"], seconds=60)
    assert bytes(stalled.streams[big]["data"]) == pattern(size)
    stalled.close()


@pytest.mark.parametrize("transport", ["h2c", "h2"])
def test_a_stream_reset_mid_body_leaves_the_others_whole(fixture, tmp_path, transport):
    server = fixture_over(fixture, tmp_path, transport)
    client = Client(server.port, tls=transport == "h2")
    paths = ["/view?size=1000000", "/chunks?count=10&size=100000&ms=0"]
    for _ in range(2):
        doomed = [client.request(path) for path in paths]
        kept = {client.request(path): path for path in paths}
        assert client.pump(lambda: all(len(client.streams[s]["data"]) > 0 for s in doomed))
        for sid in doomed:
            client.conn.reset_stream(sid, error_code=8)  # CANCEL
        client.flush()
        assert client.pump(lambda: all(client.streams[s]["ended"] for s in kept), seconds=30)
        assert bytes(client.streams[list(kept)[0]]["data"]) == pattern(1000000)
        assert bytes(client.streams[list(kept)[1]]["data"]) == pattern(1000000)
        for sid in doomed:
            assert not client.streams[sid]["ended"]
            assert len(client.streams[sid]["data"]) < 1000000
    assert client.fetch("/")["data"] == b"Hello, world\n"
    client.close()
    assert server.proc.poll() is None


def wait_for_line(proc, text, seconds):
    """True once the process prints a line holding `text` within `seconds`."""
    # Read straight from the descriptor: lines that came in one read would wait in the file
    # object's buffer, where select cannot see them.
    deadline = time.time() + seconds
    wanted = text.encode()
    # What followed the last line found is kept for the next call.
    seen = getattr(proc, "unread_output", b"")
    while wanted not in seen:
        remaining = deadline - time.time()
        ready, _, _ = select.select([proc.stdout], [], [], max(remaining, 0))
        if not ready:
            return False
        data = os.read(proc.stdout.fileno(), 65536)
        if not data:
            return False
        seen += data
    proc.unread_output = seen[seen.index(wanted) + len(wanted):]
    return True


def test_streamed_bodies_end_with_their_last_chunk_and_stop_when_reset(fixture):
    server = fixture()
    client = Client(server.port)
    for count, size, ms in [(1, 100, 0), (3, 1000, 0), (2, 20000, 0), (3, 10, 30)]:
        got = client.fetch("/chunks?count=%d&size=%d&ms=%d" % (count, size, ms))
        assert got["reset"] is None and got["headers"][":status"] == "200"
        assert got["headers"]["content-length"] == str(count * size)
        assert bytes(got["data"]) == pattern(count * size)
        # The stream knows its end: the last chunk ends it, with no empty frame after it.
        assert all(n > 0 for n, _ in got["frames"]) and got["frames"][-1][1]
    # The head goes out while the first chunk is still awaited, and a reset then stops that
    # wait; the connection goes on.
    sid = client.request("/chunks?count=2&size=10&ms=60000")
    assert client.pump(lambda: client.streams[sid]["headers"] is not None)
    assert client.streams[sid]["data"] == b""
    client.conn.reset_stream(sid, error_code=8)  # CANCEL
    client.flush()
    assert wait_for_line(server.proc, "BODY-WAIT-CANCELLED", 5)
    # Once more while a later chunk is awaited.
    sid = client.request("/chunks?count=2&size=10&ms=0")
    assert client.pump(lambda: client.streams[sid]["ended"])
    sid = client.request("/chunks?count=3&size=10&ms=300")
    assert client.pump(lambda: len(client.streams[sid]["data"]) >= 10, seconds=5)
    client.conn.reset_stream(sid, error_code=8)
    client.flush()
    assert wait_for_line(server.proc, "BODY-WAIT-CANCELLED", 5)
    for _ in range(3):
        assert client.fetch("/")["data"] == b"Hello, world\n"
    client.close()
    assert server.proc.poll() is None


class EagerAckClient(Client):
    """Keeps the default windows and gives back every DATA frame at once, on the connection and
    on the stream, so the server sees a WINDOW_UPDATE between almost every two frames."""

    def __init__(self, port):
        super().__init__(port)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def handle(self, event):
        if not isinstance(event, h2.events.DataReceived):
            return super().handle(event)
        self.streams[event.stream_id]["data"] += event.data
        if event.flow_controlled_length:
            self.conn.increment_flow_control_window(event.flow_controlled_length)
            try:
                self.conn.increment_flow_control_window(event.flow_controlled_length,
                                                        event.stream_id)
            except h2.exceptions.StreamClosedError:
                pass  # its last frame has been read already


def test_sequential_requests_with_default_windows(static_server, tmp_path):
    port = static_server["port"]
    # Larger than the connection window: every response waits for window updates.
    medium = os.urandom(200 * 1024)
    (tmp_path / "site" / "medium.bin").write_bytes(medium)
    client = EagerAckClient(port)
    for i in range(3000):
        stream = client.fetch("/missing-%d" % (i % 7))
        assert stream["headers"][":status"] == "404", i
        # The built-in page, a few KiB, differs only in its trace id.
        assert len(stream["data"]) == int(stream["headers"]["content-length"]) > 1000, i
        client.streams.clear()
    for i in range(300):
        stream = client.fetch("/medium.bin")
        assert stream["headers"][":status"] == "200", i
        assert bytes(stream["data"]) == medium, i
        client.streams.clear()
    client.close()


def read_until_closed(sock, seconds):
    """Everything the peer sends until it closes; None when it is still open after `seconds`."""
    sock.settimeout(seconds)
    data = b""
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return None
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk
    return None


def frames_of(data):
    out = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        out.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF,
                    data[9:9 + length]))
        data = data[9 + length:]
    return out


def test_requests_that_a_handler_leaves_in_place_are_let_go(fixture, tmp_path):
    # The fixed answer takes nothing from its request: the stream's state must still go once
    # the request is answered, with what the request held (its body, its early-hints handle).
    server = fixture()
    upload = tmp_path / "upload"
    upload.write_bytes(b"u" * 100)

    def rss():
        with open(f"/proc/{server.proc.pid}/status") as status:
            return next(int(l.split()[1]) for l in status if l.startswith("VmRSS")) * 1024

    def load(extra):
        out = subprocess.run(["h2load", "-n", "30000", "-c", "2", "-m", "10", *extra,
                              f"http://127.0.0.1:{server.port}/"], capture_output=True,
                             text=True, timeout=60)
        assert "30000 succeeded" in out.stdout, out.stdout
    load([])
    baseline = rss()
    load([])
    load(["-d", str(upload)])
    # A sanitizer build holds freed memory back: only the requests are checked there.
    with open(f"/proc/{server.proc.pid}/maps") as maps:
        if "libasan" in maps.read():
            return
    # Held, 60000 states would take over 100 MiB.
    assert rss() - baseline < 32 << 20


def test_idle_connection_is_closed_with_goaway(fixture):
    server = fixture("--idle-timeout-ms", "600")
    client = Client(server.port)
    # A stream that stays open longer than the time-out keeps the connection.
    started = time.time()
    slow = client.fetch("/slow?ms=1500")
    assert slow["headers"][":status"] == "200" and slow["ended"]
    assert client.goaway is None and not client.closed
    # Once no stream is open, the time-out runs from the last stream's end.
    ended = time.time()
    assert client.pump(lambda: client.goaway is not None, seconds=5)
    assert client.goaway == 0  # NO_ERROR
    assert 0.4 < time.time() - ended < 2.0 and time.time() - started > 1.9
    client.pump(lambda: False, seconds=2)
    assert client.closed
    # Requests in a row keep it open as long as they come more often than the time-out.
    client = Client(server.port)
    for _ in range(4):
        assert client.fetch("/")["headers"][":status"] == "200"
        time.sleep(0.3)
    assert client.goaway is None
    client.close()


@pytest.mark.parametrize("transport, half_close", [("h2c", False), ("h2c", True), ("h2", False)])
def test_a_client_that_stops_reading_is_cut_after_a_while(fixture, tmp_path, transport,
                                                           half_close):
    # Its windows let the server write, but it takes nothing off the socket (and may have closed
    # its own side): a write that waits for it for twice the idle time-out ends the connection,
    # which would otherwise keep its streams and its batch for as long as the client keeps the
    # socket.
    server = fixture_over(fixture, tmp_path, transport, "--idle-timeout-ms", "500",
                          "--server-errors")
    tls = transport == "h2"
    client = Client(server.port, window=(1 << 31) - 1, tls=tls)
    client.conn.increment_flow_control_window((1 << 31) - 1 - 65535)
    client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sids = [client.request("/view?size=5000000") for _ in range(10)]
    if half_close:
        time.sleep(0.3)
        client.sock.shutdown(socket.SHUT_WR)
    # The socket's own buffers drain too slowly to a reader this small to see the end from the
    # client's side in time: the server says why it let go.
    assert wait_for_line(server.proc, "took nothing of a write", 5)
    client.close()
    # A client that reads as it should is served in full, however long the answers take.
    again = Client(server.port, window=(1 << 31) - 1, tls=tls)
    again.conn.increment_flow_control_window((1 << 31) - 1 - 65535)
    sids = [again.request("/view?size=5000000") for _ in range(10)]
    assert again.pump(lambda: all(again.streams[sid]["ended"] for sid in sids), seconds=20)
    assert all(len(again.streams[sid]["data"]) == 5000000 for sid in sids)
    again.close()


def test_client_without_preface_is_dropped(fixture):
    server = fixture("--idle-timeout-ms", "500")
    started = time.time()
    with socket.create_connection(("127.0.0.1", server.port)) as silent:
        sent = read_until_closed(silent, 5)
    assert sent is not None and 0.4 < time.time() - started < 3
    # What it got before the close is the server's SETTINGS and a GOAWAY with NO_ERROR.
    kinds = [(kind, payload) for kind, _, _, payload in frames_of(sent)]
    assert kinds[0][0] == 4 and kinds[-1][0] == 7
    assert int.from_bytes(kinds[-1][1][4:8], "big") == 0
    # A preface alone, without any request, counts as idle as well.
    with socket.create_connection(("127.0.0.1", server.port)) as quiet:
        quiet.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
        assert read_until_closed(quiet, 5) is not None


# A HEADERS frame of stream 1 without END_HEADERS: the head begun, the CONTINUATION never sent.
# With END_HEADERS and an authority it is a whole request (GET, scheme and path from the static
# table), which the server answers at once.
UNENDED_HEAD = b"\x00\x00\x03\x01\x01\x00\x00\x00\x01\x82\x86\x84"
ENDED_HEAD = b"\x00\x00\x06\x01\x05\x00\x00\x00\x01\x82\x86\x84\x41\x01x"


def test_slow_head_flood_of_unended_heads_does_not_keep_connections(fixture):
    # A client that begins a request's head and says no more (slowloris over HTTP/2): the
    # stream is no request under way, so the idle time-out ends the connection as if it had
    # none. Many such connections each go within the time-out.
    server = fixture("--idle-timeout-ms", "500")
    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
    started = time.time()
    conns = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(50)]
    try:
        for c in conns:
            c.sendall(preface + UNENDED_HEAD)
        for c in conns:
            assert read_until_closed(c, 5) is not None
        assert time.time() - started < 5
    finally:
        for c in conns:
            c.close()
    # A whole head is a request: it is answered, not cut off.
    with socket.create_connection(("127.0.0.1", server.port)) as whole:
        whole.sendall(preface + ENDED_HEAD)
        sent = read_until_closed(whole, 5)
    assert sent is not None and 1 in [kind for kind, _, _, _ in frames_of(sent)]


@pytest.mark.parametrize("headers, status", [([], "200"), ([("x-big", "v" * 20000)], "431")],
                         ids=["unread", "head-too-large"])
def test_a_stream_left_open_after_its_answer_leaves_the_connection_idle(fixture, headers,
                                                                         status):
    # The answer is complete while the client has not ended its request, whose body nobody
    # reads (the handler never does, or the head was refused). The stream is no request under
    # way: a client that then says no more is cut at the idle time-out, as one without streams.
    server = fixture("--idle-timeout-ms", "500")
    client = Client(server.port)
    sid = client.request("/", method="POST", headers=headers, end=False)
    client.conn.send_data(sid, b"x" * 100)
    client.flush()
    assert client.pump(lambda: client.streams[sid]["ended"], seconds=3)
    answered = time.time()
    assert client.streams[sid]["headers"][":status"] == status
    # What the client goes on sending is taken and thrown away until then.
    client.conn.send_data(sid, b"y" * 1000)
    client.flush()
    assert client.pump(lambda: client.goaway is not None, seconds=5)
    assert client.goaway == 0 and time.time() - answered < 3
    assert client.streams[sid]["reset"] is None
    client.close()


def send_body(client, sid, data, trailers=None, seconds=20):
    """Sends `data` on the stream as the peer's windows allow, then ends it."""
    view = memoryview(data)
    deadline = time.time() + seconds
    while view:
        window = min(client.conn.local_flow_control_window(sid), client.conn.max_outbound_frame_size)
        if window > 0:
            client.conn.send_data(sid, view[:window].tobytes())
            view = view[window:]
            client.flush()
            continue
        assert time.time() < deadline, "the server never opened its window"
        client.pump(lambda: client.conn.local_flow_control_window(sid) > 0, seconds=1)
    if trailers:
        client.conn.send_headers(sid, trailers, end_stream=True)
    else:
        client.conn.end_stream(sid)
    client.flush()


def test_request_bodies_stream_through(fixture):
    server = fixture("--mode", "echo")
    client = Client(server.port)
    # Several MiB, more than both windows, arrive intact; so do trailers after them.
    body = os.urandom(5 * 1024 * 1024 + 3)
    sid = client.request("/body", method="POST", end=False,
                         headers=[("content-length", str(len(body)))])
    send_body(client, sid, body, trailers=[("x-checksum", "abc")])
    assert client.pump(lambda: client.streams[sid]["ended"], seconds=20)
    assert client.streams[sid]["headers"][":status"] == "200"
    assert client.streams[sid]["headers"]["x-request-trailers"] == "x-checksum=abc"
    assert bytes(client.streams[sid]["data"]) == body
    # Without a content-length, and two uploads at once on one connection.
    first, second = os.urandom(300000), os.urandom(200000)
    a = client.request("/body", method="PUT", end=False)
    b = client.request("/", method="POST", end=False)
    send_body(client, a, first)
    send_body(client, b, second)
    assert client.pump(lambda: client.streams[a]["ended"] and client.streams[b]["ended"])
    assert bytes(client.streams[a]["data"]) == first
    assert "body: 200000" in client.streams[b]["data"].decode()
    client.close()


def test_slow_reader_holds_the_client_back(fixture):
    server = fixture("--mode", "echo")
    client = Client(server.port)
    body = os.urandom(4 * 1024 * 1024)
    # The handler reads the body only after 1.5 s: until then the client may send no more
    # than the stream window of 1 MiB, however long it waits.
    sid = client.request("/slow?ms=1500", method="POST", end=False)
    sent = 0
    deadline = time.time() + 1.0
    while time.time() < deadline:
        window = min(client.conn.local_flow_control_window(sid), client.conn.max_outbound_frame_size,
                     len(body) - sent)
        if window > 0:
            client.conn.send_data(sid, body[sent:sent + window])
            sent += window
            client.flush()
        else:
            client.pump(lambda: client.conn.local_flow_control_window(sid) > 0, seconds=0.1)
    assert 1024 * 1024 - 65536 <= sent <= 1024 * 1024
    send_body(client, sid, body[sent:])
    assert client.pump(lambda: client.streams[sid]["ended"], seconds=20)
    assert "body: %d" % len(body) in client.streams[sid]["data"].decode()
    client.close()


def raw_request(port, headers, data_frames, wait=5):
    """Sends a request with hand-made DATA frames; returns the frames the server sent back."""
    import hpack
    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

    def frame(kind, flags, stream, payload=b""):
        return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload

    block = hpack.Encoder().encode([(":method", "POST"), (":scheme", "http"), (":path", "/body"),
                                    (":authority", "a"), *headers])
    out = preface + frame(4, 0, 0) + frame(1, 4, 1, block)
    for payload, end in data_frames:
        out += frame(0, 1 if end else 0, 1, payload)
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(out)
        s.settimeout(wait)
        data = b""
        deadline = time.time() + wait
        while time.time() < deadline:
            frames = frames_of(data)
            if any(f[0] == 3 and f[2] == 1 for f in frames) or \
               any(f[0] == 0 and f[2] == 1 and f[1] & 1 for f in frames):
                break
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
        return frames_of(data)


@pytest.mark.parametrize("declared,parts", [
    (10, [(b"12345", True)]),                      # fewer bytes than declared
    (4, [(b"123", False), (b"45", True)]),         # more bytes than declared
    (0, [(b"x", True)]),
])
def test_content_length_mismatch_resets_the_stream(fixture, declared, parts):
    server = fixture("--mode", "echo")
    frames = raw_request(server.port, [("content-length", str(declared))], parts)
    resets = [int.from_bytes(f[3], "big") for f in frames if f[0] == 3 and f[2] == 1]
    assert resets == [1]  # PROTOCOL_ERROR
    assert not any(f[0] == 0 and f[2] == 1 and f[3] for f in frames)  # no echo of a partial body
    # A matching length goes through.
    ok = raw_request(server.port, [("content-length", "5")], [(b"12345", True)])
    assert any(f[0] == 0 and f[2] == 1 and f[3] == b"12345" for f in ok)


def test_client_reset_mid_body_ends_the_request(fixture):
    server = fixture("--mode", "echo")
    client = Client(server.port)
    sid = client.request("/body", method="POST", end=False)
    client.conn.send_data(sid, b"x" * 1000)
    client.conn.reset_stream(sid, error_code=8)  # CANCEL
    client.flush()
    time.sleep(0.2)
    # The connection and the server carry on.
    again = client.fetch("/body", method="POST", headers=[("content-length", "0")])
    assert again["headers"][":status"] == "200"
    client.close()
    assert server.proc.poll() is None


def test_reset_request_is_dropped_and_the_connection_goes_on(fixture):
    server = fixture()
    client = Client(server.port)
    # Handling that waits holds up no other request of the connection.
    slow = [client.request("/slow?ms=20000") for _ in range(3)]
    fast = client.fetch("/")
    assert fast["headers"][":status"] == "200" and fast["data"] == b"Hello, world\n"
    assert not any(client.streams[sid]["ended"] for sid in slow)
    # The client gives up on them while they are handled; nothing is answered for them.
    for sid in slow:
        client.conn.reset_stream(sid, error_code=8)  # CANCEL
    client.flush()
    # Later requests on the connection, waiting ones and ones answered at once, are handled
    # in full, whichever task took up the given-up requests.
    for path in ["/slow?ms=10", "/", "/slow?ms=10", "/slow?ms=10", "/"] * 2:
        got = client.fetch(path)
        assert got["headers"][":status"] == "200" and got["data"] == b"Hello, world\n", path
    waiting = [client.request("/slow?ms=50") for _ in range(5)]
    assert client.pump(lambda: all(client.streams[sid]["ended"] for sid in waiting))
    assert all(client.streams[sid]["headers"][":status"] == "200" for sid in waiting)
    assert all(client.streams[sid]["headers"] is None for sid in slow)
    client.close()
    assert server.proc.poll() is None


def describe_lines(stream):
    return dict(line.split(": ", 1) for line in bytes(stream["data"]).decode().splitlines())


def test_streams_of_one_connection_keep_their_own_heads_and_bodies(fixture):
    # What one request's head or body leaves behind must never reach the next: heads of every
    # shape, one after another and at once, with bodies, and with streams reset half-way.
    server = fixture("--mode", "echo")
    client = Client(server.port)
    client.conn.config.validate_outbound_headers = False  # python-h2 would not send a hostless head
    # (method, scheme, authority or None, path, extra fields, body or None,
    #  expected target, expected host); a head that names its host by Host alone has an
    #  origin-form target, and one that names no host is refused.
    cases = [
        ("GET", "http", "one.example", "/a?x=1", [], None, "http://one.example/a?x=1",
         "one.example"),
        ("POST", "https", "two.example:8443", "/a/path/longer/than/sixteen/bytes?q=2", [],
         b"first body", "https://two.example:8443/a/path/longer/than/sixteen/bytes?q=2",
         "two.example"),
        ("GET", "http", None, "/no-authority", [("host", "three.example")], None,
         "/no-authority", "three.example"),
        ("GET", "http", None, "/no-host", [], None, None, None),
        ("DELETE", "http", "four.example", "/d", [("x-extra", "1")], None,
         "http://four.example/d", "four.example"),
        ("PUT", "http", "five.example", "/", [], b"", "http://five.example/", "five.example"),
        ("POST", "http", "six.example", "/s", [], b"second, longer body " * 50,
         "http://six.example/s", "six.example"),
    ]

    def send(case, end_headers_only=False):
        method, scheme, authority, path, extra, body, _, _ = case
        sid = client.conn.get_next_available_stream_id()
        head = [(":method", method), (":scheme", scheme), (":path", path)]
        if authority is not None:
            head.append((":authority", authority))
        client.conn.send_headers(sid, head + extra, end_stream=body is None)
        client.streams[sid] = {"headers": None, "data": bytearray(), "ended": False,
                               "reset": None, "frames": []}
        if body is not None and not end_headers_only:
            client.conn.send_data(sid, body, end_stream=True)
        client.flush()
        return sid

    def check(sid, case):
        method, _, _, _, _, body, target, host = case
        stream = client.streams[sid]
        if target is None:
            assert stream["reset"] == 1 and stream["headers"] is None  # PROTOCOL_ERROR
            return
        assert stream["headers"][":status"] == "200", case
        lines = describe_lines(stream)
        assert lines["method"] == method and lines["target"] == target, lines
        assert lines["host"] == host and lines["body"] == str(len(body or b"")), lines

    def settled(sid):
        return client.streams[sid]["ended"] or client.streams[sid]["reset"] is not None

    for round_ in range(3):
        # One after another ...
        for case in cases:
            sid = send(case)
            assert client.pump(lambda: settled(sid)), case
            check(sid, case)
        # ... and all at once, with an upload reset half-way between them.
        sids = []
        for case in cases:
            sids.append((send(case), case))
            cut = client.request("/body", method="POST", end=False,
                                 authority="cut.example", headers=[("x-cut", str(round_))])
            client.conn.send_data(cut, b"partial")
            client.conn.reset_stream(cut, error_code=8)  # CANCEL
            client.flush()
        assert client.pump(lambda: all(settled(sid) for sid, _ in sids))
        for sid, case in sids:
            check(sid, case)
    client.close()
    assert server.proc.poll() is None
