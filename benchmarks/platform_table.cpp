// Table 10: a call of a declared system or runtime function from module code against the
// same call of a panel service, both through the same routine of the fixture DLL
// platform_calls.dll (its stub handed over, the arguments pushed from an array).
#include "benchmarks.h"

#include "gaugebench/platform.h"

#include <cstdio>

namespace benchmarks {
namespace {

// Compares the cost of resolved system and runtime functions with that of a panel service, sending
// every call through the fixture's CallWith so that this path weighs on both sides. OneImage gives
// the platform just the fixture's base address and answers every other image query with nothing.
// Stubs are looked up once, before timing; the timed lambdas then share one argument block in
// guest memory, and the medians of their interleaved rounds are compared.
struct OneImage : ProcessImages {
    uint32_t base = 0;
    uint32_t moduleHandle() const override { return base; }
    std::optional<uint32_t> handleOf(std::string_view) const override { return std::nullopt; }
    std::optional<std::string> nameOf(uint32_t) const override { return std::nullopt; }
    std::optional<uint32_t> imageAt(uint32_t) const override { return std::nullopt; }
    std::optional<uint32_t> exportByName(uint32_t, std::string_view) override { return std::nullopt; }
    std::optional<uint32_t> exportByOrdinal(uint32_t, uint32_t) override { return std::nullopt; }
    Result<std::optional<uint32_t>> load(std::string_view, HostCall&) override
    {
        return std::optional<uint32_t>();
    }
    Result<bool> release(uint32_t, HostCall&) override { return false; }
    std::optional<std::pair<uint32_t, uint32_t>> findResource(uint32_t, const ResourceName&, const ResourceName&) const override
    {
        return std::nullopt;
    }
};

}  // namespace

void printPlatformTable()
{
    auto mod = need(Module::load(FIXTURE_DIR "/platform_calls.dll"), "the fixture platform_calls.dll");
    OneImage images;
    // Set before Platform::create receives images, so moduleHandle() already answers with the
    // fixture's base instead of 0.
    images.base = mod->imageBase();
    PlatformSettings settings;
    settings.moduleFileName = "platform_calls.dll";
    auto platform = need(Platform::create(mod->boundary(), images, settings), "the platform");
    Machine& machine = mod->boundary().machine();
    const uint32_t callWith = need(mod->exportAddress("CallWith"), "CallWith");
    // The argument block has room for 16 four-byte slots; the rows below use at most two. Both
    // blocks stay allocated for all the rounds.
    const uint32_t args = platform->heap().allocate(64, BlockKind::Malloc), text = platform->heap().allocate(32, BlockKind::Malloc);
    // 17 bytes are the 16 characters and the terminating zero at which strlen stops.
    need(machine.write(text, "sixteen bytes...", 17), "the string");
    uint32_t service = 0;
    // A service's stub address follows from its index in the boundary's function table; zero is
    // kept to mean that no name matched.
    for (size_t i = 0; i < mod->boundary().functions().size(); ++i)
        if (mod->boundary().functions()[i].name == "TriggerKeyEvent") service = Machine::stubAddress(static_cast<uint32_t>(i));
    if (!service) die("no TriggerKeyEvent service");
    // Each call overwrites the shared block from its first slot, then passes CallWith the stub,
    // the slot count and the block's address. With no slots, as for GetTickCount, zero bytes are
    // written and the count is 0.
    const auto call = [&](uint32_t stub, std::vector<uint32_t> slots) {
        need(machine.write(args, slots.data(), static_cast<uint32_t>(4 * slots.size())), "the arguments");
        const uint32_t a[] = {stub, static_cast<uint32_t>(slots.size()), args, 0};
        return need(mod->callFunction(callWith, a), "the call").eax;
    };
    const uint32_t tick = need(platform->resolve("KERNEL32.dll", "GetTickCount"), "GetTickCount");
    const uint32_t strlenStub = need(platform->resolve("msvcrt.dll", "strlen"), "strlen");
    const uint32_t mallocStub = need(platform->resolve("msvcrt.dll", "malloc"), "malloc");
    const uint32_t freeStub = need(platform->resolve("msvcrt.dll", "free"), "free");
    // Each row's arguments are written before its call, as the service's are.
    Timed serviceT{"service", [&] { call(service, {0x11000, 1}); }};
    Timed twoServicesT{"two services", [&] {
        call(service, {0x11000, 1});
        call(service, {0x11000, 1});
    }};
    Timed tickT{"GetTickCount", [&] { call(tick, {}); }};
    Timed strlenT{"strlen", [&] { call(strlenStub, {text}); }};
    // The inner malloc finishes first and its eax becomes free's one argument, so each pass
    // returns the block it took.
    Timed heapT{"malloc+free", [&] { call(freeStub, {call(mallocStub, {64})}); }};
    const int rounds = measureTogether({&serviceT, &twoServicesT, &tickT, &strlenT, &heapT}, 0.02, 15, 20);
    std::printf("A declared function called from module code against a panel service (TriggerKeyEvent), thread CPU\n"
                "time, median of %d interleaved rounds, microseconds per call through the fixture's CallWith\n", rounds);
    std::printf("  %-28s %9s %9s %7s  %s\n", "call", "time", "service", "ratio", "<= 1.5x the service");
    const auto row = [&](const char* name, const Timed& t, const Timed& against) {
        const double a = t.median(), s = against.median();
        // With 3.0 against 2.5 the ratio prints as 1.20x and passes, since the limit is 3.75.
        std::printf("  %-28s %9.2f %9.2f %6.2fx  %s\n", name, a, s, a / s, verdict(a <= 1.5 * s));
    };
    row("GetTickCount", tickT, serviceT);
    row("strlen of 16 bytes", strlenT, serviceT);
    row("malloc+free of 64 bytes", heapT, twoServicesT);
    std::printf("  malloc+free is two calls, against two service calls\n\n");
}

}  // namespace benchmarks
