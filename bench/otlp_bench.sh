#!/usr/bin/env bash
# The cost of OTLP export, side by side: tarvex without export, tarvex exporting traces, logs
# and metrics over gRPC to a receiver that counts without decoding, and h2o writing its access
# log. The same workers for every server, wrk over HTTP/1.1 keep-alive on a 1 KB file. Prints
# requests per second, the ratios, and the exporter's dropped-event count (a run that loses a
# span shows it there).
#
#   bench/otlp_bench.sh [workers] [seconds]
#
# ROUNDS=N runs every case N times in turns (every other round backwards) and prints the
# medians and their ratios: this machine's request rates wander between runs by more than the
# cost being measured.
#
# RECEIVER_CPUS=LIST runs the counting receiver (bench/otlp_receiver.cpp) on those cores.
# PERF=FILE records the exporting server's threads with `perf record -e cpu-clock -g` while its
# load runs (perf report -i FILE --sort comm,dso,sym), and PERF_PLAIN=FILE the server without
# export alike, to set the two side by side; PERF_CALLGRAPH="--call-graph dwarf" for
# call chains through code built without frame pointers.
# SIGNALS="logs metrics" exports only the signals named (default: traces logs metrics).
# BATCH=N sets `export_batch_size` of logs and traces (default: none, so 512): with one export
# in flight per signal, the spans a signal can send per second are its batch over the export's
# round trip, and the round trip hardly grows with the batch.
# BASE_TARVEX=PATH runs the same export on another build of the server in the same run, after
# this one, for a before/after comparison under the same load.
set -euo pipefail
cd "$(dirname "$0")/.."
workers="${1:-2}"
seconds="${2:-30}"
rounds="${ROUNDS:-1}"
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS must be a whole number of at least 1" >&2; exit 2; }
batch="${BATCH:-}"
[ -z "$batch" ] || [[ "$batch" =~ ^[1-9][0-9]*$ ]] ||
  { echo "BATCH must be a whole number of at least 1" >&2; exit 2; }
build="${TARVEX_BUILD:-$PWD/build}"
tarvex="$build/bin/tarvex"
receiver="$build/bench/bench_otlp_receiver"
for tool in h2o wrk /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
[ -x "$tarvex" ] && [ -x "$receiver" ] ||
  { echo "build the server and the receiver first: scripts/build release" >&2; exit 2; }

cpus=$(nproc)
# FIRST_CPU and LAST_CPU keep the servers' cores and the clients' after them inside a range, off
# cores other runs use.
first="${FIRST_CPU:-0}"
last="${LAST_CPU:-$((cpus - 1))}"
server_cpus="$first-$((first + workers - 1))"
client_cpus="$((first + workers))-$last"
[ "$last" -ge "$((first + workers))" ] || client_cpus="$server_cpus"

