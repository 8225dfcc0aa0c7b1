// gauge_benchmarks: what the built modules and the bench cost, printed as small tables.
//
//   1. Instructions executed per call (counted by the emulator, module code only) for every
//      callback and the click function, common path and worst path, against a minimum
//      counted by hand from the disassembly of the built module; each minimum's sequence
//      is printed under the table.
//   2. Each .gau file's size against its bitmap payload.
//   3. The emulated call of every callback, audited, against the same call in an engine
//      with no hook and no check (the floor).
//   4. Time: a full panel frame (refresh, callbacks through the emulator, calibration,
//      drawing) against bare cairo compositing of the same layers; the whole-panel PNG.
//   5. Panel frames at 1, 10, 50 and 200 gauges on a small and a large panel, each against
//      bare compositing of the same layers, and the per-gauge cost across them.
//   6. `gaugebench serve` with the built-in panel: kept-alive frame requests, resident memory.
//   7. `gaugebench serve` with panels of 1, 10 and 50 modules: memory per module across them.
//   8. Wall time of `gaugebench validate`: both shipped modules; 50 modules serial and on
//      every core, with the same results.
//   9. Peak memory of `gaugebench sweep` at 36 and 360 frames.
//  10. A call of a declared system or runtime function (GetTickCount, strlen, malloc and free)
//      from module code against a call of a panel service.
//  12. Recording the jet panel: an update recorded against one not, the recording's size per
//      10,000 updates, and its replay against the recorded run.
//  13. The checked heap: updates of a gauge allocating in its callback, checked against
//      --no-heap-check, and memory over 100,000 of them.
//  14. reverse-stepi from update 5,000 of 10,000 updates of the jet panel under the debugger,
//      and the memory the machines' past takes.
//  15. A command's start-up (`--version`, `inspect`) against a trivial program's; 200 loaded
//      modules' resident memory beyond their images.
//
// Targets are reported, never asserted: the program always exits 0 once it has measured.
#include "benchmarks.h"

#include <algorithm>
#include <cstdio>
#include <optional>

using namespace benchmarks;

// With no argument every table is measured; otherwise only the named ones, in this order:
// instructions, sizes, calls, time, panels, serve, modules, validate, parallel, sweep, imports, loads, record, heap, history,
// startup, memory.
int main(int argc, char** argv)
{
    const std::vector<std::string> names = {"instructions", "sizes", "calls", "time", "panels",
                                            "serve", "modules", "validate", "parallel", "sweep", "imports", "loads", "record",
                                            "heap", "history", "startup", "memory"};
    std::vector<std::string> wanted(argv + 1, argv + argc);
    for (const auto& w : wanted)
        if (std::find(names.begin(), names.end(), w) == names.end()) die("unknown table '" + w + "'");
    const auto on = [&](const char* name) {
        return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    };
    auto t0 = Clock::now();
    std::optional<Modules> mods;
    if (on("instructions") || on("calls") || on("time")) mods.emplace(loadModules());
    if (on("instructions")) printInstructionTable(*mods);
    if (on("sizes")) printSizeTable();
    if (on("calls")) printCallTable(*mods);
    if (on("time")) printTimeTable(*mods);
    if (on("panels")) printPanelTable();
    if (on("serve")) printServe();
    if (on("modules")) printModuleCount();
    if (on("validate")) printValidate();
    if (on("parallel")) printParallelValidate();
    if (on("sweep")) printSweepMemory();
    if (on("imports")) printPlatformTable();
    if (on("loads")) printLoadTable();
    if (on("record")) printRecordTable();
    if (on("heap")) printHeapTable();
    if (on("history")) printHistoryTable();
    if (on("startup")) printStartup();
    if (on("memory")) printModuleMemory();
    std::printf("(measured in %.0f s)\n", std::chrono::duration<double>(Clock::now() - t0).count());
    return 0;
}
