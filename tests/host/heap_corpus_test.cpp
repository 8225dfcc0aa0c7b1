// The checked heap under modules built with the ordinary runtime (tests/corpus/heap): each
// routine of heap_c.dll and heap_cpp.dll misuses the heap its own way through msvcrt.dll's
// malloc family, KERNEL32.dll's heaps and the runtime's memcpy and strcpy, which the
// platform backs with the checked heap. Each is stopped at its line (`heap fault`) with its
// own rule, the block's allocation (and free) line named; with the check off the same
// routines run unchecked.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "gaugebench/checked_heap.h"
#include "gaugebench/module.h"

using namespace gaugebench;

namespace {

// The name comes without directory or extension, so the same string that loads a module here also
// picks its source in sourceOf.
std::string corpusDll(const std::string& name) { return std::string(GAU_DIR) + "/corpus/heap/" + name + ".dll"; }
std::string sourceOf(const std::string& dll)
{
    // Only "heap_c" selects the C source; any other name falls to the C++ one, so a third corpus
    // module would need its own case here.
    return std::string(HEAP_CORPUS_SOURCE) + (dll == "heap_c" ? "/heap_routines.c" : "/heap_routines.cpp");
}

// The line of `routine` in `source` holding `marker`: the first after the routine's start.
int lineOf(const std::string& source, const std::string& routine, const std::string& marker)
{
    // Expected line numbers are read from the source at run time, so editing the corpus files does
    // not break the tests as long as the markers stay. A file that cannot be opened yields no
    // lines and ends in the 0 below, which no real line can have because counting starts at 1.
    std::ifstream in(source);
    int n = 0;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        ++n;
        // The opening parenthesis keeps a routine whose name merely begins with this one from
        // matching. The branches are exclusive, so a marker on the ROUTINE line itself is not
        // seen, and only a brace alone in the first column ends the search; indented braces inside
        // the body do not.
        if (line.find("ROUTINE " + routine + "(") != std::string::npos) inside = true;
        else if (inside && line == "}") return 0;
        else if (inside && line.find(marker) != std::string::npos) return n;
    }
    return 0;
}

// A failed load is recorded with EXPECT because the fatal ASSERT macros need a function returning
// void. The caller gets null instead and has to assert on it before using the module.
std::unique_ptr<Module> load(const std::string& dll, bool checked = true)
{
    LoadOptions o;
    o.heapCheck = checked;
    auto m = Module::load(corpusDll(dll), o);
    EXPECT_TRUE(m) << (m ? "" : errorText(m.error()));
    return m ? std::move(*m) : nullptr;
}

Result<CallResult> call(Module& m, const std::string& routine)
{
    // A missing export comes back as an ordinary error, so to the caller it looks like a failed
    // call; the misuse test tells the two apart by the violation and the message.
    auto at = m.exportAddress(routine);
    if (!at) return at.error();
    // The routines are called with no arguments, hence the empty span.
    return m.callFunction(*at, std::span<const uint32_t>{});
}

