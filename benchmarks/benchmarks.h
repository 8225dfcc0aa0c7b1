#pragma once
// What the tables of gauge_benchmarks share: the shipped modules, the one-line way out of a
// failed step, thread-CPU timing in interleaved rounds, resident memory of a child, and one
// function per table (main.cpp runs them by name).

#include <cairo.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gaugebench/bench.h"
#include "gaugebench/panel_bench.h"
#include "gaugebench/panel_file.h"

namespace benchmarks {

using namespace gaugebench;
using Clock = std::chrono::steady_clock;

const std::string kLorvic = GAU_DIR "/lorvic.gau";
const std::string kNozzle = GAU_DIR "/QVX_ZK8.nozzle.1.gau";
constexpr const char* kNozzleGauge = "QVX_ZK8.nozzle.1";

[[noreturn]] void die(const std::string& what);

template <typename T>
T need(Result<T> r, const std::string& what)
{
    if (!r) die(what + ": " + r.error().message);
    return std::move(r).value();
}
inline void need(Result<void> r, const std::string& what)
{
    if (!r) die(what + ": " + r.error().message);
}

inline const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Both shipped modules, every gauge open.
struct Modules {
    std::unique_ptr<Module> lorvic;
    std::unique_ptr<Module> nozzle;
    Module& get(const std::string& which) { return which == "nozzle" ? *nozzle : *lorvic; }
};
Modules loadModules();
const ElementView& callbackElement(const GaugeView& g);

// Timings share the machine with whatever else runs. They count this thread's CPU time, so
// time spent waiting for a core is left out; each is the median over many short rounds of
// the round's mean, and the rounds of all measurements interleave.
double cpuSeconds();

struct Timed {
    Timed(const char* name, std::function<void()> run) : name(name), run(std::move(run)) {}
    const char* name;
    std::function<void()> run;
    int inner = 1;
    std::vector<double> rounds;   // microseconds per call, each round's mean
    double median() const;
};

// Stops after `wallBudget` seconds of wall time (at least three rounds), so that a busy
// machine makes the numbers rougher, not the run longer. Returns the rounds made.
int measureTogether(std::vector<Timed*> timed, double roundSeconds = 0.05, int rounds = 15, double wallBudget = 40);

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"); -1 when the process is gone.
long statusKiB(pid_t pid, const char* field);
double percentile(std::vector<double> v, double p);

// The tables, in the order main.cpp runs them.
void printInstructionTable(Modules& mods);   // module_tables.cpp
void printSizeTable();                       // module_tables.cpp
void printCallTable(Modules& mods);          // call_table.cpp
void printTimeTable(Modules& mods);          // frame_tables.cpp
void printPanelTable();                      // frame_tables.cpp
void printServe();                           // serve_tables.cpp
void printModuleCount();                     // serve_tables.cpp
void printValidate();                        // command_tables.cpp
void printParallelValidate();                // command_tables.cpp
void printSweepMemory();                     // command_tables.cpp
void printStartup();                         // command_tables.cpp
void printModuleMemory();                    // command_tables.cpp
void printPlatformTable();                   // platform_table.cpp
void printLoadTable();                       // load_table.cpp
void printRecordTable();                     // record_table.cpp
void printHeapTable();                       // heap_table.cpp
void printHistoryTable();                    // history_table.cpp

}  // namespace benchmarks
