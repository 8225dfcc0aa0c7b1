// The emulator boundary: the only code that knows Unicorn. Maps a module image and the
// host's own memory, calls module functions (callee or caller cleaning up), hands every call
// of a host function's stub to the boundary above, runs module code again from inside one
// (nested calls, each under the same audit), and audits every call (stack cleanup, saved
// registers, x87 stack, writes, where code ran, instruction budget).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gaugebench/bytes.h"
#include "gaugebench/debug_hooks.h"
#include "gaugebench/history.h"
#include "gaugebench/call.h"
#include "gaugebench/pe.h"
#include "gaugebench/result.h"

struct uc_struct;

namespace gaugebench {

struct ReturnState;     // return_rules.h
class StderrCapture;    // process_guards.h

// Host memory, above any image a gauge module is linked for.
namespace hostmem {
inline constexpr uint32_t kBase = 0xF0000000;
// Host data that module code reads: the PanelServices table at kServiceTable, filled by the
// module layer. Read-only to module code.
inline constexpr uint32_t kServiceTable = kBase + 0x1000;
inline constexpr uint32_t kServiceTableSize = 0x100;  // bytes
// The descriptor table behind FS (setThreadBlock). Read-only to module code.
inline constexpr uint32_t kDescriptors = kBase + 0x3000;
// Host functions: one 4-byte stub slot each, from kStubs; stub i is the host function the
// boundary registered i-th. Every byte holds hlt.
inline constexpr uint32_t kStubs = kBase + 0x20000;
inline constexpr uint32_t kStubSlots = 0x4000;
inline constexpr uint32_t kStubsEnd = kStubs + 4 * kStubSlots;
inline constexpr uint32_t kHostCode = kBase + 0xEE000;   // the host's own code page: entry and return code
inline constexpr uint32_t kEntry = kHostCode;            // where every host call starts: sets the registers
inline constexpr uint32_t kSentinel = kHostCode + 0x100; // return address of every host call: the return code
inline constexpr uint32_t kEntryData = kBase + 0xEF000;  // what the entry and return code read (read-only to modules)
inline constexpr uint32_t kHeap = kBase + 0x10000;     // host image records
inline constexpr uint32_t kHeapSize = 0x10000;
inline constexpr uint32_t kStackLow = kBase + 0x100000;
inline constexpr uint32_t kStackSize = 0x100000;
inline constexpr uint32_t kStackTop = kStackLow + kStackSize - 0x100;
inline constexpr uint32_t kEnd = kStackLow + kStackSize;
}  // namespace hostmem

// What a host function leaves for module code: the argument bytes it removes (0 where the
// caller cleans up) and its result in EAX, EDX:EAX or ST0.
struct HostReturn {
    uint32_t argumentBytes = 0;
    uint32_t eax = 0, edx = 0;
    bool setsEdx = false;       // the result is EDX:EAX
    bool pushesDouble = false;  // the result is `st0`, pushed onto the x87 stack
    double st0 = 0;
};
// The boundary above the machine: what runs when module code calls stub `index`.
class HostCalls {
public:
    virtual ~HostCalls() = default;
    // Runs the function; `esp` points at `returnAddress`, its arguments above it.
    virtual Result<HostReturn> run(uint32_t index, uint32_t esp, uint32_t returnAddress) = 0;
    // Its name, for a report ("LookupVariable", "KERNEL32.dll!Sleep").
    virtual std::string nameOf(uint32_t index) const = 0;
};

// The platform's floating-point control state: set once when a machine starts, and what every
// call must leave behind.
inline constexpr uint32_t kPlatformFpuControl = 0x27F;
inline constexpr uint32_t kPlatformMxcsr = 0x1F80;

class Machine {
public:
    // Maps `image` (already relocated) at `base`, every page with the protection its section's
    // flags give: code read-execute, read-only data read-only, writable data read-write. The
    // section holding `resourceRva` (the resource directory, 0 for none) is read-only whatever
    // its flags say.
    static Result<std::unique_ptr<Machine>> create(uint32_t base, const std::vector<uint8_t>& image,
                                                   const std::vector<Section>& sections,
                                                   uint32_t resourceRva = 0);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    uint32_t imageBase() const { return base_; }
    uint32_t imageSize() const { return size_; }
    bool inImage(uint32_t address, uint32_t length = 1) const { return address >= base_ && fits(size_, address - base_, length); }

