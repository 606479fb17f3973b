#!/usr/bin/env bash
# What HTTP/2 loads chosen by clients cost in memory: tarvex, nginx and h2o serve the same 1 MB
# file over cleartext HTTP/2 with the same number of workers, and each is measured by its
# resident size (the sum over its processes, from /proc) before, at the peak of and some seconds
# after h2load fetches the file on 64 connections of 16 concurrent streams each, then at the
# peak of and after a rapid-reset flood (bench/h2_rapid_reset.py: 8 attackers that open and
# reset streams as fast as the server takes them and reconnect whenever it cuts them off).
#
#   bench/h2_memory.sh [workers]   (env: TARVEX_BUILD, REQUESTS=8192, FLOOD_SECONDS=15,
#                                   SETTLE_SECONDS=10)
set -euo pipefail
cd "$(dirname "$0")/.."
workers="${1:-2}"
requests="${REQUESTS:-8192}"
flood_seconds="${FLOOD_SECONDS:-15}"
settle="${SETTLE_SECONDS:-10}"
build="${TARVEX_BUILD:-$PWD/build}"
tarvex="$build/bin/tarvex"
for tool in nginx h2o h2load curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
[ -x "$tarvex" ] || { echo "build the server first: scripts/build release" >&2; exit 2; }

source bench/lib.sh
bench_workdir h2-memory
split_cpus "$workers"

site="$work/site"
mkdir -p "$site"
head -c 1048576 /dev/urandom > "$site/large.bin"
echo "root page" > "$site/index.html"
# nginx workers run as an unprivileged user: the files must be readable to them.
chmod -R a+rX "$work"

tarvex_port="$(free_port)"
cat > "$work/tarvex.conf" <<CONF
{
    runtime {
        cpu_affinity $(seq -s ' ' 0 $((workers - 1)))
    }
    tcp {
        listen 127.0.0.1
    }
}
127.0.0.1:$tarvex_port {
    root "$site"
    compressed false
    http {
        protocols h2c
    }
}
CONF
"$tarvex" run --config "$work/tarvex.conf" >"$work/tarvex.log" 2>&1 &
pids+=($!)
tarvex_pid=$!

nginx_port="$(free_port)"
while [ "$nginx_port" = "$tarvex_port" ]; do nginx_port="$(free_port)"; done
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    server {
        listen 127.0.0.1:$nginx_port http2;
        root $site;
    }
}
CONF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
nginx_pid=$!

h2o_port="$(free_port)"
while [ "$h2o_port" = "$tarvex_port" ] || [ "$h2o_port" = "$nginx_port" ]; do
  h2o_port="$(free_port)"
done
cat > "$work/h2o.conf" <<CONF
num-threads: $workers
listen:
  host: 127.0.0.1
  port: $h2o_port
hosts:
  default:
    paths:
      /:
        file.dir: $site
access-log: /dev/null
CONF
taskset -c "$server_cpus" h2o -c "$work/h2o.conf" >"$work/h2o.log" 2>&1 &
pids+=($!)
h2o_pid=$!

for port in "$tarvex_port" "$nginx_port" "$h2o_port"; do wait_port "$port"; done

# The resident KiB of a server and its child processes (nginx's workers, h2o's).
rss_kib() {
  local total=0 pid kib
  for pid in "$1" $(pgrep -P "$1" || true); do
    kib="$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)"
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

# Samples the server's size every 20 ms into $work/peak-PID until stopped: the highest seen.
watch_peak() {
  local pid="$1" peak=0 now
  while :; do
    now="$(rss_kib "$pid")"
    [ "$now" -gt "$peak" ] && { peak="$now"; echo "$peak" > "$work/peak-$pid"; }
    sleep 0.02
  done
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# One server: "before load-peak load-after flood-peak flood-after", in MiB.
measure() {
  local pid="$1" port="$2" before peak_load after_load peak_flood after_flood watcher
  # A few answers first, so every server has started its workers' buffers.
  got="$(curl -s --http2-prior-knowledge -o /dev/null -w '%{http_code} %{size_download}' \
    "http://127.0.0.1:$port/large.bin")"
  [ "$got" = "200 1048576" ] || { echo "port $port: got '$got'" >&2; exit 1; }
  taskset -c "$client_cpus" h2load -c 8 -m 4 -n 256 "http://127.0.0.1:$port/" >/dev/null 2>&1
  sleep 2
  before="$(rss_kib "$pid")"

  echo "$before" > "$work/peak-$pid"
  watch_peak "$pid" & watcher=$!
  taskset -c "$client_cpus" h2load -c 64 -m 16 -n "$requests" \
    "http://127.0.0.1:$port/large.bin" > "$work/h2load-$pid.txt" 2>&1
  kill "$watcher"; wait "$watcher" 2>/dev/null || true
  grep -q "$requests succeeded, 0 failed, 0 errored" "$work/h2load-$pid.txt" ||
    { echo "port $port: the load failed" >&2; cat "$work/h2load-$pid.txt" >&2; exit 1; }
  peak_load="$(cat "$work/peak-$pid")"
  sleep "$settle"
  after_load="$(rss_kib "$pid")"

  echo "$after_load" > "$work/peak-$pid"
  watch_peak "$pid" & watcher=$!
  taskset -c "$client_cpus" python3 bench/h2_rapid_reset.py "$port" 8 "$flood_seconds" >/dev/null
  kill "$watcher"; wait "$watcher" 2>/dev/null || true
  peak_flood="$(cat "$work/peak-$pid")"
  sleep "$settle"
  after_flood="$(rss_kib "$pid")"
  curl -sf --http2-prior-knowledge -o /dev/null "http://127.0.0.1:$port/" ||
    { echo "port $port: no answer after the flood" >&2; exit 1; }
  echo "$(mib "$before") $(mib "$peak_load") $(mib "$after_load") $(mib "$peak_flood") $(mib "$after_flood")"
}

printf 'RSS in MiB; load: h2load -c 64 -m 16 -n %s of a 1 MB file; flood: 8 attackers, %s s; after: %s s later\n' \
  "$requests" "$flood_seconds" "$settle"
printf '%-8s %8s %10s %10s %11s %11s\n' server before load-peak load-after flood-peak flood-after
for server in tarvex nginx h2o; do
  case "$server" in
    tarvex) pid="$tarvex_pid" port="$tarvex_port" ;;
    nginx) pid="$nginx_pid" port="$nginx_port" ;;
    h2o) pid="$h2o_pid" port="$h2o_port" ;;
  esac
  read -r b pl al pf af <<< "$(measure "$pid" "$port")"
  printf '%-8s %8s %10s %10s %11s %11s\n' "$server" "$b" "$pl" "$al" "$pf" "$af"
done
