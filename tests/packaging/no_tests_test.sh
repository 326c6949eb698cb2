#!/usr/bin/env bash
# -DMOX_TESTS=OFF from the outside: the tree configures with GoogleTest and Google Benchmark
# made unfindable (a find_package of either fails the configure), every shipped target is in
# the build graph with all it needs, and no test or benchmark target is. The build itself is the
# same sources as the suite's build; compiling it again here would double the CI's time.
#   no_tests_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
# shellcheck source=tests/packaging/lib.sh
. "$source_dir/tests/packaging/lib.sh"
work=$(mktemp -d /tmp/moxname-no-tests.XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMOX_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "the configure with MOX_TESTS=OFF failed"; }
ninja -C "$work/build" -n moxname moxname-call center-sim nacos-sim man_pages \
  >"$work/plan.log" 2>&1 || { cat "$work/plan.log" >&2; fail "a shipped target cannot be built"; }
targets=$(ninja -C "$work/build" -t targets all | sed 's/:.*//')
if grep -E '(_test|_bench|soak|loadgen|gtest|gmock)$' <<<"$targets" | grep -v '\.o$' | grep -q .; then
  fail "test targets with MOX_TESTS=OFF: $(grep -E '(_test|_bench|soak|loadgen)$' <<<"$targets")"
fi
[ ! -e "$work/build/CTestTestfile.cmake" ] || fail "CTest tests with MOX_TESTS=OFF"
echo "PASS"
