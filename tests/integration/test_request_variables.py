"""Black-box tests of the request-variable modules: canary, set_var, map, log fields and the
trace-id header. Values are read back through interpolated `header` rules, which run on the
response and so see every variable the request stages wrote."""

import http.client
import json
import os
import random
import signal
import subprocess
import time
from pathlib import Path

import pytest

from canary_ring import Ring
from support import free_ports, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"

TRACE_ID = "4bf92f3577b34da6a3ce929d0e0e4736"
TRACEPARENT = f"00-{TRACE_ID}-00f067aa0ba902b7-01"


class Server:
    """A `tarvex run` on a configuration written into the test's folder."""

    def __init__(self, folder, text, ports):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.config = self.folder / "tarvex.conf"
        self.config.write_text(text)
        self.ports = ports
        self.log = open(self.folder / "server.log", "w")
        self.proc = subprocess.Popen([str(TARVEX), "run", "-c", str(self.config)],
                                     stdout=self.log, stderr=subprocess.STDOUT, cwd=self.folder)
        for port in ports:
            wait_for_port(port, self.proc)

    def reload(self, text, probe):
        """Writes a new configuration, asks for a reload and waits until `probe()` is true."""
        self.config.write_text(text)
        self.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if probe():
                return
            time.sleep(0.05)
        raise AssertionError("the new configuration never answered")

    def stop(self):
        stop_process(self.proc)
        self.log.close()


@pytest.fixture
def serve(tmp_path):
    servers = []

    def start(text, ports, name="server"):
        server = Server(tmp_path / f"{name}{len(servers)}", text, ports)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


class Client:
    """One kept-alive HTTP/1.1 connection."""

    def __init__(self, port):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)

    def get(self, path="/", headers=None):
        self.connection.request("GET", path, headers=headers or {})
        response = self.connection.getresponse()
        body = response.read()
        return response.status, response.headers, body

    def close(self):
        self.connection.close()


def get(port, path="/", headers=None):
    client = Client(port)
    try:
        return client.get(path, headers)
    finally:
        client.close()


# ---- canary ------------------------------------------------------------------------------

VARIANTS = [("a", 1), ("b", 3), ("c", 100), ("d", 1000)]
VARIANT_LINES = "".join(f"        variant {name} {weight}\n" for name, weight in VARIANTS)
SHOW = '    header x-v "{{canary.variant}}|{{canary.key}}|{{canary.weight}}"\n'


def canary_sites(ports):
    """One host per affinity source, in the order ip, cookie, header, hash."""
    ip, cookie, header, hashed = ports
    return (
        f"127.0.0.1:{ip} {{\n"
        "    client_ip_from_header x-forwarded-for {\n        trusted_proxy 127.0.0.1/32\n    }\n"
        f"    canary by-ip {{\n{VARIANT_LINES}    }}\n{SHOW}}}\n"
        f"127.0.0.1:{cookie} {{\n"
        f"    canary by-cookie {{\n{VARIANT_LINES}        affinity cookie cv\n    }}\n{SHOW}}}\n"
        f"127.0.0.1:{header} {{\n"
        f"    canary by-header {{\n{VARIANT_LINES}        affinity header X-User\n    }}\n{SHOW}}}\n"
        # The canary runs before map, so the variable it hashes is the one a map wrote in the
        # request's first pass, which the error pass of its 404 then reads.
        f"127.0.0.1:{hashed} {{\n"
        '    map request.header.x-key k {\n        default "{{request.header.x-key}}"\n    }\n'
        "    handle_error 404 {\n"
        f"        canary by-hash {{\n{VARIANT_LINES}            affinity hash k\n        }}\n"
        f"    {SHOW}    }}\n}}\n")


def shown(headers):
    variant, key, weight = headers["x-v"].split("|")
    return variant, key, weight


