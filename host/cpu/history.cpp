// A machine's past (gaugebench/history.h): the instruction counter, snapshots of the machine's
// own memory and registers, the log of what the host gave module code between them, and an
// emulator of its own that runs module code again from a snapshot to any position.
#include "gaugebench/history.h"

#include <unicorn/unicorn.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "gaugebench/bytes.h"
#include "gaugebench/machine.h"
#include "registers.h"

namespace gaugebench {
namespace {

// Lets a debugger move back through module code by running it again. While the machine runs live,
// each return from the host or change made by gdb starts a segment: a position in instructions,
// the registers there and the bytes changed from outside. Snapshots are taken at segment starts.
// To reach a position, seek loads a snapshot at or before it, or goes on from where the replay
// stands, and runTo alternates between running instructions and applying the next segment. leaving
// has to see memory before the host changes it, and areas must be known before a segment begins.
constexpr uint32_t kPage = 0x1000;

// Which pages of [memory, memory + size) the system holds (touched since they were mapped):
// the others read as zeros.
std::vector<unsigned char> residentPages(const uint8_t* memory, uint32_t size)
{
    // The size is rounded up so that a partial last page has an entry too: 0x1800 bytes give two.
    // Only the lowest bit of an entry tells residency, hence the callers' & 1. If mincore fails,
    // every page counts as held, which costs time but loses no contents.
    std::vector<unsigned char> resident((size + kPage - 1) / kPage, 1);
    if (mincore(const_cast<uint8_t*>(memory), size, resident.data()) != 0) std::fill(resident.begin(), resident.end(), 1);
    return resident;
}

}  // namespace

// One page of a snapshot, counted in both totals for as long as it lives, so a page shared by
// several snapshots counts once. The counters are held by shared pointers so that they outlast the
// pages that subtract from them.
struct History::Page {
    std::array<uint8_t, kPage> bytes;
    std::shared_ptr<std::atomic<uint64_t>> own, pool;
    Page(std::shared_ptr<std::atomic<uint64_t>> o, std::shared_ptr<std::atomic<uint64_t>> p) : own(std::move(o)), pool(std::move(p))
    {
        *own += kPage;
        *pool += kPage;
    }
    ~Page()
    {
        *own -= kPage;
        *pool -= kPage;
    }
};

History::History(Machine& machine, HistoryOptions options)
    : machine_(machine), options_(std::move(options)), pageBytes_(std::make_shared<std::atomic<uint64_t>>(0))
{
    if (options_.snapshotEvery == 0) options_.snapshotEvery = 1;
    if (!options_.pool) options_.pool = std::make_shared<std::atomic<uint64_t>>(0);
}

// The log's own total and the pool move together here. Segments added or dropped without this call
// would leave the pool wrong, and trim decides by the pool.
void History::countLog(int64_t bytes)
{
    logBytes_ = static_cast<uint64_t>(static_cast<int64_t>(logBytes_) + bytes);
    *options_.pool += static_cast<uint64_t>(bytes);  // wraps back on a negative count
}

History::~History()
{
    // The pool may be shared with other histories, so this one takes its share out: the log here,
    // the pages as the snapshots go. The emulator is closed before the areas are unmapped, because
    // it works directly on that memory.
    countLog(-static_cast<int64_t>(logBytes_));
    snapshots_.clear();
    if (uc_) uc_close(uc_);
    for (Area& a : areas_)
        if (a.replay) munmap(a.replay, a.size);
}

// The oldest position that can still be reached. Without a snapshot it equals the live position,
// so seek finds nothing in the past.
uint64_t History::begin() const { return snapshots_.empty() ? arrivals_ : snapshots_.front().position; }

uint64_t History::bytes() const { return *pageBytes_ + logBytes_; }

void History::learnAreas()
{
    // The image, the host's pages below its stubs and the stack first; then each region mapped
    // beside the image, as it comes (a region mapped later is added then).
    Machine& m = machine_;
    if (areas_.empty()) {
        // The image must stay at index 0, where load and applySegment expect the code. Areas are
        // only appended, because a snapshot's pages are found by the same index.
        areas_.push_back({m.base_, m.size_, UC_PROT_ALL, m.imageMemory_.get(), nullptr, {}, false});
        areas_.push_back({hostmem::kBase, hostmem::kStubs - hostmem::kBase, UC_PROT_READ | UC_PROT_WRITE, nullptr, nullptr, {}, false});
        areas_.push_back({hostmem::kStackLow, hostmem::kStackSize, UC_PROT_READ | UC_PROT_WRITE, m.stackMemory_.get(), nullptr, {}, false});
    }
    for (const auto& r : m.extraRegions_) {
        if (std::any_of(areas_.begin(), areas_.end(), [&](const Area& a) { return a.start == r.start; })) continue;
        Area a{r.start, r.end - r.start, UC_PROT_READ | UC_PROT_WRITE, r.memory, nullptr, {}, true};
        // A shadow of zeros makes whatever the region already holds a patch of the next segment,
        // unless leaving copies it first. Regions that are not writable get no shadow and are
        // never compared.
        if (r.writable) a.shadow.assign(a.size, 0);
        // Once the replay emulator exists, ensureEngine returns early and maps nothing more, so a
        // region that comes later is mapped into it here.
        if (uc_) {
            void* p = mmap(nullptr, a.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) continue;
            a.replay = static_cast<uint8_t*>(p);
            if (uc_mem_map_ptr(uc_, a.start, a.size, a.prot, a.replay) != UC_ERR_OK) {
                munmap(p, a.size);
                continue;
            }
        }
        areas_.push_back(std::move(a));
    }
    knownRegions_ = m.extraRegions_.size();
}

// --- the live side ----------------------------------------------------------------------

void History::arrive(uint32_t address)
{
    atSentinel_ = address == hostmem::kSentinel;
    // New regions are learned before the segment begins, so that its patches and a snapshot taken
    // with it include them.
    if (areas_.empty() || knownRegions_ != machine_.extraRegions_.size()) learnAreas();
    if (crossed_) {
        crossed_ = false;
        beginSegment(arrivals_);
    }
}

// A snapshot already taken at this position holds memory from before the change, and load does not
// apply the patches of the snapshot's own segment. So a new one is forced, and takeSnapshot puts
// it in the old one's place.
void History::afterStop()
{
    if (!debuggerChanged_ && written_.empty()) return;
    debuggerChanged_ = false;
    // gdb changed registers or memory at this stop: module code goes on from another state,
    // which the log holds from this position.
    if (!snapshots_.empty() && snapshots_.back().position == arrivals_) forceSnapshot_ = true;
    beginSegment(arrivals_);
}

void History::hostWrote(uint32_t address, uint32_t length)
{
    if (length == 0) return;
    // Only the last range is compared: after 8 bytes at an address, 4 bytes at the same address
    // add nothing. The bytes themselves are read later, in collectPatches, so one entry is enough
    // however often the range is written.
    if (!written_.empty() && written_.back().address == address && written_.back().length >= length) return;
    written_.push_back({address, length});
}

void History::leaving()
{
    // A writable region's pages as module code leaves them: what differs when module code
    // next runs is the host's doing.
    for (Area& a : areas_) {
        if (a.shadow.empty()) continue;
        const auto resident = residentPages(a.live, a.size);
        for (uint32_t p = 0; p < resident.size(); ++p)
            if (resident[p] & 1) {
                const uint32_t at = p * kPage, n = std::min(kPage, a.size - at);
                if (std::memcmp(a.shadow.data() + at, a.live + at, n) != 0) std::memcpy(a.shadow.data() + at, a.live + at, n);
            }
    }
}

// Gathers what changed outside module code from two sources: the ranges reported to hostWrote, and
// the difference between each writable region and its shadow. Ranges that cannot be read are left
// out. Both sources are reset on the way, so a change is reported once.
void History::collectPatches(std::vector<Patch>& out)
{
    for (const Range& r : written_) {
        auto bytes = machine_.read(r.address, r.length);
        if (bytes) out.push_back({r.address, std::move(*bytes)});
    }
    written_.clear();
    for (Area& a : areas_) {
        if (a.shadow.empty()) continue;
        const auto resident = residentPages(a.live, a.size);
        for (uint32_t p = 0; p < resident.size(); ++p) {
            if (!(resident[p] & 1)) continue;
            const uint32_t at = p * kPage, n = std::min(kPage, a.size - at);
            uint8_t* shadow = a.shadow.data() + at;
            const uint8_t* live = a.live + at;
            if (std::memcmp(shadow, live, n) == 0) continue;
            // The page becomes one patch from its first to its last differing byte: differences at
            // 0x10 and 0x13 give four bytes, the two equal ones between them included. Neither
            // loop can run off the page, since memcmp has just found a difference.
            uint32_t first = 0, last = n;
            while (shadow[first] == live[first]) ++first;
            while (shadow[last - 1] == live[last - 1]) --last;
            out.push_back({a.start + at + first, std::vector<uint8_t>(live + first, live + last)});
            std::memcpy(shadow + first, live + first, last - first);
        }
    }
}

// Logs the state from which module code goes on at this position. The patches are collected before
// any snapshot, so a snapshot already contains those of its own segment, and a replay from it
// starts applying at the next one.
void History::beginSegment(uint64_t position)
{
    Segment s;
    s.position = position;
    s.registers = readDebugRegisters(machine_.uc_);
    collectPatches(s.patches);
    s.service = service_;
    service_ = 0;
    uint64_t added = sizeof(Segment);
    for (const Patch& p : s.patches) added += sizeof(Patch) + p.bytes.size();
    // A second change at the same position joins the existing segment: the newer registers win and
    // the patches follow the older ones, so the later bytes stand. The size of a Segment is taken
    // off again, as no new one was added.
    if (!segments_.empty() && segments_.back().position == position) {
        Segment& last = segments_.back();
        last.registers = s.registers;
        for (Patch& p : s.patches) last.patches.push_back(std::move(p));
        if (s.service) last.service = s.service;
        added -= sizeof(Segment);
    } else {
        segments_.push_back(std::move(s));
    }
    countLog(static_cast<int64_t>(added));
    // Snapshots fall only on segment starts. With snapshotEvery at 1,000 and the last one at
    // 5,000, a segment at 5,900 takes none and one at 6,020 does.
    if (snapshots_.empty() || forceSnapshot_ || position - lastSnapshot_ >= options_.snapshotEvery) takeSnapshot();
    trim();
}

// Copies only pages that differ from the previous snapshot and shares the rest with it. A null
// entry stands for a page of zeros, whether the system never held it or it was found to be all
// zero.
void History::takeSnapshot()
{
    forceSnapshot_ = false;
    if (!snapshots_.empty() && snapshots_.back().position == arrivals_) snapshots_.pop_back();
    Snapshot s;
    s.position = arrivals_;
    // An index counted from the first segment ever logged, so it stays right when trim drops
    // segments from the front.
    s.segment = segmentCount() - 1;
    const Snapshot* previous = snapshots_.empty() ? nullptr : &snapshots_.back();
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < areas_.size(); ++i) {
        const Area& a = areas_[i];
        const uint8_t* memory = a.live;
        std::vector<unsigned char> resident;
        // This area has no host pointer, so its bytes are read through the live emulator and all
        // its pages count as held. A failed read is stored as zeros.
        if (!memory) {
            buffer.assign(a.size, 0);
            if (uc_mem_read(machine_.uc_, a.start, buffer.data(), a.size) != UC_ERR_OK) std::fill(buffer.begin(), buffer.end(), 0);
            memory = buffer.data();
            resident.assign((a.size + kPage - 1) / kPage, 1);
        } else {
            resident = residentPages(memory, a.size);
        }
        std::vector<PagePtr> pages(resident.size());
        for (size_t p = 0; p < pages.size(); ++p) {
            if (!(resident[p] & 1)) continue;
            const uint32_t at = static_cast<uint32_t>(p) * kPage, n = std::min(kPage, a.size - at);
            const PagePtr& before = previous && i < previous->pages.size() ? previous->pages[i][p] : PagePtr();
            if (before && std::memcmp(before->bytes.data(), memory + at, n) == 0) {
                pages[p] = before;
                continue;
            }
            if (!before && std::all_of(memory + at, memory + at + n, [](uint8_t b) { return b == 0; })) continue;
            auto page = std::make_shared<Page>(pageBytes_, options_.pool);
            std::memcpy(page->bytes.data(), memory + at, n);
            pages[p] = std::move(page);
        }
        s.pages.push_back(std::move(pages));
    }
    lastSnapshot_ = arrivals_;
    snapshots_.push_back(std::move(s));
}

