// Tables 1 and 2: instructions per call against a minimum counted by hand, and each module
// file's size against its bitmap payload.
#include "benchmarks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

namespace benchmarks {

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
// x87 stack); those that round a product or a quotient keep SSE2 and pay the return tail,
// except on a common path whose range test on the upper word keeps every intermediate
// normal (the g-load and nozzle needles): there the x87 under the platform's 53-bit
// precision control rounds each operation as SSE2 does, and the result needs no store.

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
    const char* finding;      // what range tests on the upper word and the x87's precision
                              // control find in this common path, printed under the sequences
};

// clang-format off
const std::vector<CountCase> kCountCases = {
    // AirspeedNeedleValue, 0 <= v < 700: mov eax,[esp+4]; cmp dword [eax+76],0x4085E000;
    // jae; fld qword [eax+72]; ret 4 -- 5. A non-negative double orders as its bits do, and
    // 700.0's lower word is zero, so the upper word alone decides the dial's face; the
    // clamps run only for the rest (700 and over, negatives, -0.0, NaN).
    // Built, 5: the same, with the fld before the branch.
    {"AirspeedNeedleValue", "knots", "lorvic", 61, 250.0,
     {250.0, 0.0, 700.0, 900.0, -5.0, NAN, INFINITY, -INFINITY}, 5, "", "mov eax,[esp+4]; cmp dword [eax+76],0x4085E000; jae; fld qword [eax+72]; ret 4",
     "the upper-word compare is both clamps already; the fld is exact and stores nothing: no shorter path"},
    // EngineSpeedNeedleValue: the same shape with 140.0 (upper word 0x40618000) -- 5.
    {"EngineSpeedNeedleValue", "cn1", "lorvic", 626, 85.0,
     {85.0, 0.0, 140.0, 150.0, -1.0, NAN, INFINITY}, 5, "", "mov eax,[esp+4]; cmp dword [eax+76],0x40618000; jae; fld qword [eax+72]; ret 4",
     "as the airspeed: no shorter path"},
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
     {605.0, 0.0, 8463.0, 8464.0, 9000.0, -10.0, NAN, INFINITY, 0x1p-1000, 1.0467192967668745e-305}, 8, "", "mov edx,[esp+4]; mov eax,[edx+76]; sub eax,0x01700000; cmp eax,0x3F4FFFFF; jbe; fld qword [factor]; fmul qword [edx+72]; ret 4",
     "the range needs its lower bound (a subnormal product rounds twice on the x87), so one compare cannot do; the fmul needs no store: no shorter path"},
    // AfterburnerIconIndex, |v| < 2^31: mov eax,[esp+4]; cvttsd2si eax,[eax+72];
    // cmp eax,0x80000000; je (NaN, huge or -2^31: the int64 path); mov [esp+4],eax;
    // fild dword [esp+4]; ret 4 -- 7. The argument's own slot is the callee's under stdcall
    // and no longer needed once the value is read: the index goes to ST0 through it, with
    // no stack frame of its own.
    // Built, 7: the same (written out in the source; no compiler form keeps the frame away).
    {"AfterburnerIconIndex", "afterburner", "lorvic", 632, 1.0,
     {1.0, 0.0, 0.99, -0.99, 1.5, 3e9, -3e9, 2147483648.5, -2147483648.5, 4503599627370495.5, 1e300, NAN, -INFINITY},
     7, "", "mov eax,[esp+4]; cvttsd2si eax,[eax+72]; cmp eax,0x80000000; je; mov [esp+4],eax; fild dword [esp+4]; ret 4",
     "the indefinite result's test is the only clamp and cannot go (NaN, 2^31 and over); an integer reaches ST0 only through memory: no shorter path"},
    // FuelSelectorIconIndex, u <= 8: mov eax,[esp+4]; cmp dword [eax+72],8; ja;
    // fild dword [eax+72]; ret 4 -- 5 (u <= 8 makes the signed fild exact); the built code.
    {"FuelSelectorIconIndex", "Fuel_Selector", "lorvic", 307, 3.0,
     {3.0, 0.0, 8.0, 9.0, 4294967295.0}, 5, "", "mov eax,[esp+4]; cmp dword [eax+72],8; ja; fild dword [eax+72]; ret 4",
     "one compare makes the signed fild exact and is the clamp: no shorter path"},
    // NozzleNeedleValue, line filled, index not wrapping, slot's reading in [2^-1000, 14745):
    //   LookupVariable: push var; mov eax,[ImportTable+4]; call [eax+0xA0]            3
    //   delay line: mov eax,[next]; cmp eax,4; je (the wrap)                          3
    //   range test of the slot's upper word: mov edx,[slot+8*eax+4];
    //     sub edx,0x01700000; cmp edx,0x3F5CCC80; jae                                   4
    //   fld qword [slot+8*eax]; movq xmm0,[var+12]; movq [slot+8*eax],xmm0;
    //     inc dword [next]                                                              4
    //   law: fmul qword [100]; fdiv qword [147456]; fmul qword [3]                      3
    //   ret 4                                                                           1
    //   -- 18. The range admits only readings whose percent is below 90 and whose result
    //   lies in (0, 30), so both clamps are idle; every intermediate is normal, so the x87
    //   under 53-bit precision rounds each operation as a 64-bit one and ST0 needs no store
    //   and reload; the division by 16384 is exact there and folds into the divisor
    //   (9 * 16384); the unfilled line's next slot is still all zero, which fails the range
    //   test by itself, so the filled flag is read only off the common path.
    // Built, 20: the same with the module's test for an unfilled services pointer.
    {"NozzleNeedleValue", kNozzleGauge, "nozzle", 135, 8192.0,
     {8192.0, 0.0, 14745.0, 15564.8, 16384.0, 32768.0, -16384.0, NAN, 0x1p-1001}, 18, "",
     "push var; mov eax,[ImportTable+4]; call [eax+0xA0]; mov eax,[next]; cmp eax,4; je; mov edx,[slot+8*eax+4]; sub edx,0x01700000; cmp edx,0x3F5CCC80; jae; fld qword [slot+8*eax]; movq xmm0,[var+12]; movq [slot+8*eax],xmm0; inc dword [next]; fmul qword [100]; fdiv qword [147456]; fmul qword [3]; ret 4",
     "both clamps idle over the upper-word range, the law on the x87 with no store, the filled flag off the path"},
    // FuelSelectorClick, u <= 8: push var; mov eax,[ImportTable+4]; call [eax+0xA0];
    // mov eax,[var+12]; cmp eax,8; ja; push [table+8*eax+4]; push [table+8*eax];
    // mov eax,[ImportTable+4]; call [eax+0x90]; mov eax,1; ret 8 -- 12.
    {"FuelSelectorClick", nullptr, "lorvic", 307, 3.0,
     {3.0, 0.0, 7.0, 4.0, 9.0, 4294967295.0}, 12, "", "push var; mov eax,[ImportTable+4]; call [eax+0xA0]; mov eax,[var+12]; cmp eax,8; ja; push [table+8*eax+4]; push [table+8*eax]; mov eax,[ImportTable+4]; call [eax+0x90]; mov eax,1; ret 8",
     "no double and no clamp beyond the row's bound; the host's call leaves EAX its own, so the table is read again: no shorter path"},
};
// clang-format on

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
    std::printf("  what range tests on the upper word and the x87's precision control find:\n");
    for (const auto& c : kCountCases) std::printf("    %-22s %s\n", c.function, c.finding);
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

}  // namespace benchmarks
