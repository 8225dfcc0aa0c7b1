// The checked heap's engine without module code: each kind of finding from a table of
// misuses, the words of its report, the quarantine's bound, and leaks sorted by what points
// at them. The heap fixture's routines (heap_fixture_test.cpp) show the same through module
// code and the machine's hook.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "gaugebench/checked_heap.h"

using namespace gaugebench;

namespace {

constexpr uint32_t kBase = 0x02000000;
constexpr uint32_t kSize = 1u << 20;

struct Arena {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kSize);
    CheckedHeap heap;
    explicit Arena(HeapSettings s = {}) : heap(bytes.data(), kBase, kSize, s) {}
    uint32_t word(uint32_t address) const
    {
        uint32_t v;
        std::memcpy(&v, bytes.data() + (address - kBase), 4);
        return v;
    }
    void put(uint32_t address, uint32_t v) { std::memcpy(bytes.data() + (address - kBase), &v, 4); }
};

HeapCall at(uint32_t caller, HeapKind kind = HeapKind::Malloc, uint32_t owner = 0)
{
    return {.kind = kind, .owner = owner, .site = {caller, {0x20001000, 0x20000800}}, .function = {}};
}

// What a case ends with: the error of its last step.
struct Misuse {
    const char* name;
    std::function<Result<void>(CheckedHeap&)> steps;
    Violation violation;
    const char* words;
};

// The error of a step that returns a value, or success.
template <typename T>
Result<void> step(Result<T> r)
{
    if (!r) return r.error();
    return {};
}

Result<void> access(CheckedHeap& h, uint32_t a, uint32_t n, bool write) { return h.access(a, n, write, 0x20002000); }

}  // namespace