// Drops the oldest snapshots while the pool is over its limit, but keeps at least one. That frees
// just the pages no later snapshot shares. Segments before the oldest snapshot's own go too, as no
// replay can start early enough to need them. A replay standing before the new beginning is marked
// invalid, so the next seek loads again.
void History::trim()
{
    while (snapshots_.size() > 1 && *options_.pool > options_.maxBytes) {
        snapshots_.pop_front();
        while (segmentBase_ < snapshots_.front().segment) {
            const Segment& s = segments_.front();
            uint64_t n = sizeof(Segment);
            for (const Patch& p : s.patches) n += sizeof(Patch) + p.bytes.size();
            countLog(-static_cast<int64_t>(std::min(logBytes_, n)));
            segments_.pop_front();
            ++segmentBase_;
        }
        if (valid_ && cur_ < begin()) valid_ = false;
    }
}

// --- the view ---------------------------------------------------------------------------

Result<void> History::ensureEngine()
{
    if (uc_) return {};
    if (snapshots_.empty()) return makeError(ErrorKind::Usage, "module code has not run yet: there is no past to go back to");
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc) != UC_ERR_OK) return makeError(ErrorKind::Io, "cannot start the history's emulator");
    uc_ = uc;
    for (Area& a : areas_) {
        void* p = mmap(nullptr, a.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return makeError(ErrorKind::Io, "out of memory for the history's emulator");
        a.replay = static_cast<uint8_t*>(p);
        if (uc_mem_map_ptr(uc, a.start, a.size, a.prot, a.replay) != UC_ERR_OK)
            return makeError(ErrorKind::Io, "cannot map memory in the history's emulator");
    }
    // Host code never runs again here: the stubs and the host's code page halt at once.
    const std::vector<uint8_t> halts(hostmem::kStubsEnd - hostmem::kStubs, 0xF4);
    // These mappings run without a gap from the stubs up to the stack. The stub range must be at
    // least a page long, because the host's code page is filled from the same buffer.
    bool ok = uc_mem_map(uc, hostmem::kStubs, hostmem::kStubsEnd - hostmem::kStubs, UC_PROT_READ | UC_PROT_EXEC) == UC_ERR_OK &&
              uc_mem_write(uc, hostmem::kStubs, halts.data(), halts.size()) == UC_ERR_OK &&
              uc_mem_map(uc, hostmem::kStubsEnd, hostmem::kHostCode - hostmem::kStubsEnd, UC_PROT_READ) == UC_ERR_OK &&
              uc_mem_map(uc, hostmem::kHostCode, kPage, UC_PROT_READ | UC_PROT_EXEC) == UC_ERR_OK &&
              uc_mem_write(uc, hostmem::kHostCode, halts.data(), kPage) == UC_ERR_OK &&
              uc_mem_map(uc, hostmem::kHostCode + kPage, hostmem::kStackLow - hostmem::kHostCode - kPage, UC_PROT_READ) == UC_ERR_OK;
    uc_x86_mmr gdtr{};
    uc_reg_read(machine_.uc_, UC_X86_REG_GDTR, &gdtr);
    ok = ok && uc_reg_write(uc, UC_X86_REG_GDTR, &gdtr) == UC_ERR_OK;
    uc_hook h;
    const uint64_t imageEnd = static_cast<uint64_t>(machine_.base_) + machine_.size_ - 1;
    // The sentinel gets a hook of its own because it lies outside the image, and arriving there
    // must be counted too. The memory hook's range, with its begin above its end, means every
    // address to Unicorn.
    ok = ok && uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&History::onReplayCode), this, machine_.base_, imageEnd) == UC_ERR_OK &&
         uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&History::onReplayCode), this, hostmem::kSentinel, hostmem::kSentinel) == UC_ERR_OK &&
         uc_hook_add(uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&History::onReplayMemory), this, 1, 0) == UC_ERR_OK;
    if (!ok) return makeError(ErrorKind::Io, "cannot set up the history's emulator");
    return {};
}

