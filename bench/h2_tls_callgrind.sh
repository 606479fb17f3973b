#!/usr/bin/env bash
# Instructions per request of HTTP/2 over TLS and over cleartext, independent of the machine's
# load: `tarvex` serves a 1 KB static file from one worker thread under callgrind, h2load sends a
# fixed count of requests on 10 connections of 32 streams each, and the counters are zeroed
# after a warm-up. The handshakes of the measured connections are left out (their inclusive cost
# under SSL_do_handshake is taken off), so the two figures differ by what TLS costs per request.
# Prints, for each protocol, instructions per request with the share of nghttp2, OpenSSL and libc,
# then the heaviest functions of our own, self and inclusive. Give OLD=another binary to measure
# it the same way after this one.
#
#   bench/h2_tls_callgrind.sh [requests]   (env: TARVEX_BUILD, OLD, TOP=25, KEEP=folder for the
#                                           profiles)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
requests="${1:-5000}"
build="${TARVEX_BUILD:-$PWD/build}"
for tool in valgrind callgrind_control callgrind_annotate h2load openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
[ -x "$build/bin/tarvex" ] || { echo "build the server first: scripts/build release" >&2; exit 2; }

bench_workdir h2-tls-callgrind
mkdir -p "$work/site"
head -c 1024 /dev/zero | tr '\0' 'x' > "$work/site/file.txt"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -subj /CN=localhost -days 2 -addext subjectAltName=DNS:localhost \
  >/dev/null 2>&1

per_request() {  # value
  awk -v v="$1" -v n="$requests" 'BEGIN { printf "%.0f", v / n }'
}

run_one() {  # binary name tls|h2c
  local tarvex=$1 name=$2 mode=$3 port site url
  port="$(free_port)"
  if [ "$mode" = tls ]; then
    site="localhost:$port {
    root \"$work/site\"
    tls $work/cert.pem $work/key.pem
    http { protocols h2; }
}"
    url="https://localhost:$port/file.txt"
  else
    site="127.0.0.1:$port {
    root \"$work/site\"
    http { protocols h2c; }
}"
    url="http://127.0.0.1:$port/file.txt"
  fi
  cat > "$work/$name.conf" <<CONF
{
    runtime { cpu_affinity 0; }
    tcp { listen 127.0.0.1; }
}
$site
CONF
  local server
  callgrind_serve "$tarvex" "$work" "$name" "$port"
  h2load -n 400 -c 10 -m 32 "$url" >/dev/null
  callgrind_control -z "$server" >/dev/null 2>&1
  h2load -n "$requests" -c 10 -m 32 "$url" | grep -E "^requests:" | sed "s/^/$name /"
  callgrind_control -d "$server" >/dev/null 2>&1
  sleep 1
  kill "$server"
  wait "$server" 2>/dev/null || true
  local busiest most
  callgrind_busiest "$work" "$name"
  local handshake
  handshake=$(awk '/:SSL_do_handshake / { v = $1; gsub(",", "", v); print v; exit }' \
    "$work/$name.incl")
  handshake=${handshake:-0}
  awk -v n="$requests" -v total="$most" -v hs="$handshake" -v name="$name" '
    /PROGRAM TOTALS/ || /\(100\.0%\)/ { next }
    /^ *[0-9,]+ .*\(/ {
      v = $1; gsub(",", "", v)
      if (index($0, "libnghttp2")) ng += v
      else if (index($0, "libcrypto") || index($0, "libssl")) ssl += v
      else if (index($0, "/libc.so")) libc += v
    }
    END {
      printf "%s: %.0f instructions/request without the handshakes (%.0f)", name,
        (total - hs) / n, hs / n
      printf "; nghttp2 %.0f, OpenSSL with handshakes %.0f, libc %.0f\n", ng / n, ssl / n, libc / n
    }' "$work/$name.self"
  # Template arguments make the names long: the stream type is shortened.
  local shorten='s/boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor, boost::beast::unlimited_rate_policy>/Plain/g; s/tarvex::http_server::\(anonymous namespace\):://g; s/tarvex::http_server:://g; s/\(anonymous namespace\):://g'
  echo "  heaviest of ours, self per request:"
  # (awk stops at TOP: head would end grep early, which the pipeline counts as a failure)
  grep -E "tarvex::" "$work/$name.self" | grep -v "(100.0%)" | sed -E "$shorten" |
    awk -v n="$requests" -v top="${TOP:-25}" 'NR <= top { v = $1; gsub(",", "", v); $1 = ""
      $2 = ""; sub(/^ +/, ""); sub(/^[^:]*:/, ""); printf "  %8.0f %s\n", v / n, substr($0, 1, 140) }' || true
  echo "  heaviest of ours, inclusive per request:"
  # (awk stops at TOP: head would end grep early, which the pipeline counts as a failure)
  grep -E "tarvex::" "$work/$name.incl" | grep -v "(100.0%)\|(99\.[0-9]*%)" | sed -E "$shorten" |
    awk -v n="$requests" -v top="${TOP:-25}" 'NR <= top { v = $1; gsub(",", "", v); $1 = ""
      $2 = ""; sub(/^ +/, ""); sub(/^[^:]*:/, ""); printf "  %8.0f %s\n", v / n, substr($0, 1, 140) }' || true
}

run_one "$build/bin/tarvex" tls tls
run_one "$build/bin/tarvex" h2c h2c
if [ -n "${OLD:-}" ]; then
  run_one "$OLD" old-tls tls
  run_one "$OLD" old-h2c h2c
fi
