#!/usr/bin/env bash
# What HTTP/2 over TLS costs the server beyond HTTP/2 over cleartext: the `tarvex` program and
# h2o serving the same file on the same pinned cores, h2load as the client on the others, each
# run measured by requests per second, by the server's CPU time (utime + stime from /proc) per
# request and by its minor page faults per request. Prints both protocols for both servers and
# each server's TLS surcharge. SIZE=1k (the default) serves a 1 KB file to many streams, SIZE=1m
# a 1 MB file to fewer.
#
#   bench/h2_tls_cpu.sh [build-dir]   (env: SIZE=1k|1m WORKERS=4 CONNECTIONS STREAMS REQUESTS
#                                      RUNS=3 OLD=another tarvex binary, measured in the same
#                                      run for a before/after comparison; TLS13_CIPHERS=the
#                                      suites h2load offers, TLS_AES_128_GCM_SHA256 unless set)
set -euo pipefail

BUILD=${1:-build}
SIZE=${SIZE:-1k}
case "$SIZE" in
  1k) BYTES=1024; DEF_C=60; DEF_M=32; DEF_N=400000 ;;
  1m) BYTES=1048576; DEF_C=16; DEF_M=4; DEF_N=6000 ;;
  *) echo "SIZE is 1k or 1m"; exit 1 ;;
esac
WORKERS=${WORKERS:-4}
CONNECTIONS=${CONNECTIONS:-$DEF_C}
STREAMS=${STREAMS:-$DEF_M}
REQUESTS=${REQUESTS:-$DEF_N}
RUNS=${RUNS:-3}
# One suite for every server: left to choose from h2load's offer, we and h2o pick different
# ones, and AES-256-GCM costs more per byte than AES-128-GCM, which would weigh on the ratio.
TLS13_CIPHERS=${TLS13_CIPHERS:-TLS_AES_128_GCM_SHA256}
TARVEX="$BUILD/bin/tarvex"
for tool in h2load h2o openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps installs it)"; exit 1; }
done
[ -x "$TARVEX" ] || { echo "missing $TARVEX: build first"; exit 1; }

CPUS=$(nproc)
SERVER_CPUS="0-$((WORKERS - 1))"
CLIENT_CPUS="$WORKERS-$((CPUS - 1))"
[ "$CPUS" -gt "$WORKERS" ] || CLIENT_CPUS="$SERVER_CPUS"
AFFINITY=$(seq -s ' ' 0 $((WORKERS - 1)))

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 did not open"; cat "$WORK"/*.log; exit 1; }
# Fields after the ")" that ends the name (which may hold spaces): minflt is the 8th, utime and
# stime the 12th and 13th.
proc_field() { sed 's/.*) //' "/proc/$1/stat" | awk -v f="$2" '{ print $f }'; }
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
min_faults() { proc_field "$1" 8; }

mkdir "$WORK/site"
head -c "$BYTES" /dev/zero | tr '\0' 'x' > "$WORK/site/file.txt"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$WORK/key.pem" \
  -out "$WORK/cert.pem" -subj /CN=localhost -days 2 -addext subjectAltName=DNS:localhost \
  >/dev/null 2>&1

T_TLS=$(port); T_H2C=$(port); O_TLS=$(port); O_H2C=$(port)
tarvex_conf() {  # tls-port h2c-port
cat <<CONF
{
    runtime {
        cpu_affinity $AFFINITY
    }
    tcp {
        listen 127.0.0.1
    }
}
localhost:$1 {
    root "$WORK/site"
    tls $WORK/cert.pem $WORK/key.pem
    http {
        protocols h2
    }
}
127.0.0.1:$2 {
    root "$WORK/site"
    http {
        protocols h2c
    }
}
CONF
}
tarvex_conf "$T_TLS" "$T_H2C" > "$WORK/tarvex.conf"
"$TARVEX" run --config "$WORK/tarvex.conf" > "$WORK/tarvex.log" 2>&1 & PIDS+=($!)
TARVEX_PID=$!

cat > "$WORK/h2o.conf" <<CONF
num-threads: $WORKERS
pid-file: $WORK/h2o.pid
user: $(id -un)
error-log: $WORK/h2o-error.log
listen:
  host: 127.0.0.1
  port: $O_TLS
  ssl:
    certificate-file: $WORK/cert.pem
    key-file: $WORK/key.pem
listen:
  host: 127.0.0.1
  port: $O_H2C
hosts:
  default:
    paths:
      /:
        file.dir: $WORK/site
CONF
taskset -c "$SERVER_CPUS" h2o -c "$WORK/h2o.conf" > "$WORK/h2o.log" 2>&1 & PIDS+=($!)
H2O_PID=$!

OLD_PORTS=""
if [ -n "${OLD:-}" ]; then
  L_TLS=$(port); L_H2C=$(port); OLD_PORTS="$L_TLS $L_H2C"
  tarvex_conf "$L_TLS" "$L_H2C" > "$WORK/old.conf"
  "$OLD" run --config "$WORK/old.conf" > "$WORK/old.log" 2>&1 & PIDS+=($!)
  OLD_PID=$!
fi

for p in $T_TLS $T_H2C $O_TLS $O_H2C $OLD_PORTS; do wait_port "$p"; done

