"""Black-box tests of faults found from outside with real clients: request framing and Host
values on HTTP/1.1, TLS server names, HTTPS redirects, what HTTP/3 is advertised for, and
answers that must not be bounded or mislabelled."""

import concurrent.futures
import os
import re
import resource
import socket
import subprocess
import time
from pathlib import Path

import pytest

from support import free_port, free_ports, free_tcp_udp_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


@pytest.fixture
def serve(tmp_path):
    procs = []

    def start(text, name="tarvex.conf"):
        conf = tmp_path / name
        conf.write_text(text)
        env = dict(os.environ)
        env["XDG_DATA_HOME"] = str(tmp_path / "data")
        (tmp_path / "data").mkdir(exist_ok=True)
        proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
        procs.append(proc)
        return proc

    yield start
    for p in procs:
        stop_process(p)


def exchange(port, data, timeout=5):
    """Sends the bytes and reads until the server closes (or goes quiet)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while chunk := s.recv(65536):
                chunks.append(chunk)
        except (socket.timeout, ConnectionResetError):
            pass
    return b"".join(chunks)


def statuses(reply):
    return [int(line.split(b" ")[1]) for line in reply.split(b"\r\n")
            if line.startswith(b"HTTP/1.1 ")]


@pytest.fixture
def site(tmp_path):
    root = tmp_path / "site"
    root.mkdir()
    (root / "index.html").write_text("root page\n")
    return root


@pytest.fixture
def plain(serve, site):
    port = free_port()
    proc = serve(f"127.0.0.1:{port} {{\n    root \"{site}\"\n}}\n")
    wait_for_port(port, proc)
    return port


@pytest.mark.parametrize("coding", ["identity", "gzip", "xchunked", "chunked, identity",
                                    "chunked\r\nTransfer-Encoding: gzip"])
def test_transfer_encoding_not_ending_in_chunked_is_refused(plain, coding):
    # The body is a whole request of its own: read as one, it would be smuggled past whatever
    # stands in front of the server.
    smuggled = b"GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n"
    request = (f"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: {coding}\r\n"
               f"Content-Length: {len(smuggled)}\r\n\r\n").encode() + smuggled
    reply = exchange(plain, request)
    assert statuses(reply) == [400], reply
    # Chunked alone frames the body: it is read as the body, not as a request. Beside another
    # coding it is refused too: the body would go on still under that coding.
    for codings, refused in ((b"chunked", False), (b"gzip, chunked", True)):
        chunked = (b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + codings + b"\r\n"
                   b"Connection: close\r\n\r\n" + f"{len(smuggled):x}\r\n".encode() + smuggled +
                   b"\r\n0\r\n\r\n")
        reply = exchange(plain, chunked)
        assert len(statuses(reply)) == 1 and (statuses(reply) == [400]) == refused, reply


@pytest.mark.parametrize("host", ["evil.test/x", "evil.test?x", "user@evil.test", "a b",
                                  "evil.test\x01", "evil.test#x", "evil.test\\x"])
def test_host_that_is_no_authority_is_refused(plain, host):
    reply = exchange(plain, f"GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"
                     .encode("latin-1"))
    assert statuses(reply) == [400], reply
    assert b"evil" not in reply


def test_request_without_host_and_with_good_hosts_pass(plain):
    for head in (b"GET / HTTP/1.0\r\n\r\n", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                 b"GET / HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n",
                 b"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"):
        reply = exchange(plain, head.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
        assert statuses(reply) == [200], (head, reply)


# ---------------------------------------------------------------------------------------------
# TLS: certificates made by openssl, clients openssl s_client, curl and gtlsclient (HTTP/3).

def openssl(*args):
    r = subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r


def make_ca(tmp_path, name):
    key, crt = tmp_path / f"{name}.key", tmp_path / f"{name}.crt"
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", str(key), "-out", str(crt), "-subj", f"/CN={name}", "-days", "2",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    return crt, key


def make_leaf(tmp_path, name, ca, usage="serverAuth", sans=()):
    file = name.replace("*", "star")
    key, csr, crt = (tmp_path / f"{file}.key", tmp_path / f"{file}.csr", tmp_path / f"{file}.crt")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", str(key), "-out", str(csr), "-subj", f"/CN={name}")
    ext = tmp_path / f"{file}.ext"
    ext.write_text(f"extendedKeyUsage={usage}\n" +
                   (f"subjectAltName={','.join('DNS:' + s for s in sans)}\n" if sans else ""))
    openssl("x509", "-req", "-in", str(csr), "-CA", str(ca[0]), "-CAkey", str(ca[1]),
            "-CAcreateserial", "-out", str(crt), "-days", "2", "-extfile", str(ext))
    return crt, key


def s_client_subject(port, name, ca):
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername",
                        name, "-CAfile", str(ca), "-verify_return_error"], input="",
                       capture_output=True, text=True, timeout=30, errors="replace")
    for line in r.stdout.splitlines():
        if line.startswith("subject="):
            return line.split("CN = ")[-1]
    return None


def h3_status(port, name, *extra):
    """The status of a GET over HTTP/3 to `name`, which is also the server name (it must
    resolve), or None when the connection failed."""
    r = subprocess.run(["gtlsclient", "--exit-on-all-streams-close", "--timeout=5s", *extra,
                        name, str(port), f"https://{name}:{port}/"],
                       capture_output=True, text=True, timeout=60, errors="replace")
    found = re.search(r"\[:status: (\d+)\]", r.stdout + r.stderr)
    return int(found.group(1)) if found else None


@pytest.fixture
def named_hosts(serve, tmp_path):
    ca = make_ca(tmp_path, "Test-CA")
    local = make_leaf(tmp_path, "localhost", ca, sans=["localhost"])
    a = make_leaf(tmp_path, "a.test", ca, sans=["a.test"])
    w = make_leaf(tmp_path, "*.w.test", ca, sans=["*.w.test"])
    port = free_tcp_udp_port()
    proc = serve(f"""\
