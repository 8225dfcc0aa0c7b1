// Fuel_Selector: the rotary fuel selector knob. The host keeps the position under
// token 307; a left click sends the key event that turns the knob one step clockwise.
#include "Cockpit.h"

namespace cockpit {

// Icon index from the position in the first four bytes of the value: 0 to 8 as they
// stand, anything larger draws the knob pointing up (index 1). One fild of the position
// where it lies hands an index back.
GAUGE_X87 double GAUGE_CALL FuelSelectorIconIndex(const IconElement* knob)
{
    const std::uint32_t& position = knob->source.value.integer;
    return position <= 8 ? frame::loadSmallInteger(position) : 1.0;
}

// The module's own view of the position, refreshed through LookupVariable on every
// click. It belongs to no element and is never passed to InitializeVariable.
constinit ModuleVariable FuelSelectorPositionVariable = {.token = 307};

struct FuelSelectorStep {
    std::uint32_t eventId;
    std::uint32_t value;
};

// The key event for each position. The host answers 0x101A3 + k (value 0) by moving to
// position k and 0x101AA (value 7) by moving to 7, so clicks run down, left, up-left,
// up, up-right, right and back to down; undrawn positions go to up.
constexpr FuelSelectorStep fuelSelectorEvents[] = {
    {.eventId = 0x101A9, .value = 0},   // 0 down        -> 6 left
    {.eventId = 0x101A6, .value = 0},   // 1 up          -> 3 up-right
    {.eventId = 0x101A4, .value = 0},   // 2 up-left     -> 1 up
    {.eventId = 0x101AA, .value = 7},   // 3 up-right    -> 7 right
    {.eventId = 0x101A4, .value = 0},   // 4 not drawn   -> 1 up
    {.eventId = 0x101A4, .value = 0},   // 5 not drawn   -> 1 up
    {.eventId = 0x101A5, .value = 0},   // 6 left        -> 2 up-left
    {.eventId = 0x101A3, .value = 0},   // 7 right       -> 0 down
    {.eventId = 0x101A4, .value = 0},   // 8 not drawn   -> 1 up
    {.eventId = 0x101A4, .value = 0},   // 9 and over, not drawn -> 1 up
};
constexpr std::uint32_t fuelSelectorLastRow = 9;

// Both host arguments are ignored: every click in the knob's square does the same.
std::int32_t GAUGE_CALL FuelSelectorClick(std::uint32_t, std::uint32_t)
{
    if (!Host()) return 1;
    Host()->LookupVariable(&FuelSelectorPositionVariable);
    const std::uint32_t position = FuelSelectorPositionVariable.value.integer;
    const FuelSelectorStep& step = fuelSelectorEvents[position < fuelSelectorLastRow ? position : fuelSelectorLastRow];
    Host()->TriggerKeyEvent(step.eventId, step.value);
    return 1;
}

constinit IconElement fuelSelectorKnob = {
    .head = {
        .kind       = ElementKind::Icon,
        .resource   = 0x2101,   // index i shows 0x2101 + i
        .gauge      = &fuelSelectorGauge.head,
        .imageFlags = ImageFlag::Transparent | ImageFlag::EraseFirst,
    },
    .source    = {.token = 307},   // fuel selector position
    .mode      = 3,
    .iconCount = 9,
    .callback  = FuelSelectorIconIndex,
};

constexpr ElementHeader* fuelSelectorChildren[] = {&fuelSelectorKnob.head, nullptr};

constinit StaticImageElement700 fuelSelectorBackground = {
    .head = {
        .kind       = ElementKind::StaticImage,
        .resource   = 0x2100,
        .gauge      = &fuelSelectorGauge.head,
        .children   = fuelSelectorChildren,
        .imageFlags = ImageFlag::Transparent | ImageFlag::Host10,
    },
};

constexpr ElementHeader* fuelSelectorElements[] = {&fuelSelectorBackground.head, nullptr};

constinit MouseList<1> fuelSelectorMouse = {
    .parent = {
        .kind   = MouseKind::Parent,
        .cursor = CursorNone,
        .helpId = 0xAB2D,
    },
    .children = {{
        .kind   = MouseKind::Child,
        .box    = {.x = 0, .y = 0, .width = 99, .height = 99},
        .cursor = CursorHand,
        .flags  = MouseLeftSingle,
        .click  = FuelSelectorClick,
    }},
};

constinit GaugeHeader700 fuelSelectorGauge = {
    .head = Routines::Header({
        .version     = Generation::V700,
        .name        = "Fuel_Selector",
        .elements    = fuelSelectorElements,
        .defaultSize = 100,
        .mouseList   = fuelSelectorMouse.rects(),
    }),
};

}  // namespace cockpit
