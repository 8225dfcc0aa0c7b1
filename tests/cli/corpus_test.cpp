// The corpus (tests/corpus): gauge modules built the ordinary way, with the compilers' own C
// and C++ runtimes, through the built gaugebench as a developer bringing such a gauge runs it.
// Each module loads, passes inspect and validate with no finding, renders, and plays its
// scenario; a gauge that draws what a freestanding fixture gauge draws gives the same PNG;
// the module's own output (OutputDebugStringA) shows, in the order the runtime made it; and a
// call of a function no table provides is a fault naming DLL!function and its source line.

#include "command_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using command_run::Outcome;
using command_run::slurp;

namespace {

const std::string kCorpus = std::string(GAU_DIR) + "/corpus/";
const std::string kGood = std::string(GAU_DIR) + "/fixtures/good.dll";

std::string module(const std::string& name) { return kCorpus + name + ".gau"; }

// A module of the corpus, and what it must draw like: the fixture gauge of good.dll with the
// same records, and the host values at which both draw the same pixels (the module's own
// values first, then the fixture's).
struct CorpusModule {
    const char* name;
    const char* fixtureGauge;
    std::vector<std::string> set;          // for the corpus module, TOKEN=VALUE
    std::vector<std::string> fixtureSet;   // for good.dll
};

void PrintTo(const CorpusModule& m, std::ostream* os) { *os << m.name << " at " << m.set.front(); }

const CorpusModule kModules[] = {
    {"c_crosswind", "descending", {"1001=60", "1005=90"}, {"1001=60"}},
    {"speed_static", "descending", {"1001=60"}, {"1001=60"}},
    {"speed_shared", "descending", {"1001=35"}, {"1001=35"}},
    {"speed_clang", "descending", {"1001=80"}, {"1001=80"}},
    {"zlib_lamp", "lamp", {"1002=1"}, {"1002=1"}},
    {"exception_needle", "descending", {"1001=25"}, {"1001=25"}},
    {"exception_needle", "descending", {"1001=400"}, {"1001=100"}},   // thrown and caught: pinned
    {"tls_lamp", "lamp", {"1002=1"}, {"1002=1"}},
    {"init_order", "lamp", {"1002=1"}, {"1002=1"}},
    {"settings_needle", "descending", {"1001=50"}, {"1001=50"}},
    {"settings_needle", "descending", {"1001=95"}, {"1001=80"}},     // its settings file's stop
    {"delay_lamp", "lamp", {"1002=1"}, {"1002=1"}},                  // lit only when its loads counted right
};

class Corpus : public command_run::CommandTest, public ::testing::WithParamInterface<CorpusModule> {
protected:
    // render GAUGE of FILE at `set` into dir/<png>; the PNG's bytes.
    std::string render(const std::string& file, const std::string& gauge, const std::vector<std::string>& set,
                       const std::string& png)
    {
        std::vector<std::string> args = {"render", file, gauge, "-o", (dir / png).string()};
        for (const auto& s : set) args.insert(args.end(), {"--set", s});
        const Outcome r = run(args);
        EXPECT_EQ(r.exitCode, 0) << file << "\n" << r.out << r.err;
        return slurp(dir / png);
    }
};

TEST_P(Corpus, LoadsValidatesRunsAndDrawsAsTheFixture)
{
    const CorpusModule& m = GetParam();
    const Outcome inspected = run({"inspect", module(m.name)});
    ASSERT_EQ(inspected.exitCode, 0) << inspected.out << inspected.err;
    EXPECT_NE(inspected.out.find(m.name), std::string::npos) << inspected.out;

    const Outcome validated = run({"validate", module(m.name)});
    EXPECT_EQ(validated.exitCode, 0) << validated.out << validated.err;
    EXPECT_NE(validated.out.find("validate: 1 module(s), 0 failed;"), std::string::npos) << validated.out;

    const Outcome ran = run({"run", kCorpus + m.name + ".scenario.toml"});
    EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;

    const std::string drawn = render(module(m.name), m.name, m.set, "corpus.png");
    const std::string expected = render(kGood, m.fixtureGauge, m.fixtureSet, "fixture.png");
    ASSERT_FALSE(drawn.empty());
    EXPECT_TRUE(drawn == expected) << m.name << " at " << m.set.front() << " draws other pixels than good.dll's "
                                   << m.fixtureGauge << " at " << m.fixtureSet.front();
}

INSTANTIATE_TEST_SUITE_P(Modules, Corpus, ::testing::ValuesIn(kModules),
                         [](const ::testing::TestParamInfo<CorpusModule>& info) {
                             return std::string(info.param.name) + "_" + std::to_string(info.index);
                         });

class CorpusOutput : public command_run::CommandTest {
protected:
    // Where each of `lines` first appears in `text`, in order; npos for a missing one.
    static std::vector<size_t> positions(const std::string& text, const std::vector<std::string>& lines)
    {
        std::vector<size_t> at;
        for (const auto& l : lines) at.push_back(text.find(l));
        return at;
    }
};

// The runtime runs constructors by priority, then DllMain; at detach, exit handlers and
// destructors in the reverse order of their registration (init_order.cpp).
TEST_F(CorpusOutput, ConstructorsAndExitHandlersRunInTheRuntimesOrder)
{
    const Outcome r = run({"run", kCorpus + "init_order.scenario.toml"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::vector<std::string> order = {
        "init_order: construct early", "init_order: construct late", "init_order: construct plain",
        "init_order: DllMain process attach", "init_order: DllMain process detach", "init_order: destroy plain",
        "init_order: exit handler", "init_order: destroy late", "init_order: destroy early",
    };
    const auto at = positions(r.err, order);
    for (size_t i = 0; i < order.size(); ++i) {
        ASSERT_NE(at[i], std::string::npos) << "no \"" << order[i] << "\" in\n" << r.err;
        if (i > 0) EXPECT_LT(at[i - 1], at[i]) << order[i - 1] << " after " << order[i] << " in\n" << r.err;
    }
}

// A DLL the module names only in its delay-import directory is attached when module code
// loads it, once however often it is loaded, detached when its count drops to zero (70 times
// over), loaded again through the runtime's delay helper at the first reading, and detached
// at unload (delay_lamp.cpp); the lamp is lit only when GetModuleHandleA saw each step.
TEST_F(CorpusOutput, ADelayLoadedDllIsAttachedWhenLoadedAndDetachedAtItsLastFree)
{
    const Outcome r = run({"run", kCorpus + "delay_lamp.scenario.toml"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("delay_lamp icon 1"), std::string::npos) << r.out;
    const std::string attach = "lamp_level: DllMain process attach", detach = "lamp_level: DllMain process detach";
    std::vector<std::string> seen;
    for (size_t at = 0; (at = r.err.find("lamp_level: DllMain process ", at)) != std::string::npos; ++at)
        seen.push_back(r.err.substr(at, attach.size()) == attach ? "attach" : "detach");
    std::vector<std::string> expected;
    for (int i = 0; i < 70 + 1; ++i) expected.insert(expected.end(), {"attach", "detach"});
    EXPECT_EQ(seen, expected) << r.err;

    const Outcome inspected = run({"inspect", module("delay_lamp")});
    EXPECT_NE(inspected.out.find("lamp_level.dll: 1 function(s)"), std::string::npos) << inspected.out;
    EXPECT_NE(inspected.out.find("DLL lamp_level.dll delay-loaded from "), std::string::npos) << inspected.out;
}

// The global object's constructor read the settings file beside the module, and the callback
// tells a reading that moved (speed.cpp); the TLS callback ran at attach (tls_lamp.cpp); the
// install routine inflated the face with zlib1.dll (zlib_lamp.cpp); the settings file of
// GetPrivateProfileStringA was read (settings_needle.cpp).
TEST_F(CorpusOutput, TheModulesOwnOutputShows)
{
    const struct {
        const char* name;
        std::vector<std::string> lines;
    } cases[] = {
        {"speed_static", {"speed_static: 3 settings from ", "speed_static.cfg: scale 1, offset 0, wobble 0", "speed_static: 60.0 kt (peak 60.0)"}},
        {"speed_shared", {"speed_shared: 3 settings from ", "speed_shared: 60.0 kt"}},
        {"speed_clang", {"speed_clang: 3 settings from ", "speed_clang: 60.0 kt"}},
        {"tls_lamp", {"tls_lamp: TLS callback, process attach"}},
        {"zlib_lamp", {"zlib_lamp: face inflated, 2678 of 2678 bytes, the same as the bitmap"}},
        {"settings_needle", {"settings_needle: indicated speed, stop at 80"}},
    };
    for (const auto& c : cases) {
        const Outcome r = run({"run", kCorpus + c.name + ".scenario.toml"});
        EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.out << r.err;
        for (const auto& line : c.lines)
            EXPECT_NE(r.err.find(line), std::string::npos) << c.name << ": no \"" << line << "\" in\n" << r.err;
    }
}

// render shows the module's output as run does: on stderr after the module's name, each
// line with the function and the source line that wrote it; the PNG on stdout stays clean.
TEST_F(CorpusOutput, RenderShowsTheModulesOutputAsRunDoes)
{
    const Outcome r = run({"render", module("speed_static"), "speed_static", "--set", "1001=60", "-o", "-"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const std::string line : {"speed_static.gau: speed_static: 3 settings from ",
                                   "speed_static.gau: speed_static: 60.0 kt (peak 60.0)  [OutputDebugStringA at "}) {
        const size_t at = r.err.find(line);
        ASSERT_NE(at, std::string::npos) << "no \"" << line << "\" in\n" << r.err;
        EXPECT_NE(r.err.substr(at, r.err.find('\n', at) - at).find("(speed.cpp:"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << "nothing but the picture on stdout";
}

// The line of outside_tables.cpp that calls the function no table provides.
int outsideTheTablesLine()
{
    std::ifstream in(std::string(SOURCE_DIR) + "/tests/corpus/outside_tables.cpp");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        if (line.find("// outside the tables") != std::string::npos) return n;
    }
    return 0;
}

// The module loads (its import resolves to a trap); every command that calls the gauge's
// callback stops at the call with a fault naming the import and the caller's line.
TEST_F(CorpusOutput, AFunctionOutsideTheTablesFaultsAtItsSourceLine)
{
    const int line = outsideTheTablesLine();
    ASSERT_GT(line, 0);
    const std::string where = "outside_tables.cpp:" + std::to_string(line);
    // inspect lists the import; its sample call of the callback stops at the trap, as any
    // faulting module's does.
    const Outcome inspected = run({"inspect", module("outside_tables")});
    EXPECT_NE(inspected.out.find("GetSystemPowerStatus"), std::string::npos) << inspected.out;
    EXPECT_NE((inspected.out + inspected.err).find(where), std::string::npos) << inspected.out << inspected.err;

    const std::vector<std::vector<std::string>> commands = {
        {"render", module("outside_tables"), "outside_tables", "--set", "1001=50", "-o", (dir / "o.png").string()},
        {"validate", module("outside_tables")},
        {"run", kCorpus + "outside_tables.scenario.toml"},
    };
    for (const auto& args : commands) {
        const Outcome r = run(args);
        const std::string said = r.out + r.err;
        EXPECT_NE(r.exitCode, 0) << args[0] << "\n" << said;
        EXPECT_NE(said.find("KERNEL32.dll!GetSystemPowerStatus"), std::string::npos) << args[0] << "\n" << said;
        EXPECT_NE(said.find(where), std::string::npos) << args[0] << ": no " << where << " in\n" << said;
    }
}

}  // namespace

namespace {
// The line of validate's table for the check `name` ("" for none).
std::string row(const std::string& out, const std::string& name)
{
    for (size_t at = 0; at < out.size();) {
        const size_t end = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, end - at);
        if (line.find("  " + name + "  ") != std::string::npos) return line;
        at = end + 1;
    }
    return "";
}
}  // namespace

// validate runs the runtime's startup and shutdown phase by phase: clean on the corpus (the
// DLLs' before the module's, the delay-loaded one's among the module's own), a constructor
// that leaves the x87 control word changed fails it at its line; what the runtime ran is
// counted; a trap module code called fails the imports row.
TEST_F(CorpusOutput, ValidateRowsOfStartupShutdownAndTheRuntime)
{
    for (const char* name : {"speed_static", "speed_shared", "init_order", "tls_lamp", "delay_lamp", "c_crosswind"}) {
        const Outcome r = run({"validate", module(name), "--strictness", "1"});
        EXPECT_EQ(r.exitCode, 0) << name << "\n" << r.out << r.err;
        const std::string startup = row(r.out, "startup and shutdown");
        EXPECT_NE(startup.find(" pass "), std::string::npos) << name << "\n" << r.out;
        EXPECT_NE(startup.find("module: entry point (pseudo-relocation, constructors, DllMain)); shutdown:"), std::string::npos)
            << name << ": " << startup;
        EXPECT_NE(startup.find("x87 control word 0x027F and MXCSR 0x1F80"), std::string::npos) << startup;
        const std::string counts = row(r.out, "constructors and exit handlers");
        EXPECT_NE(counts.find(" pass "), std::string::npos) << name << "\n" << r.out;
        EXPECT_EQ(counts.find(" 0 initialiser(s)"), std::string::npos) << counts;
        EXPECT_EQ(row(r.out, "imports").find("FAIL"), std::string::npos) << name << "\n" << r.out;
    }
    const Outcome shared = run({"validate", module("speed_shared"), "--strictness", "1"});
    const std::string phases = row(shared.out, "startup and shutdown");
    EXPECT_LT(phases.find("DLL libgcc_s_dw2-1.dll: DllMain (its entry point, process attach)"),
              phases.find("DLL libstdc++-6.dll: DllMain (its entry point, process attach)")) << phases;
    EXPECT_LT(phases.find("DLL libstdc++-6.dll: DllMain (its entry point, process detach)"),
              phases.find("DLL libgcc_s_dw2-1.dll: DllMain (its entry point, process detach)")) << phases;

    int line = 0, n = 0;
    std::ifstream in(std::string(SOURCE_DIR) + "/tests/corpus/ctor_control_word.cpp");
    for (std::string text; std::getline(in, text);)
        if (++n, text.find("// changes the control word") != std::string::npos) line = n;
    ASSERT_GT(line, 0);
    const Outcome changed = run({"validate", module("ctor_control_word"), "--strictness", "1"});
    EXPECT_EQ(changed.exitCode, 1) << changed.out;
    const std::string failed = row(changed.out, "startup and shutdown");
    EXPECT_NE(failed.find("FAIL"), std::string::npos) << changed.out;
    EXPECT_NE(failed.find("startup: module: DllMain (its entry point, process attach): "), std::string::npos) << failed;
    EXPECT_NE(failed.find("changed the x87 control word (0x27f became 0xe7f)"), std::string::npos) << failed;
    EXPECT_NE(failed.find("ctor_control_word.cpp:" + std::to_string(line) + " in Rounding"), std::string::npos) << failed;

    const Outcome outside = run({"validate", module("outside_tables"), "--strictness", "1"});
    const std::string imports = row(outside.out, "imports");
    EXPECT_NE(imports.find("FAIL"), std::string::npos) << outside.out;
    EXPECT_NE(imports.find("module code called KERNEL32.dll!GetSystemPowerStatus"), std::string::npos) << imports;
}

// validate says what a module imports, as the loader bound it: a shipped module nothing (its
// freestanding row), a module built the ordinary way each import's provider, warning of one
// the bench does not provide that nothing called.
TEST_F(CorpusOutput, ValidateSaysWhatTheModuleImports)
{
    const Outcome shipped = run({"validate", std::string(GAU_DIR) + "/lorvic.gau", "--strictness", "1"});
    EXPECT_NE(shipped.out.find("freestanding                 pass     imports nothing"), std::string::npos) << shipped.out;
    const Outcome ordinary = run({"validate", module("speed_static"), "--strictness", "1"});
    EXPECT_EQ(ordinary.exitCode, 0) << ordinary.out << ordinary.err;
    EXPECT_NE(ordinary.out.find("from the bench's tables"), std::string::npos) << ordinary.out;
    const Outcome outside = run({"validate", module("outside_tables"), "--strictness", "1"});
    EXPECT_NE(outside.out.find("the bench does not provide (a call of one faults): KERNEL32.dll!GetSystemPowerStatus"),
              std::string::npos) << outside.out;
}
