/*
 * Turns arbitrary bytes into calls of the platform's functions, made by module code inside the
 * emulated machine, and aborts when an outcome breaks a named promise. One Process, held in a
 * function-local static, serves many inputs in turn, so what one input leaves in the platform can
 * still be there for the next. Reader decodes the bytes, first for the scratch page and then for
 * the calls, whose results can become arguments of later calls. After the last call the service
 * table is compared with the copy taken when the process was made.
 */
#include "platform_input.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gaugebench/bench.h"
#include "gaugebench/platform.h"
#include "../fixtures/one_image.h"

namespace gaugefuzz {
namespace {

using namespace gaugebench;
namespace fs = std::filesystem;

// Aborting turns a failed check into a crash, which libFuzzer reports together with its input. As
// this never returns, callers may use a checked result on the next line.
[[noreturn]] void broken(const char* promise)
{
    std::fprintf(stderr, "platform fuzz: broken promise: %s\n", promise);
    std::abort();
}

constexpr uint32_t kScratch = 0x05000000;  // one page, unmapped memory after it
constexpr uint32_t kArgs = 0x05100000;     // the argument array CallWith reads
constexpr size_t kMaxCalls = 24;

using fixture::OneImage;

// The module's folder: a settings file and a table, which the fuzzer's paths may reach.
fs::path moduleFolder()
{
    // Initialised once per host process, so the files are written a single time however often the
    // module is remade. The process id in the name keeps fuzzers running side by side in separate
    // folders.
    static const fs::path folder = [] {
        const fs::path f = fs::temp_directory_path() / ("gaugebench-platform-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(f / "sub");
        std::ofstream(f / "settings.ini") << "[Needle]\ngain=42\nlabel=Knots\n";
        std::ofstream(f / "sub" / "table.txt") << "10 20 30\n";
        return f;
    }();
    return folder;
}

// The module and its platform, made again every few hundred inputs so the state one input
// leaves (the heap, handles, slots) stays small.
struct Process {
    std::unique_ptr<Module> module;
    OneImage images;
    std::unique_ptr<Platform> platform;
    uint32_t callWith = 0;
    std::vector<uint32_t> stubs;  // every declared function's, in platformFunctions() order
    std::vector<uint8_t> serviceTable;
    size_t inputs = 0;
};

std::unique_ptr<Process> makeProcess()
{
    auto p = std::make_unique<Process>();
    LoadOptions options;
    // Bounds each call, so a loop that hostile arguments set off ends in an error instead of a
    // hang.
    options.instructionBudget = 20000;
    auto m = Module::load(std::string(FIXTURE_DIR) + "/platform_calls.dll", options);
    if (!m) broken("the fixture platform_calls.dll loads");
    p->module = std::move(*m);
    // Must be set before Platform::create, which is handed these images.
    p->images.base = p->module->imageBase();
    PlatformSettings settings;
    settings.moduleFolder = moduleFolder();
    settings.moduleFileName = "platform_calls.dll";
    settings.heapSize = 0x00400000;
    settings.logCalls = true;  // the log's decoding reads hostile pointers too
    settings.callLogLength = 8;
    auto platform = Platform::create(p->module->boundary(), p->images, settings);
    if (!platform) broken("the platform starts");
    p->platform = std::move(*platform);
    Machine& machine = p->module->boundary().machine();
    if (!machine.mapRegion(kScratch, 0x1000, true, "the fuzzer's scratch page") ||
        !machine.mapRegion(kArgs, 0x1000, true, "the fuzzer's arguments"))
        broken("the fuzzer's pages map");
    p->callWith = *p->module->exportAddress("CallWith");
    for (const PlatformFunctionInfo& f : platformFunctions()) {
        auto stub = p->platform->resolve(f.library, f.name);
        if (!stub) broken("every declared function resolves");
        p->stubs.push_back(*stub);
    }
    p->serviceTable = *machine.read(hostmem::kServiceTable, hostmem::kServiceTableSize);
    return p;
}

// Reading past the end gives zeros instead of failing, so an input cut off anywhere still decodes
// to a whole call. u32 is little-endian: with only the bytes 34 12 left it returns 0x1234.
struct Reader {
    const uint8_t* data;
    size_t size, at = 0;
    bool more() const { return at < size; }
    uint8_t u8() { return at < size ? data[at++] : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{u8()} << (8 * i);
        return v;
    }
};

}  // namespace

int runPlatformInput(const uint8_t* data, size_t size)
{
    static std::unique_ptr<Process> process;
    // The input that makes a process is not counted, so one process serves at most 257 inputs: its
    // first and 256 more. One whose emulator gave up is replaced before the next input runs.
    if (!process || ++process->inputs > 256 || process->module->boundary().machine().emulatorGaveUp()) process = makeProcess();
    Process& p = *process;
    Machine& machine = p.module->boundary().machine();
    Reader in{data, size};

    // The full page is written below, zeros included, so no bytes of an earlier input remain in
    // it. The input fills at most 8 * 255 = 2040 of its 4096 bytes.
    std::vector<uint8_t> scratch(0x1000, 0);
    const size_t n = std::min<size_t>(8 * size_t{in.u8()}, size - std::min(size, in.at));
    std::memcpy(scratch.data(), data + in.at, n);
    in.at += n;
    if (!machine.write(kScratch, scratch.data(), 0x1000)) broken("the scratch page takes its bytes");

    const uint32_t image = machine.imageBase(), imageSize = machine.imageSize();
    // Starts with one entry so that the modulo by its size below never divides by zero, even
    // before a call has succeeded.
    std::vector<uint32_t> results{kScratch};
    for (size_t call = 0; call < kMaxCalls && in.more(); ++call) {
        const uint32_t index = (in.u8() | in.u8() << 8) % p.stubs.size();
        const uint32_t count = in.u8() % 13;
        std::vector<uint32_t> slots;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t kind = in.u8();
            const uint32_t v = in.u32();
            switch (kind % 13) {
            case 0: slots.push_back(v); break;
            case 1: slots.push_back(kScratch + v % 0x1000); break;
            // One of the page's last 16 bytes: v % 16 == 0 gives 0x05000FFF, 15 gives 0x05000FF0.
            case 2: slots.push_back(kScratch + 0x1000 - 1 - v % 16); break;
            case 3: slots.push_back(v & 0xFFFF); break;  // unmapped
            case 4: slots.push_back(hostmem::kBase + v % (hostmem::kEnd - hostmem::kBase)); break;
            case 5: slots.push_back(image + v % imageSize); break;
            case 6: slots.push_back(hostmem::kStackTop - 0x2000 + v % 0x1000); break;
            case 7: slots.push_back(0x7FFD0000 + v % 0x10000); break;
            case 8: slots.push_back(v & 1 ? 0x80000000u : 0xFFFFFFFFu); break;
            case 9: slots.push_back(v % 256); break;
            // Multiples of 4 from 0x100 to 0x1FC.
            case 10: slots.push_back(0x100 + 4 * (v % 64)); break;
            case 11: slots.push_back(results[v % results.size()]); break;
            // Up to 63 bytes past an earlier result, which lands inside a block if that result was
            // a pointer to one.
            default: slots.push_back(results[v % results.size()] + v % 64); break;
            }
        }
        const std::vector<uint8_t> args(reinterpret_cast<const uint8_t*>(slots.data()),
                                        reinterpret_cast<const uint8_t*>(slots.data()) + 4 * slots.size());
        if (!args.empty() && !machine.write(kArgs, args.data(), static_cast<uint32_t>(args.size()))) broken("the arguments are written");
        const uint32_t a[] = {p.stubs[index], count, kArgs, 0};
        auto r = p.module->callFunction(p.callWith, a);
        if (r) {
            results.push_back(r->eax);
        } else if (r.error().kind != ErrorKind::Abi && r.error().kind != ErrorKind::Usage) {
            std::fprintf(stderr, "%s\n", r.error().message.c_str());
            broken("a failed call is an error of the audit or the boundary");
        }
        // Further calls would run on a dead emulator. The table is still checked below, and the
        // next input gets a new process.
        if (machine.emulatorGaveUp()) break;
    }
    auto table = machine.read(hostmem::kServiceTable, hostmem::kServiceTableSize);
    if (!table || *table != p.serviceTable) broken("the service table is as it was");
    return 0;
}

}  // namespace gaugefuzz
