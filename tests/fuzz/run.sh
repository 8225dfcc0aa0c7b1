#!/bin/sh
# Builds the loader fuzzer (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in its own build directory and runs it, seeded with the two built modules and with every
# regression input. The seeds are compact copies of the modules (compact_seed: code,
# records, exports, relocations and version resource unchanged, bitmaps cut to 8 x 4
# pixels), so that mutations land in the structure rather than in 300 KiB of pixels.
#
#   tests/fuzz/run.sh [RUNS] [more libFuzzer options]     RUNS defaults to 1000000
#   tests/fuzz/run.sh 333334 -jobs=3 -workers=3           three workers, one shared corpus;
#                                                         RUNS counts per worker, logs in fuzz-N.log
#
# FUZZ_BUILD_DIR (default: build-fuzz) holds the build, the growing corpus (corpus/) and
# any input the fuzzer crashed on (crashes/). Copy a crash input into tests/fuzz/regressions/
# so that `ctest` replays it from then on.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
runs=${1:-1000000}
[ $# -gt 0 ] && shift

# Debian's clang 14 (package clang or clang-14, with libclang-rt-14-dev).
cc=$(command -v clang-14 || command -v clang)
cxx=$(command -v clang++-14 || command -v clang++)
cmake -S "$root" -B "$build" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
    -DGAUGEBENCH_FUZZ=ON >/dev/null
cmake --build "$build" --target loader_fuzzer compact_seed -j2

mkdir -p "$build/corpus" "$build/crashes"
for m in lorvic QVX_ZK8.nozzle.1; do
    "$build/bin/compact_seed" "$build/gau/$m.gau" "$build/corpus/$m.seed.gau" >/dev/null
done

# A small quarantine lets freed memory be reused: several times faster, same checks.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=8}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$build/bin/loader_fuzzer" -runs="$runs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/crashes/" "$@" \
    "$build/corpus" "$here/regressions"
