#!/usr/bin/env bash
# The Debian package, installed as a user would: in a clean Debian 12 root.
#
# Packages the build under test with the rules scripts/package uses (or
# takes PACKAGE_DEB as it is), checks the package's name, contents and
# declared dependencies, then, in a root made by debootstrap (minbase, the
# package's dependencies and man-db) inside a network namespace with only
# loopback: installs it with apt from the file alone, runs
# `netbridge -version`, reads both man pages, starts netbridge and reads its
# status text over HTTP, removes the package and finds the root as it was.
# The service: lintian finds no error in the package; in the root the unit
# passes `systemd-analyze verify`, `systemd-analyze security` rates it OK
# (exposure at most 2.0, printed as an INFO line), and its ExecStart line
# with the packaged options serves the status text. Where systemd-nspawn
# can boot a copy of the root, the copy's systemd enables, starts, reloads
# and stops the service (tests/e2e/service_boot_check.sh); where it cannot,
# an INFO line says what stopped it.
#
# The clean root is made once and kept as a tarball in PACKAGE_ROOT_CACHE
# (default /var/tmp/netbridge-package-root), named by the dependencies it
# holds; each run unpacks a fresh copy. debootstrap fetches from MIRROR
# (default http://deb.debian.org/debian): the first run took 4.5 minutes
# on a loaded two-core machine, later runs take 20 to 30 s.
#
# Needs root, debootstrap, dpkg-deb and unshare; otherwise reports itself
# skipped (77). Needs BUILD_DIR (a configured and built tree) or PACKAGE_DEB.
# Prints one PASS/FAIL line per check and "N passed, N failed".
set -uo pipefail

readonly SKIP=77 PORT=18765
skip() { echo "SKIPPED: $*"; echo "0 passed, 0 failed, 1 skipped"; exit "$SKIP"; }

[[ $(id -u) -eq 0 ]] || skip "needs root"
for tool in debootstrap dpkg-deb unshare chroot curl tar; do
  command -v "$tool" >/dev/null || skip "missing tool: $tool"
done
[[ -n ${PACKAGE_DEB:-} || -n ${BUILD_DIR:-} ]] || { echo "set BUILD_DIR or PACKAGE_DEB" >&2; exit 1; }
cache=${PACKAGE_ROOT_CACHE:-/var/tmp/netbridge-package-root}

here=$(cd "$(dirname "$0")" && pwd)
source "$here/package_test_lib.sh"

work=$(mktemp -d /tmp/nb-pkg.XXXXXX)
# Everything inside the root runs in namespaces of its own: when the
# namespace's first process ends, so do the others and the mounts.
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- The package ---------------------------------------------------------------
deb=$(package_under_test "$work") || { echo "$deb"; exit 1; }
[[ -f ${deb:-} ]] || { echo "no package made"; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
echo "package $(basename "$deb"): $depends"

package_named_the_debian_way() {
  [[ $(basename "$deb") == "netbridge_${version}_$(dpkg --print-architecture).deb" ]]
}
package_holds_programs_pages_and_readme() {
  local list; list=$(dpkg-deb -c "$deb" | awk '{print $6}'); echo "$list"
  local f
  for f in ./usr/bin/netbridge ./usr/sbin/tapwire ./usr/share/man/man1/netbridge.1.gz \
           ./usr/share/man/man8/tapwire.8.gz ./usr/share/doc/netbridge/README.md \
           ./usr/share/doc/netbridge/changelog.gz ./usr/share/doc/netbridge/copyright \
           ./usr/share/doc/netbridge/examples/low-port.conf ./usr/share/doc/netbridge/examples/tokens.conf \
           ./lib/systemd/system/netbridge.service ./etc/default/netbridge; do
    grep -qx "$f" <<<"$list" || { echo "missing $f"; return 1; }
  done
}
# dpkg-shlibdeps read the libraries the programs link.
dependencies_declared_from_linked_libraries() {
  echo "$depends"
  grep -q 'libc6 (>=' <<<"$depends" && grep -q 'libstdc++6 (>=' <<<"$depends" &&
    grep -q 'libssl3 (>=' <<<"$depends"
}
programs_stripped() {
  dpkg-deb -x "$deb" "$work/contents"
  local f
  for f in "$work/contents/usr/bin/netbridge" "$work/contents/usr/sbin/tapwire"; do
    readelf -S "$f" | grep -q '\.symtab' && { echo "$f has a symbol table"; return 1; }
  done
  return 0
}
options_file_is_a_conffile() {
  dpkg-deb -e "$deb" "$work/control" && cat "$work/control/conffiles" &&
    grep -qx /etc/default/netbridge "$work/control/conffiles"
}
lintian_reports_no_errors() { lintian --allow-root --fail-on error "$deb"; }
check package_named_the_debian_way package_named_the_debian_way
check package_holds_programs_pages_and_readme package_holds_programs_pages_and_readme
check dependencies_declared_from_linked_libraries dependencies_declared_from_linked_libraries
command -v readelf >/dev/null && check programs_stripped programs_stripped
check options_file_is_a_conffile options_file_is_a_conffile
if command -v lintian >/dev/null; then check lintian_reports_no_errors lintian_reports_no_errors
else echo "INFO lintian is not installed: the package is not linted"; fi

# --- A clean Debian 12 root ---------------------------------------------------------
# The dependencies are put in the root beforehand, as apt would fetch them,
# so that installing needs no network and runs in a namespace without one.
tarball=$(cached_root "$cache" "man-db,systemd,$(package_dependencies "$deb")" "$work") ||
  skip "debootstrap could not make a Debian 12 root from ${MIRROR:-http://deb.debian.org/debian}"
root=$work/root
mkdir "$root" && tar -C "$root" -xf "$tarball"
cp "$deb" "$root/tmp/netbridge.deb"

# Files of the root, less those that are the package system's own records
# or change by themselves.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./tmp \
      -o -path ./run -o -path ./var/cache -o -path ./var/log -o -path ./var/lib/dpkg \
      -o -path ./var/lib/apt \) -prune -o -print | sort)
}
snapshot >"$work/before"

