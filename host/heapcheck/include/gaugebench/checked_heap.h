// A checked heap for module code: the blocks of malloc, HeapAlloc, operator new and their
// kin handed out from one arena in module memory, each between redzones, with a shadow byte
// in the host for every arena byte saying whether module code may touch it, freed blocks held
// in a quarantine before their memory is used again, and the site of every allocation and
// free kept for the reports. Every breach is an Error of its own rule
// (gaugebench/audit_rules.h, GAUGEBENCH_HEAP_RULES), in one line that names the access's
// size and address, where that address lies ("8 bytes past the end of a 64-byte block at
// 0x2000010") and the block's allocation and free sites.
//
// Layout of a block: a left redzone of `redzone` bytes, the payload (16-byte aligned, or the
// alignment asked), then a right redzone of at least `redzone` bytes up to the next multiple
// of 16. No bookkeeping lives in module memory, so nothing module code overwrites misleads
// the heap. A block takes the shortest free run it fits (the lowest of those), so memory
// the quarantine gives back is used again oldest first.
//
// The shadow holds one byte per arena byte: a block of any size has exact bounds (the 62nd
// byte of a 61-byte block is refused) and each byte says whether it was ever written, which
// the warning on reads of never-written bytes needs. It takes as many host bytes as the arena
// has, reserved zeroed and resident only where the arena was used.
//
// Module code's accesses reach the heap through one emulator hook bounded to the arena
// (watch: Machine::watchRange); host functions that read or write module memory for module
// code (memcpy, strcpy, sprintf...) call checkRange on the range first.
//
// Deterministic: the same calls give the same addresses and the same reports on every run
// (everything is kept by guest address; no host address or hash order reaches a report).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gaugebench/result.h"

namespace gaugebench {

class Machine;

// Who allocated a block, so that it goes back the way it came.
enum class HeapKind : uint8_t {
    Malloc,    // malloc, calloc, realloc: free
    Heap,      // HeapAlloc on a heap handle (the owner): HeapFree on the same heap
    New,       // operator new: operator delete
    NewArray,  // operator new[]: operator delete[]
    Aligned,   // _aligned_malloc: _aligned_free
    Local,     // LocalAlloc, GlobalAlloc: LocalFree, GlobalFree
};
const char* heapKindName(HeapKind kind);     // "malloc", "HeapAlloc", "operator new", ...
const char* heapReleaseName(HeapKind kind);  // "free", "HeapFree", "operator delete", ...

// Where the heap was called from: the return address of the call into the allocator (in
// module code) and the return addresses further out, innermost first, as the caller found
// them. The module layer turns them into functions and source lines.
struct HeapSite {
    uint32_t caller = 0;
    std::vector<uint32_t> chain;
    auto operator<=>(const HeapSite&) const = default;
};

// One call into the heap: the family, the heap handle (HeapAlloc's; 0 for the runtime's),
// where it came from, and the function's name for the report ("HeapFree"; empty: the
// family's own).
struct HeapCall {
    HeapKind kind = HeapKind::Malloc;
    uint32_t owner = 0;
    HeapSite site;
    std::string_view function;
};

struct HeapSettings {
    uint32_t redzone = 16;  // bytes before every block and at least after it (16 or more, a multiple of 16)
    // Freed blocks wait here, oldest first, until their chunks (payload and redzones) pass
    // this many bytes; never more than a quarter of the arena.
    uint32_t quarantineBytes = 4u << 20;
    size_t chainLength = 8;     // return addresses of a site's chain kept
    size_t warningLimit = 100;  // warnings kept (reads of never-written bytes)
};

// Leaks, sorted as a memory checker sorts them.
enum class LeakKind : uint8_t {
    DefinitelyLost,  // no pointer to the block anywhere: not in module memory, the stack or any live block
    IndirectlyLost,  // pointed to only from blocks that are lost themselves
    StillReachable,  // a pointer to it is still held (the module could have freed it)
};
const char* leakKindName(LeakKind kind);  // "definitely lost", ...

// Memory a leak scan reads for pointers into the heap: module memory other than the heap
// (writable data, the stack, the process's blocks), its bytes as the host sees them.
struct HeapRoots {
    uint32_t base = 0;
    std::span<const uint8_t> bytes;
};

struct LeakSite {
    LeakKind kind = LeakKind::DefinitelyLost;
    HeapKind allocatedBy = HeapKind::Malloc;
    HeapSite site;
    size_t blocks = 0;
    uint64_t bytes = 0;
};
struct LeakReport {
    // By kind, then bytes (most first), then site.
    std::vector<LeakSite> sites;
    size_t blocks = 0;
    uint64_t bytes = 0;
    bool empty() const { return sites.empty(); }
};

// A live or freed block, for a listing (`monitor heap`).
struct HeapBlock {
    uint32_t address = 0, size = 0;
    HeapKind kind = HeapKind::Malloc;
    uint32_t owner = 0;
    HeapSite allocated;
    bool freed = false;
    HeapSite freedAt;
};

// Whether `v` is one of the checked heap's rules (GAUGEBENCH_HEAP_RULES).
bool isHeapRule(Violation v);

// "1 byte", "64 bytes": the heap's reports' words for a count of bytes.
std::string heapBytes(uint64_t n);

class CheckedHeap {
public:
    // The arena [base, base + size) of module memory (base 16-byte aligned: a page, as
    // Machine::mapRegion maps), its bytes at `memory` on the host.
    CheckedHeap(uint8_t* memory, uint32_t base, uint32_t size, HeapSettings settings = {});
    ~CheckedHeap();
    CheckedHeap(const CheckedHeap&) = delete;
    CheckedHeap& operator=(const CheckedHeap&) = delete;

