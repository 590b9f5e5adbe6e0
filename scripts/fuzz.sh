#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, ASan, UBSan) and runs each for a bounded time.
#   scripts/fuzz.sh smoke                 the module targets and the PROXY header parser side by side for 40
#                                         seconds, then the configuration parser in one process per core for 90
#                                         seconds, as the tests do
#   scripts/fuzz.sh run SECONDS [TARGET]  every target (or one) for SECONDS; FUZZ_PROCS=N runs N processes each
#   scripts/fuzz.sh build                 the targets only, built and not run
# Each run starts from the committed seeds in fuzz/corpus/<target>, copied into build-fuzz/corpus-work so the
# committed files stay as they are; a crash leaves its input in build-fuzz/artifacts/<target>/ and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 smoke | run SECONDS [TARGET] | build" >&2
  exit 2
}

# The smoke run is part of the tests, so it stays around two minutes for all targets together: the small targets
# share the first 40 seconds side by side. The configuration parser gets the larger share: an overflow of a size two
# suffix letters deep took four processes a minute to find.
SMOKE_MODULE_SECONDS=40
SMOKE_CONFIG_SECONDS=90
mode=${1:-smoke}
only=""
seconds=0
case "$mode" in
  smoke | build) ;;
  run)
    [ $# -ge 2 ] || usage
    seconds=$2
    only=${3:-}
    ;;
  *) usage ;;
esac

bash scripts/setup.sh --test
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
cmake --preset fuzz >/dev/null
cmake --build build-fuzz --target fuzz_all -j "$jobs"
[ "$mode" != build ] || exit 0

targets=(fuzz_inbound fuzz_outbound fuzz_forwarded fuzz_config_module)
[ -x build-fuzz/fuzz/fuzz_config_parser ] && targets+=(fuzz_config_parser)
[ -x build-fuzz/fuzz/fuzz_proxy ] && targets+=(fuzz_proxy)
if [ -n "$only" ]; then
  [ -x "build-fuzz/fuzz/$only" ] || { echo "no fuzz target $only" >&2; exit 2; }
  targets=("$only")
fi

# Inputs long enough for each target's limits: the inbound stream past the 4095-byte reassembly limit,
# outbound chunks past the 16384-byte frame buffer.
max_len() {
  case "$1" in
    fuzz_inbound) echo 9000 ;;
    fuzz_outbound) echo 20000 ;;
    *) echo 4096 ;;
  esac
}

# One target for SECONDS in PROCS processes on one shared work corpus, each picking up what the others find; the
# executions of all of them are added up.
run_target() {
  local t=$1 seconds=$2 procs=$3
  local work="build-fuzz/corpus-work/$t" artifacts="build-fuzz/artifacts/$t/"
  mkdir -p "$work" "$artifacts"
  local seed
  for seed in fuzz/corpus/"$t"/*; do
    [ -e "$work/${seed##*/}" ] || cp "$seed" "$work/"
  done
  echo "=== $t for ${seconds}s in $procs process(es)"
  local pids=() i
  for i in $(seq 1 "$procs"); do
    build-fuzz/fuzz/"$t" "$work" -dict="fuzz/$t.dict" -max_len="$(max_len "$t")" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts" \
      >"build-fuzz/$t.$i.log" 2>&1 &
    pids+=($!)
  done
  local failed=0
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      failed=1
      tail -n 60 "build-fuzz/$t.$((i + 1)).log"
    fi
  done
  local total
  total=$(cat build-fuzz/"$t".*.log | sed -n 's/^stat::number_of_executed_units: //p' | awk '{s += $1} END {print s + 0}')
  echo "$t: $total executions"
  if [ $failed -ne 0 ]; then
    echo "=== $t FAILED; inputs in $artifacts"
    return 1
  fi
}

status=0
if [ "$mode" = run ]; then
  for t in "${targets[@]}"; do
    rm -f build-fuzz/"$t".*.log
    run_target "$t" "$seconds" "${FUZZ_PROCS:-1}" || status=1
  done
  exit $status
fi

pids=()
for t in "${targets[@]}"; do
  [ "$t" = fuzz_config_parser ] && continue
  rm -f build-fuzz/"$t".*.log
  run_target "$t" "$SMOKE_MODULE_SECONDS" 1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
if [ -x build-fuzz/fuzz/fuzz_config_parser ]; then
  rm -f build-fuzz/fuzz_config_parser.*.log
  run_target fuzz_config_parser "$SMOKE_CONFIG_SECONDS" "$jobs" || status=1
fi
exit $status
