// gauge_benchmarks: what the built modules and the bench cost, printed as small tables.
//
//   1. Instructions executed per call (counted by the emulator, module code only) for every
//      callback and the click function, common path and worst path, against a minimum
//      counted by hand from the disassembly of the built module.
//   2. Each .gau file's size against its bitmap payload.
//   3. Time: a full panel frame (refresh, callbacks through the emulator, calibration,
//      drawing) against bare cairo compositing of the same layers, and the emulator's cost
//      per callback call against the bare cost of entering and leaving Unicorn.
//   4. `gaugebench serve` with the built-in panel: kept-alive frame requests, resident memory.
//   5. Wall time of `gaugebench validate` on both shipped modules.
//
// Targets are reported, never asserted: the program always exits 0 once it has measured.
#include <cairo.h>
#include <unicorn/unicorn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
};

// clang-format off
const std::vector<CountCase> kCountCases = {
    // AirspeedNeedleValue, 0 <= v < 700: mov eax,[esp+4]; cmp dword [eax+76],0x4085E000;
    // jae; fld qword [eax+72]; ret 4 -- 5. A non-negative double orders as its bits do, and
    // 700.0's lower word is zero, so the upper word alone decides the dial's face; the
    // clamps run only for the rest (700 and over, negatives, -0.0, NaN).
    // Built, 5: the same, with the fld before the branch.
    {"AirspeedNeedleValue", "knots", "lorvic", 61, 250.0,
     {250.0, 0.0, 700.0, 900.0, -5.0, NAN, INFINITY, -INFINITY}, 5, ""},
    // EngineSpeedNeedleValue: the same shape with 140.0 (upper word 0x40618000) -- 5.
    {"EngineSpeedNeedleValue", "cn1", "lorvic", 626, 85.0,
     {85.0, 0.0, 140.0, 150.0, -1.0, NAN, INFINITY}, 5, ""},
    // GLoadNeedleValue, 0 <= p <= 14. The product must be rounded to a double, subnormal
    // results included, before it is compared and returned. An x87 fmul under 53-bit
    // precision control keeps the extended exponent, and the host's ST0-to-double
    // conversion then rounds a subnormal product a second time (input
    // 1.0467192967668745e-305: mulsd gives 1.730114998590889e-308, fmul then the
    // conversion 1.7301149985908896e-308), so the exact sequence multiplies in SSE and
    // moves the double to ST0 through memory: mov eax,[esp+4]; movsd xmm0,[factor];
    // mulsd xmm0,[eax+72]; comisd xmm0,[14.0]; ja; xorpd xmm1,xmm1; comisd xmm0,xmm1; jb;
    // sub esp,8; movsd [esp],xmm0; fld qword [esp]; add esp,8; ret 4 -- 13.
    {"GLoadNeedleValue", "gforce", "lorvic", 351, 605.0,
     {605.0, 0.0, 9000.0, -10.0, NAN, INFINITY, 1.0467192967668745e-305}, 13, ""},
    // AfterburnerIconIndex, |v| < 2^31: mov eax,[esp+4]; cvttsd2si eax,[eax+72];
    // cmp eax,0x80000000; je (NaN, huge or -2^31: the int64 path); push eax;
    // fild dword [esp]; pop eax; ret 4 -- 8.
    // Built, 9: sub esp,12; mov edx,[esp+16]; cvttsd2si eax,[edx+72]; cmp eax,0x80000000;
    // je; mov [esp+4],eax; fild dword [esp+4]; add esp,12; ret 4.
    {"AfterburnerIconIndex", "afterburner", "lorvic", 632, 1.0,
     {1.0, 0.0, 0.99, -0.99, 1.5, 3e9, -3e9, 2147483648.5, -2147483648.5, 4503599627370495.5, 1e300, NAN, -INFINITY},
     8, ""},
    // FuelSelectorIconIndex, u <= 8: mov eax,[esp+4]; cmp dword [eax+72],8; ja;
    // fild dword [eax+72]; ret 4 -- 5 (u <= 8 makes the signed fild exact).
    // Built, 6: mov eax,[esp+4]; mov eax,[eax+72]; cmp eax,8; ja;
    // fld dword [indices+4*eax]; ret 4.
    {"FuelSelectorIconIndex", "Fuel_Selector", "lorvic", 307, 3.0,
     {3.0, 0.0, 8.0, 9.0, 4294967295.0}, 5, ""},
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
     {8192.0, 0.0, 15564.8, 16384.0, 32768.0, -16384.0, NAN}, 28, ""},
    // FuelSelectorClick, u <= 8: push var; mov eax,[ImportTable+4]; call [eax+0xA0];
    // mov eax,[var+12]; cmp eax,8; ja; push [table+8*eax+4]; push [table+8*eax];
    // mov eax,[ImportTable+4]; call [eax+0x90]; mov eax,1; ret 8 -- 12.
    {"FuelSelectorClick", nullptr, "lorvic", 307, 3.0,
     {3.0, 0.0, 7.0, 4.0, 9.0, 4294967295.0}, 12, ""},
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

