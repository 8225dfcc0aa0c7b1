// The five gauges of lorvic.gau and the routines they share.
#pragma once

#include "GaugeKit.h"

extern "C" frame::ModuleLinkage<5> Linkage;

namespace cockpit {

using namespace frame;

// Gauge headers, in the order of the module's gauge list.
extern GaugeHeader700 knotsGauge;
extern GaugeHeader700 cn1Gauge;
extern GaugeHeader700 gforceGauge;
extern GaugeHeader700 afterburnerGauge;
extern GaugeHeader700 fuelSelectorGauge;

// One set of lifecycle routines for the whole module, named by all five headers. Each
// forwards the element tree of the first gauge in the list, read afresh at every call,
// whichever gauge the host calls it for.
using Routines = LifecycleRoutines<FirstGaugeTree<Linkage>>;

}  // namespace cockpit
