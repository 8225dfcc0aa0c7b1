// gforce: the half-circle G's dial, 0 at 9 o'clock over the top to 14 at 3 o'clock.
#include "Cockpit.h"

namespace cockpit {

// Row 110, the row of the dial's centre dot: the 0 mark's outer end on the left, two
// pixels beyond the 14 mark's outer end on the right.
constinit NonlinearityPoint gforceScale[] = {
    {.point = {4, 110},   .value = 0.0},
    {.point = {216, 110}, .value = 14.0},
};

constexpr double kGPerUnit = 0.001652893;   // one G per about 605 units of the host value

// The host value scaled to G (one unit per about 605) and clamped to the dial. The
// product is a 64-bit float before either comparison; NaN reads 0.
[[gnu::noinline]] static double GAUGE_CALL clampedLoad(const NeedleElement700* needle)
{
    const double load = needle->source.value.number * kGPerUnit;
    if (load > 14.0) return 14.0;
    if (load >= 0.0) return load;
    return 0.0;
}

// Source values from 2^-1000 up to 8464, told by their upper word alone, give a normal
// product below 14: one x87 multiplication under the platform's 53-bit precision control
// rounds it exactly as a 64-bit multiplication does. The rest (zero, negatives, NaN, the
// top of the dial and beyond, and tiny values whose product would be subnormal, where the
// x87's wider exponent would round twice) take the clamps in SSE2.
GAUGE_X87 double GAUGE_CALL GLoadNeedleValue(const NeedleElement700* needle)
{
    static_assert(8464.0 * kGPerUnit < 14.0 && 0x1p-1000 * kGPerUnit > 0x1p-1022);
    const double& value = needle->source.value.number;
    if (frame::upperWordWithin<0x1p-1000, 8464.0>(value)) return value * kGPerUnit;
    return clampedLoad(needle);
}

constinit NeedleElement700 gforceNeedle = {
    .head = {
        .kind       = ElementKind::Needle,
        .resource   = 0x1100,   // the airspeed gauge's needle bitmap
        .position   = {109, 109},
        .pivot      = {6, 12},
        .gauge      = &gforceGauge.head,
        .imageFlags = ImageFlag::Transparent | ImageFlag::EraseFirst,
    },
    .source           = {.token = 351},
    .calibration      = gforceScale,
    .calibrationCount = 2,
    .rateLimit        = 6,
    .callback         = GLoadNeedleValue,
};

constexpr ElementHeader* gforceChildren[] = {&gforceNeedle.head, nullptr};

constinit StaticImageElement700 gforceBackground = {
    .head = {
        .kind       = ElementKind::StaticImage,
        .resource   = 0x1400,
        .position   = {9, 0},
        .gauge      = &gforceGauge.head,
        .children   = gforceChildren,
        .imageFlags = ImageFlag::Transparent,
    },
};

constexpr ElementHeader* gforceElements[] = {&gforceBackground.head, nullptr};

constinit MouseList<> gforceMouse = {
    .parent = {.kind = MouseKind::Parent, .cursor = CursorNone, .helpId = 0xAA00},
};

constinit GaugeHeader700 gforceGauge = {
    .head = Routines::Header({
        .version     = Generation::V700,
        .name        = "gforce",
        .elements    = gforceElements,
        .defaultSize = 220,
        .mouseList   = gforceMouse.rects(),
    }),
};

}  // namespace cockpit