def test_canary_agrees_with_the_reference_ring_in_every_process(serve):
    ring = Ring(VARIANTS)
    weights = dict(VARIANTS)
    rng = random.Random(28)
    ips = [f"10.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(1, 255)}"
           for _ in range(1000)]
    keys = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789-_")
                    for _ in range(rng.randrange(1, 40))) for _ in range(1000)]
    expected_ip = [ring.pick(ip) for ip in ips]
    expected_key = [ring.pick(key) for key in keys]
    # Weights above 100 count as 100: c and d share half of the keys evenly.
    share = {v: expected_key.count(v) / len(keys) for v, _ in VARIANTS}
    assert abs(share["c"] - share["d"]) < 0.08 and share["c"] + share["d"] > 0.85

    for process in range(2):
        ports = free_ports(4)
        serve(canary_sites(ports), ports, name=f"process{process}")
        sources = [
            (ports[0], ips, expected_ip, lambda k: {"X-Forwarded-For": k}, 404),
            (ports[1], keys, expected_key, lambda k: {"Cookie": f"other=1; cv={k}"}, 404),
            (ports[2], keys, expected_key, lambda k: {"x-user": k}, 404),
            (ports[3], keys, expected_key, lambda k: {"x-key": k}, 404),
        ]
        for port, inputs, expected, header, status in sources:
            client = Client(port)
            got = []
            for key in inputs:
                code, headers, _ = client.get("/", header(key))
                assert code == status
                variant, echoed, weight = shown(headers)
                assert echoed == key
                assert weight == str(weights[variant])
                got.append(variant)
            client.close()
            mismatches = [k for k, g, e in zip(inputs, got, expected) if g != e]
            assert not mismatches, f"port {port}: {len(mismatches)} keys differ, e.g. {mismatches[:3]}"


def test_canary_falls_back_to_the_client_address(serve):
    ports = free_ports(4)
    serve(canary_sites(ports), ports)
    expected = Ring(VARIANTS).pick("127.0.0.1")
    for port, headers in [(ports[1], {}), (ports[1], {"Cookie": "cv="}), (ports[2], {}),
                          (ports[2], {"x-user": ""})]:
        _, got, _ = get(port, "/", headers)
        assert shown(got)[:2] == (expected, "127.0.0.1")
    # A hash variable that is not a custom variable (a built-in name) is no key either.
    text = (f"127.0.0.1:{ports[0]} {{\n    canary c {{\n{VARIANT_LINES}"
            "        affinity hash request.uri.path\n    }\n" + SHOW + "}\n")
    port = free_ports(1)[0]
    serve(text.replace(str(ports[0]), str(port)), [port])
    assert shown(get(port, "/some/path")[1])[:2] == (expected, "127.0.0.1")


COOKIE_SITE = """127.0.0.1:{port} {{
    canary c {{
        variant a 1
        variant b 1
        affinity cookie cv
        set_cookie
{cookie}    }}
    header x-v "{{{{canary.variant}}}}|{{{{canary.key}}}}"
    status 200 {{
        body "ok"
    }}
}}
"""


def cookie_site(port, cookie=""):
    return COOKIE_SITE.format(port=port, cookie=cookie)


def test_affinity_cookie_is_set_once_and_then_kept(serve):
    port = free_ports(1)[0]
    serve(cookie_site(port), [port])
    ring = Ring([("a", 1), ("b", 1)])
    for _ in range(20):
        status, headers, _ = get(port)
        assert status == 200
        cookies = headers.get_all("set-cookie")
        assert len(cookies) == 1
        name_value, *attributes = cookies[0].split("; ")
        name, value = name_value.split("=")
        assert name == "cv"
        assert len(value) == 32 and all(c in "0123456789abcdef" for c in value)
        assert attributes == ["Path=/", "Max-Age=604800", "HttpOnly", "SameSite=Lax"]
        variant, key = headers["x-v"].split("|")
        assert key == value and variant == ring.pick(value)

        status, again, _ = get(port, headers={"Cookie": f"cv={value}"})
        assert again.get_all("set-cookie") is None
        assert again["x-v"] == f"{variant}|{value}"

    # An empty cookie is no key and makes none: the client address decides.
    _, empty, _ = get(port, headers={"Cookie": "cv="})
    assert empty.get_all("set-cookie") is None
    assert empty["x-v"] == f"{ring.pick('127.0.0.1')}|127.0.0.1"


