#!/usr/bin/env bash
# Installs the Debian packages the project needs that are not yet installed: what the build and every
# test need. Non-interactive; does nothing when everything is present. Extra package names on the
# command line are installed too: the other jobs name theirs (scripts/bench.sh, .ci/run, .ci/tsan.sh,
# .ci/fuzz.sh, scripts/long_functions.sh).
set -euo pipefail

packages=(
  # The build: compilers and tools, the libraries, the test and benchmark frameworks.
  cmake ninja-build g++ pkg-config
  libjavascriptcoregtk-4.1-dev libglib2.0-dev libsqlite3-dev sqlite3
  libsoup-3.0-dev glib-networking libsodium-dev nettle-dev libidn2-dev libzstd-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # The tests: python3's static web server (tests/net, download_kill_test), node and the Debian
  # packages whose JavaScript files the web globals are checked against (tests/web), and curl, the
  # baseline of download_bench, which ctest runs in its quick mode.
  python3 nodejs libjs-lodash libjs-vue libjs-three libjs-d3 node-typescript libjs-pdf curl
  # The tests only: minisign, for signatures that interoperate with the real tool, and nginx, a real
  # static host for a published release folder (tests/net/release_hosting_test runs its own, as any user).
  minisign nginx-light
  # The tests and benches only: zstd, the reference for the compressed files a release publishes, and
  # bsdiff (with bspatch), the reference for the patches between releases, which ctest's
  # delta_bench_quick runs.
  zstd bsdiff
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
