#!/usr/bin/env bash
# The container image, built and run as a user would: the Containerfile
# with the package under test, on a Debian 12 slim base made locally
# (debootstrap, imported into podman: no container registry is needed),
# built with podman and no network. Checks that the image is under 100 MB,
# holds no compiler and runs as a user without privileges; then runs it in
# a network namespace of the test's own with only loopback (a test host
# 198.51.100.7 behind it: a local route, not an address of the namespace's
# own, which the default rules keep from guests), where tapwire joins a
# guest namespace to the gateway in
# the container. The guest takes its address from DHCP with Debian's stock
# udhcpc script and downloads a file from the test host through the
# gateway.
#
# The slim base is made once and kept in PACKAGE_ROOT_CACHE (default
# /var/tmp/netbridge-package-root) beside the package test's root.
# Needs root, podman, debootstrap, udhcpc, curl and python3, TAPWIRE_BIN,
# and BUILD_DIR or PACKAGE_DEB; otherwise reports itself skipped (77).
# Prints one PASS/FAIL line per check and "N passed, N failed".
set -uo pipefail

readonly SKIP=77 WEB=198.51.100.7 GUEST_MAC=02:6e:62:00:00:02
skip() { echo "SKIPPED: $*"; echo "0 passed, 0 failed, 1 skipped"; exit "$SKIP"; }

[[ $(id -u) -eq 0 ]] || skip "needs root"
for tool in podman debootstrap dpkg-deb ip curl python3 sha256sum; do
  command -v "$tool" >/dev/null || skip "missing tool: $tool"
done
[[ -x /etc/udhcpc/default.script ]] && command -v udhcpc >/dev/null ||
  skip "missing Debian's udhcpc with its stock script /etc/udhcpc/default.script"