@pytest.mark.parametrize("cookie,attributes", [
    ("        cookie {\n            path /app\n            ttl 90.5\n            domain example.com\n"
     "            secure\n            httponly false\n            samesite STRICT\n        }\n",
     ["Path=/app", "Max-Age=90", "Domain=example.com", "Secure", "SameSite=Strict"]),
    ("        cookie x {\n            path /a\n        }\n        cookie y {\n            path /b\n"
     "            ttl \"1h\"\n            samesite none\n        }\n",
     ["Path=/b", "Max-Age=3600", "HttpOnly", "SameSite=None"]),
])
def test_affinity_cookie_attributes(serve, cookie, attributes):
    port = free_ports(1)[0]
    serve(cookie_site(port, cookie), [port])
    _, headers, _ = get(port)
    assert headers["set-cookie"].split("; ")[1:] == attributes


# Configuration text must not be able to add cookie attributes of its own: a name, path or
# domain holding ";" or "," makes no cookie at all (as a control byte does).
@pytest.mark.parametrize("cookie", [
    '        cookie {\n            path "/a; Domain=evil.example"\n        }\n',
    '        cookie {\n            domain "example.com, x"\n        }\n',
    '        cookie {\n            path "/a\\r"\n        }\n',
])
def test_affinity_cookie_with_smuggled_attributes_is_not_set(serve, cookie):
    port = free_ports(1)[0]
    serve(cookie_site(port, cookie), [port])
    status, headers, _ = get(port)
    assert status == 200
    assert headers.get_all("set-cookie") is None
    assert len(headers["x-v"].split("|")[1]) == 32


def test_affinity_cookie_name_with_a_separator_is_not_set(serve):
    port = free_ports(1)[0]
    serve(cookie_site(port).replace("affinity cookie cv", 'affinity cookie "cv;x"'), [port])
    status, headers, _ = get(port)
    assert status == 200 and headers.get_all("set-cookie") is None


def test_affinity_cookie_rides_on_the_built_in_404(serve):
    port = free_ports(1)[0]
    serve(cookie_site(port).replace('    status 200 {\n        body "ok"\n    }\n', ""), [port])
    status, headers, _ = get(port, "/missing")
    assert status == 404
    assert headers["set-cookie"].startswith("cv=")


def test_a_reload_that_changes_weights_takes_effect_at_once(serve):
    port = free_ports(1)[0]

    def site(weights):
        lines = "".join(f"        variant {n} {w}\n" for n, w in weights)
        return f"127.0.0.1:{port} {{\n    canary c {{\n{lines}    }}\n{SHOW}}}\n"

    server = serve(site([("a", 1), ("b", 1)]), [port])
    assert shown(get(port)[1])[0] == Ring([("a", 1), ("b", 1)]).pick("127.0.0.1")
    for weights in ([("only", 5)], [("x", 1), ("y", 100)], [("y", 100), ("x", 1)]):
        expected = Ring(weights).pick("127.0.0.1")
        server.reload(site(weights), lambda: shown(get(port)[1])[0] == expected)
        for _ in range(20):
            assert shown(get(port)[1])[0] == expected


def test_outer_canary_decides(serve):
    port = free_ports(1)[0]
    text = (f"127.0.0.1:{port} {{\n    canary outer {{\n        variant host 1\n    }}\n"
            "    location /inner {\n        canary inner {\n            variant location 1\n"
            f"        }}\n    }}\n{SHOW}}}\n")
    serve(text, [port])
    assert shown(get(port, "/inner/x")[1])[0] == "host"


# ---- the order of the stages ---------------------------------------------------------------

