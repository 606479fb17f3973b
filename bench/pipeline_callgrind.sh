#!/usr/bin/env bash
# Instructions and allocations per request of the whole server, independent of the machine's
# load: `tarvex` serves a 1 KB static file from one worker thread under callgrind, h2load sends a
# fixed count of requests over HTTP/1.1 keep-alive and over HTTP/2 cleartext, and the counters
# are zeroed after a warm-up so start-up is not counted. Prints instructions per request, the
# share of the libraries (nghttp2, libc, the allocator) and malloc calls per request, then the
# inclusive cost per request of the heaviest functions of our own.
#
#   bench/pipeline_callgrind.sh [requests]   (env: TARVEX_BUILD, TOP=40)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
requests="${1:-20000}"
build="${TARVEX_BUILD:-$PWD/build}"
tarvex="$build/bin/tarvex"
for tool in valgrind callgrind_control callgrind_annotate h2load; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
[ -x "$tarvex" ] || { echo "build the server first: scripts/build release" >&2; exit 2; }

bench_workdir pipeline-callgrind
mkdir -p "$work/site"
head -c 1024 /dev/zero | tr '\0' 'x' > "$work/site/file.txt"

run_one() {
  local name=$1 protocols=$2 flags=$3 port
  port="$(free_port)"
  cat > "$work/$name.conf" <<CONF
{
    runtime { cpu_affinity 0; }
    tcp { listen 127.0.0.1; }
}
127.0.0.1:$port {
    root "$work/site"
    http { protocols $protocols; }
}
CONF
  local server
  callgrind_serve "$tarvex" "$work" "$name" "$port"
  # shellcheck disable=SC2086
  h2load $flags -n 400 -c 10 -m "${STREAMS:-32}" "http://127.0.0.1:$port/file.txt" >/dev/null
  callgrind_control -z "$server" >/dev/null 2>&1
  # shellcheck disable=SC2086
  h2load $flags -n "$requests" -c 10 -m "${STREAMS:-32}" "http://127.0.0.1:$port/file.txt" \
    | grep -E "^requests:" 
  callgrind_control -d "$server" >/dev/null 2>&1
  sleep 1
  kill "$server"
  wait "$server" 2>/dev/null || true
  local busiest most
  callgrind_busiest "$work" "$name"
  awk -v n="$requests" -v total="$most" -v name="$name" '
    /PROGRAM TOTALS/ || /\(100\.0%\)/ { next }
    /^ *[0-9,]+ .*\(/ {
      v = $1; gsub(",", "", v)
      if (index($0, "libnghttp2")) ng += v
      else if ($0 ~ /:(malloc|free|_int_malloc|_int_free|cfree|realloc|calloc|malloc_consolidate|unlink_chunk[.a-z]*)( |$)/) alloc += v
      else if (index($0, "/libc.so")) libc += v
    }
    END {
      printf "%s: %.0f instructions/request (nghttp2 %.0f, libc %.0f, allocator %.0f, rest %.0f)\n",
        name, total / n, ng / n, libc / n, alloc / n, (total - ng - libc - alloc) / n
    }' "$work/$name.self"
  callgrind_malloc_calls "$busiest" "$requests"
  echo "  heaviest of ours, inclusive per request:"
  grep -E "tarvex::" "$work/$name.incl" | head -"${TOP:-40}" | awk -v n="$requests" '{
      v = $1; gsub(",", "", v); $1 = ""; printf "  %8.0f %s\n", v / n, substr($0, 1, 150) }' || true
}

# ONLY=h1 or ONLY=h2c runs one protocol.
[ "${ONLY:-h1}" != h1 ] || run_one h1 h1 "--h1"
[ "${ONLY:-h2c}" != h2c ] || run_one h2c h2c ""
