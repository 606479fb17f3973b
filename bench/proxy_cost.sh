#!/usr/bin/env bash
# Cost of one proxied HTTP/1.1 request, independent of the machine's load: user-space
# instructions per request (callgrind, one primary thread) and system calls per request
# (strace -c) of tarvex, and the system calls of nginx and haproxy proxying the same way, in
# front of one nginx backend answering 13 bytes, over plain TCP and over TLS to the backend.
# Keep-alive on both sides; the counts start after a warm-up.
#
#   bench/proxy_cost.sh [build-dir]   (env: REQUESTS=4000 CONNECTIONS=4 ROWS="plain tls"
#                                       KEEP=file: keep the callgrind profile, one per row as
#                                       file.plain, file.tls)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

BUILD=${1:-build}
REQUESTS=${REQUESTS:-4000}
CONNECTIONS=${CONNECTIONS:-4}
SERVER="$BUILD/bin/tarvex"
ROWS=${ROWS:-plain tls}
for tool in h2load nginx haproxy openssl valgrind callgrind_control strace; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
[ -x "$SERVER" ] || { echo "missing $SERVER: build first"; exit 1; }

bench_workdir proxy-cost
B=$(free_port); BS=$(free_port)
T=$(free_port); TS=$(free_port); N=$(free_port); NS=$(free_port); H=$(free_port); HS=$(free_port)
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" > /dev/null 2>&1
temp_paths="client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;"
mkdir -p "$work/backend" "$work/proxy"
cat > "$work/backend/nginx.conf" <<CONF
worker_processes 1; daemon off; pid $work/backend/nginx.pid; error_log $work/backend/error.log;
events { worker_connections 1024; }
http { access_log off; $temp_paths keepalive_requests 1000000;
  server { listen 127.0.0.1:$B; location / { return 200 "Hello, world\n"; } }
  server { listen 127.0.0.1:$BS ssl; ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem;
           location / { return 200 "Hello, world\n"; } } }
CONF
cat > "$work/proxy/nginx.conf" <<CONF
worker_processes 1; daemon off; pid $work/proxy/nginx.pid; error_log $work/proxy/error.log;
events { worker_connections 1024; }
http { access_log off; $temp_paths keepalive_requests 1000000;
  upstream plain { server 127.0.0.1:$B; keepalive 64; }
  upstream tls { server 127.0.0.1:$BS; keepalive 64; }
  proxy_http_version 1.1; proxy_set_header Connection "";
  server { listen 127.0.0.1:$N; location / { proxy_pass http://plain; } }
  server { listen 127.0.0.1:$NS; location / { proxy_pass https://tls; proxy_ssl_session_reuse on;
           proxy_ssl_trusted_certificate $work/cert.pem; proxy_ssl_verify on; proxy_ssl_name localhost; } } }
CONF
cat > "$work/haproxy.cfg" <<CONF
global
  nbthread 1
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  http-reuse always
frontend plain
  bind 127.0.0.1:$H
  default_backend plain
frontend tls
  bind 127.0.0.1:$HS
  default_backend tls
backend plain
  server b 127.0.0.1:$B
backend tls
  server b 127.0.0.1:$BS ssl ca-file $work/cert.pem verify required sni str(localhost)
CONF
cat > "$work/tarvex.conf" <<CONF
{
    tcp {
        listen 127.0.0.1
    }
}
127.0.0.1:$T {
    proxy "http://127.0.0.1:$B"
}
127.0.0.1:$TS {
    proxy {
        upstream "https://localhost:$BS"
        ca "$work/cert.pem"
    }
}
CONF
nginx -p "$work/backend" -c "$work/backend/nginx.conf" & pids+=($!)
nginx -p "$work/proxy" -c "$work/proxy/nginx.conf" & pids+=($!)
haproxy -f "$work/haproxy.cfg" > "$work/haproxy.log" 2>&1 & pids+=($!); HA=$!
wait_port "$B"; wait_port "$BS"; wait_port "$N"; wait_port "$NS"; wait_port "$H"; wait_port "$HS"

load() { h2load --h1 -n "$1" -c "$CONNECTIONS" "http://127.0.0.1:$2/" | awk '/^status codes/ {print $3, $4}'; }
row_port() { case "$1" in plain) echo "$T" ;; tls) echo "$TS" ;; esac; }

