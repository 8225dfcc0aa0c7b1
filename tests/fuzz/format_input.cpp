/*
 * Splits the input into a format and a stack, formats one with the other through FuzzStack, and
 * checks the result against the limits and against a second run. The same two pieces are then read
 * as numbers, and doubles taken from the stack are printed and parsed back. checkResult and
 * checkNumbers hold the rules that apply to any input; a failed one aborts.
 */
#include "format_input.h"

#include "gaugebench/msvcrt_format.h"
#include "gaugebench/msvcrt_numbers.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace gaugefuzz {
namespace {

using namespace gaugebench::msvcrt;

[[noreturn]] void broken(const char* promise)
{
    std::fprintf(stderr, "format fuzz: broken promise: %s\n", promise);
    std::abort();
}

// Stack byte n is also memory byte 0x10000 + n, so a slot holding 0x10004 points at the second
// slot's bytes. Null and small values are unreadable.
constexpr std::uint32_t kMemory = 0x10000;

// The input's stack as slots, and its bytes as the memory strings are read from.
class FuzzStack : public ArgumentSource {
public:
    // Keeps a view and no copy, so the bytes must outlive the object.
    explicit FuzzStack(std::string_view bytes) : bytes_(bytes) {}

    std::optional<std::uint32_t> int32() override
    {
        // Hands out whole slots only. With 10 bytes the third call finds 8 + 4 > 10 and reports no
        // argument; the last two bytes are still readable as memory.
        if (next_ + 4 > bytes_.size()) return std::nullopt;
        std::uint32_t slot = 0;
        std::memcpy(&slot, bytes_.data() + next_, 4);
        next_ += 4;
        return slot;
    }
    StringRead narrowString(std::uint32_t address, std::uint32_t bound) override
    {
        // Ends in one of three ways: a zero byte sets terminated, an unreadable byte clears
        // readable, and reaching the bound changes neither flag. What was read before the end is
        // kept, without the zero.
        StringRead read;
        for (std::uint32_t i = 0; i < bound; ++i) {
            const auto c = at(address + i);
            if (!c) {
                read.readable = false;
                break;
            }
            if (*c == 0) {
                read.terminated = true;
                break;
            }
            read.bytes.push_back(char(*c));
        }
        return read;
    }
    WideStringRead wideString(std::uint32_t address, std::uint32_t bound) override
    {
        WideStringRead read;
        for (std::uint32_t i = 0; i < bound; ++i) {
            // A unit needs both of its bytes, so a lone last byte counts as unreadable.
            const auto low = at(address + 2 * i), high = at(address + 2 * i + 1);
            if (!low || !high) {
                read.readable = false;
                break;
            }
            const char16_t unit = char16_t(*low | *high << 8);
            if (unit == 0) {
                read.terminated = true;
                break;
            }
            read.units.push_back(unit);
        }
        return read;
    }

private:
    std::optional<std::uint8_t> at(std::uint32_t address) const
    {
        // The lower bound is tested first, so the subtraction cannot wrap.
        if (address < kMemory || address - kMemory >= bytes_.size()) return std::nullopt;
        return std::uint8_t(bytes_[address - kMemory]);
    }

