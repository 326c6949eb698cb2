#!/usr/bin/env bash
# scripts/run-local from the outside: run/env names the ports of the stack it started and the
# README's commands work with them (GetName, PutName, Reload, "/reload", the version, the Nacos
# registration, a join and a leave each read back as exactly its one-line answer); the administration port listens on 127.0.0.1 only; the
# script ends with the service's own exit status (0 after SIGTERM, 2 when the RPC port is
# taken, 0 when the center closes the link).
#   run_local_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
MOX_SOURCE_DIR=$1
build=$2
# shellcheck source=tests/packaging/lib.sh
. "$MOX_SOURCE_DIR/tests/packaging/lib.sh"
work=$(mktemp -d /tmp/moxname-run-local.XXXXXX)
held=
cleanup() {
  stop_run_local
  [ -z "$held" ] || kill "$held" 2>/dev/null || true
  [ -n "${MOX_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

echo "== the stack's ports in run/env, used as the README uses them"
start_run_local "$build" "$work/a"
for var in MOX_RPC_PORT MOX_HTTP_PORT MOX_NACOS_PORT MOX_CENTER_PORT MOX_CENTER_CONTROL_PORT \
    MOX_MYSQL_PORT; do
  [[ "${!var:-}" =~ ^[0-9]+$ ]] || fail "run/env: $var is '${!var:-}', not a port"
done
[ -x "$MOX_CALL" ] || fail "run/env: MOX_CALL ($MOX_CALL) is not a program"
wait_for 60 accepts "$MOX_RPC_PORT" || fail "the service does not accept on $MOX_RPC_PORT"

got=$("$MOX_CALL" --addr "127.0.0.1:$MOX_RPC_PORT" GetName login)
[ "$got" = 'App:"login" Name:"login-1"' ] || fail "GetName login answered: $got"
curl -fsS "http://127.0.0.1:$MOX_HTTP_PORT/version" | grep -q 'Build time' ||
  fail "no build line on the administration port $MOX_HTTP_PORT"
curl -fsS "http://127.0.0.1:$MOX_NACOS_PORT/nacos/v1/ns/instance/list?serviceName=moxname" |
  grep -q "\"port\":$MOX_RPC_PORT" || fail "Nacos at $MOX_NACOS_PORT has no instance on $MOX_RPC_PORT"

# The administration port listens on loopback alone.
listeners=$(ss -Hltn "sport = :$MOX_HTTP_PORT" | awk '{print $4}')
[ "$listeners" = "127.0.0.1:$MOX_HTTP_PORT" ] ||
  fail "the administration port listens on: $listeners"

# The README's commands: each line written to the control channel reads back as its answer.
exec 3<>"/dev/tcp/127.0.0.1/$MOX_CENTER_CONTROL_PORT"
echo "join 1001 4" >&3
answer=$(timeout 10 head -n1 <&3) || fail "no answer to the join"
[ "$answer" = "ok sent=1" ] || fail "join 1001 4 answered: $answer"
wait_for 10 grep -q 'login name: \[1001\] login-1 successfully connected' "$work/a/run-local.err" ||
  fail "the service did not take the join"
echo "connections" >&3
answer=$(timeout 10 head -n1 <&3) || fail "no answer to connections"
[ "$answer" = "ok connections=1" ] || fail "connections answered: $answer"
echo "leave 1001 4" >&3
answer=$(timeout 10 head -n1 <&3) || fail "no answer to the leave"
[ "$answer" = "ok sent=1" ] || fail "leave 1001 4 answered: $answer"
exec 3<&-
"$MOX_CALL" --addr "127.0.0.1:$MOX_RPC_PORT" PutName login login-1 >"$work/put.out" ||
  fail "PutName login login-1: $(cat "$work/put.out")"
"$MOX_CALL" --addr "127.0.0.1:$MOX_RPC_PORT" Reload >"$work/reload.out" ||
  fail "Reload: $(cat "$work/reload.out")"
[ "$(curl -fsS "http://127.0.0.1:$MOX_HTTP_PORT/reload")" = done ] || fail "/reload"

stop_run_local
[ "$run_local_status" = 0 ] || fail "run-local after SIGTERM ended with $run_local_status, not 0"
grep -q 'shutdown!!!!!' "$work/a/run-local.err" || fail "the service did not close in order"

echo "== the RPC port taken: the service's status 2"
port=$(free_port)
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); time.sleep(300)' "$port" &
held=$!
wait_for 10 accepts "$port" || fail "could not hold port $port"
start_run_local "$build" "$work/b" MOX_RPC_PORT="$port"
status=0
timeout 60 tail --pid="$run_local_pid" -f /dev/null || fail "run-local still runs"
wait "$run_local_pid" || status=$?
run_local_pid=
[ "$status" = 2 ] || fail "run-local with its RPC port taken ended with $status, not 2"

echo "== the center closes the link: the service's status 0, without a signal"
start_run_local "$build" "$work/c"
wait_for 60 accepts "$MOX_RPC_PORT" || fail "the service does not accept on $MOX_RPC_PORT"
exec 3<>"/dev/tcp/127.0.0.1/$MOX_CENTER_CONTROL_PORT"
echo "close" >&3
answer=$(timeout 10 head -n1 <&3) || fail "no answer to close"
[ "$answer" = "ok closed=1" ] || fail "close answered: $answer"
exec 3<&-
status=0
timeout 60 tail --pid="$run_local_pid" -f /dev/null || fail "run-local still runs"
wait "$run_local_pid" || status=$?
run_local_pid=
[ "$status" = 0 ] || fail "run-local after the center's close ended with $status, not 0"
grep -q 'center closed,exit' "$work/c/run-local.err" || fail "no \"center closed,exit\""
echo "PASS"
