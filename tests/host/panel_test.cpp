// The host's side of the protocol with the fixture module: the value path (refresh,
// callback, failures, calibration, rate limit, icon index), element-list bookkeeping,
// the generation-610 mouse list, hit-testing and clicks, and drawing.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <filesystem>

#include "fixture_util.h"

using namespace gaugebench;

namespace {

// What the fixture asks of its host (as its variables file beside it says for the commands):
// 0x101A3 + k with value 0, the events its lamp sends, sets token 307 to k; help id 0xAB02
// shows "Airspeed".
std::shared_ptr<const HostProfile> lampProfile()
{
    // The additions go into a copy of the built-in profile, so a store that takes the built-in one
    // does not see them.
    auto p = std::make_shared<HostProfile>(HostProfile::builtIn());
    // Seven events, 0x101A3 to 0x101A9, match the seven positions the lamp's click cycles through;
    // k = 4, for example, makes event 0x101A7 set token 307 to 4.
    for (uint32_t k = 0; k <= 6; ++k)
        p->add(KeyEventAnswer{0x101A3 + k, 0, 307, double(k), "selector to " + std::to_string(k)});
    p->add(HelpText{0xAB02, "Airspeed"});
    return p;
}

// A failed load is recorded with EXPECT, which does not end the test, and comes back as null.
// Callers therefore need their own ASSERT_TRUE(m) before they use the module.
std::unique_ptr<Module> loadGood()
{
    LoadOptions options;
    options.profile = lampProfile();
    auto m = Module::load(fixture::good(), options);
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return m ? std::move(m).value() : nullptr;
}

// Distance the short way round the circle, so 359.5 against 0 gives 0.5 and not 359.5. It expects
// angles at most one turn apart, since beyond that 360 - d turns negative.
double angleDiff(double a, double b)
{
    double d = std::fabs(a - b);
    return std::min(d, 360.0 - d);
}

}  // namespace

TEST(ValuePath, RateLimitMovesTheNeedleStepByStepThenSettles)
{
    auto m = loadGood();
    ASSERT_TRUE(m);
    m->variables().setDouble(1000, 50.0);
    auto first = m->update("ascending");
    ASSERT_TRUE(first) << first.error().message;
    // The reference points into the result held by first, which stays in scope; the later settle
    // has a result of its own.
    const ElementUpdate& u = first->elements[0];
    EXPECT_DOUBLE_EQ(u.reading, 50.0);
    EXPECT_DOUBLE_EQ(u.sweep, 10.0) << "rate limit 10 degrees per update";
    EXPECT_GT(u.targetSweep, 170.0);
    // With more than 160 degrees still to go at 10 per update, single updates would take over
    // sixteen more calls, so settle does the rest.
    auto settled = m->settle("ascending");
    ASSERT_TRUE(settled);
    EXPECT_DOUBLE_EQ(settled->elements[0].sweep, settled->elements[0].targetSweep);
    // Half the range of a table spanning almost a full turn: straight down.
    EXPECT_NEAR(angleDiff(settled->elements[0].angle, 180.0), 0.0, 1e-9);
}

// The cases lie on one line of 1.8 degrees per unit: 25 units below 100 turn the needle 45 degrees
// on from 270 to 315, and 50 units bring it through 360 to 0. A reading of -3 is held at the
// table's end, 90, instead of running on to 95.4.
TEST(ValuePath, DescendingTableTurnsClockwiseAsTheReadingFalls)
{
    auto m = loadGood();
    ASSERT_TRUE(m);
    struct Case {
        double reading, angle;
    };
    for (Case c : {Case{100, 270}, Case{75, 315}, Case{50, 0}, Case{25, 45}, Case{0, 90}, Case{-3, 90}}) {
        m->variables().setDouble(1001, c.reading);
        auto up = m->update("descending");  // no rate limit: one update reaches the target
        ASSERT_TRUE(up);
        // The comparison goes through angleDiff because the case at 0 may just as well come out a
        // rounding error below 360.
        EXPECT_NEAR(angleDiff(up->elements[0].angle, c.angle), 0.0, 1e-9) << c.reading;
    }
}

