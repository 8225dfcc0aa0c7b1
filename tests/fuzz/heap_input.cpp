/*
 * Reads the input as a script of heap operations and carries them out on a CheckedHeap while a
 * Model records what should be live, written and counted. An operation picks its arguments from
 * the script, calls the heap, compares the answer with the model's and only then updates the
 * model, so the order inside those methods matters. Totals are compared after every step. The
 * whole script runs twice on separate heaps, and the transcripts of answers must match.
 */
#include "heap_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gaugebench/checked_heap.h"

namespace gaugefuzz {
namespace {

using namespace gaugebench;

[[noreturn]] void broken(const char* promise)
{
    std::fprintf(stderr, "heap fuzz: broken promise: %s\n", promise);
    std::abort();
}
void require(bool ok, const char* promise)
{
    if (!ok) broken(promise);
}

// These are addresses in the emulated machine, not host pointers: address p is byte p - kBase of
// the arena and of the model's written flags.
constexpr uint32_t kBase = 0x02000000;
constexpr uint32_t kArena = 64 * 1024;
constexpr uint32_t kEnd = kBase + kArena;
// Two owner handles, so that a block of one heap can be offered to the other.
constexpr uint32_t kHeapA = 0x150000, kHeapB = 0x160000;

class Script {
public:
    Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    // Gives 0 once the input is used up, so an operation cut short by the end still runs to
    // completion; done() is asked only between operations.
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t u16() { return byte() | uint32_t{byte()} << 8; }
    uint32_t u32() { return u16() | u16() << 16; }

private:
    const uint8_t* data_;
    size_t size_, at_ = 0;
};

// What the script has done to the heap, as the model of it keeps it.
struct Model {
    struct Block {
        uint32_t address, size;
        HeapKind kind;
        uint32_t owner;
        uint64_t serial;
        bool live;
    };
    // Entries are never removed, so the indices held in the live map stay valid and pickAddress
    // can still aim at freed blocks.
    std::vector<Block> history;
    std::map<uint32_t, size_t> live;            // address -> history index
    std::vector<uint8_t> written = std::vector<uint8_t>(kArena);  // per arena byte: module or host wrote it
    // The serial of the next block, and so also the number of blocks handed out, which checkTotals
    // compares with the heap's mark.
    uint64_t serial = 0;
    uint64_t liveBytes = 0;

    // The first byte of [from, to) in no live block's payload, or `to`.
    uint64_t firstOutside(uint64_t from, uint64_t to) const
    {
        // Hops from block to block: the live block starting at or before p either ends by p, which
        // makes p the answer, or moves p to its end. With 8 live bytes at 0x02000020, a range from
        // 0x02000024 to 0x0200002C gives 0x02000028. A block of size 0 covers nothing. The sums
        // are 64-bit so they cannot wrap.
        uint64_t p = from;
        while (p < to) {
            auto it = live.upper_bound(static_cast<uint32_t>(p));
            if (it == live.begin()) return p;
            const Block& b = history[std::prev(it)->second];
            if (p >= uint64_t{b.address} + b.size) return p;
            p = uint64_t{b.address} + b.size;
        }
        return to;
    }
    void add(uint32_t address, uint32_t size, HeapKind kind, uint32_t owner, bool zeroed)
    {
        live[address] = history.size();
        history.push_back({address, size, kind, owner, serial++, true});
        liveBytes += size;
        // Resets the flags left by earlier users of these bytes; zeroed memory counts as written.
        // The block must have passed checkNew, or this could run past the flags.
        std::memset(written.data() + (address - kBase), zeroed ? 1 : 0, size);
    }
    void drop(uint32_t address)
    {
        // The address must be the start of a live block, because the iterator is used without a
        // test. Callers make sure through expectRelease or take it from the live map.
        auto it = live.find(address);
        history[it->second].live = false;
        liveBytes -= history[it->second].size;
        live.erase(it);
    }
};

struct Run {
    std::string transcript;  // everything the heap answered, for the second run to match
    // Declared before the heap, because members are built in this order and the heap's constructor
    // takes arena.data().
    std::vector<uint8_t> arena = std::vector<uint8_t>(kArena);
    HeapSettings settings;
    CheckedHeap heap;
    Model model;
    uint64_t since = 0;
    explicit Run(HeapSettings s) : settings(s), heap(arena.data(), kBase, kArena, s) {}

