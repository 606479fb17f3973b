#!/usr/bin/env bash
# The administration API beside its counterparts: GET /status with wrk over keep-alive against
# nginx's stub_status and h2o's status handler, each on the same cores and with as many
# workers as the administration API has threads (the secondary runtime: half the primary
# threads, and the primary runtime has one thread per core the process may use); then the latency of
# GET /config for a configuration of 1,000 hosts (target: p99 under 50 ms) and the round trip
# of POST /reload with 100 hosts (target: under 200 ms). Prints requests per second and ratios.
#
# Beside requests per second it prints each server's CPU time per request and voluntary
# context switches per second over the run (all threads of all its processes, from /proc).
# BASELINE=path/to/another/tarvex adds that build's /status to the same run, for before and
# after figures; FIRST_CPU moves the cores used away from core 0.
#
#   bench/admin_bench.sh [build-dir]     (env: WORKERS=4 CONNECTIONS=50 DURATION=10 BASELINE=
#                                         FIRST_CPU=0 REPEAT=1)
set -euo pipefail

BUILD=${1:-build}
WORKERS=${WORKERS:-4}
CONNECTIONS=${CONNECTIONS:-50}
DURATION=${DURATION:-10}
TARVEX="$BUILD/bin/tarvex"
for tool in wrk nginx h2o curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps installs it)"; exit 1; }
done
[ -x "$TARVEX" ] || { echo "missing $TARVEX: build first"; exit 1; }

BASELINE=${BASELINE:-}
FIRST_CPU=${FIRST_CPU:-0}
CPUS=$(nproc)
SERVER_CPUS="$FIRST_CPU-$((FIRST_CPU + WORKERS - 1))"
CLIENT_CPUS="$((FIRST_CPU + WORKERS))-$((CPUS - 1))"
[ "$CPUS" -gt "$((FIRST_CPU + WORKERS))" ] || CLIENT_CPUS="$SERVER_CPUS"

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 did not open"; exit 1; }

HTTP=$(port); ADMIN=$(port); N=$(port); O=$(port); HTTP2=$(port); ADMIN2=$(port)
HTTP3=$(port); ADMIN3=$(port)
mkdir -p "$WORK/site"
echo hello > "$WORK/site/index.html"

# Configuration with `hosts` host blocks on one port.
write_conf() {
  local file=$1 http=$2 admin=$3 hosts=$4
  {
    printf '{\n tcp { listen 127.0.0.1:%s }\n admin { listen "127.0.0.1:%s"; }\n}\n' "$http" "$admin"
    printf '127.0.0.1:%s {\n root "%s";\n}\n' "$http" "$WORK/site"
    for i in $(seq "$hosts"); do
      printf 'h%s.example:%s {\n root "%s";\n tls_note "x";\n}\n' "$i" "$http" "$WORK/site"
    done
  } > "$file"
}
write_conf "$WORK/status.conf" "$HTTP" "$ADMIN" 0
write_conf "$WORK/big.conf" "$HTTP2" "$ADMIN2" 1000
write_conf "$WORK/baseline.conf" "$HTTP3" "$ADMIN3" 0

# The administration API runs on the secondary runtime, whose threads get the same cores.
taskset -c "$SERVER_CPUS" "$TARVEX" run -c "$WORK/status.conf" > "$WORK/t.log" 2>&1 & PIDS+=($!)
TPID=$!
wait_port "$ADMIN"
PRIMARY=$(curl -s "http://127.0.0.1:$ADMIN/runtime" | python3 -c 'import json,sys; print(json.load(sys.stdin)["primary_threads"])')
THREADS=$(( PRIMARY / 2 > 0 ? PRIMARY / 2 : 1 ))

cat > "$WORK/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $WORK;
  proxy_temp_path $WORK;
  fastcgi_temp_path $WORK;
  uwsgi_temp_path $WORK;
  scgi_temp_path $WORK;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$N; location /status { stub_status; } }
}
CONF
taskset -c "$SERVER_CPUS" nginx -c "$WORK/nginx.conf" -e "$WORK/nginx-error.log" & PIDS+=($!)
NPID=$!

cat > "$WORK/h2o.conf" <<CONF
num-threads: $THREADS
pid-file: $WORK/h2o.pid
error-log: $WORK/h2o-error.log
listen:
  host: 127.0.0.1
  port: $O
hosts:
  default:
    paths:
      /status:
        status: ON
CONF
taskset -c "$SERVER_CPUS" h2o -c "$WORK/h2o.conf" > "$WORK/h2o.log" 2>&1 & PIDS+=($!)
OPID=$!
WAIT_PORTS="$ADMIN $N $O"
if [ -n "$BASELINE" ]; then
  taskset -c "$SERVER_CPUS" "$BASELINE" run -c "$WORK/baseline.conf" > "$WORK/b.log" 2>&1 & PIDS+=($!)
  BPID=$!
  WAIT_PORTS="$WAIT_PORTS $ADMIN3"
fi

for p in $WAIT_PORTS; do wait_port "$p"; done

