// ctor_control_word: a needle whose global object's constructor sets the x87 control word to
// round toward zero and leaves it so, as a library's initialiser that picks its own rounding
// might. The runtime's startup runs the constructor inside the module's entry point, which
// returns with the word changed: validate fails its startup row at the line marked "changes
// the control word", and every other command refuses the load there.
#include "needle_gauge.h"

namespace {

struct Rounding {
    Rounding()
    {
        const unsigned short towardZero = 0x0E7F;
        asm volatile("fldcw %0" : : "m"(towardZero));   // changes the control word
    }
} rounding;

}  // namespace

double GAUGE_CALL gauge::Reading(const NeedleElement700* needle) { return needle->source.value.number; }
