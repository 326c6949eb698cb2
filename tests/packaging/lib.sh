# What the packaging tests share: free ports, waiting with a bound, and scripts/run-local started
# on its own folder and ports from a build folder. Source it; `fail` ends the test.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# free_port: a port nothing holds, below the kernel's ephemeral range (a port there can be taken
# by any client connection before the service binds it), reserved among the machine's test
# processes as the C++ tests reserve theirs: a lock on $TMPDIR/moxtest-ports-<uid>/<port>, held
# by a small process that lives as long as this test's shell.
free_port() {
  python3 - "$$" <<'PY'
import fcntl, os, random, socket, sys, time
shell = int(sys.argv[1])
low = 32768
try:
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError):
    pass
if low <= 10100:
    low = 65536
folder = os.path.join(os.environ.get("TMPDIR") or "/tmp", "moxtest-ports-%d" % os.getuid())
os.makedirs(folder, mode=0o700, exist_ok=True)
for _ in range(200):
    port = random.randrange(10000, low)
    s = socket.socket()
    try:
        s.bind(("", port))
    except OSError:
        continue
    finally:
        s.close()
    fd = os.open(os.path.join(folder, str(port)), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        continue
    if os.fork() == 0:
        # The holder: keeps the lock until the test's shell is gone.
        os.setsid()
        null = os.open(os.devnull, os.O_RDWR)
        for n in (0, 1, 2):
            os.dup2(null, n)
        while os.path.exists("/proc/%d" % shell):
            time.sleep(1)
        os._exit(0)
    print(port)
    sys.exit(0)
sys.exit("no free port")
PY
}

# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; false after SECONDS.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# start_run_local BUILD RUN_DIR [VAR=VALUE...]: scripts/run-local in the background on free RPC
# and HTTP ports with the build's binaries (nothing installed or built); sets run_local_pid and
# waits for RUN_DIR/env, then sources it.
start_run_local() {
  local build=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  env MOX_NO_BUILD=1 MOX_BUILD_DIR="$build" MOX_RUN_DIR="$dir" MOX_RPC_PORT="$(free_port)" \
    MOX_HTTP_PORT="$(free_port)" "$@" "$MOX_SOURCE_DIR/scripts/run-local" \
    >"$dir/run-local.out" 2>"$dir/run-local.err" &
  run_local_pid=$!
  if ! wait_for 120 test -s "$dir/env"; then
    cat "$dir/run-local.out" "$dir/run-local.err" >&2
    fail "run-local wrote no $dir/env within 120 s"
  fi
  # shellcheck disable=SC1091
  . "$dir/env"
}

# stop_run_local: SIGTERM to run-local if it still runs; its exit status in run_local_status.
stop_run_local() {
  run_local_status=
  [ -n "${run_local_pid:-}" ] || return 0
  kill -TERM "$run_local_pid" 2>/dev/null || true
  run_local_status=0
  wait "$run_local_pid" || run_local_status=$?
  run_local_pid=
}

# accepts PORT: something accepts TCP connections on 127.0.0.1:PORT.
accepts() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
