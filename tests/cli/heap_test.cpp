// The checked heap through gaugebench validate: a gauge that leaks a block every install and
// kill cycle fails its heap row with the allocation's line, the same on every run; with
// --no-heap-check the row is skipped; the corpus's clean modules and the shipped modules
// pass every heap row at the top strictness.
#include "command_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

using command_run::Outcome;

namespace {

const std::string kLeakCycle = std::string(GAU_DIR) + "/corpus/heap/leak_cycle.dll";

// The line of leak_cycle.cpp holding `marker`.
int sourceLine(const std::string& marker)
{
    std::ifstream in(std::string(SOURCE_DIR) + "/tests/corpus/heap/leak_cycle.cpp");
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (++n, line.find(marker) != std::string::npos) return n;
    return 0;
}

// validate's rows without its timings.
std::string rows(const std::string& out) { return std::regex_replace(out, std::regex("[0-9.]+ s"), "T s"); }

class Heap : public command_run::CommandTest {};

}  // namespace

TEST_F(Heap, ALeakEachInstallAndKillFailsValidateWithTheAllocationsLine)
{
    const Outcome first = run({"validate", kLeakCycle});
    EXPECT_EQ(first.exitCode, 1) << first.out << first.err;
    const std::string site = "allocated by malloc at LeakyInstall (leak_cycle.cpp:" +
                             std::to_string(sourceLine("the block each cycle leaks")) + ")";
    std::smatch row;
    ASSERT_TRUE(std::regex_search(first.out, row, std::regex("heap: heap leak +FAIL +([^\n]*)"))) << first.out;
    EXPECT_NE(row[1].str().find("1 block (32 bytes) definitely lost, " + site + " since gauge leaky was installed"),
              std::string::npos) << row[1];
    // The sound gauge and the churning one leak nothing: only leaky's cycles are counted.
    EXPECT_EQ(row[1].str().find("gauge sound"), std::string::npos) << row[1];
    EXPECT_EQ(row[1].str().find("gauge churn"), std::string::npos) << row[1];
    EXPECT_NE(first.out.find("heap: heap overflow                     pass"), std::string::npos) << first.out;
    // Left at unload: a warning at the default strictness, a failure at the top one.
    EXPECT_TRUE(std::regex_search(first.out, std::regex("heap: heap blocks left at unload +warning +[0-9]+ blocks \\([0-9]+ bytes\\) definitely lost, " +
                                                         std::regex_replace(site, std::regex("[()]"), "\\$&"))))
        << first.out;
    const Outcome top = run({"validate", "--strictness", "10", kLeakCycle});
    EXPECT_NE(top.out.find("heap: heap blocks left at unload        FAIL"), std::string::npos) << top.out;

    // CI annotations at the allocation's line: the leak an error, the blocks left a warning.
    const Outcome annotated = run({"validate", "--annotations", "github", kLeakCycle});
    // (the file as the working folder sees it)
    const std::string at = "tests/corpus/heap/leak_cycle.cpp,line=" + std::to_string(sourceLine("the block each cycle leaks"));
    EXPECT_TRUE(std::regex_search(annotated.out, std::regex("::error file=[^,\n]*" + at + "::heap: heap leak: 1 block \\(32 bytes\\) definitely lost")))
        << annotated.out;
    EXPECT_TRUE(std::regex_search(annotated.out, std::regex("::warning file=[^,\n]*" + at + "::heap: heap blocks left at unload: ")))
        << annotated.out;

    const Outcome again = run({"validate", kLeakCycle});
    EXPECT_EQ(rows(again.out), rows(first.out));

    const Outcome unchecked = run({"validate", "--no-heap-check", kLeakCycle});
    EXPECT_EQ(unchecked.exitCode, 0) << unchecked.out << unchecked.err;
    EXPECT_TRUE(std::regex_search(unchecked.out, std::regex("\n  -  +heap +skipped +not checked \\(--no-heap-check\\)")))
        << unchecked.out;
}

TEST_F(Heap, CleanModulesPassEveryHeapRowAtTheTopStrictness)
{
    const std::string corpus = std::string(GAU_DIR) + "/corpus/";
    for (const std::string& file :
         {corpus + "c_crosswind.gau", corpus + "speed_static.gau", corpus + "speed_shared.gau", corpus + "speed_clang.gau",
          corpus + "zlib_lamp.gau", corpus + "exception_needle.gau", corpus + "tls_lamp.gau", corpus + "init_order.gau",
          corpus + "settings_needle.gau", std::string(GAU_DIR) + "/lorvic.gau", std::string(GAU_DIR) + "/QVX_ZK8.nozzle.1.gau"}) {
        const Outcome r = run({"validate", "--strictness", "10", file});
        EXPECT_EQ(r.exitCode, 0) << file << "\n" << r.out << r.err;
        EXPECT_FALSE(std::regex_search(r.out, std::regex("heap[^\n]*(FAIL|warning)"))) << file << "\n" << r.out;
        EXPECT_TRUE(r.out.find("heap: heap leak") != std::string::npos || r.out.find("a freestanding module: no heap") != std::string::npos)
            << file << "\n" << r.out;
    }
}
