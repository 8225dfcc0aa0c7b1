#include "gaugebench/machine.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <iterator>
#include <mutex>

#include "gaugebench/bytes.h"

// AddressSanitizer, as GCC and clang each say it is on.
#if defined(__SANITIZE_ADDRESS__)
#define GAUGEBENCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GAUGEBENCH_ASAN 1
#endif
#endif
#if defined(GAUGEBENCH_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace gaugebench {
namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kCanaryEbx = 0x5EB0B0B1;
constexpr uint32_t kCanaryEsi = 0x5E51DEA1;
constexpr uint32_t kCanaryEdi = 0x5ED1BEE1;
constexpr uint32_t kCanaryEbp = 0x5EB9CAF1;
// EFLAGS as every call starts: IF and the always-set bit 1. The entry code clears the
// arithmetic flags (CF PF AF ZF SF OF) and DF itself.
constexpr uint32_t kEntryEflags = 0x202;
constexpr uint32_t kEntryClearedFlags = 0x8D5 | 0x400;
// Where the entry and return code find their values in the entry data page: the frame's
// ESP, the callee, the ESP a call must return with, and the platform's x87 control word.
// ESP, the x87 status the return code expects (see there), and the callee again for the
// entry code's quick form.
constexpr uint32_t kEspAt = 0, kCalleeAt = 4, kReturnEspAt = 8, kControlWordAt = 12, kX87StatusAt = 16,
                   kQuickCalleeAt = 20;
// The host code page past the entry and return code holds hlt only; a block hook sees every
// block there (onHostCode). Where the entry code's jump leads once the callee's first
// instruction has run (one trap for each form): module code that jumps back into the entry
// code ends there, and is reported as a jump to the entry code. And where the return code goes when it finds
// something amiss, with EDX holding kMismatchMark, which no module code leaves there by
// chance: the host then reads and checks every register.
constexpr uint32_t kEntryQuick = hostmem::kHostCode + 0x80;  // the entry code's quick form
constexpr uint32_t kEntryTrap = hostmem::kHostCode + 0x200, kQuickEntryTrap = kEntryTrap + 0x10;
constexpr uint32_t kReturnMismatch = hostmem::kHostCode + 0x300;
constexpr uint32_t kMismatchMark = 0x5E7C0DE5;
// The x87 status word's condition bits C3 C2 C0 and TOP, as fxam leaves them for an empty
// register: what the return code compares (see there).
constexpr uint32_t kX87StatusMask = 0x7D00, kX87Empty = 0x4100;
constexpr uint32_t x87StatusBelowTop(uint32_t depth) { return kX87Empty | ((8 - depth - 1) & 7) << 11; }

// x86 code the host writes into its own pages: opcode bytes and 32-bit immediates.
struct X86Code {
    std::vector<uint8_t> bytes;
    X86Code& op(std::initializer_list<uint8_t> b)
    {
        bytes.insert(bytes.end(), b);
        return *this;
    }
    X86Code& imm(uint32_t v)
    {
        uint8_t b[4];
        put32(b, v);
        bytes.insert(bytes.end(), b, b + 4);
        return *this;
    }
};

// The width a memory-operand fisttp stores (2, 4 or 8 bytes), or 0 for any other instruction:
// DF /1 m16, DB /1 m32, DD /1 m64, after any prefixes.
uint32_t fisttpWidth(const uint8_t* code, uint32_t size)
{
    uint32_t i = 0;
    while (i < size && (code[i] == 0x66 || code[i] == 0x67 || code[i] == 0x26 || code[i] == 0x2E ||
                        code[i] == 0x36 || code[i] == 0x3E || code[i] == 0x64 || code[i] == 0x65))
        ++i;
    if (i + 1 >= size) return 0;
    const uint8_t op = code[i], modrm = code[i + 1];
    if ((op != 0xDF && op != 0xDB && op != 0xDD) || (modrm >> 6) == 3 || ((modrm >> 3) & 7) != 1) return 0;
    return op == 0xDF ? 2 : op == 0xDB ? 4 : 8;
}

// Unicorn 2.0.1 aborts the process when its code generator meets some malformed instructions
// (a far jump or call through a register, FF /3 or FF /5 with a register operand). A module
// must not take the host down with it: while a call runs, SIGABRT returns here instead, and
// the machine is marked unusable. Outside a call an abort goes on to whatever handled it
// before (the default, a fuzzer's crash report, a test harness).
// The landing is GCC's own non-local jump (a buffer of five words: the frame, the stack and
// where to resume), which saves and restores only what the jump needs: the C library's
// sigsetjmp would cost every call about 50 host instructions.
thread_local void** tAbortLanding = nullptr;
struct sigaction gPreviousAbort {};
std::mutex gAbortMutex;

// Runs the emulator from the entry code, false if the emulator aborted meanwhile. A function
// of its own, so that only its few registers are saved around the landing. The signal mask
// is not saved (that would be a system call per call): the landing runs with SA_NODEFER,
// and the caller unblocks SIGABRT again in case abort() blocked it.
[[gnu::noinline]] bool startLanded(uc_engine* uc, uint32_t entry, uc_err& err)
{
    void* landing[5];
    if (__builtin_setjmp(landing) != 0) {
        tAbortLanding = nullptr;
        return false;
    }
    tAbortLanding = landing;
    err = uc_emu_start(uc, entry, 0, 0, 0);
    tAbortLanding = nullptr;
    return true;
}

void onAbort(int sig)
{
    if (void** landing = tAbortLanding) {
#if defined(GAUGEBENCH_ASAN)
        __asan_handle_no_return();  // the frames jumped over are no longer in use
#endif
        __builtin_longjmp(landing, 1);
    }
    sigaction(SIGABRT, &gPreviousAbort, nullptr);
    std::raise(sig);
}

// The emulator asks for transparent huge pages for each engine's buffer of translated code:
// 2 MiB resident per loaded module for the few KiB of code a gauge module translates to. The
// process opts out once, before its first engine (a panel of 50 modules takes 100 MiB less);
// it is the process's setting, and where the system leaves huge pages to madvise only such
// buffers are affected.
void optOutOfHugePages()
{
    static std::once_flag once;
    std::call_once(once, [] { prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); });
}

