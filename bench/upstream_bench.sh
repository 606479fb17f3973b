#!/usr/bin/env bash
# Load balancing throughput, side by side on loopback: four nginx backends answering 13 bytes
# on cores of their own; in front of them tarvex (round_robin, least_conn, two_random, with
# the circuit breaker on as by default), nginx (upstream keepalive, round robin and least_conn)
# and haproxy (roundrobin, leastconn) with the same number of workers on the same cores. wrk
# (HTTP/1.1 keep-alive) runs on the remaining cores. Prints req/s and tarvex's ratios.
#
#   bench/upstream_bench.sh [build-dir]   (env: WORKERS=2 BACKEND_WORKERS=2 CONNECTIONS=64 DURATION=10)
#
# FIRST_CPU and LAST_CPU keep the proxies', the backends' and the clients' cores, in that order,
# inside a range, off cores other runs use (the clients share the others' cores when the range
# leaves none for them). BASE_TARVEX=PATH runs another build of the server beside this one, on
# the same cores and backends in the same run, and prints this build's ratio to it.
set -euo pipefail

BUILD=${1:-build}
WORKERS=${WORKERS:-2}
BACKEND_WORKERS=${BACKEND_WORKERS:-2}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-10}
SERVER="$BUILD/bin/tarvex"
for tool in wrk nginx haproxy; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps installs it)"; exit 1; }
done
[ -x "$SERVER" ] || { echo "missing $SERVER: build first"; exit 1; }

CPUS=$(nproc)
FIRST=${FIRST_CPU:-0}
LAST=${LAST_CPU:-$((CPUS - 1))}
BASE=${BASE_TARVEX:-}
[ -z "$BASE" ] || [ -x "$BASE" ] || { echo "missing $BASE"; exit 1; }
PROXY_CPUS="$FIRST-$((FIRST + WORKERS - 1))"
BACKEND_CPUS="$((FIRST + WORKERS))-$((FIRST + WORKERS + BACKEND_WORKERS - 1))"
CLIENT_CPUS="$((FIRST + WORKERS + BACKEND_WORKERS))-$LAST"
[ "$LAST" -ge $((FIRST + WORKERS + BACKEND_WORKERS)) ] || CLIENT_CPUS="$FIRST-$LAST"
AFFINITY=$(seq -s ' ' "$FIRST" $((FIRST + WORKERS - 1)))

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 did not open"; tail -n 5 "$WORK"/*.log "$WORK"/*/error.log 2>/dev/null; exit 1; }

B=(); for i in 0 1 2 3; do B+=("$(port)"); done
T_RR=$(port); T_LC=$(port); T_TR=$(port)
X_RR=$(port); X_LC=$(port); X_TR=$(port)
N_RR=$(port); N_LC=$(port)
H_RR=$(port); H_LC=$(port)

temp_paths="client_body_temp_path $WORK; proxy_temp_path $WORK; fastcgi_temp_path $WORK; uwsgi_temp_path $WORK; scgi_temp_path $WORK;"

mkdir -p "$WORK/backend"
servers=""
for p in "${B[@]}"; do servers="$servers server { listen 127.0.0.1:$p backlog=4096; location / { return 200 \"Hello, world\\n\"; } }"; done
cat > "$WORK/backend/nginx.conf" <<CONF
worker_processes $BACKEND_WORKERS; daemon off; pid $WORK/backend/nginx.pid; error_log $WORK/backend/error.log;
events { worker_connections 20000; }
http { access_log off; $temp_paths keepalive_requests 1000000; $servers }
CONF
taskset -c "$BACKEND_CPUS" nginx -p "$WORK/backend" -c "$WORK/backend/nginx.conf" & PIDS+=($!)

tarvex_upstreams=""
for p in "${B[@]}"; do tarvex_upstreams="$tarvex_upstreams
        upstream \"http://127.0.0.1:$p\""; done
tarvex_host() {
  cat <<CONF
127.0.0.1:$1 {
    proxy {$tarvex_upstreams
        algorithm $2
    }
}
CONF
}
tarvex_conf() {  # round-robin port, least-connections port, two-random port
  cat <<CONF
{
    tcp {
        listen 127.0.0.1
    }
    runtime {
        cpu_affinity $AFFINITY
    }
}
$(tarvex_host "$1" round_robin)
$(tarvex_host "$2" least_conn)
$(tarvex_host "$3" two_random)
CONF
}
tarvex_conf "$T_RR" "$T_LC" "$T_TR" > "$WORK/tarvex.conf"
"$SERVER" run --config "$WORK/tarvex.conf" > "$WORK/tarvex.log" 2>&1 & PIDS+=($!)
if [ -n "$BASE" ]; then
  tarvex_conf "$X_RR" "$X_LC" "$X_TR" > "$WORK/base.conf"
  "$BASE" run --config "$WORK/base.conf" > "$WORK/base.log" 2>&1 & PIDS+=($!)
