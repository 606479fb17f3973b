"""`validate` and `doctor` on reverse proxy configurations: each case is a `proxy` setup inside
one host block, with the diagnostics `doctor --json` reports for it."""

import json
import os
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
SERVER = BUILD / "bin" / "tarvex"

INVALID, UNKNOWN, ADVICE = "Invalid configuration", "Unknown directive", "Best practice violation"
ALGORITHM = ("Unsupported load balancing algorithm: roundrobin (expected one of random, round_robin, "
             "least_conn, two_random, p2c_ewma)")
NO_SCHEME = ("Invalid upstream URL '{}': no scheme; write it as http://HOST[:PORT][/PATH] or "
             "https://HOST[:PORT][/PATH] (for a Unix socket, http://NAME with `unix` and the "
             "socket's path in the upstream's block)")

CASES = [
    # (host block body, [(kind, message)] in report order; an INVALID ends the list)
    ('proxy "http://127.0.0.1:1"', []),
    ("proxy {\n upstream \"http://a\"\n}", []),
    ('proxy "http://a" "http://b"',
     [(INVALID, "The `proxy` directive may have at most one shorthand upstream argument")]),
    ("proxy 5", [(INVALID, "Invalid proxy upstream URL — expected a string")]),
    ('proxy "http://{{request.header.x}}"',
     [(ADVICE, "Proxy upstream URLs interpolate user-controlled request headers; derive upstream "
               "targets from static configuration or trusted server-controlled variables to avoid SSRF")]),
    ('proxy "http://{{env.HOST}}"', []),
    ("proxy {\n upstream \"http://a\"\n keepalive \"on\"\n}",
     [(INVALID, "Invalid directive 'block': argument count or type mismatch in 'keepalive' subdirective "
                "(expected one of the valid signatures)")]),
    ("proxy {\n upstream \"http://a\"\n keepalive false\n http2\n}", []),
    ("proxy {\n upstream \"http://a\"\n circuit_breaker {\n  window 30\n }\n}",
     [(INVALID, "Invalid `window` — expected a duration string")]),
    ("proxy {\n upstream \"http://a\"\n circuit_breaker {\n  window \"30s\"\n  record_5xx 1\n }\n}",
     [(INVALID, "Invalid directive 'cb_block': argument count or type mismatch in 'record_5xx' "
                "subdirective (expected one of the valid signatures)")]),
    ("proxy {\n upstream \"http://a\"\n circuit_breaker {\n  max_fails 0\n }\n}",
     [(INVALID, "Invalid `max_fails` — must be >= 1")]),
    ("proxy {\n upstream \"http://a\"\n retry_budget {\n  max_retry_rate 10\n  refill_rate 0\n }\n}", []),
    ("proxy {\n upstream \"http://a\"\n retry_budget {\n  max_retry_rate 1.5\n }\n}",
     [(INVALID, "Invalid `retry_budget.max_retry_rate` — must be between 0.0 and 1.0 (or 0-100 as percentage)")]),
    ("proxy {\n upstream \"http://a\"\n retry_budget {\n  max_retry_rate\n }\n}",
     [(INVALID, "Invalid `retry_budget.max_retry_rate` — expected a number")]),
    ("proxy {\n upstream \"http://a\"\n retry_budget {\n  refill_rate -1\n }\n}",
     [(INVALID, "Invalid `retry_budget.refill_rate` — must be non-negative")]),
    ("proxy {\n upstream \"http://a\"\n request_header \"-X-Debug\"\n}", []),
    ("proxy {\n upstream \"http://a\"\n request_header \"X-A\"\n}",
     [(INVALID, "request_header requires a value for add/replace operations")]),
    ("proxy {\n upstream \"http://a\"\n request_header \"X A\" \"v\"\n}",
     [(INVALID, "Invalid header name 'X A': invalid HTTP header name")]),
    ("proxy {\n upstream \"http://a\"\n request_header 1 \"v\"\n}",
     [(INVALID, "The header name must be a string")]),
    ("proxy {\n upstream \"http://a\"\n no_verification\n}",
     [(ADVICE, "`proxy.no_verification` disables TLS certificate verification for HTTPS upstreams; "
               "use it only for testing or tightly controlled internal networks")]),
    ("proxy {\n upstream \"http://a\"\n no_verification false\n}", []),
    ("proxy {\n upstream\n}", [(INVALID, "The `upstream` directive requires a URL argument")]),
    ("proxy {\n upstream \"http://a\" {\n  limit 0\n  idle_timeout false\n }\n}", []),
    ("proxy {\n upstream \"http://a\" {\n  limit \"x\"\n }\n}",
     [(INVALID, "Invalid directive 'block': invalid type for 'limit' subdirective at position 0")]),
    ("proxy {\n upstream \"http://a\" {\n  idle_timeout true\n }\n}",
     [(INVALID, "Invalid `idle_timeout` — expected a duration string")]),
    ("proxy {\n upstream \"http://a\" {\n  unix \"/run/app.sock\"\n }\n}", []),
    ("proxy {\n upstream \"http://a\" {\n  active_check {\n   expect_status 200\n  }\n }\n}",
     [(INVALID, "Invalid directive 'active_block': invalid type for 'expect_status' subdirective at position 0")]),
    ("proxy {\n upstream \"http://a\" {\n  active_check {\n   consecutive_fails 0\n  }\n }\n}",
     [(INVALID, "Invalid `consecutive_fails` — must be >= 1")]),
    ("proxy {\n upstream \"http://a\" {\n  active_check {\n   no_verification\n   urii \"/x\"\n  }\n }\n}",
     [(ADVICE, "`active_check.no_verification` disables TLS certificate verification for health checks; "
               "keep verification enabled unless probes target a strictly internal endpoint"),
      (UNKNOWN, "`urii` is unused in the block")]),
    ("proxy {\n srv \"_http._tcp.example\" {\n  limit 0\n }\n}", [(INVALID, "Invalid `limit` — must be >= 1")]),
    ("proxy {\n srv \"_http._tcp.{{env.X}}\"\n}",
     [(INVALID, "The `srv` directive requires an SRV record name argument")]),
    ("proxy {\n upstream \"http://a\"\n bogus 1\n bogus 2\n}",
     [(UNKNOWN, "`bogus` is unused in the block"), (UNKNOWN, "`bogus` is unused in the block")]),
    ("proxy {\n upstream \"http://a\"\n keepalive 1\n bogus 1\n}",
     [(INVALID, "Invalid directive 'block': argument count or type mismatch in 'keepalive' subdirective "
                "(expected one of the valid signatures)")]),
    ("proxy {\n upstream \"http://a\"\n retry_interval \"soon\"\n}",
     [(INVALID, "Invalid `retry_interval` duration: ")]),
    # What would fail every request it serves is refused here.
    ("proxy {\n upstream \"http://a\"\n algorithm \"roundrobin\"\n}", [(INVALID, ALGORITHM)]),
    ("proxy {\n upstream \"http://a\"\n algorithm \"Random\"\n}",
     [(INVALID, ALGORITHM.replace("roundrobin", "Random"))]),
    ("proxy {\n upstream \"http://a\"\n algorithm \"round_robin\"\n}", []),
    ('proxy "127.0.0.1:9000"', [(INVALID, NO_SCHEME.format("127.0.0.1:9000"))]),
    ("proxy {\n upstream \"localhost:9000\"\n}", [(INVALID, NO_SCHEME.format("localhost:9000"))]),
    ('proxy "127.0.0.1:{{env.PORT}}"', [(INVALID, NO_SCHEME.format("127.0.0.1:{{env.PORT}}"))]),
    ('proxy "{{env.UPSTREAM}}"', []),
    ('proxy "http{{env.TLS}}://a"', []),
    ('proxy "https://[::1]:8443/api"', []),
]


