# The browser test's checks a second time, through TLS: sourced by
# browser_e2e.sh inside its namespace, after the plain ones, adding to
# their counts.
#
# A CA of the test's own issues a certificate for 127.0.0.1 and localhost
# (the gateway's) and one for 127.0.0.1 and foreign.test (the page
# server's); Chromium trusts that CA through an NSS database in its HOME,
# and trusts nothing else it would not trust anyway. The page comes from
# an https origin and opens wss:// to a gateway of 50 guests, as a page of a
# real site that offers its visitors virtual machines must. Then,
# while a page holds a connection, the gateway's certificate is renewed and
# SIGHUP sent: a new connection shows the new serial, the held connection
# still carries frames, and a new browser connection works.

readonly TLS_GATEWAY_PORT=8766 TLS_PAGE_PORT=8443
tls=$work/tls
mkdir -p "$tls/live"

tls_fail() { echo "FAIL $1"; failed=$((failed + 1)); }

# issue NAME SERIAL SUBJECT_ALT_NAMES: NAME.pem and NAME.key, signed by the CA.
issue() {
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$tls/$1.key" -out "$tls/$1.csr" 2>/dev/null &&
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$3" \
    >"$tls/$1.ext" &&
  openssl x509 -req -in "$tls/$1.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -set_serial "$2" \
    -days 2 -extfile "$tls/$1.ext" -out "$tls/$1.pem" 2>/dev/null
}

tls_setup() {
  command -v openssl >/dev/null || { echo "openssl is not installed"; return 1; }
  command -v certutil >/dev/null || { echo "certutil is not installed (apt-get install libnss3-tools)"; return 1; }
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=netbridge browser test CA $$" -keyout "$tls/ca.key" -out "$tls/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    2>/dev/null || return 1
  issue page 0x2001 "IP:127.0.0.1,DNS:foreign.test" || return 1
  issue gateway 0x1001 "IP:127.0.0.1,DNS:localhost" || return 1
  issue renewed 0x1002 "IP:127.0.0.1,DNS:localhost" || return 1
  # The gateway reads its pair through links, so that rewriting the files
  # behind them is seen by SIGHUP alone.
  cp "$tls/gateway.pem" "$tls/in-use.pem" && cp "$tls/gateway.key" "$tls/in-use.key" &&
  ln -s "$tls/in-use.pem" "$tls/live/cert.pem" && ln -s "$tls/in-use.key" "$tls/live/key.pem" ||
    return 1
  mkdir -p "$work/.pki/nssdb"
  certutil -N -d "sql:$work/.pki/nssdb" --empty-password &&
  certutil -A -d "sql:$work/.pki/nssdb" -n "netbridge browser test CA" -t "C,," -i "$tls/ca.pem"
}

if ! why=$(tls_setup 2>&1); then
  tls_fail "tls_setup: $why"
else
  # Guests on paths of their own, as a site that offers its visitors one each.
  spawn "$work/tls-netbridge.log" "$NETBRIDGE_BIN" -host 127.0.0.1 -port "$TLS_GATEWAY_PORT" -guests 50 \
    -tls-cert "$tls/live/cert.pem" -tls-key "$tls/live/key.pem"
  gateway_pid=${pids[-1]}
  spawn "$work/tls-page.log" python3 "$here/browser/https_server.py" "$TLS_PAGE_PORT" \
    "$tls/page.pem" "$tls/page.key" "$here/browser"
  # The renewal the driver asks for: the files rewritten in place, SIGHUP,
  # and the gateway's word that it took the new pair.
  cat >"$tls/renew.sh" <<RENEW
#!/usr/bin/env bash
cat "$tls/renewed.key" >"$tls/in-use.key" && cat "$tls/renewed.pem" >"$tls/in-use.pem" &&
kill -HUP $gateway_pid || exit 1
for _ in \$(seq 100); do
  grep -q "TLS certificate reloaded: .*serial 1002," "$work/tls-netbridge.log" && exit 0
  sleep 0.1
done
exit 1
RENEW
  chmod +x "$tls/renew.sh"
  if ! wait_for 10 listening "$TLS_GATEWAY_PORT" || ! wait_for 10 listening "$TLS_PAGE_PORT"; then
    tls_fail "tls_setup: servers did not start"; tail -n 20 "$work"/tls-*.log
  else
    out=$(HOME=$work PLAYWRIGHT_DIR=$deps PAGE_SCHEME=https TLS_RENEW="$tls/renew.sh" \
      TLS_CA="$tls/ca.pem" TLS_RENEWED_SERIAL=1002 innet timeout 120 node \
      "$here/browser/browser_e2e.mjs" "$chromium" "$TLS_PAGE_PORT" "wss://127.0.0.1:$TLS_GATEWAY_PORT/" 2>&1)
    status=$?
    echo "$out" | grep -E '^(PASS|FAIL) ' | sed 's/^\(PASS\|FAIL\) /&tls_/'
    passed=$((passed + $(grep -c '^PASS ' <<<"$out")))
    tls_failed=$(grep -c '^FAIL ' <<<"$out")
    failed=$((failed + tls_failed))
    if ((status != 0 && tls_failed == 0)); then
      tls_fail "tls_browser_driver: exit status $status"; echo "$out" | tail -n 20 | sed 's/^/    /'
    fi
    if grep -q "refused browser from origin https://foreign.test:$TLS_PAGE_PORT " "$work/tls-netbridge.log"; then
      echo "PASS tls_gateway_logged_refusal"; passed=$((passed + 1))
    else
      tls_fail "tls_gateway_logged_refusal"
    fi
    if ((tls_failed > 0)); then echo "--- tls-netbridge.log"; tail -n 20 "$work/tls-netbridge.log"; fi
  fi
fi
