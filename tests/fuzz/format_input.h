// One input for the format fuzzer and its replay driver: a format and a caller's stack.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gaugefuzz {

// The first byte is the format's length; the format follows, and the rest is the caller's
// stack (4-byte slots, little-endian) and its memory (at 0x10000: a string pointer into it
// reads its bytes, any other pointer reads nothing). The format runs through the runtime's
// printf formatter with the output kept to 4 KiB and strings to 256 bytes; the format's bytes
// and the stack's go through strtod, strtol, strtoul and atoi; every double of the stack is
// printed with 17 digits and read back. Promises: the text kept is the output's first bytes
// and never more than the limit, a formatting that stopped says why, the same input formats
// the same, every buffer store stays within the text and the buffer, a number reads no byte
// past its text, and a finite double printed with 17 digits reads back as itself. Returns 0;
// a crash, hang, sanitizer report or broken promise (an abort naming it) is the finding.
int runFormatInput(const uint8_t* data, size_t size);

}  // namespace gaugefuzz