    void note(const std::string& s) { transcript += s + "\n"; }
    void noteError(const Error& e)
    {
        // Every finding that is recorded passes through here, so the form of an error is checked
        // in one place and its text becomes part of the transcript.
        require(e.kind == ErrorKind::Abi, "a finding is an Abi error");
        require(isHeapRule(e.violation), "a finding is a rule of the heap");
        require(!e.message.empty() && e.message.find('\n') == std::string::npos, "a finding is one line");
        note(e.message);
    }

    HeapKind pickKind(Script& s) { return static_cast<HeapKind>(s.byte() % 6); }
    // Only the Heap kind has an owner, and only then is a script byte spent on it; other kinds use
    // 0.
    uint32_t ownerOf(HeapKind kind, Script& s) { return kind == HeapKind::Heap ? (s.byte() & 1 ? kHeapB : kHeapA) : 0; }
    uint32_t pickSize(Script& s)
    {
        // Sizes that overflow 32-bit sums or just miss the arena: 0xFFFFFFF0 + 16 wraps to 0,
        // while kArena - 32 with two 16-byte redzones fills the arena exactly. Half of the
        // selector values below pick a one-byte size instead, so that many blocks fit.
        static const uint32_t kHuge[] = {0xFFFFFFFFu, 0xFFFFFFF0u, 0x80000000u, 0x7FFFFFFFu, kArena, kArena - 32, 0xFFFFFFE0u, 0xFFFFFFFCu};
        switch (s.byte() % 8) {
        case 0: return 0;
        case 5: return s.u16() % 20000;
        case 6: return kHuge[s.byte() % 8];
        case 7: return s.u32();
        default: return s.byte();
        }
    }
    // An address near a block the script allocated (its start, inside it, just before it,
    // around its end), or anywhere: in the arena, on the stack, in the image, 0, the top.
    uint32_t pickAddress(Script& s)
    {
        const uint8_t how = s.byte();
        if (model.history.empty() || how % 5 == 4) {
            static const uint32_t kStray[] = {0, 0xF01FFE00u, 0x20003000u, 0xFFFFFFF0u, kBase - 4, kEnd - 2};
            const uint8_t which = s.byte();
            // The last two strays lie across the arena's edges: 4 bytes at kEnd - 2 start inside
            // and end outside.
            return which < 200 ? kBase + s.u16() % kArena : kStray[which % 6];
        }
        // Chosen from the whole history, so freed blocks are hit as well as live ones.
        const Model::Block& b = model.history[s.u16() % model.history.size()];
        switch (how % 5) {
        case 0: return b.address;
        // The + 1 lets the offset reach the end address, and keeps the divisor from being 0 for an
        // empty block.
        case 1: return b.address + s.byte() % (b.size + 1);
        case 2: return b.address - 1 - s.byte() % 32;
        // A signed byte divided by 4 gives -32 to 31, so the address falls on either side of the
        // end.
        default: return b.address + b.size + static_cast<int8_t>(s.byte()) / 4;
        }
    }

    void checkTotals()
    {
        require(heap.liveBlocks() == model.live.size(), "the live count is the model's");
        require(heap.liveBytes() == model.liveBytes, "the live bytes are the model's");
        // A setting of 1 MiB is still held to a quarter of the arena, 16384 bytes.
        require(heap.quarantinedBytes() <= std::min(settings.quarantineBytes, kArena / 4), "the quarantine stays within its bound");
        require(heap.mark() == model.serial, "the mark counts every block handed out");
    }

    // A block the heap handed out: aligned, in the arena, redzones clear of every live block.
    void checkNew(uint32_t p, uint32_t size, uint32_t alignment)
    {
        // Must run before the block is added to the model, or the search would find the block
        // itself. In a realloc the old block is still live here, so the new one has to keep clear
        // of it too.
        require(p % alignment == 0, "a block is aligned");
        require(p >= kBase + settings.redzone && uint64_t{p} + size + 16 <= kEnd, "a block and its redzones lie in the arena");
        auto after = model.live.lower_bound(p);
        require(after == model.live.end() || after->first != p, "a block is no other live block");
        // The 32 bytes leave room for 16 behind one block and 16 before the next: 8 bytes at
        // 0x02000020 end at 0x02000028, and the next block may start at 0x02000048 at the
        // earliest.
        if (after != model.live.end()) require(uint64_t{p} + size + 32 <= after->first, "redzones apart from the next block");
        if (after != model.live.begin()) {
            const Model::Block& b = model.history[std::prev(after)->second];
            require(uint64_t{b.address} + b.size + 32 <= p, "redzones apart from the block before");
        }
    }