// Installs the landing on top of whatever SIGABRT handler is in force, remembering it. Run at
// every machine start, so a handler installed after the first machine is chained too.
void installAbortLanding()
{
    std::lock_guard lock(gAbortMutex);
    struct sigaction current {};
    sigaction(SIGABRT, nullptr, &current);
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == onAbort) return;
    struct sigaction sa {};
    sa.sa_handler = onAbort;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NODEFER;
    gPreviousAbort = current;
    sigaction(SIGABRT, &sa, nullptr);
}

// The encodings the translator aborts on: FF /3 and FF /5 with a register operand, after any
// prefixes. Only instructions count, not the same bytes inside one (an immediate or a
// displacement): the code is walked instruction by instruction from the start of the section,
// where the linker places the first function. Where the disassembler finds no valid
// instruction (those encodings among them) the walk checks the byte and goes on at the next.
bool holdsUntranslatable(const uint8_t* code, size_t size, uint32_t address)
{
    const auto untranslatable = [&](size_t at) {
        while (at < size && (code[at] == 0x66 || code[at] == 0x67 || code[at] == 0xF0 || code[at] == 0xF2 ||
                             code[at] == 0xF3 || code[at] == 0x26 || code[at] == 0x2E || code[at] == 0x36 ||
                             code[at] == 0x3E || code[at] == 0x64 || code[at] == 0x65))
            ++at;
        if (at + 1 >= size || code[at] != 0xFF || (code[at + 1] & 0xC0) != 0xC0) return false;
        const uint8_t r = (code[at + 1] >> 3) & 7;
        return r == 3 || r == 5;
    };
    csh cs = 0;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &cs) != CS_ERR_OK) {
        // No disassembler: every byte counts as an instruction start.
        for (size_t at = 0; at < size; ++at)
            if (untranslatable(at)) return true;
        return false;
    }
    cs_insn* insn = cs_malloc(cs);
    bool found = false;
    const uint8_t* at = code;
    size_t left = size;
    uint64_t pc = address;
    while (left > 0 && !found) {
        if (untranslatable(static_cast<size_t>(at - code)))
            found = true;
        else if (!cs_disasm_iter(cs, &at, &left, &pc, insn))
            ++at, --left, ++pc;
    }
    cs_free(insn, 1);
    cs_close(&cs);
    return found;
}

}  // namespace

// Captures what the emulator prints while a call runs in an image holding encodings its
// translator aborts on: it prints its own "tcg fatal error" line before aborting, and the
// host reports that fault itself, in one line. The emulator prints through the C library's
// stderr stream, which glibc lets a program point elsewhere: during the call it points at a
// memory stream (no system call at all), and anything else written there meanwhile is passed
// on when the call ends. One capture at a time in the process, as stderr is one.
class Machine::StderrCapture {
public:
    ~StderrCapture()
    {
        if (stream_) std::fclose(stream_);
        std::free(text_);
    }
    void begin()
    {
        gLock.lock();
        if (!stream_) stream_ = open_memstream(&text_, &size_);
        if (!stream_) {
            gLock.unlock();
            return;
        }
        saved_ = stderr;
        stderr = stream_;
    }
    void end()
    {
        if (!saved_) return;
        stderr = saved_;
        saved_ = nullptr;
        std::fflush(stream_);
        if (size_ > 0) {
            std::string text(text_, size_);
            std::fclose(stream_);
            std::free(text_);
            stream_ = nullptr;
            text_ = nullptr;
            size_ = 0;
            for (size_t at = 0; at < text.size();) {
                size_t nl = text.find('\n', at);
                size_t stop = nl == std::string::npos ? text.size() : nl + 1;
                std::string_view line(text.data() + at, stop - at);
                if (line.find("tcg fatal error") == std::string_view::npos) std::fwrite(line.data(), 1, line.size(), stderr);
                at = stop;
            }
        }
        gLock.unlock();
    }

private:
    static inline std::mutex gLock;
    std::FILE* stream_ = nullptr;
    std::FILE* saved_ = nullptr;
    char* text_ = nullptr;
    size_t size_ = 0;
};

