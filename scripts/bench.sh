#!/usr/bin/env bash
# Builds the optimised benchmarks and runs them; extra arguments go to Google Benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"
exec build-bench/bench/websocket_bench "$@"
