"""WebSockets over HTTP/2 and HTTP/3 streams (extended CONNECT) through the reverse proxy: an
HTTP/2 client (python-h2) and the HTTP/3 probe open a WebSocket on a stream, the server asks an
HTTP/1.1 back end (a small WebSocket echo server written here) for the Upgrade handshake and
joins the two."""

import base64
import hashlib
import os
import queue
import socket
import struct
import subprocess
import time
from pathlib import Path

import h2.config
import h2.connection
import h2.events
import h2.settings
import pytest

from support import (LoopbackListener, free_port, free_tcp_udp_port, pump_h2, stop_process,
                     wait_for_port)

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
SERVER = BUILD / "bin" / "tarvex"
PROBE = BUILD / "bin" / "tarvex-h3-probe"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def ws_frame(payload, opcode=0x1, mask=True, key=None):
    """One final WebSocket frame; a client's frames are masked."""
    head = bytes([0x80 | opcode])
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if not mask:
        return head + payload
    key = key or os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def ws_parse(data):
    """The complete frames at the start of `data` as (opcode, payload), and the rest."""
    frames = []
    while len(data) >= 2:
        n = data[1] & 0x7F
        at = 2
        if n == 126:
            if len(data) < 4:
                break
            n, at = struct.unpack("!H", data[2:4])[0], 4
        elif n == 127:
            if len(data) < 10:
                break
            n, at = struct.unpack("!Q", data[2:10])[0], 10
        key = None
        if data[1] & 0x80:
            key, at = data[at:at + 4], at + 4
        if len(data) < at + n:
            break
        payload = data[at:at + n]
        if key:
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        frames.append((data[0] & 0x0F, payload))
        data = data[at + n:]
    return frames, data


class WebSocketBackend(LoopbackListener):
    """An HTTP/1.1 WebSocket echo back end. Modes: "echo" answers every text message with
    "echo:" and the message, a close with a close, and the end of its input with a last
    message "bye" before it closes; "close-after-one" closes its connection after the first
    echo; "refuse" answers 403; "no-switch" answers 200 without switching; "wrong-accept"
    switches with a Sec-WebSocket-Accept that does not match the key; "stall" switches and then
    reads nothing."""

    def __init__(self, mode="echo"):
        self.mode = mode
        self.heads = []
        self.events = queue.Queue()  # "closed" once a tunnelled connection ended
        super().__init__()

    def serve(self, conn):
        with conn:
            head = self.read_head(conn)
            if head is None:
                return
            head, _, rest = head.partition(b"\r\n\r\n")
            self.heads.append(head.decode("latin-1"))
            fields = {}
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                fields[name.strip().lower()] = value.strip()
            answers = {"no-switch": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                       "refuse": b"HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\n\r\nrefused"}
            if self.mode in answers:
                # Keeps the connection for more requests, as a pool would want.
                while head is not None:
                    conn.sendall(answers[self.mode])
                    head = self.read_head(conn)
                    if head is not None:
                        self.heads.append(head.decode("latin-1"))
                return
            accept = base64.b64encode(hashlib.sha1(fields.get(b"sec-websocket-key", b"") +
                                                   GUID).digest())
            if self.mode == "wrong-accept":
                accept = base64.b64encode(b"0" * 20)
            extra = b""
            if b"sec-websocket-protocol" in fields:
                extra += b"Sec-WebSocket-Protocol: " + \
                    fields[b"sec-websocket-protocol"].split(b",")[0].strip() + b"\r\n"
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n" +
                         extra + b"\r\n")
            if self.mode == "stall":
                # Reads nothing until the other side goes away.
                self._wait_closed(conn)
                return
            data = rest
            try:
                while True:
                    frames, data = ws_parse(data)
                    for opcode, payload in frames:
                        if opcode == 0x8:
                            conn.sendall(ws_frame(payload, 0x8, mask=False))
                            self.events.put("closed")
                            return
                        conn.sendall(ws_frame(b"echo:" + payload, opcode, mask=False))
                        if self.mode == "close-after-one":
                            self.events.put("closed")
                            return
                    more = conn.recv(65536)
                    if not more:
                        # The client half-closed: this side may still send.
                        conn.sendall(ws_frame(b"bye", mask=False))
                        self.events.put("closed")
                        return
                    data += more
            except OSError:
                self.events.put("closed")

    def _wait_closed(self, conn):
        # Watches the connection's TCP state, reading nothing: CLOSE_WAIT (8) once the other
        # side ended it, CLOSE (7) once it was reset.
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                state = conn.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
            except OSError:
                break
            if state in (7, 8):
                break
            time.sleep(0.05)
        self.events.put("closed")


