/*
 * Serves allocation, release, resizing and size queries for module code from one arena, and checks
 * each block handed back before it goes. With a checked heap present, these calls are passed
 * straight to it and the maps here stay empty. Otherwise a request cuts a chunk from free_,
 * records it in blocks_ and chunkOf_ under the payload address, and writes the header. Giving back
 * or resizing goes through block() first, and release() relies on that check. The host's maps
 * decide; the header is only compared with them, never read for a size.
 */
#include "gaugebench/guest_heap.h"

#include <cstring>

#include "gaugebench/bytes.h"

namespace gaugebench {
namespace {

// The header's first and last words: a mark mixed with the block's address, so a header
// copied from another block does not pass.
constexpr uint32_t kMark = 0x48425547;  // "GUBH"
constexpr uint32_t kTail = 0x6B636F6C;  // "lock"

}  // namespace

const char* blockKindName(BlockKind kind)
{
    switch (kind) {
    case BlockKind::Malloc: return "malloc";
    case BlockKind::Heap: return "HeapAlloc";
    case BlockKind::New: return "operator new";
    case BlockKind::NewArray: return "operator new[]";
    case BlockKind::Aligned: return "_aligned_malloc";
    }
    return "?";
}

namespace {
const char* releaserOf(BlockKind kind)
{
    switch (kind) {
    case BlockKind::Malloc: return "free";
    case BlockKind::Heap: return "HeapFree";
    case BlockKind::New: return "operator delete";
    case BlockKind::NewArray: return "operator delete[]";
    case BlockKind::Aligned: return "_aligned_free";
    }
    return "?";
}
}  // namespace

namespace {
// The checked heap's family of a block: LocalAlloc's (the process heap's, kLocalOwner) a
// family of its own, so that HeapFree of one is told apart.
HeapCall checkedCall(BlockKind kind, uint32_t owner, const HeapSite& site, std::string_view function)
{
    HeapCall c{HeapKind::Malloc, owner, site, function};
    switch (kind) {
    case BlockKind::Malloc: c.kind = HeapKind::Malloc; break;
    case BlockKind::Heap: c.kind = owner == GuestHeap::kLocalOwner ? HeapKind::Local : HeapKind::Heap; break;
    case BlockKind::New: c.kind = HeapKind::New; break;
    case BlockKind::NewArray: c.kind = HeapKind::NewArray; break;
    case BlockKind::Aligned: c.kind = HeapKind::Aligned; break;
    }
    // Only HeapKind::Heap carries an owner on; a LocalAlloc block is already told apart by its
    // kind, so its kLocalOwner becomes 0 too.
    if (c.kind != HeapKind::Heap) c.owner = 0;
    return c;
}
}  // namespace

GuestHeap::GuestHeap(uint8_t* memory, uint32_t base, uint32_t size, bool checked, HeapSettings settings)
    : memory_(memory), base_(base), size_(size)
{
    // The plain heap starts as one free chunk, rounded down to a multiple of 16. Chunk sizes stay
    // multiples of 16 from then on, so payloads are aligned as long as the base is.
    if (checked) checked_ = std::make_unique<CheckedHeap>(memory, base, size, settings);
    else free_[base_] = size_ / kAlignment * kAlignment;
}

GuestHeap::~GuestHeap() = default;

void GuestHeap::writeHeader(uint32_t address, const Block& b)
{
    uint8_t* h = memory_ + (address - kHeader - base_);
    put32(h, kMark ^ address);
    put32(h + 4, b.size);
    // The kind takes the low byte and the owner the 24 bits above it, which is why owners are cut
    // to 24 bits before they are stored: a Heap block (1) of owner 2 gives 0x201.
    put32(h + 8, static_cast<uint32_t>(b.kind) | b.owner << 8);
    put32(h + 12, kTail ^ address);
}

bool GuestHeap::headerIntact(uint32_t address, const Block& b) const
{
    const uint8_t* h = memory_ + (address - kHeader - base_);
    return get32(h) == (kMark ^ address) && get32(h + 4) == b.size &&
           get32(h + 8) == (static_cast<uint32_t>(b.kind) | b.owner << 8) && get32(h + 12) == (kTail ^ address);
}

uint32_t GuestHeap::allocate(uint32_t size, BlockKind kind, uint32_t owner, bool zeroed, const HeapSite& site)
{
    if (checked_) return checked_->allocate(size, checkedCall(kind, owner, site, {}), zeroed);
    // Must come before chunkOf, whose sum would wrap for a size near 2^32 and yield a tiny chunk.
    if (size > size_) return 0;
    const uint32_t need = chunkOf(size);
    // The map is ordered by address, so the lowest chunk that is large enough wins. A request of
    // 20 bytes needs 48: 20 and the 16 of the header, rounded up.
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second < need) continue;
        const uint32_t chunk = it->first, bytes = it->second;
        free_.erase(it);
        uint32_t taken = need;
        // Splits only when at least 32 bytes remain. A free chunk of 64 asked for 48 would leave
        // 16, so the block takes all 64, and chunkOf_ records 64 so that release gives back the
        // full chunk.
        if (bytes - need >= kHeader + kAlignment) free_[chunk + need] = bytes - need;
        else taken = bytes;  // a remainder too small for a block stays with this one
        const uint32_t address = chunk + kHeader;
        const Block b{size, kind, owner & 0xFFFFFF};
        blocks_[address] = b;
        chunkOf_[address] = taken;
        writeHeader(address, b);
        if (zeroed) std::memset(memory_ + (address - base_), 0, size);
        inUse_ += size;
        return address;
    }
    return 0;
}