    std::string_view bytes_;
    std::size_t next_ = 0;
};

void checkResult(const FormatResult& r, const FormatOptions& options)
{
    if (r.text.size() > options.limit) broken("the text is kept to the limit");
    // An output of 5000 bytes must keep 4096 of them, one of 10 bytes all 10.
    if (std::int64_t(r.text.size()) != std::min<std::int64_t>(r.length, std::int64_t(options.limit)))
        broken("the text kept is the output's first bytes");
    if (r.findings.size() > 64 || r.findingCount < r.findings.size()) broken("findings are counted, the first 64 kept");
    if (r.stopped) {
        if (r.findings.empty() && r.findingCount == 0) broken("a formatting that stopped says why");
        // The last kept finding is the one that stopped the run only if none were dropped. The
        // check above has ruled out zero findings, so back() has an element.
        if (r.findings.size() == r.findingCount && r.findings.back().kind != FindingKind::PastArguments &&
            r.findings.back().kind != FindingKind::UnreadableString)
            broken("a formatting stops at a missing argument or an unreadable string");
    }
    for (const FormatFinding& f : r.findings)
        if (f.message.empty() || f.message.find('\n') != std::string::npos) broken("a finding is one line");
    for (std::uint32_t count : {0u, 1u, 7u, 4096u}) {
        const BufferStore counted = countedStore(r, count);
        // Seven bytes may fill a buffer of 7 with no terminator; a terminator is allowed only
        // where a byte is left for it. The C99 store below must count its terminator within the
        // buffer.
        if (counted.bytes > count || counted.bytes > r.text.size() || (counted.terminator && counted.bytes >= count))
            broken("_snprintf stays within the buffer");
        const BufferStore c99 = c99Store(r, count);
        if (c99.bytes + (c99.terminator ? 1 : 0) > count) broken("snprintf stays within the buffer");
    }
    if (sprintfStore(r).bytes != r.text.size()) broken("sprintf stores the text");
}

void checkNumbers(std::string_view text)
{
    const ParsedDouble d = strtod(text);
    if (d.consumed > text.size()) broken("strtod reads within its text");
    if (d.consumed == 0 && d.value != 0) broken("strtod without a number is 0");
    if (std::isnan(d.value)) broken("strtod reads no NaN");
    if (std::isinf(d.value) && !d.rangeError) broken("strtod's infinity is a range error");
    // Bases 1, 37 and -1 lie outside what strtol defines; they too must not consume more than the
    // text.
    for (int base : {0, 2, 8, 10, 16, 36, 1, 37, -1}) {
        if (strtol(text, base).consumed > text.size()) broken("strtol reads within its text");
        if (strtoul(text, base).consumed > text.size()) broken("strtoul reads within its text");
    }
    (void)atoi(text);
}

}  // namespace

int runFormatInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    // A length byte of 200 in a 50-byte input gives a 49-byte format and an empty stack.
    const std::size_t formatLength = std::min<std::size_t>(data[0], size - 1);
    const std::string_view format = all.substr(1, formatLength);
    const std::string_view stack = all.substr(1 + formatLength);

    FormatOptions options;
    options.limit = 4096;
    options.stringBound = 256;
    FuzzStack first(stack);
    const FormatResult r = gaugebench::msvcrt::format(format, first, options);
    checkResult(r, options);
    // A fresh source, because reading arguments advances the first one.
    FuzzStack again(stack);
    const FormatResult same = gaugebench::msvcrt::format(format, again, options);
    if (same.text != r.text || same.length != r.length || same.findingCount != r.findingCount)
        broken("the same input formats the same");

    checkNumbers(format);
    checkNumbers(stack);

    // Every double of the stack, printed with 17 digits, reads back as itself.
    for (std::size_t at = 0; at + 8 <= stack.size() && at < 64; at += 8) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, stack.data() + at, 8);
        // Low half first, as on an x86 stack: 1.0 becomes the slots 0 and 0x3FF00000.
        const std::uint32_t slots[2] = {std::uint32_t(bits), std::uint32_t(bits >> 32)};
        const std::string_view slotBytes(reinterpret_cast<const char*>(slots), sizeof slots);
        for (const char* f : {"%.16e", "%f", "%.3g", "%#.0e", "%.40f"}) {
            FuzzStack one(slotBytes);
            const FormatResult printed = gaugebench::msvcrt::format(f, one, options);
            checkResult(printed, options);
            if (printed.stopped || printed.findingCount != 0) broken("a double formats without findings");
            const double value = std::bit_cast<double>(bits);
            // Only "%.16e" has '1' at index 2; in "%f" that index is the terminator, still in
            // bounds. One digit before the point and 16 after make 17. Comparing bits also tells
            // -0 from 0.
            if (f[2] == '1' && std::isfinite(value)) {
                const ParsedDouble back = strtod(printed.text);
                if (back.consumed != printed.text.size()) broken("17 digits read back whole");
                if (std::bit_cast<std::uint64_t>(back.value) != bits) broken("17 digits read back as the double");
            }
        }
    }
    return 0;
}

}  // namespace gaugefuzz
