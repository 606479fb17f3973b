"""Black-box tests of the header and body modules: header rules and CORS, dynamic compression,
JSON error documents and body replacement, with curl, nghttp and the gzip, brotli and zstd tools
as clients, against static files and the built-in error pages."""

import base64
import contextlib
import json
import os
import random
import re
import subprocess
import zlib
from pathlib import Path

import pytest

from support import free_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
SERVER = BUILD / "bin" / "tarvex"


def text_asset(size, seed=1):
    words = [b"alpha", b"beta", b"gamma", b"hello", b"<p>", b"</p>", b"tarvex", b"\n"]
    out = bytearray()
    x = seed
    while len(out) < size:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += words[x % len(words)] + b" "
    return bytes(out[:size])


PAGE = b"<!doctype html><title>t</title>" + text_asset(100_000)


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("site")
    files = {
        "page.html": PAGE,
        "data.json": b'{"items": [' + b",".join(b'"hello %d"' % i for i in range(3000)) + b"]}",
        "style.css": b"body { color: red } /* hello */\n" * 500,
        "logo.png": bytes(range(256)) * 64,
        "hello.html": b"<p>hello hello world</p>",
        # Compresses to far more than one HTTP/2 frame.
        "noise.html": base64.b64encode(random.Random(29).randbytes(300_000)),
        "loc/page.html": PAGE,
        "off/page.html": PAGE,
        "static/page.html": PAGE,
    }
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return root


