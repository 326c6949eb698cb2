#!/usr/bin/env bash
# smoke-redis.sh GENERATOR REDIS_SERVER REDIS_CLI: a Redis on a free loopback port, and the
# generator's Redis mode against it for one second with SPOP and then with the offer script,
# each on a set of 500000 free names filled afresh; each JSON line parses with calls > 0 and errors == 0, SPOP took at
# least its calls from the set, and every name the offer took is in the offered set, due 15 s
# after Redis's clock.
set -euo pipefail
gen=$1
server=$2
cli=$3
names=500000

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

# A port from bind(0) may be taken by a client connection of the machine before Redis binds
# it: then another one, at most three times.
up=0
for attempt in 1 2 3; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
  "$server" --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
    --protected-mode no >"$work/redis.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 200); do
    if "$cli" -p "$port" PING >/dev/null 2>&1; then
      up=1
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  [ "$up" = 1 ] && break
  if kill -0 "$pid" 2>/dev/null || ! grep -qi 'address already in use' "$work/redis.log"; then
    echo "redis-server did not come up (attempt $attempt):" >&2
    cat "$work/redis.log" >&2
    exit 1
  fi
  wait "$pid" 2>/dev/null || true
  pid=
done
if [ "$up" != 1 ]; then
  echo "redis-server found no free port in three attempts" >&2
  exit 1
fi
for method in SPOP offer; do
  "$cli" -p "$port" DEL login:free login:offered >/dev/null
  "$cli" -p "$port" EVAL "for i = 1, tonumber(ARGV[1]) do redis.call('SADD', KEYS[1], 'login-' .. i) end" \
    1 login:free "$names" >/dev/null
  before=$("$cli" -p "$port" SCARD login:free)
  "$gen" --addr "127.0.0.1:$port" --protocol resp --method "$method" --app login --conns 4 \
    --inflight 4 --warmup 0.2 --duration 1 --drain 2 --server-pid "$pid" >"$work/run.json"
  cat "$work/run.json"
  after=$("$cli" -p "$port" SCARD login:free)
  offered=$("$cli" -p "$port" ZCARD login:offered)
  now=$("$cli" -p "$port" TIME | head -1)
  due=$("$cli" -p "$port" ZRANGE login:offered -1 -1 WITHSCORES | tail -1)
  python3 - "$work/run.json" "$method" "$before" "$after" "$offered" "$now" "${due:-0}" "$names" <<'PY'
import json, sys
path, method = sys.argv[1:3]
before, after, offered, now, due, names = map(float, sys.argv[3:9])
lines = [l for l in open(path) if l.strip()]
assert len(lines) == 1, f"expected one JSON line, got {len(lines)}"
run = json.loads(lines[0])
assert run["calls"] > 0 and run["errors"] == 0, run
assert run["latency_samples"] > 0 and 0 < run["p50_us"] <= run["p99_us"] <= run["max_us"], run
assert before - after >= run["calls"], (before, after, run["calls"])
if method == "SPOP":
    assert offered == 0, offered
else:
    assert offered == before - after, (offered, before, after)
    assert now + 13 <= due <= now + 16, (now, due)
print(f"ok {method}: {run['calls']} calls, {run['calls_per_sec']} calls/s")
PY
done