def start_server(tmp_path, backend, connect_protocol=True, proxied=True, tls=False, timeout=None):
    port = free_tcp_udp_port() if tls else free_port()
    lines = []
    if tls:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "site.key", "-out",
                        "site.crt", "-days", "2", "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost"], cwd=tmp_path, check=True,
                       capture_output=True)
        host = f"localhost:{port}"
        lines.append(f'    tls "{tmp_path / "site.crt"}" "{tmp_path / "site.key"}"')
        http = [f"h3_enable_connect_protocol {'true' if connect_protocol else 'false'}",
                f"h2_enable_connect_protocol {'true' if connect_protocol else 'false'}"]
    else:
        host = f"127.0.0.1:{port}"
        http = ["protocols h2c",
                f"h2_enable_connect_protocol {'true' if connect_protocol else 'false'}"]
    if timeout is not None:
        http.append(f"timeout {timeout}")
    lines.append("    http {\n" + "".join(f"        {h}\n" for h in http) + "    }")
    if proxied:
        lines.append(f'    proxy "http://127.0.0.1:{backend.port}"')
    else:
        (tmp_path / "site").mkdir(exist_ok=True)
        (tmp_path / "site" / "chat").write_text("a file\n")
        lines.append(f'    root "{tmp_path / "site"}"')
    conf = tmp_path / "tarvex.conf"
    conf.write_text("{\n    tcp {\n        listen 127.0.0.1\n    }\n}\n" + host + " {\n" +
                    "\n".join(lines) + "\n}\n")
    log = open(tmp_path / "tarvex.log", "wb")
    proc = subprocess.Popen([str(SERVER), "run", "--config", str(conf)], cwd=tmp_path, stdout=log,
                            stderr=subprocess.STDOUT)
    wait_for_port(port, proc)
    return proc, port


@pytest.fixture
def servers(tmp_path):
    started = []

    def start(mode="echo", **kwargs):
        backend = WebSocketBackend(mode)
        proc, port = start_server(tmp_path, backend, **kwargs)
        started.append((proc, backend))
        return backend, port

    yield start
    for proc, backend in started:
        stop_process(proc)
        backend.close()