@contextlib.contextmanager
def serve(tmp_path, hosts, env=None):
    """Runs the server with the given host blocks; `hosts` is a function of the port."""
    port = free_port()
    conf = tmp_path / f"tarvex-{port}.conf"
    conf.write_text("{\n    tcp {\n        listen 127.0.0.1\n    }\n}\n" + hosts(port))
    proc = subprocess.Popen([str(SERVER), "run", "--config", str(conf)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env={**os.environ, **(env or {})})
    try:
        wait_for_port(port, proc)
        yield port
    finally:
        stop_process(proc)


def fetch(port, path, *args, host="localhost"):
    """Status, headers as (lower-case name, value) pairs in order, and the raw body."""
    out = subprocess.run(
        ["curl", "-sS", "--max-time", "20", "-D", "-", "-o", "-", "--path-as-is",
         "--connect-to", f"{host}::127.0.0.1:", *args, f"http://{host}:{port}{path}"],
        capture_output=True, check=True)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    return status, headers, body


def values(headers, name):
    return [v for n, v in headers if n == name]


def one(headers, name):
    found = values(headers, name)
    return found[0] if found else None


# ---------------------------------------------------------------------------------------------
# Header rules


def test_header_rules_on_files_and_the_builtin_404(tmp_path, site):
    hosts = lambda port: f"""
localhost:{port} {{
    root "{site}"
    compressed false
    header X-Frame-Options DENY
    header +X-Multi first
    header +X-Multi second
    header X-Path "{{{{request.uri.path}}}}"
    header X-Broken "{{{{env.TARVEX_TEST_LINE_BREAK}}}}"
    header -Server
    header -Accept-Ranges
    header X-Who host
    location /loc {{
        header X-Who location
        header +X-Multi location
    }}
}}
"""
    with serve(tmp_path, hosts, env={"TARVEX_TEST_LINE_BREAK": "a\nb"}) as port:
        for path, status in (("/page.html", 200), ("/missing", 404), ("/loc/page.html", 200)):
            code, headers, _ = fetch(port, path)
            assert code == status
            assert values(headers, "x-frame-options") == ["DENY"]
            assert one(headers, "x-path") == path
            assert "x-broken" not in dict(headers)
            assert "server" not in dict(headers)
            assert "accept-ranges" not in dict(headers)
            # The host's rule works after the location's, so it wins.
            assert values(headers, "x-who") == ["host"]
            expected = ["location", "first", "second"] if path.startswith("/loc") else ["first", "second"]
            assert values(headers, "x-multi") == expected
        # The built-in page still is the built-in page.
        _, headers, body = fetch(port, "/missing")
        assert b"404" in body and one(headers, "content-type") == "text/html"


# ---------------------------------------------------------------------------------------------
# CORS, as a browser would meet it

ALLOWED = "https://app.example"

CORS_CONFIGS = {
    "listed": f'origins "{ALLOWED}"\n methods GET POST\n headers X-Token Content-Type\n'
              ' credentials\n max_age 600\n expose_headers X-Total',
    "any": 'origins "*"\n methods GET',
    "any-credentials": 'origins "*"\n credentials\n methods GET',
    "empty-list": "methods GET",
    "bare": None,
}

ORIGINS = {"allowed": ALLOWED, "other-case": "https://APP.example",
           "not-allowed": "https://evil.example", "absent": None}

REQUESTS = ["preflight", "options-without-method", "get"]


def expected_cors(config, origin):
    """The access-control headers a response carries, and whether Vary must name Origin."""
    if config in ("empty-list", "bare"):
        return {}, False
    if config.startswith("any"):
        return {"access-control-allow-origin": "*", "access-control-allow-methods": "GET"}, False
    if origin != ALLOWED:
        return {}, True
    return {"access-control-allow-origin": ALLOWED, "access-control-allow-credentials": "true",
            "access-control-allow-methods": "GET, POST",
            "access-control-allow-headers": "X-Token, Content-Type",
            "access-control-max-age": "600", "access-control-expose-headers": "X-Total"}, True


@pytest.fixture(scope="module")
def cors_server(tmp_path_factory, site):
    tmp = tmp_path_factory.mktemp("cors")

    def hosts(port):
        blocks = ""
        for name, body in CORS_CONFIGS.items():
            cors = "cors" if body is None else f"cors {{\n {body}\n }}"
            blocks += f"""
{name}.test:{port} {{
    root "{site}"
    compressed false
    {cors}
}}
"""
        return blocks

    with serve(tmp, hosts) as port:
        yield port


@pytest.mark.parametrize("request_kind", REQUESTS)
@pytest.mark.parametrize("origin_kind", list(ORIGINS))
@pytest.mark.parametrize("config", list(CORS_CONFIGS))
def test_cors_matrix(cors_server, config, origin_kind, request_kind):
    origin = ORIGINS[origin_kind]
    args = []
    if origin is not None:
        args += ["-H", f"Origin: {origin}"]
    if request_kind != "get":
        args += ["-X", "OPTIONS"]
    if request_kind == "preflight":
        args += ["-H", "Access-Control-Request-Method: POST",
                 "-H", "Access-Control-Request-Headers: x-token"]
    status, headers, body = fetch(cors_server, "/page.html", *args, host=f"{config}.test")
    grants, varies = expected_cors(config, origin)
    preflight = request_kind == "preflight" and origin is not None
    if preflight:
        assert status == 204 and body == b""
        assert "allow" not in dict(headers)  # answered before the file stages
    else:
        assert status == (200 if request_kind == "get" else 204)
        assert "allow" in dict(headers) or request_kind == "get"
    got = {n: v for n, v in headers if n.startswith("access-control-")}
    assert got == grants
    vary = values(headers, "vary")
    if preflight:
        assert vary == (["Origin"] if varies else [])
    elif request_kind == "get":
        # The file's own Vary, with Origin merged into the one value.
        assert len(vary) == 1
        tokens = [t.strip() for t in vary[0].split(",")]
        assert ("Origin" in tokens) == varies
        assert "Range" in tokens


def test_cors_host_block_beats_location_and_doctor_warns(tmp_path, site):
    hosts = lambda port: f"""
localhost:{port} {{
    root "{site}"
    compressed false
    cors {{
        origins "https://host.example"
    }}
    location /loc {{
        cors {{
            origins "*"
            credentials
        }}
    }}
}}
"""
    with serve(tmp_path, hosts) as port:
        _, headers, _ = fetch(port, "/loc/page.html", "-H", "Origin: https://host.example")
        assert one(headers, "access-control-allow-origin") == "https://host.example"
        _, headers, _ = fetch(port, "/loc/page.html", "-H", "Origin: https://else.example")
        assert one(headers, "access-control-allow-origin") is None
    conf = next(tmp_path.glob("tarvex-*.conf"))
    doctor = json.loads(subprocess.run([str(SERVER), "doctor", "-j", "-c", str(conf)],
                                       capture_output=True, text=True).stdout)
    practice = [d for d in doctor["diagnostics"] if d["kind"] == "Best practice violation"]
    assert [d["message"] for d in practice] == [
        '`cors.credentials` is enabled while `origins "*"` allows every origin; use explicit '
        'trusted origins when credentials are allowed']
    assert practice[0]["span"]["line"] == conf.read_text().splitlines().index("            credentials") + 1
    plain = json.loads(subprocess.run([str(SERVER), "validate", "-j", "-c", str(conf)],
                                      capture_output=True, text=True).stdout)
    assert plain == {"valid": True, "diagnostics": []}


INTERPOLATED_ORIGINS = [
    # (Origin sent, granted)
    ("https://env.example", True),
    ("https://header.example", True),
    ("{{env.TARVEX_TEST_UNSET_ORIGIN}}", False),
    ("{{request.header.x-unset}}", False),
    ("https://else.example", False),
]


def test_interpolated_origins_that_do_not_resolve_grant_nobody(tmp_path, site):
    hosts = lambda port: f"""
localhost:{port} {{
    root "{site}"
    compressed false
    cors {{
        origins "{{{{env.TARVEX_TEST_SET_ORIGIN}}}}" "{{{{env.TARVEX_TEST_UNSET_ORIGIN}}}}"
        origins "{{{{request.header.x-unset}}}}" "{{{{request.header.x-allowed}}}}"
        credentials
    }}
}}
"""
    env = {"TARVEX_TEST_SET_ORIGIN": "https://env.example"}
    with serve(tmp_path, hosts, env=env) as port:
        for origin, granted in INTERPOLATED_ORIGINS:
            for args in ([], ["-X", "OPTIONS", "-H", "Access-Control-Request-Method: GET"]):
                _, headers, _ = fetch(port, "/hello.html", "-H", f"Origin: {origin}",
                                      "-H", "X-Allowed: https://header.example", *args)
                got = {n: v for n, v in headers if n.startswith("access-control-")}
                # The placeholder text of a variable that is not there names no origin, so the
                # request that sends it is granted nothing; the answer still varies on Origin.
                assert got == ({"access-control-allow-origin": origin,
                                "access-control-allow-credentials": "true"} if granted else {}), \
                    (origin, args)
                assert "Origin" in [t.strip() for v in values(headers, "vary") for t in v.split(",")]


# ---------------------------------------------------------------------------------------------
# Dynamic compression

DECODERS = {
    "gzip": lambda data: subprocess.run(["gzip", "-dc"], input=data, capture_output=True,
                                        check=True).stdout,
    "br": lambda data: subprocess.run(["brotli", "-dc"], input=data, capture_output=True,
                                      check=True).stdout,
    "zstd": lambda data: subprocess.run(["zstd", "-dcq"], input=data, capture_output=True,
                                        check=True).stdout,
    "deflate": lambda data: zlib.decompress(data, -15),
}


@pytest.fixture(scope="module")
def compressing(tmp_path_factory, site):
    tmp = tmp_path_factory.mktemp("compress")
    h2 = free_port()
    hosts = lambda port: f"""
localhost:{port} {{
    root "{site}"
    compressed false
    dynamic_compressed
    location /off {{
        dynamic_compressed false
    }}
}}
precoded.test:{port} {{
    root "{site}"
    dynamic_compressed
}}
127.0.0.1:{h2} {{
    http {{
        protocols h2c
    }}
    root "{site}"
    compressed false
    dynamic_compressed
}}
"""
    with serve(tmp, hosts) as port:
        yield port, h2


@pytest.mark.parametrize("coding", list(DECODERS))
@pytest.mark.parametrize("path", ["/page.html", "/data.json", "/style.css"])
def test_each_coding_decodes_to_the_file(compressing, site, coding, path):
    port, _ = compressing
    status, headers, body = fetch(port, path, "-H", f"Accept-Encoding: {coding}")
    assert status == 200
    assert one(headers, "content-encoding") == coding
    assert one(headers, "content-length") is None
    assert one(headers, "transfer-encoding") == "chunked"
    assert re.fullmatch(r'W/"[0-9a-f]+-dynamic-' + coding + '"', one(headers, "etag"))
    assert values(headers, "vary")[0].endswith(", Accept-Encoding")
    assert DECODERS[coding](body) == (site / path[1:]).read_bytes()
    if coding == "gzip":
        assert body[:10] == bytes.fromhex("1f8b08000000000000ff")


def test_curl_compressed_and_http2_frames(compressing, site):
    port, h2 = compressing
    out = subprocess.run(["curl", "-sS", "--compressed", "--connect-to", "localhost::127.0.0.1:",
                          f"http://localhost:{port}/page.html"], capture_output=True, check=True)
    assert out.stdout == PAGE
    # nghttp reads "deflate" as the zlib format and refuses the raw DEFLATE stream sent here,
    # which browsers and curl accept.
    for accept in ("gzip", "br", "zstd"):
        trace = subprocess.run(["nghttp", "-nv", "-H", f"accept-encoding: {accept}",
                                f"http://127.0.0.1:{h2}/noise.html"], capture_output=True,
                               text=True, check=True).stdout
        assert f"content-encoding: {accept}" in trace
        sizes = [int(n) for n in re.findall(r"recv DATA frame <length=(\d+)", trace)]
        assert sizes and max(sizes) <= 16384, trace
        assert sum(sizes) > 200_000


@pytest.mark.parametrize("case", [
    ("/logo.png", {"Accept-Encoding": "gzip"}, None),
    ("/page.html", {"Accept-Encoding": "gzip", "User-Agent": "Mozilla/4.08 [en] (WinNT; I)"}, None),
    ("/data.json", {"Accept-Encoding": "gzip", "User-Agent": "Mozilla/4.08 [en] (WinNT; I)"}, None),
    ("/page.html", {"Accept-Encoding": "gzip", "User-Agent": "Mozilla/4.76 [en]"}, None),
    ("/data.json", {"Accept-Encoding": "gzip", "User-Agent": "Mozilla/4.76 [en]"}, "gzip"),
    ("/page.html", {"Accept-Encoding": "gzip", "User-Agent": "w3m/0.5.3"}, None),
    ("/style.css", {"Accept-Encoding": "gzip", "User-Agent": "w3m/0.5.3"}, "gzip"),
    ("/page.html", {"Accept-Encoding": "gzip",
                    "User-Agent": "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"}, "gzip"),
    ("/page.html", {"Accept-Encoding": "gzip;q=0"}, None),
    ("/page.html", {"Accept-Encoding": "br;q=0, gzip"}, "gzip"),
    ("/page.html", {"Accept-Encoding": "identity;q=1, gzip;q=0.5"}, None),
    ("/page.html", {"Accept-Encoding": "*"}, "zstd"),
    ("/page.html", {"Accept-Encoding": "gzip, br"}, "br"),
    ("/page.html", {}, None),
    ("/off/page.html", {"Accept-Encoding": "gzip"}, None),
    ("/page.html", {"Accept-Encoding": "gzip", "Range": "bytes=0-99"}, None),
])
def test_which_responses_are_compressed(compressing, site, case):
    port, _ = compressing
    path, request, coding = case
    args = []
    for name, value in request.items():
        args += ["-H", f"{name}: {value}"]
    status, headers, body = fetch(port, path, *args)
    assert one(headers, "content-encoding") == coding
    if coding is None:
        content = (site / path[1:]).read_bytes()
        if "Range" in request:
            assert status == 206 and body == content[:100]
        else:
            assert body == content and one(headers, "content-length") == str(len(content))
            vary = one(headers, "vary") or ""
            assert "Accept-Encoding" not in vary


def test_a_response_that_is_coded_already_is_untouched(compressing, site):
    port, _ = compressing
    _, headers, body = fetch(port, "/page.html", "-H", "Accept-Encoding: gzip", host="precoded.test")
    assert one(headers, "content-encoding") == "gzip"
    # The static files' own tag, not a dynamic one.
    assert "-dynamic-" not in one(headers, "etag")
    assert DECODERS["gzip"](body) == PAGE


# ---------------------------------------------------------------------------------------------
# JSON errors


def test_json_error_documents(tmp_path, site):
    hosts = lambda port: f"""
plain.test:{port} {{
    root "{site}"
    json_errors {{
        trace_id false
    }}
}}
traced.test:{port} {{
    root "{site}"
    header X-Extra carried
    json_errors {{
        type_uri "https://errors.example/{{status}}"
    }}
    location /inner {{
        json_errors false
        json_errors {{
            type_uri "/ignored"
        }}
    }}
}}
simple.test:{port} {{
    root "{site}"
    json_errors {{
        format simple
        trace_id false
    }}
}}
"""
    with serve(tmp_path, hosts) as port:
        status, headers, body = fetch(port, "/missing", host="plain.test")
        assert status == 404
        assert one(headers, "content-type") == "application/problem+json"
        assert one(headers, "content-length") == str(len(body))
        assert body == (b'{"detail":"The requested resource wasn\'t found.","status":404,'
                        b'"title":"Not Found","type":"about:blank"}')

        # A path refused before any host block is looked up has no JSON settings to follow:
        # it gets the built-in page, like the malformed heads the driver rejects.
        status, headers, body = fetch(port, "/..%2fx", host="plain.test")
        assert status == 400
        assert one(headers, "content-type").startswith("text/html")
        assert b"Bad Request" in body

        for path in ("/missing", "/inner/missing"):
            status, headers, body = fetch(port, path, host="traced.test")
            doc = json.loads(body)
            assert list(doc) == ["detail", "status", "title", "trace_id", "type"]
            assert re.fullmatch("[0-9a-f]{32}", doc["trace_id"])
            # The outer layer's settings win over the location's.
            assert doc["type"] == "https://errors.example/404"
            assert one(headers, "x-extra") == "carried"

        status, headers, body = fetch(port, "/page.html", "-X", "DELETE", host="simple.test")
        assert status == 405
        assert one(headers, "content-type") == "application/json"
        assert values(headers, "content-type") == ["application/json"]
        assert one(headers, "allow") == "GET, HEAD, POST, OPTIONS"
        assert body == (b'{"detail":"The request method is not allowed for this resource.",'
                        b'"error":"Method Not Allowed","status":405}')


def test_status_lines_carry_the_reason_phrase_of_their_json_error_body(tmp_path, site):
    hosts = lambda port: f"""
localhost:{port} {{
    root "{site}"
    json_errors {{
        trace_id false
    }}
    status 418 {{
        url "/teapot"
    }}
    status 410 {{
        url "/gone"
    }}
}}
"""
    with serve(tmp_path, hosts) as port:
        for path, code in (("/teapot", 418), ("/gone", 410), ("/missing", 404)):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
                conn.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n"
                             "Connection: close\r\n\r\n".encode())
                reply = b""
                while chunk := conn.recv(65536):
                    reply += chunk
            head, _, body = reply.partition(b"\r\n\r\n")
            title = json.loads(body)["title"]
            assert head.split(b"\r\n")[0].decode() == f"HTTP/1.1 {code} {title}", path


