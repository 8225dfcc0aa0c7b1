// Every breach of the calling contract is caught: each fixture DLL swaps the "ascending"
// needle's callback for a routine with one fault, reached through an ordinary update.
#include <gtest/gtest.h>

#include <bit>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <set>

#include "fixture_util.h"

using namespace gaugebench;

TEST(Abi, EachFaultyCallbackIsReportedAsItsViolation)
{
    struct Case {
        const char* dll;
        Violation violation;
        const char* words;
    };
    const Case cases[] = {
#define FAULT(fixture, rule, routine, words) {"fault_" #fixture, Violation::rule, words},
#include "faults.h"
#undef FAULT
    };
    for (const auto& c : cases) {
        auto m = Module::load(fixture::path(c.dll));
        ASSERT_TRUE(m) << c.dll << ": " << m.error().message;
        (*m)->setInstructionBudget(100000);
        auto up = (*m)->update("ascending");
        ASSERT_FALSE(up) << c.dll << " passed";
        EXPECT_EQ(up.error().kind, ErrorKind::Abi) << c.dll;
        const std::string report = errorText(up.error());
        EXPECT_EQ(up.error().violation, c.violation) << c.dll << ": " << report;
        EXPECT_NE(report.find(c.words), std::string::npos) << c.dll << ": " << report;
        // Every fault names its rule, and its hint starts with the rule's cure.
        EXPECT_NE(report.find(std::string("; rule: ") + violationName(c.violation) + ";"), std::string::npos)
            << c.dll << ": " << report;
        EXPECT_EQ(up.error().hint.rfind(violationHint(c.violation), 0), 0u) << c.dll << ": " << up.error().hint;
        // Every fault names the call it came from, as the innermost of its context.
        ASSERT_FALSE(up.error().context.empty()) << c.dll << ": " << report;
        EXPECT_EQ(up.error().context.back().rfind("callback of needle 0x", 0), 0u) << c.dll << ": " << report;
        // The module stays usable for the calls that are sound, and they start from the
        // platform's control state again.
        auto other = (*m)->update("descending");
        EXPECT_TRUE(other) << c.dll << ": " << (other ? "" : other.error().message);
        auto controls = (*m)->update("controls");
        ASSERT_TRUE(controls) << c.dll << ": " << controls.error().message;
        EXPECT_EQ(static_cast<uint32_t>(std::bit_cast<double>(controls->elements[0].callbackBits)), 0x27F1F80u) << c.dll;
    }
}

// DF and the control state are read back only after a call ran an instruction that may
// change them, which each address is decoded once to know: code the host rewrites is
// decoded again, so std written over a cld is seen at the next call.
TEST(Abi, RewrittenCodeIsDecodedAgain)
{
    auto m = Module::load(fixture::path("fault_direction_flag"));
    ASSERT_TRUE(m) << m.error().message;
    Module& mod = **m;
    auto ascending = mod.gauge("ascending");
    ASSERT_TRUE(ascending);
    const ElementView* needle = fixture::callbackElement(*ascending);
    ASSERT_TRUE(needle);
    const uint32_t routine = needle->callback;
    auto first = mod.readBytes(routine, 1);
    ASSERT_TRUE(first && (*first)[0] == 0xFD) << "the routine starts with std";
    const uint8_t cld[] = {0xFC}, std[] = {0xFD};
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(mod.writeBytes(routine, cld));
        EXPECT_TRUE(mod.update("ascending")) << "round " << round;
        ASSERT_TRUE(mod.writeBytes(routine, std));
        auto up = mod.update("ascending");
        ASSERT_FALSE(up) << "round " << round;
        EXPECT_EQ(up.error().violation, Violation::DirectionFlag) << up.error().message;
    }
}

