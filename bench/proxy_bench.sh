#!/usr/bin/env bash
# Reverse proxy throughput, side by side on loopback: one nginx backend answering 13 bytes on
# cores of its own, and in front of it tarvex, nginx (upstream keepalive) and haproxy
# (http-reuse always) with the same number of workers on the same cores; the load generators
# run on the remaining cores. Rows: HTTP/1.1 keep-alive (wrk, with p99), HTTP/2 cleartext from
# the client (h2load), and HTTP/1.1 to a TLS upstream. Prints req/s, p99 and tarvex's ratios.
#
#   bench/proxy_bench.sh [build-dir]   (env: WORKERS=2 BACKEND_WORKERS=2 CONNECTIONS=64 DURATION=10
#                                        CPU_BASE=0: the first of the proxies' cores
#                                        PERF=file: perf record -g of tarvex during its HTTP/1.1 row)
set -euo pipefail

BUILD=${1:-build}
WORKERS=${WORKERS:-2}
BACKEND_WORKERS=${BACKEND_WORKERS:-2}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-10}
SERVER="$BUILD/bin/tarvex"
for tool in wrk h2load nginx haproxy openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps installs it)"; exit 1; }
done
[ -x "$SERVER" ] || { echo "missing $SERVER: build first"; exit 1; }

CPUS=$(nproc)
FIRST=${CPU_BASE:-0}
PROXY_CPUS="$FIRST-$((FIRST + WORKERS - 1))"
BACKEND_CPUS="$((FIRST + WORKERS))-$((FIRST + WORKERS + BACKEND_WORKERS - 1))"
CLIENT_CPUS=$(seq 0 $((CPUS - 1)) | awk -v lo="$FIRST" -v hi=$((FIRST + WORKERS + BACKEND_WORKERS - 1)) \
  '$1 < lo || $1 > hi' | paste -sd, -)
[ -n "$CLIENT_CPUS" ] || CLIENT_CPUS="0-$((CPUS - 1))"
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

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" > /dev/null 2>&1

B_H=$(port); B_S=$(port)
T_H1=$(port); T_H2=$(port); T_TLS=$(port)
N_H1=$(port); N_H2=$(port); N_TLS=$(port)
H_H1=$(port); H_TLS=$(port)

temp_paths="client_body_temp_path $WORK; proxy_temp_path $WORK; fastcgi_temp_path $WORK; uwsgi_temp_path $WORK; scgi_temp_path $WORK;"

# The backend.
mkdir -p "$WORK/backend"
cat > "$WORK/backend/nginx.conf" <<CONF
worker_processes $BACKEND_WORKERS; daemon off; pid $WORK/backend/nginx.pid; error_log $WORK/backend/error.log;
events { worker_connections 20000; }
http { access_log off; $temp_paths keepalive_requests 1000000;
  server { listen 127.0.0.1:$B_H backlog=4096; location / { return 200 "Hello, world\n"; } }
  server { listen 127.0.0.1:$B_S ssl backlog=4096; ssl_certificate $WORK/cert.pem; ssl_certificate_key $WORK/key.pem;
           location / { return 200 "Hello, world\n"; } } }
CONF
taskset -c "$BACKEND_CPUS" nginx -p "$WORK/backend" -c "$WORK/backend/nginx.conf" & PIDS+=($!)

# tarvex.
cat > "$WORK/tarvex.conf" <<CONF
{
    tcp {
        listen 127.0.0.1
    }
    runtime {
        cpu_affinity $AFFINITY
    }
}
127.0.0.1:$T_H1 {
    proxy "http://127.0.0.1:$B_H"
}
127.0.0.1:$T_H2 {
    http {
        protocols h2c
    }
    proxy "http://127.0.0.1:$B_H"
}
127.0.0.1:$T_TLS {
    proxy {
        upstream "https://localhost:$B_S"
        ca "$WORK/cert.pem"
    }
}
CONF
"$SERVER" run --config "$WORK/tarvex.conf" > "$WORK/tarvex.log" 2>&1 & PIDS+=($!); TARVEX_PID=$!

