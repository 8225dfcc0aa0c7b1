// QVX_ZK8.nozzle.1.gau: the exported module record, the import table the host fills,
// and the gauge's own lifecycle routines.
#include "Nozzle.h"

namespace nozzle {

PanelServices* Host()
{
    return ImportTable[0].services;
}

namespace {

ElementHeader* Root()
{
    return nozzleGauge.elements[0];
}

void GAUGE_CALL ModuleInit() {}
void GAUGE_CALL ModuleDeinit() {}

}  // namespace

// Until the host has stored its service table there is nobody to forward to: the
// routines then return 0 without calling anything.

std::uint32_t GAUGE_CALL GaugeQuery()
{
    PanelServices* host = Host();
    return host ? host->ElementListQuery(Root()) : 0;
}

// The image slot is filled by the element install, so it is read only after that call
// returns; the size of the image lies four bytes into the host's image record. Should the
// slot still be empty there is no size to hand over, and the host reads through that
// pointer: the gauge then goes without its mouse area, which has no tooltip and nothing
// to click. (The kill routine's unregister of a list the host never saw is harmless.)
std::uint32_t GAUGE_CALL GaugeInstall(std::uint32_t resourceHandle)
{
    PanelServices* host = Host();
    if (!host) return 0;
    const std::uint32_t installed = host->ElementListInstall(Root(), resourceHandle);
    const std::uint8_t* image = nozzleBackground.image;
    if (!image) return installed;
    host->MouseListInstall(nozzleMouse, &nozzleGauge, image + 4);
    return host->MouseListRegister(nozzleMouse, &nozzleGauge);
}

// The throttle variable is set up before the element tree.
std::uint32_t GAUGE_CALL GaugeInitialize()
{
    PanelServices* host = Host();
    if (!host) return 0;
    host->InitializeVariable(&NozzleThrottleVariable);
    return host->ElementListInitialize(Root());
}

std::uint32_t GAUGE_CALL GaugeUpdate()
{
    PanelServices* host = Host();
    return host ? host->ElementListUpdate(Root()) : 0;
}

std::uint32_t GAUGE_CALL GaugeGenerate(std::uint32_t phase)
{
    PanelServices* host = Host();
    return host ? host->ElementListGenerate(Root(), phase) : 0;
}

std::uint32_t GAUGE_CALL GaugeDraw()
{
    PanelServices* host = Host();
    return host ? host->ElementListPlot(Root()) : 0;
}

// The mouse list leaves the host before the element tree is released.
std::uint32_t GAUGE_CALL GaugeKill()
{
    PanelServices* host = Host();
    if (!host) return 0;
    host->MouseListUnregister(nozzleMouse, &nozzleGauge);
    return host->ElementListKill(Root());
}

}  // namespace nozzle

using namespace nozzle;

// The host stores PanelServices into the entry 0x0F.
extern "C" {

constinit ImportEntry ImportTable[2] = {
    {.id = PanelServicesEntry},
    {.id = 0},
};

constinit ModuleLinkage<1> Linkage = {
    .moduleId     = ModuleIdentifier,
    .moduleInit   = ModuleInit,
    .moduleDeinit = ModuleDeinit,
    .gauges = {
        &nozzleGauge,
        nullptr,
    },
};

}  // extern "C"
