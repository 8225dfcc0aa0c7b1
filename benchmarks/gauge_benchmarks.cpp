// gauge_benchmarks: what the built modules and the bench cost, printed as small tables.
//
//   1. Instructions executed per call (counted by the emulator, module code only) for every
//      callback and the click function, common path and worst path, against a minimum
//      counted by hand from the disassembly of the built module; each minimum's sequence
//      is printed under the table.
//   2. Each .gau file's size against its bitmap payload.
//   3. The emulated call of every callback, audited, against the same call in an engine
//      with no hook and no check (the floor).
//   4. Time: a full panel frame (refresh, callbacks through the emulator, calibration,
//      drawing) against bare cairo compositing of the same layers; the whole-panel PNG.
//   5. Panel frames at 1, 10, 50 and 200 gauges on a small and a large panel, each against
//      bare compositing of the same layers, and the per-gauge cost across them.
//   6. `gaugebench serve` with the built-in panel: kept-alive frame requests, resident memory.
//   7. `gaugebench serve` with panels of 1, 10 and 50 modules: memory per module across them.
//   8. Wall time of `gaugebench validate`: both shipped modules; 50 modules serial and on
//      every core, with the same results.
//   9. Peak memory of `gaugebench sweep` at 36 and 360 frames.
//
// Targets are reported, never asserted: the program always exits 0 once it has measured.
#include <cairo.h>
#include <unicorn/unicorn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define GAUGE_BENCH_CALLGRIND 1
#else
#define GAUGE_BENCH_CALLGRIND 0
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gaugebench/bench.h"
#include "gaugebench/panel_bench.h"
#include "gaugebench/panel_file.h"

extern char** environ;

namespace {

using namespace gaugebench;
using Clock = std::chrono::steady_clock;

const std::string kLorvic = GAU_DIR "/lorvic.gau";
const std::string kNozzle = GAU_DIR "/QVX_ZK8.nozzle.1.gau";
constexpr const char* kNozzleGauge = "QVX_ZK8.nozzle.1";

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "gauge_benchmarks: %s\n", what.c_str());
    std::exit(1);
}

