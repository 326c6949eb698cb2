#!/usr/bin/env bash
# The interop test: runs interop.js with the npm client nacos-naming against nacos-sim.
#   run.sh NACOS_SIM_BIN WORKDIR
# The client and its dependencies are the versions of package-lock.json (npm ci). Where node,
# npm or the packages cannot be had the test is skipped (exit 77) with a message saying why;
# under CI=true a skip fails the run instead (exit 1): CI always runs this check.
set -u
sim=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $1; under CI=true the nacos-naming interop check must run"
    exit 1
  fi
  echo "SKIPPED: $1"
  exit 77
}

command -v node >/dev/null 2>&1 || skip "node is not installed, so the nacos-naming interop test cannot run"
command -v npm >/dev/null 2>&1 || skip "npm is not installed, so nacos-naming cannot be installed"
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/interop.js" "$work/"
# npm ci again only when the lock changed since the last install here.
if ! cmp -s "$work/package-lock.json" "$work/node_modules/.package-lock.installed" 2>/dev/null; then
  if ! (cd "$work" && timeout 180 npm ci --no-audit --no-fund --loglevel=error); then
    skip "npm could not install the locked nacos-naming (no registry reachable?)"
  fi
  cp "$work/package-lock.json" "$work/node_modules/.package-lock.installed"
fi
exec timeout 120 node "$work/interop.js" "$sim"
