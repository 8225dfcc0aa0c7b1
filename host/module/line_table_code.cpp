// lineTableOffCode: each function's code decoded from its low address (the host's own length
// table, the disassembler for the rest) and every row inside it looked up among the starts.
#include "gaugebench/line_table_code.h"

#include <algorithm>
#include <vector>

#include "gaugebench/bytes.h"
#include "gaugebench/instructions.h"

namespace gaugebench {

std::optional<std::string> lineTableOffCode(const ModuleSymbols& symbols, const PeFile& file)
{
    const std::vector<uint8_t>& image = file.image();
    const std::vector<LineRow>& rows = symbols.lineRows();
    const uint32_t base = file.imageBase();
    // Rows by address, for each function the ones inside it.
    std::vector<const LineRow*> byAddress;
    byAddress.reserve(rows.size());
    for (const LineRow& r : rows)
        if (!r.endSequence) byAddress.push_back(&r);
    std::stable_sort(byAddress.begin(), byAddress.end(), [](const LineRow* a, const LineRow* b) { return a->address < b->address; });
    std::vector<uint32_t> starts;
    // A build's functions do not overlap (one range twice, for two names, is decoded once),
    // so their code together is at most the image; a crafted file's could be the image many
    // times over, which is refused rather than decoded again and again.
    uint64_t decoded = 0;
    const FunctionSymbol* last = nullptr;
    for (const FunctionSymbol& f : symbols.functions()) {
        if (f.low < base || f.high <= f.low || f.high - base > image.size()) continue;
        if (last && last->low == f.low && last->high == f.high) continue;
        last = &f;
        if ((decoded += f.high - f.low) > image.size())
            return "its functions together hold more code than the module has";
        auto first = std::lower_bound(byAddress.begin(), byAddress.end(), f.low,
                                      [](const LineRow* r, uint32_t a) { return r->address < a; });
        if (first == byAddress.end() || (*first)->address >= f.high) continue;
        starts.clear();
        walkInstructions(image.data() + (f.low - base), f.high - f.low, f.low, false, [&](size_t offset) {
            starts.push_back(f.low + static_cast<uint32_t>(offset));
            return false;
        });
        for (auto it = first; it != byAddress.end() && (*it)->address < f.high; ++it) {
            const LineRow& r = **it;  // its line, a forger's perhaps, is not repeated
            auto at = std::upper_bound(starts.begin(), starts.end(), r.address);
            const uint32_t insn = *(at - 1);  // starts[0] is f.low <= r.address
            if (insn == r.address) continue;
            return "a row at " + hex(r.address) + " falls inside the instruction at " + hex(insn) +
                   " of " + f.name;
        }
    }
    return std::nullopt;
}

}  // namespace gaugebench
