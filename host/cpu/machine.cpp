#include "gaugebench/machine.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "decode.h"
#include "gaugebench/bytes.h"
#include "host_code.h"
#include "process_guards.h"
#include "registers.h"
#include "return_rules.h"

namespace gaugebench {
namespace {

using namespace insn;

constexpr uint32_t kPage = 0x1000;
// How deep calls may nest (a host function calling module code that calls a host function
// that calls module code...), and the stack a nested call keeps below its caller's frame.
constexpr size_t kMaxCallDepth = 64;
constexpr uint32_t kNestedStackReserve = 0x1000;
}  // namespace

namespace {



// x87 80-bit register to double, bit-exact for NaN, infinities and signed zero.
double fromExtended(const uint8_t raw[10])
{
    uint64_t mantissa;
    std::memcpy(&mantissa, raw, 8);
    uint16_t se = static_cast<uint16_t>(raw[8] | (raw[9] << 8));
    bool negative = (se & 0x8000) != 0;
    uint16_t exponent = se & 0x7FFF;
    if (exponent == 0x7FFF) {
        uint64_t fraction = mantissa & 0x7FFFFFFFFFFFFFFFull;
        uint64_t bits = (negative ? 0x8000000000000000ull : 0) | 0x7FF0000000000000ull;
        if (fraction != 0) {
            uint64_t payload = fraction >> 11;
            if (payload == 0) payload = 1ull << 51;
            bits |= payload;
        }
        return bitsDouble(bits);
    }
    long double ld;
    static_assert(sizeof(long double) >= 10, "x87 extended long double expected");
    std::memset(&ld, 0, sizeof ld);
    std::memcpy(&ld, raw, 10);
    return static_cast<double>(ld);
}

}  // namespace

Result<std::unique_ptr<Machine>> Machine::create(uint32_t base, const std::vector<uint8_t>& image,
                                                 const std::vector<Section>& sections, uint32_t resourceRva)
{
    std::unique_ptr<Machine> m(new Machine());
    uint64_t span = (static_cast<uint64_t>(image.size()) + kPage - 1) / kPage * kPage;
    if (base % kPage != 0 || span == 0 || base + span > hostmem::kBase)
        return makeError(ErrorKind::Format, "image at " + hex(base) + " (" + hex(span) +
                                                " bytes) collides with host memory at " + hex(hostmem::kBase));
    m->base_ = base;
    m->size_ = static_cast<uint32_t>(span);
    optOutOfHugePages();
    if (uc_open(UC_ARCH_X86, UC_MODE_32, &m->uc_) != UC_ERR_OK)
        return makeError(ErrorKind::Io, "cannot start the x86 emulator");
    installAbortLanding();
    uc_engine* uc = m->uc_;

    // The image's regions: the headers up to the first section, then every section (clipped to
    // the image). A section's flags say what module code may do there.
    static_assert(kNotCode == 0);
    m->insnKind_.resize(m->size_);
    m->writeFree_.resize(m->size_);
    uint32_t firstSection = m->size_;
    for (const auto& s : sections) firstSection = std::min(firstSection, s.virtualAddress);
    if (firstSection > 0) m->regions_.push_back({base, base + firstSection, "the headers", false, false});
    for (const auto& s : sections) {
        uint64_t start = std::min<uint64_t>(s.virtualAddress, span);
        uint64_t end = std::min<uint64_t>(start + (s.virtualSize + kPage - 1) / kPage * kPage, span);
        if (end <= start) continue;
        bool resources = resourceRva != 0 && resourceRva >= s.virtualAddress && resourceRva - s.virtualAddress < s.virtualSize;
        Region r{base + static_cast<uint32_t>(start), base + static_cast<uint32_t>(end), s.name.empty() ? "a nameless section" : s.name,
                 s.executable(), s.writable() && !resources};
        if (resources) r.name += " (resources)";
        if (r.code) std::fill(m->insnKind_.begin() + start, m->insnKind_.begin() + end, kUnknown);
        if (r.writable) std::fill(m->writeFree_.begin() + start, m->writeFree_.begin() + end, uint8_t{1});
        m->regions_.push_back(std::move(r));
    }
    std::sort(m->regions_.begin(), m->regions_.end(), [](const Region& a, const Region& b) { return a.start < b.start; });

    // Pages take the union of the code protections of the regions on them (sections aligned
    // below a page may share one); the code hook holds module code to each region's exact
    // bounds. A page is writable only if all of it is writable data: module code writes it at
    // full speed. Module code's writes to any other page stop in onWriteProtected, which
    // refuses them or makes them itself (protect() takes the pages of host-read records too).
    std::vector<uint32_t> perms(m->size_ / kPage, UC_PROT_READ);
    std::vector<uint32_t> writableBytes(perms.size(), 0);
    for (const auto& r : m->regions_)
        for (uint32_t page = (r.start - base) / kPage; page * uint64_t{kPage} < r.end - base; ++page) {
            if (r.code) perms[page] |= UC_PROT_EXEC;
            const uint64_t from = std::max<uint64_t>(r.start - base, uint64_t{page} * kPage);
            const uint64_t to = std::min<uint64_t>(r.end - base, uint64_t{page + 1} * kPage);
            if (r.writable) writableBytes[page] += static_cast<uint32_t>(to - from);
        }
    for (size_t page = 0; page < perms.size(); ++page)
        if (writableBytes[page] == kPage) perms[page] |= UC_PROT_WRITE;
    // The image and the stack are the machine's own memory, mapped into the emulator, so the
    // host reads and writes them (arguments, source values, records) without entering it.
    // The pages come zeroed from the system and take memory only once touched: of the 1 MiB
    // stack, a call uses the top few KiB.
    const auto pages = [](size_t bytes) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return std::unique_ptr<uint8_t[], FreeMemory>(p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p), FreeMemory{bytes});
    };
    m->imageMemory_ = pages(m->size_);
    m->stackMemory_ = pages(hostmem::kStackSize);
    if (!m->imageMemory_ || !m->stackMemory_) return makeError(ErrorKind::Io, "out of memory for the module image");
    std::memcpy(m->imageMemory_.get(), image.data(), image.size());
    m->codePage_.assign(perms.size(), 0);
    for (size_t page = 0; page < perms.size(); ++page) m->codePage_[page] = (perms[page] & UC_PROT_EXEC) != 0;
    m->pagePerms_ = perms;
    for (size_t first = 0; first < perms.size();) {
        size_t last = first;
        while (last + 1 < perms.size() && perms[last + 1] == perms[first]) ++last;
        if (uc_mem_map_ptr(uc, base + first * kPage, (last - first + 1) * kPage, perms[first],
                           m->imageMemory_.get() + first * kPage) != UC_ERR_OK)
            return makeError(ErrorKind::Io, "cannot map module memory in the emulator");
        first = last + 1;
    }
    // Host memory: only the stubs and the host's code page may run (the host's code only
    // where a call starts and where it returns: onHostCode), only the stack may be written by
    // module code. The entry data's page is the machine's own memory, which the host writes
    // before each call and module code may only read.
    m->entryMemory_ = pages(kPage);
    if (!m->entryMemory_) return makeError(ErrorKind::Io, "out of memory for the host pages");
    if (uc_mem_map(uc, hostmem::kBase, hostmem::kStubs - hostmem::kBase, UC_PROT_READ) != UC_ERR_OK ||
        uc_mem_map(uc, hostmem::kStubs, hostmem::kStubsEnd - hostmem::kStubs, UC_PROT_READ | UC_PROT_EXEC) != UC_ERR_OK ||
        uc_mem_map(uc, hostmem::kStubsEnd, hostmem::kHostCode - hostmem::kStubsEnd, UC_PROT_READ) != UC_ERR_OK ||
        uc_mem_map(uc, hostmem::kHostCode, kPage, UC_PROT_READ | UC_PROT_EXEC) != UC_ERR_OK ||
        uc_mem_map_ptr(uc, hostmem::kEntryData, kPage, UC_PROT_READ, m->entryMemory_.get()) != UC_ERR_OK ||
        uc_mem_map(uc, hostmem::kEntryData + kPage, hostmem::kStackLow - hostmem::kEntryData - kPage, UC_PROT_READ) != UC_ERR_OK ||
        uc_mem_map_ptr(uc, hostmem::kStackLow, hostmem::kStackSize, UC_PROT_READ | UC_PROT_WRITE, m->stackMemory_.get()) != UC_ERR_OK)
        return makeError(ErrorKind::Io, "cannot map host memory in the emulator");
    for (const auto& r : m->regions_)
        if (r.code && holdsUntranslatable(image.data() + std::min<size_t>(r.start - base, image.size()),
                                          std::min<size_t>(r.end - base, image.size()) - std::min<size_t>(r.start - base, image.size()),
                                          r.start))
            m->untranslatable_ = true;
    if (m->untranslatable_) m->stderrCapture_ = std::make_unique<StderrCapture>();
    if (csh cs = 0; cs_open(CS_ARCH_X86, CS_MODE_32, &cs) == CS_ERR_OK) m->disassembler_ = cs;
    // No address ends a call: the emulator stops at a halt (the return code's, or one a hook
    // turns into a fault) or when a hook stops it, never at a clean stop module code could
    // reach by a jump.
    if (uc_ctl_exits_enable(uc) != UC_ERR_OK || uc_ctl_set_exits(uc, nullptr, 0) != UC_ERR_OK)
        return makeError(ErrorKind::Io, "cannot set up the x86 emulator");

    // Stubs: every byte halts, so a stub the hook does not redirect stops.
    const std::vector<uint8_t> stubs(hostmem::kStubsEnd - hostmem::kStubs, 0xF4);
    if (uc_mem_write(uc, hostmem::kStubs, stubs.data(), stubs.size()) != UC_ERR_OK)
        return makeError(ErrorKind::Io, "cannot write the host function stubs");
    GB_ASSIGN(const HostCodePage hostCode, buildHostCodePage());
    const uint32_t returnHalt = hostCode.returnHalt;
    put32(m->entryMemory_.get() + kControlWordAt, kPlatformFpuControl);
    if (uc_mem_write(uc, hostmem::kHostCode, hostCode.bytes.data(), hostCode.bytes.size()) != UC_ERR_OK)
        return makeError(ErrorKind::Io, "cannot write the host's code page");
    // The platform's floating-point control state, set once: calls must leave it as they found
    // it. The system flags of EFLAGS (IF set) likewise, for the entry code.
    uint32_t eflags = kEntryEflags, fpcw = kPlatformFpuControl, mxcsr = kPlatformMxcsr;
    if (uc_reg_write(uc, UC_X86_REG_EFLAGS, &eflags) != UC_ERR_OK || uc_reg_write(uc, UC_X86_REG_FPCW, &fpcw) != UC_ERR_OK ||
        uc_reg_write(uc, UC_X86_REG_MXCSR, &mxcsr) != UC_ERR_OK)
        return makeError(ErrorKind::Io, "cannot set the platform's control state in the x86 emulator");

    // Hooks only where code may run: the image, the stub page and the host's code page (the
    // rest of host memory cannot be fetched from). On the stub page every slot is a block of
    // one instruction (hlt), so a block hook sees each one. On the host's code page a block
    // hook sees every block but those a call runs (the entry code in either form, the return
    // code's two), so a call runs no hook outside module code; the image's code hook is the
    // only one the emulator asks about each module instruction. No hook watches every write
    // (one would send every load and store of module code through the emulator's slow path):
    // writes are checked by page protection, and the pages module code may not write at full
    // speed come to onWriteProtected.
    // A hook the emulator refuses would leave module code running unaudited: the machine is
    // refused instead.
    uc_hook h;
    bool hooked = true;
    const auto hook = [&](int type, void* callback, uint64_t first, uint64_t last) {
        hooked = hooked && uc_hook_add(uc, &h, type, callback, m.get(), first, last) == UC_ERR_OK;
    };
    uint64_t imageEnd = static_cast<uint64_t>(base) + span - 1;
    hook(UC_HOOK_CODE, reinterpret_cast<void*>(&Machine::onCode), base, imageEnd);
    hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(&Machine::onStub), hostmem::kStubs, hostmem::kStubsEnd - 1);
    hook(UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&Machine::onWriteProtected), 1, 0);
    hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Machine::onInvalid), 1, 0);
    hook(UC_HOOK_INTR, reinterpret_cast<void*>(&Machine::onInterrupt), 1, 0);
    static_assert(hostmem::kEntry == hostmem::kHostCode && kEntryQuick > hostmem::kEntry + 1 &&
                  hostmem::kSentinel > kEntryQuick + 1 && kEntryTrap < kReturnMismatch &&
                  kReturnMismatch < kDoubleReturn && kDoubleReturn < hostmem::kHostCode + kPage);
    if (returnHalt <= hostmem::kSentinel + 1 || returnHalt + 1 >= kEntryTrap)
        return makeError(ErrorKind::Io, "the host's return code does not fit its place");
    for (auto [first, last] : {std::pair{hostmem::kEntry + 1, kEntryQuick - 1}, std::pair{kEntryQuick + 1, hostmem::kSentinel - 1},
                               std::pair{hostmem::kSentinel + 1, returnHalt - 1}, std::pair{returnHalt + 1, hostmem::kHostCode + kPage - 1}})
        hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(&Machine::onHostCode), first, last);
    if (!hooked) return makeError(ErrorKind::Io, "the x86 emulator refused a hook of the audit");
    return m;
}

