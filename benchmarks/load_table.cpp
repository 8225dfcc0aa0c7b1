// Table 11: loading a module, the runtime's startup included: modules built the ordinary way
// (the corpus's C gauge, its C++ gauge with the runtime linked in, the same gauge with
// libstdc++-6.dll and libgcc_s_dw2-1.dll beside it) against the freestanding nozzle module.
// Each row is the wall time of whole loads (read, lay out, relocate, bind, attach, the debug
// file beside the module read and checked), the median and the spread of several, in rounds
// that take every module in turn, and the resident memory a loaded module holds.
#include "benchmarks.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace benchmarks {
namespace {

// What the modules write (their runtime's output, shown when they unload) goes nowhere while
// the table is made; an error is shown after stderr is back.
class QuietStderr {
public:
    QuietStderr() : saved_(dup(STDERR_FILENO))
    {
        std::fflush(stderr);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    ~QuietStderr()
    {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }

private:
    int saved_;
};

// The resident memory a load holds and the most it took on the way, in MiB: the process's
// freed memory handed back before and after (so that neither what an earlier load freed nor
// what this one freed counts), and its peak reset before (clear_refs).
struct Resident {
    long before = 0;
    void start()
    {
        malloc_trim(0);
        if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        before = statusKiB(getpid(), "VmRSS:");
    }
    std::pair<double, double> heldAndPeak() const
    {
        const long peak = statusKiB(getpid(), "VmHWM:");
        malloc_trim(0);
        return {(statusKiB(getpid(), "VmRSS:") - before) / 1024.0, (peak - before) / 1024.0};
    }
};

}  // namespace

void printLoadTable()
{
    struct Row {
        const char* name;
        std::string file;
        std::vector<double> ms;
        std::vector<double> heldMiB, peakMiB;
        double firstHeldMiB = 0;
    };
    std::vector<Row> rows = {
        {"freestanding (nozzle)", kNozzle, {}, {}, {}, 0},
        {"C, ordinary runtime", GAU_DIR "/corpus/c_crosswind.gau", {}, {}, {}, 0},
        {"C++, runtime linked in", GAU_DIR "/corpus/speed_static.gau", {}, {}, {}, 0},
        {"C++, runtime DLLs beside", GAU_DIR "/corpus/speed_shared.gau", {}, {}, {}, 0},
    };
    constexpr int kRounds = 15;
    std::string failure;
    {
        const QuietStderr quiet;
        // One load of each first, its time not counted: the files in the page cache, the
        // process's one-time setup (the emulator's first engine, the libraries' own) done. Its
        // memory is the first load's (the floor's with that setup).
        for (Row& r : rows) {
            Resident resident;
            resident.start();
            auto m = Module::load(r.file);
            if (!m && failure.empty()) failure = r.file + ": " + m.error().message;
            r.firstHeldMiB = resident.heldAndPeak().first;
        }
        for (int round = 0; round < kRounds && failure.empty(); ++round)
            for (Row& r : rows) {
                Resident resident;
                resident.start();
                const auto t0 = Clock::now();
                auto m = Module::load(r.file);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (!m) {
                    failure = r.file + ": " + m.error().message;
                    break;
                }
                r.ms.push_back(ms);
                const auto [held, peak] = resident.heldAndPeak();
                r.heldMiB.push_back(held);
                r.peakMiB.push_back(peak);
            }
    }
    if (!failure.empty()) die(failure);

    std::printf("\nLoading a module, its runtime's startup included (wall time of %d whole loads each, in rounds)\n", kRounds);
    std::printf("  %-26s %9s %17s %8s %24s %6s  %s\n", "module", "median ms", "spread (min-max)", "x floor",
                "MiB held: first  median", "peak", "target");
    const double floor = percentile(rows[0].ms, 0.5);
    for (const Row& r : rows) {
        const double median = percentile(r.ms, 0.5);
        const auto [low, high] = std::minmax_element(r.ms.begin(), r.ms.end());
        const double ratio = median / floor;
        std::string target = "(the floor)";
        if (r.file.find("c_crosswind") != std::string::npos) target = "-";
        // Against the floor's median, the median; against a time, every load (the slowest).
        if (r.file.find("speed_static") != std::string::npos) target = std::string("<= 5x the floor    ") + verdict(ratio <= 5);
        if (r.file.find("speed_shared") != std::string::npos)
            target = std::string("<= 100 ms, slowest ") + verdict(*high <= 100);
        char spread[32];
        std::snprintf(spread, sizeof spread, "%.2f-%.2f", *low, *high);
        std::printf("  %-26s %9.2f %17s %7.2fx %15.1f %8.1f %6.1f  %s\n", r.name, median, spread, ratio, r.firstHeldMiB,
                    percentile(r.heldMiB, 0.5), percentile(r.peakMiB, 0.5), target.c_str());
    }
    std::printf("  floor: the freestanding nozzle module's own load (no runtime, no DLL), %.2f ms\n", floor);
    std::printf("  MiB held: resident memory the loaded module adds (VmRSS with it, less before it, freed memory\n"
                "  handed back both times), at the first load of each and the median of the rest; peak: the most\n"
                "  the load added on the way (VmHWM), median\n");
}

}  // namespace benchmarks
