// The fuzzed path: a candidate module file through gaugebench's reader, loader and record
// walker. Shared by the libFuzzer target (clang, sanitizers) and the replay driver that the
// normal test run builds with g++.
#include "loader_input.h"

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "gaugebench/bench.h"

namespace gaugefuzz {
namespace {

using namespace gaugebench;

// Resource types the host reads: bitmaps and the version resource.
constexpr uint32_t kBitmapType = 2;
constexpr uint32_t kVersionType = 16;
// Bitmaps up to this size are decoded for every input. The modules' large dials (48 KiB
// and more) would spend most of each run in the pixel loop; their headers are still
// parsed, and the needles, lamps and any bitmap the fuzzer shrinks are decoded in full.
constexpr size_t kDecodeLimit = 8 * 1024;
// Exports, and resources per type, looked up one by one. A table may list thousands of
// entries and each lookup walks it again; the modules hold 2 exports and 17 bitmaps.
constexpr size_t kLookupLimit = 32;

// Everything the file-level reader offers, asked of one parsed file.
void readFile(const PeFile& file)
{
    size_t looked = 0;
    for (const auto& e : file.exports()) {
        if (++looked > kLookupLimit) break;  // each name lookup walks the whole table again
        (void)file.readU32(e.rva);
        (void)file.readCString(e.rva);
        (void)file.exportRva(e.name);
    }
    for (const auto& s : file.sections()) (void)file.sectionAt(s.virtualAddress);
    (void)file.exportRva("Linkage");
    (void)file.exportRva("ImportTable");
    for (uint32_t type : {kBitmapType, kVersionType}) {
        auto ids = file.resourceIds(type);
        if (ids.size() > kLookupLimit) ids.resize(kLookupLimit);
        for (uint32_t id : ids) {
            auto data = file.resource(type, id);
            if (type == kBitmapType && data && data->size() <= kDecodeLimit) (void)file.bitmap(id);
        }
    }
    (void)file.versionInfo();
    // What the module imports, delay-loads and keeps per thread, as inspect lists it.
    size_t named = 0;
    for (const auto* table : {&file.imports(), &file.delayImports()})
        for (const auto& dll : *table)
            for (const auto& f : dll.functions) {
                named += f.describe().size() + dll.dll.size();
                (void)file.readU32(f.slotRva);
            }
    if (const auto& tls = file.tls())
        for (uint32_t c : tls->callbacks) (void)file.sectionAt(c - file.imageBase());
    for (const auto& e : file.exports())
        if (e.forwarded) named += e.forwarder.size();
    (void)named;
}

// The host's read-only walks of a mapped module's records: no module code runs. Sizes and
// hit-tests use the host's bitmaps of the module mapped at start.
void walkRecords(Module& mod)
{
    (void)mod.linkage();
    (void)mod.importTable();
    auto gauges = mod.gauges();
    if (!gauges) return;
    for (const auto& g : *gauges) {
        (void)mod.hitTest(g.name, 50, 50);  // the gauge's mouse areas and pixel size
        if (g.mouseList != 0) (void)mod.mouseList(g.mouseList);
        for (const auto& e : g.elements)
            if (e.source) (void)mod.variable(e.source->address);
    }
}

// Modules mapped once from the built files; each input's image is laid over one of them so
// the walker reads the mutated records through a machine that already exists.
struct MappedHosts {
    std::vector<std::unique_ptr<Module>> modules;

    MappedHosts()
    {
        LoadOptions options;
        options.attach = false;
        for (const char* name : {"/lorvic.gau", "/QVX_ZK8.nozzle.1.gau"}) {
            auto m = Module::load(std::string(GAU_DIR) + name, options);
            if (m) modules.push_back(std::move(*m));
        }
    }

    // The host mapped at the input's preferred base, else the first one; the input's image
    // is cut or zero-filled to the host's size.
    Module* hostFor(const PeFile& file)
    {
        for (auto& m : modules)
            if (m->imageBase() == file.imageBase()) return m.get();
        return modules.empty() ? nullptr : modules.front().get();
    }
};

MappedHosts& mappedHosts()
{
    static MappedHosts hosts;
    return hosts;
}

void walkOverMappedImage(const PeFile& file)
{
    Module* host = mappedHosts().hostFor(file);
    if (!host) return;
    // The host's memory becomes the input's image followed by zeros: write the image, and
    // clear what an earlier, longer input left behind.
    static std::map<Module*, size_t> dirty;  // bytes that may be non-zero; all of them at first
    static const std::vector<uint8_t> zeros(1 << 16, 0);
    size_t& written = dirty.try_emplace(host, host->imageSize()).first->second;
    size_t length = std::min<size_t>(file.image().size(), host->imageSize());
    if (!host->writeBytes(host->imageBase(), std::span(file.image().data(), length))) return;
    for (size_t at = length; at < written; at += zeros.size()) {
        size_t n = std::min(zeros.size(), written - at);
        if (!host->writeBytes(host->imageBase() + static_cast<uint32_t>(at), std::span(zeros.data(), n))) return;
    }
    written = length;
    walkRecords(*host);
}

}  // namespace

int runLoaderInput(const uint8_t* data, size_t size)
{
    auto file = PeFile::parse(std::vector<uint8_t>(data, data + size));
    if (!file) return 0;
    readFile(*file);
    walkOverMappedImage(*file);
    return 0;
}

}  // namespace gaugefuzz
