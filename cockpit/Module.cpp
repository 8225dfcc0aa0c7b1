// lorvic.gau: the exported module record and the import table the host fills.
#include "Cockpit.h"

using namespace cockpit;

// The host stores PanelServices into the entry 0x0F; entry 2 is the host's own.
extern "C" {

constinit ImportEntry ImportTable[3] = {
    {.id = PanelServicesEntry},
    {.id = 2},
    {.id = 0},
};

constinit ModuleLinkage<5> Linkage = LinkageOf(
    &knotsGauge.head,
    &cn1Gauge.head,
    &gforceGauge.head,
    &afterburnerGauge.head,
    &fuelSelectorGauge.head);

}  // extern "C"
