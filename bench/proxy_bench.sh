#!/usr/bin/env bash
# Reverse proxy cost and throughput, side by side on loopback: one nginx backend answering BODY
# bytes on cores of its own, and in front of it tarvex, nginx (upstream keepalive) and haproxy
# (http-reuse always) with the same number of workers on the same cores; the load generators
# run on the remaining cores. Rows: HTTP/1.1 keep-alive (wrk, with p99), HTTP/2 cleartext from
# the client (h2load), and HTTP/1.1 to a TLS upstream. For each row and proxy it prints req/s,
# p99 and the server CPU per request (utime + stime of all the proxy's threads over the run,
# from /proc, divided by the requests answered): the figure to compare, since req/s swing with
# the machine's load; its user-space part (utime) is printed on a line of its own. A second,
# short pass counts system calls per request of each proxy (strace -c -f on all its threads) on
# the rows named in SYSCALLS; strace slows the servers a lot, so only its counts per request mean
# something. Ratios are tarvex's against each peer.
#
#   bench/proxy_bench.sh [build-dir]   (env: WORKERS=2 BACKEND_WORKERS=2 CONNECTIONS=64 DURATION=10
#                                        BODY=1024: bytes of the backend's answer
#                                        ROWS="h1 h2c tls": the rows measured
#                                        SYSCALLS="h1": rows of the strace pass (h1, tls; empty: none)
#                                        SYSCALL_DURATION=3 SYSCALL_CONNECTIONS=20
#                                        CPU_BASE=0: the first of the proxies' cores
#                                        PERF=file: perf record -g of tarvex during its HTTP/1.1 row
#                                        BASELINE=path: another tarvex binary (an older build), run
#                                        beside the first on the same cores and measured right
#                                        before it in every row, its p99 and CPU figures and
#                                        ratios printed below)
set -euo pipefail

BUILD=${1:-build}
WORKERS=${WORKERS:-2}
BACKEND_WORKERS=${BACKEND_WORKERS:-2}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-10}
BODY=${BODY:-1024}
ROWS=${ROWS:-h1 h2c tls}
SYSCALLS=${SYSCALLS-h1}
SYSCALL_DURATION=${SYSCALL_DURATION:-3}
SYSCALL_CONNECTIONS=${SYSCALL_CONNECTIONS:-20}
SERVER="$BUILD/bin/tarvex"
for tool in wrk h2load nginx haproxy openssl strace; do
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
O_H1=$(port); O_H2=$(port); O_TLS=$(port)
N_H1=$(port); N_H2=$(port); N_TLS=$(port)
H_H1=$(port); H_TLS=$(port)

# The answer: BODY bytes of text ending in a line feed.
ANSWER=$(head -c "$((BODY > 0 ? BODY - 1 : 0))" /dev/zero | tr '\0' 'a')
[ "$BODY" -gt 0 ] && ANSWER="$ANSWER\n"

temp_paths="client_body_temp_path $WORK; proxy_temp_path $WORK; fastcgi_temp_path $WORK; uwsgi_temp_path $WORK; scgi_temp_path $WORK;"

# The backend.
mkdir -p "$WORK/backend"
cat > "$WORK/backend/nginx.conf" <<CONF
worker_processes $BACKEND_WORKERS; daemon off; pid $WORK/backend/nginx.pid; error_log $WORK/backend/error.log;
events { worker_connections 20000; }
http { access_log off; $temp_paths keepalive_requests 1000000;
  server { listen 127.0.0.1:$B_H backlog=4096; location / { return 200 "$ANSWER"; } }
  server { listen 127.0.0.1:$B_S ssl backlog=4096; ssl_certificate $WORK/cert.pem; ssl_certificate_key $WORK/key.pem;
           location / { return 200 "$ANSWER"; } } }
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
OLD_PID=
if [ -n "${BASELINE:-}" ]; then
  [ -x "$BASELINE" ] || { echo "missing $BASELINE"; exit 1; }
  sed -e "s/127.0.0.1:$T_H1 /127.0.0.1:$O_H1 /" -e "s/127.0.0.1:$T_H2 /127.0.0.1:$O_H2 /" \
    -e "s/127.0.0.1:$T_TLS /127.0.0.1:$O_TLS /" "$WORK/tarvex.conf" > "$WORK/old.conf"
  "$BASELINE" run --config "$WORK/old.conf" > "$WORK/old.log" 2>&1 & PIDS+=($!); OLD_PID=$!
fi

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
taskset -c "$PROXY_CPUS" nginx -p "$WORK/proxy" -c "$WORK/proxy/nginx.conf" & PIDS+=($!); NGINX_PID=$!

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
taskset -c "$PROXY_CPUS" haproxy -f "$WORK/haproxy.cfg" > "$WORK/haproxy.log" 2>&1 & PIDS+=($!); HAPROXY_PID=$!

OLD_PORTS=; [ -n "$OLD_PID" ] && OLD_PORTS="$O_H1 $O_H2 $O_TLS"
for p in $B_H $B_S $T_H1 $T_H2 $T_TLS $N_H1 $N_H2 $N_TLS $H_H1 $H_TLS $OLD_PORTS; do wait_port "$p"; done

