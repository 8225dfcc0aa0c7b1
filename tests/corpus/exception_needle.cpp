// exception_needle: a needle whose callback throws a C++ exception and catches it, so the
// runtime's unwinder runs inside the callback. A reading off the dial (below 0, above 100,
// or NaN) throws std::out_of_range from a function of its own; the callback catches it,
// counts it and pins the needle to the end of the dial it left by. On the dial the needle
// reads the speed (token 1001) itself and draws the pixels of the fixtures' "descending"
// gauge at the same value.
#include "needle_gauge.h"

#include <stdexcept>

namespace {

unsigned offScale = 0;   // readings that left the dial

// The speed, if the dial shows it.
[[gnu::noinline]] double onDial(double speed)
{
    if (!(speed >= 0.0 && speed <= 100.0)) throw std::out_of_range("speed off the dial");
    return speed;
}

}  // namespace

double GAUGE_CALL gauge::Reading(const NeedleElement700* element)
{
    const double speed = element->source.value.number;
    try {
        return onDial(speed);
    } catch (const std::out_of_range&) {
        ++offScale;
        return speed > 100.0 ? 100.0 : 0.0;
    }
}