# The rest runs inside new network, mount and PID namespaces: only a
# loopback device, and nothing that outlives the run.
inside() {
  ip link set lo up || return 1
  local r=$ROOT
  in_root() { chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
                DEBIAN_FRONTEND=noninteractive MANWIDTH=80 "$@"; }
  installed_with_apt_from_the_file_alone() {
    in_root apt-get install -y /tmp/netbridge.deb || return 1
    # The snapshot sees what the package put in place, so it would see a leftover.
    snapshot | grep -qx ./usr/sbin/tapwire
  }
  version_printed() {
    local out; out=$(in_root netbridge -version); echo "$out"
    [[ $out == "netbridge $VERSION" ]]
  }
  man_pages_answer() {
    local one eight
    one=$(in_root man -P cat netbridge) && eight=$(in_root man -P cat 8 tapwire) || return 1
    head -5 <<<"$one"; head -5 <<<"$eight"
    # man justifies its lines, so words may stand more than a space apart.
    grep -Eq "^ +netbridge +- +network +gateway" <<<"$one" && grep -Eq -- "^ +-version$" <<<"$one" &&
      grep -Eq "^ +tapwire +- +join +a +Linux +TAP +device" <<<"$eight"
  }
  # status_text_of PORT LOG COMMAND...: starts the gateway COMMAND, prints
  # its status text once it answers on PORT, then ends it; LOG keeps what
  # it printed.
  status_text_of() {
    local port=$1 log=$2; shift 2
    "$@" >"$log" 2>&1 &
    local pid=$! body="" deadline=$((SECONDS + 15))
    until body=$(curl -s --max-time 2 "http://127.0.0.1:$port/"); do
      ((SECONDS < deadline)) && kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    echo "$body"
  }
  runs_and_answers_status_over_http() {
    local body; body=$(status_text_of "$PORT" "$WORK/netbridge.log" in_root netbridge -port "$PORT")
    cat "$WORK/netbridge.log"; echo "status text: $body"
    [[ $body == "WQ-583 network bridge is running." ]] &&
      grep -qx "\[bridge\] WQ-583 network bridge 20260511e" "$WORK/netbridge.log"
  }
  local unit=/lib/systemd/system/netbridge.service
  unit_passes_systemd_analyze_verify() { in_root systemd-analyze verify "$unit"; }
  unit_rated_ok_by_systemd_analyze_security() {
    local out exposure
    out=$(in_root systemd-analyze security --offline=yes "$unit") || { echo "$out"; return 1; }
    exposure=$(sed -nE 's/.*Overall exposure level for netbridge.service: ([0-9.]+) .*/\1/p' <<<"$out")
    echo "$out" | grep -F '✗'
    echo "exposure ${exposure:-none}" | tee "$WORK/exposure"
    [[ -n $exposure ]] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'
  }
  # The unit's own ExecStart line, its variable filled from the options
  # file as systemd fills it: split on spaces.
  unit_exec_start_with_the_packaged_options_serves_status() {
    local exec_start; exec_start=$(sed -n 's/^ExecStart=//p' "$ROOT$unit")
    echo "ExecStart=$exec_start"
    local body
    body=$(status_text_of 8765 "$WORK/service.log" in_root sh -c ". /etc/default/netbridge && exec $exec_start")
    cat "$WORK/service.log"; echo "status text: $body"
    [[ $body == "WQ-583 network bridge is running." ]] &&
      grep -q '^\[bridge\] listening on ws://127.0.0.1:8765$' "$WORK/service.log" &&
      grep -q '^\[bridge\] sandbox: running as user nobody ' "$WORK/service.log"
  }
  # A copy of the root with the package installed, booted: its systemd
  # runs the unit for real. The copy keeps what booting leaves behind.
  booted_service() {
    local boot=$WORK/boot
    cp -ax "$ROOT" "$boot" || return 1
    cp "$HERE/service_boot_check.sh" "$boot/usr/local/sbin/netbridge-boot-check"
    cat >"$boot/etc/systemd/system/netbridge-boot-check.service" <<'UNIT'
[Unit]
Description=checks netbridge.service as an operator would
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/netbridge-boot-check /var/tmp/boot-check.result
[Install]
WantedBy=multi-user.target
UNIT
    mkdir -p "$boot/etc/systemd/system/multi-user.target.wants"
    ln -s ../netbridge-boot-check.service "$boot/etc/systemd/system/multi-user.target.wants/"
    timeout 180 systemd-nspawn -q -b -D "$boot" --private-network --register=no --keep-unit \
      -M nb-package-$$ </dev/null >"$WORK/nspawn.log" 2>&1
    local rc=$?
    if [[ ! -s $boot/var/tmp/boot-check.result ]]; then
      echo "INFO systemd-nspawn -b could not run the service (exit status $rc):" \
        "$(grep -v '^\s*$' "$WORK/nspawn.log" | tail -3 | tr '\n' ' ')" >>"$WORK/info"
      return
    fi
    local line
    while IFS= read -r line; do
      echo "$line"
      case $line in PASS\ *) passed=$((passed + 1)) ;; FAIL\ *) failed=$((failed + 1)) ;; esac
    done <"$boot/var/tmp/boot-check.result"
  }
  removed_leaving_nothing_behind() {
    in_root apt-get purge -y netbridge || return 1
    in_root dpkg-query -W -f='${Status}\n' netbridge 2>/dev/null | grep -q 'install ok' &&
      { echo "still installed"; return 1; }
    snapshot >"$WORK/after"
    diff "$WORK/before" "$WORK/after"
  }
  check installed_with_apt_from_the_file_alone installed_with_apt_from_the_file_alone
  check version_printed version_printed
  check man_pages_answer man_pages_answer
  check runs_and_answers_status_over_http runs_and_answers_status_over_http
  check unit_passes_systemd_analyze_verify unit_passes_systemd_analyze_verify
  check unit_rated_ok_by_systemd_analyze_security unit_rated_ok_by_systemd_analyze_security
  check unit_exec_start_with_the_packaged_options_serves_status unit_exec_start_with_the_packaged_options_serves_status
  if command -v systemd-nspawn >/dev/null; then booted_service
  else echo "INFO systemd-nspawn is not installed (systemd-container): the service is not booted" >>"$WORK/info"; fi
  check removed_leaving_nothing_behind removed_leaving_nothing_behind
  echo "$passed $failed" >"$WORK/counts"
}
export -f inside check snapshot
export ROOT=$root WORK=$work VERSION=$version PORT root HERE=$here
echo "0 0" >"$work/counts"
unshare --net --mount --pid --fork --mount-proc="$root/proc" bash -c 'passed=0 failed=0; inside'
read -r p f <"$work/counts"
[[ -f $work/exposure ]] && echo "INFO systemd-analyze security: $(cat "$work/exposure")"
[[ -f $work/info ]] && cat "$work/info"
if [[ "$p $f" == "0 0" ]]; then
  echo "FAIL namespaces: nothing ran inside them"; failed=$((failed + 1))
fi
passed=$((passed + p)); failed=$((failed + f))
finish
