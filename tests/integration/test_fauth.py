"""Black-box tests of forwarded authentication against backends started here on loopback: a
Python HTTP/1.1 backend that records what it gets, nginx over TLS reached over HTTP/2 by ALPN,
and a Python backend on a Unix socket."""

import http.client
import http.server
import os
import signal
import socket
import socketserver
import subprocess
import threading
import time
from pathlib import Path

import pytest

from peers import nginx
from support import free_port, free_ports, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


class Recorder(http.server.BaseHTTPRequestHandler):
    """Answers by path: /allow* 204 with identity headers, /deny 403 with a body, /redirect 302,
    /unauthorized 401; every request is recorded with the port it came from."""

    protocol_version = "HTTP/1.1"
    records = None  # set per server

    def handle_any(self):
        self.records.append({
            "method": self.command,
            "path": self.path,
            "headers": [(k.lower(), v) for k, v in self.headers.items()],
            "peer": self.client_address[1] if isinstance(self.client_address, tuple) else 0,
        })
        path = self.path.split("?")[0]
        if path.startswith("/allow") or path.startswith("/check"):
            self.send_response(204)
            self.send_header("X-User", "alice")
            self.send_header("X-Role", "reader")
            self.send_header("X-Role", "writer")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/redirect":
            body = b"go to login\n"
            self.send_response(302)
            self.send_header("Location", "/login")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            status = 401 if path == "/unauthorized" else 403
            body = b"denied by backend\n"
            self.send_response(status)
            self.send_header("X-Reason", "no token")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PURGE = handle_any

    def log_message(self, *args):
        pass


def recorder_class():
    return type("Handler", (Recorder,), {"records": []})


