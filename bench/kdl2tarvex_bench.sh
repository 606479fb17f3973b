#!/usr/bin/env bash
# Conversion speed and peak memory of tarvex-kdl2tarvex on a generated KDL configuration of
# many host blocks (the KDL counterpart of the one fmt_bench.sh formats).
# Usage: bench/kdl2tarvex_bench.sh [build-dir] [hosts]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
hosts="${2:-10000}"
convert="$build/bin/tarvex-kdl2tarvex"
[ -x "$convert" ] || { echo "missing $convert: run scripts/build release first" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
kdl="$work/tarvex.kdl"
/usr/bin/python3 - "$kdl" "$hosts" <<'PY'
import sys
path, count = sys.argv[1], int(sys.argv[2])
with open(path, "w") as out:
    out.write("globals {\n  default_http_port 8080\n}\n\n")
    for i in range(count):
        out.write(f"""site{i}.example.com {{
  root "/srv/site{i}"
  header "X-Site" "{i}" // which site
  location "/api" remove_base=#true {{
    proxy "http://127.0.0.1:{8000 + i % 1000}"
    timeout 30000
  }}
  condition "m{i}" {{
    is_regex "{{path}}" "^/v{i % 10}/"
  }}
}}

""")
PY
size=$(stat -c %s "$kdl")
best_s="" rss=0
for _ in 1 2 3 4 5; do
  out=$( { /usr/bin/time -f '%e %M' "$convert" "$kdl" "$work/out.conf" > /dev/null; } 2>&1 | tail -1)
  s=${out% *} m=${out#* }
  if [ -z "$best_s" ] || awk "BEGIN{exit !($s < $best_s)}"; then best_s=$s; fi
  [ "$m" -gt "$rss" ] && rss=$m
done
printf 'input: %d host blocks, %d bytes; output %d bytes\n' "$hosts" "$size" "$(stat -c %s "$work/out.conf")"
awk -v s="$best_s" -v r="$rss" -v n="$size" 'BEGIN {
  printf "tarvex-kdl2tarvex: %.2f s (target < 1 s)   peak RSS: %.1fx the input (target < 10x)\n",
         s, r * 1024 / n }'
