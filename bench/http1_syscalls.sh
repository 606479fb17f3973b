#!/usr/bin/env bash
# System calls per HTTP/1.1 keep-alive request of the tarvex program serving a 1 KB static file
# under wrk, counted with `strace -c -f` on the server (all its threads), side by side with
# nginx, in cleartext and over TLS. strace slows the servers down a lot: the rates it prints are
# not speeds, only the counts per request mean something.
#
#   bench/http1_syscalls.sh [build-dir]     (env: WORKERS=2 CONNECTIONS=20 DURATION=3
#                                            MODES="plain tls" POLLS=0)
#
# With POLLS=1 a second run of each case traces epoll_wait alone and splits its calls by the
# room for events and the time-out they were made with, and by whether they found anything: the
# event loop's waits (room 128) apart from the polls of a set of the program's own, such as the
# file cache's look at its journal of path changes (room 2, no time-out).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

BUILD=${1:-build}
WORKERS=${WORKERS:-2}
CONNECTIONS=${CONNECTIONS:-20}
DURATION=${DURATION:-3}
MODES=${MODES:-"plain tls"}
TARVEX="$BUILD/bin/tarvex"
for tool in wrk strace; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
[ -x "$TARVEX" ] || { echo "missing $TARVEX: build first"; exit 1; }

bench_workdir http1-syscalls
split_cpus "$WORKERS"
mkdir -p "$work/site"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$work/site/small.txt"
chmod -R a+rX "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -subj /CN=localhost -days 2 \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" > /dev/null 2>&1

tarvex_port=$(free_port)
tarvex_tls_port=$(free_port)
cat > "$work/tarvex.conf" <<CONF
{
    runtime {
        cpu_affinity $(seq -s ' ' 0 $((WORKERS - 1)))
    }
    tcp {
        listen 127.0.0.1
    }
}
127.0.0.1:$tarvex_port {
    root "$work/site"
    compressed false
}
127.0.0.1:$tarvex_tls_port {
    tls "$work/cert.pem" "$work/key.pem"
    root "$work/site"
    compressed false
}
CONF
"$TARVEX" run --config "$work/tarvex.conf" > "$work/tarvex.log" 2>&1 &
tarvex_pid=$!
pids+=("$tarvex_pid")

nginx_port=""
if command -v nginx > /dev/null; then
  nginx_port=$(free_port)
  nginx_tls_port=$(free_port)
  cat > "$work/nginx.conf" <<CONF
worker_processes $WORKERS;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  sendfile on; open_file_cache max=100; keepalive_requests 1000000;
  ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem;
  server { listen 127.0.0.1:$nginx_port; root $work/site; }
  server { listen 127.0.0.1:$nginx_tls_port ssl; root $work/site; }
}
CONF
  taskset -c "$server_cpus" nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" &
  pids+=($!)
fi

# One server at a time: strace the processes (nginx's workers), load it, print the counts.
measure() {  # name url pid...
  local name=$1 url=$2
  shift 2
  wait_port "$(echo "$url" | sed 's/.*:\([0-9]*\)\/.*/\1/')"
  curl -sk -o /dev/null "$url"
  local args=()
  for p in "$@"; do args+=(-p "$p"); done
  strace -c -f -o "$work/${name// /-}.strace" "${args[@]}" 2>/dev/null &
  local tracer=$!
  sleep 1
  local requests
  requests=$(taskset -c "$client_cpus" wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" \
    "$url" | awk '/requests in/ { print $1 }')
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  echo "$name: $requests requests"
  strace_per_request "$work/${name// /-}.strace" "$requests" " per request"
  [ "${POLLS:-0}" = 1 ] || return 0
  strace -f -qq -e trace=epoll_wait -o "$work/${name// /-}.polls" "${args[@]}" 2>/dev/null &
  tracer=$!
  sleep 1
  requests=$(taskset -c "$client_cpus" wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" \
    "$url" | awk '/requests in/ { print $1 }')
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  # A call that waited is written in two lines; the one it ended with has room, time-out and
  # result.
  awk -v n="$requests" '
    match($0, /, [0-9]+, -?[0-9]+\) += [0-9]+$/) {
      split(substr($0, RSTART + 2), f, /[,)= ]+/)
      key = sprintf("room %s, time-out %s, %s", f[1], f[2], f[3] == 0 ? "nothing" : "events")
      count[key]++
    }
    END { for (k in count) if (count[k] / n >= 0.01) printf "  epoll_wait %-40s %6.2f per request\n", k, count[k] / n }' \
    "$work/${name// /-}.polls" | sort
}

for mode in $MODES; do
  case "$mode" in
    plain) scheme=http; tarvex_at=$tarvex_port; nginx_at=$nginx_port ;;
    tls) scheme=https; tarvex_at=$tarvex_tls_port; nginx_at=${nginx_tls_port:-} ;;
    *) echo "unknown mode $mode"; exit 1 ;;
  esac
  measure "tarvex $mode" "$scheme://127.0.0.1:$tarvex_at/small.txt" "$tarvex_pid"
  if [ -n "$nginx_port" ]; then
    measure "nginx $mode" "$scheme://127.0.0.1:$nginx_at/small.txt" $(pgrep -P "${pids[1]}")
  fi
done
