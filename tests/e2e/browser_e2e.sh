#!/usr/bin/env bash
# A real browser as the gateway's client: headless Chromium loads a page
# from a loopback origin, opens the WebSocket, gets a DHCP offer and a ping
# reply for frames the page built; a page from an origin the gateway does
# not allow is refused.
#
# Everything (netbridge, the page server, the browser) runs in a network
# namespace of our own that has only a loopback device, so whatever the
# browser would try to reach by itself cannot leave the machine. Needs root;
# reported as skipped (77) without it, without network namespaces, or
# without Chromium or Node.js 18 or later (scripts/deps test installs
# both). playwright-core comes from browser/install_playwright.sh, at the
# version browser/package-lock.json pins; scripts/deps test installs it
# beforehand, so that the test itself reaches no registry.
set -uo pipefail

readonly SKIP=77 OLDEST_NODE=18
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIPPED: $*"; echo "0 passed, 0 failed, 1 skipped"; exit "$SKIP"; }

[[ -n ${NETBRIDGE_BIN:-} && -x $NETBRIDGE_BIN ]] || { echo "NETBRIDGE_BIN is not an executable: '${NETBRIDGE_BIN:-}'" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || skip "needs root"
chromium=$(command -v chromium || command -v chromium-browser) || skip "chromium not installed"
node -e "process.exit(+process.versions.node.split('.')[0] < $OLDEST_NODE ? 1 : 0)" 2>/dev/null ||
  skip "no working node $OLDEST_NODE or later ($(node --version 2>&1 | head -1))"
command -v python3 >/dev/null || skip "python3 not installed"

deps=$("$here/browser/install_playwright.sh") || skip "playwright-core could not be installed from npm"

# Namespaces of earlier runs that were killed outright, with what runs in them.
for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^nbb-[0-9]+$'); do
  kill -0 "${ns##*-}" 2>/dev/null && continue
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
done

NS=nbb-$$
ip netns add "$NS" 2>/dev/null || skip "ip netns add failed (no network namespaces here)"
work=$(mktemp -d /tmp/nb-browser.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  ip netns del "$NS" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

innet() { ip netns exec "$NS" "$@"; }
spawn() {  # spawn LOG COMMAND...: in the namespace, PID remembered
  local log=$1; shift
  ip netns exec "$NS" "$@" >>"$log" 2>&1 &
  pids+=($!)
}
wait_for() {
  local secs=$1; shift
  local deadline=$((SECONDS + secs))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
listening() { innet ss -Hltn "sport = :$1" | grep -q .; }

readonly GATEWAY_PORT=8765 PAGE_PORT=8080
innet ip link set lo up
# NETBRIDGE_ARGS (words) go before the gateway's own, -sandbox for instance.
read -ra suite_args <<<"${NETBRIDGE_ARGS:-}"
spawn "$work/netbridge.log" "$NETBRIDGE_BIN" "${suite_args[@]}" -host 127.0.0.1 -port "$GATEWAY_PORT"
spawn "$work/page.log" python3 -m http.server "$PAGE_PORT" --bind 127.0.0.1 --directory "$here/browser"
failed=0
if ! wait_for 10 listening "$GATEWAY_PORT" || ! wait_for 10 listening "$PAGE_PORT"; then
  echo "FAIL setup: servers did not start"; tail -n 20 "$work"/*.log
  echo "0 passed, 1 failed"; exit 1
fi

# HOME inside the work folder: the browser's profile and caches stay there.
out=$(HOME=$work PLAYWRIGHT_DIR=$deps innet timeout 120 node "$here/browser/browser_e2e.mjs" \
  "$chromium" "$PAGE_PORT" "ws://127.0.0.1:$GATEWAY_PORT/" 2>&1)
status=$?
echo "$out" | grep -E '^(PASS|FAIL) '
passed=$(grep -c '^PASS ' <<<"$out")
failed=$(grep -c '^FAIL ' <<<"$out")
if ((status != 0 && failed == 0)); then
  echo "FAIL browser_driver: exit status $status"; echo "$out" | tail -n 20 | sed 's/^/    /'
  failed=1
fi

# The refusal must also be the gateway's own doing, with its log line.
if grep -q "refused browser from origin http://foreign.test:$PAGE_PORT " "$work/netbridge.log"; then
  echo "PASS gateway_logged_refusal"; passed=$((passed + 1))
else
  echo "FAIL gateway_logged_refusal"; failed=$((failed + 1))
fi
if ((failed > 0)); then echo "--- netbridge.log"; tail -n 20 "$work/netbridge.log"; fi

# The same checks through TLS, from an https page; they add to the counts.
source "$here/browser/tls_checks.sh"
echo "$passed passed, $failed failed"
((failed == 0))
