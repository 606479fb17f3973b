"""Black-box tests of what a successful unsafe request (POST, PUT, DELETE, PATCH ...) does to
the cache: the stored answers of its target, and of the same-origin resources its answer names
in Location or Content-Location, are no longer served. A scripted origin behind the reverse
proxy answers every method of a path from a list."""

import signal
import threading
import time

import pytest

from test_http_cache import kill, persisted, proxied, tarvex  # noqa: F401
from test_http_cache_revalidation import Handler, Origin, fetch

STORED = (200, {"Cache-Control": "max-age=60"}, b"old")
HIT = "TarvexCache; hit;"


class AnyMethodHandler(Handler):
    """The scripted answers of Handler for every method; a request body is read first so that
    the connection stays usable."""

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        path = self.path.split("?")[0]
        self.server.methods.setdefault(path, []).append(self.command)
        if self.command == "GET":
            self.do_GET()
            return
        status, headers, body = self.server.unsafe.get(path, (204, {}, b""))
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_REPORT = answer


class AnyMethodOrigin(Origin):
    def __init__(self):
        # Path -> the one answer to every request of a method other than GET.
        self.unsafe = {}
        self.methods = {}
        super().__init__()
        self.RequestHandlerClass = AnyMethodHandler


@pytest.fixture
def origin():
    server = AnyMethodOrigin()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()


def stored(port, path, *args):
    """Fills the cache for path and checks that the next request is a hit."""
    fetch(port, path, *args)
    _, headers, body, _ = fetch(port, path, *args)
    assert body == b"old" and headers["cache-status"][0].startswith(HIT), headers
    return headers


def served_from_cache(port, path, *args):
    _, headers, _, _ = fetch(port, path, *args)
    return headers["cache-status"][0].startswith(HIT)


@pytest.mark.parametrize("method,status,invalidated", [
    ("POST", 200, True),
    ("PUT", 201, True),
    ("DELETE", 204, True),
    ("PATCH", 200, True),
    ("POST", 303, True),
    # An extension method counts as unsafe.
    ("REPORT", 200, True),
    # An error leaves the stored answer.
    ("POST", 404, False),
    ("DELETE", 500, False),
    # A safe method changes nothing.
    ("OPTIONS", 200, False),
])
def test_a_successful_unsafe_request_invalidates_its_target(tarvex, origin, method, status,
                                                            invalidated):
    origin.script["/doc"] = [STORED, (200, {"Cache-Control": "max-age=60"}, b"new")]
    origin.unsafe["/doc"] = (status, {}, b"")
    port = tarvex(proxied(origin))
    stored(port, "/doc")
    answer, _, _, _ = fetch(port, "/doc", "-X", method, "--data-binary", "x")
    assert answer == status
    _, headers, body, _ = fetch(port, "/doc")
    assert body == (b"new" if invalidated else b"old")
    assert headers["cache-status"][0].startswith(HIT) is not invalidated
    assert origin.hits["/doc"] == (2 if invalidated else 1)


def test_every_variant_of_the_target_goes(tarvex, origin):
    origin.script["/v"] = [(200, {"Cache-Control": "max-age=60", "Vary": "Accept-Language"},
                            b"old")]
    port = tarvex(proxied(origin))
    for language in ("en", "de"):
        stored(port, "/v", "-H", f"Accept-Language: {language}")
    # HEAD shares the entries of GET.
    _, headers, _, _ = fetch(port, "/v", "-I", "-H", "Accept-Language: en")
    assert headers["cache-status"][0].startswith(HIT)
    assert fetch(port, "/v", "-X", "PUT", "--data-binary", "x")[0] == 204
    for language in ("en", "de"):
        assert not served_from_cache(port, "/v", "-H", f"Accept-Language: {language}")
    assert origin.hits["/v"] == 4


def test_other_resources_keep_their_answers(tarvex, origin):
    for path in ("/a", "/b"):
        origin.script[path] = [STORED]
    port = tarvex(proxied(origin))
    stored(port, "/a")
    stored(port, "/a?page=2")
    stored(port, "/b")
    assert fetch(port, "/a", "-X", "POST", "--data-binary", "x")[0] == 204
    assert not served_from_cache(port, "/a")
    assert served_from_cache(port, "/a?page=2")
    assert served_from_cache(port, "/b")


@pytest.mark.parametrize("header,value,invalidated", [
    ("Location", "/items/7", True),
    ("Content-Location", "/items/7#top", True),
    ("Location", "http://localhost:{port}/items/7", True),
    ("Location", "HTTP://LOCALHOST:{port}/items/7", True),
    # Another origin: another host, another port, another scheme.
    ("Location", "http://elsewhere.example/items/7", False),
    ("Location", "http://localhost:1/items/7", False),
    ("Location", "https://localhost:{port}/items/7", False),
    # A reference relative to the target is left alone.
    ("Location", "items/7", False),
])
def test_same_origin_location_is_invalidated(tarvex, origin, header, value, invalidated):
    origin.script["/items/7"] = [STORED]
    port = tarvex(proxied(origin))
    origin.unsafe["/items"] = (201, {header: value.format(port=port)}, b"")
    stored(port, "/items/7")
    assert fetch(port, "/items", "-X", "POST", "--data-binary", "x")[0] == 201
    assert served_from_cache(port, "/items/7") is not invalidated


def test_the_invalidation_reaches_the_journal(tarvex, origin, tmp_path):
    origin.script["/p"] = [STORED, (200, {"Cache-Control": "max-age=60"}, b"new")]
    body = persisted(origin, tmp_path / "cache")
    port = tarvex(body)
    stored(port, "/p")
    assert fetch(port, "/p", "-X", "DELETE")[0] == 204
    kill(tarvex, signal.SIGTERM)
    # After a restart from the files, the removed answer is not served again.
    port = tarvex(body, port)
    _, headers, body, _ = fetch(port, "/p")
    assert body == b"new" and not headers["cache-status"][0].startswith(HIT)


@pytest.mark.parametrize("where", ["before-head", "mid-body"])
def test_a_fill_under_way_when_its_target_changed_is_not_stored(tarvex, origin, where):
    changed = threading.Event()
    if where == "before-head":
        # The origin is still working on the answer when the change comes.
        def slow(handler):
            changed.wait(20)
            return STORED
    else:
        # The head has come, the body is still on its way.
        slow = (200, {"Cache-Control": "max-age=60"}, [b"o", changed, b"ld"])
    origin.script["/doc"] = [slow, (200, {"Cache-Control": "max-age=60"}, b"new")]
    port = tarvex(proxied(origin))
    first = {}
    filling = threading.Thread(target=lambda: first.update(answer=fetch(port, "/doc")))
    filling.start()
    deadline = time.monotonic() + 10
    while origin.hits["/doc"] < 1 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert fetch(port, "/doc", "-X", "PUT", "--data-binary", "x")[0] == 204
    changed.set()
    filling.join()
    # The fill read the resource from before the change: its client gets it, nobody after.
    assert first["answer"][2] == b"old"
    assert first["answer"][1]["cache-status"] == [
        "TarvexCache; fwd=miss; stored=false; detail=changed-during-fill"]
    _, headers, body, _ = fetch(port, "/doc")
    assert body == b"new" and not headers["cache-status"][0].startswith(HIT)
    assert origin.hits["/doc"] == 2
    # Fills that begin after the change are stored as usual.
    assert served_from_cache(port, "/doc")
