// The five gauges of lorvic.gau and the routines they share.
#pragma once

#include "GaugeFrame.h"

namespace cockpit {

using namespace frame;

// Gauge headers, in the order of the module's gauge list.
extern GaugeHeader700 knotsGauge;
extern GaugeHeader700 cn1Gauge;
extern GaugeHeader700 gforceGauge;
extern GaugeHeader700 afterburnerGauge;
extern GaugeHeader700 fuelSelectorGauge;

// One set of lifecycle routines for the whole module, named by all five headers. Each
// forwards the element tree of the first gauge in the list, whichever gauge the host
// calls it for.
std::uint32_t GAUGE_CALL GaugeQuery();
std::uint32_t GAUGE_CALL GaugeInstall(std::uint32_t resourceHandle);
std::uint32_t GAUGE_CALL GaugeInitialize();
std::uint32_t GAUGE_CALL GaugeUpdate();
std::uint32_t GAUGE_CALL GaugeGenerate(std::uint32_t phase);
std::uint32_t GAUGE_CALL GaugeDraw();
std::uint32_t GAUGE_CALL GaugeKill();

// The host's service table, or null while the host has not filled ImportTable yet.
PanelServices* Host();

}  // namespace cockpit

extern "C" {
extern frame::ImportEntry ImportTable[3];
extern frame::ModuleLinkage<5> Linkage;
}
