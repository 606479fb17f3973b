#!/usr/bin/env bash
# The tail of a reverse proxy while its pool of TLS connections to the backend grows: a fresh
# proxy, a warm-up of WARMUP seconds at 4 client connections, then BURST seconds at CONNECTIONS
# (so that about as many new upstream TLS connections open at once). For tarvex and nginx
# (upstream keepalive), with the same workers on the same cores and one nginx backend on cores of
# its own, each round starts both proxies afresh, one after the other (the order alternates), and
# prints the burst's p50, p99, p99.9 and max latency and how many connections the backend
# accepted from the proxy during warm-up and burst. The last lines are the medians over the
# rounds.
#
#   bench/proxy_tls_burst.sh [build-dir]   (env: ROUNDS=5 WORKERS=2 BACKEND_WORKERS=2
#                                            CONNECTIONS=64 WARMUP=1 BURST=2 BODY=1024
#                                            CPU_BASE=0: the first of the proxies' cores
#                                            BASELINE=path: another tarvex binary measured in the
#                                            same rounds
#                                            LOGS=dir: where tarvex's output of each round goes
#                                            PERF=file: perf record -g of tarvex over the first
#                                            round's warm-up and the first PERF_SECONDS=0.3 of its
#                                            burst; PERF_CALLGRAPH="--call-graph dwarf" unwinds
#                                            libraries built without frame pointers)
set -euo pipefail

BUILD=${1:-build}
ROUNDS=${ROUNDS:-5}
WORKERS=${WORKERS:-2}
BACKEND_WORKERS=${BACKEND_WORKERS:-2}
CONNECTIONS=${CONNECTIONS:-64}
WARMUP=${WARMUP:-1}
BURST=${BURST:-2}
BODY=${BODY:-1024}
SERVER="$BUILD/bin/tarvex"
for tool in wrk nginx openssl curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps installs it)"; exit 1; }
done
[ -x "$SERVER" ] || { echo "missing $SERVER: build first"; exit 1; }
[ -z "${BASELINE:-}" ] || [ -x "$BASELINE" ] || { echo "missing $BASELINE"; exit 1; }

CPUS=$(nproc)
FIRST=${CPU_BASE:-0}
PROXY_CPUS="$FIRST-$((FIRST + WORKERS - 1))"
BACKEND_CPUS="$((FIRST + WORKERS))-$((FIRST + WORKERS + BACKEND_WORKERS - 1))"
CLIENT_CPUS=$(seq 0 $((CPUS - 1)) | awk -v lo="$FIRST" -v hi=$((FIRST + WORKERS + BACKEND_WORKERS - 1)) \
  '$1 < lo || $1 > hi' | paste -sd, -)
[ -n "$CLIENT_CPUS" ] || CLIENT_CPUS="0-$((CPUS - 1))"
AFFINITY=$(seq -s ' ' "$FIRST" $((FIRST + WORKERS - 1)))

source "$(dirname "$0")/lib.sh"
bench_workdir proxy-tls-burst
WORK=$work

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" > /dev/null 2>&1

B_S=$(free_port); B_STATUS=$(free_port); PROXY_PORT=$(free_port)
ANSWER=$(head -c "$((BODY > 0 ? BODY - 1 : 0))" /dev/zero | tr '\0' 'a')
[ "$BODY" -gt 0 ] && ANSWER="$ANSWER\n"
temp_paths="client_body_temp_path $WORK; proxy_temp_path $WORK; fastcgi_temp_path $WORK; uwsgi_temp_path $WORK; scgi_temp_path $WORK;"

mkdir -p "$WORK/backend"
cat > "$WORK/backend/nginx.conf" <<CONF
worker_processes $BACKEND_WORKERS; daemon off; pid $WORK/backend/nginx.pid; error_log $WORK/backend/error.log;
events { worker_connections 20000; }
http { access_log off; $temp_paths keepalive_requests 1000000;
  server { listen 127.0.0.1:$B_S ssl backlog=4096; ssl_certificate $WORK/cert.pem; ssl_certificate_key $WORK/key.pem;
           location / { return 200 "$ANSWER"; } }
  server { listen 127.0.0.1:$B_STATUS; location / { stub_status; } } }
CONF
taskset -c "$BACKEND_CPUS" nginx -p "$WORK/backend" -c "$WORK/backend/nginx.conf" & pids+=($!)
wait_port "$B_S"; wait_port "$B_STATUS"
accepts() { curl -s "http://127.0.0.1:$B_STATUS/" | awk 'NR == 3 { print $1 }'; }

