#!/usr/bin/env bash
# DNS with -dns-all, end to end: a real Linux guest's dig, kdig and host
# ask the gateway, which asks the host's own name server.
#
# Two network namespaces of our own, neither with a route out:
#   host  (dns-all-h-PID): netbridge on 127.0.0.1, a Knot DNS server of
#                          the test's own on 127.0.0.1:53 as the host's
#                          name server (resolv.conf), a hosts file naming
#                          web.test, and tapwire, which opens the
#                          WebSocket here and creates its TAP in the guest
#                          namespace;
#   guest (dns-all-g-PID): only the TAP, configured by busybox udhcpc.
# The server holds the zone test (signed, so +dnssec has signatures to
# show) with MX, TXT, SRV, CAA, NS and SOA records and names with 60 TXT
# and 60 A records, and the reverse zone of 192.0.2.0/24.
#
# Prints one PASS/FAIL line per check and "N passed, N failed"; exits 0
# when all passed, 1 when any failed, 77 (skipped) when not root, without
# namespaces or without the tools. Needs NETBRIDGE_BIN and TAPWIRE_BIN.
# KEEP_LOGS=1 keeps the work folder; E2E_ONLY=REGEX runs only the checks
# whose names match.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns_lib.sh
source "$here/netns_lib.sh"