# ---------------------------------------------------------------------------------------------
# Body replacement


def test_replacement_on_files_before_compression(tmp_path, site):
    hosts = lambda port: f"""
localhost:{port} {{
    root "{site}"
    compressed false
    dynamic_compressed
    replace "hello" "HOWDY"
    replace "HOWDY world" "greetings" {{
        once
    }}
    location /loc {{
        replace "alpha" "ALPHA"
    }}
}}
"""
    with serve(tmp_path, hosts) as port:
        status, headers, body = fetch(port, "/hello.html")
        # The second rule works first (nothing to find yet), then every hello goes.
        assert body == b"<p>HOWDY HOWDY world</p>"
        assert one(headers, "content-length") is None
        assert one(headers, "last-modified") is None
        assert one(headers, "etag").startswith('W/"')

        out = subprocess.run(["curl", "-sS", "--compressed", "-D", "-", "--connect-to",
                              "localhost::127.0.0.1:", f"http://localhost:{port}/loc/page.html"],
                             capture_output=True, check=True).stdout
        head, _, body = out.partition(b"\r\n\r\n")
        assert b"content-encoding: zstd" in head
        assert body == PAGE.replace(b"alpha", b"ALPHA").replace(b"hello", b"HOWDY")

        # Not text/html: untouched.
        _, headers, body = fetch(port, "/style.css")
        assert body == (site / "style.css").read_bytes()
        assert one(headers, "last-modified") is not None