class Client:
    """A python-h2 client on one cleartext connection."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.flush()
        self.streams = {}
        self.closed = False
        self.settings = {}

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def connect(self, protocol="websocket", path="/chat", headers=()):
        # The server's SETTINGS come first; they say whether it takes extended CONNECT.
        self.pump(lambda: self.settings, 5)
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", "CONNECT"), (":protocol", protocol),
                                     (":scheme", "http"), (":path", path), (":authority", "a"),
                                     ("sec-websocket-version", "13"), *headers])
        self.streams[sid] = {"headers": None, "data": bytearray(), "ended": False, "reset": None}
        self.flush()
        return sid

    def send(self, sid, data, end=False):
        """Sends `data` in frames the windows allow, waiting for window as it goes."""
        while True:
            room = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if room == 0 and data:
                assert self.pump(lambda: self.conn.local_flow_control_window(sid) > 0)
                continue
            part, data = data[:room], data[room:]
            self.conn.send_data(sid, part, end_stream=end and not data)
            self.flush()
            if not data:
                return

    def pump(self, until, seconds=10):
        return pump_h2(self, until, seconds)

    def handle(self, event):
        if isinstance(event, h2.events.RemoteSettingsChanged):
            self.settings.update({k: v.new_value for k, v in event.changed_settings.items()})
            return
        s = self.streams.get(getattr(event, "stream_id", None))
        if s is None:
            return
        if isinstance(event, h2.events.ResponseReceived):
            s["headers"] = dict((k.decode(), v.decode()) for k, v in event.headers)
        elif isinstance(event, h2.events.DataReceived):
            s["data"] += event.data
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            s["ended"] = True
        elif isinstance(event, h2.events.StreamReset):
            s["reset"] = event.error_code

    def messages(self, sid, count, seconds=10):
        """Waits for `count` frames from the back end on stream `sid`."""
        s = self.streams[sid]
        self.pump(lambda: len(ws_parse(bytes(s["data"]))[0]) >= count or s["ended"] or
                  s["reset"] is not None, seconds)
        return ws_parse(bytes(s["data"]))[0]

    def close(self):
        self.sock.close()


def open_tunnel(port, **kwargs):
    c = Client(port)
    sid = c.connect(**kwargs)
    assert c.pump(lambda: c.streams[sid]["headers"] or c.streams[sid]["reset"] is not None)
    return c, sid


def test_messages_go_both_ways_over_an_http2_stream(servers):
    backend, port = servers()
    c, sid = open_tunnel(port, headers=[("sec-websocket-protocol", "chat, superchat")])
    head = c.streams[sid]["headers"]
    assert head[":status"] == "200", head
    # What the back end chose goes on; its handshake fields are the proxy's business.
    assert head.get("sec-websocket-protocol") == "chat"
    assert "sec-websocket-accept" not in head and "upgrade" not in head
    words = [b"one", b"two", b"x" * 70000, b"four"]
    for i, word in enumerate(words):
        c.send(sid, ws_frame(word))
        frames = c.messages(sid, i + 1)
        assert [p for _, p in frames] == [b"echo:" + w for w in words[:i + 1]]
    c.send(sid, ws_frame(b"", 0x8))
    frames = c.messages(sid, len(words) + 1)
    assert frames[-1][0] == 0x8
    # The back end heard an HTTP/1.1 handshake with a key of the proxy's making.
    request = backend.heads[0].lower()
    assert request.startswith("get /chat http/1.1\r\n"), request
    assert "upgrade: websocket" in request and "connection: upgrade" in request
    assert "sec-websocket-version: 13" in request
    assert "sec-websocket-protocol: chat, superchat" in request
    key = [l for l in request.split("\r\n") if l.startswith("sec-websocket-key:")]
    assert len(key) == 1 and len(base64.b64decode(key[0].split(":", 1)[1].strip())) == 16
    # The back end's close ends the stream.
    assert c.pump(lambda: c.streams[sid]["ended"] or c.streams[sid]["reset"] is not None)
    c.close()


ANSWERS = {
    # mode: status the client gets
    "refuse": "403",
    "wrong-accept": "502",
    # A 2xx that did not switch would tell the client its tunnel is open.
    "no-switch": "502",
}


@pytest.mark.parametrize("mode", ANSWERS)
def test_a_handshake_the_back_end_does_not_complete_is_answered_as_such(servers, mode):
    backend, port = servers(mode)
    c, sid = open_tunnel(port)
    s = c.streams[sid]
    assert s["headers"] and s["headers"][":status"] == ANSWERS[mode], s
    c.pump(lambda: s["ended"] or s["reset"] is not None)
    if mode == "refuse":
        assert bytes(s["data"]) == b"refused"
    # The answer is complete and nobody reads the client's side: the stream does not stay half
    # open.
    assert c.pump(lambda: s["reset"] is not None), s
    assert s["reset"] == 0
    # A handshake's connection serves no other request, even one the back end would keep.
    sid2 = c.connect()
    assert c.pump(lambda: c.streams[sid2]["headers"])
    assert c.streams[sid2]["headers"][":status"] == ANSWERS[mode]
    assert backend.connections == 2
    c.close()


def test_other_protocols_are_not_implemented(servers):
    backend, port = servers()
    c, sid = open_tunnel(port, protocol="connect-udp")
    assert c.streams[sid]["headers"][":status"] == "501"
    assert backend.heads == []
    c.close()


def test_without_the_setting_nothing_is_announced_and_the_stream_is_refused(servers):
    backend, port = servers(connect_protocol=False)
    c = Client(port)
    assert c.pump(lambda: c.settings, 5)
    assert c.settings.get(h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL, 0) == 0
    sid = c.connect()
    s = c.streams[sid]
    assert c.pump(lambda: s["headers"] or s["reset"] is not None)
    assert s["reset"] == 1 and s["headers"] is None  # PROTOCOL_ERROR
    assert backend.heads == []
    c.close()


def test_the_clients_end_of_stream_half_closes_the_back_end(servers):
    backend, port = servers()
    c, sid = open_tunnel(port)
    c.send(sid, ws_frame(b"last"), end=True)
    # The back end sees the end of its input and can still send before it closes.
    frames = c.messages(sid, 2)
    assert [p for _, p in frames] == [b"echo:last", b"bye"]
    assert c.pump(lambda: c.streams[sid]["ended"])
    assert c.streams[sid]["reset"] is None
    c.close()


def test_the_back_ends_close_ends_the_stream(servers):
    backend, port = servers("close-after-one")
    c, sid = open_tunnel(port)
    c.send(sid, ws_frame(b"only"))
    assert c.pump(lambda: c.streams[sid]["ended"] or c.streams[sid]["reset"] is not None)
    assert c.streams[sid]["ended"]
    assert [p for _, p in ws_parse(bytes(c.streams[sid]["data"]))[0]] == [b"echo:only"]
    c.close()


def test_a_reset_of_the_stream_closes_the_back_end_connection(servers):
    backend, port = servers("stall")
    c, sid = open_tunnel(port)
    assert c.streams[sid]["headers"][":status"] == "200"
    c.conn.reset_stream(sid, 8)  # CANCEL
    c.flush()
    assert backend.events.get(timeout=10) == "closed"
    # The connection goes on.
    sid2 = c.connect()
    assert c.pump(lambda: c.streams[sid2]["headers"])
    c.close()


def test_many_websockets_ended_by_reset_keep_their_connection(servers):
    """A WebSocket over a stream may end with RST_STREAM once it is open: hundreds of such short
    sessions on one connection, far more than the connection's allowance for requests given up
    before their answer, leave it open."""
    backend, port = servers()
    c = Client(port)
    goaway = []
    handle = c.handle
    c.handle = lambda event: (goaway.append(event) if isinstance(
        event, h2.events.ConnectionTerminated) else handle(event))
    for _ in range(8):
        sids = [c.connect() for _ in range(50)]
        assert c.pump(lambda: all(c.streams[s]["headers"] or c.streams[s]["reset"] is not None
                                  for s in sids), 30)
        assert all(c.streams[s]["headers"][":status"] == "200" for s in sids)
        for s in sids:
            c.conn.reset_stream(s, 8)  # CANCEL
        c.flush()
    sid = c.connect()
    assert c.pump(lambda: c.streams[sid]["headers"] or c.closed or goaway), goaway
    assert not goaway and c.streams[sid]["headers"][":status"] == "200"
    c.close()
    # Tunnels reset before they were answered still count: a flood of them is cut.
    c = Client(port)
    handle = c.handle
    c.handle = lambda event: (goaway.append(event) if isinstance(
        event, h2.events.ConnectionTerminated) else handle(event))
    for _ in range(4):
        sids = [c.connect() for _ in range(100)]
        for s in sids:
            c.conn.reset_stream(s, 8)
        c.flush()
    assert c.pump(lambda: goaway)
    assert goaway[0].error_code == 11  # ENHANCE_YOUR_CALM
    c.close()


def test_a_back_end_that_does_not_read_holds_the_client_back(servers):
    backend, port = servers("stall")
    c, sid = open_tunnel(port)
    assert c.streams[sid]["headers"][":status"] == "200"
    sent = 0
    deadline = time.time() + 20
    block = b"z" * 16384
    # The back end reads nothing: once its socket buffers are full, the stream's window stays
    # closed, whatever the client has left to send.
    while time.time() < deadline:
        window = c.conn.local_flow_control_window(sid)
        if window == 0:
            if not c.pump(lambda: c.conn.local_flow_control_window(sid) > 0, 3):
                break
            continue
        n = min(window, len(block), c.conn.max_outbound_frame_size)
        c.send(sid, block[:n])
        sent += n
    assert c.conn.local_flow_control_window(sid) == 0, sent
    assert sent < 64 * 1024 * 1024
    c.close()


def test_an_idle_tunnel_ends_at_the_hosts_time_out(servers):
    backend, port = servers("stall", timeout=2)
    c, sid = open_tunnel(port)
    assert c.streams[sid]["headers"][":status"] == "200"
    started = time.time()
    assert backend.events.get(timeout=15) == "closed"
    assert time.time() - started >= 1.5
    assert c.pump(lambda: c.streams[sid]["reset"] is not None or c.streams[sid]["ended"])
    c.close()


def test_a_busy_tunnel_outlives_the_hosts_time_out(servers):
    """The time-out counts idle time only: a tunnel that carries a message every half second
    goes on past it."""
    backend, port = servers(timeout=2)
    c, sid = open_tunnel(port)
    assert c.streams[sid]["headers"][":status"] == "200"
    started = time.time()
    count = 0
    while time.time() - started < 5:
        count += 1
        c.send(sid, ws_frame(b"%d" % count))
        frames = c.messages(sid, count, 5)
        assert len(frames) == count and c.streams[sid]["reset"] is None, c.streams[sid]
        time.sleep(0.5)
    assert not c.streams[sid]["ended"]
    c.close()


def test_a_handler_that_is_not_a_tunnel_answers_and_ends_the_stream(servers):
    backend, port = servers(proxied=False)
    c, sid = open_tunnel(port)
    s = c.streams[sid]
    assert s["headers"][":status"] == "405", s
    assert c.pump(lambda: s["reset"] is not None), s
    assert s["reset"] == 0
    c.close()


def test_messages_go_both_ways_over_an_http3_stream(servers):
    backend, port = servers(tls=True)
    head = "\n".join([":method: CONNECT", ":protocol: websocket", ":scheme: https",
                      f":authority: localhost:{port}", ":path: /chat",
                      "sec-websocket-version: 13"])
    # Masked with a fixed key that leaves no zero byte: the body goes on the command line.
    body = b"".join(ws_frame(p, o, key=b"\x01\x02\x03\x04")
                    for o, p in ((1, b"one"), (1, b"two"), (8, b"")))
    r = subprocess.run([str(PROBE), str(port), "localhost", "--body", body, head],
                       capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    status, reset, data = r.stdout.decode().split()
    assert status == "200", r.stdout
    frames, _ = ws_parse(bytes.fromhex(data))
    assert [(o, p) for o, p in frames] == [(1, b"echo:one"), (1, b"echo:two"), (8, b"")]
    assert backend.heads[0].lower().startswith("get /chat http/1.1\r\n")