# CPU clock ticks and voluntary context switches of processes and their children, every
# thread counted.
usage() {
  local ticks=0 switches=0 p t
  for p in "$@" $(for p in "$@"; do pgrep -P "$p" || true; done); do
    for t in /proc/"$p"/task/*; do
      [ -r "$t/stat" ] || continue
      ticks=$((ticks + $(sed 's/.*) //' "$t/stat" | awk '{print $12 + $13}')))
      switches=$((switches + $(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")))
    done
  done
  echo "$ticks $switches"
}
HZ=$(getconf CLK_TCK)
# Prints requests/s, CPU microseconds per request and voluntary switches per second.
run() {
  local url=$1; shift
  local before after rps
  before=$(usage "$@")
  rps=$(taskset -c "$CLIENT_CPUS" wrk -t "$WORKERS" -c "$CONNECTIONS" -d "${DURATION}s" "$url" |
        awk '/Requests\/sec/ {print $2}')
  after=$(usage "$@")
  awk -v r="$rps" -v b="$before" -v a="$after" -v hz="$HZ" -v d="$DURATION" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    printf "%.0f %.1f %.0f\n", r, (r > 0 ? (y[1] - x[1]) * 1e6 / hz / (r * d) : 0), (y[2] - x[2]) / d }'
}
for u in "http://127.0.0.1:$ADMIN/status" "http://127.0.0.1:$N/status" "http://127.0.0.1:$O/status/json"; do
  wrk -t 1 -c 4 -d 1s "$u" > /dev/null
done
# On a shared machine one run can fall on a busy moment: with REPEAT=n the servers take turns
# n times and each keeps its best run.
best() { sort -n -r | head -1; }
T=0 NS=0 BS=0
[ -z "$BASELINE" ] || wrk -t 1 -c 4 -d 1s "http://127.0.0.1:$ADMIN3/status" > /dev/null
for _ in $(seq "${REPEAT:-1}"); do
  read -r T TC TS < <({ echo "$T ${TC:-0} ${TS:-0}"; run "http://127.0.0.1:$ADMIN/status" "$TPID"; } | best)
  read -r NS NC NSW < <({ echo "$NS ${NC:-0} ${NSW:-0}"; run "http://127.0.0.1:$N/status" "$NPID"; } | best)
  if [ -n "$BASELINE" ]; then
    read -r BS BC BSW < <({ echo "$BS ${BC:-0} ${BSW:-0}"; run "http://127.0.0.1:$ADMIN3/status" "$BPID"; } | best)
  fi
done
read -r OS OC OSW < <(run "http://127.0.0.1:$O/status/json" "$OPID")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
printf 'cores %s; admin API threads %s (of %s primary); nginx workers and h2o threads %s; load %s\n' \
  "$SERVER_CPUS" "$THREADS" "$PRIMARY" "$THREADS" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-26s %12s %12s %12s %13s %11s\n' "cores=$WORKERS c=$CONNECTIONS" tarvex nginx h2o "tarvex/nginx" "tarvex/h2o"
printf '%-26s %12.0f %12.0f %12.0f %13s %11s\n' "GET status req/s (wrk)" "$T" "$NS" "$OS" "$(ratio "$T" "$NS")" "$(ratio "$T" "$OS")"
printf '%-26s %12s %12s %12s\n' "CPU us per request" "$TC" "$NC" "$OC"
printf '%-26s %12s %12s %12s\n' "voluntary switches/s" "$TS" "$NSW" "$OSW"
if [ -n "$BASELINE" ]; then
  printf 'baseline %s: %.0f req/s (%s of nginx), %s us CPU per request, %s switches/s; this build %s of it\n' \
    "$BASELINE" "$BS" "$(ratio "$BS" "$NS")" "$BC" "$BSW" "$(ratio "$T" "$BS")"
fi

# GET /config of 1,000 hosts: latency percentiles with one connection at a time.
taskset -c "$SERVER_CPUS" "$TARVEX" run -c "$WORK/big.conf" > "$WORK/big.log" 2>&1 & PIDS+=($!)
wait_port "$ADMIN2"
SIZE=$(curl -s "http://127.0.0.1:$ADMIN2/config" | wc -c)
P99=$(taskset -c "$CLIENT_CPUS" wrk -t 1 -c 1 -d 5s --latency "http://127.0.0.1:$ADMIN2/config" |
      awk '$1 == "99%" {print $2}')
printf 'GET /config, 1000 hosts (%s bytes): p99 %s (target < 50ms)\n' "$SIZE" "$P99"

# POST /reload with 100 hosts: round trip of 20 reloads in a row.
write_conf "$WORK/big.conf" "$HTTP2" "$ADMIN2" 100
curl -s -X POST "http://127.0.0.1:$ADMIN2/reload" > /dev/null
for _ in $(seq 20); do
  for _ in $(seq 50); do (echo > /dev/tcp/127.0.0.1/$ADMIN2) 2>/dev/null && break; sleep 0.02; done
  curl -s -o /dev/null -w '%{time_total}\n' -X POST "http://127.0.0.1:$ADMIN2/reload"
done | sort -n | awk '{ t[NR] = $1 } END { printf "POST /reload, 100 hosts: median %.1f ms, max %.1f ms (target < 200ms)\n", t[int((NR + 1) / 2)] * 1000, t[NR] * 1000 }'
