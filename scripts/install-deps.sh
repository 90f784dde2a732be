#!/usr/bin/env bash
# Installs the Debian packages the project needs that are not yet installed. Non-interactive; does
# nothing when everything is present. Extra package names on the command line are installed too.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libjavascriptcoregtk-4.1-dev libglib2.0-dev libsqlite3-dev sqlite3
  libsoup-3.0-dev glib-networking libsodium-dev python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nodejs libjs-lodash libjs-vue libjs-three libjs-d3 node-typescript libjs-pdf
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
