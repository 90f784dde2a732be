#!/usr/bin/env bash
# Builds in Release and runs the benchmarks in bench/, then prints one table: each figure of this
# project against its baseline, the ratio and the goal. Every ratio is taken inside this run, both
# sides measured in turn by the same program. What each benchmark printed on its own goes to
# <build-dir>/bench/details.txt, the table to <build-dir>/bench/table.md, a plot of the cold start
# against the bundle size (shell, bare engine, node) to <build-dir>/bench/start_times.svg and one of the
# bytes of a patch between real releases against bsdiff and whole files to <build-dir>/bench/delta_sizes.svg.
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

# strace counts what a start makes durable, gnuplot draws the plots and bsdiff (with bspatch) is the
# reference of delta_bench's patches: only this command needs them.
# node and curl, the baselines, come with the test install (scripts/install-deps.sh), and so do the
# packages whose files are the real bundles, which the web globals' tests run too; they are named here
# as well, as this table is what the benchmarks run. Each entry: the name in the table, the package,
# the end of the file's path in the package.
real_bundles=(
  "vue libjs-vue /vue.min.js"
  "lodash libjs-lodash /lodash.min.js"
  "d3 libjs-d3 /d3.min.js"
  "pdf libjs-pdf /build/pdf.js"
  "three libjs-three /build/three.min.js"
  "pdf-worker libjs-pdf /build/pdf.worker.js"
  "typescript node-typescript /lib/typescript.js"
)
packages=()
for entry in "${real_bundles[@]}"; do
  read -r _ package _ <<<"$entry"
  packages+=("$package")
done
bash scripts/install-deps.sh strace gnuplot-nox bsdiff "${packages[@]}"
TAVREL_BENCH_BUNDLES=
for entry in "${real_bundles[@]}"; do
  read -r name package suffix <<<"$entry"
  file=$(dpkg -L "$package" | awk -v suffix="$suffix" 'substr($0, length($0) - length(suffix) + 1) == suffix' | head -n 1)
  if [ -z "$file" ] || [ ! -f "$file" ]; then
    echo "bench.sh: $package ships no file ending in $suffix" >&2
    exit 1
  fi
  TAVREL_BENCH_BUNDLES+="${TAVREL_BENCH_BUNDLES:+:}$name=$file"
done
export TAVREL_BENCH_BUNDLES

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREL_WERROR=ON >/dev/null
cmake --build "$build" --target Tavrel bare_engine start_bench store_bench call_bench shell_call_bench process_bench \
  download_bench compress_bench release_bench delta_bench status_bench

table=$(mktemp)
trap 'rm -f "$table"' EXIT
out="$build/bench"
details="$out/details.txt"
: >"$details"
for benchmark in store_bench call_bench shell_call_bench start_bench process_bench download_bench compress_bench \
  release_bench delta_bench status_bench; do
  echo "running $benchmark ..." >&2
  extra=()
  if [ "$benchmark" = process_bench ]; then extra=(--plot="$out/start_times.dat"); fi
  if [ "$benchmark" = delta_bench ]; then extra=(--plot="$out/delta_sizes.dat"); fi
  {
    echo "=== $benchmark"
    "$out/$benchmark" "${quick[@]}" "${extra[@]}" --table="$table"
    echo
  } >>"$details"
done

{
  if [ ${#quick[@]} -gt 0 ]; then echo "Quick run: a few iterations each, the figures mean nothing."; fi
  echo "| figure | this project | baseline | ratio | goal | |"
  echo "|---|---|---|---|---|---|"
  awk -F'\t' '{ printf "| %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6 }' "$table"
} >"$out/table.md"
gnuplot -e "data='$out/start_times.dat'; output='$out/start_times.svg'" scripts/start_times.gnuplot
# delta_bench writes no pair when the npm registry cannot be reached: then there is nothing to draw.
if [ -s "$out/delta_sizes.dat" ] && grep -qv '^#' "$out/delta_sizes.dat"; then
  gnuplot -e "data='$out/delta_sizes.dat'; output='$out/delta_sizes.svg'" scripts/delta_sizes.gnuplot
fi
echo
cat "$out/table.md"
echo
echo "The table: $out/table.md; the plots: $out/start_times.svg and $out/delta_sizes.svg; each benchmark's own output: $details"
