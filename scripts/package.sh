#!/usr/bin/env bash
# Builds the Debian package: dist/gaugekit_<version>_<arch>.deb with gaugebench, the built
# modules, the GaugeKit CMake package, the guide, the man page and bash completion
# (cmake/Install.cmake says what goes where).
#
#   scripts/package.sh [BUILD_DIR]      (default: build)
#   sudo apt install ./dist/gaugekit_1.0.0_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ -f $build/CMakeCache.txt ]] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j2 --target gaugebench modules
(cd "$build" && cpack -G DEB)
ls -l dist/*.deb
