// The records of every gauge, read from the loaded image the way the host reads them,
// against the gauge tables: module record, import table, headers, element trees,
// calibration tables, failure lists and mouse lists.
#include <cstddef>
#include <set>

#include "ModuleTesting.h"

namespace modtest {
namespace {

// Takes an absolute address in the loaded image, turns it into an offset from the image base and
// asks the section table what lies there. An address that falls in no section counts as not code,
// so a null pointer in a record fails the check as well.
bool InCode(const Module& mod, uint32_t address)
{
    // The subtraction below is unsigned: an address under the base would wrap to a huge offset
    // instead of going negative.
    if (address < mod.imageBase()) return false;
    const Section* s = mod.file().sectionAt(address - mod.imageBase());
    return s && s->executable();
}

using FailureList = std::vector<std::pair<uint32_t, uint32_t>>;   // key, action
// Stands for a null list pointer in the element, not for a list that holds only its terminator;
// ExpectFailures tells the two apart.
const FailureList kNoFailures;
// Order counts: the pairs are compared as a sequence, so {6, 1} before {20, 2} would not match.
const FailureList kListA = {{20, 2}, {6, 1}};
const FailureList kListB = {{2, 2}};

struct CalibrationCase {
    PixelPoint point;
    double value;
};

// What the gauge's single child element should hold. The fields from calibration down depend on
// the kind and keep their defaults in rows that don't use them; ChildMatchesItsTable reads only
// those that fit the row's kind.
struct ChildCase {
    ElementKind kind;
    uint32_t resource;
    PixelPoint position;
    PixelPoint pivot;
    uint32_t imageFlags;
    FailureList failures;
    uint32_t token;
    std::vector<CalibrationCase> calibration;   // needles
    int32_t rateLimit = 0;
    // Compared only for a needle whose gauge is not generation 700; in the one such row it equals
    // the first calibration point, {45, 96}.
    PixelPoint point610{};                      // generation-610 needle
    uint32_t mode = 0;                          // icons
    uint32_t iconCount = 0;
};

// One gauge as its records should read: header, root background, then the child drawn on it. The
// name serves both to look the gauge up in its module and to name the test instance.
struct GaugeCase {
    std::string module;
    std::string name;
    uint32_t version;
    uint32_t defaultSize;
    uint32_t rootResource;
    PixelPoint rootPosition;
    uint32_t rootFlags;
    FailureList rootFailures;
    ChildCase child;
};
// GoogleTest finds this by argument-dependent lookup and prints the gauge's name in its messages;
// without it the struct would appear as a dump of raw bytes.
void PrintTo(const GaugeCase& c, std::ostream* out) { *out << c.name; }

// Calibration rows stand in the order the module stores them, which need not rise in value: the
// nozzle's run 100, 50, 0. Sorting them here would break the comparison by index.
const std::vector<GaugeCase> kGauges = {
    {kLorvic, "knots", kGeneration700, 220, 0x1000, {9, 0}, 0x1, kListA,
     {.kind = ElementKind::Needle, .resource = 0x1100, .position = {109, 109}, .pivot = {6, 12}, .imageFlags = 0x3,
      .failures = kListA, .token = 61,
      .calibration = {{{110, 4}, 0.0}, {{108, 4}, 700.0}}, .rateLimit = 6}},
    {kLorvic, "cn1", kGeneration700, 220, 0x1200, {9, 0}, 0x1, kNoFailures,
     {.kind = ElementKind::Needle, .resource = 0x1300, .position = {109, 109}, .pivot = {6, 12}, .imageFlags = 0x3,
      .failures = kNoFailures, .token = 626,
      .calibration = {{{110, 4}, 0.0}, {{108, 4}, 140.0}}, .rateLimit = 6}},
    {kLorvic, "gforce", kGeneration700, 220, 0x1400, {9, 0}, 0x1, kNoFailures,
     {.kind = ElementKind::Needle, .resource = 0x1100, .position = {109, 109}, .pivot = {6, 12}, .imageFlags = 0x3,
      .failures = kNoFailures, .token = 351,
      .calibration = {{{4, 110}, 0.0}, {{216, 110}, 14.0}}, .rateLimit = 6}},
    {kLorvic, "afterburner", kGeneration700, 27, 0x1500, {0, 0}, 0x1, kNoFailures,
     {.kind = ElementKind::Icon, .resource = 0x1600, .position = {0, 0}, .pivot = {0, 0}, .imageFlags = 0x3,
      .failures = kNoFailures, .token = 632, .mode = 0, .iconCount = 2}},
    {kLorvic, "Fuel_Selector", kGeneration700, 100, 0x2100, {0, 0}, 0x11, kNoFailures,
     {.kind = ElementKind::Icon, .resource = 0x2101, .position = {0, 0}, .pivot = {0, 0}, .imageFlags = 0x3,
      .failures = kNoFailures, .token = 307, .mode = 3, .iconCount = 9}},
    {kNozzle, kNozzleGauge, kGeneration610, 283, 0x1000, {0, 0}, 0x4001, kNoFailures,
     {.kind = ElementKind::Needle, .resource = 0x2000, .position = {142, 194}, .pivot = {0, 7}, .imageFlags = 0x4003,
      .failures = kListB, .token = 1,
      .calibration = {{{45, 96}, 100.0}, {{143, 53}, 50.0}, {{240, 95}, 0.0}}, .rateLimit = 0,
      .point610 = {45, 96}}},
};

// Gives each test a freshly loaded module and the view of the gauge its parameter names. The order
// of the two members matters: they are initialised as declared, and gauge is read through mod.
class GaugeRecordTest : public ::testing::TestWithParam<GaugeCase> {
protected:
    std::unique_ptr<Module> mod = Load(GetParam().module);
    GaugeView gauge = Ok(mod->gauge(GetParam().name));

