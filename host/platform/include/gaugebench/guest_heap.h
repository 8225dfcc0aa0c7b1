// The heap of a module's process: one arena in module memory, blocks handed out first fit,
// each 16-byte aligned behind a 16-byte header. The host keeps every block's size, kind and
// owner itself; the header in module memory is a copy the host compares on every free and
// reallocation, so a module that overwrites one is caught there, not trusted. Deterministic:
// the same calls give the same addresses on every run.
//
// Checked (the default for a module's process): every call goes to a CheckedHeap
// (gaugebench/checked_heap.h) over the same arena instead, with redzones, a quarantine, a
// shadow byte per arena byte and the site of each allocation and free; a misuse is the
// checked heap's finding, not this heap's error. The plain heap stays for --no-heap-check.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gaugebench/checked_heap.h"
#include "gaugebench/result.h"

namespace gaugebench {

// Who allocated a block, so that a block goes back the way it came: malloc's to free,
// HeapAlloc's to HeapFree on the same heap, operator new's to delete.
enum class BlockKind : uint8_t { Malloc, Heap, New, NewArray, Aligned };
const char* blockKindName(BlockKind kind);  // "malloc", "HeapAlloc", "operator new", ...

class GuestHeap {
public:
    static constexpr uint32_t kAlignment = 16;
    static constexpr uint32_t kHeader = 16;
    // The arena [base, base + size) in module memory, its bytes at `memory` on the host.
    // The arena [base, base + size) in module memory, its bytes at `memory` on the host;
    // `checked`: through a CheckedHeap (settings its bounds).
    GuestHeap(uint8_t* memory, uint32_t base, uint32_t size, bool checked = false, HeapSettings settings = {});
    ~GuestHeap();

    // A block of `size` bytes (a block of 0 bytes is a block too), or 0 when the arena has no
    // room: the platform's failure. `owner` tells heaps apart (HeapCreate's handles; 0 for
    // the runtime's, kLocalOwner for LocalAlloc's). `zeroed` clears it (calloc,
    // HEAP_ZERO_MEMORY). `site`: where module code called from (none: the host's own block).
    uint32_t allocate(uint32_t size, BlockKind kind, uint32_t owner = 0, bool zeroed = false, const HeapSite& site = {});
    // Gives a block back. An address that is no live block (never handed out, freed before,
    // inside a block), a block of another kind or heap, or a block whose header module code
    // overwrote is an error naming what it is; the block stays as it was. `function` names
    // the call in a checked heap's finding ("HeapFree"; empty: the kind's own).
    Result<void> free(uint32_t address, BlockKind kind, uint32_t owner = 0, const HeapSite& site = {},
                      std::string_view function = {});
    // Grows or shrinks a block, moving it where it does not fit (the old bytes copied; a
    // checked block always moves); 0 when the arena has no room (the old block kept). The
    // same errors as free. `zeroed`: the bytes past the old size cleared.
    Result<uint32_t> reallocate(uint32_t address, uint32_t size, BlockKind kind, uint32_t owner = 0, bool zeroed = false,
                                const HeapSite& site = {});
    // The size a live block was asked with; nullopt for any other address.
    std::optional<uint32_t> sizeOf(uint32_t address) const;
    static constexpr uint32_t kLocalOwner = 0xFFFFFF;
    struct Block {
        uint32_t size = 0;
        BlockKind kind = BlockKind::Malloc;
        uint32_t owner = 0;
    };
    // The live block at `address` (its start), checked against its header; an error as for
    // free (`function` as there: "_msize", "HeapSize").
    Result<Block> block(uint32_t address, BlockKind kind, uint32_t owner, const HeapSite& site = {},
                        std::string_view function = {}) const;
    // Every block of `owner` goes (HeapDestroy).
    void releaseOwner(uint32_t owner, const HeapSite& site = {});

    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }
    uint32_t bytesInUse() const { return checked_ ? static_cast<uint32_t>(checked_->liveBytes()) : inUse_; }
    size_t blocksInUse() const { return checked_ ? checked_->liveBlocks() : blocks_.size(); }
    // The checked heap every call goes to; null for the plain heap.
    CheckedHeap* checked() { return checked_.get(); }
    const CheckedHeap* checked() const { return checked_.get(); }
    bool contains(uint32_t address) const { return address >= base_ && address - base_ < size_; }

private:
    void writeHeader(uint32_t address, const Block& b);
    bool headerIntact(uint32_t address, const Block& b) const;
    void release(uint32_t address);  // the chunk back to the free list, joined with its neighbours
    static uint32_t chunkOf(uint32_t size) { return (size + kHeader + kAlignment - 1) / kAlignment * kAlignment; }

    uint8_t* memory_;
    uint32_t base_, size_;
    std::map<uint32_t, Block> blocks_;       // payload address -> block
    std::map<uint32_t, uint32_t> free_;      // chunk address -> chunk bytes
    std::map<uint32_t, uint32_t> chunkOf_;   // payload address -> its chunk's bytes
    uint32_t inUse_ = 0;
    std::unique_ptr<CheckedHeap> checked_;
};

}  // namespace gaugebench
