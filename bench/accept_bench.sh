#!/usr/bin/env bash
# New connections side by side: tarvex and nginx serve a 1 KB file on loopback with the same
# number of workers, and wrk asks every request on a connection of its own (Connection: close),
# so each request costs an accept, a connection set-up and a close. Prints requests per second,
# the servers' CPU time per request (the figure to trust) and their system calls per request,
# with the ratios of tarvex to nginx.
#
#   bench/accept_bench.sh [workers] [seconds]   (env: TARVEX_BUILD, SYSCALL_SECONDS=3)
set -euo pipefail
cd "$(dirname "$0")/.."
workers="${1:-4}"
seconds="${2:-10}"
syscall_seconds="${SYSCALL_SECONDS:-3}"
build="${TARVEX_BUILD:-$PWD/build}"
tarvex="$build/bin/tarvex"
for tool in nginx wrk perf; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
[ -x "$tarvex" ] || { echo "build the server first: scripts/build release" >&2; exit 2; }

source bench/lib.sh
bench_workdir accept-bench
split_cpus "$workers"

site="$work/site"
mkdir -p "$site"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$site/small.txt"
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
}
CONF
"$tarvex" run --config "$work/tarvex.conf" >"$work/tarvex.log" 2>&1 &
pids+=($!)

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
    open_file_cache max=1000 inactive=60s;
    server {
        listen 127.0.0.1:$nginx_port;
        root $site;
    }
}
CONF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

wait_port "$tarvex_port"
wait_port "$nginx_port"
for port in "$tarvex_port" "$nginx_port"; do
  got="$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/small.txt")"
  [ "$got" = "200 1024" ] || { echo "port $port: got '$got'" >&2; exit 1; }
done

# CPU ticks ("user system") of a server's threads and its children's; a thread's stat is read
# after the ")" that ends its name, which may hold spaces.
cpu_ticks() {
  local pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    cat /proc/"$pid"/task/*/stat 2>/dev/null || true
  done | awk '{ sub(/^.*\) /, ""); u += $12; s += $13 } END { printf "%d %d\n", u, s }'
}
hz="$(getconf CLK_TCK)"
server_pids() { echo "$1" $(pgrep -P "$1" || true) | tr ' ' ','; }

# Prints the requests answered, then the requests per second.
load() {  # url seconds
  taskset -c "$client_cpus" wrk -t "$workers" -c 64 -d "${2}s" -H "Connection: close" "$1" |
    awk '/requests in/ { n = $1 } /Requests\/sec/ { r = $2 } END { print n, r }'
}

# Prints requests/s, user/system CPU microseconds per request and system calls per request (the
# latter counted by perf in a second, shorter run, so that counting stays out of the CPU run).
measure() {
  local server="$1" url="$2" before after out counted cpu calls
  before="$(cpu_ticks "$server")"
  out="$(load "$url" "$seconds")"
  after="$(cpu_ticks "$server")"
  cpu="$(python3 -c "
b = [int(x) for x in '$before'.split()]; a = [int(x) for x in '$after'.split()]
n = int('${out% *}')
print(f'{(a[0]-b[0])/$hz*1e6/n:.2f} {(a[1]-b[1])/$hz*1e6/n:.2f}')")"
  perf stat -x, -e raw_syscalls:sys_enter -p "$(server_pids "$server")" -o "$work/perf.out" &
  local perf_pid=$!
  sleep 0.5
  counted="$(load "$url" "$syscall_seconds")"
  kill -INT "$perf_pid"
  wait "$perf_pid" 2>/dev/null || true
  calls="$(awk -F, -v n="${counted% *}" '/raw_syscalls:sys_enter/ { c += $1 } END { printf "%.2f", c / n }' \
    "$work/perf.out")"
  echo "${out#* } $cpu $calls"
}

read -r t_rps t_usr t_sys t_calls <<<"$(measure "${pids[0]}" "http://127.0.0.1:$tarvex_port/small.txt")"
read -r n_rps n_usr n_sys n_calls <<<"$(measure "${pids[1]}" "http://127.0.0.1:$nginx_port/small.txt")"
python3 - "$t_rps" "$t_usr" "$t_sys" "$t_calls" "$n_rps" "$n_usr" "$n_sys" "$n_calls" <<'PY'
import sys
t = [float(x) for x in sys.argv[1:5]]
n = [float(x) for x in sys.argv[5:9]]
print(f"{'connection per request, 1 KB':32} {'tarvex':>12} {'nginx':>12} {'vs-nginx':>10}")
print(f"{'requests/s':32} {t[0]:12.0f} {n[0]:12.0f} {t[0] / n[0]:10.2f}")
print(f"{'cpu us/req (usr/sys)':32} {f'{t[1]:.2f}/{t[2]:.2f}':>12} {f'{n[1]:.2f}/{n[2]:.2f}':>12}")
print(f"{'cpu us/req sum':32} {t[1] + t[2]:12.2f} {n[1] + n[2]:12.2f} {(t[1] + t[2]) / (n[1] + n[2]):10.2f}")
print(f"{'syscalls/req':32} {t[3]:12.2f} {n[3]:12.2f} {t[3] / n[3]:10.2f}")
PY
