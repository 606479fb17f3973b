"""Black-box tests of basic authentication with curl: the challenge (401, and 407 for CONNECT),
hash strings from tarvex-passwd and from Python's hashlib, the lock-out with its 429 answer,
the authenticated user reaching a request variable, and the validator's messages."""

import base64
import hashlib
import json
import os
import signal
import time
import subprocess
from pathlib import Path

import pytest

from support import free_ports, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"
PASSWD = BUILD / "bin" / "tarvex-passwd"
CHALLENGE = 'Basic realm="Restricted Access", charset="UTF-8"'
SALT = b"0123456789abcdef"


def b64(data, padded=False):
    text = base64.b64encode(data).decode()
    return text if padded else text.rstrip("=")


def pbkdf2(password, digest="sha256", iterations=1000, params=None, padded=False, length=None):
    """A hash string made with hashlib, in the grammar the server accepts."""
    key = hashlib.pbkdf2_hmac(digest, password, SALT, iterations, length)
    ident = "pbkdf2" if digest == "sha1" else f"pbkdf2-{digest}"
    return f"${ident}${params or iterations}${b64(SALT, padded)}${b64(key, padded)}"


def passwd_hash(password):
    out = subprocess.run([str(PASSWD), "--stdin"], input=password, capture_output=True,
                         check=True, timeout=60)
    return out.stdout.decode().strip()


def curl(port, path="/", user=None, extra=()):
    """Status, headers (lower-case names) and body of one request."""
    argv = ["curl", "-sS", "-i", "--max-time", "20", f"http://127.0.0.1:{port}{path}", *extra]
    if user is not None:
        argv += ["-u", user]
    out = subprocess.run(argv, capture_output=True, timeout=30).stdout.decode(errors="replace")
    head, _, body = out.replace("\r\n", "\n").partition("\n\n")
    lines = head.split("\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def start(tmp_path, config, env=None):
    conf = tmp_path / "tarvex.conf"
    conf.write_text(config)
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, cwd=tmp_path,
                            env={**os.environ, **(env or {})})
    return proc


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    base = tmp_path_factory.mktemp("basicauth")
    for name in ("alice", "bob", "site"):
        (base / name).mkdir()
        (base / name / "index.html").write_text(f"home of {name}\n")
    port, lock_port, user_port = free_ports(3)
    # Hashes that pass the validator but must never verify; each user's password is "secret".
    failing = {
        "zero": pbkdf2(b"secret", params="i=0"),
        "length": pbkdf2(b"secret", params="i=1000,l=16"),
        "six": pbkdf2(b"secret") + "$x",
        "bits": pbkdf2(b"secret").replace(b64(SALT), b64(SALT)[:-1] + "h"),
    }
    users = {
        "alice": passwd_hash(b"secret"),
        "s256": pbkdf2(b"secret"),
        "s384": pbkdf2(b"secret", "sha384", padded=True),
        "s512": pbkdf2(b"secret", "sha512", params="i=1000,l=64"),
        **failing,
    }
    lines = "\n".join(f'            {name} "{value}"' for name, value in users.items())
    # SHA-1 and Argon2id strings come through the environment: the validator admits only
    # SHA-2 strings written in the file, and checks no interpolated value.
    env = {"HASH_SHA1": pbkdf2(b"secret", "sha1"),
           "HASH_ARGON": "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo"}
    config = f"""{{
    basic_auth_concurrency 4
}}
127.0.0.1:{port} {{
    root "{base / 'site'}"
    basic_auth {{
        users {{
{lines}
            s1 "{{{{env.HASH_SHA1}}}}"
            argon "{{{{env.HASH_ARGON}}}}"
        }}
        # Many wrong passwords follow from one address; the lock-out has a port of its own.
        brute_force_protection false
    }}
}}
127.0.0.1:{lock_port} {{
    root "{base / 'site'}"
    basic_auth {{
        users {{
            alice "{users['s256']}"
        }}
    }}
}}
127.0.0.1:{user_port} {{
    root "{base}/{{{{auth.user}}}}"
    basic_auth {{
        realm "Members of {{{{env.HASH_SHA1}}}}"
        users {{
            alice "{users['s256']}"
            bob "{users['s512']}"
        }}
    }}
}}
"""
    proc = start(base, config, env)
    try:
        for p in (port, lock_port, user_port):
            wait_for_port(p, proc)
        yield {"port": port, "lock": lock_port, "user": user_port, "failing": failing,
               "users": users}
    finally:
        stop_process(proc)


