// The checked heap's allocator and its checks of every access (checked_heap.h); its reports'
// words are in heap_report.cpp, its leak scan in heap_leaks.cpp.
#include "gaugebench/checked_heap.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "gaugebench/machine.h"

namespace gaugebench {

namespace {

// The bytes of a block nobody wrote: no pointer into any arena the platform maps, so a leak
// scan finds none in them, and the same on every run.
constexpr uint8_t kFreshPattern = 0xBE;

uint64_t alignUp(uint64_t v, uint64_t alignment) { return (v + alignment - 1) / alignment * alignment; }

}  // namespace

const char* heapKindName(HeapKind kind)
{
    switch (kind) {
    case HeapKind::Malloc: return "malloc";
    case HeapKind::Heap: return "HeapAlloc";
    case HeapKind::New: return "operator new";
    case HeapKind::NewArray: return "operator new[]";
    case HeapKind::Aligned: return "_aligned_malloc";
    case HeapKind::Local: return "LocalAlloc";
    }
    return "?";
}

const char* heapReleaseName(HeapKind kind)
{
    switch (kind) {
    case HeapKind::Malloc: return "free";
    case HeapKind::Heap: return "HeapFree";
    case HeapKind::New: return "operator delete";
    case HeapKind::NewArray: return "operator delete[]";
    case HeapKind::Aligned: return "_aligned_free";
    case HeapKind::Local: return "LocalFree";
    }
    return "?";
}

void CheckedHeap::ShadowFree::operator()(uint8_t* p) const
{
    if (p) munmap(p, bytes);
}

CheckedHeap::CheckedHeap(uint8_t* memory, uint32_t base, uint32_t size, HeapSettings settings)
    : memory_(memory), base_(base), size_(size), settings_(settings), shadow_(nullptr, ShadowFree{size})
{
    settings_.redzone = std::max<uint32_t>(16, (settings_.redzone + 15) / 16 * 16);
    settings_.quarantineBytes = std::min(settings_.quarantineBytes, size_ / 4);
    // Reserved, not touched: the system gives zeroed pages (kUnused) as they are first used.
    if (size_ > 0) {
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) shadow_.reset(static_cast<uint8_t*>(p));
    }
    // No arena (no memory, or a base off the 16-byte grid): every allocation fails, no access is the heap's.
    if (!shadow_ || !memory_ || base_ % 16 != 0) size_ = 0;
    if (size_ > 0) addRun(base_, base_ + size_);
}

CheckedHeap::~CheckedHeap() = default;

uint32_t CheckedHeap::site(const HeapSite& s)
{
    HeapSite kept{s.caller, std::vector<uint32_t>(s.chain.begin(), s.chain.begin() + std::min(s.chain.size(), settings_.chainLength))};
    auto [it, added] = siteIndex_.try_emplace(kept, static_cast<uint32_t>(sites_.size()));
    if (added) sites_.push_back(std::move(kept));
    return it->second;
}

void CheckedHeap::setShadow(uint32_t from, uint32_t to, Shadow state)
{
    if (to > from) std::memset(shadow_.get() + (from - base_), state, to - from);
}

// --- the allocator ---------------------------------------------------------------------------

uint32_t CheckedHeap::allocate(uint32_t size, const HeapCall& call, bool zeroed, uint32_t alignment)
{
    if (alignment < 16 || (alignment & (alignment - 1)) != 0 || alignment > size_) return 0;
    const uint64_t redzone = settings_.redzone;
    const uint64_t body = alignUp(size, 16);
    // The shortest run that holds the block, lowest first; with no room, the quarantine
    // gives its blocks back once and the search runs again (a plain heap would have had the
    // room). A request larger than all the room there is leaves the quarantine as it is.
    const uint64_t need = body + 2 * redzone + (alignment - 16);
    for (int attempt = 0; attempt < 2 && need <= size_; ++attempt) {
        auto fit = freeBySize_.lower_bound({static_cast<uint32_t>(need), 0});
        if (fit != freeBySize_.end()) {
            auto run = free_.find(fit->second);
            const uint32_t start = run->first, end = run->second;
            const uint32_t payload = static_cast<uint32_t>(alignUp(uint64_t{start} + redzone, alignment));
            const uint32_t chunkEnd = static_cast<uint32_t>(payload + body + redzone);
            removeRun(run);
            if (chunkEnd < end) addRun(chunkEnd, end);
            Block b;
            b.chunk = start;
            b.chunkEnd = chunkEnd;
            b.address = payload;
            b.size = size;
            b.kind = call.kind;
            b.owner = call.owner;
            b.serial = serial_++;
            b.allocated = site(call.site);
            setShadow(b.chunk, b.address, kLeftRedzone);
            setShadow(b.address, b.address + size, zeroed ? kWritten : kFresh);
            setShadow(b.address + size, b.chunkEnd, kRightRedzone);
            std::memset(memory_ + (b.address - base_), zeroed ? 0 : kFreshPattern, size);
            ++liveBlocks_;
            liveBytes_ += size;
            chunks_.emplace(b.chunk, b);
            return b.address;
        }
        if (quarantine_.empty() || need > freeBytes_ + quarantined_) break;
        drainQuarantine();
    }
    return 0;
}