// Relies on the snapshots being in order of position. Returns null if all are later, which seek
// rules out by checking begin first.
const History::Snapshot* History::snapshotAtOrBefore(uint64_t position) const
{
    const Snapshot* found = nullptr;
    for (const Snapshot& s : snapshots_) {
        if (s.position > position) break;
        found = &s;
    }
    return found;
}

uint64_t History::segmentEnd(uint64_t index) const { return index + 1 < segmentCount() ? segment(index + 1).position : arrivals_; }

// Puts the replay's memory and registers at the snapshot's position. A page without a stored copy
// must read as zeros, so it is cleared if it was touched and skipped if not. The registers come
// from the snapshot's segment, whose patches are already in the pages.
Result<void> History::load(const Snapshot& s)
{
    GB_TRY(ensureEngine());
    for (size_t i = 0; i < areas_.size(); ++i) {
        Area& a = areas_[i];
        const auto resident = residentPages(a.replay, a.size);
        static const std::vector<PagePtr> none;
        const std::vector<PagePtr>& pages = i < s.pages.size() ? s.pages[i] : none;  // an area mapped after the snapshot: zeros
        for (size_t p = 0; p < resident.size(); ++p) {
            const uint32_t at = static_cast<uint32_t>(p) * kPage, n = std::min(kPage, a.size - at);
            // Code the emulator translated from other bytes is dropped (code that changed itself).
            const bool code = i == 0 && p < machine_.codePage_.size() && machine_.codePage_[p];
            if (p < pages.size() && pages[p]) {
                if (code && std::memcmp(a.replay + at, pages[p]->bytes.data(), n) != 0)
                    uc_ctl_remove_cache(uc_, a.start + at, static_cast<uint64_t>(a.start) + at + n);
                std::memcpy(a.replay + at, pages[p]->bytes.data(), n);
            } else if (resident[p] & 1) {
                if (code) uc_ctl_remove_cache(uc_, a.start + at, static_cast<uint64_t>(a.start) + at + n);
                std::memset(a.replay + at, 0, n);
            }
        }
    }
    const Segment& seg = segment(s.segment);
    uc_x86_mmr gdtr{};
    uc_reg_read(uc_, UC_X86_REG_GDTR, &gdtr);
    writeDebugRegisters(uc_, seg.registers, gdtr.limit > 0);
    cur_ = s.position;
    curSegment_ = s.segment;
    valid_ = true;
    return {};
}