def test_each_stage_sees_what_the_earlier_ones_wrote(serve):
    port = free_ports(1)[0]
    text = f"""127.0.0.1:{port} {{
    client_ip_from_header x-forwarded-for {{
        trusted_proxy 127.0.0.1/32
    }}
    canary c {{
        variant blue 1
        variant green 1
    }}
    set_var canary.variant "^blue$" is_blue
    set_var request.uri.path "^/api/" api {{
        value yes
    }}
    map is_blue colour {{
        exact "1" "was blue"
        default "not blue"
    }}
    map "{{{{api}}}}:{{{{colour}}}}" summary {{
        regex "^yes:(.*)$" "api $1"
        default other
    }}
    header x-trail "{{{{canary.key}}}}|{{{{canary.variant}}}}|{{{{is_blue}}}}|{{{{colour}}}}|{{{{summary}}}}"
    status 200 {{
        body "ok"
    }}
}}
"""
    serve(text, [port])
    ring = Ring([("blue", 1), ("green", 1)])
    seen = set()
    for i in range(40):
        ip = f"192.0.2.{i + 1}"
        _, headers, _ = get(port, "/api/x", {"X-Forwarded-For": ip})
        variant = ring.pick(ip)
        seen.add(variant)
        blue = variant == "blue"
        colour = "was blue" if blue else "not blue"
        assert headers["x-trail"] == "|".join(
            # The second map reads the first one's destination, and so sees it unset.
            [ip, variant, "1" if blue else "{{is_blue}}", colour, "api {{colour}}"])
    assert seen == {"blue", "green"}
    _, headers, _ = get(port, "/home", {"X-Forwarded-For": "192.0.2.1"})
    assert headers["x-trail"].endswith("|other")


# ---- map and set_var ---------------------------------------------------------------------

def test_map_and_set_var_rules(serve):
    port = free_ports(1)[0]
    text = f"""127.0.0.1:{port} {{
    map request.uri.path kind {{
        regex "^/user/(\\\\d+)/(\\\\w+)(/x)?$" "id=$1 name=$2 missing=$3 all=$0 ${{1}} $"
        exact /img/* wildcard-short
        exact /img/*.png wildcard-long
        exact /img/a.png exact
        exact "/a.b*" dot
        regex "^/IMG/" "regex-ci" {{
            case_insensitive
        }}
        default none
    }}
    map request.header.x-value star {{
        exact * any
    }}
    set_var request.uri.path "^/API/" api {{
        case_insensitive
        value on
    }}
    set_var request.header.x-absent "^$" absent
    set_var request.uri.path "^/user/" not_user {{
        negate
    }}
    set_var request.uri.path "." order {{
        value first
    }}
    set_var request.uri.path "." order {{
        value second
    }}
    location /inner {{
        map request.uri.path kind {{
            default inner
        }}
        set_var request.uri.path "." order {{
            value inner
        }}
    }}
    header x-v "{{{{kind}}}}|{{{{star}}}}|{{{{api}}}}|{{{{absent}}}}|{{{{not_user}}}}|{{{{order}}}}"
    status 200 {{
        body "ok"
    }}
}}
"""
    serve(text, [port])
    cases = [
        ("/user/42/bob", {}, "id=42 name=bob missing=$3 all=/user/42/bob ${1} $|any|{{api}}|1|"
                             "{{not_user}}|second"),
        ("/img/a.png", {}, "exact|any|{{api}}|1|1|second"),
        ("/img/b.png", {}, "wildcard-long|any|{{api}}|1|1|second"),
        ("/img/b.gif", {}, "wildcard-short|any|{{api}}|1|1|second"),
        ("/axb", {}, "none|any|{{api}}|1|1|second"),
        ("/a.bc", {}, "dot|any|{{api}}|1|1|second"),
        ("/IMG/x", {}, "regex-ci|any|{{api}}|1|1|second"),
        ("/api/x", {"x-value": ""}, "none|any|on|1|1|second"),
        ("/inner/x", {"x-value": "v"}, "none|any|{{api}}|1|1|second"),
    ]
    for path, headers, expected in cases:
        _, got, _ = get(port, path, headers)
        assert got["x-v"] == expected, path


# ---- trace-id header ---------------------------------------------------------------------

def trace_site(port, root, body):
    return f"""{{
    http {{
        trace {{
            trust_request true
        }}
    }}
}}
127.0.0.1:{port} {{
    root "{root}"
{body}
}}
"""


