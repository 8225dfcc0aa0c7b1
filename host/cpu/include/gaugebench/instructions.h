// Where the instructions of module code start, for the layers above the emulator boundary
// (a module's line table is held to them: module.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace gaugebench {

// The walk from `code` (`size` bytes at `address`): `at` gets the offset of every instruction
// start in turn, until it returns true. The encodings compilers write most are measured by a
// table of the host's own (a code section of a runtime DLL is a megabyte, which the
// disassembler alone takes tens of milliseconds over); every other one, and every one with
// `disassemblerOnly`, by the disassembler. Both give the same starts. Where the disassembler
// finds no valid instruction the walk goes on at the next byte.
void walkInstructions(const uint8_t* code, size_t size, uint32_t address, bool disassemblerOnly,
                      const std::function<bool(size_t)>& at);

}  // namespace gaugebench