TEST(CheckedHeap, EachMisuseIsReportedAsItsKindInTheDevelopersWords)
{
    const Misuse cases[] = {
        {"write just past the end",
         [](CheckedHeap& h) -> Result<void> { return access(h, h.allocate(64, at(0x20001234)) + 64, 4, true); }, Violation::HeapOverflow,
         "module code wrote 4 bytes at 0x2000050, 0 bytes past the end of a 64-byte block at 0x2000010, allocated by "
         "malloc at 0x20001234 (called from 0x20001000, 0x20000800)"},
        {"read 8 bytes past the end",
         [](CheckedHeap& h) -> Result<void> { return access(h, h.allocate(64, at(1)) + 72, 1, false); }, Violation::HeapOverflow,
         "read 1 byte at 0x2000058, 8 bytes past the end of a 64-byte block at 0x2000010"},
        {"the byte past an odd size, in the block's last granule",
         [](CheckedHeap& h) -> Result<void> { return access(h, h.allocate(61, at(1)) + 60, 2, false); }, Violation::HeapOverflow,
         "its byte at 0x200004d 0 bytes past the end of a 61-byte block"},
        {"any byte of a block of 0 bytes",
         [](CheckedHeap& h) -> Result<void> { return access(h, h.allocate(0, at(1)), 1, true); }, Violation::HeapOverflow,
         "0 bytes past the end of a 0-byte block at 0x2000010"},
        {"read before the start",
         [](CheckedHeap& h) -> Result<void> { return access(h, h.allocate(40, at(1)) - 4, 4, false); }, Violation::HeapUnderflow,
         "read 4 bytes at 0x200000c, 4 bytes before the start of a 40-byte block at 0x2000010"},
        {"far past the end, where no block is: the nearest names it",
         [](CheckedHeap& h) -> Result<void> { return access(h, h.allocate(16, at(1)) + 0x1000, 4, false); }, Violation::HeapOverflow,
         "4080 bytes past the end of a 16-byte block at 0x2000010"},
        {"the arena with no block at all",
         [](CheckedHeap& h) -> Result<void> { return access(h, kBase + 0x100, 4, false); }, Violation::HeapOverflow,
         "in the heap, in no block"},
        {"read after free",
         [](CheckedHeap& h) -> Result<void> {
             const uint32_t p = h.allocate(32, at(0x20001234));
             GB_TRY(h.release(p, at(0x20001300)));
             return access(h, p + 8, 4, false);
         },
         Violation::HeapUseAfterFree,
         "module code read 4 bytes at 0x2000018, 8 bytes inside a 32-byte block at 0x2000010, freed, allocated by "
         "malloc at 0x20001234 (called from 0x20001000, 0x20000800), freed by free at 0x20001300 (called from"},
        {"write after free",
         [](CheckedHeap& h) -> Result<void> {
             const uint32_t p = h.allocate(32, at(1));
             GB_TRY(h.release(p, at(2)));
             return access(h, p + 28, 4, true);
         },
         Violation::HeapUseAfterFree, "wrote 4 bytes at 0x200002c, 28 bytes inside a 32-byte block at 0x2000010, freed"},
        {"the old pointer after realloc moved the block",
         [](CheckedHeap& h) -> Result<void> {
             const uint32_t p = h.allocate(16, at(1));
             GB_TRY(h.reallocate(p, 256, at(0x20001400)));
             return access(h, p, 4, true);
         },
         Violation::HeapReallocMoved,
         "0 bytes inside a 16-byte block at 0x2000010, which realloc moved to 0x2000040, allocated by malloc at 0x1 "
         "(called from 0x20001000, 0x20000800), moved by realloc at 0x20001400"},
        {"free of the old pointer after realloc moved the block",
         [](CheckedHeap& h) -> Result<void> {
             const uint32_t p = h.allocate(16, at(1));
             GB_TRY(h.reallocate(p, 256, at(2)));
             return h.release(p, at(3));
         },
         Violation::HeapReallocMoved, "free of 0x2000010, a 16-byte block at 0x2000010 that realloc moved to 0x2000040"},
        {"double free",
         [](CheckedHeap& h) -> Result<void> {
             const uint32_t p = h.allocate(48, at(1));
             GB_TRY(h.release(p, at(0x20001300)));
             return h.release(p, at(3));
         },
         Violation::HeapDoubleFree, "free of 0x2000010, a 48-byte block at 0x2000010 freed already, allocated by malloc at 0x1"},
        {"free of a pointer into the middle of a block",
         [](CheckedHeap& h) -> Result<void> { return h.release(h.allocate(48, at(1)) + 16, at(2)); }, Violation::HeapInvalidFree,
         "free of 0x2000020, 16 bytes inside a 48-byte block at 0x2000010: not the start of a block, allocated by malloc at 0x1"},
        {"free of a pointer into a redzone",
         [](CheckedHeap& h) -> Result<void> { return h.release(h.allocate(48, at(1)) - 8, at(2)); }, Violation::HeapInvalidFree,
         "free of 0x2000008, 8 bytes before the start of a 48-byte block at 0x2000010: not the start of a block"},
        {"free of a stack address",
         [](CheckedHeap& h) -> Result<void> { return h.release(0xF01FFE00, at(2)); }, Violation::HeapInvalidFree,
         "free of 0xf01ffe00, on the stack: not a block of the heap"},
        {"free of a static address",
         [](CheckedHeap& h) -> Result<void> { return h.release(0x20003000, at(2)); }, Violation::HeapInvalidFree,
         "free of 0x20003000, outside the heap: not a block of the heap"},
        {"realloc of a pointer never handed out",
         [](CheckedHeap& h) -> Result<void> { return step(h.reallocate(kBase + 0x800, 8, at(2))); }, Violation::HeapInvalidFree,
         "realloc of 0x2000800, in the heap, in no block: not the start of a block"},
        {"_msize of a pointer into a block",
         [](CheckedHeap& h) -> Result<void> { return step(h.sizeOf(h.allocate(8, at(1)) + 4, at(2))); }, Violation::HeapInvalidFree,
         "_msize of 0x2000014, 4 bytes inside an 8-byte block"},
        {"HeapSize on another heap",
         [](CheckedHeap& h) -> Result<void> {
             return step(h.sizeOf(h.allocate(8, at(1, HeapKind::Heap, 0x150000)), at(2, HeapKind::Heap, 0x160000)));
         },
         Violation::HeapInvalidFree, "HeapSize of 0x2000010 on heap 0x160000, an 8-byte block at 0x2000010 of heap 0x150000"},
        {"HeapFree on another heap",
         [](CheckedHeap& h) -> Result<void> {
             return h.release(h.allocate(8, at(1, HeapKind::Heap, 0x150000)), at(2, HeapKind::Heap, 0x160000));
         },
         Violation::HeapInvalidFree, "HeapFree of 0x2000010 on heap 0x160000"},
        {"free of a block operator new allocated",
         [](CheckedHeap& h) -> Result<void> { return h.release(h.allocate(12, at(1, HeapKind::New)), at(2)); }, Violation::HeapMismatchedFree,
         "free of 0x2000010, a 12-byte block at 0x2000010, allocated by operator new at 0x1 (called from 0x20001000, "
         "0x20000800), which operator delete releases"},
        {"free of a HeapAlloc block",
         [](CheckedHeap& h) -> Result<void> { return h.release(h.allocate(12, at(1, HeapKind::Heap, 0x150000)), at(2)); },
         Violation::HeapMismatchedFree, "which HeapFree releases"},
        {"delete of new[]'s block",
         [](CheckedHeap& h) -> Result<void> { return h.release(h.allocate(12, at(1, HeapKind::NewArray)), at(2, HeapKind::New)); },
         Violation::HeapMismatchedFree, "operator delete of 0x2000010, a 12-byte block at 0x2000010, allocated by operator new[]"},
        {"memcpy past the end",
         [](CheckedHeap& h) -> Result<void> { return h.checkRange(h.allocate(64, at(1)), 80, true, {0x20001500, {}}, "memcpy"); },
         Violation::HeapOverflow,
         "memcpy called at 0x20001500 wrote 80 bytes at 0x2000010, its byte at 0x2000050 0 bytes past the end of a 64-byte block"},
        {"strcpy from a freed block",
         [](CheckedHeap& h) -> Result<void> {
             const uint32_t p = h.allocate(64, at(1));
             GB_TRY(h.release(p, at(2)));
             return h.checkRange(p, 10, false, {}, "strcpy");
         },
         Violation::HeapUseAfterFree, "strcpy read 10 bytes at 0x2000010, 0 bytes inside a 64-byte block at 0x2000010, freed"},
        {"a range before the block",
         [](CheckedHeap& h) -> Result<void> { return h.checkRange(h.allocate(64, at(1)) - 1, 8, true, {}, "sprintf"); },
         Violation::HeapUnderflow, "sprintf wrote 8 bytes at 0x200000f, 1 byte before the start of a 64-byte block"},
    };
    std::set<Violation> seen;
    for (const auto& c : cases) {
        Arena a;
        Result<void> r = c.steps(a.heap);
        ASSERT_FALSE(r) << c.name << " passed";
        const Error& e = r.error();
        EXPECT_EQ(e.kind, ErrorKind::Abi) << c.name;
        EXPECT_EQ(e.violation, c.violation) << c.name << ": " << e.message;
        EXPECT_NE(e.message.find(c.words), std::string::npos) << c.name << ": " << e.message;
        EXPECT_EQ(e.hint.rfind(violationHint(c.violation), 0), 0u) << c.name << ": " << e.hint;
        seen.insert(e.violation);
    }
    EXPECT_EQ(seen.size(), 7u) << "every kind that stops a call";
}

