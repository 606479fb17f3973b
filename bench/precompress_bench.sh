#!/usr/bin/env bash
# Throughput of tarvex-precompress over a generated tree of text assets, with one worker
# thread and with one per processor. Usage: bench/precompress_bench.sh [build-dir] [files]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
files="${2:-2000}"
program="$build/bin/tarvex-precompress"
[ -x "$program" ] || { echo "missing $program: run scripts/build release first" >&2; exit 1; }

tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT

# Text-like assets of 1 to 32 KiB in 20 directories, from a fixed seed so runs compare.
/usr/bin/python3 - "$tree" "$files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rnd = random.Random(2024)
words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 10)))
         for _ in range(800)]
for i in range(count):
    d = os.path.join(root, f"dir{i % 20:02d}")
    os.makedirs(d, exist_ok=True)
    size = rnd.randint(1024, 32 * 1024)
    out, n = [], 0
    while n < size:
        w = rnd.choice(words)
        out.append(w)
        n += len(w) + 1
    ext = ("html", "css", "js", "json", "svg", "txt")[i % 6]
    with open(os.path.join(d, f"asset{i:05d}.{ext}"), "w") as f:
        f.write(' '.join(out)[:size])
PY

bytes=$(du -sb "$tree" | cut -f1)
echo "tree: $files files, $((bytes / 1024)) KiB, $(nproc) processors"
for threads in 1 "$(nproc)"; do
    start=$(date +%s.%N)
    "$program" -t "$threads" "$tree" >/dev/null
    end=$(date +%s.%N)
    /usr/bin/python3 -c "import sys; s=float(sys.argv[2])-float(sys.argv[1]); \
print(f'threads={sys.argv[3]:>3}: {s:7.2f} s  {int(sys.argv[4])/s:8.1f} files/s')" \
        "$start" "$end" "$threads" "$files"
done
