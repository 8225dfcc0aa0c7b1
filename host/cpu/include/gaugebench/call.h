// What one call into module code returns, as the emulator boundary reports it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gaugebench {

// What one call into module code did.
struct CallResult {
    uint32_t eax = 0;         // what an Int32 call returned (0 for a double-returning call)
    bool hasDouble = false;   // the call was made as a double-returning call
    uint64_t st0Bits = 0;     // the double result, bit for bit (NaN, -0.0, inf preserved)
    double st0 = 0;
    uint64_t instructions = 0;  // instructions executed in module code
    size_t serviceCalls = 0;    // services the call made
};

// A stretch of module code that ran as one unit (a block as the emulator translated it: it
// starts at `address`, holds `size` bytes of whole instructions and ends at a jump, a call or
// a return) and how many times it ran. Coverage of module code is a list of these.
struct CodeRun {
    uint32_t address = 0;
    uint32_t size = 0;
    uint64_t count = 0;
    // When the block ends in a conditional jump: the jump's address (0: it does not), and how
    // many times the code after it went on at the jump's target (taken) and at the
    // instruction after it (not taken), from the blocks that ran next.
    uint32_t branch = 0;
    uint64_t taken = 0, notTaken = 0;
};

// How a function returns: EAX, or a double in ST0.
enum class ReturnKind { Int32, Double };

// Who removes a call's arguments from the stack: the callee (stdcall: every gauge routine
// and the system's functions) or the caller (cdecl: the C runtime's functions).
enum class Convention { CalleeCleans, CallerCleans };

}  // namespace gaugebench
