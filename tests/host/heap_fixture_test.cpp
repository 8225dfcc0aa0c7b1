// The checked heap under module code: the heap fixture's routines call the C runtime's
// malloc, free, realloc, memcpy and operator new, which this test declares on the boundary
// and backs with a checked heap whose arena the machine watches through one hook. Each
// misuse fails its call at the faulting line with its own rule; a never-written read warns;
// leaks are found by a scan of the module's memory.
#include <gtest/gtest.h>

#include <set>

#include "fixture_source.h"
#include "fixture_util.h"
#include "gaugebench/checked_heap.h"

using namespace gaugebench;

namespace {

constexpr uint32_t kHeapBase = 0x02000000;
constexpr uint32_t kHeapSize = 1u << 20;

struct HeapBench {
    std::unique_ptr<Module> module;
    std::unique_ptr<CheckedHeap> heap;
    uint32_t routine(const std::string& name) const { return *module->exportAddress(name); }
    Result<CallResult> call(const std::string& name) { return module->callFunction(routine(name), std::span<const uint32_t>{}); }
};

// A cdecl host function of `slots` arguments whose behaviour gets them and the call's site.
HostFunction runtimeFunction(const char* name, uint32_t slots,
                   std::function<Result<uint32_t>(HostCall&, std::span<const uint32_t>, const HeapSite&)> behaviour)
{
    HostFunction f;
    f.library = "msvcrt.dll";
    f.name = name;
    f.convention = Convention::CallerCleans;
    f.stackSlots = slots;
    f.behaviour = [behaviour = std::move(behaviour)](HostCall& call, std::span<const uint32_t> s) -> Result<HostReturn> {
        GB_ASSIGN(const uint32_t eax, behaviour(call, s, HeapSite{call.returnAddress, {}}));
        return HostReturn{.eax = eax};
    };
    return f;
}

HeapBench loadHeapFixture()
{
    HeapBench b;
    auto m = Module::load(fixture::path("heap"));
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    if (!m) return b;
    b.module = std::move(*m);
    Machine& machine = b.module->boundary().machine();
    auto memory = machine.mapRegion(kHeapBase, kHeapSize, true, "the heap");
    EXPECT_TRUE(memory);
    if (!memory) return b;
    b.heap = std::make_unique<CheckedHeap>(*memory, kHeapBase, kHeapSize);
    EXPECT_TRUE(b.heap->watch(machine));
    CheckedHeap& heap = *b.heap;
    const HostFunction functions[] = {
        runtimeFunction("malloc", 1, [&heap](HostCall&, auto s, const HeapSite& site) -> Result<uint32_t> {
            return heap.allocate(s[0], {.site = site});
        }),
        runtimeFunction("free", 1, [&heap](HostCall&, auto s, const HeapSite& site) -> Result<uint32_t> {
            GB_TRY(heap.release(s[0], {.site = site}));
            return uint32_t{0};
        }),
        runtimeFunction("realloc", 2, [&heap](HostCall&, auto s, const HeapSite& site) -> Result<uint32_t> {
            return heap.reallocate(s[0], s[1], {.site = site});
        }),
        runtimeFunction("memcpy", 3, [&heap](HostCall& call, auto s, const HeapSite& site) -> Result<uint32_t> {
            GB_TRY(heap.checkRange(s[1], s[2], false, site, "memcpy"));
            GB_TRY(heap.checkRange(s[0], s[2], true, site, "memcpy"));
            GB_ASSIGN(const std::vector<uint8_t> bytes, call.machine().read(s[1], s[2]));
            GB_TRY(call.machine().write(s[0], bytes.data(), s[2]));
            return s[0];
        }),
        runtimeFunction("??2@YAPAXI@Z", 1, [&heap](HostCall&, auto s, const HeapSite& site) -> Result<uint32_t> {
            return heap.allocate(s[0], {.kind = HeapKind::New, .site = site});
        }),
    };
    const uint32_t table = b.routine("heapFunctions");
    for (size_t i = 0; i < std::size(functions); ++i) {
        auto stub = b.module->boundary().add(functions[i]);
        EXPECT_TRUE(stub);
        EXPECT_TRUE(b.module->writeU32(table + 4 * static_cast<uint32_t>(i), stub ? *stub : 0));
    }
    return b;
}

// The line of `routine` marked `heap fault` in the fixtures' source.
int faultLine(const std::string& routine)
{
    const auto span = fixture_source::routineSpan(FIXTURE_SOURCE, routine);
    std::ifstream in(FIXTURE_SOURCE);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (++n > span.first && n < span.last && line.find("// heap fault") != std::string::npos) return n;
    return 0;
}

struct Fault {
    const char* routine;
    Violation violation;
    const char* words;
    uint32_t written;  // the address a refused write hit (0: a read, or a host function's call)
    size_t liveAfter;  // blocks live after the fault: the routine stops there, before its own free
};
const Fault kFaults[] = {
    {"HeapWritePastEnd", Violation::HeapOverflow,
     "module code wrote 1 byte at 0x2000058, 8 bytes past the end of a 64-byte block at 0x2000010, allocated by malloc at ",
     0x2000058, 1},
    {"HeapReadBeforeStart", Violation::HeapUnderflow,
     "module code read 4 bytes at 0x200000c, 4 bytes before the start of a 40-byte block at 0x2000010", 0, 1},
    {"HeapReadAfterFree", Violation::HeapUseAfterFree,
     "module code read 4 bytes at 0x2000018, 8 bytes inside a 32-byte block at 0x2000010, freed, allocated by malloc at ", 0, 0},
    {"HeapWriteAfterFree", Violation::HeapUseAfterFree,
     "module code wrote 4 bytes at 0x200002c, 28 bytes inside a 32-byte block at 0x2000010, freed", 0x200002c, 0},
    {"HeapDoubleFree", Violation::HeapDoubleFree, "free of 0x2000010, a 48-byte block at 0x2000010 freed already", 0, 0},
    {"HeapFreeInside", Violation::HeapInvalidFree,
     "free of 0x2000020, 16 bytes inside a 48-byte block at 0x2000010: not the start of a block", 0, 1},
    {"HeapFreeStack", Violation::HeapInvalidFree, ", on the stack: not a block of the heap", 0, 0},
    {"HeapMemcpyPastEnd", Violation::HeapOverflow,
     " wrote 80 bytes at 0x2000010, its byte at 0x2000050 0 bytes past the end of a 64-byte block", 0, 1},
    {"HeapNewThenFree", Violation::HeapMismatchedFree,
     "free of 0x2000010, a 12-byte block at 0x2000010, allocated by operator new at ", 0, 1},
    {"HeapStaleRealloc", Violation::HeapReallocMoved,
     "module code wrote 4 bytes at 0x2000014, 4 bytes inside a 16-byte block at 0x2000010, which realloc moved to 0x2000040",
     0x2000014, 1},
};

}  // namespace

