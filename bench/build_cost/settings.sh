#!/usr/bin/env bash
# The CPU cost of the CI build's settings against the settings the CI build
# had before they were tuned, for the same code and the same targets:
#
#   bench/build_cost/settings.sh [target ...]      (default: base_test core_test core_git_test)
#   bench/build_cost/settings.sh --all             (everything CI builds, and the whole suite)
#
# Each configuration gets a clean build folder of its own under
# ${KORVANEL_BENCH_DIR:-/tmp/korvanel-build-bench}, compiles uncached
# (CCACHE_DISABLE=1) and then runs the built test programs; both run side
# by side on the cores this script may use (taskset it), so both see the same
# machine (with --all the two suites then run one after the other, as
# scripts/test runs them, since they share X displays and fixed ports). It prints user + system CPU from /usr/bin/time for the build and
# the tests of each, their ratio and the load before and after. The folders
# are removed at the end unless KORVANEL_BENCH_KEEP=1.
#
# "before": Debug with full debug information, ASan + UBSan at -O1 for
# everything, static area libraries, one file at a time, the default linker.
# "today": the ci preset itself, as CMakePresets.json has it.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
root="${KORVANEL_BENCH_DIR:-/tmp/korvanel-build-bench}"
jobs=$(nproc)
test_jobs=$jobs
if [ "${1:-}" = --all ]; then
  targets=(all)
  tests=.
  test_jobs=$(( jobs / 2 ))
  [ "$test_jobs" -ge 2 ] || test_jobs=2
else
  targets=("$@")
  [ ${#targets[@]} -gt 0 ] || targets=(base_test core_test core_git_test)
  tests="^($(IFS='|'; echo "${targets[*]}"))\$"
fi
export CCACHE_DISABLE=1

before=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANEL_CLOUD_TEST_ENDPOINTS=ON
  "-DCMAKE_CXX_FLAGS=-O1 -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  "-DCMAKE_C_FLAGS=-O1 -fsanitize=address,undefined -fno-omit-frame-pointer"
  -DKORVANEL_SHARED_AREAS=OFF -DKORVANEL_UNITY_AREAS= -DKORVANEL_TEST_UNITY_BUILD=OFF
  -DKORVANEL_TEST_COMPILE_OPTIONS= "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined")
today=(--preset ci)

# build <name> <cmake options...>: configure and build; the figure goes to
# $root/<name>.build as "user system".
build() {
  local name=$1 dir="$root/$1"
  shift
  rm -rf "$dir"
  cmake -S "$src" -B "$dir" "$@" >"$dir.configure.log"
  /usr/bin/time -o "$dir.build" -f "%U %S" ninja -C "$dir" -j "$jobs" "${targets[@]}" >"$dir.build.log" 2>&1
}

# run_tests <name>: the built tests; the figure goes to $root/<name>.test.
# A failed test is reported, and its CPU time still counts.
run_tests() {
  local dir="$root/$1"
  CI=true ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    /usr/bin/time -o "$dir.test" -f "%U %S" ctest --test-dir "$dir" -j "$test_jobs" -R "$tests" >"$dir.test.log" 2>&1 ||
    echo "$1: some tests failed (see $dir.test.log)"
}

mkdir -p "$root"
load_before=$(cut -d' ' -f1 /proc/loadavg)
build before "${before[@]}" &
first=$!
build today "${today[@]}" &
second=$!
status=0
wait $first || status=$?
wait $second || status=$?
[ $status -eq 0 ] || { echo "a build failed (logs in $root)"; exit $status; }
if [ "${targets[*]}" = all ]; then
  run_tests before
  run_tests today
else
  run_tests before &
  first=$!
  run_tests today &
  wait $first
  wait
fi
load_after=$(cut -d' ' -f1 /proc/loadavg)

cpu() { awk '{ printf "%.1f", $1 + $2 }' "$1"; }
b_build=$(cpu "$root/before.build"); b_test=$(cpu "$root/before.test")
t_build=$(cpu "$root/today.build"); t_test=$(cpu "$root/today.test")
echo "targets: ${targets[*]} on $jobs cores, load $load_before -> $load_after"
printf '%-10s %12s %12s %12s\n' "" "build CPU s" "test CPU s" "total"
awk -v bb="$b_build" -v bt="$b_test" -v tb="$t_build" -v tt="$t_test" 'BEGIN {
  printf "%-10s %12.1f %12.1f %12.1f\n", "before", bb, bt, bb + bt
  printf "%-10s %12.1f %12.1f %12.1f\n", "today", tb, tt, tb + tt
  printf "today / before: build %.3f, build + test %.3f\n", tb / bb, (tb + tt) / (bb + bt)
}'
[ "${KORVANEL_BENCH_KEEP:-0}" = 1 ] || rm -rf "$root/before" "$root/today"