namespace {

// A breach of rule `v`: its hint is the rule's cure with the `specifics` of this one.
Error abi(Violation v, std::string message, const std::string& specifics = {})
{
    Error e = makeError(ErrorKind::Abi, std::move(message), v);
    e.hint = violationHint(v, specifics);
    return e;
}

// The x87 control word's fields that differ between two values, in words.
std::string controlWordChanges(uint32_t from, uint32_t to)
{
    static const char* const precision[] = {"single (24 bits)", "reserved", "double (53 bits)", "extended (64 bits)"};
    static const char* const rounding[] = {"to nearest", "down", "up", "toward zero"};
    std::string out;
    auto add = [&](const std::string& s) { out += (out.empty() ? "" : ", ") + s; };
    if ((from ^ to) & 0x300) add(std::string("precision ") + precision[(from >> 8) & 3] + " became " + precision[(to >> 8) & 3]);
    if ((from ^ to) & 0xC00) add(std::string("rounding ") + rounding[(from >> 10) & 3] + " became " + rounding[(to >> 10) & 3]);
    if ((from ^ to) & 0x3F) add("exception masks " + hex(from & 0x3F) + " became " + hex(to & 0x3F));
    if ((from ^ to) & ~0xF3Fu & 0xFFFF) add("bits " + hex((from ^ to) & ~0xF3Fu & 0xFFFF));
    if ((from ^ to) & 0x1000) add("infinity control " + std::to_string((to >> 12) & 1));
    return out;
}

// The same for MXCSR's control bits.
std::string mxcsrChanges(uint32_t from, uint32_t to)
{
    static const char* const rounding[] = {"to nearest", "down", "up", "toward zero"};
    std::string out;
    auto add = [&](const std::string& s) { out += (out.empty() ? "" : ", ") + s; };
    if ((from ^ to) & 0x8000) add(std::string("flush-to-zero ") + (to & 0x8000 ? "on" : "off"));
    if ((from ^ to) & 0x0040) add(std::string("denormals-are-zero ") + (to & 0x40 ? "on" : "off"));
    if ((from ^ to) & 0x6000) add(std::string("rounding ") + rounding[(from >> 13) & 3] + " became " + rounding[(to >> 13) & 3]);
    if ((from ^ to) & 0x1F80) add("exception masks " + hex((from >> 7) & 0x3F) + " became " + hex((to >> 7) & 0x3F));
    return out;
}

uint32_t reg(uc_engine* uc, int r)
{
    uint32_t v = 0;
    uc_reg_read(uc, r, &v);
    return v;
}
void setReg(uc_engine* uc, int r, uint32_t v) { uc_reg_write(uc, r, &v); }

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
    m->insnKind_.assign(m->size_, kNotCode);
    m->writeFree_.assign(m->size_, 0);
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
        if (r.code) std::fill(m->insnKind_.begin() + start, m->insnKind_.begin() + end, uint8_t{0});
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
    // Host memory: only the stub page and the host's code page may run (the host's code only
    // where a call starts and where it returns: onHostCode), only the stack may be written by
    // module code. The entry data's page is the machine's own memory, which the host writes
    // before each call and module code may only read.
    m->entryMemory_ = pages(kPage);
    if (!m->entryMemory_) return makeError(ErrorKind::Io, "out of memory for the host pages");
    if (uc_mem_map(uc, hostmem::kStubs, kPage, UC_PROT_READ | UC_PROT_EXEC) != UC_ERR_OK ||
        uc_mem_map(uc, hostmem::kStubs + kPage, hostmem::kHostCode - hostmem::kStubs - kPage, UC_PROT_READ) != UC_ERR_OK ||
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

    // Stubs: every slot halts, so a stub the hook does not redirect stops.
    const std::vector<uint8_t> stubs(kPage, 0xF4);
    uc_mem_write(uc, hostmem::kStubs, stubs.data(), stubs.size());
    // Service table: slot i points at its own stub.
    for (uint32_t off = 0; off < hostmem::kServiceTableSize; off += 4) {
        uint8_t p[4];
        put32(p, hostmem::kStubs + off);
        uc_mem_write(uc, hostmem::kServiceTable + off, p, 4);
    }
    // The host's code page: the entry code, the return code, and hlt everywhere else.
    std::vector<uint8_t> hostCode(kPage, 0xF4);
    uint32_t returnHalt = 0;  // the return code's last block, its hlt
    // The entry code: the state every call starts in, set by x86 code instead of a register
    // write each (the emulator's register access costs far more than running a few
    // instructions). EFLAGS 0x202 (the arithmetic flags and DF cleared here, without a popfd,
    // which would end the emulator's block: the system flags are put back after any call
    // that changed them), ESP the frame's, the saved registers hold canaries, EAX,
    // ECX and EDX zero, the x87 stack empty with its status clear and the platform's control
    // word, then a jump to the callee. It reads its values from kEntryData, which the host
    // writes before each call. (It sets no state through instructions that read memory in
    // the emulator's helpers, such as fldenv: each such read costs more than the rest of
    // the entry code.)
    // It comes in two forms, the same but for the x87 state. The full one (kEntry) sets it
    // all: fninit, then the platform's control word. The quick one (kEntryQuick) follows a
    // call that returned with everything as it must be and ran no instruction that may
    // change the control state (see run): the control word is the platform's then, the
    // condition bits clear (the return code's last x87 instruction clears them), and only
    // the result may be on the stack. An MMX instruction sets TOP to 0, emms then empties
    // every register, and fnclex clears the exception flags: the same state, for half of
    // what fninit and fldcw cost the emulator (each sets up its rounding again). Only the
    // x87 instruction and operand pointers are not reset by the quick form.
    for (const bool quick : {false, true}) {
        X86Code code;
        code.op({0xFC});                                   // cld
        code.op({0xB9}).imm(1);                            // mov ecx, 1
        code.op({0x85, 0xC9});                             // test ecx, ecx: the arithmetic flags clear
        code.op({0x8B, 0x25}).imm(hostmem::kEntryData + kEspAt);  // mov esp, [frame]
        code.op({0xBB}).imm(kCanaryEbx);                   // mov ebx, canary
        code.op({0xBE}).imm(kCanaryEsi);                   // mov esi, canary
        code.op({0xBF}).imm(kCanaryEdi);                   // mov edi, canary
        code.op({0xBD}).imm(kCanaryEbp);                   // mov ebp, canary
        code.op({0xB8}).imm(0);                            // mov eax, 0
        code.op({0xB9}).imm(0);                            // mov ecx, 0
        code.op({0xBA}).imm(0);                            // mov edx, 0
        if (quick) {
            code.op({0x0F, 0xEF, 0xC0});                   // pxor mm0, mm0: TOP 0
            code.op({0x0F, 0x77});                         // emms: every register empty
            code.op({0xDB, 0xE2});                         // fnclex
        } else {
            code.op({0xDB, 0xE3});                                            // fninit
            code.op({0xD9, 0x2D}).imm(hostmem::kEntryData + kControlWordAt);  // fldcw [control word]
        }
        code.op({0xFF, 0x25}).imm(hostmem::kEntryData + (quick ? kQuickCalleeAt : kCalleeAt));  // jmp [callee]
        const uint32_t at = quick ? kEntryQuick : hostmem::kEntry;
        if (at + code.bytes.size() > (quick ? hostmem::kSentinel : kEntryQuick))
            return makeError(ErrorKind::Io, "the host's entry code does not fit its place");
        std::copy(code.bytes.begin(), code.bytes.end(), hostCode.begin() + (at - hostmem::kHostCode));
    }
    put32(m->entryMemory_.get() + kControlWordAt, kPlatformFpuControl);
    // The return code, where every call returns (the sentinel): it checks what a call must
    // leave as it found it, so that a call that does reads back one register (EAX, or ST0
    // for a double-returning call), and goes to kReturnMismatch where anything differs. It
    // changes only ECX, EDX and the x87 status word's condition bits, which a call may leave
    // as it likes.
    // The x87 stack: TOP as the call must leave it (0, or 7 after a double-returning call),
    // and the register below the top empty. While module code only pushes and pops (the host
    // reads the tag word itself after any other instruction that changes the tags: classify),
    // the registers that hold a value are those from the top down to where the call found
    // the stack empty, all eight if the register below the top holds one too: so the two
    // checks together say the stack holds what the call returns, and nothing else.
    // Then ESP and the saved registers, summed up in ECX, zero when all are as they must be.
    {
        X86Code code;
        code.op({0x89, 0xC2});                                   // mov edx, eax (an Int32 call's result)
        code.op({0xD9, 0xF6});                                   // fdecstp
        code.op({0xD9, 0xE5});                                   // fxam: the register below the top
        code.op({0xDF, 0xE0});                                   // fnstsw ax
        code.op({0xD9, 0xF7});                                   // fincstp
        code.op({0x25}).imm(kX87StatusMask);                     // and eax, C3 TOP C2 C0
        code.op({0x33, 0x05}).imm(hostmem::kEntryData + kX87StatusAt);  // xor eax, [the status expected]
        code.op({0x89, 0xC1});                                   // mov ecx, eax
        code.op({0x89, 0xD0});                                   // mov eax, edx
        code.op({0x89, 0xDA}).op({0x81, 0xF2}).imm(kCanaryEbx);  // mov edx, ebx; xor edx, canary
        code.op({0x09, 0xD1});                                   // or ecx, edx
        code.op({0x89, 0xF2}).op({0x81, 0xF2}).imm(kCanaryEsi);  // mov edx, esi; xor edx, canary
        code.op({0x09, 0xD1});                                   // or ecx, edx
        code.op({0x89, 0xFA}).op({0x81, 0xF2}).imm(kCanaryEdi);  // mov edx, edi; xor edx, canary
        code.op({0x09, 0xD1});                                   // or ecx, edx
        code.op({0x89, 0xEA}).op({0x81, 0xF2}).imm(kCanaryEbp);  // mov edx, ebp; xor edx, canary
        code.op({0x09, 0xD1});                                   // or ecx, edx
        code.op({0x89, 0xE2}).op({0x33, 0x15}).imm(hostmem::kEntryData + kReturnEspAt);  // mov edx, esp; xor edx, [ESP after]
        code.op({0x09, 0xD1});                                   // or ecx, edx
        code.op({0xBA}).imm(kMismatchMark);                      // mov edx, mark
        const uint32_t jnzAt = hostmem::kSentinel + static_cast<uint32_t>(code.bytes.size());
        code.op({0x0F, 0x85}).imm(kReturnMismatch - (jnzAt + 6));  // jnz mismatch
        returnHalt = jnzAt + 6;
        code.op({0xF4});                                         // hlt
        std::copy(code.bytes.begin(), code.bytes.end(), hostCode.begin() + (hostmem::kSentinel - hostmem::kHostCode));
    }
    uc_mem_write(uc, hostmem::kHostCode, hostCode.data(), hostCode.size());
    // The platform's floating-point control state, set once: calls must leave it as they found
    // it. The system flags of EFLAGS (IF set) likewise, for the entry code.
    setReg(uc, UC_X86_REG_EFLAGS, kEntryEflags);
    uint32_t fpcw = kPlatformFpuControl, mxcsr = kPlatformMxcsr;
    uc_reg_write(uc, UC_X86_REG_FPCW, &fpcw);
    uc_reg_write(uc, UC_X86_REG_MXCSR, &mxcsr);

    // Hooks only where code may run: the image, the stub page and the host's code page (the
    // rest of host memory cannot be fetched from). On the stub page every slot is a block of
    // one instruction (hlt), so a block hook sees each one. On the host's code page a block
    // hook sees every block but those a call runs (the entry code in either form, the return
    // code's two), so a call runs no hook outside module code; the image's code hook is the
    // only one the emulator asks about each module instruction. No hook watches every write
    // (one would send every load and store of module code through the emulator's slow path):
    // writes are checked by page protection, and the pages module code may not write at full
    // speed come to onWriteProtected.
    uc_hook h;
    uint64_t imageEnd = static_cast<uint64_t>(base) + span - 1;
    uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Machine::onCode), m.get(), base, imageEnd);
    uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Machine::onStub), m.get(), hostmem::kStubs,
                hostmem::kStubs + kPage - 1);
    uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&Machine::onWriteProtected), m.get(), 1, 0);
    uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Machine::onInvalid), m.get(), 1, 0);
    uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Machine::onInterrupt), m.get(), 1, 0);
    static_assert(hostmem::kEntry == hostmem::kHostCode && kEntryQuick > hostmem::kEntry + 1 &&
                  hostmem::kSentinel > kEntryQuick + 1 && kEntryTrap < kReturnMismatch &&
                  kReturnMismatch < hostmem::kHostCode + kPage);
    if (returnHalt <= hostmem::kSentinel + 1 || returnHalt + 1 >= kEntryTrap)
        return makeError(ErrorKind::Io, "the host's return code does not fit its place");
    for (auto [first, last] : {std::pair{hostmem::kEntry + 1, kEntryQuick - 1}, std::pair{kEntryQuick + 1, hostmem::kSentinel - 1},
                               std::pair{hostmem::kSentinel + 1, returnHalt - 1}, std::pair{returnHalt + 1, hostmem::kHostCode + kPage - 1}})
        uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Machine::onHostCode), m.get(), first, last);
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

