"""A stand-in ACME authority for the renewal-information tests: /dir/<scenario> is a
directory whose renewalInfo points back here, /ari/<scenario>/<id> answers as scripted, and
/dir-plain has no renewalInfo at all. Prints its port, then serves until stdin closes."""

import email.utils
import http.server
import json
import sys
import threading
import time

PAST = "2000-01-01T00:00:00Z"
FUTURE = "2999-01-01T00:00:00+02:00"
SCENARIOS = {
    # name: (status, retry-after or None, body)
    "past": (200, "3600", {"suggestedWindow": {"start": PAST, "end": "2000-01-02T00:00:00Z"}}),
    "future": (200, email.utils.formatdate(time.time() + 7200, usegmt=True),
               {"suggestedWindow": {"start": FUTURE, "end": "2999-01-02T00:00:00Z"},
                "explanationURL": "https://ca.test/why", "extra": 1}),
    "noretry": (200, None, {"suggestedWindow": {"start": PAST, "end": PAST}}),
    "badjson": (200, "60", '{"suggestedWindow": {"start": '),
    "noend": (200, "60", {"suggestedWindow": {"start": PAST}}),
    "problem": (404, "60", {"type": "urn:ietf:params:acme:error:malformed"}),
}
asked = []


class Handler(http.server.BaseHTTPRequestHandler):
    def reply(self, status, body, headers=()):
        data = body if isinstance(body, bytes) else (
            body if isinstance(body, str) else json.dumps(body)).encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        base = f"http://127.0.0.1:{self.server.server_address[1]}"
        parts = self.path.strip("/").split("/")
        directory = {"newNonce": base + "/nonce", "newAccount": base + "/account",
                     "newOrder": base + "/order"}
        if parts[0] == "dir-plain":
            return self.reply(200, directory)
        if parts[0] == "dir" and len(parts) == 2:
            directory["renewalInfo"] = f"{base}/ari/{parts[1]}/"
            return self.reply(200, directory)
        if parts[0] == "ari" and len(parts) == 3 and parts[1] in SCENARIOS:
            asked.append(parts[1] + "/" + parts[2])
            status, retry, body = SCENARIOS[parts[1]]
            headers = [("retry-after", retry)] if retry else []
            return self.reply(status, body, headers)
        if parts[0] == "asked":
            return self.reply(200, asked)
        self.reply(404, {})

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
