// One input for the gdb packet fuzzer and its replay driver: bytes a debugger client sends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gaugefuzz {

// Runs the input through the stub's protocol as a client's byte stream: the framing decoder,
// then every whole packet answered by a session over a small in-memory machine (registers and
// 64 KiB of memory), with a stop reply of every kind after each resume. Checks what must hold
// for any input: no packet handed on and no answer is longer than the stub's limit. Returns
// 0; a crash, a hang, a sanitizer report or a failed check is the finding.
int runGdbInput(const uint8_t* data, size_t size);

}  // namespace gaugefuzz
