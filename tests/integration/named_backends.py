"""Small HTTP backends for the upstream-selection tests: each answers every request with its
own name (and, when asked, a Set-Cookie of its own), and can be switched between answering,
failing with 500, stalling and refusing connections."""

import http.server
import socket
import threading
import time


class NamedBackend:
    def __init__(self, name, host="127.0.0.1", port=0, set_cookie=None):
        self.name = name
        self.mode = "ok"  # ok, error, stall
        self.hits = 0
        self.last_headers = {}  # of the last request, names in lower case
        # A request for /hold gets its head and half its body, then waits for `release`.
        self.holding = 0
        self.release = threading.Event()
        backend = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, with_body):
                backend.hits += 1
                backend.last_headers = {k.lower(): v for k, v in self.headers.items()}
                if backend.mode == "stall":
                    time.sleep(5)
                status = 500 if backend.mode == "error" else 200
                body = f"{backend.name}\n".encode()
                if self.path == "/hold" and with_body:
                    self.send_response(200)
                    self.send_header("Content-Length", str(2 * len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    self.wfile.flush()
                    backend.holding += 1
                    backend.release.wait(20)
                    backend.holding -= 1
                    self.wfile.write(body)
                    return
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                if set_cookie:
                    self.send_header("Set-Cookie", set_cookie)
                self.end_headers()
                if with_body:
                    self.wfile.write(body)

            def do_GET(self):
                self.answer(True)

            def do_HEAD(self):
                self.answer(False)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET

        self.server = Server((host, port), Handler)
        self.port = self.server.server_address[1]
        self.host = host
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://{self.host}:{self.port}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