// Module code may rewrite its own code in a section it may write: what it wrote is decoded
// before it runs, here a std written over a cld and run in the same call.
TEST(Abi, CodeAModuleRewritesIsDecodedAgain)
{
    auto m = Module::load(fixture::path("fault_self_modified"));
    ASSERT_TRUE(m) << m.error().message;
    for (int call = 0; call < 2; ++call) {
        auto up = (*m)->update("ascending");
        ASSERT_FALSE(up) << "call " << call;
        EXPECT_EQ(up.error().violation, Violation::DirectionFlag) << up.error().message;
    }
}

TEST(Abi, EveryRuleIsBrokenByAFaultFixture)
{
    std::set<Violation> broken;
#define FAULT(fixture, rule, routine, words) broken.insert(Violation::rule);
#include "faults.h"
#undef FAULT
#define RULE(enumerator, name, doc, hint) EXPECT_TRUE(broken.count(Violation::enumerator)) << name << " has no fault fixture";
    GAUGEBENCH_AUDIT_RULES(RULE)
#undef RULE
}

TEST(Abi, GoodModulePassesEveryCall)
{
    auto m = Module::load(fixture::good());
    ASSERT_TRUE(m);
    Module& mod = **m;
    for (const char* g : {"ascending", "descending", "lamp", "legacy", "truncate", "controls"}) {
        ASSERT_TRUE(mod.open(g)) << g;
        auto up = mod.update(g);
        ASSERT_TRUE(up) << g << ": " << up.error().message;
        auto gv = mod.gauge(g);
        ASSERT_TRUE(gv);
        EXPECT_TRUE(mod.callRoutine(*gv, Routine::Generate, 3)) << g;
        EXPECT_TRUE(mod.callRoutine(*gv, Routine::Draw)) << g;
        ASSERT_TRUE(mod.close(g)) << g;
    }
    EXPECT_TRUE(mod.callModuleDeinit());
}

TEST(Abi, DoubleResultsKeepTheirBits)
{
    auto m = Module::load(fixture::good());
    ASSERT_TRUE(m);
    auto g = (*m)->gauge("ascending");
    ASSERT_TRUE(g);
    const ElementView& needle = g->elements[1];
    const uint64_t patterns[] = {
        0x8000000000000000ull,  // -0.0
        0x7FF0000000000000ull,  // +inf
        0xFFF0000000000000ull,  // -inf
        0x7FF8000000000000ull,  // quiet NaN
        0x7FF8000000000123ull,  // NaN with a payload
        0x0000000000000001ull,  // smallest subnormal
        0x4085E00000000000ull,  // 700.0
    };
    for (uint64_t bits : patterns) {
        std::array<uint8_t, 8> raw;
        std::memcpy(raw.data(), &bits, 8);
        (*m)->variables().setRaw(1000, raw);
        auto r = (*m)->callElementCallback(needle);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->st0Bits, bits) << std::hex << bits;
        EXPECT_GT(r->instructions, 0u);
    }
}

TEST(Abi, FisttpStoresTheIntegerIndefiniteAsHardwareDoes)
{
    // The truncate gauge's callback returns the low 32 bits of fisttp's 64-bit result.
    auto m = Module::load(fixture::good());
    ASSERT_TRUE(m);
    struct Case {
        double source, reading;
    };
    const Case cases[] = {
        {2.9, 2.0},
        {-1.5, -1.0},
        {std::nan(""), 0.0},    // indefinite 0x8000000000000000: low half 0
        {1e300, 0.0},
        {-1e300, 0.0},
        {4294967298.0, 2.0},    // in range: wraps modulo 2^32
    };
    for (const auto& c : cases) {
        (*m)->variables().setDouble(1004, c.source);
        auto up = (*m)->update("truncate");
        ASSERT_TRUE(up) << up.error().message;
        EXPECT_EQ(std::bit_cast<double>(up->elements[0].callbackBits), c.reading) << c.source;
    }
}