# ---------------------------------------------------------------------------------------------
# Validation and documentation

INVALID = "Invalid configuration"
UNKNOWN = "Unknown directive"

VALIDATION_CASES = [
    ("header", INVALID, "Invalid `header` \u2014 requires at least one argument"),
    ("header 5 v", INVALID, "Invalid `header` \u2014 name must be a string"),
    ('header "bad name" v', INVALID,
     "Invalid `header` \u2014 invalid header name 'bad name': invalid HTTP header name"),
    ('header "-"', INVALID, "Invalid `header` \u2014 invalid header name '': invalid HTTP header name"),
    ('header "+"', INVALID, "Invalid `header` \u2014 invalid header name '': invalid HTTP header name"),
    ("header X-A 5", INVALID, "Invalid `header` \u2014 requires a value for add/replace operations"),
    ('header "+X-A"', INVALID, "Invalid `header` \u2014 requires a value for add/replace operations"),
    ('header "-X-A" extra', None, None),
    ("cors {\n origins 5\n}", INVALID,
     "Invalid directive 'block': invalid type for 'origins' subdirective at position 0"),
    ('cors {\n methods GET 5\n}', INVALID,
     "Invalid directive 'block': invalid type for 'methods' subdirective at position 1"),
    ("cors {\n headers true\n}", INVALID,
     "Invalid directive 'block': invalid type for 'headers' subdirective at position 0"),
    ('cors {\n credentials "yes"\n}', INVALID,
     "Invalid directive 'block': argument count or type mismatch in 'credentials' subdirective "
     "(expected one of the valid signatures)"),
    ("cors {\n max_age 1 2\n}", INVALID,
     "Invalid directive 'block': expected 1 argument(s) in 'max_age' subdirective, got 2"),
    ("cors {\n max_age true\n}", INVALID,
     "Invalid directive 'block': invalid type for 'max_age' subdirective at position 0"),
    ("cors {\n expose_headers 1.5\n}", INVALID,
     "Invalid directive 'block': invalid type for 'expose_headers' subdirective at position 0"),
    ("cors {\n colour red\n}", UNKNOWN, "`colour` is unused in the block"),
    ('cors {\n origins "*"\n credentials false\n}', None, None),
    ("cors", None, None),
    ('dynamic_compressed "yes"', INVALID, "Invalid directive: argument type mismatch at position 0"),
    ("dynamic_compressed true false", INVALID,
     "Invalid directive 'dynamic_compressed': expected 1 argument(s), got 2"),
    ("json_errors true false", INVALID,
     "Invalid directive 'json_errors': argument count or type mismatch (expected one of the valid "
     "signatures)"),
    ("json_errors {\n format\n}", INVALID,
     "Invalid directive 'json_errors': expected 1 argument(s) in 'format' subdirective, got 0"),
    ("json_errors {\n format 5\n}", INVALID,
     "Invalid directive 'json_errors': invalid type for 'format' subdirective at position 0"),
    ("json_errors {\n format yaml\n}", None, None),
    ("json_errors {\n type_uri a b\n}", INVALID,
     "Invalid directive 'json_errors': expected 1 argument(s) in 'type_uri' subdirective, got 2"),
    ("json_errors {\n type_uri 5\n}", INVALID,
     "Invalid directive 'json_errors': invalid type for 'type_uri' subdirective at position 0"),
    ('json_errors {\n trace_id "no"\n}', INVALID,
     "Invalid directive 'json_errors': argument count or type mismatch in 'trace_id' subdirective "
     "(expected one of the valid signatures)"),
    ("json_errors {\n colour red\n}", UNKNOWN, "`colour` is unused in the block"),
    ("replace a", INVALID,
     "The `replace` directive must have at least two arguments: the searched string and the "
     "replacement string"),
    ("replace 5 a", INVALID, "The searched string in `replace` must be a string"),
    ("replace a true", INVALID, "The replacement string in `replace` must be a string"),
    ('replace a b {\n once "x"\n}', INVALID, "The `once` option must have a boolean argument"),
    ("replace a b {\n once true true\n}", INVALID,
     "The `once` option must have exactly one boolean argument"),
    ("replace a b {\n colour red\n}", UNKNOWN, "`colour` is unused in the block"),
    ('replace_last_modified "x"', INVALID,
     "The `replace_last_modified` directive must have a boolean argument"),
    ("replace_last_modified true true", INVALID,
     "The `replace_last_modified` directive must have exactly one boolean argument"),
    ("replace_filter_types", INVALID,
     "The `replace_filter_types` directive must have at least one MIME type argument"),
    ("replace_filter_types text/html 5", INVALID,
     "Each MIME type in `replace_filter_types` must be a string"),
]


