"""TCP listeners with real sockets: multipath TCP and its fallback, accepting while the process
has run out of descriptors, and how a burst of new connections spreads over the threads."""

import os
import resource
import selectors
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from support import free_port, start_http_fixture, stop_process

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"

IPPROTO_MPTCP = 262
SOL_MPTCP = 284
MPTCP_INFO = 1
FALLBACK = "MPTCP is not supported on this platform, falling back to standard TCP on {}"


@pytest.fixture
def procs():
    started = []
    yield started
    for p in started:
        stop_process(p)


def mptcp_available():
    try:
        socket.socket(socket.AF_INET, socket.SOCK_STREAM, IPPROTO_MPTCP).close()
        return True
    except OSError:
        return False


def is_multipath(port, family=socket.AF_INET, host="127.0.0.1"):
    """Connects with an MPTCP socket and answers whether the server side took multipath
    (a plain TCP listener makes the client fall back, and MPTCP_INFO is then refused)."""
    with socket.socket(family, socket.SOCK_STREAM, IPPROTO_MPTCP) as s:
        s.settimeout(5)
        s.connect((host, port))
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert s.recv(12).startswith(b"HTTP/1.1 ")
        try:
            s.getsockopt(SOL_MPTCP, MPTCP_INFO, 64)
            return True
        except OSError:
            return False


def tarvex_conf(tmp_path, port, tcp_lines):
    conf = tmp_path / "tarvex.conf"
    conf.write_text("{\n    runtime {\n        cpu_affinity 0 1 2 3\n    }\n"
                    "    tcp {\n        listen 127.0.0.1 ::1\n"
                    + "".join(f"        {line}\n" for line in tcp_lines)
                    + "    }\n}\n"
                    f"127.0.0.1:{port} {{\n    http {{\n        protocols \"h1\"\n    }}\n}}\n")
    return conf


