"""Black-box tests of request shaping: fixed answers, refused addresses and aborts
(`http_response`), 103 Early Hints over HTTP/1.1, HTTP/2 and HTTP/3, URL rewriting checked by the
files served and by the request line a Python upstream sees, and request and response buffering
in front of that upstream."""

import os
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from support import free_port, free_tcp_udp_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


class Server:
    def __init__(self, proc, port, log):
        self.proc, self.port, self.log = proc, port, log

    def output(self):
        return self.log.read_text(errors="replace")


@pytest.fixture
def tarvex(tmp_path):
    servers = []

    def start(body, extra_hosts="", port=None, host="localhost"):
        port = port or free_port()
        conf = tmp_path / f"tarvex-{port}.conf"
        conf.write_text(f"""{{
    tcp {{
        listen 127.0.0.1
    }}
}}
{host}:{port} {{
{body}
}}
{extra_hosts}
""")
        log = tmp_path / f"tarvex-{port}.log"
        proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)],
                                stdout=open(log, "wb"), stderr=subprocess.STDOUT, cwd=tmp_path)
        wait_for_port(port, proc)
        server = Server(proc, port, log)
        servers.append(server)
        return server

    yield start
    for s in servers:
        stop_process(s.proc)


def curl(port, path="/", *args, scheme="http"):
    cmd = ["curl", "-sS", "--max-time", "20", "-D", "-", "-o", "-", "--path-as-is",
           "--connect-to", "localhost::127.0.0.1:", *args, f"{scheme}://localhost:{port}{path}"]
    run = subprocess.run(cmd, capture_output=True)
    head, _, body = run.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return status, headers, body, run.returncode


class Upstream:
    """A Python HTTP/1.1 upstream on loopback. It notes when each request head arrived and when
    its body was complete, and answers "line=<request line>". A request for /slow gets its body
    in two parts, the second after a pause."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.seen = []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head_at = time.monotonic()
            head, _, body = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            while len(body) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                body += chunk
            self.seen.append({"line": lines[0], "head_at": head_at, "body": body,
                              "body_at": time.monotonic()})
            path = lines[0].split(" ")[1]
            if path.startswith("/slow"):
                extra = "x-accel-buffering: no\r\n" if "nobuf" in path else ""
                conn.sendall(f"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n{extra}"
                             "connection: close\r\n\r\nfirst".encode())
                time.sleep(1.5)
                conn.sendall(b"-last")
                return
            text = f"line={lines[0]}".encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\nconnection: close\r\n\r\n%s"
                         % (len(text), text))

    def close(self):
        self.closed = True
        self.sock.close()


@pytest.fixture
def upstream():
    u = Upstream()
    yield u
    u.close()


# ---- http_response ---------------------------------------------------------------------------


def test_abort_sends_nothing_and_cannot_be_switched_off_below(tarvex, tmp_path):
    s = tarvex(f"""
    root "{tmp_path}"
    location /closed {{
        abort
        status 200 {{
            body "never"
        }}
        location /closed/inner {{
            abort false
        }}
    }}
""")
    for path in ("/closed", "/closed/inner/x"):
        status, _, body, rc = curl(s.port, path)
        assert rc == 52 and body == b"", path  # empty reply: not one byte of an answer
    # The connection of an aborted request closes; the server keeps serving.
    (tmp_path / "f").write_text("file")
    assert curl(s.port, "/f")[:3:2] == (200, b"file")


def test_abort_over_http2_resets_only_its_stream(tarvex, tmp_path):
    (tmp_path / "f").write_text("file")
    s = tarvex(f"""
    root "{tmp_path}"
    http {{
        protocols h2c
    }}
    location /closed {{
        abort
    }}
""", host="127.0.0.1")
    run = subprocess.run(["nghttp", f"http://127.0.0.1:{s.port}/closed",
                          f"http://127.0.0.1:{s.port}/f"], capture_output=True, text=True,
                         timeout=20)
    # The aborted stream is reset without a response; the other one on the same connection is
    # answered.
    assert run.stdout == "file", run.stdout + run.stderr
    assert "RST_STREAM" in subprocess.run(
        ["nghttp", "-v", f"http://127.0.0.1:{s.port}/closed"], capture_output=True, text=True,
        timeout=20).stdout


def test_allow_and_block_behind_a_trusted_proxy(tarvex):
    s = tarvex("""
    client_ip_from_header x-forwarded-for {
        trusted_proxy 127.0.0.0/8
    }
    allow "10.0.0.0/8"
    block "10.1.0.0/16"
    status 200 {
        body "served"
    }
    location /wider {
        allow "192.0.2.0/24"
    }
