#!/usr/bin/env bash
# Static files side by side: tarvex, nginx (open_file_cache on) and h2o serve the same files on
# loopback with the same number of workers; wrk measures a 1 KB and a 1 MB file over HTTP/1.1
# keep-alive and h2load the 1 KB file over cleartext HTTP/2. Prints requests per second, the
# servers' CPU time per request (the figure to trust: requests per second swing with the load of
# the machine) and their system calls per request, with the ratios of tarvex to each peer.
#
#   bench/static_bench.sh [workers] [seconds]   (env: TARVEX_BUILD, FIRST_CPU, LAST_CPU,
#                                                SYSCALL_SECONDS=3)
set -euo pipefail
cd "$(dirname "$0")/.."
workers="${1:-2}"
seconds="${2:-10}"
syscall_seconds="${SYSCALL_SECONDS:-3}"
build="${TARVEX_BUILD:-$PWD/build}"
tarvex="$build/bin/tarvex"
for tool in nginx h2o wrk h2load perf; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
[ -x "$tarvex" ] || { echo "build the server first: scripts/build release" >&2; exit 2; }

# Every server gets the first `workers` cores of FIRST_CPU .. LAST_CPU (default: all cores;
# tarvex pins its threads there through cpu_affinity), the load generators the rest of the range,
# so that runs on a shared machine can keep to cores of their own.
first_cpu="${FIRST_CPU:-0}"
last_cpu="${LAST_CPU:-$(($(nproc) - 1))}"
server_cpus="$first_cpu-$((first_cpu + workers - 1))"
client_cpus="$((first_cpu + workers))-$last_cpu"
[ "$last_cpu" -ge $((first_cpu + workers)) ] || client_cpus="$first_cpu-$last_cpu"

source bench/lib.sh
bench_workdir static-bench

site="$work/site"
mkdir -p "$site"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$site/small.txt"
head -c 1048576 /dev/urandom > "$site/large.bin"
# nginx workers run as an unprivileged user: the files must be readable to them.
chmod -R a+rX "$work"


tarvex_port="$(free_port)"
# Cleartext HTTP/2 is spoken by prior knowledge only, on a port of its own.
tarvex_h2_port="$(free_port)"
while [ "$tarvex_h2_port" = "$tarvex_port" ]; do tarvex_h2_port="$(free_port)"; done
cat > "$work/tarvex.conf" <<CONF
{
    runtime {
        cpu_affinity $(seq -s ' ' "$first_cpu" $((first_cpu + workers - 1)))
    }
    tcp {
        listen 127.0.0.1
    }
}
127.0.0.1:$tarvex_port {
    root "$site"
    compressed false
}
127.0.0.1:$tarvex_h2_port {
    root "$site"
    compressed false
    http {
        protocols h2c
    }
}
CONF
"$tarvex" run --config "$work/tarvex.conf" >"$work/tarvex.log" 2>&1 &
pids+=($!)

nginx_port="$(free_port)"
# Its own free port for HTTP/2: the port after nginx's may be the one tarvex already took.
nginx_h2_port="$(free_port)"
while [ "$nginx_h2_port" = "$nginx_port" ] || [ "$nginx_h2_port" = "$tarvex_port" ] ||
  [ "$nginx_h2_port" = "$tarvex_h2_port" ]; do
  nginx_h2_port="$(free_port)"
done
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    open_file_cache max=1000 inactive=60s;
    open_file_cache_valid 60s;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$nginx_port;
        listen 127.0.0.1:$nginx_h2_port http2;
        root $site;
    }
}
CONF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

h2o_port="$(free_port)"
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

wait_port "$tarvex_port"
wait_port "$tarvex_h2_port"
wait_port "$nginx_port"
wait_port "$h2o_port"

# A peer that answers with an error would look fast: check every server sends the files whole.
for port in "$tarvex_port" "$nginx_port" "$h2o_port"; do
  for file in small.txt large.bin; do
    got="$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/$file")"
    want="200 $(stat -c %s "$site/$file")"
    [ "$got" = "$want" ] || { echo "port $port /$file: got '$got', want '$want'" >&2; exit 1; }
  done
done

