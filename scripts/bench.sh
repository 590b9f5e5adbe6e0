#!/usr/bin/env bash
# Builds the optimised benchmarks and runs them, the module's and the loop's; extra arguments go to Google Benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"
build-bench/bench/websocket_bench "$@"
exec build-bench/bench/loop_bench "$@"
