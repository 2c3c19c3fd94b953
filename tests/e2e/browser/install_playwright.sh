#!/usr/bin/env bash
# Installs what the browser test takes from npm (playwright-core, and
# nothing else) exactly as package-lock.json beside this script pins it,
# and prints the folder whose node_modules holds it.
#
#   install_playwright.sh [BASE]
#
# BASE defaults to $BROWSER_DEPS_DIR, else ~/.cache/netbridge-browser-test.
# The folder inside it is named after the lockfile's hash: every build
# tree and every later run share one install, and a new pin gets a folder
# of its own. `npm ci` installs from the lockfile alone, so nothing is
# resolved anew and the tarball's integrity hash is checked; no install
# script runs (none is needed: the test drives Debian's chromium, never a
# browser of playwright's own). The install is made in a temporary folder
# and renamed into place, so that two runs at once never see half of one.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
base=${1:-${BROWSER_DEPS_DIR:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/netbridge-browser-test}}
dir=$base/$(sha256sum "$here/package-lock.json" | cut -c1-16)
installed() { [[ -f $dir/node_modules/playwright-core/package.json ]]; }

if ! installed; then
  command -v npm >/dev/null || { echo "install_playwright.sh: npm is not installed" >&2; exit 1; }
  mkdir -p "$base"
  tmp=$(mktemp -d "$base/.installing.XXXXXX")
  chmod 755 "$tmp"
  trap 'rm -rf "$tmp"' EXIT
  cp "$here/package.json" "$here/package-lock.json" "$tmp/"
  if ! timeout 300 npm ci --prefix "$tmp" --ignore-scripts --no-audit --no-fund >"$tmp/npm.log" 2>&1; then
    cat "$tmp/npm.log" >&2
    echo "install_playwright.sh: npm ci failed" >&2
    exit 1
  fi
  rm "$tmp/npm.log"
  # Another run may have put its install in place first; either will do.
  mv -T "$tmp" "$dir" 2>/dev/null || installed
fi
echo "$dir"
