#!/usr/bin/env bash
# Builds the Debian package: dist/gaugekit_<version>_<arch>.deb with gaugebench, the built
# modules, the GaugeKit CMake package, every doc of docs/, the man page, bash completion, and
# the copyright file and changelog Debian keeps beside a package's docs (cmake/Install.cmake
# says what goes where; cmake/debian/ holds the copyright, the changelog and lintian's
# overrides). `ctest -R kit_package` runs lintian on the package.
#
#   scripts/package.sh [BUILD_DIR]      (default: build, the folder ./build.sh fills)
#   sudo apt install ./dist/gaugekit_1.0.0_amd64.deb
#
# It packs the build that is there: after ./build.sh nothing is compiled again, and the
# package is written in seconds. Only a folder with no build in it is configured and built
# (gaugebench and the modules alone, not the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [[ ! -f $build/CMakeCache.txt ]]; then
    launcher=()
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
fi
# Up to date after ./build.sh: make only checks the targets the package holds.
cmake --build "$build" -j"$(nproc)" --target gaugebench modules
(cd "$build" && cpack -G DEB)
ls -l dist/*.deb
