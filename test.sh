#!/usr/bin/env bash
# Builds everything (as build.sh does) and runs every test: unit, module behaviour through
# gaugebench, cross-checks, fuzz regressions and the browser test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh --test
./build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"