std::vector<PlacedGauge> layersOf(const gaugebench::commands::PanelBench& bench)
{
    std::vector<PlacedGauge> out;
    for (const auto& g : bench.gauges()) {
        PlacedGauge p;
        p.x = g.placed.x;
        p.y = g.placed.y;
        p.sx = double(g.width) / g.pixels.x;
        p.sy = double(g.height) / g.pixels.y;
        auto view = need(g.module->gauge(g.placed.gauge), g.placed.gauge);
        const ElementView* root = view.root();
        for (const auto& e : view.elements) {
            Layer l;
            uint32_t id = e.resourceId;
            bool isRoot = &e == root;
            if (e.elementKind() == ElementKind::Icon) id += static_cast<uint32_t>(g.state.icon.value_or(0));
            l.image = bitmapSurface(need(g.module->bitmap(id), "bitmap"), (e.imageFlags & 1) != 0);
            if (isRoot) {
                l.x = e.position.x - e.pivot.x;
                l.y = e.position.y - e.pivot.y;
            } else {
                double ox = root->position.x - root->pivot.x, oy = root->position.y - root->pivot.y;
                l.needle = e.elementKind() == ElementKind::Needle;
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
void compositeBare(const std::vector<PlacedGauge>& gauges, int width, int height, bool convert = false)
{
    cairo_surface_t* panel = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(panel);
    cairo_set_source_rgb(cr, 0x2b / 255.0, 0x2f / 255.0, 0x33 / 255.0);
    cairo_paint(cr);
    for (const auto& g : gauges) {
        cairo_save(cr);
        cairo_translate(cr, g.x, g.y);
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
    cairo_surface_destroy(panel);
}

// A Unicorn engine with one page holding hlt, nothing else mapped and no hook.
class BareEngine {
public:
    BareEngine()
    {
        if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) != UC_ERR_OK) die("cannot start the x86 emulator");
        const uint8_t hlt = 0xF4;
        if (uc_mem_map(uc_, kAt, 0x1000, UC_PROT_READ | UC_PROT_EXEC) != UC_ERR_OK ||
            uc_mem_write(uc_, kAt, &hlt, 1) != UC_ERR_OK)
            die("cannot map the bare engine's page");
    }
    ~BareEngine() { uc_close(uc_); }
    BareEngine(const BareEngine&) = delete;
    BareEngine& operator=(const BareEngine&) = delete;
    void enterLeave() { uc_emu_start(uc_, kAt, 0, 0, 0); }

private:
    static constexpr uint64_t kAt = 0x10000000;
    uc_engine* uc_ = nullptr;
};

void printTimeTable(Modules& mods)
{

    gaugebench::commands::PanelPaths paths{std::nullopt, GAU_DIR};
    auto panel = need(gaugebench::commands::loadPanel(PANEL_FILE, paths), PANEL_FILE);
    auto bench = need(gaugebench::commands::PanelBench::open(std::move(panel)), "open the panel");
    need(bench->settle(), "settle the panel");

    auto layers = layersOf(*bench);
    size_t layerCount = 0;
    for (const auto& g : layers) layerCount += g.layers.size();

    Module& lorvic = *mods.lorvic;
    lorvic.variables().set(61, 250.0);
    auto knots = need(lorvic.gauge("knots"), "knots");
    const ElementView& needle = callbackElement(knots);
    std::array<uint32_t, 1> arg{needle.address};

    // A full frame as the host makes it: one update of every gauge, then the panel drawn.
    Timed frameT{"frame", [&] {
                     need(bench->update(), "update");
                     cairo_surface_t* s = need(bench->renderPanel(), "render the panel");
                     cairo_surface_destroy(s);
                 }};
    Timed bareT{"bare", [&] { compositeBare(layers, bench->panelWidth(), bench->panelHeight()); }};
    Timed convertT{"bare, converting", [&] {
                       compositeBare(layers, bench->panelWidth(), bench->panelHeight(), true);
                   }};
    // Parts of the frame, to see where it goes.
    Timed updateT{"update", [&] { need(bench->update(), "update"); }};
    Timed drawT{"draw", [&] {
                    cairo_surface_t* s = need(bench->renderPanel(), "render the panel");
                    cairo_surface_destroy(s);
                }};
    // One emulated callback call, host side included: refresh the source from the store,
    // call through the emulator, audit, read ST0.
    Timed callbackT{"callback", [&] { need(lorvic.callElementCallback(needle), "callback"); }};
    Timed rawT{"raw", [&] { need(lorvic.callFunction(needle.callback, arg, ReturnKind::Double), "call"); }};
    Timed gaugeT{"gauge update", [&] {
                     need(lorvic.update("knots"), "update knots");
                     lorvic.clearServiceLog();
                 }};
    // The floor under any emulated call: Unicorn entered and left around one hlt, in an
    // engine of its own with no hook, nothing written before and nothing read after.
    BareEngine bare;
    Timed floorT{"unicorn enter/leave", [&] { bare.enterLeave(); }};
    int rounds = measureTogether({&frameT, &bareT, &convertT, &updateT, &drawT, &callbackT, &rawT, &gaugeT, &floorT});
    for (auto& g : layers)
        for (auto& l : g.layers) cairo_surface_destroy(l.image);

    const double frame = frameT.median(), bareFrame = bareT.median();
    const double perCallback = callbackT.median(), floor = floorT.median();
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
    std::printf("  %-52s %10.2f  target <= 1.5 us  %s\n", "emulated callback call, host side and audit included",
                perCallback, verdict(perCallback <= 1.5));
    std::printf("  %-52s %10.2f\n", "  bare emulator call (callFunction)", rawT.median());
    std::printf("  %-52s %10.2f\n", "  floor: Unicorn entered and left, no hook", floor);
    std::printf("  %-52s %9.2fx\n", "  callback call / floor", perCallback / floor);
    std::printf("  %-52s %10.2f\n", "one gauge update (knots: routine + value path)", gaugeT.median());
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

void printServe()
{
    std::printf("gaugebench serve, built-in panel (wall time, 127.0.0.1)\n");
    int out[2];
    if (pipe(out) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string exe = GAUGEBENCH_EXE, gauDir = GAU_DIR;
    std::vector<char*> argv = {exe.data(), const_cast<char*>("serve"), const_cast<char*>("--port"),
                               const_cast<char*>("0"), const_cast<char*>("--gau-dir"), gauDir.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        std::printf("  could not start %s\n\n", exe.c_str());
        return;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // "gaugebench serve: http://127.0.0.1:PORT/ ..."
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    int port = 0;
    if (auto at = line.find("127.0.0.1:"); at != std::string::npos) port = std::atoi(line.c_str() + at + 10);
    const auto stop = [&] {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        close(out[0]);
    };
    if (port == 0) {
        std::printf("  serve did not start: %s\n\n", line.c_str());
        stop();
        return;
    }
    // Frame requests on one kept-alive connection, as the page makes them while it runs.
    const char* gauges[] = {"knots", "cn1", "gforce", "afterburner", "Fuel_Selector", "nozzle"};
    const auto keptAlive = [&](int count, const std::function<std::string(int)>& path) {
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
    };
    // A gauge's frame is its PNG, encoded again only when its picture changed; the whole
    // panel's PNG is drawn and encoded for every request.
    const auto latencies = keptAlive(600, [&](int i) { return std::string("/api/frame?gauge=") + gauges[i % 6]; });
    const auto panelPng = keptAlive(100, [](int) { return std::string("/api/panel.png"); });
    // What a browser does with the page: the page, the panel, then frames and states.
    int served = 0;
    for (const char* p : {"/", "/app.js", "/style.css", "/api/panel"})
        served += httpGet(port, p) ? 1 : 0;
    for (int i = 0; i < 30; ++i) {
        served += httpGet(port, "/api/state") ? 1 : 0;
        served += httpGet(port, "/api/panel.png") ? 1 : 0;
        for (const char* g : gauges) served += httpGet(port, std::string("/api/frame?gauge=") + g) ? 1 : 0;
    }
    long rss = statusKiB(pid, "VmRSS:");
    long peak = statusKiB(pid, "VmHWM:");
    stop();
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

}  // namespace

int main()
{
    auto t0 = Clock::now();
    Modules mods = loadModules();
    printInstructionTable(mods);
    printSizeTable();
    printTimeTable(mods);
    printServe();
    printValidate();
    std::printf("(measured in %.0f s)\n", std::chrono::duration<double>(Clock::now() - t0).count());
    return 0;
}
