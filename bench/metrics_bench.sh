#!/usr/bin/env bash
# The metrics exporters, measured:
#  1. Scrapes of a 10,000-series store (counters, gauges, 12-bucket histograms) with wrk over
#     keep-alive: tarvex's endpoint beside python3-prometheus-client's start_http_server serving
#     the same families. Scrapes/s, the ratio, p99, and the server's RSS per series.
#  2. What the Prometheus sink costs the 1 KB static-file wrk run.
#  3. StatsD: datagrams/s that one consumer sends to a local receiver during a static-file wrk
#     run, and how many of them the receiver missed.
#  4. StatsD: the consumer alone (build/bench/bench_statsd), its queue filled beforehand: what
#     one consumer can send, to a receiver that waits on its socket and to one that polls, of
#     one line over and over and of the lines of static-file requests (of several lengths).
#
# The receiver of 3 is build/bench/bench_udp_sink (recvmmsg in batches, polling): a Python
# receiver takes about as long per datagram as the sender, and one that waits on its socket
# makes the sender pay for waking it after nearly every datagram.
#
#   bench/metrics_bench.sh [workers] [seconds]
# FIRST_CPU=N moves every pinned core up by N, away from other runs on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
workers="${1:-2}"
seconds="${2:-10}"
build="${TARVEX_BUILD:-$PWD/build}"
tarvex="$build/bin/tarvex"
command -v wrk >/dev/null || { echo "missing wrk" >&2; exit 2; }
/usr/bin/python3 -c "import prometheus_client" 2>/dev/null || { echo "missing python3-prometheus-client" >&2; exit 2; }
[ -x "$tarvex" ] || { echo "build the server first: scripts/build release" >&2; exit 2; }

cpus=$(nproc)
first="${FIRST_CPU:-0}"
# The workers' cores (the Python exporter's too), then the secondary runtime's (where the
# exporters and the scrape endpoint run), then the clients'; the last core is the StatsD
# receiver's.
secondary=$((workers / 2 > 0 ? workers / 2 : 1))
server_cpus="$first-$((first + workers - 1))"
process_cpus="$first-$((first + workers + secondary - 1))"
client_cpus="$((first + workers + secondary))-$((cpus - 2))"
receiver_cpu="$((cpus - 1))"
[ "$cpus" -gt "$((first + workers + secondary + 1))" ] || client_cpus="$process_cpus"
sink="$build/bench/bench_udp_sink"