// The heap stays as it was after a refused release: the block is still live, and freeing it
// the right way succeeds.
TEST(CheckedHeap, ARefusedReleaseLeavesTheBlockLive)
{
    Arena a;
    const uint32_t p = a.heap.allocate(12, at(1, HeapKind::New));
    EXPECT_FALSE(a.heap.release(p, at(2)));
    EXPECT_FALSE(a.heap.release(p + 4, at(2, HeapKind::New)));
    EXPECT_EQ(a.heap.liveBlocks(), 1u);
    EXPECT_TRUE(access(a.heap, p, 4, true));
    EXPECT_TRUE(a.heap.release(p, at(2, HeapKind::New)));
    EXPECT_EQ(a.heap.liveBlocks(), 0u);
    EXPECT_TRUE(a.heap.release(0, at(3))) << "free(NULL) is no error";
}

// Blocks are 16-byte aligned (or as asked) with redzones either side; realloc keeps the
// bytes and what the shadow knows of them; calloc's bytes are written already.
TEST(CheckedHeap, BlocksAreAlignedBetweenRedzonesAndReallocKeepsTheirBytes)
{
    Arena a;
    uint32_t last = 0;
    for (uint32_t size : {0u, 1u, 15u, 16u, 17u, 100u, 4096u}) {
        const uint32_t p = a.heap.allocate(size, at(1));
        ASSERT_NE(p, 0u) << size;
        EXPECT_EQ(p % 16, 0u) << size;
        EXPECT_GE(p, last + 16) << "at least 16 bytes of redzone between blocks";
        for (uint32_t i = 1; i <= 16; ++i) {
            EXPECT_EQ(a.heap.shadowAt(p - i), CheckedHeap::kLeftRedzone) << size;
            EXPECT_EQ(a.heap.shadowAt(p + size + i - 1), CheckedHeap::kRightRedzone) << size;
        }
        last = p + size;
    }
    const uint32_t aligned = a.heap.allocate(24, at(1, HeapKind::Aligned), false, 256);
    EXPECT_EQ(aligned % 256, 0u);
    EXPECT_EQ(a.heap.allocate(8, at(1), false, 24), 0u) << "an alignment that is no power of two";

    const uint32_t p = a.heap.allocate(8, at(1));
    ASSERT_TRUE(access(a.heap, p, 4, true));
    a.put(p, 0x11223344);
    auto q = a.heap.reallocate(p, 64, at(2));
    ASSERT_TRUE(q && *q != p);
    EXPECT_EQ(a.word(*q), 0x11223344u);
    EXPECT_EQ(a.heap.shadowAt(*q), CheckedHeap::kWritten);
    EXPECT_EQ(a.heap.shadowAt(*q + 4), CheckedHeap::kFresh);
    EXPECT_EQ(*a.heap.sizeOf(*q, at(3)), 64u);

    const uint32_t z = a.heap.allocate(32, at(1), true);
    EXPECT_EQ(a.word(z + 28), 0u);
    EXPECT_TRUE(access(a.heap, z + 28, 4, false));
    EXPECT_TRUE(a.heap.warnings().empty());
}

