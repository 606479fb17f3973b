#!/usr/bin/env bash
# Cost of one FastCGI request, independent of the machine's load: user-space instructions and
# malloc calls per request of tarvex (one primary thread under callgrind) in front of a php-fpm
# pool answering a tiny PHP page, over kept FastCGI connections and HTTP/1.1 keep-alive from the
# client. The counters are zeroed after a warm-up so start-up is not counted. Prints the
# figures, the share of libc and the allocator, then the heaviest functions of our own
# (inclusive, per request).
#
#   bench/fcgi_cost.sh [build-dir]   (env: REQUESTS=4000 CONNECTIONS=4 TOP=40
#                                     FPM_SOCKET=tcp|unix  KEEP=dir: keep the profile there)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

BUILD=${1:-build}
REQUESTS=${REQUESTS:-4000}
CONNECTIONS=${CONNECTIONS:-4}
FPM_SOCKET=${FPM_SOCKET:-tcp}
SERVER="$BUILD/bin/tarvex"
for tool in h2load php-fpm8.2 valgrind callgrind_control callgrind_annotate; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
[ -x "$SERVER" ] || { echo "missing $SERVER: build first"; exit 1; }

bench_workdir fcgi-cost
mkdir -p "$work/www"
echo '<?php echo "Hello, world\n";' > "$work/www/tiny.php"
T=$(free_port)
if [ "$FPM_SOCKET" = unix ]; then
  listen="$work/fpm.sock"; backend="unix://$listen"
else
  F=$(free_port); listen="127.0.0.1:$F"; backend="tcp://$listen"
fi
cat > "$work/fpm.conf" <<CONF
[global]
error_log = $work/fpm.log
daemonize = no
[www]
listen = $listen
listen.backlog = 4096
pm = static
pm.max_children = $CONNECTIONS
pm.max_requests = 0
CONF
php-fpm8.2 -F -y "$work/fpm.conf" -R > /dev/null 2>&1 & pids+=($!)
cat > "$work/tarvex.conf" <<CONF
{
    runtime { cpu_affinity 0; }
    tcp { listen 127.0.0.1; }
}
127.0.0.1:$T {
    root "$work/www"
    fcgi {
        backend "$backend"
        pass false
        extension ".php"
        keepalive
        limit $CONNECTIONS
    }
}
CONF
valgrind --tool=callgrind --separate-threads=yes --collect-atstart=yes \
  --callgrind-out-file="$work/cg.out" \
  "$SERVER" run --config "$work/tarvex.conf" > "$work/tarvex.log" 2>&1 & pids+=($!); CG=$!
wait_port "$T" 60
for _ in $(seq 100); do
  [ "$(h2load --h1 -n 1 -c 1 "http://127.0.0.1:$T/tiny.php" | awk '/^status codes/ {print $3}')" = 1 ] && break
  sleep 0.2
done
h2load --h1 -n 500 -c "$CONNECTIONS" "http://127.0.0.1:$T/tiny.php" > /dev/null
callgrind_control -z "$CG" > /dev/null 2>&1
ok=$(h2load --h1 -n "$REQUESTS" -c "$CONNECTIONS" "http://127.0.0.1:$T/tiny.php" | awk '/^status codes/ {print $3, $4}')
callgrind_control -d "$CG" > /dev/null 2>&1
sleep 1
kill "$CG"; wait "$CG" 2>/dev/null || true

# The busiest thread's profile is the primary thread's.
busiest="" most=0
for f in "$work"/cg.out*; do
  total=$(grep -m1 -E "^(summary|totals):" "$f" | awk '{print $2}' || true)
  [ -n "$total" ] && [ "$total" -gt "$most" ] && { most=$total; busiest=$f; }
done
callgrind_annotate --threshold=100 --auto=no "$busiest" > "$work/self" 2>/dev/null
callgrind_annotate --inclusive=yes --threshold=100 --auto=no "$busiest" > "$work/incl" 2>/dev/null
if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP"; cp "$work/self" "$work/incl" "$busiest" "$KEEP/"; fi
echo "requests: $ok"
awk -v n="$REQUESTS" -v total="$most" '
  /PROGRAM TOTALS/ || /\(100\.0%\)/ { next }
  /^ *[0-9,]+ .*\(/ {
    v = $1; gsub(",", "", v)
    if ($0 ~ /:(malloc|free|_int_malloc|_int_free|cfree|realloc|calloc|malloc_consolidate|unlink_chunk[.a-z]*|operator new|operator delete)[( ]/) alloc += v
    else if (index($0, "/libc.so")) libc += v
  }
  END {
    printf "tarvex FastCGI tiny page: %.0f instructions/request (libc %.0f, allocator %.0f, rest %.0f)\n",
      total / n, libc / n, alloc / n, (total - libc - alloc) / n
  }' "$work/self"
callgrind_malloc_calls "$busiest" "$REQUESTS"
echo "  heaviest of ours, inclusive per request:"
grep -E "tarvex::" "$work/incl" | head -"${TOP:-40}" | awk -v n="$REQUESTS" '{
    v = $1; gsub(",", "", v); $1 = ""; printf "  %8.0f %s\n", v / n, substr($0, 1, 150) }' || true
