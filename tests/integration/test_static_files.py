"""Black-box tests of static files: the server on loopback, curl as the client, and the
gzip, brotli and zstd tools decoding what it sends."""

import http.client
import os
import shutil
import socket
import struct
import subprocess
import time
import zlib
from pathlib import Path

import pytest

from support import free_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
SERVER = BUILD / "bin" / "tarvex"


def text_asset(size, seed=1):
    words = [b"alpha", b"beta", b"gamma", b"delta", b"static", b"file", b"tarvex", b"\n"]
    out = bytearray()
    x = seed
    while len(out) < size:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += words[x % len(words)] + b" "
    return bytes(out[:size])


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    base = tmp_path_factory.mktemp("static")
    root = base / "site"
    (root / "docs" / "img").mkdir(parents=True)
    (root / "pre").mkdir()
    files = {
        "index.html": b"<!doctype html><title>t</title>" + text_asset(5000),
        "app.js": text_asset(200000, 2),
        "small.txt": b"tiny",
        "empty.txt": b"",
        "logo.png": bytes(range(256)) * 8,
        "docs/readme.txt": b"read me\n",
        "docs/a b.txt": b"spaced\n",
        "docs/.maindesc": b"Documents <here>",
        "pre/app.css": text_asset(30000, 3),
        "errors/404.html": b"<h1>custom missing page</h1>",
        "errors/lang/en": b"<h1>english missing page</h1>",
    }
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    # Side files written by the real tools.
    css = root / "pre" / "app.css"
    subprocess.run(["brotli", "-kf", str(css)], check=True)
    subprocess.run(["gzip", "-kf", str(css)], check=True)
    (base / "secret.txt").write_bytes(b"outside the root")
    os.symlink(base / "secret.txt", root / "link-outside.txt")
    os.symlink(base, root / "dir-link")
    return {"base": base, "root": root, "files": files}


