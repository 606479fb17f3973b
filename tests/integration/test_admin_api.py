"""Black-box tests of the administration API and the runtime metrics: a running `tarvex` with an
`admin` block, driven with curl and raw sockets on loopback, its metrics scraped from the
Prometheus endpoint, its validator messages read through `validate --json` and `doctor`."""

import concurrent.futures
import json
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from support import free_port, free_ports, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"
GOLDEN = Path(__file__).resolve().parent / "golden" / "admin_config.json"


def wait_for(predicate, timeout=5.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Server:
    """A tarvex process with an admin block and one static host."""

    def __init__(self, folder, admin="", extra_global="", host_extra="", env=None,
                 admin_port=None):
        self.folder = Path(folder)
        self.site = self.folder / "site"
        self.site.mkdir(parents=True, exist_ok=True)
        (self.site / "index.html").write_text("one")
        self.port, self.admin_port = free_ports(2)
        if admin_port is not None:
            self.admin_port = admin_port
        self.conf = self.folder / "tarvex.conf"
        self.write(admin, extra_global, host_extra)
        self.out = open(self.folder / "stdout.txt", "wb")
        self.proc = subprocess.Popen([str(TARVEX), "run", "--config", str(self.conf)],
                                     stdout=self.out, stderr=subprocess.STDOUT, cwd=self.folder,
                                     env={**os.environ, **(env or {})})
        wait_for_port(self.port, self.proc)
        wait_for(lambda: "Admin API listening" in self.stdout() or "admin API" in self.stdout())

    def write(self, admin="", extra_global="", host_extra="", root=None):
        admin_block = f'admin {{\n listen "127.0.0.1:{self.admin_port}";\n {admin}\n}}'
        self.conf.write_text(
            f"{{\n tcp {{ listen 127.0.0.1:{self.port} }}\n {admin_block}\n {extra_global}\n}}\n"
            f"127.0.0.1:{self.port} {{\n root \"{root or self.site}\";\n {host_extra}\n}}\n")

    def stdout(self):
        return (self.folder / "stdout.txt").read_text(errors="replace")

    def curl(self, path, *args, port=None):
        """(status, body) from curl; args go to curl as they are."""
        out = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", *args,
                              f"http://127.0.0.1:{port or self.admin_port}{path}"],
                             capture_output=True, text=True, timeout=90)
        body, _, status = out.stdout.rpartition("\n")
        return int(status), body

    def stop(self):
        stop_process(self.proc)
        self.out.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def raw(port, data, timeout=5):
    """Sends `data` and returns everything the server sends until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def test_routes_switches_and_bodies(tmp_path):
    with Server(tmp_path, "health false; runtime;") as server:
        assert server.curl("/health") == (404, "Not found")
        status, body = server.curl("/status?verbose=1")
        assert status == 200
        members = json.loads(body)
        assert list(members) == sorted(members, key=str.encode)
        assert list(members)[:3] == ["config_drift", "config_drift_hints_enabled",
                                     "config_file_hash"]
        assert list(members)[-3:] == ["reloads", "requests_total", "uptime_sec"]
        assert members["reloads"] == 0 and members["observability_event_queue_len"] >= 0
        assert body == json.dumps(members, separators=(",", ":"))
        status, body = server.curl("/runtime")
        assert status == 200
        assert list(json.loads(body)) == ["io_uring_runtime_enabled", "io_uring_supported",
                                          "primary_threads"]
        for args, path in [(["-I"], "/status"), ([], "/status/"), (["-X", "PUT"], "/reload"),
                           (["-X", "POST"], "/status"), ([], "/STATUS")]:
            assert server.curl(path, *args)[0] == 404, (args, path)
        status, body = server.curl("/reload")
        state = json.loads(body)
        assert state["active_generation"] == 0 and state["last_reload_error"] is None
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00",
                            state["last_reload_time"])
        # A name other than localhost in Host, or a cross-site reload, is refused without a token.
        assert server.curl("/config", "-H", "Host: rebind.example")[0] == 403
        assert server.curl("/status", "-H", "Host: localhost:1")[0] == 200
        assert server.curl("/reload", "-X", "POST", "-H", "Origin: http://evil.example")[0] == 403
        assert server.curl("/reload", "-X", "POST", "-H", "Sec-Fetch-Site: cross-site")[0] == 403


def test_reload_only_from_the_apis_own_origin(tmp_path):
    """Without a token, a page in the operator's browser must not start a reload: not one of
    another site, and not one served from another port of this machine either. The API's own
    origin, and tools that send no Origin, still can."""
    with Server(tmp_path) as server:
        own = f"localhost:{server.admin_port}"
        for headers, allowed in [
            ([], True),
            ([f"Origin: http://{own}"], True),
            ([f"Origin: http://LOCALHOST:{server.admin_port}", "Sec-Fetch-Site: same-origin"],
             True),
            ([f"Host: 127.0.0.1:{server.admin_port}",
              f"Origin: http://127.0.0.1:{server.admin_port}"], True),
            ([f"Host: [::1]:{server.admin_port}", f"Origin: http://[::1]:{server.admin_port}"],
             True),
            ([f"Host: [::1]:{server.admin_port}", f"Origin: http://localhost:{server.admin_port}"],
             False),
            (["Origin: http://localhost:3000"], False),
            ([f"Origin: http://127.0.0.1:{server.admin_port}"], False),
            ([f"Origin: https://{own}"], False),
            (["Origin: null"], False),
            (["Sec-Fetch-Site: same-site"], False),
            ([f"Origin: http://{own}", "Sec-Fetch-Site: same-site"], False),
            (["Host: attacker.example", "Origin: http://attacker.example"], False),
            ([f"Host: localhost.attacker.example:{server.admin_port}"], False),
        ]:
            args = ["-X", "POST"]
            if not any(h.startswith("Host:") for h in headers):
                args += ["-H", f"Host: {own}"]
            for header in headers:
                args += ["-H", header]
            status, _ = server.curl("/reload", *args)
            assert (status != 403) == allowed, (headers, status)
            if allowed:
                assert status == 200, (headers, status)
                assert wait_for(lambda: server.curl("/health")[0] == 200)


def test_bearer_token_table(tmp_path):
    with Server(tmp_path, 'auth_token "s3cr3t";') as server:
        assert server.curl("/health") == (200, "OK")
        for header, want in [
            (None, 401), ("Bearer s3cr3t", 200), ("bearer s3cr3t", 401),
            ("Bearer  s3cr3t", 401), ("Bearer s3cr3u", 401), ("Bearer s3cr3", 401),
            ("Basic s3cr3t", 401),
        ]:
            args = [] if header is None else ["-H", f"Authorization: {header}"]
            assert server.curl("/status", *args)[0] == want, header
        # 401 comes before 404, and with a token no Host check applies.
        status, _ = server.curl("/nothing")
        assert status == 401
        assert server.curl("/nothing", "-H", "Authorization: Bearer s3cr3t")[0] == 404
        assert server.curl("/status", "-H", "Authorization: Bearer s3cr3t", "-H",
                           "Host: far.example")[0] == 200
        reply = raw(server.admin_port, b"GET /status HTTP/1.1\r\nHost: localhost\r\n"
                    b"Authorization: Bearer s3cr3t\x80\r\nConnection: close\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 401") and b"www-authenticate: Bearer\r\n" in reply
        # Only the first authorization header counts.
        reply = raw(server.admin_port, b"GET /status HTTP/1.1\r\nHost: localhost\r\n"
                    b"Authorization: Bearer nope\r\n"
                    b"Authorization: Bearer s3cr3t\r\nConnection: close\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 401")
        reply = raw(server.admin_port, b"GET /status HTTP/1.1\r\nHost: localhost\r\n"
                    b"Authorization: Bearer s3cr3t\r\n"
                    b"Authorization: Bearer nope\r\nConnection: close\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 200")


def test_token_from_a_missing_environment_variable_accepts_nothing(tmp_path):
    """A token taken from the environment must not fall back to its placeholder text, which
    anyone who reads the configuration knows, when the variable is not set."""
    admin = 'auth_token "{{env.TARVEX_ADMIN_TEST_TOKEN}}";'
    env = {k: v for k, v in os.environ.items() if k != "TARVEX_ADMIN_TEST_TOKEN"}
    with Server(tmp_path / "unset", admin, env=env) as server:
        for header in ["Bearer {{env.TARVEX_ADMIN_TEST_TOKEN}}", "Bearer ", None]:
            args = [] if header is None else ["-H", f"Authorization: {header}"]
            assert server.curl("/status", *args)[0] == 401, header
        assert server.curl("/health") == (200, "OK")
        assert "{{env.TARVEX_ADMIN_TEST_TOKEN}}, which is not set" in server.stdout()
    with Server(tmp_path / "set", admin, env={"TARVEX_ADMIN_TEST_TOKEN": "t0k"}) as server:
        assert server.curl("/status", "-H", "Authorization: Bearer t0k")[0] == 200
        assert server.curl("/status", "-H",
                           "Authorization: Bearer {{env.TARVEX_ADMIN_TEST_TOKEN}}")[0] == 401


def thread_cpu_ticks(pid):
    """User and system clock ticks of every thread of `pid`, from /proc (fields after the
    last ')', since a thread's name may hold spaces and parentheses)."""
    total = 0
    for stat in Path(f"/proc/{pid}/task").glob("*/stat"):
        try:
            text = stat.read_text()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        total += int(fields[11]) + int(fields[12])
    return total


def test_accept_waits_while_descriptors_are_used_up(tmp_path):
    """Once every descriptor is taken, the connection the listener cannot accept stays queued:
    accepting again at once would spin on a core until one frees up. The listener waits instead,
    and answers again once connections have closed."""
    with Server(tmp_path) as server:
        wait_for_port(server.admin_port, server.proc)
        # Room for a few dozen connections beyond what the server holds once started.
        limit = len(os.listdir(f"/proc/{server.proc.pid}/fd")) + 32
        subprocess.run(["prlimit", "--pid", str(server.proc.pid), f"--nofile={limit}:{limit}"],
                       check=True)
        held = []
        try:
            for _ in range(300):
                try:
                    held.append(socket.create_connection(("127.0.0.1", server.admin_port),
                                                         timeout=1))
                except OSError:
                    break
            assert len(held) < 300
            time.sleep(0.5)
            before = thread_cpu_ticks(server.proc.pid)
            time.sleep(2)
            spent = (thread_cpu_ticks(server.proc.pid) - before) / os.sysconf("SC_CLK_TCK")
            assert spent < 0.5, f"{spent:.2f} s of CPU in 2 s with nothing to serve"
        finally:
            for s in held:
                s.close()
        assert wait_for(lambda: server.curl("/health") == (200, "OK"), 10)


def test_config_golden_with_redaction(tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost", "-days", "2",
                    "-keyout", str(tmp_path / "k.pem"), "-out", str(tmp_path / "c.pem")],
                   check=True, capture_output=True)
    host = (f'tls {{ provider manual; cert "{tmp_path}/c.pem"; key "{tmp_path}/k.pem"; }}\n'
            ' ticket_keys { file "/secret/keys"; }\n'
            ' service_account_file "/secret/sa.json";\n'
            ' basic_auth { users {'
            ' alice "$pbkdf2-sha256$1000$c2FsdHNhbHRzYWx0c2FsdA$NoLxcCnylgEKWBoYLzEK4pIhF92jzIF5UFKoA2F8fWk";'
            ' bob "$pbkdf2-sha256$1000$cGVwcGVycGVwcGVycGVwcA$geafGsg4ziEdQvR3hiAhlWR93vj8gf7pCf2ntnxDnqo";'
            ' } }\n'
            ' note "home={{env.TARVEX_ADMIN_TEST_SECRET}}" -7 2.5 false;\n'
            "}\nexample.test:PORT {\n root \"SITE\";\n}\n[::1]:PORT {\n root \"SITE\";\n")
    extra = ('proxy_header "Authorization" "Basic c2VjcmV0";\n'
             ' upstream_url "redis://user:pa55@db:6379/0";')
    env = {"TARVEX_ADMIN_TEST_SECRET": "do-not-show"}
    folder = tmp_path / "srv"
    folder.mkdir()
    server = Server.__new__(Server)
    # The host text names the site folder, known only once the server has chosen it.
    server.folder = folder
    server.site = folder / "site"
    server.site.mkdir()
    (server.site / "index.html").write_text("one")
    server.port, server.admin_port = free_ports(2)
    server.conf = folder / "tarvex.conf"
    server.write('auth_token "tok"; health true;', extra,
                 host.replace("SITE", str(server.site)).replace("PORT", str(server.port)))
    server.out = open(folder / "stdout.txt", "wb")
    server.proc = subprocess.Popen([str(TARVEX), "run", "--config", str(server.conf)],
                                   stdout=server.out, stderr=subprocess.STDOUT, cwd=folder,
                                   env={**os.environ, **env})
    with server:
        wait_for_port(server.admin_port, server.proc)
        status, body = server.curl("/config", "-H", "Authorization: Bearer tok")
    assert status == 200
    assert "do-not-show" not in body and "tok" not in body.replace("token", "")
    assert "pa55" not in body and "c2VjcmV0" not in body and "pbkdf2" not in body
    expected = (GOLDEN.read_text().strip().replace("{ADMIN}", str(server.admin_port))
                .replace("{PORT}", str(server.port)).replace("{SITE}", str(server.site)))
    (tmp_path / "config.json").write_text(body)  # kept for a look when the comparison fails
    assert body == expected


