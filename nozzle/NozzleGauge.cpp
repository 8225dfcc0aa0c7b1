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
// each rounded to a 64-bit float. The reading is read where it lies (a slot of the line or
// the variable), so it reaches the law with every bit it had.
[[gnu::noinline]] static double GAUGE_CALL NozzlePositionFromThrottle(const double& throttle)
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

// The readings the law takes straight on the x87: from 2^-1000 up to 14745, told by the
// upper word alone (one subtraction, one unsigned compare). Their percent is below 90 and
// their result lies above 0 and below 30, so neither clamp can act, and every intermediate is
// a normal number, which the x87 under the platform's 53-bit precision control rounds
// exactly as a 64-bit operation does: the result needs no store and reload. Dividing by
// 16384 is exact there, so r * 100 / 16384 / 9 is r * 100 / 147456. Zero, negatives, NaN,
// the upper segment and tiny readings take the law above.
constexpr double kDirectLow = 0x1p-1000, kDirectHigh = 14745.0;
static_assert(kDirectHigh * 100.0 / 16384.0 < 90.0 && kDirectLow * 100.0 / 147456.0 > 0x1p-1022);
constexpr std::uint32_t kDirectFrom = std::bit_cast<std::uint64_t>(kDirectLow) >> 32;
constexpr std::uint32_t kDirectSpan = (std::bit_cast<std::uint64_t>(kDirectHigh) >> 32) - kDirectFrom;
static_assert((std::bit_cast<std::uint64_t>(kDirectLow) | std::bit_cast<std::uint64_t>(kDirectHigh)) << 32 == 0);
constexpr double kDirectLaw[] = {100.0, 147456.0, 3.0};   // times, divided by, times

// The host's argument is not read. The reading shown is the one taken five calls
// earlier once the line has filled, the current one before that.
//
// The common step, a filled line whose index does not wrap and whose reading the law takes
// directly, is eighteen instructions and the test for a host: the lookup, the index, the
// range test of the slot, the slot onto the x87, the current reading into the slot (moved
// in an SSE register, which changes no bit), the index on, the law, the return. The filled
// flag is not read there: while the line is unfilled the slot at the index has never been
// written, and its zero fails the range test by itself. Every other step shows the slot or
// the current reading through the law above and then moves the line on, wrapping the index
// and setting the flag at the fifth reading.
//
// Written out because no compiler form keeps to it: around a call, a function returning a
// double keeps its stack 8-byte aligned (a sub and an add of esp), and a function whose
// doubles live on the x87 cannot run the law's general case with 64-bit rounding. The
// function is naked, so its statements run as one sequence, jumps between them included;
// each is a row of the line table, so a debugger stopped after a step of its own (the
// lookup, a store into the line) shows the place by its line.
#if defined(__GNUC__)
#define NOZZLE_OPERANDS                                                                             \
    [host] "i"(&ImportTable[0].services), [lookup] "i"(offsetof(PanelServices, LookupVariable)),   \
        [variable] "i"(&NozzleThrottleVariable), [current] "i"(&NozzleThrottleVariable.value),     \
        [slots] "i"(&NozzleDelayLine.slots), [next] "i"(&NozzleDelayLine.next),                    \
        [filled] "i"(&NozzleDelayLine.filled), [from] "i"(kDirectFrom), [span] "i"(kDirectSpan),  \
        [law] "i"(&kDirectLaw), [general] "i"(&NozzlePositionFromThrottle)
[[gnu::naked]] double GAUGE_CALL NozzleNeedleValue(std::uint32_t)
{
    // The throttle, looked up when there is a host to ask.
    asm("movl %P[host], %%eax\n\t"
        "testl %%eax, %%eax\n\t"
        "je 1f\n\t"
        "pushl %[variable]\n\t"
        "call *%c[lookup](%%eax)\n"
        "1:" : : NOZZLE_OPERANDS);
    // The common step: the index does not wrap and the slot's reading lies in the range.
    asm("movl %P[next], %%eax\n\t"
        "cmpl $4, %%eax\n\t"
        "je 2f\n\t"
        "movl %P[slots]+4(,%%eax,8), %%edx\n\t"
        "subl %[from], %%edx\n\t"
        "cmpl %[span], %%edx\n\t"
        "jae 2f\n\t"
        "fldl %P[slots](,%%eax,8)\n\t"
        "movq %P[current], %%xmm0\n\t"
        "movq %%xmm0, %P[slots](,%%eax,8)\n\t"
        "incl %P[next]" : : NOZZLE_OPERANDS);
    asm("fmull %P[law]\n\t"
        "fdivl %P[law]+8\n\t"
        "fmull %P[law]+16\n\t"
        "ret $4" : : NOZZLE_OPERANDS);
    // Any other step: the law of the slot once the line has filled, of the current reading
    // before; then the current reading into the slot and the index on.
    asm("2:\n\t"
        "leal %P[slots](,%%eax,8), %%edx\n\t"
        "cmpl $0, %P[filled]\n\t"
        "jne 3f\n\t"
        "movl %[current], %%edx\n"
        "3:\n\t"
        "pushl %%edx\n\t"
        "call %P[general]" : : NOZZLE_OPERANDS);
    asm("movl %P[next], %%eax\n\t"
        "movq %P[current], %%xmm0\n\t"
        "movq %%xmm0, %P[slots](,%%eax,8)\n\t"
        "incl %%eax\n\t"
        "cmpl $5, %%eax\n\t"
        "jne 4f\n\t"
        "xorl %%eax, %%eax\n\t"
        "movl $1, %P[filled]\n"
        "4:\n\t"
        "movl %%eax, %P[next]" : : NOZZLE_OPERANDS);
    asm("ret $4");
    __builtin_unreachable();
}
#undef NOZZLE_OPERANDS
#else
double GAUGE_CALL NozzleNeedleValue(std::uint32_t)
{
    if (const PanelServices* host = Host()) host->LookupVariable(&NozzleThrottleVariable);
    DelayLine& line = NozzleDelayLine;
    const double position = NozzlePositionFromThrottle(line.filled ? line.slots[line.next]
                                                                    : NozzleThrottleVariable.value.number);
    line.slots[line.next] = NozzleThrottleVariable.value.number;
    if (++line.next == 5) {
        line.next = 0;
        line.filled = 1;
    }
    return position;
}
#endif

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
