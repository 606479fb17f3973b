"""OTLP receivers for black-box tests, on 127.0.0.1 port 0: a gRPC receiver (python3-grpcio
generic handlers) and an HTTP receiver (ThreadingHTTPServer on /v1/logs, /v1/traces,
/v1/metrics). Both decode with modules compiled by `protoc --python_out` from the module's own
.proto files, record every request with its metadata or headers, and answer from a script."""

import gzip
import http.server
import importlib
import json
import os
import pathlib
import subprocess
import sys
import threading
import time
from concurrent import futures

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROTO_DIR = ROOT / "modules" / "observability-otlp" / "proto"

SIGNALS = {
    "logs": ("opentelemetry.proto.collector.logs.v1.LogsService", "logs", "Logs", "rejected_log_records"),
    "traces": ("opentelemetry.proto.collector.trace.v1.TraceService", "trace", "Trace", "rejected_spans"),
    "metrics": ("opentelemetry.proto.collector.metrics.v1.MetricsService", "metrics", "Metrics",
                "rejected_data_points"),
}
PATHS = {"/v1/logs": "logs", "/v1/traces": "traces", "/v1/metrics": "metrics"}


def compile_protos(folder):
    """Compiles the .proto files into `folder` and makes them importable."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    files = [str(p.relative_to(PROTO_DIR)) for p in PROTO_DIR.rglob("*.proto")]
    subprocess.run(["protoc", f"-I{PROTO_DIR}", "-I/usr/include", f"--python_out={folder}", *files],
                   check=True, cwd=PROTO_DIR)
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))
    importlib.invalidate_caches()


def messages(signal):
    _, package, word, _ = SIGNALS[signal]
    module = importlib.import_module(f"opentelemetry.proto.collector.{package}.v1.{package}_service_pb2")
    return (getattr(module, f"Export{word}ServiceRequest"), getattr(module, f"Export{word}ServiceResponse"))


def retry_info_status(code, message, seconds, nanos=0, type_url="type.googleapis.com/google.rpc.RetryInfo"):
    """The bytes of a google.rpc.Status carrying one RetryInfo detail."""
    status_pb2 = importlib.import_module("google.rpc.status_pb2")
    details_pb2 = importlib.import_module("google.rpc.error_details_pb2")
    info = details_pb2.RetryInfo()
    info.retry_delay.seconds = seconds
    info.retry_delay.nanos = nanos
    status = status_pb2.Status(code=code, message=message)
    detail = status.details.add()
    detail.type_url = type_url
    detail.value = info.SerializeToString()
    return status.SerializeToString()


class Recorded:
    def __init__(self, signal, request, metadata, at):
        self.signal = signal
        self.request = request
        self.metadata = metadata
        self.at = at


class GrpcReceiver:
    """Answers each Export with the next scripted action (the last one repeats):
    ("ok",), ("partial", rejected, message), ("status", code_name, message[, details_bytes]),
    ("delay", seconds) before answering ok."""

    def __init__(self, script=(("ok",),), credentials=None):
        import grpc
        self.grpc = grpc
        self.script = list(script)
        self.requests = []
        self.lock = threading.Lock()
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=8),
                                  options=[("grpc.max_receive_message_length", 128 * 1024 * 1024)])
        handlers = []
        for signal, (service, _, _, rejected) in SIGNALS.items():
            request_type, response_type = messages(signal)
            handler = grpc.unary_unary_rpc_method_handler(
                self._export(signal, response_type, rejected),
                request_deserializer=request_type.FromString,
                response_serializer=response_type.SerializeToString)
            handlers.append(grpc.method_handlers_generic_handler(service, {"Export": handler}))
        self.server.add_generic_rpc_handlers(handlers)
        address = "127.0.0.1:0"
        if credentials is None:
            self.port = self.server.add_insecure_port(address)
        else:
            self.port = self.server.add_secure_port(address, credentials)
        self.server.start()

    def _export(self, signal, response_type, rejected):
        def handle(request, context):
            with self.lock:
                self.requests.append(Recorded(signal, request, dict(context.invocation_metadata()),
                                              time.monotonic()))
                action = self.script[min(len(self.requests), len(self.script)) - 1]
            kind = action[0]
            if kind == "delay":
                time.sleep(action[1])
                return response_type()
            if kind == "partial":
                response = response_type()
                setattr(response.partial_success, rejected, action[1])
                response.partial_success.error_message = action[2]
                return response
            if kind == "status":
                if len(action) > 3:
                    context.set_trailing_metadata((("grpc-status-details-bin", action[3]),))
                context.abort(getattr(self.grpc.StatusCode, action[1]), action[2])
            return response_type()
        return handle

    def stop(self):
        self.server.stop(0)


class HttpReceiver:
    """Answers each POST with the next scripted reply (the last one repeats), a dict with
    optional keys status (200), headers ({}), body (bytes, default an empty response message),
    delay (seconds before the head), trickle (seconds spread over the body)."""

    def __init__(self, script=({},), tls_context=None):
        self.script = list(script)
        self.requests = []
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("content-length", "0"))
                raw = self.rfile.read(length)
                headers = {k.lower(): v for k, v in self.headers.items()}
                body = gzip.decompress(raw) if headers.get("content-encoding") == "gzip" else raw
                signal = PATHS.get(self.path)
                decoded = None
                if signal and headers.get("content-type") == "application/x-protobuf":
                    request_type, _ = messages(signal)
                    decoded = request_type.FromString(body)
                elif signal and headers.get("content-type") == "application/json":
                    decoded = json.loads(body)
                with receiver.lock:
                    receiver.requests.append(Recorded(signal, decoded, headers, time.monotonic()))
                    receiver.requests[-1].path = self.path
                    receiver.requests[-1].raw = raw
                    reply = receiver.script[min(len(receiver.requests), len(receiver.script)) - 1]
                time.sleep(reply.get("delay", 0))
                payload = reply.get("body", b"")
                self.send_response(reply.get("status", 200))
                for name, value in reply.get("headers", {}).items():
                    self.send_header(name, value)
                self.send_header("content-length", str(len(payload)))
                self.end_headers()
                trickle = reply.get("trickle", 0)
                if trickle and payload:
                    step = trickle / len(payload)
                    for i in range(len(payload)):
                        self.wfile.write(payload[i:i + 1])
                        self.wfile.flush()
                        time.sleep(step)
                else:
                    self.wfile.write(payload)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if tls_context is not None:
            self.server.socket = tls_context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def make_ca_and_server_certificate(folder):
    """A test CA and a server certificate it signed for 127.0.0.1 and localhost; returns the
    paths (ca_cert, server_cert, server_key)."""
    folder = pathlib.Path(folder)
    ca_key, ca_crt = folder / "ca.key", folder / "ca.crt"
    key, csr, crt = folder / "server.key", folder / "server.csr", folder / "server.crt"
    ext = folder / "server.ext"
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", str(ca_key), "-out", str(ca_crt), "-days", "2", "-subj", "/CN=tarvex test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", str(key), "-out", str(csr), "-subj", "/CN=127.0.0.1")
    ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                   "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", str(csr), "-CA", str(ca_crt), "-CAkey", str(ca_key),
        "-CAcreateserial", "-out", str(crt), "-days", "2", "-extfile", str(ext))
    return ca_crt, crt, key


def make_self_signed_certificate(folder):
    folder = pathlib.Path(folder)
    key, crt = folder / "self.key", folder / "self.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", str(key), "-out", str(crt), "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return crt, key


def grpc_server_credentials(cert, key):
    import grpc
    return grpc.ssl_server_credentials([(pathlib.Path(key).read_bytes(), pathlib.Path(cert).read_bytes())])


def https_context(cert, key):
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert), str(key))
    context.set_alpn_protocols(["http/1.1"])
    return context


class Http2Sniffer:
    """A TCP relay in front of a clear-text gRPC receiver that reads the client's HTTP/2 frames
    and records, for each stream in the order they send data, the compressed flag of its first
    gRPC message."""

    def __init__(self, target_port):
        import socket
        self.target_port = target_port
        self.compressed = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        import socket
        while self.running:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            threading.Thread(target=self._pump, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, False), daemon=True).start()

    def _pump(self, source, sink, inspect):
        buffer = b""
        preface = 24
        seen = set()
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
                if not inspect:
                    continue
                buffer += data
                if preface:
                    cut = min(preface, len(buffer))
                    buffer, preface = buffer[cut:], preface - cut
                while len(buffer) >= 9:
                    length = int.from_bytes(buffer[0:3], "big")
                    if len(buffer) < 9 + length:
                        break
                    kind, flags = buffer[3], buffer[4]
                    stream = int.from_bytes(buffer[5:9], "big") & 0x7FFFFFFF
                    payload = buffer[9:9 + length]
                    buffer = buffer[9 + length:]
                    if kind == 0 and flags & 0x8:  # padded DATA
                        payload = payload[1:len(payload) - payload[0]]
                    if kind == 0 and payload and stream not in seen:
                        seen.add(stream)
                        self.compressed.append(payload[0] == 1)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.close()
                except OSError:
                    pass

    def stop(self):
        self.running = False
        self.listener.close()