class TraceUpstream:
    """A backend whose every answer carries its own x-tarvex-trace-id."""

    def __init__(self):
        import http.server
        import threading

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("x-tarvex-trace-id", "upstream")
                self.send_header("content-length", "2")
                self.end_headers()
                self.wfile.write(b"up")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_trace_id_header_on_every_kind_of_answer(serve, tmp_path):
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "file.txt").write_text("file")
    port = free_ports(1)[0]
    upstream = TraceUpstream()
    body = f"""    trace_id_header
    location /up {{
        proxy "http://127.0.0.1:{upstream.port}"
    }}
    location /status {{
        status 503
    }}
    location /off {{
        trace_id_header false
        proxy "http://127.0.0.1:{upstream.port}"
    }}
    location /named {{
        trace_id_header {{
            header_name X-Request-Trace
        }}
        proxy "http://127.0.0.1:{upstream.port}"
    }}
    location /bad-name {{
        trace_id_header {{
            header_name "x trace"
        }}
    }}
    location /reflect {{
        trace_id_header {{
            reflect_request
        }}
        proxy "http://127.0.0.1:{upstream.port}"
    }}"""
    try:
        serve(trace_site(port, tmp_path / "site", body), [port])
        parent = {"traceparent": TRACEPARENT}
        # Full responses, status answers and the built-in 404 get it; an upstream's own
        # value is replaced.
        for path, status in [("/file.txt", 200), ("/missing", 404), ("/status", 503),
                             ("/up/x", 200)]:
            code, headers, _ = get(port, path, parent)
            assert code == status
            assert headers.get_all("x-tarvex-trace-id") == [TRACE_ID], path
        # Without a traceparent the request's own id is written, the one its error page shows.
        _, headers, body = get(port, "/missing")
        assert len(headers["x-tarvex-trace-id"]) == 32
        assert headers["x-tarvex-trace-id"].encode() in body

        assert get(port, "/off/x", parent)[1].get("x-tarvex-trace-id") == "upstream"
        named = get(port, "/named/x", parent)[1]
        assert named["x-request-trace"] == TRACE_ID
        assert named["x-tarvex-trace-id"] == "upstream"
        assert get(port, "/bad-name/x", parent)[1]["x-tarvex-trace-id"] == TRACE_ID
        for ask, written in [(None, False), ("1", True), ("true", False), ("01", False)]:
            headers = dict(parent)
            if ask is not None:
                headers["x-tarvex-trace-reflect"] = ask
            got = get(port, "/reflect/x", headers)[1]["x-tarvex-trace-id"]
            assert got == (TRACE_ID if written else "upstream"), ask
    finally:
        upstream.close()


# ---- validation and documentation --------------------------------------------------------

def validate(tmp_path, body):
    conf = tmp_path / "v.conf"
    conf.write_text(f"localhost {{\n{body}\n}}\n")
    result = subprocess.run([str(TARVEX), "validate", "--json", "-c", str(conf)],
                            capture_output=True, text=True, timeout=30)
    return json.loads(result.stdout)["diagnostics"]


def invalid(diagnostics):
    return [d["message"] for d in diagnostics if d["kind"] == "Invalid configuration"]


