// A gauge built with the ordinary runtime whose needle's callback writes one element past the
// block its install allocated: the checked heap stops the callback at that line (under
// `gaugebench debug`, gdb stops at the write), and the block is live for `monitor heap` to
// list with its allocation line. The records are the frame's (GaugeKit.h); the bitmaps are
// the fixtures' (tests/fixtures/fixture.rc).
#include <cstdlib>

#include "GaugeKit.h"

using namespace frame;

extern "C" {
extern ImportEntry ImportTable[3];
extern ModuleLinkage<1> Linkage;
}

extern GaugeHeader700 overrunGauge;
double* overrunHistory;

struct OverrunTree {
    static ElementHeader* Root() { return overrunGauge.head.elements[0]; }
};
using Overrun = LifecycleRoutines<OverrunTree>;

std::uint32_t GAUGE_CALL OverrunInstall(std::uint32_t handle)
{
    overrunHistory = static_cast<double*>(std::calloc(2, sizeof(double)));  // room for two readings
    return Overrun::Install(handle);
}
std::uint32_t GAUGE_CALL OverrunKill()
{
    std::free(overrunHistory);
    return Overrun::Kill();
}

double GAUGE_CALL OverrunSource(const NeedleElement700* needle)
{
    volatile double* history = overrunHistory;
    history[2] = needle->source.value.number;  // heap fault: the third of two
    return history[0];
}

constinit NonlinearityPoint scale[] = {{{21, 0}, 0.0, 0.0}, {{19, 0}, 100.0, 0.0}};

extern NeedleElement700 overrunNeedle;
constinit ElementHeader* overrunChildren[] = {&overrunNeedle.head, nullptr};
constinit StaticImageElement700 overrunFace = {
    .head = {.kind = ElementKind::StaticImage, .resource = 0x100, .gauge = &overrunGauge.head, .children = overrunChildren,
             .imageFlags = ImageFlag::Transparent}};
constinit NeedleElement700 overrunNeedle = {
    .head = {.kind = ElementKind::Needle, .resource = 0x200, .position = {20, 20}, .pivot = {0, 2}, .gauge = &overrunGauge.head,
             .imageFlags = ImageFlag::Transparent | ImageFlag::EraseFirst},
    .source = {.token = 1000},
    .calibration = scale,
    .calibrationCount = 2,
    .callback = OverrunSource};
constinit ElementHeader* overrunElements[] = {&overrunFace.head, nullptr};
GaugeHeader700 overrunGauge = {.head = [] {
    GaugeHeader h = Overrun::Header({.version = Generation::V700, .name = "overrun", .elements = overrunElements, .defaultSize = 80});
    h.install = OverrunInstall;
    h.kill = OverrunKill;
    return h;
}()};

extern "C" {
ImportEntry ImportTable[3] = {{PanelServicesEntry, 0}, {2, 0}, {0, 0}};
ModuleLinkage<1> Linkage = LinkageOf(&overrunGauge.head);
}
