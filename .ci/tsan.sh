#!/usr/bin/env bash
# The threaded tests under ThreadSanitizer: a clang build in build-tsan, then ctest -L threads.
# Reports from inside the engine's library (and GLib's, which the sanitizer cannot see into) are
# suppressed by tests/tsan.supp; everything of ours is checked.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_WERROR=ON \
  -DTAVREL_BENCH=OFF -DTAVREL_SANITIZE=thread
cmake --build build-tsan
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" --timeout 600 -L threads