# The processes of each proxy: nginx's master and workers, one process for the others.
nginx_workers() { pgrep -P "$NGINX_PID" | paste -sd' ' -; }
proxy_pids() {
  case "$1" in
    tarvex) echo "$TARVEX_PID" ;;
    old) echo "$OLD_PID" ;;
    nginx) echo "$NGINX_PID $(nginx_workers)" ;;
    haproxy) echo "$HAPROXY_PID" ;;
  esac
}
# utime + stime and utime alone, in clock ticks, of every thread of the processes given; a
# thread's fields are read after the ")" that ends its name, which may hold spaces and
# parentheses.
cpu_ticks() {
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/stat 2>/dev/null; done |
    awk '{ sub(/^.*\) /, ""); split($0, f, " "); t += f[12] + f[13]; u += f[12] } END { printf "%d %d\n", t, u }'
}
HZ=$(getconf CLK_TCK)

# One wrk run: "requests req/s p99(ms) p50(ms)".
h1() {
  taskset -c "$CLIENT_CPUS" wrk -t 2 -c "$CONNECTIONS" -d "${DURATION}s" --latency "http://127.0.0.1:$1/" |
    awk 'function ms(v) { if (v ~ /us$/) {sub("us","",v); v/=1000} else if (v ~ /ms$/) {sub("ms","",v)} else if (v ~ /s$/) {sub("s","",v); v*=1000}; return v }
         /requests in/ {n=$1} /Requests\/sec/ {rps=$2} /^ +50%/ {p50=ms($2)} /^ +99%/ {p99=ms($2)}
         END {printf "%s %s %s %s\n", n, rps, p99, p50}'
}
# One h2load run: "requests req/s - -".
h2() {
  taskset -c "$CLIENT_CPUS" h2load -t 2 -c "$CONNECTIONS" -m 10 -D "$DURATION" "http://127.0.0.1:$1/" 2>/dev/null |
    awk '/^finished in/ {gsub(",", "", $4); rps=$4} /^requests:/ {n=$8} END {printf "%s %s - -\n", n, rps}'
}

declare -A RPS P50 P99 CPU USER CALLS
# Loads one proxy with one client and keeps req/s, p99 and CPU per request (µs; all of it, and
# the user-space part) under row.name.
measure() {  # row proxy client port
  local row=$1 name=$2 client=$3 port=$4 pids before before_user after after_user n rps p99 p50
  pids=$(proxy_pids "$name")
  # shellcheck disable=SC2086
  read -r before before_user <<<"$(cpu_ticks $pids)"
  read -r n rps p99 p50 <<<"$("$client" "$port")"
  # shellcheck disable=SC2086
  read -r after after_user <<<"$(cpu_ticks $pids)"
  RPS[$row.$name]=$rps
  P99[$row.$name]=$p99
  P50[$row.$name]=$p50
  per_request() { awk -v t="$1" -v hz="$HZ" -v n="$n" \
    'BEGIN { if (n > 0) printf "%.1f", t / hz / n * 1e6; else print "n/a" }'; }
  CPU[$row.$name]=$(per_request "$((after - before))")
  USER[$row.$name]=$(per_request "$((after_user - before_user))")
}

[ -n "$OLD_PID" ] && OLD_PORTS="$O_H1 $O_TLS"
for p in $T_H1 $N_H1 $H_H1 $T_TLS $N_TLS $H_TLS $OLD_PORTS; do wrk -t 1 -c 4 -d 1s "http://127.0.0.1:$p/" > /dev/null; done

wants() { [[ " $ROWS " == *" $1 "* ]]; }
# PERF records tarvex during the first row measured.
perf_start() {
  [ -n "${PERF:-}" ] && [ -z "${PERF_DONE:-}" ] || return 0
  perf record -g -o "$PERF" -p "$TARVEX_PID" -- sleep "$DURATION" >/dev/null 2>&1 &
  PERF_PID=$!
}
perf_wait() { [ -n "${PERF_PID:-}" ] && [ -z "${PERF_DONE:-}" ] && { wait "$PERF_PID"; PERF_DONE=1; }; return 0; }
if wants h1; then
  [ -n "$OLD_PID" ] && measure h1 old h1 "$O_H1"
  perf_start; measure h1 tarvex h1 "$T_H1"; perf_wait
  measure h1 nginx h1 "$N_H1"; measure h1 haproxy h1 "$H_H1"
fi
if wants h2c; then
  [ -n "$OLD_PID" ] && measure h2c old h2 "$O_H2"
  measure h2c tarvex h2 "$T_H2"; measure h2c nginx h2 "$N_H2"
fi
if wants tls; then
  [ -n "$OLD_PID" ] && measure tls old h1 "$O_TLS"
  perf_start; measure tls tarvex h1 "$T_TLS"; perf_wait
  measure tls nginx h1 "$N_TLS"; measure tls haproxy h1 "$H_TLS"
fi