@pytest.mark.parametrize("directive,kind,message", VALIDATION_CASES)
def test_validator_messages(tmp_path, directive, kind, message):
    conf = tmp_path / "t.conf"
    conf.write_text(f"localhost:8080 {{\n    root /srv\n    location /x {{\n{directive}\n    }}\n}}\n")
    result = subprocess.run([str(SERVER), "validate", "-j", "-c", str(conf)], capture_output=True,
                            text=True)
    doc = json.loads(result.stdout)
    if kind is None:
        assert doc == {"valid": True, "diagnostics": []}
        # Nor a best-practice finding, which only doctor shows.
        doctor = subprocess.run([str(SERVER), "doctor", "-j", "-c", str(conf)],
                                capture_output=True, text=True)
        assert json.loads(doctor.stdout) == {"valid": True, "diagnostics": []}
        return
    assert [(d["kind"], d["message"]) for d in doc["diagnostics"]] == [(kind, message)]
    assert doc["valid"] == (kind != INVALID)
    assert result.returncode == (1 if kind == INVALID else 0)
    diagnostic = doc["diagnostics"][0]
    lines = conf.read_text().splitlines()
    # Located at the entry at fault: the directive, or the sub-directive inside its block.
    assert diagnostic["span"]["line"] in (4, 5)
    assert diagnostic["scope"].endswith("location")
    assert lines[diagnostic["span"]["line"] - 1].strip()


