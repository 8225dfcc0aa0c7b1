// The records of the corpus's needle gauges: the fixtures' "descending" gauge (tests/fixtures,
// fixture_gauges.cpp) field for field, so that a corpus needle whose callback reads what
// the fixture's reads draws the same pixels: the face (0x100) at (5, 0), the needle (0x200)
// turning at (20, 20) on its pivot (0, 2), three calibration points (100 at the left, 50 at
// the top, 0 at the right), no rate limit, 45 pixels wide on a panel. Its source is token
// 1001 (`speed`, needle.variables.toml).
//
// The including file defines, before it includes this header:
//   double GAUGE_CALL gauge::Reading(const NeedleElement700* needle);   the needle's callback
// and, with CORPUS_INSTALL defined, gauge::Install: an install routine of its own.
// The gauge is named CORPUS_GAUGE_NAME, the module's file name, set by the build.
#pragma once

#include "GaugeKit.h"

extern "C" {
extern frame::ImportEntry ImportTable[3];
extern frame::ModuleLinkage<1> Linkage;
}

namespace gauge {
using namespace frame;

double GAUGE_CALL Reading(const NeedleElement700* needle);

extern GaugeHeader700 moduleGauge;
extern NeedleElement700 needle;

struct GaugeParts {
    static ElementHeader* Root() { return moduleGauge.head.elements[0]; }
};
using Routines = LifecycleRoutines<GaugeParts>;
#ifdef CORPUS_INSTALL
std::uint32_t GAUGE_CALL Install(std::uint32_t resourceHandle);   // the module's own; ends in Routines::Install
#endif

constinit NonlinearityPoint scale[] = {
    {.point = {0, 20}, .value = 100.0},
    {.point = {20, 0}, .value = 50.0},
    {.point = {40, 20}, .value = 0.0},
};

constinit NeedleElement700 needle = {
    .head = {
        .kind       = ElementKind::Needle,
        .resource   = 0x200,
        .position   = {20, 20},
        .pivot      = {0, 2},
        .gauge      = &moduleGauge.head,
        .imageFlags = ImageFlag::Transparent | ImageFlag::EraseFirst,
    },
    .source           = {.token = 1001},   // speed
    .calibration      = scale,
    .calibrationCount = 3,
    .callback         = Reading,
};

constinit ElementHeader* faceChildren[] = {&needle.head, nullptr};

constinit StaticImageElement700 face = {
    .head = {
        .kind       = ElementKind::StaticImage,
        .resource   = 0x100,
        .position   = {5, 0},
        .gauge      = &moduleGauge.head,
        .children   = faceChildren,
        .imageFlags = ImageFlag::Transparent,
    },
};

constinit ElementHeader* gaugeElements[] = {&face.head, nullptr};

// One mouse area, its tooltip help id 0xAA00 (needle.variables.toml), no click function.
constinit MouseList<> gaugeMouse = {
    .parent = {.kind = MouseKind::Parent, .box = {10, 10, 20, 20}, .cursor = CursorNone, .helpId = 0xAA00},
};

constexpr GaugeHeader Header()
{
    GaugeHeader head = Routines::Header({
        .version     = Generation::V700,
        .name        = CORPUS_GAUGE_NAME,
        .elements    = gaugeElements,
        .defaultSize = 45,
        .mouseList   = gaugeMouse.rects(),
    });
#ifdef CORPUS_INSTALL
    head.install = Install;
#endif
    return head;
}

constinit GaugeHeader700 moduleGauge = {.head = Header()};

}  // namespace gauge

extern "C" {

constinit frame::ImportEntry ImportTable[3] = {
    {.id = frame::PanelServicesEntry},   // the host stores its PanelServices here
    {.id = 2},                           // the host's own
    {.id = 0},
};

constinit frame::ModuleLinkage<1> Linkage = frame::LinkageOf(&gauge::moduleGauge.head);

}  // extern "C"