""")
    cases = [
        ("/", "10.1.2.3", 403),
        ("/", "10.2.0.1", 200),
        ("/", "192.0.2.1", 403),
        ("/", "::ffff:10.2.0.1", 200),  # an IPv4-mapped address is compared as IPv4
        ("/", "::ffff:10.1.0.9", 403),
        ("/", "2001:db8::1", 403),      # an IPv6 client against IPv4 ranges only
        ("/wider/x", "192.0.2.1", 200),  # a nested allow widens the list
        ("/wider/x", "10.1.2.3", 403),   # ... and the block list still applies
    ]
    for path, client, expected in cases:
        status, headers, body, _ = curl(s.port, path, "-H", f"X-Forwarded-For: {client}")
        assert status == expected, (path, client)
        if status == 403:
            assert headers["content-type"] == ["text/html"]  # the error page


def test_status_rules(tarvex):
    s = tarvex("""
    status 301 {
        url "/old"
        location "/new"
    }
    status 301 {
        regex "^/go(.*)$"
        location "/$1"
    }
    status 302 {
        regex "^/far(.*)$"
        location "//cdn.example$1"
    }
    status 301 {
        regex "^/moved/(?P<rest>.*)$"
        location "/to/${rest}?from=$1"
    }
    status 302 {
        regex "old"
        location "new"
        body "see new"
    }
    status 200 {
        url "/ok"
        body "ok"
    }
    status 200 {
        url "/empty"
        body ""
    }
    status 404 {
        url "/secret"
    }
    status 418 {
        url "/teapot"
        location "/ignored"
    }
    location /inner {
        status 410 {
            url "/old"
        }
    }
""")
    cases = [
        ("/old?x=1", 301, {"location": ["/new"]}, b""),
        ("/moved/a/b", 301, {"location": ["/to/a/b?from=a/b"]}, b""),
        # A local path stays local whatever the request fills in; a rule that names another
        # host keeps it.
        ("/go/evil.example", 301, {"location": ["/evil.example"]}, b""),
        ("/far/x", 302, {"location": ["//cdn.example/x"]}, b""),
        ("/x/old/y", 302, {"location": ["/x/new/y"], "content-length": ["7"]}, b"see new"),
        ("/ok", 200, {"content-length": ["2"]}, b"ok"),
        ("/empty", 200, {"content-length": ["0"]}, b""),
        ("/teapot", 418, {}, None),
        ("/inner/old", 410, {}, None),  # the inner layer's rule comes first (a location sees the
                                        # path below its prefix)
    ]
    for path, expected, headers, body in cases:
        status, got, content, _ = curl(s.port, path)
        assert status == expected, path
        for name, value in headers.items():
            assert got.get(name) == value, (path, name)
        if body is not None:
            assert content == body, path
            assert "content-type" not in got, path
    # /old/ and /OLD are not /old; the "old" pattern catches them instead.
    assert curl(s.port, "/OLD")[0] == 404
    assert curl(s.port, "/old/")[1]["location"] == ["/new/"]
    assert "location" not in curl(s.port, "/teapot")[1]
    # A bare status goes through the error pages.
    status, headers, body, _ = curl(s.port, "/secret")
    assert status == 404 and headers["content-type"] == ["text/html"]
    assert b'<span class="error-code">404</span>' in body


def test_response_rules_see_the_rewritten_path(tarvex):
    s = tarvex("""
    rewrite "^/legacy/(.*)$" "/current/$1"
    status 200 {
        url "/current/page"
        body "current"
    }
""")
    assert curl(s.port, "/legacy/page")[2] == b"current"


def test_status_rules_see_the_path_as_routing_reads_it(tarvex, tmp_path):
    """A rule that refuses a file refuses it however the client spells its path: the files are
    found by the decoded path, so escapes of plain letters or of "/" must not slip past it."""
    root = tmp_path / "rules-site"
    for path in ("private.html", "admin/index.html", "admin/page.html", "old/a"):
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text("secret")
    s = tarvex(f"""
    root "{root}"
    status 403 {{
        url "/private.html"
    }}
    status 403 {{
        regex "^/admin/"
    }}
    status 301 {{
        regex "^/old/(.*)$"
        location "/new/$1"
    }}
    location /inner {{
        status 410 {{
            url "/private.html"
        }}
    }}