// Does to the replay what the host or gdb did to the live machine at this position: bytes first,
// then registers, which also move eip to where module code went on. Patches over watched bytes are
// offered to the scan as hits.
void History::applySegment(const Segment& s, Scan& scan)
{
    for (const Patch& p : s.patches) {
        for (Area& a : areas_)
            if (p.address >= a.start && p.address - a.start + p.bytes.size() <= a.size) {
                std::memcpy(a.replay + (p.address - a.start), p.bytes.data(), p.bytes.size());
                if (&a == &areas_[0])
                    uc_ctl_remove_cache(uc_, p.address, static_cast<uint64_t>(p.address) + p.bytes.size());
                break;
            }
        if (scan.mode == Mode::None || !scan.points->watched ||
            !scan.points->watched(p.address, static_cast<uint32_t>(p.bytes.size()), true))
            continue;
        HistoryStop hit;
        hit.kind = HistoryStop::Kind::Watch;
        hit.dataAddress = p.address;
        hit.dataLength = static_cast<uint32_t>(p.bytes.size());
        hit.dataWrite = true;
        hit.hostWrite = true;
        // The stored service number is one higher than its index, so that 0 can mean none.
        if (s.service && machine_.hostCalls_) hit.service = machine_.hostCalls_->nameOf(s.service - 1);
        if (scan.mode == Mode::Backward) {
            // Going back, the host's write is the instruction before: the call into the host
            // function that made it (or the last one before the host stored it).
            if (s.position > begin() && s.position - 1 < scan.before) {
                hit.position = s.position - 1;
                scan.found = true;
                scan.hit = hit;
            }
        } else if (s.position > scan.after && !scan.found) {
            hit.position = s.position;
            scan.found = true;
            scan.hit = hit;
        }
    }
    uc_x86_mmr gdtr{};
    uc_reg_read(uc_, UC_X86_REG_GDTR, &gdtr);
    writeDebugRegisters(uc_, s.registers, gdtr.limit > 0);
}

