#!/usr/bin/env bash
# Cost of one load-balanced HTTP/1.1 request, independent of the machine's load: user-space
# instructions per request (callgrind, one primary thread) and system calls per request
# (strace -c) of tarvex in front of one nginx backend and in front of four, for each balancing
# algorithm. Keep-alive on both sides; the counts start after a warm-up. With WORKERS > 1 it
# also counts the connects to the backends while wrk drives that many primary threads, which
# shows how well each worker's pools hold their connections.
#
#   bench/upstream_cost.sh [build-dir]   (env: REQUESTS=4000 CONNECTIONS=8 WORKERS=2
#                                          WRK_CONNECTIONS=64 DURATION=5)
#
# CASES="one round_robin" measures only the cases named (one, round_robin, least_conn,
# two_random).
#
# FIRST_CPU and LAST_CPU keep the server's cores (the first WORKERS of the range) and the
# clients' (the rest of it) inside a range, off cores other runs use.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

BUILD=${1:-build}
REQUESTS=${REQUESTS:-4000}
CONNECTIONS=${CONNECTIONS:-8}
WORKERS=${WORKERS:-2}
WRK_CONNECTIONS=${WRK_CONNECTIONS:-64}
DURATION=${DURATION:-5}
SERVER="$BUILD/bin/tarvex"
FIRST=${FIRST_CPU:-0}
LAST=${LAST_CPU:-$(($(nproc) - 1))}
SERVER_CPUS="$FIRST-$((FIRST + WORKERS - 1))"
CLIENT_CPUS="$((FIRST + WORKERS))-$LAST"
[ "$LAST" -ge $((FIRST + WORKERS)) ] || CLIENT_CPUS="$FIRST-$LAST"
for tool in h2load wrk nginx valgrind callgrind_control strace; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
[ -x "$SERVER" ] || { echo "missing $SERVER: build first"; exit 1; }

bench_workdir upstream-cost
B=(); for _ in 0 1 2 3; do B+=("$(free_port)"); done
temp_paths="client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;"
mkdir -p "$work/backend"
servers=""
for p in "${B[@]}"; do servers="$servers server { listen 127.0.0.1:$p backlog=4096; location / { return 200 \"Hello, world\\n\"; } }"; done
cat > "$work/backend/nginx.conf" <<CONF
worker_processes 2; daemon off; pid $work/backend/nginx.pid; error_log $work/backend/error.log;
events { worker_connections 20000; }
http { access_log off; $temp_paths keepalive_requests 1000000; $servers }
CONF
taskset -c "$CLIENT_CPUS" nginx -p "$work/backend" -c "$work/backend/nginx.conf" & pids+=($!)
for p in "${B[@]}"; do wait_port "$p"; done

# config NAME ALGORITHM BACKENDS [AFFINITY]: a one-host configuration on a fresh port.
config() {
  local name=$1 algorithm=$2 count=$3 affinity=${4:-}
  local port; port=$(free_port)
  local ups=""
  for i in $(seq 0 $((count - 1))); do ups="$ups
        upstream \"http://127.0.0.1:${B[$i]}\""; done
  local runtime=""
  [ -n "$affinity" ] && runtime="
    runtime {
        cpu_affinity $affinity
    }"
  cat > "$work/$name.conf" <<CONF
{
    tcp {
        listen 127.0.0.1
    }$runtime
}
127.0.0.1:$port {
    proxy {$ups
        algorithm $algorithm
    }
}
CONF
  echo "$port"
}

load() { taskset -c "$CLIENT_CPUS" h2load --h1 -n "$1" -c "$CONNECTIONS" "http://127.0.0.1:$2/" | awk '/^status codes/ {print $3, $4}'; }