class Flaky(http.server.BaseHTTPRequestHandler):
    """Allows every request, but closes connections at random: after the answer, or instead of
    it, or in the middle of its head."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        import random
        roll = random.random()
        if roll < 0.1:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if roll < 0.15:
            self.wfile.write(b"HTTP/1.1 204 No Con")
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.send_response(204)
        self.send_header("Content-Length", "0")
        if roll < 0.4:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

    def log_message(self, *args):
        pass


class Stalling(http.server.BaseHTTPRequestHandler):
    """Announces a body of 100 bytes, sends one and then nothing: 200 for /allow, 403 else."""

    protocol_version = "HTTP/1.1"
    stop = threading.Event()

    def do_GET(self):
        self.send_response(200 if self.path.startswith("/allow") else 403)
        self.send_header("Content-Length", "100")
        self.end_headers()
        self.wfile.write(b"x")
        self.wfile.flush()
        self.stop.wait(120)

    def log_message(self, *args):
        pass


class UnixHandler(Recorder):
    def address_string(self):
        return "unix"


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def headers_of(record, name):
    return [v for k, v in record["headers"] if k == name]


def request(port, path="/", method="GET", headers=None, host="127.0.0.1"):
    """Status, headers and body, over a fresh connection."""
    conn = http.client.HTTPConnection(host, port, timeout=40)
    try:
        conn.putrequest(method, path, skip_accept_encoding=True)
        for name, value in (headers or []):
            conn.putheader(name, value)
        conn.endheaders()
        response = conn.getresponse()
        return response.status, response.getheaders(), response.read().decode(errors="replace")
    finally:
        conn.close()


def make_certificate(folder):
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=auth.test", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return key, cert


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    base = tmp_path_factory.mktemp("fauth")
    site = base / "site"
    (site / "a").mkdir(parents=True)
    (site / "inner").mkdir()
    (site / "index.html").write_text("protected\n")
    (site / "inner" / "index.html").write_text("inner\n")

    handler = recorder_class()
    backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    backend.daemon_threads = True
    threading.Thread(target=backend.serve_forever, daemon=True).start()
    b = backend.server_address[1]

    flaky = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Flaky)
    flaky.daemon_threads = True
    threading.Thread(target=flaky.serve_forever, daemon=True).start()

    stalling = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stalling)
    stalling.daemon_threads = True
    threading.Thread(target=stalling.serve_forever, daemon=True).start()
    s = stalling.server_address[1]

    unix_handler = type("UnixH", (UnixHandler,), {"records": []})
    sock_path = str(base / "auth.sock")
    unix_server = UnixServer(sock_path, unix_handler)
    threading.Thread(target=unix_server.serve_forever, daemon=True).start()

    key, cert = make_certificate(base)
    tls_peer = nginx(base / "nginx", f"""
    log_format proto '$server_protocol $request_uri';
    server {{
        listen 127.0.0.1:{{port}} ssl http2;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        access_log {base}/nginx/tls.log proto;
        location / {{ add_header X-User tls-user; return 204; }}
    }}""")
    t = tls_peer.port
    closed = free_port()

    names = ["copy", "deny", "intercept", "redirect", "unauth", "append", "nested", "last",
             "off", "trusted", "untrusted", "tls_nv", "tls_v", "unreachable", "fault", "unix",
             "pooled", "v6", "flaky", "proxied", "stall_allow", "stall_intercept", "rewritten"]
    ports = dict(zip(names, free_ports(len(names))))
    root = f'root "{site}"'

    def hostblock(name, body, address="127.0.0.1"):
        return f"{address}:{ports[name]} {{\n    {root}\n{body}\n}}\n"

    config = "".join([
        # The location's backend strips forged identity headers and copies the real ones; the
        # host's backend, asked second, sees the request as the first left it.
        hostblock("copy", f"""
    auth_to "http://127.0.0.1:{b}/allow-outer"
    location / {{
        auth_to "http://127.0.0.1:{b}/allow" {{
            copy X-User x-role X-Groups
            request_header +X-Added one
            request_header -X-Drop
            request_header X-Replace new
        }}
    }}"""),
        hostblock("deny", f'    auth_to "http://127.0.0.1:{b}/deny"'),
        hostblock("intercept", f"""    auth_to {{
        url "http://127.0.0.1:{b}/deny"
        intercept_errors
    }}"""),
        hostblock("redirect", f'    auth_to "http://127.0.0.1:{b}/redirect"'),
        hostblock("unauth", f"""    auth_to {{
        url "http://127.0.0.1:{b}/unauthorized"
        intercept_errors true
    }}"""),
        hostblock("append", f"""    auth_to {{
        url "http://127.0.0.1:{b}/check"
        append_uri
    }}"""),
        hostblock("nested", f"""    auth_to "http://127.0.0.1:{b}/allow-host"
    location /inner {{
        auth_to "http://127.0.0.1:{b}/allow-location"
    }}"""),
        hostblock("last", f"""    auth_to "http://127.0.0.1:{b}/deny"
    location /inner {{
        auth_to "http://127.0.0.1:{b}/allow-last" {{
            last
        }}
    }}"""),
        hostblock("off", f"""    auth_to false
    location /inner {{
        auth_to "http://127.0.0.1:{b}/allow-never"
    }}"""),
        hostblock("trusted", f"""    client_ip_from_header x-forwarded-for {{
        trusted_proxy 127.0.0.0/8
    }}
    auth_to "http://127.0.0.1:{b}/allow-trusted\""""),
        hostblock("untrusted", f'    auth_to "http://127.0.0.1:{b}/allow-untrusted"'),
        hostblock("tls_nv", f"""    auth_to {{
        url "https://127.0.0.1:{t}/tls"
        no_verification
        copy x-user
    }}
    auth_to "http://127.0.0.1:{b}/allow-after-tls\""""),
        hostblock("tls_v", f'    auth_to "https://127.0.0.1:{t}/tls"'),
        hostblock("unreachable", f'    auth_to "http://127.0.0.1:{closed}/check"'),
        hostblock("fault", "    auth_to true {\n        copy x-user\n    }"),
        hostblock("unix", f"""    auth_to {{
        url "http://auth.local/check"
        unix "{sock_path}"
    }}"""),
        hostblock("pooled", f'    auth_to "http://127.0.0.1:{b}/allow-pooled"'),
        hostblock("v6", f'    auth_to "http://127.0.0.1:{b}/allow-v6"', "[::1]"),
        hostblock("proxied", f"""    auth_to "http://127.0.0.1:{b}/allow" {{
        copy x-user
    }}
    proxy "http://127.0.0.1:{b}\""""),
        hostblock("flaky", f'    auth_to "http://127.0.0.1:{flaky.server_address[1]}/"'),
        hostblock("stall_allow", f'    auth_to "http://127.0.0.1:{s}/allow"'),
        hostblock("rewritten", f"""    rewrite "^/api/(.*)$" "/$1"
    auth_to "http://127.0.0.1:{b}/allow-rewritten\""""),
        hostblock("stall_intercept", f"""    auth_to {{
        url "http://127.0.0.1:{s}/deny"
        intercept_errors
    }}"""),
    ])
    conf = base / "tarvex.conf"
    conf.write_text(config)
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, cwd=base)
    try:
        for port in ports.values():
            wait_for_port(port, proc)
        yield {"ports": ports, "records": handler.records, "unix": unix_handler.records,
               "tls_log": base / "nginx" / "tls.log", "closed": closed, "proc": proc,
               "backend": b, "flaky": flaky.server_address[1], "base": base, "root": root}
    finally:
        stop_process(proc)
        tls_peer.stop()
        backend.shutdown()
        flaky.shutdown()
        Stalling.stop.set()
        stalling.shutdown()
        unix_server.shutdown()


