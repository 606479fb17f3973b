#!/usr/bin/env bash
# Formatting speed of tarvex-fmt on a generated configuration of many host blocks, side by
# side with parsing the same file (tarvex validate) and with jq reformatting its JSON form.
# Usage: bench/fmt_bench.sh [build-dir] [hosts]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
hosts="${2:-10000}"
fmt="$build/bin/tarvex-fmt"
tarvex="$build/bin/tarvex"
for p in "$fmt" "$tarvex"; do
  [ -x "$p" ] || { echo "missing $p: run scripts/build release first" >&2; exit 1; }
done
command -v jq >/dev/null || { echo "jq is missing: run scripts/deps" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
conf="$work/tarvex.conf"
/usr/bin/python3 - "$conf" "$hosts" <<'PY'
import sys
path, count = sys.argv[1], int(sys.argv[2])
with open(path, "w") as out:
    out.write("{\n  workers 4\n}\n\n")
    for i in range(count):
        out.write(f"""site{i}.example.com   {{
  root   "/srv/site{i}"
  header X-Site "{i}"   # which site
  location /api {{
    proxy "http://127.0.0.1:{8000 + i % 1000}"
    timeout 30
  }}
  match m{i} {{
      request.uri.path ~ "^/v{i % 10}/"
  }}
}}

""")
PY
"$tarvex" adapt -c "$conf" > "$work/tarvex.json"
size=$(stat -c %s "$conf")

# The best of five runs of a command, in seconds, and its peak RSS in KiB.
best() {
  local best_s="" rss=0
  for _ in 1 2 3 4 5; do
    local out
    out=$( { /usr/bin/time -f '%e %M' "$@" > /dev/null; } 2>&1 | tail -1)
    local s=${out% *} m=${out#* }
    if [ -z "$best_s" ] || awk "BEGIN{exit !($s < $best_s)}"; then best_s=$s; fi
    [ "$m" -gt "$rss" ] && rss=$m
  done
  echo "$best_s $rss"
}

read -r fmt_s fmt_rss < <(best "$fmt" "$conf")
read -r parse_s _ < <(best "$tarvex" validate -c "$conf")
read -r jq_s _ < <(best jq . "$work/tarvex.json")
printf 'input: %d host blocks, %d bytes\n' "$hosts" "$size"
printf '%-24s %8s\n' case seconds
printf '%-24s %8s\n' "tarvex-fmt" "$fmt_s" "tarvex validate (parse)" "$parse_s" "jq . (JSON form)" "$jq_s"
awk -v f="$fmt_s" -v p="$parse_s" -v j="$jq_s" -v r="$fmt_rss" -v s="$size" 'BEGIN {
  printf "fmt / parse: %.2fx   fmt vs jq: %.2fx faster   fmt peak RSS: %.1fx the input\n",
         (p > 0 ? f / p : 0), (f > 0 ? j / f : 0), r * 1024 / s }'