    // Who answers the host functions' stubs (the boundary); stub i is at stubAddress(i).
    void setHostCalls(HostCalls* calls) { hostCalls_ = calls; }
    // Stub `index` may call module code itself: it then runs with the emulator stopped, so
    // that call() can run module code again from inside it.
    void setCallsBack(uint32_t index)
    {
        if (index >= callsBack_.size()) callsBack_.resize(index + 1, 0);
        callsBack_[index] = 1;
    }
    static constexpr uint32_t stubAddress(uint32_t index) { return hostmem::kStubs + 4 * index; }
    void setInstructionBudget(uint64_t budget)
    {
        budget_ = budget;
        if (running_ && started_ && !failed_) limit_ = budget;
    }
    uint64_t instructionBudget() const { return budget_; }

    // Records the host reads: module code may not write them. `type` names the record's frame
    // type ("NeedleElement700"; for a list, the type of one entry), so a report can name the
    // field a refused write hit.
    // Fails only where the emulator refuses the pages' new protection.
    Result<void> protect(uint32_t address, uint32_t length, std::string_view label, std::string_view type = {});
    struct ProtectedRecord {
        uint32_t start = 0;
        std::string label, type;
    };
    // The protected record holding `address`, if any.
    std::optional<ProtectedRecord> protectedRecordAt(uint32_t address) const;

    // Memory of the module's process beyond its image and the stack (a heap, the thread's
    // and the process's blocks, data a runtime exports), mapped at `address` (page-aligned,
    // clear of the image and of host memory) and zeroed: module code reads it and, where
    // `writable`, writes it at full speed. The host reads and writes it through the pointer
    // returned, valid while the machine lives. `name` is what reports call it ("the heap").
    Result<uint8_t*> mapRegion(uint32_t address, uint32_t size, bool writable, std::string name);
    // FS points at the thread's block from here on: module code reads fs:[n] at `address` + n.
    Result<void> setThreadBlock(uint32_t address);

    // Pages as the platform's memory functions see them (VirtualQuery, VirtualProtect).
    enum class PageAccess : uint8_t { NoAccess, ReadOnly, ReadWrite, ExecuteRead, ExecuteReadWrite };
    struct PageRun {
        uint32_t base = 0, size = 0;   // the pages from the one holding the address with the same access
        uint32_t allocationBase = 0;   // the image's base, or the region's start
        PageAccess access = PageAccess::NoAccess;
    };
    // The run of pages holding `address`, within its section or region; nullopt where nothing is
    // mapped.
    std::optional<PageRun> pageRun(uint32_t address) const;
    // Module code changes the access of pages of its own image (a runtime patching its
    // relocations unprotects a page, writes, and puts the access back): writes to a page made
    // writable go through, except into a record the host reads, which stays refused. Code
    // stays where the sections say it is. Returns the access the first page had.
    Result<PageAccess> setPageAccess(uint32_t address, uint32_t size, PageAccess access);

    // Whether module code may itself write [address, address + length): writable data of the
    // image outside the records the host reads, a writable region, or the stack. A host
    // function that writes on module code's behalf (memcpy, ReadFile) asks first, so it can
    // write nothing module code could not.
    bool moduleMayWrite(uint32_t address, uint32_t length) const;

    // The x87 stack, for host functions that take their argument there (the runtime's
    // _CIsin, _ftol): st0 reads the top register whole (80 bits), setSt0 replaces it,
    // popSt0 removes it as fstp does (the register empty, TOP one up). While a host
    // function runs only.
    long double st0() const;
    void setSt0(long double value);
    void popSt0();
    // EBP as module code left it when it called the host function that runs (the checked
    // heap follows its chain of frames to name the calls that led to an allocation).
    uint32_t framePointer() const;

    // Checked access to emulated memory, host-side (no audit).
    Result<std::vector<uint8_t>> read(uint32_t address, uint32_t length) const;
    Result<uint32_t> read32(uint32_t address) const;
    // A write into the image's data or the stack is a copy into the machine's own memory, made
    // here; anything else (code, host records) goes through writeElsewhere.
    Result<void> write(uint32_t address, const void* data, uint32_t length)
    {
        if (debug_) debugHostWrite(address, length);
        if (uint8_t* at = direct(address, length, true)) {
            std::memcpy(at, data, length);
            return {};
        }
        return writeElsewhere(address, data, length);
    }
    Result<void> write32(uint32_t address, uint32_t value);