def timed_requests(port, user, count):
    """Statuses of `count` requests with `user`'s credentials on one connection, and the time
    they took."""
    begin = time.monotonic()
    urls = [arg for _ in range(count) for arg in ("-o", "/dev/null", f"http://127.0.0.1:{port}/")]
    out = subprocess.run(["curl", "-sS", "--max-time", "60", "-u", user,
                          "-w", "%{http_code}\n", *urls],
                         capture_output=True, text=True, timeout=90).stdout
    return [int(s) for s in out.split()], time.monotonic() - begin


def test_requests_without_credentials_get_the_challenge(server):
    status, headers, _ = curl(server["port"])
    assert status == 401
    assert headers["www-authenticate"] == CHALLENGE


def test_connect_gets_407_and_passes_with_proxy_credentials(server):
    # curl -p -x: a CONNECT tunnel through the server as a proxy. With credentials the stage
    # lets it on, and the next stage (none here forwards CONNECT) answers instead.
    status, headers, _ = curl(server["port"], extra=["-p", "-x", f"127.0.0.1:{server['port']}"])
    assert status == 407
    assert headers["proxy-authenticate"] == CHALLENGE
    status, headers, _ = curl(server["port"], extra=[
        "-p", "-x", f"127.0.0.1:{server['port']}", "--proxy-user", "s256:secret"])
    assert status != 407


@pytest.mark.parametrize("user", ["alice", "s256", "s384", "s512", "s1"])
def test_hashes_from_tarvex_passwd_and_hashlib_verify(server, user):
    status, _, body = curl(server["port"], user=f"{user}:secret")
    assert (status, body) == (200, "home of site\n")
    status, headers, _ = curl(server["port"], user=f"{user}:Secret")
    assert status == 401 and headers["www-authenticate"] == CHALLENGE


@pytest.mark.parametrize("user", ["zero", "length", "six", "bits", "argon"])
def test_malformed_hashes_never_verify(server, user):
    status, _, _ = curl(server["port"], user=f"{user}:secret")
    assert status == 401


@pytest.mark.parametrize("header", [
    "Bearer c2VjcmV0",
    "Basic czI1NjpzZWNyZXQ",       # padding left off
    "Basic czI1NjpzZWNyZXQ==",     # padding too long
    "Basic czI1NnNlY3JldA==",      # no colon
])
def test_credentials_are_parsed_strictly(server, header):
    status, headers, _ = curl(server["port"], extra=["-H", f"Authorization: {header}"])
    assert status == 401 and headers["www-authenticate"] == CHALLENGE
    # The canonical form of the same credentials passes.
    status, _, _ = curl(server["port"], extra=["-H", "Authorization: basic czI1NjpzZWNyZXQ="])
    assert status == 200


def test_the_fifth_failure_locks_the_client_out(server):
    port = server["lock"]
    for _ in range(5):
        assert curl(port, user="alice:wrong")[0] == 401
    status, headers, _ = curl(port, user="alice:secret")
    assert status == 429
    assert 890 <= int(headers["retry-after"]) <= 900
    # Without credentials the locked client is still challenged.
    assert curl(port)[0] == 401


def test_the_authenticated_user_reaches_request_variables(server):
    port = server["user"]
    # The same answer twice (the Date header may tick between them).
    first, second = curl(port, user="alice:secret"), curl(port, user="alice:secret")
    first[1].pop("date", None)
    second[1].pop("date", None)
    assert first[1:] == second[1:]
    assert curl(port, user="alice:secret")[2] == "home of alice\n"
    assert curl(port, user="bob:secret")[2] == "home of bob\n"
    # An interpolated realm is not applied: the challenge names the default one.
    assert curl(port)[1]["www-authenticate"] == CHALLENGE


def validate(tmp_path, text, command="validate"):
    conf = tmp_path / "tarvex.conf"
    conf.write_text(text)
    out = subprocess.run([str(TARVEX), command, "--json", "--config", str(conf)],
                         capture_output=True, timeout=30)
    return [(d["kind"], d["message"]) for d in json.loads(out.stdout)["diagnostics"]]


GOOD_HASH = pbkdf2(b"secret")
INVALID = "Invalid configuration"
BEST = "Best practice violation"
ARGON = ("Password hash for user '{}' does not use Argon2id; prefer Argon2id for new Basic Auth "
         "credentials")
