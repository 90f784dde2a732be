#!/usr/bin/env bash
# Builds in Release and runs the benchmarks in bench/, then prints one table: each figure of this
# project against its baseline, the ratio and the goal. Every ratio is taken inside this run, both
# sides measured in turn by the same program. What each benchmark printed on its own goes to
# <build-dir>/bench/details.txt.
# Usage: scripts/bench.sh [--quick] [build-dir]   (default build-bench; --quick: a few iterations
# each, to show that everything still builds and runs; its figures mean nothing)
set -euo pipefail
cd "$(dirname "$0")/.."
quick=()
build=build-bench
for argument in "$@"; do
  case "$argument" in
    --quick) quick=(--quick) ;;
    -*) echo "usage: $0 [--quick] [build-dir]" >&2; exit 64 ;;
    *) build=$argument ;;
  esac
done

# strace counts what a start makes durable; only this command needs it.
bash scripts/install-deps.sh strace
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREL_WERROR=ON >/dev/null
cmake --build "$build" --target Tavrel bare_engine start_bench store_bench call_bench process_bench

table=$(mktemp)
trap 'rm -f "$table"' EXIT
details="$build/bench/details.txt"
: >"$details"
for benchmark in store_bench call_bench start_bench process_bench; do
  echo "running $benchmark ..." >&2
  {
    echo "=== $benchmark"
    "$build/bench/$benchmark" "${quick[@]}" --table="$table"
    echo
  } >>"$details"
done

echo
if [ ${#quick[@]} -gt 0 ]; then echo "Quick run: a few iterations each, the figures mean nothing."; fi
echo "| figure | this project | baseline | ratio | goal | |"
echo "|---|---|---|---|---|---|"
awk -F'\t' '{ printf "| %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6 }' "$table"
echo
echo "Each benchmark's own output: $details"