def records_for(env, path):
    return [r for r in env["records"] if r["path"].split("?")[0] == path]


def test_allowed_requests_carry_the_backends_headers(env):
    env["records"].clear()
    status, _, body = request(env["ports"]["copy"], "/", headers=[
        ("X-User", "mallory"), ("X-Groups", "admin"), ("X-Drop", "x"), ("X-Replace", "old"),
        ("Cookie", "a=1"), ("Cookie", "b=2")])
    assert (status, body) == (200, "protected\n")
    first, second = records_for(env, "/allow"), records_for(env, "/allow-outer")
    assert len(first) == 1 and len(second) == 1
    sent = first[0]
    assert headers_of(sent, "x-added") == ["one"]
    assert headers_of(sent, "x-drop") == []
    assert headers_of(sent, "x-replace") == ["new"]
    assert headers_of(sent, "cookie") == ["a=1", "b=2"]
    assert headers_of(sent, "connection") == ["keep-alive"]
    # What the second backend sees is the request after the copy: the backend's values, and
    # no client-sent X-Groups although the backend sent none.
    seen = second[0]
    assert headers_of(seen, "x-user") == ["alice"]
    assert headers_of(seen, "x-role") == ["reader", "writer"]
    assert headers_of(seen, "x-groups") == []


def test_copied_identity_headers_drop_the_clients_underscore_spellings(env):
    """Gateways and frameworks read X_User as X-User: a client's X_User must not reach the
    backend beside the auth backend's X-User."""
    env["records"].clear()
    status, _, _ = request(env["ports"]["copy"], "/", headers=[
        ("X_User", "mallory"), ("x_groups", "admin"), ("X-User", "eve"), ("X_Other", "kept")])
    assert status == 200
    seen = records_for(env, "/allow-outer")[0]
    names = [k.replace("_", "-") for k, _ in seen["headers"]]
    assert headers_of(seen, "x-user") == ["alice"] and names.count("x-user") == 1
    assert "x-groups" not in names
    assert headers_of(seen, "x_other") == ["kept"]


def test_copied_headers_reach_the_upstream_through_the_reverse_proxy(env):
    env["records"].clear()
    status, _, _ = request(env["ports"]["proxied"], "/allow-upstream",
                           headers=[("X-User", "mallory")])
    assert status == 204
    assert [r["path"] for r in env["records"]] == ["/allow", "/allow-upstream"]
    upstream = records_for(env, "/allow-upstream")[0]
    assert headers_of(upstream, "x-user") == ["alice"]


def test_a_client_cannot_strip_the_copied_identity_by_naming_it_in_connection(env):
    """Connection names fields for the next hop to drop; naming a copied field must not take
    the auth backend's value away from the upstream. Other named fields still go."""
    env["records"].clear()
    status, _, _ = request(env["ports"]["proxied"], "/allow-upstream", headers=[
        ("X-User", "mallory"), ("Connection", "X-User, x_user"),
        ("Connection", "keep-alive, X-Other"), ("X-Other", "o")])
    assert status == 204
    upstream = records_for(env, "/allow-upstream")[0]
    assert headers_of(upstream, "x-user") == ["alice"]
    assert headers_of(upstream, "x-other") == []


