// Coverage of module code: a block hook over the image, added only when coverage is asked for.
#include "gaugebench/machine.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>
#include <unordered_map>

namespace gaugebench {

// Counts each block the emulator runs in the image, keyed by its start and size: a jump into
// the middle of a block already translated makes a block of its own, and both are kept. Each
// block's successor is counted too, by the end of the block before it: a block ends at its
// last instruction, so where the run went on after a conditional jump tells taken from not.
class Machine::CoverageHook {
public:
    static void onBlock(uc_struct*, uint64_t address, uint32_t size, void* self)
    {
        auto& hook = *static_cast<CoverageHook*>(self);
        ++hook.runs[(address << 32) | size];
        if (hook.lastEnd) ++hook.next[(hook.lastEnd << 32) | address];
        hook.lastEnd = address + size;
    }
    std::unordered_map<uint64_t, uint64_t> runs;
    std::unordered_map<uint64_t, uint64_t> next;   // (end of a block << 32 | start of the next) -> times
    uint64_t lastEnd = 0;
};

void Machine::CoverageHookDelete::operator()(CoverageHook* hook) const { delete hook; }

void Machine::startCoverage()
{
    if (coverage_) return;
    coverage_.reset(new CoverageHook);
    uc_hook h;
    const uint64_t first = base_, last = static_cast<uint64_t>(base_) + size_ - 1;
    uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&CoverageHook::onBlock), coverage_.get(), first, last);
    // A block translated before the hook existed would run without calling it.
    uc_ctl_remove_cache(uc_, first, last + 1);
}

namespace {

// The conditional jump a block ends with: its address and target.
struct Jump {
    uint32_t address = 0, target = 0;
};

bool conditional(unsigned id)
{
    switch (id) {
    case X86_INS_JAE: case X86_INS_JA: case X86_INS_JBE: case X86_INS_JB: case X86_INS_JCXZ:
    case X86_INS_JECXZ: case X86_INS_JE: case X86_INS_JGE: case X86_INS_JG: case X86_INS_JLE:
    case X86_INS_JL: case X86_INS_JNE: case X86_INS_JNO: case X86_INS_JNP: case X86_INS_JNS:
    case X86_INS_JO: case X86_INS_JP: case X86_INS_JS: case X86_INS_LOOP: case X86_INS_LOOPE:
    case X86_INS_LOOPNE:
        return true;
    default:
        return false;
    }
}

// The block's last instruction when it is a conditional jump; nullopt for any other end.
std::optional<Jump> lastJump(csh cs, uc_engine* uc, uint32_t address, uint32_t size)
{
    if (!cs || size == 0 || size > 4096) return std::nullopt;
    std::vector<uint8_t> bytes(size);
    if (uc_mem_read(uc, address, bytes.data(), size) != UC_ERR_OK) return std::nullopt;
    cs_insn* insn = nullptr;
    const size_t n = cs_disasm(cs, bytes.data(), size, address, 0, &insn);
    std::optional<Jump> out;
    if (n > 0) {
        const cs_insn& last = insn[n - 1];
        if (last.address + last.size == static_cast<uint64_t>(address) + size && conditional(last.id)) {
            // The target is the instruction's one operand, an immediate address.
            const auto target = static_cast<uint32_t>(std::strtoul(last.op_str, nullptr, 0));
            if (target) out = Jump{static_cast<uint32_t>(last.address), target};
        }
    }
    if (insn) cs_free(insn, n);
    return out;
}

}  // namespace

std::vector<CodeRun> Machine::coverage() const
{
    std::vector<CodeRun> out;
    if (!coverage_) return out;
    out.reserve(coverage_->runs.size());
    const auto times = [&](uint64_t end, uint64_t start) {
        auto it = coverage_->next.find((end << 32) | start);
        return it == coverage_->next.end() ? uint64_t{0} : it->second;
    };
    for (const auto& [key, count] : coverage_->runs) {
        CodeRun r{static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key), count};
        if (auto jump = lastJump(disassembler_, uc_, r.address, r.size)) {
            const uint64_t end = uint64_t(r.address) + r.size;
            r.branch = jump->address;
            if (jump->target != end) {   // a jump to the next instruction goes on there either way
                r.taken = times(end, jump->target);
                r.notTaken = times(end, end);
            }
        }
        out.push_back(r);
    }
    std::sort(out.begin(), out.end(),
              [](const CodeRun& a, const CodeRun& b) { return a.address != b.address ? a.address < b.address : a.size < b.size; });
    return out;
}

}  // namespace gaugebench