template <typename T>
T need(Result<T> r, const std::string& what)
{
    if (!r) die(what + ": " + r.error().message);
    return std::move(r).value();
}
void need(Result<void> r, const std::string& what)
{
    if (!r) die(what + ": " + r.error().message);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// ---------------------------------------------------------------------------------------
// 1. Instructions per call.
//
// Minimums were counted from `i686-w64-mingw32-objdump -d -M intel` of the built modules:
// for each function, the instructions that its common path cannot do without under the
// calling contract (stdcall, the element address on the stack, a double result in ST0,
// services reached through ImportTable entry 0x0F), written the shortest way the same
// instruction set (x87 + SSE2) allows with the same result for every input. A guard for
// an unfilled services pointer is the module's own choice and is not counted.
//
// Where a row misses its target, `why` names what the compiler emits instead. GCC 12 with
// -mfpmath=sse keeps a double in an SSE register and can hand it to ST0 only through
// memory: `sub esp,12 ... movsd [esp],xmm0; fld qword [esp]; add esp,12`, 3 instructions
// more than an fld straight from the record or a constant. Callbacks that only load,
// compare and convert integers are therefore built GAUGE_X87 (their doubles live on the
// x87 stack); those that round a product or a quotient keep SSE2 and pay the return tail.

struct CountCase {
    const char* function;
    const char* gauge;        // gauge whose element callback runs (nullptr: the click)
    const char* module;       // "lorvic" or "nozzle"
    uint32_t token;           // source token the input goes into
    double common;            // the input of the common path
    std::vector<double> all;  // every path worth running; the worst is the maximum
    int handMinimum;          // counted by hand, see the comment beside each row
    const char* why;          // what the built code spends beyond the minimum
    const char* sequence;     // the minimum's common path, printed under the table
};

// clang-format off
const std::vector<CountCase> kCountCases = {
    // AirspeedNeedleValue, 0 <= v < 700: mov eax,[esp+4]; cmp dword [eax+76],0x4085E000;
    // jae; fld qword [eax+72]; ret 4 -- 5. A non-negative double orders as its bits do, and
    // 700.0's lower word is zero, so the upper word alone decides the dial's face; the
    // clamps run only for the rest (700 and over, negatives, -0.0, NaN).
    // Built, 5: the same, with the fld before the branch.
    {"AirspeedNeedleValue", "knots", "lorvic", 61, 250.0,
     {250.0, 0.0, 700.0, 900.0, -5.0, NAN, INFINITY, -INFINITY}, 5, "", "mov eax,[esp+4]; cmp dword [eax+76],0x4085E000; jae; fld qword [eax+72]; ret 4"},
    // EngineSpeedNeedleValue: the same shape with 140.0 (upper word 0x40618000) -- 5.
    {"EngineSpeedNeedleValue", "cn1", "lorvic", 626, 85.0,
     {85.0, 0.0, 140.0, 150.0, -1.0, NAN, INFINITY}, 5, "", "mov eax,[esp+4]; cmp dword [eax+76],0x40618000; jae; fld qword [eax+72]; ret 4"},
    // GLoadNeedleValue, 2^-1000 <= v < 8464: mov edx,[esp+4]; mov eax,[edx+76];
    // sub eax,0x01700000; cmp eax,0x3F4FFFFF; jbe; fld qword [factor]; fmul qword [edx+72];
    // ret 4 -- 8. The product must be rounded to a double once, subnormal results included,
    // before it is compared and returned. An x87 fmul under 53-bit precision control rounds
    // a normal product exactly as mulsd does, but keeps the extended exponent for a
    // subnormal one, which the host's ST0-to-double conversion then rounds a second time
    // (input 1.0467192967668745e-305: mulsd gives 1.730114998590889e-308, fmul then the
    // conversion 1.7301149985908896e-308). So the upper word alone (one subtraction, one
    // unsigned compare, as the airspeed needle tests its range) picks the positive values
    // whose product is normal and below 14, and those go back through one fmul; zero,
    // negatives, NaN, the top of the dial and tiny values take the clamps in SSE2.
    // Built, 8: the same. The worst path is the SSE2 one: 8 more after the jmp.
    {"GLoadNeedleValue", "gforce", "lorvic", 351, 605.0,
     {605.0, 0.0, 8463.0, 8464.0, 9000.0, -10.0, NAN, INFINITY, 0x1p-1000, 1.0467192967668745e-305}, 8, "", "mov edx,[esp+4]; mov eax,[edx+76]; sub eax,0x01700000; cmp eax,0x3F4FFFFF; jbe; fld qword [factor]; fmul qword [edx+72]; ret 4"},
    // AfterburnerIconIndex, |v| < 2^31: mov eax,[esp+4]; cvttsd2si eax,[eax+72];
    // cmp eax,0x80000000; je (NaN, huge or -2^31: the int64 path); mov [esp+4],eax;
    // fild dword [esp+4]; ret 4 -- 7. The argument's own slot is the callee's under stdcall
    // and no longer needed once the value is read: the index goes to ST0 through it, with
    // no stack frame of its own.
    // Built, 7: the same (written out in the source; no compiler form keeps the frame away).
    {"AfterburnerIconIndex", "afterburner", "lorvic", 632, 1.0,
     {1.0, 0.0, 0.99, -0.99, 1.5, 3e9, -3e9, 2147483648.5, -2147483648.5, 4503599627370495.5, 1e300, NAN, -INFINITY},
     7, "", "mov eax,[esp+4]; cvttsd2si eax,[eax+72]; cmp eax,0x80000000; je; mov [esp+4],eax; fild dword [esp+4]; ret 4"},
    // FuelSelectorIconIndex, u <= 8: mov eax,[esp+4]; cmp dword [eax+72],8; ja;
    // fild dword [eax+72]; ret 4 -- 5 (u <= 8 makes the signed fild exact); the built code.
    {"FuelSelectorIconIndex", "Fuel_Selector", "lorvic", 307, 3.0,
     {3.0, 0.0, 8.0, 9.0, 4294967295.0}, 5, "", "mov eax,[esp+4]; cmp dword [eax+72],8; ja; fild dword [eax+72]; ret 4"},
    // NozzleNeedleValue, line filled, index not wrapping, p < 90, 0 <= n <= 100:
    //   LookupVariable: push var; mov eax,[ImportTable+4]; call [eax+0xA0]            3
    //   delay line: mov eax,[index]; cmp [filled],0; je; movq xmm1,[slot+8*eax];
    //     movq xmm0,[var+12]; movq [slot+8*eax],xmm0; inc eax; cmp eax,5; je;
    //     mov [index],eax                                                           10
    //   law: mulsd xmm1,[100]; mulsd xmm1,[1/16384] (exact: a power of two);
    //     comisd xmm1,[90]; jae; divsd xmm1,[9]; mulsd xmm1,[3]; xorpd xmm0,xmm0;
    //     comisd xmm1,xmm0; jb; minsd xmm1,[100]                                    10
    //   result: sub esp,8; movsd [esp],xmm1; fld qword [esp]; add esp,8; ret 4       5
    //   -- 28.
    {"NozzleNeedleValue", kNozzleGauge, "nozzle", 135, 8192.0,
     {8192.0, 0.0, 15564.8, 16384.0, 32768.0, -16384.0, NAN}, 28, "", "push var; mov eax,[ImportTable+4]; call [eax+0xA0]; mov eax,[index]; cmp [filled],0; je; movq xmm1,[slot+8*eax]; movq xmm0,[var+12]; movq [slot+8*eax],xmm0; inc eax; cmp eax,5; je; mov [index],eax; mulsd xmm1,[100]; mulsd xmm1,[1/16384]; comisd xmm1,[90]; jae; divsd xmm1,[9]; mulsd xmm1,[3]; xorpd xmm0,xmm0; comisd xmm1,xmm0; jb; minsd xmm1,[100]; sub esp,8; movsd [esp],xmm1; fld qword [esp]; add esp,8; ret 4"},
    // FuelSelectorClick, u <= 8: push var; mov eax,[ImportTable+4]; call [eax+0xA0];
    // mov eax,[var+12]; cmp eax,8; ja; push [table+8*eax+4]; push [table+8*eax];
    // mov eax,[ImportTable+4]; call [eax+0x90]; mov eax,1; ret 8 -- 12.
    {"FuelSelectorClick", nullptr, "lorvic", 307, 3.0,
     {3.0, 0.0, 7.0, 4.0, 9.0, 4294967295.0}, 12, "", "push var; mov eax,[ImportTable+4]; call [eax+0xA0]; mov eax,[var+12]; cmp eax,8; ja; push [table+8*eax+4]; push [table+8*eax]; mov eax,[ImportTable+4]; call [eax+0x90]; mov eax,1; ret 8"},
};
// clang-format on

struct Modules {
    std::unique_ptr<Module> lorvic;
    std::unique_ptr<Module> nozzle;
    Module& get(const std::string& which) { return which == "nozzle" ? *nozzle : *lorvic; }
};

Modules loadModules()
{
    Modules m;
    m.lorvic = need(Module::load(kLorvic), "load " + kLorvic);
    m.nozzle = need(Module::load(kNozzle), "load " + kNozzle);
    for (auto* mod : {m.lorvic.get(), m.nozzle.get()})
        for (const auto& g : need(mod->gauges(), "gauges")) need(mod->open(g.name), "open " + g.name);
    return m;
}

const ElementView& callbackElement(const GaugeView& g)
{
    for (const auto& e : g.elements)
        if (e.callback != 0) return e;
    die("gauge " + g.name + " has no callback");
}

// Instructions of a call with `value` in the source token: the fewest and the most over
// the calls made. The nozzle's delay line is filled first and then run through a whole
// turn of its index, so its steady path and the call that wraps the index both show.
struct Span {
    uint64_t fewest = std::numeric_limits<uint64_t>::max();
    uint64_t most = 0;
    void add(uint64_t n)
    {
        fewest = std::min(fewest, n);
        most = std::max(most, n);
    }
};

Span countCalls(Modules& mods, const CountCase& c, double value)
{
    Module& mod = mods.get(c.module);
    mod.variables().set(c.token, value);
    Span span;
    if (!c.gauge) {
        auto r = need(mod.click("Fuel_Selector", 50, 50), "click");
        if (!r.called) die("the click at (50, 50) ran no click function");
        span.add(r.call.instructions);
        return span;
    }
    auto g = need(mod.gauge(c.gauge), c.gauge);
    const ElementView& e = callbackElement(g);
    bool delayLine = c.module == std::string("nozzle");
    if (delayLine)
        for (int i = 0; i < 5; ++i) need(mod.callElementCallback(e), c.function);
    for (int i = 0; i < (delayLine ? 5 : 1); ++i) span.add(need(mod.callElementCallback(e), c.function).instructions);
    return span;
}

struct CountRow {
    uint64_t common = 0, worst = 0;
    double worstInput = 0;
};

void printInstructionTable(Modules& mods)
{
    std::printf("Instructions per call (module code, counted by the emulator)\n");
    std::printf("  %-24s %7s %7s %7s %6s  %-7s %7s  %-12s %s\n", "function", "common", "minimum", "ratio", "target",
                "", "worst", "worst input", "why missed (see the sequences in the source)");
    for (const auto& c : kCountCases) {
        CountRow row;
        row.common = countCalls(mods, c, c.common).fewest;
        for (double v : c.all) {
            uint64_t n = countCalls(mods, c, v).most;
            if (n > row.worst) {
                row.worst = n;
                row.worstInput = v;
            }
        }
        double ratio = double(row.common) / c.handMinimum;
        bool met = ratio <= 1.25;
        std::printf("  %-24s %7llu %7d %6.2fx %6s  %-7s %7llu  %-12g %s\n", c.function,
                    (unsigned long long)row.common, c.handMinimum, ratio, "1.25x", verdict(met),
                    (unsigned long long)row.worst, row.worstInput, met ? "" : c.why);
    }
    std::printf("  hand minima, the shortest bit-exact common paths known:\n");
    for (const auto& c : kCountCases) std::printf("    %-22s %2d: %s\n", c.function, c.handMinimum, c.sequence);
    std::printf("\n");
}

// ---------------------------------------------------------------------------------------
// 2. File size against bitmap payload.

void printSizeTable()
{
    std::printf("Module size against bitmap payload (sum of the bitmap resources)\n");
    std::printf("  %-24s %9s %9s %9s %8s\n", "module", "file", "bitmaps", "overhead", "target");
    for (const auto& path : {kLorvic, kNozzle}) {
        auto file = need(PeFile::load(path), path);
        uint64_t payload = 0;
        for (uint32_t id : file.resourceIds(2)) payload += need(file.resource(2, id), "bitmap").size();
        uint64_t size = std::filesystem::file_size(path);
        int64_t overhead = int64_t(size) - int64_t(payload);
        std::printf("  %-24s %9llu %9llu %9lld %8s  %s\n", std::filesystem::path(path).filename().c_str(),
                    (unsigned long long)size, (unsigned long long)payload, (long long)overhead, "8192",
                    verdict(overhead <= 8192));
    }
    std::printf("\n");
}

// ---------------------------------------------------------------------------------------
// 3. Time.

// Timings share the machine with whatever else runs. They count this thread's CPU time, so
// time spent waiting for a core is left out; each is the median over many short rounds of
// the round's mean, and the rounds of all measurements interleave.
double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct Timed {
    Timed(const char* name, std::function<void()> run) : name(name), run(std::move(run)) {}
    const char* name;
    std::function<void()> run;
    int inner = 1;
    std::vector<double> rounds;   // microseconds per call, each round's mean
    double median() const
    {
        std::vector<double> r = rounds;
        std::sort(r.begin(), r.end());
        if (r.empty()) return 0;
        return r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
    }
};

// Stops after `wallBudget` seconds of wall time (at least three rounds), so that a busy
// machine makes the numbers rougher, not the run longer. Returns the rounds made.
int measureTogether(std::vector<Timed*> timed, double roundSeconds = 0.05, int rounds = 15, double wallBudget = 40)
{
    auto start = Clock::now();
    for (Timed* t : timed) {
        int inner = 1;
        for (;;) {
            double t0 = cpuSeconds();
            for (int i = 0; i < inner; ++i) t->run();
            double s = cpuSeconds() - t0;
            if (s >= roundSeconds / 4 || inner >= (1 << 24)) {
                t->inner = std::max(1, int(inner * roundSeconds / std::max(s, 1e-9)));
                break;
            }
            inner *= 4;
        }
    }
    int r = 0;
    while (r < rounds) {
        for (Timed* t : timed) {
            double t0 = cpuSeconds();
            for (int i = 0; i < t->inner; ++i) t->run();
            t->rounds.push_back((cpuSeconds() - t0) * 1e6 / t->inner);
        }
        ++r;
        if (r >= 3 && std::chrono::duration<double>(Clock::now() - start).count() > wallBudget) break;
    }
    return r;
}

// Bare compositing: the same layers as the panel frame (each gauge's background and its
// needle turned to the same angle, or its icon), from cairo surfaces prepared once, painted
// straight onto the panel.
struct Layer {
    cairo_surface_t* image = nullptr;
    double x = 0, y = 0;            // top-left (static, icon) or turning point (needle), gauge pixels
    bool needle = false;
    double pivotX = 0, pivotY = 0;
    double angle = 0;
};
struct PlacedGauge {
    double x = 0, y = 0, sx = 1, sy = 1;
    cairo_surface_t* underlay = nullptr;   // the printed scale at panel size (the bench's)
    std::vector<Layer> layers;
};

// A new surface with the pixels of `s`, written one by one as a bitmap conversion does.
cairo_surface_t* copyOf(cairo_surface_t* s)
{
    int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_surface_flush(s);
    const unsigned char* from = cairo_image_surface_get_data(s);
    unsigned char* to = cairo_image_surface_get_data(out);
    int fs = cairo_image_surface_get_stride(s), ts = cairo_image_surface_get_stride(out);
    for (int y = 0; y < h; ++y) {
        auto* src = reinterpret_cast<const uint32_t*>(from + static_cast<ptrdiff_t>(fs) * y);
        auto* dst = reinterpret_cast<uint32_t*>(to + static_cast<ptrdiff_t>(ts) * y);
        for (int x = 0; x < w; ++x) dst[x] = src[x] == 0 ? 0u : (0xFF000000u | src[x]);
    }
    cairo_surface_mark_dirty(out);
    return out;
}

std::vector<PlacedGauge> layersOf(const gaugebench::PanelBench& bench)
{
    std::vector<PlacedGauge> out;
    for (const auto& g : bench.gauges()) {
        PlacedGauge p;
        p.x = g.placed.x;
        p.y = g.placed.y;
        p.sx = double(g.width) / g.pixels.x;
        p.sy = double(g.height) / g.pixels.y;
        p.underlay = g.underlayOnPanel.get();
        auto view = need(g.module->gauge(g.placed.gauge), g.placed.gauge);
        const ElementView* root = view.root();
        for (const auto& e : view.elements) {
            Layer l;
            uint32_t id = e.resource;
            bool isRoot = &e == root;
            if (e.kind == ElementKind::Icon) id += static_cast<uint32_t>(g.state.icon.value_or(0));
            l.image = bitmapSurface(need(g.module->bitmap(id), "bitmap"), (e.imageFlags & 1) != 0);
            if (isRoot) {
                l.x = e.position.x - e.pivot.x;
                l.y = e.position.y - e.pivot.y;
            } else {
                double ox = root->position.x - root->pivot.x, oy = root->position.y - root->pivot.y;
                l.needle = e.kind == ElementKind::Needle;
                l.x = ox + e.position.x - (l.needle ? 0 : e.pivot.x);
                l.y = oy + e.position.y - (l.needle ? 0 : e.pivot.y);
                l.pivotX = e.pivot.x;
                l.pivotY = e.pivot.y;
                l.angle = g.state.angle.value_or(90.0);
            }
            p.layers.push_back(l);
        }
        out.push_back(std::move(p));
    }
    return out;
}

// `convert`: turn each layer's bitmap into a cairo surface again in every frame, as a
// drawing path without a surface cache does (the layer's own surface is the source).
// The panel surface is made once by the caller and painted over in every frame: making it
// is not compositing.
void compositeBare(cairo_surface_t* panel, const std::vector<PlacedGauge>& gauges, bool convert = false)
{
    cairo_t* cr = cairo_create(panel);
    cairo_set_source_rgb(cr, 0x2b / 255.0, 0x2f / 255.0, 0x33 / 255.0);
    cairo_paint(cr);
    for (const auto& g : gauges) {
        cairo_save(cr);
        cairo_translate(cr, g.x, g.y);
        if (g.underlay) {
            cairo_set_source_surface(cr, g.underlay, 0, 0);
            cairo_paint(cr);
        }
        cairo_scale(cr, g.sx, g.sy);
        for (const auto& layer : g.layers) {
            Layer l = layer;
            if (convert) l.image = copyOf(layer.image);
            cairo_save(cr);
            if (l.needle) {
                cairo_translate(cr, l.x + 0.5, l.y + 0.5);
                cairo_rotate(cr, (l.angle - 90.0) * M_PI / 180.0);
                cairo_set_source_surface(cr, l.image, -l.pivotX - 0.5, -l.pivotY - 0.5);
                cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
            } else {
                cairo_set_source_surface(cr, l.image, l.x, l.y);
                cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
            }
            cairo_paint(cr);
            cairo_restore(cr);
            if (convert) cairo_surface_destroy(l.image);
        }
        cairo_restore(cr);
    }
    cairo_destroy(cr);
}

// The same module image in a Unicorn engine of its own with no hook: the call a host makes
// without the audit. The host's side stays, done the cheapest way: the image, the stack and
// the host's values are memory of this program mapped into the engine, so the source value
// and the frame (return address, argument) are plain stores before the call; ESP and the
// empty x87 stack are set, ST0 read after. LookupVariable is a few x86 instructions that
// copy the value the host keeps into the variable, as the host's handler does; every other
// service returns 1.
class UnauditedEngine {
public:
    explicit UnauditedEngine(Module& mod)
    {
        if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) != UC_ERR_OK) die("cannot start the x86 emulator");
        base_ = mod.imageBase();
        const uint32_t size = mod.imageSize();
        auto image = need(mod.readBytes(base_, size), "the module image");
        image_ = pages(size);
        stack_ = pages(kStackSize);
        values_ = pages(0x1000);
        std::memcpy(image_.get(), image.data(), size);
        const uint32_t table = mod.panelServicesAddress(), tablePage = table & ~0xFFFu;
        const bool ok = uc_mem_map_ptr(uc_, base_, size, UC_PROT_ALL, image_.get()) == UC_ERR_OK &&
                        uc_mem_map(uc_, tablePage, 0x1000, UC_PROT_READ) == UC_ERR_OK &&
                        uc_mem_map(uc_, kStubs, 0x1000, UC_PROT_READ | UC_PROT_EXEC) == UC_ERR_OK &&
                        uc_mem_map_ptr(uc_, kValues, 0x1000, UC_PROT_READ, values_.get()) == UC_ERR_OK &&
                        uc_mem_map_ptr(uc_, kStackLow, kStackSize, UC_PROT_READ | UC_PROT_WRITE, stack_.get()) == UC_ERR_OK;
        if (!ok) die("cannot map the unaudited engine's memory");
        std::vector<uint8_t> code(0x1000, 0xF4);   // hlt everywhere else, the sentinel among it
        std::vector<uint8_t> slots(0x100);
        for (uint32_t offset = 0; offset < 0x100; offset += 4) {
            const uint32_t at = offset * 8;   // one 32-byte stub per 4-byte service slot
            const uint32_t stub = kStubs + at;
            std::memcpy(&slots[offset], &stub, 4);
            uint8_t* c = &code[at];
            if (offset == kLookupVariable) {
                // mov eax,[esp+4]; mov ecx,[value]; mov [eax+12],ecx; mov ecx,[value+4];
                // mov [eax+16],ecx; mov eax,1; ret 4
                const uint8_t lookup[] = {0x8B, 0x44, 0x24, 0x04, 0x8B, 0x0D, 0, 0, 0, 0, 0x89, 0x48, 0x0C,
                                          0x8B, 0x0D, 0, 0, 0, 0, 0x89, 0x48, 0x10, 0xB8, 1, 0, 0, 0, 0xC2, 4, 0};
                const uint32_t lo = kValues, hi = kValues + 4;
                std::memcpy(c, lookup, sizeof lookup);
                std::memcpy(c + 6, &lo, 4);
                std::memcpy(c + 15, &hi, 4);
                continue;
            }
            const uint8_t plain[] = {0xB8, 1, 0, 0, 0, 0xC2, 4, 0};   // mov eax,1; ret 4
            std::memcpy(c, plain, sizeof plain);
        }
        if (uc_mem_write(uc_, kStubs, code.data(), code.size()) != UC_ERR_OK ||
            uc_mem_write(uc_, table, slots.data(), slots.size()) != UC_ERR_OK)
            die("cannot write the unaudited engine's stubs");
        uint32_t fpcw = 0x27F;
        uc_reg_write(uc_, UC_X86_REG_FPCW, &fpcw);
    }
    ~UnauditedEngine() { uc_close(uc_); }
    UnauditedEngine(const UnauditedEngine&) = delete;
    UnauditedEngine& operator=(const UnauditedEngine&) = delete;

    // The value LookupVariable hands out.
    void setLookupValue(const std::array<uint8_t, 8>& v) { std::memcpy(values_.get(), v.data(), 8); }

    double call(uint32_t function, uint32_t argument, uint32_t sourceValue, const std::array<uint8_t, 8>& value)
    {
        std::memcpy(image_.get() + (sourceValue - base_), value.data(), 8);
        const uint32_t frame[2] = {kSentinel, argument};
        std::memcpy(stack_.get() + (kEsp - kStackLow), frame, sizeof frame);
        static int ids[] = {UC_X86_REG_ESP, UC_X86_REG_FPSW, UC_X86_REG_FPTAG};
        uint32_t values[] = {kEsp, 0, 0xFFFF};
        void* pointers[] = {&values[0], &values[1], &values[2]};
        uc_reg_write_batch(uc_, ids, pointers, 3);
        uc_emu_start(uc_, function, 0, 0, 0);
        uint8_t st0[10] = {};
        uc_reg_read(uc_, UC_X86_REG_ST0, st0);
        long double v = 0;
        std::memcpy(&v, st0, 10);
        return static_cast<double>(v);
    }

