"""Request handling over HTTP/3, end to end: the `tarvex` program with two TLS host blocks on
one port, and gtlsclient as the HTTP/3 client. Static files, built-in error pages, the
trailing-slash redirect, the host block chosen by :authority, what a stage sees of an HTTP/3
request, a malformed request, and the HTTP/3 advertisement of the TCP side.

gtlsclient sends only the pseudo-header fields and a user-agent: requests with cookies or
chosen header fields cannot be made with it. It sends the name it connects to as TLS server
name, and localhost for an IP address (its --sni option is not used), so every connection
here names localhost. Requests with cookies go out through tarvex-h3-probe, a client built
with the tree on the same QUIC and HTTP/3 libraries as the server."""

import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from support import stop_process, free_tcp_udp_port as free_port, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"
PROBE = BUILD / "bin" / "tarvex-h3-probe"

H3_NO_ERROR = 0x100
H3_MESSAGE_ERROR = 0x10E

# Request facts a stage can test, each checked by a matcher that switches the root.
PROBES = {
    "version": 'request.version == "HTTP/3.0"',
    "scheme": 'request.scheme == "https"',
    "host": 'request.header.host == "b.test:{port}"',
    "client": 'remote.ip == "127.0.0.1"',
    "agent": 'request.header.user-agent ~ "ngtcp2"',
}
# Facts about the cookies of the request, checked the same way; gtlsclient cannot send any, so
# tarvex-h3-probe, a client of our own on the same QUIC libraries, sends these requests.
COOKIE_PROBES = {
    "joined": 'request.header.cookie == "a=1; b=2"',
    "by_name": 'request.cookie.b == "2"',
}


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    base = tmp_path_factory.mktemp("h3")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "site.key", "-out",
                    "site.crt", "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,DNS:b.test"], cwd=base, check=True,
                   capture_output=True)
    site, other, no, yes = base / "site", base / "other", base / "no", base / "yes"
    (site / "docs").mkdir(parents=True)
    (site / "index.html").write_text("site of localhost\n")
    (site / "docs" / "index.html").write_text("docs\n")
    # Larger than what a stream buffers ahead of the client's acknowledgements.
    (site / "big.bin").write_bytes(os.urandom(700_000))
    other.mkdir()
    (other / "index.html").write_text("site of b.test\n")
    for root, text in ((no, "no\n"), (yes, "yes\n")):
        root.mkdir()
        for name in (*PROBES, *COOKIE_PROBES):
            (root / name).write_text(text)
    port = free_port()
    tls = f'tls "{base / "site.crt"}" "{base / "site.key"}"'
    probes = "".join(f"    match {name} {{ {cond.format(port=port)} }}\n"
                     f'    location /probe/{name} {{ if {name} {{ root "{yes}" }} }}\n'
                     for name, cond in (*PROBES.items(), *COOKIE_PROBES.items()))
    conf = base / "tarvex.conf"
    conf.write_text(f"""localhost:{port} {{
    {tls}
    root "{site}"
}}
b.test:{port} {{
    {tls}
    root "{no}"
    location / {{ root "{other}" }}
{probes}}}
""")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=base,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        wait_for_port(port, proc)
        yield {"port": port, "base": base, "site": site}
    finally:
        stop_process(proc)


class Response:
    def __init__(self):
        self.headers = []  # (name, value) in the order received
        self.close_code = None
        self.body = None

    def header(self, name):
        return [v for n, v in self.headers if n == name]

    @property
    def status(self):
        return int(self.header(":status")[0]) if self.header(":status") else None


def h3(server, tmp_path, urls, *args):
    """One HTTP/3 connection to the server's port carrying `urls`, in order; one Response per
    URL. Bodies are saved under the URL's last path segment, so those must differ."""
    out = tmp_path / f"dl{len(list(tmp_path.iterdir()))}"
    out.mkdir()
    r = subprocess.run(["gtlsclient", "--no-http-dump", "--exit-on-all-streams-close",
                        "--timeout=10s", f"--download={out}", *args, "localhost",
                        str(server["port"]), *urls], capture_output=True, text=True,
                       timeout=60)
    streams = {}
    for line in r.stdout.splitlines() + r.stderr.splitlines():
        if m := re.match(r"http: stream 0x([0-9a-f]+) \[(.+?): (.*)\]$", line):
            streams.setdefault(int(m[1], 16), Response()).headers.append((m[2], m[3]))
        elif m := re.match(r"HTTP stream (\d+) closed with error code (\d+)", line):
            streams.setdefault(int(m[1]), Response()).close_code = int(m[2])
    responses = []
    for i, url in enumerate(urls):
        resp = streams.get(4 * i, Response())
        name = url.split("?")[0].rstrip("/").rsplit("/", 1)[-1]
        saved = out / (name if "/" in url[len("https://"):].rstrip("/") else "index.html")
        resp.body = saved.read_bytes() if saved.exists() else None
        responses.append(resp)
    return responses, r.stdout + r.stderr


def url(server, path, host="localhost"):
    return f"https://{host}:{server['port']}{path}"


def test_static_files_over_http3(server, tmp_path):
    (big, page), log = h3(server, tmp_path, [url(server, "/big.bin"), url(server, "/")])
    assert big.status == 200, log[-3000:]
    assert big.body == (server["site"] / "big.bin").read_bytes()
    assert big.header("content-length") == ["700000"]
    assert big.header("content-type") == ["application/octet-stream"]
    assert page.status == 200
    assert page.body == b"site of localhost\n"
    for resp in (big, page):
        assert resp.header("server") == ["Tarvex"]
        assert len(resp.header("date")) == 1 and resp.header("date")[0].endswith(" GMT")
        assert resp.header("alt-svc") == []  # HTTP/3 is not advertised over HTTP/3
        assert resp.close_code == H3_NO_ERROR


