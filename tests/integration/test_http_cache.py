"""Black-box tests of the HTTP cache: a Python origin behind the reverse proxy counts its hits per
path and scripts its cache headers; static files with `file_cache_control`; validation messages."""

import http.server
import json
import os
import re
import urllib.parse
import urllib.request
import subprocess
import threading
from collections import Counter
from pathlib import Path

import pytest

from support import free_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"

# Path -> (status, headers, body) the origin answers with.
SCRIPT = {
    "/a": (200, {"Cache-Control": "max-age=60", "ETag": 'W/"v1"'}, b"alpha"),
    "/nostore": (200, {"Cache-Control": "no-store"}, b"never"),
    "/exact": (200, {"Cache-Control": "max-age=60"}, b"x" * 100),
    "/over": (200, {"Cache-Control": "max-age=60"}, b"y" * 101),
    "/private": (200, {"Cache-Control": "private, max-age=60"}, b"mine"),
    "/vary": (200, {"Cache-Control": "max-age=60", "Vary": "Accept-Language"}, None),
    "/badvary": (200, {"Cache-Control": "max-age=60", "Vary": "a b"}, b"bad"),
    "/cookie": (200, {"Cache-Control": "max-age=60", "Set-Cookie": "a=b"}, b"c"),
    "/ls": (200, {"X-LiteSpeed-Cache-Control": "public, max-age=60", "X-LiteSpeed-Tag": "menu",
                  "X-LiteSpeed-Vary": "cookie=lang", "Cache-Status": "upstream"}, None),
    "/purger": (200, {"Cache-Control": "no-store", "X-LiteSpeed-Purge": "tag=menu"}, b"done"),
    "/slow": (200, {"Cache-Control": "max-age=60", "Vary": "Accept-Language"}, None),
    "/swr": (200, {"Cache-Control": "max-age=1, stale-while-revalidate=30"}, None),
    "/sie": (200, {"Cache-Control": "max-age=1, stale-while-revalidate=1, stale-if-error=60"}, None),
    "/etag": (200, {"Cache-Control": "max-age=60", "ETag": '"e1"'}, b"tagged"),
    "/cv": (200, {"Cache-Control": "max-age=60"}, None),
    # Bodies that end before the length their heads announce (the origin then closes).
    "/cut": (200, {"Cache-Control": "max-age=60"}, b"z" * 50),
    "/bigcut": (200, {"Cache-Control": "max-age=60"}, b"z" * 500),
}
# The lengths the heads of the bodies above announce.
ANNOUNCED = {"/cut": 100, "/bigcut": 1000}


class Origin(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        self.hits = Counter()
        super().__init__(("127.0.0.1", 0), Handler)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        self.server.hits[path] += 1
        status, headers, body = SCRIPT.get(path, (404, {}, b"none"))
        if path.startswith("/n/"):
            status, headers, body = 200, {"Cache-Control": "max-age=60"}, path.encode()
        if path.startswith("/short/"):
            status, headers, body = 200, {"Cache-Control": "max-age=1"}, path.encode()
        n = self.server.hits[path]
        if path == "/slow":
            time.sleep(1)
        if path == "/etag" and self.headers.get("If-None-Match") == '"e1"':
            status, headers, body = 304, {"Cache-Control": "max-age=60", "ETag": '"e1"'}, b""
        if path in ("/swr", "/sie"):
            if path == "/sie" and n > 1:
                status, headers = 503, {}
            body = f"v{n}".encode()
        if path == "/ls":
            body = f"ls {self.headers.get('Cookie', '')}".encode()
        if path == "/purge-as":
            # The purge header the query names, percent-encoded.
            value = urllib.parse.unquote(self.path.partition("?")[2])
            status, headers, body = 200, {"Cache-Control": "no-store",
                                          "X-LiteSpeed-Purge": value}, b"done"
        if path == "/cv":
            body = ("cookie=" + self.headers.get("Cookie", "")).encode()
        if body is None:
            body = ("lang=" + self.headers.get("Accept-Language", "")).encode()
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if status != 304:
            self.send_header("Content-Length", str(ANNOUNCED.get(path, len(body))))
        self.end_headers()
        self.wfile.write(body)
        if path in ANNOUNCED:
            self.close_connection = True


@pytest.fixture
def origin():
    server = Origin()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()


@pytest.fixture
def tarvex(tmp_path):
    procs = []

    def start(body, port=None, env=None, observed=False):
        port = port or free_port()
        conf = tmp_path / f"tarvex-{port}.conf"
        extra = ""
        if observed:
            # Application log records as JSON lines, metrics on a Prometheus endpoint.
            start.metrics_port = getattr(start, "metrics_port", None) or free_port()
            start.records = tmp_path / f"records-{port}.json"
            # The JSON format leaves the message out: the text log has it, line for line.
            extra = (f'    error_log "{start.records}" {{ error_format json }}\n'
                     f'    error_log "{start.records}.txt"\n'
                     f'    observability {{ provider prometheus; '
                     f'endpoint_listen "127.0.0.1:{start.metrics_port}" }}\n')
        conf.write_text(f"{{\n    tcp {{ listen 127.0.0.1 }}\n{extra}}}\n"
                        f"localhost:{port} {{\n{body}\n}}\n")
        log = tmp_path / f"tarvex-{port}.log"
        proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)],
                                stdout=open(log, "wb"), stderr=subprocess.STDOUT, cwd=tmp_path,
                                env={**os.environ, **(env or {})})
        wait_for_port(port, proc)
        procs.append(proc)
        start.logs.append(log)
        return port

    start.procs = procs
    start.logs = []
    yield start
    for proc in procs:
        if proc.poll() is None:
            stop_process(proc)