    // Call module code at `address` with `args` (first argument first), the callee removing
    // them (stdcall) or leaving them to the caller (cdecl). A host function that callsBack
    // may call this while its own caller's call is running: the nested call runs on the
    // stack below its caller's frame, under the same audit, with a budget of its own, and
    // the caller's call goes on afterwards as the machine left it.
    Result<CallResult> call(uint32_t address, std::span<const uint32_t> args, ReturnKind kind,
                            Convention convention = Convention::CalleeCleans);
    // How many calls are running, the nested ones included (0 outside a call).
    size_t callDepth() const { return running_ ? 1 + nestedCalls_ : 0; }
    // The emulator aborted inside a call: no call into the module's code runs again.
    bool emulatorGaveUp() const { return broken_; }
    // The last instruction of the latest call able to change the control state (fldcw,
    // ldmxcsr, std, popfd...), 0 when none ran: the one to blame when the call returns with
    // the x87 control word, MXCSR or the direction flag changed.
    uint32_t lastStateChange() const { return lastStateChange_; }

    // Coverage of module code (coverage.cpp). From startCoverage on, every block of image code
    // that runs is counted by a hook that exists only from then on: a machine that never
    // starts it pays nothing for it. Counting changes nothing a call does or the audit sees.
    void startCoverage();
    std::vector<CodeRun> coverage() const;  // by address, then size

    // --- a watch on a range of memory (the checked heap's arena) -----------------------------
    // Every read and write module code makes in [begin, end) is offered to `check`, with the
    // instruction that makes it; an error it returns fails the running call at that
    // instruction, as the audit's own refusals do. One hook bounded to the range: code that
    // never touches it runs no check (but the emulator sends every load through its slow path
    // once any read hook exists, so a module without a heap gets no watch). Installed between
    // calls, one a machine.
    using AccessCheck = std::function<Result<void>(uint32_t address, uint32_t size, bool write, uint32_t instruction)>;
    Result<void> watchRange(uint32_t begin, uint32_t end, AccessCheck check);

    // --- a debugger (cpu/debug_hooks.h) ----------------------------------------------------
    // Offers the machine to the process's debugger, if one is set; the loader calls this once
    // the module is mapped, before its first call. Attaching adds the debugger's hooks; a
    // machine never offered, or refused, runs without them.
    void offerDebugger(const DebugImage& image);
    void attachDebugger(std::shared_ptr<DebugHooks> hooks);
    // A line the module wrote, shown on the attached debugger's console (none: nothing).
    void debugOutput(const std::string& text);
    // While the debugger holds the machine stopped.
    DebugRegisters debugRegisters() const;
    void setDebugRegisters(const DebugRegisters& r);
    // Keeps the machine's past from here on, for a debugger to go back through
    // (gaugebench/history.h); null until then.
    void recordHistory(const HistoryOptions& options)
    {
        if (!history_) history_ = std::make_unique<History>(*this, options);
    }
    History* history() const { return history_.get(); }

private:
    friend class History;
    Machine() = default;
    static void onCode(uc_struct* uc, uint64_t address, uint32_t size, void* self);
    void onCodeSlow(uint32_t address, uint32_t size);
    static void onStub(uc_struct* uc, uint64_t address, uint32_t size, void* self);
    static bool onWriteProtected(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* self);
    static bool onInvalid(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* self);
    static void onInterrupt(uc_struct* uc, uint32_t number, void* self);
    static void onHostCode(uc_struct* uc, uint64_t address, uint32_t size, void* self);
    Error located(Error e) const;  // an audit error with the last instruction and the address written
    static void onDebugCode(uc_struct* uc, uint64_t address, uint32_t size, void* self);
    static void onDebugMemory(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* self);
    // The return rules (return_rules.h) on the state a call returned with.
    Result<void> auditReturn(const ReturnState& s) const;
    ReturnState returnState(uint32_t esp) const;
    DebugResume debugStop(DebugStop stop);
    void debugFault(const Error& e, bool invalidInstruction = false);
    Error cpuError(int code, uint32_t eip) const;  // the emulator stopped a call with `code`
    void dropDetachedDebugger();
    void debugCheckReturn(uint32_t address, uint32_t size);
    void debugHostWrite(uint32_t address, uint32_t length);  // a watch on what the host writes
    struct Region {
        uint32_t start = 0, end = 0;  // absolute, [start, end)
        std::string name;             // ".text", "the headers", ...
        bool code = false, writable = false;
    };
    const Region* regionAt(uint32_t address) const;
    std::string where(uint32_t address) const;  // "in .rsrc", "in host memory (service table)"
    void fail(Violation v, std::string message, const std::string& specifics = {});
    // What the instruction at `address` (`size` bytes) is to the audit (decode.h).
    uint8_t classify(uint32_t address, uint32_t size);
    // The emulator stores the largest integer where hardware stores the integer indefinite
    // (the smallest) when fisttp meets NaN or a value out of range: before a fisttp storing
    // `width` bytes runs, the host puts in ST0 the value the emulator stores as the integer
    // indefinite.
    void checkFisttp(uint32_t width);
    // Module code changed the bytes [address, address + length): instructions decoded there
    // (or starting just before) are decoded again when they next run.
    void forgetDecoded(uint32_t address, uint32_t length);
    bool writableInImage(uint32_t address) const;
    const std::string* protectedLabel(uint32_t address, uint32_t length) const;
    // Host-side access without the emulator: the image and the stack live in memory of the
    // machine's own, which the emulator maps. Null where the host must go through the
    // emulator: outside both, or (for writes) on a page of code it may have translated.
    uint8_t* direct(uint32_t address, uint32_t length, bool forWrite) const
    {
        if (inImage(address, length)) {
            const uint32_t offset = address - base_;
            if (forWrite && length > 0)
                for (uint32_t page = offset / kDirectPage; page <= (offset + length - 1) / kDirectPage; ++page)
                    if (codePage_[page]) return nullptr;
            return imageMemory_.get() + offset;
        }
        if (address >= hostmem::kStackLow && fits(hostmem::kStackSize, address - hostmem::kStackLow, length))
            return stackMemory_.get() + (address - hostmem::kStackLow);
        return nullptr;
    }
    Result<void> writeElsewhere(uint32_t address, const void* data, uint32_t length);
    static constexpr uint32_t kDirectPage = 0x1000;

