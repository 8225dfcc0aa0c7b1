// Table 3: the emulated call of every callback, audited, against the same call in an engine
// with no hook and no check (the floor).
#include "benchmarks.h"

#include <unicorn/unicorn.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define GAUGE_BENCH_CALLGRIND 1
#else
#define GAUGE_BENCH_CALLGRIND 0
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace benchmarks {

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

}  // namespace benchmarks
