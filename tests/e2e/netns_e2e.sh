#!/usr/bin/env bash
# A real Linux network stack as the guest, end to end.
#
# Two network namespaces of our own, neither with a route out:
#   host  (nbh-PID): netbridge on 127.0.0.1, test hosts 192.0.2.7 and
#                    192.0.2.8 on its loopback with their servers, a hosts
#                    file naming them, and tapwire, which opens the WebSocket
#                    here and creates its TAP in the guest namespace;
#   guest (nbg-PID): only the TAP, configured by busybox udhcpc.
# With E2E_BRIDGED=1 the guest sits behind a Linux bridge instead, as a VM
# with a TAP of its own would: tapwire's TAP and one end of a veth pair are
# ports of a bridge in a third namespace (nbw-PID), and the guest namespace
# holds the veth's other end. Large sends the guest's kernel hands the veth
# then cross the bridge whole, to be cut into frames by tapwire; with
# ethtool, the bridge's port toward the guest has its offloads off, so the
# kernel cuts tapwire's joined receives the other way.
# Every check is a real program run in the guest. Prints one PASS/FAIL line
# per check and "N passed, N failed"; exits 0 when all passed, 1 when any
# failed, 77 (skipped) when not root or network namespaces are unavailable.
#
# Needs NETBRIDGE_BIN and TAPWIRE_BIN. KEEP_LOGS=1 keeps the work folder;
# E2E_ONLY=REGEX runs only the checks whose names match; NETBRIDGE_ARGS
# (words) go before the gateway's own arguments at every start, -sandbox
# for instance.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns_lib.sh
source "$here/netns_lib.sh"

