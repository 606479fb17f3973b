"""Black-box tests with curl: a fixed answer (`status`) of a scope is served only to requests
that the scope's access control lets through: basic authentication, forwarded authentication
against a small backend started here, rate limits and address bans all come first."""

import base64
import hashlib
import http.server
import os
import subprocess
import threading
from pathlib import Path

import pytest

from support import free_ports, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"
TRUST = """    client_ip_from_header x-forwarded-for {
        trusted_proxy 127.0.0.0/8
    }"""
FIXED = """    status 200 {
        url "/admin"
        body "admin page"
    }"""


def pbkdf2_hash(password):
    salt = b"0123456789abcdef"
    key = hashlib.pbkdf2_hmac("sha256", password, salt, 1000)
    enc = lambda b: base64.b64encode(b).decode().rstrip("=")
    return f"$pbkdf2-sha256$1000${enc(salt)}${enc(key)}"


class AuthBackend(http.server.BaseHTTPRequestHandler):
    """Allows a request that carries "X-Token: good" (204), refuses any other (401)."""

    protocol_version = "HTTP/1.1"
    asked = []

    def do_GET(self):
        self.asked.append(self.headers.get("X-Token"))
        self.send_response(204 if self.headers.get("X-Token") == "good" else 401)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def curl(port, path="/admin", client="192.0.2.1", args=()):
    """Status and body of one request."""
    out = subprocess.run(["curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}",
                          "-H", f"X-Forwarded-For: {client}", *args,
                          f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, timeout=30).stdout.decode(errors="replace")
    body, _, status = out.rpartition("\n")
    return int(status), body


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    base = tmp_path_factory.mktemp("access")
    (base / "site").mkdir()
    backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AuthBackend)
    backend.daemon_threads = True
    threading.Thread(target=backend.serve_forever, daemon=True).start()
    names = ["basic", "forwarded", "limited", "banned"]
    ports = dict(zip(names, free_ports(len(names))))
    scopes = {
        "basic": f"""    basic_auth {{
        users {{
            alice "{pbkdf2_hash(b'secret')}"
        }}
        brute_force_protection false
    }}""",
        "forwarded": f'    auth_to "http://127.0.0.1:{backend.server_address[1]}/check"',
        "limited": "    rate_limit {\n        rate 1\n        burst 0\n    }",
        # Two visits to the trap ban the address.
        "banned": """    abuse_protection {
        custom_threshold {
            events 2
            window 60
        }
    }
    location /trap {
        abuse_event scanner
    }""",
    }
    config = "".join(
        f'127.0.0.1:{ports[name]} {{\n    root "{base / "site"}"\n{TRUST}\n{scopes[name]}\n'
        f"{FIXED}\n}}\n" for name in names)
    (base / "tarvex.conf").write_text(config)
    log = open(base / "out.log", "wb")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(base / "tarvex.conf")],
                            stdout=log, stderr=subprocess.STDOUT, cwd=base)
    try:
        for port in ports.values():
            wait_for_port(port, proc)
        yield ports
    finally:
        stop_process(proc)
        log.close()
        backend.shutdown()


def test_basic_auth_comes_before_a_fixed_answer(server):
    status, body = curl(server["basic"])
    assert status == 401 and "admin page" not in body
    assert curl(server["basic"], args=("-u", "alice:wrong"))[0] == 401
    assert curl(server["basic"], args=("-u", "alice:secret")) == (200, "admin page")


def test_forwarded_auth_comes_before_a_fixed_answer(server):
    AuthBackend.asked.clear()
    assert curl(server["forwarded"], args=("-H", "X-Token: bad"))[0] == 401
    assert curl(server["forwarded"], args=("-H", "X-Token: good")) == (200, "admin page")
    assert AuthBackend.asked == ["bad", "good"]


def test_a_rate_limit_comes_before_a_fixed_answer(server):
    got = [curl(server["limited"], client="192.0.2.50") for _ in range(4)]
    assert got[0] == (200, "admin page")
    assert [status for status, _ in got[1:]] == [429] * 3
    # Another address has a bucket of its own.
    assert curl(server["limited"], client="192.0.2.51") == (200, "admin page")


def test_an_address_ban_comes_before_a_fixed_answer(server):
    assert curl(server["banned"], client="192.0.2.60") == (200, "admin page")
    for _ in range(2):
        curl(server["banned"], "/trap", client="192.0.2.60")
    assert curl(server["banned"], client="192.0.2.60")[0] == 403
    assert curl(server["banned"], client="192.0.2.61") == (200, "admin page")
