// The host's own x86 code and the data it reads: where every call into module code starts
// (the entry code, in two forms), where it returns (the return code, which checks what the
// call left), where a host function's double goes back to module code, and the layout of
// the entry data page they read, which the machine writes before each call.
#pragma once

#include <cstdint>
#include <vector>

#include "gaugebench/machine.h"
#include "gaugebench/result.h"

namespace gaugebench {

// Where the entry and return code find their values in the entry data page: the frame's
// ESP, the callee, the ESP a call must return with, and the platform's x87 control word.
// ESP, the x87 status the return code expects (see there), and the callee again for the
// entry code's quick form.
// A host function's double result and where module code goes on after it (kDoubleReturn).
inline constexpr uint32_t kEspAt = 0, kCalleeAt = 4, kReturnEspAt = 8, kControlWordAt = 12, kX87StatusAt = 16,
                   kQuickCalleeAt = 20, kHostDoubleAt = 24, kHostReturnAt = 32;
// The host code page past the entry and return code holds hlt only; a block hook sees every
// block there (onHostCode). Where the entry code's jump leads once the callee's first
// instruction has run (one trap for each form): module code that jumps back into the entry
// code ends there, and is reported as a jump to the entry code. And where the return code goes when it finds
// something amiss, with EDX holding kMismatchMark, which no module code leaves there by
// chance: the host then reads and checks every register.
inline constexpr uint32_t kEntryQuick = hostmem::kHostCode + 0x80;  // the entry code's quick form
inline constexpr uint32_t kEntryTrap = hostmem::kHostCode + 0x200, kQuickEntryTrap = kEntryTrap + 0x10;
inline constexpr uint32_t kReturnMismatch = hostmem::kHostCode + 0x300;
// Where a host function that returns a double hands it over: fld of the value, then a jump
// back into module code.
inline constexpr uint32_t kDoubleReturn = hostmem::kHostCode + 0x400;
inline constexpr uint32_t kMismatchMark = 0x5E7C0DE5;
// The x87 status word's condition bits C3 C2 C0 and TOP, as fxam leaves them for an empty
// register: what the return code compares (see there).
inline constexpr uint32_t kX87StatusMask = 0x7D00, kX87Empty = 0x4100;
inline constexpr uint32_t x87StatusBelowTop(uint32_t depth) { return kX87Empty | ((8 - depth - 1) & 7) << 11; }


// The host's code page: the entry code, the return code, the double's way back, and hlt
// everywhere else; `returnHalt` is the return code's last block, its hlt.
struct HostCodePage {
    std::vector<uint8_t> bytes;
    uint32_t returnHalt = 0;
};
Result<HostCodePage> buildHostCodePage();

}  // namespace gaugebench
