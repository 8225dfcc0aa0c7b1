// The checked heap's findings in a developer's words: the access, where its address lies
// against the nearest block, and that block's allocation and free sites.
#include "gaugebench/checked_heap.h"

#include "gaugebench/machine.h"

namespace gaugebench {

// Builds the text of the heap's findings from small pieces. For a bad access, badAccess words the
// access, picks the rule from the shadow state and the nearest block, and joins describe's account
// of the place to originText's account of the block's history; finding then adds the rule's hint.
// Code addresses in sites go through code, so a namer that is set changes them all at once.
bool isHeapRule(Violation v)
{
    switch (v) {
// Expands the rule list into one case label per rule, so a rule added to the list is recognised
// here without an edit.
#define GAUGEBENCH_HEAP_RULE(name, ...) case Violation::name:
        GAUGEBENCH_HEAP_RULES(GAUGEBENCH_HEAP_RULE)
#undef GAUGEBENCH_HEAP_RULE
        return true;
    default: return false;
    }
}

std::string heapBytes(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

namespace {

// "a 64-byte block", "an 8-byte block", "an 18-byte block".
std::string sized(uint32_t n)
{
    const std::string digits = std::to_string(n);
    // Goes by the spoken number: 8, 80 and 800 take "an", while 11 and 18 do so only as the
    // leading group of two digits. So 18 and 11000 take "an", but 110 and 1800 take "a".
    const bool vowel = digits[0] == '8' || (digits.size() % 3 == 2 && (digits.rfind("11", 0) == 0 || digits.rfind("18", 0) == 0));
    return (vowel ? "an " : "a ") + digits;
}

}  // namespace

std::string CheckedHeap::code(uint32_t address) const { return namer_ ? namer_(address) : hex(address); }

std::string CheckedHeap::siteText(const HeapSite& s) const
{
    std::string out = code(s.caller);
    for (size_t i = 0; i < s.chain.size(); ++i) out += (i == 0 ? " (called from " : ", ") + code(s.chain[i]);
    if (!s.chain.empty()) out += ")";
    return out;
}

std::string CheckedHeap::blockText(const Block& b) const
{
    return sized(b.size) + "-byte block at " + hex(b.address);
}

std::string CheckedHeap::originText(const Block& b) const
{
    std::string out = ", allocated by " + std::string(heapKindName(b.kind)) + " at " + siteText(sites_[b.allocated]);
    if (b.freed) {
        // A nonzero movedTo marks a block retired by a reallocation, which is named by its own
        // function rather than the family's release.
        const char* by = b.movedTo ? (b.kind == HeapKind::Heap ? "HeapReAlloc" : "realloc") : heapReleaseName(b.kind);
        out += ", " + std::string(b.movedTo ? "moved" : "freed") + " by " + by + " at " + siteText(sites_[b.freedAt]);
    }
    return out;
}

std::string CheckedHeap::describe(uint32_t address) const
{
    if (!contains(address)) {
        if (placeNamer_) return placeNamer_(address);
        // Both ranges end at kEnd, so the stack is tested first: an address in both is named as
        // the stack.
        if (address >= hostmem::kStackLow && address < hostmem::kEnd) return "on the stack";
        if (address >= hostmem::kBase && address < hostmem::kEnd) return "in host memory";
        return "outside the heap";
    }
    const Shadow state = shadowAt(address);
    if (state == kFresh || state == kWritten || state == kFreed) {
        // The result is used untested: a byte in one of these three states must belong to a chunk
        // still in chunks_.
        const Block* b = chunkHolding(address);
        std::string out = heapBytes(address - b->address) + " inside " + blockText(*b);
        if (b->movedTo) return out + ", which " + (b->kind == HeapKind::Heap ? "HeapReAlloc" : "realloc") + " moved to " + hex(b->movedTo);
        return b->freed ? out + ", freed" : out;
    }
    bool before = false;
    const Block* b = nearest(address, before);
    if (!b) return "in the heap, in no block";
    // For a 64-byte block at 0x2000010, address 0x2000058 gives 0x48 - 0x40 = 8 past the end, and
    // the first byte beyond the payload gives 0.
    const uint32_t distance = before ? b->address - address : address - b->address - b->size;
    return heapBytes(distance) + (before ? " before the start of " : " past the end of ") + blockText(*b) +
           (b->freed ? " (freed)" : "");
}

Error CheckedHeap::finding(Violation v, std::string message, const std::string& specifics) const
{
    Error e = makeError(ErrorKind::Abi, std::move(message), v);
    e.hint = violationHint(v, specifics);
    return e;
}

Error CheckedHeap::badAccess(uint32_t address, uint32_t size, bool write, uint32_t bad, std::string_view by) const
{
    std::string head = (by.empty() ? std::string("module code") : std::string(by)) + (write ? " wrote " : " read ") +
                       heapBytes(size) + " at " + hex(address) + ", ";
    if (bad != address) head += "its byte at " + hex(bad) + " ";
    // Overflow stands unless the byte is freed or lies before its nearest block, so it also covers
    // a byte with no block near it.
    Violation v = Violation::HeapOverflow;
    const Block* b = nullptr;
    if (shadowAt(bad) == kFreed) {
        b = chunkHolding(bad);
        v = b->movedTo ? Violation::HeapReallocMoved : Violation::HeapUseAfterFree;
    } else {
        bool before = false;
        b = nearest(bad, before);
        if (before) v = Violation::HeapUnderflow;
    }
    Error e = finding(v, head + describe(bad) + (b ? originText(*b) : ""));
    // Records the offending byte, which may lie beyond the start of the access.
    if (write) e.written = bad;
    return e;
}

}  // namespace gaugebench