// Sizes that do not fit, however they are written, fail as the platform's allocator fails:
// 0, the heap unchanged.
TEST(CheckedHeap, SizesThatDoNotFitFailWithoutHarm)
{
    Arena a;
    for (uint32_t size : {kSize, kSize - 16, 0xFFFFFFFFu, 0xFFFFFFF0u, 0x80000000u, static_cast<uint32_t>(-1) - 31})
        EXPECT_EQ(a.heap.allocate(size, at(1)), 0u) << size;
    EXPECT_EQ(a.heap.liveBlocks(), 0u);
    const uint32_t p = a.heap.allocate(16, at(1));
    auto grown = a.heap.reallocate(p, 0xFFFFFFF0u, at(2));
    ASSERT_TRUE(grown);
    EXPECT_EQ(*grown, 0u);
    EXPECT_TRUE(access(a.heap, p, 4, true)) << "the old block kept";
    EXPECT_TRUE(a.heap.checkRange(p, 0xFFFFFFFFu, false, {}, "memset").error().violation == Violation::HeapOverflow);
    EXPECT_TRUE(a.heap.checkRange(0x10000000, 0xFFFFFFFFu, true, {}, "memset")) << "a range outside the arena is not the heap's";
}

// Freed blocks wait in the quarantine, oldest first, until their bytes pass its bound; then
// their memory is used again. A full arena takes the quarantine's blocks back at once.
TEST(CheckedHeap, TheQuarantineIsBoundedAndItsOldestBlocksAreReusedFirst)
{
    Arena a(HeapSettings{.quarantineBytes = 1024});
    std::vector<uint32_t> blocks;
    for (int i = 0; i < 40; ++i) blocks.push_back(a.heap.allocate(64, at(1)));
    for (uint32_t p : blocks) {
        ASSERT_TRUE(a.heap.release(p, at(2)));
        EXPECT_LE(a.heap.quarantinedBytes(), 1024u);
    }
    // Chunks of 96 bytes: the last ten freed fit the bound, the first 30 went back.
    EXPECT_EQ(a.heap.quarantinedBytes(), 960u);
    EXPECT_EQ(access(a.heap, blocks[30], 4, false).error().violation, Violation::HeapUseAfterFree) << "still in the quarantine";
    EXPECT_EQ(a.heap.shadowAt(blocks[29]), CheckedHeap::kUnused) << "out of it";
    EXPECT_EQ(a.heap.allocate(64, at(1)), blocks[0]) << "the oldest memory first";

    // A heap with no room left takes the quarantine's blocks back before it refuses.
    Arena full;
    std::vector<uint32_t> live;
    for (int i = 0; i < 7; ++i) live.push_back(full.heap.allocate(100 * 1024, at(1)));
    ASSERT_TRUE(full.heap.release(live[5], at(2)));
    ASSERT_TRUE(full.heap.release(live[6], at(2)));
    EXPECT_GT(full.heap.quarantinedBytes(), 0u);
    EXPECT_EQ(full.heap.allocate(400 * 1024, at(1)), live[5]);
    EXPECT_EQ(full.heap.quarantinedBytes(), 0u);
}