CANARY = "canary c {\n variant a 1\n"
COOKIE = CANARY + " affinity cookie cv\n set_cookie\n cookie {\n"
VALIDATION_CASES = [
    # canary
    ("canary {\n variant a 1\n}", "Invalid `canary` — must have exactly one argument (the canary "
                                  "name), got 0"),
    ("canary a b {\n variant a 1\n}", "Invalid `canary` — must have exactly one argument (the "
                                      "canary name), got 2"),
    ("canary 5 {\n variant a 1\n}", "Invalid `canary` — the canary name must be a string"),
    ('canary "x{{y}}" {\n variant a 1\n}', None),
    ("canary c", "Invalid `canary` — a nested block with `variant` entries is required"),
    ("canary c {\n}", "Invalid `canary` — at least one `variant` entry is required"),
    ("canary c {\n variant a 1\n bogus 1\n}",
     "Invalid `canary` — unknown sub-directive `bogus` inside canary block (recognized: "
     "affinity, variant, set_cookie, cookie)"),
    ("canary c {\n variant a\n}", "Invalid `variant` — must have exactly two arguments (name "
                                  "and weight), got 1"),
    ("canary c {\n variant 5 1\n}", "Invalid `variant` — the variant name must be a string"),
    ("canary c {\n variant a 1.5\n}", "Invalid `variant` — the weight must be a positive whole "
                                      "number"),
    ('canary c {\n variant a "2"\n}', "Invalid `variant` — the weight must be a positive whole "
                                      "number"),
    ("canary c {\n variant a 0\n}", "Invalid `variant` — the weight must be at least 1"),
    ("canary c {\n variant a -3\n}", "Invalid `variant` — the weight must be at least 1"),
    ("canary c {\n variant blue 1\n variant blue 2\n}",
     "Invalid `variant` — duplicate variant name `blue` inside canary block"),
    ("canary c {\n variant blue 4294967297\n}\ncanary d {\n variant blue 1000\n}", None),
    (CANARY + " affinity\n}", "Invalid `affinity` — must have a keyword argument (recognized: "
                              "ip, cookie, header, hash)"),
    (CANARY + " affinity 7\n}", "Invalid `affinity` — must have a keyword argument "
                                "(recognized: ip, cookie, header, hash)"),
    (CANARY + " affinity ip x\n}", "Invalid `affinity` — `ip` takes no additional arguments"),
    (CANARY + " affinity cookie\n}", "Invalid `affinity` — `cookie` requires exactly one name "
                                     "argument, got 0"),
    (CANARY + " affinity header a b\n}", "Invalid `affinity` — `header` requires exactly one "
                                         "name argument, got 2"),
    (CANARY + " affinity hash 3\n}", "Invalid `affinity` — the `hash` name must be a string"),
    (CANARY + " affinity IP\n}", "Invalid `affinity` — unknown keyword `IP` (recognized: ip, "
                                 "cookie, header, hash)"),
    (CANARY + " affinity cookie cv\n set_cookie a b\n}",
     "Invalid `set_cookie` — takes at most one boolean argument, got 2"),
    (CANARY + " affinity cookie cv\n set_cookie no\n}", None),
    (CANARY + " affinity ip\n set_cookie false\n}",
     "Invalid `canary` — `set_cookie` requires `affinity cookie <name>` in the same block"),
    (CANARY + " set_cookie\n}",
     "Invalid `canary` — `set_cookie` requires `affinity cookie <name>` in the same block"),
    (COOKIE + "  samesite Strict\n  secure yes\n }\n}", None),
    (COOKIE + "  samesite strictly\n }\n}", "Invalid `samesite` — must be one of strict, lax, "
                                             "or none"),
    (COOKIE + "  ttl soon\n }\n}", "Invalid `ttl` — the value must be a duration"),
    (COOKIE + "  ttl -1.5\n }\n}", "Invalid `ttl` — the value must be a duration"),
    (COOKIE + "  ttl 1 2\n }\n}", "Invalid `ttl` — requires exactly one duration argument, got 2"),
    (COOKIE + "  path\n }\n}", "Invalid `path` — requires exactly one argument, got 0"),
    (COOKIE + "  domain 5\n }\n}", "Invalid `domain` — the value must be a string"),
    (COOKIE + "  httponly a b\n }\n}", "Invalid `httponly` — takes at most one boolean "
                                       "argument, got 2"),
    (COOKIE + "  flavour x\n }\n}", "Invalid `cookie` — unknown sub-directive `flavour` inside "
                                    "cookie block (recognized: ttl, path, domain, secure, "
                                    "httponly, samesite)"),
    # map
    ("map a b c {\n}", "Invalid `map` — must have exactly two arguments (source variable and "
                       "destination variable), got 3"),
    ("map a {\n}", "Invalid `map` — must have exactly two arguments (source variable and "
                   "destination variable), got 1"),
    ("map 5 b {\n}", "Invalid `map` — the source must be a plain string or interpolated string"),
    ('map "{{a}}" "{{b}}" {\n}', None),
    ("map a true {\n}", "Invalid `map` — the destination variable name must be a string"),
    ("map a b", "Invalid `map` — a nested block with mapping entries is required"),
    ("map a b {\n exact x y\n other z\n}", "Invalid `map` — unknown sub-directive `other` "
                                           "inside map block (recognized: default, exact, regex)"),
    ("map a b {\n default\n}", "Invalid `default` inside map block — must have exactly one "
                               "argument (the default value), got 0"),
    ("map a b {\n default 5\n}", "Invalid `default` inside map block — the value must be a "
                                 "string"),
    ("map a b {\n default x\n default y\n}", None),
    ("map a b {\n exact x\n}", "Invalid `exact` inside map block — must have exactly two "
                               "arguments (pattern and result), got 1"),
    ("map a b {\n exact 1 y\n}", "Invalid `exact` inside map block — the pattern must be a "
                                 "string"),
    ("map a b {\n exact x false\n}", "Invalid `exact` inside map block — the result must be a "
                                     "string"),
    ('map a b {\n exact "(*" y\n}', None),
    ("map a b {\n regex x y z\n}", "Invalid `regex` inside map block — must have exactly two "
                                   "arguments (pattern and result), got 3"),
    ("map a b {\n regex 1.5 y\n}", "Invalid `regex` inside map block — the pattern must be a "
                                   "string"),
    ("map a b {\n regex x 2\n}", "Invalid `regex` inside map block — the result must be a "
                                 "string"),
    ('map a b {\n regex "(" y\n}', "Invalid `regex` inside map block — failed to compile "
                                   "regular expression: missing ): ("),
    ('map a b {\n regex "{{x}}(" y\n}', None),
    ("map a b {\n regex x y {\n  case_insensitive\n }\n regex z y {\n  case_insensitive false\n"
     " }\n}", None),
    ("map a b {\n regex x y {\n  case_insensitive yes\n }\n}",
     "Invalid `case_insensitive` inside regex block — must be a boolean"),
    ("map a b {\n regex x y {\n  case_insensitive true false\n }\n}",
     "Invalid `case_insensitive` inside regex block — must have zero or one argument"),
    ("map a b {\n regex x y {\n  multiline\n }\n}",
     "Invalid `regex` inside map block — unknown option `multiline` (recognized options: "
     "case_insensitive)"),
    # set_var and log_field
    ("set_var a b", "Invalid `set_var` — must have exactly three arguments (source, regex, "
                    "variable), got 2"),
    ("set_var 1 b c", "Invalid `set_var` — the source argument must be a string"),
    ("set_var a true c", "Invalid `set_var` — the regex argument must be a string"),
    ("set_var a b 2.5", "Invalid `set_var` — the variable argument must be a string"),
    ('set_var a "(" c', "Invalid `set_var` — failed to compile regular expression: missing ): ("),
    ('set_var "{{a}}" "{{b}}(" "{{c}}" {\n value "{{d}}"\n}\nlog_field "{{e}}" "{{f}}"', None),
    ("set_var a b c {\n valeu x\n}", "Invalid `set_var` — unknown sub-directive `valeu` inside "
                                     "set_var block (recognized: value, case_insensitive, "
                                     "negate)"),
    ("set_var a b c {\n value 5\n}", "Invalid `value` inside set_var block — the value must be "
                                     "a string"),
    ("set_var a b c {\n value x y\n}", "Invalid `value` inside set_var block — must have "
                                       "exactly one argument, got 2"),
    ('set_var a b c {\n negate "yes"\n}', "Invalid `negate` inside set_var block — must be a "
                                          "boolean"),
    ("set_var a b c {\n negate true false\n}", "Invalid `negate` inside set_var block — must "
                                               "have zero or one argument"),
    ("set_var a b c {\n case_insensitive 1\n}", "Invalid `case_insensitive` inside set_var "
                                                "block — must be a boolean"),
    ("log_field a", "Invalid `log_field` — must have exactly two arguments (field name and "
                    "source), got 1"),
    ("log_field 5 b", "Invalid `log_field` — the field name must be a string"),
    ("log_field a true", "Invalid `log_field` — the source must be a string or interpolated "
                         "string"),
    ("set_var a b\nlog_field 5 b", "Invalid `set_var` — must have exactly three arguments "
                                   "(source, regex, variable), got 2"),
    # trace_id_header
    ("trace_id_header true\ntrace_id_header false\ntrace_id_header", None),
    ("trace_id_header true false", "Invalid directive 'trace_id_header': argument count or type "
                                   "mismatch (expected one of the valid signatures)"),
    ('trace_id_header "on"', "Invalid directive 'trace_id_header': argument count or type "
                             "mismatch (expected one of the valid signatures)"),
    ("trace_id_header {\n reflect_request\n}", None),
    ('trace_id_header {\n reflect_request "yes"\n}',
     "Invalid directive 'trace_id_header': argument count or type mismatch in 'reflect_request' "
     "subdirective (expected one of the valid signatures)"),
    ("trace_id_header {\n header_name a b\n}", "Invalid directive 'trace_id_header': expected 1 "
                                               "argument(s) in 'header_name' subdirective, got 2"),
    ("trace_id_header {\n header_name 5\n}", "Invalid directive 'trace_id_header': invalid type "
                                             "for 'header_name' subdirective at position 0"),
    ('trace_id_header {\n header_name "{{x}}"\n}', "Invalid directive 'trace_id_header': invalid "
                                                    "type for 'header_name' subdirective at "
                                                    "position 0"),
]