work="$(mktemp -d /tmp/tarvex-metrics-bench-XXXXXX)"
pids=()
cleanup() {
  # Servers started inside $(…) leave their PIDs in files: that subshell cannot add to pids.
  for file in "$work"/*.pid; do [ -f "$file" ] && pids+=("$(cat "$file")"); done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

site="$work/site"
mkdir -p "$site"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$site/small.txt"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}
ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }

# "requests/s p99" of one wrk run.
measure() {
  taskset -c "$client_cpus" wrk -t "$workers" -c "${3:-64}" -d "${seconds}s" --timeout 10s --latency "$1" |
    awk '/Requests\/sec/ {r = $2} /^ +99%/ {p = $2} END {print r, p}'
}

start_tarvex() {
  local name="$1" observability="$2" port
  port="$(free_port)"
  cat > "$work/$name.conf" <<CONF
{
    runtime { cpu_affinity $(seq -s ' ' "$first" $((first + workers - 1))); }
    $observability
}
127.0.0.1:$port {
    root "$site";
}
CONF
  taskset -c "$process_cpus" "$tarvex" run --config "$work/$name.conf" >"$work/$name.out" 2>&1 &
  echo $! > "$work/$name.pid"
  wait_port "$port"
  echo "$port $!"
}

# ---- 1. scrapes of 10,000 series ----------------------------------------------------------
series_values=3334  # four families (two counters, a gauge, a histogram) per baggage value
metrics_port="$(free_port)"
read -r store_port store_pid < <(start_tarvex store \
  "http { trace { trust_request true; } } observability { provider prometheus; endpoint_listen \"127.0.0.1:$metrics_port\"; baggage { key s; } }")
wait_port "$metrics_port"
rss_before=$(awk '/VmRSS/ {print $2}' "/proc/$store_pid/status")
python3 - "$store_port" "$series_values" <<'PY'
import http.client, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
c = http.client.HTTPConnection("127.0.0.1", port)
for i in range(count):
    c.request("GET", "/small.txt", headers={
        "traceparent": f"00-{i + 1:032x}-{i + 1:016x}-01", "baggage": f"s=v{i}"})
    c.getresponse().read()
PY
sleep 1
rss_after=$(awk '/VmRSS/ {print $2}' "/proc/$store_pid/status")
tarvex_series=$(curl -s "http://127.0.0.1:$metrics_port/metrics" |
  grep -v '^#' | grep -c -v '_bucket\|_sum\|_count\|tarvex_prometheus_scrape' || true)
hist_series=$(curl -s "http://127.0.0.1:$metrics_port/metrics" | grep -c '^http_server_request_duration_count' || true)
tarvex_series=$((tarvex_series + hist_series))

python_port="$(free_port)"
cat > "$work/python_exporter.py" <<PY
import time
from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram, start_http_server
registry = CollectorRegistry()
labels = ["http_request_method", "url_scheme", "s"]
buckets = [0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10]
a = Counter("tarvex_http_server_request_count", "Requests", labels, registry=registry)
b = Counter("tarvex_static_responses", "Responses", labels, registry=registry)
g = Gauge("http_server_active_requests", "Active", labels, registry=registry)
h = Histogram("http_server_request_duration", "Duration", labels, buckets=buckets, registry=registry)
for i in range($series_values):
    values = ("GET", "http", f"v{i}")
    a.labels(*values).inc()
    b.labels(*values).inc()
    g.labels(*values).set(0)
    h.labels(*values).observe(0.001)
start_http_server($python_port, addr="127.0.0.1", registry=registry)
while True:
    time.sleep(3600)
PY
taskset -c "$server_cpus" /usr/bin/python3 "$work/python_exporter.py" &
pids+=($!)
wait_port "$python_port"

read -r tarvex_rps tarvex_p99 < <(measure "http://127.0.0.1:$metrics_port/metrics" "" 4)
read -r python_rps python_p99 < <(measure "http://127.0.0.1:$python_port/metrics" "" 4)
echo "1. scrape of a store of $tarvex_series series, wrk -c 4 over keep-alive"
printf '   %-34s %12s %10s\n' case scrapes/s p99
printf '   %-34s %12s %10s\n' "tarvex" "$tarvex_rps" "$tarvex_p99"
printf '   %-34s %12s %10s\n' "python3-prometheus-client" "$python_rps" "$python_p99"
echo "   ratio tarvex / python: $(ratio "$tarvex_rps" "$python_rps")x"
echo "   RSS per series: $(python3 -c "print(f'{($rss_after - $rss_before) * 1024 / $tarvex_series:.0f}')") bytes"

# ---- 2. the sink's cost on static files ------------------------------------------------------
read -r plain_port _ < <(start_tarvex plain "")
sink_metrics="$(free_port)"
read -r sink_port _ < <(start_tarvex sink \
  "observability { provider prometheus; endpoint_listen \"127.0.0.1:$sink_metrics\"; }")
read -r plain_rps _ < <(measure "http://127.0.0.1:$plain_port/small.txt")
read -r sink_rps _ < <(measure "http://127.0.0.1:$sink_port/small.txt")
echo "2. 1 KB static file, wrk -c 64"
printf '   %-34s %12s\n' "without an exporter" "$plain_rps"
printf '   %-34s %12s\n' "with the Prometheus sink" "$sink_rps"
echo "   ratio: $(ratio "$sink_rps" "$plain_rps")"

# ---- 3. StatsD datagrams from one consumer --------------------------------------------------
udp_port="$(free_port)"
if [ -x "$sink" ]; then
  taskset -c "$receiver_cpu" "$sink" "$udp_port" 3 "$work/received" poll &
  receiver="bench_udp_sink, polling"
else
  cat > "$work/receiver.py" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.settimeout(3)
buf = bytearray(2048)
count, first, last = 0, None, None
try:
    while True:
        s.recv_into(buf)
        last = time.monotonic()
        if first is None:
            first = last
        count += 1
except socket.timeout:
    pass
with open(sys.argv[2], "w") as f:
    f.write(f"{count} {max((last or 0) - (first or 0), 1e-9)}\n")
PY
  taskset -c "$receiver_cpu" python3 "$work/receiver.py" "$udp_port" "$work/received" &
  receiver="python3 (build bench_udp_sink for a faster one)"
fi
receiver_pid=$!
read -r statsd_port statsd_pid < <(start_tarvex statsd "observability { provider statsd; port $udp_port; }")
errors_before=$(awk '/Udp:/ && ++n == 2 {print $4}' /proc/net/snmp)
read -r statsd_rps _ < <(measure "http://127.0.0.1:$statsd_port/small.txt")
# The server keeps sending its periodic metrics: the receiver ends after 3 s of silence, so the
# server stops first.
kill "$statsd_pid" 2>/dev/null || true
wait "$receiver_pid" || true
read -r received span < "$work/received"
errors=$(awk '/Udp:/ && ++n == 2 {print $4}' /proc/net/snmp)
sent=$(python3 -c "print(int(float('$statsd_rps') * $seconds * 5))")
echo "3. StatsD during a 1 KB static-file run ($statsd_rps requests/s, five metrics each; receiver $receiver)"
echo "   received $received datagrams in ${span%.*} s: $(python3 -c "print(f'{$received / $span:,.0f}')") datagrams/s"
echo "   expected about $sent; UDP receive errors on the host meanwhile: $((errors - errors_before))"

# ---- 4. the StatsD consumer alone ----------------------------------------------------------
if [ -x "$build/bench/bench_statsd" ]; then
  echo "4. one StatsD consumer, its queue filled beforehand (one line: receiver waits /0, polls /1;"
  echo "   a static-file request's lines: waits /2, polls /3)"
  taskset -c "$first-$((first + 1))" "$build/bench/bench_statsd" --benchmark_min_time=2 2>/dev/null |
    awk '/^BM_/ {print "   " $1, $(NF-1), $NF}'
fi
