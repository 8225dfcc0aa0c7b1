#!/bin/sh
# Builds a fuzzer (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in its own
# build directory and runs it, seeded with compact copies of the built modules and with every
# regression input.
#
#   loader  a module file through the PE reader (imports, delay imports and TLS directory
#           among it) and the record walker (no module code runs); also seeded with an
#           ordinary DLL that imports, delay-loads and keeps thread-local data, and modules
#           that import from DLLs beside them
#   panel   a module file through the path a user runs: load, open every gauge, updates with
#           hostile variable values, render, hit-test and click every mouse rectangle, close;
#           also seeded with the fixture DLLs and the loader's regression inputs
#   gdb     a debugger client's bytes through the gdb stub's framing and protocol, seeded
#           with its regression inputs (a whole session among them)
#   symbols a module's debug file through the bench's own checks of its section table and
#           DWARF headers, LLVM's object and DWARF readers and the look-ups, seeded with the
#           built modules' and a fixture's real debug files; the fuzz build does not check
#           the seal (module hash and checksum), so mutations reach the readers (libLLVM
#           itself is not instrumented: the fuzzer steers by gaugebench's own code and finds
#           crashes in LLVM by mutation alone)
#   request the first bytes of a connection through the live server's request-head judge,
#           seeded with its regression inputs
#   dial    a dial description through gaugebench dial's parser, its calibration points and
#           (dials up to 96 pixels) its drawing, seeded with its regression inputs
#   format  a format and a caller's stack through the C runtime's printf formatter, strtod,
#           strtol and atoi (host/runtime), seeded with its regression inputs
#   platform calls of the system's and the runtime's declared functions (host/platform) with
#           hostile arguments from module code, seeded with its regression inputs
#   heap    a script of allocations, frees, reallocs and accesses of random sizes through the
#           checked heap (host/heapcheck) against a model of it, seeded with its regression inputs
#   recording a recording file through replay's bounded reader (host/record), with its
#           checksum and without, seeded with its regression inputs (small real recordings)
#   decode  bytes as a code section through the host's instruction-length table against the
#           disassembler (host/cpu/decode.cpp): the same starts, kinds and untranslatable
#           answer; seeded with its regression inputs
#   wire    the bytes a validate child sends its supervisor (checks, files, the module's output
#           lines), through the supervisor's reading of them, seeded with its regression inputs
#
#   tests/fuzz/run.sh [loader|panel|symbols|request|gdb|dial|format|platform|heap|recording|decode|wire] [RUNS] [more libFuzzer options]   RUNS defaults to 1000000
#   tests/fuzz/run.sh panel 50000 -jobs=20 -workers=2    20 runs of 50 000 on two workers, one
#                                                        shared corpus; logs in fuzz-N.log
#
# The seeds are compact copies of the modules (compact_seed: code, records, exports,
# relocations and version resource unchanged, bitmaps cut to 8 x 4 pixels), so that
# mutations land in the structure rather than in 300 KiB of pixels.
# FUZZ_BUILD_DIR (default: build-fuzz) holds the build, the growing corpus (corpus/ for the
# loader, corpus-panel/ for the panel, corpus-gdb/ for the stub) and any input the fuzzer
# failed on (crashes/, crashes-panel/, crashes-gdb/). Copy such an input into
# tests/fuzz/regressions/ (regressions-panel/ for the panel, regressions-gdb/ for the stub) so
# that `ctest` replays it from then on.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
target=loader
case "${1:-}" in
loader | panel | symbols | request | gdb | dial | format | platform | heap | recording | decode | wire) target=$1; shift ;;
esac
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
case $target in dial|gdb|format|heap|recording|decode|wire)
    # The description parser, the packet parser, the runtime's formatter, the checked heap,
    # the recording reader, the instruction-length table and validate's wire need neither
    # the modules nor their seeds.
    cmake --build "$build" --target "${target}_fuzzer" -j2
    corpus=$build/corpus-$target crashes=$build/crashes-$target
    mkdir -p "$corpus" "$crashes"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    case $target in gdb | wire) max_len=16384 ;; recording) max_len=65536 ;; *) max_len=4096 ;; esac
    exec "$build/bin/${target}_fuzzer" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -max_len=$max_len \
        -print_final_stats=1 -artifact_prefix="$crashes/" "$@" "$corpus" "$here/regressions-$target"
esac
cmake --build "$build" --target "${target}_fuzzer" compact_seed -j2

if [ "$target" = symbols ]; then
    corpus=$build/corpus-symbols crashes=$build/crashes-symbols
    seeds=""
    regressions=$here/regressions-symbols
    mkdir -p "$corpus"
    cp "$build"/gau/*.debug "$build"/gau/fixtures/good.dll.debug "$corpus/"
elif [ "$target" = loader ]; then
    corpus=$build/corpus crashes=$build/crashes
    # imports.dll: an ordinary DLL, for the import, delay-import and TLS readers; modules
    # importing by name and by ordinal from a DLL beside them, from one of two DLLs that
    # import each other, and from the platform's.
    seeds="$build/gau/lorvic.gau $build/gau/QVX_ZK8.nozzle.1.gau $build/gau/fixtures/imports.dll
           $build/gau/fixtures/uses_beside.dll $build/gau/fixtures/circle_a.dll $build/gau/fixtures/loader_list.dll"
    regressions=$here/regressions
elif [ "$target" = platform ]; then
    corpus=$build/corpus-platform crashes=$build/crashes-platform
    seeds=""
    regressions=$here/regressions-platform
elif [ "$target" = request ]; then
    corpus=$build/corpus-request crashes=$build/crashes-request
    seeds=""
    regressions=$here/regressions-request
else
    corpus=$build/corpus-panel crashes=$build/crashes-panel
    seeds="$build/gau/lorvic.gau $build/gau/QVX_ZK8.nozzle.1.gau $build/gau/fixtures/*.dll"
    regressions="$here/regressions-panel $here/regressions"
fi
mkdir -p "$corpus" "$crashes"
for m in $seeds; do
    # A file with no bitmaps to cut (imports.dll has no resources) is its own seed.
    "$build/bin/compact_seed" "$m" "$corpus/$(basename "$m").seed" >/dev/null 2>&1 ||
        cp "$m" "$corpus/$(basename "$m").seed"
done

# A small quarantine lets freed memory be reused: several times faster, same checks.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=8}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# shellcheck disable=SC2086 # the regression folders are separate arguments
exec "$build/bin/${target}_fuzzer" -runs="$runs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$@" \
    "$corpus" $regressions
