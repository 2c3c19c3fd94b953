#!/bin/bash
# Run inside a booted Debian root (systemd-nspawn -b) by package_e2e.sh,
# as a service of that system: enables and starts netbridge.service as an
# operator would, reads its status text over HTTP, reloads it, looks at the
# confined process, and stops it. Writes one PASS/FAIL line per check to
# the file named by $1, then powers the container off.
set -u
result=$1
: >"$result"
check() {
  local name=$1; shift
  local out
  if out=$("$@" 2>&1); then echo "PASS $name" >>"$result"
  else echo "FAIL $name" >>"$result"; sed 's/^/    /' <<<"$out" | tail -20 >>"$result"; fi
}
status_text() {
  local reply
  exec 3<>/dev/tcp/127.0.0.1/8765 || return 1
  printf 'GET / HTTP/1.0\r\n\r\n' >&3
  reply=$(timeout 5 cat <&3)
  exec 3>&-
  grep -q "WQ-583 network bridge is running." <<<"$reply"
}
answers_within() {  # answers_within SECONDS
  local deadline=$((SECONDS + $1))
  until status_text; do ((SECONDS < deadline)) || return 1; sleep 0.1; done
}
main_pid() { systemctl show -P MainPID netbridge.service; }
journal() { journalctl -q -o cat -u netbridge.service; }

enabled_and_started() { systemctl enable --now netbridge.service && systemctl is-active netbridge.service; }
answers_status_text() { answers_within 15 || { journalctl -q -o short -b --no-pager | grep -i netbridge | tail -30; return 1; }; }
confined() {
  local pid; pid=$(main_pid)
  grep -E '^(Uid|Seccomp|NoNewPrivs|CapEff):' "/proc/$pid/status"
  grep -Eq '^Uid:\s+[1-9]' "/proc/$pid/status" && grep -Eq '^Seccomp:\s+2' "/proc/$pid/status" &&
    grep -Eq '^CapEff:\s+0+$' "/proc/$pid/status" &&
    journal | grep -q '^\[bridge\] sandbox: running as user '
}
reloaded_by_sighup() {
  local before after deadline=$((SECONDS + 15))
  before=$(main_pid)
  systemctl reload netbridge.service || return 1
  until journal | grep -q 'SIGHUP: nothing to reload'; do
    ((SECONDS < deadline)) || { journal | tail -10; return 1; }
    sleep 0.1
  done
  after=$(main_pid)
  echo "main pid $before, after the reload $after"
  [[ $before == "$after" ]] && status_text
}
stopped() { systemctl stop netbridge.service; ! systemctl is-active netbridge.service; }
# The packaged example drop-in for access tokens, as its comment says to
# use it: root's file, copied for the service at start and at every reload.
wait_journal() {
  local deadline=$((SECONDS + 15))
  until journal | grep -qF "$1"; do
    ((SECONDS < deadline)) || { journal | tail -10; return 1; }
    sleep 0.1
  done
}
tokens_reloaded_through_the_example_drop_in() {
  mkdir -p /etc/netbridge /etc/systemd/system/netbridge.service.d
  (umask 077 && printf 'first-token\n' >/etc/netbridge/tokens)
  cp /usr/share/doc/netbridge/examples/tokens.conf /etc/systemd/system/netbridge.service.d/
  sed -i 's|^NETBRIDGE_OPTIONS="\(.*\)"|NETBRIDGE_OPTIONS="\1 -token-file /run/netbridge/tokens"|' \
    /etc/default/netbridge
  systemctl daemon-reload && systemctl start netbridge.service && answers_within 15 &&
    wait_journal "access tokens required: 1 from /run/netbridge/tokens" || return 1
  printf 'first-token\nalice second-token\n' >/etc/netbridge/tokens
  systemctl reload netbridge.service &&
    wait_journal "access tokens reloaded: 2 from /run/netbridge/tokens" && status_text
}

check service_enabled_and_started enabled_and_started
check service_answers_status_text answers_status_text
check service_confined confined
check service_reloaded_by_sighup reloaded_by_sighup
check service_stopped stopped
check service_tokens_reloaded_through_the_example_drop_in tokens_reloaded_through_the_example_drop_in
systemctl poweroff --no-block