void Machine::protect(uint32_t address, uint32_t length, std::string_view label, std::string_view type)
{
    if (length == 0) return;
    uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(address) + length, 0xFFFFFFFFull));
    auto it = protected_.find(address);
    if (it != protected_.end() && it->second.first >= end) return;
    protected_[address] = {end, std::string(label)};
    protectedTypes_[address] = std::string(type);
    longestProtected_ = std::max(longestProtected_, end - address);
    if (end > base_ && address < base_ + size_)
        std::fill(writeFree_.begin() + (std::max(address, base_) - base_),
                  writeFree_.begin() + (std::min<uint64_t>(end, uint64_t{base_} + size_) - base_), uint8_t{0});
    // Module code's writes to the record's pages stop in onWriteProtected from here on, in a
    // call that is running too (a record a service protects is held at once).
    if (end <= base_ || address >= base_ + size_) return;
    const uint32_t first = (std::max(address, base_) - base_) / kPage;
    const uint32_t last = (std::min<uint64_t>(end, uint64_t{base_} + size_) - 1 - base_) / kPage;
    for (uint32_t page = first; page <= last; ++page)
        if (pagePerms_[page] & UC_PROT_WRITE) {
            pagePerms_[page] &= ~uint32_t{UC_PROT_WRITE};
            uc_mem_protect(uc_, base_ + page * kPage, kPage, pagePerms_[page]);
        }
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