TEST(HeapFixture, EachMisuseFailsItsCallAtTheFaultingLineWithItsRule)
{
    for (const Fault& f : kFaults) {
        HeapBench b = loadHeapFixture();
        ASSERT_TRUE(b.heap) << f.routine;
        auto r = b.call(f.routine);
        ASSERT_FALSE(r) << f.routine << " passed";
        const Error& e = r.error();
        const std::string report = errorText(e);
        EXPECT_EQ(e.kind, ErrorKind::Abi) << f.routine;
        EXPECT_EQ(e.violation, f.violation) << f.routine << ": " << report;
        EXPECT_NE(e.message.find(f.words), std::string::npos) << f.routine << ": " << report;
        EXPECT_NE(report.find(std::string("; rule: ") + violationName(f.violation) + ";"), std::string::npos) << report;
        // At the instruction that made the access or the call: its line in the source.
        EXPECT_EQ(e.function, f.routine) << report;
        EXPECT_EQ(static_cast<int>(e.sourceLine), faultLine(f.routine)) << f.routine << ": " << report;
        if (f.written) EXPECT_EQ(e.written, f.written) << f.routine;
        EXPECT_EQ(b.heap->liveBlocks(), f.liveAfter) << f.routine;
        // The allocation site (a return address) is just past the allocator's call in the routine.
        if (const size_t by = e.message.find("allocated by "); by != std::string::npos) {
            const uint32_t site = static_cast<uint32_t>(std::stoul(e.message.substr(e.message.find(" at 0x", by) + 4), nullptr, 16));
            auto line = b.module->sourceAt(site - 1);
            ASSERT_TRUE(line) << f.routine << ": " << hex(site);
            EXPECT_EQ(line->function, f.routine) << report;
        }
        // The module runs on: a sound routine after the fault passes.
        auto clean = b.call("HeapClean");
        EXPECT_TRUE(clean) << f.routine << ": " << (clean ? "" : clean.error().message);
    }
}