// A read of a whole word nothing wrote is a warning (once a block) and the read goes on;
// part of a word, a byte, a host function's copy or a written word warn of nothing.
TEST(CheckedHeap, ReadsOfNeverWrittenWordsWarnOncePerBlock)
{
    Arena a;
    const uint32_t p = a.heap.allocate(32, at(0x20001234));
    ASSERT_TRUE(access(a.heap, p, 2, true));
    EXPECT_TRUE(access(a.heap, p, 4, false)) << "half written";
    EXPECT_TRUE(access(a.heap, p + 8, 1, false)) << "one byte";
    EXPECT_TRUE(access(a.heap, p + 8, 16, false)) << "a 16-byte copy";
    EXPECT_TRUE(a.heap.checkRange(p, 32, false, {}, "memcpy"));
    EXPECT_TRUE(a.heap.warnings().empty());
    EXPECT_TRUE(access(a.heap, p + 8, 4, false));
    EXPECT_TRUE(access(a.heap, p + 16, 8, false));
    ASSERT_EQ(a.heap.warnings().size(), 1u);
    const Error& w = a.heap.warnings()[0];
    EXPECT_EQ(w.violation, Violation::HeapUninitialisedRead);
    EXPECT_EQ(w.instruction, 0x20002000u);
    EXPECT_EQ(w.message, "module code read 4 bytes at 0x2000018, 8 bytes inside a 32-byte block at 0x2000010, which "
                         "nothing wrote since malloc allocated it at 0x20001234 (called from 0x20001000, 0x20000800)");
    EXPECT_TRUE(a.heap.checkRange(p + 20, 4, true, {}, "memset"));
    EXPECT_EQ(a.heap.shadowAt(p + 23), CheckedHeap::kWritten) << "a host function's write counts";
}

// A word the host wrote straight into module memory (a panel service filling a module's
// buffer, unseen by the shadow) no longer holds the fresh pattern: its read warns of nothing.
TEST(CheckedHeap, AWordTheHostWroteUnseenReadsAsWritten)
{
    Arena a;
    const uint32_t p = a.heap.allocate(16, at(0x20001234));
    a.put(p, 0x12345678);
    EXPECT_TRUE(access(a.heap, p, 4, false));
    EXPECT_TRUE(a.heap.warnings().empty());
    EXPECT_EQ(a.heap.shadowAt(p + 3), CheckedHeap::kWritten);
    EXPECT_TRUE(access(a.heap, p + 8, 4, false));
    EXPECT_EQ(a.heap.warnings().size(), 1u) << "its neighbour, untouched, still warns";
}

