#!/usr/bin/env bash
# Rate limiting side by side: a 1 KB static file from tarvex without and with a rate_limit
# rule that is never exhausted, from tarvex with the same rule held in Redis (one pipelined
# connection), and from nginx without and with limit_req (large rate, nodelay). Same number
# of workers for both servers; wrk on loopback. Prints requests/s, the p99 latency, each
# limiter's cost per request in microseconds (1/with - 1/without, times the workers), and
# the ratios.
#
#   bench/ratelimit_bench.sh [workers] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
workers="${1:-2}"
seconds="${2:-10}"
build="${TARVEX_BUILD:-$PWD/build}"
tarvex="$build/bin/tarvex"
for tool in nginx wrk redis-server; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
[ -x "$tarvex" ] || { echo "build the server first: scripts/build release" >&2; exit 2; }

cpus=$(nproc)
server_cpus="0-$((workers - 1))"
client_cpus="$workers-$((cpus - 1))"
[ "$cpus" -gt "$workers" ] || client_cpus="$server_cpus"

source bench/lib.sh
bench_workdir ratelimit-bench


ports=()
for _ in 1 2 3 4 5 6; do
  p="$(free_port)"
  while [[ " ${ports[*]} " == *" $p "* ]]; do p="$(free_port)"; done
  ports+=("$p")
done
t_plain="${ports[0]}" t_rule="${ports[1]}" t_redis="${ports[2]}"
n_plain="${ports[3]}" n_rule="${ports[4]}" redis_port="${ports[5]}"

chmod 755 "$work"
mkdir -p "$work/site" "$work/nginx"
head -c 1024 /dev/zero | tr '\0' a > "$work/site/small.txt"

redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no \
  --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)

cat > "$work/tarvex.conf" <<CONF
{
    runtime {
        cpu_affinity $(seq -s ' ' 0 $((workers - 1)))
    }
    tcp {
        listen 127.0.0.1
    }
}
127.0.0.1:$t_plain {
    root "$work/site"
}
127.0.0.1:$t_rule {
    root "$work/site"
    rate_limit {
        rate 100000000
        burst 100000000
    }
}
127.0.0.1:$t_redis {
    root "$work/site"
    rate_limit_backend {
        type redis
        url "redis://127.0.0.1:$redis_port"
        timeout 1000
    }
    rate_limit {
        rate 100000000
        burst 100000000
    }
}
CONF
taskset -c "$server_cpus" "$tarvex" run --config "$work/tarvex.conf" >"$work/tarvex.log" 2>&1 &
pids+=($!)

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    limit_req_zone \$binary_remote_addr zone=bench:10m rate=100000000r/s;
    server {
        listen 127.0.0.1:$n_plain;
        root $work/site;
    }
    server {
        listen 127.0.0.1:$n_rule;
        root $work/site;
        limit_req zone=bench burst=100000000 nodelay;
    }
}
CONF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

for p in "$t_plain" "$t_rule" "$t_redis" "$n_plain" "$n_rule" "$redis_port"; do wait_port "$p"; done
for p in "$t_plain" "$t_rule" "$t_redis" "$n_plain" "$n_rule"; do
  got="$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$p/small.txt")"
  [ "$got" = "200 1024" ] || { echo "port $p: got '$got'" >&2; exit 1; }
done

measure() {
  taskset -c "$client_cpus" wrk -t "$workers" -c 64 -d "${seconds}s" --latency \
    "http://127.0.0.1:$1/small.txt" |
    awk '/Requests\/sec/ {rps=$2} /^ +99%/ {p99=$2} END {print rps, p99}'
}
read -r t0 t0p <<<"$(measure "$t_plain")"
read -r t1 t1p <<<"$(measure "$t_rule")"
read -r t2 t2p <<<"$(measure "$t_redis")"
read -r n0 n0p <<<"$(measure "$n_plain")"
read -r n1 n1p <<<"$(measure "$n_rule")"
grep -q "Rate limit backend error" "$work/tarvex.log" &&
  echo "warning: the Redis rule failed open for some requests" >&2

python3 - "$workers" "$t0" "$t1" "$t2" "$n0" "$n1" "$t0p" "$t1p" "$t2p" "$n0p" "$n1p" <<'PY'
import sys
w = int(sys.argv[1])
t0, t1, t2, n0, n1 = map(float, sys.argv[2:7])
lat = sys.argv[7:]
def us(with_rule, without):
    return (1 / with_rule - 1 / without) * w * 1e6
print(f"{'case':<32}{'req/s':>12}{'p99':>10}")
for name, value, p in [("tarvex, no rule", t0, lat[0]), ("tarvex, rate_limit (memory)", t1, lat[1]),
                       ("tarvex, rate_limit (redis)", t2, lat[2]), ("nginx, no limit", n0, lat[3]),
                       ("nginx, limit_req nodelay", n1, lat[4])]:
    print(f"{name:<32}{value:>12.0f}{p:>10}")
print(f"tarvex stage overhead: {us(t1, t0):.2f} us/request; nginx limit_req: {us(n1, n0):.2f} us/request")
print(f"tarvex with the stage / nginx with limit_req: {t1 / n1:.2f} (target >= 1.5)")
print(f"redis back-end / memory back-end: {t2 / t1:.2f} (target >= 0.40)")
PY
