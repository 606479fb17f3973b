"""Black-box tests of the Vary that a canary adds when a request field picks the variant: a
shared cache must key the answer on that field, or it hands one variant's answer to clients of
another."""

import http.client
import http.server
import os
import subprocess
import threading
from pathlib import Path

import pytest

from canary_ring import Ring
from support import free_ports, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


def site(port, affinity, extra=""):
    return f"""127.0.0.1:{port} {{
    canary c {{
        variant a 1
        variant b 1
        {affinity}
    }}
    header x-v "{{{{canary.variant}}}}"
{extra}    status 200 {{
        body "ok"
    }}
}}
"""


@pytest.fixture(scope="module")
def ports(tmp_path_factory):
    folder = tmp_path_factory.mktemp("canary_vary")
    names = ["header", "cookie", "ip", "listed", "star"]
    chosen = dict(zip(names, free_ports(len(names))))
    text = "".join([
        site(chosen["header"], "affinity header X-User"),
        site(chosen["cookie"], "affinity cookie cv\n        set_cookie"),
        site(chosen["ip"], "affinity ip"),
        site(chosen["listed"], "affinity header X-User", '    header vary "Accept, x-user"\n'),
        site(chosen["star"], "affinity cookie cv", '    header vary "*"\n'),
    ])
    config = folder / "tarvex.conf"
    config.write_text(text)
    log = open(folder / "server.log", "w")
    proc = subprocess.Popen([str(TARVEX), "run", "-c", str(config)], stdout=log,
                            stderr=subprocess.STDOUT, cwd=folder)
    try:
        for port in chosen.values():
            wait_for_port(port, proc)
        yield chosen
    finally:
        stop_process(proc)
        log.close()


def get(port, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", "/", headers=headers or {})
        response = connection.getresponse()
        response.read()
        return response.status, response.headers
    finally:
        connection.close()


def vary_tokens(headers):
    return [t.strip().lower() for v in (headers.get_all("vary") or []) for t in v.split(",")]


@pytest.mark.parametrize("site_name,headers,expected", [
    # The field decides also when it is absent: the client address picks the variant then.
    ("header", {"X-User": "42"}, ["x-user"]),
    ("header", {}, ["x-user"]),
    ("cookie", {"Cookie": "cv=abc"}, ["cookie"]),
    ("cookie", {}, ["cookie"]),
    # The client address cannot be named in Vary; nothing is added.
    ("ip", {}, []),
    # A field listed already is not listed twice, and "*" covers every field.
    ("listed", {"X-User": "7"}, ["accept", "x-user"]),
    ("star", {"Cookie": "cv=abc"}, ["*"]),
])
def test_the_field_that_picks_the_variant_is_in_vary(ports, site_name, headers, expected):
    status, got = get(ports[site_name], headers)
    assert status == 200 and got["x-v"] in ("a", "b")
    assert vary_tokens(got) == expected


class VariantOrigin(http.server.ThreadingHTTPServer):
    """An origin whose cacheable answer names the variant the proxy passed on."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            body = f"variant={self.headers.get('x-variant')}".encode()
            self.send_response(200)
            self.send_header("cache-control", "public, max-age=60")
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    def __init__(self):
        super().__init__(("127.0.0.1", 0), self.Handler)


def test_the_servers_own_cache_keeps_each_variants_answer(tmp_path):
    """The cache stores the answer before the canary's own response pass runs; stored without
    the Vary that names the field, the first variant's answer went to clients of every variant."""
    origin = VariantOrigin()
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    (port,) = free_ports(1)
    config = tmp_path / "tarvex.conf"
    config.write_text(f"""127.0.0.1:{port} {{
    canary c {{
        variant a 1
        variant b 1
        affinity header X-User
    }}
    cache {{
        max_response_size 1000
    }}
    proxy {{
        upstream "http://127.0.0.1:{origin.server_address[1]}"
        request_header x-variant "{{{{canary.variant}}}}"
    }}
}}
""")
    log = open(tmp_path / "server.log", "w")
    proc = subprocess.Popen([str(TARVEX), "run", "-c", str(config)], stdout=log,
                            stderr=subprocess.STDOUT, cwd=tmp_path)
    ring = Ring([("a", 1), ("b", 1)])
    users = [f"u{i}" for i in range(12)]
    assert {ring.pick(user) for user in users} == {"a", "b"}
    try:
        wait_for_port(port, proc)
        for round_ in ("stored", "hit"):
            for user in users:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                connection.request("GET", "/page", headers={"X-User": user})
                response = connection.getresponse()
                body = response.read().decode()
                connection.close()
                assert response.status == 200
                assert body == f"variant={ring.pick(user)}", (round_, user)
                assert "x-user" in vary_tokens(response.headers)
                status = response.headers["cache-status"]
                assert ("hit;" in status) == (round_ == "hit"), (round_, user, status)
    finally:
        stop_process(proc)
        log.close()
        origin.shutdown()
