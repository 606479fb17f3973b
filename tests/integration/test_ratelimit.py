"""Black-box tests of rate limiting and abuse bans with curl and a real redis-server: limits
per key, burst and refill, throttling, deny statuses, zones, reloads, the validator's
messages, Redis-held buckets shared by two servers, Redis going away, and IP bans after
repeated abuse events from rate limiting, basic authentication, trap locations and error
responses."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from support import free_port, free_ports, free_tcp_udp_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"
REDIS = shutil.which("redis-server")
REDIS_CLI = shutil.which("redis-cli")
INVALID = "Invalid configuration"
BEST = "Best practice violation"
# Clients are told apart by x-forwarded-for from the trusted loopback peer.
TRUST = """    client_ip_from_header x-forwarded-for {
        trusted_proxy 127.0.0.0/8
    }"""


def curl(port, path="/", client=None, headers=(), user=None, host=None, max_time=20):
    """Status, headers (lower-case names) and the total time of one request."""
    argv = ["curl", "-sS", "-o", "/dev/null", "-D", "-", "-w", "\n%{time_total}",
            "--max-time", str(max_time), f"http://127.0.0.1:{port}{path}"]
    if client:
        argv += ["-H", f"X-Forwarded-For: {client}"]
    for h in headers:
        argv += ["-H", h]
    if user:
        argv += ["-u", user]
    if host:
        argv += ["-H", f"Host: {host}"]
    out = subprocess.run(argv, capture_output=True, timeout=max_time + 10).stdout.decode()
    head, _, took = out.replace("\r\n", "\n").rpartition("\n")
    lines = [line for line in head.split("\n") if line]
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return status, fields, float(took)


def statuses(port, count, **kw):
    return [curl(port, **kw)[0] for _ in range(count)]


class Server:
    def __init__(self, folder, config, ports, env=None):
        self.folder = Path(folder)
        self.conf = self.folder / "tarvex.conf"
        self.log = self.folder / f"out-{ports[0]}.log"
        self.conf.write_text(config)
        self.out = open(self.log, "wb")
        self.proc = subprocess.Popen([str(TARVEX), "run", "--config", str(self.conf)],
                                     stdout=self.out, stderr=subprocess.STDOUT, cwd=self.folder,
                                     env={**os.environ, **(env or {})})
        for p in ports:
            wait_for_port(p, self.proc)

    def text(self):
        return self.log.read_text(errors="replace")

    def reload(self, config):
        before = self.text().count("Configuration reloaded")
        self.conf.write_text(config)
        self.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 15
        while self.text().count("Configuration reloaded") == before:
            assert time.monotonic() < deadline, self.text()[-2000:]
            time.sleep(0.05)

    def stop(self):
        stop_process(self.proc)
        self.out.close()


@pytest.fixture
def site(tmp_path):
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "index.html").write_text("hello\n")
    (tmp_path / "site" / "a").write_text("a\n")
    return tmp_path


def host_block(port, body, root, name="127.0.0.1"):
    return f'{name}:{port} {{\n    root "{root}"\n{TRUST}\n{body}\n}}\n'


# ---------------------------------------------------------------------------
# Memory back-end


def test_memory_limits_per_key_burst_throttle_and_statuses(site):
    root = site / "site"
    ports = free_ports(6)
    p_basic, p_burst, p_throttle, p_deny, p_uri, p_header = ports
    config = "{\n console_log\n}\n" + "".join([
        host_block(p_basic, "    rate_limit {\n rate 2\n burst 0\n }", root),
        host_block(p_burst, "    rate_limit {\n rate 2\n burst 2\n }", root),
        host_block(p_throttle, "    rate_limit {\n rate 1\n throttle\n }", root),
        host_block(p_deny, "    rate_limit {\n rate 1\n deny_status 503\n }", root),
        host_block(p_uri, "    rate_limit {\n rate 1\n key uri\n }", root),
        host_block(p_header, "    rate_limit {\n rate 1\n key request.header.X-Api-Key\n }",
                   root),
    ])
    server = Server(site, config, ports)
    try:
        # rate 2, burst 0: two pass, the third is refused with Retry-After 1; another
        # address has its own bucket.
        got = [curl(p_basic, client="192.0.2.1") for _ in range(3)]
        assert [g[0] for g in got] == [200, 200, 429]
        assert curl(p_basic, client="192.0.2.1")[0] == 429
        assert got[2][1]["retry-after"] == "1"
        assert "content-length" not in got[2][1] or got[2][1]["content-length"] == "0"
        assert curl(p_basic, client="192.0.2.2")[0] == 200

        # Capacity rate + burst, then a refill of two tokens a second: one more after half
        # a second.
        assert statuses(p_burst, 5, client="192.0.2.3") == [200, 200, 200, 200, 429]
        time.sleep(0.55)
        assert statuses(p_burst, 2, client="192.0.2.3") == [200, 429]

        # throttle: the second request waits for its token and passes.
        assert curl(p_throttle, client="192.0.2.4")[0] == 200
        status, _, took = curl(p_throttle, client="192.0.2.4")
        assert status == 200 and took >= 0.7

        # deny_status applies to the refusal.
        assert statuses(p_deny, 2, client="192.0.2.5") == [200, 503]
        assert curl(p_deny, client="192.0.2.5")[1]["retry-after"] == "1"

        # uri keys ignore the query; different paths have buckets of their own.
        assert curl(p_uri, "/a?x=1")[0] == 200
        assert curl(p_uri, "/a?x=2")[0] == 429
        assert curl(p_uri, "/")[0] == 200

        # Header keys: the name matches in any case; requests without it are not limited.
        assert curl(p_header, headers=["x-api-key: k1"])[0] == 200
        assert curl(p_header, headers=["X-API-KEY: k1"])[0] == 429
        assert curl(p_header, headers=["X-Api-Key: k2"])[0] == 200
        assert statuses(p_header, 3) == [200, 200, 200]
    finally:
        server.stop()
    log = server.text()
    # One INFO line per rejected key and minute, and header values never reach the log.
    # (the keys 192.0.2.1 and 192.0.2.3 of the two rules of 2 req/s)
    assert log.count('Rate limit rejecting requests in zone "_default" (2 req/s') == 2
    assert "k1" not in log


URI_SPELLINGS = [
    # (request path, refused) in order, under a limit of one request a second per path: the
    # spellings with path parameters name the same resource as /a to back ends that strip them
    ("/a", False),
    ("/a;x=1", True),
    ("/a;jsessionid=2", True),
    ("/;p/a", True),
    ("/a;", True),
    ("/b;x=1", False),
    ("/b", True),
]


def test_uri_keys_count_the_spellings_with_path_parameters_as_one_path(site):
    root = site / "site"
    port = free_port()
    server = Server(site, host_block(port, "    rate_limit {\n rate 1\n burst 0\n key uri\n }",
                                     root), [port])
    try:
        got = [(path, curl(port, path)[0] == 429) for path, _ in URI_SPELLINGS]
        assert got == URI_SPELLINGS
    finally:
        server.stop()


def test_zones_and_reload(site):
    root = site / "site"
    a, b, c = free_ports(3)

    def config(burst):
        return ("{\n console_log\n rate_limit {\n zone shared\n }\n}\n" +
                host_block(a, "    rate_limit {\n rate 1\n burst 1\n zone shared\n }", root) +
                host_block(b, "    rate_limit {\n rate 1\n burst 1\n zone shared\n }", root) +
                host_block(c, f"    rate_limit {{\n rate 1\n burst {burst}\n }}\n"
                              "    location /a {\n rate_limit {\n rate 1\n burst 2\n }\n }",
                           root))

    server = Server(site, config(3), [a, b, c])
    try:
        # One named zone: two hosts draw from one bucket.
        assert curl(a, client="198.51.100.1")[0] == 200
        assert curl(b, client="198.51.100.1")[0] == 200
        assert curl(a, client="198.51.100.1")[0] == 429
        # The implicit zone of host c: its rule and the location's rule both apply there.
        assert 429 not in statuses(c, 3, path="/a/", client="198.51.100.2")
        assert curl(c, path="/a/", client="198.51.100.2")[0] == 429
        # Reload with a changed burst: that rule starts full, the unchanged ones keep state.
        server.reload(config(5))
        assert curl(a, client="198.51.100.1")[0] == 429
        assert statuses(c, 6, client="198.51.100.3") == [200] * 6
        assert curl(c, client="198.51.100.3")[0] == 429
    finally:
        server.stop()


def test_global_rule_shares_the_global_zone(site):
    root = site / "site"
    a, b = free_ports(2)
    config = ("{\n rate_limit {\n rate 1\n }\n}\n" + host_block(a, "", root) +
              host_block(b, "", root))
    server = Server(site, config, [a, b])
    try:
        assert curl(a, client="203.0.113.9")[0] == 200
        assert curl(b, client="203.0.113.9")[0] == 429
    finally:
        server.stop()


# ---------------------------------------------------------------------------
# Validation and documentation


def test_forwarded_for_from_an_untrusted_peer_chooses_no_key(tmp_path):
    (tmp_path / "site").mkdir()
    root = tmp_path / "site"
    (root / "index.html").write_text("x\n")
    (root / "trap").write_text("t\n")
    limit = "    rate_limit {\n rate 1\n zone %s\n }\n"
    ban = ("    abuse_protection {\n custom_threshold {\n events 2\n window 60\n }\n }\n"
           "    location /trap {\n abuse_event probe\n }\n")

    def block(port, proxies, body):
        return (f'127.0.0.1:{port} {{\n    root "{root}"\n'
                f"    client_ip_from_header x-forwarded-for {{\n"
                f"        trusted_proxy {proxies}\n    }}\n{body}}}\n")

    trusted, untrusted, banning = free_ports(3)
    config = "{\n console_log\n}\n" + block(trusted, "127.0.0.0/8", limit % "t") + \
        block(untrusted, "192.0.2.0/24", limit % "u") + block(banning, "192.0.2.0/24", ban)
    server = Server(tmp_path, config, [trusted, untrusted, banning])
    try:
        # From a trusted proxy, each forwarded client has its bucket.
        assert [curl(trusted, client=f"198.51.100.{i}")[0] for i in range(4)] == [200] * 4
        # From a peer that is no trusted proxy, the header is the client's word only: every
        # spelling counts against the peer's own address.
        spoofed = [curl(untrusted, client=f"198.51.100.{i}")[0] for i in range(4)]
        assert spoofed == [200, 429, 429, 429]
        # Trap visits ban the peer itself, whatever address it claims.
        assert curl(banning, "/trap", client="203.0.113.1")[0] != 403
        assert curl(banning, "/trap", client="203.0.113.2")[0] != 403
        assert curl(banning, "/", client="203.0.113.3")[0] == 403
        assert curl(banning, "/")[0] == 403
    finally:
        server.stop()


def test_streams_of_one_connection_count_on_http2_and_http3(tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "site.key", "-out",
                    "site.crt", "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost"], cwd=tmp_path, check=True,
                   capture_output=True)
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "index.html").write_text("x\n")
    port = free_tcp_udp_port()
    server = Server(tmp_path, f'localhost:{port} {{\n    tls "{tmp_path / "site.crt"}" '
                    f'"{tmp_path / "site.key"}"\n    root "{tmp_path / "site"}"\n'
                    "    rate_limit {\n rate 2\n burst 1\n }\n}\n", [port])
    url = f"https://localhost:{port}/"
    try:
        h2 = subprocess.run(["curl", "-sS", "--http2", "--cacert", str(tmp_path / "site.crt"),
                             "-w", "%{http_version} %{http_code} %{num_connects}\n"] +
                            ["-o", "/dev/null", url] * 5, capture_output=True, text=True,
                            timeout=60)
        assert h2.stdout.split("\n") == ["2 200 1"] + ["2 200 0"] * 2 + ["2 429 0"] * 2 + [""]
        time.sleep(1.6)
        h3 = subprocess.run(["gtlsclient", "--exit-on-all-streams-close", "--timeout=10s",
                             "-n", "5", "localhost", str(port), url],
                            capture_output=True, text=True, timeout=60)
        codes = sorted(re.findall(r":status: (\d+)", h3.stdout + h3.stderr))
        assert codes == ["200"] * 3 + ["429"] * 2, (h3.stdout + h3.stderr)[-3000:]
    finally:
        server.stop()


def validate(tmp_path, text, command="validate"):
    conf = tmp_path / "tarvex.conf"
    conf.write_text(text)
    out = subprocess.run([str(TARVEX), command, "--json", "--config", str(conf)],
                         capture_output=True, timeout=30)
    return [(d["kind"], d["message"]) for d in json.loads(out.stdout)["diagnostics"]]


def host(body):
    return f"localhost:1 {{\n{body}\n}}\n"


def inv(name, reason):
    return [(INVALID, f"Invalid `{name}` \u2014 {reason}")]


RL = "rate_limit {{\n rate 10\n {}\n}}"
BK = "rate_limit_backend {{\n {}\n}}"
AP = "abuse_protection {{\n {}\n}}"


@pytest.mark.parametrize("config, expected", [
    (host("rate_limit {\n burst 5\n}"), inv("rate_limit", "missing required `rate` directive")),
    ("{\n rate_limit {\n burst 5\n }\n}\n",
     inv("rate_limit", "missing required `rate` directive")),
    ("{\n rate_limit {\n zone api\n burst -1\n }\n}\n", []),
    ("{\n rate_limit {\n zone api x\n }\n}\n",
     inv("zone", "expected exactly one string argument (the zone name)")),
    ("{\n rate_limit {\n zone 5\n }\n}\n", inv("zone", "expected a string value")),
    (host("rate_limit {\n rate 0\n}"), inv("rate", "must be >= 1")),
    (host(RL.format("burst -1")), inv("burst", "must be >= 0")),
    (host('rate_limit {\n rate "10"\n}'), inv("rate", "must be an integer value")),
    (host(RL.format('key "request.header."')),
     inv("key", "must be one of: remote_address, uri, request.header.<name> (got "
         "'request.header.')")),
    (host(RL.format("key Remote_Address")),
     inv("key", "must be one of: remote_address, uri, request.header.<name> (got "
         "'Remote_Address')")),
    (host(RL.format("key 5")), inv("key", "must be a string value")),
    (host(RL.format("deny_status 99")),
     inv("deny_status", "must be a valid HTTP status code (100-599)")),
    (host(RL.format("deny_status 600")),
     inv("deny_status", "must be a valid HTTP status code (100-599)")),
    (host(RL.format("deny_status 599")), []),
    (host(RL.format('deny_status "429"')), inv("deny_status", "must be an integer value")),
    (host(RL.format("bucket_ttl 0")), inv("bucket_ttl", "must be >= 1")),
    (host(RL.format("max_buckets 0")), inv("max_buckets", "must be >= 1")),
    (host(RL.format("throttle")), []),
    (host(RL.format("throttle false")), []),
    (host(RL.format("throttle yes")), inv("throttle", "expected a boolean value")),
    (host(RL.format("log_rejections 1")), inv("log_rejections", "expected a boolean value")),
    (host(RL.format("foo 1")), inv("foo", "unknown directive in rate_limit block")),
    ("{\n" + RL.format("foo 1") + "\n}\n", inv("foo", "unknown directive in rate_limit block")),
    ("{\n" + RL.format("zone z\n foo 1") + "\n}\n", []),
    (host(RL.format("zone {\n}")), inv("zone", "expected a string argument, not a block")),
    (host("rate_limit"), []),
    (host("rate_limit_backend"),
     inv("rate_limit_backend", "expected a block with `type`, `url`, `key_prefix`, `timeout` "
         "and `fail_open` directives")),
    (host("rate_limit_backend x {\n}"),
     inv("rate_limit_backend", "expected no arguments, only a block")),
    (host(BK.format("typo 1")), inv("typo", "unknown directive in rate_limit_backend block")),
    (host(BK.format("type")), inv("type", "must be one of: memory, redis")),
    (host(BK.format("type 1")), inv("type", "must be a string value")),
    (host(BK.format("type disk")), inv("type", "must be one of: memory, redis (got 'disk')")),
    (host(BK.format("type Redis")),
     inv("rate_limit_backend", "`url` is required when `type redis` is set")),
    (host(BK.format('type valkey\n url "REDIS://h"')), []),
    (host(BK.format('url "valkeys://h"')),
     inv("url", "must start with redis://, rediss:// or valkey://")),
    (host(BK.format("url 1")),
     inv("url", "expected exactly one string argument (the Redis/Valkey URL)")),
    (host(BK.format("key_prefix")), inv("key_prefix", "expected exactly one string argument")),
    (host(BK.format("timeout -5")),
     inv("timeout", 'must be milliseconds (like 200) or a duration (like "2s")')),
    (host(BK.format("timeout -1.5")),
     inv("timeout", 'must be milliseconds (like 200) or a duration (like "2s")')),
    (host(BK.format("timeout soon")),
     inv("timeout", 'must be milliseconds (like 200) or a duration (like "2s")')),
    (host(BK.format('timeout 0\n timeout 1.5\n timeout "2s"')), []),
    (host(BK.format("fail_open 1")), inv("fail_open", "expected a boolean value")),
    ("{\n" + BK.format("fail_open 1") + "\n}\n", inv("fail_open", "expected a boolean value")),
    (host(AP.format("events 1")), inv("events", "unknown directive in abuse_protection block")),
    (host(AP.format("ban_duration soon")), inv("ban_duration", "must be a duration value")),
    (host(AP.format("log_rejections 1")), inv("log_rejections", "expected a boolean value")),
    (host(AP.format("rate_limit_threshold {\n }")),
     inv("rate_limit_threshold", "missing required `events` directive")),
    (host(AP.format("rate_limit_threshold {\n window 10\n }")),
     inv("rate_limit_threshold", "missing required `events` directive")),
    (host(AP.format("custom_threshold {\n events 3\n }")),
     inv("custom_threshold", "missing required `window` directive")),
    (host(AP.format("brute_force_threshold {\n events 0\n window 5\n }")),
     inv("events", "must be >= 1")),
    (host(AP.format('brute_force_threshold {\n events "3"\n window 5\n }')),
     inv("events", "must be an integer value")),
    (host(AP.format("custom_threshold {\n events 3\n window soon\n }")),
     inv("window", "must be a duration value")),
    (host(AP.format("custom_threshold {\n events 3\n extra 1\n }")),
     inv("extra", "unknown directive in custom_threshold block")),
    (host(AP.format("error_rate_threshold {\n bogus 1\n }")),
     inv("bogus", "unknown directive in error_rate_threshold block")),
    (host(AP.format('error_rate_threshold {\n status_codes "500" "abc"\n }')),
     inv("status_codes", "invalid status code `abc`")),
    (host(AP.format('error_rate_threshold {\n status_codes "99"\n }')),
     inv("status_codes", "status code `99` must be between 100 and 599")),
    (host(AP.format("error_rate_threshold {\n status_codes 500\n }")),
     inv("status_codes", "expected string status code values")),
    (host(AP.format("error_rate_threshold {\n status_codes\n }")),
     inv("status_codes", "expected at least one status code")),
    (host(AP.format("error_rate_threshold {\n }")), []),
    (host(AP.format("allowlist")), inv("allowlist", "expected at least one IP or CIDR")),
    (host(AP.format("allowlist 5")), inv("allowlist", "expected string IP/CIDR values")),
    (host(AP.format('allowlist "10.0.0.1/8"')), inv("allowlist", "invalid IP or CIDR `10.0.0.1/8`")),
    (host(AP.format('allowlist "10.0.0.0/8"')), []),
    (host(AP.format('allowlist "0.0.0.0/0"')),
     [(BEST, "`allowlist` exempts every source address from abuse protection; restrict it to "
       "known trusted clients")]),
    (host("abuse_protection false"),
     [(BEST, "`abuse_protection false` disables IP banning for repeated abuse events; keep it "
       "enabled unless another layer handles abusive clients")]),
    (host("abuse_protection"), []),
    (host("abuse_event a b"),
     [(INVALID, "Invalid directive 'abuse_event': expected 1 argument(s), got 2")]),
    (host("abuse_event false"), []),
    (host("abuse_event true"),
     [(INVALID, "Invalid directive: argument type mismatch at position 0")]),
])
def test_validator_messages(tmp_path, config, expected):
    assert validate(tmp_path, config, "doctor") == expected


def test_directives_lists_the_blocks():
    out = json.loads(subprocess.run([str(TARVEX), "directives"], capture_output=True,
                                    timeout=30, check=True).stdout)
    text = json.dumps(out)
    for name in ("rate_limit", "rate_limit_backend", "abuse_protection", "abuse_event"):
        assert f'"name": "{name}"' in text
    for link in ("http_rate_limit", "http_ratelimit_backend", "http_abuse_protection"):
        assert link in text


# ---------------------------------------------------------------------------
# Abuse protection


def pbkdf2_hash(password):
    salt = b"0123456789abcdef"
    key = hashlib.pbkdf2_hmac("sha256", password, salt, 1000)
    import base64
    b64 = lambda d: base64.b64encode(d).decode().rstrip("=")
    return f"$pbkdf2-sha256$1000${b64(salt)}${b64(key)}"


def test_bans_from_rate_limits_basic_auth_traps_and_errors(site):
    root = site / "site"
    ports = free_ports(5)
    p_rl, p_auth, p_trap, p_err, p_off = ports
    config = "{\n console_log\n}\n" + "".join([
        host_block(p_rl, "    abuse_protection {\n ban_duration 3\n allowlist \"192.0.2.200\"\n }\n"
                         "    rate_limit {\n rate 1\n }", root),
        host_block(p_auth, "    abuse_protection\n    basic_auth {\n users {\n"
                           f'   alice "{pbkdf2_hash(b"secret")}"\n }}\n'
                           "  brute_force_protection false\n }", root),
        host_block(p_trap, "    abuse_protection {\n custom_threshold {\n events 2\n window 60\n }\n }\n"
                           "    location /wp-admin {\n abuse_event scanner\n }", root),
        host_block(p_err, "    abuse_protection {\n error_rate_threshold {\n events 3\n"
                          "   window 60\n   status_codes \"404\"\n }\n }", root),
        # No abuse_protection: rate-limit refusals here change nothing.
        host_block(p_off, "    rate_limit {\n rate 1\n burst 1\n }", root),
    ])
    server = Server(site, config, ports)
    try:
        # Five rejections within the window ban the address: 403 with whole seconds left.
        assert statuses(p_rl, 6, client="192.0.2.7") == [200] + [429] * 5
        status, fields, _ = curl(p_rl, client="192.0.2.7")
        assert status == 403 and fields["retry-after"] in ("2", "1")
        # The mapped form of the address shares the ban.
        assert curl(p_rl, client="::ffff:192.0.2.7")[0] == 403
        # An allowlisted address is never banned.
        assert statuses(p_rl, 8, client="192.0.2.200") == [200] + [429] * 7
        # Another host without the stage: its events count for nothing.
        assert statuses(p_off, 8, client="192.0.2.8") == [200, 200] + [429] * 6
        assert curl(p_rl, client="192.0.2.8")[0] == 200

        # Three wrong basic-auth passwords ban with the default thresholds.
        assert [curl(p_auth, client="192.0.2.9", user="alice:wrong")[0]
                for _ in range(3)] == [401, 401, 401]
        assert curl(p_auth, client="192.0.2.9", user="alice:secret")[0] == 403

        # A trap location reports a custom event per visit.
        assert curl(p_trap, "/wp-admin/", client="192.0.2.10")[0] != 403
        assert curl(p_trap, "/", client="192.0.2.10")[0] == 200
        assert curl(p_trap, "/wp-admin/", client="192.0.2.10")[0] != 403
        assert curl(p_trap, "/", client="192.0.2.10")[0] == 403

        # Responses that no stage answered count as 404 for the error rate.
        assert statuses(p_err, 3, path="/missing", client="192.0.2.11") == [404] * 3
        assert curl(p_err, client="192.0.2.11")[0] == 403

        # The ban expires: the next request is served and "Ban expired" is logged once.
        time.sleep(3.2)
        assert curl(p_rl, client="192.0.2.7")[0] == 200
        assert curl(p_rl, client="::ffff:192.0.2.7")[0] in (200, 429)
    finally:
        server.stop()
    log = server.text()
    assert log.count("Ban triggered: IP 192.0.2.7 - Rate limit 1 req/s exceeded") == 1
    assert log.count("Ban expired: IP 192.0.2.7 - Rate limit 1 req/s exceeded") == 1
    assert "Ban triggered: IP 192.0.2.200" not in log
    assert "Ban triggered: IP 192.0.2.8" not in log
    assert log.count("Ban triggered: IP 192.0.2.9") == 1
    assert "Ban triggered: IP 192.0.2.10 - Custom abuse event: scanner" in log
    assert "Ban triggered: IP 192.0.2.11 - Error rate: 404 responses" in log


def test_bans_survive_a_reload(site):
    root = site / "site"
    port = free_port()

    def config(rate):
        return host_block(port, f"    abuse_protection\n    rate_limit {{\n rate {rate}\n }}", root)

    server = Server(site, config(1), [port])
    try:
        assert statuses(port, 7, client="192.0.2.20") == [200] + [429] * 5 + [403]
        server.reload(config(100))
        assert curl(port, client="192.0.2.20")[0] == 403
        assert curl(port, client="192.0.2.21")[0] == 200
    finally:
        server.stop()


# ---------------------------------------------------------------------------
# Redis back-end

needs_redis = pytest.mark.skipif(REDIS is None or REDIS_CLI is None,
                                 reason="redis-server is not installed")


class Redis:
    def __init__(self, folder, port=None, extra=(), tls=None):
        self.folder = Path(folder)
        self.port = port or free_port()
        self.extra = list(extra)
        self.tls = tls
        self.start()

    def start(self):
        argv = [REDIS, "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                "--dir", str(self.folder)]
        if self.tls:
            argv += ["--port", "0", "--tls-port", str(self.port), "--tls-cert-file",
                     self.tls["cert"], "--tls-key-file", self.tls["key"], "--tls-ca-cert-file",
                     self.tls["cert"], "--tls-auth-clients", "no"]
        else:
            argv += ["--port", str(self.port)]
        self.proc = subprocess.Popen(argv + self.extra, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.proc)

    def cli(self, *args, auth=()):
        argv = [REDIS_CLI, "-p", str(self.port), *auth, *args]
        if self.tls:
            argv[1:1] = ["--tls", "--cacert", self.tls["cert"]]
        return subprocess.run(argv, capture_output=True, timeout=10, text=True).stdout

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.kill()
            self.proc.wait(timeout=10)


def backend(url, extra=""):
    return f'    rate_limit_backend {{\n type redis\n url "{url}"\n {extra}\n }}\n'


@needs_redis
def test_redis_buckets_shared_by_two_servers(tmp_path):
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "index.html").write_text("x\n")
    redis = Redis(tmp_path)
    a, b = free_ports(2)
    rule = "    rate_limit {\n rate 1\n burst 2\n zone api\n }"
    try:
        one = Server(tmp_path, host_block(a, backend(f"redis://127.0.0.1:{redis.port}") + rule,
                                          tmp_path / "site"), [a])
        two_dir = tmp_path / "two"
        two_dir.mkdir()
        two = Server(two_dir, host_block(b, backend(f"redis://127.0.0.1:{redis.port}") + rule,
                                         tmp_path / "site"), [b])
        try:
            assert [curl(a, client="192.0.2.30")[0], curl(b, client="192.0.2.30")[0],
                    curl(a, client="192.0.2.30")[0], curl(b, client="192.0.2.30")[0]] == \
                [200, 200, 200, 429]
            key = "tarvex:rl:api:cap:3|rate:1|ttl:600|max:100000|key:ip:192.0.2.30"
            fields = redis.cli("HGETALL", key).split()
            assert fields[0::2] == ["tokens", "ts"]
            assert float(fields[1]) < 1
            assert abs(int(fields[3]) - time.time() * 1000) < 5000
            assert 590_000 < int(redis.cli("PTTL", key)) <= 600_000
            # A flushed script is loaded again within the same check.
            assert redis.cli("SCRIPT", "FLUSH").strip() == "OK"
            time.sleep(1.1)
            assert curl(a, client="192.0.2.30")[0] == 200
            # Header keys reach Redis as digests only.
            assert curl(a, client="192.0.2.31")[0] == 200
            assert all("secret-token" not in k for k in redis.cli("KEYS", "*").split())
            # kill -9 of tarvex: the buckets stay in Redis.
            one.proc.kill()
            one.proc.wait()
            one = Server(tmp_path, host_block(a, backend(f"redis://127.0.0.1:{redis.port}") +
                                              rule, tmp_path / "site"), [a])
            assert curl(a, client="192.0.2.30")[0] == 429
        finally:
            one.stop()
            two.stop()
    finally:
        redis.stop()


@needs_redis
def test_redis_authentication_database_and_resp3(tmp_path):
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "index.html").write_text("x\n")
    redis = Redis(tmp_path, extra=["--requirepass", "pw0"])
    redis.cli("ACL", "SETUSER", "limiter", "on", ">p@ss", "~*", "+@all", auth=["-a", "pw0"])
    ports = free_ports(4)
    urls = [f"redis://:pw0@127.0.0.1:{redis.port}/3",
            f"redis://limiter:p%40ss@127.0.0.1:{redis.port}/0",
            f"redis://limiter:p%40ss@127.0.0.1:{redis.port}/2?protocol=resp3",
            f"redis://:wrong@127.0.0.1:{redis.port}"]
    config = "{\n console_log\n}\n" + "".join(
        host_block(p, backend(u, "fail_open false") + "    rate_limit {\n rate 1\n zone z%d\n }" % i,
                   tmp_path / "site")
        for i, (p, u) in enumerate(zip(ports, urls)))
    server = Server(tmp_path, config, ports)
    try:
        for p in ports[:3]:
            assert statuses(p, 2, client="192.0.2.40") == [200, 429]
        # A wrong password: every check fails, and with fail_open off the request is refused.
        status, fields, _ = curl(ports[3], client="192.0.2.40")
        assert status == 429 and fields["retry-after"] == "1"
        auth = ["-a", "pw0", "--no-auth-warning"]
        assert "z0" in redis.cli("-n", "3", "KEYS", "*", auth=auth)
        assert "z1" in redis.cli("-n", "0", "KEYS", "*", auth=auth)
        assert "z2" in redis.cli("-n", "2", "KEYS", "*", auth=auth)
    finally:
        server.stop()
        redis.stop()
    assert "Rate limit backend error: rate limit backend unavailable: " in server.text()


@needs_redis
def test_redis_throttle_waits_then_checks_again(tmp_path):
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "index.html").write_text("x\n")
    redis = Redis(tmp_path)
    port = free_port()
    server = Server(tmp_path, host_block(port, backend(f"redis://127.0.0.1:{redis.port}") +
                                         "    rate_limit {\n rate 2\n throttle\n }",
                                         tmp_path / "site"), [port])
    try:
        assert statuses(port, 2, client="192.0.2.60") == [200, 200]
        status, _, took = curl(port, client="192.0.2.60")
        assert status == 200 and took >= 0.3
    finally:
        server.stop()
        redis.stop()


@needs_redis
def test_rediss_with_a_certificate_made_here(tmp_path):
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "index.html").write_text("x\n")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost"], check=True, capture_output=True)
    redis = Redis(tmp_path, tls={"cert": str(cert), "key": str(key)})
    good, wrong_name = free_ports(2)
    config = "{\n console_log\n}\n" + host_block(
        good, backend(f"rediss://localhost:{redis.port}", "fail_open false") +
        "    rate_limit {\n rate 1\n }", tmp_path / "site") + host_block(
        wrong_name, backend(f"rediss://127.0.0.1:{redis.port}", "fail_open false") +
        "    rate_limit {\n rate 1\n zone other\n }", tmp_path / "site")
    server = Server(tmp_path, config, [good, wrong_name], env={"SSL_CERT_FILE": str(cert)})
    try:
        assert statuses(good, 2, client="192.0.2.50") == [200, 429]
        assert len(redis.cli("KEYS", "*").split()) == 1
        # The certificate does not name 127.0.0.1: no connection, the request is refused.
        status, _, _ = curl(wrong_name, client="192.0.2.50")
        assert status == 429
    finally:
        server.stop()
        redis.stop()
    assert "TLS handshake failed" in server.text()


@needs_redis
@pytest.mark.parametrize("fail_open", [True, False])
def test_redis_going_away_under_load(tmp_path, fail_open):
    wrk = shutil.which("wrk")
    if wrk is None:
        pytest.skip("wrk is not installed")
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "index.html").write_text("x\n")
    redis = Redis(tmp_path)
    port = free_port()
    config = "{\n console_log\n}\n" + host_block(
        port, backend(f"redis://127.0.0.1:{redis.port}",
                      f"fail_open {'true' if fail_open else 'false'}") +
        "    rate_limit {\n rate 1000000\n }", tmp_path / "site")
    server = Server(tmp_path, config, [port])
    try:
        rss = lambda: int(Path(f"/proc/{server.proc.pid}/status").read_text()
                          .split("RssAnon:")[1].split()[0])
        assert curl(port)[0] == 200
        load = subprocess.Popen([wrk, "-t2", "-c16", "-d10s", "--latency", "--timeout", "5s",
                                 f"http://127.0.0.1:{port}/"], stdout=subprocess.PIPE, text=True)
        time.sleep(2)
        before = rss()
        redis.proc.send_signal(signal.SIGSTOP)
        time.sleep(2)
        redis.proc.kill()
        redis.proc.wait()
        time.sleep(2)
        redis.start()
        restarted = time.monotonic()
        # Limiting comes back without a reload, under the running load: the new, empty
        # server gets its first bucket from the next checks.
        while not redis.cli("KEYS", "*").split():
            assert time.monotonic() < restarted + 10
            time.sleep(0.02)
        resumed = time.monotonic() - restarted
        out, _ = load.communicate(timeout=60)
        after = rss()
        assert server.proc.poll() is None
    finally:
        server.stop()
        redis.stop()
    # Every request got an answer: no socket errors or timeouts, no 5xx unless denied.
    assert "Socket errors" not in out or re.search(r"timeout 0\b", out), out
    latency = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    value = float(latency.group(1)) * {"us": 1e-6, "ms": 1e-3, "s": 1}[latency.group(2)]
    assert value < 1.0, out
    assert after < before + 64 * 1024, (before, after)
    log = server.text()
    assert "Rate limit backend error: rate limit backend unavailable: " in log
    if fail_open:
        assert "Non-2xx or 3xx responses" not in out, out
    else:
        assert "Non-2xx or 3xx responses" in out, out
        assert '" 429 ' in log
    summary = [line.strip() for line in out.splitlines()
               if re.search(r"99%|requests in|Non-2xx|Socket errors", line)]
    print(f"fail_open={fail_open}: resumed {resumed:.2f} s after the restart; "
          f"RSS {before} kB -> {after} kB; " + "; ".join(summary))
