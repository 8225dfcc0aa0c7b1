@@if needle
// @NAME@: a needle over a dial, 0 to 200 knots of indicated airspeed (token 61) across
// three quarters of a turn.
@@end
@@if lamp
// @NAME@: a warning lamp, lit while the host variable `warning` (token 4711) is 0.5 or more.
@@end
@@if knob
// @NAME@: a selector knob with four positions (the host variable `selector`, token 4712);
// a click sends the key event that turns it one position on.
@@end
@@if combined
// @NAME@: a needle over a dial (airspeed, token 61, 0 to 200 knots) with a warning lamp
// below the hub (`warning`, token 4711) that a click on it switches, through key events.
@@end
// The whole module is this file: the gauge's records, its callbacks, and the two exported
// records the host reads. GaugeKit.h gives the lifecycle routines, the mouse-list shape and
// the Linkage record every module repeats. variables.toml names the host variables and says
// how the host answers the key events.
@@if ordinary
//
// Built with the compiler's ordinary runtime (RUNTIME ordinary in CMakeLists.txt): the C and
// C++ library is there (snprintf, std::string, exceptions, global objects with constructors),
// the runtime's startup runs before the host's first call, and gaugebench provides the
// system functions the module imports (`gaugebench inspect` lists them; the guide's
// "Modules built with the ordinary runtime" says what is provided and what is refused).
@@end
#include "GaugeKit.h"
@@if needle combined
#include "dial.h"   // drawn from dial.toml: the needle's place and calibration table
@@end

using namespace frame;

// The exported records, defined at the end of the file. The host fills ImportTable entry
// 0x0F with its service table after loading the module and before calling any routine.
extern "C" {
extern ImportEntry ImportTable[3];
extern ModuleLinkage<1> Linkage;
}