fi
BASE_PORTS=""
[ -z "$BASE" ] || BASE_PORTS="$X_RR $X_LC $X_TR"

nginx_servers=""; haproxy_servers=""
for i in 0 1 2 3; do
  nginx_servers="$nginx_servers server 127.0.0.1:${B[$i]};"
  haproxy_servers="$haproxy_servers
  server b$i 127.0.0.1:${B[$i]}"
done
mkdir -p "$WORK/proxy"
cat > "$WORK/proxy/nginx.conf" <<CONF
worker_processes $WORKERS; daemon off; pid $WORK/proxy/nginx.pid; error_log $WORK/proxy/error.log;
events { worker_connections 20000; }
http { access_log off; $temp_paths keepalive_requests 1000000;
  upstream rr { $nginx_servers keepalive 256; }
  upstream lc { least_conn; $nginx_servers keepalive 256; }
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  server { listen 127.0.0.1:$N_RR backlog=4096; location / { proxy_pass http://rr; } }
  server { listen 127.0.0.1:$N_LC backlog=4096; location / { proxy_pass http://lc; } } }
CONF
taskset -c "$PROXY_CPUS" nginx -p "$WORK/proxy" -c "$WORK/proxy/nginx.conf" & PIDS+=($!)

cat > "$WORK/haproxy.cfg" <<CONF
global
  nbthread $WORKERS
  maxconn 8000
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  http-reuse always
frontend rr
  bind 127.0.0.1:$H_RR
  default_backend rr
frontend lc
  bind 127.0.0.1:$H_LC
  default_backend lc
backend rr
  balance roundrobin$haproxy_servers
backend lc
  balance leastconn$haproxy_servers
CONF
taskset -c "$PROXY_CPUS" haproxy -f "$WORK/haproxy.cfg" > "$WORK/haproxy.log" 2>&1 & PIDS+=($!)

for p in "${B[@]}" $T_RR $T_LC $T_TR $BASE_PORTS $N_RR $N_LC $H_RR $H_LC; do wait_port "$p"; done

rps() {
  taskset -c "$CLIENT_CPUS" wrk -t 2 -c "$CONNECTIONS" -d "${DURATION}s" "http://127.0.0.1:$1/" |
    awk '/Requests\/sec/ {print $2}'
}
for p in $T_RR $T_LC $T_TR $BASE_PORTS $N_RR $N_LC $H_RR $H_LC; do
  taskset -c "$CLIENT_CPUS" wrk -t 1 -c 4 -d 1s "http://127.0.0.1:$p/" > /dev/null
done

# The base build runs right after this one for each algorithm, so that both see the same load.
TRR=$(rps "$T_RR"); [ -z "$BASE" ] || XRR=$(rps "$X_RR")
TLC=$(rps "$T_LC"); [ -z "$BASE" ] || XLC=$(rps "$X_LC")
TTR=$(rps "$T_TR"); [ -z "$BASE" ] || XTR=$(rps "$X_TR")
NRR=$(rps "$N_RR"); NLC=$(rps "$N_LC")
HRR=$(rps "$H_RR"); HLC=$(rps "$H_LC")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
printf '%-28s %10s %10s %10s %12s %13s\n' "workers=$WORKERS c=$CONNECTIONS" tarvex nginx haproxy "tarvex/nginx" "tarvex/haproxy"
printf '%-28s %10.0f %10.0f %10.0f %12s %13s\n' "round robin req/s" "$TRR" "$NRR" "$HRR" "$(ratio "$TRR" "$NRR")" "$(ratio "$TRR" "$HRR")"
printf '%-28s %10.0f %10.0f %10.0f %12s %13s\n' "least connections req/s" "$TLC" "$NLC" "$HLC" "$(ratio "$TLC" "$NLC")" "$(ratio "$TLC" "$HLC")"
printf '%-28s %10.0f %10s %10s %12s %13s\n' "two random choices req/s" "$TTR" "-" "-" "$(ratio "$TTR" "$NLC")" "$(ratio "$TTR" "$HLC")"
echo "(two random choices is compared with the others' least connections)"
if [ -n "$BASE" ]; then
  printf '%-28s %10s %10s %10s\n' "" tarvex base "tarvex/base"
  printf '%-28s %10.0f %10.0f %10s\n' "round robin req/s" "$TRR" "$XRR" "$(ratio "$TRR" "$XRR")"
  printf '%-28s %10.0f %10.0f %10s\n' "least connections req/s" "$TLC" "$XLC" "$(ratio "$TLC" "$XLC")"
  printf '%-28s %10.0f %10.0f %10s\n' "two random choices req/s" "$TTR" "$XTR" "$(ratio "$TTR" "$XTR")"
fi
