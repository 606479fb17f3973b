# Sourced by the ACME benchmarks: starts pebble-challtestsrv (answering 127.0.0.1 for every
# name) and pebble asking it, with a listener certificate from a CA of its own, in $work.
# Needs: bench/lib.sh (work and pids from bench_workdir, free_port, wait_port); T_HTTP and
# T_TLS, the ports pebble validates on.
# Sets: P_ACME (pebble's port) and writes $work/ca.crt (trust it through SSL_CERT_FILE).
start_pebble() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" \
    -out "$work/ca.crt" -subj "/CN=bench CA" -days 2 -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/pebble.key" \
    -out "$work/pebble.csr" -subj /CN=pebble >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$work/pebble.ext"
  openssl x509 -req -in "$work/pebble.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
    -CAcreateserial -out "$work/pebble.crt" -days 2 -extfile "$work/pebble.ext" >/dev/null 2>&1
  P_ACME=$(free_port)
  local mgmt dns dnsm
  mgmt=$(free_port); dns=$(free_port); dnsm=$(free_port)
  cat > "$work/pebble.json" <<CONF
{"pebble": {"listenAddress": "127.0.0.1:$P_ACME", "managementListenAddress": "127.0.0.1:$mgmt",
 "certificate": "$work/pebble.crt", "privateKey": "$work/pebble.key",
 "httpPort": $T_HTTP, "tlsPort": $T_TLS, "ocspResponderURL": "",
 "externalAccountBindingRequired": false}}
CONF
  pebble-challtestsrv -dns01 "127.0.0.1:$dns" -http01 "" -https01 "" -tlsalpn01 "" \
    -management "127.0.0.1:$dnsm" -defaultIPv4 127.0.0.1 -defaultIPv6 "" \
    > "$work/challtestsrv.log" 2>&1 & pids+=($!)
  wait_port "$dnsm" 20
  PEBBLE_VA_NOSLEEP=1 PEBBLE_VA_ALWAYS_VALID=1 PEBBLE_WFE_NONCEREJECT=0 \
    pebble -config "$work/pebble.json" -dnsserver "127.0.0.1:$dns" > "$work/pebble.log" 2>&1 &
  pids+=($!)
  wait_port "$P_ACME" 20
}