def records(tarvex):
    """The cache module's application log records so far."""
    text = Path(f"{tarvex.records}.txt")
    if not tarvex.records.exists() or not text.exists():
        return []
    out = []
    lines = text.read_text(errors="replace").splitlines()
    for line, message in zip(tarvex.records.read_text(errors="replace").splitlines(), lines):
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if record.get("target") == "tarvex-http-cache":
            record["message"] = re.sub(r"^\[[^]]*\] (\[trace=\w+\] )?", "", message)
            out.append(record)
    return out


def metric(tarvex, name, **labels):
    """The sum of the scraped samples of `name` whose labels include `labels`."""
    with urllib.request.urlopen(f"http://127.0.0.1:{tarvex.metrics_port}/metrics",
                                timeout=10) as reply:
        text = reply.read().decode()
    total = None
    for line in text.splitlines():
        line = line.split(" # ")[0]
        if not re.match(rf"{name}(\{{| )", line):
            continue
        found = dict(re.findall(r'(\w+)="([^"]*)"', line))
        if all(found.get(k) == v for k, v in labels.items()):
            total = (total or 0) + float(line.rsplit(" ", 1)[1])
    return total


def curl(port, path="/", *args):
    cmd = ["curl", "-sS", "--max-time", "20", "-D", "-", "-o", "-", "--connect-to",
           "localhost::127.0.0.1:", *args, f"http://localhost:{port}{path}"]
    run = subprocess.run(cmd, capture_output=True)
    head, _, body = run.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return status, headers, body


def proxied(origin, extra=""):
    return f"""
    cache {{
        max_response_size 100
        {extra}
    }}
    proxy {{
        upstream "http://127.0.0.1:{origin.server_address[1]}"
    }}
"""


def test_miss_hit_304_and_head(tarvex, origin):
    port = tarvex(proxied(origin))
    status, headers, body = curl(port, "/a")
    assert (status, body) == (200, b"alpha")
    assert headers["cache-status"] == ["TarvexCache; fwd=miss; stored=true; detail=storable"]
    status, headers, body = curl(port, "/a")
    assert (status, body) == (200, b"alpha")
    assert headers["cache-status"] == ["TarvexCache; hit; detail=public; age=0"]
    assert headers["age"] == ["0"]
    # Weak comparison: the client's strong tag matches the stored weak one.
    status, headers, body = curl(port, "/a", "-H", 'If-None-Match: "other", "v1"')
    assert (status, body) == (304, b"")
    assert headers["etag"] == ['W/"v1"']
    status, headers, _ = curl(port, "/a", "-I")
    assert status == 200 and headers["content-length"][0] == "5"
    assert headers["cache-status"][0].startswith("TarvexCache; hit;")
    assert origin.hits["/a"] == 1


@pytest.mark.parametrize("path,status_line,hits", [
    ("/nostore", "TarvexCache; fwd=miss; stored=false; detail=response-no-store", 2),
    ("/exact", "TarvexCache; hit; detail=public; age=0", 1),
    ("/over", "TarvexCache; fwd=miss; stored=false; detail=response-too-large", 2),
    ("/private", "TarvexCache; fwd=miss; stored=false; detail=private-no-identity", 2),
    ("/badvary", "TarvexCache; fwd=miss; stored=false; detail=vary-invalid", 2),
    ("/cookie", "TarvexCache; fwd=miss; stored=false; detail=public-set-cookie", 2),
])
def test_storability(tarvex, origin, path, status_line, hits):
    port = tarvex(proxied(origin))
    first = curl(port, path)
    second = curl(port, path)
    assert second[1]["cache-status"] == [status_line]
    assert first[2] == second[2] == SCRIPT[path][2]
    assert origin.hits[path] == hits


@pytest.mark.parametrize("path", ["/cut", "/bigcut"])
def test_malformed_origin_answer_cut_short_is_never_complete(tarvex, origin, path):
    # Stored or not (the second is larger than max_response_size), a body that ends before its
    # announced length reaches no client as a whole answer, and is not kept.
    port = tarvex(proxied(origin))
    for _ in range(2):
        run = subprocess.run(["curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w",
                              "%{http_code} %{size_download}", "--connect-to",
                              "localhost::127.0.0.1:", f"http://localhost:{port}{path}"],
                             capture_output=True, text=True)
        assert run.returncode != 0 or not run.stdout.startswith("200"), run.stdout
    assert origin.hits[path] == 2


def test_vary_private_and_only_if_cached(tarvex, origin):
    port = tarvex(proxied(origin))
    for lang in ("en", "fr", "en", "fr"):
        _, _, body = curl(port, "/vary", "-H", f"Accept-Language: {lang}")
        assert body == f"lang={lang}".encode()
    assert origin.hits["/vary"] == 2
    cookie = "PHPSESSID=0123456789abcdef"
    curl(port, "/private", "-H", f"Cookie: {cookie}")
    status, headers, body = curl(port, "/private", "-H", f"Cookie: {cookie}")
    assert headers["cache-status"] == ["TarvexCache; hit; detail=private; age=0"]
    _, headers, _ = curl(port, "/private", "-H", "Cookie: PHPSESSID=fedcba9876543210")
    assert headers["cache-status"][0].startswith("TarvexCache; fwd=miss")
    # Long session values that part only after their first 256 bytes are two sessions.
    for user in ("a", "b"):
        _, headers, _ = curl(port, "/private", "-H", f"Cookie: PHPSESSID={'s' * 300}{user}")
        assert headers["cache-status"][0].startswith("TarvexCache; fwd=miss"), user
    status, headers, body = curl(port, "/missing", "-H", "Cache-Control: only-if-cached")
    assert (status, body) == (504, b"")
    assert headers["cache-status"] == ["TarvexCache; fwd=bypass; detail=request-only-if-cached"]
    assert origin.hits["/missing"] == 0