// Runs exactly `count` instructions, which onReplayCode counts, stopping before the next. The
// count decides success rather than the emulator's error: a last instruction that enters a host
// stub halts there with its count met. A shortfall without a hit or an interrupt invalidates the
// replay, so the next seek starts from a snapshot.
Result<void> History::runInstructions(uint64_t count, Scan& scan)
{
    if (count == 0) return {};
    runCount_ = 0;
    runLimit_ = count;
    scan_ = &scan;
    const uint32_t eip = reg(uc_, UC_X86_REG_EIP);
    // The emulator runs nothing at an address a hook stopped it at unless what it translated
    // there is dropped.
    if (eip == stoppedAt_) uc_ctl_remove_cache(uc_, eip, static_cast<uint64_t>(eip) + 1);
    // No 32-bit eip equals this value, so it means that no stop is remembered.
    stoppedAt_ = ~uint64_t{0};
    const uc_err err = uc_emu_start(uc_, eip, 0, 0, 0);
    scan_ = nullptr;
    cur_ += runCount_;
    const bool forwardHit = scan.mode == Mode::Forward && scan.found;
    if (runCount_ != count && !forwardHit && !scan.interrupted) {
        valid_ = false;
        return makeError(ErrorKind::Io, "module code did not run again as it ran before (" + std::to_string(runCount_) + " of " +
                                            std::to_string(count) + " instructions from position " +
                                            std::to_string(cur_ - runCount_) + (err != UC_ERR_OK ? std::string(": ") + uc_strerror(err) : "") + ")");
    }
    return {};
}

