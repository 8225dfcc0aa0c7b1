// The nozzle position dial: records, the throttle-to-nozzle law and the five-update
// delay line that holds the needle back.
#include "Nozzle.h"

namespace nozzle {

// Throttle lever position on the host's scale of 0 to 16384 (16384 is 100 percent),
// refreshed with LookupVariable at every needle update.
constinit ModuleVariable NozzleThrottleVariable = {.token = 135};

// The only module state that changes after load. Zero at load and never reset, so a
// gauge killed and installed again goes on from where the line stood. The slots keep
// the raw readings bit for bit (a double is only ever moved here, in SSE registers,
// which change no bit, NaN payloads included); the law is applied on the way out.
struct DelayLine {
    double slots[5];
    std::int32_t next;      // the slot the next reading goes into
    std::int32_t filled;    // 1 once the fifth reading is stored
};
constinit DelayLine NozzleDelayLine = {};

// Two straight segments meeting at 90 percent throttle, 30 percent nozzle; a result
// outside 0 to 100, NaN included, is clamped. The operations run in the stated order,
// each rounded to a 64-bit float. Internal, so its only copy is the one inlined below.
static double NozzlePositionFromThrottle(double throttle)
{
    const double percent = throttle * 100.0 / 16384.0;
    double position;
    if (percent >= 90.0)
        position = (percent - 90.0) * 7.0 + 30.0;
    else
        position = percent / 9.0 * 3.0;   // NaN takes this branch
    if (!(position >= 0.0)) position = 0.0;
    return position < 100.0 ? position : 100.0;   // not NaN here: one minsd
}

// The host's argument is not read. The reading shown is the one taken five calls
// earlier once the line has filled, the current one before that.
double GAUGE_CALL NozzleNeedleValue(std::uint32_t)
{
    if (const PanelServices* host = Host()) host->LookupVariable(&NozzleThrottleVariable);
    const double current = NozzleThrottleVariable.value.number;

    DelayLine& line = NozzleDelayLine;
    const double shown = line.filled ? line.slots[line.next] : current;
    line.slots[line.next] = current;
    if (++line.next == 5) {
        line.next = 0;
        line.filled = 1;
    }
    return NozzlePositionFromThrottle(shown);
}

constexpr FailureRecord nozzleNeedleFailures[] = {
    {.key = 2, .action = FailureAction::Zero},
    {.key = 0},
};

// OPEN, one half and CLOSE: clockwise around the turning point while the values fall.
constinit NonlinearityPoint nozzleScale[] = {
    {.point = {45, 96},  .value = 100.0},
    {.point = {143, 53}, .value = 50.0},
    {.point = {240, 95}, .value = 0.0},
};

constinit NeedleElement610 nozzleNeedle = {
    .head = {
        .kind       = ElementKind::Needle,
        .resource   = 0x2000,
        .position   = {142, 194},   // centre of the dial's hub
        .pivot      = {0, 7},
        .gauge      = &nozzleGauge,
        .failures   = nozzleNeedleFailures,
        .imageFlags = ImageFlag::Host4000 | ImageFlag::Transparent | ImageFlag::EraseFirst,
    },
    .source           = {.token = 1},   // refreshed by the host, not read by the callback
    .callback         = NozzleNeedleValue,
    .point            = {45, 96},
    .calibration      = nozzleScale,
    .calibrationCount = 3,
    .rateLimit        = 0,
};

constexpr ElementHeader* nozzleChildren[] = {&nozzleNeedle.head, nullptr};

// The host fills the image slot during element install; Routines::Install reads it then.
constinit StaticImageElement610 nozzleBackground = {
    .head = {
        .kind       = ElementKind::StaticImage,
        .resource   = 0x1000,
        .gauge      = &nozzleGauge,
        .children   = nozzleChildren,
        .imageFlags = ImageFlag::Host4000 | ImageFlag::Transparent,
    },
};

constexpr ElementHeader* nozzleElements[] = {&nozzleBackground.head, nullptr};

// An area with no tooltip and nothing to click, handed over by Routines::Install.
constinit MouseList<> nozzleMouse = {
    .parent = {.kind = MouseKind::Parent, .cursor = CursorNone, .helpId = 0},
};

constinit GaugeHeader nozzleGauge = Routines::Header({
    .version     = Generation::V610,
    .name        = "QVX_ZK8.nozzle.1",
    .elements    = nozzleElements,
    .defaultSize = 283,
});

}  // namespace nozzle