    // What a release, realloc or size query of `address` by `kind` on `owner` must answer.
    enum class Expect { Pass, Mismatched, OtherHeap, NoBlock };
    Expect expectRelease(uint32_t address, HeapKind kind, uint32_t owner) const
    {
        auto it = model.live.find(address);
        if (it == model.live.end()) return Expect::NoBlock;
        const Model::Block& b = model.history[it->second];
        // The kind is compared before the owner, so a block wrong in both is expected to be a
        // mismatch.
        if (b.kind != kind) return Expect::Mismatched;
        return b.owner != owner ? Expect::OtherHeap : Expect::Pass;
    }
    void checkRefusal(const Result<void>& r, Expect e)
    {
        require(!r, "a misuse of the allocator is refused");
        noteError(r.error());
        const Violation v = r.error().violation;
        if (e == Expect::Mismatched) require(v == Violation::HeapMismatchedFree, "a block of another family is a mismatch");
        if (e == Expect::OtherHeap) require(v == Violation::HeapInvalidFree, "a block of another heap is no block of this one");
        // The model does not track which freed blocks the heap still remembers, so any of the
        // three answers will do.
        if (e == Expect::NoBlock)
            require(v == Violation::HeapInvalidFree || v == Violation::HeapDoubleFree || v == Violation::HeapReallocMoved,
                    "a pointer to no live block is refused as one");
    }

    void allocate(Script& s)
    {
        static const uint32_t kAlignments[] = {16, 16, 16, 32, 64, 256, 4096, 24, 0, 8};
        const HeapKind kind = pickKind(s);
        const uint32_t owner = ownerOf(kind, s);
        const uint32_t size = pickSize(s);
        const uint8_t flags = s.byte();
        // Bit 0 of the flags asks for zeroed memory and the rest pick the alignment: 0x0F gives
        // zeroed and entry 7, which is 24 and must fail.
        const uint32_t alignment = kAlignments[(flags >> 1) % 10];
        const uint32_t p = heap.allocate(size, {.kind = kind, .owner = owner, .site = {s.u16(), {}}, .function = {}}, flags & 1, alignment);
        note("allocate " + std::to_string(p));
        if (alignment < 16 || (alignment & (alignment - 1))) require(p == 0, "an alignment that is no power of two from 16 fails");
        // Zero for a valid alignment is accepted as a lack of room, and the model stays as it was.
        if (p == 0) return;
        checkNew(p, size, alignment);
        model.add(p, size, kind, owner, flags & 1);
    }

    void release(Script& s)
    {
        const uint32_t address = pickAddress(s);
        HeapKind kind = pickKind(s);
        uint32_t owner = ownerOf(kind, s);
        // Three of four values correct the kind and owner when the address is live; otherwise most
        // releases would be refused and few blocks would ever be freed.
        const bool right = s.byte() % 4 != 0;
        if (auto it = model.live.find(address); it != model.live.end() && right) {
            kind = model.history[it->second].kind;  // mostly the right family and heap
            owner = model.history[it->second].owner;
        }
        const Result<void> r = heap.release(address, {.kind = kind, .owner = owner, .site = {s.u16(), {}}, .function = {}});
        // Settled before the model is asked, which would call address 0 no block.
        if (address == 0) return require(bool(r), "free of 0 is nothing");
        const Expect e = expectRelease(address, kind, owner);
        // A refused release leaves the block live in the model, and the totals after the step
        // confirm that the heap kept it as well.
        if (e != Expect::Pass) return checkRefusal(r, e);
        require(bool(r), "a live block goes back the way it came");
        model.drop(address);
    }

    void reallocate(Script& s)
    {
        // One value in eight passes 0, which must act as a plain allocation.
        const uint32_t address = s.byte() % 8 == 0 ? 0 : pickAddress(s);
        const HeapKind kind = s.byte() % 4 == 0 ? HeapKind::Heap : HeapKind::Malloc;
        const uint32_t owner = ownerOf(kind, s);
        const uint32_t size = pickSize(s);
        const bool zeroed = s.byte() & 1;
        const Result<uint32_t> r = heap.reallocate(address, size, {.kind = kind, .owner = owner, .site = {s.u16(), {}}, .function = {}}, zeroed);
        const Expect e = address == 0 ? Expect::Pass : expectRelease(address, kind, owner);
        // Drops the value but keeps success or failure, so a realloc that wrongly succeeded still
        // fails the check for a refusal.
        if (e != Expect::Pass) return checkRefusal(r ? Result<void>() : Result<void>(r.error()), e);
        require(bool(r), "a live block of its family is reallocated");
        note("realloc " + std::to_string(*r));
        if (*r == 0) return;  // no room: the old block stays
        checkNew(*r, size, 16);
        if (address == 0) return model.add(*r, size, kind, owner, zeroed);
        // A copy, because add() appends to the history and may move its storage.
        const Model::Block old = model.history[model.live.at(address)];
        require(*r != address, "a block always moves");
        model.add(*r, size, old.kind, old.owner, zeroed);
        // Contents carry over up to the smaller size, and their written flags with them. Growing
        // from 40 to 100 copies 40 flags and leaves the other 60 as add() set them, which is why
        // the copy comes after it.
        const uint32_t kept = std::min(old.size, size);
        std::memcpy(model.written.data() + (*r - kBase), model.written.data() + (address - kBase), kept);
        model.drop(address);
    }

