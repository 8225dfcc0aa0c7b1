// Table 12: the checked heap. The "churn" gauge of the heap corpus (leak_cycle.dll) allocates
// and frees a 64-byte block in its needle's callback on every update: 1,000 updates with the
// checked heap against the same module loaded with --no-heap-check (the floor), and the
// process's resident memory over 100,000 checked updates.
#include "benchmarks.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "gaugebench/checked_heap.h"

namespace benchmarks {

void printHeapTable()
{
    const std::string file = GAU_DIR "/corpus/heap/leak_cycle.dll";
    const auto open = [&](bool checked) {
        LoadOptions o;
        o.heapCheck = checked;
        auto m = need(Module::load(file, o), "the heap corpus's leak_cycle.dll");
        need(m->open("churn"), "gauge churn");
        return m;
    };
    auto checked = open(true), plain = open(false);
    const auto updates = [](Module& m, int n) {
        for (int i = 0; i < n; ++i) need(m.update("churn"), "an update of churn");
    };
    Timed checkedT{"checked", [&] { updates(*checked, 1000); }};
    Timed plainT{"plain", [&] { updates(*plain, 1000); }};
    const int rounds = measureTogether({&checkedT, &plainT}, 0.05, 9, 30);
    const auto spread = [](const Timed& t) {
        return std::pair(percentile(t.rounds, 0.1) / 1000.0, percentile(t.rounds, 0.9) / 1000.0);
    };
    const double c = checkedT.median() / 1000.0, p = plainT.median() / 1000.0;
    std::printf("The checked heap: gauge churn (heap corpus leak_cycle.dll), malloc and free of 64 bytes in its callback "
                "each update;\nthread CPU time of 1,000 updates, median of %d interleaved rounds (10th..90th percentile)\n",
                rounds);
    std::printf("  %-28s %12s %22s  %s\n", "heap", "ms / 1,000", "spread", "");
    std::printf("  %-28s %12.2f %10.2f .. %-9.2f\n", "--no-heap-check (the floor)", p, spread(plainT).first, spread(plainT).second);
    std::printf("  %-28s %12.2f %10.2f .. %-9.2f %5.2fx  %s (<= 2x the floor)\n", "checked", c, spread(checkedT).first,
                spread(checkedT).second, c / p, verdict(c <= 2 * p));

    // Memory: flat once the quarantine is full (its bound in bytes, the shadow a byte per
    // arena byte used).
    auto fresh = open(true);
    const CheckedHeap& heap = *fresh->checkedHeap();
    std::printf("  resident memory of the process over 100,000 checked updates (quarantine bound 4 MiB, shadow <= %u MiB):\n",
                heap.size() >> 20);
    long first = 0, last = 0;
    for (int done = 0; done < 100000;) {
        updates(*fresh, 25000);
        done += 25000;
        const long kib = statusKiB(getpid(), "VmRSS:");
        if (done == 50000) first = kib;
        last = kib;
        std::printf("    after %6d updates: %6ld KiB resident, %zu blocks live, %llu bytes quarantined\n", done, kib,
                    heap.liveBlocks(), static_cast<unsigned long long>(heap.quarantinedBytes()));
    }
    std::printf("  from 50,000 to 100,000 updates: %+ld KiB  %s (flat: within 1 MiB)\n\n", last - first,
                verdict(last - first <= 1024));
}

}  // namespace benchmarks