missing=()
for tool in ip ss dig host kdig knotd timeout; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if command -v udhcpc >/dev/null; then UDHCPC=(udhcpc)
elif command -v busybox >/dev/null && busybox udhcpc --help >/dev/null 2>&1; then UDHCPC=(busybox udhcpc)
else missing+=(udhcpc); fi
((${#missing[@]} == 0)) || skip "missing tools: ${missing[*]}"

sweep_stale dns-all-h
sweep_stale dns-all-g
HOST=dns-all-h-$$
GUEST=dns-all-g-$$
ip netns add "$HOST" 2>/dev/null || skip "ip netns add failed (no network namespaces here)"
ip netns add "$GUEST" 2>/dev/null || { ip netns del "$HOST"; skip "ip netns add failed"; }

readonly GATEWAY=10.0.0.254 WEB=192.0.2.7 BRIDGE_PORT=8765 TAP=dnsall0
work=$(mktemp -d /tmp/dns-all-e2e.XXXXXX)
pids=()
bridge_pid=""
knot_pid=""
passed=0 failed=0 skipped=0

cleanup() {
  end_spawned
  ip netns del "$GUEST" 2>/dev/null
  ip netns del "$HOST" 2>/dev/null
  rm -rf "/etc/netns/$HOST" "/etc/netns/$GUEST"
  if [[ ${KEEP_LOGS:-0} == 1 || $failed -gt 0 ]]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inhost() { ip netns exec "$HOST" "$@"; }
inguest() { ip netns exec "$GUEST" "$@"; }

# ---- host namespace: names, the name server, gateway, tapwire ---------------

inhost ip link set lo up
inhost ip addr add 127.0.0.2/8 dev lo 2>/dev/null
inguest ip link set lo up
mkdir -p "/etc/netns/$HOST" "/etc/netns/$GUEST"
# web.test is in the hosts file only: the server has never heard of it.
printf '127.0.0.1 localhost\n%s web.test\n' "$WEB" >"/etc/netns/$HOST/hosts"
echo "hosts: files dns" >"/etc/netns/$HOST/nsswitch.conf"
# Written in place later (the gateway must notice): ip netns exec
# bind-mounts this very file over /etc/resolv.conf.
resolv=/etc/netns/$HOST/resolv.conf
echo "nameserver 127.0.0.1" >"$resolv"
echo "127.0.0.1 localhost" >"/etc/netns/$GUEST/hosts"
: >"/etc/netns/$GUEST/resolv.conf"

knot=$work/knot
mkdir -p "$knot"
{
  echo '$ORIGIN test.'
  echo '$TTL 300'
  echo '@ SOA ns.test. admin.test. 1 3600 600 86400 30'
  echo '@ NS ns.test.'
  echo '@ CAA 0 issue "ca.test"'
  echo 'ns A 192.0.2.53'
  echo 'mail MX 10 mx1.mail.test.'
  echo 'mail MX 20 mx2.mail.test.'
  echo 'mx1.mail A 192.0.2.25'
  echo 'txt TXT "hello from the host'"'"'s servers"'
  echo 'fresh TXT "asked after resolv.conf changed"'
  echo '_sip._tcp SRV 10 60 5060 sip.test.'
  echo 'sip A 192.0.2.60'
  for i in $(seq 60); do
    echo "many TXT \"record $i of sixty, too many for one UDP answer\""
    echo "many A 192.0.2.$((100 + i))"
  done
} >"$knot/test.zone"
cat >"$knot/2.0.192.in-addr.arpa.zone" <<'EOF'
$ORIGIN 2.0.192.in-addr.arpa.
$TTL 300
@ SOA ns.test. admin.test. 1 3600 600 86400 30
@ NS ns.test.
7 PTR web.test.
EOF
# knot_conf ADDRESS: a configuration serving both zones on ADDRESS:53.
knot_conf() {
  cat <<EOF
server:
    rundir: "$knot"
    listen: $1@53
database:
    storage: "$knot"
log:
  - target: stderr
    any: info
policy:
  - id: fast
    algorithm: ecdsap256sha256
template:
  - id: default
    storage: "$knot"
    file: "%s.zone"
zone:
  - domain: test
    dnssec-signing: on
    dnssec-policy: fast
  - domain: 2.0.192.in-addr.arpa
EOF
}
serving() { inhost dig +time=1 +tries=1 +short "@$1" ns.test A | grep -q 192.0.2.53; }
start_knot() {
  knot_conf "$1" >"$knot/knot.conf"
  spawn "$work/knot.log" "$HOST" knotd -c "$knot/knot.conf"
  knot_pid=$last_pid
  wait_for 20 serving "$1"
}
stop_knot() { kill -TERM "$knot_pid"; wait "$knot_pid" 2>/dev/null; }

listening_tcp() { inhost ss -Hltn "sport = :$1" | grep -q .; }
start_bridge() {
  spawn "$work/netbridge.log" "$HOST" "$NETBRIDGE_BIN" -host 127.0.0.1 -port "$BRIDGE_PORT" "$@"
  bridge_pid=$last_pid
  wait_for 10 listening_tcp "$BRIDGE_PORT"
}
connections() { grep -c '^tapwire: connected' "$work/tapwire.log" 2>/dev/null; }
connected_at_least() { (($(connections) >= $1)); }
# restart_bridge ARGS...: the gateway again, with ARGS; tapwire reconnects.
restart_bridge() {
  local before; before=$(connections)
  kill -TERM "$bridge_pid"
  wait "$bridge_pid" 2>/dev/null
  start_bridge "$@" && wait_for 20 connected_at_least $((before + 1))
}

setup_failed() {
  echo "setup failed: $*"
  for log in knot netbridge tapwire; do
    [[ -s $work/$log.log ]] && { echo "--- $log.log"; tail -n 20 "$work/$log.log"; }
  done
  failed=$((failed + 1))
  echo "$passed passed, $failed failed"
  exit 1
}

start_knot 127.0.0.1 || setup_failed "knotd is not serving on 127.0.0.1:53"
start_bridge -dns-all || setup_failed "netbridge is not listening on 127.0.0.1:$BRIDGE_PORT"
spawn "$work/tapwire.log" "$HOST" "$TAPWIRE_BIN" --url "ws://127.0.0.1:$BRIDGE_PORT/" --tap "$TAP" \
  --mac 02:6e:62:00:00:01 --netns "$GUEST"
wait_for 10 ip -n "$GUEST" link show "$TAP" || setup_failed "no $TAP in namespace $GUEST"
wait_for 10 connected_at_least 1 || setup_failed "tapwire did not connect"
LEASE_FILE=$work/lease RESOLV_FILE=/etc/netns/$GUEST/resolv.conf \
  inguest timeout 30 "${UDHCPC[@]}" -f -q -n -t 5 -T 2 -i "$TAP" -s "$here/udhcpc_script.sh" \
  >"$work/udhcpc.log" 2>&1 || setup_failed "no DHCP lease"

# ---- checks -----------------------------------------------------------------

dig_guest() { inguest timeout 20 dig +time=3 +tries=1 "@$GATEWAY" "$@"; }
# expect COMMAND... -- WANTED: the command's output, compared whole.
expect() {
  local args=() wanted
  while [[ $1 != -- ]]; do args+=("$1"); shift; done
  wanted=$2
  local got; got=$("${args[@]}" | sed 's/[[:space:]]*$//'); echo "$got"
  [[ $got == "$wanted" ]] || { echo "wanted: $wanted"; return 1; }
}
# header NAME TYPE STATUS ANSWERS [AUTHORITY] [dig options...]: the
# answer's status and section counts.
header() {
  local name=$1 type=$2 status=$3 answers=$4 authority=${5:-}
  shift 4; (($#)) && shift
  local out; out=$(dig_guest "$@" "$name" "$type"); echo "$out"
  grep -q "status: $status," <<<"$out" && grep -q "ANSWER: $answers," <<<"$out" &&
    { [[ -z $authority ]] || grep -q "AUTHORITY: $authority," <<<"$out"; }
}

check dns_all_mx expect dig_guest +short mail.test MX -- $'10 mx1.mail.test.\n20 mx2.mail.test.'
check dns_all_mx_logged_with_its_type grep -q "DNS mail.test MX via $GATEWAY -> 2 record(s), rcode 0" "$work/netbridge.log"
host_txt() {
  local out; out=$(inguest timeout 20 host -W 3 -t TXT txt.test "$GATEWAY"); echo "$out"
  grep -q 'txt.test descriptive text "hello from the host'"'"'s servers"' <<<"$out"
}
check dns_all_host_t_txt host_txt
check dns_all_kdig_srv expect inguest timeout 20 kdig "@$GATEWAY" +short +timeout=3 +retry=0 _sip._tcp.test SRV \
  -- "10 60 5060 sip.test."
check dns_all_caa expect dig_guest +short test CAA -- '0 issue "ca.test"'
check dns_all_ns expect dig_guest +short test NS -- "ns.test."
soa_serial() {
  local got; got=$(dig_guest +short test SOA); echo "$got"
  [[ $got =~ ^ns\.test\.\ admin\.test\.\ [0-9]+\ 3600\ 600\ 86400\ 30$ ]]
}
check dns_all_soa soa_serial
check dns_all_reverse_lookup expect dig_guest +short -x "$WEB" -- "web.test."
host_reverse() {
  local out; out=$(inguest timeout 20 host -W 3 "$WEB" "$GATEWAY"); echo "$out"
  grep -q "7.2.0.192.in-addr.arpa domain name pointer web.test." <<<"$out"
}
check dns_all_host_reverse host_reverse
# The guest's own network is the gateway's: never asked of the server,
# which serves no such zone and would refuse.
guest_reverse() {
  header 1.0.0.10.in-addr.arpa PTR NXDOMAIN 0 1 || return 1
  dig_guest -x 10.0.0.1 | grep -q "^10.in-addr.arpa.	60	IN	SOA	10.in-addr.arpa. nobody.invalid. "
}
check dns_all_reverse_of_the_guest_answered_by_the_gateway guest_reverse
check dns_all_nxdomain header nosuch.test TXT NXDOMAIN 0 1
check dns_all_nodata header txt.test MX NOERROR 0 1
# 60 TXT records pass any UDP size dig offers: TC, and dig asks again over
# TCP by itself, and gets them all.
truncated_then_tcp() {
  local out; out=$(dig_guest many.test TXT); echo "$out"
  grep -q "Truncated, retrying in TCP mode" <<<"$out" && grep -q "ANSWER: 60," <<<"$out"
}
check dns_all_truncated_answer_retried_over_tcp_by_dig truncated_then_tcp
truncated_kept() {
  local out; out=$(dig_guest +ignore +noedns many.test TXT); echo "$out"
  grep -q "flags: qr tc rd ra;" <<<"$out" && grep -q "MSG SIZE  rcvd: \(4[0-9][0-9]\|50[0-9]\|51[0-2]\)$" <<<"$out"
}
check dns_all_udp_answer_cut_at_512_with_tc truncated_kept
check dns_all_tcp_query header mail.test MX NOERROR 2 "" +tcp
check dns_all_kdig_tcp expect inguest timeout 20 kdig "@$GATEWAY" +tcp +short +timeout=3 +retry=0 test CAA \
  -- '0 issue "ca.test"'
dnssec_signatures() {
  local out; out=$(dig_guest +dnssec mail.test MX); echo "$out"
  grep -q "EDNS: version: 0, flags: do;" <<<"$out" && grep -q "RRSIG	MX 13 2 300" <<<"$out"
}
check dns_all_dnssec_records dnssec_signatures
# A: the host's resolver, so the hosts file answers, and at most four
# addresses, as without the option.
check dns_all_hosts_file_name expect dig_guest +short web.test A -- "$WEB"
four_of_sixty() {
  local got; got=$(dig_guest +short many.test A); echo "$got"
  (($(wc -l <<<"$got") == 4)) && ! grep -qv '^192\.0\.2\.1[0-6][0-9]$' <<<"$got"
}
check dns_all_a_gives_four_addresses four_of_sixty
check dns_all_aaaa_empty header web.test AAAA NOERROR 0

# The server gone: a server failure, never an empty answer.
server_gone() {
  stop_knot
  header fresh.test TXT SERVFAIL 0
}
check dns_all_servfail_when_the_server_is_gone server_gone
# Another server in resolv.conf, written in place: the next question goes
# there.
resolv_changed() {
  start_knot 127.0.0.2 || { echo "knotd did not start on 127.0.0.2"; return 1; }
  echo "nameserver 127.0.0.2" >"$resolv"
  expect dig_guest +short fresh.test TXT -- '"asked after resolv.conf changed"'
}
check dns_all_resolv_conf_read_again_when_it_changes resolv_changed

# ---- without the option: as before ----------------------------------------

without=0
restart_without() { restart_bridge && without=1; }
check dns_gateway_restarted_without_dns_all restart_without
if ((without)); then
  check dns_without_option_mx_empty header mail.test MX NOERROR 0 0
  check dns_without_option_a_from_the_hosts_file expect dig_guest +short web.test A -- "$WEB"
  tcp_refused() {
    ! dig_guest +tcp web.test A &&
      grep -q "refused TCP 10.0.0.1:[0-9]* -> $GATEWAY:53 (the gateway's own address serves no such port)" \
        "$work/netbridge.log"
  }
  check dns_without_option_tcp_to_the_gateway_refused tcp_refused
fi

finish_run netbridge tapwire knot
