/*
 * Judges the state a call into module code came back with against what was expected of it, and
 * words the first breach as an Abi error. judgeReturn hands the same two structs to the rules of a
 * fixed list in turn and stops at the first that fails; the last rule unpacks its part for
 * judgeControlState, which can also be called alone. The rules keep no state between calls, so the
 * caller must have read the registers and filled in the expectation beforehand.
 */
#include "return_rules.h"

#include "gaugebench/bytes.h"
#include "gaugebench/machine.h"

namespace gaugebench {
namespace {

// The x87 control word's fields that differ between two values, in words.
std::string controlWordChanges(uint32_t from, uint32_t to)
{
    // Indexed by bits 8 and 9 of the control word. From 0x027F to 0x037F the index goes from 2 to
    // 3, which reads "precision double (53 bits) became extended (64 bits)".
    static const char* const precision[] = {"single (24 bits)", "reserved", "double (53 bits)", "extended (64 bits)"};
    static const char* const rounding[] = {"to nearest", "down", "up", "toward zero"};
    std::string out;
    auto add = [&](const std::string& s) { out += (out.empty() ? "" : ", ") + s; };
    if ((from ^ to) & 0x300) add(std::string("precision ") + precision[(from >> 8) & 3] + " became " + precision[(to >> 8) & 3]);
    if ((from ^ to) & 0xC00) add(std::string("rounding ") + rounding[(from >> 10) & 3] + " became " + rounding[(to >> 10) & 3]);
    if ((from ^ to) & 0x3F) add("exception masks " + hex(from & 0x3F) + " became " + hex(to & 0x3F));
    if ((from ^ to) & ~0xF3Fu & 0xFFFF) add("bits " + hex((from ^ to) & ~0xF3Fu & 0xFFFF));
    if ((from ^ to) & 0x1000) add("infinity control " + std::to_string((to >> 12) & 1));
    return out;
}

// The same for MXCSR's control bits.
std::string mxcsrChanges(uint32_t from, uint32_t to)
{
    static const char* const rounding[] = {"to nearest", "down", "up", "toward zero"};
    std::string out;
    auto add = [&](const std::string& s) { out += (out.empty() ? "" : ", ") + s; };
    if ((from ^ to) & 0x8000) add(std::string("flush-to-zero ") + (to & 0x8000 ? "on" : "off"));
    if ((from ^ to) & 0x0040) add(std::string("denormals-are-zero ") + (to & 0x40 ? "on" : "off"));
    if ((from ^ to) & 0x6000) add(std::string("rounding ") + rounding[(from >> 13) & 3] + " became " + rounding[(to >> 13) & 3]);
    // Shifting by 7 brings the masks down to the form the x87 report uses: 0x1F80 prints as 0x3F.
    if ((from ^ to) & 0x1F80) add("exception masks " + hex((from >> 7) & 0x3F) + " became " + hex((to >> 7) & 0x3F));
    return out;
}

// The return itself pops 4 bytes, the return address, and a callee that cleans up pops its
// arguments too. With frameEsp 0x1000 and argumentBytes 8, ESP must be 0x100C; a callee that
// leaves its arguments returns with 0x1004 and is reported as having removed 0 bytes.
Result<void> stackCleanup(const ReturnState& s, const ReturnExpectation& x)
{
    if (s.esp == x.frameEsp + 4 + x.argumentBytes) return {};
    // Widened to 64 bits so that an ESP below the frame shows as a negative count instead of a
    // huge one.
    const int64_t removed = static_cast<int64_t>(s.esp) - x.frameEsp - 4;
    return abi(Violation::StackCleanup,
               "callee at " + hex(x.callee) + " removed " + std::to_string(removed) + " bytes of arguments, expected " +
                   std::to_string(x.argumentBytes),
               x.argumentBytes == x.passedBytes
                   ? "the host passes " + std::to_string(x.passedBytes) + " bytes of arguments"
                   : "the host passes " + std::to_string(x.passedBytes) + " bytes of arguments and removes them itself");
}

// Each register must still hold the canary set before the call; the first mismatch in the list's
// order is the one named.
Result<void> savedRegisters(const ReturnState& s, const ReturnExpectation& x)
{
    struct Saved {
        uint32_t value;
        const char* name;
        uint32_t canary;
    };
    for (Saved saved : {Saved{s.ebx, "EBX", kCanaryEbx}, Saved{s.esi, "ESI", kCanaryEsi}, Saved{s.edi, "EDI", kCanaryEdi},
                        Saved{s.ebp, "EBP", kCanaryEbp}})
        if (saved.value != saved.canary)
            return abi(Violation::RegisterClobbered,
                       std::string("callee at ") + hex(x.callee) + " did not preserve " + saved.name + " (" +
                           hex(saved.canary) + " became " + hex(saved.value) + ")");
    return {};
}

Result<void> x87Depth(const ReturnState& s, const ReturnExpectation& x)
{
    // The tag word has two bits for each of the eight registers, so 0xFFFF is an empty stack and
    // 0x3FFF has one value on it.
    int depth = 0;
    for (int i = 0; i < 8; ++i)
        if (((s.fpTag >> (2 * i)) & 3) != 3) ++depth;  // a tag of 3 is an empty register
    const int expected = x.returnsDouble ? 1 : 0;
    if (depth == expected) return {};
    return abi(Violation::FpuUnbalanced,
               "callee at " + hex(x.callee) + " left " + std::to_string(depth) + " value(s) on the x87 stack, expected " +
                   std::to_string(expected),
               depth > expected ? std::to_string(depth - expected) + " extra value(s) to pop"
                                : std::string("a callback returns its reading in ST0: declare it to return double"));
}

Result<void> controlState(const ReturnState& s, const ReturnExpectation& x)
{
    return judgeControlState(x.callee, s.fpcw, s.mxcsr, s.eflags);
}

// The return rules, in the order a report names the first one broken.
using Rule = Result<void> (*)(const ReturnState&, const ReturnExpectation&);
// The order decides which breach is told when there are several: a callee that leaves its
// arguments and also changes EBX is reported for the stack alone.
constexpr Rule kReturnRules[] = {stackCleanup, savedRegisters, x87Depth, controlState};

}  // namespace

Result<void> judgeReturn(const ReturnState& s, const ReturnExpectation& expected)
{
    for (Rule rule : kReturnRules)
        if (auto r = rule(s, expected); !r) return r;
    return {};
}

Result<void> judgeControlState(uint32_t callee, uint32_t fpcw, uint32_t mxcsr, uint32_t eflags)
{
    if ((fpcw & 0xFFFF) != kPlatformFpuControl)
        return abi(Violation::ControlState,
                   "callee at " + hex(callee) + " changed the x87 control word (" + hex(kPlatformFpuControl) + " became " +
                       hex(fpcw & 0xFFFF) + "): " + controlWordChanges(kPlatformFpuControl, fpcw & 0xFFFF));
    // Status flags are masked out on both sides, so a callee that merely raised one of the low six
    // bits passes, though the message prints the whole register.
    if ((mxcsr & kMxcsrControl) != (kPlatformMxcsr & kMxcsrControl))
        return abi(Violation::ControlState,
                   "callee at " + hex(callee) + " changed the MXCSR control bits (" + hex(kPlatformMxcsr) + " became " +
                       hex(mxcsr) + "): " + mxcsrChanges(kPlatformMxcsr, mxcsr));
    // The report shows DF and the system flags: the arithmetic flags are the caller's to
    // ignore (and the return code has set its own by then).
    if (eflags & kDirectionFlag)
        return abi(Violation::DirectionFlag,
                   "callee at " + hex(callee) + " returned with the direction flag set (EFLAGS " + hex(kEntryEflags) +
                       " became " + hex(eflags & ~kArithmeticFlags) + ")");
    return {};
}

}  // namespace gaugebench
