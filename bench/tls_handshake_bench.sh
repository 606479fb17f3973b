#!/usr/bin/env bash
# Full TLS handshakes per second (no resumption), tarvex against nginx side by side on
# loopback: the same ECDSA P-256 certificate, the same key-exchange group (P-256, tarvex's
# first default group, which the client offers alone: no HelloRetryRequest on either side) and session tickets on both (each server sends OpenSSL's
# two stateless tickets per TLS 1.3 handshake, which the client never uses). Each server runs
# on the same pinned cores with the same worker count; the client runs on the other cores,
# one process per client. For every worker count it prints both rates, the ratio, and the user
# and system CPU each server spent per handshake.
#
#   bench/tls_handshake_bench.sh [build-dir]
#   env: WORKER_COUNTS="1 2" CLIENTS=8 DURATION=10 TLS=tls1_3 REPEAT=2
#        BASELINE=<another build-dir>: its `tarvex` runs in the same rounds (before/after)
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
WORKER_COUNTS=${WORKER_COUNTS:-"1 2"}
CLIENTS=${CLIENTS:-8}
DURATION=${DURATION:-10}
TLS=${TLS:-tls1_3}
REPEAT=${REPEAT:-2}
SERVER="$BUILD/bin/tarvex"
BASELINE_SERVER=""
[ -z "${BASELINE:-}" ] || BASELINE_SERVER="$(cd "$BASELINE" && pwd)/bin/tarvex"
cd "$(dirname "$0")/.."
source bench/lib.sh
for tool in nginx openssl g++ python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps installs it)"; exit 1; }
done
[ -x "$SERVER" ] || { echo "missing $SERVER: build first"; exit 1; }

bench_workdir tls-handshake
on_exit() {
  local rc=$?
  [ "$rc" -eq 0 ] || tail -n 5 "$work"/*.log "$work"/nginx/error.log 2>/dev/null || true
  bench_cleanup
}
trap on_exit EXIT
g++ -O2 -std=c++20 -o "$work/client" bench/tls_handshake_client.cpp -lssl -lcrypto
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=bench.test -addext subjectAltName=DNS:bench.test \
  -keyout "$work/leaf.key" -out "$work/leaf.crt" > /dev/null 2>&1

# User and system CPU seconds (clock ticks summed over threads) of a process and its children.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    read -r -a f < "/proc/$pid/stat"
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}

start_tarvex() {  # workers port [program]
  local affinity
  affinity=$(seq -s ' ' 0 $(($1 - 1)))
  cat > "$work/tarvex.conf" <<CONF
{
    tcp {
        listen 127.0.0.1
    }
    runtime {
        cpu_affinity $affinity
    }
}
bench.test:$2 {
    tls {
        cert "$work/leaf.crt"
        key "$work/leaf.key"
        ocsp false
    }
}
CONF
  taskset -c "$server_cpus" "${3:-$SERVER}" run --config "$work/tarvex.conf" \
    > "$work/tarvex.log" 2>&1 &
  pids+=($!)
  SERVER_PIDS=($!)
}

start_nginx() {  # workers port
  mkdir -p "$work/nginx"
  rm -f "$work/nginx/nginx.pid"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $1; worker_cpu_affinity auto $(printf '1%.0s' $(seq "$1")); daemon off; pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 20000; }
http { access_log off; client_body_temp_path $work; proxy_temp_path $work;
  fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$2 ssl backlog=4096; server_name bench.test;
           ssl_certificate $work/leaf.crt; ssl_certificate_key $work/leaf.key;
           ssl_protocols TLSv1.2 TLSv1.3; ssl_ecdh_curve prime256v1:secp384r1;
           ssl_session_tickets on;
           location / { return 200 "ok\n"; } } }
CONF
  taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" \
    2> "$work/nginx.log" &
  pids+=($!)
  local master=$!
  wait_port "$2"
  # The workers do the handshakes.
  SERVER_PIDS=($(pgrep -P "$master"))
}

stop_server() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}

# One run: prints the rate, and the CPU microseconds per handshake (user+system).
shake() {  # port seconds
  local before after out rate count
  before=$(cpu_ticks "${SERVER_PIDS[@]}")
  out=$(taskset -c "$client_cpus" "$work/client" 127.0.0.1 "$1" bench.test "$2" "$CLIENTS" \
    "$TLS" P-256)
  after=$(cpu_ticks "${SERVER_PIDS[@]}")
  rate=$(sed -E 's/.*rate=([0-9]+).*/\1/' <<<"$out")
  count=$(sed -E 's/.*handshakes=([0-9]+).*/\1/' <<<"$out")
  awk -v r="$rate" -v n="$count" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%d %.1f\n", r, (n > 0 ? t / hz * 1e6 / n : 0) }'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-9s %12s %14s\n' workers server handshakes/s "CPU us/shake"
for workers in $WORKER_COUNTS; do
  split_cpus "$workers"
  for round in $(seq "$REPEAT"); do
    if [ -n "$BASELINE_SERVER" ]; then
      port=$(free_port)
      start_tarvex "$workers" "$port" "$BASELINE_SERVER"
      wait_port "$port"
      shake "$port" 1 > /dev/null
      read -r BR BC < <(shake "$port" "$DURATION")
      stop_server
    fi
    port=$(free_port)
    start_tarvex "$workers" "$port"
    wait_port "$port"
    shake "$port" 1 > /dev/null
    read -r TR TC < <(shake "$port" "$DURATION")
    stop_server
    port=$(free_port)
    start_nginx "$workers" "$port"
    shake "$port" 1 > /dev/null
    read -r NR NC < <(shake "$port" "$DURATION")
    stop_server
    [ -z "$BASELINE_SERVER" ] || printf '%-8s %-9s %12s %14s\n' "$workers" baseline "$BR" "$BC"
    printf '%-8s %-9s %12s %14s\n' "$workers" tarvex "$TR" "$TC"
    printf '%-8s %-9s %12s %14s\n' "$workers" nginx "$NR" "$NC"
    awk -v a="$TR" -v b="$NR" -v w="$workers" -v r="$round" \
      'BEGIN { printf "workers=%s round %s: tarvex/nginx %.3f\n", w, r, (b > 0 ? a / b : 0) }'
    [ -z "$BASELINE_SERVER" ] || awk -v a="$BR" -v b="$NR" -v w="$workers" -v r="$round" \
      'BEGIN { printf "workers=%s round %s: baseline/nginx %.3f\n", w, r, (b > 0 ? a / b : 0) }'
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