// Segments at the current position are applied before the target is checked, so arriving at a
// position includes the host's changes there. With segments at 100, 140 and 175, going from 100 to
// 160 runs 40 instructions, applies the segment at 140 and runs 20 more.
Result<void> History::runTo(uint64_t target, Scan& scan)
{
    for (;;) {
        while (curSegment_ + 1 < segmentCount() && segment(curSegment_ + 1).position == cur_) {
            ++curSegment_;
            applySegment(segment(curSegment_), scan);
        }
        if (scan.mode == Mode::Forward) {
            // The watched access came from the last instruction of the run, so no further code
            // hook reported it. The stop is at the position after that instruction.
            if (!scan.found && scan.pendingWrite) {
                scan.found = true;
                scan.hit = scan.pending;
                scan.hit.position = cur_;
            }
            if (scan.found) return {};
        }
        if (cur_ >= target) return {};
        const uint64_t end = std::min(target, segmentEnd(curSegment_));
        if (end <= cur_) return makeError(ErrorKind::Io, "the history's log has no way on from position " + std::to_string(cur_));
        GB_TRY(runInstructions(end - cur_, scan));
        if ((scan.mode == Mode::Forward && scan.found) || scan.interrupted) return {};
    }
}

// Called before each hooked instruction. At the limit it stops without counting or testing
// breakpoints, since the next run meets the same instruction again as its first.
void History::onReplayCode(uc_struct* uc, uint64_t address, uint32_t, void* self)
{
    auto* h = static_cast<History*>(self);
    if (h->runCount_ >= h->runLimit_) {
        h->stopAt(uc, address);
        return;
    }
    Scan& s = *h->scan_;
    const uint64_t position = h->cur_ + h->runCount_;
    const uint32_t a = static_cast<uint32_t>(address);
    // The debugger is asked about Ctrl-C every 65,536 instructions run again.
    if (++h->sinceAsked_ >= 0x10000 && s.points && s.points->interrupted) {
        h->sinceAsked_ = 0;
        if (s.points->interrupted()) {
            s.interrupted = true;
            h->stopAt(uc, address);
            return;
        }
    }
    if (s.mode == Mode::Forward) {
        // A breakpoint at the starting position does not count, or continuing from one would never
        // leave it. The instruction is not counted on a hit, so cur_ ends exactly at the hit.
        if (s.pendingWrite || (position > s.after && s.points->breakpointAt && s.points->breakpointAt(a))) {
            if (s.pendingWrite) {
                s.hit = s.pending;
            } else {
                s.hit = HistoryStop{};
                s.hit.kind = HistoryStop::Kind::Breakpoint;
            }
            s.hit.position = position;
            s.found = true;
            h->stopAt(uc, address);
            return;
        }
    } else if (s.mode == Mode::Backward && position < s.before && s.points->breakpointAt && s.points->breakpointAt(a)) {
        s.hit = HistoryStop{};
        s.hit.kind = HistoryStop::Kind::Breakpoint;
        s.hit.position = position;
        s.found = true;
    }
    ++h->runCount_;
}