namespace gauge {

extern GaugeHeader700 moduleGauge;

// Each lifecycle routine hands the gauge's element tree to the matching host service.
struct GaugeParts {
    static ElementHeader* Root() { return moduleGauge.head.elements[0]; }
};
using Routines = LifecycleRoutines<GaugeParts>;

@@if needle combined
// While failure 20 is in force the needle reads zero.
constinit FailureRecord needleFailures[] = {
    {.key = 20, .action = FailureAction::Zero},
    {.key = 0},
};

// The reading clamped to the dial; NaN fails both ordered tests and reads the minimum.
double GAUGE_CALL NeedleValue(const NeedleElement700* needle)
{
    const double knots = needle->source.value.number;
    if (knots > dial::maximum) return dial::maximum;
    if (knots >= dial::minimum) return knots;
    return dial::minimum;
}

constinit NeedleElement700 dialNeedle = {
    .head = {
        .kind       = ElementKind::Needle,
        .resource   = 0x1100,
        .position   = dial::needlePosition,   // the dial's centre
        .pivot      = dial::needlePivot,
        .gauge      = &moduleGauge.head,
        .failures   = needleFailures,
        .imageFlags = ImageFlag::Transparent | ImageFlag::EraseFirst,
    },
    .source           = {.token = 61},   // indicated airspeed, knots
    .calibration      = dial::calibration,  // a point at each long tick
    .calibrationCount = dial::calibrationCount,
    .rateLimit        = 8,               // degrees per update; 0 jumps at once
    .callback         = NeedleValue,
};

@@end
@@if lamp combined
// The lamp: image 0 (0x1201) unlit, image 1 (0x1202) lit. NaN fails the test and stays unlit.
GAUGE_X87 double GAUGE_CALL LampIndex(const IconElement* lamp)
{
    return lamp->source.value.number >= 0.5 ? 1.0 : 0.0;
}

constinit IconElement warningLamp = {
    .head = {
        .kind       = ElementKind::Icon,
        .resource   = 0x1201,   // image i is resource 0x1201 + i
@@end
@@if lamp
        .position   = {4, 4},   // top-left corner, inside the bezel
@@end
@@if combined
        .position   = {48, 80}, // top-left corner, below the hub
@@end
@@if lamp combined
        .gauge      = &moduleGauge.head,
        .imageFlags = ImageFlag::Transparent | ImageFlag::EraseFirst,
    },
    .source    = {.token = 4711},   // warning
    .mode      = 0,
    .iconCount = 2,
    .callback  = LampIndex,
};

@@end
@@if combined
// The module's own view of the lamp, refreshed through LookupVariable on every click.
constinit ModuleVariable lampState = {.token = 4711};

// A click switches the lamp: the host answers 0x11011 by lighting it and 0x11010 by putting
// it out (variables.toml). Both host arguments are ignored.
std::int32_t GAUGE_CALL LampClick(std::uint32_t, std::uint32_t)
{
    if (!Host()) return 1;
    Host()->LookupVariable(&lampState);
    Host()->TriggerKeyEvent(lampState.value.number >= 0.5 ? 0x11010 : 0x11011, 0);
    return 1;
}

@@end
@@if knob
// Image i (0x1301 + i) shows position i; a position past 3 shows 0. One fild of the
// position where it lies hands an index back.
GAUGE_X87 double GAUGE_CALL KnobIndex(const IconElement* knob)
{
    const std::uint32_t& position = knob->source.value.integer;
    return position <= 3 ? loadSmallInteger(position) : 0.0;
}

constinit IconElement selectorKnob = {
    .head = {
        .kind       = ElementKind::Icon,
        .resource   = 0x1301,
        .position   = {4, 4},
        .gauge      = &moduleGauge.head,
        .imageFlags = ImageFlag::Transparent | ImageFlag::EraseFirst,
    },
    .source    = {.token = 4712},   // selector, a whole number the host keeps
    .mode      = 3,
    .iconCount = 4,
    .callback  = KnobIndex,
};

// The module's own view of the position, refreshed through LookupVariable on every click.
constinit ModuleVariable knobPosition = {.token = 4712};

// A click turns the knob one position on: the host answers 0x11000 + k by moving the
// selector to k (variables.toml).
std::int32_t GAUGE_CALL KnobClick(std::uint32_t, std::uint32_t)
{
    if (!Host()) return 1;
    Host()->LookupVariable(&knobPosition);
    const std::uint32_t position = knobPosition.value.integer;
    Host()->TriggerKeyEvent(0x11000 + (position < 3 ? position + 1 : 0), 0);
    return 1;
}

@@end
@@if needle
constinit ElementHeader* backgroundChildren[] = {&dialNeedle.head, nullptr};
@@end
@@if combined
constinit ElementHeader* backgroundChildren[] = {&dialNeedle.head, &warningLamp.head, nullptr};
@@end
@@if lamp
constinit ElementHeader* backgroundChildren[] = {&warningLamp.head, nullptr};
@@end
@@if knob
constinit ElementHeader* backgroundChildren[] = {&selectorKnob.head, nullptr};
@@end

// The background bitmap gives the gauge its size; the moving parts are drawn over it.
constinit StaticImageElement700 gaugeBackground = {
    .head = {
        .kind       = ElementKind::StaticImage,
@@if needle combined
        .resource   = 0x1000,
@@end
@@if lamp
        .resource   = 0x1200,
@@end
@@if knob
        .resource   = 0x1300,
@@end
        .gauge      = &moduleGauge.head,
        .children   = backgroundChildren,
        .imageFlags = ImageFlag::Transparent,
    },
};

constinit ElementHeader* gaugeElements[] = {&gaugeBackground.head, nullptr};

@@if needle lamp
// The whole gauge is one mouse area with its tooltip (help id 0x5001, variables.toml) and no
// click function.
constinit MouseList<> gaugeMouse = {
    .parent = {.kind = MouseKind::Parent, .cursor = CursorNone, .helpId = 0x5001},
};
@@end
@@if knob combined
// The whole gauge is the parent area (its tooltip: help id 0x5001, variables.toml); the box
// x, y, width, height in gauge pixels is the click area, with a hand cursor over it.
constinit MouseList<1> gaugeMouse = {
    .parent = {.kind = MouseKind::Parent, .cursor = CursorNone, .helpId = 0x5001},
    .children = {{
        .kind   = MouseKind::Child,
@@end
@@if knob
        .box    = {.x = 0, .y = 0, .width = 40, .height = 40},
@@end
@@if combined
        .box    = {.x = 48, .y = 80, .width = 24, .height = 24},
@@end
@@if knob combined
        .cursor = CursorHand,
        .flags  = MouseLeftSingle,
@@end
@@if knob
        .click  = KnobClick,
@@end
@@if combined
        .click  = LampClick,
@@end
@@if knob combined
    }},
};
@@end

constinit GaugeHeader700 moduleGauge = {
    .head = Routines::Header({
        .version     = Generation::V700,
        .name        = "@NAME@",
        .elements    = gaugeElements,
@@if needle combined
        .defaultSize = dial::size,   // width on the panel, the dial's own
@@end
@@if lamp
        .defaultSize = 32,
@@end
@@if knob
        .defaultSize = 40,
@@end
        .mouseList   = gaugeMouse.rects(),
    }),
};

}  // namespace gauge

extern "C" {

constinit ImportEntry ImportTable[3] = {
    {.id = PanelServicesEntry},   // the host stores its PanelServices here
    {.id = 2},                    // the host's own
    {.id = 0},
};

constinit ModuleLinkage<1> Linkage = LinkageOf(&gauge::moduleGauge.head);

}  // extern "C"
