// The fuel selector's click function: the event it sends for each position, the cycle of
// clicks when the host answers as the module expects, and what it ignores.
#include <cstddef>

#include "ModuleTesting.h"

namespace modtest {
namespace {

// Clicks the Fuel_Selector gauge and checks which key events come out. Each test gets a freshly
// loaded module, puts a position into variable 307, clicks, and reads the result from the service
// log, which SentEvents narrows to the TriggerKeyEvent calls. The installed key event handler
// decides whether the position moves: an empty one holds it still, the default one stores the next
// position, so repeated clicks walk the cycle. The log grows from click to click, so a test that
// counts the calls of one click clears it first.
struct KeyEvent {
    uint32_t id;
    uint32_t value;
    bool operator==(const KeyEvent&) const = default;
};

// Goes back to decimal after the id, so the value and whatever is streamed next are not printed in
// hex: {0x101AA, 7} appears as {0x101aa, 7}.
std::ostream& operator<<(std::ostream& out, const KeyEvent& e)
{
    return out << "{0x" << std::hex << e.id << ", " << std::dec << e.value << "}";
}

std::vector<KeyEvent> SentEvents(const Module& mod)
{
    std::vector<KeyEvent> events;
    for (const ServiceCall& call : mod.serviceLog())
        if (call.offset == service::TriggerKeyEvent) events.push_back({call.args.at(0), call.args.at(1)});
    return events;
}

class FuelSelectorClickTest : public ::testing::Test {
protected:
    // Members initialise in declaration order, and each of the next two needs the ones before it,
    // so keep this order.
    std::unique_ptr<Module> mod = Load(kLorvic);
    GaugeView gauge = Ok(mod->gauge("Fuel_Selector"));
    uint32_t clickFunction = Ok(mod->mouseList(gauge.mouseList)).at(1).click;

    // One click in the knob's square; returns the click function's result.
    uint32_t Click(int32_t x = 50, int32_t y = 50)
    {
        const ClickResult r = Ok(mod->click("Fuel_Selector", x, y));
        EXPECT_TRUE(r.called) << "click at (" << x << ", " << y << ")";
        return r.call.eax;
    }
};

TEST_F(FuelSelectorClickTest, SendsTheEventOfTheCurrentPosition)
{
    mod->setKeyEventHandler([](uint32_t, uint32_t, VariableStore&) {});   // the position stays
    // Position 3 alone carries a nonzero value, 7. Positions without an event of their own, such
    // as 4 or 1000, share 0x101A4 with position 2.
    const std::vector<std::pair<uint32_t, KeyEvent>> cases = {
        {0, {0x101A9, 0}}, {6, {0x101A5, 0}}, {2, {0x101A4, 0}}, {1, {0x101A6, 0}},
        {3, {0x101AA, 7}}, {7, {0x101A3, 0}}, {4, {0x101A4, 0}}, {5, {0x101A4, 0}},
        {8, {0x101A4, 0}}, {9, {0x101A4, 0}}, {1000, {0x101A4, 0}}, {0xFFFFFFFFu, {0x101A4, 0}},
    };
    for (const auto& [position, event] : cases) {
        for (uint32_t high : {0u, 0xFFFFFFFFu}) {   // bytes 16 to 19 of the value are not read
            // The cast widens before the shift. Position 6 with high 0xFFFFFFFF gives
            // 0xFFFFFFFF00000006, stored low byte first.
            mod->variables().setRaw(307, RawBytes(position | static_cast<uint64_t>(high) << 32));
            mod->clearServiceLog();
            EXPECT_EQ(Click(), 1u);
            ASSERT_EQ(mod->serviceLog().size(), 2u) << "position " << position;
            EXPECT_EQ(mod->serviceLog()[0].offset, service::LookupVariable);
            EXPECT_EQ(SentEvents(*mod), std::vector<KeyEvent>{event}) << "position " << position;
        }
    }
}

TEST_F(FuelSelectorClickTest, LooksUpItsOwnVariableNotTheKnobsSource)
{
    mod->variables().setU32(307, 0);
    Click();
    const uint32_t variable = mod->serviceLog().at(0).args.at(0);
    // The address looked up must differ from the knob's source field and still resolve to token
    // 307, so the module holds two separate references to one variable.
    EXPECT_NE(variable, Element(gauge, 1).address + offsetof(frame::IconElement, source));
    EXPECT_EQ(Ok(mod->variable(variable)).token, 307u);
    for (const GaugeView& g : Ok(mod->gauges()))
        for (const ElementView& e : g.elements)
            EXPECT_FALSE(variable >= e.address && variable < e.address + e.length) << "inside an element of " << g.name;
}

TEST_F(FuelSelectorClickTest, SixClicksTurnTheKnobOnceRoundClockwise)
{
    mod->setKeyEventHandler(defaultKeyEventHandler());
    mod->variables().setU32(307, 0);
    const ElementView knob = Element(gauge, 1);
    std::vector<double> shown;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Click(), 1u);
        shown.push_back(Ok(mod->callElementCallback(knob)).st0);
    }
    EXPECT_EQ(SentEvents(*mod), (std::vector<KeyEvent>{{0x101A9, 0}, {0x101A5, 0}, {0x101A4, 0},
                                                       {0x101A6, 0}, {0x101AA, 7}, {0x101A3, 0}}));
    // Read after each click, so the list starts at 6, the position after 0, and ends back at 0.
    EXPECT_EQ(shown, (std::vector<double>{6, 2, 1, 3, 7, 0}));   // left, up-left, up, up-right, right, down
}

TEST_F(FuelSelectorClickTest, ClicksBetweenUpdatesActOnTheHostsPositionNotTheDrawnOne)
{
    mod->setKeyEventHandler(defaultKeyEventHandler());
    Ok(mod->open("Fuel_Selector"));
    mod->variables().setU32(307, 0);
    Ok(mod->update("Fuel_Selector"));   // the knob shows down
    Click();
    Click();   // no update in between: the host's position is already 6
    // Acting on the drawn position would have sent 0x101A9 twice.
    EXPECT_EQ(SentEvents(*mod), (std::vector<KeyEvent>{{0x101A9, 0}, {0x101A5, 0}}));
    EXPECT_EQ(mod->variables().getU32(307), 2u);
}

TEST_F(FuelSelectorClickTest, UndrawnPositionsGoToUp)
{
    mod->setKeyEventHandler(defaultKeyEventHandler());
    for (uint32_t position : {4u, 5u, 8u, 9u, 0xFFFFFFFFu}) {
        mod->variables().setU32(307, position);
        Click();
        EXPECT_EQ(mod->variables().getU32(307), 1u) << "from " << position;
    }
}

TEST_F(FuelSelectorClickTest, IgnoresWhereAndHowItIsCalled)
{
    mod->setKeyEventHandler([](uint32_t, uint32_t, VariableStore&) {});
    mod->variables().setU32(307, 3);
    for (auto [x, y] : {std::pair{0, 0}, {98, 98}, {50, 50}, {0, 98}}) Click(x, y);
    const std::vector<std::array<uint32_t, 2>> arguments = {{0, 0}, {0xFFFFFFFF, 0xFFFFFFFF}, {0x12345678, 1}};
    for (const auto& args : arguments) {
        const CallResult r = Ok(mod->callFunction(clickFunction, args));
        EXPECT_EQ(r.eax, 1u);
    }
    // Four clicks and three direct calls, all at position 3 because the handler changes nothing.
    EXPECT_EQ(SentEvents(*mod), std::vector<KeyEvent>(7, KeyEvent{0x101AA, 7}));
}

}  // namespace
}  // namespace modtest