def test_config_hides_the_secrets_gateways_hand_their_programs(tmp_path):
    host = ('location "/php" {\n fcgi {\n backend "tcp://127.0.0.1:9";\n'
            ' environment "DB_PASSWORD" "fcgi-db-pass";\n environment "APP_ENV" "production";\n'
            ' }\n }\n'
            'cgi {\n environment "Api_Key" "cgi-api-key";\n environment "AUTH_TOKEN" "t{{env.HOME}}";\n'
            ' environment "MODE" "visible";\n }\n')
    with Server(tmp_path, host_extra=host) as server:
        status, body = server.curl("/config")
    assert status == 200
    assert "fcgi-db-pass" not in body and "cgi-api-key" not in body and "t{{env.HOME}}" not in body
    found = {}

    def walk(node):
        if isinstance(node, dict):
            for name, value in node.items():
                if name in ("cgi", "fcgi"):
                    found[name] = [e["args"] for e in value[0]["children"]["environment"]]
                walk(value)
        elif isinstance(node, list):
            for item in node:
                walk(item)

    walk(json.loads(body))
    assert found == {
        "cgi": [["Api_Key", "[redacted]"], ["AUTH_TOKEN", "[redacted]"], ["MODE", "visible"]],
        "fcgi": [["DB_PASSWORD", "[redacted]"], ["APP_ENV", "production"]]}


