#!/usr/bin/env bash
# Every binary given answers --help on standard output (nothing on standard error) with status 0,
# and refuses an unknown flag with status 2 and nothing on standard output.
set -u
failed=0
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for bin in "$@"; do
  name=$(basename "$bin")
  timeout 10 "$bin" --help >"$out" 2>"$err" </dev/null
  status=$?
  if [ "$status" -ne 0 ] || [ ! -s "$out" ] || [ -s "$err" ]; then
    echo "FAIL $name --help: status $status, $(wc -c <"$out") bytes out, $(wc -c <"$err") bytes err"
    failed=1
  fi
  timeout 10 "$bin" --no-such-flag >"$out" 2>"$err" </dev/null
  status=$?
  if [ "$status" -ne 2 ] || [ -s "$out" ] || [ ! -s "$err" ]; then
    echo "FAIL $name --no-such-flag: status $status, $(wc -c <"$out") bytes out, $(wc -c <"$err") bytes err"
    failed=1
  fi
  [ "$failed" -eq 0 ] && echo "ok $name"
done
exit "$failed"
