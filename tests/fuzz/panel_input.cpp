// The fuzzed path of the panel fuzzer: a candidate module file through everything a user's
// host does with it, module code included. Shared by the libFuzzer target (clang,
// sanitizers) and the replay driver that the normal test run builds with g++.
#include "panel_input.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "gaugebench/bench.h"

namespace gaugefuzz {
namespace {

using namespace gaugebench;

constexpr uint32_t kFuelSelectorToken = 307;

// What the variable store may hold for a float token: every value a user can type
// (`--set 61=nan`, hex floats, the page's field) and a few bit patterns beyond them.
constexpr std::array<uint64_t, 18> kHostileDoubles = {
    0x7FF8000000000000ull,  // NaN
    0xFFF8000000000000ull,  // -NaN
    0x7FF0000000000001ull,  // signalling NaN
    0x7FF0000000000000ull,  // +inf
    0xFFF0000000000000ull,  // -inf
    0x7FEFFFFFFFFFFFFFull,  // largest double
    0xFFEFFFFFFFFFFFFFull,  // most negative double
    0x0000000000000001ull,  // smallest subnormal
    0x8000000000000000ull,  // -0.0
    0x7E37E43C8800759Cull,  // 1e300
    0xFE37E43C8800759Cull,  // -1e300
    0x43E0000000000000ull,  // 2^63: past every 64-bit integer
    0xC3E0000000000001ull,  // just below -2^63
    0x41E0000000000000ull,  // 2^31
    0xC1E0000000200000ull,  // -2^31 - 1
    0x41F0000000000000ull,  // 2^32
    0x4059000000000000ull,  // 100: an ordinary reading between the extremes
    0x0000000000000000ull,  // 0
};

// Token 307 holds an unsigned 32-bit integer; the last pattern also fills the four bytes a
// well-behaved host leaves zero.
constexpr std::array<uint64_t, 9> kHostileIntegers = {
    0, 1, 6, 7, 8, 0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull,
};

// The modules' calls run a few hundred instructions at most. A budget of 50 000 still ends
// every runaway loop as the host's budget error, 40 times sooner than the default 2 000 000
// that would otherwise take most of the fuzzer's time (a runaway call costs 0.1 s under the
// sanitizers, and mutations of an input that loops loop too).
LoadOptions fuzzOptions()
{
    LoadOptions options;
    options.instructionBudget = 50'000;
    return options;
}

// Updates per gauge: every hostile value reaches every token once.
constexpr size_t kUpdates = kHostileDoubles.size();

std::array<uint8_t, 8> rawBytes(uint64_t bits)
{
    std::array<uint8_t, 8> b{};
    std::memcpy(b.data(), &bits, 8);  // the store holds the value as little-endian bytes
    return b;
}

// The tokens a gauge reads: its elements' sources, the stand-alone variables its routines
// have looked up so far, and the fuel selector (the one integer token).
void collectTokens(Module& mod, const GaugeView& g, std::set<uint32_t>& tokens)
{
    tokens.insert(kFuelSelectorToken);
    for (const auto& e : g.elements)
        if (e.source) tokens.insert(e.source->token);
    for (const auto& call : mod.serviceLog())
        if ((call.offset == service::LookupVariable || call.offset == service::InitializeVariable) && !call.args.empty())
            if (auto v = mod.variable(call.args[0])) tokens.insert(v->token);
    mod.clearServiceLog();
}

void setHostileValues(Module& mod, const std::set<uint32_t>& tokens, size_t step)
{
    size_t i = 0;
    for (uint32_t token : tokens) {
        size_t k = step + i++;
        uint64_t bits = mod.variables().isIntegerToken(token) ? kHostileIntegers[k % kHostileIntegers.size()]
                                                              : kHostileDoubles[k % kHostileDoubles.size()];
        mod.variables().setRaw(token, rawBytes(bits));
    }
}

// A broken promise of the host is a finding like a crash: say which, and abort.
[[noreturn]] void broken(const GaugeView& g, const std::string& what)
{
    std::fprintf(stderr, "panel fuzzer: gauge %s: %s\n", g.name.c_str(), what.c_str());
    std::abort();
}

// What the host promises of every update, whatever the module and the values: a needle's
// sweep is a number and its angle lies in [0, 360); an icon index names one of its images.
void checkUpdate(const GaugeView& g, const UpdateResult& update)
{
    for (const auto& u : update.elements) {
        const ElementView* e = g.elementAt(u.element);
        char at[32];
        std::snprintf(at, sizeof at, "element 0x%x: ", u.element);
        const std::string element = at;
        if (u.kind == ElementKind::Needle) {
            if (!std::isfinite(u.sweep))
                broken(g, element + "needle sweep " + std::to_string(u.sweep) + " is not a number");
            if (!(u.angle >= 0 && u.angle < 360))
                broken(g, element + "needle angle " + std::to_string(u.angle) + " outside [0, 360)");
        } else if (u.iconIndex && (*u.iconIndex < 0 || !e || static_cast<uint32_t>(*u.iconIndex) >= e->iconCount)) {
            broken(g, element + "icon index " + std::to_string(*u.iconIndex) + " names no image of the icon");
        }
    }
}

// Runs one update and checks it; false once the update fails.
bool update(Module& mod, const GaugeView& g)
{
    auto u = mod.update(g.name);
    if (u) checkUpdate(g, *u);
    return u.ok();
}

// Draws at the gauge's pixels and at its default size. A picture the host returns is one
// cairo can use.
void renderBothSizes(Module& mod, const GaugeView& g)
{
    for (bool native : {true, false}) {
        RenderOptions options;
        options.nativeSize = native;
        if (!native) options.backgroundRgb = 0x2B2F33;
        auto s = gaugebench::render(mod, g.name, options);
        if (!s) continue;
        cairo_status_t status = cairo_surface_status(*s);
        cairo_surface_destroy(*s);
        if (status != CAIRO_STATUS_SUCCESS)
            broken(g, std::string("render at ") + (native ? "gauge pixels" : "default size") +
                          " succeeded with a picture cairo cannot use: " + cairo_status_to_string(status));
    }
}

int32_t clampToInt32(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Hit-tests the corners and the middle of every rectangle and a few points no rectangle
// should hold; clicks every child at the first of those points where the hit-test finds it
// (a child may reach beyond its parent: the compact seeds' gauges are 8 x 4 pixels). Stops
// clicking at the first failed call: a module that broke the contract once is not run
// again by a user's host either.
void useMouse(Module& mod, const std::string& name)
{
    auto rects = mod.mouseAreas(name);
    if (!rects) return;
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
    for (auto [x, y] : std::initializer_list<std::pair<int32_t, int32_t>>{{0, 0}, {-1, -1}, {kMin, kMin}, {kMax, kMax}})
        (void)mod.hitTest(name, x, y);
    bool clicking = true;
    for (const auto& r : *rects) {
        if (r.kind != MouseKind::Parent && r.kind != MouseKind::Child) continue;
        const frame::MouseBox& b = r.box;
        int64_t right = int64_t{b.x} + b.width, bottom = int64_t{b.y} + b.height;
        const std::pair<int32_t, int32_t> probes[] = {
            {b.x, b.y},
            {clampToInt32((int64_t{b.x} + right) / 2), clampToInt32((int64_t{b.y} + bottom) / 2)},
            {clampToInt32(right), clampToInt32(bottom)},
        };
        bool clicked = r.kind != MouseKind::Child;
        for (auto [x, y] : probes) {
            auto hit = mod.hitTest(name, x, y);
            if (clicked || !clicking || !hit || !hit->child || hit->child->address != r.address) continue;
            clicking = mod.click(name, x, y).ok();
            clicked = true;
        }
    }
}

void driveGauge(Module& mod, const GaugeView& g)
{
    mod.clearServiceLog();
    if (!mod.open(g.name)) {
        (void)mod.close(g.name);
        return;
    }
    std::set<uint32_t> tokens;
    collectTokens(mod, g, tokens);
    std::set<uint32_t> failureKeys;
    for (const auto& e : g.elements)
        for (const auto& f : e.failureList) failureKeys.insert(f.key);

    renderBothSizes(mod, g);  // needles resting on their first calibration point
    bool running = true;
    for (size_t step = 0; step < kUpdates && running; ++step) {
        setHostileValues(mod, tokens, step);
        for (uint32_t key : failureKeys) mod.setFailure(key, step % 2 == 1);
        running = update(mod, g);
        collectTokens(mod, g, tokens);  // routines may look up more variables as they run
    }
    if (running) {
        auto settled = mod.settle(g.name, 8);
        if (settled) checkUpdate(g, *settled);
        running = settled.ok();
    }
    renderBothSizes(mod, g);
    useMouse(mod, g.name);
    if (running) update(mod, g);  // the clicks' key events changed token 307
    renderBothSizes(mod, g);
    (void)mod.close(g.name);
    for (uint32_t key : failureKeys) mod.setFailure(key, false);
}

}  // namespace

int runPanelInput(const uint8_t* data, size_t size)
{
    auto mod = Module::loadBytes(std::vector<uint8_t>(data, data + size), fuzzOptions());
    if (!mod) return 0;
    auto gauges = (*mod)->gauges();
    if (!gauges) return 0;
    std::set<std::string> driven;  // the host finds a gauge by name: the first of that name
    for (const auto& g : *gauges)
        if (driven.insert(g.name).second) driveGauge(**mod, g);
    return 0;
}

}  // namespace gaugefuzz
