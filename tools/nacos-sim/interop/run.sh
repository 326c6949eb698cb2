#!/usr/bin/env bash
# The interop test: runs interop.js with the npm client nacos-naming against nacos-sim.
#   run.sh NACOS_SIM_BIN WORKDIR
# Exits 77 (the test is skipped) when node, npm or the package cannot be had, saying why.
set -u
sim=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v node >/dev/null 2>&1; then
  echo "SKIPPED: node is not installed, so the nacos-naming interop test cannot run"
  exit 77
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "SKIPPED: npm is not installed, so nacos-naming cannot be installed"
  exit 77
fi
mkdir -p "$work"
cp "$here/package.json" "$here/interop.js" "$work/"
if [ ! -f "$work/node_modules/nacos-naming/package.json" ]; then
  if ! (cd "$work" && timeout 180 npm install --no-audit --no-fund --loglevel=error); then
    echo "SKIPPED: npm could not install nacos-naming (no registry reachable?)"
    exit 77
  fi
fi
exec timeout 120 node "$work/interop.js" "$sim"
