# Set-up shared by the bench scripts; source it after `set -euo pipefail` and `cd` to the root.
#
#   bench_workdir NAME   makes $work (removed at exit) and an empty `pids` list of processes
#                        that are stopped at exit
#   split_cpus N         sets server_cpus to the first N cores and client_cpus to the rest
#                        (all cores when there is no rest)
#   free_port            prints a loopback TCP port that was free a moment ago
#   wait_port PORT [S]   waits up to S seconds (10 when absent) until something listens on PORT
#   strace_per_request FILE N [UNIT]
#                        prints the calls of an `strace -c` summary FILE divided by N requests
#                        (each call made at least 0.01 times per request, then all), with UNIT
#                        after each figure

bench_workdir() {
  work="$(mktemp -d "/tmp/tarvex-$1-XXXXXX")"
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

split_cpus() {
  local cpus
  cpus=$(nproc)
  server_cpus="0-$(($1 - 1))"
  client_cpus="$1-$((cpus - 1))"
  [ "$cpus" -gt "$1" ] || client_cpus="$server_cpus"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq $(( ${2:-10} * 10 ))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

strace_per_request() {
  awk -v n="$2" -v unit="${3:-}" '
    # "% time, seconds, usecs/call, calls, [errors], syscall"; the errors column may be empty.
    $1 ~ /^[0-9.]+$/ && (NF == 5 || NF == 6) {
      calls = $4
      errors = NF == 6 ? $5 : 0
      if ($NF == "total") { total = calls; next }
      if (calls / n >= 0.01)
        printf "  %-16s %6.2f%s (%.2f failed)\n", $NF, calls / n, unit, errors / n
    }
    END { if (total) printf "  %-16s %6.2f%s\n", "all", total / n, unit }' "$1"
}

# callgrind_serve TARVEX WORK NAME PORT: runs TARVEX on WORK/NAME.conf under callgrind (one
# profile per thread, WORK/NAME.cg*; output in WORK/NAME.out), adds it to `pids`, sets `server`
# to its pid and waits for PORT.
callgrind_serve() {
  local tarvex="$1" work="$2" name="$3" port="$4"
  valgrind --tool=callgrind --separate-threads=yes --collect-atstart=yes \
    --callgrind-out-file="$work/$name.cg" \
    "$tarvex" run --config "$work/$name.conf" >"$work/$name.out" 2>&1 &
  server=$!
  pids+=("$server")
  wait_port "$port" 60
}

# callgrind_busiest WORK NAME: of the per-thread profiles WORK/NAME.cg*, the busiest thread's
# (the worker's) is annotated into WORK/NAME.self and WORK/NAME.incl (also copied to $KEEP when
# set); sets `busiest` to its file and `most` to its instruction total.
callgrind_busiest() {
  local work="$1" name="$2" f total
  busiest="" most=0
  for f in "$work/$name.cg"*; do
    total=$(grep -m1 -E "^(summary|totals):" "$f" | awk "{print \$2}" || true)
    [ -n "$total" ] && [ "$total" -gt "$most" ] && { most=$total; busiest=$f; }
  done
  callgrind_annotate --threshold=100 --auto=no "$busiest" > "$work/$name.self" 2>/dev/null
  callgrind_annotate --inclusive=yes --threshold=100 --auto=no "$busiest" \
    > "$work/$name.incl" 2>/dev/null
  [ -z "${KEEP:-}" ] || cp "$work/$name.self" "$work/$name.incl" "$busiest" "$KEEP/"
}

# callgrind_malloc_calls PROFILE REQUESTS: prints the calls to malloc per request that a
# callgrind profile (its raw file, with call counts) records.
callgrind_malloc_calls() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import re, sys
names, current, total = {}, None, 0
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line)
    if m:
        if m.group(2):
            names[m.group(1)] = m.group(2)
        if line.startswith("cfn="):
            current = names.get(m.group(1), "")
        continue
    if line.startswith("calls=") and current == "malloc":
        total += int(line.split()[0][6:])
print(f"  malloc calls per request: {total / int(sys.argv[2]):.2f}")
PY
}