private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    using Pages = std::unique_ptr<uint8_t[], Free>;
    static Pages pages(size_t bytes)
    {
        Pages p(static_cast<uint8_t*>(std::aligned_alloc(0x1000, bytes)));
        if (!p) die("out of memory");
        std::memset(p.get(), 0, bytes);
        return p;
    }
    static constexpr uint32_t kStubs = 0xF0004000;
    static constexpr uint32_t kSentinel = kStubs + 0xFF0;
    static constexpr uint32_t kValues = 0xF0005000;
    static constexpr uint32_t kStackLow = 0xF0100000, kStackSize = 0x100000;
    // ESP at entry as the audited host sets it for one argument: 16-byte aligned before the
    // call, so the callee's own locals keep their alignment in both engines.
    static constexpr uint32_t kEsp = kStackLow + kStackSize - 0x114;
    static constexpr uint32_t kLookupVariable = 0xA0;
    uc_engine* uc_ = nullptr;
    uint32_t base_ = 0;
    Pages image_, stack_, values_;
};

// One emulated callback call per gauge: audited (the bench's path: the source refreshed
// from the store, the call through the audited emulator, the checks, ST0 read) against the
// same call in the unaudited engine.
struct CallCase {
    const char* function;
    const char* gauge;
    const char* module;
    uint32_t token;     // the source token, or the looked-up one (the nozzle's throttle)
    double value;
};