# One measured run: "requests/s microseconds-of-server-CPU-per-request faults-per-request".
run() {  # pid url
  local before after rps fbefore fafter
  before=$(cpu_ticks "$1")
  fbefore=$(min_faults "$1")
  rps=$(taskset -c "$CLIENT_CPUS" h2load -t "$WORKERS" -c "$CONNECTIONS" -m "$STREAMS" \
          -n "$REQUESTS" ${TLS13_CIPHERS:+--tls13-ciphers="$TLS13_CIPHERS"} "$2" 2>/dev/null | awk '/^finished in/ {gsub(",", "", $4); print $4}')
  after=$(cpu_ticks "$1")
  fafter=$(min_faults "$1")
  awk -v r="$rps" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$REQUESTS" \
    -v f=$((fafter - fbefore)) 'BEGIN { printf "%.0f %.2f %.3f\n", r, t / hz * 1e6 / n, f / n }'
}

# The suite each server picks from what h2load offers: TLS costs compare only between equal
# suites (AES-256-GCM costs more per byte than AES-128-GCM), and servers that prefer their
# own order may pick different ones from the same offer.
suite() {
  h2load -n 1 ${TLS13_CIPHERS:+--tls13-ciphers="$TLS13_CIPHERS"} "$1" 2>/dev/null |
    awk '/^Cipher:/ { sub("^TLS_", "", $2); sub("_SHA[0-9]+$", "", $2); print $2 }'
}
T_SUITE=$(suite "https://localhost:$T_TLS/file.txt")
O_SUITE=$(suite "https://localhost:$O_TLS/file.txt")

# Warm-up, then the best of RUNS for each.
for u in "https://localhost:$T_TLS/file.txt" "http://127.0.0.1:$T_H2C/file.txt" \
  ${OLD_PORTS:+"https://localhost:$L_TLS/file.txt" "http://127.0.0.1:$L_H2C/file.txt"}; do
  h2load -c 4 -n 4000 ${TLS13_CIPHERS:+--tls13-ciphers="$TLS13_CIPHERS"} "$u" > /dev/null 2>&1 || true
done
# The best of RUNS for each case. The cases take turns, one run each per round, so that the load
# of the machine, which drifts over a minute, weighs on every server (and on the old binary)
# alike instead of on whichever was measured last.
CASES=("$TARVEX_PID https://localhost:$T_TLS/file.txt" "$TARVEX_PID http://127.0.0.1:$T_H2C/file.txt"
  "$H2O_PID https://localhost:$O_TLS/file.txt" "$H2O_PID http://127.0.0.1:$O_H2C/file.txt")
[ -z "${OLD:-}" ] || CASES+=("$OLD_PID https://localhost:$L_TLS/file.txt"
  "$OLD_PID http://127.0.0.1:$L_H2C/file.txt")
for i in "${!CASES[@]}"; do : > "$WORK/case-$i"; done
for _ in $(seq "$RUNS"); do
  for i in "${!CASES[@]}"; do
    # shellcheck disable=SC2086
    run ${CASES[$i]} >> "$WORK/case-$i"
  done
done
best() {  # case index
  awk 'NF == 3 && ($2 < min || min == "") { min = $2; r = $1; f = $3 } END { print r, min, f }' \
    "$WORK/case-$1"
}

# h2o works in threads of one process: its faults are the process's, as are ours.
read -r TT TTC TTF <<< "$(best 0)"
read -r TC TCC TCF <<< "$(best 1)"
read -r OT OTC OTF <<< "$(best 2)"
read -r OC OCC OCF <<< "$(best 3)"

printf '%-28s %12s %12s %10s\n' "c=$CONNECTIONS m=$STREAMS $SIZE" tarvex h2o "tarvex/h2o"
printf '%-28s %12s %12s\n' "TLS suite" "${T_SUITE:-?}" "${O_SUITE:-?}"
awk -v a="$TT" -v b="$OT" 'BEGIN { printf "%-28s %12.0f %12.0f %10.2f\n", "h2 (TLS) req/s", a, b, a / b }'
awk -v a="$TC" -v b="$OC" 'BEGIN { printf "%-28s %12.0f %12.0f %10.2f\n", "h2c req/s", a, b, a / b }'
awk -v a="$TTC" -v b="$OTC" 'BEGIN { printf "%-28s %12.2f %12.2f %10.2f\n", "h2 (TLS) us CPU/request", a, b, a / b }'
awk -v a="$TCC" -v b="$OCC" 'BEGIN { printf "%-28s %12.2f %12.2f %10.2f\n", "h2c us CPU/request", a, b, a / b }'
awk -v a="$TTC" -v b="$TCC" -v c="$OTC" -v d="$OCC" \
  'BEGIN { printf "%-28s %12.2f %12.2f\n", "TLS surcharge us/request", a - b, c - d }'
awk -v a="$TTF" -v b="$OTF" 'BEGIN { printf "%-28s %12.3f %12.3f\n", "h2 (TLS) faults/request", a, b }'
awk -v a="$TCF" -v b="$OCF" 'BEGIN { printf "%-28s %12.3f %12.3f\n", "h2c faults/request", a, b }'
if [ -n "${OLD:-}" ]; then
  # The old binary on the same cores, in turn with the others, against the same h2o figures.
  read -r LT LTC LTF <<< "$(best 4)"
  read -r LC LCC LCF <<< "$(best 5)"
  printf '%-28s %12s %12s %10s\n' "old binary" old h2o "old/h2o"
  awk -v a="$LTC" -v b="$OTC" 'BEGIN { printf "%-28s %12.2f %12.2f %10.2f\n", "h2 (TLS) us CPU/request", a, b, a / b }'
  awk -v a="$LCC" -v b="$OCC" 'BEGIN { printf "%-28s %12.2f %12.2f %10.2f\n", "h2c us CPU/request", a, b, a / b }'
  awk -v a="$LTF" -v b="$LCF" 'BEGIN { printf "%-28s %12.3f %12.3f\n", "faults/request TLS, h2c", a, b }'
fi