def test_directives_lists_the_modules_docs():
    docs = json.loads(subprocess.run([str(SERVER), "directives"], capture_output=True, text=True,
                                     check=True).stdout)
    names = lambda link: [d["name"] for d in docs.get(link, [])]
    for name in ("header", "cors", "dynamic_compressed", "json_errors", "replace",
                 "replace_last_modified", "replace_filter_types"):
        assert name in names("default")
    assert names("http_cors") == ["origins", "methods", "headers", "credentials", "max_age",
                                  "expose_headers"]
    assert names("http_json_errors") == ["format", "type_uri", "trace_id"]
    assert names("http_replace") == ["once"]
    by_name = {d["name"]: d for d in docs["default"]}
    assert by_name["cors"]["subblock_link"] == "http_cors"
    assert by_name["header"]["usage"] == (
        "header <name> <value> | header +<name> <value> | header -<name>")
    assert by_name["dynamic_compressed"]["applicable_protocols"] == ["http"]


# ---------------------------------------------------------------------------------------------
# Behind reverse_proxy: a Python upstream that sends chosen headers and chosen chunk splits

import http.server
import socket
import threading
import time

UPSTREAM_PAGE = b"<html>" + b"hello world, " * 4000 + b"</html>"

UPSTREAM = {
    # path: (status, headers, body chunks)
    "/rules": (200, [("Content-Type", "text/html"), ("X-Frame-Options", "SAMEORIGIN"),
                     ("Set-Cookie", "a=1"), ("Server", "upstream/1"),
                     ("Access-Control-Allow-Origin", "https://upstream.example"),
                     ("Vary", "Accept-Encoding"), ("vary", "Cookie")], [b"ok"]),
    # A back end with a CORS policy of its own, wider than the server's block.
    "/grants": (200, [("Content-Type", "text/plain"), ("Access-Control-Allow-Origin", "*"),
                      ("Access-Control-Allow-Credentials", "true")], [b"ok"]),
    "/split": (200, [("Content-Type", "text/html; charset=utf-8"), ("ETag", '"x1"'),
                     ("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT")],
               [b"say hel", b"lo to the wor", b"ld and h", b"e", b"llo", b" again h"]),
    "/big": (200, [("Content-Type", "text/html"), ("ETag", '"x1"'), ("Vary", "Origin"),
                   ("Content-Length", str(len(UPSTREAM_PAGE)))], [UPSTREAM_PAGE]),
    "/chunked": (200, [("Content-Type", "application/json")],
                 [UPSTREAM_PAGE[i:i + 7000] for i in range(0, len(UPSTREAM_PAGE), 7000)]),
    "/coded": (200, [("Content-Type", "text/html"), ("Content-Encoding", "gzip")],
               [zlib.compress(b"hello", 9)]),
    "/no-transform": (200, [("Content-Type", "text/html"), ("Cache-Control", "no-transform")],
                      [b"hello " * 100]),
    "/image": (200, [("Content-Type", "image/png")], [b"hello " * 100]),
    "/weak": (200, [("Content-Type", "text/html"), ("ETag", 'W/"x1"')], [b"hello " * 100]),
    "/not-a-tag": (200, [("Content-Type", "text/html"), ("ETag", "x1")], [b"hello " * 100]),
    "/trailers": (200, [("Content-Type", "text/plain"), ("Trailer", "x-checksum")],
                  [b"hello " * 100, b"world"]),
}

# Trailer fields the upstream sends after the last chunk of a chunked body.
UPSTREAM_TRAILERS = {"/trailers": [("x-checksum", "c0ffee")]}


class UpstreamHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        status, headers, chunks = UPSTREAM.get(self.path.split("?")[0],
                                               (404, [("Content-Type", "text/plain")], [b"none"]))
        self.send_response(status)
        framed = any(n.lower() == "content-length" for n, _ in headers)
        for name, value in headers:
            self.send_header(name, value)
        if not framed:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        for chunk in chunks:
            if framed:
                self.wfile.write(chunk)
            else:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.flush()
            # Separate writes reach the proxy as separate reads.
            time.sleep(0.01)
        if not framed:
            trailers = UPSTREAM_TRAILERS.get(self.path.split("?")[0], [])
            self.wfile.write(b"0\r\n" + b"".join(b"%s: %s\r\n" % (n.encode(), v.encode())
                                                  for n, v in trailers) + b"\r\n")
            self.wfile.flush()

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def upstream():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), UpstreamHandler)
    server.daemon_threads = True
    server.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def proxied(tmp_path_factory, upstream):
    tmp = tmp_path_factory.mktemp("proxied")
    dead = free_port()
    hosts = lambda port: f"""
localhost:{port} {{
    header X-Frame-Options DENY
    header +Set-Cookie "b=2"
    header -Server
    cors {{
        origins "https://app.example"
    }}
    dynamic_compressed
    replace "hello" "HOWDY"
    json_errors {{
        trace_id false
    }}
    proxy {{
        upstream "http://127.0.0.1:{upstream}"
    }}
}}
any.test:{port} {{
    cors {{
        origins "*"
    }}
    proxy {{
        upstream "http://127.0.0.1:{upstream}"
    }}
}}
dead.test:{port} {{
    json_errors {{
        trace_id false
    }}
    proxy {{
        upstream "http://127.0.0.1:{dead}"
    }}
}}
"""
    with serve(tmp, hosts) as port:
        yield port


