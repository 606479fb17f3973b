#!/usr/bin/env bash
# Rewrite and fixed-answer rules side by side: tarvex and nginx answer a fixed 200 "ok", first
# without any rule, then behind 100 rewrite rules (the last one matches) and 20 status rules
# (the last one answers), nginx with `rewrite ... last` and `return`. Same number of workers,
# HTTP/1.1 keep-alive with wrk, one run each. Prints requests per second, the ratio of tarvex to
# nginx, and how much each loses to its rules.
#
#   bench/request_shaping_bench.sh [workers] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
workers="${1:-2}"
seconds="${2:-10}"
build="${TARVEX_BUILD:-$PWD/build}"
tarvex="$build/bin/tarvex"
for tool in nginx wrk; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
[ -x "$tarvex" ] || { echo "build the server first: scripts/build release" >&2; exit 2; }

cpus=$(nproc)
server_cpus="0-$((workers - 1))"
client_cpus="$workers-$((cpus - 1))"
[ "$cpus" -gt "$workers" ] || client_cpus="$server_cpus"

source bench/lib.sh
bench_workdir shaping-bench


ports=()
for _ in 1 2 3 4; do
  p="$(free_port)"
  while [[ " ${ports[*]} " == *" $p "* ]]; do p="$(free_port)"; done
  ports+=("$p")
done
t_plain="${ports[0]}" t_rules="${ports[1]}" n_plain="${ports[2]}" n_rules="${ports[3]}"

# tarvex: one host without rules, one with them.
{
  cat <<CONF
{
    runtime {
        cpu_affinity $(seq -s ' ' 0 $((workers - 1)))
    }
    tcp {
        listen 127.0.0.1
    }
}
127.0.0.1:$t_plain {
    status 200 {
        url "/target"
        body "ok"
    }
}
127.0.0.1:$t_rules {
CONF
  for i in $(seq 1 99); do echo "    rewrite \"^/r$i/(.*)\$\" \"/x$i/\$1\""; done
  echo '    rewrite "^/bench$" "/target"'
  for i in $(seq 1 19); do printf '    status 404 {\n        url "/s%d"\n    }\n' "$i"; done
  printf '    status 200 {\n        url "/target"\n        body "ok"\n    }\n}\n'
} > "$work/tarvex.conf"
"$tarvex" run --config "$work/tarvex.conf" >"$work/tarvex.log" 2>&1 &
pids+=($!)

mkdir -p "$work/nginx"
{
  cat <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$n_plain;
        location = /target { return 200 "ok"; }
    }
    server {
        listen 127.0.0.1:$n_rules;
CONF
  for i in $(seq 1 99); do echo "        rewrite ^/r$i/(.*)\$ /x$i/\$1 last;"; done
  echo '        rewrite ^/bench$ /target last;'
  echo '        location = /target {'
  for i in $(seq 1 19); do echo "            if (\$uri = /s$i) { return 404; }"; done
  printf '            return 200 "ok";\n        }\n    }\n}\n'
} > "$work/nginx/nginx.conf"
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

for p in "${ports[@]}"; do wait_port "$p"; done

# A server that answers with an error would look fast: every case must answer 200 "ok".
for url in "http://127.0.0.1:$t_plain/target" "http://127.0.0.1:$t_rules/bench" \
           "http://127.0.0.1:$n_plain/target" "http://127.0.0.1:$n_rules/bench"; do
  got="$(curl -s -w ' %{http_code}' "$url")"
  [ "$got" = "ok 200" ] || { echo "$url: got '$got'" >&2; exit 1; }
done

measure() {
  taskset -c "$client_cpus" wrk -t "$workers" -c 64 -d "${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
t0="$(measure "http://127.0.0.1:$t_plain/target")"
t1="$(measure "http://127.0.0.1:$t_rules/bench")"
n0="$(measure "http://127.0.0.1:$n_plain/target")"
n1="$(measure "http://127.0.0.1:$n_rules/bench")"

python3 - "$t0" "$t1" "$n0" "$n1" <<'PY'
import sys
t0, t1, n0, n1 = map(float, sys.argv[1:])
print(f"{'case':<28}{'tarvex':>12}{'nginx':>12}{'vs-nginx':>10}")
print(f"{'fixed 200, no rules':<28}{t0:>12.0f}{n0:>12.0f}{t0 / n0:>10.2f}")
print(f"{'100 rewrites + 20 status':<28}{t1:>12.0f}{n1:>12.0f}{t1 / n1:>10.2f}")
print(f"{'drop from no rules':<28}{(1 - t1 / t0) * 100:>11.1f}%{(1 - n1 / n0) * 100:>11.1f}%")
PY