// The platform's control words and a clear x87 status word (TOP 0, no exception flag, no
// condition bit) as module code finds them: on the first call, after calls that returned as
// they must (the quick entry: after a double-returning callback, and after the controls
// callback itself, which leaves the divide-by-zero flag set), and after a call that left the
// x87 stack unbalanced.
TEST(Abi, ModuleCodeStartsWithThePlatformControlWordsAndAClearStatus)
{
    struct Case {
        const char* module;
        const char* before;  // the gauge whose callback runs first, or null
        bool beforeReturns;
    };
    for (const Case& c : {Case{"good", nullptr, true}, Case{"good", "ascending", true}, Case{"good", "controls", true},
                          Case{"fault_fpu_overflow", "ascending", false}}) {
        auto m = Module::load(fixture::path(c.module));
        ASSERT_TRUE(m) << c.module;
        const std::string what = std::string(c.module) + ", after " + (c.before ? c.before : "nothing");
        if (c.before) {
            const GaugeView before = *(*m)->gauge(c.before);
            EXPECT_EQ((*m)->callElementCallback(*fixture::callbackElement(before)).ok(), c.beforeReturns) << what;
        }
        for (int i = 0; i < 2; ++i) {  // and once more after itself
            const GaugeView controls = *(*m)->gauge("controls");
            auto r = (*m)->callElementCallback(*fixture::callbackElement(controls));
            ASSERT_TRUE(r) << r.error().message;
            const auto words = static_cast<uint64_t>(r->st0);
            EXPECT_EQ(words >> 32, 0u) << "x87 status word: " << what;
            EXPECT_EQ((words >> 16) & 0xFFFF, 0x27Fu) << "x87 control word: " << what;
            EXPECT_EQ(words & 0xFFFF, 0x1F80u) << "MXCSR: " << what;
        }
    }
}

TEST(Abi, CodeTheEmulatorCannotTranslateIsAFaultNotACrash)
{
    auto m = Module::load(fixture::path("fault_far_jump_register"));
    ASSERT_TRUE(m) << m.error().message;
    testing::internal::CaptureStderr();
    auto up = (*m)->update("ascending");
    // The emulator's own abort line never reaches the user: the host reports the fault.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().violation, Violation::CpuFault) << up.error().message;
    EXPECT_NE(up.error().message.find("cannot translate"), std::string::npos) << up.error().message;
    // The engine is not trusted again; the host keeps running.
    auto again = (*m)->update("descending");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().violation, Violation::CpuFault);
    EXPECT_TRUE(Module::load(fixture::good()));
}

TEST(Abi, AnAbortOutsideModuleCodeReachesTheHandlerInstalledBefore)
{
    // A fuzzer or test harness catches aborts with its own handler; the emulator boundary's
    // landing must pass every abort that is not its own on to it.
    EXPECT_EXIT(
        {
            struct sigaction sa {};
            sa.sa_handler = [](int) { std::_Exit(42); };
            sigaction(SIGABRT, &sa, nullptr);
            auto m = Module::load(fixture::path("fault_far_jump_register"));
            if (!m || (*m)->update("ascending")) std::_Exit(1);  // the landing still catches its own
            std::abort();
        },
        testing::ExitedWithCode(42), "");
}

TEST(Abi, UsingAFailedResultAsAValueEndsInOneLine)
{
    EXPECT_EXIT(
        {
            auto m = Module::load(fixture::path("no-such"));
            (void)m.value()->file();
        },
        testing::ExitedWithCode(70), "^gaugebench: internal error: a failed result was used as a value: .*no-such.dll: no such file\n$");
}

TEST(Abi, IconWithoutImagesAndAMissingBitmapIsAnErrorNotACrash)
{
    auto m = Module::load(fixture::path("fault_icon_missing_bitmap"));
    ASSERT_TRUE(m) << m.error().message;
    auto open = (*m)->open("lamp");
    ASSERT_FALSE(open);
    EXPECT_NE(open.error().message.find("missing resource type 2 id 0x999"), std::string::npos) << open.error().message;
    EXPECT_TRUE((*m)->open("ascending"));
}