localhost:{port} {{
    tls {local[0]} {local[1]}
}}
a.test:{port} {{
    tls {a[0]} {a[1]}
}}
*.w.test:{port} {{
    tls {w[0]} {w[1]}
}}
""")
    wait_for_port(port, proc)
    return port, ca


def test_server_names_match_without_regard_to_case(named_hosts):
    port, ca = named_hosts
    for name, subject in (("a.test", "a.test"), ("A.TEST", "a.test"), ("A.W.TEST", "*.w.test"),
                          ("x.W.Test", "*.w.test"), ("LocalHost", "localhost")):
        assert s_client_subject(port, name, ca[0]) == subject, name
    # The HTTP/3 client sends the name it connects to, so only names that resolve here.
    for name in ("localhost", "LOCALHOST", "LocalHost"):
        assert h3_status(port, name) == 404, name


# ---------------------------------------------------------------------------------------------
# HTTPS redirects.

def location(reply):
    for line in reply.split(b"\r\n\r\n")[0].split(b"\r\n"):
        if line.lower().startswith(b"location:"):
            return line.split(b":", 1)[1].strip().decode()
    return None


def test_redirect_only_to_an_https_port_that_serves_the_host(serve, site, tmp_path):
    http_port, https_port, dead_port = free_ports(3)
    ca = make_ca(tmp_path, "Test-CA")
    leaf = make_leaf(tmp_path, "secure.test", ca, sans=["secure.test"])
    # plain.test takes its certificate from ACME; its directory is a closed loopback port, so
    # nothing leaves the machine.
    proc = serve(f"""\
{{
    default_http_port {http_port}
    default_https_port {https_port}
}}
plain.test {{
    root "{site}"
    tls {{
        provider acme
        directory "https://127.0.0.1:{dead_port}/dir"
        cache "{tmp_path / 'acme-cache'}"
    }}
}}
secure.test {{
    root "{site}"
    tls {leaf[0]} {leaf[1]}
}}
""")
    wait_for_port(http_port, proc)
    wait_for_port(https_port, proc)
    # A portless host whose certificate comes from ACME is served on the HTTPS port, so it is
    # redirected there.
    reply = exchange(http_port, b"GET /x?y=1 HTTP/1.1\r\nHost: plain.test\r\nConnection: close\r\n\r\n")
    assert statuses(reply) == [308], reply
    assert location(reply) == f"https://plain.test:{https_port}/x?y=1"
    # A host the HTTPS port does not serve is not sent there.
    reply = exchange(http_port, b"GET /x?y=1 HTTP/1.1\r\nHost: other.test\r\nConnection: close\r\n\r\n")
    assert location(reply) is None, reply
    reply = exchange(http_port, b"GET /x?y=1 HTTP/1.1\r\nHost: secure.test\r\nConnection: close\r\n\r\n")
    assert statuses(reply) == [308], reply
    assert location(reply) == f"https://secure.test:{https_port}/x?y=1"
    r = subprocess.run(["curl", "-sS", "-L", "--max-time", "10", "--cacert", str(ca[0]),
                        "--resolve", f"secure.test:{http_port}:127.0.0.1", "--resolve",
                        f"secure.test:{https_port}:127.0.0.1", f"http://secure.test:{http_port}/"],
                       capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout == "root page\n", r.stderr


@pytest.mark.parametrize("destination", [80, 443, 8443])
def test_redirect_never_points_back_at_the_port_it_came_in_on(serve, site, destination):
    port = free_port()
    proc = serve(f"""\
{{
    http {{
        protocol_proxy true
    }}
}}
127.0.0.1:{port} {{
    root "{site}"
}}
""")
    wait_for_port(port, proc)
    reply = exchange(port, f"PROXY TCP4 192.0.2.7 127.0.0.1 40000 {destination}\r\n"
                     "GET / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n".encode())
    assert statuses(reply) == [200], reply
    assert location(reply) is None


# ---------------------------------------------------------------------------------------------
# Answers.

def head_fields(reply):
    lines = reply.split(b"\r\n\r\n")[0].split(b"\r\n")[1:]
    return [tuple(p.strip().lower() for p in line.split(b":", 1)) for line in lines]


def test_head_of_a_file_coded_on_the_fly_announces_no_length(serve, site):
    (site / "big.html").write_text("<p>compress me</p>\n" * 500)
    port = free_port()
    proc = serve(f"127.0.0.1:{port} {{\n    root \"{site}\"\n}}\n")
    wait_for_port(port, proc)
    head = b"HEAD /big.html HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip\r\n\r\n"
    get = head.replace(b"HEAD", b"GET").replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")
    # Both on one connection: a HEAD answer without a length still ends at its head.
    reply = exchange(port, head + get)
    assert statuses(reply) == [200, 200], reply
    first = reply.split(b"HTTP/1.1 ")[1]
    fields = head_fields(b"HTTP/1.1 " + first)
    assert (b"content-encoding", b"gzip") in fields, fields
    assert not [f for f in fields if f[0] == b"content-length"], fields
    # A file sent as it is still announces its length.
    reply = exchange(port, b"HEAD /big.html HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    assert (b"content-length", str(len("<p>compress me</p>\n" * 500)).encode()) in \
        head_fields(reply)


def test_time_out_of_zero_bounds_only_work_that_waits(serve, site):
    (site / "docs").mkdir()
    (site / "docs" / "index.html").write_text("docs\n")
    port, h2_port = free_ports(2)
    proc = serve(f"127.0.0.1:{port} {{\n    root \"{site}\"\n    http {{\n        timeout 0\n"
                 f"    }}\n}}\n127.0.0.1:{h2_port} {{\n    root \"{site}\"\n    http {{\n"
                 "        timeout 0\n        protocols h2c\n    }\n}\n")
    wait_for_port(port, proc)
    wait_for_port(h2_port, proc)
    cases = [("/missing", 404), ("/index.html", 200), ("/", 200), ("/docs/", 200),
             ("/docs", 301)]
    for target, status in cases:
        for _ in range(2):  # opened, then reused
            reply = exchange(port, f"GET {target} HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
                             .encode())
            assert statuses(reply) == [status], (target, reply)
        r = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "-o", "/dev/null", "-w",
                            "%{http_code}", f"http://127.0.0.1:{h2_port}{target}"],
                           capture_output=True, text=True, timeout=30)
        assert r.stdout == str(status), (target, r.stdout, r.stderr)


# ---------------------------------------------------------------------------------------------
# HTTP/3: advertised and opened only where it is served.

def udp_sockets(port):
    found = 0
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                if int(line.split()[1].split(":")[1], 16) == port:
                    found += 1
    return found


def alt_svc(port, ca, *extra):
    r = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-D", "-",
                        "--cacert", str(ca), *extra, f"https://localhost:{port}/"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return [l for l in r.stdout.splitlines() if l.lower().startswith("alt-svc:")]


def test_port_without_http3_hosts_opens_and_advertises_none(serve, tmp_path):
    ca = make_ca(tmp_path, "Test-CA")
    leaf = make_leaf(tmp_path, "localhost", ca, sans=["localhost"])
    port = free_tcp_udp_port()
    proc = serve(f"""\
