"""Black-box test of ACME renewal information (RFC 9773). Debian's pebble offers no
renewalInfo, so a small stand-in serves pebble's directory with renewalInfo added, pointing at
itself, and answers each host's renewal-information requests as scripted. Every host orders
from pebble through its own stand-in directory; then the provisioning passes ask for windows."""

import http.server
import json
import socketserver
import ssl
import subprocess
import threading
import time
import urllib.request
from email.utils import formatdate

import pytest

from support import free_ports, stop_process
from test_acme_on_demand import ResolvingPebble, handshake, log_text, start_tarvex, wait_until

PAST = {"suggestedWindow": {"start": "2000-01-01T00:00:00Z", "end": "2000-01-02T00:00:00Z"}}
FUTURE = {"suggestedWindow": {"start": "2200-01-01T00:00:00+02:00",
                              "end": "2200-01-02T00:00:00Z"},
          "explanationURL": "https://ca.test/why"}

# name: (Retry-After or None, body, directory offers renewalInfo)
SCENARIOS = {
    "past": ("60", PAST, True),
    "future": (lambda: formatdate(time.time() + 600, usegmt=True), FUTURE, True),
    "noretry": (None, PAST, True),
    "badjson": ("60", '{"suggestedWindow": {"start": ', True),
    "plain": ("60", PAST, False),
}


class RenewalInfoStandIn:
    def __init__(self, pebble):
        self.asked = {name: 0 for name in SCENARIOS}
        context = ssl.create_default_context(cafile=str(pebble.ca))
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def reply(self, status, body, headers=()):
                data = (body if isinstance(body, str) else json.dumps(body)).encode()
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                parts = self.path.strip("/").split("/")
                if len(parts) == 2 and parts[0] == "dir" and parts[1] in SCENARIOS:
                    with urllib.request.urlopen(pebble.directory, context=context) as r:
                        directory = json.loads(r.read())
                    if SCENARIOS[parts[1]][2]:
                        directory["renewalInfo"] = \
                            f"http://127.0.0.1:{stand_in.port}/ari/{parts[1]}"
                    return self.reply(200, directory)
                if len(parts) == 3 and parts[0] == "ari" and parts[1] in SCENARIOS:
                    stand_in.asked[parts[1]] += 1
                    retry, body, _ = SCENARIOS[parts[1]]
                    retry = retry() if callable(retry) else retry
                    return self.reply(200, body, [("retry-after", retry)] if retry else [])
                self.reply(404, {})

            def log_message(self, *args):
                pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def directory(self, scenario):
        return f"http://127.0.0.1:{self.port}/dir/{scenario}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def served_leaf(port, name, root):
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername",
                        name, "-CAfile", str(root), "-verify_return_error"],
                       input="", capture_output=True, text=True, timeout=30, errors="replace")
    if "BEGIN CERTIFICATE" not in r.stdout or "Verify return code: 0 (ok)" not in r.stdout:
        return None
    return r.stdout.split("-----BEGIN CERTIFICATE-----")[1].split("-----END")[0]


def test_the_renewal_window_decides_and_unusable_answers_leave_it_to_the_time_rule(tmp_path):
    http_port, tls_port = free_ports(2)
    pebble = ResolvingPebble(tmp_path, http_port, tls_port)
    stand_in = RenewalInfoStandIn(pebble)
    hosts = "".join(f"""
{name}.ari.test:{tls_port} {{
    root "{tmp_path}"
    tls {{
        provider acme
        directory "{stand_in.directory(name)}"
        contact ops@example.com
        cache "{tmp_path / 'acme-cache'}"
    }}
}}
""" for name in SCENARIOS)
    proc = start_tarvex(tmp_path, pebble, http_port, hosts)
    root = pebble.root(tmp_path)
    try:
        first = {}
        for name in SCENARIOS:
            wait_until(lambda: served_leaf(tls_port, f"{name}.ari.test", root) is not None,
                       proc, tmp_path, 90, f"a certificate for {name}.ari.test")
            first[name] = served_leaf(tls_port, f"{name}.ari.test", root)
        # The passes that follow ask for windows; a past start renews at the next pass.
        wait_until(lambda: served_leaf(tls_port, "past.ari.test", root) != first["past"],
                   proc, tmp_path, 60, "the renewal of past.ari.test")
        wait_until(lambda: min(stand_in.asked[n] for n in ("future", "noretry", "badjson")) >= 2,
                   proc, tmp_path, 60, "two renewal-information requests per host")
        # A future start keeps the certificate, and so does the time rule for the answers
        # that cannot be used (their windows would have said "renew").
        for name in ("future", "noretry", "badjson", "plain"):
            assert served_leaf(tls_port, f"{name}.ari.test", root) == first[name], name
        # A directory without the endpoint is never asked.
        assert stand_in.asked["plain"] == 0
    finally:
        stop_process(proc)
        stand_in.stop()
        pebble.stop()
