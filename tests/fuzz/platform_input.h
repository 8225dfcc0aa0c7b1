// One input for the platform fuzzer and its replay driver: calls of the platform's declared
// functions with hostile arguments, from module code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gaugefuzz {

// The first byte n puts the next 8n bytes (at most) in a page of module memory (the scratch
// page: strings, format strings, structures; unmapped memory follows it). The rest is calls:
// a function of the tables (2 bytes, its index among every declared function), a slot count
// (1 byte, up to 12) and each slot as a kind and a value (1 + 4 bytes): the value itself, an
// offset into the scratch page, its end (a string running into unmapped memory), unmapped
// memory, host memory, the module's code, the stack, the process's blocks, a length of
// 2^31 or 2^32 - 1, a small number, a handle such as the platform gives, or a result an
// earlier call returned. Each call runs from the fixture platform_calls.dll, audited, with a
// small instruction budget; at most 24 calls an input. Promises: no call ends the host, a
// failed call is an error of the audit or the boundary (never anything else), and host memory
// the module may not write (the service table) is as it was. Returns 0.
int runPlatformInput(const uint8_t* data, size_t size);

}  // namespace gaugefuzz