void printCallTable(Modules& mods)
{
    const std::vector<CallCase> cases = {
        {"AirspeedNeedleValue", "knots", "lorvic", 61, 250.0},
        {"EngineSpeedNeedleValue", "cn1", "lorvic", 626, 85.0},
        {"GLoadNeedleValue", "gforce", "lorvic", 351, 605.0},
        {"AfterburnerIconIndex", "afterburner", "lorvic", 632, 1.0},
        {"FuelSelectorIconIndex", "Fuel_Selector", "lorvic", 307, 3.0},
        {"NozzleNeedleValue", kNozzleGauge, "nozzle", 135, 8192.0},
    };
    UnauditedEngine bareLorvic(*mods.lorvic), bareNozzle(*mods.nozzle);
    struct Row {
        std::unique_ptr<Timed> audited, bare;
        bool same = true;
    };
    std::vector<Row> rows;
    std::vector<Timed*> all;
    for (const auto& c : cases) {
        Module& mod = mods.get(c.module);
        UnauditedEngine& bare = c.module == std::string("nozzle") ? bareNozzle : bareLorvic;
        mod.variables().set(c.token, c.value);
        auto g = need(mod.gauge(c.gauge), c.gauge);
        const ElementView e = callbackElement(g);
        const uint32_t sourceValue = e.source->address + 12;
        const auto sourceRaw = mod.variables().raw(e.source->token);
        bare.setLookupValue(mod.variables().raw(c.token));
        Row row;
        // The label of a failure is built only on failure: the floor's row builds none either.
        row.audited = std::make_unique<Timed>(c.function, [&mod, e] {
            if (auto r = mod.callElementCallback(e); !r) die("callback: " + r.error().message);
        });
        row.bare = std::make_unique<Timed>(c.function, [&bare, e, sourceValue, sourceRaw] {
            bare.call(e.callback, e.address, sourceValue, sourceRaw);
        });
        // Both engines give the same result (the nozzle's once its delay line is full).
        for (int i = 0; i < 6; ++i) {
            const double a = need(mod.callElementCallback(e), "callback").st0;
            const double b = bare.call(e.callback, e.address, sourceValue, sourceRaw);
            row.same = i < 5 || std::memcmp(&a, &b, 8) == 0;
        }
        all.push_back(row.audited.get());
        all.push_back(row.bare.get());
        rows.push_back(std::move(row));
    }
    const int rounds = measureTogether(all, 0.02, 15, 20);
    std::printf("Emulated callback call (thread CPU time, median of %d interleaved rounds, microseconds)\n", rounds);
    std::printf("  %-24s %9s %9s %7s  %-18s %s\n", "callback", "audited", "floor", "ratio", "<= 1.5 us", "<= 1.5x floor");
    for (size_t i = 0; i < cases.size(); ++i) {
        const double a = rows[i].audited->median(), f = rows[i].bare->median();
        std::printf("  %-24s %9.2f %9.2f %6.2fx  %-18s %s%s\n", cases[i].function, a, f, a / f, verdict(a <= 1.5),
                    verdict(a <= 1.5 * f), rows[i].same ? "" : "  (the two engines disagree)");
    }
    std::printf("  floor: the same image, call and host work in an engine with no hook and no check\n\n");
#if GAUGE_BENCH_CALLGRIND
    // Under callgrind the host instructions of each row: a dump per row and engine, holding
    // 1000 calls (`callgrind_annotate` or the "totals:" line of each dump, divided by 1000).
    if (RUNNING_ON_VALGRIND) {
        for (size_t i = 0; i < cases.size(); ++i) {
            for (auto [engine, timed] : {std::pair{"audited", rows[i].audited.get()}, std::pair{"floor", rows[i].bare.get()}}) {
                const std::string name = std::string(cases[i].function) + " " + engine + " x1000";
                CALLGRIND_ZERO_STATS;
                for (int n = 0; n < 1000; ++n) timed->run();
                CALLGRIND_DUMP_STATS_AT(name.c_str());
            }
        }
        std::printf("  callgrind: one dump per row and engine, 1000 calls each\n\n");
    }
#endif
}