Result<GuestHeap::Block> GuestHeap::block(uint32_t address, BlockKind kind, uint32_t owner, const HeapSite& site,
                                          std::string_view function) const
{
    if (checked_) {
        GB_ASSIGN(const uint32_t size, checked_->sizeOf(address, checkedCall(kind, owner, site, function)));
        // The kind and owner here are the caller's own arguments; only the size comes from the
        // checked heap.
        return Block{size, kind, owner};
    }
    auto it = blocks_.find(address);
    if (it == blocks_.end()) {
        std::string what;
        // The address is no key here, so the entry before upper_bound is the nearest block
        // starting below it.
        auto after = blocks_.upper_bound(address);
        if (after != blocks_.begin() && address < std::prev(after)->first + std::prev(after)->second.size)
            what = "inside the block at " + hex(std::prev(after)->first) + ", not its start";
        else if (contains(address))
            what = "no live block (freed already, or never handed out)";
        else
            what = "not in the heap";
        return makeError(ErrorKind::Abi, std::string(releaserOf(kind)) + " of " + hex(address) + ": " + what,
                         Violation::ServiceArgument);
    }
    const Block& b = it->second;
    if (!headerIntact(address, b))
        return makeError(ErrorKind::Abi,
                         std::string(releaserOf(kind)) + " of " + hex(address) + ": the block's header (" +
                             hex(address - kHeader) + ", 16 bytes before it) was overwritten by module code",
                         Violation::ServiceArgument);
    if (b.kind != kind)
        return makeError(ErrorKind::Abi,
                         std::string(releaserOf(kind)) + " of " + hex(address) + ", a block of " + blockKindName(b.kind) +
                             " (" + releaserOf(b.kind) + " gives it back)",
                         Violation::ServiceArgument);
    // Masked as in allocate, or an owner wider than 24 bits would never match its own block.
    if (b.owner != (owner & 0xFFFFFF))
        return makeError(ErrorKind::Abi, std::string(releaserOf(kind)) + " of " + hex(address) + " on another heap than the one it came from",
                         Violation::ServiceArgument);
    return b;
}

// The address must be a live block's start: operator[] on an unknown one would add an empty entry
// instead of failing. Joining both neighbours here keeps two free chunks from ever lying side by
// side, so one look each way is enough.
void GuestHeap::release(uint32_t address)
{
    uint32_t chunk = address - kHeader, bytes = chunkOf_[address];
    chunkOf_.erase(address);
    inUse_ -= blocks_[address].size;
    blocks_.erase(address);
    auto next = free_.find(chunk + bytes);
    if (next != free_.end()) {
        bytes += next->second;
        free_.erase(next);
    }
    auto prev = free_.lower_bound(chunk);
    if (prev != free_.begin()) {
        --prev;
        if (prev->first + prev->second == chunk) {
            chunk = prev->first;
            bytes += prev->second;
            free_.erase(prev);
        }
    }
    free_[chunk] = bytes;
}

Result<void> GuestHeap::free(uint32_t address, BlockKind kind, uint32_t owner, const HeapSite& site, std::string_view function)
{
    if (checked_) return checked_->release(address, checkedCall(kind, owner, site, function));
    GB_TRY(block(address, kind, owner));
    release(address);
    return {};
}

Result<uint32_t> GuestHeap::reallocate(uint32_t address, uint32_t size, BlockKind kind, uint32_t owner, bool zeroed,
                                        const HeapSite& site)
{
    if (checked_) return checked_->reallocate(address, size, checkedCall(kind, owner, site, {}), zeroed);
    GB_ASSIGN(Block b, block(address, kind, owner));
    if (size > size_) return 0u;  // more than the arena holds (and chunkOf would wrap)
    // Clears only what the present chunk can hold. If the block moves, allocate clears the new one
    // and the copy covers just the old bytes, so the rest stays zero.
    if (zeroed && size > b.size) std::memset(memory_ + (address + b.size - base_), 0, std::min(size, chunkOf_[address] - kHeader) - b.size);
    // The chunk keeps its full length even when the block shrinks. A block of 100 bytes in a chunk
    // of 128 can grow to 112 in place; 113 needs 144 and moves.
    if (chunkOf(size) <= chunkOf_[address]) {
        inUse_ = inUse_ - b.size + size;
        b.size = size;
        blocks_[address] = b;
        // The header holds the size, so without this the next free would report it as overwritten.
        writeHeader(address, b);
        return address;
    }
    // The old block is still held here, so the arena needs room for both at once; on failure it
    // has not been touched. A move only happens when growing, so b.size bytes fit the new block.
    const uint32_t moved = allocate(size, kind, owner, zeroed);
    if (moved == 0) return 0u;
    std::memmove(memory_ + (moved - base_), memory_ + (address - base_), b.size);
    release(address);
    return moved;
}

std::optional<uint32_t> GuestHeap::sizeOf(uint32_t address) const
{
    if (checked_) return checked_->liveSize(address);
    auto it = blocks_.find(address);
    // A block whose header no longer matches counts as unknown here, without an error.
    if (it == blocks_.end() || !headerIntact(address, it->second)) return std::nullopt;
    return it->second.size;
}

void GuestHeap::releaseOwner(uint32_t owner, const HeapSite& site)
{
    if (checked_) return checked_->releaseOwner(owner, site);
    // Addresses are gathered first because release erases from blocks_, which would invalidate the
    // loop's iterator. Blocks of other kinds stay even if their owner number is the same.
    std::vector<uint32_t> gone;
    for (const auto& [address, b] : blocks_)
        if (b.owner == (owner & 0xFFFFFF) && b.kind == BlockKind::Heap) gone.push_back(address);
    for (uint32_t a : gone) release(a);
}

}  // namespace gaugebench
