// What a debugger attached to a machine sees and decides: the machine asks it about
// breakpoints and watched memory while module code runs, comes to it whenever it raises its
// attention flag, and hands it every stop. A machine with no debugger attached installs none
// of the hooks behind this: module calls cost what they cost without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace gaugebench {

class Machine;

// The registers a debugger shows, in the order of gdb's i386 register numbers.
struct DebugRegisters {
    uint32_t gpr[8] = {};    // eax ecx edx ebx esp ebp esi edi
    uint32_t eip = 0, eflags = 0;
    uint32_t seg[6] = {};    // cs ss ds es fs gs
    uint8_t st[8][10] = {};  // st0..st7 (st0 the top of the stack), 80-bit
    uint32_t fpu[8] = {};    // control, status, tag, instruction segment and offset, operand segment and offset, opcode
    uint8_t xmm[8][16] = {};
    uint32_t mxcsr = 0;
};

enum class DebugEvent {
    Entry,       // the first instruction of a machine's module code
    Breakpoint,  // an instruction holding a breakpoint, not yet run
    Step,        // the next instruction after a single step
    Watch,       // the instruction after one (or a host service) that touched watched memory
    Interrupt,   // the debugger raised its attention flag
    Fault,       // a breach of the calling contract, before anything is unwound
};

struct DebugStop {
    DebugEvent event = DebugEvent::Entry;
    uint32_t address = 0;      // the instruction the machine stands at
    uint32_t dataAddress = 0;  // Watch: the address touched
    uint32_t dataLength = 0;   // Watch: how many bytes
    bool dataWrite = false;    // Watch: a write (else a read)
    bool hostWrite = false;    // Watch: the host wrote it, not module code
    bool inService = false;    // Watch by the host: during the host function `service`
    std::string service;       // its name, as the boundary declares it
    bool invalidInstruction = false;  // Fault: the CPU found no valid instruction
    bool budget = false;              // Fault: the instruction budget ran out
    bool historyBegin = false;        // going back, the oldest position the machine's past keeps
    std::string text;          // Fault: the audit's message
};

// Pass: the debugger did not stop there; the machine goes on as if it had not asked.
enum class DebugResume { Continue, Step, Detach, Pass };

class DebugHooks {
public:
    virtual ~DebugHooks() = default;
    // Raised (from any thread) when the debugger wants module code to come to it: every
    // attached machine calls stopped() with DebugEvent::Interrupt at its next instruction.
    std::atomic<bool> attention{false};
    virtual bool breakpointAt(uint32_t address) const = 0;
    // A watch covering any byte of [address, address + length) for this kind of access by
    // module code (asked only while module code runs, when no stop is being served).
    virtual bool watched(uint32_t address, uint32_t length, bool write) const = 0;
    // The same for a write the host makes into module memory, from any thread at any time.
    virtual bool watchedHostWrite(uint32_t address, uint32_t length) = 0;
    // Module code stands still until this returns; `machine` reads and writes its state.
    virtual DebugResume stopped(const DebugStop& stop, Machine& machine) = 0;
    // The machine ends: the debugger forgets it before its memory goes.
    virtual void released(Machine& machine) = 0;
    // A line the module wrote (OutputDebugString, stdout, a message box), without its
    // newline, told while the call that wrote it runs: for the debugger's console.
    virtual void output(Machine&, const std::string& /*text*/) {}
};

// The module a machine runs, as a debugger is told about it.
struct DebugImage {
    std::filesystem::path file;   // the module file, empty if it came from memory
    uint32_t base = 0;            // where it is mapped
    uint32_t preferredBase = 0;   // where it is linked
    uint32_t firstSection = 0;    // where its first section is mapped
    // What `monitor heap` prints: the live blocks of the module's checked heap with their
    // sites; empty: the module has none.
    std::function<std::string()> heapListing;
};

// The process's debugger, offered every machine that starts a module: it returns the hooks
// to attach, or nothing to leave that machine alone. None by default.
using DebuggerOffer = std::function<std::shared_ptr<DebugHooks>(Machine&, const DebugImage&)>;
void setDebuggerOffer(DebuggerOffer offer);
const DebuggerOffer& debuggerOffer();

// Whether the process's debugger holds the run stopped: a server answers without waiting for
// module code while it does. Set by the debugger, read from any thread.
void setDebuggerHoldsRun(bool holds);
bool debuggerHoldsRun();

}  // namespace gaugebench