@pytest.fixture(scope="module")
def server(site):
    port = free_port()
    conf = site["base"] / "tarvex.conf"
    conf.write_text(f"""
{{
    tcp {{
        listen 127.0.0.1
    }}
}}
localhost:{port} {{
    root "{site['root']}"
    error_page 404 "{site['root'] / 'errors' / '404.html'}"
    location /docs {{
        root "{site['root'] / 'docs'}"
        directory_listing
    }}
    location /pre {{
        root "{site['root'] / 'pre'}"
        precompressed
    }}
    location /lang {{
        map request.header.x-lang lang {{
            regex "^(.*)$" "$1"
        }}
        error_page 404 "{site['root'] / 'errors' / 'lang'}/{{{{lang}}}}"
    }}
}}
""")
    proc = subprocess.Popen([str(SERVER), "run", "--config", str(conf)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.time() + 20
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError("server exited: " + proc.stdout.read().decode(errors="replace"))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.1)
    else:
        proc.kill()
        raise AssertionError("server did not listen: " + proc.stdout.read().decode(errors="replace"))
    yield f"http://localhost:{port}", port
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()


def curl(url, *args, path_as_is=False):
    """Status, header fields (lower-case names, in order) and the raw body bytes (what follows
    the head on the wire: for a HEAD request, anything at all would be a fault)."""
    # With --head curl prints the head as its output; the dump alone is then the answer.
    sink = "/dev/null" if "-I" in args else "-"
    cmd = ["curl", "-sS", "--max-time", "20", "-D", "-", "-o", sink,
           "--connect-to", "localhost::127.0.0.1:"]
    if path_as_is:
        cmd.append("--path-as-is")
    out = subprocess.run([*cmd, *args, url], capture_output=True, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    return status, headers, body


def field(headers, name):
    values = [v for n, v in headers if n == name]
    return values[0] if values else None


def decode(coding, data, tmp_path):
    if coding == "deflate":
        return zlib.decompress(data, -15)
    raw = tmp_path / f"body.{coding}"
    raw.write_bytes(data)
    tool = {"gzip": ["gzip", "-dc"], "br": ["brotli", "-dc"], "zstd": ["zstd", "-qdc"]}[coding]
    return subprocess.run([*tool, str(raw)], capture_output=True, check=True).stdout


def test_plain_get_and_head(server, site):
    url, _ = server
    status, headers, body = curl(url + "/logo.png")
    assert status == 200
    assert body == site["files"]["logo.png"]
    assert field(headers, "content-type") == "image/png"
    assert field(headers, "content-length") == str(len(body))
    assert field(headers, "accept-ranges") == "bytes"
    assert field(headers, "etag").startswith('W/"') and field(headers, "last-modified")
    assert field(headers, "content-encoding") is None, "png is never coded"

    status, head_headers, head_body = curl(url + "/logo.png", "-I")
    assert status == 200 and head_body == b""
    assert field(head_headers, "content-length") == str(len(body))
    assert field(head_headers, "etag") == field(headers, "etag")


def test_empty_and_small_files(server, site):
    url, _ = server
    status, headers, body = curl(url + "/empty.txt", "-H", "Accept-Encoding: gzip")
    assert (status, body, field(headers, "content-length")) == (200, b"", "0")
    status, headers, body = curl(url + "/small.txt", "-H", "Accept-Encoding: gzip")
    assert body == b"tiny" and field(headers, "content-encoding") is None


@pytest.mark.parametrize("coding", ["zstd", "br", "gzip", "deflate"])
def test_on_the_fly_coding_decodes_to_the_file(server, site, coding, tmp_path):
    url, _ = server
    status, headers, body = curl(url + "/app.js", "-H", f"Accept-Encoding: {coding}")
    assert status == 200
    assert field(headers, "content-encoding") == coding
    assert field(headers, "content-length") is None
    assert field(headers, "etag").endswith(f'-{coding}"')
    assert "Accept-Encoding" in field(headers, "vary")
    assert decode(coding, body, tmp_path) == site["files"]["app.js"]


def test_curl_compressed_and_side_files(server, site):
    url, _ = server
    status, headers, body = curl(url + "/index.html", "--compressed")
    assert status == 200 and body == site["files"]["index.html"]

    css = site["root"] / "pre" / "app.css"
    status, headers, body = curl(url + "/pre/app.css", "-H", "Accept-Encoding: gzip, br")
    assert field(headers, "content-encoding") == "br"
    assert body == (site["root"] / "pre" / "app.css.br").read_bytes(), "the side file itself"
    assert field(headers, "content-length") == str(len(body))
    assert "-precompress-br" in field(headers, "etag")
    status, headers, body = curl(url + "/pre/app.css", "-H", "Accept-Encoding: zstd, gzip")
    assert field(headers, "content-encoding") == "gzip", "no .zst side file: the .gz one"
    assert subprocess.run(["gzip", "-dc"], input=body, capture_output=True,
                          check=True).stdout == css.read_bytes()


def test_ranges(server, site):
    url, _ = server
    data = site["files"]["app.js"]
    status, headers, body = curl(url + "/app.js", "-r", "100-199", "-H", "Accept-Encoding: gzip")
    assert status == 206 and body == data[100:200]
    assert field(headers, "content-range") == f"bytes 100-199/{len(data)}"
    assert field(headers, "content-encoding") is None

    status, headers, body = curl(url + "/app.js", "-r", "-50")
    assert status == 206 and body == data[-50:]

    status, headers, body = curl(url + "/app.js", "-r", "0-9,1000-1009")
    assert status == 206
    ctype = field(headers, "content-type")
    assert ctype.startswith("multipart/byteranges; boundary=")
    boundary = ctype.split("=", 1)[1].encode()
    parts = body.split(b"--" + boundary)
    assert parts[0] == b"" and parts[-1] == b"--\r\n"
    payloads = [p.split(b"\r\n\r\n", 1)[1][:-2] for p in parts[1:-1]]
    assert payloads == [data[0:10], data[1000:1010]]

    status, headers, _ = curl(url + "/app.js", "-r", f"{len(data)}-")
    assert status == 416 and field(headers, "content-range") == f"bytes */{len(data)}"
    status, _, _ = curl(url + "/empty.txt", "-r", "0-0")
    assert status == 416

    status, _, body = curl(url + "/app.js", "-r", "0-9", "-I")
    assert status == 206 and body == b""


def test_flood_of_byte_ranges_is_answered_with_the_whole_file(server, site):
    # Each part of a multipart answer costs the server a read and a head: a field of many tiny
    # ranges is ignored past a bound, as any server may, and the file follows whole.
    url, _ = server
    data = site["files"]["app.js"]
    for count, status in ((100, 206), (101, 200), (2000, 200)):
        ranges = ",".join(f"{3 * i}-{3 * i}" for i in range(count))
        got, headers, body = curl(url + "/app.js", "-r", ranges)
        assert got == status, count
        if status == 200:
            assert body == data and field(headers, "content-range") is None
        else:
            assert field(headers, "content-type").startswith("multipart/byteranges; boundary=")
            assert body.count(b"content-range: bytes ") == count


def test_conditionals(server, site):
    url, _ = server
    _, headers, _ = curl(url + "/index.html")
    etag, modified = field(headers, "etag"), field(headers, "last-modified")
    status, headers, body = curl(url + "/index.html", "-H", f"If-None-Match: {etag}")
    assert status == 304 and body == b"" and field(headers, "etag") == etag
    status, _, _ = curl(url + "/index.html", "-H", f"If-Modified-Since: {modified}")
    assert status == 304
    status, _, _ = curl(url + "/index.html", "-H", f"If-Match: {etag}")
    assert status == 412, "weak tags never match strongly"
    status, _, body = curl(url + "/index.html", "-H", "If-Match: *")
    assert status == 200 and body == site["files"]["index.html"]
    status, _, body = curl(url + "/index.html", "-r", "0-4", "-H", f"If-Range: {etag}")
    assert status == 200, "an entity tag in If-Range sends the whole file"


def test_options_and_methods(server):
    url, _ = server
    status, headers, _ = curl(url + "/index.html", "-X", "OPTIONS")
    assert status == 204 and field(headers, "allow") == "GET, HEAD, POST, OPTIONS"
    status, headers, _ = curl(url + "/index.html", "-X", "DELETE")
    assert status == 405 and field(headers, "allow") == "GET, HEAD, POST, OPTIONS"


def test_listing_and_error_page(server, site):
    url, _ = server
    status, headers, body = curl(url + "/docs/")
    assert status == 200 and field(headers, "content-type") == "text/html"
    page = body.decode()
    assert '<a href="/docs/a%20b.txt">a b.txt</a>' in page
    assert '<a href="/docs/img/">img</a>' in page
    assert ".maindesc" not in page and "Documents &lt;here&gt;" in page
    status, _, _ = curl(url + "/pre/")
    assert status == 403, "listing is off outside /docs"
    status, headers, body = curl(url + "/no/such/file")
    assert status == 404 and body == site["files"]["errors/404.html"]


@pytest.mark.parametrize("path", [
    "/../secret.txt",
    "/%2e%2e/secret.txt",
    "/docs/%2e%2e/%2e%2e/secret.txt",
    "/docs%2f..%2f..%2fsecret.txt",
    "/docs%5c..%5c..%5csecret.txt",
    "/link-outside.txt",
    "/dir-link/secret.txt",
    "/secret.txt%00.html",
    "/%00",
])
def test_nothing_outside_the_root(server, path):
    url, _ = server
    status, _, body = curl(url + path, path_as_is=True)
    assert b"outside the root" not in body
    assert status in (400, 403, 404), status


@pytest.mark.parametrize("lang,page", [
    ("en", "errors/lang/en"),
    ("../../../secret.txt", None),
    ("../lang/../../../secret.txt", None),
])
def test_error_page_path_injection(server, site, lang, page):
    """A request value that fills in an error page's path never reaches a file above the
    configured folder; the host's own page answers instead."""
    url, _ = server
    status, headers, body = curl(url + "/lang/missing", "-H", f"X-Lang: {lang}")
    assert status == 404
    assert b"outside the root" not in body
    assert body == site["files"][page or "errors/404.html"]


def test_head_sends_no_body_bytes_on_a_kept_connection(server, site):
    """A HEAD answer that leaked body bytes would corrupt the next answer on the connection."""
    _, port = server
    request = (f"HEAD /app.js HTTP/1.1\r\nHost: localhost:{port}\r\nAccept-Encoding: gzip\r\n\r\n"
               f"HEAD /logo.png HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n"
               f"GET /small.txt HTTP/1.1\r\nHost: localhost:{port}\r\nConnection: close\r\n\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(request.encode())
        data = b""
        while chunk := conn.recv(65536):
            data += chunk
    answers = data.split(b"\r\n\r\n")
    assert answers[0].startswith(b"HTTP/1.1 200") and b"content-encoding: gzip" in answers[0]
    assert answers[1].startswith(b"HTTP/1.1 200")
    assert f"content-length: {len(site['files']['logo.png'])}".encode() in answers[1]
    assert answers[2].startswith(b"HTTP/1.1 200")
    assert answers[3] == b"tiny"


def test_a_small_file_rewritten_in_place_is_never_served_stale(server, site):
    """Small files that stood unchanged for a while are answered from memory. A rewrite that
    keeps the inode, the size and (put back) the modification time must still be seen at once,
    on the same connection, whole and in ranges."""
    _, port = server
    path = site["root"] / "settled.txt"
    path.write_bytes(b"first version of the text")
    stamp = path.stat()
    time.sleep(1.2)  # long enough unchanged to be held in memory

    def get(conn, headers=None):
        conn.request("GET", "/settled.txt", headers={"Host": f"localhost:{port}", **(headers or {})})
        answer = conn.getresponse()
        return answer.status, answer.read()

    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        for _ in range(4):
            assert get(conn) == (200, b"first version of the text")
        assert get(conn, {"Range": "bytes=6-12"}) == (206, b"version")
        path.write_bytes(b"other version of the text")
        os.utime(path, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
        assert path.stat().st_ino == stamp.st_ino and path.stat().st_mtime_ns == stamp.st_mtime_ns
        for _ in range(2):
            assert get(conn) == (200, b"other version of the text")
            assert get(conn, {"Range": "bytes=0-4"}) == (206, b"other")
    finally:
        conn.close()
        path.unlink()


def test_a_file_that_shrinks_while_sent_ends_the_connection(server, site):
    """The length is announced before the body is read: a file cut short meanwhile must not end
    as a short answer that looks complete, with the next answer read as part of its body."""
    _, port = server
    size = 32 * 1024 * 1024
    path = site["root"] / "shrinking.bin"
    path.write_bytes(b"x" * size)
    request = (f"GET /shrinking.bin HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n"
               f"GET /small.txt HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n")
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            conn.sendall(request.encode())
            data = b""
            while b"\r\n\r\n" not in data or len(data) < 200000:
                data += conn.recv(65536)
            with open(path, "r+b") as f:
                f.truncate(0)
            closed = False
            while True:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    closed = True
                    break
                data += chunk
    finally:
        path.unlink()
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200") and f"content-length: {size}".encode() in head
    assert closed, "the connection must end after a short body"
    assert len(body) < size
    assert b"HTTP/1.1" not in body, "no further answer after a short body"


def test_clients_leaving_in_the_middle_of_large_files_do_not_stop_the_server(server, site):
    """A file goes out straight from its descriptor; a client that resets the connection midway
    must cost that connection only, never the process."""
    _, port = server
    path = site["root"] / "large-for-reset.bin"
    path.write_bytes(os.urandom(1024 * 1024) * 16)
    try:
        for _ in range(20):
            conn = socket.create_connection(("127.0.0.1", port), timeout=10)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            conn.sendall(f"GET /large-for-reset.bin HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n"
                         .encode())
            assert conn.recv(4096).startswith(b"HTTP/1.1 200")
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
        time.sleep(0.5)
        status, _, body = curl(f"http://localhost:{port}/small.txt")
        assert status == 200 and body == b"tiny"
    finally:
        path.unlink()


def test_the_trailing_slash_redirect_follows_the_rewritten_path(tmp_path):
    """The redirect looks at the path the request has after a rewrite: a directory reached by a
    rewritten path that ends in "/" is served, and one whose rewritten path lacks it is
    redirected to that path with "/" added, location prefix and query included."""
    root = tmp_path / "site"
    (root / "docs" / "nested").mkdir(parents=True)
    (root / "index.html").write_text("top index")
    (root / "docs" / "index.html").write_text("docs index")
    (root / "docs" / "nested" / "index.html").write_text("nested index")
    port = free_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""
{{
    tcp {{
        listen 127.0.0.1
    }}
}}
localhost:{port} {{
    root "{root}"
    rewrite "^/to-docs$" "/docs"
    rewrite "^/(x)$" "/$1a"
    rewrite "^/via(.*)$" "/$1"
    location /docs {{
        root "{root / 'docs'}"
        rewrite "^/old$" "/"
        rewrite "^/(n)$" "/nested"
    }}
}}
""")
    proc = subprocess.Popen([str(SERVER), "run", "--config", str(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.1)
        base = f"http://localhost:{port}"
        # "$1a" names no group: the rewritten path is "/", whose index is served.
        assert curl(base + "/x")[::2] == (200, b"top index")
        status, headers, _ = curl(base + "/to-docs")
        assert (status, field(headers, "location")) == (301, "/docs/")
        # Inside the location: the rewritten path below its prefix.
        assert curl(base + "/docs/old")[::2] == (200, b"docs index")
        status, headers, _ = curl(base + "/docs/n")
        assert (status, field(headers, "location")) == (301, "/docs/nested/")
        # Without a rewrite the client's own spelling is kept.
        status, headers, _ = curl(base + "/docs/nested?a=b")
        assert (status, field(headers, "location")) == (301, "/docs/nested/?a=b")
        status, headers, _ = curl(base + "/docs")
        assert (status, field(headers, "location")) == (301, "/docs/")
        # A rewritten path that starts with "//" is redirected with one "/": "//docs/" would
        # send the client to a host named "docs".
        status, headers, _ = curl(base + "/via/docs")
        assert (status, field(headers, "location")) == (301, "/docs/")
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def open_paths(pid, folder):
    """The files under `folder` that the process holds open, as the kernel names them."""
    out = []
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith(str(folder)):
            out.append(target)
    return out


def test_files_deleted_while_cached_are_closed_without_further_requests(tmp_path):
    """The threads keep served files open for the next request; a file deleted meanwhile must
    not stay open (with its disk space) on a thread that sees no more requests for it. Served
    whole, in ranges, compressed and from a precompressed side file, on every thread."""
    root = tmp_path / "site"
    root.mkdir()
    names = ["whole.bin", "ranged.bin", "coded.txt", "side.css", "side.css.gz"]
    for name in names:
        (root / name).write_bytes(text_asset(300000, len(name)))
    port = free_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f'{{\n    tcp {{\n        listen 127.0.0.1\n    }}\n}}\n'
                    f'localhost:{port} {{\n    root "{root}"\n    precompressed\n}}\n')
    proc = subprocess.Popen([str(SERVER), "run", "--config", str(conf)],
                            stdout=open(tmp_path / "server.log", "wb"), stderr=subprocess.STDOUT)
    try:
        from support import wait_for_port
        wait_for_port(port, proc)
        url = f"http://localhost:{port}"
        # New connections spread over the threads; each asks several times, so that the files
        # are reused and kept.
        for _ in range(24):
            assert curl(f"{url}/whole.bin")[0] == 200
            assert curl(f"{url}/ranged.bin", "-H", "Range: bytes=10-2000")[0] == 206
            assert curl(f"{url}/coded.txt", "-H", "Accept-Encoding: gzip")[0] == 200
            status, headers, _ = curl(f"{url}/side.css", "-H", "Accept-Encoding: gzip")
            assert status == 200 and field(headers, "content-encoding") == "gzip", headers
        assert open_paths(proc.pid, root), "the served files are kept open"
        for name in names:
            (root / name).unlink()
        deadline = time.monotonic() + 20
        while open_paths(proc.pid, root) and time.monotonic() < deadline:
            time.sleep(0.2)
        assert open_paths(proc.pid, root) == []
        # The server goes on serving.
        assert curl(f"{url}/whole.bin")[0] == 404
    finally:
        proc.terminate()
        proc.wait(timeout=15)


def test_modification_times_past_the_clock_range_stay_in_the_future(server, site):
    """A file dated past 2262 (a tar archive can carry such a date) overflows the nanosecond
    clock: its Last-Modified and its listing date must not wrap into the 19th century, and the
    date the server sent must still answer If-Modified-Since with 304."""
    far = site["root"] / "docs" / "far-future.txt"
    far.write_bytes(b"from the future\n")
    seconds = 15_000_000_000  # the year 2445
    os.utime(far, (seconds, seconds))
    if int(far.stat().st_mtime) != seconds:
        far.unlink()
        pytest.skip("the file system cannot hold that date")
    url, _ = server
    try:
        status, headers, body = curl(url + "/docs/far-future.txt")
        assert status == 200 and body == b"from the future\n"
        modified = field(headers, "last-modified")
        year = int(modified.split()[3])
        assert year >= 2262, modified
        status, _, _ = curl(url + "/docs/far-future.txt", "-H", f"If-Modified-Since: {modified}")
        assert status == 304
        status, _, page = curl(url + "/docs/")
        row = next(line for line in page.decode().split("\n") if "far-future.txt" in line)
        listed = int(row.rsplit("</td>", 2)[-2].rsplit(" ", 1)[-1])
        assert listed >= 2262, row
    finally:
        far.unlink()