def test_rules_and_cors_on_an_upstream_response(proxied):
    status, headers, body = fetch(proxied, "/rules", "-H", "Origin: https://app.example")
    assert status == 200 and body == b"ok"
    assert values(headers, "x-frame-options") == ["DENY"]
    assert values(headers, "set-cookie") == ["a=1", "b=2"]
    assert "server" not in dict(headers)
    assert values(headers, "access-control-allow-origin") == ["https://app.example"]
    # Two Vary lines end as one, with Origin merged in.
    assert values(headers, "vary") == ["Accept-Encoding, Cookie, Origin"]


@pytest.mark.parametrize("origin", ["https://app.example", "https://evil.example",
                                    "https://app.example.evil.net", "null", None])
@pytest.mark.parametrize("host", ["localhost", "any.test"])
def test_the_block_not_the_back_end_grants_access(proxied, host, origin):
    args = ["-H", f"Origin: {origin}"] if origin else []
    status, headers, body = fetch(proxied, "/grants", *args, host=host)
    assert status == 200 and body == b"ok"
    got = {n: v for n, v in headers if n.startswith("access-control-")}
    # Neither block allows credentials, so the back end's flag never goes out: not beside the
    # one listed origin, and not beside "*". An origin the list lacks is granted nothing.
    if host == "any.test":
        assert got == {"access-control-allow-origin": "*"}
    else:
        assert got == ({"access-control-allow-origin": origin}
                       if origin == "https://app.example" else {})
        assert "Origin" in [t.strip() for v in values(headers, "vary") for t in v.split(",")]