def test_a_bodiless_post_does_not_stall_the_pooled_connection(env):
    env["records"].clear()
    for _ in range(3):
        status, _, _ = request(env["ports"]["pooled"], "/", method="POST",
                               headers=[("Content-Length", "0"), ("Expect", "100-continue"),
                                        ("Connection", "keep-alive, X-Secret"),
                                        ("X-Secret", "hop")])
        assert status != 500
    sent = records_for(env, "/allow-pooled")
    assert [r["method"] for r in sent] == ["POST"] * 3
    for r in sent:
        assert headers_of(r, "expect") == [] and headers_of(r, "x-secret") == []
        assert headers_of(r, "transfer-encoding") == []


def test_refusals_relay_the_backends_answer(env):
    status, headers, body = request(env["ports"]["deny"])
    assert (status, body) == (403, "denied by backend\n")
    assert ("X-Reason", "no token") in headers or ("x-reason", "no token") in headers
    status, headers, body = request(env["ports"]["redirect"])
    assert status == 302 and dict((k.lower(), v) for k, v in headers)["location"] == "/login"
    assert body == "go to login\n"


def test_intercepted_refusals_get_the_servers_error_page(env):
    status, headers, body = request(env["ports"]["intercept"])
    assert status == 403
    assert "denied by backend" not in body
    assert "x-reason" not in {k.lower() for k, _ in headers}
    status, _, body = request(env["ports"]["unauth"])
    assert status == 401 and "denied by backend" not in body


def test_append_uri_and_forwarded_uri(env):
    env["records"].clear()
    request(env["ports"]["append"], "/a/b?x=1")
    sent = records_for(env, "/check/a/b")[0]
    assert sent["path"] == "/check/a/b?x=1"
    assert headers_of(sent, "x-forwarded-uri") == ["/a/b?x=1"]
    assert headers_of(sent, "x-forwarded-method") == ["GET"]
    env["records"].clear()
    request(env["ports"]["pooled"], "/a/b?x=1", method="PURGE")
    sent = records_for(env, "/allow-pooled")[0]
    assert sent["path"] == "/allow-pooled"
    assert sent["method"] == "PURGE"
    assert headers_of(sent, "x-forwarded-uri") == ["/a/b?x=1"]
    assert headers_of(sent, "x-forwarded-method") == ["PURGE"]


@pytest.mark.parametrize("name, path, told", [
    ("append", "/%69nner/?x=%61", "/inner/?x=%61"),
    ("append", "/inn%65r%2F", "/inner/"),
    ("append", "/a/%3F%20b", "/a/%3F%20b"),
    # A rewritten URI is told in the same form.
    ("rewritten", "/api/%69nner/", "/inner/"),
])
def test_the_backend_is_told_the_path_the_server_serves(env, name, path, told):
    """A backend that guards paths by their text must hear the path the server routes and
    serves by: told /%69nner/ as the client wrote it, a rule for /inner would let through a
    request that the server then answers from /inner. Escapes that are not spellings of
    another character stay as they are."""
    env["records"].clear()
    status, _, body = request(env["ports"][name], path)
    sent = env["records"][0]
    assert headers_of(sent, "x-forwarded-uri") == [told]
    if name == "append":
        assert sent["path"] == "/check" + told
    else:
        assert (status, body) == (200, "inner\n")


def test_scopes_are_asked_innermost_first_until_last(env):
    env["records"].clear()
    assert request(env["ports"]["nested"], "/inner/")[0] == 200
    assert [r["path"] for r in env["records"]] == ["/allow-location", "/allow-host"]
    env["records"].clear()
    assert request(env["ports"]["last"], "/inner/")[0] == 200
    assert [r["path"] for r in env["records"]] == ["/allow-last"]
    assert request(env["ports"]["last"], "/")[0] == 403
    env["records"].clear()
    assert request(env["ports"]["off"], "/inner/")[0] == 200
    assert env["records"] == []


