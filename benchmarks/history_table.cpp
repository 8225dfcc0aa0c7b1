// The debugger's way back: reverse-stepi from update 5,000 of 10,000 updates of the jet
// panel, with the past every machine keeps under the debugger at its default snapshot
// interval and bound, measured in this process from a debugger of the table's own (the stub
// only frames the packets).
#include "benchmarks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gaugebench/debug_hooks.h"
#include "gaugebench/history.h"
#include "gaugebench/machine.h"

namespace benchmarks {
namespace {

constexpr int kUpdates = 10'000, kStopAt = 5'000, kSteps = 50;

// Stops at the first instruction of module code once armed, and there steps back kSteps
// times, each step timed on the wall clock.
class Stepper : public DebugHooks {
public:
    bool armed = false;
    std::vector<double> stepMs;
    double continueMs = 0;
    uint64_t position = 0, begin = 0, bytes = 0, both = 0, bound = 0;
    size_t snapshots = 0;
    bool breakpointAt(uint32_t) const override { return armed; }
    bool watched(uint32_t, uint32_t, bool) const override { return false; }
    bool watchedHostWrite(uint32_t, uint32_t) override { return false; }
    DebugResume stopped(const DebugStop& stop, Machine& machine) override
    {
        if (stop.event != DebugEvent::Breakpoint || !armed) return DebugResume::Pass;
        armed = false;
        History& h = *machine.history();
        position = h.live();
        for (int i = 0; i < kSteps; ++i) {
            const auto t0 = Clock::now();
            need(h.reverseStep(), "reverse-stepi");
            stepMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        // Back to the oldest position kept with nothing to stop at: every snapshot's stretch run again.
        const HistoryPoints none{[](uint32_t) { return false; }, [](uint32_t, uint32_t, bool) { return false; }, {}};
        const auto t0 = Clock::now();
        need(h.reverseContinue(none), "reverse-continue");
        continueMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        begin = h.begin();
        bytes = h.bytes();
        both = *h.options().pool;
        bound = h.options().maxBytes;
        snapshots = h.snapshots();
        h.backToLive();
        return DebugResume::Continue;
    }
    void released(Machine&) override {}
};

}  // namespace

void printHistoryTable()
{
    // The same 10,000 updates under a debugger's hooks, first keeping no past, then keeping it
    // (and stopping once, at update 5,001, to go back).
    const auto play = [](bool keep, std::shared_ptr<Stepper> stepper) {
        HistoryOptions options;  // the defaults, one bound for both modules' past as under debug
        options.pool = std::make_shared<std::atomic<uint64_t>>(0);
        setDebuggerOffer([stepper, options, keep](Machine& m, const DebugImage&) {
            if (keep) m.recordHistory(options);
            return stepper;
        });
        gaugebench::PanelPaths paths{std::nullopt, GAU_DIR};
        auto bench = need(gaugebench::PanelBench::open(need(gaugebench::loadPanel(PANEL_FILE, paths), PANEL_FILE)), "open the jet panel");
        double seconds = 0;
        auto t0 = Clock::now();
        for (int u = 1; u <= kUpdates; ++u) {
            need(bench->set(61, 100 + u % 500), "set the airspeed");
            if (keep && u == kStopAt + 1) {
                seconds += std::chrono::duration<double>(Clock::now() - t0).count();
                stepper->armed = true;
                need(bench->update(), "update the panel");
                t0 = Clock::now();
                continue;
            }
            need(bench->update(), "update the panel");
        }
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        bench.reset();
        setDebuggerOffer({});
        return seconds;
    };
    const double plainS = play(false, std::make_shared<Stepper>());
    auto stepper = std::make_shared<Stepper>();
    const double runS = play(true, stepper);

    if (stepper->stepMs.empty()) die("the run never stopped at update " + std::to_string(kStopAt));
    std::vector<double> ms = stepper->stepMs;
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    std::printf("\nreverse-stepi from update %d of %d of the jet panel (default snapshot interval %llu instructions)\n", kStopAt,
                kUpdates, static_cast<unsigned long long>(HistoryOptions{}.snapshotEvery));
    std::printf("  %d steps back from position %llu: median %.2f ms, min %.2f, max %.2f   target <= 200 ms  %s\n", kSteps,
                static_cast<unsigned long long>(stepper->position), median, ms.front(), ms.back(), verdict(ms.back() <= 200));
    std::printf("  reverse-continue to the oldest position kept (%llu, nothing to stop at): %.0f ms\n",
                static_cast<unsigned long long>(stepper->begin), stepper->continueMs);
    std::printf("  the past at update %d: %zu snapshots and the log, %.1f MiB; both modules' %.1f MiB (bound %.0f MiB)\n", kStopAt,
                stepper->snapshots, stepper->bytes / 1048576.0, stepper->both / 1048576.0, stepper->bound / 1048576.0);
    std::printf("  the %d updates under the debugger's hooks: %.2f s keeping the past, %.2f s without (%.2fx; the update of the stop left out)\n",
                kUpdates, runS, plainS, runS / plainS);
}

}  // namespace benchmarks