""")
    for path in ("/private.html", "/%70rivate.html", "/%70%72%69vate.html", "/./private.html",
                 "/admin/page.html", "/%61dmin/page.html", "/admin%2Fpage.html"):
        status, _, body, _ = curl(s.port, path)
        assert status == 403 and b"secret" not in body, path
    assert curl(s.port, "/inner/%70rivate.html")[0] == 410
    status, headers, _, _ = curl(s.port, "/old/%61")
    assert status == 301 and headers["location"] == ["/new/a"]


# ---- early hints ----------------------------------------------------------------------------

HINTS = """
    early_hints false {
        link "</style.css>; rel=preload; as=style"
        link "</app.js>; rel=preload; as=script" "</font.woff2>; rel=preload"
    }
"""
LINKS = ["</style.css>; rel=preload; as=style", "</app.js>; rel=preload; as=script",
         "</font.woff2>; rel=preload"]


def interim_links(verbose):
    """The link lines of the one 103 response in curl's verbose output, and the final status."""
    lines = [l[2:] for l in verbose.splitlines() if l.startswith("< ")]
    statuses = [i for i, l in enumerate(lines) if l.startswith("HTTP/")]
    assert len(statuses) == 2, verbose
    assert " 103" in lines[statuses[0]]
    links = [l.split(":", 1)[1].strip() for l in lines[statuses[0]:statuses[1]]
             if l.lower().startswith("link:")]
    return links, lines[statuses[1]]


def test_early_hints_over_http1_and_http2(tarvex, tmp_path):
    (tmp_path / "index.html").write_text("page")
    h1, h2 = free_port(), free_port()
    # A plain connection takes its options from the host of its address: hosts by address.
    s = tarvex(f"""
    root "{tmp_path}"
    http {{
        protocols h2c
    }}
    {HINTS}
""", port=h2, host="127.0.0.1", extra_hosts=f"""127.0.0.1:{h1} {{
    root "{tmp_path}"
    http {{
        h1_enable_early_hints
    }}
    {HINTS}
}}
""")
    wait_for_port(h1, s.proc)
    for args, url in ((["--http1.1"], f"http://127.0.0.1:{h1}/"),
                      (["--http2-prior-knowledge"], f"http://127.0.0.1:{h2}/")):
        run = subprocess.run(["curl", "-sv", "--max-time", "10", *args, url],
                             capture_output=True, text=True)
        assert run.stdout == "page", run.stderr
        links, final = interim_links(run.stderr)
        assert links == LINKS, args
        assert " 200" in final

    nghttp = subprocess.run(["nghttp", "-v", f"http://127.0.0.1:{h2}/"], capture_output=True,
                            text=True, timeout=20)
    received = [l.split("recv (stream_id=", 1)[1].split(") ", 1)[1] for l in
                nghttp.stdout.splitlines() if "recv (stream_id=" in l and ") " in l]
    assert received[:4] == [":status: 103", *[f"link: {l}" for l in LINKS]], nghttp.stdout
    assert ":status: 200" in received

    # python3-h2 as the client: the 103 comes as informational headers before the response.
    script = f"""
import socket, h2.connection, h2.events
s = socket.create_connection(("127.0.0.1", {h2}))
c = h2.connection.H2Connection()
c.initiate_connection()
c.send_headers(1, [(":method", "GET"), (":path", "/"), (":scheme", "http"),
                   (":authority", "localhost")], end_stream=True)
s.sendall(c.data_to_send())
out = []
done = False
while not done:
    for e in c.receive_data(s.recv(65536)):
        if isinstance(e, h2.events.InformationalResponseReceived):
            out.append(("info", [(k.decode(), v.decode()) for k, v in e.headers]))
        elif isinstance(e, h2.events.ResponseReceived):
            out.append(("final", dict((k.decode(), v.decode()) for k, v in e.headers)[":status"]))
        elif isinstance(e, h2.events.StreamEnded):
            done = True
    s.sendall(c.data_to_send())
print(repr(out))
"""
    run = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True,
                         timeout=20)
    events = eval(run.stdout)
    assert events == [("info", [(":status", "103")] + [("link", l) for l in LINKS]),
                      ("final", "200")], run.stderr


def test_without_a_handle_a_normal_answer(tarvex, tmp_path):
    (tmp_path / "index.html").write_text("page")
    s = tarvex(f"""
    root "{tmp_path}"
    {HINTS}
""")
    run = subprocess.run(["curl", "-sv", "--max-time", "10", "--connect-to",
                          "localhost::127.0.0.1:", f"http://localhost:{s.port}/"],
                         capture_output=True, text=True)
    assert run.stdout == "page"
    assert " 103" not in run.stderr


