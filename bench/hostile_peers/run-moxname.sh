#!/usr/bin/env bash
# The hostile-peer figure of the real moxname binary: a throwaway MariaDB, the Nacos and center
# substitutes, moxname in a temp folder (on CPUs 0 and 1, like the generator), then
# bench_hostile_peers against its RPC port and its resident memory.
#   run-moxname.sh MOXNAME_BINARY [PEERS] [FRAME_BYTES] [HOLD_SECONDS]
#   MOX_BUILD_DIR  where the substitutes and the generator are built (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
binary=$(realpath "${1:?moxname binary}")
peers=${2:-200}
frame=${3:-4194304}
hold=${4:-40}
build=${MOX_BUILD_DIR:-$root/build}
run=$(mktemp -d /tmp/moxname-hostile.XXXXXX)
fixture=$root/tests/fixtures/mysql
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$fixture/stop.sh" "$run/mysql" "$run/mysql.env" >/dev/null 2>&1 || true
  [ -n "${MOX_KEEP_RUN:-}" ] || rm -rf "$run"
}
trap stop_all EXIT

"$fixture/start.sh" "$run/mysql" "$run/mysql.env" >/dev/null
"$build/tools/nacos-sim/nacos-sim" --port 0 --port-file "$run/nacos.port" >"$run/nacos.log" 2>&1 &
pids+=($!)
"$build/tools/center-sim/center-sim" --ports-file "$run/center.ports" >"$run/center.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$run/nacos.port" ] && [ -s "$run/center.ports" ] && break
  sleep 0.1
done
nacos_port=$(tr -dc '0-9' <"$run/nacos.port")
center_port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' "$run/center.ports" | head -n1)
# shellcheck disable=SC1091
. "$run/mysql.env"
mariadb --no-defaults --protocol=socket --socket="$MOX_MYSQL_SOCKET" \
  -u"$MOX_MYSQL_ADMIN_USER" -p"$MOX_MYSQL_ADMIN_PASSWORD" "$MOX_MYSQL_DATABASE" <<'SQL'
CREATE TABLE IF NOT EXISTS servers (ID BIGINT PRIMARY KEY, ServerName VARCHAR(64) NOT NULL);
INSERT IGNORE INTO servers VALUES (1001, 'login-1'), (1002, 'login-2');
SQL
rpc_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$run/config.yaml" <<YAML
loglevel: 1
name: moxname
port: "127.0.0.1:$rpc_port"
server_table_name: servers
io_threads: 2
workers: 2
maindb:
  host: "$MOX_MYSQL_HOST"
  port: "$MOX_MYSQL_PORT"
  dbname: "$MOX_MYSQL_DATABASE"
  user: "$MOX_MYSQL_USER"
  pass: "$MOX_MYSQL_PASSWORD"
  charset: utf8mb4
nacos:
  namespaceid: public
  ip: 127.0.0.1
  port: $nacos_port
center:
  ip: 127.0.0.1
  port: $center_port
  name: moxname
  version: 1
apps:
  login: "login-"
YAML
(cd "$run" && exec taskset -c 0,1 "$binary" >"$run/moxname.out" 2>"$run/moxname.err") &
service=$!
pids=("$service" "${pids[@]}")
for _ in $(seq 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$rpc_port") 2>/dev/null && break
  sleep 0.1
done
taskset -c 0,1 "$build/bench/hostile_peers/bench_hostile_peers" --addr "127.0.0.1:$rpc_port" \
  --pid "$service" --peers "$peers" --frame "$frame" --hold "$hold"