def wait_until(check, proc, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError("server ended: " + proc.stdout.read())
        if check():
            return
        time.sleep(0.1)
    raise RuntimeError("server did not answer in time")


def answers(port, run=subprocess.run, prefix=()):
    r = run([*prefix, "curl", "-sS", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}",
             f"http://127.0.0.1:{port}/"], capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.isdigit()


@pytest.mark.skipif(not mptcp_available(), reason="the kernel refuses MPTCP sockets")
@pytest.mark.parametrize("setting,multipath", [
    ("multipath", True),
    ("multipath true", True),
    ("multipath false", False),
    (None, False),
])
def test_multipath_listeners_where_the_kernel_takes_mptcp(procs, tmp_path, setting, multipath):
    port = free_port()
    conf = tarvex_conf(tmp_path, port, [setting] if setting else [])
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    procs.append(proc)
    wait_until(lambda: answers(port), proc)
    # Connections of both address families, whichever thread takes them, must speak the
    # protocol that was asked for.
    seen = [is_multipath(port) for _ in range(24)]
    seen += [is_multipath(port, socket.AF_INET6, "::1") for _ in range(8)]
    assert seen == [multipath] * len(seen)
    stop_process(proc)
    assert "MPTCP is not supported" not in proc.stdout.read()


def run_in_netns_without_mptcp(command, **kwargs):
    """Starts `command` in a network namespace of its own, with loopback up and MPTCP
    switched off there only."""
    script = ("ip link set lo up && echo 0 > /proc/sys/net/mptcp/enabled && exec \"$@\"")
    return subprocess.Popen(["unshare", "--net", "sh", "-c", script, "sh", *command], **kwargs)


def can_switch_mptcp_off():
    r = subprocess.run(["unshare", "--net", "sh", "-c",
                        "ip link set lo up && echo 0 > /proc/sys/net/mptcp/enabled"],
                       capture_output=True)
    return r.returncode == 0


@pytest.mark.skipif(not can_switch_mptcp_off(),
                    reason="no private network namespace with MPTCP switched off")
def test_multipath_falls_back_to_tcp_with_one_warning_per_address(procs, tmp_path):
    port = free_port()
    conf = tarvex_conf(tmp_path, port, ["multipath"])
    proc = run_in_netns_without_mptcp([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    procs.append(proc)
    inside = ("nsenter", "-t", str(proc.pid), "-n")
    wait_until(lambda: answers(port, prefix=inside), proc)
    stop_process(proc)
    lines = proc.stdout.read().splitlines()
    warnings = [line for line in lines if "MPTCP" in line]
    assert len(warnings) == 2, lines
    assert "WARN" in warnings[0] and warnings[0].endswith(FALLBACK.format(f"127.0.0.1:{port}"))
    assert "WARN" in warnings[1] and warnings[1].endswith(FALLBACK.format(f"[::1]:{port}"))


# ---------------------------------------------------------------------------------------------
# Running out of descriptors.

def start_fixture(procs, tmp_path, nofile, *args):
    port = free_port()
    errors = open(tmp_path / "errors.log", "w+")

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    try:
        proc = start_http_fixture(port, "--protocols", "h1", "--server-errors", *args, threads=2,
                                  stderr=errors, preexec_fn=limit)
    except RuntimeError as e:
        errors.seek(0)
        raise RuntimeError(f"{e}: {errors.read()}") from None
    procs.append(proc)
    return proc, port, errors


def request(sock):
    sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while b"Hello, world\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_accept_failures_back_off_are_reported_once_a_second_and_recover(procs, tmp_path):
    proc, port, errors = start_fixture(procs, tmp_path, 64)
    kept = socket.create_connection(("127.0.0.1", port), timeout=5)
    assert request(kept).startswith(b"HTTP/1.1 200")

    # More connections than the server has descriptors: the kernel completes them all, the
    # server accepts until it runs out.
    flood = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(150)]
    started = time.monotonic()
    cpu_before = cpu_seconds(proc.pid)
    time.sleep(4)
    # A connection it already has is still served while accepting fails.
    assert request(kept).startswith(b"HTTP/1.1 200")
    cpu_used = cpu_seconds(proc.pid) - cpu_before
    elapsed = time.monotonic() - started

    errors.seek(0)
    lines = errors.read().splitlines()
    failures = [line for line in lines if line.startswith("SERVER-ERROR ")]
    counted = [line for line in lines if line.startswith("METRIC ")]
    assert failures, lines
    assert set(failures) == {
        "SERVER-ERROR Failed to accept connection: Too many open files (os error 24)"}
    assert set(counted) == {"METRIC tarvex.http.server.connection_errors "
                            "network.transport=tcp tarvex.connection.stage=accept"}
    assert len(counted) == len(failures)
    # Once a second for the whole port, whichever threads fail.
    assert len(failures) <= elapsed + 1.5, failures
    # Backing off, not spinning: two threads retrying at once would burn whole seconds.
    assert cpu_used < 0.5, cpu_used

    # Freed descriptors are used again within the longest pause.
    for s in flood:
        s.close()
    fresh_started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=5) as fresh:
        fresh.settimeout(5)
        assert request(fresh).startswith(b"HTTP/1.1 200")
    assert time.monotonic() - fresh_started < 3
    kept.close()
    assert proc.poll() is None


def test_files_are_still_served_while_accepting_has_run_out_of_descriptors(procs, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    for name in ("a.txt", "b.txt"):
        (site / name).write_text(f"file {name}\n")
    port = free_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text("{\n    runtime {\n        cpu_affinity 0 1\n    }\n"
                    "    tcp {\n        listen 127.0.0.1\n    }\n}\n"
                    f"127.0.0.1:{port} {{\n    root \"{site}\"\n    compressed false\n}}\n")

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            preexec_fn=limit)
    procs.append(proc)
    wait_until(lambda: answers(port), proc)

    def get(sock, path):
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                return data
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = sock.recv(4096)
            if not chunk:
                break
            body += chunk
        return head + b"\r\n\r\n" + body

    kept = socket.create_connection(("127.0.0.1", port), timeout=5)
    assert get(kept, "/a.txt").startswith(b"HTTP/1.1 200")
    # More connections than the server has descriptors: accepting runs out.
    flood = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(400)]
    time.sleep(2)
    # A file not opened before still opens for a connection the server has.
    answer = get(kept, "/b.txt")
    assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"file b.txt\n"), answer[:200]
    for s in flood:
        s.close()
    kept.close()
    assert proc.poll() is None


