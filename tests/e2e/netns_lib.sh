# Helpers of the namespace tests (netns_e2e.sh, dns_e2e.sh), sourced by
# them: each runs real programs in network namespaces of its own and prints
# one PASS/FAIL line per check and "N passed, N failed".
#
# Sourcing it checks that the test can run at all (NETBRIDGE_BIN and
# TAPWIRE_BIN, root, a TUN device) and skips it (77) where not. The test
# keeps `work` (its folder), `pids` (every background process it started,
# ended by PID on its exit) and the counters `passed`, `failed` and
# `skipped`, which the helpers use.

readonly SKIP=77

skip() { echo "SKIPPED: $*"; echo "0 passed, 0 failed, 1 skipped"; exit "$SKIP"; }

[[ -n ${NETBRIDGE_BIN:-} && -x $NETBRIDGE_BIN ]] || { echo "NETBRIDGE_BIN is not an executable: '${NETBRIDGE_BIN:-}'" >&2; exit 1; }
[[ -n ${TAPWIRE_BIN:-} && -x $TAPWIRE_BIN ]] || { echo "TAPWIRE_BIN is not an executable: '${TAPWIRE_BIN:-}'" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || skip "needs root"
[[ -c /dev/net/tun ]] || skip "no /dev/net/tun"

# A run that was killed outright (a test time-out) could not clean up:
# remove the namespaces of runs whose shell is gone, with what runs in them.
sweep_stale() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$1-[0-9]+$"); do
    pid=${ns##*-}
    kill -0 "$pid" 2>/dev/null && continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
}
# spawn LOG NAMESPACE COMMAND...: starts a process in a namespace in the
# background and remembers its PID. `ip netns exec` execs the command in
# place, so the PID is the command's own (a shell function run with & would
# leave a subshell between them, and the command would outlive its kill).
spawn() {
  local log=$1 ns=$2; shift 2
  ip netns exec "$ns" "$@" >>"$log" 2>&1 &
  pids+=($!)
  last_pid=$!
}

# Ends every process spawned, by PID: TERM, then KILL after 2 s.
end_spawned() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}

# finish_run LOG...: the end of a test: the tails of the named logs in
# `work` when a check failed, the counts, and the test's status.
finish_run() {
  local log
  if ((failed > 0)); then
    for log in "$@"; do
      echo "--- tail of $log.log"
      tail -n 25 "$work/$log.log"
    done
  fi
  local summary="$passed passed, $failed failed"
  ((skipped > 0)) && summary+=", $skipped skipped"
  echo "$summary"
  ((failed == 0))
}

# Polls a condition every 0.1 s until it holds or `secs` have passed.
wait_for() {
  local secs=$1; shift
  local deadline=$((SECONDS + secs))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# check NAME COMMAND...: runs one check, prints PASS/FAIL, and on failure
# the tail of what the check printed.
check() {
  local name=$1; shift
  # E2E_ONLY=REGEX runs only the matching checks (DHCP always runs).
  if [[ -n ${E2E_ONLY:-} && $name != dhcp_* && ! $name =~ $E2E_ONLY ]]; then return 0; fi
  local out="$work/check-$name.log"
  local start=$SECONDS
  if "$@" >"$out" 2>&1; then
    echo "PASS $name ($((SECONDS - start)) s)"
    passed=$((passed + 1))
  else
    echo "FAIL $name ($((SECONDS - start)) s)"
    sed 's/^/    /' "$out" | tail -n 15
    failed=$((failed + 1))
  fi
}
skip_check() { echo "SKIP $1: $2"; skipped=$((skipped + 1)); }