    class CoverageHook;
    struct CoverageHookDelete {
        void operator()(CoverageHook* hook) const;
    };
    std::unique_ptr<CoverageHook, CoverageHookDelete> coverage_;

    uc_struct* uc_ = nullptr;
    uint32_t base_ = 0;
    uint32_t size_ = 0;
    std::vector<Region> regions_;  // the headers and every section, by address
    struct ExtraRegion {
        uint32_t start = 0, end = 0;
        std::string name;
        bool writable = false;
        uint8_t* memory = nullptr;
    };
    std::vector<ExtraRegion> extraRegions_;  // mapRegion's, by address
    const ExtraRegion* extraRegionAt(uint32_t address, uint32_t length = 1) const;
    std::map<uint32_t, std::pair<uint32_t, std::string>> protected_;  // start -> (end, label)
    std::map<uint32_t, std::string> protectedTypes_;                  // start -> frame type
    uint32_t longestProtected_ = 0;  // bounds the ranges a write must be checked against
    struct FreeMemory {
        size_t bytes;  // what was mapped (a default-made pointer holds none)
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t[], FreeMemory> imageMemory_, stackMemory_, entryMemory_;
    std::vector<std::unique_ptr<uint8_t[], FreeMemory>> extraMemory_;
    std::vector<uint8_t> codePage_;  // per image page: 1 executable, so host writes go through the emulator
    std::vector<uint32_t> pagePerms_;  // per image page: what the emulator lets module code do there
    std::vector<uint8_t> unprotected_;  // per image page: 1 where module code made it writable (setPageAccess)
    void refreshWriteFree(uint32_t page);
    // Tables with a byte per image byte, zero where nothing was set: their memory comes zeroed
    // from the system and is not written to make it so, so the pages of a part of the image
    // that stays zero (not code, not writable: a runtime DLL's debug sections, most of its
    // image) take no memory. Grown once, by resize, never shrunk.
    template <class T>
    struct ZeroedAllocator {
        using value_type = T;
        ZeroedAllocator() = default;
        template <class U>
        ZeroedAllocator(const ZeroedAllocator<U>&) {}
        T* allocate(size_t n);
        void deallocate(T* p, size_t n);
        template <class U>
        void construct(U*) noexcept {}  // already zero
        template <class U, class A, class... More>
        void construct(U* p, A&& a, More&&... more) { ::new (static_cast<void*>(p)) U(std::forward<A>(a), std::forward<More>(more)...); }
        bool operator==(const ZeroedAllocator&) const { return true; }
    };
    using ImageTable = std::vector<uint8_t, ZeroedAllocator<uint8_t>>;
    // Per image byte: what the instruction starting there is to the audit (decode.h, insn::).
    ImageTable insnKind_;
    size_t disassembler_ = 0;  // Capstone's handle, 0 without one
    // Per image byte: 1 where module code may write (writable data, no record the host reads),
    // so most writes that come to onWriteProtected are let through at once.
    ImageTable writeFree_;
    // The image holds instructions the emulator's translator aborts on, which it reports on stderr
    // first: calls run with stderr captured.
    bool untranslatable_ = false;
    std::unique_ptr<StderrCapture> stderrCapture_;
    HostCalls* hostCalls_ = nullptr;
    std::vector<uint8_t> callsBack_;  // per stub: 1 where the function may call module code
    uint64_t budget_ = 2'000'000;