def test_config_hides_credentials_written_into_urls(tmp_path):
    """A URL's user information is a credential whether or not it has a password (a token
    written as https://TOKEN@host/), and so is a query parameter named like a secret."""
    host = ('upstream_url "https://ghp_t0k3n@git.example/o/r.git";\n'
            'feed_url "http://feeds.example/x?user=alice&api_key=k3y-value";\n'
            'cache_url "redis://admin:pa55@db:6379/0";\n')
    with Server(tmp_path, host_extra=host) as server:
        status, body = server.curl("/config")
    assert status == 200, body
    for secret in ["ghp_t0k3n", "k3y-value", "pa55"]:
        assert secret not in body, secret
    for shown in ['"https://[redacted]@git.example/o/r.git"',
                  '"http://feeds.example/x?user=alice&api_key=[redacted]"',
                  '"redis://admin:[redacted]@db:6379/0"']:
        assert shown in body, body


def test_config_hides_credential_headers_however_they_are_set(tmp_path):
    """A header set with a credential is hidden whether it is set, added ("+Name") or named
    like a credential (X-Auth-Token); other headers stay visible."""
    host = ('header +Authorization "Bearer added-bearer";\n'
            'header Set-Cookie "sid=cookie-value";\n'
            'header X-Auth-Token "token-value";\n'
            'header +x-goog-api-key "api-key-value";\n'
            'header X-Mode "visible";\n')
    with Server(tmp_path, host_extra=host) as server:
        status, body = server.curl("/config")
    assert status == 200, body
    for secret in ["added-bearer", "cookie-value", "token-value", "api-key-value"]:
        assert secret not in body, secret
    found = []

    def walk(node):
        if isinstance(node, dict):
            for name, value in node.items():
                if name == "header":
                    found.extend(e["args"] for e in value)
                else:
                    walk(value)
        elif isinstance(node, list):
            for item in node:
                walk(item)

    walk(json.loads(body))
    assert found == [["+Authorization", "[redacted]"], ["Set-Cookie", "[redacted]"],
                     ["X-Auth-Token", "[redacted]"], ["+x-goog-api-key", "[redacted]"],
                     ["X-Mode", "visible"]]