[[ -n ${TAPWIRE_BIN:-} && -x $TAPWIRE_BIN ]] || { echo "TAPWIRE_BIN is not an executable" >&2; exit 1; }
[[ -n ${PACKAGE_DEB:-} || -n ${BUILD_DIR:-} ]] || { echo "set BUILD_DIR or PACKAGE_DEB" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
source "$here/package_test_lib.sh"
cache=${PACKAGE_ROOT_CACHE:-/var/tmp/netbridge-package-root}

# crun refuses a host whose cgroups are a v1 and v2 hybrid; runc runs there.
# Podman asks for the largest descriptor and process limits by default,
# which a root without CAP_SYS_RESOURCE cannot raise to: the limits the
# test runs under are asked for instead.
podman=(podman)
command -v runc >/dev/null && podman+=(--runtime runc)
limits=(--ulimit "nofile=$(ulimit -Hn):$(ulimit -Hn)" --ulimit nproc=4096:4096)

work=$(mktemp -d /tmp/nb-container.XXXXXX)
HOST=nbch-$$ GUEST=nbcg-$$ NAME=nb-container-$$ IMAGE=localhost/netbridge-test-$$
pids=()
cleanup() {
  "${podman[@]}" rm -f -t 0 "$NAME" >/dev/null 2>&1
  "${podman[@]}" rmi -f "$IMAGE" >/dev/null 2>&1
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  ip netns del "$HOST" 2>/dev/null
  ip netns del "$GUEST" 2>/dev/null
  rm -rf "/etc/netns/$GUEST" "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- The image -----------------------------------------------------------------
deb=$(package_under_test "$work") || { echo "$deb"; exit 1; }
[[ -f ${deb:-} ]] || { echo "no package made"; exit 1; }
base_tar=$(cached_root "$cache" "$(package_dependencies "$deb")" "$work" slim) ||
  skip "debootstrap could not make a Debian 12 root"
base=localhost/netbridge-base:$(basename "$base_tar" .tar)
podman image exists "$base" || podman import -q "$base_tar" "$base" >/dev/null ||
  skip "podman cannot import the base image"
mkdir "$work/context" && cp "$deb" "$work/context/"

image_built() {
  "${podman[@]}" build "${limits[@]}" --network none --build-arg "BASE=$base" -t "$IMAGE" \
    -f "$here/../../Containerfile" "$work/context"
}
image_under_100_MB() {
  local size; size=$(podman image inspect --format '{{.Size}}' "$IMAGE") || return 1
  echo "image size $size bytes" | tee "$work/size"
  ((size < 100 * 1000 * 1000))
}
image_holds_no_compiler() {
  "${podman[@]}" run "${limits[@]}" --rm --network none --entrypoint /bin/sh "$IMAGE" -c \
    'for c in cc gcc g++ c++ clang cpp as ld; do command -v "$c" && exit 1; done; exit 0'
}
image_runs_as_a_user_without_privileges() {
  local user uid
  user=$(podman image inspect --format '{{.Config.User}}' "$IMAGE") &&
    uid=$("${podman[@]}" run "${limits[@]}" --rm --network none --entrypoint /usr/bin/id "$IMAGE" -u) ||
    return 1
  echo "user $user, uid $uid"
  [[ $user == netbridge && $uid != 0 ]]
}
check image_built image_built
if ((failed > 0)); then finish; fi
check image_under_100_MB image_under_100_MB
check image_holds_no_compiler image_holds_no_compiler
check image_runs_as_a_user_without_privileges image_runs_as_a_user_without_privileges

# --- The image running, a guest through it ---------------------------------------
ip netns add "$HOST" && ip netns add "$GUEST" || skip "ip netns add failed (no network namespaces here)"
ip -n "$HOST" link set lo up
ip -n "$HOST" route add local 198.51.100.0/24 dev lo
mkdir -p "$work/www" && head -c $((1 << 20)) /dev/urandom >"$work/www/f1m"
ip netns exec "$HOST" python3 -m http.server 80 --bind "$WEB" --directory "$work/www" \
  >"$work/http.log" 2>&1 &
pids+=($!)

gateway_log() { podman logs "$NAME" 2>&1; }
listening() { ip netns exec "$HOST" ss -Hltn 'sport = :8765' | grep -q .; }
container_listens_with_the_default_rules_of_a_reachable_gateway() {
  "${podman[@]}" run "${limits[@]}" -d --name "$NAME" --network "ns:/var/run/netns/$HOST" "$IMAGE" \
    >/dev/null || return 1
  wait_for 20 listening || {
    gateway_log
    local pid; pid=$("${podman[@]}" inspect --format '{{.State.Pid}}' "$NAME")
    "${podman[@]}" inspect --format 'state {{.State.Status}}, exit status {{.State.ExitCode}} {{.State.Error}}' "$NAME"
    echo "the container's process $pid is in network namespace '$(ip netns identify "$pid")'," \
      "not $HOST"
    return 1
  }
  wait_for 10 eval 'gateway_log | grep -q "sandbox: running as"'
  gateway_log
  gateway_log | grep -qx '\[bridge\] listening on ws://0.0.0.0:8765' &&
    gateway_log | grep -q '^\[bridge\] warning: listening on a non-loopback address' &&
    gateway_log | grep -q '^\[bridge\] destination rules: .*127.0.0.0/8' &&
    gateway_log | grep -q '^\[bridge\] sandbox: running as user [1-9]'
}
check container_listens_with_the_default_rules_of_a_reachable_gateway \
  container_listens_with_the_default_rules_of_a_reachable_gateway

ip netns exec "$HOST" "$TAPWIRE_BIN" --url ws://127.0.0.1:8765/ --tap nbctap0 --mac "$GUEST_MAC" \
  --netns "$GUEST" >"$work/tapwire.log" 2>&1 &
pids+=($!)
mkdir -p "/etc/netns/$GUEST" && : >"/etc/netns/$GUEST/resolv.conf"
guest() { ip netns exec "$GUEST" "$@"; }
guest_configured_by_the_stock_udhcpc_script() {
  wait_for 10 ip -n "$GUEST" link show nbctap0 || { cat "$work/tapwire.log"; return 1; }
  guest timeout 30 udhcpc -f -q -n -t 10 -i nbctap0 -s /etc/udhcpc/default.script || return 1
  guest ip -4 addr show nbctap0; guest ip route; cat "/etc/netns/$GUEST/resolv.conf"
  guest ip -4 addr show nbctap0 | grep -q 'inet 10.0.0.1/8' &&
    guest ip route | grep -q '^default via 10.0.0.254' &&
    grep -q '^nameserver 10.0.0.254' "/etc/netns/$GUEST/resolv.conf"
}
guest_downloads_through_the_container() {
  guest curl -sS --max-time 60 -o "$work/f1m.got" "http://$WEB/f1m" || return 1
  [[ $(sha256sum <"$work/f1m.got") == $(sha256sum <"$work/www/f1m") ]]
}
check guest_configured_by_the_stock_udhcpc_script guest_configured_by_the_stock_udhcpc_script
check guest_downloads_through_the_container guest_downloads_through_the_container
[[ -f $work/size ]] && echo "INFO $(cat "$work/size")"
if ((failed > 0)); then echo "--- gateway log"; gateway_log | tail -20; fi
finish