TEST(ValuePath, FailuresZeroAndFreezeByKey)
{
    auto m = loadGood();
    ASSERT_TRUE(m);
    m->variables().setDouble(1000, 40.0);
    // This update takes in the 40 before the freeze is set, so there is an earlier reading to hold
    // when the source moves to 90.
    ASSERT_TRUE(m->update("ascending"));
    m->setFailure(6, true);  // freeze: holds 40 while the source moves on
    m->variables().setDouble(1000, 90.0);
    auto frozen = m->update("ascending");
    ASSERT_TRUE(frozen);
    EXPECT_DOUBLE_EQ(frozen->elements[0].reading, 40.0);
    EXPECT_EQ(frozen->elements[0].failureKey, 6u);
    // The callback's result is kept as raw bits beside the reading. Bits of 90 next to a reading
    // of 40 show that the failure overrides the result and does not skip the call.
    EXPECT_EQ(std::bit_cast<double>(frozen->elements[0].callbackBits), 90.0) << "the callback still runs";
    // Each key is cleared before the next is set, so one failure at a time explains the reading.
    m->setFailure(6, false);
    m->setFailure(20, true);  // zero
    auto zero = m->update("ascending");
    ASSERT_TRUE(zero);
    EXPECT_DOUBLE_EQ(zero->elements[0].reading, 0.0);
    EXPECT_EQ(zero->elements[0].failureAction, 2u);
    m->setFailure(20, false);
    m->setFailure(2, true);  // a key not in the element's list does nothing
    auto free = m->update("ascending");
    ASSERT_TRUE(free);
    EXPECT_DOUBLE_EQ(free->elements[0].reading, 90.0);
    // Key 0 in the result means that no failure was applied, although key 2 is switched on in the
    // module.
    EXPECT_EQ(free->elements[0].failureKey, 0u);
}

TEST(ValuePath, IconIndexInsideTheCountOnly)
{
    auto m = loadGood();
    ASSERT_TRUE(m);
    struct Case {
        double value;
        std::optional<int32_t> index;
    };
    // The value is cut towards zero before the range check: 1.9 gives 1, and -0.5 gives 0 and so
    // still counts as inside. The lamp has two icons, which makes 2 the first index outside; NaN
    // has no index at all.
    const Case cases[] = {{0, 0}, {1, 1}, {1.9, 1}, {2, std::nullopt}, {-1, std::nullopt},
                          {std::nan(""), std::nullopt}, {-0.5, 0}};
    for (const auto& c : cases) {
        m->variables().setDouble(1002, c.value);
        auto up = m->update("lamp");
        ASSERT_TRUE(up);
        EXPECT_EQ(up->elements[0].iconIndex, c.index) << c.value;
    }
}

TEST(ValuePath, SourceIsRefreshedIntoTheElementBeforeTheCallback)
{
    auto m = loadGood();
    ASSERT_TRUE(m);
    m->variables().setDouble(1000, 12.5);
    ASSERT_TRUE(m->update("ascending"));
    // The gauge is fetched after the update so that its source shows the refreshed value.
    auto g = m->gauge("ascending");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->elements[1].source->valueAsDouble(), 12.5);
    // The same value is read again from the module's own memory, 72 bytes into the element, which
    // is where code inside the module would find it.
    auto at72 = m->readDouble(g->elements[1].address + 72);
    ASSERT_TRUE(at72);
    EXPECT_EQ(*at72, 12.5);
}