Result<void> CheckedHeap::release(uint32_t address, const HeapCall& call)
{
    if (address == 0) return {};
    HeapCall named = call;
    if (named.function.empty()) named.function = heapReleaseName(call.kind);
    GB_ASSIGN(const Block* b, liveBlock(address, named, named.function));
    retire(*const_cast<Block*>(b), call.site, 0);
    return {};
}

Result<uint32_t> CheckedHeap::reallocate(uint32_t address, uint32_t size, const HeapCall& call, bool zeroed)
{
    if (address == 0) return allocate(size, call, zeroed);
    const std::string_view function =
        !call.function.empty() ? call.function : call.kind == HeapKind::Heap ? "HeapReAlloc" : "realloc";
    GB_ASSIGN(const Block* found, liveBlock(address, call, function));
    Block& old = *const_cast<Block*>(found);  // a live block: the quarantine's drain leaves it
    HeapCall same = call;
    same.kind = old.kind;
    same.owner = old.owner;
    const uint32_t moved = allocate(size, same);
    if (moved == 0) return uint32_t{0};
    const uint32_t kept = std::min(old.size, size);
    std::memcpy(memory_ + (moved - base_), memory_ + (old.address - base_), kept);
    std::memcpy(shadow_.get() + (moved - base_), shadow_.get() + (old.address - base_), kept);
    if (zeroed && size > kept) {
        std::memset(memory_ + (moved + kept - base_), 0, size - kept);
        setShadow(moved + kept, moved + size, kWritten);
    }
    retire(old, call.site, moved);
    return moved;
}

Result<uint32_t> CheckedHeap::sizeOf(uint32_t address, const HeapCall& call) const
{
    const std::string_view function =
        !call.function.empty() ? call.function : call.kind == HeapKind::Heap ? "HeapSize" : "_msize";
    GB_ASSIGN(const Block* b, liveBlock(address, call, function));
    return b->size;
}

void CheckedHeap::releaseOwner(uint32_t owner, const HeapSite& freedAt)
{
    std::vector<uint32_t> doomed;
    for (const auto& [chunk, b] : chunks_)
        if (!b.freed && b.kind == HeapKind::Heap && b.owner == owner) doomed.push_back(chunk);
    for (uint32_t chunk : doomed)
        if (auto it = chunks_.find(chunk); it != chunks_.end()) retire(it->second, freedAt, 0);
}

void CheckedHeap::retire(Block& b, const HeapSite& freedAt, uint32_t movedTo)
{
    b.freed = true;
    b.freedAt = site(freedAt);
    b.movedTo = movedTo;
    setShadow(b.address, b.address + b.size, kFreed);
    --liveBlocks_;
    liveBytes_ -= b.size;
    quarantine_.push_back(b.chunk);
    quarantined_ += b.chunkEnd - b.chunk;
    evict();
}

void CheckedHeap::evict()
{
    while (quarantined_ > settings_.quarantineBytes && !quarantine_.empty()) {
        auto it = chunks_.find(quarantine_.front());
        quarantine_.pop_front();
        quarantined_ -= it->second.chunkEnd - it->second.chunk;
        setShadow(it->second.chunk, it->second.chunkEnd, kUnused);
        giveBack(it->second.chunk, it->second.chunkEnd);
        chunks_.erase(it);
    }
}

