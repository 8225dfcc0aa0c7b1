// What every call into module code must leave as it found it, judged from the state it
// returned with: pure checks, apart from the emulator that gathers the state. The rules sit
// in one list (return_rules.cpp), in the order a report names the first one broken.
#pragma once

#include <cstdint>
#include <string>

#include "gaugebench/result.h"

namespace gaugebench {

// The registers the entry code sets before every call, and the flags it clears.
inline constexpr uint32_t kCanaryEbx = 0x5EB0B0B1;
inline constexpr uint32_t kCanaryEsi = 0x5E51DEA1;
inline constexpr uint32_t kCanaryEdi = 0x5ED1BEE1;
inline constexpr uint32_t kCanaryEbp = 0x5EB9CAF1;
inline constexpr uint32_t kDirectionFlag = 0x400;
inline constexpr uint32_t kArithmeticFlags = 0x8D5;  // CF PF AF ZF SF OF
// EFLAGS as every call starts: IF and the always-set bit 1. The entry code clears the
// arithmetic flags and DF itself.
inline constexpr uint32_t kEntryEflags = 0x202;
inline constexpr uint32_t kEntryClearedFlags = kArithmeticFlags | kDirectionFlag;
// The caller's part of MXCSR: its control bits (its status flags are free).
inline constexpr uint32_t kMxcsrControl = 0xFFC0;

// The state a call returned with, as the machine read it back.
struct ReturnState {
    uint32_t esp, ebx, esi, edi, ebp, fpTag, fpcw, mxcsr, eflags;
};
// What the call had to return with.
struct ReturnExpectation {
    uint32_t callee = 0;         // the function called, for the report
    uint32_t frameEsp = 0;       // where its return address lay
    uint32_t argumentBytes = 0;  // the bytes it must remove: its arguments' (stdcall), or 0 (cdecl)
    uint32_t passedBytes = 0;    // the bytes of arguments the host passed
    bool returnsDouble = false;  // one value on the x87 stack, none otherwise
};

// A breach of rule `v`: its hint is the rule's cure with the `specifics` of this one.
inline Error abi(Violation v, std::string message, const std::string& specifics = {})
{
    Error e = makeError(ErrorKind::Abi, std::move(message), v);
    e.hint = violationHint(v, specifics);
    return e;
}

// The first return rule `s` breaks, named with its figures; success when it breaks none.
Result<void> judgeReturn(const ReturnState& s, const ReturnExpectation& expected);
// The control-state rules alone (the x87 control word, MXCSR's control bits, DF).
Result<void> judgeControlState(uint32_t callee, uint32_t fpcw, uint32_t mxcsr, uint32_t eflags);

}  // namespace gaugebench
