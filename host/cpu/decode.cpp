#include "decode.h"

#include <capstone/capstone.h>

#include <array>
#include <cstring>
#include <functional>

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

namespace {

// The bytes a ModRM operand takes with 32-bit addressing (the ModRM byte, a SIB byte, a
// displacement), or 0 if they run past `size`.
size_t modrmLength(const uint8_t* code, size_t size)
{
    if (size < 1) return 0;
    const uint8_t mod = code[0] >> 6, rm = code[0] & 7;
    if (mod == 3) return 1;
    size_t n = 1;
    if (rm == 4) {
        if (size < 2) return 0;
        n = 2;
        if (mod == 0 && (code[1] & 7) == 5) n += 4;
    } else if (mod == 0 && rm == 5) {
        n += 4;
    }
    n += mod == 1 ? 1 : mod == 2 ? 4 : 0;
    return n <= size ? n : 0;
}

// The one-byte map: '.' no operand, 'm' ModRM, 'b' imm8, 'z' imm16/32, 'B' ModRM and imm8,
// 'Z' ModRM and imm16/32, 'w' imm16, 'o' a 32-bit offset, 'j' rel8, 'J' rel32, 's' a string
// instruction, 'g' a group whose ModRM picks a valid form, 'f' x87, 'x' left to the
// disassembler (prefixes met again, VEX and EVEX forms, far pointers, rare encodings).
constexpr char kOneByte[] =
    "mmmmbz..mmmmbz.x"   // 00
    "mmmmbz..mmmmbz.."   // 10
    "mmmmbzx.mmmmbzx."   // 20
    "mmmmbzx.mmmmbzx."   // 30
    "................"   // 40
    "................"   // 50
    "..xmxxxxzZbBssss"   // 60
    "jjjjjjjjjjjjjjjj"   // 70
    "BZBBmmmmmmmmgggg"   // 80
    "..........x....."   // 90
    "oooossssbzssssss"   // A0
    "bbbbbbbbzzzzzzzz"   // B0
    "ggw.xxggx.w..b.."   // C0
    "ggggbbx.ffffffff"   // D0
    "jjjjbbbbJJxj...."   // E0
    "xxxx..gg......gg";  // F0
static_assert(sizeof kOneByte == 257);

// The two-byte map (after 0F): the same letters, and per opcode the prefixes it is answered
// with: N none, O 66, S F3, D F2 (anything else goes to the disassembler).
struct TwoByte {
    char kind;
    uint8_t prefixes;
};
constexpr uint8_t N = 1, O = 2, S = 4, D = 8;
constexpr auto kTwoByte = [] {
    std::array<TwoByte, 256> t{};
    for (auto& e : t) e = {'x', 0};
    const auto set = [&](int from, int to, char kind, uint8_t prefixes) {
        for (int op = from; op <= to; ++op) t[op] = {kind, prefixes};
    };
    set(0x0B, 0x0B, '.', N);
    set(0x10, 0x12, 'm', N | O | S | D);
    set(0x13, 0x13, 'M', N | O);
    set(0x14, 0x15, 'm', N | O);
    set(0x16, 0x16, 'm', N | O | S);
    set(0x17, 0x17, 'M', N | O);
    set(0x18, 0x18, 'p', N);  // prefetch: /0 to /3, memory only
    set(0x1F, 0x1F, 'n', N | O);  // nop: /0, memory only
    set(0x28, 0x29, 'm', N | O);
    set(0x2A, 0x2A, 'm', N | O | S | D);
    set(0x2B, 0x2B, 'M', N | O);
    set(0x2C, 0x2D, 'm', N | O | S | D);
    set(0x2E, 0x2F, 'm', N | O);
    set(0x31, 0x31, '.', N);
    set(0x40, 0x4F, 'm', N | O);
    set(0x50, 0x50, 'r', N | O);
    set(0x51, 0x51, 'm', N | O | S | D);
    set(0x52, 0x53, 'm', N | S);
    set(0x54, 0x57, 'm', N | O);
    set(0x58, 0x5A, 'm', N | O | S | D);
    set(0x5B, 0x5B, 'm', N | O | S);
    set(0x5C, 0x5F, 'm', N | O | S | D);
    set(0x60, 0x6B, 'm', N | O);
    set(0x6C, 0x6D, 'm', O);
    set(0x6E, 0x6E, 'm', N | O);
    set(0x6F, 0x6F, 'm', N | O | S);
    set(0x70, 0x70, 'B', N | O | S | D);
    set(0x74, 0x76, 'm', N | O);
    set(0x77, 0x77, '.', N);
    set(0x7E, 0x7F, 'm', N | O | S);
    set(0x80, 0x8F, 'J', N);
    set(0x90, 0x9F, 's', N);  // setcc: /0
    set(0xA2, 0xA2, '.', N);
    set(0xA3, 0xA3, 'm', N | O);
    set(0xA4, 0xA4, 'B', N | O);
    set(0xA5, 0xA5, 'm', N | O);
    set(0xAB, 0xAB, 'm', N | O);
    set(0xAC, 0xAC, 'B', N | O);
    set(0xAD, 0xAD, 'm', N | O);
    set(0xAF, 0xAF, 'm', N | O);
    set(0xB0, 0xB1, 'm', N | O);
    set(0xB3, 0xB3, 'm', N | O);
    set(0xB6, 0xB7, 'm', N | O);
    set(0xBA, 0xBA, 'b', N | O);  // bt, bts, btr, btc with imm8: /4 to /7
    set(0xBB, 0xBD, 'm', N | O);
    set(0xBE, 0xBF, 'm', N | O);
    set(0xC0, 0xC1, 'm', N | O);
    set(0xC2, 0xC2, 'B', N | O | S | D);
    set(0xC3, 0xC3, 'M', N);
    set(0xC4, 0xC4, 'B', N | O);
    set(0xC5, 0xC5, 'R', N | O);
    set(0xC6, 0xC6, 'B', N | O);
    set(0xC8, 0xCF, '.', N);
    set(0xD1, 0xD5, 'm', N | O);
    set(0xD6, 0xD6, 'm', O);
    set(0xD7, 0xD7, 'r', N | O);
    set(0xD8, 0xDF, 'm', N | O);
    set(0xE0, 0xE5, 'm', N | O);
    set(0xE6, 0xE6, 'm', O | S | D);
    set(0xE7, 0xE7, 'M', N | O);
    set(0xE8, 0xEF, 'm', N | O);
    set(0xF1, 0xF6, 'm', N | O);
    set(0xF8, 0xFE, 'm', N | O);
    return t;
}();

// x87 register forms (mod 3) every decoder agrees on, per escape byte D8 to DF: bit n of
// word k set for the second byte 0xC0 + 16 * k + n.
bool x87RegisterForm(uint8_t escape, uint8_t modrm)
{
    const uint8_t low = modrm & 0x3F;
    switch (escape) {
    case 0xD8: return true;
    case 0xD9: return low < 0x11 || low == 0x20 || low == 0x21 || low == 0x24 || low == 0x25 || (low >= 0x28 && low <= 0x2E) || low >= 0x30;
    case 0xDA: return low < 0x20 || low == 0x29;
    case 0xDB: return low < 0x20 || low == 0x22 || low == 0x23 || (low >= 0x28 && low < 0x38);
    case 0xDC: return low < 0x10 || low >= 0x20;
    case 0xDD: return low < 0x08 || (low >= 0x10 && low < 0x30);
    case 0xDE: return low < 0x10 || low == 0x19 || low >= 0x20;
    default: return low == 0x20 || (low >= 0x28 && low < 0x38);  // DF
    }
}

// The length of the instruction at `code` for the encodings compilers write most, or 0 for
// any other (and for one that runs past `size` or past 15 bytes): the disassembler decides
// those. Every length given here is the disassembler's own for the same bytes.
size_t quickLength(const uint8_t* code, size_t size)
{
    size_t i = 0;
    bool operandSize = false, segment = false;
    uint8_t repeat = 0;
    for (;; ++i) {
        if (i >= size) return 0;
        const uint8_t b = code[i];
        const bool isSegment = b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65;
        if (b == 0x66 && !operandSize) operandSize = true;
        else if (isSegment && !segment) segment = true;
        else if ((b == 0xF2 || b == 0xF3) && !repeat) repeat = b;
        else if (b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || isSegment) return 0;
        else break;
    }
    const uint8_t op = code[i++];
    const uint8_t* rest = code + i;
    const size_t left = size - i;
    const size_t z = operandSize ? 2 : 4;
    const auto total = [&](size_t n) { return i + n <= size && i + n <= 15 ? i + n : 0; };
    const auto withModrm = [&](size_t immediate) -> size_t {
        const size_t m = modrmLength(rest, left);
        return m ? total(m + immediate) : 0;
    };
    const uint8_t reg = left > 0 ? (rest[0] >> 3) & 7 : 0;
    const bool registerForm = left > 0 && (rest[0] >> 6) == 3;

    if (op == 0x0F) {
        if (left < 1 || operandSize + (repeat != 0) > 1 || (segment && repeat) || (segment && operandSize && rest[0] != 0x1F))
            return 0;
        const TwoByte e = kTwoByte[rest[0]];
        const uint8_t prefix = operandSize ? O : repeat == 0xF3 ? S : repeat == 0xF2 ? D : N;
        if (!(e.prefixes & prefix)) return 0;
        ++i;
        const uint8_t* m = code + i;
        const size_t mleft = size - i;
        const auto modrm = [&](size_t immediate) -> size_t {
            const size_t n = modrmLength(m, mleft);
            return n && i + n + immediate <= size && i + n + immediate <= 15 ? i + n + immediate : 0;
        };
        const uint8_t mreg = mleft > 0 ? (m[0] >> 3) & 7 : 0;
        const bool mregister = mleft > 0 && (m[0] >> 6) == 3;
        if (segment && (e.kind == '.' || e.kind == 'J')) return 0;
        switch (e.kind) {
        case '.': return i <= size ? i : 0;
        case 'm': return modrm(0);
        case 'B': return modrm(1);
        case 'M': return mleft > 0 && !mregister ? modrm(0) : 0;         // memory only
        case 'r': return mleft > 0 && mregister ? modrm(0) : 0;          // register only
        case 'R': return mleft > 0 && mregister ? modrm(1) : 0;          // register only, imm8
        case 'p': return mleft > 0 && !mregister && mreg < 4 ? modrm(0) : 0;
        case 'n': return mleft > 0 && !mregister && mreg == 0 ? modrm(0) : 0;
        case 's': return mleft > 0 && mreg == 0 ? modrm(0) : 0;
        case 'b': return mleft > 0 && mreg >= 4 ? modrm(1) : 0;
        case 'J': return i + 4 <= size ? i + 4 : 0;
        default: return 0;
        }
    }

    const char kind = kOneByte[op];
    if (repeat && !(kind == 's' || (repeat == 0xF3 && (op == 0xC3 || op == 0x90)))) return 0;
    const bool modrmKind = kind == 'm' || kind == 'B' || kind == 'Z' || kind == 'g' || kind == 'f';
    if (segment && !(modrmKind || kind == 'o' || kind == 's')) return 0;
    if (operandSize && (kind == 'j' || kind == 'J' || kind == 'w' || kind == 'x' ||
                        (kind == '.' && op != 0x90 && op != 0x98 && op != 0x99 && (op < 0x40 || op > 0x5F))))
        return 0;
    switch (kind) {
    case '.': case 's': return total(0);
    case 'm': return withModrm(0);
    case 'B': return withModrm(1);
    case 'Z': return withModrm(z);
    case 'b': case 'j': return total(1);
    case 'z': return total(z);
    case 'J': return total(4);
    case 'w': return total(2);
    case 'o': return total(4);
    case 'f':
        if (left < 1) return 0;
        if (registerForm) return x87RegisterForm(op, rest[0]) ? withModrm(0) : 0;
        if ((op == 0xD9 && reg == 1) || (op == 0xDB && (reg == 4 || reg == 6)) || (op == 0xDD && reg == 5)) return 0;
        return withModrm(0);
    case 'g':
        if (left < 1) return 0;
        switch (op) {
        case 0x8C: return reg <= 5 ? withModrm(0) : 0;
        case 0x8D: return !registerForm ? withModrm(0) : 0;
        case 0x8E: return reg <= 5 && reg != 1 ? withModrm(0) : 0;
        case 0x8F: return reg == 0 ? withModrm(0) : 0;
        case 0xC0: case 0xC1: return reg != 6 ? withModrm(1) : 0;
        case 0xC6: return reg == 0 ? withModrm(1) : 0;
        case 0xC7: return reg == 0 ? withModrm(z) : 0;
        case 0xD0: case 0xD1: case 0xD2: case 0xD3: return reg != 6 ? withModrm(0) : 0;
        case 0xF6: return reg == 1 ? 0 : withModrm(reg == 0 ? 1 : 0);
        case 0xF7: return reg == 1 ? 0 : withModrm(reg == 0 ? z : 0);
        case 0xFE: return reg <= 1 ? withModrm(0) : 0;
        case 0xFF: return reg == 7 || ((reg == 3 || reg == 5) && registerForm) ? 0 : withModrm(0);
        default: return 0;
        }
    default: return 0;
    }
}

// What the audit needs of an instruction quickLength measured: the same as the
// disassembler's name for it gives below. Of those encodings only these may change the control
// state or the x87 tags otherwise than by pushing and popping, or halt.
uint8_t quickKind(const uint8_t* code, size_t length)
{
    size_t i = 0;
    while (i < length && (code[i] == 0x66 || code[i] == 0xF2 || code[i] == 0xF3 || code[i] == 0x26 || code[i] == 0x2E ||
                          code[i] == 0x36 || code[i] == 0x3E || code[i] == 0x64 || code[i] == 0x65))
        ++i;
    const uint8_t op = code[i];
    const uint8_t next = i + 1 < length ? code[i + 1] : 0;
    const uint8_t reg = (next >> 3) & 7;
    const bool memory = (next >> 6) != 3;
    switch (op) {
    case 0xF4: return kHalts;                                   // hlt
    case 0x9D: case 0xCF: case 0xFA: case 0xFB: case 0xFD:      // popfd, iretd, cli, sti, std
        return kChangesState;
    case 0xD9:  // fldenv, fldcw, fnstenv; fdecstp, fincstp
        return (memory ? reg >= 4 && reg <= 6 : next == 0xF6 || next == 0xF7) ? kChangesState : kPlain;
    case 0xDB: return next == 0xE3 ? kChangesState : kPlain;   // fninit
    case 0xDD:  // frstor, fnsave; ffree
        return (memory ? reg == 4 || reg == 6 : next < 0xC8) ? kChangesState : kPlain;
    case 0xDF: return !memory && next < 0xC8 ? kChangesState : kPlain;  // ffreep
    case 0x0F: return next == 0x77 ? kChangesState : kPlain;    // emms
    default: return kPlain;
    }
}

}  // namespace