Machine::~Machine()
{
    if (debug_) debug_->hooks->released(*this);
    stderrCapture_.reset();
    if (disassembler_) {
        csh cs = disassembler_;
        cs_close(&cs);
    }
    if (uc_) uc_close(uc_);
}

Result<void> Machine::protect(uint32_t address, uint32_t length, std::string_view label, std::string_view type)
{
    if (length == 0) return {};
    uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(address) + length, 0xFFFFFFFFull));
    auto it = protected_.find(address);
    if (it != protected_.end() && it->second.first >= end) return {};
    protected_[address] = {end, std::string(label)};
    protectedTypes_[address] = std::string(type);
    longestProtected_ = std::max(longestProtected_, end - address);
    if (end > base_ && address < base_ + size_)
        std::fill(writeFree_.begin() + (std::max(address, base_) - base_),
                  writeFree_.begin() + (std::min<uint64_t>(end, uint64_t{base_} + size_) - base_), uint8_t{0});
    // Module code's writes to the record's pages stop in onWriteProtected from here on, in a
    // call that is running too (a record a service protects is held at once).
    if (end <= base_ || address >= base_ + size_) return {};
    const uint32_t first = (std::max(address, base_) - base_) / kPage;
    const uint32_t last = (std::min<uint64_t>(end, uint64_t{base_} + size_) - 1 - base_) / kPage;
    for (uint32_t page = first; page <= last; ++page)
        if (pagePerms_[page] & UC_PROT_WRITE) {
            // Refused, the record would stay writable at full speed: the caller fails.
            if (uc_mem_protect(uc_, base_ + page * kPage, kPage, pagePerms_[page] & ~uint32_t{UC_PROT_WRITE}) != UC_ERR_OK)
                return makeError(ErrorKind::Io, "the x86 emulator cannot protect " + std::string(label) + " at " + hex(address));
            pagePerms_[page] &= ~uint32_t{UC_PROT_WRITE};
        }
    return {};
}