# System calls per request: strace -c -f on all the proxy's threads (nginx: its workers) during
# a short wrk run; a line per call made at least 0.01 times per request.
count_calls() {  # row proxy port
  local row=$1 name=$2 port=$3 pids args=() p tracer n out="$WORK/$1-$2.strace"
  if [ "$name" = nginx ]; then pids=$(nginx_workers); else pids=$(proxy_pids "$name"); fi
  for p in $pids; do args+=(-p "$p"); done
  strace -c -f -o "$out" "${args[@]}" 2>/dev/null &
  tracer=$!
  sleep 1
  n=$(taskset -c "$CLIENT_CPUS" wrk -t 2 -c "$SYSCALL_CONNECTIONS" -d "${SYSCALL_DURATION}s" \
    "http://127.0.0.1:$port/" | awk '/requests in/ { print $1 }')
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  CALLS[$row.$name]=$(awk -v n="$n" '$NF == "total" { printf "%.2f", $4 / n }' "$out")
  # "% time, seconds, usecs/call, calls, [errors], syscall"; the errors column may be empty.
  awk -v n="$n" -v who="$name" '
    $1 ~ /^[0-9.]+$/ && (NF == 5 || NF == 6) && $NF != "total" && $4 / n >= 0.01 {
      line = line sprintf(" %s %.2f", $NF, $4 / n)
      if (NF == 6 && $5 / n >= 0.01) line = line sprintf(" (%.2f failed)", $5 / n)
      line = line ","
    }
    END { sub(/,$/, "", line); printf "  %-8s%s\n", who ":", line }' "$out" >> "$WORK/$row.calls"
}
for row in $SYSCALLS; do
  case "$row" in
    h1) count_calls h1 tarvex "$T_H1"; count_calls h1 nginx "$N_H1"; count_calls h1 haproxy "$H_H1" ;;
    tls) count_calls tls tarvex "$T_TLS"; count_calls tls nginx "$N_TLS"; count_calls tls haproxy "$H_TLS" ;;
    *) echo "unknown SYSCALLS row $row (h1, tls)"; exit 1 ;;
  esac
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "-" }'; }
num() { awk -v v="$1" -v f="$2" 'BEGIN { if (v ~ /^[0-9.]+$/) printf f, v; else printf "%s", v }'; }
line() {  # label printf-format tarvex nginx haproxy
  printf "%-30s %10s %10s %10s %13s %15s\n" "$1" "$(num "$3" "$2")" "$(num "$4" "$2")" "$(num "$5" "$2")" \
    "$(ratio "$3" "$4")" "$(ratio "$3" "$5")"
}
printf '%-30s %10s %10s %10s %13s %15s\n' "workers=$WORKERS c=$CONNECTIONS body=$BODY" tarvex nginx haproxy tarvex/nginx tarvex/haproxy
label() { case "$1" in h1) echo "HTTP/1.1" ;; h2c) echo "h2c" ;; tls) echo "TLS upstream" ;; esac; }
for row in $ROWS; do
  line "$(label "$row") req/s" %.0f "${RPS[$row.tarvex]}" "${RPS[$row.nginx]}" "${RPS[$row.haproxy]:--}"
  [ "$row" = h2c ] || line "$(label "$row") p50 ms" %s "${P50[$row.tarvex]}" "${P50[$row.nginx]}" "${P50[$row.haproxy]:--}"
  [ "$row" = h2c ] || line "$(label "$row") p99 ms" %s "${P99[$row.tarvex]}" "${P99[$row.nginx]}" "${P99[$row.haproxy]:--}"
  line "$(label "$row") CPU us/request" %s "${CPU[$row.tarvex]}" "${CPU[$row.nginx]}" "${CPU[$row.haproxy]:--}"
  line "$(label "$row") user us/request" %s "${USER[$row.tarvex]}" "${USER[$row.nginx]}" "${USER[$row.haproxy]:--}"
done
if [ -n "$OLD_PID" ]; then
  printf '%-30s %10s %10s %10s %13s %15s\n' "baseline $(basename "$BASELINE")" old tarvex nginx old/nginx tarvex/old
  for row in h1 tls; do
    wants "$row" || continue
    o=${P99[$row.old]}; t=${P99[$row.tarvex]}; g=${P99[$row.nginx]}
    printf "%-30s %10s %10s %10s %13s %15s\n" "$(label "$row") p99 ms" "$o" "$t" "$g" \
      "$(ratio "$o" "$g")" "$(ratio "$t" "$o")"
  done
  for row in $ROWS; do
    for what in CPU USER; do
      declare -n figures=$what
      o=${figures[$row.old]}; t=${figures[$row.tarvex]}; g=${figures[$row.nginx]}
      printf "%-30s %10s %10s %10s %13s %15s\n" "$(label "$row") ${what,,} us/request" "$o" "$t" "$g" \
        "$(ratio "$o" "$g")" "$(ratio "$t" "$o")"
    done
  done
fi
for row in $SYSCALLS; do
  line "$(label "$row") syscalls/request" %s "${CALLS[$row.tarvex]}" "${CALLS[$row.nginx]}" "${CALLS[$row.haproxy]}"
  cat "$WORK/$row.calls"
done
