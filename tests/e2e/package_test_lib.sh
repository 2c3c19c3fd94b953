# Sourced by the tests of the Debian package (package_e2e.sh) and of the
# container image (container_e2e.sh): their checks and counts, the package
# under test, and clean Debian 12 roots made once by debootstrap and kept
# as tarballs.

passed=0 failed=0
# check NAME COMMAND...: runs one check, prints PASS/FAIL, and on failure
# what the check printed.
check() {
  local name=$1; shift
  local out
  if out=$("$@" 2>&1); then
    echo "PASS $name"; passed=$((passed + 1))
  else
    echo "FAIL $name"; sed 's/^/    /' <<<"$out" | tail -30; failed=$((failed + 1))
  fi
}
finish() { echo "$passed passed, $failed failed"; [[ $failed -eq 0 ]]; exit $?; }

# wait_for SECONDS COMMAND...: until COMMAND succeeds, or false after SECONDS.
wait_for() {
  local secs=$1; shift
  local deadline=$((SECONDS + secs))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# package_under_test WORK: prints the path of the package: PACKAGE_DEB as it
# is, or the build in BUILD_DIR packaged with the rules scripts/package
# uses. Prints what went wrong and returns 1 when it cannot be made.
package_under_test() {
  local work=$1
  if [[ -n ${PACKAGE_DEB:-} ]]; then echo "$PACKAGE_DEB"; return; fi
  cmake --build "$BUILD_DIR" -t netbridge tapwire netbridge_man_pages netbridge_changelog \
    >"$work/build.log" 2>&1 || { cat "$work/build.log"; echo "build failed"; return 1; }
  (cd "$work" && cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; echo "cpack failed"; return 1; }
  ls "$work"/deb/netbridge_*.deb 2>/dev/null | head -1
}

# package_dependencies DEB: the names of the packages DEB depends on,
# comma-separated, for debootstrap's --include.
package_dependencies() {
  dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -E 's/^ *([^ (|]+).*/\1/' | grep -v '^$' | sort -u |
    paste -sd, -
}

# cached_root CACHE PACKAGES WORK [SLIM]: prints the path of a tarball of a
# minbase Debian 12 root that holds PACKAGES (comma-separated), made by
# debootstrap from MIRROR the first time and kept in CACHE, named by what
# it holds. With SLIM=slim the root is made as small as Debian's slim
# images are: no documentation, manual pages or translations (dpkg keeps
# them out of later installs too), no package lists or downloaded
# packages. Returns 1, with the end of debootstrap's log, when it fails.
cached_root() {
  local cache=$1 packages=$2 work=$3 slim=${4:-}
  local key; key=$(echo "bookworm minbase $packages${slim:+ $slim}" | sha256sum | cut -c1-16)
  local tarball="$cache/bookworm${slim:+-$slim}-$key.tar"
  if [[ ! -f $tarball ]]; then
    echo "making a clean Debian 12 root (once; kept in $cache)" >&2
    mkdir -p "$cache"
    if ! debootstrap --variant=minbase --include="$packages" bookworm "$work/seed" \
          "${MIRROR:-http://deb.debian.org/debian}" >"$work/debootstrap.log" 2>&1; then
      tail -20 "$work/debootstrap.log" >&2
      return 1
    fi
    [[ $slim == slim ]] && slim_root "$work/seed"
    tar -C "$work/seed" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
    rm -rf "$work/seed"
  fi
  echo "$tarball"
}

slim_root() {
  local r=$1
  cat >"$r/etc/dpkg/dpkg.cfg.d/slim" <<'CFG'
path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
path-exclude /usr/share/man/*
path-exclude /usr/share/info/*
path-exclude /usr/share/locale/*
path-exclude /usr/share/lintian/*
CFG
  find "$r/usr/share/doc" -mindepth 1 -not -name copyright -not -type d -delete
  rm -rf "$r"/usr/share/man/* "$r"/usr/share/info/* "$r"/usr/share/locale/* \
    "$r"/var/cache/apt/archives/*.deb "$r"/var/lib/apt/lists/* "$r"/var/cache/debconf/*-old \
    "$r"/var/log/*.log "$r"/var/log/apt/*
}
