// The lifecycle routines as the host calls them: which service each one calls, with what,
// in which order; the module routines and the library entry point.
#include <cstddef>
#include <set>

#include "ModuleTesting.h"

namespace modtest {
namespace {

// Calls the lifecycle routines of both modules from the host's side and compares the service log
// with the exact calls expected, arguments and order included. The usual path is to clear the log,
// call one routine through its gauge, then hand the log to ExpectServiceCalls. Expected addresses
// come from the loaded module itself, such as a root element's address or the image base. The
// nozzle tests depend on call order, since Install has to run before the routines that use what it
// set up. The last tests run on both modules and cover the entry point, init and deinit, and the
// relocations in the file.
struct Expected {
    uint32_t offset;
    std::vector<uint32_t> args;
};

// The length is asserted first, so a missing or extra call stops here before anything is indexed.
// ASSERT_EQ returns from this helper only, and the calling test goes on.
void ExpectServiceCalls(const Module& mod, const std::vector<Expected>& expected, const std::string& what)
{
    const auto& log = mod.serviceLog();
    ASSERT_EQ(log.size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(log[i].name, serviceName(expected[i].offset)) << what << ", call " << i;
        EXPECT_EQ(log[i].args, expected[i].args) << what << ", call " << i << " (" << log[i].name << ")";
    }
}

const std::vector<std::string> kLorvicGauges = {"knots", "cn1", "gforce", "afterburner", "Fuel_Selector"};

TEST(LorvicRoutines, AllFiveHeadersNameOneSetOfSevenRoutines)
{
    auto mod = Load(kLorvic);
    const std::vector<GaugeView> gauges = Ok(mod->gauges());
    ASSERT_EQ(gauges.size(), 5u);
    EXPECT_EQ(gauges[0].name, "knots");
    for (const GaugeView& g : gauges) EXPECT_EQ(g.routines, gauges[0].routines) << g.name;
    // The loop above shows that the gauges agree with each other. The set shows that the seven
    // slots hold seven different addresses, which a table repeating one routine would not.
    const std::set<uint32_t> distinct(gauges[0].routines.begin(), gauges[0].routines.end());
    EXPECT_EQ(distinct.size(), 7u);
}

// Whichever gauge a routine is called for, it hands the host the knots element tree.
TEST(LorvicRoutines, EveryRoutineForwardsTheKnotsRootWhicheverGaugeItIsCalledFor)
{
    auto mod = Load(kLorvic);
    const uint32_t knotsRoot = Element(Ok(mod->gauge("knots")), 0).address;
    const uint32_t handle = mod->imageBase();
    // Each row holds the routine, the argument passed to it, and the one call expected. Install
    // adds the module handle, which is the image base, and Generate adds its argument; the others
    // pass the root alone.
    const std::vector<std::tuple<Routine, uint32_t, Expected>> routines = {
        {Routine::Query, 0, {service::ElementListQuery, {knotsRoot}}},
        {Routine::Install, 0, {service::ElementListInstall, {knotsRoot, handle}}},
        {Routine::Initialize, 0, {service::ElementListInitialize, {knotsRoot}}},
        {Routine::Update, 0, {service::ElementListUpdate, {knotsRoot}}},
        {Routine::Generate, 3, {service::ElementListGenerate, {knotsRoot, 3}}},
        {Routine::Draw, 0, {service::ElementListPlot, {knotsRoot}}},
        {Routine::Kill, 0, {service::ElementListKill, {knotsRoot}}},
    };
    for (const std::string& name : kLorvicGauges) {
        const GaugeView gauge = Ok(mod->gauge(name));
        for (const auto& [routine, argument, expected] : routines) {
            mod->clearServiceLog();
            Ok(mod->callRoutine(gauge, routine, argument));
            ExpectServiceCalls(*mod, {expected}, name + " " + routineName(routine));
        }
    }
}

TEST(LorvicRoutines, GeneratePassesThePhaseOnAsItIs)
{
    auto mod = Load(kLorvic);
    const uint32_t knotsRoot = Element(Ok(mod->gauge("knots")), 0).address;
    const GaugeView selector = Ok(mod->gauge("Fuel_Selector"));
    // The values lie on both sides of the signed limit, so a phase that was clamped, masked or
    // tested as a signed number would show up in the logged argument.
    for (uint32_t phase : {0u, 1u, 3u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        mod->clearServiceLog();
        Ok(mod->callRoutine(selector, Routine::Generate, phase));
        ExpectServiceCalls(*mod, {{service::ElementListGenerate, {knotsRoot, phase}}}, "phase " + std::to_string(phase));
    }
}

// Before the host has stored its service table there is nobody to call: every routine
// returns 0 and calls nothing, the click still answers 1.
TEST(LorvicRoutines, WithoutTheServiceTableRoutinesCallNothing)
{
    auto mod = Load(kLorvic);
    // The exported address is that of the first entry, so adding the field's offset gives the slot
    // where the host's service table pointer is kept.
    const uint32_t services = Ok(mod->exportAddress("ImportTable")) + offsetof(frame::ImportEntry, services);
    Ok(mod->writeU32(services, 0));
    mod->clearServiceLog();
    for (const std::string& name : kLorvicGauges) {
        const GaugeView gauge = Ok(mod->gauge(name));
        for (int r = 0; r < kRoutineCount; ++r)
            EXPECT_EQ(Ok(mod->callRoutine(gauge, static_cast<Routine>(r), 3)).eax, 0u)
                << name << " " << routineName(static_cast<Routine>(r));
    }
    // The click function is fetched from the mouse list and called by address, so the test depends
    // only on the function itself and not on the host's click handling.
    const uint32_t click = Ok(mod->mouseList(Ok(mod->gauge("Fuel_Selector")).mouseList)).at(1).click;
    const std::array<uint32_t, 2> args = {0, 0};
    EXPECT_EQ(Ok(mod->callFunction(click, args)).eax, 1u);
    EXPECT_TRUE(mod->serviceLog().empty());
}

// Entry 2 is the host's: whatever its pointer holds, the routines and the click do the same.
TEST(LorvicRoutines, ImportTableEntryTwoMakesNoDifference)
{
    const auto run = [](uint32_t entryTwo) {
        auto mod = Load(kLorvic);
        // Adding the size of one entry skips the first, so the write lands in the pointer of the
        // second.
        Ok(mod->writeU32(Ok(mod->exportAddress("ImportTable")) + sizeof(frame::ImportEntry) +
                             offsetof(frame::ImportEntry, services),
                         entryTwo));
        mod->setKeyEventHandler(defaultKeyEventHandler());
        for (const std::string& name : kLorvicGauges) {
            const GaugeView gauge = Ok(mod->gauge(name));
            for (int r = 0; r < kRoutineCount; ++r) Ok(mod->callRoutine(gauge, static_cast<Routine>(r), 3));
        }
        mod->variables().setU32(307, 3);
        Ok(mod->click("Fuel_Selector", 50, 50));
        std::vector<std::pair<uint32_t, std::vector<uint32_t>>> calls;
        // The arguments include module addresses, so runs compare equal only when each load puts
        // the module at the same base.
        for (const ServiceCall& c : mod->serviceLog()) calls.emplace_back(c.offset, c.args);
        return calls;
    };
    const auto reference = run(0);
    // Five gauges with seven routines each make 35 calls, and the click adds a variable lookup and
    // a key event, 37 in all.
    EXPECT_EQ(reference.size(), 5u * 7u + 2u);
    for (uint32_t poison : {0xDEAD0000u, 0xFFFFFFFFu, 0x00000001u}) EXPECT_EQ(run(poison), reference);
}

class NozzleRoutines : public ::testing::Test {
protected:
    std::unique_ptr<Module> mod = Load(kNozzle);
    GaugeView gauge = Ok(mod->gauge(kNozzleGauge));
    uint32_t root = Element(gauge, 0).address;

    void Call(Routine routine, uint32_t argument = 0)
    {
        // Clearing first leaves the log with this routine's calls alone. Anything needed from an
        // earlier call, such as the mouse list address, must be read before the next one.
        mod->clearServiceLog();
        Ok(mod->callRoutine(gauge, routine, argument));
    }
    uint32_t MouseList() const
    {
        for (const ServiceCall& call : mod->serviceLog())
            if (call.offset == service::MouseListInstall) return call.args.at(0);
        throw std::runtime_error("no MouseListInstall call");
    }
};

TEST_F(NozzleRoutines, InstallHandsTheMouseListTheImageSizeReadAfterTheElementInstall)
{
    Call(Routine::Install);
    // The gauge is read again because the fixture's copy was taken before Install, when the image
    // slot had not yet been filled.
    const uint32_t imageSlot = Element(Ok(mod->gauge(kNozzleGauge)), 0).imageSlot;
    ASSERT_NE(imageSlot, 0u) << "the host's element install fills the image slot";
    const uint32_t list = MouseList();
    // The third argument of MouseListInstall is the address of the size field inside the host's
    // image. That address exists only once the element install has filled the slot, which is why
    // the element install has to come first.
    ExpectServiceCalls(*mod, {
        {service::ElementListInstall, {root, mod->imageBase()}},
        {service::MouseListInstall, {list, gauge.address, imageSlot + uint32_t{offsetof(frame::HostImage, size)}}},
        {service::MouseListRegister, {list, gauge.address}},
    }, "install");
    EXPECT_TRUE(mod->mouseListRegistered(gauge.address));
}

TEST_F(NozzleRoutines, InitializeSetsUpTheThrottleBeforeTheElements)
{
    Call(Routine::Install);
    Call(Routine::Initialize);
    ASSERT_EQ(mod->serviceLog().size(), 2u);
    // The variable's address is taken from the log and then identified by its token, 135, so the
    // comparison below mainly checks the order and the number of calls.
    const uint32_t variable = mod->serviceLog()[0].args.at(0);
    EXPECT_EQ(Ok(mod->variable(variable)).token, 135u);
    ExpectServiceCalls(*mod, {
        {service::InitializeVariable, {variable}},
        {service::ElementListInitialize, {root}},
    }, "initialize");
}

TEST_F(NozzleRoutines, KillUnregistersTheMouseListBeforeReleasingTheElements)
{
    Call(Routine::Install);
    // Must be read before Kill, because Call empties the log that holds it.
    const uint32_t list = MouseList();
    Call(Routine::Kill);
    ExpectServiceCalls(*mod, {
        {service::MouseListUnregister, {list, gauge.address}},
        {service::ElementListKill, {root}},
    }, "kill");
    EXPECT_FALSE(mod->mouseListRegistered(gauge.address));
}

TEST_F(NozzleRoutines, TheOtherRoutinesForwardTheOwnRoot)
{
    Call(Routine::Query);
    ExpectServiceCalls(*mod, {{service::ElementListQuery, {root}}}, "query");
    // Install and Initialize are run to prepare the elements for Update; their own calls are
    // cleared by the next Call and are checked in other tests.
    Call(Routine::Install);
    Call(Routine::Initialize);
    Call(Routine::Update);
    ExpectServiceCalls(*mod, {{service::ElementListUpdate, {root}}}, "update");
    Call(Routine::Generate, 3);
    ExpectServiceCalls(*mod, {{service::ElementListGenerate, {root, 3}}}, "generate");
    Call(Routine::Draw);
    ExpectServiceCalls(*mod, {{service::ElementListPlot, {root}}}, "draw");
}

TEST_F(NozzleRoutines, WithoutTheServiceTableRoutinesCallNothingAndTheNeedleStillSteps)
{
    Ok(mod->writeU32(Ok(mod->exportAddress("ImportTable")) + offsetof(frame::ImportEntry, services), 0));
    mod->clearServiceLog();
    for (int r = 0; r < kRoutineCount; ++r)
        EXPECT_EQ(Ok(mod->callRoutine(gauge, static_cast<Routine>(r), 3)).eax, 0u) << routineName(static_cast<Routine>(r));
    // No lookup: the needle shows the throttle variable as it stands (zero since load).
    mod->variables().setDouble(135, 16384.0);
    const ElementView needle = Element(gauge, 1);
    // The host's store holds 16384, yet the needle must stay at zero because nothing fetches that
    // value. Comparing bits also rejects negative zero.
    for (int call = 0; call < 7; ++call) EXPECT_EQ(Ok(mod->callElementCallback(needle)).st0Bits, Bits(0.0));
    EXPECT_TRUE(mod->serviceLog().empty());
}

class BothModules : public ::testing::TestWithParam<std::string> {};

TEST_P(BothModules, EntryPointAcceptsEveryReasonAndCallsNothing)
{
    auto mod = Load(GetParam(), {.attach = false});
    for (uint32_t reason : {1u, 2u, 3u, 0u}) {   // process attach, thread attach/detach, process detach
        const CallResult r = Ok(mod->callEntryPoint(reason));
        // Windows takes a zero from process attach as a failed load, so the entry point must
        // return 1 there.
        EXPECT_EQ(r.eax, 1u) << "reason " << reason;
        EXPECT_EQ(r.serviceCalls, 0u);
    }
}

TEST_P(BothModules, ModuleInitAndDeinitDoNothing)
{
    auto mod = Load(GetParam());
    mod->clearServiceLog();
    EXPECT_EQ(Ok(mod->callModuleInit()).serviceCalls, 0u);
    EXPECT_EQ(Ok(mod->callModuleDeinit()).serviceCalls, 0u);
    EXPECT_TRUE(mod->serviceLog().empty());
}

// Module code reaches globals through relocated absolute addresses: none of those in the
// code may point at the pointer of any ImportTable entry other than 0x0F.
TEST_P(BothModules, CodeReadsOnlyTheServicesEntryOfTheImportTable)
{
    // Works on the file as stored, not on a loaded module, so addresses are relative to the image
    // base recorded in it.
    const PeFile pe = Ok(PeFile::load(GetParam()));
    const uint32_t tableRva = Ok(pe.exportRva("ImportTable"));
    const uint32_t table = pe.imageBase() + tableRva;
    constexpr uint32_t kEntry = sizeof(frame::ImportEntry), kPointer = offsetof(frame::ImportEntry, services);
    // Walks the entries until one has an id of zero, then steps past that one too, so tableEnd
    // covers the terminator. With one used entry, the loop advances once and tableEnd ends up two
    // entries after table. This relies on the id being the first field of an entry.
    uint32_t tableEnd = table;
    while (Ok(pe.readU32(tableEnd - pe.imageBase())) != 0) tableEnd += kEntry;
    tableEnd += kEntry;
    bool readsServices = false;
    for (const Relocation& reloc : pe.relocations()) {
        const Section* s = pe.sectionAt(reloc.rva);
        // Relocations in data sections are skipped, since only references made from code matter
        // here.
        if (!s || !s->executable()) continue;
        // The word at a relocated place is the absolute address the code refers to, so it can be
        // compared with the table's address directly.
        const uint32_t target = Ok(pe.readU32(reloc.rva));
        if (target == table + kPointer) readsServices = true;
        // The bounds are strict: the first entry's pointer is allowed, and everything after it up
        // to the end of the terminator is not.
        EXPECT_FALSE(target > table + kPointer && target < tableEnd)
            << "code at rva 0x" << std::hex << reloc.rva << " refers to ImportTable+" << target - table;
    }
    // Without this the test would also pass if no reference to the table had been found at all.
    EXPECT_TRUE(readsServices) << "the services pointer of entry 0x0F is read from code";
}

// The names follow the order of the values, lorvic first. The paths cannot serve as names because
// googletest allows no slashes or dots in them.
INSTANTIATE_TEST_SUITE_P(Gau, BothModules, ::testing::Values(kLorvic, kNozzle),
                         [](const auto& info) { return info.index == 0 ? "lorvic" : "nozzle"; });

}  // namespace
}  // namespace modtest
