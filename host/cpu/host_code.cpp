#include "host_code.h"

#include "gaugebench/bytes.h"
#include "return_rules.h"

namespace gaugebench {
namespace {

// x86 code the host writes into its own pages: opcode bytes and 32-bit immediates.
struct X86Code {
    std::vector<uint8_t> bytes;
    X86Code& op(std::initializer_list<uint8_t> b)
    {
        bytes.insert(bytes.end(), b);
        return *this;
    }
    X86Code& imm(uint32_t v)
    {
        uint8_t b[4];
        put32(b, v);
        bytes.insert(bytes.end(), b, b + 4);
        return *this;
    }
};

}  // namespace

Result<HostCodePage> buildHostCodePage()
{
    constexpr uint32_t kPage = 0x1000;
    std::vector<uint8_t> hostCode(kPage, 0xF4);
    uint32_t returnHalt = 0;
    // The entry code: the state every call starts in, set by x86 code instead of a register
    // write each (the emulator's register access costs far more than running a few
    // instructions). EFLAGS 0x202 (the arithmetic flags and DF cleared here, without a popfd,
    // which would end the emulator's block: the system flags are put back after any call
    // that changed them), ESP the frame's, the saved registers hold canaries, EAX,
    // ECX and EDX zero, the x87 stack empty with its status clear and the platform's control
    // word, then a jump to the callee. It reads its values from kEntryData, which the host
    // writes before each call. (It sets no state through instructions that read memory in
    // the emulator's helpers, such as fldenv: each such read costs more than the rest of
    // the entry code.)
    // It comes in two forms, the same but for the x87 state. The full one (kEntry) sets it
    // all: fninit, then the platform's control word. The quick one (kEntryQuick) follows a
    // call that returned with everything as it must be and ran no instruction that may
    // change the control state (see run): the control word is the platform's then, the
    // condition bits clear (the return code's last x87 instruction clears them), and only
    // the result may be on the stack. An MMX instruction sets TOP to 0, emms then empties
    // every register, and fnclex clears the exception flags: the same state, for half of
    // what fninit and fldcw cost the emulator (each sets up its rounding again). Only the
    // x87 instruction and operand pointers are not reset by the quick form.
    for (const bool quick : {false, true}) {
        X86Code code;
        code.op({0xFC});                                   // cld
        code.op({0xB9}).imm(1);                            // mov ecx, 1
        code.op({0x85, 0xC9});                             // test ecx, ecx: the arithmetic flags clear
        code.op({0x8B, 0x25}).imm(hostmem::kEntryData + kEspAt);  // mov esp, [frame]
        code.op({0xBB}).imm(kCanaryEbx);                   // mov ebx, canary
        code.op({0xBE}).imm(kCanaryEsi);                   // mov esi, canary
        code.op({0xBF}).imm(kCanaryEdi);                   // mov edi, canary
        code.op({0xBD}).imm(kCanaryEbp);                   // mov ebp, canary
        code.op({0xB8}).imm(0);                            // mov eax, 0
        code.op({0xB9}).imm(0);                            // mov ecx, 0
        code.op({0xBA}).imm(0);                            // mov edx, 0
        if (quick) {
            code.op({0x0F, 0xEF, 0xC0});                   // pxor mm0, mm0: TOP 0
            code.op({0x0F, 0x77});                         // emms: every register empty
            code.op({0xDB, 0xE2});                         // fnclex
        } else {
            code.op({0xDB, 0xE3});                                            // fninit
            code.op({0xD9, 0x2D}).imm(hostmem::kEntryData + kControlWordAt);  // fldcw [control word]
        }
        code.op({0xFF, 0x25}).imm(hostmem::kEntryData + (quick ? kQuickCalleeAt : kCalleeAt));  // jmp [callee]
        const uint32_t at = quick ? kEntryQuick : hostmem::kEntry;
        if (at + code.bytes.size() > (quick ? hostmem::kSentinel : kEntryQuick))
            return makeError(ErrorKind::Io, "the host's entry code does not fit its place");
        std::copy(code.bytes.begin(), code.bytes.end(), hostCode.begin() + (at - hostmem::kHostCode));
    }
    // The return code, where every call returns (the sentinel): it checks what a call must
    // leave as it found it, so that a call that does reads back one register (EAX, or ST0
    // for a double-returning call), and goes to kReturnMismatch where anything differs. It
    // changes only ECX, EDX and the x87 status word's condition bits, which a call may leave
    // as it likes.
    // The x87 stack: TOP as the call must leave it (0, or 7 after a double-returning call),
    // and the register below the top empty. While module code only pushes and pops (the host
    // reads the tag word itself after any other instruction that changes the tags: classify),
    // the registers that hold a value are those from the top down to where the call found
    // the stack empty, all eight if the register below the top holds one too: so the two
    // checks together say the stack holds what the call returns, and nothing else.
    // Then ESP and the saved registers, summed up in ECX, zero when all are as they must be.
    {
        X86Code code;
        code.op({0x89, 0xC2});                                   // mov edx, eax (an Int32 call's result)
        code.op({0xD9, 0xF6});                                   // fdecstp
        code.op({0xD9, 0xE5});                                   // fxam: the register below the top
        code.op({0xDF, 0xE0});                                   // fnstsw ax
        code.op({0xD9, 0xF7});                                   // fincstp
        code.op({0x25}).imm(kX87StatusMask);                     // and eax, C3 TOP C2 C0
        code.op({0x33, 0x05}).imm(hostmem::kEntryData + kX87StatusAt);  // xor eax, [the status expected]
        code.op({0x89, 0xC1});                                   // mov ecx, eax
        code.op({0x89, 0xD0});                                   // mov eax, edx
        code.op({0x89, 0xDA}).op({0x81, 0xF2}).imm(kCanaryEbx);  // mov edx, ebx; xor edx, canary
        code.op({0x09, 0xD1});                                   // or ecx, edx
        code.op({0x89, 0xF2}).op({0x81, 0xF2}).imm(kCanaryEsi);  // mov edx, esi; xor edx, canary
        code.op({0x09, 0xD1});                                   // or ecx, edx
        code.op({0x89, 0xFA}).op({0x81, 0xF2}).imm(kCanaryEdi);  // mov edx, edi; xor edx, canary
        code.op({0x09, 0xD1});                                   // or ecx, edx
        code.op({0x89, 0xEA}).op({0x81, 0xF2}).imm(kCanaryEbp);  // mov edx, ebp; xor edx, canary
        code.op({0x09, 0xD1});                                   // or ecx, edx
        code.op({0x89, 0xE2}).op({0x33, 0x15}).imm(hostmem::kEntryData + kReturnEspAt);  // mov edx, esp; xor edx, [ESP after]
        code.op({0x09, 0xD1});                                   // or ecx, edx
        code.op({0xBA}).imm(kMismatchMark);                      // mov edx, mark
        const uint32_t jnzAt = hostmem::kSentinel + static_cast<uint32_t>(code.bytes.size());
        code.op({0x0F, 0x85}).imm(kReturnMismatch - (jnzAt + 6));  // jnz mismatch
        returnHalt = jnzAt + 6;
        code.op({0xF4});                                         // hlt
        std::copy(code.bytes.begin(), code.bytes.end(), hostCode.begin() + (hostmem::kSentinel - hostmem::kHostCode));
    }
    // A host function's double result: onStub leaves it in the entry data with the return
    // address and comes here, which pushes it and goes back to module code. One block, seen
    // by onHostCode, which lets it run only right after such a return.
    {
        X86Code code;
        code.op({0xDD, 0x05}).imm(hostmem::kEntryData + kHostDoubleAt);  // fld qword [result]
        code.op({0xFF, 0x25}).imm(hostmem::kEntryData + kHostReturnAt);  // jmp [return address]
        std::copy(code.bytes.begin(), code.bytes.end(), hostCode.begin() + (kDoubleReturn - hostmem::kHostCode));
    }
    return HostCodePage{std::move(hostCode), returnHalt};
}

}  // namespace gaugebench
