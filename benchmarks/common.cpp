/*
 * Gives the tables their common ground: both modules loaded with every gauge opened, an exit on
 * the first failed step, and readings of CPU time and resident memory. Timing runs in two stages:
 * measureTogether sizes a batch of calls for each Timed, then appends one mean per round to its
 * rounds, which median() sorts as a copy. Because rounds are appended and not cleared, measuring
 * the same Timed twice would mix both runs.
 */
#include "benchmarks.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace benchmarks {

void die(const std::string& what)
{
    std::fprintf(stderr, "gauge_benchmarks: %s\n", what.c_str());
    std::exit(1);
}

Modules loadModules()
{
    Modules m;
    m.lorvic = need(Module::load(kLorvic), "load " + kLorvic);
    m.nozzle = need(Module::load(kNozzle), "load " + kNozzle);
    for (auto* mod : {m.lorvic.get(), m.nozzle.get()})
        for (const auto& g : need(mod->gauges(), "gauges")) need(mod->open(g.name), "open " + g.name);
    return m;
}

const ElementView& callbackElement(const GaugeView& g)
{
    for (const auto& e : g.elements)
        if (e.callback != 0) return e;
    die("gauge " + g.name + " has no callback");
}

double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double Timed::median() const
{
    std::vector<double> r = rounds;
    std::sort(r.begin(), r.end());
    if (r.empty()) return 0;
    return r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
}

int measureTogether(std::vector<Timed*> timed, double roundSeconds, int rounds, double wallBudget)
{
    auto start = Clock::now();
    for (Timed* t : timed) {
        int inner = 1;
        for (;;) {
            double t0 = cpuSeconds();
            for (int i = 0; i < inner; ++i) t->run();
            double s = cpuSeconds() - t0;
            if (s >= roundSeconds / 4 || inner >= (1 << 24)) {
                // Scales the batch to fill about one round: with roundSeconds 0.05, 64 calls that
                // took 0.016 s give 64 * 0.05 / 0.016 = 200. The 1e-9 guards against dividing by a
                // zero reading, and a call longer than a round still runs once.
                t->inner = std::max(1, int(inner * roundSeconds / std::max(s, 1e-9)));
                break;
            }
            inner *= 4;
        }
    }
    int r = 0;
    while (r < rounds) {
        for (Timed* t : timed) {
            double t0 = cpuSeconds();
            for (int i = 0; i < t->inner; ++i) t->run();
            t->rounds.push_back((cpuSeconds() - t0) * 1e6 / t->inner);
        }
        ++r;
        if (r >= 3 && std::chrono::duration<double>(Clock::now() - start).count() > wallBudget) break;
    }
    return r;
}

long statusKiB(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
    return -1;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Takes a value that was measured, without interpolation: of 41 values, p = 0.5 picks index 20
    // and p = 0.9 index 36. The min keeps p = 1 inside the vector.
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace benchmarks
