// Table 11: loading a module, the runtime's startup included: modules built the ordinary way
// (the corpus's C gauge, its C++ gauge with the runtime linked in, the same gauge with
// libstdc++-6.dll and libgcc_s_dw2-1.dll beside it) against the freestanding nozzle module,
// each the median wall time of several whole loads (read, lay out, relocate, bind, attach)
// and the resident memory one loaded module holds.
#include "benchmarks.h"

#include <cstdio>

namespace benchmarks {

void printLoadTable()
{
    struct Row {
        const char* name;
        std::string file;
    };
    const Row rows[] = {
        {"freestanding (nozzle)", kNozzle},
        {"C, ordinary runtime", GAU_DIR "/corpus/c_crosswind.gau"},
        {"C++, runtime linked in", GAU_DIR "/corpus/speed_static.gau"},
        {"C++, runtime DLLs beside", GAU_DIR "/corpus/speed_shared.gau"},
    };
    std::printf("\nLoading a module, its runtime's startup included (wall time, median of %d loads)\n", 9);
    std::printf("  %-28s %10s %12s %12s  %s\n", "module", "ms", "x floor", "KiB held", "target");
    double floor = 0;
    for (const Row& r : rows) {
        std::vector<double> ms;
        long held = 0;
        for (int i = 0; i < 9; ++i) {
            const long before = statusKiB(getpid(), "VmRSS:");
            const auto t0 = Clock::now();
            auto m = need(Module::load(r.file), r.file);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (i == 0) held = statusKiB(getpid(), "VmRSS:") - before;
        }
        const double median = percentile(ms, 0.5);
        if (floor == 0) floor = median;
        const double ratio = median / floor;
        std::string target = &r == &rows[0] ? "(the floor)" : "-";
        if (r.file.find("speed_static") != std::string::npos) target = std::string("<= 5x the floor  ") + verdict(ratio <= 5);
        if (r.file.find("speed_shared") != std::string::npos) target = std::string("<= 100 ms  ") + verdict(median <= 100);
        std::printf("  %-28s %10.2f %11.2fx %12ld  %s\n", r.name, median, ratio, held, target.c_str());
    }
    std::printf("  floor: the freestanding nozzle module's own load (no runtime, no DLL)\n");
}

}  // namespace benchmarks