def test_reload_outcomes_and_listener_moves(tmp_path):
    with Server(tmp_path) as server:
        other = tmp_path / "other"
        other.mkdir()
        (other / "index.html").write_text("two")
        server.write(root=other)
        status, body = server.curl("/reload", "-X", "POST")
        assert (status, body) == (200, '{"error":null,"status":"reload_initiated"}')
        # The new root serves right after the answer.
        assert server.curl("/index.html", port=server.port) == (200, "two")
        assert json.loads(server.curl("/reload")[1])["active_generation"] == 1

        server.conf.write_text(server.conf.read_text() + "\nbroken {\n")
        status, body = server.curl("/reload", "-X", "POST")
        assert status == 500
        answer = json.loads(body)
        assert answer["status"] == "reload_failed" and "Parse error" in answer["error"]
        state = json.loads(server.curl("/reload")[1])
        assert state["last_reload_error"] == answer["error"]
        # The failed pass left the API where it was.
        assert server.curl("/health") == (200, "OK")

        server.write()
        # Concurrent POSTs on connections opened before any of them rebinds the listener: each
        # is answered. (A connection attempt between the old socket's close and the new bind is
        # refused.)
        sockets = [socket.create_connection(("127.0.0.1", server.admin_port), timeout=10)
                   for _ in range(4)]

        for s in sockets:
            s.sendall(b"POST /reload HTTP/1.1\r\nHost: localhost\r\n\r\n")

        def post(s):
            with s:
                reply = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        return reply
                    reply += chunk

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(post, sockets))
        assert all(r.startswith(b"HTTP/1.1 200") and b"reload_initiated" in r for r in results), \
            results
        assert wait_for(lambda: server.curl("/health") == (200, "OK"))

        # A POST on a keep-alive connection is answered, then that connection closes while the
        # new listener already has the port.
        with socket.create_connection(("127.0.0.1", server.admin_port), timeout=10) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
            assert s.recv(4096).startswith(b"HTTP/1.1 200")
            s.sendall(b"POST /reload HTTP/1.1\r\nHost: localhost\r\n\r\n")
            reply = b""
            while b"reload_initiated" not in reply:
                chunk = s.recv(4096)
                assert chunk, reply
                reply += chunk
            assert b"connection: close" in reply.lower()
            assert wait_for(lambda: server.curl("/health") == (200, "OK"))
            assert s.recv(4096) == b""

        moved = free_port()
        server.admin_port, old = moved, server.admin_port
        server.write()
        status, _ = server.curl("/reload", "-X", "POST", port=old)
        assert status == 200
        assert wait_for(lambda: server.curl("/health")[0] == 200)
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", old), timeout=2).close()

        # An HTTP/2 preface gets no answer.
        assert raw(server.admin_port, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") == b""
    log = server.stdout()
    assert log.count("Admin API shutting down (reload)") >= 4  # concurrent raises may share a pass
    assert "Reloading configuration..." in log  # no sinks: through the process logger
    assert "Can't reload the server, continuing to run with the previous configuration: " in log


def test_malformed_requests_are_refused_and_bodies_skipped(tmp_path):
    """A malformed or oversized request gets a plain refusal and a closed connection, not a
    silent close; a request body, which no endpoint reads, is passed over, so the request
    behind it on the same connection is answered."""
    with Server(tmp_path) as server:
        for request, status in [
            (b"GET /status HTTP/1.1\nHost: localhost\n\n", b"400 Bad Request"),
            (b"GET /status HTTP/1.1\r\nHost : localhost\r\n\r\n", b"400 Bad Request"),
            (b"GET /sta tus HTTP/1.1\r\nHost: localhost\r\n\r\n", b"400 Bad Request"),
            # HTTP/1.1 makes Host mandatory; only an HTTP/1.0 request may leave it out.
            (b"GET /status HTTP/1.1\r\n\r\n", b"400 Bad Request"),
            (b"POST /reload HTTP/1.1\r\nContent-Length: 0\r\n\r\n", b"400 Bad Request"),
            # The Host check reads one name; a second could be the one something acts on.
            (b"GET /config HTTP/1.1\r\nHost: localhost\r\nHost: rebind.example\r\n\r\n",
             b"400 Bad Request"),
            (b"POST /reload HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab",
             b"400 Bad Request"),
            (b"GET /status HTTP/1.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n",
             b"431 Request Header Fields Too Large"),
        ]:
            reply = raw(server.admin_port, request)
            assert reply.startswith(b"HTTP/1.1 " + status + b"\r\n"), reply
            assert b"\r\nConnection: close\r\n" in reply
        reply = raw(server.admin_port,
                    b"POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\n"
                    b"GET GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 404 Not Found\r\n"), reply
        assert reply.count(b"HTTP/1.1 200 OK\r\n") == 1 and b'"uptime_sec":' in reply
        # curl's own requests are untouched.
        assert server.curl("/health")[0] == 200


def test_bind_failure_and_health_on_shutdown(tmp_path):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    port = busy.getsockname()[1]
    try:
        with Server(tmp_path, admin_port=port) as server:
            assert wait_for(lambda: f"Failed to bind admin API listener on 127.0.0.1:{port}: "
                            in server.stdout())
            assert re.search(r"\(os error 98\)", server.stdout())
            assert "Admin API listening" not in server.stdout()
    finally:
        busy.close()


def test_admin_validator_messages(tmp_path):
    cases = [
        ('admin true false', "Invalid directive 'admin': expected 1 argument(s), got 2"),
        ('admin "on"', "Invalid directive: argument type mismatch at position 0"),
        ("admin { listen 8081; }",
         "Invalid directive 'admin': invalid type for 'listen' subdirective at position 0"),
        ('admin { listen "a:1" "b:2"; }',
         "Invalid directive 'admin': expected 1 argument(s) in 'listen' subdirective, got 2"),
        ("admin { listen; }",
         "Invalid directive 'admin': expected 1 argument(s) in 'listen' subdirective, got 0"),
        ('admin { listen "localhost:8081"; }',
         "Invalid directive 'admin': invalid address 'localhost:8081' in 'listen' subdirective"),
        ("admin { auth_token 5; }",
         "Invalid directive 'admin': invalid type for 'auth_token' subdirective at position 0"),
        ("admin { auth_token; }",
         "Invalid directive 'admin': expected 1 argument(s) in 'auth_token' subdirective, got 0"),
        ('admin { auth_token ""; }', "Invalid directive 'admin': empty 'auth_token' subdirective"),
    ] + [
        (f'admin {{ {name} "yes"; }}',
         f"Invalid directive 'admin': argument count or type mismatch in '{name}' subdirective "
         "(expected one of the valid signatures)")
        for name in ["health", "status", "config", "reload", "reload_get", "runtime"]
    ] + [("admin { health true false; }",
          "Invalid directive 'admin': argument count or type mismatch in 'health' subdirective "
          "(expected one of the valid signatures)")]
    conf = tmp_path / "v.conf"
    for text, message in cases:
        conf.write_text("{\n " + text + "\n}\n")
        out = subprocess.run([str(TARVEX), "validate", "--json", "--config", str(conf)],
                             capture_output=True, text=True)
        result = json.loads(out.stdout)
        assert not result["valid"], text
        assert [d["message"] for d in result["diagnostics"]] == [message], text
        assert result["diagnostics"][0]["span"]["line"] == 2

    advice = ("`admin.listen` is not bound to a loopback address and no `auth_token` is "
              "configured; the admin API is unauthenticated and should only be reachable "
              "through a trusted local or protected management path")
    for listen, token, warned in [("0.0.0.0:8081", "", True), ("0.0.0.0:8081", 'auth_token "t";', False),
                                  ("127.1.2.3:9000", "", False), ("[::1]:9000", "", False),
                                  ("[::ffff:127.0.0.1]:9000", "", True)]:
        conf.write_text(f'{{\n admin {{ listen "{listen}"; {token} lisen "x"; }}\n}}\n')
        out = subprocess.run([str(TARVEX), "doctor", "--json", "--config", str(conf)],
                             capture_output=True, text=True)
        result = json.loads(out.stdout)
        kinds = {(d["kind"], d["message"]) for d in result["diagnostics"]}
        assert (("Best practice violation", advice) in kinds) == warned, listen
        assert ("Unknown directive", "`lisen` is unused in the block") in kinds
        # validate leaves best-practice advice to doctor.
        out = subprocess.run([str(TARVEX), "validate", "--json", "--config", str(conf)],
                             capture_output=True, text=True)
        assert advice not in out.stdout


def test_directives_lists_admin():
    out = subprocess.run([str(TARVEX), "directives"], capture_output=True, text=True, check=True)
    docs = json.loads(out.stdout)
    (admin,) = [d for d in docs["default"] if d["name"] == "admin"]
    assert admin["usage"] == "admin [bool] | admin { ... }" and admin["subblock_link"] == "admin"
    assert [d["name"] for d in docs["admin"]] == ["listen", "auth_token", "health", "status",
                                                  "config", "reload", "reload_get", "runtime"]
    assert all(d["global_only"] for d in docs["admin"])


def scrape(port):
    out = subprocess.run(["curl", "-s", f"http://127.0.0.1:{port}/metrics"], capture_output=True,
                         text=True, timeout=10)
    return out.stdout


def test_metrics_through_prometheus_and_drift_records(tmp_path):
    prometheus = free_port()
    extra = (f'observability {{ provider prometheus; endpoint_listen "127.0.0.1:{prometheus}"; }}\n'
             " observability { provider console; }")
    with Server(tmp_path, "", extra) as server:
        wait_for_port(prometheus, server.proc)
        server.curl("/health")
        server.curl("/status")
        server.curl("/status", "-X", "TRACE")
        server.curl("/runtime", "-X", "PATCH")
        text = wait_for(lambda: (lambda t: "tarvex_admin_config_drift " in t
                                 and "process_cpu_time_total" in t and t)(scrape(prometheus)), 5)
        assert 'url_path="/health"' not in text
        assert re.search(r'tarvex_admin_request_count_total\{http_request_method="GET",'
                         r'url_path="/status",http_response_status_code="200"\} 1', text)
        assert 'http_request_method="_other",url_path="/status"' in text
        assert 'http_request_method="PATCH",url_path="/runtime",http_response_status_code="404"' in text
        assert 'tarvex_admin_request_duration_bucket{' in text
        for gauge in ["uptime", "connections_active", "requests_total", "reloads",
                      "observability_events_dropped", "observability_event_queue_len",
                      "reload_successful", "reload_active_generation", "runtime_primary_threads",
                      "runtime_io_uring_supported", "runtime_io_uring_runtime_enabled",
                      "config_mtime", "config_drift"]:
            assert re.search(rf"^tarvex_admin_{gauge} ", text, re.M), gauge
        assert re.search(r"^tarvex_admin_uptime \d+\.\d+", text, re.M)
        assert re.search(r'^process_cpu_utilization\{cpu_mode="system"\} ', text, re.M)
        assert re.search(r"^process_memory_usage [1-9]", text, re.M)
        assert re.search(r"^process_memory_virtual [1-9]", text, re.M)

        # Drift: a changed modification time without a reload, then the old time again.
        before = server.conf.stat().st_mtime_ns
        subprocess.run(["touch", "-d", "2001-02-03 04:05:06", str(server.conf)], check=True)
        assert wait_for(lambda: "Configuration drift detected: configuration source has changed "
                        "but has not been reloaded" in server.stdout(), 5)
        assert wait_for(lambda: re.search(r"^tarvex_admin_config_drift 1", scrape(prometheus),
                                          re.M), 5)
        os.utime(server.conf, ns=(before, before))
        assert wait_for(lambda: "Configuration drift resolved: configuration has been reloaded"
                        in server.stdout(), 5)
        assert server.stdout().count("Configuration drift detected") == 1

        assert server.curl("/reload", "-X", "POST")[0] == 200
        text = wait_for(lambda: (lambda t: "tarvex_reloads_total" in t and t)(scrape(prometheus)))
        assert re.search(r'tarvex_admin_reload_count_total\{http_response_status_code="200"\} 1',
                         text)
        assert re.search(r"tarvex_reloads_total\{tarvex_reload_successful=\"[^\"]+\"\} 1", text)
        assert "Reloading configuration..." in server.stdout()


def test_request_paths_do_not_grow_the_metric_series(tmp_path):
    """Every path a client makes up, answered or refused, must not become a series of its own:
    the request metrics name the API's routes and put every other path under one label."""
    prometheus = free_port()
    extra = f'observability {{ provider prometheus; endpoint_listen "127.0.0.1:{prometheus}"; }}'
    with Server(tmp_path, 'auth_token "tok";', extra) as server:
        wait_for_port(prometheus, server.proc)
        for i in range(40):
            server.curl(f"/made-up-{i}")
            server.curl(f"/status/{i}", "-H", "Authorization: Bearer tok")
        server.curl("/HEALTH")
        server.curl("/status", "-H", "Authorization: Bearer tok")
        text = wait_for(lambda: (lambda t: 'url_path="/status"' in t and t)(scrape(prometheus)))
        counts = re.findall(r'^tarvex_admin_request_count_total\{[^}]*url_path="([^"]*)"'
                            r'[^}]*\} (\d+)', text, re.M)
        paths = {}
        for path, value in counts:
            paths[path] = paths.get(path, 0) + int(value)
        assert paths == {"/status": 1, "_other": 81}, paths
        assert "made-up" not in text


def test_hundred_reloads_during_load_fail_no_request(tmp_path):
    wrk = "/usr/bin/wrk"
    if not os.access(wrk, os.X_OK):
        pytest.skip("wrk is not installed")
    with Server(tmp_path) as server:
        load = subprocess.Popen([wrk, "-t2", "-c32", "-d8s",
                                 f"http://127.0.0.1:{server.port}/index.html"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(0.5)
        answered = 0
        for _ in range(100):
            # The API's own socket is closed and bound again by every pass; a POST sent in that
            # gap is refused, so it is sent again.
            status = wait_for(lambda: server.curl("/reload", "-X", "POST")[0], 5)
            assert status == 200
            answered += 1
        out, _ = load.communicate(timeout=60)
        assert server.proc.poll() is None
    assert answered == 100
    assert "Non-2xx" not in out and "Socket errors" not in out, out
    assert int(re.search(r"(\d+) requests in", out).group(1)) > 0