@pytest.mark.parametrize("path,unusual", [
    ("/vary", "Accept-Language: fr\u00e9"),
    # One cookie of the line holds bytes beyond ASCII; the varied one does not.
    ("/cv", "Cookie: lang=fr; seen=\u00e9t\u00e9"),
])
def test_values_beyond_ascii_get_entries_of_their_own(tarvex, origin, path, unusual):
    # The origin answers after the value it received: an entry stored for it must not be the
    # one a request without the value gets.
    port = tarvex(proxied(origin, 'vary_cookies "lang"'))
    first = curl(port, path, "-H", unusual)[2]
    _, headers, body = curl(port, path)
    assert headers["cache-status"][0].startswith("TarvexCache; fwd=miss") and body != first
    _, headers, body = curl(port, path, "-H", unusual)
    assert headers["cache-status"][0].startswith("TarvexCache; hit;") and body == first


def test_static_files_with_file_cache_control(tarvex, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "page.html").write_text("hello")
    port = tarvex(f'root "{site}"\nfile_cache_control "max-age=30"\ncache')
    _, headers, _ = curl(port, "/page.html")
    assert headers["cache-status"] == ["TarvexCache; fwd=miss; stored=true; detail=storable"]
    status, headers, body = curl(port, "/page.html")
    assert (status, body) == (200, b"hello")
    assert headers["cache-status"] == ["TarvexCache; hit; detail=public; age=0"]


@pytest.mark.parametrize("global_text,host_text,message", [
    ("cache", "", "Invalid `cache` - global cache configuration requires a block"),
    ("cache true", "", "Invalid `cache` - global cache configuration only supports block form"),
    ("cache { vary Accept; }", "",
     "Invalid `cache` - global cache configuration requires `max_entries`"),
    ("", 'cache "yes"', "Invalid `cache` - expected a boolean value"),
    ("", 'cache { coalesce_timeout "10s"; }', "Invalid `coalesce_timeout` - expected an integer value"),
    ("", "cache { coalesce_timeout -1; }", "Invalid `coalesce_timeout` - expected a non-negative integer"),
    ("", 'cache { purge_allowed_ips "nope"; }', "Invalid `purge_allowed_ips` - invalid IP or CIDR `nope`"),
    ("", "cache { purge_propagation true; }",
     "Invalid `purge_propagation` - expected a block with nested directives"),
    ("", 'cache { persist_interval "0.5s"; }', "Invalid `persist_interval` - minimum is 1 second(s)"),
    ("", "cache { persist_interval 30; }", "Invalid `persist_interval` - expected a duration string"),
    ("", 'cache { zone "a" { max_entries 1; } }',
     "Invalid `zone` - expected a string argument, not a block"),
])
def test_validation_messages(tmp_path, global_text, host_text, message):
    conf = tmp_path / "v.conf"
    conf.write_text(f"{{\n{global_text}\n}}\nlocalhost:8080 {{\nroot \"{tmp_path}\"\n{host_text}\n}}\n")
    run = subprocess.run([str(TARVEX), "validate", "--json", "--config", str(conf)],
                         capture_output=True, text=True, timeout=30)
    report = json.loads(run.stdout)
    assert [d["message"] for d in report["diagnostics"]
            if d["kind"] == "Invalid configuration"] == [message]


# --- persistence -------------------------------------------------------------------------------

import signal
import socket
import struct
import time
import zlib


def frame(kind, payload):
    body = bytes([kind]) + payload
    return struct.pack(">II", len(body) + 4, zlib.crc32(body)) + body


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack(">H", len(b)) + b


def read_frames(data):
    """The frames of a journal or snapshot: (kind, payload) pairs; asserts the file is whole."""
    out, pos = [], 0
    while pos < len(data):
        length, crc = struct.unpack_from(">II", data, pos)
        body = data[pos + 8:pos + 4 + length]
        assert zlib.crc32(body) == crc
        out.append((body[0], body[1:]))
        pos += 4 + length
    return out


def whole_frames(data):
    """The frames of a file being written: those before a tail that is not yet whole."""
    out, pos = [], 0
    while pos + 8 <= len(data):
        length, crc = struct.unpack_from(">II", data, pos)
        body = data[pos + 8:pos + 4 + length]
        if length < 5 or pos + 4 + length > len(data) or zlib.crc32(body) != crc:
            break
        out.append((body[0], body[1:]))
        pos += 4 + length
    return out


def store_payload(key, base, body, stored_ms, ttl_ms, headers=(("content-type", "text/plain"),)):
    p = text(key) + text(base) + b"\x00" + struct.pack(">HH", 200, len(headers))
    for name, value in headers:
        p += bytes([len(name)]) + name.encode() + struct.pack(">H", len(value)) + value.encode()
    p += struct.pack(">I", len(body)) + body + struct.pack(">qQ", stored_ms, ttl_ms)
    p += b"\x00\x00" + b"\x00" + struct.pack(">Q", 0) + b"\x00" + struct.pack(">H", 0)
    p += text("/p") + text("localhost") + b"\x00\x00" + b"\x00" + struct.pack(">H", 0) + b"\x00"
    return p + b"\x01"


def test_golden_remove_frame():
    assert frame(2, text("abc")) == bytes.fromhex("0000000a24da3796020003616263")


def persisted(origin, directory, extra=""):
    return proxied(origin, f'persist "{directory}"\n        persist_interval "1s"\n        {extra}')


def kill(tarvex, sig):
    proc = tarvex.procs[-1]
    proc.send_signal(sig)
    proc.wait(timeout=20)


def test_purge_access(tarvex, origin):
    port = tarvex(proxied(origin, 'purge_method\n        purge_allowed_ips "10.0.0.1"'))
    curl(port, "/a")
    assert curl(port, "/a", "-X", "PURGE")[0] == 403
    assert curl(port, "/a")[1]["cache-status"][0].startswith("TarvexCache; hit;")


