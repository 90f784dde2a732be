#!/usr/bin/env bash
# Installs what is missing, builds, and starts the shell on its built-in bundle in the foreground
# until Ctrl-C. Arguments are passed to Tavrel (a URL to open, or --help).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TAVREL_BUILD_DIR:-build}

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target Tavrel tavrel-device
exec "$build/Tavrel.app/Tavrel" "$@"