HASHED = ("Invalid `basic_auth` \u2014 password for user '{}' must be a hashed value. Supported "
          "formats: PBKDF2 ($pbkdf2-sha256$, $pbkdf2-sha384$, $pbkdf2-sha512$). Plaintext "
          "passwords are not allowed for security reasons.")

# A hash string of the given parameters; its key is not derived (no check would end).
WIDE_HASH = "$pbkdf2-sha256${}$" + b64(SALT) + "$" + b64(bytes(32))
WIDE = ("Invalid `basic_auth` \u2014 password hash for user '{}' asks for {} iterations; at most "
        "2147483647 are supported")


def host(body):
    return f"localhost:1 {{\n{body}\n}}\n"


def auth(inner, users=f'alice "{GOOD_HASH}"'):
    return host(f"basic_auth {{\n users {{\n {users}\n }}\n {inner}\n}}")


@pytest.mark.parametrize("config, expected", [
    ("{\n basic_auth_concurrency 8\n}\n", []),
    ("{\n basic_auth_concurrency 0\n}\n", []),
    ("{\n basic_auth_concurrency -3\n}\n", []),
    ("{\n basic_auth_concurrency false\n}\n",
     [(BEST, "`basic_auth_concurrency false` disables the global password-verification "
             "concurrency limit; keep a bounded limit to prevent expensive hash checks from "
             "exhausting resources")]),
    ("{\n basic_auth_concurrency true\n}\n",
     [(INVALID, "Invalid directive: argument type mismatch at position 0")]),
    ("{\n basic_auth_concurrency \"8\"\n}\n",
     [(INVALID, "Invalid directive: argument type mismatch at position 0")]),
    ("{\n basic_auth_concurrency 1 2\n}\n",
     [(INVALID, "Invalid directive 'basic_auth_concurrency': expected 1 argument(s), got 2")]),
    (host("basic_auth_concurrency 8"),
     [("Unknown directive", "`basic_auth_concurrency` is unused in the block")]),
    (host("basic_auth {\n realm x\n}"),
     [(INVALID, "Invalid `basic_auth` \u2014 missing required `users` block")]),
    (host("basic_auth {\n users\n}"),
     [(INVALID, "Invalid `basic_auth` \u2014 `users` must be a block form: `users {{ ... }}`")]),
    (host("basic_auth {\n users {\n }\n}"),
     [(INVALID, "Invalid `basic_auth` \u2014 `users` block must contain at least one user")]),
    (host("basic_auth {\n users {\n alice\n }\n}"),
     [(INVALID, "Invalid `basic_auth` \u2014 user 'alice' must have a value")]),
    (host("basic_auth {\n users {\n alice 5\n }\n}"),
     [(INVALID, "Invalid `basic_auth` \u2014 user 'alice' must be a string value")]),
    (auth("", 'alice "plaintext"'), [(INVALID, HASHED.format("alice"))]),
    (auth("", 'alice "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA"'),
     [(INVALID, HASHED.format("alice"))]),
    (auth("", 'alice "' + pbkdf2(b"x", "sha1") + '"'), [(INVALID, HASHED.format("alice"))]),
    (auth(""), [(BEST, ARGON.format("alice"))]),
    # The key derivation takes at most 2147483647 iterations: a larger count would make a
    # login that never succeeds.
    (auth("", f'alice "{GOOD_HASH}"\n bob "{WIDE_HASH.format(2147483648)}"'),
     [(BEST, ARGON.format("alice")), (INVALID, WIDE.format("bob", 2147483648))]),
    (auth("", f'bob "{WIDE_HASH.format("i=4294967295,l=32")}"'),
     [(INVALID, WIDE.format("bob", 4294967295))]),
    (auth("", f'bob "{WIDE_HASH.format(2147483647)}"'), [(BEST, ARGON.format("bob"))]),
    (auth("realm \"a\\nb\""),
     [(INVALID, "Invalid `basic_auth` \u2014 realm is not a valid authentication challenge "
                "header value; it must not contain control bytes or line breaks")]),
    (auth("realm 5"), [(INVALID, "Invalid `basic_auth` \u2014 realm must be a string value")]),
    (auth("realm"), [(INVALID, "Invalid `basic_auth` \u2014 realm must have a value")]),
    (auth("colour red"),
     [(INVALID, "Invalid `colour` \u2014 unknown directive in basic_auth block. Recognized "
                "directives: realm, users, brute_force_protection")]),
    (auth("brute_force_protection false"),
     [(BEST, ARGON.format("alice")),
      (BEST, "`brute_force_protection false` disables credential-guessing protection; only "
             "disable it when equivalent protection exists at another layer")]),
    (auth("brute_force_protection {\n max_attempts 0\n}"),
     [(BEST, ARGON.format("alice")),
      (INVALID, "Invalid `basic_auth` \u2014 max_attempts must be a positive integer")]),
    (auth("brute_force_protection {\n max_attempts '5'\n}"),
     [(BEST, ARGON.format("alice")),
      (INVALID, "Invalid `basic_auth` \u2014 max_attempts must be an integer value")]),
    (auth("brute_force_protection {\n max_attempts\n}"),
     [(BEST, ARGON.format("alice")),
      (INVALID, "Invalid `basic_auth` \u2014 max_attempts must have a value")]),
    (auth("brute_force_protection {\n lockout_duration 1.5\n}"),
     [(BEST, ARGON.format("alice")),
      (INVALID, "Invalid `basic_auth` \u2014 lockout_duration must be a duration string (e.g., "
                "'15m', '1h') or a number")]),
    (auth("brute_force_protection {\n window true\n}"),
     [(BEST, ARGON.format("alice")),
      (INVALID, "Invalid `basic_auth` \u2014 window must be a duration string (e.g., '15m', "
                "'1h') or a number")]),
    (auth("brute_force_protection {\n window\n}"),
     [(BEST, ARGON.format("alice")),
      (INVALID, "Invalid `basic_auth` \u2014 window must have a value")]),
    (auth("brute_force_protection {\n lockout_duration soon\n window \"10m\"\n}"),
     [(BEST, ARGON.format("alice"))]),
    (auth("brute_force_protection {\n tries 3\n}"),
     [(BEST, ARGON.format("alice")),
      (INVALID, "Invalid `tries` \u2014 unknown directive in brute_force_protection block. "
                "Recognized directives: max_attempts, lockout_duration, window")]),
    (host("basic_auth"), []),
])
def test_validator_messages(tmp_path, config, expected):
    assert validate(tmp_path, config, "doctor") == expected
    # validate shows the same findings without the best-practice ones.
    assert validate(tmp_path, config) == [d for d in expected if d[0] != BEST]


