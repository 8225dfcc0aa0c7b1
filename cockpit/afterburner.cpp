// afterburner: a lamp lit red (index 0) or green (index 1) by the host value under
// token 632, truncated to a whole number.
#include "Cockpit.h"

namespace cockpit {

// The value truncated toward zero through a signed 64-bit integer whose low 32 bits,
// taken as a signed 32-bit integer, are the index. A value the 64-bit integer cannot
// hold (NaN, or a magnitude of 2^63 or more) gives 0.
//
// Every conversion below is one that a 32-bit integer holds, so each is a single
// truncating cvttsd2si and the x87 control word is never switched. A value whose whole
// part fits 32 bits is its own index. Beyond that, value = high * 2^32 + low with high
// the truncated quotient and low, of the same sign, exact in a double; the index is the
// low 32 bits of trunc(low), built as twice its truncated half plus the 0 or +-1 left.
[[gnu::noinline]] static double GAUGE_CALL wideIconIndex(const IconElement* icon)
{
    const double value = icon->source.value.number;
    if (value > -0x1p31 - 1.0 && value < 0x1p31) return static_cast<std::int32_t>(value);
    if (!(value > -0x1p63 && value < 0x1p63)) return 0.0;
    const auto high = static_cast<std::int32_t>(value * 0x1p-32);
    const double low = value - high * 0x1p32;
    const auto half = static_cast<std::int32_t>(low * 0.5);
    const auto rest = static_cast<std::int32_t>(low - 2.0 * half);
    return static_cast<std::int32_t>(2u * static_cast<std::uint32_t>(half) + static_cast<std::uint32_t>(rest));
}

// A value whose whole part one cvttsd2si gives (anything but 0x80000000) is its own index,
// handed back with one fild from the routine's own argument slot, which stdcall leaves to
// the routine and which it no longer needs once the value is read; the rest, the
// indefinite result included, goes on to the wide path with the stack as it came.
// Written out because no compiler form of it keeps the stack frame away: seven
// instructions on the common path.
#if defined(__GNUC__)
[[gnu::naked]] double GAUGE_CALL AfterburnerIconIndex(const IconElement*)
{
    asm("movl 4(%%esp), %%eax\n\t"
        "cvttsd2si %c0(%%eax), %%eax\n\t"
        "cmpl $0x80000000, %%eax\n\t"
        "je %P1\n\t"
        "movl %%eax, 4(%%esp)\n\t"
        "fildl 4(%%esp)\n\t"
        "ret $4"
        :
        : "i"(offsetof(IconElement, source) + offsetof(ModuleVariable, value)), "i"(&wideIconIndex));
    __builtin_unreachable();
}
#else
double GAUGE_CALL AfterburnerIconIndex(const IconElement* icon)
{
    const std::int32_t whole = frame::truncateToInt32(icon->source.value.number);
    if (whole != INT32_MIN) return whole;
    return wideIconIndex(icon);
}
#endif

constinit IconElement afterburnerLamp = {
    .head = {
        .kind       = ElementKind::Icon,
        .resource   = 0x1600,   // index 0 red, 0x1601 index 1 green
        .gauge      = &afterburnerGauge.head,
        .imageFlags = ImageFlag::Transparent | ImageFlag::EraseFirst,
    },
    .source    = {.token = 632},
    .mode      = 0,
    .iconCount = 2,
    .callback  = AfterburnerIconIndex,
};

constexpr ElementHeader* afterburnerChildren[] = {&afterburnerLamp.head, nullptr};

constinit StaticImageElement700 afterburnerBackground = {
    .head = {
        .kind       = ElementKind::StaticImage,
        .resource   = 0x1500,   // the lamp unlit
        .gauge      = &afterburnerGauge.head,
        .children   = afterburnerChildren,
        .imageFlags = ImageFlag::Transparent,
    },
};

constexpr ElementHeader* afterburnerElements[] = {&afterburnerBackground.head, nullptr};

constinit MouseList<> afterburnerMouse = {
    .parent = {.kind = MouseKind::Parent, .cursor = CursorNone, .helpId = 0xAA2B},
};

constinit GaugeHeader700 afterburnerGauge = {
    .head = Routines::Header({
        .version     = Generation::V700,
        .name        = "afterburner",
        .elements    = afterburnerElements,
        .defaultSize = 27,   // against a 31-pixel bitmap
        .mouseList   = afterburnerMouse.rects(),
    }),
};

}  // namespace cockpit
