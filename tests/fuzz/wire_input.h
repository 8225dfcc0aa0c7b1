// One input for the wire fuzzer and its replay driver: the bytes a validate child sends its
// supervisor on its standard output (host/commands/validate_wire.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace gaugefuzz {

// The first byte says how the pipe splits the rest (pieces of 1 to 256 bytes). The supervisor's
// transcript of the bytes must be the same whole and in pieces, keep the output's bounds, and
// each check and line of output it took must cross the wire again unchanged. Returns 0; an
// abort or a sanitizer report is the finding.
int runWireInput(const uint8_t* data, size_t size);

}  // namespace gaugefuzz