uint8_t classifyInstruction(size_t disassembler, const uint8_t* code, uint32_t size, uint64_t address, bool disassemblerOnly)
{
    if (uint32_t width = fisttpWidth(code, size)) return static_cast<uint8_t>(width);
    if (disassembler && !disassemblerOnly)
        if (size_t length = quickLength(code, size)) return quickKind(code, length);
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

namespace {

// walkInstructions, with `at` called directly.
template <class At>
void walk(const uint8_t* code, size_t size, uint32_t address, bool disassemblerOnly, At&& at)
{
    csh cs = 0;
    const bool disassembler = cs_open(CS_ARCH_X86, CS_MODE_32, &cs) == CS_ERR_OK;
    cs_insn* insn = disassembler ? cs_malloc(cs) : nullptr;
    const uint8_t* p = code;
    size_t left = size;
    uint64_t pc = address;
    while (left > 0) {
        if (at(static_cast<size_t>(p - code))) break;
        if (size_t n = disassemblerOnly || !insn ? 0 : quickLength(p, left)) {
            p += n, left -= n, pc += n;
        } else if (!insn || !cs_disasm_iter(cs, &p, &left, &pc, insn)) {
            // No disassembler: every byte counts as an instruction start.
            ++p, --left, ++pc;
        }
    }
    if (insn) cs_free(insn, 1);
    if (disassembler) cs_close(&cs);
}

}  // namespace

void walkInstructions(const uint8_t* code, size_t size, uint32_t address, bool disassemblerOnly,
                      const std::function<bool(size_t)>& at)
{
    walk(code, size, address, disassemblerOnly, at);
}

bool holdsUntranslatable(const uint8_t* code, size_t size, uint32_t address)
{
    // A quick look first: without FF followed by a register form of /3 or /5 anywhere there
    // is nothing to find, and the walk ends past the last such place.
    if (size == 0) return false;
    size_t last = 0;
    bool candidate = false;
    for (const uint8_t* p = code; (p = static_cast<const uint8_t*>(std::memchr(p, 0xFF, size - (p - code))));) {
        ++p;
        if (p < code + size && ((*p & 0xF8) == 0xD8 || (*p & 0xF8) == 0xE8)) candidate = true, last = p - 1 - code;
    }
    if (!candidate) return false;
    bool found = false;
    walk(code, size, address, false, [&](size_t at) {
        if (at > last) return true;
        while (at < size && (code[at] == 0x66 || code[at] == 0x67 || code[at] == 0xF0 || code[at] == 0xF2 ||
                             code[at] == 0xF3 || code[at] == 0x26 || code[at] == 0x2E || code[at] == 0x36 ||
                             code[at] == 0x3E || code[at] == 0x64 || code[at] == 0x65))
            ++at;
        found = at + 1 < size && code[at] == 0xFF && (code[at + 1] & 0xC0) == 0xC0 &&
                (((code[at + 1] >> 3) & 7) == 3 || ((code[at + 1] >> 3) & 7) == 5);
        return found;
    });
    return found;
}

}  // namespace gaugebench