// Synthetic panels: the jet panel's six gauges repeated `count` times over a panel of the
// given size, in a grid that wraps (gauges may overlap on a small panel).
gaugebench::Panel syntheticPanel(int count, int width, int height)
{
    gaugebench::PanelPaths paths{std::nullopt, GAU_DIR};
    auto jet = need(gaugebench::loadPanel(PANEL_FILE, paths), PANEL_FILE);
    auto out = jet;
    out.width = width;
    out.height = height;
    out.gauges.clear();
    const int cell = 230, cols = std::max(1, width / cell), rows = std::max(1, height / cell);
    for (int i = 0; i < count; ++i) {
        auto g = jet.gauges[size_t(i) % jet.gauges.size()];
        g.id += "-" + std::to_string(i);
        g.x = (i % cols) * cell;
        g.y = ((i / cols) % rows) * cell;
        out.gauges.push_back(std::move(g));
    }
    return out;
}

void printPanelTable()
{
    std::printf("Panel frames (update + draw) against bare compositing of the same layers\n");
    std::printf("  %-22s %7s %11s %11s %7s %6s  %-7s %12s\n", "panel", "gauges", "frame us", "bare us", "ratio", "target",
                "", "us per gauge");
    for (auto [w, h] : {std::pair{800, 540}, std::pair{4800, 2400}}) {
        double perGauge10 = 0, perGauge200 = 0;
        for (int count : {1, 10, 50, 200}) {
            auto bench = need(gaugebench::PanelBench::open(syntheticPanel(count, w, h)), "open a panel");
            need(bench->settle(), "settle");
            auto layers = layersOf(*bench);
            cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
            Timed frameT{"frame", [&] {
                             need(bench->update(), "update");
                             cairo_surface_destroy(need(bench->renderPanel(), "render the panel"));
                         }};
            Timed bareT{"bare", [&] { compositeBare(surface, layers); }};
            measureTogether({&frameT, &bareT}, 0.05, 9, 8);
            cairo_surface_destroy(surface);
            for (auto& g : layers)
                for (auto& l : g.layers) cairo_surface_destroy(l.image);
            const double f = frameT.median(), b = bareT.median();
            if (count == 10) perGauge10 = f / count;
            if (count == 200) perGauge200 = f / count;
            char label[32];
            std::snprintf(label, sizeof label, "%d x %d", w, h);
            std::printf("  %-22s %7d %11.1f %11.1f %6.2fx %6s  %-7s %12.1f\n", label, count, f, b, f / b, "1.25x",
                        verdict(f / b <= 1.25), f / count);
        }
        char label[96];
        std::snprintf(label, sizeof label, "  per-gauge cost at 200 / at 10 (%d x %d)", w, h);
        const double r = perGauge200 / perGauge10;
        std::printf("  %-52s %9.2fx  target <= 1.5x  %s\n", label, r, verdict(r <= 1.5));
    }
    std::printf("\n");
}

