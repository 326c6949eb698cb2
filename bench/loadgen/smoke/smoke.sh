#!/usr/bin/env bash
# smoke.sh GENERATOR SERVER [SERVER FLAGS...]: starts the server on a free loopback port, runs
# the generator against it for one second (4 connections x 4 calls in flight), and checks the
# JSON line: it parses, calls > 0, errors == 0.
set -euo pipefail
gen=$1
server=$2
shift 2

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$server" "$@" >"$work/server.out" 2>"$work/server.err" &
pid=$!
# The server prints "listening 127.0.0.1:PORT pid PID" once it accepts connections.
for _ in $(seq 1 200); do
  if grep -q '^listening ' "$work/server.out"; then
    break
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "server ended before listening:" >&2
    cat "$work/server.err" >&2
    exit 1
  fi
  sleep 0.05
done
addr=$(sed -n 's/^listening \([0-9.:]*\) pid [0-9]*$/\1/p' "$work/server.out" | head -1)
if [ -z "$addr" ]; then
  echo "server did not report its address" >&2
  cat "$work/server.out" "$work/server.err" >&2
  exit 1
fi

"$gen" --addr "$addr" --conns 4 --inflight 4 --warmup 0.2 --duration 1 --drain 2 \
  --server-pid "$pid" >"$work/run.json"
cat "$work/run.json"

python3 - "$work/run.json" <<'PY'
import json, sys
lines = [l for l in open(sys.argv[1]) if l.strip()]
assert len(lines) == 1, f"expected one JSON line, got {len(lines)}"
run = json.loads(lines[0])
assert run["calls"] > 0, f"no calls completed: {run}"
assert run["errors"] == 0, f"errors: {run}"
assert run["latency_samples"] > 0 and 0 < run["p50_us"] <= run["p99_us"] <= run["max_us"], run
assert run["server_cpu_s"] is not None and run["server_rss_kb"] > 0, run
spc = run["syscalls_per_call"]
assert spc is None or spc > 0, run
print(f"ok: {run['calls']} calls, {run['calls_per_sec']} calls/s, p99 {run['p99_us']} us")
PY
