// @NAME@: a needle over a dial, 0 to 200 knots of indicated airspeed (token 61) across
// three quarters of a turn. The whole module is this file: the gauge's records, its
// needle callback, and the two exported records the host reads. GaugeKit.h gives the
// lifecycle routines, the mouse-list shape and the Linkage record every module repeats.
#include "GaugeKit.h"

using namespace frame;

// The exported records, defined at the end of the file. The host fills ImportTable entry
// 0x0F with its service table after loading the module and before calling any routine.
extern "C" {
extern ImportEntry ImportTable[3];
extern ModuleLinkage<1> Linkage;
}

namespace gauge {

extern GaugeHeader700 dialGauge;

// Each lifecycle routine hands the gauge's element tree to the matching host service.
struct DialParts {
    static ElementHeader* Root() { return dialGauge.head.elements[0]; }
};
using Routines = LifecycleRoutines<DialParts>;


extern GaugeHeader700 dialGauge;

// While failure 20 is in force the needle reads zero.
constinit FailureRecord needleFailures[] = {
    {.key = 20, .action = FailureAction::Zero},
    {.key = 0},
};

// Where the needle points at each reading: the direction from its turning point (60, 60)
// to a point on the dial. It turns clockwise from each point to the next, and the tick
// marks of bitmaps/1000.bmp sit on the same sweep, one every 20 knots.
constinit NonlinearityPoint needleScale[] = {
    {.point = {20, 100}, .value = 0.0},     // lower left
    {.point = {60, 20},  .value = 100.0},   // top
    {.point = {100, 100}, .value = 200.0},  // lower right
};

// The reading clamped to the dial; NaN fails both ordered tests and reads 0.
double GAUGE_CALL NeedleValue(const NeedleElement700* needle)
{
    const double knots = needle->source.value.number;
    if (knots > 200.0) return 200.0;
    if (knots >= 0.0) return knots;
    return 0.0;
}

constinit NeedleElement700 dialNeedle = {
    .head = {
        .kind       = ElementKind::Needle,
        .resource   = 0x1100,
        .position   = {60, 60},
        .pivot      = {4, 3},
        .gauge      = &dialGauge.head,
        .failures   = needleFailures,
        .imageFlags = ImageFlag::Transparent | ImageFlag::EraseFirst,
    },
    .source           = {.token = 61},   // indicated airspeed, knots
    .calibration      = needleScale,
    .calibrationCount = 3,
    .rateLimit        = 8,               // degrees per update; 0 jumps at once
    .callback         = NeedleValue,
};

constinit ElementHeader* dialChildren[] = {&dialNeedle.head, nullptr};

constinit StaticImageElement700 dialBackground = {
    .head = {
        .kind       = ElementKind::StaticImage,
        .resource   = 0x1000,
        .gauge      = &dialGauge.head,
        .children   = dialChildren,
        .imageFlags = ImageFlag::Transparent,
    },
};

constinit ElementHeader* dialElements[] = {&dialBackground.head, nullptr};

// The whole gauge is one mouse area with no tooltip and no click function.
constinit MouseList<> dialMouse = {
    .parent = {.kind = MouseKind::Parent, .cursor = CursorNone},
};

constinit GaugeHeader700 dialGauge = {
    .head = Routines::Header({
        .version     = Generation::V700,
        .name        = "@NAME@",
        .elements    = dialElements,
        .defaultSize = 120,   // width on the panel, the dial's own
        .mouseList   = dialMouse.rects(),
    }),
};

}  // namespace gauge

extern "C" {

constinit ImportEntry ImportTable[3] = {
    {.id = PanelServicesEntry},   // the host stores its PanelServices here
    {.id = 2},                    // the host's own
    {.id = 0},
};

constinit ModuleLinkage<1> Linkage = LinkageOf(&gauge::dialGauge.head);

}  // extern "C"