cat > "$WORK/tarvex.conf" <<CONF
{
    tcp {
        listen 127.0.0.1
    }
    runtime {
        cpu_affinity $AFFINITY
    }
}
127.0.0.1:$PROXY_PORT {
    proxy {
        upstream "https://localhost:$B_S"
        ca "$WORK/cert.pem"
    }
}
CONF
mkdir -p "$WORK/proxy"
cat > "$WORK/proxy/nginx.conf" <<CONF
worker_processes $WORKERS; daemon off; pid $WORK/proxy/nginx.pid; error_log $WORK/proxy/error.log;
events { worker_connections 20000; }
http { access_log off; $temp_paths keepalive_requests 1000000;
  upstream tls { server 127.0.0.1:$B_S; keepalive 256; }
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  server { listen 127.0.0.1:$PROXY_PORT backlog=4096; location / { proxy_pass https://tls; proxy_ssl_session_reuse on;
           proxy_ssl_trusted_certificate $WORK/cert.pem; proxy_ssl_verify on; proxy_ssl_name localhost; } } }
CONF

cat > "$WORK/report.lua" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("%d %.3f %.3f %.3f %.3f\n", summary.requests,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    latency:percentile(99.9) / 1000, latency.max / 1000))
end
LUA

start_proxy() {  # name
  case "$1" in
    tarvex) "$SERVER" run --config "$WORK/tarvex.conf" > "$WORK/tarvex.log" 2>&1 & ;;
    old) "$BASELINE" run --config "$WORK/tarvex.conf" > "$WORK/old.log" 2>&1 & ;;
    nginx) taskset -c "$PROXY_CPUS" nginx -p "$WORK/proxy" -c "$WORK/proxy/nginx.conf" & ;;
  esac
  PROXY_PID=$!
  wait_port "$PROXY_PORT"
}
stop_proxy() {
  kill "$PROXY_PID" 2>/dev/null || true
  wait "$PROXY_PID" 2>/dev/null || true
  # The port is free again once nothing listens on it.
  for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/$PROXY_PORT) 2>/dev/null || return 0; sleep 0.05; done
}

NAMES="tarvex nginx"
[ -n "${BASELINE:-}" ] && NAMES="old tarvex nginx"
declare -A ROWS
printf '%-7s %5s %9s %8s %8s %8s %8s %7s %7s\n' proxy round requests p50 p99 p99.9 max warm-up burst
for round in $(seq "$ROUNDS"); do
  order=$NAMES
  [ $((round % 2)) -eq 0 ] && order=$(echo "$NAMES" | tr ' ' '\n' | tac | paste -sd' ' -)
  for name in $order; do
    start_proxy "$name"
    perf_pid=
    if [ -n "${PERF:-}" ] && [ "$name" = tarvex ] && [ "$round" = 1 ]; then
      perf record -F 20000 ${PERF_CALLGRAPH:--g} -o "$PERF" -p "$PROXY_PID" -- \
        sleep "$(awk -v w="$WARMUP" -v p="${PERF_SECONDS:-0.3}" 'BEGIN { print w + 1 + p }')" > /dev/null 2>&1 &
      perf_pid=$!
      sleep 1  # perf attaches
    fi
    a0=$(accepts)
    taskset -c "$CLIENT_CPUS" wrk -t 1 -c 4 -d "${WARMUP}s" "http://127.0.0.1:$PROXY_PORT/" > /dev/null
    a1=$(accepts)
    read -r n p50 p99 p999 max <<<"$(taskset -c "$CLIENT_CPUS" wrk -t 2 -c "$CONNECTIONS" \
      -d "${BURST}s" -s "$WORK/report.lua" "http://127.0.0.1:$PROXY_PORT/" | tail -n 1)"
    a2=$(accepts)
    [ -n "$perf_pid" ] && wait "$perf_pid"
    stop_proxy
    [ -n "${LOGS:-}" ] && [ "$name" != nginx ] && cp "$WORK/$name.log" "$LOGS/$name-$round.log"
    # accepts counts the status request itself too.
    warm=$((a1 - a0 - 1)); burst=$((a2 - a1 - 1))
    printf '%-7s %5s %9s %8s %8s %8s %8s %7s %7s\n' "$name" "$round" "$n" "$p50" "$p99" "$p999" "$max" "$warm" "$burst"
    ROWS[$name]+="$n $p50 $p99 $p999 $max $warm $burst"$'\n'
  done
done
echo "median over $ROUNDS rounds (ms; connections the backend accepted)"
for name in $NAMES; do
  printf '%s' "${ROWS[$name]}" | awk -v who="$name" '
    { for (i = 1; i <= NF; i++) v[i, NR] = $i; n = NR; f = NF }
    END {
      printf "%-7s %5s", who, "med"
      for (i = 1; i <= f; i++) {
        m = 0; for (j = 1; j <= n; j++) a[j] = v[i, j]
        for (j = 1; j <= n; j++) for (k = j + 1; k <= n; k++) if (a[k] + 0 < a[j] + 0) { t = a[j]; a[j] = a[k]; a[k] = t }
        med = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        printf(i == 1 ? " %9s" : i < 6 ? " %8s" : " %7s", med)
      }
      printf "\n"
    }'
done
