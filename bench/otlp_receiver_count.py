"""A gRPC OTLP receiver for the benchmark: answers every Export at once and counts the requests
and bytes it received per signal, without decoding them. Prints its port, then, on SIGTERM,
the counts as JSON. Lost spans show in the server's own drop warning."""

import json
import signal
import threading
from concurrent import futures

import grpc

SERVICES = {
    "opentelemetry.proto.collector.logs.v1.LogsService": "logs",
    "opentelemetry.proto.collector.trace.v1.TraceService": "traces",
    "opentelemetry.proto.collector.metrics.v1.MetricsService": "metrics",
}
counts = {name: {"requests": 0, "bytes": 0} for name in SERVICES.values()}
lock = threading.Lock()


def handler(signal_name):
    def handle(request, context):
        with lock:
            counts[signal_name]["requests"] += 1
            counts[signal_name]["bytes"] += len(request)
        return b""
    return handle


server = grpc.server(futures.ThreadPoolExecutor(max_workers=4),
                     options=[("grpc.max_receive_message_length", 64 * 1024 * 1024)])
server.add_generic_rpc_handlers([
    grpc.method_handlers_generic_handler(service, {
        "Export": grpc.unary_unary_rpc_method_handler(handler(name))})
    for service, name in SERVICES.items()])
port = server.add_insecure_port("127.0.0.1:0")
server.start()
print(port, flush=True)
done = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: done.set())
while not done.wait(0.2):
    pass
server.stop(0)
with lock:
    print(json.dumps(counts), flush=True)
