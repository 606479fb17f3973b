#!/usr/bin/env bash
# Isolation of password checks: the p99 latency of static requests to one host, first alone,
# then while 64 clients send wrong passwords to a host with basic authentication for the same
# time (the lock-out is off, so every request costs a full check). Prints both figures and
# their ratio; the checks run on their own bounded pool, so the ratio should stay within 2.
#
#   bench/basicauth_flood.sh [workers] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
workers="${1:-2}"
seconds="${2:-20}"
build="${TARVEX_BUILD:-$PWD/build}"
tarvex="$build/bin/tarvex"
command -v wrk >/dev/null || { echo "missing wrk" >&2; exit 2; }
[ -x "$tarvex" ] || { echo "build the server first: scripts/build release" >&2; exit 2; }

cpus=$(nproc)
client_cpus="$workers-$((cpus - 1))"
[ "$cpus" -gt "$workers" ] || client_cpus="0-$((cpus - 1))"

source bench/lib.sh
bench_workdir flood-bench
mkdir -p "$work/site"
head -c 1024 /dev/zero | tr '\0' a > "$work/site/small.txt"
static_port="$(free_port)"
auth_port="$(free_port)"
while [ "$auth_port" = "$static_port" ]; do auth_port="$(free_port)"; done
hash="$(printf 'secret\n' | "$build/bin/tarvex-passwd" --stdin)"
cat > "$work/tarvex.conf" <<CONF
{
    runtime {
        cpu_affinity $(seq -s ' ' 0 $((workers - 1)))
    }
    tcp {
        listen 127.0.0.1
    }
}
127.0.0.1:$static_port {
    root "$work/site"
}
127.0.0.1:$auth_port {
    root "$work/site"
    basic_auth {
        users {
            alice "$hash"
        }
        brute_force_protection false
    }
}
CONF
"$tarvex" run --config "$work/tarvex.conf" >"$work/tarvex.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$auth_port") 2>/dev/null && break; sleep 0.1; done

p99() {
  taskset -c "$client_cpus" wrk -t 1 -c 4 -d "${seconds}s" --latency "http://127.0.0.1:$static_port/small.txt" |
    awk '$1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else if (v ~ /s$/) {sub(/s/, "", v); v *= 1000}; print v}'
}
alone="$(p99)"
bad="Authorization: Basic $(printf 'alice:wrong' | base64)"
taskset -c "$client_cpus" wrk -t 2 -c 64 -d "$((seconds + 2))s" -H "$bad" "http://127.0.0.1:$auth_port/small.txt" >"$work/flood.txt" &
flood=$!
sleep 1
loaded="$(p99)"
wait "$flood" || true
printf '%-34s %10s ms\n' "static p99 alone" "$alone"
printf '%-34s %10s ms\n' "static p99 during the flood" "$loaded"
printf '%-34s %10s\n' "ratio" "$(python3 -c "print(f'{$loaded/$alone:.2f}')")"
grep -E "Requests/sec" "$work/flood.txt" | sed 's/^/wrong passwords: /'