    void sizeOf(Script& s)
    {
        const uint32_t address = pickAddress(s);
        const HeapKind kind = s.byte() % 4 == 0 ? HeapKind::Heap : HeapKind::Malloc;
        const uint32_t owner = ownerOf(kind, s);
        const Result<uint32_t> r = heap.sizeOf(address, {.kind = kind, .owner = owner, .site = {}, .function = {}});
        // Whatever the family: exactly a live block's start has a size.
        const std::optional<uint32_t> live = heap.liveSize(address);
        const auto held = model.live.find(address);
        require(held == model.live.end() ? !live : live && *live == model.history[held->second].size,
                "liveSize answers exactly for a live block's start");
        // Address 0 gets no exception here, unlike in release and realloc: it is no live block, so
        // the query must be refused.
        const Expect e = expectRelease(address, kind, owner);
        if (e != Expect::Pass) return checkRefusal(r ? Result<void>() : Result<void>(r.error()), e);
        require(r && *r == model.history[model.live.at(address)].size, "a live block's size is the size asked");
    }

    // An access passes exactly when every arena byte of it is in a live block; one the script
    // planted just past or before a live block is that block's overflow or underflow.
    void expectAccess(const Result<void>& r, uint64_t from, uint64_t to)
    {
        // The first byte outside decides which rule applies, so an access that starts in a block
        // and runs off its end is judged by where it leaves.
        const uint64_t bad = model.firstOutside(from, to);
        if (bad == to) return require(bool(r), "an access within live blocks passes");
        require(!r, "an access outside live blocks is refused");
        noteError(r.error());
        const Violation v = r.error().violation;
        require(v == Violation::HeapOverflow || v == Violation::HeapUnderflow || v == Violation::HeapUseAfterFree ||
                    v == Violation::HeapReallocMoved,
                "a refused access is an overflow, an underflow or a use of a freed block");
        auto it = model.live.upper_bound(static_cast<uint32_t>(bad));
        if (it != model.live.begin()) {
            const Model::Block& b = model.history[std::prev(it)->second];
            // Live blocks are at least 32 bytes apart, so this test and the underflow test below
            // cannot both hold. After a block ending at 0x28 with the next at 0x48, overflow
            // covers 0x28 to 0x37 and underflow 0x39 to 0x47.
            if (bad >= uint64_t{b.address} + b.size && bad < uint64_t{b.address} + b.size + 16)
                require(v == Violation::HeapOverflow, "a byte just past a live block is its overflow");
        }
        if (it != model.live.end() && bad + 16 > it->first && bad < it->first)
            require(v == Violation::HeapUnderflow, "a byte just before a live block is its underflow");
    }

    void access(Script& s)
    {
        static const uint32_t kSizes[] = {1, 2, 4, 8, 16, 10, 4, 8};
        const uint32_t address = pickAddress(s);
        const uint8_t how = s.byte();
        const uint32_t size = kSizes[how % 8];
        // Bit 3 is independent of the size index: 0x0D picks entry 5, 10 bytes, as a write.
        const bool write = how & 8;
        const size_t warnings = heap.warnings().size();
        const Result<void> r = heap.access(address, size, write, 0x20001000);
        // Only the start address decides, so 8 bytes from kBase - 4 pass although they run into
        // the arena.
        if (address < kBase || address >= kEnd) return require(bool(r), "an access outside the arena is not the heap's");
        const uint64_t to = std::min<uint64_t>(uint64_t{address} + size, kEnd);
        expectAccess(r, address, to);
        if (!r) return;
        uint8_t* w = model.written.data() + (address - kBase);
        if (write) return (void)std::memset(w, 1, to - address);
        // A read that raises no warning is accepted even if its bytes were never written; the
        // checks below only make sure that a warning given is justified.
        if (heap.warnings().size() == warnings) return;
        require(heap.warnings().size() == warnings + 1, "one read warns once");
        require((size == 4 || size == 8) && to - address == size, "only a whole word warns");
        for (uint32_t i = 0; i < size; ++i) require(w[i] == 0, "a warning only for bytes nothing wrote");
        noteError(heap.warnings().back());
    }