def test_error_pages_and_redirect_over_http3(server, tmp_path):
    port = server["port"]
    cases = [
        ("/missing", 404, b"The requested resource wasn&#x27;t found."),
        ("/a/../../escape", 400, b"The request was invalid."),
        ("/bad%5cpath", 400, b"The request was invalid."),
    ]
    urls = [url(server, path) for path, _, _ in cases] + [url(server, "/docs?x=1")]
    responses, log = h3(server, tmp_path, urls)
    for (path, status, text), resp in zip(cases, responses):
        assert resp.status == status, (path, log[-3000:])
        assert resp.header("content-type") == ["text/html"], path
        assert resp.header("server") == ["Tarvex"], path
        assert resp.body.startswith(b"<!doctype html>\n<html lang=\"en\">\n"), path
        assert f'<span class="error-code">{status}</span>'.encode() in resp.body, path
        assert text in resp.body, path
    redirect = responses[-1]
    assert redirect.status == 301
    assert redirect.header("location") == [f"https://localhost:{port}/docs/?x=1"]


def test_authority_chooses_the_host_block(server, tmp_path):
    # The TLS name is localhost on every connection; the :authority decides.
    responses, log = h3(server, tmp_path, [url(server, "/", host="b.test")])
    assert responses[0].status == 200, log[-3000:]
    assert responses[0].body == b"site of b.test\n"
    responses, log = h3(server, tmp_path, [url(server, "/", host="LOCALHOST")])
    assert responses[0].body == b"site of localhost\n", log[-3000:]


def test_stages_see_the_http3_request(server, tmp_path):
    urls = [url(server, f"/probe/{name}/{name}", host="b.test") for name in PROBES]
    responses, log = h3(server, tmp_path, urls)
    seen = {name: resp.body for name, resp in zip(PROBES, responses)}
    assert seen == {name: b"yes\n" for name in PROBES}, log[-3000:]


def test_malformed_request_is_refused_and_the_server_goes_on(server, tmp_path):
    # A method must be a token. The request carries a body, so the server also asks the client
    # to stop sending it.
    body = tmp_path / "body.bin"
    body.write_bytes(os.urandom(200_000))
    (resp,), log = h3(server, tmp_path, [url(server, "/")], "-m", "G T", f"--data={body}")
    assert resp.status is None, log[-3000:]
    assert resp.close_code == H3_MESSAGE_ERROR, log[-3000:]
    frames = [l for l in log.splitlines() if " frm rx " in l and " id=0x0 " in l]
    assert any("RESET_STREAM" in f and "(0x10e)" in f for f in frames), frames
    assert any("STOP_SENDING" in f and "(0x10e)" in f for f in frames), frames
    (resp,), log = h3(server, tmp_path, [url(server, "/")])
    assert resp.body == b"site of localhost\n", log[-3000:]


def probe(server, requests):
    """Sends `requests` (lists of (name, value) fields, sent as given) on one HTTP/3 connection
    with tarvex-h3-probe; (status, reset code, body) per request."""
    args = ["\n".join(f"{n}: {v}" for n, v in fields) for fields in requests]
    r = subprocess.run([str(PROBE), str(server["port"]), "localhost", *args],
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    out = []
    for line in r.stdout.decode().splitlines():
        status, reset, body = line.split(" ")
        out.append((None if status == "-" else int(status), None if reset == "-" else int(reset),
                    b"" if body == "-" else bytes.fromhex(body)))
    return out


def test_cookie_fields_are_joined_for_the_stages(server):
    # Three cookie fields; the one that is not visible text is left out of the joined one.
    head = [(":method", "GET"), (":scheme", "https"),
            (":authority", f"b.test:{server['port']}")]
    cookies = [("cookie", "a=1"), ("user-agent", "probe"), ("cookie", "bad=\u00e9"),
               ("cookie", "b=2")]
    requests = [head + [(":path", f"/probe/{name}/{name}")] + cookies for name in COOKIE_PROBES]
    seen = {name: body for name, (_, _, body) in zip(COOKIE_PROBES, probe(server, requests))}
    assert seen == {name: b"yes\n" for name in COOKIE_PROBES}


def test_a_request_may_name_its_host_by_a_host_field(server):
    # A request relayed from HTTP/1.1 may carry Host instead of :authority; one that names no
    # host at all is malformed.
    port = server["port"]
    head = [(":method", "GET"), (":scheme", "https"), (":path", "/")]
    named, other, nameless = probe(server, [head + [("host", f"localhost:{port}")],
                                            head + [("host", f"b.test:{port}")], head])
    assert named == (200, None, b"site of localhost\n")
    assert other == (200, None, b"site of b.test\n")
    assert nameless[0] in (None, 400) and nameless[2] != b"site of localhost\n"


@pytest.mark.parametrize("version", ["--http1.1", "--http2"])
@pytest.mark.parametrize("path,status", [("/", 200), ("/missing", 404)])
def test_tcp_responses_advertise_http3(server, version, path, status):
    port = server["port"]
    r = subprocess.run(["curl", "-sS", "--max-time", "10", version, "--cacert",
                        str(server["base"] / "site.crt"), "-D", "-", "-o", "/dev/null",
                        f"https://localhost:{port}{path}"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].split(" ")[1] == str(status), lines[0]
    alt_svc = [l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("alt-svc:")]
    assert alt_svc == [f'h3=":{port}", h3-29=":{port}"']
