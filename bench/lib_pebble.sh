# Sourced by the ACME benchmarks: starts pebble-challtestsrv (answering 127.0.0.1 for every
# name) and pebble asking it, with a listener certificate from a CA of its own, in $WORK.
# Needs: WORK, PIDS (array), port, wait_port; T_HTTP and T_TLS, the ports pebble validates on.
# Sets: P_ACME (pebble's port) and writes $WORK/ca.crt (trust it through SSL_CERT_FILE).
start_pebble() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$WORK/ca.key" \
    -out "$WORK/ca.crt" -subj "/CN=bench CA" -days 2 -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$WORK/pebble.key" \
    -out "$WORK/pebble.csr" -subj /CN=pebble >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$WORK/pebble.ext"
  openssl x509 -req -in "$WORK/pebble.csr" -CA "$WORK/ca.crt" -CAkey "$WORK/ca.key" \
    -CAcreateserial -out "$WORK/pebble.crt" -days 2 -extfile "$WORK/pebble.ext" >/dev/null 2>&1
  P_ACME=$(port)
  local mgmt dns dnsm
  mgmt=$(port); dns=$(port); dnsm=$(port)
  cat > "$WORK/pebble.json" <<CONF
{"pebble": {"listenAddress": "127.0.0.1:$P_ACME", "managementListenAddress": "127.0.0.1:$mgmt",
 "certificate": "$WORK/pebble.crt", "privateKey": "$WORK/pebble.key",
 "httpPort": $T_HTTP, "tlsPort": $T_TLS, "ocspResponderURL": "",
 "externalAccountBindingRequired": false}}
CONF
  pebble-challtestsrv -dns01 "127.0.0.1:$dns" -http01 "" -https01 "" -tlsalpn01 "" \
    -management "127.0.0.1:$dnsm" -defaultIPv4 127.0.0.1 -defaultIPv6 "" \
    > "$WORK/challtestsrv.log" 2>&1 & PIDS+=($!)
  wait_port "$dnsm"
  PEBBLE_VA_NOSLEEP=1 PEBBLE_VA_ALWAYS_VALID=1 PEBBLE_WFE_NONCEREJECT=0 \
    pebble -config "$WORK/pebble.json" -dnsserver "127.0.0.1:$dns" > "$WORK/pebble.log" 2>&1 &
  PIDS+=($!)
  wait_port "$P_ACME"
}