void printTimeTable(Modules& mods)
{

    gaugebench::PanelPaths paths{std::nullopt, GAU_DIR};
    auto panel = need(gaugebench::loadPanel(PANEL_FILE, paths), PANEL_FILE);
    auto bench = need(gaugebench::PanelBench::open(std::move(panel)), "open the panel");
    need(bench->settle(), "settle the panel");

    auto layers = layersOf(*bench);
    size_t layerCount = 0;
    for (const auto& g : layers) layerCount += g.layers.size();
    cairo_surface_t* bareSurface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bench->panelWidth(), bench->panelHeight());

    Module& lorvic = *mods.lorvic;
    lorvic.variables().set(61, 250.0);
    auto knots = need(lorvic.gauge("knots"), "knots");
    const ElementView& needle = callbackElement(knots);

    // A full frame as the host makes it: one update of every gauge, then the panel drawn.
    Timed frameT{"frame", [&] {
                     need(bench->update(), "update");
                     cairo_surface_t* s = need(bench->renderPanel(), "render the panel");
                     cairo_surface_destroy(s);
                 }};
    Timed bareT{"bare", [&] { compositeBare(bareSurface, layers); }};
    Timed convertT{"bare, converting", [&] { compositeBare(bareSurface, layers, true); }};
    // Parts of the frame, to see where it goes.
    Timed updateT{"update", [&] { need(bench->update(), "update"); }};
    Timed drawT{"draw", [&] {
                    cairo_surface_t* s = need(bench->renderPanel(), "render the panel");
                    cairo_surface_destroy(s);
                }};
    Timed gaugeT{"gauge update", [&] {
                     need(lorvic.update("knots"), "update knots");
                     lorvic.clearServiceLog();
                 }};
    // The whole panel as a PNG, as /api/panel.png serves it: drawn, then encoded.
    size_t pngBytes = 0, cairoPngBytes = 0;
    Timed pngT{"panel png", [&] {
                   cairo_surface_t* s = need(bench->renderPanel(), "render the panel");
                   pngBytes = need(gaugebench::encodePng(s), "encode").size();
                   cairo_surface_destroy(s);
               }};
    // cairo's own PNG writer (zlib's default level, every filter tried) on the same frame.
    Timed cairoPngT{"cairo png", [&] {
                        cairo_surface_t* s = need(bench->renderPanel(), "render the panel");
                        std::string out;
                        cairo_surface_write_to_png_stream(
                            s,
                            [](void* c, const unsigned char* d, unsigned n) {
                                static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
                                return CAIRO_STATUS_SUCCESS;
                            },
                            &out);
                        cairoPngBytes = out.size();
                        cairo_surface_destroy(s);
                    }};
    int rounds = measureTogether({&frameT, &bareT, &convertT, &updateT, &drawT, &gaugeT, &pngT, &cairoPngT});
    for (auto& g : layers)
        for (auto& l : g.layers) cairo_surface_destroy(l.image);
    cairo_surface_destroy(bareSurface);

    const double frame = frameT.median(), bareFrame = bareT.median();
    std::printf("Time (thread CPU time, median of %d interleaved rounds, microseconds per call)\n", rounds);
    const double ratio = frame / bareFrame;
    std::printf("  %-52s %10.1f\n", "full panel frame (6 gauges: update + draw)", frame);
    std::printf("  %-52s %10.1f\n", "  of which update of every gauge", updateT.median());
    std::printf("  %-52s %10.1f\n", "  of which drawing the panel", drawT.median());
    char label[96];
    std::snprintf(label, sizeof label, "bare cairo compositing of the same %zu layers", layerCount);
    std::printf("  %-52s %10.1f\n", label, bareFrame);
    std::printf("  %-52s %10.1f\n", "  the same, converting every bitmap in every frame", convertT.median());
    std::printf("  %-52s %9.2fx  target <= 1.25x  %s\n", "frame / bare compositing", ratio, verdict(ratio <= 1.25));
    std::printf("  %-52s %10.0f\n", "whole-panel frames per second on one core", 1e6 / frame);
    std::printf("  %-52s %10.2f\n", "one gauge update (knots: routine + value path)", gaugeT.median());
    const double pngMs = pngT.median() / 1000;
    std::snprintf(label, sizeof label, "whole-panel PNG, drawn and encoded (%zu bytes)", pngBytes);
    std::printf("  %-52s %7.2f ms  target <= 5 ms  %s\n", label, pngMs, verdict(pngMs <= 5.0));
    std::snprintf(label, sizeof label, "  cairo's PNG writer on the same frame (%zu bytes)", cairoPngBytes);
    std::printf("  %-52s %7.2f ms\n", label, cairoPngT.median() / 1000);
    (void)needle;
    std::printf("\n");
}

// ---------------------------------------------------------------------------------------
// 4. `gaugebench serve` with the built-in panel: kept-alive frame requests, and memory.

int connectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval limit{5, 0};   // a stuck server ends the measurement, not the run
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// The Host the bench accepts (127.0.0.1:PORT): any other is answered 403 without drawing.
std::string request(int port, const std::string& path, bool keepAlive)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           (keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
}

std::optional<std::string> httpGet(int port, const std::string& path)
{
    int fd = connectLoopback(port);
    if (fd < 0) return std::nullopt;
    std::string req = request(port, path, false);
    if (write(fd, req.data(), req.size()) != ssize_t(req.size())) {
        close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[16384];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(fd);
    if (!out.starts_with("HTTP/1.1 200"))
        return std::nullopt;   // not served
    return out;
}

// One request on a kept-alive connection; true when answered 200 with its whole body read.
bool keptAliveGet(int fd, int port, const std::string& path)
{
    std::string req = request(port, path, true);
    if (write(fd, req.data(), req.size()) != ssize_t(req.size())) return false;
    std::string in;
    char buf[16384];
    size_t headerEnd = std::string::npos;
    while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        in.append(buf, size_t(n));
    }
    std::string head = in.substr(0, headerEnd);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = head.find("\r\ncontent-length:");
    if (!head.starts_with("http/1.1 200") || at == std::string::npos) return false;
    size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    size_t have = in.size() - headerEnd - 4;
    while (have < length) {
        ssize_t n = read(fd, buf, std::min(sizeof buf, length - have));
        if (n <= 0) return false;
        have += size_t(n);
    }
    return have == length;
}