localhost:{port} {{
    tls {leaf[0]} {leaf[1]}
    http {{
        protocols h1 h2
    }}
}}
""")
    wait_for_port(port, proc)
    assert alt_svc(port, ca[0]) == []
    assert udp_sockets(port) == 0
    assert h3_status(port, "localhost") is None
    stop_process(proc)
    log = proc.stdout.read()
    assert "HTTPS server listening" in log and "HTTP/3 server listening" not in log, log


def test_client_certificates_are_required_over_http3_as_over_tcp(serve, tmp_path):
    ca = make_ca(tmp_path, "Server-CA")
    leaf = make_leaf(tmp_path, "localhost", ca, sans=["localhost"])
    client_ca = make_ca(tmp_path, "Client-CA")
    alice = make_leaf(tmp_path, "alice", client_ca, usage="clientAuth")
    stranger_ca = make_ca(tmp_path, "Stranger-CA")
    mallory = make_leaf(tmp_path, "mallory", stranger_ca, usage="clientAuth")
    server_only = make_leaf(tmp_path, "bob", client_ca, usage="serverAuth")
    port = free_tcp_udp_port()
    proc = serve(f"""\
localhost:{port} {{
    tls {{
        provider manual
        cert {leaf[0]}
        key {leaf[1]}
        client_auth true
        client_auth_ca {client_ca[0]}
    }}
}}
""")
    wait_for_port(port, proc)
    # Served over HTTP/3, so advertised on TCP.
    assert alt_svc(port, ca[0], "--cert", str(alice[0]), "--key", str(alice[1])) == \
        [f'alt-svc: h3=":{port}", h3-29=":{port}"']
    assert h3_status(port, "localhost", f"--key={alice[1]}", f"--cert={alice[0]}") == 404
    assert h3_status(port, "localhost") is None
    assert h3_status(port, "localhost", f"--key={mallory[1]}", f"--cert={mallory[0]}") is None
    assert h3_status(port, "localhost", f"--key={server_only[1]}",
                     f"--cert={server_only[0]}") is None


def test_optional_client_certificates_over_http3_as_over_tcp(serve, tmp_path):
    """A host that asks for a client certificate without requiring one serves clients that send
    none over HTTP/3 as over TCP, and still refuses a certificate that does not check out."""
    ca = make_ca(tmp_path, "Server-CA")
    leaf = make_leaf(tmp_path, "localhost", ca, sans=["localhost"])
    client_ca = make_ca(tmp_path, "Client-CA")
    alice = make_leaf(tmp_path, "alice", client_ca, usage="clientAuth")
    server_only = make_leaf(tmp_path, "bob", client_ca, usage="serverAuth")
    # An authority of the same name with another key: clients send its certificates.
    forger = tmp_path / "forger"
    forger.mkdir()
    mallory = make_leaf(forger, "mallory", make_ca(forger, "Client-CA"), usage="clientAuth")
    port = free_tcp_udp_port()
    proc = serve(f"""\
