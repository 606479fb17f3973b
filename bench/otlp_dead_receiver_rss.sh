#!/usr/bin/env bash
# Memory of a server whose OTLP receiver is gone: traces, logs and metrics exported over gRPC
# to a closed loopback port while wrk keeps a 1 KB file busy, with the server's RSS printed
# every 30 s. Every export fails, so spans and records are dropped and the metrics are kept for
# the next read: the RSS must level off, not climb with the requests served.
#
#   bench/otlp_dead_receiver_rss.sh [workers] [minutes]
set -euo pipefail
cd "$(dirname "$0")/.."
workers="${1:-2}"
minutes="${2:-10}"
build="${TARVEX_BUILD:-$PWD/build}"
tarvex="$build/bin/tarvex"
command -v wrk >/dev/null || { echo "missing wrk" >&2; exit 2; }
[ -x "$tarvex" ] || { echo "build the server first: scripts/build release" >&2; exit 2; }

. bench/lib.sh
split_cpus "$workers"
bench_workdir otlp-rss

site="$work/site"
mkdir -p "$site"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$site/small.txt"

# A port that was free a moment ago and that nothing listens on: every connection is refused.
dead_port="$(free_port)"
port="$(free_port)"
endpoint="http://127.0.0.1:$dead_port"
cat > "$work/tarvex.conf" <<CONF
{
    runtime { cpu_affinity $(seq -s ' ' 0 $((workers - 1))); }
    observability {
        provider otlp;
        service_name "rss";
        traces "$endpoint" { protocol grpc; export_interval 1; }
        logs "$endpoint" { protocol grpc; export_interval 1; }
        metrics "$endpoint" { protocol grpc; read_interval 5; }
    }
}
127.0.0.1:$port {
    root "$site";
    http { trace { trust_request true; } }
}
CONF
"$tarvex" run --config "$work/tarvex.conf" >"$work/tarvex.out" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_port "$port"

# Every request carries a sampled trace context, so each one makes a span as well as a log
# record and metric points.
cat > "$work/trace.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/small.txt",
    {traceparent = string.format("00-%032x-%016x-01", n, n)})
end
LUA
seconds=$((minutes * 60))
taskset -c "$client_cpus" wrk -t "$workers" -c 64 -d "${seconds}s" -s "$work/trace.lua" \
  "http://127.0.0.1:$port/small.txt" >"$work/wrk.out" 2>&1 &
wrk_pid=$!
pids+=("$wrk_pid")

rss() { awk '/VmRSS/ {print $2}' "/proc/$server_pid/status"; }
echo "OTLP export to a closed port ($endpoint), wrk -c 64 for $minutes min; load: $(uptime | sed 's/.*load/load/')"
printf '%8s %12s\n' seconds "RSS (KiB)"
printf '%8s %12s\n' 0 "$(rss)"
first=""
last=""
low=""
high=0
for ((t = 30; t <= seconds; t += 30)); do
  sleep 30
  value="$(rss)"
  [ -n "$first" ] || first="$value"
  last="$value"
  [ -n "$low" ] && [ "$low" -le "$value" ] || low="$value"
  [ "$high" -ge "$value" ] || high="$value"
  printf '%8s %12s\n' "$t" "$value"
done
wait "$wrk_pid" || true
echo "wrk: $(awk '/requests in/ {print $1, "requests"} /Requests\/sec/ {print $2, "requests/s"}' "$work/wrk.out" | paste -sd ' ')"
echo "RSS after 30 s: $first KiB, at the end: $last KiB ($(python3 -c "print(f'{($last - $first) / 1024:+.1f}')") MiB); from 30 s on between $low and $high KiB"
grep -h "dropped\|failed" "$work/tarvex.out" | sort -u || true
