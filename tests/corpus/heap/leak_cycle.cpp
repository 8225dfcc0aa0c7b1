// Gauges built with the ordinary runtime, two keeping a history buffer from their install to
// their kill: "sound" frees it in its kill, "leaky" forgets to, so each install and kill
// cycle of "leaky" leaks one 32-byte block allocated in LeakyInstall (a heap leak, failing
// validate at default strictness), and "sound" leaks nothing. "churn" allocates and frees
// a 64-byte block in its needle's callback, every update (the checked heap's benchmark). The records are the frame's
// (GaugeKit.h); the bitmaps are the fixtures' (tests/fixtures/fixture.rc).
#include <cstdlib>

#include "GaugeKit.h"

using namespace frame;

extern "C" {
extern ImportEntry ImportTable[3];
extern ModuleLinkage<3> Linkage;
}

extern GaugeHeader700 soundGauge, leakyGauge, churnGauge;
double* soundHistory;
double* leakyHistory;

template <GaugeHeader700& gauge>
struct Tree {
    static ElementHeader* Root() { return gauge.head.elements[0]; }
};
using Sound = LifecycleRoutines<Tree<soundGauge>>;
using Leaky = LifecycleRoutines<Tree<leakyGauge>>;
using Churn = LifecycleRoutines<Tree<churnGauge>>;

std::uint32_t GAUGE_CALL SoundInstall(std::uint32_t handle)
{
    soundHistory = static_cast<double*>(std::calloc(4, sizeof(double)));
    return Sound::Install(handle);
}
std::uint32_t GAUGE_CALL SoundKill()
{
    std::free(soundHistory);
    soundHistory = nullptr;
    return Sound::Kill();
}
std::uint32_t GAUGE_CALL LeakyInstall(std::uint32_t handle)
{
    leakyHistory = static_cast<double*>(std::calloc(4, sizeof(double)));  // the block each cycle leaks
    return Leaky::Install(handle);
}
std::uint32_t GAUGE_CALL LeakyKill()
{
    leakyHistory = nullptr;  // forgotten, not freed
    return Leaky::Kill();
}

double GAUGE_CALL Source(const NeedleElement700* needle) { return needle->source.value.number; }

// The reading through a block of its own: written, read back, freed.
double GAUGE_CALL ChurnSource(const NeedleElement700* needle)
{
    auto* samples = static_cast<volatile double*>(std::malloc(8 * sizeof(double)));
    for (int i = 0; i < 8; ++i) samples[i] = needle->source.value.number;
    const double reading = samples[7];
    std::free(const_cast<double*>(samples));
    return reading;
}

constinit NonlinearityPoint scale[] = {{{21, 0}, 0.0, 0.0}, {{19, 0}, 100.0, 0.0}};

#define GAUGE_OF(id, Routines, installRoutine, killRoutine, sourceRoutine)                                                                               \
    extern NeedleElement700 id##Needle;                                                                           \
    constinit ElementHeader* id##Children[] = {&id##Needle.head, nullptr};                                    \
    constinit StaticImageElement700 id##Face = {                                                                  \
        .head = {.kind = ElementKind::StaticImage, .resource = 0x100, .gauge = &id##Gauge.head,                  \
                 .children = id##Children, .imageFlags = ImageFlag::Transparent}};                               \
    constinit NeedleElement700 id##Needle = {                                                                     \
        .head = {.kind = ElementKind::Needle, .resource = 0x200, .position = {20, 20}, .pivot = {0, 2},            \
                 .gauge = &id##Gauge.head, .imageFlags = ImageFlag::Transparent | ImageFlag::EraseFirst},         \
        .source = {.token = 1000},                                                                                  \
        .calibration = scale,                                                                                       \
        .calibrationCount = 2,                                                                                      \
        .callback = sourceRoutine};                                                                                        \
    constinit ElementHeader* id##Elements[] = {&id##Face.head, nullptr};                                      \
    GaugeHeader700 id##Gauge = {.head = [] {                                                                      \
        GaugeHeader h = Routines::Header({.version = Generation::V700, .name = #id, .elements = id##Elements, \
                                          .defaultSize = 80});                                                      \
        h.install = installRoutine;                                                                                      \
        h.kill = killRoutine;                                                                                      \
        return h;                                                                                                   \
    }()};

GAUGE_OF(sound, Sound, SoundInstall, SoundKill, Source)
GAUGE_OF(leaky, Leaky, LeakyInstall, LeakyKill, Source)
GAUGE_OF(churn, Churn, Churn::Install, Churn::Kill, ChurnSource)

extern "C" {
ImportEntry ImportTable[3] = {{PanelServicesEntry, 0}, {2, 0}, {0, 0}};
ModuleLinkage<3> Linkage = LinkageOf(&soundGauge.head, &leakyGauge.head, &churnGauge.head);
}
