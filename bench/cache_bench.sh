#!/usr/bin/env bash
# Cache hits side by side on loopback: one nginx origin serving 1 KB and 100 KB responses with
# Cache-Control max-age=3600, and in front of it tarvex (`cache` before `proxy`), nginx
# (`proxy_cache`) and, when installed, Varnish, with the same number of workers on the same
# cores. Every cache is warmed first, so the rows measure hits only: HTTP/1.1 (wrk) and HTTP/2
# (h2load; nginx and tarvex) for both sizes. Prints req/s and tarvex's ratios.
#
#   bench/cache_bench.sh [build-dir]   (env: WORKERS=2 CONNECTIONS=64 DURATION=10)
set -euo pipefail

BUILD=${1:-build}
WORKERS=${WORKERS:-2}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-10}
SERVER="$BUILD/bin/tarvex"
for tool in wrk h2load nginx; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps installs it)"; exit 1; }
done
[ -x "$SERVER" ] || { echo "missing $SERVER: build first"; exit 1; }
HAVE_VARNISH=0
command -v varnishd >/dev/null && HAVE_VARNISH=1

CPUS=$(nproc)
PROXY_CPUS="0-$((WORKERS - 1))"
BACKEND_CPUS="$WORKERS"
CLIENT_CPUS="$((WORKERS + 1))-$((CPUS - 1))"
[ "$CPUS" -gt $((WORKERS + 1)) ] || CLIENT_CPUS="0-$((CPUS - 1))"
AFFINITY=$(seq -s ' ' 0 $((WORKERS - 1)))

source "$(dirname "$0")/lib.sh"
bench_workdir cache-bench
WORK=$work
# Varnish's worker process drops to its own user, which must reach its folder under $WORK.
chmod a+rx "$WORK"


B=$(free_port); T1=$(free_port); T2=$(free_port); N1=$(free_port); N2=$(free_port); V=$(free_port)
temp_paths="client_body_temp_path $WORK; proxy_temp_path $WORK; fastcgi_temp_path $WORK; uwsgi_temp_path $WORK; scgi_temp_path $WORK;"

mkdir -p "$WORK/site" "$WORK/origin" "$WORK/proxy" "$WORK/pcache"
head -c 1024 /dev/zero | tr '\0' a > "$WORK/site/1k"
head -c 102400 /dev/zero | tr '\0' b > "$WORK/site/100k"
cat > "$WORK/origin/nginx.conf" <<CONF
worker_processes 1; daemon off; pid $WORK/origin/nginx.pid; error_log $WORK/origin/error.log;
events { worker_connections 20000; }
http { access_log off; $temp_paths keepalive_requests 1000000;
  server { listen 127.0.0.1:$B backlog=4096; root $WORK/site; add_header Cache-Control "max-age=3600"; } }
CONF
taskset -c "$BACKEND_CPUS" nginx -p "$WORK/origin" -c "$WORK/origin/nginx.conf" & pids+=($!)

cat > "$WORK/tarvex.conf" <<CONF
{
    tcp {
        listen 127.0.0.1
    }
    runtime {
        cpu_affinity $AFFINITY
    }
}
127.0.0.1:$T1 {
    cache
    proxy "http://127.0.0.1:$B"
}
127.0.0.1:$T2 {
    http {
        protocols h2c
    }
    cache
    proxy "http://127.0.0.1:$B"
}
CONF
"$SERVER" run --config "$WORK/tarvex.conf" > "$WORK/tarvex.log" 2>&1 & pids+=($!)

cat > "$WORK/proxy/nginx.conf" <<CONF
worker_processes $WORKERS; daemon off; pid $WORK/proxy/nginx.pid; error_log $WORK/proxy/error.log;
events { worker_connections 20000; }
http { access_log off; $temp_paths keepalive_requests 1000000;
  proxy_cache_path $WORK/pcache keys_zone=hits:10m;
  upstream origin { server 127.0.0.1:$B; keepalive 64; }
  proxy_http_version 1.1; proxy_set_header Connection "";
  server { listen 127.0.0.1:$N1 backlog=4096; location / { proxy_cache hits; proxy_pass http://origin; } }
  server { listen 127.0.0.1:$N2 http2 backlog=4096; location / { proxy_cache hits; proxy_pass http://origin; } } }
CONF
taskset -c "$PROXY_CPUS" nginx -p "$WORK/proxy" -c "$WORK/proxy/nginx.conf" & pids+=($!)

if [ "$HAVE_VARNISH" = 1 ]; then
  printf 'vcl 4.1;\nbackend default { .host = "127.0.0.1"; .port = "%s"; }\n' "$B" > "$WORK/default.vcl"
  taskset -c "$PROXY_CPUS" varnishd -F -n "$WORK/varnish" -a "127.0.0.1:$V" -f "$WORK/default.vcl" \
    -s malloc,256m -p thread_pools="$WORKERS" > "$WORK/varnish.log" 2>&1 & pids+=($!)
fi

for p in $B $T1 $T2 $N1 $N2; do wait_port "$p"; done
# Varnish compiles its VCL with the C compiler before it listens, which takes a while on a busy machine.
[ "$HAVE_VARNISH" = 1 ] && wait_port "$V" 60

h1() {
  taskset -c "$CLIENT_CPUS" wrk -t 2 -c "$CONNECTIONS" -d "${DURATION}s" "http://127.0.0.1:$1/$2" |
    awk '/Requests\/sec/ {print $2}'
}
h2() {
  taskset -c "$CLIENT_CPUS" h2load -t 2 -c "$CONNECTIONS" -m 10 -D "$DURATION" "http://127.0.0.1:$1/$2" 2>/dev/null |
    awk '/^finished in/ {gsub(",", "", $4); print $4}'
}
# Warm every cache (and check that tarvex answers from it).
for size in 1k 100k; do
  for p in $T1 $N1 $V; do curl -s -o /dev/null "http://127.0.0.1:$p/$size" || true; curl -s -o /dev/null "http://127.0.0.1:$p/$size" || true; done
  curl -s -D - -o /dev/null "http://127.0.0.1:$T1/$size" | grep -qi "cache-status: TarvexCache; hit" || { echo "tarvex does not hit /$size"; exit 1; }
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
printf '%-28s %10s %10s %10s %13s %14s\n' "workers=$WORKERS c=$CONNECTIONS" tarvex nginx varnish "tarvex/nginx" "tarvex/varnish"
for size in 1k 100k; do
  t=$(h1 "$T1" "$size"); n=$(h1 "$N1" "$size"); v=0
  [ "$HAVE_VARNISH" = 1 ] && v=$(h1 "$V" "$size")
  printf '%-28s %10.0f %10.0f %10.0f %13s %14s\n' "HTTP/1.1 hits $size (wrk)" "$t" "$n" "$v" "$(ratio "$t" "$n")" "$(ratio "$t" "$v")"
  t=$(h2 "$T2" "$size"); n=$(h2 "$N2" "$size")
  printf '%-28s %10.0f %10.0f %10s %13s %14s\n' "h2c hits $size (h2load)" "$t" "$n" "-" "$(ratio "$t" "$n")" "-"
done
