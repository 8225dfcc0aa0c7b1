// knots: the airspeed needle, 0 to 700 knots over one turn, over a background that
// draws nothing.
#include "Cockpit.h"

namespace cockpit {

// Named by both elements of the gauge: one array.
constexpr FailureRecord knotsFailures[] = {
    {.key = 20, .action = FailureAction::Zero},
    {.key = 6,  .action = FailureAction::Freeze},
    {.key = 0},
};

// Either side of 12 o'clock, 105 pixels out from the turning point (109, 109).
constinit NonlinearityPoint knotsScale[] = {
    {.point = {110, 4}, .value = 0.0},
    {.point = {108, 4}, .value = 700.0},
};

// Indicated airspeed clamped to the dial; NaN fails both ordered tests and reads 0. A
// speed on the dial's face goes back as it is, decided from its upper word alone.
GAUGE_X87 double GAUGE_CALL AirspeedNeedleValue(const NeedleElement700* needle)
{
    const double& knots = needle->source.value.number;
    if (frame::nonNegativeBelow<700.0>(knots)) return knots;
    if (knots > 700.0) return 700.0;
    if (knots >= 0.0) return knots;
    return 0.0;
}

constinit NeedleElement700 knotsNeedle = {
    .head = {
        .kind       = ElementKind::Needle,
        .resource   = 0x1100,
        .position   = {109, 109},
        .pivot      = {6, 12},
        .gauge      = &knotsGauge.head,
        .failures   = knotsFailures,
        .imageFlags = ImageFlag::Transparent | ImageFlag::EraseFirst,
    },
    .source           = {.token = 61},   // indicated airspeed, knots
    .calibration      = knotsScale,
    .calibrationCount = 2,
    .rateLimit        = 6,
    .callback         = AirspeedNeedleValue,
};

constexpr ElementHeader* knotsChildren[] = {&knotsNeedle.head, nullptr};

constinit StaticImageElement700 knotsBackground = {
    .head = {
        .kind       = ElementKind::StaticImage,
        .resource   = 0x1000,
        .position   = {9, 0},
        .gauge      = &knotsGauge.head,
        .children   = knotsChildren,
        .failures   = knotsFailures,
        .imageFlags = ImageFlag::Transparent,
    },
};

constexpr ElementHeader* knotsElements[] = {&knotsBackground.head, nullptr};

constinit MouseList<> knotsMouse = {
    .parent = {.kind = MouseKind::Parent, .cursor = CursorNone, .helpId = 0xAB02},
};

constinit GaugeHeader700 knotsGauge = {
    .head = Routines::Header({
        .version     = Generation::V700,
        .name        = "knots",
        .elements    = knotsElements,
        .defaultSize = 220,
        .mouseList   = knotsMouse.rects(),
    }),
};

}  // namespace cockpit