@pytest.mark.parametrize("body,message", VALIDATION_CASES)
def test_validator_messages(tmp_path, body, message):
    diagnostics = validate(tmp_path, body)
    assert invalid(diagnostics) == ([message] if message else [])
    # The directives are claimed: none of them is reported as unused.
    assert not [d for d in diagnostics if d["kind"] == "Unknown directive"]


def test_validator_locations_and_unknown_trace_id_subdirectives(tmp_path):
    diagnostics = validate(tmp_path, 'map a b {\n regex "(" y\n}')
    assert diagnostics[0]["span"]["line"] == 3 and diagnostics[0]["span"]["column"] == 8
    diagnostics = validate(tmp_path, "canary c {\n variant a 1\n variant a 2\n}")
    assert diagnostics[0]["span"]["line"] == 4
    diagnostics = validate(tmp_path, "trace_id_header {\n colour red\n colour blue\n}")
    assert [(d["kind"], d["message"], d["span"]["line"]) for d in diagnostics] == [
        ("Unknown directive", "`colour` is unused in the block", 3),
        ("Unknown directive", "`colour` is unused in the block", 4),
    ]


def test_the_global_block_checks_trace_id_header(tmp_path):
    conf = tmp_path / "g.conf"
    conf.write_text("{\n    trace_id_header 5\n}\nlocalhost {\n}\n")
    result = subprocess.run([str(TARVEX), "validate", "--json", "-c", str(conf)],
                            capture_output=True, text=True, timeout=30)
    assert invalid(json.loads(result.stdout)["diagnostics"]) == [
        "Invalid directive 'trace_id_header': argument count or type mismatch (expected one of "
        "the valid signatures)"]


def test_directives_lists_the_documentation():
    result = subprocess.run([str(TARVEX), "directives"], capture_output=True, text=True,
                            timeout=30)
    docs = json.loads(result.stdout)
    names = lambda group: [d["name"] for d in docs.get(group, [])]
    top = names("default")
    for name in ["canary", "map", "set_var", "log_field", "trace_id_header"]:
        assert name in top
    assert names("http_canary") == ["affinity", "variant", "cookie"]
    assert names("http_canary_cookie") == ["ttl", "path", "domain", "secure", "httponly",
                                           "samesite"]
    assert names("http_map") == ["default"]
    assert names("http_set_var") == ["value", "case_insensitive", "negate"]
    assert names("http_trace_id_header") == ["reflect_request", "header_name"]
    canary = next(d for d in docs["default"] if d["name"] == "canary")
    assert canary == {
        "name": "canary", "usage": "canary <name> { ... }",
        "description": "This directive assigns each request to a named variant through a "
                       "consistent hash ring and exposes it as a variable, for canary rollouts "
                       "and A/B testing.",
        "applicable_protocols": ["http"], "global_only": False, "subblock_link": "http_canary"}
