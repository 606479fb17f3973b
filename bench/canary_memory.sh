#!/usr/bin/env bash
# Memory of canary rings: a server with 100 locations, each with a two-variant canary at full
# weight (32,000 ring points each), is asked once per location so that every ring is built;
# prints the resident set size before, after, and after a reload has dropped the rings.
#
#   bench/canary_memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build="${TARVEX_BUILD:-$PWD/build}"
tarvex="$build/bin/tarvex"
[ -x "$tarvex" ] || { echo "build the server first: scripts/build release" >&2; exit 2; }
work="$(mktemp -d /tmp/tarvex-canary-memory-XXXXXX)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
{
  echo "127.0.0.1:$port {"
  for i in $(seq 1 100); do
    printf '    location /c%d {\n        canary c%d {\n            variant a 100\n            variant b 100\n        }\n    }\n' "$i" "$i"
  done
  echo '    header x-v "{{canary.variant}}"'
  echo "}"
} > "$work/tarvex.conf"
"$tarvex" run --config "$work/tarvex.conf" >"$work/tarvex.log" 2>&1 &
pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
before=$(rss)
for i in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/c$i/x"; done
after=$(rss)
kill -HUP "$pid"
sleep 2
# The rings were freed by the thread that reloaded; the threads that built them take their
# memory back as they go on serving, so serve some requests first.
if command -v wrk >/dev/null; then
  wrk -t 2 -c 16 -d 2s "http://127.0.0.1:$port/none" >/dev/null
else
  for i in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$port/none"; done
fi
reloaded=$(rss)
printf 'RSS kB: before %s, after 100 rings %s (+%s), after reload %s\n' \
  "$before" "$after" "$((after - before))" "$reloaded"
