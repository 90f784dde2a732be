#!/bin/sh
# Lists the product code's functions of 60 lines or more, longest first, as "LINES FILE:LINE NAME":
# clang-tidy's readability-function-size over compile_commands.json (clang-tidy is installed through
# install-deps.sh when it is missing). From the source root, after a configure:
#   scripts/long_functions.sh [build folder, default build]
set -eu
build=${1:-build}
bash "$(dirname "$0")/install-deps.sh" clang-tidy
run-clang-tidy -p "$build" -quiet -j 4 -checks='-*,readability-function-size' \
  -config='{CheckOptions: [{key: readability-function-size.LineThreshold, value: 59}]}' \
  -header-filter='/(platform|bundle_update|shell|tools)/.*\.h$' \
  "^$(pwd)/(platform|bundle_update|shell|tools)/" 2>/dev/null |
  sed 's/\x1b\[[0-9;]*m//g' |
  awk -v root="$(pwd)/" '
    / warning: function .* exceeds recommended size/ {
      place = $1; sub(/:[0-9]+:$/, "", place); sub(root, "", place)
      name = $0; sub(/.*warning: function /, "", name); sub(/ exceeds.*/, "", name)
    }
    / note: [0-9]+ lines including/ && place != "" {
      lines = $0; sub(/.* note: /, "", lines); sub(/ lines.*/, "", lines)
      print lines, place, name; place = ""
    }' |
  sort -u | sort -rn