# CPU time the threads of a server and of its child processes have used, in clock ticks: "user
# system". A thread's stat is read after the ")" that ends its name, which may hold spaces.
cpu_ticks() {
  local pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    cat /proc/"$pid"/task/*/stat 2>/dev/null || true
  done | awk '{ sub(/^.*\) /, ""); u += $12; s += $13 } END { printf "%d %d\n", u, s }'
}
hz="$(getconf CLK_TCK)"
# The processes whose system calls are counted: the server and its children (nginx's workers).
server_pids() { echo "$1" $(pgrep -P "$1" || true) | tr ' ' ','; }

# The load of one case: prints the number of requests answered, then the requests per second.
load() {  # tool url seconds
  if [ "$1" = wrk ]; then
    taskset -c "$client_cpus" wrk -t "$workers" -c 64 -d "${3}s" "$2" |
      awk '/requests in/ { n = $1 } /Requests\/sec/ { r = $2 } END { print n, r }'
  else
    taskset -c "$client_cpus" h2load -c 64 -m 10 -t "$workers" -D "$3" "$2" 2>/dev/null |
      awk '/^finished in/ { r = $4 } /^requests:/ { n = $8 } END { print n, r }'
  fi
}

# One case against a server: prints its requests per second and appends to $work/cpu the server's
# user and system CPU microseconds per request (from /proc, over the load run), and to
# $work/syscalls its system calls per request, counted by perf in a shorter second run of the
# same load (counting makes every system call a little dearer, so it stays out of the CPU run).
measure() {
  local server="$1" tool="$2" url="$3" before after out counted
  before="$(cpu_ticks "$server")"
  out="$(load "$tool" "$url" "$seconds")"
  after="$(cpu_ticks "$server")"
  python3 -c "
b = [int(x) for x in '$before'.split()]; a = [int(x) for x in '$after'.split()]
n = int('${out% *}')
print(f'{(a[0]-b[0])/$hz*1e6/n:.2f}/{(a[1]-b[1])/$hz*1e6/n:.2f}')" >> "$work/cpu"
  perf stat -x, -e raw_syscalls:sys_enter -p "$(server_pids "$server")" -o "$work/perf.out" &
  local perf_pid=$!
  sleep 0.5
  counted="$(load "$tool" "$url" "$syscall_seconds")"
  kill -INT "$perf_pid"
  wait "$perf_pid" 2>/dev/null || true
  awk -F, -v n="${counted% *}" '/raw_syscalls:sys_enter/ { c += $1 } END { printf "%.2f\n", c / n }' \
    "$work/perf.out" >> "$work/syscalls"
  echo "${out#* }"
}
ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }

: > "$work/cpu"
: > "$work/syscalls"
: > "$work/cpu-cases"
printf '%-22s %12s %12s %12s %10s %10s\n' "case (requests/s)" tarvex nginx h2o vs-nginx vs-h2o
run_case() {
  local name="$1" t="$2" n="$3" h="$4"
  printf '%-22s %12s %12s %12s %10s %10s\n' "$name" "$t" "$n" "$h" "$(ratio "$t" "$n")" "$(ratio "$t" "$h")"
  echo "$name" >> "$work/cpu-cases"
}
tarvex_pid="${pids[0]}"
nginx_pid="${pids[1]}"
h2o_pid="${pids[2]}"
run_case "http/1.1 1 KB" "$(measure "$tarvex_pid" wrk "http://127.0.0.1:$tarvex_port/small.txt")" \
  "$(measure "$nginx_pid" wrk "http://127.0.0.1:$nginx_port/small.txt")" \
  "$(measure "$h2o_pid" wrk "http://127.0.0.1:$h2o_port/small.txt")"
run_case "http/1.1 1 MB" "$(measure "$tarvex_pid" wrk "http://127.0.0.1:$tarvex_port/large.bin")" \
  "$(measure "$nginx_pid" wrk "http://127.0.0.1:$nginx_port/large.bin")" \
  "$(measure "$h2o_pid" wrk "http://127.0.0.1:$h2o_port/large.bin")"
run_case "h2c 1 KB" "$(measure "$tarvex_pid" h2 "http://127.0.0.1:$tarvex_h2_port/small.txt")" \
  "$(measure "$nginx_pid" h2 "http://127.0.0.1:$nginx_h2_port/small.txt")" \
  "$(measure "$h2o_pid" h2 "http://127.0.0.1:$h2o_port/small.txt")"

# Where each server's time went: CPU microseconds per request, user/system, then their sum and
# the ratio of tarvex's sum to each peer's (below 1: tarvex spends less).
echo
printf '%-22s %12s %12s %12s %10s %10s\n' "cpu us/req (usr/sys)" tarvex nginx h2o vs-nginx vs-h2o
paste -d ' ' - - - < "$work/cpu" | paste -d '|' "$work/cpu-cases" - |
  awk -F'|' '{ split($2, v, " "); printf "%-22s %12s %12s %12s\n", $1, v[1], v[2], v[3] }'
paste -d ' ' - - - < "$work/cpu" | paste -d '|' "$work/cpu-cases" - |
  awk -F'|' '{ split($2, v, " ");
    for (i = 1; i <= 3; i++) { split(v[i], p, "/"); t[i] = p[1] + p[2] }
    printf "%-22s %12.2f %12.2f %12.2f %10.2f %10.2f\n", $1 " sum", t[1], t[2], t[3], t[1] / t[2], t[1] / t[3] }'

# System calls per request of all the server's threads (perf's raw_syscalls:sys_enter).
echo
printf '%-22s %12s %12s %12s %10s %10s\n' "syscalls/req" tarvex nginx h2o vs-nginx vs-h2o
paste -d ' ' - - - < "$work/syscalls" | paste -d '|' "$work/cpu-cases" - |
  awk -F'|' '{ split($2, v, " "); printf "%-22s %12.2f %12.2f %12.2f %10.2f %10.2f\n", $1, v[1], v[2], v[3], v[1] / v[2], v[1] / v[3] }'
