// The printf family as the platform's C runtime (msvcrt.dll) formats, for the host functions
// that answer a module's imports of it: the same text, byte for byte, the same counts and
// the same use of the caller's buffer. Pure: the caller's memory is reached only through an
// ArgumentSource, so a host function decides how a pointer is read and what a bad one means.
//
// What the runtime does, and so what this does:
//   - floating point: the value's first 17 significant digits (its exact decimal expansion
//     rounded there, halves away from zero), zeros after them (`%.30f` of 1/3 is
//     0.333333333333333310000000000000); those digits are rounded again to the precision,
//     a next digit of 5 or more rounding away from zero (`%.0f` of 0.5 is 1, of 2.5 is 3);
//     exponents of at least three digits (`%e` of 8.6 is 8.600000e+000, `%g` of 0.00005 is
//     5e-005);
//   - infinities and NaNs are the digit strings 1#INF, 1#QNAN, 1#SNAN and 1#IND (the
//     indefinite: the negative quiet NaN an invalid operation gives) with the decimal point
//     after the 1, formatted as digits are: zeros after them (`%f`: 1.#INF00, -1.#IND00,
//     1.#QNAN0), and rounded by the same rule when the precision cuts them, the last
//     character kept going up by one when the next one is '5' or above in character code,
//     which every letter is and '#' is not: `%.0f` of infinity is 1, `%.1f` 1.$, `%.2f`
//     1.#J, `%.3f` 1.#IO; `%e` gives 1.#INF00e+000 and `%g` 1.#INF (zeros dropped);
//   - `%p` is eight upper-case hex digits without a prefix; `%I64d` and the other I64
//     conversions take a 64-bit argument (two stack slots), `%I32d` and `%Id` a 32-bit one;
//     `l` and `ll` both mean long (32 bits), `h` and `hh` both short; `%S`, `%ls` and `%ws`
//     take a wide string, `%C` and `%lc` a wide character, converted as the "C" locale
//     converts (U+0000..U+00FF to the byte of that value, anything else fails);
//   - the 0 flag pads every conversion with zeros, strings and characters too; a null
//     string pointer prints (null), cut by the precision as any string;
//   - a `%` followed by a character that is no conversion writes that character (`%%` is
//     %, `%zu` is zu: z is no size of this runtime);
//   - the precision is at most 512 (the runtime's conversion buffer).
// `%n` is refused: its argument is taken, nothing is written, and a finding says where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gaugebench::msvcrt {

// A string read from the caller's memory at the address a conversion took.
struct StringRead {
    std::string bytes;        // the bytes before the terminator (or up to the bound)
    bool terminated = false;  // a NUL ended it within the bound
    bool readable = true;     // false: a byte before the terminator and the bound is not readable
};
struct WideStringRead {
    std::u16string units;
    bool terminated = false;
    bool readable = true;
};

// Where the variable arguments come from. A conversion asks for its argument when it reaches
// it, so a variadic host function (which cannot know how many arguments its caller pushed)
// reads stack slots as they are asked for and decides itself what reading past the caller's
// arguments is: an answer of nullopt stops the formatting there, with a finding.
class ArgumentSource {
public:
    virtual ~ArgumentSource() = default;
    // The next 32-bit stack slot (an int, a pointer, a char).
    virtual std::optional<std::uint32_t> int32() = 0;
    // A 64-bit integer and a double take two slots, the low half first; a source that holds
    // typed arguments may answer them itself.
    virtual std::optional<std::uint64_t> int64();
    virtual std::optional<double> float64();
    // The string at `address`, at most `bound` bytes (wide: units) of it.
    virtual StringRead narrowString(std::uint32_t address, std::uint32_t bound) = 0;
    virtual WideStringRead wideString(std::uint32_t address, std::uint32_t bound) = 0;
};

enum class FindingKind {
    PastArguments,        // the source had no argument for a conversion: formatting stopped
    UnreadableString,     // a string's bytes could not be read: formatting stopped
    UnterminatedString,   // no terminator within the bound: the string was cut there
    PercentN,             // a %n: refused, nothing written
    UnconvertibleWide,    // a wide character outside U+0000..U+00FF: nothing written for it
};

struct FormatFinding {
    FindingKind kind;
    std::size_t offset = 0;      // of the conversion's '%' in the format
    std::uint32_t argument = 0;  // the conversion's argument, counted from 1 (a '*' is one)
    std::uint32_t value = 0;     // the string's address, or the wide character
    // One line: "%n (argument 2, at offset 5 of the format) is refused: nothing written".
    std::string message;
};

struct FormatOptions {
    std::size_t limit = 1 << 20;        // bytes of text kept; the length counts on past it
    std::uint32_t stringBound = 1 << 16; // bytes (units) read of a string without a precision
};

struct FormatResult {
    std::string text;          // the output, its first `limit` bytes (a %c of 0 writes a NUL)
    std::int64_t length = 0;   // the whole output's length in bytes
    bool stopped = false;      // a PastArguments or UnreadableString finding ended it
    bool failed = false;       // a wide string did not convert: the runtime returns -1
    std::vector<FormatFinding> findings;  // the first 64 of them
    std::size_t findingCount = 0;         // all of them
};

FormatResult format(std::string_view format, ArgumentSource& arguments, const FormatOptions& options = {});

// What a call leaves in the caller's buffer and returns: the first `bytes` of the text, a NUL
// after them if `terminator`, and `returned` (-1 for a failed or stopped formatting, and for
// an output longer than INT_MAX).
struct BufferStore {
    std::uint32_t bytes = 0;
    bool terminator = false;
    std::int32_t returned = 0;
};
// sprintf, vsprintf: the whole text and a NUL; the count without the NUL.
BufferStore sprintfStore(const FormatResult& result);
// _snprintf, _vsnprintf (`count` bytes of buffer): a text shorter than count is stored with
// its NUL and its length returned; one of exactly count bytes is stored without a NUL and
// its length returned; a longer one fills the buffer, gets no NUL, and -1 is returned.
// Format with FormatOptions::limit at least `count`.
BufferStore countedStore(const FormatResult& result, std::uint32_t count);
// snprintf as a module's own C library gives it (msvcrt.dll has no snprintf: the compiler's
// library implements it over _vsnprintf): at most count - 1 bytes and a NUL when count > 0,
// the whole length returned.
BufferStore c99Store(const FormatResult& result, std::uint32_t count);
// printf, fprintf, vprintf: the count, or -1.
std::int32_t printfReturn(const FormatResult& result);

}  // namespace gaugebench::msvcrt