// Whether a token is an integer decides how a set value is stored: 307 drops the fraction of 6.7,
// while 61 keeps it as a double.
TEST(VariableStore, TokenTypesAndRawBytes)
{
    VariableStore s;
    s.set(307, 6.7);
    EXPECT_EQ(s.getU32(307), 6u);
    // An integer occupies the low four bytes and leaves the rest zero. Stored as a double, 6.7 is
    // 0x401ACCCCCCCCCCCD, and byte 4 would be 0xCC.
    EXPECT_EQ(s.raw(307)[4], 0);
    s.set(61, 6.7);
    EXPECT_EQ(s.getDouble(61), 6.7);
    // The upper four bytes are filled with 0xFF to show that getU32 reads the low four alone.
    s.setRaw(307, {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(s.getU32(307), 3u);
    // A token that was never set reads as eight zero bytes, not as an error.
    EXPECT_EQ(s.raw(999), (std::array<uint8_t, 8>{}));
    // A negative number is held at 0 for an integer token; wrapping would have given 4294967291.
    s.set(307, -5);
    EXPECT_EQ(s.getU32(307), 0u);
}

TEST(ElementLists, SharedRoutinesForwardTheFirstRootAndServicesAreIdempotent)
{
    auto m = loadGood();
    ASSERT_TRUE(m);
    auto asc = m->gauge("ascending");
    auto lamp = m->gauge("lamp");
    ASSERT_TRUE(asc && lamp);
    const uint32_t firstRoot = asc->root()->address;

    // Clearing the log first lets the size and index checks below count this one call alone.
    m->clearServiceLog();
    ASSERT_TRUE(m->callRoutine(*lamp, Routine::Generate, 3));
    ASSERT_EQ(m->serviceLog().size(), 1u);
    EXPECT_EQ(m->serviceLog()[0].name, "ElementListGenerate");
    // The routine was called for the lamp, yet the service receives the root of "ascending"; the 3
    // is passed through unchanged.
    EXPECT_EQ(m->serviceLog()[0].args, (std::vector<uint32_t>{firstRoot, 3}));

    // Installing twice loads nothing twice; one kill releases the tree.
    ASSERT_TRUE(m->callRoutine(*lamp, Routine::Install));
    // These counts are taken after the first install and serve as the baseline for the second.
    size_t bitmaps = m->bitmapsLoaded(), records = m->imageRecordsLive();
    EXPECT_TRUE(m->treeInstalled(firstRoot));
    EXPECT_EQ(bitmaps, 2u);  // face and needle
    // This reaches the same root as the lamp's install did, because both routines pass on the
    // first gauge's root.
    ASSERT_TRUE(m->callRoutine(*asc, Routine::Install));
    EXPECT_EQ(m->bitmapsLoaded(), bitmaps);
    EXPECT_EQ(m->imageRecordsLive(), records);
    // Installs are not counted: a single kill releases the tree after two of them.
    ASSERT_TRUE(m->callRoutine(*asc, Routine::Kill));
    EXPECT_FALSE(m->treeInstalled(firstRoot));
    EXPECT_EQ(m->imageRecordsLive(), 0u);
}

TEST(ElementLists, KillingOneGaugeLeavesTheOthersTheirTrees)
{
    auto m = loadGood();
    ASSERT_TRUE(m);
    auto asc = m->gauge("ascending");
    auto lamp = m->gauge("lamp");
    ASSERT_TRUE(m->open("ascending"));
    ASSERT_TRUE(m->open("lamp"));
    // Opening the lamp leaves its own tree installed, even though its install routine names the
    // first gauge's root.
    EXPECT_TRUE(m->treeInstalled(lamp->root()->address));
    // lamp's kill routine kills the first gauge's root; "ascending" is still open and keeps it.
    ASSERT_TRUE(m->close("lamp"));
    EXPECT_TRUE(m->treeInstalled(asc->root()->address));
    EXPECT_FALSE(m->treeInstalled(lamp->root()->address));
    ASSERT_TRUE(m->close("ascending"));
    EXPECT_FALSE(m->treeInstalled(asc->root()->address));
    EXPECT_EQ(m->imageRecordsLive(), 0u);
}

TEST(ElementLists, Generation610InstallFillsTheImageSlotAndRegistersTheMouseList)
{
    auto m = loadGood();
    ASSERT_TRUE(m);
    auto g = m->gauge("legacy");
    ASSERT_TRUE(g);
    m->clearServiceLog();
    // The order matters: the element list has to fill the image slot first, because the mouse
    // list's install is handed an address inside it.
    ASSERT_TRUE(m->callRoutine(*g, Routine::Install));
    const auto& log = m->serviceLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].name, "ElementListInstall");
    EXPECT_EQ(log[1].name, "MouseListInstall");
    EXPECT_EQ(log[2].name, "MouseListRegister");
    // The gauge fetched before the install does not serve here; a new fetch shows the slot the
    // install has just filled.
    auto after = m->gauge("legacy");
    uint32_t slot = after->root()->imageSlot;
    ASSERT_NE(slot, 0u);
    EXPECT_EQ(log[1].args[2], slot + 4);
    // The eight bytes at slot + 4 are two 32-bit numbers, the image's width and height.
    auto size = m->readBytes(slot + 4, 8);
    ASSERT_TRUE(size);
    EXPECT_EQ(fixture::get32(*size, 0), 40u);
    EXPECT_EQ(fixture::get32(*size, 4), 40u);
    EXPECT_TRUE(m->mouseListRegistered(g->address));
    auto areas = m->mouseAreas("legacy");
    ASSERT_TRUE(areas);
    EXPECT_EQ(areas->size(), 3u);

    ASSERT_TRUE(m->callRoutine(*g, Routine::Initialize));
    // The log still holds the three install entries, so index 3 is the first service called by the
    // initialize routine.
    EXPECT_EQ(m->serviceLog()[3].name, "InitializeVariable");
    m->clearServiceLog();
    ASSERT_TRUE(m->callRoutine(*g, Routine::Kill));
    // Kill undoes the install in reverse: the mouse list is unregistered before the element list
    // is released.
    EXPECT_EQ(m->serviceLog()[0].name, "MouseListUnregister");
    EXPECT_EQ(m->serviceLog()[1].name, "ElementListKill");
    EXPECT_FALSE(m->mouseListRegistered(g->address));
    auto killed = m->gauge("legacy");
    EXPECT_EQ(killed->root()->imageSlot, 0u) << "the slot is emptied when the tree is released";
}