TEST(HeapFixture, ASoundRoutineAndANeverWrittenReadPassTheLatterWarned)
{
    HeapBench b = loadHeapFixture();
    ASSERT_TRUE(b.heap);
    auto clean = b.call("HeapClean");
    ASSERT_TRUE(clean) << clean.error().message;
    EXPECT_EQ(clean->eax, 135u);
    EXPECT_EQ(b.heap->liveBlocks(), 0u);
    EXPECT_TRUE(b.heap->warnings().empty());

    auto r = b.call("HeapReadNeverWritten");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(b.heap->warnings().size(), 1u);
    const Error& w = b.heap->warnings()[0];
    EXPECT_EQ(w.violation, Violation::HeapUninitialisedRead);
    EXPECT_NE(w.message.find("module code read 4 bytes at "), std::string::npos) << w.message;
    EXPECT_NE(w.message.find("8 bytes inside a 16-byte block at "), std::string::npos) << w.message;
    auto line = b.module->sourceAt(w.instruction);
    ASSERT_TRUE(line);
    EXPECT_EQ(static_cast<int>(line->line), faultLine("HeapReadNeverWritten"));
}

TEST(HeapFixture, LeaksAreFoundByAScanOfTheModulesMemory)
{
    HeapBench b = loadHeapFixture();
    ASSERT_TRUE(b.heap);
    const uint64_t mark = b.heap->mark();
    auto r = b.call("HeapLeakThree");
    ASSERT_TRUE(r) << r.error().message;
    auto image = b.module->readBytes(b.module->imageBase(), b.module->imageSize());
    ASSERT_TRUE(image);
    const HeapRoots roots[] = {{b.module->imageBase(), *image}};
    const LeakReport report = b.heap->leaks(mark, roots);
    ASSERT_EQ(report.sites.size(), 3u);
    EXPECT_EQ(report.sites[0].kind, LeakKind::DefinitelyLost);
    EXPECT_EQ(report.sites[0].bytes, 24u);
    EXPECT_EQ(report.sites[1].kind, LeakKind::IndirectlyLost);
    EXPECT_EQ(report.sites[1].bytes, 40u);
    EXPECT_EQ(report.sites[2].kind, LeakKind::StillReachable);
    EXPECT_EQ(report.sites[2].bytes, 8u);
    for (const LeakSite& s : report.sites) {
        auto line = b.module->sourceAt(s.site.caller - 1);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->function, "HeapLeakThree");
    }
    // The same run again gives the same lines.
    HeapBench again = loadHeapFixture();
    ASSERT_TRUE(again.call("HeapLeakThree"));
    auto image2 = again.module->readBytes(again.module->imageBase(), again.module->imageSize());
    const HeapRoots roots2[] = {{again.module->imageBase(), *image2}};
    std::vector<std::string> first, second;
    for (const Error& e : b.heap->leakErrors(report, Violation::HeapLeakAtUnload, "at unload")) first.push_back(e.message);
    for (const Error& e : again.heap->leakErrors(again.heap->leaks(0, roots2), Violation::HeapLeakAtUnload, "at unload"))
        second.push_back(e.message);
    EXPECT_EQ(first, second);
}

// Every rule of the heap is broken by a routine of the heap fixture (the leaks by the leaking
// one, at a gauge's kill or at unload), as every call rule is by a fault fixture.
TEST(HeapFixture, EveryHeapRuleIsBrokenByTheHeapFixture)
{
    std::set<Violation> broken = {Violation::HeapUninitialisedRead, Violation::HeapLeak, Violation::HeapLeakAtUnload};
    for (const Fault& f : kFaults) broken.insert(f.violation);
#define RULE(enumerator, name, doc, hint) EXPECT_TRUE(broken.count(Violation::enumerator)) << name << " has no heap fixture";
    GAUGEBENCH_HEAP_RULES(RULE)
#undef RULE
}
