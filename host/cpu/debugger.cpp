// The machine's side of a debugger: the hooks it attaches, the registers it reads and sets,
// the stops it is shown, and the host's writes it watches.
#include "gaugebench/machine.h"

#include <unicorn/unicorn.h>

#include <atomic>

#include "gaugebench/bytes.h"
#include "gaugebench/history.h"
#include "registers.h"
#include "return_rules.h"

namespace gaugebench {
namespace {

constexpr uint32_t kPage = 0x1000;

}  // namespace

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
    history_.reset();  // no debugger goes back through it any more
}

void Machine::debugOutput(const std::string& text)
{
    if (debug_ && !debug_->detached) debug_->hooks->output(*this, text);
}

namespace {
const int kGpr[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                    UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
const int kSeg[] = {UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS};
const int kFpu[] = {UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG, UC_X86_REG_FCS,
                    UC_X86_REG_FIP, UC_X86_REG_FDS, UC_X86_REG_FDP, UC_X86_REG_FOP};
}  // namespace

DebugRegisters readDebugRegisters(uc_engine* uc)
{
    DebugRegisters r;
    for (int i = 0; i < 8; ++i) r.gpr[i] = reg(uc, kGpr[i]);
    r.eip = reg(uc, UC_X86_REG_EIP);
    r.eflags = reg(uc, UC_X86_REG_EFLAGS);
    for (int i = 0; i < 6; ++i) r.seg[i] = reg(uc, kSeg[i]) & 0xFFFF;
    for (int i = 0; i < 8; ++i) uc_reg_read(uc, UC_X86_REG_ST0 + i, r.st[i]);
    // The emulator writes 8 bytes for the x87 instruction and operand pointers.
    for (int i = 0; i < 8; ++i) {
        uint64_t v = 0;
        uc_reg_read(uc, kFpu[i], &v);
        r.fpu[i] = static_cast<uint32_t>(v);
    }
    r.fpu[0] &= 0xFFFF;
    r.fpu[1] &= 0xFFFF;
    r.fpu[2] &= 0xFFFF;
    for (int i = 0; i < 8; ++i) uc_reg_read(uc, UC_X86_REG_XMM0 + i, r.xmm[i]);
    r.mxcsr = reg(uc, UC_X86_REG_MXCSR);
    return r;
}

void writeDebugRegisters(uc_engine* uc, const DebugRegisters& r, bool segments)
{
    for (int i = 0; i < 8; ++i) setReg(uc, kGpr[i], r.gpr[i]);
    setReg(uc, UC_X86_REG_EFLAGS, r.eflags);
    if (segments)
        for (int i = 1; i < 6; ++i)
            if ((reg(uc, kSeg[i]) & 0xFFFF) != r.seg[i]) setReg(uc, kSeg[i], r.seg[i]);
    // TOP (in the status word) first: the ST registers count from it.
    for (int i = 0; i < 3; ++i) setReg(uc, kFpu[i], r.fpu[i]);
    for (int i = 0; i < 8; ++i) uc_reg_write(uc, UC_X86_REG_ST0 + i, r.st[i]);
    setReg(uc, UC_X86_REG_FPTAG, r.fpu[2]);
    for (int i = 3; i < 8; ++i) {
        uint64_t v = r.fpu[i];
        uc_reg_write(uc, kFpu[i], &v);
    }
    for (int i = 0; i < 8; ++i) uc_reg_write(uc, UC_X86_REG_XMM0 + i, r.xmm[i]);
    setReg(uc, UC_X86_REG_MXCSR, r.mxcsr);
    setReg(uc, UC_X86_REG_EIP, r.eip);
}

DebugRegisters Machine::debugRegisters() const { return readDebugRegisters(uc_); }

void Machine::setDebugRegisters(const DebugRegisters& r)
{
    // The segment registers and the x87 pointers stay as the machine set them.
    for (int i = 0; i < 8; ++i) setReg(uc_, kGpr[i], r.gpr[i]);
    setReg(uc_, UC_X86_REG_EFLAGS, r.eflags);
    for (int i = 0; i < 8; ++i) uc_reg_write(uc_, UC_X86_REG_ST0 + i, r.st[i]);
    setReg(uc_, UC_X86_REG_FPCW, r.fpu[0] & 0xFFFF);
    setReg(uc_, UC_X86_REG_FPSW, r.fpu[1] & 0xFFFF);
    setReg(uc_, UC_X86_REG_FPTAG, r.fpu[2] & 0xFFFF);
    for (int i = 0; i < 8; ++i) uc_reg_write(uc_, UC_X86_REG_XMM0 + i, r.xmm[i]);
    setReg(uc_, UC_X86_REG_MXCSR, r.mxcsr);
    if (reg(uc_, UC_X86_REG_EIP) != r.eip) setReg(uc_, UC_X86_REG_EIP, r.eip);
    stateChanged_ = true;
    if (history_) history_->debuggerChanged();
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


void Machine::onDebugCode(uc_struct*, uint64_t address, uint32_t size, void* self)
{
    auto* m = static_cast<Machine*>(self);
    Debug* d = m->debug_.get();
    if (!d || d->detached || !m->running_ || m->failed_) return;
    const uint32_t a = static_cast<uint32_t>(address);
    // A service stub runs as one step of the caller: it never stops.
    if (!m->inImage(a) && a != hostmem::kSentinel) return;
    History* history = m->history_.get();
    if (history) history->arrive(a);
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
    if (history) {
        history->afterStop();
        history->arrived();
    }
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
    if (history_) history_->hostWrote(address, length);
    if (d->detached || d->watchHit || !d->hooks->watchedHostWrite(address, length)) return;
    d->watchHit = true;
    d->watchAddress = address;
    d->watchLength = length;
    d->watchWrite = true;
    d->watchByHost = true;
    // A service runs from its stub's block hook, the stub's address in EIP.
    const uint32_t eip = running_ ? reg(uc_, UC_X86_REG_EIP) : 0;
    d->watchInService = eip >= hostmem::kStubs && eip < hostmem::kStubsEnd && hostCalls_;
    d->watchService = d->watchInService ? hostCalls_->nameOf((eip - hostmem::kStubs) / 4) : std::string();
}

}  // namespace gaugebench