    void checkRange(Script& s)
    {
        const uint32_t address = pickAddress(s);
        const uint32_t size = s.byte() % 2 ? s.byte() : pickSize(s);
        const bool write = s.byte() & 1;
        const Result<void> r = heap.checkRange(address, size, write, {s.u16(), {}}, "memcpy");
        // Clipped at both ends, unlike access(): 8 bytes from kBase - 4 are judged by the 4 that
        // lie in the arena.
        const uint64_t from = std::max<uint64_t>(address, kBase);
        const uint64_t to = std::min<uint64_t>(uint64_t{address} + size, kEnd);
        if (size == 0 || from >= to) return require(bool(r), "a range outside the arena is not the heap's");
        expectAccess(r, from, to);
        if (r && write) std::memset(model.written.data() + (from - kBase), 1, to - from);
    }

    void releaseOwner(Script& s)
    {
        const uint32_t owner = s.byte() & 1 ? kHeapB : kHeapA;
        heap.releaseOwner(owner, {s.u16(), {}});
        // Collected first, because drop() erases from the map that the loop walks.
        std::vector<uint32_t> doomed;
        for (const auto& [address, index] : model.live)
            if (model.history[index].kind == HeapKind::Heap && model.history[index].owner == owner) doomed.push_back(address);
        for (uint32_t a : doomed) model.drop(a);
    }

    // A leak scan over roots made of the script's own bytes (pointers into the heap among
    // them, at random), counted against the model.
    void leaks(Script& s, const uint8_t* data, size_t size)
    {
        if (s.byte() % 3 == 0) {
            // Later scans then count only blocks handed out from here on.
            since = model.serial;
            return;
        }
        // The window is cut from the whole input, and start may equal size, which gives an empty
        // root.
        const size_t start = s.u16() % (size + 1);
        const size_t length = std::min<size_t>(s.byte() * 4, size - start);
        const HeapRoots roots[] = {{0x10000000, std::span<const uint8_t>(data + start, length)}};
        const LeakReport report = heap.leaks(since, roots);
        size_t blocks = 0;
        uint64_t bytes = 0;
        // The totals take in live blocks whether or not a root points at them, so the random roots
        // do not affect the expected numbers.
        for (const auto& [address, index] : model.live)
            if (model.history[index].serial >= since) {
                ++blocks;
                bytes += model.history[index].size;
            }
        require(report.blocks == blocks && report.bytes == bytes, "a leak scan counts the live blocks since the mark");
        size_t sum = 0;
        for (const LeakSite& site : report.sites) sum += site.blocks;
        require(sum == blocks, "the leak sites add up to the blocks");
        for (const Error& e : heap.leakErrors(report, Violation::HeapLeak, "since the mark")) noteError(e);
    }

    void run(const uint8_t* data, size_t size)
    {
        // Skips the byte that chose the settings, so the input must hold at least one byte.
        Script s(data + 1, size - 1);
        // The cap bounds the time a long input can take.
        for (int step = 0; !s.done() && step < 4096; ++step) {
            switch (s.byte() % 10) {
            case 0: case 1: case 2: allocate(s); break;
            case 3: release(s); break;
            case 4: reallocate(s); break;
            case 5: sizeOf(s); break;
            case 6: case 7: access(s); break;
            case 8: checkRange(s); break;
            default:
                if (s.byte() % 4 == 0) releaseOwner(s);
                else leaks(s, data, size);
            }
            // Checked after every operation, so a wrong count is caught at the step that caused
            // it.
            checkTotals();
        }
    }
};

}  // namespace

int runHeapInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    static const uint32_t kBounds[] = {0, 96, 1024, 8192, 1u << 20};
    // One byte sets both: 0x0B has bit 3 set, for a redzone of 32, and 11 % 5 = 1 picks a
    // quarantine of 96 bytes.
    const HeapSettings settings{.redzone = data[0] & 8 ? 32u : 16u, .quarantineBytes = kBounds[data[0] % 5]};
    // Each run has its own arena, heap and model. The transcript holds the addresses returned by
    // allocations and reallocs, so placement has to repeat as well as the messages.
    Run first(settings), second(settings);
    first.run(data, size);
    second.run(data, size);
    require(first.transcript == second.transcript, "the same script gives the same reports");
    return 0;
}

}  // namespace gaugefuzz