void CheckedHeap::drainQuarantine()
{
    const uint32_t bound = settings_.quarantineBytes;
    settings_.quarantineBytes = 0;
    evict();
    settings_.quarantineBytes = bound;
}

void CheckedHeap::addRun(uint32_t start, uint32_t end)
{
    free_.emplace(start, end);
    freeBySize_.emplace(end - start, start);
    freeBytes_ += end - start;
}

void CheckedHeap::removeRun(std::map<uint32_t, uint32_t>::iterator run)
{
    freeBySize_.erase({run->second - run->first, run->first});
    freeBytes_ -= run->second - run->first;
    free_.erase(run);
}

void CheckedHeap::giveBack(uint32_t chunk, uint32_t end)
{
    // Joined with the runs either side.
    auto next = free_.lower_bound(chunk);
    if (next != free_.end() && next->first == end) {
        end = next->second;
        auto after = std::next(next);
        removeRun(next);
        next = after;
    }
    if (next != free_.begin()) {
        auto before = std::prev(next);
        if (before->second == chunk) {
            chunk = before->first;
            removeRun(before);
        }
    }
    addRun(chunk, end);
}

// --- blocks by address -----------------------------------------------------------------------

const CheckedHeap::Block* CheckedHeap::chunkHolding(uint32_t address) const
{
    auto it = chunks_.upper_bound(address);
    if (it == chunks_.begin()) return nullptr;
    --it;
    return address < it->second.chunkEnd ? &it->second : nullptr;
}

const CheckedHeap::Block* CheckedHeap::blockAt(uint32_t address) const
{
    const Block* b = chunkHolding(address);
    return b && b->address == address ? b : nullptr;
}

CheckedHeap::Block* CheckedHeap::blockAt(uint32_t address)
{
    return const_cast<Block*>(std::as_const(*this).blockAt(address));
}

const CheckedHeap::Block* CheckedHeap::nearest(uint32_t address, bool& before) const
{
    // The block whose payload ends before `address` and the one starting after it, the
    // nearer of the two (past the end on a tie).
    auto after = chunks_.upper_bound(address);
    const Block* below = nullptr;
    const Block* above = after != chunks_.end() ? &after->second : nullptr;
    if (after != chunks_.begin()) {
        const Block& at = std::prev(after)->second;
        if (address < at.address) {
            above = &at;
            if (std::prev(after) != chunks_.begin()) below = &std::prev(std::prev(after))->second;
        } else {
            below = &at;
        }
    }
    if (!below && !above) return nullptr;
    const uint64_t pastEnd = below ? uint64_t{address} - below->address - below->size : UINT64_MAX;
    const uint64_t toStart = above ? uint64_t{above->address} - address : UINT64_MAX;
    before = toStart < pastEnd;
    return before ? above : below;
}

Result<const CheckedHeap::Block*> CheckedHeap::liveBlock(uint32_t address, const HeapCall& call, std::string_view function) const
{
    const std::string head = std::string(function) + " of " + hex(address);
    const Block* b = blockAt(address);
    if (!b) {
        if (!contains(address)) return finding(Violation::HeapInvalidFree, head + ", " + describe(address) + ": not a block of the heap");
        const Block* holder = chunkHolding(address);
        return finding(Violation::HeapInvalidFree,
                       head + ", " + describe(address) + ": not the start of a block" + (holder ? originText(*holder) : ""));
    }
    if (b->freed && b->movedTo)
        return finding(Violation::HeapReallocMoved,
                       head + ", " + blockText(*b) + " that " + (b->kind == HeapKind::Heap ? "HeapReAlloc" : "realloc") +
                           " moved to " + hex(b->movedTo) + originText(*b));
    if (b->freed) return finding(Violation::HeapDoubleFree, head + ", " + blockText(*b) + " freed already" + originText(*b));
    if (b->kind != call.kind)
        return finding(Violation::HeapMismatchedFree,
                       head + ", " + blockText(*b) + originText(*b) + ", which " + heapReleaseName(b->kind) + " releases",
                       std::string(heapKindName(b->kind)) + " with " + heapReleaseName(b->kind));
    if (b->owner != call.owner)
        return finding(Violation::HeapInvalidFree, head + " on heap " + hex(call.owner) + ", " + blockText(*b) + " of heap " +
                                                       hex(b->owner) + originText(*b));
    return b;
}