TEST(ElementLists, StandAloneVariableIsServedByLookupVariable)
{
    auto m = loadGood();
    ASSERT_TRUE(m);
    m->variables().setDouble(1003, 7.5);
    m->clearServiceLog();
    auto up = m->update("legacy");
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_DOUBLE_EQ(up->elements[0].reading, 7.5);
    bool looked = false;
    // The update may log other services too, so the name is looked for anywhere in the log.
    for (const auto& c : m->serviceLog()) looked |= c.name == "LookupVariable";
    EXPECT_TRUE(looked);
}

TEST(Mouse, HitTestingByParentAndChildBoxes)
{
    auto m = loadGood();
    ASSERT_TRUE(m);
    struct Case {
        const char* gauge;
        int32_t x, y;
        bool inside;
        uint32_t helpId;
        bool child;
    };
    // Each row gives a point and the expected hit. The lamp's child box covers 10 to 19 both ways,
    // so x = 20 falls back to the parent, with the same help id but no child.
    const Case cases[] = {
        {"ascending", 0, 0, true, 0xAB02, false},     // all-zero parent covers the gauge
        {"ascending", 39, 39, true, 0xAB02, false},
        {"ascending", 40, 20, false, 0, false},       // gauge is 40 pixels wide
        {"ascending", -1, 5, false, 0, false},
        {"descending", 10, 10, true, 0xAA00, false},  // explicit parent box
        {"descending", 30, 30, true, 0xAA00, false},
        {"descending", 9, 20, false, 0, false},
        {"lamp", 5, 5, true, 0xAB2D, false},
        {"lamp", 10, 10, true, 0xAB2D, true},        // child box edges are inclusive
        {"lamp", 19, 19, true, 0xAB2D, true},
        {"lamp", 20, 19, true, 0xAB2D, false},
        {"legacy", 5, 5, false, 0, false},            // no list until install registers it
    };
    for (const auto& c : cases) {
        auto h = m->hitTest(c.gauge, c.x, c.y);
        ASSERT_TRUE(h) << c.gauge << ": " << h.error().message;
        EXPECT_EQ(h->inside, c.inside) << c.gauge << " " << c.x << "," << c.y;
        EXPECT_EQ(h->helpId, c.helpId) << c.gauge << " " << c.x << "," << c.y;
        EXPECT_EQ(h->child.has_value(), c.child) << c.gauge << " " << c.x << "," << c.y;
    }
    EXPECT_EQ(m->hitTest("ascending", 1, 1)->tooltip, "Airspeed");
    // Opening runs the install that registers the mouse list, so the point that missed in the
    // table now hits.
    ASSERT_TRUE(m->open("legacy"));
    auto legacy = m->hitTest("legacy", 5, 5);
    ASSERT_TRUE(legacy);
    EXPECT_TRUE(legacy->inside);
    // A hit can carry help id 0, so callers must tell a hit from a miss by inside and not by the
    // id.
    EXPECT_EQ(legacy->helpId, 0u);
}

