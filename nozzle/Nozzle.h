// QVX_ZK8.nozzle.1.gau: one generation-610 gauge, the jet nozzle position dial.
#pragma once

#include "GaugeFrame.h"

namespace nozzle {

using namespace frame;

extern GaugeHeader nozzleGauge;
extern StaticImageElement610 nozzleBackground;
extern MouseRect nozzleMouse[];
extern ModuleVariable NozzleThrottleVariable;

std::uint32_t GAUGE_CALL GaugeQuery();
std::uint32_t GAUGE_CALL GaugeInstall(std::uint32_t resourceHandle);
std::uint32_t GAUGE_CALL GaugeInitialize();
std::uint32_t GAUGE_CALL GaugeUpdate();
std::uint32_t GAUGE_CALL GaugeGenerate(std::uint32_t phase);
std::uint32_t GAUGE_CALL GaugeDraw();
std::uint32_t GAUGE_CALL GaugeKill();

// The host's service table, or null while the host has not filled ImportTable yet.
PanelServices* Host();

}  // namespace nozzle

extern "C" {
extern frame::ImportEntry ImportTable[2];
extern frame::ModuleLinkage<1> Linkage;
}
