#!/usr/bin/env bash
# Builds both gauge modules and gaugebench, then renders a preview PNG of every gauge.
#   outputs: build/gau/*.gau   build/bin/gaugebench   build/preview/*.png
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh "$@"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
scripts/preview.sh build
