// QVX_ZK8.nozzle.1.gau: the exported module record and the import table the host fills.
#include "Nozzle.h"

using namespace nozzle;

// The host stores PanelServices into the entry 0x0F.
extern "C" {

constinit ImportEntry ImportTable[2] = {
    {.id = PanelServicesEntry},
    {.id = 0},
};

constinit ModuleLinkage<1> Linkage = LinkageOf(&nozzleGauge);

}  // extern "C"
