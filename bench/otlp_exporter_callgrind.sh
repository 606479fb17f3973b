#!/usr/bin/env bash
# Instructions the OTLP exporter spends per event, independent of the machine's load: the server
# runs under callgrind (one profile per thread) while wrk sends a few thousand requests, exporting
# traces, logs and metrics over gRPC to the counting receiver. Prints, for the secondary runtime's
# thread (the exporter task and its pipelines), its instructions, the events it handled and the
# instructions per event and per request, and the request threads' instructions per request.
# NO_EXPORT=1 runs the same server without the observability block, for the request threads'
# figure without export. CLIENTS=N sends over N keep-alive connections at once (default 2): with
# more, several requests' metric points meet in one of a thread's 2 ms gathering windows, as
# they do under load. FIRST_CPU=N pins the server's two workers to cores N and N+1 (default 0).
#
#   bench/otlp_exporter_callgrind.sh [requests]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
requests="${1:-2000}"
first="${FIRST_CPU:-0}"
build="${TARVEX_BUILD:-$PWD/build}"
tarvex="$build/bin/tarvex"
receiver="$build/bench/bench_otlp_receiver"
for tool in valgrind /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
[ -x "$tarvex" ] && [ -x "$receiver" ] ||
  { echo "build the server and the receiver first: scripts/build release" >&2; exit 2; }

bench_workdir otlp-callgrind
site="$work/site"
mkdir -p "$site"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$site/small.txt"

"$receiver" </dev/null >"$work/receiver.out" &
pids+=($!)
receiver_pid=$!
for _ in $(seq 100); do [ -s "$work/receiver.out" ] && break; sleep 0.1; done
endpoint="http://127.0.0.1:$(head -1 "$work/receiver.out")"

port="$(free_port)"
observability="observability {
        provider otlp;
        service_name \"bench\";
        traces \"$endpoint\" { protocol grpc; export_interval 1; }
        logs \"$endpoint\" { protocol grpc; export_interval 1; }
        metrics \"$endpoint\" { protocol grpc; read_interval 5; }
    }"
[ -z "${NO_EXPORT:-}" ] || observability=""
cat > "$work/tarvex.conf" <<CONF
{
    runtime { cpu_affinity $first $((first + 1)); }
    $observability
}
127.0.0.1:$port {
    root "$site";
}
CONF
valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$work/cg.out" \
  "$tarvex" run --config "$work/tarvex.conf" >"$work/tarvex.out" 2>&1 &
server_pid=$!
pids+=($server_pid)
for _ in $(seq 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
# Keep-alive connections, one request at a time each.
clients="${CLIENTS:-2}"
/usr/bin/python3 - "$port" "$requests" "$clients" <<'PY'
import http.client, sys, threading
port, n, clients = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def client(count):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for _ in range(count):
        c.request("GET", "/small.txt")
        r = c.getresponse()
        assert r.status == 200 and len(r.read()) == 1024
threads = [threading.Thread(target=client, args=(n // clients,)) for _ in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
PY
requests=$(( requests / clients * clients ))
sleep 8  # the last exports
kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
kill -TERM "$receiver_pid"
wait "$receiver_pid" 2>/dev/null || true

/usr/bin/python3 - "$work" "$requests" ${NO_EXPORT:+none} ${KEEP:+"$KEEP"} <<'PY'
import glob, re, sys
work, requests = sys.argv[1], int(sys.argv[2])
best = None
# The request threads: the profiles in which requests were handled.
request_ir = 0
for path in glob.glob(f"{work}/cg.out*"):
    with open(path, errors="replace") as f:
        text = f.read()
    if "handle_request" in text:
        for line in text.splitlines():
            if line.startswith(("summary:", "totals:")):
                request_ir += int(line.split()[1])
                break
print(f"request threads: {request_ir / requests:.0f} instructions per request")
for path in glob.glob(f"{work}/cg.out*"):
    total, names, pending, current = 0, {}, None, ""
    kinds = {k: 0 for k in ("map_span_start", "map_span_end", "map_completed_span",
                            "map_access_log",
                            "map_application_log", "record_metric", "record_aggregate")}
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
            f_ = re.match(r"fn=\((\d+)\)(?: (.*))?", line)
            if f_:
                if f_.group(2):
                    names[f_.group(1)] = f_.group(2)
                current = names.get(f_.group(1), "")
                continue
            m = re.match(r"cfn=\((\d+)\)(?: (.*))?", line)
            if m:
                if m.group(2):
                    names[m.group(1)] = m.group(2)
                pending = names.get(m.group(1), "")
                continue
            if line.startswith("calls=") and pending is not None:
                n = int(line.split("=")[1].split()[0])
                for k in kinds:
                    # Spans of a thread's record block are mapped from the block's bytes, one
                    # call of these per record.
                    block_form = {"map_span_start": "start_span<", "map_span_end": "end_span<",
                                  "map_completed_span": "map_step<"}.get(k)
                    if f"{k}(" in pending and ("OtlpExporterTask::handle" in current or
                                               "OtlpExporterTask::dispatch" in current or
                                               "map_span_block" in current):
                        kinds[k] += n
                    elif block_form and block_form in pending and (
                            "read_span_records" in current or "BlockMapping" in current or
                            "map_span_block" in current):
                        kinds[k] += n
                pending = None
    events = sum(kinds.values())
    if events and (best is None or events > best[1]):
        best = (total, events, kinds, path)
if not best:
    sys.exit(0 if len(sys.argv) > 3 and sys.argv[3] == "none" else "no thread handled an OTLP event")
total, events, kinds, path = best
print(f"requests {requests}, events {events} ({events / requests:.2f} per request: " +
      ", ".join(f"{k} {v / requests:.2f}" for k, v in kinds.items()) + ")")
print(f"exporter thread: {total} instructions, {total / events:.0f} per event, "
      f"{total / requests:.0f} per request")
# Inclusive costs of the exporter's own steps on that thread, per event.
import subprocess
out = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", path],
                     capture_output=True, text=True).stdout
# The thread also runs other modules' start-up work (the OCSP stapler loads the trust roots
# there), which the first figure includes and the task's own loop does not.
steps = {"exporter task's loop (run)": "OtlpExporterTask::run(",
         "mapping (handle)": "OtlpExporterTask::handle(",
         "request building and encoding": "build_",
         "gRPC attempt": "grpc_attempt(", "OTLP/HTTP attempt": "http_attempt("}
for label, needle in steps.items():
    best_ir = 0
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+) \(", line)
        if m and needle in line:
            best_ir = max(best_ir, int(m.group(1).replace(",", "")))
    if best_ir:
        print(f"  {label}: {best_ir / events:.0f} per event")
if len(sys.argv) > 3:
    import shutil
    shutil.copy(path, sys.argv[-1])
PY