missing=()
for tool in ip ss python3 curl dig ping sha256sum timeout; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if command -v udhcpc >/dev/null; then UDHCPC=(udhcpc)
elif command -v busybox >/dev/null && busybox udhcpc --help >/dev/null 2>&1; then UDHCPC=(busybox udhcpc)
else missing+=(udhcpc); fi
((${#missing[@]} == 0)) || skip "missing tools: ${missing[*]}"

sweep_stale nbh
sweep_stale nbg
sweep_stale nbw

HOST=nbh-$$
GUEST=nbg-$$
ip netns add "$HOST" 2>/dev/null || skip "ip netns add failed (no network namespaces here)"
ip netns add "$GUEST" 2>/dev/null || { ip netns del "$HOST"; skip "ip netns add failed"; }
BRIDGED=${E2E_BRIDGED:-0}
WIRE=$GUEST  # where tapwire's TAP lives
if ((BRIDGED)); then
  WIRE=nbw-$$
  ip netns add "$WIRE" 2>/dev/null || { ip netns del "$HOST"; ip netns del "$GUEST"; skip "ip netns add failed"; }
fi

readonly WEB=192.0.2.7 WEB2=192.0.2.8 GATEWAY=10.0.0.254
readonly BRIDGE_PORT=8765 HTTP_PORT=80 HALF_PORT=7000 UDP_PORT=7001 STREAM_PORT=7002 IPERF_PORT=5201
readonly ECHO_PORT=7003 PUSH_PORT=7004
# Inside TEST-NET-1 but neither address's: no route at all leads to the
# first, a route of type unreachable to the second (the host namespace
# has no route out, so neither connect sends anything).
readonly NO_NET=192.0.2.9 NO_HOST=192.0.2.10
# Host ports forwarded to servers in the guest (and to a port where none is).
readonly FWD_HTTP=18080 FWD_HALF=18070 FWD_UDP=17001 FWD_STREAM=18072 FWD_CLOSED=18009 GUEST_HTTP=8080
readonly FORWARDS="tcp:$FWD_HTTP:$GUEST_HTTP,tcp:$FWD_HALF:$HALF_PORT,udp:$FWD_UDP:$UDP_PORT,tcp:$FWD_STREAM:$STREAM_PORT,tcp:$FWD_CLOSED:9"
# Streams longer than TCP's sequence space (4 GiB) each way: sequence
# numbers wrap, and any comparison across more than 2 GiB shows.
readonly LONG_BYTES=${E2E_LONG_BYTES:-$((5 << 30))}
readonly TAP=nbtap0 GUEST_MAC=02:6e:62:00:00:01
# The guest's own interface: the TAP, or the veth behind the bridge.
IFACE=$TAP
((BRIDGED)) && IFACE=nbveth0

work=$(mktemp -d /tmp/nb-e2e.XXXXXX)
pids=()         # every background process we started, killed by PID on exit
bridge_pid=""
passed=0 failed=0 skipped=0

cleanup() {
  end_spawned
  ip netns del "$GUEST" 2>/dev/null
  ((BRIDGED)) && ip netns del "$WIRE" 2>/dev/null
  ip netns del "$HOST" 2>/dev/null
  rm -rf "/etc/netns/$HOST" "/etc/netns/$GUEST"
  if [[ ${KEEP_LOGS:-0} == 1 || $failed -gt 0 ]]; then
    echo "logs kept in $work"
    rm -f "$work"/www/*
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inhost() { ip netns exec "$HOST" "$@"; }
inguest() { ip netns exec "$GUEST" "$@"; }

# ---- host namespace: addresses, names, servers, gateway, tapwire ----------

inhost ip link set lo up
# -ping opens ICMP echo sockets in this namespace: every group may.
inhost sysctl -qw net.ipv4.ping_group_range="0 2147483647"
inhost ip addr add "$WEB/32" dev lo
inhost ip addr add "$WEB2/32" dev lo
inhost ip route add unreachable "$NO_HOST/32"
inguest ip link set lo up

mkdir -p "/etc/netns/$HOST" "/etc/netns/$GUEST"
cat >"/etc/netns/$HOST/hosts" <<EOF
127.0.0.1 localhost
$WEB web.test
$WEB2 multi.test
$WEB multi.test
EOF
# Names come from the hosts file alone, so an unknown name is "not found"
# at once rather than a failed query to a server that is not there.
echo "hosts: files" >"/etc/netns/$HOST/nsswitch.conf"
echo "nameserver 127.0.0.1" >"/etc/netns/$HOST/resolv.conf"
echo "127.0.0.1 localhost" >"/etc/netns/$GUEST/hosts"
echo "hosts: files dns" >"/etc/netns/$GUEST/nsswitch.conf"
: >"/etc/netns/$GUEST/resolv.conf"

mkdir -p "$work/www" "$work/dl"
echo hello >"$work/www/hello"
head -c 1M /dev/urandom >"$work/www/f1m"
head -c 10M /dev/urandom >"$work/www/f10m"
head -c 100M /dev/urandom >"$work/www/f100m"
declare -A sha
for f in f1m f10m f100m; do sha[$f]=$(sha256sum <"$work/www/$f" | cut -d' ' -f1); done

spawn "$work/http.log" "$HOST" python3 -m http.server "$HTTP_PORT" --bind "$WEB" --directory "$work/www"
spawn "$work/halfclose.log" "$HOST" python3 "$here/servers.py" halfclose "$WEB" "$HALF_PORT"
spawn "$work/udpecho.log" "$HOST" python3 "$here/servers.py" udpecho "$WEB" "$UDP_PORT"
spawn "$work/stream.log" "$HOST" python3 "$here/servers.py" stream "$WEB" "$STREAM_PORT"
spawn "$work/echo.log" "$HOST" python3 "$here/servers.py" echo "$WEB" "$ECHO_PORT"
spawn "$work/udppush.log" "$HOST" python3 "$here/servers.py" udppush "$WEB" "$PUSH_PORT"
have_iperf=0
if command -v iperf3 >/dev/null; then
  spawn "$work/iperf3.log" "$HOST" iperf3 -s -B "$WEB" -p "$IPERF_PORT"
  have_iperf=1
fi

listening_tcp() { inhost ss -Hltn "sport = :$1" | grep -q .; }
listening_udp() { inhost ss -Hlun "sport = :$1" | grep -q .; }

# Options the gateway runs with besides these; the last checks restart it
# with -tcp-options.
bridge_args=()
read -ra suite_args <<<"${NETBRIDGE_ARGS:-}"
start_bridge() {
  spawn "$work/netbridge.log" "$HOST" "$NETBRIDGE_BIN" "${suite_args[@]}" -host 127.0.0.1 -port "$BRIDGE_PORT" \
    -forward "$FORWARDS" "${bridge_args[@]}"
  bridge_pid=$last_pid
  wait_for 10 listening_tcp "$BRIDGE_PORT"
}

setup_failed() {
  echo "setup failed: $*"
  for log in netbridge tapwire http halfclose udpecho; do
    [[ -s $work/$log.log ]] && { echo "--- $log.log"; tail -n 20 "$work/$log.log"; }
  done
  failed=$((failed + 1))
  echo "$passed passed, $failed failed"
  exit 1
}

wait_for 10 listening_tcp "$HTTP_PORT" || setup_failed "HTTP server did not start"
wait_for 10 listening_tcp "$HALF_PORT" || setup_failed "half-close server did not start"
wait_for 10 listening_udp "$UDP_PORT" || setup_failed "UDP echo server did not start"
wait_for 10 listening_tcp "$STREAM_PORT" || setup_failed "stream server did not start"
wait_for 10 listening_tcp "$ECHO_PORT" || setup_failed "echo server did not start"
wait_for 10 listening_udp "$PUSH_PORT" || setup_failed "UDP push server did not start"
start_bridge || setup_failed "netbridge is not listening on 127.0.0.1:$BRIDGE_PORT"

connections() { grep -c '^tapwire: connected' "$work/tapwire.log" 2>/dev/null; }
connected_at_least() { (($(connections) >= $1)); }

# Behind the bridge the guest's MAC is the veth's; the bridge keeps its
# ports' own addresses for itself, so the TAP must not share it.
tap_mac=(--mac "$GUEST_MAC")
((BRIDGED)) && tap_mac=()
spawn "$work/tapwire.log" "$HOST" "$TAPWIRE_BIN" --url "ws://127.0.0.1:$BRIDGE_PORT/" \
  --tap "$TAP" "${tap_mac[@]}" --netns "$WIRE"
tapwire_pid=$last_pid
wait_for 10 ip -n "$WIRE" link show "$TAP" || setup_failed "no $TAP in namespace $WIRE"
if ((BRIDGED)); then
  # Nothing but the guest may speak on the bridge: no addresses of its own.
  ip netns exec "$WIRE" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  { ip -n "$WIRE" link add nbbr0 type bridge &&
    ip -n "$WIRE" link set nbbr0 up &&
    ip -n "$WIRE" link set "$TAP" master nbbr0 &&
    ip link add nbveth1 netns "$WIRE" type veth peer name "$IFACE" netns "$GUEST" &&
    ip -n "$WIRE" link set nbveth1 master nbbr0 &&
    ip -n "$WIRE" link set nbveth1 up &&
    ip -n "$GUEST" link set "$IFACE" address "$GUEST_MAC" up; } || setup_failed "bridge not built"
  # Toward the guest the bridge's port does no offloads, so the kernel cuts
  # and checksums tapwire's joined receives itself before they reach the
  # guest: a wrong partial checksum would show as a failed download.
  if command -v ethtool >/dev/null; then
    ip netns exec "$WIRE" ethtool -K nbveth1 tso off gso off tx off >/dev/null ||
      setup_failed "offloads of nbveth1 not turned off"
  fi
fi
wait_for 10 connected_at_least 1 || setup_failed "tapwire did not connect"

# A capture on the guest's TAP, kept as evidence when a check fails: the
# last 256 MB of it, in four files (guest-tap.pcap0 to 3) taken in turn,
# since the long streams alone would fill gigabytes (-Z root: files it
# opens later are made in our own folder, as root).
if command -v tcpdump >/dev/null; then
  spawn "$work/tcpdump.log" "$WIRE" tcpdump -Z root -i "$TAP" -n -s 200 -C 64 -W 4 -w "$work/guest-tap.pcap"
fi

# ---- checks --------------------------------------------------------------

lease_file="$work/lease"
dhcp_lease() {
  LEASE_FILE=$lease_file RESOLV_FILE=/etc/netns/$GUEST/resolv.conf \
    inguest timeout 30 "${UDHCPC[@]}" -f -q -n -t 5 -T 2 -i "$IFACE" -s "$here/udhcpc_script.sh" || return 1
  cat "$lease_file"
  grep -qx "ip=10.0.0.1" "$lease_file" &&
    grep -qx "prefix=8" "$lease_file" &&
    grep -qx "router=$GATEWAY" "$lease_file" &&
    grep -qx "dns=$GATEWAY" "$lease_file" &&
    grep -qx "domain=local" "$lease_file" &&
    inguest ip -4 addr show dev "$IFACE" | grep -q "inet 10.0.0.1/8"
}
check dhcp_lease_10.0.0.1_router_dns_domain dhcp_lease

check ping_gateway inguest ping -c 1 -W 3 "$GATEWAY"
# 3028 bytes leave the guest in fragments; the gateway joins them and the
# guest joins the reply's fragments.
ping_in_fragments() {
  local out; out=$(inguest ping -c 1 -W 3 -s 3000 "$GATEWAY"); echo "$out"
  grep -q "^3008 bytes from $GATEWAY" <<<"$out"
}
check ping_3000_bytes_in_fragments ping_in_fragments
# Without -ping only the gateway answers.
ping_beyond_unanswered() { ! inguest ping -c 1 -W 1 "$WEB"; }
check ping_beyond_the_gateway_unanswered_without_the_option ping_beyond_unanswered
# A client that gives its lease back must not be offered it again.
dhcp_release() {
  inguest timeout 15 python3 "$here/clients.py" dhcprelease "$GATEWAY" 67 &&
    grep -q "DHCP RELEASE from 02:6e:62:00:00:01 ciaddr=10.0.0.1 requested=-: not answered" "$work/netbridge.log"
}
check dhcp_release_unanswered dhcp_release

dig_guest() { inguest timeout 15 dig +time=3 +tries=1 "@$GATEWAY" "$@"; }
dns_one_address() {
  local got; got=$(dig_guest +short web.test A); echo "$got"
  [[ $got == "$WEB" ]]
}
dns_two_addresses() {
  local got; got=$(dig_guest +short multi.test A | sort); echo "$got"
  [[ $got == "$WEB"$'\n'"$WEB2" ]]
}
dns_status() {  # NAME TYPE STATUS: the header's status, and no answers
  local out; out=$(dig_guest +noall +comments "$1" "$2"); echo "$out"
  grep -q "status: $3" <<<"$out" && grep -q "ANSWER: 0," <<<"$out"
}
check dns_name_with_one_address dns_one_address
check dns_name_with_two_addresses dns_two_addresses
check dns_aaaa_without_records dns_status web.test AAAA NOERROR
check dns_unknown_name_nxdomain dns_status nosuch.test A NXDOMAIN

check udp_echo inguest timeout 15 python3 "$here/clients.py" udp "$WEB" "$UDP_PORT"
check udp_reply_larger_than_mtu inguest timeout 15 python3 "$here/clients.py" udpbig "$WEB" "$UDP_PORT" 4000

# fetch FILE OUT [curl options...]: downloads http://web.test/FILE in the
# guest and compares its SHA-256 with the server's copy.
fetch() {
  local file=$1 out=$2; shift 2
  inguest curl -sS --fail --noproxy "*" --connect-timeout 10 "$@" -o "$out" "http://web.test/$file" || return 1
  local got; got=$(sha256sum <"$out" | cut -d' ' -f1)
  rm -f "$out"
  [[ $got == "${sha[$file]}" ]] || { echo "$file: sha256 $got, server has ${sha[$file]}"; return 1; }
}
check http_download_1MiB fetch f1m "$work/dl/a" --max-time 60
check http_download_100MiB fetch f100m "$work/dl/b" --max-time 300
check slow_reader_10MiB_at_2MBps fetch f10m "$work/dl/c" --max-time 120 --limit-rate 2M
check tcp_half_close_answered inguest timeout 30 python3 "$here/clients.py" halfclose "$WEB" "$HALF_PORT"
# No options in our SYN-ACK: the guest sends in segments of the RFC's
# default 536 bytes and scales no window.
check tcp_fixed_format_mss_536_no_window_scale inguest python3 "$here/clients.py" tcpinfo "$WEB" "$HALF_PORT" 536 none
# Large sends from the guest are cut into segments on the way: every byte
# must arrive, in order.
check tcp_upload_20MB_arrives_whole inguest timeout 60 python3 "$here/clients.py" halfclose "$WEB" "$HALF_PORT" 20000000
# long_streams PREFIX WHERE HOST STREAM HALF: LONG_BYTES down from the
# stream server and up to the half-close server, each checked by SHA-256.
long_streams() {
  local prefix=$1 where=$2 host=$3 stream=$4 half=$5 name=$((LONG_BYTES >> 20))MiB
  check "${prefix}download_${name}_across_the_sequence_wrap" \
    "$where" timeout 900 python3 "$here/clients.py" stream "$host" "$stream" "$LONG_BYTES"
  check "${prefix}upload_${name}_across_the_sequence_wrap" \
    "$where" timeout 900 python3 "$here/clients.py" halfclose "$host" "$half" "$LONG_BYTES"
}
long_streams tcp_ inguest "$WEB" "$STREAM_PORT" "$HALF_PORT"

concurrent_downloads() {
  local n=50 i bad=0 jobs=()
  for i in $(seq "$n"); do
    fetch f1m "$work/dl/p$i" --max-time 180 >"$work/dl/p$i.log" 2>&1 &
    jobs+=($!)
  done
  for i in "${!jobs[@]}"; do
    if ! wait "${jobs[$i]}"; then
      bad=$((bad + 1))
      echo "download $((i + 1)): $(tail -n 1 "$work/dl/p$((i + 1)).log")"
    fi
  done
  echo "$((n - bad)) of $n downloads complete and intact"
  ((bad == 0))
}
check concurrent_50_downloads concurrent_downloads

iperf() {  # iperf3 client in the guest; prints the receiver's rate
  inguest timeout 30 iperf3 -c "$WEB" -p "$IPERF_PORT" -t 3 --connect-timeout 5000 "$@" | tail -n 4
}
# CPU seconds a process has used so far (user + system).
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2fu+%.2fs", $14 / hz, $15 / hz }' "/proc/$1/stat" 2>/dev/null
}
rate_of() { grep -o '[0-9.]* [MG]bits/sec' "$work/check-$1.log" | tail -n 1; }
if ((have_iperf)); then
  cpu_before="bridge $(cpu_seconds "$bridge_pid") tapwire $(cpu_seconds "$tapwire_pid")"
  check iperf3_guest_to_host iperf
  check iperf3_host_to_guest iperf -R
  [[ -f $work/check-iperf3_guest_to_host.log ]] && echo "INFO iperf3 3 s each way: guest to host $(rate_of iperf3_guest_to_host)," \
    "host to guest $(rate_of iperf3_host_to_guest); CPU s before: $cpu_before;" \
    "after: bridge $(cpu_seconds "$bridge_pid") tapwire $(cpu_seconds "$tapwire_pid")"
else
  skip_check iperf3 "iperf3 not installed"
fi

# ---- forwarded ports: servers in the guest, clients on the host ------------

spawn "$work/guest-http.log" "$GUEST" python3 -m http.server "$GUEST_HTTP" --bind 10.0.0.1 --directory "$work/www"
spawn "$work/guest-halfclose.log" "$GUEST" python3 "$here/servers.py" halfclose 10.0.0.1 "$HALF_PORT"
spawn "$work/guest-udpecho.log" "$GUEST" python3 "$here/servers.py" udpecho 10.0.0.1 "$UDP_PORT"
spawn "$work/guest-stream.log" "$GUEST" python3 "$here/servers.py" stream 10.0.0.1 "$STREAM_PORT"
listening_in_guest() { inguest ss -Hl"$1"n "sport = :$2" | grep -q .; }
wait_for 10 listening_in_guest t "$GUEST_HTTP" && wait_for 10 listening_in_guest t "$HALF_PORT" &&
  wait_for 10 listening_in_guest u "$UDP_PORT" && wait_for 10 listening_in_guest t "$STREAM_PORT" ||
  setup_failed "the guest's servers did not start"

# fetch_forwarded FILE OUT: downloads FILE from the guest's web server
# through the forwarded port, on the host, and compares its SHA-256.
fetch_forwarded() {
  local file=$1 out=$2; shift 2
  inhost curl -sS --fail --noproxy "*" --connect-timeout 10 --max-time 300 -o "$out" \
    "http://127.0.0.1:$FWD_HTTP/$file" || return 1
  local got; got=$(sha256sum <"$out" | cut -d' ' -f1)
  rm -f "$out"
  [[ $got == "${sha[$file]}" ]] || { echo "$file: sha256 $got, guest has ${sha[$file]}"; return 1; }
}
forwarded_parallel() {
  local n=20 i bad=0 jobs=()
  for i in $(seq "$n"); do
    fetch_forwarded f1m "$work/dl/fw$i" >"$work/dl/fw$i.log" 2>&1 &
    jobs+=($!)
  done
  for i in "${!jobs[@]}"; do wait "${jobs[$i]}" || { bad=$((bad + 1)); cat "$work/dl/fw$((i + 1)).log"; }; done
  echo "$((n - bad)) of $n forwarded downloads complete and intact"
  ((bad == 0))
}
forwarded_peer_seen_as_gateway() {
  # A loopback client appears to the guest at the gateway's address.
  grep -q "^$GATEWAY - - " "$work/guest-http.log" || { tail -n 3 "$work/guest-http.log"; return 1; }
}
check forward_tcp_download_100MiB_from_guest fetch_forwarded f100m "$work/dl/fw"
check forward_tcp_upload_100MB_to_guest inhost timeout 300 python3 "$here/clients.py" halfclose 127.0.0.1 "$FWD_HALF" 100000000
check forward_tcp_20_parallel_downloads forwarded_parallel
check forward_tcp_client_seen_at_the_gateway forwarded_peer_seen_as_gateway
check forward_tcp_closed_guest_port_resets_the_client inhost timeout 10 python3 "$here/clients.py" reset 127.0.0.1 "$FWD_CLOSED"
check forward_udp_echo_in_guest inhost timeout 15 python3 "$here/clients.py" udp 127.0.0.1 "$FWD_UDP"
check forward_udp_reply_larger_than_mtu inhost timeout 15 python3 "$here/clients.py" udpbig 127.0.0.1 "$FWD_UDP" 4000
long_streams forward_tcp_ inhost 127.0.0.1 "$FWD_STREAM" "$FWD_HALF"

# restart_bridge [ARGS...]: ends the gateway, starts it again with ARGS
# besides the usual ones, and waits for tapwire to connect again.
restart_bridge() {
  local before; before=$(connections)
  kill -TERM "$bridge_pid"
  wait "$bridge_pid" 2>/dev/null
  wait_for 10 grep -q "reconnecting\|retrying" "$work/tapwire.log" || {
    echo "tapwire did not notice; sockets in the host namespace:"
    inhost ss -tanp
    return 1
  }
  bridge_args=("$@")
  start_bridge || { echo "netbridge did not come back"; return 1; }
  wait_for 15 connected_at_least $((before + 1)) || { echo "tapwire did not reconnect"; return 1; }
  grep '^tapwire:' "$work/tapwire.log" | tail -n 4
}
gateway_restart() { restart_bridge && fetch f1m "$work/dl/r" --max-time 60; }
check gateway_restart_new_connections_work gateway_restart

# ---- with -ping and -udp-errors: pings beyond, the gateway as one hop ------

# Nothing in the guest speaks after the restart: the forward finds the
# guest's card by ARP and its SYN goes at once (before the mend it waited
# for the guest's next frame and reset the client after 10 s).
ping_on=0
forward_after_restart() {
  restart_bridge -ping -udp-errors && ping_on=1 || return 1
  local took
  took=$(inhost curl -sS --fail --noproxy "*" --max-time 2 -o /dev/null -w '%{time_total}' \
    "http://127.0.0.1:$FWD_HTTP/f1m") || return 1
  echo "forwarded download done in $took s"
  grep -q "^\[bridge\] ARP 10.0.0.1 is at $GUEST_MAC" "$work/netbridge.log" || { echo "no ARP answer logged"; return 1; }
  ! grep "refuses ICMP echo sockets" "$work/netbridge.log"
}
check forward_answered_within_a_second_of_a_restart forward_after_restart
if ((ping_on)); then
  check ping_beyond_the_gateway inguest ping -c 3 -W 3 "$WEB"
  ping_beyond_in_fragments() {
    local out; out=$(inguest ping -c 1 -W 3 -s 3000 "$WEB"); echo "$out"
    grep -q "^3008 bytes from $WEB" <<<"$out"
  }
  check ping_beyond_3000_bytes_in_fragments ping_beyond_in_fragments
  # hops OUTPUT: the addresses of hops 1 and 2 must be the gateway and WEB.
  two_hops() { awk '$1 == 1 { a = $2 } $1 == 2 { b = $2 } END { exit !(a == g && b == w) }' g="$GATEWAY" w="$WEB" <<<"$1"; }
  if command -v traceroute >/dev/null; then
    traceroute_path() {
      local out; out=$(inguest timeout 30 traceroute -n -q 1 -w 2 -m 5 "$@" "$WEB"); echo "$out"
      two_hops "$out"
    }
    check traceroute_icmp_shows_the_gateway_then_the_host traceroute_path -I
    check traceroute_udp_shows_the_gateway_then_the_host traceroute_path
  else
    skip_check traceroute "traceroute not installed"
  fi
  if command -v tracepath >/dev/null; then
    tracepath_path() {
      local out; out=$(inguest timeout 30 tracepath -n -m 5 "$WEB"); echo "$out"
      grep -q "^ 1:  $GATEWAY " <<<"$out" && grep -q "^ 2:  $WEB .*reached" <<<"$out"
    }
    check tracepath_shows_the_gateway_then_the_host tracepath_path
  fi
  if command -v mtr >/dev/null; then
    mtr_path() {
      local out; out=$(inguest timeout 30 mtr -n -r -c 2 "$WEB"); echo "$out"
      grep -q "1\.|-- $GATEWAY " <<<"$out" && grep -q "2\.|-- $WEB " <<<"$out"
    }
    check mtr_shows_the_gateway_then_the_host mtr_path
  fi
  check udp_to_a_closed_port_is_refused inguest timeout 15 python3 "$here/clients.py" udprefused "$WEB" 9
fi
# A host that forbids echo sockets (the guest namespace keeps the kernel's
# default range, which holds no group): said once at start, with the fix.
ping_refused_said_at_start() {
  inguest sysctl -qw net.ipv4.ping_group_range="1 0"
  local out; out=$(inguest timeout 2 "$NETBRIDGE_BIN" -ping -port 0); echo "$out"
  grep -q "^\[bridge\] -ping: the host refuses ICMP echo sockets .*sysctl -w net.ipv4.ping_group_range=\"0 0\"" <<<"$out"
}
check ping_refused_by_the_host_is_said_at_start_with_the_sysctl ping_refused_said_at_start

# ---- again with -tcp-options: MSS and window scaling agreed ---------------

options_on=0
restart_with_tcp_options() { restart_bridge -tcp-options && options_on=1; }
check tcp_options_gateway_restarted restart_with_tcp_options
if ((options_on)); then
  check tcp_options_mss_1460_window_scale_5 inguest python3 "$here/clients.py" tcpinfo "$WEB" "$HALF_PORT" 1460 5
  check tcp_options_http_download_100MiB fetch f100m "$work/dl/o" --max-time 300
  check tcp_options_upload_100MB_arrives_whole inguest timeout 300 python3 "$here/clients.py" halfclose "$WEB" "$HALF_PORT" 100000000
  check tcp_options_forward_download_100MiB_from_guest fetch_forwarded f100m "$work/dl/ofw"
  check tcp_options_forward_upload_100MB_to_guest inhost timeout 300 python3 "$here/clients.py" halfclose 127.0.0.1 "$FWD_HALF" 100000000
  check tcp_options_20_parallel_forwarded_downloads forwarded_parallel
  long_streams tcp_options_ inguest "$WEB" "$STREAM_PORT" "$HALF_PORT"
  long_streams tcp_options_forward_ inhost 127.0.0.1 "$FWD_STREAM" "$FWD_HALF"
  if ((have_iperf)); then
    check tcp_options_iperf3_guest_to_host iperf
    check tcp_options_iperf3_host_to_guest iperf -R
    [[ -f $work/check-tcp_options_iperf3_guest_to_host.log ]] && echo "INFO iperf3 3 s each way with -tcp-options:" \
      "guest to host $(rate_of tcp_options_iperf3_guest_to_host), host to guest $(rate_of tcp_options_iperf3_host_to_guest)"
  fi
fi

# ---- again with -connect-first, -tcp-idle and -udp-idle --------------------

# An ssh session left alone and a stream the guest only receives run in the
# background while the other checks do: by the default rules the first
# would end 120 to 130 s after the guest's last segment, the second 60 s
# after its only datagram.
readonly IDLE_SECONDS=132 PUSH_SECONDS=70
# E2E_IDLE_CHECKS=0 leaves those two out (they take over two minutes, and
# what they check does not depend on the guest's wire or the sandbox, so
# the plain run alone has them).
readonly IDLE_CHECKS=${E2E_IDLE_CHECKS:-1}
expects_on=0
restart_with_expectations() {
  restart_bridge -connect-first -tcp-idle 3m -udp-idle 90s || return 1
  expects_on=1
  ((IDLE_CHECKS)) || return 0
  spawn "$work/idle-session.log" "$GUEST" timeout $((IDLE_SECONDS + 30)) \
    python3 "$here/clients.py" idle "$WEB" "$ECHO_PORT" "$IDLE_SECONDS"
  idle_pid=$last_pid
  spawn "$work/udp-push.log" "$GUEST" timeout $((PUSH_SECONDS + 30)) \
    python3 "$here/clients.py" udppush "$WEB" "$PUSH_PORT" "$PUSH_SECONDS"
  push_pid=$last_pid
}
check connect_first_gateway_restarted restart_with_expectations
if ((expects_on)); then
  check connect_first_closed_port_refused_300_of_300 inguest timeout 60 python3 "$here/clients.py" refused "$WEB" 9 300
  check connect_first_no_route_to_the_network inguest timeout 15 python3 "$here/clients.py" unreachable "$NO_NET" 80 ENETUNREACH
  check connect_first_host_unreachable inguest timeout 15 python3 "$here/clients.py" unreachable "$NO_HOST" 80 EHOSTUNREACH
  # multi.test names the refusing address first: curl must move on to the
  # other one every time.
  two_addresses_one_refusing() {
    local i bad=0 before tried
    before=$(grep -c -- "-> $WEB2:$HTTP_PORT\$" "$work/netbridge.log")
    for i in $(seq 100); do
      inguest curl -sS --fail --noproxy "*" --connect-timeout 5 --max-time 10 -o /dev/null \
        "http://multi.test/hello" 2>>"$work/dl/multi.err" || bad=$((bad + 1))
    done
    tried=$(($(grep -c -- "-> $WEB2:$HTTP_PORT\$" "$work/netbridge.log") - before))
    echo "$((100 - bad)) of 100 fetches complete; the refusing $WEB2 was tried $tried times"
    [[ -s $work/dl/multi.err ]] && tail -n 3 "$work/dl/multi.err"
    ((bad == 0 && tried > 0))
  }
  check connect_first_curl_of_a_name_with_one_refusing_address_100_of_100 two_addresses_one_refusing
  # WAIT PID LOG: the background client's own verdict.
  background_verdict() { wait "$1"; local rc=$?; cat "$2"; return $rc; }
  if ((IDLE_CHECKS)); then
    check udp_idle_server_push_kept_beyond_60_s background_verdict "$push_pid" "$work/udp-push.log"
    check tcp_idle_silent_session_kept_beyond_130_s background_verdict "$idle_pid" "$work/idle-session.log"
  else
    skip_check idle_rules "E2E_IDLE_CHECKS=0: the plain run checks them"
  fi
fi

# ---- again with -guest-profile modern: all of them at once ----------------

profile_on=0
restart_with_profile() { restart_bridge -guest-profile modern && profile_on=1; }
check guest_profile_modern_gateway_restarted restart_with_profile
if ((profile_on)); then
  check guest_profile_modern_mss_1460_window_scale_5 inguest python3 "$here/clients.py" tcpinfo "$WEB" "$HALF_PORT" 1460 5
  check guest_profile_modern_closed_port_refused inguest timeout 15 python3 "$here/clients.py" refused "$WEB" 9 10
  check guest_profile_modern_ping_beyond_the_gateway inguest ping -c 1 -W 3 "$WEB"
fi

finish_run netbridge tapwire