void History::stopAt(uc_struct* uc, uint64_t address)
{
    stoppedAt_ = address;
    uc_emu_stop(uc);
}

// The code hook has already counted the running instruction, so its position is one less than the
// count says. For an access by the instruction at 50, a backward scan reports 50, with the access
// still to come, and a forward scan reports 51, once it is done. Forward keeps the first watched
// access of the instruction, backward the last.
void History::onReplayMemory(uc_struct*, int type, uint64_t address, int size, int64_t, void* self)
{
    auto* h = static_cast<History*>(self);
    Scan* s = h->scan_;
    if (!s || s->mode == Mode::None || !s->points->watched || h->runCount_ == 0) return;
    const bool write = type == UC_MEM_WRITE;
    const uint32_t a = static_cast<uint32_t>(address), n = static_cast<uint32_t>(size);
    if (!s->points->watched(a, n, write)) return;
    HistoryStop hit;
    hit.kind = HistoryStop::Kind::Watch;
    hit.dataAddress = a;
    hit.dataLength = n;
    hit.dataWrite = write;
    const uint64_t position = h->cur_ + h->runCount_ - 1;  // the instruction running
    if (s->mode == Mode::Backward) {
        if (position < s->before) {
            hit.position = position;
            s->hit = hit;
            s->found = true;
        }
    } else if (!s->pendingWrite) {
        s->pendingWrite = true;
        s->pending = hit;
    }
}

Result<HistoryStop> History::seek(uint64_t position)
{
    HistoryStop stop;
    stop.position = position;
    if (position >= arrivals_) {
        inPast_ = false;
        stop.position = arrivals_;
        stop.kind = HistoryStop::Kind::Live;
        return stop;
    }
    if (position < begin()) return makeError(ErrorKind::Usage, "position " + std::to_string(position) + " is before the oldest kept");
    const Snapshot* nearest = snapshotAtOrBefore(position);
    // The replay goes on from where it stands unless it is past the target or a snapshot lies
    // closer. Standing at 500 with snapshots at 0 and 400, going to 600 runs 100 instructions,
    // while going to 499 loads 400 and runs 99.
    if (!valid_ || cur_ > position || nearest->position > cur_) GB_TRY(load(*nearest));
    Scan none;
    GB_TRY(runTo(position, none));
    inPast_ = true;
    return stop;
}