localhost:{port} {{
    tls {{
        provider manual
        cert {leaf[0]}
        key {leaf[1]}
        client_auth true
        client_auth_required false
        client_auth_ca {client_ca[0]}
    }}
}}
""")
    wait_for_port(port, proc)
    for cert, status in [(None, 404), (alice, 404), (mallory, None), (server_only, None)]:
        h3 = [f"--key={cert[1]}", f"--cert={cert[0]}"] if cert else []
        tcp = ["--cert", str(cert[0]), "--key", str(cert[1])] if cert else []
        r = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w",
                            "%{http_code}", "--cacert", str(ca[0]), *tcp,
                            f"https://localhost:{port}/"], capture_output=True, text=True)
        assert (int(r.stdout) if r.returncode == 0 else None) == status, (cert, r.stderr)
        assert h3_status(port, "localhost", *h3) == status, cert


# ---------------------------------------------------------------------------------------------
# HTTP/2 rapid reset: a raw client that opens streams and resets them at once.

import struct
import threading


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def server_rss_kib(pid):
    """The server's resident anonymous memory (heap, stacks, buffers). Its mapped program and
    libraries are left out: under memory pressure the kernel drops their pages and the next
    request faults them back in, which would read as growth."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


def rapid_reset(port, pairs=40000):
    """Sends HEADERS then RST_STREAM for `pairs` streams, as fast as the server takes them, and
    returns (the bytes of the frames up to the last stream the server took, the GOAWAY error
    code), or (bytes sent, None) without a GOAWAY."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0))
    goaway = []

    def read():
        data = b""
        try:
            while chunk := s.recv(65536):
                data += chunk
                while len(data) >= 9:
                    length = int.from_bytes(data[:3], "big")
                    if len(data) < 9 + length:
                        break
                    kind, payload = data[3], data[9:9 + length]
                    if kind == 7:
                        goaway.append((int.from_bytes(payload[:4], "big") & 0x7fffffff,
                                       int.from_bytes(payload[4:8], "big")))
                    data = data[9 + length:]
        except OSError:
            pass

    reader = threading.Thread(target=read)
    reader.start()
    # :method GET, :scheme http, :path /, :authority a (a literal, not indexed).
    block = b"\x82\x86\x84\x01\x01a"
    sent = 0
    try:
        batch = []
        for i in range(pairs):
            stream = 2 * i + 1
            batch.append(h2_frame(1, 0x5, stream, block) + h2_frame(3, 0, stream, b"\0\0\0\x08"))
            if len(batch) == 100:
                data = b"".join(batch)
                s.sendall(data)
                sent += len(data)
                batch = []
    except OSError:
        pass
    try:
        s.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    reader.join(20)
    s.close()
    if not goaway:
        return sent, None
    last, code = goaway[0]
    return (last + 1) // 2 * len(h2_frame(1, 0x5, 1, block) + h2_frame(3, 0, 1, b"\0\0\0\x08")), code


def test_rapid_reset_is_cut_early_and_leaves_no_memory_behind(serve, site):
    port = free_port()
    # Two primary threads, each warmed by floods first: what a thread keeps once it has served
    # a connection is no cost of the flood.
    proc = serve("{\n    runtime {\n        cpu_affinity 0 1\n    }\n}\n"
                 f"127.0.0.1:{port} {{\n    root \"{site}\"\n    http {{\n"
                 "        protocols h2c\n    }\n}\n")
    wait_for_port(port, proc)

    def page():
        r = subprocess.run(["curl", "-sS", "--http2-prior-knowledge",
                            f"http://127.0.0.1:{port}/"], capture_output=True, text=True,
                           timeout=30)
        return r.stdout

    def flood():
        taken, code = rapid_reset(port)
        assert code == 0xb, f"GOAWAY {code} after {taken} bytes"  # ENHANCE_YOUR_CALM
        assert taken < 1024 * 1024, taken

    assert page() == "root page\n"
    # Floods side by side, so that both threads take some: which thread accepts a connection
    # is a race, and sequential floods can all land on one.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for _ in range(3):
            list(pool.map(lambda _: flood(), range(4)))
    time.sleep(0.5)
    baseline = server_rss_kib(proc.pid)
    peak = baseline
    for _ in range(10):
        flood()
        peak = max(peak, server_rss_kib(proc.pid))
    # Still serving, and back where it started (a sanitizer build holds freed memory back, so
    # only the cut is checked there).
    assert page() == "root page\n"
    with open(f"/proc/{proc.pid}/maps") as f:
        if "libasan" in f.read():
            return
    assert peak - baseline < 12 * 1024, (baseline, peak)
    # Freed pages go back to the system a little later on a busy machine.
    deadline = time.monotonic() + 5
    while server_rss_kib(proc.pid) - baseline >= 4 * 1024 and time.monotonic() < deadline:
        time.sleep(0.25)
    assert server_rss_kib(proc.pid) - baseline < 4 * 1024, (baseline, server_rss_kib(proc.pid))


def test_idle_connections_after_a_burst_keep_little_memory(serve):
    """Connections that were all busy at once and then fall idle: once the loop has been quiet a
    while, what their busy time used is given back, and each idle one keeps little."""
    count = 3000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2 * count + 256:
        pytest.skip("the descriptor limit is too low")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 2 * count + 256), hard))
    port = free_port()
    # One thread: every connection is busy on the same loop at once.
    proc = serve("{\n    runtime {\n        cpu_affinity 0\n    }\n    tcp {\n        listen 127.0.0.1\n"
                 f"    }}\n}}\n127.0.0.1:{port} {{\n    http {{\n        protocols \"h1\"\n    }}\n}}\n")
    wait_for_port(port, proc)
    with open(f"/proc/{proc.pid}/maps") as f:
        if "libasan" in f.read():
            pytest.skip("a sanitizer build holds freed memory back")
    request = b"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n"

    def burst(n):
        sockets = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(n)]
        for s in sockets:
            s.sendall(request)
        for s in sockets:
            data = b""
            while b"\r\n\r\n" not in data or not data.endswith(b"\n"):
                chunk = s.recv(65536)
                assert chunk, data
                data += chunk
            assert data.startswith(b"HTTP/1.1 404"), data
        return sockets

    for s in burst(64):
        s.close()
    time.sleep(2)
    baseline = server_rss_kib(proc.pid)
    held = burst(count)
    try:
        busy = server_rss_kib(proc.pid)
        # Parked, then a second of quiet, on a machine that may be busy.
        deadline = time.monotonic() + 8
        while (server_rss_kib(proc.pid) - baseline) / count > 1.5 and time.monotonic() < deadline:
            time.sleep(0.25)
        per_connection = (server_rss_kib(proc.pid) - baseline) / count
        assert per_connection <= 1.5, (baseline, busy, server_rss_kib(proc.pid))
        # Still served, every one of them.
        for s in held[:: count // 10]:
            s.sendall(request)
            assert s.recv(65536).startswith(b"HTTP/1.1 404")
    finally:
        for s in held:
            s.close()


def test_tls_handshake_that_never_comes_is_timed_out(serve, tmp_path):
    ca = make_ca(tmp_path, "Test-CA")
    leaf = make_leaf(tmp_path, "localhost", ca, sans=["localhost"])
    port = free_port()
    proc = serve(f"localhost:{port} {{\n    tls {leaf[0]} {leaf[1]}\n}}\n")
    wait_for_port(port, proc)
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"\x16\x03\x01")  # the start of a record, and nothing more
        assert s.recv(100) == b""  # closed by the server
    assert time.monotonic() - started < 25
    # The server goes on serving.
    r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                        str(ca[0]), f"https://localhost:{port}/"], capture_output=True, text=True)
    assert r.stdout == "404", r.stderr
