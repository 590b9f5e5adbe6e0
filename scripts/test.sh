#!/usr/bin/env bash
# Builds everything from scratch and runs every test, once plainly and once under ASan and UBSan, then a short
# run of every fuzz target from its committed seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
# The pinned npm packages of the client end-to-end tests (Chromium's driver, irc-framework, ws).
bash scripts/npm-deps.sh --force
jobs=$(nproc)
export jobs
# The end-to-end tests mostly wait on sockets and timers: twice as many tests as cores keep the cores busy.
test_jobs=$((jobs * 2))
logs=build-test-logs
rm -rf "$logs"
mkdir -p "$logs"

build() {
  rm -rf "build-test-$1"
  cmake --preset "$1" -B "build-test-$1" >/dev/null
  cmake --build "build-test-$1" -j "$jobs"
}
export -f build

run_tests() {
  echo "=== $1 tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "build-test-$1" --output-on-failure -j "$test_jobs" --timeout 300
}

# A tree's tests leave the cores idle much of the time, so the next tree builds meanwhile at the lowest priority: it
# takes only what the tests leave. It runs in a process group of its own, stopped when this script ends first; not in
# a session of its own, where the kernel's automatic grouping by session would weigh it as the tests' equal.
builder=""
trap '[ -z "$builder" ] || kill -- "-$builder" 2>/dev/null || true' EXIT

# start_build NAME COMMAND: runs the shell command COMMAND so, logging to $logs/NAME.log.
start_build() {
  set -m
  nice -n 19 bash -c "$2" >"$logs/$1.log" 2>&1 &
  builder=$!
  set +m
}

# finish_build NAME: waits for the build in the background and shows its output; fails as it did.
finish_build() {
  echo "=== $1 build (during the tests above)"
  local status=0
  wait "$builder" || status=$?
  builder=""
  cat "$logs/$1.log"
  return $status
}

echo "=== default build"
build default
start_build sanitize "build sanitize"
run_tests default
finish_build sanitize
start_build fuzz "bash scripts/fuzz.sh build"
run_tests sanitize
finish_build fuzz
echo "=== fuzz smoke"
bash scripts/fuzz.sh smoke
