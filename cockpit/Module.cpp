// lorvic.gau: the exported module record, the import table the host fills, and the
// lifecycle routines that all five gauges share.
#include "Cockpit.h"

namespace cockpit {

PanelServices* Host()
{
    return ImportTable[0].services;
}

namespace {

// Read afresh at every call: the root element of the first gauge in the module's list.
ElementHeader* FirstGaugeRoot()
{
    return Linkage.gauges[0]->elements[0];
}

void GAUGE_CALL ModuleInit() {}
void GAUGE_CALL ModuleDeinit() {}

}  // namespace

// Until the host has stored its service table there is nobody to forward to: the
// routines then return 0 without calling anything.

std::uint32_t GAUGE_CALL GaugeQuery()
{
    PanelServices* host = Host();
    return host ? host->ElementListQuery(FirstGaugeRoot()) : 0;
}

std::uint32_t GAUGE_CALL GaugeInstall(std::uint32_t resourceHandle)
{
    PanelServices* host = Host();
    return host ? host->ElementListInstall(FirstGaugeRoot(), resourceHandle) : 0;
}

std::uint32_t GAUGE_CALL GaugeInitialize()
{
    PanelServices* host = Host();
    return host ? host->ElementListInitialize(FirstGaugeRoot()) : 0;
}

std::uint32_t GAUGE_CALL GaugeUpdate()
{
    PanelServices* host = Host();
    return host ? host->ElementListUpdate(FirstGaugeRoot()) : 0;
}

std::uint32_t GAUGE_CALL GaugeGenerate(std::uint32_t phase)
{
    PanelServices* host = Host();
    return host ? host->ElementListGenerate(FirstGaugeRoot(), phase) : 0;
}

std::uint32_t GAUGE_CALL GaugeDraw()
{
    PanelServices* host = Host();
    return host ? host->ElementListPlot(FirstGaugeRoot()) : 0;
}

std::uint32_t GAUGE_CALL GaugeKill()
{
    PanelServices* host = Host();
    return host ? host->ElementListKill(FirstGaugeRoot()) : 0;
}

}  // namespace cockpit

using namespace cockpit;

// The host stores PanelServices into the entry 0x0F; entry 2 is the host's own.
extern "C" {

constinit ImportEntry ImportTable[3] = {
    {.id = PanelServicesEntry},
    {.id = 2},
    {.id = 0},
};

constinit ModuleLinkage<5> Linkage = {
    .moduleId     = ModuleIdentifier,
    .moduleInit   = ModuleInit,
    .moduleDeinit = ModuleDeinit,
    .gauges = {
        &knotsGauge.head,
        &cn1Gauge.head,
        &gforceGauge.head,
        &afterburnerGauge.head,
        &fuelSelectorGauge.head,
        nullptr,
    },
};

}  // extern "C"
