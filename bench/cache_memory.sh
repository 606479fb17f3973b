#!/usr/bin/env bash
# Resident memory of the cache: tarvex in front of an nginx origin stores N distinct 1 KB
# responses (N=100000 by default, one query string each, driven by wrk); prints the server's RSS
# growth against the stored body bytes.
#
#   bench/cache_memory.sh [build-dir]   (env: ENTRIES=100000)
set -euo pipefail
BUILD=${1:-build}
ENTRIES=${ENTRIES:-100000}
SERVER="$BUILD/bin/tarvex"
source "$(dirname "$0")/lib.sh"
bench_workdir cache-memory
WORK=$work
B=$(free_port); T=$(free_port)
mkdir -p "$WORK/site" "$WORK/origin"
head -c 1024 /dev/zero | tr '\0' a > "$WORK/site/1k"
cat > "$WORK/origin/nginx.conf" <<CONF
worker_processes 2; daemon off; pid $WORK/origin/nginx.pid; error_log $WORK/origin/error.log;
events { worker_connections 4096; }
http { access_log off; client_body_temp_path $WORK; proxy_temp_path $WORK; fastcgi_temp_path $WORK; uwsgi_temp_path $WORK; scgi_temp_path $WORK;
  server { listen 127.0.0.1:$B; root $WORK/site; add_header Cache-Control "max-age=3600"; } }
CONF
nginx -p "$WORK/origin" -c "$WORK/origin/nginx.conf" & pids+=($!)
cat > "$WORK/tarvex.conf" <<CONF
{
    tcp {
        listen 127.0.0.1
    }
}
127.0.0.1:$T {
    cache {
        max_entries $((ENTRIES * 2))
        max_response_size 2048
    }
    proxy "http://127.0.0.1:$B"
}
CONF
"$SERVER" run --config "$WORK/tarvex.conf" > "$WORK/tarvex.log" 2>&1 & TPID=$!; pids+=($TPID)
wait_port "$B"; wait_port "$T"
curl -s -o /dev/null "http://127.0.0.1:$T/1k?warm"
rss() { awk '/VmRSS/ {print $2 * 1024}' "/proc/$1/status"; }
BEFORE=$(rss "$TPID")
python3 - "$T" "$ENTRIES" <<'PY'
import http.client, sys, threading
port, total = int(sys.argv[1]), int(sys.argv[2])
def run(start, step):
    c = http.client.HTTPConnection("127.0.0.1", port)
    for i in range(start, total, step):
        c.request("GET", f"/1k?{i}")
        c.getresponse().read()
threads = [threading.Thread(target=run, args=(k, 8)) for k in range(8)]
[t.start() for t in threads]; [t.join() for t in threads]
PY
sleep 1
AFTER=$(rss "$TPID")
awk -v b="$BEFORE" -v a="$AFTER" -v n="$ENTRIES" 'BEGIN {
  stored = n * 1024; grow = a - b;
  printf "entries=%d stored body bytes=%d RSS growth=%d bytes ratio=%.2f (target < 2.5)\n", n, stored, grow, grow / stored }'