TEST(Mouse, ClickCallsTheChildAndTheKeyEventAnswerMovesTheSelector)
{
    auto m = loadGood();
    ASSERT_TRUE(m);
    m->variables().setU32(307, 2);
    // The point (2, 2) lies in the lamp's parent area but outside the child box, and only the
    // child has a click routine to call.
    auto outside = m->click("lamp", 2, 2);
    ASSERT_TRUE(outside);
    EXPECT_FALSE(outside->called);

    auto c = m->click("lamp", 15, 15);  // LampClick sends 0x101A3 + (u + 1) % 7 with value 0
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_TRUE(c->called);
    EXPECT_EQ(c->call.eax, 1u);
    // From position 2 the click sends 0x101A3 + 3 = 0x101A6, and the profile's answer to that
    // event stores 3.
    EXPECT_EQ(m->variables().getU32(307), 3u) << "default answer: event 0x101A3+k sets position k";
    const auto& log = m->serviceLog();
    // The log was not cleared, so the entries are taken from its end; without this check, size() -
    // 2 could wrap on a short log.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].name, "LookupVariable");
    EXPECT_EQ(log.back().name, "TriggerKeyEvent");
    EXPECT_EQ(log.back().args, (std::vector<uint32_t>{0x101A6, 0}));

    std::vector<std::pair<uint32_t, uint32_t>> seen;
    m->setKeyEventHandler([&](uint32_t id, uint32_t value, VariableStore&) { seen.emplace_back(id, value); });
    ASSERT_TRUE(m->click("lamp", 12, 18));
    ASSERT_EQ(seen.size(), 1u);
    // The first click left token 307 at 3, so this one sends 0x101A3 + 4. From position 6 the
    // remainder would bring it back to 0x101A3.
    EXPECT_EQ(seen[0].first, 0x101A7u);
}

TEST(HostProfile, AKeyEventSetsItsVariableOnlyWhenTheProfileAnswersIt)
{
    VariableStore s(lampProfile());
    // Both branches come out as double, so integer and floating-point tokens compare with setTo in
    // the same way.
    const auto reads = [&](uint32_t token) { return s.isIntegerToken(token) ? s.getU32(token) : s.getDouble(token); };
    // An empty list would let the loop below pass without testing anything.
    ASSERT_FALSE(s.profile().keyEvents.empty());
    for (const KeyEventAnswer& a : s.profile().keyEvents) {
        // Starting one above the expected value makes an event that does nothing show up as a
        // failure.
        s.set(a.token, a.setTo + 1);
        answerKeyEvent(a.eventId, a.value, s);
        EXPECT_EQ(reads(a.token), a.setTo) << a.meaning;
        // The same event with another value, and an event nobody answers, change nothing.
        s.set(a.token, a.setTo + 1);
        // A profile may answer the neighbouring value as well; the no-change check applies only
        // where it does not.
        if (!s.profile().answer(a.eventId, a.value + 1)) {
            answerKeyEvent(a.eventId, a.value + 1, s);
            EXPECT_EQ(reads(a.token), a.setTo + 1) << a.meaning;
        }
        answerKeyEvent(0xFFFFFFFF, a.value, s);
        EXPECT_EQ(reads(a.token), a.setTo + 1) << a.meaning;
    }
}