    // --- the allocator -----------------------------------------------------------------
    // A block of `size` bytes (0 bytes is a block too, every byte of it out of bounds), or 0
    // when the arena has no room: the platform's failure. `zeroed` clears it (calloc,
    // HEAP_ZERO_MEMORY); otherwise its bytes are a fixed pattern, never written as far as the
    // shadow says. `alignment`: a power of two, 16 and up.
    uint32_t allocate(uint32_t size, const HeapCall& call, bool zeroed = false, uint32_t alignment = 16);
    // Gives a block back: it goes to the quarantine. 0 is nothing to free. Any other address
    // that is not the start of a live block of the call's heap and family is the finding it
    // is (double free, free of no block, mismatched allocator, of a pointer realloc moved);
    // the heap stays as it was.
    Result<void> release(uint32_t address, const HeapCall& call);
    // A new block of `size` bytes with the old one's bytes (as many as fit), the old one
    // freed: a block always moves, so that a use of its old address is caught. Address 0
    // allocates; size 0 gives a block of 0 bytes (the C runtime's realloc frees instead: its
    // caller calls release). 0 when the arena has no room (the old block kept). The errors of
    // release.
    Result<uint32_t> reallocate(uint32_t address, uint32_t size, const HeapCall& call, bool zeroed = false);
    // The size a live block was asked with (_msize, HeapSize); the errors of release.
    Result<uint32_t> sizeOf(uint32_t address, const HeapCall& call) const;
    // Every live block of heap `owner` goes to the quarantine (HeapDestroy).
    void releaseOwner(uint32_t owner, const HeapSite& site);

    // --- accesses ----------------------------------------------------------------------
    // Module code read or wrote `size` bytes at `address` (in the arena): success, or the
    // finding that fails the call. A read of a whole never-written 4- or 8-byte word is kept
    // as a warning (once a block) and let through, unless its bytes no longer hold the fresh
    // pattern (the host wrote them directly): those count as written.
    Result<void> access(uint32_t address, uint32_t size, bool write, uint32_t instruction);
    // A host function (`by`, "memcpy") reads or writes [address, address + size) for module
    // code: the part in the arena must lie within live blocks (a write marks it written).
    // Reads of never-written bytes are not warned of here: copies of whole structs make them.
    Result<void> checkRange(uint32_t address, uint32_t size, bool write, const HeapSite& site, std::string_view by = {});
    // Module code's accesses to the arena come to `access` through one hook on `machine`.
    Result<void> watch(Machine& machine);
    // Warnings so far, in the order they were found (at most warningLimit).
    const std::vector<Error>& warnings() const { return warnings_; }
    std::vector<Error> takeWarnings();

    // --- leaks -------------------------------------------------------------------------
    // The serial the next block gets: leaks(mark()) at a later point reports the blocks
    // allocated between the two and still live (a gauge's install and its kill).
    uint64_t mark() const { return serial_; }
    // The live blocks allocated from `since` on, each sorted by what points at it: the roots
    // and the live blocks reached from them are scanned for 4-byte aligned words pointing into
    // a block (at its start or inside it).
    LeakReport leaks(uint64_t since, std::span<const HeapRoots> roots) const;
    // One error a leak site, in the report's order: `violation` is HeapLeak or
    // HeapLeakAtUnload, `when` ends its line ("since the gauge was installed").
    std::vector<Error> leakErrors(const LeakReport& report, Violation violation, std::string_view when) const;

