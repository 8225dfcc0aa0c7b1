// The boundary between host and module: a host function's stack slots follow from its
// parameters' types, its convention says who removes them, its result lands where its type
// says, and a host function may call module code back, nested, under the same audit.
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "fixture_util.h"

using namespace gaugebench;

namespace {

struct Loaded {
    std::unique_ptr<Module> module;
    uint32_t routine(const char* name) const { return *module->exportAddress(name); }
};

Loaded loadBoundaryFixture()
{
    auto m = Module::load(fixture::path("boundary"));
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return {m ? std::move(*m) : nullptr};
}

// A provider of its own, declared as the panel services are: each behaviour's parameters
// and result come from the signature module code calls it with.
struct Readings {
    std::vector<std::pair<uint32_t, double>> set;
    Result<uint32_t> Set(HostCall&, uint32_t token, double value)
    {
        set.emplace_back(token, value);
        return token;
    }
    Result<double> Add(HostCall&, int32_t a, double b, int32_t c) { return a + b + c; }
    Result<uint32_t> SetTwoWords(HostCall&, uint32_t token, uint32_t) { return token; }
};

}  // namespace

TEST(Boundary, ADoubleParameterTakesTwoSlotsAndTheStackStaysBalanced)
{
    Loaded f = loadBoundaryFixture();
    ASSERT_TRUE(f.module);
    Readings readings;
    auto set = f.module->boundary().add(
        Declared<uint32_t(uint32_t, double)>::declare<&Readings::Set>(readings, "test", "Set", Convention::CalleeCleans));
    ASSERT_TRUE(set);
    static_assert(Declared<uint32_t(uint32_t, double)>::kSlots == 3);
    const uint32_t stub = *set;
    auto r = f.module->callFunction(f.routine("PassDouble"), std::vector<uint32_t>{stub});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->eax, 15u);
    EXPECT_EQ(readings.set, (std::vector<std::pair<uint32_t, double>>{{7, 2.5}, {8, -0.5}}));
    EXPECT_EQ(r->serviceCalls, 2u);

    // The same call through a declaration that counts two slots leaves the caller's stack 4
    // bytes off: it returns through a word that is no return address, and the audit stops
    // it there, in the routine that made the call.
    auto wrong = f.module->boundary().add(Declared<uint32_t(uint32_t, uint32_t)>::declare<&Readings::SetTwoWords>(
        readings, "test", "SetTwoWords", Convention::CalleeCleans));
    ASSERT_TRUE(wrong);
    auto off = f.module->callFunction(f.routine("PassDouble"), std::vector<uint32_t>{*wrong});
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().violation, Violation::ExecuteOutside) << off.error().message;
    EXPECT_NE(errorText(off.error()).find("in PassDouble"), std::string::npos) << errorText(off.error());
}

TEST(Boundary, ACallerCleansFunctionLeavesItsArgumentsAndReturnsInSt0)
{
    Loaded f = loadBoundaryFixture();
    ASSERT_TRUE(f.module);
    Readings readings;
    auto add = f.module->boundary().add(
        Declared<double(int32_t, double, int32_t)>::declare<&Readings::Add>(readings, "test", "Add", Convention::CallerCleans));
    ASSERT_TRUE(add);
    EXPECT_EQ(f.module->boundary().functionAt(*add)->result, ResultIn::St0);
    auto r = f.module->callFunction(f.routine("PassCdecl"), std::vector<uint32_t>{*add}, ReturnKind::Double);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->st0Bits, std::bit_cast<uint64_t>(6.5 + 30.25));
}

TEST(Boundary, HostFunctionsCallModuleCodeBackNestedAndAFaultNamesTheChain)
{
    Loaded f = loadBoundaryFixture();
    ASSERT_TRUE(f.module);
    uint32_t fault = 0;
    int calls = 0;
    HostFunction again;
    again.library = "test";
    again.name = "Again";
    again.stackSlots = 2;
    again.callsBack = true;
    again.behaviour = [&](HostCall& call, std::span<const uint32_t> slots) -> Result<HostReturn> {
        ++calls;
        const uint32_t args[] = {call.stub, slots[1], fault};
        GB_ASSIGN(CallResult inner, call.callModule(slots[0], args, ReturnKind::Int32));
        EXPECT_EQ(call.machine().callDepth(), 2u - slots[1]);
        return HostReturn{.eax = inner.eax};
    };
    auto stub = f.module->boundary().add(std::move(again));
    ASSERT_TRUE(stub);
    const uint32_t nest = f.routine("Nest");

    // Nest(2) calls Again, which calls Nest(1), which calls Again, which calls Nest(0).
    auto r = f.module->callFunction(nest, std::vector<uint32_t>{*stub, 2, 0});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->eax, 102u);
    EXPECT_EQ(calls, 2);

    // The innermost call faults: the report is at its instruction, with the calls that led
    // there, and the module runs again afterwards.
    fault = 1;
    auto bad = f.module->callFunction(nest, std::vector<uint32_t>{*stub, 2, 0});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().violation, Violation::CpuFault) << bad.error().message;
    const std::string m = errorText(bad.error());
    const std::string link = "Again called module code at " + hex(nest) + ": ";
    EXPECT_NE(m.find(link + link + "module code wrote unmapped memory at 0x0"), std::string::npos) << m;
    EXPECT_NE(m.find("in Nest"), std::string::npos) << m;
    fault = 0;
    auto again2 = f.module->callFunction(nest, std::vector<uint32_t>{*stub, 2, 0});
    ASSERT_TRUE(again2) << again2.error().message;
    EXPECT_EQ(again2->eax, 102u);
}

TEST(Boundary, OnlyAFunctionDeclaredToCallBackMayRunModuleCode)
{
    Loaded f = loadBoundaryFixture();
    ASSERT_TRUE(f.module);
    HostFunction quiet;
    quiet.library = "test";
    quiet.name = "Quiet";
    quiet.stackSlots = 2;
    quiet.behaviour = [&](HostCall& call, std::span<const uint32_t> slots) -> Result<HostReturn> {
        const uint32_t args[] = {call.stub, 0, 0};
        GB_ASSIGN(CallResult inner, call.callModule(slots[0], args, ReturnKind::Int32));
        return HostReturn{.eax = inner.eax};
    };
    auto stub = f.module->boundary().add(std::move(quiet));
    ASSERT_TRUE(stub);
    auto r = f.module->callFunction(f.routine("Nest"), std::vector<uint32_t>{*stub, 1, 0});
    ASSERT_FALSE(r);
    EXPECT_NE(errorText(r.error()).find("declared to call back"), std::string::npos) << errorText(r.error());
}