TEST(HostProfile, AModuleLoadedWithAProfileOfItsOwnFollowsIt)
{
    // A profile that knows the fixture: token 1002 an integer, the lamp's help id, and the
    // lamp's click answer setting the click position token (1005) to 3.
    auto profile = std::make_shared<HostProfile>(HostProfile::builtIn());
    profile->add(TokenProfile{.token = 1002, .name = "lamp", .integer = true});
    profile->add(HelpText{0xAB2D, "Lamp switch"});
    LoadOptions options;
    options.profile = profile;
    auto m = Module::load(fixture::good(), options);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_TRUE((*m)->variables().isIntegerToken(1002));
    // A store made without this profile still treats 1002 as a floating-point token, so the
    // addition stayed in the copy.
    EXPECT_FALSE(VariableStore().isIntegerToken(1002));
    (*m)->variables().set(1002, 1.9);
    EXPECT_EQ((*m)->variables().getU32(1002), 1u);
    auto hit = (*m)->hitTest("lamp", 12, 18);
    ASSERT_TRUE(hit) << hit.error().message;
    EXPECT_EQ(hit->tooltip, "Lamp switch");
}

TEST(Drawing, BackgroundNeedleAndTransparentBlack)
{
    auto m = loadGood();
    ASSERT_TRUE(m);
    m->variables().setDouble(1000, 25.0);  // a quarter: needle points right
    ASSERT_TRUE(m->open("ascending"));
    // The rate limit would leave the needle 10 degrees from its start after one update, so it has
    // to settle before pixels are compared.
    ASSERT_TRUE(m->settle("ascending"));
    RenderOptions native;
    native.nativeSize = true;
    auto s = render(*m, "ascending", native);
    ASSERT_TRUE(s) << s.error().message;
    cairo_surface_t* surf = *s;
    ASSERT_EQ(cairo_image_surface_get_width(surf), 40);
    // Pixels are 32 bits with alpha in the top byte, and rows are stride bytes apart, which may
    // exceed 4 * width. The flush completes pending drawing before memory is read directly.
    auto pixel = [&](int x, int y) {
        cairo_surface_flush(surf);
        const unsigned char* d = cairo_image_surface_get_data(surf);
        return *reinterpret_cast<const uint32_t*>(d + y * cairo_image_surface_get_stride(surf) + 4 * x);
    };
    // Only alpha is compared, since the colour of a fully transparent pixel does not matter.
    EXPECT_EQ(pixel(0, 0) >> 24, 0u) << "black border drawn transparent under flag 0x1";
    EXPECT_EQ(pixel(10, 10), 0xFF808080u) << "grey face";
    EXPECT_EQ(pixel(30, 20), 0xFFFFFFFFu) << "needle points towards 3 o'clock";
    EXPECT_EQ(pixel(20, 8), 0xFF808080u) << "nothing above the pivot";
    // The caller owns the surface that render returns and must destroy it.
    cairo_surface_destroy(surf);

    auto scaled = render(*m, "ascending");
    ASSERT_TRUE(scaled);
    EXPECT_EQ(cairo_image_surface_get_width(*scaled), 80) << "default size 80";
    cairo_surface_destroy(*scaled);

    // Icons: the image of the index, nothing outside the count.
    auto lampColour = [&](double value) {
        m->variables().setDouble(1002, value);
        // The update turns the new value into the icon index that render then draws.
        EXPECT_TRUE(m->update("lamp"));
        auto r = render(*m, "lamp", native);
        EXPECT_TRUE(r);
        cairo_surface_flush(*r);
        const unsigned char* d = cairo_image_surface_get_data(*r);
        // The pixel at the centre, (20, 20), is copied out before the surface that holds it is
        // destroyed.
        uint32_t px = *reinterpret_cast<const uint32_t*>(d + 20 * cairo_image_surface_get_stride(*r) + 4 * 20);
        cairo_surface_destroy(*r);
        return px;
    };
    EXPECT_EQ(lampColour(0), 0xFFFF0000u);
    EXPECT_EQ(lampColour(1), 0xFF00FF00u);
    EXPECT_EQ(lampColour(5), 0xFF808080u) << "index outside the count: the face alone";

    auto png = std::filesystem::temp_directory_path() / "gaugebench-host-test.png";
    ASSERT_TRUE(renderPng(*m, "ascending", png));
    // The size check tells a real image from an empty or barely started file; the pixels
    // themselves were checked above.
    EXPECT_GT(std::filesystem::file_size(png), 100u);
    std::filesystem::remove(png);
}
