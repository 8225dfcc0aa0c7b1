// Coverage of module code: a block hook over the image, added only when coverage is asked for.
#include "gaugebench/machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <unordered_map>

namespace gaugebench {

// Counts each block the emulator runs in the image, keyed by its start and size: a jump into
// the middle of a block already translated makes a block of its own, and both are kept.
class Machine::CoverageHook {
public:
    static void onBlock(uc_struct*, uint64_t address, uint32_t size, void* self)
    {
        ++static_cast<CoverageHook*>(self)->runs[(address << 32) | size];
    }
    std::unordered_map<uint64_t, uint64_t> runs;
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

std::vector<CodeRun> Machine::coverage() const
{
    std::vector<CodeRun> out;
    if (!coverage_) return out;
    out.reserve(coverage_->runs.size());
    for (const auto& [key, count] : coverage_->runs)
        out.push_back({static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key), count});
    std::sort(out.begin(), out.end(),
              [](const CodeRun& a, const CodeRun& b) { return a.address != b.address ? a.address < b.address : a.size < b.size; });
    return out;
}

}  // namespace gaugebench
