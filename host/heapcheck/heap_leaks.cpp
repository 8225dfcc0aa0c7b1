// The checked heap's leak scan: live blocks sorted by what still points at them, as a memory
// checker sorts them (definitely lost, indirectly lost, still reachable), grouped by
// allocation site.
#include "gaugebench/checked_heap.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace gaugebench {

// Classes the heap's live blocks by a conservative mark over raw memory: an aligned word whose
// value falls in a live block counts as a pointer to it, whatever the word really is. Marking
// starts from the root ranges and runs on through each block reached; what stays unmarked is lost
// and is split into heads and the blocks hanging off them. The verdicts are then filtered by
// serial, summed by site and sorted into a report, which leakErrors turns into one finding a site.
const char* leakKindName(LeakKind kind)
{
    switch (kind) {
    case LeakKind::DefinitelyLost: return "definitely lost";
    case LeakKind::IndirectlyLost: return "indirectly lost";
    case LeakKind::StillReachable: return "still reachable";
    }
    return "?";
}

LeakReport CheckedHeap::leaks(uint64_t since, std::span<const HeapRoots> roots) const
{
    // target's binary search needs this order. The map is keyed by chunk start, and chunks don't
    // overlap, so payload addresses rise with it. Positions in this vector also index state and
    // pointedByLost.
    std::vector<const Block*> live;  // by address
    for (const auto& [chunk, b] : chunks_)
        if (!b.freed) live.push_back(&b);
    // The live block a word points into (its start, or inside it), or -1.
    const auto target = [&](uint32_t v) -> long {
        auto it = std::upper_bound(live.begin(), live.end(), v, [](uint32_t a, const Block* b) { return a < b->address; });
        if (it == live.begin()) return -1;
        const Block* b = *--it;
        // For a 64-byte block at 0x2000010, 0x200004f matches (0x3f < 0x40) and 0x2000050 does
        // not. The equality test is there for 0-byte blocks, which the size test alone would never
        // match.
        return v - b->address < b->size || v == b->address ? static_cast<long>(it - live.begin()) : -1;
    };
    // Every 4-byte aligned word of [base, base + bytes.size()).
    const auto eachWord = [](uint32_t base, const uint8_t* bytes, size_t n, auto&& f) {
        // Alignment follows the guest address, not the host pointer: a base ending in 2 starts at
        // offset 2, and the outer % 4 keeps an aligned base at 0. A tail shorter than 4 bytes is
        // skipped.
        for (size_t i = (4 - base % 4) % 4; i + 4 <= n; i += 4) {
            uint32_t v;
            std::memcpy(&v, bytes + i, 4);
            f(v);
        }
    };
    const auto payload = [&](const Block* b) { return memory_ + (b->address - base_); };

    enum : uint8_t { kUnreached, kReachable, kDefinite, kIndirect };
    std::vector<uint8_t> state(live.size(), kUnreached);
    std::vector<size_t> work;
    const auto reach = [&](uint32_t v) {
        if (long t = target(v); t >= 0 && state[t] == kUnreached) {
            // Marked before it is queued, so a block enters the work list once and cycles of
            // pointers end.
            state[t] = kReachable;
            work.push_back(static_cast<size_t>(t));
        }
    };
    for (const HeapRoots& r : roots) {
        if (r.bytes.empty()) continue;
        eachWord(r.base, r.bytes.data(), r.bytes.size(), reach);
    }
    while (!work.empty()) {
        const size_t i = work.back();
        work.pop_back();
        eachWord(live[i]->address, payload(live[i]), live[i]->size, reach);
    }
    // Lost blocks: one no other lost block points at heads its cluster (definitely lost) and
    // the blocks reached from it are indirectly lost; a cycle of lost blocks only is headed by
    // its lowest block.
    std::vector<uint8_t> pointedByLost(live.size(), 0);
    for (size_t i = 0; i < live.size(); ++i)
        if (state[i] == kUnreached)
            eachWord(live[i]->address, payload(live[i]), live[i]->size, [&](uint32_t v) {
                // A block's pointer to itself doesn't count. Otherwise a self-pointing block that
                // leads to a lost cycle would miss the first pass, and a lower block of the cycle
                // could be taken as head instead.
                if (long t = target(v); t >= 0 && static_cast<size_t>(t) != i && state[t] == kUnreached) pointedByLost[t] = 1;
            });
    const auto flood = [&](size_t head) {
        work.push_back(head);
        while (!work.empty()) {
            const size_t i = work.back();
            work.pop_back();
            eachWord(live[i]->address, payload(live[i]), live[i]->size, [&](uint32_t v) {
                if (long t = target(v); t >= 0 && state[t] == kUnreached) {
                    state[t] = kIndirect;
                    work.push_back(static_cast<size_t>(t));
                }
            });
        }
    };
    // Pass 0 floods from the blocks no other lost block points at, so cycles hanging off them
    // become indirect. What is left for pass 1 has no such head: with A and B pointing at each
    // other, the lower becomes definite and its flood makes the other indirect.
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < live.size(); ++i)
            if (state[i] == kUnreached && (pass == 1 || !pointedByLost[i])) {
                state[i] = kDefinite;
                flood(i);
            }

    std::map<std::tuple<LeakKind, HeapKind, uint32_t>, LeakSite> bySite;
    LeakReport report;
    for (size_t i = 0; i < live.size(); ++i) {
        const Block& b = *live[i];
        // Filtered only now, because older blocks had to take part in the marking: a new block
        // held only by an older reachable one is still reachable.
        if (b.serial < since) continue;
        const LeakKind kind = state[i] == kReachable ? LeakKind::StillReachable
                              : state[i] == kIndirect ? LeakKind::IndirectlyLost
                                                      : LeakKind::DefinitelyLost;
        LeakSite& s = bySite[{kind, b.kind, b.allocated}];
        s.kind = kind;
        s.allocatedBy = b.kind;
        s.site = sites_[b.allocated];
        ++s.blocks;
        s.bytes += b.size;
        ++report.blocks;
        report.bytes += b.size;
    }
    for (auto& [key, s] : bySite) report.sites.push_back(std::move(s));
    // Bytes are negated to put the largest first in an ascending order: -300 sorts before -200.
    // Comparing the site itself, not its index, keeps ties independent of the order in which sites
    // were recorded.
    std::sort(report.sites.begin(), report.sites.end(), [](const LeakSite& a, const LeakSite& b) {
        return std::tuple(a.kind, -static_cast<int64_t>(a.bytes), a.site, a.allocatedBy) <
               std::tuple(b.kind, -static_cast<int64_t>(b.bytes), b.site, b.allocatedBy);
    });
    return report;
}

std::vector<Error> CheckedHeap::leakErrors(const LeakReport& report, Violation violation, std::string_view when) const
{
    std::vector<Error> out;
    for (const LeakSite& s : report.sites) {
        const std::string site = siteText(s.site);
        std::string line = std::to_string(s.blocks) + (s.blocks == 1 ? " block" : " blocks") + " (" + std::to_string(s.bytes) +
                           " bytes) " + leakKindName(s.kind) + ", allocated by " + heapKindName(s.allocatedBy) + " at " + site;
        if (!when.empty()) line += " " + std::string(when);
        out.push_back(finding(violation, std::move(line)));
    }
    return out;
}

}  // namespace gaugebench
