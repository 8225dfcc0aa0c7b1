// Coverage of module code: counting changes nothing a call returns or the audit reports, and
// it counts the code that ran and only that.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture_util.h"

using namespace gaugebench;

namespace {

// Everything a run of the fixture's gauges shows: readings bit for bit, instruction counts,
// and each fault's violation and message.
std::vector<std::string> play(Module& m)
{
    std::vector<std::string> seen;
    for (const char* g : {"ascending", "descending", "lamp", "legacy", "truncate", "controls"}) {
        // The three passes run on one module, so whatever a call leaves behind carries into the
        // next one and is compared too.
        for (int i = 0; i < 3; ++i) {
            // Token 61 takes -50, 50 and 150 in turn, so the gauges see a negative, a moderate and
            // a larger value.
            m.variables().setDouble(61, 100.0 * i - 50);
            auto up = m.update(g);
            if (!up) {
                // A fault becomes an entry and the loop goes on, so the calls made after a fault
                // must match as well.
                seen.push_back(std::string(g) + " fault " + std::to_string(static_cast<int>(up.error().violation)) + " " +
                               up.error().message);
                continue;
            }
            // The reading is written as its 64-bit pattern: a NaN would not compare equal to
            // itself as a double, and -0.0 would equal 0.0.
            for (const auto& e : up->elements)
                seen.push_back(std::string(g) + " " + std::to_string(e.callbackBits) + " " + std::to_string(e.call.instructions));
        }
    }
    return seen;
}

}  // namespace

TEST(Coverage, CountingChangesNoResultAndNoAuditFinding)
{
    for (const char* dll : {"good", "fault_stack_cleanup", "fault_record_write", "fault_runaway", "fault_jump_outside",
                            "fault_host_write", "fault_data_execution", "fault_write_null", "fault_far_jump_register"}) {
        LoadOptions counted;
        counted.coverage = true;
        // Both loads get the same budget, since it decides where a runaway callback is stopped.
        counted.instructionBudget = 100000;
        LoadOptions plain;
        plain.instructionBudget = 100000;
        auto a = Module::load(fixture::path(dll), plain);
        auto b = Module::load(fixture::path(dll), counted);
        ASSERT_TRUE(a && b) << dll;
        // Each side plays on its own module, so neither run can disturb the other's state.
        EXPECT_EQ(play(**a), play(**b)) << dll;
        // Checked after play has run the gauges, so an empty list cannot merely mean that no code
        // ran.
        EXPECT_TRUE((*a)->coverage().empty()) << dll << ": nothing is counted unless asked for";
        EXPECT_FALSE((*b)->coverage().empty()) << dll;
    }
}

TEST(Coverage, CountsTheBlocksThatRanAndOnlyThose)
{
    LoadOptions counted;
    counted.coverage = true;
    auto m = Module::load(fixture::good(), counted);
    ASSERT_TRUE(m);
    Module& mod = **m;
    // Sums the counts of the ranges holding the address, end excluded: a block at 0x1000 of size
    // 0x10 covers 0x100F but not 0x1010. Coverage is read afresh on each call, so the total runs
    // from loading onwards.
    auto ran = [&](uint32_t address) {
        uint64_t times = 0;
        for (const auto& r : mod.coverage())
            if (address >= r.address && address < r.address + r.size) times += r.count;
        return times;
    };
    auto ascending = mod.gauge("ascending");
    ASSERT_TRUE(ascending);
    const ElementView* needle = fixture::callbackElement(*ascending);
    ASSERT_TRUE(needle);
    const uint32_t callback = needle->callback;
    EXPECT_EQ(ran(callback), 0u) << "loading runs the entry point and ModuleInit, no callback";
    const uint32_t entry = mod.imageBase() + mod.file().entryPointRva();
    EXPECT_EQ(ran(entry), 1u);
    // Calls the callback directly, once per pass, so its first block must count exactly four.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(mod.callElementCallback(*needle));
    EXPECT_EQ(ran(callback), 4u);
    // Every counted block lies in a code section of the image.
    for (const auto& r : mod.coverage()) {
        EXPECT_GT(r.size, 0u);
        EXPECT_GE(r.address, mod.imageBase());
        // The end is exclusive, so a block may finish exactly at the image's end.
        EXPECT_LE(r.address + r.size, mod.imageBase() + mod.imageSize());
    }
}

TEST(Coverage, FunctionsAreNamedByTheRecordsThatPointAtThem)
{
    auto m = Module::load(std::string(GAU_DIR) + "/lorvic.gau");
    ASSERT_TRUE(m);
    std::vector<std::string> names;
    // No gauge is opened or updated first: the names must be there from loading alone.
    for (const auto& f : (*m)->functions()) names.push_back(f.name);
    for (const char* want : {"entry point", "ModuleInit", "callback of gauge knots' needle", "callback of gauge cn1's needle",
                             "click function of Fuel_Selector's area 1"})
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.find(want) != std::string::npos; }))
            << want;
}
