// QVX_ZK8.nozzle.1.gau: one generation-610 gauge, the jet nozzle position dial.
#pragma once

#include "GaugeKit.h"

namespace nozzle {

using namespace frame;

extern GaugeHeader nozzleGauge;
extern StaticImageElement610 nozzleBackground;
extern MouseList<> nozzleMouse;
extern ModuleVariable NozzleThrottleVariable;

// The gauge's own lifecycle routines: its element tree, and around it the mouse list
// (handed over at install, taken back at kill) and the throttle variable (set up before
// the tree at initialize).
struct NozzleParts {
    static ElementHeader* Root() { return nozzleGauge.elements[0]; }
    static constexpr GaugeHeader* gauge = &nozzleGauge;
    static constexpr StaticImageElement610* background = &nozzleBackground;
    static constexpr MouseRect* mouseList = &nozzleMouse.parent;
    static constexpr ModuleVariable* variable = &NozzleThrottleVariable;
};
using Routines = LifecycleRoutines<NozzleParts>;

}  // namespace nozzle