    // Per-call state.
    uint32_t callee_ = 0;        // the function called
    uint32_t frameEsp_ = 0;      // where its return address lies
    uint32_t argumentBytes_ = 0;  // what the callee must remove: its arguments (stdcall), or 0
    uint32_t passedBytes_ = 0;    // the arguments' bytes
    ReturnKind kind_ = ReturnKind::Int32;
    bool running_ = false;
    bool started_ = false;   // the call's first module instruction has run
    uint64_t limit_ = 0;     // what onCode counts to at full speed: 0, or the budget once started
    bool broken_ = false;  // the emulator aborted inside a call; nothing more runs
    uint64_t instructions_ = 0;
    size_t serviceCalls_ = 0;
    bool failed_ = false;
    bool stateChanged_ = false;  // an instruction that may change the control state ran, or the debugger set registers
    bool returnMismatch_ = false;  // the return code found something amiss
    bool quickEntry_ = false;      // the last call returned as it must: the next may take the quick entry
    Error failure_;
    uint32_t lastInstruction_ = 0;  // the last module instruction that ran
    uint32_t lastStateChange_ = 0;  // the last one that may change the control state
    uint32_t written_ = 0;          // the address of a refused write
    bool invalidSeen_ = false;
    uint64_t invalidAddress_ = 0;
    int invalidType_ = 0;
    // A host function that calls back, waiting to run with the emulator stopped.
    bool hostPending_ = false;
    uint32_t hostIndex_ = 0, hostEsp_ = 0, hostReturn_ = 0;
    bool servingHost_ = false;  // such a function is running: a call may nest
    bool st0Return_ = false;    // a host function's double is on its way to module code
    size_t nestedCalls_ = 0;  // calls running inside the outermost one

    // A running call's own state, kept aside while a call nested in it runs.
    struct SavedCall;
    SavedCall saveCall() const;
    void restoreCall(const SavedCall& saved);
    // A call nested in a running one, from a host function that calls back.
    Result<CallResult> callNested(uint32_t address, std::span<const uint32_t> args, ReturnKind kind, Convention convention);
    // A call from its frame's ESP (the stack's top, or below a nested call's caller) to its
    // audited result.
    Result<CallResult> runCall(uint32_t address, std::span<const uint32_t> args, ReturnKind kind, Convention convention,
                               uint32_t esp0, bool nested);
    // Runs the host functions that call back, each where the emulator stopped at its stub,
    // and the emulator again after each, until the call ends; false if the emulator aborted.
    bool serveHostCalls(int& err);
    void finishHostCall(const HostReturn& r, uint32_t esp, uint32_t returnAddress);


    // watchRange's check and its hook.
    static void onWatched(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* self);
    AccessCheck watch_;

    // The attached debugger and its hooks; null without one.
    struct Debug {
        std::shared_ptr<DebugHooks> hooks;
        size_t codeHooks[2] = {}, memoryHook = 0;  // the emulator's hook handles
        bool detached = false;       // the hooks stay until no call runs, then go
        bool entrySeen = false;
        bool stepping = false;
        bool faultShown = false;     // this call's fault was shown already
        bool watchHit = false;
        uint32_t watchAddress = 0, watchLength = 0;
        bool watchWrite = false;
        bool watchByHost = false, watchInService = false;  // the host wrote it, during a service call
        std::string watchService;                          // that host function's name
    };
    std::unique_ptr<Debug> debug_;
    std::unique_ptr<History> history_;
};

}  // namespace gaugebench