Result<HistoryStop> History::reverseStep()
{
    const uint64_t at = position();
    if (at <= begin()) {
        GB_ASSIGN(HistoryStop stop, seek(begin()));
        stop.kind = HistoryStop::Kind::Begin;
        return stop;
    }
    return seek(at - 1);
}

// With snapshots at 0, 1,000 and 2,000, a search from 1,500 scans 1,000 to 1,500 and then 0 to
// 1,000. Host changes logged at 1,000 are found in the second stretch, whose end applies that
// segment; loading the snapshot at 1,000 does not report them.
Result<HistoryStop> History::reverseContinue(const HistoryPoints& points)
{
    const uint64_t at = position();
    // The stretches between snapshots, latest first: the last hit in the latest stretch
    // that has one.
    for (size_t k = snapshots_.size(); k-- > 0;) {
        const Snapshot& s = snapshots_[k];
        if (s.position >= at) continue;
        const uint64_t end = k + 1 < snapshots_.size() ? std::min(at, snapshots_[k + 1].position) : at;
        GB_TRY(load(s));
        Scan scan;
        scan.mode = Mode::Backward;
        scan.points = &points;
        scan.before = at;
        GB_TRY(runTo(end, scan));
        if (scan.interrupted) {
            inPast_ = true;
            HistoryStop stop;
            stop.kind = HistoryStop::Kind::Interrupt;
            stop.position = cur_;
            return stop;
        }
        if (scan.found) {
            const HistoryStop hit = scan.hit;
            // The scan ran on to the end of the stretch, so the replay has to be brought back to
            // the hit.
            GB_TRY(seek(hit.position));
            return hit;
        }
    }
    GB_ASSIGN(HistoryStop stop, seek(begin()));
    stop.kind = HistoryStop::Kind::Begin;
    return stop;
}

Result<HistoryStop> History::step(const HistoryPoints&)
{
    if (!inPast_) return makeError(ErrorKind::Usage, "the live machine steps itself");
    GB_ASSIGN(HistoryStop stop, seek(cur_ + 1));
    // A step that reaches the live position keeps the kind Live, which tells the caller that the
    // past has ended.
    if (stop.kind != HistoryStop::Kind::Live) stop.kind = HistoryStop::Kind::Step;
    return stop;
}

Result<HistoryStop> History::forwardContinue(const HistoryPoints& points)
{
    if (!inPast_) return makeError(ErrorKind::Usage, "the live machine runs on itself");
    const uint64_t at = cur_;
    if (!valid_) GB_TRY(seek(at));
    Scan scan;
    scan.mode = Mode::Forward;
    scan.points = &points;
    scan.after = at;
    GB_TRY(runTo(arrivals_, scan));
    if (scan.interrupted && !scan.found && cur_ < arrivals_) {
        HistoryStop stop;
        stop.kind = HistoryStop::Kind::Interrupt;
        stop.position = cur_;
        return stop;
    }
    if (scan.found) {
        // A watched access by the last instruction run live is reported at arrivals_, which is the
        // live machine's position and no longer the past.
        inPast_ = scan.hit.position < arrivals_;
        return scan.hit;
    }
    inPast_ = false;
    HistoryStop stop;
    stop.kind = HistoryStop::Kind::Live;
    stop.position = arrivals_;
    return stop;
}

DebugRegisters History::registers() const { return readDebugRegisters(uc_); }

// Reads the memory of the replay, so a seek must have loaded it first. The range has to lie within
// one area; the sum is made in 64 bits so that a large length cannot wrap and pass the test.
bool History::read(uint32_t address, uint32_t length, uint8_t* out) const
{
    for (const Area& a : areas_)
        if (address >= a.start && static_cast<uint64_t>(address - a.start) + length <= a.size) {
            std::memcpy(out, a.replay + (address - a.start), length);
            return true;
        }
    // The host's code and stubs do not change: the live machine's.
    auto bytes = machine_.read(address, length);
    if (!bytes) return false;
    std::memcpy(out, bytes->data(), length);
    return true;
}

}  // namespace gaugebench