    // Checks the pointer, the records in order and the terminator. An empty expectation demands a
    // null pointer and stops there, since there is no list to read.
    void ExpectFailures(const ElementView& e, const FailureList& expected)
    {
        if (expected.empty()) {
            EXPECT_EQ(e.failures, 0u) << "an element without failures names no list";
            return;
        }
        FailureList got;
        for (const FailureRecordView& f : e.failureList) {
            got.emplace_back(f.key, f.action);
            EXPECT_EQ(f.reserved, 0u);
        }
        EXPECT_EQ(got, expected);
        constexpr uint32_t kRecord = sizeof(frame::FailureRecord);
        // Reads the record just past the expected ones: for kListA's two entries that is failures
        // + 2 * kRecord. Reading it raw proves the end mark is really in the image, which the
        // parsed list alone does not show.
        const auto end = Ok(mod->readBytes(e.failures + kRecord * static_cast<uint32_t>(expected.size()), kRecord));
        EXPECT_EQ(end, std::vector<uint8_t>(kRecord, 0)) << "list ends with an all-zero record";
    }

    // Holds for root and child alike: the back pointer to the header, and the words that must
    // still be zero because no host has yet run on this image.
    void ExpectCommonHead(const ElementView& e)
    {
        EXPECT_EQ(e.gauge, gauge.address) << "gauge names the element's own header";
        EXPECT_EQ(e.specialFlags, 0u);
        EXPECT_EQ(e.reserved, 0u);
        EXPECT_EQ(e.hostPreviousPosition, (PixelPoint{0, 0}));
        EXPECT_EQ(e.hostPreviousElement, 0u);
        EXPECT_TRUE(e.hostStretchesZero()) << "host stretches start at zero";
    }
};

// Compares the header's named fields with the table, then sweeps the reserved words by offset,
// because those have to be zero for the host and a stray value there would show in no named field.
TEST_P(GaugeRecordTest, HeaderMatchesItsTable)
{
    const GaugeCase& c = GetParam();
    EXPECT_EQ(gauge.version, c.version);
    EXPECT_EQ(gauge.name, c.name);
    EXPECT_EQ(gauge.defaultSize, c.defaultSize);
    EXPECT_EQ(gauge.elementListEntries.size(), 1u) << "one root, then null";
    for (int r = 0; r < kRoutineCount; ++r)
        EXPECT_TRUE(InCode(*mod, gauge.routines[r])) << routineName(static_cast<Routine>(r));

    using frame::GaugeHeader, frame::GaugeHeader700;
    // Offsets of single reserved words come first; the loop then adds each 4-byte word from
    // reserved30 up to, but not including, mouseList.
    std::vector<uint32_t> reserved = {offsetof(GaugeHeader, reserved28), offsetof(GaugeHeader, reserved54)};
    for (uint32_t off = offsetof(GaugeHeader, reserved30); off < offsetof(GaugeHeader, mouseList); off += 4)
        reserved.push_back(off);
    // Only the generation-700 header has this tail. Reading these offsets from a generation-610
    // header would run past its end into whatever record follows.
    if (c.version == kGeneration700)
        for (uint32_t off = offsetof(GaugeHeader700, reserved58); off < sizeof(GaugeHeader700); off += 4)
            reserved.push_back(off);
    for (uint32_t off : reserved) EXPECT_EQ(gauge.u32At(off), 0u) << "reserved word at 0x" << std::hex << off;

    // The generation decides where the mouse list is named: in the header for 700, through the
    // install routine for 610, which MouseListTest follows.
    if (c.version == kGeneration700) EXPECT_NE(gauge.mouseList, 0u);
    else EXPECT_EQ(gauge.u32At(offsetof(GaugeHeader, mouseList)), 0u) << "a generation-610 header carries no mouse list";
}

// The gauge view lists its elements with the root at index 0 and its child at index 1; the two
// links checked here, list entry to root and root to child, tie those indices to the addresses in
// the image.
TEST_P(GaugeRecordTest, BackgroundIsTheOnlyRootAndHoldsOneChild)
{
    const GaugeCase& c = GetParam();
    // Fatal on a mismatch, because the lines below index both elements.
    ASSERT_EQ(gauge.elements.size(), 2u);
    const ElementView& root = Element(gauge, 0);
    EXPECT_EQ(root.address, gauge.elementListEntries.at(0));
    EXPECT_EQ(root.kind, ElementKind::StaticImage);
    EXPECT_EQ(root.resource, c.rootResource);
    EXPECT_EQ(root.position, c.rootPosition);
    EXPECT_EQ(root.pivot, (PixelPoint{0, 0}));
    EXPECT_EQ(root.imageFlags, c.rootFlags);
    EXPECT_EQ(root.imageSlot, 0u) << "the host fills the image slot at install";
    ExpectCommonHead(root);
    ExpectFailures(root, c.rootFailures);
    ASSERT_EQ(root.childAddresses.size(), 1u);
    // With one child, the word after the first pointer must be the array's null terminator.
    EXPECT_EQ(Ok(mod->readU32(root.children + sizeof(uint32_t))), 0u) << "children array ends with 0";
    EXPECT_EQ(root.childAddresses[0], Element(gauge, 1).address);
}

// Checks the fields any child has, then its variable source, then the part that belongs to its
// kind. The token is the only part of the source set in the image; pointer, type and both values
// are still zero.
TEST_P(GaugeRecordTest, ChildMatchesItsTable)
{
    const ChildCase& c = GetParam().child;
    const bool gen700 = GetParam().version == kGeneration700;
    const ElementView& child = Element(gauge, 1);
    EXPECT_EQ(child.kind, c.kind);
    EXPECT_EQ(child.resource, c.resource);
    EXPECT_EQ(child.position, c.position);
    EXPECT_EQ(child.pivot, c.pivot);
    EXPECT_EQ(child.imageFlags, c.imageFlags);
    EXPECT_EQ(child.children, 0u) << "the child has no children";
    ExpectCommonHead(child);
    ExpectFailures(child, c.failures);

    ASSERT_TRUE(child.source.has_value());
    EXPECT_EQ(child.source->token, c.token);
    EXPECT_EQ(child.source->variablePointer, 0u);
    EXPECT_EQ(child.source->type, 0u);
    EXPECT_EQ(child.source->value, (std::array<uint8_t, 8>{}));
    EXPECT_EQ(child.source->previousValue, (std::array<uint8_t, 8>{}));
    EXPECT_TRUE(InCode(*mod, child.callback));

    if (c.kind == ElementKind::Needle) {
        using frame::NeedleElement700;
        // The two needle layouts differ ahead of the calibration pointer: generation 700 has a run
        // of words that must be zero, generation 610 has a point of its own.
        if (gen700)
            for (uint32_t off = offsetof(NeedleElement700, hostReserved58); off < offsetof(NeedleElement700, calibration);
                 off += 4)
                EXPECT_EQ(child.u32At(off), 0u) << "byte " << off;
        else
            EXPECT_EQ(child.point610, c.point610);
        EXPECT_EQ(child.rateLimit, c.rateLimit);
        // The stored count and the number of points parsed are both checked, and fatally, so the
        // loop below cannot index past either vector.
        ASSERT_EQ(child.calibrationCount, c.calibration.size());
        ASSERT_EQ(child.calibration.size(), c.calibration.size());
        for (size_t i = 0; i < c.calibration.size(); ++i) {
            EXPECT_EQ(child.calibration[i].point, c.calibration[i].point) << "point " << i;
            // Comparing bits rather than values makes -0.0 differ from 0.0, which a plain
            // comparison would let through.
            EXPECT_EQ(Bits(child.calibration[i].value), Bits(c.calibration[i].value)) << "point " << i;
            EXPECT_EQ(child.calibration[i].degreesBits, 0u) << "degrees are the host's";
        }
    } else {
        EXPECT_EQ(child.modeWord, c.mode);
        EXPECT_EQ(child.iconCount, c.iconCount);
    }
}

INSTANTIATE_TEST_SUITE_P(AllGauges, GaugeRecordTest, ::testing::ValuesIn(kGauges),
    [](const auto& info) {
        std::string name = info.param.name;
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so a dot in
        // a gauge name has to go. The resulting names must also be unique within the suite.
        for (char& ch : name) if (ch == '.') ch = '_';
        return name;
    });

// Equal addresses, not merely equal contents, are what counts for the failure list. The first
// check rules out two null pointers passing as a shared list.
TEST(SharedRecords, AirspeedElementsShareOneFailureListAndTheNeedleBitmapIsShared)
{
    auto mod = Load(kLorvic);
    const GaugeView knots = Ok(mod->gauge("knots"));
    const GaugeView gforce = Ok(mod->gauge("gforce"));
    EXPECT_NE(Element(knots, 0).failures, 0u);
    EXPECT_EQ(Element(knots, 0).failures, Element(knots, 1).failures) << "one array, named twice";
    EXPECT_EQ(Element(knots, 1).resource, Element(gforce, 1).resource);
}

// ---------------------------------------------------------------------------------------

struct MouseCase {
    std::string module;
    std::string gauge;
    // Expected on the Parent entry alone; the other entries must carry 0.
    uint32_t helpId;
    // True adds one Child rectangle between Parent and EndOfParent, the only entry with an area, a
    // cursor and a click routine.
    bool clickableKnob;
};
void PrintTo(const MouseCase& c, std::ostream* out) { *out << c.gauge; }

class MouseListTest : public ::testing::TestWithParam<MouseCase> {};

// Finds the list by the route its generation uses, then checks the sequence of kinds, the spacing
// of the records and the fields of each entry.
TEST_P(MouseListTest, OneGroupClosedAndEnded)
{
    const MouseCase& c = GetParam();
    auto mod = Load(c.module);
    const GaugeView gauge = Ok(mod->gauge(c.gauge));
    uint32_t list = gauge.mouseList;
    if (gauge.version == kGeneration610) {
        // The list reaches the host through the install routine.
        Ok(mod->callRoutine(gauge, Routine::Install));
        // The list's address is the first argument of the logged install call. If the routine made
        // no such call, list keeps the header's value.
        for (const ServiceCall& call : mod->serviceLog())
            if (call.offset == service::MouseListInstall) list = call.args.at(0);
    }
    ASSERT_NE(list, 0u);
    const std::vector<MouseRectView> rects = Ok(mod->mouseList(list));

    using enum MouseKind;
    std::vector<MouseKind> kinds;
    for (const MouseRectView& r : rects) kinds.push_back(r.kind);
    const std::vector<MouseKind> expectedKinds = c.clickableKnob ? std::vector{Parent, Child, EndOfParent, EndOfList}
                                                                 : std::vector{Parent, EndOfParent, EndOfList};
    EXPECT_EQ(kinds, expectedKinds);
    // Entries must lie back to back, since the list is walked by record size: entry 2 sits at list
    // + 2 * sizeof(MouseRect).
    for (size_t i = 0; i < rects.size(); ++i) EXPECT_EQ(rects[i].address, list + sizeof(frame::MouseRect) * i);

    for (const MouseRectView& r : rects) {
        SCOPED_TRACE(::testing::Message() << "entry of kind " << static_cast<uint32_t>(r.kind));
        EXPECT_EQ(r.eventId, 0u);
        EXPECT_EQ(r.data, 0u);
        if (r.kind == Child) {
            // Tuples let one assertion cover the four box fields and print them together on
            // failure.
            EXPECT_EQ(std::make_tuple(r.box.x, r.box.y, r.box.width, r.box.height), std::make_tuple(0, 0, 99, 99));
            EXPECT_EQ(r.cursor, frame::CursorHand);
            EXPECT_EQ(r.helpId, 0u);
            EXPECT_EQ(r.flags, frame::MouseLeftSingle);
            EXPECT_TRUE(InCode(*mod, r.click));
        } else {
            EXPECT_EQ(std::make_tuple(r.box.x, r.box.y, r.box.width, r.box.height), std::make_tuple(0, 0, 0, 0));
            EXPECT_EQ(r.cursor, frame::CursorNone);
            EXPECT_EQ(r.helpId, r.kind == Parent ? c.helpId : 0u);
            EXPECT_EQ(r.flags, 0u);
            EXPECT_EQ(r.click, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllGauges, MouseListTest, ::testing::Values(
    MouseCase{kLorvic, "knots", 0xAB02, false},
    MouseCase{kLorvic, "cn1", 0xAB21, false},
    MouseCase{kLorvic, "gforce", 0xAA00, false},
    MouseCase{kLorvic, "afterburner", 0xAA2B, false},
    MouseCase{kLorvic, "Fuel_Selector", 0xAB2D, true},
    MouseCase{kNozzle, kNozzleGauge, 0, false}),
    [](const auto& info) {
        std::string name = info.param.gauge;
        // The same replacement as for the record tests: dots are not allowed in a test name.
        for (char& ch : name) if (ch == '.') ch = '_';
        return name;
    });

// A set drops duplicates, so five distinct addresses remain only if no two gauges name the same
// list.
TEST(SharedRecords, EveryLorvicGaugeHasAMouseListOfItsOwn)
{
    auto mod = Load(kLorvic);
    std::set<uint32_t> lists;
    for (const GaugeView& g : Ok(mod->gauges())) lists.insert(g.mouseList);
    EXPECT_EQ(lists.size(), 5u);
}

// ---------------------------------------------------------------------------------------

struct LinkageCase {
    std::string module;
    std::vector<std::string> gauges;
    // In table order and without the closing zero entry, which the test adds for itself.
    std::vector<uint32_t> importIds;
};
void PrintTo(const LinkageCase& c, std::ostream* out) { *out << c.module; }

class ModuleRecordTest : public ::testing::TestWithParam<LinkageCase> {};

// Checks the exported linkage record and that its gauge pointers lead to the named gauges in table
// order.
TEST_P(ModuleRecordTest, LinkageListsTheGaugesInOrder)
{
    const LinkageCase& c = GetParam();
    auto mod = Load(c.module);
    const LinkageView linkage = Ok(mod->linkage());
    EXPECT_EQ(linkage.address, Ok(mod->exportAddress("Linkage")));
    EXPECT_EQ(linkage.moduleId, frame::ModuleIdentifier);
    EXPECT_TRUE(InCode(*mod, linkage.initRoutine));
    EXPECT_TRUE(InCode(*mod, linkage.deinitRoutine));
    EXPECT_EQ(linkage.reserved, (std::array<uint32_t, 3>{}));
    // Only the offset at which the array starts is taken from this instantiation, so one gauge in
    // the template argument serves for a module with five.
    constexpr uint32_t kGaugeList = offsetof(frame::ModuleLinkage<1>, gauges);
    // The word after the last gauge pointer ends the list: with five gauges, 20 bytes past the
    // start of the array.
    EXPECT_EQ(Ok(mod->readU32(linkage.address + kGaugeList + sizeof(uint32_t) * c.gauges.size())), 0u);

    std::vector<std::string> names;
    for (const GaugeView& g : Ok(mod->gauges())) names.push_back(g.name);
    EXPECT_EQ(names, c.gauges);
}

// Reads the table twice: from the file on disk, where the service pointers must be null, and then
// through the loaded module, where only the identifiers are compared.
TEST_P(ModuleRecordTest, ImportTableHoldsItsEntriesWithNullPointersInTheFile)
{
    const LinkageCase& c = GetParam();
    const PeFile pe = Ok(PeFile::load(c.module));
    const uint32_t rva = Ok(pe.exportRva("ImportTable"));
    // Runs one step past the expected identifiers on purpose: that last entry must have id 0 and a
    // null pointer, which ends the table.
    for (size_t i = 0; i <= c.importIds.size(); ++i) {
        const uint32_t id = i < c.importIds.size() ? c.importIds[i] : 0;
        const uint32_t entry = rva + static_cast<uint32_t>(sizeof(frame::ImportEntry) * i);
        EXPECT_EQ(Ok(pe.readU32(entry + offsetof(frame::ImportEntry, id))), id) << "entry " << i;
        EXPECT_EQ(Ok(pe.readU32(entry + offsetof(frame::ImportEntry, services))), 0u) << "pointer of entry " << i;
    }

    auto mod = Load(c.module);
    std::vector<uint32_t> ids;
    for (const ImportEntryView& e : Ok(mod->importTable())) ids.push_back(e.identifier);
    EXPECT_EQ(ids, c.importIds);
}

INSTANTIATE_TEST_SUITE_P(BothModules, ModuleRecordTest, ::testing::Values(
    LinkageCase{kLorvic, {"knots", "cn1", "gforce", "afterburner", "Fuel_Selector"}, {frame::PanelServicesEntry, 2}},
    LinkageCase{kNozzle, {kNozzleGauge}, {frame::PanelServicesEntry}}),
    [](const auto& info) { return info.index == 0 ? "lorvic" : "nozzle"; });

}  // namespace
}  // namespace modtest