def test_forwarding_headers_for_trusted_and_untrusted_peers(env):
    env["records"].clear()
    request(env["ports"]["untrusted"], headers=[("X-Forwarded-For", "203.0.113.9"),
                                                ("Forwarded", "for=203.0.113.9")])
    sent = records_for(env, "/allow-untrusted")[0]
    assert headers_of(sent, "x-forwarded-for") == ["127.0.0.1"]
    assert headers_of(sent, "forwarded") == ["for=127.0.0.1;proto=http;by=127.0.0.1"]
    assert headers_of(sent, "x-real-ip") == ["127.0.0.1"]
    assert headers_of(sent, "x-forwarded-proto") == ["http"]
    # A trusted peer reporting a client inside the trusted networks: the chain goes on.
    request(env["ports"]["trusted"], headers=[("X-Forwarded-For", "127.0.0.5"),
                                              ("Forwarded", "for=127.0.0.7")])
    sent = records_for(env, "/allow-trusted")[0]
    assert headers_of(sent, "x-forwarded-for") == ["127.0.0.5, 127.0.0.5"]
    assert headers_of(sent, "forwarded") == ["for=127.0.0.7, for=127.0.0.5;proto=http;by=127.0.0.1"]
    assert headers_of(sent, "x-real-ip") == ["127.0.0.5"]


FORWARDED_HOSTS = [
    # (host block, the client's X-Forwarded-Host, what the auth backend hears; None: the Host)
    ("untrusted", "public.example", None),
    ("untrusted", None, None),
    ("trusted", "public.example", "public.example"),
]


@pytest.mark.parametrize("block,sent,heard", FORWARDED_HOSTS)
def test_the_auth_backend_hears_the_requested_host_not_a_forged_forwarded_host(
        env, block, sent, heard):
    """An auth backend may choose its rules by X-Forwarded-Host: a client that names another
    host there must not have the rules of that host applied to its request."""
    env["records"].clear()
    port = env["ports"][block]
    status, _, _ = request(port, headers=[("X-Forwarded-Host", sent)] if sent else [])
    assert status == 200
    sent_on = records_for(env, f"/allow-{block}")[0]
    assert headers_of(sent_on, "x-forwarded-host") == [heard or f"127.0.0.1:{port}"]


def test_the_auth_backend_gets_no_underscore_spellings_of_the_forwarding_headers(env):
    """An auth backend behind a gateway or framework reads X_Forwarded_Uri as X-Forwarded-Uri:
    a client's underscore spellings of the fields the stage writes must not reach it."""
    env["records"].clear()
    forged = [("X_Forwarded_Uri", "/public"), ("X_Forwarded_Host", "public.example"),
              ("X_Forwarded_Method", "DELETE"), ("X_Forwarded_Proto", "https"),
              ("X_Forwarded_For", "203.0.113.9"), ("X_Real_IP", "203.0.113.9"),
              ("X_Other", "kept")]
    status, _, _ = request(env["ports"]["untrusted"], "/?x=1", headers=forged)
    assert status == 200
    sent = records_for(env, "/allow-untrusted")[0]
    underscored = [k for k, _ in sent["headers"] if "_" in k]
    assert underscored == ["x_other"]
    assert headers_of(sent, "x-forwarded-uri") == ["/?x=1"]
    assert headers_of(sent, "x-forwarded-method") == ["GET"]


def test_ipv6_clients(env):
    env["records"].clear()
    status, _, _ = request(env["ports"]["v6"], host="::1")
    assert status == 200
    sent = records_for(env, "/allow-v6")[0]
    assert headers_of(sent, "x-forwarded-for") == ["::1"]
    assert headers_of(sent, "forwarded") == ['for="[::1]";proto=http;by="[::1]"']


def test_tls_backend_over_http2_with_and_without_verification(env):
    env["records"].clear()
    status, _, body = request(env["ports"]["tls_nv"])
    assert (status, body) == (200, "protected\n")
    # The TLS backend's identity header was copied before the next backend was asked.
    after = records_for(env, "/allow-after-tls")[0]
    assert headers_of(after, "x-user") == ["tls-user"]
    assert "HTTP/2.0 /tls" in env["tls_log"].read_text()
    # A self-signed certificate does not verify against the public roots.
    status, _, body = request(env["ports"]["tls_v"])
    assert status == 500
    assert "certificate" not in body.lower()


def test_failures_answer_500_without_details(env):
    status, _, body = request(env["ports"]["unreachable"])
    assert status == 500
    assert "refused" not in body.lower() and str(env["closed"]) not in body
    status, _, _ = request(env["ports"]["fault"])
    assert status == 500


