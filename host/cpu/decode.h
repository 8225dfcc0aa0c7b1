// What the audit needs to know of an instruction of module code, decoded once per address:
// whether it may change the control state, is a fisttp (and how wide), or halts; and
// whether a code section holds encodings the emulator's translator aborts on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "gaugebench/instructions.h"

namespace gaugebench {

// Per image byte, what the instruction starting there is to the audit.
namespace insn {
inline constexpr uint8_t kUnknown = 0xFF;  // code not yet seen
inline constexpr uint8_t kPlain = 1;
// 2, 4, 8: a fisttp storing that many bytes.
// An instruction that may change the x87 control word, MXCSR, DF or a system flag of EFLAGS
// (fldcw, ldmxcsr, fnstenv, std, popfd...), or the x87 tags in another way than pushing and
// popping (ffree, fincstp, emms...): a call that ran one has all of those read back and
// checked; any other call leaves them as it found them.
inline constexpr uint8_t kChangesState = 3;
inline constexpr uint8_t kHalts = 5;  // hlt: the call stops there instead of returning
// Not code: 0, so that a table of a large image (a runtime DLL's debug sections are most
// of it) takes memory only on its code pages.
inline constexpr uint8_t kNotCode = 0;
}  // namespace insn

// What the instruction at `code` (`size` bytes, at `address`) is: kPlain, a fisttp's width,
// kChangesState or kHalts. `disassembler` is Capstone's handle, 0 without one (every
// instruction then counts as one that may change the state). The encodings the host's own
// table measures (walkInstructions) are told from their bytes; the rest, and every one with
// `disassemblerOnly`, by the disassembler's name for them. Both give the same kind.
uint8_t classifyInstruction(size_t disassembler, const uint8_t* code, uint32_t size, uint64_t address,
                            bool disassemblerOnly = false);

// The encodings the translator aborts on: FF /3 and FF /5 with a register operand, after any
// prefixes. Only instructions count, not the same bytes inside one (an immediate or a
// displacement): the code is walked instruction by instruction from the start of the section,
// where the linker places the first function. Where the disassembler finds no valid
// instruction (those encodings among them) the walk checks the byte and goes on at the next.
bool holdsUntranslatable(const uint8_t* code, size_t size, uint32_t address);

// That walk: walkInstructions (gaugebench/instructions.h).

}  // namespace gaugebench