std::optional<Machine::ProtectedRecord> Machine::protectedRecordAt(uint32_t address) const
{
    for (auto it = protected_.begin(); it != protected_.end() && it->first <= address; ++it)
        if (it->second.first > address) {
            auto type = protectedTypes_.find(it->first);
            return ProtectedRecord{it->first, it->second.second, type != protectedTypes_.end() ? type->second : ""};
        }
    return std::nullopt;
}

const std::string* Machine::protectedLabel(uint32_t address, uint32_t length) const
{
    uint64_t end = static_cast<uint64_t>(address) + length;
    // Ranges may overlap; check every range starting before `end` that can reach `address`:
    // none starts more than the longest range's length below it.
    const uint32_t from = address > longestProtected_ ? address - longestProtected_ : 0;
    for (auto it = protected_.lower_bound(from); it != protected_.end() && it->first < end; ++it)
        if (it->second.first > address) return &it->second.second;
    return nullptr;
}

void Machine::FreeMemory::operator()(uint8_t* p) const { munmap(p, bytes); }

template <class T>
T* Machine::ZeroedAllocator<T>::allocate(size_t n)
{
    // Fresh pages from the system are zero and take memory once touched; a small table
    // comes from calloc, which zeroes it.
    if (n * sizeof(T) >= (64u << 10)) {
        void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void* p = std::calloc(n, sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
}

template <class T>
void Machine::ZeroedAllocator<T>::deallocate(T* p, size_t n)
{
    if (n * sizeof(T) >= (64u << 10)) munmap(p, n * sizeof(T));
    else std::free(p);
}

template struct Machine::ZeroedAllocator<uint8_t>;

const Machine::Region* Machine::regionAt(uint32_t address) const
{
    for (const auto& r : regions_)
        if (address >= r.start && address < r.end) return &r;
    return nullptr;
}

const Machine::ExtraRegion* Machine::extraRegionAt(uint32_t address, uint32_t length) const
{
    for (const auto& r : extraRegions_)
        if (address >= r.start && fits(r.end - r.start, address - r.start, length)) return &r;
    return nullptr;
}

Result<uint8_t*> Machine::mapRegion(uint32_t address, uint32_t size, bool writable, std::string name)
{
    const uint64_t end = static_cast<uint64_t>(address) + (static_cast<uint64_t>(size) + kPage - 1) / kPage * kPage;
    if (address % kPage != 0 || size == 0 || end > hostmem::kBase ||
        (address < static_cast<uint64_t>(base_) + size_ && end > base_))
        return makeError(ErrorKind::Usage, name + " at " + hex(address) + " (" + hex(size) +
                                               " bytes) does not fit beside the module image and host memory");
    for (const auto& r : extraRegions_)
        if (address < r.end && end > r.start)
            return makeError(ErrorKind::Usage, name + " at " + hex(address) + " overlaps " + r.name);
    const size_t bytes = static_cast<size_t>(end - address);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return makeError(ErrorKind::Io, "out of memory for " + name);
    std::unique_ptr<uint8_t[], FreeMemory> memory(static_cast<uint8_t*>(p), FreeMemory{bytes});
    if (uc_mem_map_ptr(uc_, address, bytes, UC_PROT_READ | (writable ? UC_PROT_WRITE : 0), memory.get()) != UC_ERR_OK)
        return makeError(ErrorKind::Io, "cannot map " + name + " in the emulator");
    uint8_t* at = memory.get();
    extraMemory_.push_back(std::move(memory));
    extraRegions_.push_back({address, static_cast<uint32_t>(end), std::move(name), writable, at});
    std::sort(extraRegions_.begin(), extraRegions_.end(), [](const ExtraRegion& a, const ExtraRegion& b) { return a.start < b.start; });
    return at;
}

Result<void> Machine::setThreadBlock(uint32_t address)
{
    // A descriptor table of the host's: flat 32-bit code and data for the other segment
    // registers (which, once a table is loaded, are read through it: a stack segment left on
    // the empty entry runs as a 16-bit one), and FS's data segment at the block (entry 3,
    // privilege 3).
    const auto descriptor = [](uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
        return (limit & 0xFFFF) | static_cast<uint64_t>(base & 0xFFFFFF) << 16 | static_cast<uint64_t>(access) << 40 |
               static_cast<uint64_t>((limit >> 16) & 0xF) << 48 | static_cast<uint64_t>(flags & 0xF) << 52 |
               static_cast<uint64_t>(base >> 24) << 56;
    };
    const uint64_t table[4] = {0, descriptor(0, 0xFFFFF, 0x9B, 0xC), descriptor(0, 0xFFFFF, 0x93, 0xC),
                               descriptor(address, 0xFFF, 0xF3, 0x4)};
    uc_x86_mmr gdtr{};
    gdtr.base = hostmem::kDescriptors;
    gdtr.limit = sizeof table - 1;
    const uint32_t data = 2 << 3, thread = 3 << 3 | 3;
    bool ok = uc_mem_write(uc_, hostmem::kDescriptors, table, sizeof table) == UC_ERR_OK &&
              uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr) == UC_ERR_OK;
    for (int r : {UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_GS})
        ok = ok && uc_reg_write(uc_, r, &data) == UC_ERR_OK;
    ok = ok && uc_reg_write(uc_, UC_X86_REG_FS, &thread) == UC_ERR_OK;
    if (!ok) return makeError(ErrorKind::Io, "the x86 emulator cannot point FS at the thread's block");
    return {};
}

std::string Machine::where(uint32_t address) const
{
    if (const Region* r = regionAt(address)) return "in " + r->name;
    if (const ExtraRegion* r = extraRegionAt(address)) return "in " + r->name;
    if (inImage(address)) return "in the module image, outside its sections";
    if (address >= hostmem::kBase && address < hostmem::kEnd) {
        if (address >= hostmem::kStubs && address < hostmem::kStubsEnd) return "in host memory (host function stubs)";
        if (address >= hostmem::kServiceTable && address < hostmem::kServiceTable + hostmem::kServiceTableSize)
            return "in host memory (the service table)";
        if (address >= hostmem::kHeap && address < hostmem::kHeap + hostmem::kHeapSize)
            return "in host memory (image records)";
        if (address >= hostmem::kStackLow) return "in host memory (the stack)";
        return "in host memory";
    }
    return "in unmapped memory";
}

bool Machine::writableInImage(uint32_t address) const
{
    if (inImage(address) && !unprotected_.empty() && unprotected_[(address - base_) / kPage]) return true;
    const Region* r = regionAt(address);
    return r && r->writable;
}

void Machine::refreshWriteFree(uint32_t page)
{
    // Writable where the section is (or the page was made writable), but never a record the
    // host reads.
    const uint32_t from = page * kPage, to = std::min(size_, from + kPage);
    for (uint32_t i = from; i < to; ++i) writeFree_[i] = writableInImage(base_ + i) && !protectedLabel(base_ + i, 1);
}

std::optional<Machine::PageRun> Machine::pageRun(uint32_t address) const
{
    const auto accessOf = [&](uint32_t page) {
        const uint32_t at = base_ + page * kPage;
        const bool write = writableInImage(at), code = pagePerms_[page] & UC_PROT_EXEC;
        return code ? (write ? PageAccess::ExecuteReadWrite : PageAccess::ExecuteRead)
                    : (write ? PageAccess::ReadWrite : PageAccess::ReadOnly);
    };
    if (inImage(address)) {
        const Region* r = regionAt(address);
        const uint32_t start = r ? r->start : base_, end = r ? r->end : base_ + size_;
        uint32_t page = (address - base_) / kPage;
        const PageAccess access = accessOf(page);
        uint32_t last = page;
        while (base_ + (last + 1) * kPage < end && accessOf(last + 1) == access) ++last;
        uint32_t first = page;
        while (base_ + first * kPage > start && accessOf(first - 1) == access) --first;
        return PageRun{base_ + first * kPage, (last - first + 1) * kPage, base_, access};
    }
    if (const ExtraRegion* r = extraRegionAt(address))
        return PageRun{r->start, r->end - r->start, r->start, r->writable ? PageAccess::ReadWrite : PageAccess::ReadOnly};
    if (address >= hostmem::kStackLow && address < hostmem::kEnd)
        return PageRun{hostmem::kStackLow, hostmem::kStackSize, hostmem::kStackLow, PageAccess::ReadWrite};
    if (address >= hostmem::kBase && address < hostmem::kEnd)
        return PageRun{address & ~(kPage - 1), kPage, hostmem::kBase, PageAccess::ReadOnly};
    return std::nullopt;
}

Result<Machine::PageAccess> Machine::setPageAccess(uint32_t address, uint32_t size, PageAccess access)
{
    if (size == 0 || !inImage(address, size))
        return makeError(ErrorKind::Usage, "pages at " + hex(address) + " (" + hex(size) + " bytes) are not the module's own");
    if (unprotected_.empty()) unprotected_.assign(size_ / kPage, 0);
    const uint32_t first = (address - base_) / kPage, last = (address - base_ + size - 1) / kPage;
    const PageAccess old = pageRun(base_ + first * kPage)->access;
    const bool write = access == PageAccess::ReadWrite || access == PageAccess::ExecuteReadWrite;
    for (uint32_t page = first; page <= last; ++page) {
        const Region* r = regionAt(base_ + page * kPage);
        unprotected_[page] = write && !(r && r->writable);
        refreshWriteFree(page);
    }
    return old;
}

Result<std::vector<uint8_t>> Machine::read(uint32_t address, uint32_t length) const
{
    bool hostRange = address >= hostmem::kBase && fits(hostmem::kEnd - hostmem::kBase, address - hostmem::kBase, length);
    if (const uint8_t* at = direct(address, length, false)) return std::vector<uint8_t>(at, at + length);
    if (const ExtraRegion* r = extraRegionAt(address, length))
        return std::vector<uint8_t>(r->memory + (address - r->start), r->memory + (address - r->start) + length);
    if (!inImage(address, length) && !hostRange)
        return makeError(ErrorKind::Record, "read of " + std::to_string(length) + " bytes at " + hex(address) +
                                                " outside module and host memory");
    std::vector<uint8_t> out(length);
    if (length && uc_mem_read(uc_, address, out.data(), length) != UC_ERR_OK)
        return makeError(ErrorKind::Record, "cannot read " + std::to_string(length) + " bytes at " + hex(address));
    return out;
}

bool Machine::moduleMayWrite(uint32_t address, uint32_t length) const
{
    if (length == 0) return true;
    if (inImage(address, length))
        return std::memchr(&writeFree_[address - base_], 0, length) == nullptr;
    if (const ExtraRegion* r = extraRegionAt(address, length)) return r->writable;
    return address >= hostmem::kStackLow && fits(hostmem::kStackSize, address - hostmem::kStackLow, length);
}

uint32_t Machine::framePointer() const
{
    uint32_t v = 0;
    uc_reg_read(uc_, UC_X86_REG_EBP, &v);
    return v;
}

long double Machine::st0() const
{
    uint8_t raw[10] = {};
    uc_reg_read(uc_, UC_X86_REG_ST0, raw);
    long double v;
    std::memset(&v, 0, sizeof v);
    std::memcpy(&v, raw, 10);
    return v;
}

void Machine::setSt0(long double value)
{
    uint8_t raw[16] = {};
    std::memcpy(raw, &value, 10);
    uc_reg_write(uc_, UC_X86_REG_ST0, raw);
}

void Machine::popSt0()
{
    // The tag word holds two bits per physical register: 11 is empty. TOP is bits 11..13 of
    // the status word.
    const uint32_t status = reg(uc_, UC_X86_REG_FPSW), top = (status >> 11) & 7;
    setReg(uc_, UC_X86_REG_FPTAG, (reg(uc_, UC_X86_REG_FPTAG) | 3u << (2 * top)) & 0xFFFF);
    setReg(uc_, UC_X86_REG_FPSW, ((status & ~0x3800u) | ((top + 1) & 7) << 11) & 0xFFFF);
}

Result<uint32_t> Machine::read32(uint32_t address) const
{
    if (const uint8_t* at = direct(address, 4, false)) return get32(at);
    GB_ASSIGN(auto b, read(address, 4));
    return get32(b.data());
}

Result<void> Machine::writeElsewhere(uint32_t address, const void* data, uint32_t length)
{
    bool hostRange = address >= hostmem::kBase && fits(hostmem::kEnd - hostmem::kBase, address - hostmem::kBase, length);
    if (const ExtraRegion* r = extraRegionAt(address, length)) {
        std::memcpy(r->memory + (address - r->start), data, length);
        return {};
    }
    if (!inImage(address, length) && !hostRange)
        return makeError(ErrorKind::Record, "write of " + std::to_string(length) + " bytes at " + hex(address) +
                                                " outside module and host memory");
    if (uc_mem_write(uc_, address, data, length) != UC_ERR_OK)
        return makeError(ErrorKind::Record, "cannot write at " + hex(address));
    // A write into code: the emulator keeps what it translated from the old bytes until
    // told to drop it, and the host decodes them again.
    if (inImage(address, length)) {
        forgetDecoded(address, length);
        uc_ctl_remove_cache(uc_, address, static_cast<uint64_t>(address) + length);
    }
    return {};
}

Result<void> Machine::write32(uint32_t address, uint32_t value)
{
    uint8_t b[4];
    put32(b, value);
    return write(address, b, 4);
}


void Machine::fail(Violation v, std::string message, const std::string& specifics)
{
    limit_ = 0;
    if (!failed_) {
        failed_ = true;
        failure_ = abi(v == Violation::None ? Violation::CpuFault : v, std::move(message), specifics);
        if (debug_) debugFault(failure_);
    }
    uc_emu_stop(uc_);
}

uint8_t Machine::classify(uint32_t address, uint32_t size)
{
    const uint32_t offset = address - base_;
    return classifyInstruction(disassembler_, imageMemory_.get() + offset, std::min(size, size_ - offset), address);
}

void Machine::forgetDecoded(uint32_t address, uint32_t length)
{
    // An x86 instruction is at most 15 bytes: any decoded at most 14 bytes before the change
    // may hold changed bytes.
    const uint32_t from = address - base_ > 14 ? address - base_ - 14 : 0;
    const uint32_t to = std::min<uint64_t>(static_cast<uint64_t>(address - base_) + length, size_);
    for (uint32_t i = from; i < to; ++i)
        if (insnKind_[i] != kNotCode) insnKind_[i] = kUnknown;
}

void Machine::checkFisttp(uint32_t bytes)
{
    uint8_t raw[10] = {};
    uc_reg_read(uc_, UC_X86_REG_ST0, raw);
    long double v;
    std::memset(&v, 0, sizeof v);
    std::memcpy(&v, raw, 10);
    long double limit = bytes == 2 ? 32768.0L : bytes == 4 ? 2147483648.0L : 9223372036854775808.0L;
    long double t = v < 0 ? -v : v;
    bool indefinite = v != v || (v >= 0 ? t >= limit : t >= limit + 1.0L);
    if (!indefinite) return;
    // The integer indefinite has only the sign bit set: -limit, which the emulator stores
    // exactly. The instruction pops ST0, so the value put there is seen by nothing else.
    const long double indefiniteValue = -limit;
    std::memcpy(raw, &indefiniteValue, 10);
    uc_reg_write(uc_, UC_X86_REG_ST0, raw);
}

void Machine::onCode(uc_struct*, uint64_t address, uint32_t size, void* self)
{
    // Every module instruction comes here (the hook covers the image only): a plain
    // instruction of code under the limit is counted in a few steps, anything else goes on
    // to onCodeSlow. The limit is 0 until the call's first instruction has run and after a
    // failure, the budget in between.
    auto* m = static_cast<Machine*>(self);
    const uint32_t a = static_cast<uint32_t>(address);
    if (m->insnKind_[a - m->base_] == kPlain && m->instructions_ < m->limit_) {
        ++m->instructions_;
        m->lastInstruction_ = a;
        return;
    }
    m->onCodeSlow(a, size);
}

[[gnu::noinline]] void Machine::onCodeSlow(uint32_t a, uint32_t size)
{
    if (failed_ || !inImage(a)) return;
    if (!started_) {
        // The call's first instruction: the entry code has run, and module code that jumps
        // into it again from here on ends at the trap.
        started_ = true;
        limit_ = budget_;
        put32(entryMemory_.get() + kCalleeAt, kEntryTrap);
        put32(entryMemory_.get() + kQuickCalleeAt, kQuickEntryTrap);
        if (insnKind_[a - base_] == kPlain && budget_ > 0) {
            ++instructions_;
            lastInstruction_ = a;
            return;
        }
    }
    if (insnKind_[a - base_] == kNotCode) {
        fail(Violation::DataExecution, "execution at " + hex(a) + " " + where(a) + ", which is not code");
        return;
    }
    uint8_t known = insnKind_[a - base_];
    if (known == kUnknown) {
        known = classify(a, size);
        // Code on a page module code writes at full speed may change without the host
        // seeing it (the emulator translates it again): it is decoded at every run.
        if (!(pagePerms_[(a - base_) / kPage] & UC_PROT_WRITE)) insnKind_[a - base_] = known;
    }
    lastInstruction_ = a;
    if (known == kHalts) {
        fail(Violation::CpuFault, "module code halted at " + hex(a) + " instead of returning",
             "hlt stops the processor: return to the host instead");
        return;
    }
    if (known == kChangesState) {
        stateChanged_ = true;
        lastStateChange_ = a;
    } else if (known != kPlain) checkFisttp(known);
    if (++instructions_ > budget_)
        fail(Violation::InstructionBudget,
             "module code ran past its budget of " + std::to_string(budget_) + " instructions (at " + hex(a) + ")");
}

void Machine::onStub(uc_struct* uc, uint64_t address, uint32_t, void* self)
{
    // Every block that starts among the stubs: a host function's stub, a block of one hlt.
    auto* m = static_cast<Machine*>(self);
    if (m->failed_) return;
    const uint32_t a = static_cast<uint32_t>(address);
    if ((a - hostmem::kStubs) % 4 != 0) {
        m->fail(Violation::ExecuteOutside, "execution inside a service stub at " + hex(a));
        return;
    }
    const uint32_t index = (a - hostmem::kStubs) / 4;
    const uint32_t esp = reg(uc, UC_X86_REG_ESP);
    auto ret = m->read32(esp);
    if (!ret) {
        m->fail(Violation::CpuFault, "host function " + hex(a) + " called with a bad stack pointer " + hex(esp));
        return;
    }
    ++m->serviceCalls_;
    if (m->history_) [[unlikely]] {
        m->history_->leaving();
        m->history_->crossed();
        m->history_->hostFunction(index);
    }
    if (!m->hostCalls_) {
        m->fail(Violation::UnusedService, "module code called the host function stub at " + hex(a) + ", which nothing answers");
        return;
    }
    if (index < m->callsBack_.size() && m->callsBack_[index]) {
        // It may run module code itself: it runs once the emulator has stopped (run).
        m->hostPending_ = true;
        m->hostIndex_ = index;
        m->hostEsp_ = esp;
        m->hostReturn_ = *ret;
        uc_emu_stop(uc);
        return;
    }
    Result<HostReturn> r = m->hostCalls_->run(index, esp, *ret);
    if (!r) {
        m->failed_ = true;
        m->failure_ = r.error();
        if (m->debug_) m->debugFault(m->failure_);
        uc_emu_stop(uc);
        return;
    }
    m->finishHostCall(*r, esp, *ret);
}

void Machine::finishHostCall(const HostReturn& r, uint32_t esp, uint32_t returnAddress)
{
    // As the function's own `ret` would: the result, ESP past the return address and the
    // arguments it removes, then back to its caller (through the host's page for a double).
    setReg(uc_, UC_X86_REG_EAX, r.eax);
    if (r.setsEdx) setReg(uc_, UC_X86_REG_EDX, r.edx);
    setReg(uc_, UC_X86_REG_ESP, esp + 4 + r.argumentBytes);
    if (r.pushesDouble) {
        std::memcpy(entryMemory_.get() + kHostDoubleAt, &r.st0, 8);
        put32(entryMemory_.get() + kHostReturnAt, returnAddress);
        st0Return_ = true;
        setReg(uc_, UC_X86_REG_EIP, kDoubleReturn);
    } else {
        setReg(uc_, UC_X86_REG_EIP, returnAddress);
    }
}

bool Machine::onWriteProtected(uc_struct*, int, uint64_t address, int size, int64_t value, void* self)
{
    // Only pages that module code may not write at full speed come here (see create and
    // protect). The write is refused (the call stops and is reported), or made here: the
    // emulator leaves a write on such a page to the hook.
    auto* m = static_cast<Machine*>(self);
    if (!m->running_ || m->failed_) return false;
    uint32_t a = static_cast<uint32_t>(address);
    uint32_t n = static_cast<uint32_t>(size);
    if (a >= hostmem::kBase && a < hostmem::kEnd) {
        m->written_ = a;
        m->fail(Violation::HostWrite, "module code wrote " + std::to_string(n) + " bytes at " + hex(a) + " " + m->where(a));
        return false;
    }
    if (const ExtraRegion* r = m->extraRegionAt(a); r && !r->writable) {
        m->written_ = a;
        m->fail(Violation::ReadOnlyWrite, "module code wrote " + std::to_string(n) + " bytes at " + hex(a) + " in " + r->name +
                                              ", which is read-only");
        return false;
    }
    if (!m->inImage(a, n) || n > 8) return false;  // the emulator reports it as a CPU fault
    const uint8_t* free = &m->writeFree_[a - m->base_];
    bool allFree = true;
    for (uint32_t i = 0; i < n; ++i) allFree = allFree && free[i] != 0;
    if (!allFree) {
        if (const std::string* label = m->protectedLabel(a, n)) {
            m->written_ = a;
            m->fail(Violation::RecordWrite, "module code wrote " + std::to_string(n) + " bytes at " + hex(a) + " into " + *label);
            return false;
        }
        uint32_t bad = !m->writableInImage(a) ? a : a + n - 1;
        if (!m->writableInImage(bad)) {
            m->written_ = a;
            m->fail(Violation::ReadOnlyWrite, "module code wrote " + std::to_string(n) + " bytes at " + hex(a) + " " +
                                                  m->where(bad) + ", which is read-only");
            return false;
        }
    }
    uint8_t bytes[8];
    for (uint32_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    if (m->codePage_[(a - m->base_) / kPage] || m->codePage_[(a + n - 1 - m->base_) / kPage])
    {
        // Code that may have been translated: the emulator's copy is dropped, so the next
        // run translates (and the host decodes) the new bytes.
        uc_mem_write(m->uc_, a, bytes, n);
        uc_ctl_remove_cache(m->uc_, a, static_cast<uint64_t>(a) + n);
        m->forgetDecoded(a, n);
    }
    else
        std::memcpy(m->imageMemory_.get() + (a - m->base_), bytes, n);
    return true;
}

void Machine::onHostCode(uc_struct*, uint64_t address, uint32_t, void* self)
{
    // Every block on the host's code page but those a call runs (the entry code in either
    // form, the return code's two): module code that jumps here is outside its code, as
    // anywhere else in host memory. A jump to the start of either form of the entry code runs
    // it and comes to that form's trap. The return code comes to kReturnMismatch where it
    // finds something amiss, marked in EDX.
    auto* m = static_cast<Machine*>(self);
    if (address == kReturnMismatch && !m->failed_ && reg(m->uc_, UC_X86_REG_EDX) == kMismatchMark) {
        m->returnMismatch_ = true;  // the hlt there ends the call
        return;
    }
    if (address == kDoubleReturn && m->st0Return_) {
        m->st0Return_ = false;  // a host function's double, on its way back to module code
        return;
    }
    const uint32_t a = address == kEntryTrap ? hostmem::kEntry : address == kQuickEntryTrap ? kEntryQuick : static_cast<uint32_t>(address);
    m->fail(Violation::ExecuteOutside, "execution at " + hex(a) + " " + m->where(a) + ", outside the module's code and the service stubs");
}

bool Machine::onInvalid(uc_struct*, int type, uint64_t address, int, int64_t, void* self)
{
    auto* m = static_cast<Machine*>(self);
    m->invalidSeen_ = true;
    m->invalidType_ = type;
    m->invalidAddress_ = address;
    return false;
}

namespace {

// What the CPU raised, by its vector, in the words of the processor manual.
std::string exceptionKind(uint32_t vector)
{
    switch (vector) {
    case 0: return "divide error (division by zero, or a quotient too large)";
    case 1: return "debug exception";
    case 3: return "breakpoint (int3)";
    case 4: return "overflow (into)";
    case 5: return "bound range exceeded";
    case 6: return "invalid opcode";
    case 7: return "device not available";
    case 8: return "double fault";
    case 10: return "invalid TSS";
    case 11: return "segment not present";
    case 12: return "stack-segment fault";
    case 13: return "general protection fault";
    case 14: return "page fault";
    case 16: return "x87 floating-point error";
    case 17: return "alignment check";
    case 18: return "machine check";
    case 19: return "SIMD floating-point exception";
    case 0x80: return "software interrupt int 0x80 (a system call; no system answers it here)";
    default:
        return vector >= 32 ? "software interrupt int " + hex(vector) : "CPU exception " + std::to_string(vector);
    }
}

}  // namespace

void Machine::onInterrupt(uc_struct*, uint32_t number, void* self)
{
    auto* m = static_cast<Machine*>(self);
    const char* specifics = number == 0 ? "check the divisor (and that the quotient fits) before an integer division"
                       : number == 3  ? "a breakpoint left in the code (__debugbreak, int3): remove it"
                       : number == 6  ? "code built for another processor, or a jump into bytes that are not instructions"
                       : number >= 32 ? "a gauge module has no operating system to call: use the host's services"
                                      : "";
    m->fail(Violation::CpuFault, exceptionKind(number) + " at " + hex(m->lastInstruction_), specifics);
}

Error Machine::located(Error e) const
{
    if (e.instruction == 0) e.instruction = lastInstruction_;
    if (e.written == 0) e.written = written_;
    return e;
}

// What a running call keeps of its own while a call nested in it runs: the machine's state
// of the call, what the entry and return code read for it, and the CPU as the host
// function's stub left it.
struct Machine::SavedCall {
    uint32_t callee, frameEsp, argumentBytes, passedBytes;
    ReturnKind kind;
    bool started, stateChanged, returnMismatch, st0Return;
    uint64_t limit, instructions;
    size_t serviceCalls;
    uint32_t lastInstruction, written;
    bool invalidSeen;
    uint64_t invalidAddress;
    int invalidType;
    uint8_t entry[kHostReturnAt + 4];
    struct ContextFree {
        void operator()(uc_context* c) const { uc_context_free(c); }
    };
    std::shared_ptr<uc_context> cpu;
};

Machine::SavedCall Machine::saveCall() const
{
    SavedCall c{callee_, frameEsp_, argumentBytes_, passedBytes_, kind_, started_, stateChanged_, returnMismatch_,
                st0Return_, limit_, instructions_, serviceCalls_, lastInstruction_, written_, invalidSeen_,
                invalidAddress_, invalidType_, {}, nullptr};
    std::memcpy(c.entry, entryMemory_.get(), sizeof c.entry);
    uc_context* context = nullptr;
    if (uc_context_alloc(uc_, &context) == UC_ERR_OK) {
        c.cpu.reset(context, SavedCall::ContextFree{});
        if (uc_context_save(uc_, context) != UC_ERR_OK) c.cpu.reset();
    }
    return c;
}

void Machine::restoreCall(const SavedCall& c)
{
    callee_ = c.callee;
    frameEsp_ = c.frameEsp;
    argumentBytes_ = c.argumentBytes;
    passedBytes_ = c.passedBytes;
    kind_ = c.kind;
    started_ = c.started;
    stateChanged_ = c.stateChanged;
    returnMismatch_ = c.returnMismatch;
    st0Return_ = c.st0Return;
    limit_ = c.limit;
    instructions_ = c.instructions;
    serviceCalls_ = c.serviceCalls;
    lastInstruction_ = c.lastInstruction;
    written_ = c.written;
    invalidSeen_ = c.invalidSeen;
    invalidAddress_ = c.invalidAddress;
    invalidType_ = c.invalidType;
    std::memcpy(entryMemory_.get(), c.entry, sizeof c.entry);
    uc_context_restore(uc_, c.cpu.get());
    failed_ = false;
    running_ = true;
}

bool Machine::serveHostCalls(int& error)
{
    uc_err err = UC_ERR_OK;
    while (hostPending_ && !failed_ && error == UC_ERR_OK) {
        // A host function that may call module code, with the emulator stopped at its stub:
        // calls it makes nest (callNested), and this one goes on where the function returns
        // to.
        hostPending_ = false;
        const uint32_t index = hostIndex_, esp = hostEsp_, returnAddress = hostReturn_;
        const bool serving = servingHost_;
        servingHost_ = true;
        Result<HostReturn> r = hostCalls_->run(index, esp, returnAddress);
        servingHost_ = serving;
        if (broken_) {
            failed_ = true;
            failure_ = r ? abi(Violation::CpuFault, "the emulator failed in a call nested in this one") : r.error();
            break;
        }
        if (!r) {
            failed_ = true;
            failure_ = r.error();
            if (debug_) debugFault(failure_);
            break;
        }
        finishHostCall(*r, esp, returnAddress);
        // The emulator runs nothing at an address it was stopped near unless the code
        // translated there is dropped.
        const uint32_t start = reg(uc_, UC_X86_REG_EIP);
        uc_ctl_remove_cache(uc_, start, static_cast<uint64_t>(start) + 1);
        if (untranslatable_) stderrCapture_->begin();
        const bool landed = startLanded(uc_, start, err);
        if (untranslatable_) stderrCapture_->end();
        if (!landed) return false;
        error = err;
    }
    return true;
}

Result<CallResult> Machine::call(uint32_t address, std::span<const uint32_t> args, ReturnKind kind, Convention convention)
{
    if (running_) [[unlikely]]
        return callNested(address, args, kind, convention);
    return runCall(address, args, kind, convention, hostmem::kStackTop, false);
}

[[gnu::noinline]] Result<CallResult> Machine::callNested(uint32_t address, std::span<const uint32_t> args, ReturnKind kind,
                                                         Convention convention)
{
    if (!servingHost_)
        return makeError(ErrorKind::Usage, "a call into module code cannot start while another is running "
                                           "(a host function that calls module code is declared to call back)");
    if (nestedCalls_ + 1 >= kMaxCallDepth)
        return abi(Violation::CpuFault, "calls into module code nest deeper than " + std::to_string(kMaxCallDepth),
                   "a host function and module code call each other without end");
    // The caller's call stays as it is, and this one runs on the stack below the caller's
    // frame.
    const SavedCall outer = saveCall();
    if (!outer.cpu) return makeError(ErrorKind::Io, "the x86 emulator cannot keep a running call's state");
    const uint32_t esp0 = (reg(uc_, UC_X86_REG_ESP) - 16) & ~15u;
    if (esp0 < hostmem::kStackLow + kNestedStackReserve + 4 * static_cast<uint32_t>(args.size()))
        return abi(Violation::CpuFault, "the stack has no room for a call nested " + std::to_string(nestedCalls_ + 1) + " deep",
                   "a host function and module code call each other without end");
    ++nestedCalls_;
    Result<CallResult> r = runCall(address, args, kind, convention, esp0, true);
    --nestedCalls_;
    restoreCall(outer);
    return r;
}

[[gnu::always_inline]] inline Result<CallResult> Machine::runCall(uint32_t address, std::span<const uint32_t> args,
                                                                  ReturnKind kind, Convention convention, uint32_t esp0,
                                                                  bool nested)
{
    lastInstruction_ = 0;
    lastStateChange_ = 0;
    written_ = 0;
    if (args.size() > 64) return makeError(ErrorKind::Usage, "too many arguments");
    if (broken_)
        return makeError(ErrorKind::Abi, "the emulator failed earlier on this module's code and cannot run it again",
                         Violation::CpuFault);
    if (debug_ && !nested) {
        dropDetachedDebugger();
        if (debug_) debug_->faultShown = false;
    }
    uc_engine* uc = uc_;
    // Stack: arguments pushed last first, then the return address (the sentinel). The call
    // site keeps ESP 16-byte aligned before the call, as compilers' own call sites do: a
    // callee built for that (its locals take 12 bytes past the return address, say) finds
    // its doubles aligned, and the emulator stores an aligned double at once where it stores
    // one across an 8-byte boundary byte by byte.
    uint32_t esp = ((esp0 - 4 * static_cast<uint32_t>(args.size())) & ~15u) - 4;
    uint8_t* frame = stackMemory_.get() + (esp - hostmem::kStackLow);
    put32(frame, hostmem::kSentinel);
    for (size_t i = 0; i < args.size(); ++i) put32(frame + 4 + 4 * i, args[i]);
    if (history_) [[unlikely]] {
        history_->hostWrote(esp, 4 + 4 * static_cast<uint32_t>(args.size()));
        history_->crossed();
    }

    // Saved registers hold canaries, the x87 stack is empty, the direction flag clear: the
    // entry code sets them from these values (create). MXCSR keeps the platform value the
    // machine started with.
    callee_ = address;
    frameEsp_ = esp;
    passedBytes_ = 4 * static_cast<uint32_t>(args.size());
    argumentBytes_ = convention == Convention::CalleeCleans ? passedBytes_ : 0;
    kind_ = kind;
    uint8_t* entry = entryMemory_.get();
    put32(entry + kEspAt, esp);
    put32(entry + kCalleeAt, address);
    put32(entry + kQuickCalleeAt, address);
    put32(entry + kReturnEspAt, esp + 4 + argumentBytes_);
    put32(entry + kX87StatusAt, x87StatusBelowTop(kind == ReturnKind::Double ? 1 : 0));

    running_ = true;
    failed_ = false;
    started_ = false;
    limit_ = 0;
    stateChanged_ = false;
    returnMismatch_ = false;
    st0Return_ = false;
    instructions_ = 0;
    serviceCalls_ = 0;
    invalidSeen_ = false;
    invalidAddress_ = 0;
    invalidType_ = 0;
    // A nested call takes the full entry: the caller's x87 state is not what the quick form
    // knows.
    const uint32_t entryCode = quickEntry_ && !nested ? kEntryQuick : hostmem::kEntry;
    quickEntry_ = false;  // until this call returns as it must
    uc_err err = UC_ERR_OK;
    if (untranslatable_) stderrCapture_->begin();
    bool landed = startLanded(uc, entryCode, err);
    if (untranslatable_) stderrCapture_->end();
    if (landed && hostPending_) [[unlikely]] {
        int e = err;
        landed = serveHostCalls(e);
        err = static_cast<uc_err>(e);
    }
    if (history_) [[unlikely]] {
        history_->crossed();
        if (!landed || failed_ || err != UC_ERR_OK) history_->callFailed();
    }
    if (!landed) {
        sigset_t abortOnly;
        sigemptyset(&abortOnly);
        sigaddset(&abortOnly, SIGABRT);
        pthread_sigmask(SIG_UNBLOCK, &abortOnly, nullptr);
        running_ = false;
        broken_ = true;
        return located(abi(Violation::CpuFault, "the emulator cannot translate module code near " +
                                                    hex(reg(uc, UC_X86_REG_EIP)) + " (malformed instruction)"));
    }
    running_ = false;
    // After a failed call the host puts the platform's control state back for the next one.
    auto flush = [&] {
        uc_ctl_remove_cache(uc, base_, static_cast<uint64_t>(base_) + size_);
        uint32_t fpcw = kPlatformFpuControl, mxcsr = kPlatformMxcsr;
        uc_reg_write(uc, UC_X86_REG_FPCW, &fpcw);
        uc_reg_write(uc, UC_X86_REG_MXCSR, &mxcsr);
    };
    CallResult r;
    r.instructions = instructions_;
    r.serviceCalls = serviceCalls_;
    // What the call returned: EAX, or ST0 as a double, bit for bit.
    const auto withResult = [&]() __attribute__((always_inline)) -> Result<CallResult> {
        if (kind == ReturnKind::Double) {
            uint8_t st0[10] = {};
            uc_reg_read(uc, UC_X86_REG_ST0, st0);
            r.hasDouble = true;
            r.st0 = fromExtended(st0);
            r.st0Bits = doubleBits(r.st0);
        } else {
            r.eax = reg(uc, UC_X86_REG_EAX);
        }
        return r;
    };
    // The common case: the call returned (the emulator stops only at the return code's halt
    // unless a hook stopped it), the return code found everything as it must be, and no
    // instruction ran that may change the control state or the x87 tags in another way
    // than pushing and popping. Then the call's result is the only register read back.
    if (!failed_ && err == UC_ERR_OK && !returnMismatch_ && !stateChanged_) {
        quickEntry_ = true;
        return withResult();
    }
    // Anything else is read in full and named. A call that changed a system flag (IF, TF,
    // AC...) leaves the next one to start as this one did: the entry code clears only the
    // arithmetic flags and DF.
    const ReturnState state = returnState(reg(uc, UC_X86_REG_ESP));
    if ((state.eflags & ~kEntryClearedFlags) != kEntryEflags) setReg(uc, UC_X86_REG_EFLAGS, kEntryEflags);
    if (failed_) {
        flush();
        return failure_.kind == ErrorKind::Abi ? located(failure_) : failure_;
    }
    if (err != UC_ERR_OK) {
        const uint32_t eip = reg(uc, UC_X86_REG_EIP);
        if (debug_) {
            // The fault as the CPU left it, before the host touches anything.
            Error e = cpuError(err, eip);
            debugFault(e, err == UC_ERR_INSN_INVALID);
            flush();
            return located(std::move(e));
        }
        flush();
        return located(cpuError(err, eip));
    }
    if (auto audit = auditReturn(state); !audit) {
        if (debug_) debugFault(audit.error());
        const Violation v = audit.error().violation;
        if (v == Violation::ControlState || v == Violation::DirectionFlag) flush();
        return located(audit.error());
    }
    return withResult();
}

Error Machine::cpuError(int code, uint32_t eip) const
{
    const uc_err err = static_cast<uc_err>(code);
    const uint32_t at = static_cast<uint32_t>(invalidSeen_ ? invalidAddress_ : eip);
    const std::string where = hex(at);
    switch (err) {
    case UC_ERR_FETCH_PROT:
        if (inImage(at))
            return abi(Violation::DataExecution, "execution at " + where + " " + this->where(at) + ", which is not code");
        return abi(Violation::ExecuteOutside,
                   "execution at " + where + " " + this->where(at) + ", outside the module's code and the service stubs");
    case UC_ERR_FETCH_UNMAPPED:
        return abi(Violation::ExecuteOutside, "execution at " + where + ", outside the module image and the service stubs");
    case UC_ERR_READ_UNMAPPED:
        return abi(Violation::CpuFault, "module code read unmapped memory at " + where + " (eip " + hex(eip) + ")",
                   at < 0x10000 ? "a null pointer (or a small offset from one) was read through" : "");
    case UC_ERR_WRITE_UNMAPPED:
        return abi(Violation::CpuFault, "module code wrote unmapped memory at " + where + " (eip " + hex(eip) + ")",
                   at < 0x10000 ? "a null pointer (or a small offset from one) was written through" : "");
    case UC_ERR_INSN_INVALID:
        return abi(Violation::CpuFault, "invalid opcode at " + hex(eip),
                   "code built for another processor, or a jump into bytes that are not instructions");
    default:
        return abi(Violation::CpuFault, std::string("CPU fault at ") + hex(eip) + ": " + uc_strerror(err));
    }
}

Result<void> Machine::auditReturn(const ReturnState& s) const
{
    return judgeReturn(s, {.callee = callee_,
                           .frameEsp = frameEsp_,
                           .argumentBytes = argumentBytes_,
                           .passedBytes = passedBytes_,
                           .returnsDouble = kind_ == ReturnKind::Double});
}

// --- a watch on a range of memory (the checked heap's arena) --------------------------------
Result<void> Machine::watchRange(uint32_t begin, uint32_t end, AccessCheck check)
{
    if (running_ || watch_ || begin >= end || !check)
        return makeError(ErrorKind::Usage, "a watch on " + hex(begin) + ".." + hex(end) + " is set between calls, once");
    uc_hook h;
    if (uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Machine::onWatched), this,
                    begin, static_cast<uint64_t>(end) - 1) != UC_ERR_OK)
        return makeError(ErrorKind::Io, "the x86 emulator refused a watch on " + hex(begin) + ".." + hex(end));
    watch_ = std::move(check);
    // Code translated before has its loads on the fast path, which no hook sees: drop it.
    uc_ctl_remove_cache(uc_, base_, static_cast<uint64_t>(base_) + size_);
    return {};
}

