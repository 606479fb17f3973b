#!/usr/bin/env bash
# What an idle tarvex costs while nothing comes in: a static file server with one host is
# started, served a few requests, left alone for a while, then watched for DURATION seconds.
# Prints the context switches of its threads over that time (voluntary + involuntary, from
# /proc/PID/task/*/status), grouped by thread name, and the system calls strace counts on all
# its threads over another DURATION seconds, both as totals and per second.
#
#   bench/idle_syscalls.sh [build-dir]     (env: DURATION=10 SETTLE=3 AFFINITY="0 1"
#                                            HOST="console_log;": more lines for the host
#                                            STRACE=1: set to 0 to skip the strace pass)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

BUILD=${1:-build}
DURATION=${DURATION:-10}
SETTLE=${SETTLE:-3}
AFFINITY=${AFFINITY:-}
HOST=${HOST:-}
STRACE=${STRACE:-1}
TARVEX="$BUILD/bin/tarvex"
[ -x "$TARVEX" ] || { echo "missing $TARVEX: build first"; exit 1; }

bench_workdir idle-syscalls
mkdir -p "$work/site"
echo hello > "$work/site/index.html"
port=$(free_port)
{
  echo "{"
  if [ -n "$AFFINITY" ]; then
    echo "    runtime {"
    echo "        cpu_affinity $AFFINITY"
    echo "    }"
  fi
  echo "    tcp {"
  echo "        listen 127.0.0.1"
  echo "    }"
  echo "}"
  echo "127.0.0.1:$port {"
  echo "    root \"$work/site\""
  [ -z "$HOST" ] || echo "    $HOST"
  echo "}"
} > "$work/tarvex.conf"
"$TARVEX" run --config "$work/tarvex.conf" > "$work/tarvex.log" 2>&1 &
pid=$!
pids+=("$pid")
wait_port "$port"

# A little work first, so that whatever a served request leaves behind (the blocking pool's
# threads, quiet-memory timers, kept files) is there, and has time to go quiet again.
for _ in $(seq 20); do
  curl -s -o /dev/null "http://127.0.0.1:$port/index.html"
  curl -s -o /dev/null "http://127.0.0.1:$port/missing"
done
sleep "$SETTLE"

# name<TAB>switches for every thread of the server.
switches() {
  local task name v n
  for task in /proc/"$pid"/task/*; do
    name=$(cat "$task/comm" 2>/dev/null) || continue
    v=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status" 2>/dev/null) || continue
    n=$(awk '/^nonvoluntary_ctxt_switches/ {print $2}' "$task/status" 2>/dev/null) || continue
    printf '%s\t%s\t%s\n' "${task##*/}" "$name" $((v + n))
  done
}

switches > "$work/before"
sleep "$DURATION"
switches > "$work/after"

echo "tarvex idle for ${DURATION}s ($(ls /proc/$pid/task | wc -l) threads${AFFINITY:+, cpu_affinity $AFFINITY})"
printf '%-20s %8s %12s %10s\n' "thread" "threads" "switches" "per second"
join -t $'\t' <(sort "$work/before") <(sort "$work/after") |
  awk -F'\t' -v d="$DURATION" '
    { count[$2]++; delta[$2] += $5 - $3; total += $5 - $3 }
    END {
      for (name in count) printf "%-20s %8d %12d %10.1f\n", name, count[name], delta[name], delta[name] / d
      printf "%-20s %8s %12d %10.1f\n", "all", "", total, total / d
    }'

if [ "$STRACE" = 1 ] && command -v strace > /dev/null; then
  strace -f -c -p "$pid" -o "$work/strace.txt" > /dev/null 2>&1 &
  tracer=$!
  sleep "$DURATION"
  kill -INT "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  echo
  echo "system calls over ${DURATION}s (strace -f -c -p):"
  sed -n '/^% time/,$p' "$work/strace.txt"
  awk -v d="$DURATION" '$NF == "total" { printf "system calls per second: %.1f\n", $4 / d }' \
    "$work/strace.txt"
fi