// One row is one routine and what its report must hold. The two site markers are text to look for
// in the routine's source, resolved by lineOf to the first line that contains them, so a marker
// that occurs twice in a routine stands for the earlier line.
struct Misuse {
    const char* dll;
    const char* routine;
    Violation violation;
    const char* words;      // in the message
    const char* allocated;  // the allocation's line holds this ("" : no block)
    const char* freed;      // the free's line holds this ("": none)
};
// An empty marker skips the check of that site. HeapUnderflowCpp uses this and has its allocating
// helper checked through the message words instead. Each row with a free marker also has an
// allocation marker, which the search for the free's site relies on.
const Misuse kMisuses[] = {
    {"heap_c", "HeapOverflowWriteC", Violation::HeapOverflow, "module code wrote 1 byte at 0x", "malloc(", ""},
    {"heap_c", "HeapOverflowReadC", Violation::HeapOverflow, "module code read 4 bytes at 0x", "malloc(", ""},
    {"heap_c", "HeapUnderflowWriteC", Violation::HeapUnderflow, "4 bytes before the start of a 40-byte block", "malloc(", ""},
    {"heap_c", "HeapUnderflowReadC", Violation::HeapUnderflow, "1 byte before the start of a 32-byte block", "malloc(", ""},
    {"heap_c", "HeapMemcpyOverflowC", Violation::HeapOverflow, "memcpy called at ", "malloc(", ""},
    {"heap_c", "HeapStrcpyOverflowC", Violation::HeapOverflow, "0 bytes past the end of a 9-byte block", "malloc(", ""},
    {"heap_c", "HeapMemcpyUnderflowC", Violation::HeapUnderflow, "memcpy called at ", "malloc(", ""},
    {"heap_c", "HeapUseAfterFreeReadC", Violation::HeapUseAfterFree, "module code read 4 bytes at 0x", "malloc(", "free(p)"},
    {"heap_c", "HeapUseAfterFreeWriteC", Violation::HeapUseAfterFree, "module code wrote 4 bytes at 0x", "malloc(", "free(p)"},
    {"heap_c", "HeapReallocStaleC", Violation::HeapReallocMoved, "which realloc moved to 0x", "malloc(", "realloc("},
    {"heap_c", "HeapDoubleFreeC", Violation::HeapDoubleFree, "freed already", "malloc(", "free(p);"},
    {"heap_c", "HeapFreeInsideC", Violation::HeapInvalidFree, "16 bytes inside a 48-byte block", "malloc(", ""},
    {"heap_c", "HeapFreeStackC", Violation::HeapInvalidFree, "on the stack: not a block of the heap", "", ""},
    {"heap_c", "HeapMismatchC", Violation::HeapMismatchedFree, "which HeapFree releases", "HeapAlloc(", ""},
    {"heap_c", "HeapOtherHeapC", Violation::HeapInvalidFree, "HeapFree of 0x", "HeapAlloc(", ""},
    {"heap_c", "HeapSizeInsideC", Violation::HeapInvalidFree, "_msize of 0x", "malloc(", ""},
    {"heap_cpp", "HeapOverflowCpp", Violation::HeapOverflow, "module code wrote 4 bytes at 0x", "new int[16]", ""},
    {"heap_cpp", "HeapUnderflowCpp", Violation::HeapUnderflow, "called from allocate (inlined into HeapUnderflowCpp)", "", ""},
    {"heap_cpp", "HeapUseAfterFreeCpp", Violation::HeapUseAfterFree, "module code read 8 bytes at 0x", "new Sample", "delete s"},
    {"heap_cpp", "HeapStaleElementCpp", Violation::HeapUseAfterFree, "module code wrote 4 bytes at 0x", "", ""},
    {"heap_cpp", "HeapDoubleDeleteCpp", Violation::HeapDoubleFree, "freed already", "new Sample", "delete s"},
    {"heap_cpp", "HeapDeleteInsideCpp", Violation::HeapInvalidFree, "inside a ", "new Sample[4]", ""},
};

}  // namespace