void Machine::onWatched(uc_struct*, int type, uint64_t address, int size, int64_t, void* self)
{
    // The instruction's own code hook ran before it (lastInstruction_); the stop lands before
    // the next one.
    auto* m = static_cast<Machine*>(self);
    if (!m->running_ || m->failed_) return;
    const bool write = type == UC_MEM_WRITE;
    Result<void> r = m->watch_(static_cast<uint32_t>(address), static_cast<uint32_t>(size), write, m->lastInstruction_);
    if (r) return;
    if (write) m->written_ = static_cast<uint32_t>(address);
    m->limit_ = 0;
    m->failed_ = true;
    m->failure_ = r.error();
    if (m->debug_) m->debugFault(m->failure_);
    uc_emu_stop(m->uc_);
}


ReturnState Machine::returnState(uint32_t esp) const
{
    return {esp, reg(uc_, UC_X86_REG_EBX), reg(uc_, UC_X86_REG_ESI), reg(uc_, UC_X86_REG_EDI), reg(uc_, UC_X86_REG_EBP),
            reg(uc_, UC_X86_REG_FPTAG), reg(uc_, UC_X86_REG_FPCW), reg(uc_, UC_X86_REG_MXCSR), reg(uc_, UC_X86_REG_EFLAGS)};
}

}  // namespace gaugebench
