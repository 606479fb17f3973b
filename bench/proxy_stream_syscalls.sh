#!/usr/bin/env bash
# System calls per proxied response whose body is streamed in chunks: an nginx backend gzips a
# 256 KB text file on the fly (Transfer-Encoding: chunked), and tarvex relays it to an HTTP/1.1
# client without buffering it whole, beside nginx proxying the same way. Counted with
# `strace -c -f` on one primary thread of tarvex and on nginx's one worker, after a warm-up;
# strace slows the servers, so only the counts per request mean something.
#
#   bench/proxy_stream_syscalls.sh [build-dir]   (env: REQUESTS=1000 CONNECTIONS=4
#                                                 BASELINE=path: another tarvex binary, counted
#                                                 the same way right before the first)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

BUILD=${1:-build}
REQUESTS=${REQUESTS:-1000}
CONNECTIONS=${CONNECTIONS:-4}
SERVER="$BUILD/bin/tarvex"
for tool in h2load nginx strace; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
[ -x "$SERVER" ] || { echo "missing $SERVER: build first"; exit 1; }

bench_workdir proxy-stream
B=$(free_port); N=$(free_port); T=$(free_port)
mkdir -p "$work/site" "$work/backend" "$work/proxy"
head -c 196608 /dev/urandom | base64 -w 100 > "$work/site/big.txt"
chmod -R a+rX "$work"
temp_paths="client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;"
cat > "$work/backend/nginx.conf" <<CONF
worker_processes 1; daemon off; pid $work/backend/nginx.pid; error_log $work/backend/error.log;
events { worker_connections 1024; }
http { access_log off; $temp_paths keepalive_requests 1000000;
  gzip on; gzip_types *; gzip_min_length 0; gzip_comp_level 1;
  server { listen 127.0.0.1:$B; root $work/site; location / { } } }
CONF
cat > "$work/proxy/nginx.conf" <<CONF
worker_processes 1; daemon off; pid $work/proxy/nginx.pid; error_log $work/proxy/error.log;
events { worker_connections 1024; }
http { access_log off; $temp_paths keepalive_requests 1000000;
  upstream plain { server 127.0.0.1:$B; keepalive 64; keepalive_requests 1000000; }
  proxy_http_version 1.1; proxy_set_header Connection ""; proxy_buffering off;
  server { listen 127.0.0.1:$N; location / { proxy_pass http://plain; } } }
CONF
cat > "$work/tarvex.conf" <<CONF
{
    tcp {
        listen 127.0.0.1
    }
    cpu_affinity 0
}
127.0.0.1:$T {
    proxy "http://127.0.0.1:$B"
}
CONF
nginx -p "$work/backend" -c "$work/backend/nginx.conf" & pids+=($!)
nginx -p "$work/proxy" -c "$work/proxy/nginx.conf" & pids+=($!)
wait_port "$B"; wait_port "$N"

load() {
  h2load --h1 -n "$1" -c "$CONNECTIONS" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$2/big.txt" |
    awk '/^status codes/ {print $3, $4}'
}

# count PID PORT NAME: warms up, then counts the calls of REQUESTS requests.
count() {
  load 200 "$2" > /dev/null
  strace -c -f -p "$1" -o "$work/strace.txt" 2>/dev/null & local tracer=$!
  sleep 1
  echo "$3 ($(load "$REQUESTS" "$2")):"
  kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
  strace_per_request "$work/strace.txt" "$REQUESTS"
}

framing=$(curl -s -H 'Accept-Encoding: gzip' -D - -o /dev/null "http://127.0.0.1:$B/big.txt" |
  tr -d '\r' | grep -i '^transfer-encoding' || true)
echo "backend answers with ${framing:-no transfer coding}; system calls per request:"
for binary in ${BASELINE:-} "$SERVER"; do
  "$binary" run --config "$work/tarvex.conf" > "$work/tarvex.log" 2>&1 & pids+=($!); TV=$!
  wait_port "$T" 30
  count "$TV" "$T" "tarvex $binary"
  kill "$TV"; wait "$TV" 2>/dev/null || true
done
count "$(pgrep -P "$(cat "$work/proxy/nginx.pid")" | head -1)" "$N" "nginx"
