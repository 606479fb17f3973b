"""Helpers the black-box tests share: free loopback ports, waiting for a server to listen,
starting the HTTP fixture server, and the read loop of the HTTP/2 test clients."""

import os
import random
import signal
import socket
import subprocess
import threading
import time


# Ports for the servers the tests start come from below the kernel's ephemeral range, from a
# slice of their own per pytest-xdist worker: a port the kernel hands out for bind(0) may be
# taken as the source port of some client connection before the server binds it, and two
# workers choosing at random may pick the same one.
_PORT_FLOOR, _PORT_CEILING = 20000, 32000
_SLICES = 8


def _port_slice():
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    index = int(worker[2:]) if worker[2:].isdigit() else 0
    size = (_PORT_CEILING - _PORT_FLOOR) // _SLICES
    low = _PORT_FLOOR + (index % _SLICES) * size
    return low, low + size


_low, _high = _port_slice()
_next = _low + random.randrange(_high - _low)


def _bindable(port, udp=False):
    kinds = [socket.SOCK_STREAM] + ([socket.SOCK_DGRAM] if udp else [])
    for kind in kinds:
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


def _take_port(udp=False, avoid=()):
    global _next
    for _ in range(_high - _low):
        port = _next
        _next = _next + 1 if _next + 1 < _high else _low
        if port not in avoid and _bindable(port, udp):
            return port
    raise RuntimeError("no free port")


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    return _take_port()


def free_ports(count):
    """`count` different TCP ports on 127.0.0.1 that nothing listens on right now: a test
    serving two ports on one would be testing a single port."""
    ports = []
    while len(ports) < count:
        ports.append(_take_port(avoid=ports))
    return ports


def free_tcp_udp_port(avoid=()):
    """A port on 127.0.0.1 free for TCP and UDP alike (HTTP/3 listens on both), other than the
    ports in `avoid`."""
    return _take_port(udp=True, avoid=avoid)


def wait_for_port(port, proc, timeout=30):
    """Waits until `port` takes connections; fails with the server's output if it ends first."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            output = proc.stdout.read() if proc.stdout else ""
            if isinstance(output, bytes):
                output = output.decode(errors="replace")
            raise RuntimeError("server ended: " + output)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on port {port}")


def stop_process(proc, timeout=15):
    """Asks a server to stop (SIGTERM), and kills it when it does not within `timeout`."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


HTTP_FIXTURE = os.path.join(os.environ.get("TARVEX_BUILD", os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")), "bin", "tarvex-http-fixture")


def start_http_fixture(port, *args, threads=1, stderr=subprocess.STDOUT, preexec_fn=None):
    """Starts the HTTP fixture server on 127.0.0.1:`port` with `args` and returns it once it has
    said READY. Its standard error goes with its output unless `stderr` is given; a fixture that
    ends before READY raises RuntimeError."""
    proc = subprocess.Popen([HTTP_FIXTURE, "--port", str(port), "--threads", str(threads),
                             "--listen", "127.0.0.1", *args],
                            stdout=subprocess.PIPE, stderr=stderr, text=True,
                            preexec_fn=preexec_fn)
    while not (line := proc.stdout.readline()).startswith("READY"):
        if not line:
            proc.wait(5)
            raise RuntimeError("the HTTP fixture did not start")
    return proc


def serve_stream_backend(kind, base, handler):
    """Serves `handler` (a socketserver handler class) on a thread of its own, over TCP on
    loopback or, for kind "unix", on a socket under `base`. Returns the server and the back
    end's address as a gateway block writes it."""
    import socketserver
    import threading

    if kind == "unix":
        server = socketserver.ThreadingUnixStreamServer(str(base / "fcgi.sock"), handler)
        address = f"unix://{base / 'fcgi.sock'}"
    else:
        server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
        address = f"tcp://127.0.0.1:{server.server_address[1]}"
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, address


class LoopbackListener:
    """A TCP server on a free loopback port that hands each connection it accepts to
    `self.serve(conn)` on a thread of its own, counting them. Subclasses give `serve`."""

    def __init__(self, backlog=64, receive_buffer=None):
        self.sock = socket.socket()
        if receive_buffer is not None:
            # Set before listening, so that every accepted connection has it from its start.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        raise NotImplementedError

    @staticmethod
    def read_head(conn):
        """Reads from `conn` until a request head has ended: what was read, or None when the
        peer closed first."""
        data = b""
        while b"\r\n\r\n" not in data:
            more = conn.recv(65536)
            if not more:
                return None
            data += more
        return data

    def close(self):
        self.sock.close()


def pump_h2(client, until, seconds=10):
    """Reads and hands the HTTP/2 events of `client` (its `sock`, its h2 `conn`, its `handle`
    and `flush`) until `until()` holds, the peer closes or time runs out; answers `until()`."""
    deadline = time.time() + seconds
    while not until() and not client.closed:
        left = deadline - time.time()
        if left <= 0:
            break
        client.sock.settimeout(left)
        try:
            chunk = client.sock.recv(1 << 20)
        except socket.timeout:
            break
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            client.closed = True
            break
        for event in client.conn.receive_data(chunk):
            client.handle(event)
        client.flush()
    return until()
