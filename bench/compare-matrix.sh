#!/usr/bin/env bash
# Compares our RPC server with a gRPC C++ callback server and with a minimal epoll echo of our
# frames, on loopback, and prints one Markdown table.
#
#   scripts/bench-compare --matrix [--quick] [options]   (or bench/compare-matrix.sh)
#
# It builds the kit in Release (build-bench/, with MOX_BENCH_GRPC=ON: gRPC comes from
# `MOX_DEPS_BENCH=1 scripts/install-deps`), pins every server to one CPU and the generator to
# another with taskset, and runs each cell at least 3 times, the servers taking turns run by
# run (each run on a freshly started server). Cells: C connections x K calls in flight (closed
# loop), `open:C:R` (Poisson arrivals at R calls/s over C connections), and `idle` (N idle
# connections: the server's RSS growth per connection).
#
# Options:
#   --quick              short runs (0.5 s warm-up, 1.5 s window, 3 runs): a couple of minutes
#   --runs N             runs per cell and server (default 5, at least 3)
#   --duration S         measured window per run in seconds (default 5)
#   --warmup S           warm-up per run in seconds (default 1)
#   --cells "LIST"       default "1x1 1x16 16x1 16x16 64x16 idle"
#   --idle N             connections of the idle cell (default 10000)
#   --payload N          payload bytes per call (default 32)
#   --server-cpu C       CPU of the servers (default 0)
#   --loadgen-cpu C      CPU of the generators (default 1)
#   --servers "LIST"     default "ours grpc epoll"
#   --out DIR            where the JSON lines and the table go (default build-bench/compare)
#   --no-build           use build-bench/ as it is
#   -h, --help           this text
#
# On a 2-CPU machine the defaults put the server on CPU 0 and the generator on CPU 1; nothing
# else should run meanwhile. On a larger shared machine pick two quiet CPUs.
# MOX_BENCH_CMAKE_ARGS adds arguments to the configure step.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
runs=5
duration=5
warmup=1
cells="1x1 1x16 16x1 16x16 64x16 idle"
idle=10000
payload=32
server_cpu=0
loadgen_cpu=1
servers="ours grpc epoll"
out=
do_build=1

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case $1 in
    --quick) runs=3 duration=1.5 warmup=0.5; shift ;;
    --runs) runs=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --cells) cells=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --payload) payload=$2; shift 2 ;;
    --server-cpu) server_cpu=$2; shift 2 ;;
    --loadgen-cpu) loadgen_cpu=$2; shift 2 ;;
    --servers) servers=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "bench-compare --matrix: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
if [ "$runs" -lt 3 ]; then
  echo "bench-compare --matrix: at least 3 runs per cell (--runs $runs)" >&2
  exit 2
fi
if [ "$server_cpu" = "$loadgen_cpu" ]; then
  echo "bench-compare --matrix: the server and the generator need different CPUs" >&2
  exit 2
fi
allowed=$(taskset -cp $$ | sed 's/.*: //')
for cpu in "$server_cpu" "$loadgen_cpu"; do
  if ! taskset -c "$cpu" true 2>/dev/null; then
    echo "bench-compare --matrix: CPU $cpu is not usable here (allowed: $allowed)" >&2
    exit 2
  fi
done
out=${out:-$build/compare}

missing=()
for tool in taskset python3 cmake ninja protoc grpc_cpp_plugin; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ! pkg-config --exists grpc++ 2>/dev/null; then
  missing+=(libgrpc++-dev)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench-compare --matrix: missing ${missing[*]}; run: MOX_DEPS_BENCH=1 scripts/install-deps" >&2
  exit 1
fi
if ! command -v perf >/dev/null; then
  echo "bench-compare --matrix: no perf: system calls per call will be null" >&2
fi

targets=(loadgen loadgen-grpc bench_tessel_server bench_epoll_echo bench_grpc_server)
if [ "$do_build" = 1 ]; then
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOX_BENCH=ON \
    -DMOX_BENCH_GRPC=ON ${MOX_BENCH_CMAKE_ARGS:-} >&2
  # Only the kit's own targets: the comparison needs nothing else of the tree.
  cmake --build "$build" -j 4 --target "${targets[@]}" >&2
fi
bin_loadgen=$build/bench/loadgen/loadgen
bin_loadgen_grpc=$build/bench/loadgen-grpc/loadgen-grpc