def socket_inode(pid, fd):
    try:
        target = os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
        return None
    return int(target[8:-1]) if target.startswith("socket:[") else None


def sockets_per_event_loop(pid):
    """For each epoll instance of the process, the inodes of the sockets it watches: every
    primary thread's event loop has one, and a connection is watched by the thread serving it."""
    loops = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != "anon_inode:[eventpoll]":
                continue
            info = Path(f"/proc/{pid}/fdinfo/{fd}").read_text()
        except OSError:
            continue
        watched = set()
        for line in info.splitlines():
            if line.startswith("tfd:"):
                inode = socket_inode(pid, int(line.split()[1]))
                if inode is not None:
                    watched.add(inode)
        loops.append(watched)
    return loops


def open_and_ask_all(port, count, timeout=60):
    """Opens `count` connections at once, then asks one request on each as soon as it is
    writable, and returns them once every one is answered (each stays open)."""
    selector = selectors.DefaultSelector()
    clients = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            clients.append(s)
        for s in clients:
            selector.register(s, selectors.EVENT_WRITE, b"")
        answered = 0
        end = time.monotonic() + timeout
        while answered < count:
            assert time.monotonic() < end, f"{answered} of {count} answered"
            for key, events in selector.select(1):
                s = key.fileobj
                if events & selectors.EVENT_WRITE:
                    s.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                    selector.modify(s, selectors.EVENT_READ, b"")
                    continue
                data = key.data + s.recv(4096)
                assert data, "a connection closed without an answer"
                if b"Hello, world\n" in data:
                    selector.unregister(s)
                    answered += 1
                else:
                    selector.modify(s, selectors.EVENT_READ, data)
        return clients
    except BaseException:
        for s in clients:
            s.close()
        raise
    finally:
        selector.close()


def test_a_burst_of_new_clients_spreads_evenly_over_the_threads(procs):
    # No more threads than the machine has cores: a thread that waits for a core is rightly
    # passed over, which is not what this counts.
    threads, count = min(15, len(os.sched_getaffinity(0))), 1000
    port = free_port()
    proc = start_http_fixture(port, "--protocols", "h1", threads=threads)
    procs.append(proc)
    # Before the first connection the only sockets watched are the listener's: once every
    # thread's loop watches it, every thread is accepting.
    end = time.monotonic() + 10
    while sum(1 for watched in sockets_per_event_loop(proc.pid) if watched) < threads:
        assert time.monotonic() < end, sockets_per_event_loop(proc.pid)
        time.sleep(0.05)
    listeners = set().union(*sockets_per_event_loop(proc.pid))
    clients = open_and_ask_all(port, count)
    try:
        per_thread = sorted(len(watched - listeners)
                            for watched in sockets_per_event_loop(proc.pid)
                            if watched & listeners)
        assert len(per_thread) == threads and sum(per_thread) == count, per_thread
        mean = count / threads
        # No thread takes much more than its share, as the first few to wake did. A thread that
        # waits for a core while the burst comes is rightly passed over, which on a machine busy
        # with other tests can leave one below half its share: a third of it still shows it
        # took its part.
        assert per_thread[-1] <= mean * 2 and mean / 3 <= per_thread[0], per_thread
    finally:
        for s in clients:
            s.close()