TEST(HeapCorpus, EachMisuseStopsAtItsLineWithItsRuleAndTheBlocksSites)
{
    for (const Misuse& f : kMisuses) {
        // A fresh module for each row keeps one misuse from disturbing the next, and lets the
        // count of findings at the end of the loop cover this routine alone.
        auto m = load(f.dll);
        ASSERT_TRUE(m) << f.routine;
        auto r = call(*m, f.routine);
        ASSERT_FALSE(r) << f.routine << " passed";
        const Error& e = r.error();
        const std::string report = errorText(e);
        const std::string source = sourceOf(f.dll);
        // Reports give the file without its directories, so only the part after the last slash is
        // kept: "heap_routines.c" or "heap_routines.cpp".
        const std::string file = source.substr(source.rfind('/') + 1);
        EXPECT_EQ(e.violation, f.violation) << f.routine << ": " << report;
        EXPECT_NE(e.message.find(f.words), std::string::npos) << f.routine << ": " << report;
        EXPECT_EQ(e.function, f.routine) << report;
        // The corpus source marks the offending line with the text "heap fault", and the reported
        // line must be that very one.
        EXPECT_EQ(static_cast<int>(e.sourceLine), lineOf(source, f.routine, "heap fault")) << f.routine << ": " << report;
        if (*f.allocated) {
            const int line = lineOf(source, f.routine, f.allocated);
            ASSERT_NE(line, 0) << f.routine;
            EXPECT_NE(e.message.find("allocated by "), std::string::npos) << report;
            EXPECT_NE(e.message.find(std::string(f.routine) + " (" + file + ":" + std::to_string(line) + ")"), std::string::npos)
                << f.routine << ": allocation line " << line << ": " << report;
        }
        if (*f.freed) {
            const int line = lineOf(source, f.routine, f.freed);
            // "allocated by " is 13 characters long and itself contains " by ", so the search
            // starts just behind it. The next " by " then belongs to the phrase about the free or
            // realloc, not to the allocation.
            const size_t at = e.message.find(" by ", e.message.find("allocated by ") + 13);
            ASSERT_NE(at, std::string::npos) << report;
            // Searching from that position keeps the allocation's site, which names the same
            // routine and file, from standing in for the free's.
            EXPECT_NE(e.message.find(std::string(f.routine) + " (" + file + ":" + std::to_string(line) + ")", at), std::string::npos)
                << f.routine << ": free line " << line << ": " << report;
        }
        // Exactly one finding: the misuse is recorded once, and loading the module added none of
        // its own.
        EXPECT_EQ(m->heapFindings().size(), 1u) << f.routine;
    }
}

TEST(HeapCorpus, WithoutTheCheckTheSameRoutinesRunUnchecked)
{
    // The plain heap has no redzones: an overflow into the next chunk, a read after free
    // and a stale realloc pointer go unseen.
    for (const char* routine : {"HeapOverflowReadC", "HeapUseAfterFreeReadC", "HeapUseAfterFreeWriteC", "HeapReallocStaleC"}) {
        auto m = load("heap_c", false);
        ASSERT_TRUE(m);
        // A null heap shows that the option really switched the check off, so the passing calls
        // below are not the checked heap missing something.
        EXPECT_EQ(m->checkedHeap(), nullptr);
        auto r = call(*m, routine);
        EXPECT_TRUE(r) << routine << ": " << errorText(r.error());
    }
}

TEST(HeapCorpus, SoundRoutinesPassAndANeverWrittenFieldWarnsAtItsLine)
{
    for (const char* dll : {"heap_c", "heap_cpp"}) {
        auto m = load(dll);
        ASSERT_TRUE(m);
        // Blocks may be live before the routine runs, so the count is compared with this starting
        // value and not with zero.
        const size_t before = m->checkedHeap()->liveBlocks();
        // The name is a plain character pointer; wrapping it in a string makes the comparison one
        // of text, not of addresses.
        auto r = call(*m, std::string(dll) == "heap_c" ? "HeapCleanC" : "HeapCleanCpp");
        ASSERT_TRUE(r) << dll << ": " << errorText(r.error());
        // The streamed message is evaluated only when the expectation fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(m->heapFindings().empty()) << dll << ": " << errorText(m->heapFindings().front());
        EXPECT_EQ(m->checkedHeap()->liveBlocks(), before) << dll;
    }
    auto m = load("heap_c");
    ASSERT_TRUE(m);
    // Unlike the misuses above, this read does not stop the routine: the call succeeds and the
    // warning is found only in the findings.
    ASSERT_TRUE(call(*m, "HeapUninitialisedReadC"));
    ASSERT_EQ(m->heapFindings().size(), 1u);
    const Error& w = m->heapFindings()[0];
    EXPECT_EQ(w.violation, Violation::HeapUninitialisedRead) << errorText(w);
    EXPECT_EQ(static_cast<int>(w.sourceLine), lineOf(sourceOf("heap_c"), "HeapUninitialisedReadC", "heap fault")) << errorText(w);
}