# The idle cell needs a descriptor per connection in the server and in the generator.
if [[ " $cells " == *" idle "* ]]; then
  need=$((idle + 1024))
  if [ "$(ulimit -n)" -lt "$need" ]; then
    ulimit -n "$need" 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  fi
  have=$(ulimit -n)
  if [ "$have" -lt "$need" ]; then
    reduced=$((have - 1024))
    echo "bench-compare --matrix: cannot raise the open-file limit to $need (it is $have);" \
      "the idle cell uses $reduced connections instead of $idle" >&2
    idle=$reduced
  fi
fi

mkdir -p "$out"
results=$out/runs.jsonl
: >"$results"
work=$(mktemp -d)
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

start_server() {
  local name=$1
  local cmd
  case $name in
    ours) cmd=("$build/bench/servers/bench_tessel_server" --loops 1) ;;
    grpc) cmd=("$build/bench/servers/bench_grpc_server") ;;
    epoll) cmd=("$build/bench/servers/bench_epoll_echo") ;;
    *) echo "bench-compare --matrix: unknown server $name" >&2; exit 2 ;;
  esac
  taskset -c "$server_cpu" "${cmd[@]}" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 1 200); do
    grep -q '^listening ' "$work/server.out" && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "bench-compare --matrix: $name ended before listening:" >&2
      cat "$work/server.err" >&2
      exit 1
    fi
    sleep 0.05
  done
  server_addr=$(sed -n 's/^listening \([0-9.:]*\) pid [0-9]*$/\1/p' "$work/server.out" | head -1)
  if [ -z "$server_addr" ]; then
    echo "bench-compare --matrix: $name did not report its address" >&2
    exit 1
  fi
}

# One run of one cell on one server: one JSON line, with the cell and the run added.
run_one() {
  local name=$1 cell=$2 run=$3
  local gen=$bin_loadgen
  [ "$name" = grpc ] && gen=$bin_loadgen_grpc
  local args=(--addr "$server_addr" --server-pid "$server_pid" --label "$name"
    --payload "$payload" --warmup "$warmup" --duration "$duration")
  case $cell in
    idle) args=(--addr "$server_addr" --server-pid "$server_pid" --label "$name"
      --payload "$payload" --idle "$idle") ;;
    open:*:*)
      local c r
      IFS=: read -r _ c r <<<"$cell"
      args+=(--conns "$c" --rate "$r") ;;
    *x*) args+=(--conns "${cell%x*}" --inflight "${cell#*x}") ;;
    *) echo "bench-compare --matrix: bad cell $cell" >&2; exit 2 ;;
  esac
  local line
  if ! line=$(taskset -c "$loadgen_cpu" "$gen" "${args[@]}" 2>"$work/gen.err"); then
    echo "bench-compare --matrix: $name $cell run $run: generator failed:" >&2
    cat "$work/gen.err" >&2
    line='{"failed": true}'
  fi
  python3 -c 'import json,sys; d=json.loads(sys.argv[1]); d.update(cell=sys.argv[2], run=int(sys.argv[3]), label=sys.argv[4]); print(json.dumps(d))' \
    "$line" "$cell" "$run" "$name" >>"$results"
  python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print("  %-6s %-10s run %s: %s" % (sys.argv[2], sys.argv[3], sys.argv[4], "idle %s B/conn" % d.get("bytes_per_conn") if d.get("mode")=="idle" else "%s calls/s p99 %s us errors %s" % (d.get("calls_per_sec"), d.get("p99_us"), d.get("errors"))))' \
    "$line" "$name" "$cell" "$run" >&2
}

read -r -a server_list <<<"$servers"
echo "bench-compare --matrix: servers on CPU $server_cpu, generators on CPU $loadgen_cpu;" \
  "$runs runs per cell, ${warmup}s warm-up + ${duration}s window" >&2