# nginx as the proxy.
mkdir -p "$WORK/proxy"
cat > "$WORK/proxy/nginx.conf" <<CONF
worker_processes $WORKERS; daemon off; pid $WORK/proxy/nginx.pid; error_log $WORK/proxy/error.log;
events { worker_connections 20000; }
http { access_log off; $temp_paths keepalive_requests 1000000;
  upstream plain { server 127.0.0.1:$B_H; keepalive 256; }
  upstream tls { server 127.0.0.1:$B_S; keepalive 256; }
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  server { listen 127.0.0.1:$N_H1 backlog=4096; location / { proxy_pass http://plain; } }
  server { listen 127.0.0.1:$N_H2 http2 backlog=4096; location / { proxy_pass http://plain; } }
  server { listen 127.0.0.1:$N_TLS backlog=4096; location / { proxy_pass https://tls; proxy_ssl_session_reuse on;
           proxy_ssl_trusted_certificate $WORK/cert.pem; proxy_ssl_verify on; proxy_ssl_name localhost; } } }
CONF
taskset -c "$PROXY_CPUS" nginx -p "$WORK/proxy" -c "$WORK/proxy/nginx.conf" & PIDS+=($!)

# haproxy.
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
frontend plain
  bind 127.0.0.1:$H_H1
  default_backend plain
frontend tls
  bind 127.0.0.1:$H_TLS
  default_backend tls
backend plain
  server b 127.0.0.1:$B_H
backend tls
  server b 127.0.0.1:$B_S ssl ca-file $WORK/cert.pem verify required sni str(localhost)
CONF
taskset -c "$PROXY_CPUS" haproxy -f "$WORK/haproxy.cfg" > "$WORK/haproxy.log" 2>&1 & PIDS+=($!)

for p in $B_H $B_S $T_H1 $T_H2 $T_TLS $N_H1 $N_H2 $N_TLS $H_H1 $H_TLS; do wait_port "$p"; done

# req/s and p99 (ms) of one wrk run.
h1() {
  taskset -c "$CLIENT_CPUS" wrk -t 2 -c "$CONNECTIONS" -d "${DURATION}s" --latency "http://127.0.0.1:$1/" |
    awk '/Requests\/sec/ {rps=$2} /^ +99%/ {v=$2; if (v ~ /us$/) {sub("us","",v); v/=1000} else if (v ~ /ms$/) {sub("ms","",v)} else if (v ~ /s$/) {sub("s","",v); v*=1000}; p99=v}
         END {printf "%s %s\n", rps, p99}'
}
h2() {
  taskset -c "$CLIENT_CPUS" h2load -t 2 -c "$CONNECTIONS" -m 10 -D "$DURATION" "http://127.0.0.1:$1/" 2>/dev/null |
    awk '/^finished in/ {gsub(",", "", $4); print $4}'
}

for p in $T_H1 $N_H1 $H_H1 $T_TLS $N_TLS $H_TLS; do wrk -t 1 -c 4 -d 1s "http://127.0.0.1:$p/" > /dev/null; done

if [ -n "${PERF:-}" ]; then
  perf record -g -o "$PERF" -p "$TARVEX_PID" -- sleep "$DURATION" >/dev/null 2>&1 &
  PERF_PID=$!
fi
read -r T1 TP1 <<<"$(h1 "$T_H1")"
[ -n "${PERF:-}" ] && wait "$PERF_PID"
read -r N1 NP1 <<<"$(h1 "$N_H1")"; read -r H1 HP1 <<<"$(h1 "$H_H1")"
T2=$(h2 "$T_H2"); N2=$(h2 "$N_H2")
read -r TS TPS <<<"$(h1 "$T_TLS")"; read -r NS NPS <<<"$(h1 "$N_TLS")"; read -r HS HPS <<<"$(h1 "$H_TLS")"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
printf '%-26s %10s %10s %10s %9s %9s %9s %12s %13s\n' "workers=$WORKERS c=$CONNECTIONS" tarvex nginx haproxy "p99 tv" "p99 ng" "p99 ha" "tarvex/nginx" "tarvex/haproxy"
printf '%-26s %10.0f %10.0f %10.0f %9s %9s %9s %12s %13s\n' "HTTP/1.1 req/s (wrk)" "$T1" "$N1" "$H1" "$TP1" "$NP1" "$HP1" "$(ratio "$T1" "$N1")" "$(ratio "$T1" "$H1")"
printf '%-26s %10.0f %10.0f %10s %9s %9s %9s %12s %13s\n' "h2c req/s (h2load)" "$T2" "$N2" "-" "-" "-" "-" "$(ratio "$T2" "$N2")" "-"
printf '%-26s %10.0f %10.0f %10.0f %9s %9s %9s %12s %13s\n' "TLS upstream req/s (wrk)" "$TS" "$NS" "$HS" "$TPS" "$NPS" "$HPS" "$(ratio "$TS" "$NS")" "$(ratio "$TS" "$HS")"