long statusKiB(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
    return -1;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// A `gaugebench serve` of its own, started with --port 0 and `args`; `port` is 0 when it did
// not start (`line` says why). Stopped when it goes.
struct ServeProcess {
    pid_t pid = 0;
    int out = -1;
    int port = 0;
    std::string line;
    ServeProcess() = default;
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;
    ~ServeProcess() { stop(); }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = 0;
        }
        if (out >= 0) close(out);
        out = -1;
    }
};

void startServe(ServeProcess& p, std::vector<std::string> args)
{
    int out[2];
    if (pipe(out) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), {GAUGEBENCH_EXE, "serve", "--port", "0"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&p.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    p.out = out[0];
    if (spawned != 0) {
        p.pid = 0;
        p.line = std::string("could not start ") + GAUGEBENCH_EXE;
        return;
    }
    // "gaugebench serve: http://127.0.0.1:PORT/ ..."
    char c;
    while (read(p.out, &c, 1) == 1 && c != '\n') p.line += c;
    if (auto at = p.line.find("127.0.0.1:"); at != std::string::npos) p.port = std::atoi(p.line.c_str() + at + 10);
}

// Milliseconds of each of `count` requests on one kept-alive connection (fewer if the server
// stopped answering).
std::vector<double> keptAliveLatencies(int port, int count, const std::function<std::string(int)>& path)
{
    std::vector<double> ms;
    if (int fd = connectLoopback(port); fd >= 0) {
        for (int i = 0; i < count; ++i) {
            auto t0 = Clock::now();
            if (!keptAliveGet(fd, port, path(i))) break;
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        close(fd);
    }
    return ms;
}

void printServe()
{
    std::printf("gaugebench serve, built-in panel (wall time, 127.0.0.1)\n");
    ServeProcess server;
    startServe(server, {"--gau-dir", GAU_DIR});
    const int port = server.port;
    if (port == 0) {
        std::printf("  serve did not start: %s\n\n", server.line.c_str());
        return;
    }
    // Frame requests on one kept-alive connection, as the page makes them while it runs.
    const char* gauges[] = {"knots", "cn1", "gforce", "afterburner", "Fuel_Selector", "nozzle"};
    // A gauge's frame is its PNG, encoded again only when its picture changed; the whole
    // panel's PNG is drawn and encoded for every request.
    const auto latencies =
        keptAliveLatencies(port, 600, [&](int i) { return std::string("/api/frame?gauge=") + gauges[i % 6]; });
    const auto panelPng = keptAliveLatencies(port, 100, [](int) { return std::string("/api/panel.png"); });
    // What a browser does with the page: the page, the panel, then frames and states.
    int served = 0;
    for (const char* p : {"/", "/app.js", "/style.css", "/api/panel"})
        served += httpGet(port, p) ? 1 : 0;
    for (int i = 0; i < 30; ++i) {
        served += httpGet(port, "/api/state") ? 1 : 0;
        served += httpGet(port, "/api/panel.png") ? 1 : 0;
        for (const char* g : gauges) served += httpGet(port, std::string("/api/frame?gauge=") + g) ? 1 : 0;
    }
    long rss = statusKiB(server.pid, "VmRSS:");
    long peak = statusKiB(server.pid, "VmHWM:");
    server.stop();
    if (latencies.size() == 600) {
        const double p50 = percentile(latencies, 0.5);
        std::printf("  %-52s %7.3f ms  target <= 2 ms  %s\n", "kept-alive frame request, p50 of 600", p50, verdict(p50 <= 2.0));
        std::printf("  %-52s %7.3f ms\n", "  p90", percentile(latencies, 0.9));
    } else {
        std::printf("  %-52s %10s  MISSED (%zu of 600 answered)\n", "kept-alive frame request", "-", latencies.size());
    }
    if (panelPng.size() == 100)
        std::printf("  %-52s %7.3f ms\n", "kept-alive whole-panel PNG request, p50 of 100", percentile(panelPng, 0.5));
    std::printf("  %-52s %10d\n", "requests served on fresh connections", served);
    std::printf("  %-52s %7.1f MiB\n", "resident after the requests (VmRSS)", rss / 1024.0);
    std::printf("  %-52s %7.1f MiB  target < 64 MiB  %s\n", "peak resident (VmHWM)", peak / 1024.0,
                verdict(peak >= 0 && peak < 64 * 1024));
    std::printf("\n");
}

// Panels of many modules: 1, 10 and 50 copies of the nozzle module, one gauge each, on the
// same 2000 x 1000 panel. Each module is an emulator of its own; what it holds and what its
// gauge adds to a whole-panel PNG, per module, should not grow with their number.
void printModuleCount()
{
    std::printf("gaugebench serve, panels of many modules (copies of the nozzle module, one gauge each)\n");
    std::printf("  %-10s %14s %18s %16s\n", "modules", "peak resident", "MiB per module", "panel PNG p50");
    const auto dir = std::filesystem::temp_directory_path() / ("gauge_benchmarks-modules-" + std::to_string(getpid()));
    std::map<int, long> peak;
    for (int count : {1, 10, 50}) {
        const auto panelDir = dir / std::to_string(count);
        std::filesystem::create_directories(panelDir);
        std::ofstream panel(panelDir / "panel.toml");
        panel << "[panel]\nwidth = 2000\nheight = 1000\n\n[modules]\n";
        for (int i = 0; i < count; ++i) {
            std::filesystem::copy_file(kNozzle, panelDir / ("m" + std::to_string(i) + ".gau"),
                                       std::filesystem::copy_options::overwrite_existing);
            panel << "m" << i << " = \"m" << i << ".gau\"\n";
        }
        for (int i = 0; i < count; ++i)
            panel << "\n[[gauge]]\nid = \"g" << i << "\"\nmodule = \"m" << i << "\"\ngauge = \"" << kNozzleGauge
                  << "\"\nx = " << (i % 10) * 195 << "\ny = " << (i / 10) * 195 << "\n";
        panel.close();
        ServeProcess server;
        startServe(server, {(panelDir / "panel.toml").string()});
        if (server.port == 0) {
            std::printf("  %-10d serve did not start: %s\n", count, server.line.c_str());
            continue;
        }
        const auto png = keptAliveLatencies(server.port, 20, [](int) { return std::string("/api/panel.png"); });
        peak[count] = statusKiB(server.pid, "VmHWM:");
        server.stop();
        // Above the one-module panel, per further module.
        char perModule[32] = "";
        if (count > 1 && peak.count(1))
            std::snprintf(perModule, sizeof perModule, "%.2f", (peak[count] - peak[1]) / 1024.0 / (count - 1));
        std::printf("  %-10d %10.1f MiB %18s %13.2f ms%s\n", count, peak[count] / 1024.0, perModule,
                    percentile(png, 0.5), png.size() == 20 ? "" : "  (not every PNG answered)");
    }
    std::filesystem::remove_all(dir);
    if (peak.count(1) && peak.count(10) && peak.count(50)) {
        const double at10 = (peak[10] - peak[1]) / 9.0, at50 = (peak[50] - peak[1]) / 49.0;
        const double ratio = at50 / std::max(1.0, at10);
        std::printf("  %-52s %6.2fx  target <= 1.5x  %s\n", "memory per module at 50 / at 10", ratio, verdict(ratio <= 1.5));
    }
    std::printf("\n");
}

// ---------------------------------------------------------------------------------------
// 5. `gaugebench validate` of both shipped modules at its default strictness.

void printValidate()
{
    std::printf("gaugebench validate, both shipped modules, default strictness (wall time)\n");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string exe = GAUGEBENCH_EXE, lorvic = kLorvic, nozzle = kNozzle;
    std::vector<char*> argv = {exe.data(), const_cast<char*>("validate"), lorvic.data(), nozzle.data(), nullptr};
    auto t0 = Clock::now();
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("  %-52s %8.2f s  target <= 5 s  %s\n", passed ? "validate (passed)" : "validate (did not pass)", seconds,
                verdict(passed && seconds <= 5.0));
    std::printf("\n");
}

// Runs `args` of gaugebench with stdout to `out` (or /dev/null); wall seconds, exit status
// and peak resident memory (KiB) of the child. The peak is the child's own VmHWM, read every
// few milliseconds while it runs: the rusage of a spawned child also counts this process's
// memory from before the child's exec.
struct Spawned {
    double seconds = 0;
    bool passed = false;
    long maxRssKiB = 0;
};
Spawned spawnBench(const std::vector<std::string>& args, const std::string& out = "/dev/null")
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string exe = GAUGEBENCH_EXE;
    std::vector<std::string> all = {exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Spawned r;
    auto t0 = Clock::now();
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        for (;;) {
            const long peak = statusKiB(pid, "VmHWM:");
            if (waitpid(pid, &status, WNOHANG) == pid) break;
            r.maxRssKiB = std::max(r.maxRssKiB, peak);
            usleep(2000);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// validate's output with its timings taken out: what must not change with -j.
std::string withoutTimes(std::string text)
{
    static const std::regex times(R"(in [0-9.]+ s\n|[0-9.]+ s wall)");
    return std::regex_replace(text, times, "");
}

void printParallelValidate()
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("gaugebench validate of 50 modules (the two shipped ones 25 times each), wall time\n");
    std::vector<std::string> files;
    for (int i = 0; i < 25; ++i) {
        files.push_back(kLorvic);
        files.push_back(kNozzle);
    }
    const auto dir = std::filesystem::temp_directory_path();
    const std::string serialOut = (dir / "gauge_benchmarks-validate-1.txt").string();
    const std::string parallelOut = (dir / "gauge_benchmarks-validate-j.txt").string();
    std::vector<std::string> serialArgs = {"validate", "-j", "1"}, parallelArgs = {"validate"};
    serialArgs.insert(serialArgs.end(), files.begin(), files.end());
    parallelArgs.insert(parallelArgs.end(), files.begin(), files.end());
    const Spawned serial = spawnBench(serialArgs, serialOut);
    const Spawned parallel = spawnBench(parallelArgs, parallelOut);
    const bool same = withoutTimes(slurp(serialOut)) == withoutTimes(slurp(parallelOut));
    std::filesystem::remove(serialOut);
    std::filesystem::remove(parallelOut);
    char label[96];
    std::printf("  %-52s %8.2f s%s\n", "validate -j 1", serial.seconds, serial.passed ? "" : "  (did not pass)");
    std::snprintf(label, sizeof label, "validate (default -j %u, the machine's cores)", cores);
    std::printf("  %-52s %8.2f s%s\n", label, parallel.seconds, parallel.passed ? "" : "  (did not pass)");
    const double ratio = parallel.seconds / serial.seconds;
    std::printf("  %-52s %9.2fx  target <= 0.6x  %s\n", "parallel / serial wall time", ratio,
                verdict(ratio <= 0.6 && same && serial.passed && parallel.passed));
    std::printf("  %-52s %10s\n", "same results in the same order", same ? "yes" : "NO");
    std::printf("\n");
}

void printSweepMemory()
{
    std::printf("gaugebench sweep, peak resident memory by number of frames\n");
    const std::string out = (std::filesystem::temp_directory_path() / "gauge_benchmarks-sweep.gif").string();
    long peak36 = 0;
    for (int frames : {36, 360}) {
        const Spawned r = spawnBench({"sweep", kLorvic, "cn1", "engine-speed", "0", "140", "--frames",
                                      std::to_string(frames), "-o", out});
        char label[96];
        std::snprintf(label, sizeof label, "%d frames (cn1, %.1f s)%s", frames, r.seconds, r.passed ? "" : ", failed");
        if (frames == 36) {
            peak36 = r.maxRssKiB;
            std::printf("  %-52s %7.1f MiB\n", label, r.maxRssKiB / 1024.0);
        } else {
            const double ratio = double(r.maxRssKiB) / double(std::max(1L, peak36));
            std::printf("  %-52s %7.1f MiB  %.2fx of 36  target <= 1.25x  %s\n", label, r.maxRssKiB / 1024.0, ratio,
                        verdict(ratio <= 1.25 && r.passed));
        }
    }
    std::filesystem::remove(out);
    std::printf("\n");
}

}  // namespace

// With no argument every table is measured; otherwise only the named ones, in this order:
// instructions, sizes, calls, time, panels, serve, modules, validate, parallel, sweep.
int main(int argc, char** argv)
{
    const std::vector<std::string> names = {"instructions", "sizes", "calls", "time", "panels",
                                            "serve", "modules", "validate", "parallel", "sweep"};
    std::vector<std::string> wanted(argv + 1, argv + argc);
    for (const auto& w : wanted)
        if (std::find(names.begin(), names.end(), w) == names.end()) die("unknown table '" + w + "'");
    const auto on = [&](const char* name) {
        return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    };
    auto t0 = Clock::now();
    std::optional<Modules> mods;
    if (on("instructions") || on("calls") || on("time")) mods.emplace(loadModules());
    if (on("instructions")) printInstructionTable(*mods);
    if (on("sizes")) printSizeTable();
    if (on("calls")) printCallTable(*mods);
    if (on("time")) printTimeTable(*mods);
    if (on("panels")) printPanelTable();
    if (on("serve")) printServe();
    if (on("modules")) printModuleCount();
    if (on("validate")) printValidate();
    if (on("parallel")) printParallelValidate();
    if (on("sweep")) printSweepMemory();
    std::printf("(measured in %.0f s)\n", std::chrono::duration<double>(Clock::now() - t0).count());
    return 0;
}