def test_replacement_across_chunk_borders(proxied):
    status, headers, body = fetch(proxied, "/split")
    assert status == 200
    assert body == b"say HOWDY to the world and HOWDY again h"
    assert one(headers, "content-length") is None
    assert one(headers, "last-modified") is None
    assert one(headers, "etag") == 'W/"x1"'
    out = subprocess.run(["curl", "-sS", "--compressed", "-D", "-", "--connect-to",
                          "localhost::127.0.0.1:", f"http://localhost:{proxied}/split"],
                         capture_output=True, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    assert b"content-encoding: zstd" in head
    assert body == b"say HOWDY to the world and HOWDY again h"


@pytest.mark.parametrize("coding", list(DECODERS))
@pytest.mark.parametrize("path", ["/big", "/chunked"])
def test_upstream_bodies_compressed(proxied, coding, path):
    status, headers, body = fetch(proxied, path, "-H", f"Accept-Encoding: {coding}")
    assert status == 200
    assert one(headers, "content-encoding") == coding
    assert one(headers, "content-length") is None
    expected = UPSTREAM_PAGE.replace(b"hello", b"HOWDY") if path == "/big" else UPSTREAM_PAGE
    assert DECODERS[coding](body) == expected
    if path == "/big":
        # Replaced first (a weak tag), then coded: the suffix goes inside the quotes.
        assert one(headers, "etag") == f'W/"x1-dynamic-{coding}"'
        assert values(headers, "vary") == ["Origin, Accept-Encoding"]


@pytest.mark.parametrize("path,etag", [("/weak", 'W/"x1-dynamic-gzip"'), ("/not-a-tag", None)])
def test_entity_tags_of_compressed_upstream_responses(proxied, path, etag):
    _, headers, body = fetch(proxied, path, "-H", "Accept-Encoding: gzip")
    assert one(headers, "content-encoding") == "gzip"
    assert one(headers, "etag") == etag
    assert DECODERS["gzip"](body) == b"HOWDY " * 100


@pytest.mark.parametrize("path", ["/coded", "/no-transform", "/image"])
def test_upstream_responses_left_uncompressed(proxied, path):
    status, headers, body = fetch(proxied, path, "-H", "Accept-Encoding: gzip, br, zstd")
    _, upstream_headers, chunks = UPSTREAM[path]
    assert status == 200
    assert values(headers, "content-encoding") == [v for n, v in upstream_headers
                                                   if n == "Content-Encoding"]
    if path == "/coded":
        # Coded bodies are neither replaced nor coded again.
        assert zlib.decompress(body) == b"hello"
    elif path == "/image":
        assert body == b"hello " * 100  # not text/html: not replaced either
    else:
        assert body == b"HOWDY " * 100


def chunked_exchange(port, path, *headers):
    """One HTTP/1.1 request on a socket: the head's fields, the joined chunks and the trailer
    fields of a chunked answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        sock.sendall((f"GET {path} HTTP/1.1\r\nHost: localhost\r\nTE: trailers\r\n"
                      + "".join(h + "\r\n" for h in headers) +
                      "Connection: close\r\n\r\n").encode())
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    fields = [tuple(p.strip() for p in line.split(":", 1))
              for line in head.decode("latin-1").split("\r\n")[1:]]
    assert ("transfer-encoding", "chunked") in [(n.lower(), v) for n, v in fields]
    body = b""
    while True:
        size_line, _, rest = rest.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        body, rest = body + rest[:size], rest[size + 2:]
    trailer_block = rest.partition(b"\r\n\r\n")[0].decode("latin-1")
    trailers = [tuple(p.strip() for p in line.split(":", 1))
                for line in trailer_block.split("\r\n") if line]
    return fields, body, trailers


@pytest.mark.parametrize("coding", [None, *DECODERS])
def test_trailer_fields_of_an_upstream_survive_compression(proxied, coding):
    accept = [f"Accept-Encoding: {coding}"] if coding else []
    fields, body, trailers = chunked_exchange(proxied, "/trailers", *accept)
    codings = [v for n, v in fields if n.lower() == "content-encoding"]
    assert codings == ([coding] if coding else [])
    assert (DECODERS[coding](body) if coding else body) == b"hello " * 100 + b"world"
    assert trailers == [("x-checksum", "c0ffee")]


def test_json_error_for_an_unreachable_upstream(proxied):
    status, headers, body = fetch(proxied, "/x", host="dead.test")
    assert status == 502
    assert one(headers, "content-type") == "application/problem+json"
    assert body == (b'{"detail":"The server, acting as a gateway, received an invalid response.",'
                    b'"status":502,"title":"Bad Gateway","type":"about:blank"}')


def resident_kib(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"VmRSS:\s+(\d+)", status).group(1))


def test_compressed_answers_to_clients_that_do_not_read_hold_little_each(tmp_path):
    # A large static file coded as it is sent, for 60 clients that stop reading: each coder
    # holds its window and tables sized for streaming, not tables chosen for the file's size
    # (4 MiB more per brotli response once the file passed 1 MiB).
    import socket
    import time

    root = tmp_path / "site"
    root.mkdir()
    words = [b"%06d" % random.Random(i).randrange(10**6) for i in range(5000)]
    pick = random.Random(7)
    (root / "big.txt").write_bytes(b" ".join(pick.choice(words) for _ in range(1_200_000)))
    port = free_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""{{
    tcp {{
        listen 127.0.0.1
    }}
}}
localhost:{port} {{
    root "{root}"
}}
""")
    proc = subprocess.Popen([str(SERVER), "run", "--config", str(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    clients = []
    try:
        wait_for_port(port, proc)
        status, headers, body = fetch(port, "/big.txt", "-H", "Accept-Encoding: br")
        assert status == 200 and one(headers, "content-encoding") == "br"
        assert DECODERS["br"](body) == (root / "big.txt").read_bytes()
        time.sleep(0.5)
        before = peak = resident_kib(proc.pid)
        for _ in range(60):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /big.txt HTTP/1.1\r\nhost: localhost\r\naccept-encoding: br\r\n\r\n")
            clients.append(s)
        for _ in range(12):
            time.sleep(0.25)
            peak = max(peak, resident_kib(proc.pid))
        if "libasan" not in Path(f"/proc/{proc.pid}/maps").read_text():
            # 60 x 5.4 MB were held before; 60 x 2 MB now.
            assert peak - before < 200 * 1024, peak - before
    finally:
        for s in clients:
            s.close()
        stop_process(proc)


@pytest.mark.parametrize("code", [100, 101, 103])
def test_informational_fixed_answers_are_a_server_error_over_every_protocol(tmp_path, code):
    """A fixed answer may be given any status from 100 up, but an informational one cannot end
    an exchange. Over HTTP/1.1 the client waited on past it and took the answer to its next
    request for this one's; HTTP/2 and HTTP/3 clients failed the stream, or the whole
    connection, on a head that ended it. It is answered as a server error instead."""
    from support import free_tcp_udp_port

    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(tmp_path / "k.pem"),
                    "-out", str(tmp_path / "c.pem"), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], check=True, capture_output=True)
    answer = f"""    status {code} {{
        url "/early"
    }}
    status 200 {{
        url "/next"
        body "next"
    }}"""
    plain, h2c, secure = free_port(), free_port(), free_tcp_udp_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""127.0.0.1:{plain} {{
{answer}
}}
127.0.0.1:{h2c} {{
    http {{
        protocols h2c
    }}
{answer}
}}
localhost:{secure} {{
    tls "{tmp_path / 'c.pem'}" "{tmp_path / 'k.pem'}"
{answer}
}}
""")
    proc = subprocess.Popen([str(SERVER), "run", "--config", str(conf)],
                            stdout=open(tmp_path / "server.log", "wb"), stderr=subprocess.STDOUT)
    try:
        for port in (plain, h2c, secure):
            wait_for_port(port, proc)
        with socket.create_connection(("127.0.0.1", plain), timeout=10) as c:
            c.sendall(b"GET /early HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            while True:
                more = c.recv(65536)
                if not more:
                    break
                data += more
        assert data.startswith(b"HTTP/1.1 500 "), data
        assert b"HTTP/1.1 1" not in data, data

        r = subprocess.run(["nghttp", "-v", f"http://127.0.0.1:{h2c}/early"],
                           capture_output=True, text=True, timeout=30)
        assert ":status: 500" in r.stdout and "[ERROR]" not in r.stdout, r.stdout

        r = subprocess.run([str(BUILD / "bin" / "tarvex-h3-probe"), str(secure), "localhost",
                            b":method: GET\n:scheme: https\n:authority: localhost\n:path: /early",
                            b":method: GET\n:scheme: https\n:authority: localhost\n:path: /next"],
                           capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr
        early, after = r.stdout.splitlines()
        # Reset with H3_INTERNAL_ERROR; the connection's other streams go on.
        assert early.split(b" ")[:2] == [b"-", b"258"], r.stdout
        assert after.split(b" ")[0] == b"200", r.stdout
    finally:
        stop_process(proc)
