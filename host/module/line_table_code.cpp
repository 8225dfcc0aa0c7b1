// lineTableOffCode: each function's code decoded from its low address (the host's own length
// table, the disassembler for the rest) and every row inside it looked up among the starts.
#include "gaugebench/line_table_code.h"

#include <algorithm>
#include <vector>

#include "gaugebench/bytes.h"
#include "gaugebench/instructions.h"

namespace gaugebench {
namespace {

// Whether the instruction of `size` bytes at `code` is a call (E8, FF /2, FF /3) or, for a
// tail call, a jump (E9, EB, FF /4, FF /5, a conditional one), after any prefixes.
bool endsACall(const uint8_t* code, uint32_t size, bool tailCall)
{
    uint32_t i = 0;
    auto prefix = [](uint8_t b) {
        return b == 0x66 || b == 0x67 || b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x3E || b == 0x26 || b == 0x36 ||
               b == 0x64 || b == 0x65;
    };
    while (i < size && prefix(code[i])) ++i;
    if (i >= size) return false;
    const uint8_t op = code[i];
    const uint8_t reg = i + 1 < size ? (code[i + 1] >> 3) & 7 : 8;
    if (op == 0xE8 || (op == 0xFF && (reg == 2 || reg == 3))) return true;
    if (!tailCall) return false;
    return op == 0xE9 || op == 0xEB || (op == 0xFF && (reg == 4 || reg == 5)) || (op >= 0x70 && op <= 0x7F) ||
           (op == 0x0F && i + 1 < size && code[i + 1] >= 0x80 && code[i + 1] <= 0x8F);
}

}  // namespace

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
    const auto& sites = symbols.callSites();
    std::vector<bool> held(sites.size());  // the call sites inside some function's code
    const FunctionSymbol* last = nullptr;
    for (const FunctionSymbol& f : symbols.functions()) {
        if (f.low < base || f.high <= f.low || f.high - base > image.size()) continue;
        if (last && last->low == f.low && last->high == f.high) continue;
        last = &f;
        if ((decoded += f.high - f.low) > image.size())
            return "its functions together hold more code than the module has";
        auto first = std::lower_bound(byAddress.begin(), byAddress.end(), f.low,
                                      [](const LineRow* r, uint32_t a) { return r->address < a; });
        starts.clear();
        walkInstructions(image.data() + (f.low - base), f.high - f.low, f.low, false, [&](size_t offset) {
            starts.push_back(f.low + static_cast<uint32_t>(offset));
            return false;
        });
        // A call site's return address ends a call (or a tail call's jump) of the function.
        for (auto site = std::upper_bound(sites.begin(), sites.end(), f.low,
                                          [](uint32_t a, const ModuleSymbols::CallSite& c) { return a < c.returnAddress; });
             site != sites.end() && site->returnAddress <= f.high; ++site) {
            held[static_cast<size_t>(site - sites.begin())] = true;
            auto after = std::lower_bound(starts.begin(), starts.end(), site->returnAddress);
            const bool boundary = after == starts.end() ? site->returnAddress == f.high : *after == site->returnAddress;
            if (!boundary || after == starts.begin() ||
                !endsACall(image.data() + (*(after - 1) - base), site->returnAddress - *(after - 1), site->tailCall))
                return "a call site's return address " + hex(site->returnAddress) + " does not follow a call of " + f.name;
        }
        for (auto it = first; it != byAddress.end() && (*it)->address < f.high; ++it) {
            const LineRow& r = **it;  // its line, a forger's perhaps, is not repeated
            auto at = std::upper_bound(starts.begin(), starts.end(), r.address);
            const uint32_t insn = *(at - 1);  // starts[0] is f.low <= r.address
            if (insn == r.address) continue;
            return "a row at " + hex(r.address) + " falls inside the instruction at " + hex(insn) +
                   " of " + f.name;
        }
    }
    for (size_t i = 0; i < sites.size(); ++i)
        if (!held[i]) return "a call site's return address " + hex(sites[i].returnAddress) + " lies in no function";
    return std::nullopt;
}

}  // namespace gaugebench
