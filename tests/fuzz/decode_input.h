// One input for the decode fuzzer and its replay driver: bytes taken as a module's code
// section.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gaugefuzz {

// The bytes are walked instruction by instruction as the bench walks a code section for the
// encodings the emulator's translator aborts on (host/cpu/decode.h), once with the host's own
// table of lengths and once with the disassembler alone, and every instruction's kind for the
// audit is told both ways. Promises: the same starts, the same kinds, and the same answer to
// whether an untranslatable encoding starts an instruction; no read outside the bytes.
// Returns 0; a crash, sanitizer report or broken promise (an abort naming it) is the finding.
int runDecodeInput(const uint8_t* data, size_t size);

}  // namespace gaugefuzz