// Leaks: blocks allocated since a mark and still live, sorted by what points at them, one
// line per allocation site with the count and bytes, the same from run to run.
TEST(CheckedHeap, LeaksAreSortedByWhatPointsAtThemAndGroupedBySite)
{
    Arena a;
    const uint32_t before = a.heap.allocate(100, at(0x20000100));  // allocated before the mark
    const uint64_t mark = a.heap.mark();
    const uint32_t kept = a.heap.allocate(8, at(0x20000200));
    const uint32_t head = a.heap.allocate(24, at(0x20000300));
    const uint32_t tail = a.heap.allocate(40, at(0x20000400));
    const uint32_t viaKept = a.heap.allocate(12, at(0x20000500));
    const uint32_t cycleA = a.heap.allocate(16, at(0x20000600));
    const uint32_t cycleB = a.heap.allocate(16, at(0x20000600));
    for (int i = 0; i < 3; ++i) a.heap.allocate(32, at(0x20000700));  // three lost, one site
    const uint32_t freed = a.heap.allocate(32, at(0x20000800));
    ASSERT_TRUE(a.heap.release(freed, at(1)));
    a.put(head, tail);
    a.put(kept + 4, viaKept + 6);  // a pointer inside a block holds it too
    a.put(cycleA, cycleB);
    a.put(cycleB, cycleA);
    // The module's data holds `kept` and a stale pointer to the freed block.
    std::vector<uint8_t> data(64);
    std::memcpy(data.data() + 12, &kept, 4);
    std::memcpy(data.data() + 20, &freed, 4);
    const HeapRoots roots[] = {{0x20005000, data}};
    const LeakReport r = a.heap.leaks(mark, roots);
    std::vector<std::string> lines;
    for (const Error& e : a.heap.leakErrors(r, Violation::HeapLeak, "since the gauge was installed")) {
        EXPECT_EQ(e.violation, Violation::HeapLeak);
        lines.push_back(e.message);
    }
    const std::vector<std::string> expected = {
        "3 blocks (96 bytes) definitely lost, allocated by malloc at 0x20000700 (called from 0x20001000, 0x20000800) since the gauge was installed",
        "1 block (24 bytes) definitely lost, allocated by malloc at 0x20000300 (called from 0x20001000, 0x20000800) since the gauge was installed",
        "1 block (16 bytes) definitely lost, allocated by malloc at 0x20000600 (called from 0x20001000, 0x20000800) since the gauge was installed",
        "1 block (40 bytes) indirectly lost, allocated by malloc at 0x20000400 (called from 0x20001000, 0x20000800) since the gauge was installed",
        "1 block (16 bytes) indirectly lost, allocated by malloc at 0x20000600 (called from 0x20001000, 0x20000800) since the gauge was installed",
        "1 block (12 bytes) still reachable, allocated by malloc at 0x20000500 (called from 0x20001000, 0x20000800) since the gauge was installed",
        "1 block (8 bytes) still reachable, allocated by malloc at 0x20000200 (called from 0x20001000, 0x20000800) since the gauge was installed",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(r.blocks, 9u);
    EXPECT_EQ(r.bytes, 8u + 24 + 40 + 12 + 32 + 96);
    // At unload every live block counts, the one before the mark too.
    const LeakReport all = a.heap.leaks(0, roots);
    EXPECT_EQ(all.blocks, 10u);
    EXPECT_EQ(all.sites.front().bytes, 100u) << "the most bytes first";
    (void)before;
    // A block the module frees is no leak.
    ASSERT_TRUE(a.heap.release(kept, at(1)));
    ASSERT_TRUE(a.heap.release(viaKept, at(1)));
    EXPECT_EQ(a.heap.leaks(mark, roots).blocks, 7u);
}

// HeapDestroy takes every block of its heap, and only those.
TEST(CheckedHeap, ReleasingAHeapTakesItsBlocksOnly)
{
    Arena a;
    const uint32_t mine = a.heap.allocate(8, at(1, HeapKind::Heap, 0x150000));
    const uint32_t other = a.heap.allocate(8, at(1, HeapKind::Heap, 0x160000));
    const uint32_t runtime = a.heap.allocate(8, at(1));
    a.heap.releaseOwner(0x150000, {2, {}});
    EXPECT_EQ(a.heap.release(mine, at(3, HeapKind::Heap, 0x150000)).error().violation, Violation::HeapDoubleFree);
    EXPECT_TRUE(a.heap.release(other, at(3, HeapKind::Heap, 0x160000)));
    EXPECT_TRUE(a.heap.release(runtime, at(3)));
}

// A code namer turns each site into the module's own words.
TEST(CheckedHeap, SitesAreWrittenByTheModulesNamer)
{
    Arena a;
    a.heap.setCodeNamer([](uint32_t address) { return "site" + std::to_string(address); });
    const uint32_t p = a.heap.allocate(8, {.site = {7, {8}}, .function = {}});
    auto r = a.heap.access(p + 8, 1, true, 0);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("allocated by malloc at site7 (called from site8)"), std::string::npos) << r.error().message;
}