// --- accesses --------------------------------------------------------------------------------

Result<void> CheckedHeap::access(uint32_t address, uint32_t size, bool write, uint32_t instruction)
{
    if (!contains(address) || size == 0) return {};
    const uint32_t n = std::min(size, size_ - (address - base_));
    uint8_t* s = shadow_.get() + (address - base_);
    if (write) {
        for (uint32_t i = 0; i < n; ++i) {
            if (s[i] == kWritten) continue;
            if (s[i] != kFresh) return badAccess(address, size, true, address + i, {});
            s[i] = kWritten;
        }
        return {};
    }
    uint32_t fresh = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (s[i] == kWritten) continue;
        if (s[i] != kFresh) return badAccess(address, size, false, address + i, {});
        ++fresh;
    }
    // Only a whole word nothing wrote: a copy of a struct with a gap, or of a byte buffer
    // partly filled, reads some never-written bytes harmlessly, and warns of nothing.
    if (fresh == n && (n == 4 || n == 8) && warnings_.size() < settings_.warningLimit) {
        // Bytes that no longer hold the fresh pattern were written by the host without the
        // shadow hearing of it (a panel service filling a module's buffer): written, no warning.
        const uint8_t* bytes = memory_ + (address - base_);
        if (std::any_of(bytes, bytes + n, [](uint8_t v) { return v != kFreshPattern; })) {
            std::fill(s, s + n, uint8_t{kWritten});
            return {};
        }
        Block* b = const_cast<Block*>(chunkHolding(address));
        if (b && !b->warned) {
            b->warned = true;
            Error e = finding(Violation::HeapUninitialisedRead,
                              "module code read " + std::to_string(size) + " bytes at " + hex(address) + ", " +
                                  describe(address) + ", which nothing wrote since " + heapKindName(b->kind) +
                                  " allocated it at " + siteText(sites_[b->allocated]));
            e.instruction = instruction;
            warnings_.push_back(std::move(e));
        }
    }
    return {};
}

Result<void> CheckedHeap::checkRange(uint32_t address, uint32_t size, bool write, const HeapSite& caller, std::string_view by)
{
    if (size == 0 || size_ == 0) return {};
    const uint64_t end = std::min<uint64_t>(uint64_t{address} + size, uint64_t{base_} + size_);
    const uint64_t from = std::max<uint64_t>(address, base_);
    if (from >= end) return {};
    std::string who = by.empty() ? std::string("a host function") : std::string(by);
    if (caller.caller) who += " called at " + code(caller.caller);
    uint8_t* s = shadow_.get() + (from - base_);
    const uint64_t n = end - from;
    for (uint64_t i = 0; i < n; ++i)
        if (s[i] != kWritten && s[i] != kFresh) return badAccess(address, size, write, static_cast<uint32_t>(from + i), who);
    if (write) std::replace(s, s + n, uint8_t{kFresh}, uint8_t{kWritten});
    return {};
}

std::vector<Error> CheckedHeap::takeWarnings()
{
    std::vector<Error> taken = std::move(warnings_);
    warnings_.clear();
    return taken;
}

Result<void> CheckedHeap::watch(Machine& machine)
{
    if (size_ == 0) return makeError(ErrorKind::Io, "the checked heap has no arena to watch");
    return machine.watchRange(base_, static_cast<uint32_t>(std::min<uint64_t>(uint64_t{base_} + size_, 0xFFFFFFFFu)),
                              [this](uint32_t a, uint32_t n, bool w, uint32_t insn) { return access(a, n, w, insn); });
}

std::optional<uint32_t> CheckedHeap::liveSize(uint32_t address) const
{
    const Block* b = blockAt(address);
    if (!b || b->freed) return std::nullopt;
    return b->size;
}

std::vector<HeapBlock> CheckedHeap::blocks(bool withFreed) const
{
    std::vector<HeapBlock> out;
    for (const auto& [chunk, b] : chunks_) {
        if (b.freed && !withFreed) continue;
        out.push_back({b.address, b.size, b.kind, b.owner, sites_[b.allocated], b.freed,
                       b.freed ? sites_[b.freedAt] : HeapSite{}});
    }
    return out;
}

}  // namespace gaugebench