work="$(mktemp -d /tmp/tarvex-otlp-bench-XXXXXX)"
pids=()
cleanup() {
  # The servers start inside a command substitution, so their PIDs reach only their files.
  for file in "$work"/*.pid; do [ -f "$file" ] && kill "$(cat "$file")" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

site="$work/site"
mkdir -p "$site" "$work/logs"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$site/small.txt"
chmod -R a+rwX "$work"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# The receiver, on the client's CPUs (RECEIVER_CPUS: others) so that it takes nothing from the
# servers; SIGTERM makes it print its counts.
taskset -c "${RECEIVER_CPUS:-$client_cpus}" "$receiver" </dev/null >"$work/receiver.out" &
pids+=($!)
receiver_pid=$!
for _ in $(seq 100); do [ -s "$work/receiver.out" ] && break; sleep 0.1; done
receiver_port="$(head -1 "$work/receiver.out")"

# Each server has an admin listener, whose status tells its dropped-event count at the end.
start_tarvex() {
  local name="$1" block="$2" port admin
  port="$(free_port)"
  admin="$(free_port)"
  echo "$admin" >"$work/$name.admin"
  cat > "$work/$name.conf" <<CONF
{
    runtime { cpu_affinity $(seq -s ' ' "$first" $((first + workers - 1))); }
    admin { listen "127.0.0.1:$admin"; }
    $block
}
127.0.0.1:$port {
    root "$site";
}
CONF
  "$tarvex" run --config "$work/$name.conf" >"$work/$name.out" 2>&1 &
  pids+=($!)
  echo $! >"$work/$name.pid"
  wait_port "$port"
  echo "$port"
}

endpoint="http://127.0.0.1:$receiver_port"
signals="${SIGNALS:-traces logs metrics}"
otlp_block="observability {
        provider otlp;
        service_name \"bench\";"
for signal in $signals; do
  case "$signal" in
    traces|logs) otlp_block+="
        $signal \"$endpoint\" { protocol grpc; export_interval 1;${batch:+ export_batch_size $batch;} }" ;;
    metrics) otlp_block+="
        metrics \"$endpoint\" { protocol grpc; read_interval 5; }" ;;
    *) echo "unknown signal $signal" >&2; exit 2 ;;
  esac
done
otlp_block+="
    }"
plain_port="$(start_tarvex plain "")"
otlp_port="$(start_tarvex otlp "$otlp_block")"
if [ -n "${BASE_TARVEX:-}" ]; then
  base_port="$(tarvex="$BASE_TARVEX" start_tarvex base "$otlp_block")"
fi

h2o_port="$(free_port)"
cat > "$work/h2o.conf" <<CONF
num-threads: $workers
listen:
  host: 127.0.0.1
  port: $h2o_port
hosts:
  default:
    paths:
      /:
        file.dir: $site
access-log: $work/logs/h2o.log
CONF
taskset -c "$server_cpus" h2o -c "$work/h2o.conf" >"$work/h2o.out" 2>&1 &
pids+=($!)
wait_port "$h2o_port"

for port in "$plain_port" "$otlp_port" ${base_port:-} "$h2o_port"; do
  got="$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/small.txt")"
  [ "$got" = "200 1024" ] || { echo "port $port: got '$got'" >&2; exit 1; }
done
sleep 1

measure() {
  taskset -c "$client_cpus" wrk -t "$workers" -c 64 -d "${seconds}s" "http://127.0.0.1:$1/small.txt" |
    awk '/requests in/ {n = $1} /Requests\/sec/ {r = $2} END {print r, n}'
}
ratio() { /usr/bin/python3 -c "print(f'{float($1)/float($2):.3f}')"; }

printf '%-30s %12s %12s\n' case requests/s requests
# Each case's requests/s of every round, space-separated; the ratios are of the medians.
declare -A rps
run() {
  local name="$1" port="$2" out
  out="$(measure "$port")"
  rps[$name]+="${out% *} "
  printf '%-30s %12s %12s\n' "$name" "${out% *}" "${out#* }"
}
median() { /usr/bin/python3 -c 'import statistics, sys; print(statistics.median(map(float, sys.argv[1:])))' $1; }
cases=("tarvex, no export" "tarvex, OTLP gRPC export")
ports=("$plain_port" "$otlp_port")
if [ -n "${base_port:-}" ]; then
  cases+=("base build, OTLP gRPC export")
  ports+=("$base_port")
fi
cases+=("h2o, access log")
ports+=("$h2o_port")
for round in $(seq "$rounds"); do
  [ "$rounds" -eq 1 ] || echo "-- round $round"
  # Every other round runs the cases backwards, so that no case always follows the same one.
  order=$(seq 0 $((${#cases[@]} - 1)))
  [ $((round % 2)) -eq 1 ] || order=$(seq $((${#cases[@]} - 1)) -1 0)
  for k in $order; do
    perf_file=
    [ "$k" -ne 1 ] || perf_file="${PERF:-}"
    [ "$k" -ne 0 ] || perf_file="${PERF_PLAIN:-}"
    if [ "$round" -eq 1 ] && [ -n "$perf_file" ]; then
      server=otlp
      [ "$k" -ne 0 ] || server=plain
      perf record -e cpu-clock ${PERF_CALLGRAPH:--g} -o "$perf_file" -p "$(cat "$work/$server.pid")" -- sleep "$seconds" \
        >/dev/null 2>&1 &
      perf_pid=$!
    fi
    run "${cases[$k]}" "${ports[$k]}"
    [ -z "${perf_pid:-}" ] || { wait "$perf_pid" || true; perf_pid=; }
  done
done
for name in "${cases[@]}"; do rps[$name]="$(median "${rps[$name]}")"; done

sleep 3  # the last batches
kill -TERM "$receiver_pid"
wait "$receiver_pid" 2>/dev/null || true
echo
if [ "$rounds" -gt 1 ]; then
  echo "medians of $rounds rounds:"
  for name in "${cases[@]}"; do printf '%-30s %12.0f\n' "$name" "${rps[$name]}"; done
fi
echo "OTLP / no export:      $(ratio "${rps[tarvex, OTLP gRPC export]}" "${rps[tarvex, no export]}")"
echo "tarvex OTLP / h2o log: $(ratio "${rps[tarvex, OTLP gRPC export]}" "${rps[h2o, access log]}")"
if [ -n "${base_port:-}" ]; then
  echo "base OTLP / no export: $(ratio "${rps[base build, OTLP gRPC export]}" "${rps[tarvex, no export]}")"
  echo "OTLP, this / base:     $(ratio "${rps[tarvex, OTLP gRPC export]}" "${rps[base build, OTLP gRPC export]}")"
fi
echo "signals: $signals${batch:+, export_batch_size $batch}"
echo "receiver: $(tail -1 "$work/receiver.out")"
for name in otlp ${base_port:+base}; do
  status="$(curl -s "http://127.0.0.1:$(cat "$work/$name.admin")/status")"
  dropped="$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["observability_events_dropped"])' "$status")"
  echo "dropped events ($name): $dropped"
done
if grep -H "dropped" "$work/otlp.out" ${base_port:+"$work/base.out"}; then echo "events were dropped"; else echo "no drop reported"; fi