def test_early_hints_over_http3(tarvex, tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "site.key", "-out",
                    "site.crt", "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost"], cwd=tmp_path, check=True,
                   capture_output=True)
    (tmp_path / "www").mkdir()
    (tmp_path / "www" / "index.html").write_text("page")
    port = free_tcp_udp_port()
    s = tarvex(f"""
    tls "{tmp_path / 'site.crt'}" "{tmp_path / 'site.key'}"
    root "{tmp_path / 'www'}"
    {HINTS}
""", port=port)
    out = tmp_path / "dl"
    out.mkdir()
    run = subprocess.run(["gtlsclient", "--exit-on-all-streams-close", "--timeout=10s",
                          f"--download={out}", "localhost", str(port),
                          f"https://localhost:{port}/"], capture_output=True, text=True,
                         timeout=60)
    assert (out / "index.html").read_text() == "page", run.stderr[-2000:]
    # The client prints every header it receives; the 103 and its links come first.
    headers = [l.split("] ", 1)[0].split(" [", 1)[1] + "]" and l.split(" ", 3)[3]
               for l in (run.stdout + run.stderr).splitlines()
               if l.startswith("http: stream ") and " [" in l]
    assert headers[:4] == ["[:status: 103]", *[f"[link: {l}]" for l in LINKS]], headers
    assert "[:status: 200]" in headers


# ---- rewrite ---------------------------------------------------------------------------------


@pytest.fixture
def site(tmp_path):
    root = tmp_path / "site"
    for path, text in {"new/a": "new-a", "style.css": "style", "docs/index.html": "docs",
                       "files/b": "files-b", "index.php": "php", "x": "x"}.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)
    return root


def test_rewrite_serves_the_rewritten_file(tarvex, site):
    s = tarvex(f"""
    root "{site}"
    rewrite "^/old/(.*)$" "/new/$1"
    rewrite "^/a$" "/b"
    rewrite "^/b$" "/new/a"
    rewrite "^/php$" "index.php"
    rewrite "^/go[?]to=(.*)$" "/files/$1"
    rewrite "^/(.*)[.]css$" "/missing.css" {{
        file false
    }}
    rewrite "^/docs/" "/new/a" {{
        directory false
    }}
    rewrite "^/first$" "/x" {{
        last
    }}
    rewrite "^/x$" "/never"
    location /loc {{
        rewrite "^/(.*)$" "/new/$1" {{
            last
        }}
    }}
""")
    cases = [
        ("/OLD/a?x=1", 200, b"new-a"),          # patterns ignore case; the query comes along
        ("/a", 200, b"new-a"),                  # one rule's result feeds the next
        ("//old///a", 200, b"new-a"),           # slashes collapse before the patterns
        ("/php", 400, None),                    # not an absolute path
        ("/go?to=a/../b", 200, b"files-b"),     # dot segments removed from the result
        ("/go?to=../../etc/passwd", 400, None),  # ... and one that climbs above / refused
        ("/go?to=%2e%2e/%2E%2e/x", 400, None),
        ("/style.css", 200, b"style"),          # file false: an existing file keeps its URL
        ("/nothing.css", 404, None),            # ... a missing one is rewritten (to nothing)
        ("/docs/?page=2", 200, b"docs"),        # directory false: an existing directory stays
        ("/first", 200, b"x"),                  # last stops the rules
        ("/loc/a", 200, b"new-a"),
    ]
    for path, expected, body in cases:
        status, _, content, _ = curl(s.port, path)
        assert status == expected, path
        if body is not None:
            assert content == body, path


def test_rewritten_request_line_reaches_the_upstream(tarvex, upstream):
    s = tarvex(f"""
    rewrite "^/keep(.*)$" "/kept$1" {{
        allow_double_slashes
        last
    }}
    rewrite "^/api/v1/(?P<rest>.*)$" "/v2/${{rest}}"
    rewrite "^/(.*)$" "/$1"
    location /inner {{
        rewrite "^/(.*)$" "/first/$1" {{
            last
        }}
    }}
    proxy "http://127.0.0.1:{upstream.port}"
""")
    cases = [
        ("/api/v1/users?id=7", "GET /v2/users?id=7 HTTP/1.1"),
        # Slashes collapse in the whole URL, query included, unless the rule allows them.
        ("/api/v1/x?u=a://b", "GET /v2/x?u=a:/b HTTP/1.1"),
        ("/keep?u=x://y", "GET /kept?u=x://y HTTP/1.1"),
        # A rule whose result equals the URL counts for nothing, and a URL that no rule changed
        # stays as it came, its double slashes included.
        ("/plain?u=x://y", "GET /plain?u=x://y HTTP/1.1"),
        ("/inner/a", "GET /first/a HTTP/1.1"),
    ]
    for path, line in cases:
        status, _, body, _ = curl(s.port, path)
        assert status == 200, path
        assert body.decode() == f"line={line}", path


