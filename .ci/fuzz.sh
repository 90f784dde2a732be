#!/usr/bin/env bash
# Fuzzing: builds the libFuzzer targets of tests/fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (the code under test instrumented too), then runs each target on its seed
# corpus and fuzzes it for a bounded time. Any crash, leak, hang or broken invariant fails the run; the
# input that caused it is kept in build-fuzz/fuzz-artifacts/.
# Usage: .ci/fuzz.sh   (TAVREL_FUZZ_SECONDS: seconds per target, default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-fuzz
seconds=${TAVREL_FUZZ_SECONDS:-20}

bash scripts/install-deps.sh clang libclang-rt-14-dev
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_WERROR=ON -DTAVREL_BENCH=OFF -DTAVREL_FUZZ=ON \
  -DTAVREL_SANITIZE=address,undefined \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link

targets=()
for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
cmake --build "$build" --target "${targets[@]}"

# The stores the targets write live in memory when the machine has a tmpfs: fsync is the bottleneck.
scratch=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=/dev/shm; fi
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"

failed=0
for target in "${targets[@]}"; do
  work=$build/fuzz-corpus/$target
  rm -rf "$work"
  mkdir -p "$work"
  log=$build/fuzz-$target.log
  echo "== $target: ${seconds}s on corpus tests/fuzz/corpus/$target"
  if TMPDIR=$scratch ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
      "$work" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "   ok: ${runs:-?} inputs tried, $(ls "$work" | wc -l) new inputs kept"
  else
    failed=1
    echo "   FAILED; the last lines of $log:"
    tail -n 40 "$log"
  fi
done
exit "$failed"
