// The records of the corpus's lamp gauges: the fixtures' "lamp" gauge (tests/fixtures,
// fixture_gauges.cpp) as it draws: the face (0x100) at (0, 0) and an icon of two images
// (0x300 unlit, 0x301 lit) over it, 40 pixels wide on a panel, so that a corpus lamp whose
// callback returns what the fixture's returns draws the same pixels. Its source is token 1002
// (`lamp`, lamp.variables.toml). The fixture's click area is left out: these lamps take no
// clicks.
//
// The including file defines, before it includes this header:
//   double GAUGE_CALL gauge::Index(const IconElement* icon);   the icon's callback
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

double GAUGE_CALL Index(const IconElement* icon);

extern GaugeHeader700 moduleGauge;
extern IconElement lamp;

struct GaugeParts {
    static ElementHeader* Root() { return moduleGauge.head.elements[0]; }
};
using Routines = LifecycleRoutines<GaugeParts>;
#ifdef CORPUS_INSTALL
std::uint32_t GAUGE_CALL Install(std::uint32_t resourceHandle);   // the module's own; ends in Routines::Install
#endif

constinit IconElement lamp = {
    .head = {
        .kind       = ElementKind::Icon,
        .resource   = 0x300,   // image i is resource 0x300 + i
        .gauge      = &moduleGauge.head,
        .imageFlags = ImageFlag::Transparent | ImageFlag::EraseFirst,
    },
    .source    = {.token = 1002},   // lamp
    .iconCount = 2,
    .callback  = Index,
};

constinit ElementHeader* faceChildren[] = {&lamp.head, nullptr};

constinit StaticImageElement700 face = {
    .head = {
        .kind       = ElementKind::StaticImage,
        .resource   = 0x100,
        .gauge      = &moduleGauge.head,
        .children   = faceChildren,
        .imageFlags = ImageFlag::Transparent,
    },
};

constinit ElementHeader* gaugeElements[] = {&face.head, nullptr};

// The whole gauge is one mouse area, its tooltip help id 0xAB2D (lamp.variables.toml).
constinit MouseList<> gaugeMouse = {
    .parent = {.kind = MouseKind::Parent, .cursor = CursorNone, .helpId = 0xAB2D},
};

constexpr GaugeHeader Header()
{
    GaugeHeader head = Routines::Header({
        .version     = Generation::V700,
        .name        = CORPUS_GAUGE_NAME,
        .elements    = gaugeElements,
        .defaultSize = 40,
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
