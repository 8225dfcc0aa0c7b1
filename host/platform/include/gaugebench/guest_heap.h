// The heap of a module's process: one arena in module memory, blocks handed out first fit,
// each 16-byte aligned behind a 16-byte header. The host keeps every block's size, kind and
// owner itself; the header in module memory is a copy the host compares on every free and
// reallocation, so a module that overwrites one is caught there, not trusted. Deterministic:
// the same calls give the same addresses on every run.
//
// One class with a small interface (allocate, free, sizeOf, reallocate): a checked heap
// with red zones and shadow memory goes on top of it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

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
    GuestHeap(uint8_t* memory, uint32_t base, uint32_t size);

    // A block of `size` bytes (a block of 0 bytes is a block too), or 0 when the arena has no
    // room: the platform's failure. `owner` tells heaps apart (HeapCreate's handles; 0 for
    // the runtime's). `zeroed` clears it (calloc, HEAP_ZERO_MEMORY).
    uint32_t allocate(uint32_t size, BlockKind kind, uint32_t owner = 0, bool zeroed = false);
    // Gives a block back. An address that is no live block (never handed out, freed before,
    // inside a block), a block of another kind or heap, or a block whose header module code
    // overwrote is an error naming what it is; the block stays as it was.
    Result<void> free(uint32_t address, BlockKind kind, uint32_t owner = 0);
    // Grows or shrinks a block, moving it where it does not fit (the old bytes copied); 0 when
    // the arena has no room (the old block kept). The same errors as free.
    Result<uint32_t> reallocate(uint32_t address, uint32_t size, BlockKind kind, uint32_t owner = 0);
    // The size a live block was asked with; nullopt for any other address.
    std::optional<uint32_t> sizeOf(uint32_t address) const;
    struct Block {
        uint32_t size = 0;
        BlockKind kind = BlockKind::Malloc;
        uint32_t owner = 0;
    };
    // The live block at `address` (its start), checked against its header; an error as for free.
    Result<Block> block(uint32_t address, BlockKind kind, uint32_t owner) const;
    // Every block of `owner` goes (HeapDestroy).
    void releaseOwner(uint32_t owner);

    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }
    uint32_t bytesInUse() const { return inUse_; }
    size_t blocksInUse() const { return blocks_.size(); }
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
};

}  // namespace gaugebench