@pytest.mark.parametrize("name,expected", [("stall_allow", 200), ("stall_intercept", 403)])
def test_a_backend_body_that_stalls_holds_up_no_request(env, name, expected):
    """The body of an allowing or intercepted answer is only read to keep the connection: a
    backend that stops sending it must not hold the request until its connection times out."""
    started = time.monotonic()
    status, _, _ = request(env["ports"][name], "/")
    assert status == expected
    assert time.monotonic() - started < 20


def test_unix_socket_backend(env):
    env["unix"].clear()
    status, _, body = request(env["ports"]["unix"], "/")
    assert (status, body) == (200, "protected\n")
    assert [r["path"] for r in env["unix"]] == ["/check"]


def test_sequential_requests_share_one_pooled_connection(env):
    # One client connection stays on one server thread, whose pool keeps the backend
    # connection for the next request.
    env["records"].clear()
    conn = http.client.HTTPConnection("127.0.0.1", env["ports"]["pooled"], timeout=30)
    for _ in range(20):
        conn.request("GET", "/")
        response = conn.getresponse()
        assert response.status == 200
        response.read()
    conn.close()
    peers = {r["peer"] for r in records_for(env, "/allow-pooled")}
    assert len(records_for(env, "/allow-pooled")) == 20
    assert len(peers) == 1


def validate(tmp_path, text, command="doctor"):
    conf = tmp_path / "tarvex.conf"
    conf.write_text(text)
    out = subprocess.run([str(TARVEX), command, "--json", "--config", str(conf)],
                         capture_output=True, timeout=30)
    import json
    return [(d["kind"], d["message"]) for d in json.loads(out.stdout)["diagnostics"]]


INVALID = "Invalid configuration"
BEST = "Best practice violation"
UNKNOWN = "Unknown directive"
NO_VERIFY = ("`auth_to.no_verification` disables TLS certificate verification for the "
             "authentication backend; keep verification enabled outside tightly controlled "
             "internal test environments")


def host(body):
    return f"localhost:1 {{\n{body}\n}}\n"


def auth(inner):
    return host(f'auth_to "http://a/" {{\n{inner}\n}}')


def sub_count(name, got):
    return (INVALID, f"Invalid directive 'auth_to': expected 1 argument(s) in '{name}' "
                     f"subdirective, got {got}")


def sub_type(name, at=0):
    return (INVALID, f"Invalid directive 'auth_to': invalid type for '{name}' subdirective at "
                     f"position {at}")


def signature(name):
    return (INVALID, f"Invalid directive 'auth_to': argument count or type mismatch in '{name}' "
                     "subdirective (expected one of the valid signatures)")


@pytest.mark.parametrize("config, expected", [
    ("{\n auth_to_concurrent_conns 100\n}\n", []),
    ("{\n auth_to_concurrent_conns false\n}\n",
     [(BEST, "`auth_to_concurrent_conns false` disables the global forwarded-auth connection "
             "limit; keep a bounded limit to protect authentication backends under load")]),
    *[(f"{{\n auth_to_concurrent_conns {v}\n}}\n",
       [(INVALID, "Invalid directive 'auth_to_concurrent_conns': invalid type")])
      for v in ("0", "-3", "true", '"9"', "1.5")],
    ("{\n auth_to_concurrent_conns 1 2\n}\n",
     [(INVALID, "Invalid directive 'auth_to_concurrent_conns': expected 1 argument(s), got 2")]),
    (host("auth_to_concurrent_conns 100"),
     [(UNKNOWN, "`auth_to_concurrent_conns` is unused in the block")]),
    (host("auth_to 5"), [(INVALID, "Invalid directive: argument type mismatch at position 0")]),
    (host("auth_to 1.5"), [(INVALID, "Invalid directive: argument type mismatch at position 0")]),
    (host('auth_to "http://a/" "http://b/"'),
     [(INVALID, "Invalid directive 'auth_to': expected 1 argument(s), got 2")]),
    (host("auth_to false"), []),
    (auth("url 5"), [sub_type("url")]),
    (auth("url"), [sub_count("url", 0)]),
    (auth('unix "/a" "/b"'), [sub_count("unix", 2)]),
    (auth("unix true"), [sub_type("unix")]),
    (auth("limit true"), [sub_type("limit")]),
    (auth("limit 0"), []),
    (auth("limit false"), []),
    (auth("idle_timeout 1.5"), [sub_type("idle_timeout")]),
    (auth('idle_timeout "soon"'), []),
    (auth("no_verification"), [(BEST, NO_VERIFY)]),
    (auth("no_verification false"), []),
    (auth("no_verification 1"), [signature("no_verification")]),
    (auth("last true false"), [signature("last")]),
    (auth('intercept_errors "yes"'), [signature("intercept_errors")]),
    (auth("append_uri 0"), [signature("append_uri")]),
    (auth('copy x-user 5'), [sub_type("copy", 1)]),
    (auth("request_header"), [(INVALID, "request_header requires at least one argument")]),
    (auth("request_header 5 x"), [(INVALID, "The header name must be a string")]),
    (auth("request_header +X-A"),
     [(INVALID, "request_header requires a value for add/replace operations")]),
    (auth("request_header X-A"),
     [(INVALID, "request_header requires a value for add/replace operations")]),
    (auth("request_header -X-A"), []),
    (auth('request_header "X Y" v'),
     [(INVALID, "Invalid header name 'X Y': invalid HTTP header name")]),
    (auth("colour red"), [(UNKNOWN, "`colour` is unused in the block")]),
    (host('auth_to "http://a/" {\n no_verification\n}\nauth_to "http://b/" {\n no_verification\n}'),
     [(BEST, NO_VERIFY)]),
])
def test_validator_messages(tmp_path, config, expected):
    assert validate(tmp_path, config) == expected
    assert validate(tmp_path, config, "validate") == [d for d in expected if d[0] != BEST]


