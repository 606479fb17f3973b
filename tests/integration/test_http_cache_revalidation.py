"""Black-box tests of what the HTTP cache keeps and serves around partial answers, 304s,
revalidation, Age and stored lengths: a scripted origin behind the reverse proxy answers each
request of a path from a list, so a test says what the origin sends the first, second, ...
time."""

import http.server
import json
import subprocess
import threading
import time
from collections import Counter

import pytest

from support import free_port
from test_http_cache import TARVEX, frame, persisted, proxied, store_payload, tarvex  # noqa: F401

FULL = (200, {"Cache-Control": "max-age=60"}, b"abcdefghij")


class Origin(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        self.hits = Counter()
        # Path -> list of answers, one per request; the last one repeats. An answer is
        # (status, headers, body) or a function of the request handler that returns one.
        self.script = {}
        # Path -> the request headers of each request, in order.
        self.seen = {}
        super().__init__(("127.0.0.1", 0), Handler)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        self.server.hits[path] += 1
        self.server.seen.setdefault(path, []).append(dict(self.headers.items()))
        answers = self.server.script.get(path, [(404, {}, b"none")])
        answer = answers[min(self.server.hits[path], len(answers)) - 1]
        if callable(answer):
            answer = answer(self)
        status, headers, body = answer
        # A body given as a list is written piece by piece; a number in it is a pause, an event
        # a wait for the test to set it.
        pieces = body if isinstance(body, list) else [body]
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if "Content-Length" not in headers and status != 304:
            length = sum(len(p) for p in pieces if isinstance(p, bytes))
            self.send_header("Content-Length", str(length))
        self.end_headers()
        for piece in pieces if status != 304 else []:
            if isinstance(piece, bytes):
                self.wfile.write(piece)
                self.wfile.flush()
            elif isinstance(piece, threading.Event):
                piece.wait(20)
            else:
                time.sleep(piece)


@pytest.fixture
def origin():
    server = Origin()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()


def fetch(port, path, *args, max_time=10):
    """(status, headers, body, curl exit code) of one GET through the server."""
    # With -I the head alone is written, once.
    out = () if "-I" in args else ("-D", "-", "-o", "-")
    cmd = ["curl", "-sS", "--max-time", str(max_time), *out, "--connect-to",
           "localhost::127.0.0.1:", *args, f"http://localhost:{port}{path}"]
    run = subprocess.run(cmd, capture_output=True)
    head, _, body = run.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return status, headers, body, run.returncode


@pytest.mark.parametrize("first_args,first_answer", [
    # A 206 to a request that asked for no range.
    ((), (206, {"Cache-Control": "public, max-age=60", "Content-Range": "bytes 0-3/10"}, b"abcd")),
    # A 304 to the client's own validators.
    (("-H", 'If-None-Match: "x"'), (304, {"Cache-Control": "public, max-age=60", "ETag": '"x"'}, b"")),
    # A 412 to the client's precondition.
    (("-H", 'If-Match: "x"'), (412, {"Cache-Control": "public, max-age=60"}, b"")),
])
def test_answers_to_what_one_request_asked_are_not_stored(tarvex, origin, first_args, first_answer):
    origin.script["/p"] = [first_answer, FULL]
    port = tarvex(proxied(origin))
    status, headers, _, _ = fetch(port, "/p", *first_args)
    assert status == first_answer[0]
    assert headers["cache-status"] == ["TarvexCache; fwd=miss; stored=false; detail=not-cacheable"]
    # A client without Range or validators gets the whole answer, never the part or the 304.
    status, headers, body, _ = fetch(port, "/p")
    assert (status, body) == (200, FULL[2])
    assert "content-range" not in headers
    assert origin.hits["/p"] == 2


def test_malformed_origin_304_neither_reframes_nor_reencodes_the_stored_body(tarvex, origin):
    stored_body = b"hello"
    extra = {"Content-Encoding": "gzip", "Content-Length": "999", "Content-Range": "bytes 0-1/2"}
    tag = {"ETag": '"e"'}
    origin.script["/r"] = [(200, {"Cache-Control": "max-age=60", **tag}, stored_body),
                           (304, {"Cache-Control": "max-age=60", "X-Refreshed": "1", **tag,
                                  **extra}, b"")]
    port = tarvex(proxied(origin))
    assert fetch(port, "/r")[2] == stored_body
    # The client's no-cache revalidates; then a fresh hit is served from the refreshed entry.
    for args, status_line in ((("-H", "Cache-Control: no-cache"),
                               "TarvexCache; fwd=hit; detail=revalidated"),
                              ((), "TarvexCache; hit; detail=public; age=0")):
        status, headers, body, code = fetch(port, "/r", *args, max_time=5)
        assert (code, status, body) == (0, 200, stored_body)
        assert headers["cache-status"] == [status_line]
        assert headers["x-refreshed"] == ["1"]
        assert headers.get("content-length", [str(len(stored_body))]) == [str(len(stored_body))]
        assert "content-encoding" not in headers and "content-range" not in headers
    assert origin.hits["/r"] == 2


@pytest.mark.parametrize("stored_validators", [
    {},
    {"Last-Modified": "Mon, 01 Jan 2024 00:00:00 GMT"},
])
def test_revalidation_sends_only_the_stored_validators(tarvex, origin, stored_validators):
    # The stored answer has no ETag; the origin's content has changed since, and the client
    # holds the new version. The origin would confirm the client's copy with a 304.
    new = {"Cache-Control": "max-age=60", "ETag": '"n"'}

    def current(handler):
        if handler.headers.get("If-None-Match") == '"n"':
            return 304, new, b""
        return 200, new, b"new"

    origin.script["/v"] = [(200, {"Cache-Control": "max-age=60", **stored_validators}, b"old"),
                           current]
    port = tarvex(proxied(origin))
    assert fetch(port, "/v")[2] == b"old"
    status, headers, body, _ = fetch(port, "/v", "-H", "Cache-Control: no-cache",
                                     "-H", 'If-None-Match: "n"')
    assert (status, body, headers["etag"]) == (200, b"new", ['"n"'])
    assert origin.seen["/v"][1].get("If-None-Match") is None
    status, headers, body, _ = fetch(port, "/v")
    assert (status, body, headers["etag"]) == (200, b"new", ['"n"'])
    assert headers["cache-status"][0].startswith("TarvexCache; hit;")


@pytest.mark.parametrize("condition", ["If-None-Match: *", 'If-None-Match: "e"',
                                       "If-Modified-Since: Tue, 01 Jan 2030 00:00:00 GMT"])
def test_a_stored_error_is_never_answered_with_304(tarvex, origin, condition):
    origin.script["/gone"] = [(404, {"Cache-Control": "max-age=60", "ETag": '"e"',
                                     "Last-Modified": "Mon, 01 Jan 2024 00:00:00 GMT"},
                               b"not here")]
    port = tarvex(proxied(origin))
    fetch(port, "/gone")
    status, headers, body, _ = fetch(port, "/gone", "-H", condition)
    assert (status, body) == (404, b"not here")
    assert headers["cache-status"][0].startswith("TarvexCache; hit;")
    assert origin.hits["/gone"] == 1


def test_a_304_for_an_entry_replaced_meanwhile_leaves_the_new_one_whole(tarvex, origin):
    v1 = {"Cache-Control": "max-age=60", "ETag": '"1"'}

    def slow_304(handler):
        time.sleep(1.5)
        return 304, v1, b""

    origin.script["/race"] = [(200, v1, b"v1"), slow_304,
                              (200, {"Cache-Control": "max-age=60", "ETag": '"2"'}, b"v2")]
    port = tarvex(proxied(origin))
    assert fetch(port, "/race")[2] == b"v1"
    # A revalidates v1 and waits for its 304; meanwhile B stores v2 under the same key.
    slow = {}
    a = threading.Thread(target=lambda: slow.update(
        answer=fetch(port, "/race", "-H", "Cache-Control: no-cache")))
    a.start()
    assert threading.Event().wait(0.4) is False
    assert fetch(port, "/race", "-H", "Cache-Control: no-cache")[2] == b"v2"
    a.join()
    status, headers, body, _ = slow["answer"]
    # A gets the answer its 304 vouched for; the stored one keeps its own body and tag.
    assert (status, body, headers["etag"]) == (200, b"v1", ['"1"'])
    status, headers, body, _ = fetch(port, "/race")
    assert (status, body, headers["etag"]) == (200, b"v2", ['"2"'])
    assert headers["cache-status"][0].startswith("TarvexCache; hit;")
    assert origin.hits["/race"] == 3


@pytest.mark.parametrize("age,fresh_for", [("55", 5), ("99999999999999999999999", 0)])
def test_the_age_an_earlier_cache_gave_counts_against_freshness(tarvex, origin, age, fresh_for):
    origin.script["/aged"] = [(200, {"Cache-Control": "max-age=60", "Age": age}, b"aged")]
    port = tarvex(proxied(origin))
    started = time.monotonic()
    assert fetch(port, "/aged")[2] == b"aged"
    if fresh_for:
        _, headers, _, _ = fetch(port, "/aged")
        assert headers["cache-status"][0].startswith("TarvexCache; hit;")
        assert 55 <= int(headers["age"][0]) < 60
    time.sleep(max(0.0, started + fresh_for + 0.5 - time.monotonic()))
    _, headers, body, _ = fetch(port, "/aged")
    assert body == b"aged"
    assert headers["cache-status"][0].startswith("TarvexCache; fwd=miss;")
    assert origin.hits["/aged"] == 2


def test_malformed_record_length_never_reaches_a_head_answer(tarvex, origin, tmp_path):
    # A record (with a sound checksum) whose stored Content-Length disagrees with its empty body.
    directory = tmp_path / "cache"
    port = free_port()
    zone = directory / "host-localhost"
    zone.mkdir(parents=True)
    base = f"http://localhost:{port}/rec"
    (zone / "journal").write_bytes(frame(1, store_payload(
        f"{base}\nscope=public", base, b"", int(time.time() * 1000), 600000,
        headers=(("content-length", "100"),))))
    port = tarvex(persisted(origin, directory), port)
    for args in ((), ("-I",)):
        status, headers, body, code = fetch(port, "/rec", *args, max_time=5)
        assert (code, status, body) == (0, 200, b"")
        assert headers["cache-status"][0].startswith("TarvexCache; hit;")
        assert headers.get("content-length", ["0"]) == ["0"]


SECRET = {"Cache-Control": 'private="X-Secret", max-age=60', "ETag": '"s"'}


@pytest.mark.parametrize("answers,steps", [
    # The first client's own answer carries its field; the stored copy does not.
    ([(200, {**SECRET, "X-Secret": "alice"}, b"page")], [((), "alice")]),
    # Nor does a 304 put one back into the stored copy.
    ([(200, SECRET, b"page"), (304, {**SECRET, "X-Secret": "bob"}, b"")],
     [((), None), (("-H", "Cache-Control: no-cache"), "bob")]),
])
def test_fields_named_private_never_reach_another_client(tarvex, origin, answers, steps):
    origin.script["/pf"] = answers
    port = tarvex(proxied(origin))
    for args, own in steps:
        _, headers, body, _ = fetch(port, "/pf", *args)
        assert body == b"page"
        assert headers.get("x-secret") == ([own] if own else None)
    _, headers, body, _ = fetch(port, "/pf")
    assert body == b"page" and headers["cache-status"][0].startswith("TarvexCache; hit;")
    assert "x-secret" not in headers
    assert origin.hits["/pf"] == len(steps)


def slow_head(handler):
    time.sleep(1.5)
    return 200, {"Cache-Control": "max-age=60"}, b"old"


@pytest.mark.parametrize("first,stored", [
    # The purge comes before the origin's head, or while its body is read.
    (slow_head, False),
    ((200, {"Cache-Control": "max-age=60"}, [b"ol", 1.5, b"d"]), False),
    # A purge the answer itself asks for keeps nothing from storing it.
    ((200, {"Cache-Control": "max-age=60", "X-LiteSpeed-Purge": "tag=other"}, b"old"), True),
])
def test_an_answer_fetched_across_a_purge_is_not_stored(tarvex, origin, first, stored):
    origin.script["/pd"] = [first, (200, {"Cache-Control": "max-age=60"}, b"new")]
    port = tarvex(proxied(origin, 'purge_method\n        purge_allowed_ips "127.0.0.1"'))
    fill = {}
    leader = threading.Thread(target=lambda: fill.update(answer=fetch(port, "/pd")))
    leader.start()
    if not stored:
        assert threading.Event().wait(0.5) is False
        status, _, body, _ = fetch(port, "/pd", "-X", "PURGE")
        assert (status, body) == (200, b"Purged")
    leader.join()
    status, headers, body, _ = fill["answer"]
    assert (status, body) == (200, b"old")
    assert headers["cache-status"] == [
        "TarvexCache; fwd=miss; stored=true; detail=storable" if stored else
        "TarvexCache; fwd=miss; stored=false; detail=purged-during-fill"]
    _, headers, body, _ = fetch(port, "/pd")
    assert body == (b"old" if stored else b"new")
    assert origin.hits["/pd"] == (1 if stored else 2)


def test_a_peer_purge_with_an_empty_configured_secret_is_refused(tarvex, origin):
    origin.script["/es"] = [(200, {"Cache-Control": "max-age=60"}, b"kept")]
    port = tarvex(proxied(origin, 'purge_method\n        purge_allowed_ips "10.9.9.9"\n'
                                  '        purge_propagation { control_plane_url '
                                  '"https://127.0.0.1:1/p"; shared_secret ""; }'))
    fetch(port, "/es")
    # An empty x-purge-secret (curl sends the header empty for "name;").
    status, _, _, _ = fetch(port, "/es", "-X", "PURGE", "-H", "x-purge-source: propagation",
                            "-H", "x-purge-secret;")
    assert status == 403
    _, headers, body, _ = fetch(port, "/es")
    assert body == b"kept" and headers["cache-status"][0].startswith("TarvexCache; hit;")


EMPTY_SECRET = ("`shared_secret` is empty; an empty secret authenticates no purge: every peer purge "
                "is refused and purge webhooks go out unauthenticated; set a non-empty shared "
                "secret")


@pytest.mark.parametrize("secret,warned", [('""', True), ('"s3cret"', False)])
def test_doctor_warns_of_an_empty_shared_secret(tmp_path, secret, warned):
    conf = tmp_path / "d.conf"
    conf.write_text(f"""localhost:8080 {{
    root "{tmp_path}"
    cache {{
        purge_method
        purge_allowed_ips "127.0.0.1"
        purge_propagation {{
            control_plane_url "https://cp.example/purges"
            shared_secret {secret}
        }}
    }}
}}
""")
    run = subprocess.run([str(TARVEX), "doctor", "--json", "--config", str(conf)],
                         capture_output=True, text=True, timeout=30)
    found = json.loads(run.stdout)["diagnostics"]
    warnings = [d for d in found if d["message"] == EMPTY_SECRET]
    assert [d["kind"] for d in warnings] == (["Best practice violation"] if warned else [])
    if warned:
        assert warnings[0]["span"]["line"] == 8, warnings
    # The file still validates (the setting is optional), and validate shows the warning too.
    check = subprocess.run([str(TARVEX), "validate", "--config", str(conf)],
                           capture_output=True, text=True, timeout=30)
    assert check.returncode == 0, check.stderr
    assert (EMPTY_SECRET in check.stdout + check.stderr) is warned


def for_user(handler):
    return 200, {"Cache-Control": "private, max-age=60"}, handler.headers["X-User"].encode()


@pytest.mark.parametrize("extra,cookie", [
    ("", "_lscache_vary=editor"),
    ("vary_cookies lang", "lang=en"),
])
def test_a_shared_vary_cookie_is_no_identity_for_private_answers(tarvex, origin, extra, cookie):
    # Two users with the same vary cookie (a role, a language) and no session of their own.
    origin.script["/mine"] = [for_user]
    port = tarvex(proxied(origin, extra))
    answers = [fetch(port, "/mine", "-H", f"Cookie: {cookie}", "-H", f"X-User: {user}")
               for user in ("alice", "bob")]
    assert [body for _, _, body, _ in answers] == [b"alice", b"bob"]
    assert all(headers["cache-status"] == [
        "TarvexCache; fwd=miss; stored=false; detail=private-no-identity"]
        for _, headers, _, _ in answers)
    assert origin.hits["/mine"] == 2


@pytest.mark.parametrize("status", [206, 304, 412])
def test_a_restored_record_of_an_answer_to_one_request_is_not_served(tarvex, origin, tmp_path,
                                                                      status):
    # Files written before such answers were refused may hold them.
    origin.script["/old"] = [FULL]
    directory = tmp_path / "cache"
    port = free_port()
    zone = directory / "host-localhost"
    zone.mkdir(parents=True)
    base = f"http://localhost:{port}/old"
    key = f"{base}\nscope=public"
    payload = bytearray(store_payload(key, base, b"abcd", int(time.time() * 1000), 600000))
    # The status follows the key, the base key and the private flag.
    at = 2 + len(key) + 2 + len(base) + 1
    payload[at:at + 2] = status.to_bytes(2, "big")
    (zone / "journal").write_bytes(frame(1, bytes(payload)))
    port = tarvex(persisted(origin, directory), port)
    status_seen, headers, body, _ = fetch(port, "/old")
    assert (status_seen, body) == (200, FULL[2])
    assert headers["cache-status"][0].startswith("TarvexCache; fwd=miss;")


def test_a_stale_while_revalidate_refresh_fetches_a_whole_copy(tarvex, origin):
    swr = {"Cache-Control": "max-age=1, stale-while-revalidate=30", "ETag": '"c"'}

    def current(handler):
        if handler.headers.get("If-None-Match") == '"c"':
            return 304, swr, b""
        return 200, swr, b"v2"

    origin.script["/sw"] = [(200, swr, b"v1"), current]
    port = tarvex(proxied(origin))
    fetch(port, "/sw")
    time.sleep(1.5)
    # The revalidating request carries the client's validator; the refresh must still bring
    # a whole copy into the store.
    status, headers, body, _ = fetch(port, "/sw", "-H", 'If-None-Match: "c"')
    assert (status, body) == (200, b"v2")
    assert headers["cache-status"] == ["TarvexCache; fwd=hit; detail=revalidated"]
    status, headers, body, _ = fetch(port, "/sw")
    assert (status, body) == (200, b"v2")
    assert headers["cache-status"][0].startswith("TarvexCache; hit; detail=public;")
    assert origin.hits["/sw"] == 2
