/*
 * Connects module code to the host functions registered for it. Adding a function appends it to a
 * list, and its index there fixes its stub address; the machine later hands that index to run,
 * which reads the arguments from the stack, tells the observers, runs the behaviour and reports
 * the outcome. A behaviour may call back into module code through its HostCall, which uses the
 * same machine. The machine must outlive the Boundary, whose destructor still calls it.
 */
#include "gaugebench/boundary.h"

#include "gaugebench/bytes.h"

namespace gaugebench {

Machine& HostCall::machine() const { return boundary.machine(); }

Result<CallResult> HostCall::callModule(uint32_t address, std::span<const uint32_t> args, ReturnKind kind,
                                        Convention convention) const
{
    auto r = machine().call(address, args, kind, convention);
    if (!r) return prefixed(function.name + " called module code at " + hex(address) + ": ", r.error());
    return r;
}

Boundary::Boundary(Machine& machine) : machine_(machine) { machine_.setHostCalls(this); }

// Detaches first, so the machine keeps no pointer to a destroyed object.
Boundary::~Boundary() { machine_.setHostCalls(nullptr); }

Result<uint32_t> Boundary::add(HostFunction function)
{
    if (functions_.size() >= hostmem::kStubSlots)
        return makeError(ErrorKind::Usage, "no stub is left for host function " + function.library + "!" + function.name);
    const uint32_t index = static_cast<uint32_t>(functions_.size());
    if (function.callsBack) machine_.setCallsBack(index);
    functions_.push_back(std::move(function));
    return Machine::stubAddress(index);
}

// Reverses the stub layout of one stub every 4 bytes: kStubs + 8 gives index 2, while kStubs + 6
// falls inside a stub and gives null. The pointer is into the vector, so a later add may
// invalidate it.
const HostFunction* Boundary::functionAt(uint32_t address) const
{
    if (address < hostmem::kStubs || (address - hostmem::kStubs) % 4 != 0) return nullptr;
    const uint32_t index = (address - hostmem::kStubs) / 4;
    return index < functions_.size() ? &functions_[index] : nullptr;
}

std::string Boundary::nameOf(uint32_t index) const
{
    if (index >= functions_.size()) return "stub " + hex(Machine::stubAddress(index));
    const HostFunction& f = functions_[index];
    // The panel services are known by their names alone; anything else by its library too.
    return f.library == "PanelServices" ? f.name : f.library + "!" + f.name;
}

Result<HostReturn> Boundary::run(uint32_t index, uint32_t esp, uint32_t returnAddress)
{
    const uint32_t stub = Machine::stubAddress(index);
    if (index >= functions_.size())
        return makeError(ErrorKind::Abi, "execution at " + hex(stub) + ", a host function stub that no function holds",
                         Violation::ExecuteOutside);
    const HostFunction& f = functions_[index];
    // The argument slots, first to last, as the convention pushed them above the return
    // address.
    uint32_t slots[64];
    // Checked before the loop so that it cannot write past the array: 64 slots pass, 65 are
    // refused.
    if (f.stackSlots > std::size(slots))
        return makeError(ErrorKind::Usage, f.name + " declares more arguments than the host reads");
    for (uint32_t i = 0; i < f.stackSlots; ++i) {
        // ESP points at the return address, so slot 0 is at ESP + 4 and slot 2 at ESP + 12.
        auto slot = machine_.read32(esp + 4 + 4 * i);
        if (!slot)
            return makeError(ErrorKind::Abi, f.name + ": its arguments lie outside the stack (ESP " + hex(esp) + ")",
                             Violation::CpuFault);
        slots[i] = *slot;
    }
    const std::span<const uint32_t> arguments(slots, f.stackSlots);
    for (const Observer& o : observers_) o(Crossing{index, f, returnAddress, arguments});
    if (!f.behaviour) {
        Error e = makeError(ErrorKind::Abi, f.trapMessage.empty() ? "module code called " + f.library + "!" + f.name + ", which the host does not provide" : f.trapMessage, f.trap);
        e.hint = violationHint(f.trap);
        Result<HostReturn> failed = e;
        for (const ReturnObserver& o : returnObservers_) o(Crossing{index, f, returnAddress, arguments}, failed);
        return e;
    }
    HostCall call{*this, f, stub, esp, returnAddress};
    Result<HostReturn> r = f.behaviour(call, arguments);
    // These observers see the result before argumentBytes is filled in below.
    for (const ReturnObserver& o : returnObservers_) o(Crossing{index, f, returnAddress, arguments}, r);
    if (!r) return r.error();
    HostReturn out = *r;
    // With CalleeCleans, a double and a pointer take three slots, so 12 bytes are removed;
    // otherwise the caller removes them and this is 0.
    out.argumentBytes = f.convention == Convention::CalleeCleans ? 4 * f.stackSlots : 0;
    return out;
}

}  // namespace gaugebench
