#!/usr/bin/env bash
# Builds everything from scratch and runs every test, once plainly and once under ASan and UBSan, then a short
# run of every fuzz target from its committed seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
# The pinned npm packages of the client end-to-end tests (Chromium's driver, irc-framework, ws).
bash scripts/npm-deps.sh --force
jobs=$(nproc)
# The end-to-end tests mostly wait on sockets and timers: twice as many tests as cores keep the cores busy.
test_jobs=$((jobs * 2))
for preset in default sanitize; do
  echo "=== $preset build"
  rm -rf "build-test-$preset"
  cmake --preset "$preset" -B "build-test-$preset" >/dev/null
  cmake --build "build-test-$preset" -j "$jobs"
  echo "=== $preset tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "build-test-$preset" --output-on-failure -j "$test_jobs" --timeout 300
done
echo "=== fuzz smoke"
bash scripts/fuzz.sh smoke
