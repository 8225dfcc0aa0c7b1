// The fuzzed path: a candidate debug file through ModuleSymbols. Shared by the libFuzzer target
// and the replay driver.
#include "symbols_input.h"

#include <vector>

#include "gaugebench/line_table_code.h"
#include "gaugebench/pe.h"
#include "gaugebench/symbols.h"

namespace gaugefuzz {

int runSymbolsInput(const uint8_t* data, size_t size)
{
    using namespace gaugebench;
    // The fuzzer's build takes debug files unsealed, so that every mutation reaches the
    // DWARF checks and LLVM's readers; the replay (a normal build) seals each input first,
    // so that an input the fuzzer found reaches them there too.
    std::vector<uint8_t> bytes(data, data + size);
    (void)sealDebugFile(bytes, data, size);
    auto symbols = ModuleSymbols::parse(bytes, std::span<const uint8_t>(data, size), "fuzz.debug");
    // The records' names are read only from a file the readers took whole (a module's debug
    // file that loaded): here, one refused for its identifier alone.
    const bool readWhole = symbols || symbols.error().message.find("names no module") != std::string::npos ||
                           symbols.error().message.find("belongs to another module") != std::string::npos;
    if (readWhole) (void)dataSymbolsOf(bytes, data, size);
    if (!symbols) return 0;
    const ModuleSymbols& s = **symbols;
    for (const auto& f : s.functions()) {
        (void)s.locate(f.low);
        (void)s.locate(f.high - 1);
    }
    // The rows' own addresses, where a line answer is judged against its function.
    size_t looked = 0;
    for (const auto& r : s.lineRows())
        if (++looked <= 256) (void)s.locate(r.address);
    // The rows and call sites held to code: a debug file is laid out as its module, its code
    // sections without their bytes, so the walk runs over the zeros the image holds there.
    if (auto pe = PeFile::parse(bytes)) (void)lineTableOffCode(s, *pe);
    for (const char* type : {"NeedleElement700", "IconElement", "MouseRect"})
        for (uint32_t offset : {0u, 4u, 88u, 224u}) (void)s.fieldAt(type, offset);
    return 0;
}

}  // namespace gaugefuzz
