#!/usr/bin/env bash
# Makes sure the Debian packages that the build (and, with --test, the tests) need are
# present. As root it installs what is missing; otherwise it names what is missing and fails.
set -euo pipefail

build_pkgs=(
    cmake make g++ pkg-config
    g++-mingw-w64-i686 binutils-mingw-w64-i686      # the modules
    libunicorn-dev libcairo2-dev fonts-dejavu-core   # gaugebench: emulator, drawing
    libcapstone-dev                                  # gaugebench: instruction boundaries of module code
    libfreetype-dev                                  # gaugebench dial: the fonts of numbers and labels
    libdeflate-dev                                   # gaugebench: the served PNGs
    libcli11-dev libtomlplusplus-dev libmicrohttpd-dev nlohmann-json3-dev libgif-dev
    libcpp-httplib-dev                               # HTTP client of the serve tests
    llvm-14-dev                                      # gaugebench: module symbols (LLVM 14's DWARF reader, linked statically)
    libgtest-dev
    liblief-dev                                      # independent PE reader for the cross-check
    clang lld libz-mingw-w64-dev                     # the corpus of modules built the ordinary way (tests/corpus)
)
test_pkgs=(
    chromium                                         # the browser test (Playwright drives chromium)
    clang libclang-rt-14-dev                         # fuzz target (sanitizer runtime)
    python3                                          # parses validate's JUnit XML in its test
    lcov                                             # genhtml and lcov read the coverage tracefiles in their tests
    gdb-multiarch                                    # drives `gaugebench debug` in the gdb tests
    lintian                                          # checks the Debian package in its test
)

want=("${build_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then
    want+=("${test_pkgs[@]}")
    # Node with npm runs the browser test. A machine that already has them (from any source)
    # keeps its own; otherwise Debian's are installed.
    command -v npm >/dev/null 2>&1 || want+=(nodejs npm)
fi

missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
    echo "missing Debian packages (run as root to install them): ${missing[*]}" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