def start_one_thread_server(env, tmp_path, auth_url):
    """A server of one thread in front of `auth_url`: its port and process. Each server thread
    pools its own backend connections, and the threads share one accept queue, so which thread
    takes a fresh connection is up to the kernel; with one thread there is one pool."""
    port = free_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text("{\n    runtime {\n        cpu_affinity 0\n    }\n}\n"
                    f"127.0.0.1:{port} {{\n    {env['root']}\n"
                    f'    auth_to "{auth_url}"\n}}\n')
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, cwd=tmp_path)
    return port, proc


def test_a_reload_keeps_pooled_backend_connections(env, tmp_path):
    # One pool for every request; after the reload the same requests open no backend
    # connection of their own.
    port, proc = start_one_thread_server(env, tmp_path,
                                         f"http://127.0.0.1:{env['backend']}/allow-pooled")
    try:
        wait_for_port(port, proc)
        env["records"].clear()
        for _ in range(20):
            assert request(port)[0] == 200
        before = {r["peer"] for r in records_for(env, "/allow-pooled")}
        proc.send_signal(signal.SIGHUP)
        time.sleep(2)
        env["records"].clear()
        for _ in range(20):
            assert request(port)[0] == 200
        after = {r["peer"] for r in records_for(env, "/allow-pooled")}
        assert len(before) == 1 and after == before
    finally:
        stop_process(proc)


def test_backends_closing_at_random_leak_no_descriptor(env, tmp_path):
    from concurrent.futures import ThreadPoolExecutor

    # The one pool holds at most one connection per concurrent client once the warm-up has met
    # the backend.
    port, proc = start_one_thread_server(env, tmp_path, f"http://127.0.0.1:{env['flaky']}/")
    fds = Path(f"/proc/{proc.pid}/fd")

    def burst(count):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        statuses = []
        for _ in range(count):
            try:
                conn.request("GET", "/")
                response = conn.getresponse()
                response.read()
                statuses.append(response.status)
            except (http.client.HTTPException, OSError):
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.close()
        return statuses

    def run(total):
        with ThreadPoolExecutor(16) as pool:
            return sum(pool.map(burst, [total // 16] * 16), [])

    try:
        wait_for_port(port, proc)
        run(1600)  # the pool has met the backend
        time.sleep(0.5)
        before = len(list(fds.iterdir()))
        statuses = run(10000)
        time.sleep(0.5)
        after = len(list(fds.iterdir()))
        assert set(statuses) <= {200, 500} and statuses.count(200) > len(statuses) // 2
        # Pooled connections may come and go; what was opened for the failed ones is gone again.
        assert after <= before + 16, (before, after)
    finally:
        stop_process(proc)