TEST(HeapCorpus, BlocksLeftAtUnloadAreSortedByWhatStillPointsAtThemTheSameEachRun)
{
    // Each run has its own list of lost lines, while the reachable lines of both runs go into one
    // list.
    std::vector<std::string> runs[2], reachable;
    for (auto& lines : runs) {
        auto m = load("heap_c");
        ASSERT_TRUE(m);
        ASSERT_TRUE(call(*m, "HeapLeftAtUnloadC"));
        for (const Error& e : m->heapLeftAtUnload()) lines.push_back(errorText(e));
        for (const Error& e : m->heapLeftAtUnload(false)) reachable.push_back(errorText(e));
    }
    // Whole lines are compared in order, so the sorting and every number printed must repeat from
    // one fresh module to the next.
    EXPECT_EQ(runs[0], runs[1]);
    const std::string source = sourceOf("heap_c");
    // Builds the site text a report should contain. The markers do not overlap: "chain = malloc"
    // is not part of "chain[0] = malloc", so each finds its own allocation.
    const auto at = [&](const char* marker) {
        return "HeapLeftAtUnloadC (heap_routines.c:" + std::to_string(lineOf(source, "HeapLeftAtUnloadC", marker)) + ")";
    };
    // Lost: the chain no pointer leads to, then the block only it points at.
    ASSERT_EQ(runs[0].size(), 2u) << ::testing::PrintToString(runs[0]);
    EXPECT_NE(runs[0][0].find("1 block (8 bytes) definitely lost, allocated by malloc at " + at("chain = malloc")), std::string::npos) << runs[0][0];
    EXPECT_NE(runs[0][1].find("1 block (100 bytes) indirectly lost, allocated by malloc at " + at("chain[0] = malloc")), std::string::npos) << runs[0][1];
    for (const std::string& line : runs[0]) EXPECT_NE(line.find("rule: heap blocks left at unload"), std::string::npos) << line;
    // Still reachable: the cache the module holds (among the runtime's own, not yet detached).
    const std::string cache = "1 block (64 bytes) still reachable, allocated by malloc at " + at("cache = malloc");
    // The count is 2 because the list holds both runs, with the cache reported once in each.
    EXPECT_EQ(std::count_if(reachable.begin(), reachable.end(), [&](const std::string& l) { return l.find(cache) != std::string::npos; }), 2)
        << ::testing::PrintToString(reachable);
}

// In C++: a list whose head the module drops; its two further nodes hang off the head only.
TEST(HeapCorpus, ALostListIsItsHeadDefinitelyLostAndItsTailIndirectly)
{
    auto m = load("heap_cpp");
    ASSERT_TRUE(m);
    ASSERT_TRUE(call(*m, "HeapLostListCpp"));
    // The default call leaves out blocks that are still reachable, so the list should hold the
    // dropped nodes alone.
    const std::vector<Error> lost = m->heapLeftAtUnload();
    // One line an allocation site: the head's, then each further node's.
    ASSERT_EQ(lost.size(), 3u) << (lost.empty() ? "" : errorText(lost[0]));
    const std::string source = sourceOf("heap_cpp");
    // As in the C test, the full assignment text keeps the sites apart: "head->next = new" does
    // not occur within "head->next->next = new".
    const auto site = [&](const char* marker) {
        return "HeapLostListCpp (heap_routines.cpp:" + std::to_string(lineOf(source, "HeapLostListCpp", marker)) + ")";
    };
    // The order is part of the expectation: the definitely lost head comes first, then the nodes
    // in the order they hang from it.
    EXPECT_NE(lost[0].message.find("1 block (16 bytes) definitely lost"), std::string::npos) << errorText(lost[0]);
    EXPECT_NE(lost[0].message.find(site("head = new")), std::string::npos) << errorText(lost[0]);
    EXPECT_NE(lost[1].message.find("1 block (16 bytes) indirectly lost"), std::string::npos) << errorText(lost[1]);
    EXPECT_NE(lost[1].message.find(site("head->next = new")), std::string::npos) << errorText(lost[1]);
    EXPECT_NE(lost[2].message.find("1 block (16 bytes) indirectly lost"), std::string::npos) << errorText(lost[2]);
    EXPECT_NE(lost[2].message.find(site("head->next->next = new")), std::string::npos) << errorText(lost[2]);
    for (const Error& e : lost) EXPECT_NE(e.message.find("HeapLostListCpp (heap_routines.cpp:"), std::string::npos) << errorText(e);
}