def test_a_reload_starts_lock_outs_afresh(tmp_path):
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "index.html").write_text("ok\n")
    port = free_ports(1)[0]
    proc = start(tmp_path, f"""127.0.0.1:{port} {{
    root "{tmp_path / 'site'}"
    basic_auth {{
        users {{
            alice "{pbkdf2(b'secret')}"
        }}
        brute_force_protection {{
            max_attempts 2
        }}
    }}
}}
""")
    try:
        wait_for_port(port, proc)
        for _ in range(2):
            assert curl(port, user="alice:wrong")[0] == 401
        assert curl(port, user="alice:secret")[0] == 429
        proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 15
        while curl(port, user="alice:secret")[0] == 429:
            assert time.monotonic() < deadline, "still locked after the reload"
            time.sleep(0.2)
        assert curl(port, user="alice:secret")[0] == 200
    finally:
        stop_process(proc)


def test_verified_credentials_skip_the_slow_hash(tmp_path):
    # A hash string that takes long to check. Credentials that passed it once pass again without
    # it; a wrong password still pays the whole check, and the lock-out still counts.
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "index.html").write_text("ok\n")
    port = free_ports(1)[0]
    proc = start(tmp_path, f"""127.0.0.1:{port} {{
    root "{tmp_path / 'site'}"
    basic_auth {{
        users {{
            alice "{pbkdf2(b'secret', iterations=1_500_000)}"
        }}
        brute_force_protection {{
            max_attempts 3
        }}
    }}
}}
""")

    def timed(user, count):
        return timed_requests(port, user, count)

    try:
        wait_for_port(port, proc)
        assert timed("alice:secret", 1)[0] == [200]
        again, repeated = timed("alice:secret", 20)
        assert again == [200] * 20
        wrong, failed = timed("alice:wrong", 1)
        assert wrong == [401]
        # Twenty verified requests cost less than half of one check.
        assert repeated < failed / 2, (repeated, failed)
        # Another password of the same user is checked in full and refused.
        assert timed("alice:secreT", 1)[0] == [401]
        # The third failure locks the client out, the verified credentials too.
        assert timed("alice:wrong", 1)[0] == [401]
        assert timed("alice:secret", 1)[0] == [429]
    finally:
        stop_process(proc)