def zone_dir(directory):
    # The writer creates the zone's directory at its first cycle after the zone is made, not
    # the request that makes it: it may not be there yet when the first answer arrives.
    wait_for(lambda: any(Path(directory).glob("host-*")))
    found = list(Path(directory).glob("host-*"))
    assert len(found) == 1, found
    return found[0]


def frames_on_disk(zone):
    """The whole frames of a zone's snapshot and journal. The writer's first compaction runs
    when it first sees the zone, and takes the stores made before it into the snapshot."""
    return [f for name in ("snapshot", "journal") if (zone / name).exists()
            for f in whole_frames((zone / name).read_bytes())]


def wait_for(predicate, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def test_restart_keeps_entries_and_kill_loses_nothing_committed(tarvex, origin, tmp_path):
    directory = tmp_path / "cache"
    body = persisted(origin, directory)
    port = tarvex(body)
    assert curl(port, "/a")[2] == b"alpha"
    curl(port, "/exact")
    zone = zone_dir(directory)
    # A store reaches the disk within persist_interval; kill -9 after that loses nothing.
    assert wait_for(lambda: len(frames_on_disk(zone)) >= 2)
    kill(tarvex, signal.SIGKILL)
    time.sleep(0.3)
    port = tarvex(body, port)
    _, headers, got = curl(port, "/a")
    assert got == b"alpha" and headers["cache-status"][0].startswith("TarvexCache; hit;")
    assert origin.hits["/a"] == 1


def test_private_entries_on_disk_hold_no_session_value(tarvex, origin, tmp_path):
    # A private entry is written with its owner's identity, which a session cookie's value,
    # a credential, must not be readable from.
    directory = tmp_path / "cache"
    body = persisted(origin, directory, "persist_private")
    port = tarvex(body)
    secret = "s3ss10n-" + "k" * 24
    curl(port, "/private", "-H", f"Cookie: PHPSESSID={secret}")
    zone = zone_dir(directory)

    def on_disk():
        # The first compaction may already have moved the record to the snapshot.
        return b"".join((zone / name).read_bytes() for name in ("snapshot", "journal")
                        if (zone / name).exists())
    assert wait_for(lambda: b"/private" in on_disk())
    kill(tarvex, signal.SIGTERM)
    assert b"/private" in on_disk() and secret.encode() not in on_disk()
    port = tarvex(body, port)
    _, headers, answer = curl(port, "/private", "-H", f"Cookie: PHPSESSID={secret}")
    assert headers["cache-status"][0].startswith("TarvexCache; hit; detail=private")
    assert answer == b"mine" and origin.hits["/private"] == 1


def test_a_path_that_is_not_utf8_costs_no_later_record(tarvex, origin, tmp_path):
    # The files hold keys and paths as UTF-8 and the restore stops at a record that is not:
    # an answer for such a path stays out of them, and the records after it stay readable.
    directory = tmp_path / "cache"
    body = persisted(origin, directory)
    port = tarvex(body)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        raw.sendall(f"GET /n/caf\xc3 HTTP/1.1\r\nHost: localhost:{port}\r\n"
                    "Connection: close\r\n\r\n".encode("latin-1"))
        assert b"stored=true" in raw.recv(65536)
    curl(port, "/a")
    zone = zone_dir(directory)
    assert wait_for(lambda: any(b"/a" in payload for _, payload in frames_on_disk(zone)))
    kill(tarvex, signal.SIGKILL)
    time.sleep(0.3)
    port = tarvex(body, port)
    assert curl(port, "/a")[1]["cache-status"][0].startswith("TarvexCache; hit;")


def test_purge_survives_kill(tarvex, origin, tmp_path):
    directory = tmp_path / "cache"
    body = persisted(origin, directory, 'purge_method\n        purge_allowed_ips "127.0.0.1"')
    port = tarvex(body)
    curl(port, "/a")
    curl(port, "/exact")
    zone = zone_dir(directory)
    # After the first compaction, which may take the stores into the snapshot.
    assert wait_for(lambda: (zone / "snapshot").exists() and len(frames_on_disk(zone)) >= 2)
    status, _, answer = curl(port, "/a", "-X", "PURGE")
    assert (status, answer) == (200, b"Purged")
    kinds = [k for k, _ in read_frames((zone / "journal").read_bytes())]
    assert kinds[-1] == 2
    kill(tarvex, signal.SIGKILL)
    time.sleep(0.3)
    port = tarvex(body, port)
    assert curl(port, "/a")[1]["cache-status"][0].startswith("TarvexCache; fwd=miss")
    assert curl(port, "/exact")[1]["cache-status"][0].startswith("TarvexCache; hit;")


def test_sigterm_flushes_and_compaction_files(tarvex, origin, tmp_path):
    directory = tmp_path / "cache"
    body = persisted(origin, directory)
    port = tarvex(body)
    curl(port, "/a")
    zone = zone_dir(directory)
    # The first compaction runs at once: a snapshot, an empty journal, no snapshot.tmp.
    assert wait_for(lambda: (zone / "snapshot").exists())
    for path in ("/exact", "/vary"):
        curl(port, path)
    kill(tarvex, signal.SIGTERM)
    assert not (zone / "snapshot.tmp").exists()
    frames = read_frames((zone / "snapshot").read_bytes()) + \
        read_frames((zone / "journal").read_bytes())
    keys = {p[2:2 + struct.unpack(">H", p[:2])[0]].decode().split("\n")[0] for _, p in frames}
    assert {k.rsplit("/", 1)[1] for k in keys} == {"a", "exact", "vary"}
    port = tarvex(body, port)
    for path in ("/a", "/exact", "/vary"):
        assert curl(port, path)[1]["cache-status"][0].startswith("TarvexCache; hit;"), path


def test_a_full_disk_keeps_the_files_and_persistence_resumes(tarvex, origin, tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", str(disk)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("mounting a small file system is not permitted here")
    try:
        directory = disk / "cache"
        body = persisted(origin, directory)
        port = tarvex(body, observed=True)
        curl(port, "/a")
        zone = zone_dir(directory)

        def stored():
            # Whole frames only: the test reads the files while the writer appends to them, and
            # a write that fails on the full disk shows its torn tail until it is cut back.
            return sum(len(whole_frames((zone / name).read_bytes()))
                       for name in ("snapshot", "journal") if (zone / name).exists())
        assert wait_for(lambda: (zone / "snapshot").exists() and stored() >= 1)
        # Fill the file system to the last byte.
        with open(disk / "filler", "wb", buffering=0) as filler:
            try:
                while True:
                    filler.write(b"\0" * 4096)
            except OSError:
                pass
        # More than the journal's last page holds.
        for i in range(40):
            curl(port, f"/n/{i}")

        def logged(text):
            return [r for r in records(tarvex) if text in r["message"]]
        assert wait_for(lambda: logged("journal flush failed"))
        assert logged("journal flush failed")[0]["level"] == "WARN"
        # The last good files stay.
        assert (zone / "snapshot").exists() and (zone / "journal").exists()
        assert stored() >= 1
        (disk / "filler").unlink()
        assert wait_for(lambda: logged("written to disk again"))
        assert logged("written to disk again")[0]["level"] == "WARN"
        assert len(logged("journal flush failed")) == 1
        assert wait_for(lambda: stored() >= 41)
        kill(tarvex, signal.SIGKILL)
        time.sleep(0.3)
        port = tarvex(body, port)
        for path in ["/a"] + [f"/n/{i}" for i in range(40)]:
            assert curl(port, path)[1]["cache-status"][0].startswith("TarvexCache; hit;"), path
    finally:
        for proc in tarvex.procs:
            if proc.poll() is None:
                stop_process(proc)
        subprocess.run(["umount", "-l", str(disk)], capture_output=True)


@pytest.mark.parametrize("damage,restored", [
    ("none", {"/one", "/two", "/three"}),
    ("truncated", {"/one", "/two"}),
    ("flipped", {"/one"}),
    ("bad-length", {"/one"}),
    ("removed", {"/one", "/three"}),
])
def test_restore_of_written_fixtures(tarvex, origin, tmp_path, damage, restored):
    directory = tmp_path / "cache"
    port = free_port()
    zone = directory / "host-localhost"
    zone.mkdir(parents=True)
    now = int(time.time() * 1000)
    frames = []
    for name in ("one", "two", "three"):
        key = f"http://localhost:{port}/{name}\nscope=public"
        frames.append(frame(1, store_payload(key, f"http://localhost:{port}/{name}",
                                             name.encode(), now, 600000)))
    if damage == "truncated":
        frames[2] = frames[2][:-3]
    elif damage == "flipped":
        frames[1] = frames[1][:20] + bytes([frames[1][20] ^ 1]) + frames[1][21:]
    elif damage == "bad-length":
        frames[1] = struct.pack(">I", 3) + frames[1][4:]
    elif damage == "removed":
        frames.append(frame(2, text(f"http://localhost:{port}/two\nscope=public")))
    (zone / "journal").write_bytes(b"".join(frames))
    conf = tmp_path / "fixture.conf"
    conf.write_text(f"""{{
    tcp {{ listen 127.0.0.1 }}
}}
localhost:{port} {{
    cache {{
        persist "{directory}"
    }}
    proxy {{
        upstream "http://127.0.0.1:{origin.server_address[1]}"
    }}
}}
""")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, cwd=tmp_path)
    try:
        wait_for_port(port, proc)
        hits = set()
        for name in ("/one", "/two", "/three"):
            status, headers, body = curl(port, name)
            if headers.get("cache-status", [""])[0].startswith("TarvexCache; hit;"):
                assert body == name[1:].encode()
                hits.add(name)
        assert hits == restored
    finally:
        stop_process(proc)


@pytest.mark.parametrize("damage", ["truncated", "flipped"])
def test_stores_after_a_damaged_journal_tail_survive_a_restart(tarvex, origin, tmp_path, damage):
    # Frames appended after a frame the restore stopped at would never be replayed: the
    # journal goes back to its last whole frame before anything is added. The snapshot cannot
    # be written (a directory holds its temporary name), so the journal alone carries them.
    directory = tmp_path / "cache"
    port = free_port()
    zone = directory / "host-localhost"
    zone.mkdir(parents=True)
    (zone / "snapshot.tmp").mkdir()
    now = int(time.time() * 1000)
    frames = [frame(1, store_payload(f"http://localhost:{port}/{name}\nscope=public",
                                     f"http://localhost:{port}/{name}", name.encode(), now,
                                     600000))
              for name in ("one", "two")]
    if damage == "truncated":
        frames[1] = frames[1][:-3]
    else:
        frames[1] = frames[1][:20] + bytes([frames[1][20] ^ 1]) + frames[1][21:]
    (zone / "journal").write_bytes(b"".join(frames))
    body = persisted(origin, directory)
    tarvex(body, port)
    assert curl(port, "/n/new")[1]["cache-status"][0].startswith("TarvexCache; fwd=miss")
    assert wait_for(lambda: b"/n/new" in (zone / "journal").read_bytes())
    kill(tarvex, signal.SIGKILL)
    time.sleep(0.3)
    tarvex(body, port)
    for path in ("/one", "/n/new"):
        assert curl(port, path)[1]["cache-status"][0].startswith("TarvexCache; hit;"), path
    assert origin.hits["/n/new"] == 1


def test_unwritable_directory_disables_the_zone(tarvex, origin, tmp_path):
    # A regular file where the directory should be: nothing can be created below it, even as
    # root.
    blocker = tmp_path / "blocker"
    blocker.write_text("")
    port = tarvex(persisted(origin, blocker / "cache"), observed=True)
    curl(port, "/a")

    def failures():
        return [r for r in records(tarvex) if "journal flush failed" in r["message"]]
    assert wait_for(failures)
    record = failures()[0]
    assert record["level"] == "WARN"
    assert record["summary"] == "Cache persistence journal flush failed"
    assert record["attributes"]["tarvex.cache.zone"] == "localhost"
    assert record["attributes"]["error"] in record["message"]
    # Compactions that cannot create the directory failed before: each counted and logged.
    # A compaction's failure may be logged after the flush's: wait for it rather than race it.
    def compaction_failures():
        return [r for r in records(tarvex) if "snapshot compaction failed" in r["message"]]
    assert wait_for(compaction_failures)
    compactions = compaction_failures()
    assert all(r["level"] == "WARN" for r in compactions)
    zone = {"tarvex_cache_zone": "localhost"}
    assert wait_for(lambda: metric(tarvex, "tarvex_cache_persistence_active", **zone) == 0)
    assert metric(tarvex, "tarvex_cache_persistence_errors_total", **zone) >= 1 + len(compactions)
    # The zone keeps serving from memory, and says so once.
    curl(port, "/exact")
    time.sleep(1.5)
    assert curl(port, "/a")[1]["cache-status"][0].startswith("TarvexCache; hit;")
    assert len(failures()) == 1


def test_restore_records(tarvex, origin, tmp_path):
    directory = tmp_path / "cache"
    port = free_port()
    zone = directory / "host-localhost"
    zone.mkdir(parents=True)
    key = f"http://localhost:{port}/one\nscope=public"
    good = frame(1, store_payload(key, f"http://localhost:{port}/one", b"one", int(time.time() * 1000),
                                  600000))
    # The journal's last frame was cut off by a crash.
    (zone / "journal").write_bytes(good + frame(2, text(key))[:-2])
    port = tarvex(persisted(origin, directory), port, observed=True)
    curl(port, "/a")
    messages = lambda: [(r["level"], r["message"], r["summary"]) for r in records(tarvex)]
    assert wait_for(lambda: len(messages()) >= 2)
    assert messages()[:2] == [
        ("DEBUG", "cache persistence: restored zone `localhost`: 1 records, 1 entries, 0 tombstones",
         "Cache entries restored from disk at startup"),
        ("DEBUG", "cache persistence: truncated tail in `localhost`; treating as a clean crash stop",
         "Truncated tail in the persistence files, treated as a clean stop")]
    assert all(r["attributes"]["tarvex.cache.zone"] == "localhost" for r in records(tarvex))
    assert wait_for(lambda: ("DEBUG", "cache persistence: compacted zone `localhost` snapshot",
                             "Snapshot compaction completed") in messages())


def test_eviction_and_purge_metrics(tarvex, origin):
    # 16 shards of one entry each: the 40 stores evict at least 24 for capacity.
    port = tarvex(proxied(origin, 'max_entries 16\n        purge_method\n'
                                  '        purge_allowed_ips "127.0.0.1"'), observed=True)
    for i in range(40):
        curl(port, f"/n/{i}")
    zone = {"tarvex_cache_zone": "localhost"}
    evictions = lambda: metric(tarvex, "tarvex_cache_evictions_total", **zone,
                               tarvex_cache_reason="size") or 0
    assert wait_for(lambda: metric(tarvex, "tarvex_cache_entries", **zone) + evictions() == 40)
    evicted = evictions()
    assert evicted >= 24
    sizes = lambda: [r for r in records(tarvex) if r["summary"] == "Cache entries evicted"]
    assert wait_for(lambda: sum(r["attributes"]["eviction.count"] for r in sizes()) == evicted)
    assert {r["attributes"]["eviction.reason"] for r in sizes()} == {"capacity_reached_lru"}

    # The sweeper removes an expired entry; the zone's next request reports it.
    curl(port, "/short/x")
    time.sleep(2.5)
    curl(port, "/n/0")
    assert wait_for(lambda: metric(tarvex, "tarvex_cache_evictions_total", **zone,
                                   tarvex_cache_reason="expired") == 1)
    assert wait_for(lambda: any(
        r["message"] == "Evicted 1 expired cache entries from zone localhost" and
        r["attributes"]["eviction.reason"] == "ttl_expired" for r in records(tarvex)))

    curl(port, "/a")
    assert curl(port, "/a", "-X", "PURGE")[2] == b"Purged"
    assert curl(port, "/missing", "-X", "PURGE")[2] == b"Purged"
    assert wait_for(lambda: metric(tarvex, "tarvex_cache_purges_total", **zone,
                                   tarvex_cache_scope="public") == 1)
    assert metric(tarvex, "tarvex_cache_purges_total", tarvex_cache_scope="private") is None
    # The second purge's metric may reach the store after the first one's.
    assert wait_for(lambda: metric(tarvex, "tarvex_cache_zero_purge_total", **zone,
                                   tarvex_cache_scope="all") == 1)
    purged = lambda: [(r["message"], r["attributes"]["cache.purged.count"])
                      for r in records(tarvex) if r["summary"] == "Cache purged"]
    assert wait_for(lambda: purged() == [("Purged 1 cache entries", 1)])


# --- propagation -------------------------------------------------------------------------------

import ssl
import urllib.request


class ControlPlane(http.server.ThreadingHTTPServer):
    """An HTTPS control-plane stub: it records each report and, unless silent, replays it to the
    peer node as a PURGE marked as a propagation."""
    daemon_threads = True

    def __init__(self, cert, key, peer_port=None, secret="s3cret", silent=False):
        self.reports, self.peer_port, self.secret, self.silent = [], peer_port, secret, silent
        self.replayed = []
        super().__init__(("127.0.0.1", 0), PlaneHandler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.socket = context.wrap_socket(self.socket, server_side=True)


class PlaneHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        if self.server.silent:
            time.sleep(8)
            return
        self.server.reports.append((self.headers.get("x-purge-secret"), json.loads(body), body))
        report = json.loads(body)
        req = urllib.request.Request(f"http://127.0.0.1:{self.server.peer_port}{report['path']}",
                                     method="PURGE", headers={
                                         "Host": f"localhost:{self.server.peer_port}",
                                         "x-purge-source": "propagation",
                                         "x-purge-secret": self.server.secret})
        try:
            status = urllib.request.urlopen(req, timeout=10).status
        except urllib.error.HTTPError as e:
            status = e.code
        self.server.replayed.append(status)
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()


@pytest.fixture
def test_ca(tmp_path):
    cert, key = tmp_path / "plane.pem", tmp_path / "plane.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


def start_plane(plane):
    threading.Thread(target=plane.serve_forever, daemon=True).start()
    return plane


@pytest.mark.parametrize("peer_secret,replayed,gone", [("s3cret", 200, True), ("wrong", 403, False)])
def test_propagation_between_nodes(tarvex, origin, test_ca, peer_secret, replayed, gone):
    cert, key = test_ca
    node_b = tarvex(proxied(origin, 'purge_method\n        purge_propagation { shared_secret "s3cret"; }'))
    plane = start_plane(ControlPlane(cert, key, node_b, secret=peer_secret))
    node_a = tarvex(proxied(origin, f"""purge_method
        purge_allowed_ips "127.0.0.1"
        purge_propagation {{
            control_plane_url "https://localhost:{plane.server_address[1]}/purge"
            shared_secret "s3cret"
            node_id "node-a"
        }}"""), env={"SSL_CERT_FILE": str(cert)})
    for port in (node_a, node_b):
        curl(port, "/a")
        assert curl(port, "/a")[1]["cache-status"][0].startswith("TarvexCache; hit;")
    assert curl(node_a, "/a?x=1", "-X", "PURGE")[:3:2] == (200, b"Purged")
    assert wait_for(lambda: plane.replayed)
    secret, report, raw = plane.reports[0]
    assert secret == "s3cret" and raw == b'{"origin":"node-a","path":"/a"}'
    assert plane.replayed == [replayed]
    status_b = curl(node_b, "/a")[1]["cache-status"][0]
    assert status_b.startswith("TarvexCache; fwd=miss") == gone
    plane.shutdown()


def test_silent_control_plane_gives_one_warning(tarvex, origin, test_ca):
    cert, key = test_ca
    plane = start_plane(ControlPlane(cert, key, silent=True))
    node = tarvex(proxied(origin, f"""purge_method
        purge_allowed_ips "127.0.0.1"
        purge_propagation {{
            control_plane_url "https://localhost:{plane.server_address[1]}/purge"
            shared_secret "s3cret"
        }}"""), env={"SSL_CERT_FILE": str(cert)})
    curl(node, "/a")
    started = time.time()
    assert curl(node, "/a", "-X", "PURGE")[0] == 200
    log = tarvex.logs[-1]
    assert wait_for(lambda: "deadline has elapsed" in log.read_text(), timeout=15)
    assert time.time() - started >= 4.5
    lines = [l for l in log.read_text().splitlines() if "Purge propagation" in l]
    assert len(lines) == 1 and lines[0].endswith(
        "Purge propagation to control-plane failed: deadline has elapsed")
    plane.shutdown()


# --- revalidation, stale serving and coalescing ---------------------------------------------------


def test_origin_304_refreshes_the_entry(tarvex, origin):
    port = tarvex(proxied(origin))
    assert curl(port, "/etag")[2] == b"tagged"
    # A client's no-cache revalidates the entry with its stored ETag.
    status, headers, body = curl(port, "/etag", "-H", "Cache-Control: no-cache")
    assert (status, body) == (200, b"tagged")
    assert headers["cache-status"] == ["TarvexCache; fwd=hit; detail=revalidated"]
    # The 304 refreshed it.
    assert curl(port, "/etag")[1]["cache-status"][0].startswith("TarvexCache; hit;")
    assert origin.hits["/etag"] == 2


def test_stale_while_revalidate_and_stale_if_error(tarvex, origin):
    port = tarvex(proxied(origin))
    assert curl(port, "/swr")[2] == b"v1"
    assert curl(port, "/sie")[2] == b"v1"
    time.sleep(1.6)
    # The leader goes upstream for a fresh copy; its answer is the new one.
    status, headers, body = curl(port, "/swr")
    assert body == b"v2" and headers["cache-status"] == ["TarvexCache; fwd=hit; detail=revalidated"]
    assert origin.hits["/swr"] == 2
    # The origin now fails: the stored response stands in for the 503.
    status, headers, body = curl(port, "/sie")
    assert (status, body) == (200, b"v1")
    assert headers["cache-status"][0].startswith("TarvexCache; hit; detail=stale-if-error,public")


def test_concurrent_misses_share_one_fetch(tarvex, origin):
    port = tarvex(proxied(origin))
    # The vary rules are known once the first variant is stored: 100 concurrent misses for
    # another variant make one origin fetch.
    curl(port, "/slow", "-H", "Accept-Language: en")
    assert origin.hits["/slow"] == 1
    run = subprocess.run(["h2load", "--h1", "-n", "100", "-c", "100", "-H", "accept-language: de",
                          f"http://localhost:{port}/slow"],
                         capture_output=True, text=True, timeout=60)
    assert "100 succeeded" in run.stdout, run.stdout
    assert origin.hits["/slow"] == 2


def test_doctor_best_practices_and_unknown_names(tmp_path):
    conf = tmp_path / "d.conf"
    conf.write_text(f"""{{
}}
localhost:8080 {{
    root "{tmp_path}"
    cache {{
        purge_method
        purge_allowed_ips "0.0.0.0/0" "::/0"
        persist_private
        bogus 1
        purge_propagation {{
            control_plane_url "http://cp"
        }}
    }}
}}
""")
    run = subprocess.run([str(TARVEX), "doctor", "--json", "--config", str(conf)],
                         capture_output=True, text=True, timeout=30)
    found = [(d["kind"], d["message"]) for d in json.loads(run.stdout)["diagnostics"]]
    best = "Best practice violation"
    expected = [
        ("Unknown directive", "`bogus` is unused in the block"),
        (best, "`purge_allowed_ips` allows every source address; restrict cache purging to "
               "trusted operators or internal networks"),
        (best, "`purge_allowed_ips` allows every source address; restrict cache purging to "
               "trusted operators or internal networks"),
        (best, "`control_plane_url` should use HTTPS in production environments"),
        (best, "`purge_propagation` has `control_plane_url` but no `shared_secret`; add a shared "
               "secret to authenticate purge webhooks"),
        (best, "`persist_private` writes private cache entries to disk; make sure the persistence "
               "directory is protected and required by your privacy policy"),
    ]
    assert [f for f in found if f in expected] == expected


def test_reload_keeps_entries_and_applies_max_entries(tarvex, origin, tmp_path):
    port = tarvex(proxied(origin, "max_entries 100"))
    for path in ("/a", "/exact"):
        curl(port, path)
    conf = tmp_path / f"tarvex-{port}.conf"
    # A reload keeps the zones and their entries.
    conf.write_text(conf.read_text().replace("max_entries 100", "max_entries 100\n coalesce_timeout 6"))
    tarvex.procs[-1].send_signal(signal.SIGHUP)
    time.sleep(1)
    assert curl(port, "/exact")[1]["cache-status"][0].startswith("TarvexCache; hit;")
    assert origin.hits["/exact"] == 1
    conf.write_text(conf.read_text().replace("max_entries 100", "max_entries 0"))
    tarvex.procs[-1].send_signal(signal.SIGHUP)
    # Capacity 0: the next request of the zone applies it, and nothing is served or stored.
    assert wait_for(lambda: curl(port, "/a")[1]["cache-status"][0].startswith("TarvexCache; fwd=miss"))
    conf.write_text(conf.read_text().replace("max_entries 0", "max_entries 100"))
    tarvex.procs[-1].send_signal(signal.SIGHUP)
    assert wait_for(lambda: curl(port, "/a")[1]["cache-status"][0].startswith("TarvexCache; hit;"))


def test_a_zone_holds_at_most_max_entries(tarvex, origin):
    port = tarvex(proxied(origin, "max_entries 3"))
    for i in range(12):
        assert curl(port, f"/n/{i}")[0] == 200
    # only-if-cached answers from the zone alone (504 when the entry is not there).
    held = [i for i in range(12)
            if curl(port, f"/n/{i}", "-H", "Cache-Control: only-if-cached")[0] == 200]
    assert 1 <= len(held) <= 3, held
    assert 11 in held  # the entry just stored is never the one evicted for it


def test_settings_follow_the_location(tarvex, origin):
    port = tarvex(proxied(origin) + """
    location /exact {
        cache false
    }
""")
    # The location that switches the cache off is honoured whichever location came first.
    curl(port, "/a")
    assert curl(port, "/a")[1]["cache-status"][0].startswith("TarvexCache; hit;")
    for _ in range(2):
        assert "cache-status" not in curl(port, "/exact")[1]
    assert curl(port, "/a")[1]["cache-status"][0].startswith("TarvexCache; hit;")


def test_directive_docs():
    docs = json.loads(subprocess.run([str(TARVEX), "directives"], capture_output=True,
                                     text=True, timeout=30).stdout)
    cache = [d for d in docs["default"] if d["name"] == "cache"]
    assert cache and cache[0]["subblock_link"] == "http_cache"
    assert cache[0]["usage"] == "cache [bool] | cache { ... }"
    nested = [d["name"] for d in docs["http_cache"]]
    assert nested == ["max_entries", "max_response_size", "zone", "vary", "vary_cookies", "ignore",
                      "litespeed_override_cache_control", "emit_litespeed_headers",
                      "ignore_request_cache_control", "enable_stale_while_revalidate",
                      "enable_stale_if_error", "coalesce_timeout", "purge_method",
                      "purge_allowed_ips", "purge_propagation", "control_plane_url",
                      "shared_secret", "node_id"]


@pytest.mark.parametrize("purge", ["menu~s", "menu ~s", "tag=menu ~s", "tag= menu~s"])
def test_litespeed_stale_purge_forms(tarvex, origin, purge):
    # However the back end spaces a stale purge of a tag, the tagged entry is stale after it:
    # the next request goes to the origin again.
    port = tarvex(proxied(origin, "litespeed_override_cache_control"))
    for _ in range(2):
        curl(port, "/ls", "-H", "Cookie: lang=en")
    assert origin.hits["/ls"] == 1
    curl(port, "/purge-as?" + urllib.parse.quote(purge))
    curl(port, "/ls", "-H", "Cookie: lang=en")
    assert origin.hits["/ls"] == 2


def test_litespeed_vary_tags_and_purge_header(tarvex, origin):
    port = tarvex(proxied(origin, "litespeed_override_cache_control\n        emit_litespeed_headers"))
    for cookie in ("lang=en", "lang=fr", "lang=en"):
        status, headers, body = curl(port, "/ls", "-H", f"Cookie: {cookie}")
        assert body == f"ls {cookie}".encode()
        # The LiteSpeed control headers and the upstream's Cache-Status stay inside.
        assert not any(h.startswith("x-litespeed-") and h != "x-litespeed-cache" for h in headers)
        assert len(headers["cache-status"]) == 1
    assert headers["x-litespeed-cache"] == ["hit"]
    assert origin.hits["/ls"] == 2
    curl(port, "/purger")
    _, headers, _ = curl(port, "/ls", "-H", "Cookie: lang=en")
    assert headers["cache-status"][0].startswith("TarvexCache; fwd=miss")
    assert origin.hits["/ls"] == 3
