#include "decode.h"

#include <capstone/capstone.h>

namespace gaugebench {
namespace {

using namespace insn;

// The width a memory-operand fisttp stores (2, 4 or 8 bytes), or 0 for any other instruction:
// DF /1 m16, DB /1 m32, DD /1 m64, after any prefixes.
uint32_t fisttpWidth(const uint8_t* code, uint32_t size)
{
    uint32_t i = 0;
    while (i < size && (code[i] == 0x66 || code[i] == 0x67 || code[i] == 0x26 || code[i] == 0x2E ||
                        code[i] == 0x36 || code[i] == 0x3E || code[i] == 0x64 || code[i] == 0x65))
        ++i;
    if (i + 1 >= size) return 0;
    const uint8_t op = code[i], modrm = code[i + 1];
    if ((op != 0xDF && op != 0xDB && op != 0xDD) || (modrm >> 6) == 3 || ((modrm >> 3) & 7) != 1) return 0;
    return op == 0xDF ? 2 : op == 0xDB ? 4 : 8;
}

}  // namespace

uint8_t classifyInstruction(size_t disassembler, const uint8_t* code, uint32_t size, uint64_t address)
{
    if (uint32_t width = fisttpWidth(code, size)) return static_cast<uint8_t>(width);
    if (!disassembler) return kChangesState;  // without a disassembler every instruction may
    const csh cs = disassembler;
    cs_insn* insn = cs_malloc(cs);
    size_t left = size;
    uint64_t pc = address;
    uint8_t kind = kChangesState;  // what the disassembler cannot name may do anything
    if (insn && cs_disasm_iter(cs, &code, &left, &pc, insn)) {
        switch (insn->id) {
        case X86_INS_FLDCW: case X86_INS_FLDENV: case X86_INS_FRSTOR: case X86_INS_FNINIT:
        case X86_INS_FNSTENV: case X86_INS_FNSAVE: case X86_INS_FXRSTOR: case X86_INS_XRSTOR:
        case X86_INS_XRSTORS: case X86_INS_LDMXCSR: case X86_INS_VLDMXCSR:
        case X86_INS_STD: case X86_INS_POPF: case X86_INS_POPFD: case X86_INS_IRET: case X86_INS_IRETD:
        case X86_INS_CLI: case X86_INS_STI: case X86_INS_CLAC: case X86_INS_STAC: case X86_INS_SYSCALL:
        case X86_INS_SYSENTER: case X86_INS_SYSEXIT: case X86_INS_SYSRET: case X86_INS_RSM:
        case X86_INS_FFREE: case X86_INS_FFREEP: case X86_INS_FINCSTP: case X86_INS_FDECSTP:
        case X86_INS_EMMS: case X86_INS_FEMMS:
            break;
        case X86_INS_HLT:
            kind = kHalts;
            break;
        default:
            kind = kPlain;
        }
    }
    if (insn) cs_free(insn, 1);
    return kind;
}

bool holdsUntranslatable(const uint8_t* code, size_t size, uint32_t address)
{
    const auto untranslatable = [&](size_t at) {
        while (at < size && (code[at] == 0x66 || code[at] == 0x67 || code[at] == 0xF0 || code[at] == 0xF2 ||
                             code[at] == 0xF3 || code[at] == 0x26 || code[at] == 0x2E || code[at] == 0x36 ||
                             code[at] == 0x3E || code[at] == 0x64 || code[at] == 0x65))
            ++at;
        if (at + 1 >= size || code[at] != 0xFF || (code[at + 1] & 0xC0) != 0xC0) return false;
        const uint8_t r = (code[at + 1] >> 3) & 7;
        return r == 3 || r == 5;
    };
    csh cs = 0;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &cs) != CS_ERR_OK) {
        // No disassembler: every byte counts as an instruction start.
        for (size_t at = 0; at < size; ++at)
            if (untranslatable(at)) return true;
        return false;
    }
    cs_insn* insn = cs_malloc(cs);
    bool found = false;
    const uint8_t* at = code;
    size_t left = size;
    uint64_t pc = address;
    while (left > 0 && !found) {
        if (untranslatable(static_cast<size_t>(at - code)))
            found = true;
        else if (!cs_disasm_iter(cs, &at, &left, &pc, insn))
            ++at, --left, ++pc;
    }
    cs_free(insn, 1);
    cs_close(&cs);
    return found;
}


}  // namespace gaugebench
