// cn1: engine speed in percent, 0 to 140 over one turn of the RPM dial.
#include "Cockpit.h"

namespace cockpit {

// The outer corners of the dial's zero mark, 105 pixels out from the centre dot.
constinit NonlinearityPoint cn1Scale[] = {
    {.point = {110, 4}, .value = 0.0},
    {.point = {108, 4}, .value = 140.0},
};

// Engine speed clamped to the dial; NaN fails both ordered tests and reads 0.
GAUGE_X87 double GAUGE_CALL EngineSpeedNeedleValue(const NeedleElement700* needle)
{
    const double& percent = needle->source.value.number;
    if (frame::nonNegativeBelow<140.0>(percent)) return percent;
    if (percent > 140.0) return 140.0;
    if (percent >= 0.0) return percent;
    return 0.0;
}

constinit NeedleElement700 cn1Needle = {
    .head = {
        .kind       = ElementKind::Needle,
        .resource   = 0x1300,
        .position   = {109, 109},
        .pivot      = {6, 12},
        .gauge      = &cn1Gauge.head,
        .imageFlags = ImageFlag::Transparent | ImageFlag::EraseFirst,
    },
    .source           = {.token = 626},   // engine speed, percent
    .calibration      = cn1Scale,
    .calibrationCount = 2,
    .rateLimit        = 6,
    .callback         = EngineSpeedNeedleValue,
};

constexpr ElementHeader* cn1Children[] = {&cn1Needle.head, nullptr};

constinit StaticImageElement700 cn1Background = {
    .head = {
        .kind       = ElementKind::StaticImage,
        .resource   = 0x1200,
        .position   = {9, 0},
        .gauge      = &cn1Gauge.head,
        .children   = cn1Children,
        .imageFlags = ImageFlag::Transparent,
    },
};

constexpr ElementHeader* cn1Elements[] = {&cn1Background.head, nullptr};

constinit MouseList<> cn1Mouse = {
    .parent = {.kind = MouseKind::Parent, .cursor = CursorNone, .helpId = 0xAB21},
};

constinit GaugeHeader700 cn1Gauge = {
    .head = Routines::Header({
        .version     = Generation::V700,
        .name        = "cn1",
        .elements    = cn1Elements,
        .defaultSize = 220,
        .mouseList   = cn1Mouse.rects(),
    }),
};

}  // namespace cockpit