instructions() {  # name port
  taskset -c "$FIRST" valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/$1.cg" \
    "$SERVER" run --config "$work/$1.conf" > "$work/$1-cg.log" 2>&1 & pids+=($!)
  local cg=$!
  for _ in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null && break; sleep 0.2; done
  load 1000 "$2" > /dev/null
  callgrind_control -i on "$cg" > /dev/null
  local ok; ok=$(load "$REQUESTS" "$2")
  callgrind_control -d "$cg" > /dev/null
  callgrind_control -i off "$cg" > /dev/null
  sleep 1
  local ir
  ir=$(cat "$work/$1".cg* | awk '/^summary:/ {s += $2} /^totals:/ {t += $2} END {print (s > 0 ? s : t)}')
  kill "$cg"; wait "$cg" 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then for f in "$work/$1".cg*; do cp "$f" "$KEEP-$(basename "$f")"; done; fi
  printf '%-12s instructions/request: %6.0f  (%s)\n' "$1" \
    "$(awk -v a="$ir" -v n="$REQUESTS" 'BEGIN{print a/n}')" "$ok"
}

syscalls() {  # name port
  taskset -c "$FIRST" "$SERVER" run --config "$work/$1.conf" > "$work/$1.log" 2>&1 & pids+=($!)
  local tv=$!
  wait_port "$2"
  load 1000 "$2" > /dev/null
  strace -c -f -p "$tv" -o "$work/$1.strace" 2>/dev/null & local st=$!
  sleep 0.5
  load "$REQUESTS" "$2" > /dev/null
  sleep 0.3; kill -INT "$st"; wait "$st" 2>/dev/null || true
  kill "$tv"; wait "$tv" 2>/dev/null || true
  local calls connects
  calls=$(awk '$NF == "total" {print $4}' "$work/$1.strace")
  connects=$(awk '$NF == "connect" {print $4}' "$work/$1.strace")
  printf '%-12s system calls/request: %5.2f  connects: %s\n' "$1" \
    "$(awk -v a="$calls" -v n="$REQUESTS" 'BEGIN{print a/n}')" "${connects:-0}"
}

# Connects to the backends while wrk drives WORKERS primary threads.
connects_under_load() {  # name port
  taskset -c "$SERVER_CPUS" "$SERVER" run --config "$work/$1-w.conf" > "$work/$1-w.log" 2>&1 &
  pids+=($!)
  local tv=$!
  wait_port "$2"
  taskset -c "$CLIENT_CPUS" wrk -t 2 -c "$WRK_CONNECTIONS" -d 2s "http://127.0.0.1:$2/" > /dev/null
  strace -c -f -e trace=connect,close -p "$tv" -o "$work/$1-w.strace" 2>/dev/null & local st=$!
  sleep 0.5
  local out rps
  out=$(taskset -c "$CLIENT_CPUS" wrk -t 2 -c "$WRK_CONNECTIONS" -d "${DURATION}s" "http://127.0.0.1:$2/")
  sleep 0.3; kill -INT "$st"; wait "$st" 2>/dev/null || true
  kill "$tv"; wait "$tv" 2>/dev/null || true
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  printf '%-12s under wrk (%s workers, traced): connects %s, closes %s, %s req/s\n' "$1" \
    "$WORKERS" "$(awk '$NF == "connect" {print $4}' "$work/$1-w.strace")" \
    "$(awk '$NF == "close" {print $4}' "$work/$1-w.strace")" "$rps"
}

cases=("one round_robin 1" "round_robin round_robin 4" "least_conn least_conn 4"
  "two_random two_random 4")
for c in "${cases[@]}"; do
  set -- $c
  [ -z "${CASES:-}" ] || [[ " $CASES " == *" $1 "* ]] || continue
  port=$(config "$1" "$2" "$3")
  instructions "$1" "$port"
  syscalls "$1" "$port"
  if [ "$WORKERS" -gt 1 ]; then
    cp "$work/$1.conf" "$work/$1-w.conf"
    sed -i "s/^    tcp {/    runtime {\n        cpu_affinity $(seq -s ' ' "$FIRST" $((FIRST + WORKERS - 1)))\n    }\n    tcp {/" \
      "$work/$1-w.conf"
    connects_under_load "$1" "$port"
  fi
done
