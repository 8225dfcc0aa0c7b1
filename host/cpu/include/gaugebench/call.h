// What one call into module code returns, as the emulator boundary reports it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gaugebench {

// What one call into module code did.
struct CallResult {
    uint32_t eax = 0;
    bool hasDouble = false;   // the call was made as a double-returning call
    uint64_t st0Bits = 0;     // the double result, bit for bit (NaN, -0.0, inf preserved)
    double st0 = 0;
    uint64_t instructions = 0;  // instructions executed in module code
    size_t serviceCalls = 0;    // services the call made
};

// How a function returns: EAX, or a double in ST0.
enum class ReturnKind { Int32, Double };

}  // namespace gaugebench
