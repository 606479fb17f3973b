"""Helpers the black-box tests share: free loopback ports and waiting for a server to listen."""

import signal
import socket
import subprocess
import time


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_ports(count):
    """`count` different TCP ports on 127.0.0.1 that nothing listens on right now. Each is held
    until all are chosen: ports taken one after another may repeat, and a test serving two
    ports on one would be testing a single port."""
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def free_tcp_udp_port(avoid=()):
    """A port on 127.0.0.1 free for TCP and UDP alike (HTTP/3 listens on both), other than the
    ports in `avoid`."""
    for _ in range(50):
        with socket.socket() as t, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            if port in avoid:
                continue
            try:
                u.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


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