const Machine::Region* Machine::regionAt(uint32_t address) const
{
    for (const auto& r : regions_)
        if (address >= r.start && address < r.end) return &r;
    return nullptr;
}

std::string Machine::where(uint32_t address) const
{
    if (const Region* r = regionAt(address)) return "in " + r->name;
    if (inImage(address)) return "in the module image, outside its sections";
    if (address >= hostmem::kBase && address < hostmem::kEnd) {
        if (address < hostmem::kStubs + kPage) return "in host memory (service stubs)";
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
    const Region* r = regionAt(address);
    return r && r->writable;
}

Result<std::vector<uint8_t>> Machine::read(uint32_t address, uint32_t length) const
{
    bool hostRange = address >= hostmem::kBase && fits(hostmem::kEnd - hostmem::kBase, address - hostmem::kBase, length);
    if (!inImage(address, length) && !hostRange)
        return makeError(ErrorKind::Record, "read of " + std::to_string(length) + " bytes at " + hex(address) +
                                                " outside module and host memory");
    if (const uint8_t* at = direct(address, length, false)) return std::vector<uint8_t>(at, at + length);
    std::vector<uint8_t> out(length);
    if (length && uc_mem_read(uc_, address, out.data(), length) != UC_ERR_OK)
        return makeError(ErrorKind::Record, "cannot read " + std::to_string(length) + " bytes at " + hex(address));
    return out;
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
    const uint8_t* code = imageMemory_.get() + offset;
    size = std::min(size, size_ - offset);
    if (uint32_t width = fisttpWidth(code, size)) return static_cast<uint8_t>(width);
    if (!disassembler_) return kChangesState;  // without a disassembler every instruction may
    const csh cs = disassembler_;
    cs_insn* insn = cs_malloc(cs);
    size_t left = size;
    uint64_t pc = address;
    uint8_t kind = kChangesState;  // what the disassembler cannot name may do anything
    if (insn && cs_disasm_iter(cs, &code, &left, &pc, insn)) {
        switch (insn->id) {
        case X86_INS_FLDCW: case X86_INS_FLDENV: case X86_INS_FRSTOR: case X86_INS_FNINIT:
        case X86_INS_FNSTENV: case X86_INS_FNSAVE: case X86_INS_FXRSTOR: case X86_INS_XRSTOR:
        case X86_INS_XRSTORS: case X86_INS_LDMXCSR: case X86_INS_VLDMXCSR:
        case X86_INS_STD: case X86_INS_POPF: case X86_INS_POPFD: case X86_INS_IRET: case X86_INS_IRETD:
        case X86_INS_CLI: case X86_INS_STI: case X86_INS_CLAC: case X86_INS_STAC: case X86_INS_SYSCALL:
        case X86_INS_SYSENTER: case X86_INS_SYSEXIT: case X86_INS_SYSRET: case X86_INS_RSM:
        case X86_INS_FFREE: case X86_INS_FFREEP: case X86_INS_FINCSTP: case X86_INS_FDECSTP:
        case X86_INS_EMMS: case X86_INS_FEMMS:
            break;
        case X86_INS_HLT:
            kind = kHalts;
            break;
        default:
            kind = kPlain;
        }
    }
    if (insn) cs_free(insn, 1);
    return kind;
}

void Machine::forgetDecoded(uint32_t address, uint32_t length)
{
    // An x86 instruction is at most 15 bytes: any decoded at most 14 bytes before the change
    // may hold changed bytes.
    const uint32_t from = address - base_ > 14 ? address - base_ - 14 : 0;
    const uint32_t to = std::min<uint64_t>(static_cast<uint64_t>(address - base_) + length, size_);
    for (uint32_t i = from; i < to; ++i)
        if (insnKind_[i] != kNotCode) insnKind_[i] = 0;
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
    if (known == 0) {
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
    if (known == kChangesState) stateChanged_ = true;
    else if (known != kPlain) checkFisttp(known);
    if (++instructions_ > budget_)
        fail(Violation::InstructionBudget,
             "module code ran past its budget of " + std::to_string(budget_) + " instructions (at " + hex(a) + ")");
}

void Machine::onStub(uc_struct* uc, uint64_t address, uint32_t, void* self)
{
    // Every block that starts on the stub page: a service stub, a block of one hlt each.
    auto* m = static_cast<Machine*>(self);
    if (m->failed_) return;
    const uint32_t a = static_cast<uint32_t>(address);
    if (a >= hostmem::kStubs && a < hostmem::kStubs + hostmem::kServiceTableSize) {
        uint32_t offset = a - hostmem::kStubs;
        if (offset % 4 != 0) {
            m->fail(Violation::ExecuteOutside, "execution inside a service stub at " + hex(a));
            return;
        }
        uint32_t esp = reg(uc, UC_X86_REG_ESP);
        auto ret = m->read32(esp);
        if (!ret) {
            m->fail(Violation::CpuFault, "service " + hex(offset) + " called with a bad stack pointer " + hex(esp));
            return;
        }
        ++m->serviceCalls_;
        Result<ServiceReturn> r = m->serviceHandler_
                                      ? m->serviceHandler_(offset, esp)
                                      : Result<ServiceReturn>(abi(Violation::UnusedService, "no services"));
        if (!r) {
            m->failed_ = true;
            m->failure_ = r.error();
            if (m->debug_) m->debugFault(m->failure_);
            uc_emu_stop(uc);
            return;
        }
        setReg(uc, UC_X86_REG_EAX, r->eax);
        setReg(uc, UC_X86_REG_ESP, esp + 4 + 4 * r->argumentCount);
        setReg(uc, UC_X86_REG_EIP, *ret);
        return;
    }
    m->fail(Violation::ExecuteOutside, "execution at " + hex(a) + ", outside the module image and the service stubs");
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

Result<CallResult> Machine::call(uint32_t address, std::span<const uint32_t> args, ReturnKind kind)
{
    lastInstruction_ = 0;
    written_ = 0;
    if (args.size() > 64) return makeError(ErrorKind::Usage, "too many arguments");
    if (broken_)
        return makeError(ErrorKind::Abi, "the emulator failed earlier on this module's code and cannot run it again",
                         Violation::CpuFault);
    if (running_)
        return makeError(ErrorKind::Usage, "a call into module code cannot start while another is running "
                                           "(a service or key-event answer must not call the module)");
    if (debug_) {
        dropDetachedDebugger();
        if (debug_) debug_->faultShown = false;
    }
    uc_engine* uc = uc_;
    // Stack: arguments pushed last first, then the return address (the sentinel). The call
    // site keeps ESP 16-byte aligned before the call, as compilers' own call sites do: a
    // callee built for that (its locals take 12 bytes past the return address, say) finds
    // its doubles aligned, and the emulator stores an aligned double at once where it stores
    // one across an 8-byte boundary byte by byte.
    uint32_t esp0 = hostmem::kStackTop;
    uint32_t esp = ((esp0 - 4 * static_cast<uint32_t>(args.size())) & ~15u) - 4;
    uint8_t* frame = stackMemory_.get() + (esp - hostmem::kStackLow);
    put32(frame, hostmem::kSentinel);
    for (size_t i = 0; i < args.size(); ++i) put32(frame + 4 + 4 * i, args[i]);

    // Saved registers hold canaries, the x87 stack is empty, the direction flag clear: the
    // entry code sets them from these values (create). MXCSR keeps the platform value the
    // machine started with.
    uint8_t* entry = entryMemory_.get();
    put32(entry + kEspAt, esp);
    put32(entry + kCalleeAt, address);
    put32(entry + kQuickCalleeAt, address);
    put32(entry + kReturnEspAt, esp + 4 + 4 * static_cast<uint32_t>(args.size()));
    put32(entry + kX87StatusAt, x87StatusBelowTop(kind == ReturnKind::Double ? 1 : 0));

    callee_ = address;
    frameEsp_ = esp;
    argumentCount_ = static_cast<uint32_t>(args.size());
    kind_ = kind;
    running_ = true;
    failed_ = false;
    started_ = false;
    limit_ = 0;
    stateChanged_ = false;
    returnMismatch_ = false;
    instructions_ = 0;
    serviceCalls_ = 0;
    invalidSeen_ = false;
    invalidAddress_ = 0;
    invalidType_ = 0;
    uc_err err = UC_ERR_OK;
    if (untranslatable_) stderrCapture_->begin();
    const uint32_t entryCode = quickEntry_ ? kEntryQuick : hostmem::kEntry;
    quickEntry_ = false;  // until this call returns as it must
    if (!startLanded(uc, entryCode, err)) {
        sigset_t abortOnly;
        sigemptyset(&abortOnly);
        sigaddset(&abortOnly, SIGABRT);
        pthread_sigmask(SIG_UNBLOCK, &abortOnly, nullptr);
        if (untranslatable_) stderrCapture_->end();
        running_ = false;
        broken_ = true;
        return located(abi(Violation::CpuFault, "the emulator cannot translate module code near " +
                                                    hex(reg(uc, UC_X86_REG_EIP)) + " (malformed instruction)"));
    }
    if (untranslatable_) stderrCapture_->end();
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
    const auto withResult = [&]() -> Result<CallResult> {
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
    // The common case in a few comparisons; any difference goes through the checks below,
    // which name it. A tag field of 3 is an empty x87 register: `full` has one bit per
    // register that holds a value.
    const uint32_t notEmpty = ~s.fpTag & 0xFFFF;
    const uint32_t full = (notEmpty | notEmpty >> 1) & 0x5555;
    if (s.esp == frameEsp_ + 4 + 4 * argumentCount_ && s.ebx == kCanaryEbx && s.esi == kCanaryEsi &&
        s.edi == kCanaryEdi && s.ebp == kCanaryEbp && (kind_ == ReturnKind::Double ? full != 0 && (full & (full - 1)) == 0 : full == 0) &&
        (s.fpcw & 0xFFFF) == kPlatformFpuControl && (s.mxcsr & 0xFFC0) == (kPlatformMxcsr & 0xFFC0) && !(s.eflags & 0x400))
        return {};
    if (s.esp != frameEsp_ + 4 + 4 * argumentCount_) {
        const int64_t removed = static_cast<int64_t>(s.esp) - frameEsp_ - 4;
        const int64_t expected = 4 * static_cast<int64_t>(argumentCount_);
        const std::string specifics = "the host passes " + std::to_string(expected) + " bytes of arguments";
        return abi(Violation::StackCleanup,
                   "callee at " + hex(callee_) + " removed " + std::to_string(removed) + " bytes of arguments, expected " +
                       std::to_string(expected),
                   specifics);
    }
    struct Saved {
        uint32_t value;
        const char* name;
        uint32_t canary;
    };
    for (Saved saved : {Saved{s.ebx, "EBX", kCanaryEbx}, Saved{s.esi, "ESI", kCanaryEsi}, Saved{s.edi, "EDI", kCanaryEdi},
                        Saved{s.ebp, "EBP", kCanaryEbp}})
        if (saved.value != saved.canary)
            return abi(Violation::RegisterClobbered,
                       std::string("callee at ") + hex(callee_) + " did not preserve " + saved.name + " (" +
                           hex(saved.canary) + " became " + hex(saved.value) + ")");
    int depth = 0;
    for (int i = 0; i < 8; ++i)
        if (((s.fpTag >> (2 * i)) & 3) != 3) ++depth;
    const int expected = kind_ == ReturnKind::Double ? 1 : 0;
    if (depth != expected)
        return abi(Violation::FpuUnbalanced,
                   "callee at " + hex(callee_) + " left " + std::to_string(depth) + " value(s) on the x87 stack, expected " +
                       std::to_string(expected),
                   depth > expected ? std::to_string(depth - expected) + " extra value(s) to pop"
                                    : std::string("a callback returns its reading in ST0: declare it to return double"));
    return checkControlState(callee_, s.fpcw, s.mxcsr, s.eflags);
}

Result<void> Machine::checkControlState(uint32_t callee, uint32_t fpcw, uint32_t mxcsr, uint32_t eflags) const
{
    // Only the control bits of MXCSR are the caller's; its status flags may change.
    constexpr uint32_t kMxcsrControl = 0xFFC0;
    if ((fpcw & 0xFFFF) != kPlatformFpuControl)
        return abi(Violation::ControlState,
                   "callee at " + hex(callee) + " changed the x87 control word (" + hex(kPlatformFpuControl) + " became " +
                       hex(fpcw & 0xFFFF) + "): " + controlWordChanges(kPlatformFpuControl, fpcw & 0xFFFF));
    if ((mxcsr & kMxcsrControl) != (kPlatformMxcsr & kMxcsrControl))
        return abi(Violation::ControlState,
                   "callee at " + hex(callee) + " changed the MXCSR control bits (" + hex(kPlatformMxcsr) + " became " +
                       hex(mxcsr) + "): " + mxcsrChanges(kPlatformMxcsr, mxcsr));
    // The report shows DF and the system flags: the arithmetic flags are the caller's to
    // ignore (and the return code has set its own by then).
    constexpr uint32_t kDirectionFlag = 0x400, kArithmeticFlags = 0x8D5;
    if (eflags & kDirectionFlag)
        return abi(Violation::DirectionFlag,
                   "callee at " + hex(callee) + " returned with the direction flag set (EFLAGS " + hex(kEntryEflags) +
                       " became " + hex(eflags & ~kArithmeticFlags) + ")");
    return {};
}

// --- a debugger ---------------------------------------------------------------------------

namespace {
DebuggerOffer& offerSlot()
{
    static DebuggerOffer offer;
    return offer;
}
std::atomic<bool> debuggerHolds{false};
}  // namespace

void setDebuggerOffer(DebuggerOffer offer) { offerSlot() = std::move(offer); }
const DebuggerOffer& debuggerOffer() { return offerSlot(); }
void setDebuggerHoldsRun(bool holds) { debuggerHolds.store(holds, std::memory_order_release); }
bool debuggerHoldsRun() { return debuggerHolds.load(std::memory_order_acquire); }

void Machine::offerDebugger(const DebugImage& image)
{
    const DebuggerOffer& offer = debuggerOffer();
    if (!offer || debug_) return;
    DebugImage told = image;
    for (const Region& r : regions_)
        if (r.name != "the headers") {
            told.firstSection = r.start;
            break;
        }
    if (auto hooks = offer(*this, told)) attachDebugger(std::move(hooks));
}

void Machine::attachDebugger(std::shared_ptr<DebugHooks> hooks)
{
    if (running_ || !hooks) return;
    dropDetachedDebugger();
    if (debug_) return;
    debug_ = std::make_unique<Debug>();
    debug_->hooks = std::move(hooks);
    // The same code ranges as the audit's hooks, and every memory access for watches. Code
    // translated before has none of these hooks: drop it.
    uc_hook_add(uc_, &debug_->codeHooks[0], UC_HOOK_CODE, reinterpret_cast<void*>(&Machine::onDebugCode), this, base_,
                static_cast<uint64_t>(base_) + size_ - 1);
    uc_hook_add(uc_, &debug_->codeHooks[1], UC_HOOK_CODE, reinterpret_cast<void*>(&Machine::onDebugCode), this,
                hostmem::kSentinel, hostmem::kSentinel);
    uc_hook_add(uc_, &debug_->memoryHook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                reinterpret_cast<void*>(&Machine::onDebugMemory), this, 1, 0);
    uc_ctl_remove_cache(uc_, base_, static_cast<uint64_t>(base_) + size_);
    uc_ctl_remove_cache(uc_, hostmem::kHostCode, hostmem::kHostCode + kPage);
}

void Machine::dropDetachedDebugger()
{
    if (!debug_ || !debug_->detached || running_) return;
    for (uc_hook h : {debug_->codeHooks[0], debug_->codeHooks[1], debug_->memoryHook}) uc_hook_del(uc_, h);
    uc_ctl_remove_cache(uc_, base_, static_cast<uint64_t>(base_) + size_);
    uc_ctl_remove_cache(uc_, hostmem::kHostCode, hostmem::kHostCode + kPage);
    debug_->hooks->released(*this);
    debug_.reset();
}

DebugRegisters Machine::debugRegisters() const
{
    DebugRegisters r;
    static const int gpr[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                              UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
    static const int seg[] = {UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS};
    static const int fpu[] = {UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG, UC_X86_REG_FCS,
                              UC_X86_REG_FIP, UC_X86_REG_FDS, UC_X86_REG_FDP, UC_X86_REG_FOP};
    for (int i = 0; i < 8; ++i) r.gpr[i] = reg(uc_, gpr[i]);
    r.eip = reg(uc_, UC_X86_REG_EIP);
    r.eflags = reg(uc_, UC_X86_REG_EFLAGS);
    for (int i = 0; i < 6; ++i) r.seg[i] = reg(uc_, seg[i]) & 0xFFFF;
    for (int i = 0; i < 8; ++i) uc_reg_read(uc_, UC_X86_REG_ST0 + i, r.st[i]);
    for (int i = 0; i < 8; ++i) r.fpu[i] = reg(uc_, fpu[i]);
    r.fpu[0] &= 0xFFFF;
    r.fpu[1] &= 0xFFFF;
    r.fpu[2] &= 0xFFFF;
    for (int i = 0; i < 8; ++i) uc_reg_read(uc_, UC_X86_REG_XMM0 + i, r.xmm[i]);
    r.mxcsr = reg(uc_, UC_X86_REG_MXCSR);
    return r;
}

void Machine::setDebugRegisters(const DebugRegisters& r)
{
    // The segment registers and the x87 pointers stay as the machine set them.
    static const int gpr[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                              UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
    for (int i = 0; i < 8; ++i) setReg(uc_, gpr[i], r.gpr[i]);
    setReg(uc_, UC_X86_REG_EFLAGS, r.eflags);
    for (int i = 0; i < 8; ++i) uc_reg_write(uc_, UC_X86_REG_ST0 + i, r.st[i]);
    setReg(uc_, UC_X86_REG_FPCW, r.fpu[0] & 0xFFFF);
    setReg(uc_, UC_X86_REG_FPSW, r.fpu[1] & 0xFFFF);
    setReg(uc_, UC_X86_REG_FPTAG, r.fpu[2] & 0xFFFF);
    for (int i = 0; i < 8; ++i) uc_reg_write(uc_, UC_X86_REG_XMM0 + i, r.xmm[i]);
    setReg(uc_, UC_X86_REG_MXCSR, r.mxcsr);
    if (reg(uc_, UC_X86_REG_EIP) != r.eip) setReg(uc_, UC_X86_REG_EIP, r.eip);
    stateChanged_ = true;
}

DebugResume Machine::debugStop(DebugStop stop)
{
    Debug& d = *debug_;
    const DebugResume resume = d.hooks->stopped(stop, *this);
    if (resume == DebugResume::Pass) return resume;
    d.stepping = resume == DebugResume::Step;
    d.watchHit = false;
    if (resume == DebugResume::Detach) d.detached = true;
    return resume;
}

void Machine::debugFault(const Error& e, bool invalidInstruction)
{
    if (debug_->detached || debug_->faultShown) return;
    debug_->faultShown = true;
    DebugStop stop;
    stop.event = DebugEvent::Fault;
    stop.address = reg(uc_, UC_X86_REG_EIP);
    stop.invalidInstruction = invalidInstruction;
    stop.budget = e.violation == Violation::InstructionBudget;
    stop.text = e.message;
    debugStop(std::move(stop));
}

Machine::ReturnState Machine::returnState(uint32_t esp) const
{
    return {esp, reg(uc_, UC_X86_REG_EBX), reg(uc_, UC_X86_REG_ESI), reg(uc_, UC_X86_REG_EDI), reg(uc_, UC_X86_REG_EBP),
            reg(uc_, UC_X86_REG_FPTAG), reg(uc_, UC_X86_REG_FPCW), reg(uc_, UC_X86_REG_MXCSR), reg(uc_, UC_X86_REG_EFLAGS)};
}

void Machine::onDebugCode(uc_struct*, uint64_t address, uint32_t size, void* self)
{
    auto* m = static_cast<Machine*>(self);
    Debug* d = m->debug_.get();
    if (!d || d->detached || !m->running_ || m->failed_) return;
    const uint32_t a = static_cast<uint32_t>(address);
    // A service stub runs as one step of the caller: it never stops.
    if (!m->inImage(a) && a != hostmem::kSentinel) return;
    DebugStop stop;
    stop.address = a;
    // Each reason to stop here, in turn, until the debugger takes one (it passes on those it
    // does not stop for: another module's entry, say); the debugger's call comes first, so
    // that while it serves a stop, module code waits here.
    const auto shown = [&](DebugEvent event) {
        stop.event = event;
        return m->debugStop(stop) != DebugResume::Pass || m->debug_->detached;
    };
    bool stopped = d->hooks->attention.load(std::memory_order_acquire) && shown(DebugEvent::Interrupt);
    if (!stopped && !d->entrySeen) {
        d->entrySeen = true;
        stopped = shown(DebugEvent::Entry);
    }
    if (!stopped && d->watchHit) {
        stop.dataAddress = d->watchAddress;
        stop.dataLength = d->watchLength;
        stop.dataWrite = d->watchWrite;
        stop.hostWrite = d->watchByHost;
        stop.inService = d->watchInService;
        stop.service = d->watchService;
        d->watchHit = false;
        stopped = shown(DebugEvent::Watch);
    }
    if (!stopped && d->stepping) stopped = shown(DebugEvent::Step);
    if (!stopped && d->hooks->breakpointAt(a)) stopped = shown(DebugEvent::Breakpoint);
    // A return to the host that would break the contract stops on the return instruction
    // itself, its frame still there to look at.
    if (!m->debug_->detached) m->debugCheckReturn(a, size);
}

void Machine::debugCheckReturn(uint32_t address, uint32_t size)
{
    if (!inImage(address) || (size != 1 && size != 3)) return;
    uint8_t code[3] = {};
    if (uc_mem_read(uc_, address, code, size) != UC_ERR_OK) return;
    if (!((size == 1 && code[0] == 0xC3) || (size == 3 && code[0] == 0xC2))) return;
    const uint32_t esp = reg(uc_, UC_X86_REG_ESP);
    uint32_t target = 0;
    if (esp != frameEsp_ || uc_mem_read(uc_, esp, &target, 4) != UC_ERR_OK || target != hostmem::kSentinel) return;
    const uint32_t popped = size == 3 ? static_cast<uint32_t>(code[1] | (code[2] << 8)) : 0;
    if (auto audit = auditReturn(returnState(esp + 4 + popped)); !audit) debugFault(audit.error());
}

void Machine::onDebugMemory(uc_struct*, int type, uint64_t address, int size, int64_t, void* self)
{
    auto* m = static_cast<Machine*>(self);
    Debug* d = m->debug_.get();
    if (!d || d->detached || !m->running_ || d->watchHit) return;
    const bool write = type == UC_MEM_WRITE;
    const uint32_t a = static_cast<uint32_t>(address);
    if (d->hooks->watched(a, static_cast<uint32_t>(size), write)) {
        d->watchHit = true;
        d->watchAddress = a;
        d->watchLength = static_cast<uint32_t>(size);
        d->watchWrite = write;
        d->watchByHost = false;
    }
}

void Machine::debugHostWrite(uint32_t address, uint32_t length)
{
    // The host's own writes into module memory (a service's answer, a value stored before a
    // call) stop at the next module instruction: after the service, at its call site.
    Debug* d = debug_.get();
    if (d->detached || d->watchHit || !d->hooks->watchedHostWrite(address, length)) return;
    d->watchHit = true;
    d->watchAddress = address;
    d->watchLength = length;
    d->watchWrite = true;
    d->watchByHost = true;
    // A service runs from its stub's block hook, the stub's address in EIP.
    const uint32_t eip = running_ ? reg(uc_, UC_X86_REG_EIP) : 0;
    d->watchInService = eip >= hostmem::kStubs && eip < hostmem::kStubs + hostmem::kServiceTableSize;
    d->watchService = d->watchInService ? eip - hostmem::kStubs : 0;
}

}  // namespace gaugebench