for cell in $cells; do
  for run in $(seq 1 "$runs"); do
    # The servers take turns, and the one that goes first moves along with every run.
    n=${#server_list[@]}
    for i in $(seq 0 $((n - 1))); do
      name=${server_list[$(((i + run - 1) % n))]}
      start_server "$name"
      run_one "$name" "$cell" "$run"
      stop_server
    done
  done
done

python3 - "$results" "$server_cpu" "$loadgen_cpu" "$payload" "$duration" "$warmup" \
  >"$out/table.md" <<'PY'
import json, statistics, sys
path, scpu, lcpu, payload, duration, warmup = sys.argv[1:7]
runs = [json.loads(l) for l in open(path) if l.strip()]
cells, labels = [], []
for r in runs:
    if r["cell"] not in cells:
        cells.append(r["cell"])
    if r["label"] not in labels:
        labels.append(r["label"])
names = {"ours": "ours", "grpc": "gRPC", "epoll": "epoll"}

def values(cell, label, key):
    return [r[key] for r in runs
            if r["cell"] == cell and r["label"] == label and r.get(key) is not None]

def med(v):
    return statistics.median(v) if v else None

def fmt(x, digits=0):
    if x is None:
        return "–"
    if digits == 0:
        return f"{x:,.0f}"
    return f"{x:,.{digits}f}"

def spread(v, digits=0):
    if not v:
        return "–"
    return f"{fmt(med(v), digits)} ({fmt(min(v), digits)}–{fmt(max(v), digits)})"

def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "–"

def gen_load(c, l):
    g = [r["loadgen_cpu_s"] / r["duration_s"] for r in runs
         if r["cell"] == c and r["label"] == l and r.get("loadgen_cpu_s") is not None
         and r.get("duration_s")]
    return med(g)

def gen_bound(c, l):
    g = gen_load(c, l)
    return g is not None and g >= 0.9

def cell_name(c):
    if c == "idle":
        n = next((r["conns"] for r in runs if r["cell"] == c), "")
        return f"{n:,} idle conns: bytes/conn" if isinstance(n, int) else "idle"
    if c.startswith("open:"):
        _, conns, rate = c.split(":")
        return f"open loop {conns} conns @ {rate}/s"
    return c.replace("x", "×") + " calls/s"

heads = ["cell"] + [names.get(l, l) for l in labels]
has = lambda l: l in labels
if has("ours") and has("grpc"):
    heads.append("ours/gRPC")
if has("ours") and has("epoll"):
    heads.append("ours/epoll")
heads += [f"p99 µs {names.get(l, l)}" for l in labels]
heads.append("errors")
print("| " + " | ".join(heads) + " |")
print("|" + "|".join(["---"] + ["---:"] * (len(heads) - 1)) + "|")
for c in cells:
    key = "bytes_per_conn" if c == "idle" else "calls_per_sec"
    row = [cell_name(c)]
    meds = {}
    for l in labels:
        v = values(c, l, key)
        meds[l] = med(v)
        row.append(spread(v) + (" †" if c != "idle" and gen_bound(c, l) else ""))
    if has("ours") and has("grpc"):
        row.append(ratio(meds["ours"], meds["grpc"]))
    if has("ours") and has("epoll"):
        row.append(ratio(meds["ours"], meds["epoll"]))
    for l in labels:
        row.append("–" if c == "idle" else spread(values(c, l, "p99_us"), 0))
    errs = sum(r.get("errors", 0) or 0 for r in runs if r["cell"] == c)
    failed = sum(1 for r in runs if r["cell"] == c and r.get("failed"))
    row.append(str(errs) + (f" ({failed} failed runs)" if failed else ""))
    print("| " + " | ".join(row) + " |")
print()
print(f"Medians (min–max) of {max(r['run'] for r in runs)} runs per cell and server; "
      f"{payload}-byte payload; {warmup} s warm-up, {duration} s window; servers pinned to CPU "
      f"{scpu}, generators to CPU {lcpu}. † the generator used 90 % or more of its CPU: that "
      f"figure is the generator's limit, not the server's. For bytes/conn a ratio below 1 "
      f"means ours uses less; it counts the server's resident memory, not the kernel's socket "
      f"buffers.")
print()
print("Per-call costs (medians): server CPU µs/call · server syscalls/call · generator CPU s "
      "per window s")
print()
print("| cell | " + " | ".join(names.get(l, l) for l in labels) + " |")
print("|---|" + "|".join(["---:"] * len(labels)) + "|")
for c in cells:
    if c == "idle":
        continue
    row = [c.replace("x", "×")]
    for l in labels:
        cpu = med(values(c, l, "server_cpu_us_per_call"))
        sc = med(values(c, l, "syscalls_per_call"))
        row.append(f"{fmt(cpu, 1)} · {fmt(sc, 2)} · {fmt(gen_load(c, l), 2)}")
    print("| " + " | ".join(row) + " |")
PY
cat "$out/table.md"
echo "bench-compare --matrix: JSON lines in $results, table in $out/table.md" >&2
