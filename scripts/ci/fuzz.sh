#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, no recovery) and runs each on its seed corpus
# and its regression fixtures for a bounded time. Fails on any crash, leak,
# sanitizer report, timeout or out-of-memory.
#
#   FUZZ_SECONDS   time per target (default 60)
#   FUZZ_JOBS      targets run at once (default: the number of cores, at most 4)
#   FUZZ_BUILD_DIR build folder (default build-fuzz)
#
# New inputs that the fuzzers find go to a temporary folder and are dropped:
# the committed corpus only changes by hand. Any input that breaks something
# is kept as <build>/fuzz/artifacts/<target>-*; add it to fuzz/regressions/<target>.
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${FUZZ_BUILD_DIR:-build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-$(nproc)}"
if [ "$jobs" -gt 4 ]; then jobs=4; fi
targets=(png tiff jpeg pnm filter callback)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKEL_BUILD_FUZZERS=ON -DKEL_BUILD_TESTS=OFF -DKEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]/#/fuzz_}"

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
mkdir -p "$build/fuzz/artifacts"

# Runs one target; its log and exit status go to $logs.
run() {
  local target="$1" work="$logs/$1.corpus"
  mkdir -p "$work"
  local options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=1536 -malloc_limit_mb=1024
                 -print_final_stats=1 -artifact_prefix="$build/fuzz/artifacts/$target-")
  if [ -f "fuzz/$target.dict" ]; then options+=(-dict="fuzz/$target.dict"); fi
  local folders=("fuzz/corpus/$target")
  if [ -d "fuzz/regressions/$target" ]; then folders+=("fuzz/regressions/$target"); fi
  local status=0
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/fuzz_$target" "${options[@]}" "$work" "${folders[@]}" >"$logs/$target.log" 2>&1 || status=$?
  echo "$status" >"$logs/$target.status"
}

running=0
for target in "${targets[@]}"; do
  run "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-10s %12s %8s %8s  %s\n' target executions cov ft result
for target in "${targets[@]}"; do
  log="$logs/$target.log"
  status="$(cat "$logs/$target.status")"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  coverage="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)"
  cov="$(echo "$coverage" | awk '{print $2}')"
  ft="$(echo "$coverage" | awk '{print $4}')"
  result=ok
  if [ "$status" != 0 ]; then result="FAILED (exit $status)"; failed=1; fi
  printf '%-10s %12s %8s %8s  %s\n' "$target" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$result"
  if [ "$status" != 0 ]; then
    grep -E 'ERROR|SUMMARY|runtime error|#[0-9]+ 0x|Test unit written' "$log" | head -40 || true
  fi
done
exit "$failed"