def test_guesses_queued_beside_a_locking_failure_get_the_lock_out(tmp_path):
    """Checks wait in line behind the slow hash, so guesses sent together all pass the lock-out
    test before the first failure counts. One that comes out of the line after its address was
    locked out gets 429, whether its password is right or not, and counts towards a ban as a
    wrong one would."""
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "index.html").write_text("ok\n")
    port = free_ports(1)[0]
    proc = start(tmp_path, f"""{{
    basic_auth_concurrency 1
}}
127.0.0.1:{port} {{
    root "{tmp_path / 'site'}"
    basic_auth {{
        users {{
            alice "{pbkdf2(b'secret', iterations=600_000)}"
        }}
        brute_force_protection {{
            max_attempts 1
        }}
    }}
    abuse_protection {{
        brute_force_threshold {{
            events 2
            window 60
        }}
    }}
}}
""")
    try:
        wait_for_port(port, proc)
        # The wrong guess holds the one permit for its whole check; the right one, sent while
        # that check runs, waits behind it and comes out after the failure locked the client.
        wrong = subprocess.Popen(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                  "--max-time", "30", "-u", "alice:wrong",
                                  f"http://127.0.0.1:{port}/"], stdout=subprocess.PIPE, text=True)
        time.sleep(0.05)
        right = curl(port, user="alice:secret")
        assert wrong.communicate(timeout=40)[0] == "401"
        assert right[0] == 429 and "retry-after" in right[1], right
        # Two brute-force failures: the address is banned.
        assert curl(port, user="alice:secret")[0] == 403
    finally:
        stop_process(proc)


def test_an_unknown_name_costs_what_the_scopes_own_hashes_cost(tmp_path):
    """The dummy check of an unknown name runs with a configured user's hash parameters: with
    cheap hashes a name that does not exist must not take longer than a wrong password (which
    told the names apart), just as with costly ones it must not be quicker."""
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "index.html").write_text("ok\n")
    port = free_ports(1)[0]
    proc = start(tmp_path, f"""127.0.0.1:{port} {{
    root "{tmp_path / 'site'}"
    basic_auth {{
        users {{
            alice "{pbkdf2(b'secret', iterations=1000)}"
        }}
        brute_force_protection false
    }}
}}
""")

    def timed(user, count=20):
        return timed_requests(port, user, count)

    try:
        wait_for_port(port, proc)
        wrong, wrong_time = timed("alice:wrong")
        unknown, unknown_time = timed("mallory:wrong")
        assert wrong == unknown == [401] * 20
        # Twenty checks of the fixed 600000-round dummy take seconds; of 1000 rounds, not.
        assert unknown_time < 3 * wrong_time + 0.5, (unknown_time, wrong_time)
    finally:
        stop_process(proc)


PARAMETER_SPELLINGS = [
    # (request path, status): a back end that strips path parameters (";jsessionid=...", as
    # servlet containers do) reads the first ones as /admin/...
    ("/admin/page", 401),
    ("/admin;jsessionid=0123/page", 401),
    ("/admin;/page", 401),
    ("/;x/admin/page", 401),
    ("/admin;", 401),
    ("/adm;in/page", 200),
    ("/administrator/page", 200),
    ("/public;admin/page", 200),
]


def test_a_location_guards_the_spellings_of_its_path_with_parameters(tmp_path):
    import http.server
    import threading

    class Backend(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *args):
            pass

    backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Backend)
    threading.Thread(target=backend.serve_forever, daemon=True).start()
    port = free_ports(1)[0]
    proc = start(tmp_path, f"""127.0.0.1:{port} {{
    location /admin {{
        basic_auth {{
            users {{
                alice "{pbkdf2(b'secret')}"
            }}
        }}
    }}
    proxy "http://127.0.0.1:{backend.server_address[1]}"
}}
""")
    try:
        wait_for_port(port, proc)
        for path, status in PARAMETER_SPELLINGS:
            assert curl(port, path, extra=("--path-as-is",))[0] == status, path
            if status == 401:
                assert curl(port, path, user="alice:secret",
                            extra=("--path-as-is",))[0] == 200, path
    finally:
        stop_process(proc)
        backend.shutdown()
