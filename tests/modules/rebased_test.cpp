// Both modules loaded away from their preferred image base: the relocations move every
// record link, code address and constant, and the gauges behave as before.
#include <cmath>

#include "ModuleTesting.h"

namespace modtest {
namespace {

// Must differ from the preferred base of both modules, or no relocation would be exercised.
constexpr uint32_t kElsewhere = 0x30000000;

TEST(RebasedLorvic, RecordsLinkInsideTheMovedImageAndGaugesBehave)
{
    auto mod = Load(kLorvic, {.imageBase = kElsewhere});
    ASSERT_EQ(mod->imageBase(), kElsewhere);
    ASSERT_NE(mod->preferredImageBase(), kElsewhere);
    // Half-open range: the first byte past the image already counts as outside.
    const auto inImage = [&](uint32_t address) {
        return address >= kElsewhere && address < kElsewhere + mod->imageSize();
    };

    const LinkageView linkage = Ok(mod->linkage());
    EXPECT_TRUE(inImage(linkage.initRoutine));
    std::vector<std::string> names;
    for (const GaugeView& g : Ok(mod->gauges())) {
        names.push_back(g.name);
        EXPECT_TRUE(inImage(g.address) && inImage(g.mouseList) && inImage(g.routine(Routine::Kill))) << g.name;
        for (const ElementView& e : g.elements) {
            EXPECT_EQ(e.gauge, g.address) << g.name;
            // An element without a callback holds 0, which lies outside the image and would fail
            // the check.
            if (e.callback) {
                EXPECT_TRUE(inImage(e.callback)) << g.name;
            }
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"knots", "cn1", "gforce", "afterburner", "Fuel_Selector"}));

    // Stores the value under the token, then runs the callback of element 1, the gauge's needle or
    // icon.
    const auto callback = [&](const char* gauge, uint32_t token, double value) {
        mod->variables().setDouble(token, value);
        return Ok(mod->callElementCallback(Element(Ok(mod->gauge(gauge)), 1))).st0Bits;
    };
    EXPECT_EQ(callback("knots", 61, 350.0), Bits(350.0));
    // The input is far beyond the scale, so the result stops at 700, the last calibration value of
    // knots.
    EXPECT_EQ(callback("knots", 61, 1e9), Bits(700.0));
    EXPECT_EQ(callback("gforce", 351, 605.0), Bits(605.0 * 0.001652893));
    // 2147483648 is one more than a signed 32-bit integer can hold, and the expected result is the
    // negative end of that range.
    EXPECT_EQ(callback("afterburner", 632, 2147483648.0), Bits(-2147483648.0));
    EXPECT_EQ(callback("cn1", 626, std::nan("")), Bits(0.0));

    // The click's event table and the shared routines' knots root.
    mod->setKeyEventHandler(defaultKeyEventHandler());
    mod->variables().setU32(307, 3);
    mod->clearServiceLog();
    // The point (50, 50) lies inside the knob's 99 by 99 click box. From position 3 the click must
    // send 7 with the event and leave 7 in the variable.
    EXPECT_TRUE(Ok(mod->click("Fuel_Selector", 50, 50)).called);
    EXPECT_EQ(mod->variables().getU32(307), 7u);
    const ServiceCall& event = mod->serviceLog().back();
    EXPECT_EQ(event.args, (std::vector<uint32_t>{0x101AA, 7}));

    mod->clearServiceLog();
    // Generate is called on afterburner, yet the element it hands to the host is the root of
    // knots; the argument 3 passes through unchanged.
    Ok(mod->callRoutine(Ok(mod->gauge("afterburner")), Routine::Generate, 3));
    ASSERT_EQ(mod->serviceLog().size(), 1u);
    EXPECT_EQ(mod->serviceLog()[0].args,
              (std::vector<uint32_t>{Element(Ok(mod->gauge("knots")), 0).address, 3}));
}

TEST(RebasedNozzle, InstallsWithMovedAddressesAndKeepsItsLawAndDelay)
{
    auto mod = Load(kNozzle, {.imageBase = kElsewhere});
    ASSERT_EQ(mod->imageBase(), kElsewhere);
    const GaugeView gauge = Ok(mod->gauge(kNozzleGauge));
    const uint32_t root = Element(gauge, 0).address;
    EXPECT_GE(root, kElsewhere);

    Ok(mod->callRoutine(gauge, Routine::Install));
    // Install makes three service calls in this order: the root element, the mouse list, then the
    // list together with the gauge header. The size is asserted because the entries are indexed
    // below.
    ASSERT_EQ(mod->serviceLog().size(), 3u);
    EXPECT_EQ(mod->serviceLog()[0].args.at(0), root);
    const uint32_t list = mod->serviceLog()[1].args.at(0);
    EXPECT_GE(list, kElsewhere);
    // Three entries are a parent, its end and the end of the list.
    EXPECT_EQ(Ok(mod->mouseList(list)).size(), 3u);
    EXPECT_EQ(mod->serviceLog()[2].args, (std::vector<uint32_t>{list, gauge.address}));

    const ElementView needle = Element(gauge, 1);
    std::vector<double> shown;
    // Calls 1 to 5 show their own readings while the line fills. Call 6 then shows the 8192 of
    // call 1, and call 7 the 0 of call 2, although both pass 16384.
    for (double reading : {8192.0, 0.0, 0.0, 0.0, 0.0, 16384.0, 16384.0}) {
        mod->variables().setDouble(135, reading);
        shown.push_back(Ok(mod->callElementCallback(needle)).st0);
    }
    EXPECT_EQ(shown, (std::vector<double>{50.0 / 9.0 * 3.0, 0, 0, 0, 0, 50.0 / 9.0 * 3.0, 0}));
}

}  // namespace
}  // namespace modtest