def doctor(tmp_path, text):
    conf = tmp_path / "tarvex.conf"
    conf.write_text(text)
    out = subprocess.run([str(SERVER), "doctor", "--json", "-c", str(conf)], capture_output=True)
    start = out.stdout.find(b"{")
    report = json.loads(out.stdout[start:out.stdout.rfind(b"}") + 1])
    return out.returncode, [(d["kind"], d["message"]) for d in report["diagnostics"]]


@pytest.mark.parametrize("body,expected", CASES)
def test_proxy_diagnostics(tmp_path, body, expected):
    rc, found = doctor(tmp_path, "localhost:28999 {\n" + body + "\n}\n")
    assert len(found) == len(expected), found
    for (kind, message), (got_kind, got) in zip(expected, found):
        assert got_kind == kind
        assert got.startswith(message) if message.endswith(": ") else got == message
    assert rc == (1 if any(k == INVALID for k, _ in expected) else 0)


@pytest.mark.parametrize("value,message", [
    ("-1", "Invalid `proxy_concurrent_conns` — must be non-negative"),
    ("1.5", "Invalid `proxy_concurrent_conns` — expected a number"),
    ("64", None),
])
def test_global_connection_limit(tmp_path, value, message):
    rc, found = doctor(tmp_path, "{\n    proxy_concurrent_conns " + value + "\n}\nlocalhost:28999 {\n proxy \"http://a\"\n}\n")
    if message is None:
        assert rc == 0 and found == []
    else:
        assert rc == 1 and found == [(INVALID, message)]


def test_directives_lists_all_proxy_entries():
    out = subprocess.run([str(SERVER), "directives"], capture_output=True, check=True).stdout
    docs = json.loads(out[out.find(b"{"):])
    names = [d["name"] for group in ("http_proxy", "http_proxy_upstream", "http_proxy_active_check",
                                     "http_proxy_circuit_breaker", "http_proxy_retry_budget",
                                     "http_proxy_affinity") for d in docs[group]]
    top = [d for d in docs["default"] if d["name"] in ("proxy", "proxy_concurrent_conns")]
    assert len(names) + len(top) == 56
    proxy = next(d for d in top if d["name"] == "proxy")
    assert proxy["subblock_link"] == "http_proxy" and proxy["applicable_protocols"] == ["http"]


@pytest.mark.parametrize("line,message", [
    ('    algorithm "roundrobin"', ALGORITHM),
    ('    upstream "127.0.0.1:9000"', NO_SCHEME.format("127.0.0.1:9000")),
    ('    proxy_header "v3"', "Invalid PROXY header version: v3 (expected v1 or v2)"),
    ('    affinity "bogus"', "Invalid affinity type: bogus, must be cookie, header, ip, or hash"),
    ('    affinity "hash"', "hash affinity requires a 'variable' subdirective"),
    ('    affinity "header" {\n      name "bad name"\n    }',
     "Invalid header name 'bad name': invalid HTTP header name"),
])
def test_validate_names_file_and_line(tmp_path, line, message):
    conf = tmp_path / "tarvex.conf"
    conf.write_text('localhost:28999 {\n  proxy {\n    upstream "http://a"\n' + line + "\n  }\n}\n")
    out = subprocess.run([str(SERVER), "validate", "-c", str(conf)], capture_output=True, text=True)
    assert out.returncode == 1
    assert f"in file '{conf}' at line 4" in out.stdout + out.stderr
    assert message in out.stdout + out.stderr
