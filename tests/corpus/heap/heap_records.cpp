// The two data exports every module the bench loads has, for the routine DLLs of the heap's
// corpus: an ImportTable that asks for the panel services and a Linkage of no gauges. The
// tests call the routines by their export names.
#include "GaugeKit.h"

using namespace frame;

extern "C" {
ImportEntry ImportTable[2] = {{PanelServicesEntry, 0}, {0, 0}};
ModuleLinkage<0> Linkage = LinkageOf();
}