def test_rewrite_does_not_look_the_configuration_up_again(tarvex, site):
    s = tarvex(f"""
    root "{site}"
    rewrite "^/old/(.*)$" "/new/$1"
    location /new {{
        status 200 {{
            body "the /new location"
        }}
    }}
""")
    # The request was matched to the host block; after the rewrite it is served from the host's
    # root, not by the block the new path would have chosen.
    assert curl(s.port, "/old/a")[2] == b"new-a"
    assert curl(s.port, "/new/a")[2] == b"the /new location"


# ---- buffer ----------------------------------------------------------------------------------


def trickle(port, path, parts, pause, extra=""):
    """Sends a POST whose body goes out in `parts` with a pause between them; returns the time
    the last part went out and the response."""
    body = b"".join(parts)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {len(body)}\r\n"
                  f"{extra}Connection: close\r\n\r\n".encode())
        for i, part in enumerate(parts):
            if i:
                time.sleep(pause)
            s.sendall(part)
        sent = time.monotonic()
        response = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            response += chunk
    return sent, response


def test_request_buffering_holds_the_head_until_the_body_is_in(tarvex, upstream):
    s = tarvex(f"""
    location /buffered {{
        buffer_request 64
    }}
    location /short {{
        buffer_request 6
    }}
    proxy "http://127.0.0.1:{upstream.port}"
""")
    parts = [b"aaaa", b"bbbb", b"cccc"]
    sent, response = trickle(s.port, "/buffered", parts, 0.4)
    seen = upstream.seen[-1]
    assert seen["body"] == b"aaaabbbbcccc" and response.startswith(b"HTTP/1.1 200")
    assert seen["head_at"] >= sent - 0.05  # the whole body was in before the head went on

    # A limit below the body: the parts up to the one that crosses it are read ahead, the rest
    # streams, so the head goes on before the last part.
    sent, response = trickle(s.port, "/short", parts, 0.6)
    seen = upstream.seen[-1]
    assert seen["body"] == b"aaaabbbbcccc"
    assert seen["head_at"] < sent - 0.3

    # Without buffering the head goes on at once.
    sent, _ = trickle(s.port, "/plain", parts, 0.4)
    assert upstream.seen[-1]["head_at"] < sent - 0.5


def test_incremental_requests_are_refused_when_buffering(tarvex, upstream):
    s = tarvex(f"""
    buffer_request 64
    location /off {{
        buffer_request 0
    }}
    proxy "http://127.0.0.1:{upstream.port}"
""")
    assert curl(s.port, "/x", "-H", "Incremental: ?1")[0] == 501
    assert curl(s.port, "/x", "-H", "Incremental: ?0")[0] == 200
    assert curl(s.port, "/off/x", "-H", "Incremental: ?1")[0] == 200


def test_response_buffering_and_x_accel_buffering(tarvex, upstream):
    s = tarvex(f"""
    buffer_response 100
    proxy "http://127.0.0.1:{upstream.port}"
""")

    def first_bytes_after(path):
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", s.port), timeout=20) as c:
            c.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                      .encode())
            first = c.recv(65536)
            at = time.monotonic() - start
            rest = b""
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                rest += chunk
        return at, (first + rest).split(b"\r\n\r\n", 1)[1]

    at, body = first_bytes_after("/slow")
    assert body == b"first-last" and at >= 1.2  # held back until the whole body was read
    at, body = first_bytes_after("/slow-nobuf")
    assert body == b"first-last" and at < 1.0   # x-accel-buffering: no streams it


def test_trickling_sender_is_ended_by_the_request_timeout(tarvex, upstream):
    # The request timeout is a connection option: a plain connection takes it from the host of
    # its address.
    s = tarvex(f"""
    http {{
        timeout 1
    }}
    buffer_request 1000
    proxy "http://127.0.0.1:{upstream.port}"
""", host="127.0.0.1")
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
        c.sendall(b"POST /t HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nabc")
        response = c.recv(65536)
    elapsed = time.monotonic() - start
    assert 0.9 <= elapsed < 5
    assert response.startswith(b"HTTP/1.1 5") or response.startswith(b"HTTP/1.1 408"), response
    assert not [x for x in upstream.seen if x["line"].startswith("POST /t")]