    // --- what the heap holds -------------------------------------------------------------
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }
    bool contains(uint32_t address) const { return address >= base_ && address - base_ < size_; }
    size_t liveBlocks() const { return liveBlocks_; }
    uint64_t liveBytes() const { return liveBytes_; }
    uint64_t quarantinedBytes() const { return quarantined_; }
    std::vector<HeapBlock> blocks(bool withFreed = false) const;  // by address
    // The size of the live block starting at `address` whatever its family; nullopt for any
    // other address.
    std::optional<uint32_t> liveSize(uint32_t address) const;
    // Where `address` lies, as a report says it ("8 bytes past the end of a 64-byte block at
    // 0x2000010", "16 bytes inside a 64-byte block at 0x2000010, freed", "on the stack").
    std::string describe(uint32_t address) const;
    // How a report writes a code address: hex by default; the module layer's namer gives the
    // function and source line.
    void setCodeNamer(std::function<std::string(uint32_t)> namer) { namer_ = std::move(namer); }
    // How a report names an address outside the arena ("in .data", "on the stack"); without
    // one the stack is named and anything else is "outside the heap".
    void setPlaceNamer(std::function<std::string(uint32_t)> namer) { placeNamer_ = std::move(namer); }

    // The shadow's states of one arena byte.
    enum Shadow : uint8_t { kUnused = 0, kLeftRedzone, kRightRedzone, kFresh, kWritten, kFreed };
    Shadow shadowAt(uint32_t address) const { return contains(address) ? Shadow(shadow_[address - base_]) : kUnused; }

private:
    struct Block {
        uint32_t chunk = 0, chunkEnd = 0;  // [chunk, chunkEnd): the redzones and the payload
        uint32_t address = 0, size = 0;    // the payload
        HeapKind kind = HeapKind::Malloc;
        uint32_t owner = 0;
        uint64_t serial = 0;
        uint32_t allocated = 0, freedAt = 0;  // indexes of sites_
        bool freed = false;
        uint32_t movedTo = 0;  // realloc moved it there
        bool warned = false;   // a read of never-written bytes was warned of
    };
    Block* blockAt(uint32_t address);  // the live or freed block starting at `address`
    const Block* blockAt(uint32_t address) const;
    const Block* chunkHolding(uint32_t address) const;
    // The block a stray address is nearest to, and whether it lies before its start.
    const Block* nearest(uint32_t address, bool& before) const;
    uint32_t site(const HeapSite& s);
    std::string siteText(const HeapSite& s) const;
    std::string code(uint32_t address) const;
    std::string blockText(const Block& b) const;  // "a 64-byte block at 0x2000010"
    std::string originText(const Block& b) const;  // "; allocated by malloc at ... ; freed by free at ..."
    Error finding(Violation v, std::string message, const std::string& specifics = {}) const;
    Error badAccess(uint32_t address, uint32_t size, bool write, uint32_t bad, std::string_view by) const;
    Result<const Block*> liveBlock(uint32_t address, const HeapCall& call, std::string_view function) const;
    void setShadow(uint32_t from, uint32_t to, Shadow state);
    void retire(Block& b, const HeapSite& site, uint32_t movedTo);  // to the quarantine
    void evict();                                                    // the quarantine's bound kept
    void drainQuarantine();
    void giveBack(uint32_t chunk, uint32_t end);  // to the free list, joined with its neighbours

    uint8_t* memory_;
    uint32_t base_, size_;
    HeapSettings settings_;
    struct ShadowFree {
        size_t bytes;
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t[], ShadowFree> shadow_;
    std::map<uint32_t, Block> chunks_;   // chunk start -> block, live and quarantined
    std::map<uint32_t, uint32_t> free_;  // free run start -> its end
    // The same runs by length, then start: an allocation takes the shortest run it fits,
    // lowest first, in a logarithmic number of steps however many runs a module's frees left.
    std::set<std::pair<uint32_t, uint32_t>> freeBySize_;
    uint64_t freeBytes_ = 0;
    void addRun(uint32_t start, uint32_t end);
    void removeRun(std::map<uint32_t, uint32_t>::iterator run);
    std::deque<uint32_t> quarantine_;    // chunk starts, oldest first
    uint64_t quarantined_ = 0;           // chunk bytes in the quarantine
    uint64_t serial_ = 0;
    size_t liveBlocks_ = 0;
    uint64_t liveBytes_ = 0;
    std::vector<HeapSite> sites_;
    std::map<HeapSite, uint32_t> siteIndex_;
    std::vector<Error> warnings_;
    std::function<std::string(uint32_t)> namer_, placeNamer_;
};

}  // namespace gaugebench
