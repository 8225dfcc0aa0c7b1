// @NAME@: a needle over a dial, 0 to 200 knots of indicated airspeed (token 61) across
// three quarters of a turn. The whole module is this file: the gauge's records, its
// needle callback, the lifecycle routines and the two exported records the host reads.
#include "GaugeFrame.h"

using namespace frame;

// The exported records, defined at the end of the file. The host fills ImportTable entry
// 0x0F with its service table after loading the module and before calling any routine.
extern "C" {
extern ImportEntry ImportTable[3];
extern ModuleLinkage<1> Linkage;
}

namespace gauge {

extern GaugeHeader700 dialGauge;

std::uint32_t GAUGE_CALL GaugeQuery();
std::uint32_t GAUGE_CALL GaugeInstall(std::uint32_t resourceHandle);
std::uint32_t GAUGE_CALL GaugeInitialize();
std::uint32_t GAUGE_CALL GaugeUpdate();
std::uint32_t GAUGE_CALL GaugeGenerate(std::uint32_t phase);
std::uint32_t GAUGE_CALL GaugeDraw();
std::uint32_t GAUGE_CALL GaugeKill();

// While failure 20 is in force the needle reads zero.
constinit FailureRecord needleFailures[] = {
    {.key = 20, .action = FailureAction::Zero},
    {.key = 0},
};

// Where the needle points at each reading: the direction from its turning point (60, 60)
// to a point on the dial. It turns clockwise from each point to the next, and the tick
// marks of bitmaps/1000.bmp sit on the same sweep, one every 20 knots.
constinit NonlinearityPoint needleScale[] = {
    {.point = {20, 100}, .value = 0.0},     // lower left
    {.point = {60, 20},  .value = 100.0},   // top
    {.point = {100, 100}, .value = 200.0},  // lower right
};

// The reading clamped to the dial; NaN fails both ordered tests and reads 0.
double GAUGE_CALL NeedleValue(const NeedleElement700* needle)
{
    const double knots = needle->source.value.number;
    if (knots > 200.0) return 200.0;
    if (knots >= 0.0) return knots;
    return 0.0;
}

constinit NeedleElement700 dialNeedle = {
    .head = {
        .kind       = ElementKind::Needle,
        .resource   = 0x1100,
        .position   = {60, 60},
        .pivot      = {4, 3},
        .gauge      = &dialGauge.head,
        .failures   = needleFailures,
        .imageFlags = ImageFlag::Transparent | ImageFlag::EraseFirst,
    },
    .source           = {.token = 61},   // indicated airspeed, knots
    .calibration      = needleScale,
    .calibrationCount = 3,
    .rateLimit        = 8,               // degrees per update; 0 jumps at once
    .callback         = NeedleValue,
};

constinit ElementHeader* dialChildren[] = {&dialNeedle.head, nullptr};

constinit StaticImageElement700 dialBackground = {
    .head = {
        .kind       = ElementKind::StaticImage,
        .resource   = 0x1000,
        .gauge      = &dialGauge.head,
        .children   = dialChildren,
        .imageFlags = ImageFlag::Transparent,
    },
};

constinit ElementHeader* dialElements[] = {&dialBackground.head, nullptr};

// The whole gauge is one mouse area with no tooltip and no click function.
constinit MouseRect dialMouse[] = {
    {.kind = MouseKind::Parent,      .cursor = CursorNone},
    {.kind = MouseKind::EndOfParent, .cursor = CursorNone},
    {.kind = MouseKind::EndOfList,   .cursor = CursorNone},
};

constinit GaugeHeader700 dialGauge = {
    .head = {
        .version     = Generation::V700,
        .name        = "@NAME@",
        .elements    = dialElements,
        .query       = GaugeQuery,
        .install     = GaugeInstall,
        .initialize  = GaugeInitialize,
        .update      = GaugeUpdate,
        .generate    = GaugeGenerate,
        .draw        = GaugeDraw,
        .kill        = GaugeKill,
        .defaultSize = 120,   // width on the panel, the dial's own
        .mouseList   = dialMouse,
    },
};

// Each lifecycle routine hands the gauge's element tree to the matching host service.
// Until the host has stored its service table there is nobody to call: they return 0.

PanelServices* Host()
{
    return ImportTable[0].services;
}

std::uint32_t GAUGE_CALL GaugeQuery()
{
    PanelServices* host = Host();
    return host ? host->ElementListQuery(dialElements[0]) : 0;
}

std::uint32_t GAUGE_CALL GaugeInstall(std::uint32_t resourceHandle)
{
    PanelServices* host = Host();
    return host ? host->ElementListInstall(dialElements[0], resourceHandle) : 0;
}

std::uint32_t GAUGE_CALL GaugeInitialize()
{
    PanelServices* host = Host();
    return host ? host->ElementListInitialize(dialElements[0]) : 0;
}

std::uint32_t GAUGE_CALL GaugeUpdate()
{
    PanelServices* host = Host();
    return host ? host->ElementListUpdate(dialElements[0]) : 0;
}

std::uint32_t GAUGE_CALL GaugeGenerate(std::uint32_t phase)
{
    PanelServices* host = Host();
    return host ? host->ElementListGenerate(dialElements[0], phase) : 0;
}

std::uint32_t GAUGE_CALL GaugeDraw()
{
    PanelServices* host = Host();
    return host ? host->ElementListPlot(dialElements[0]) : 0;
}

std::uint32_t GAUGE_CALL GaugeKill()
{
    PanelServices* host = Host();
    return host ? host->ElementListKill(dialElements[0]) : 0;
}

void GAUGE_CALL ModuleInit() {}
void GAUGE_CALL ModuleDeinit() {}

}  // namespace gauge

extern "C" {

constinit ImportEntry ImportTable[3] = {
    {.id = PanelServicesEntry},   // the host stores its PanelServices here
    {.id = 2},                    // the host's own
    {.id = 0},
};

constinit ModuleLinkage<1> Linkage = {
    .moduleId     = ModuleIdentifier,
    .moduleInit   = gauge::ModuleInit,
    .moduleDeinit = gauge::ModuleDeinit,
    .gauges       = {&gauge::dialGauge.head, nullptr},
};

}  // extern "C"