# Instructions: one primary thread under callgrind, counting only after the warm-up.
taskset -c 0 valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out" \
  "$SERVER" run --config "$work/tarvex.conf" > "$work/tarvex-cg.log" 2>&1 & pids+=($!); CG=$!
for _ in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$T") 2>/dev/null && break; sleep 0.2; done
for row in $ROWS; do
  port=$(row_port "$row")
  load 500 "$port" > /dev/null
  rm -f "$work"/cg.out*
  callgrind_control -z "$CG" > /dev/null
  callgrind_control -i on "$CG" > /dev/null
  ok=$(load "$REQUESTS" "$port")
  callgrind_control -d "$CG" > /dev/null
  callgrind_control -i off "$CG" > /dev/null
  sleep 1
  IR=$(cat "$work"/cg.out* | awk '/^summary:/ {s += $2} /^totals:/ {t += $2} END {print (s > 0 ? s : t)}')
  [ -n "${KEEP:-}" ] && cat "$work"/cg.out* > "$KEEP.$row"
  printf 'tarvex %s instructions/request: %.0f  (%s)\n' "$row" "$(awk -v a="$IR" -v n="$REQUESTS" 'BEGIN{print a/n}')" "$ok"
done
kill "$CG"; wait "$CG" 2>/dev/null || true

# System calls: tarvex (one primary thread), nginx (one worker) and haproxy (one thread)
# under strace -c.
taskset -c 0 "$SERVER" run --config "$work/tarvex.conf" > "$work/tarvex.log" 2>&1 & pids+=($!); TV=$!
wait_port "$T"
syscalls() {  # pid port label
  load 500 "$2" > /dev/null
  strace -c -f -p "$1" -o "$work/$3.strace" & local st=$!
  sleep 0.5
  load "$REQUESTS" "$2" > /dev/null
  sleep 0.3; kill -INT "$st"; wait "$st" 2>/dev/null || true
  local calls
  calls=$(awk '$NF == "total" {print $4}' "$work/$3.strace")
  printf '%s system calls/request: %.2f\n' "$3" "$(awk -v a="$calls" -v n="$REQUESTS" 'BEGIN{print a/n}')"
  sort -k4 -n -r "$work/$3.strace" | awk 'NF >= 5 && $NF != "total" {printf "  %s %s\n", $NF, $4}' | head -8
}
NGW=$(pgrep -P "$(cat "$work/proxy/nginx.pid")" | head -1)
# CPU time (user + system) per request of each proxy's process, under the same load: a capacity
# figure the machine's other load hardly moves, unlike req/s.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
cpu_per_request() {  # pid port
  load 500 "$2" > /dev/null
  local before after
  before=$(cpu_ticks "$1")
  load "$((REQUESTS * 5))" "$2" > /dev/null
  after=$(cpu_ticks "$1")
  awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v n="$((REQUESTS * 5))" \
    'BEGIN {printf "%.1f", t / hz / n * 1e6}'
}
for row in $ROWS; do
  case "$row" in
    plain) ports="$T $N $H" ;;
    tls) ports="$TS $NS $HS" ;;
  esac
  read -r tp np hp <<<"$ports"
  tu=$(cpu_per_request "$TV" "$tp"); nu=$(cpu_per_request "$NGW" "$np"); hu=$(cpu_per_request "$HA" "$hp")
  printf '%s CPU us/request: tarvex %s  nginx %s  haproxy %s  (tarvex/nginx %.2f, tarvex/haproxy %.2f)\n' \
    "$row" "$tu" "$nu" "$hu" "$(awk -v a="$tu" -v b="$nu" 'BEGIN{print a/b}')" "$(awk -v a="$tu" -v b="$hu" 'BEGIN{print a/b}')"
done
for row in $ROWS; do
  case "$row" in
    plain) syscalls "$TV" "$T" "tarvex plain"; syscalls "$NGW" "$N" "nginx plain"; syscalls "$HA" "$H" "haproxy plain" ;;
    tls) syscalls "$TV" "$TS" "tarvex tls"; syscalls "$NGW" "$NS" "nginx tls"; syscalls "$HA" "$HS" "haproxy tls" ;;
  esac
done
