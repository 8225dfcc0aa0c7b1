// strtod, strtol, strtoul and atoi as the runtime reads (gaugebench/msvcrt_numbers.h).
#include "gaugebench/msvcrt_numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace gaugebench::msvcrt {

namespace {

// Reads doubles and 32-bit integers from the front of a text and reports how much of it was used.
// strtod gathers the digits and a decimal scale itself, then leaves the rounding to
// std::from_chars; atof keeps only its value. strtol and strtoul share integerDigits() and differ
// in the limits and sign handling they apply after it, while atoi has a loop of its own that
// wraps. No state is kept between calls.
bool isSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string_view untilNul(std::string_view text)
{
    return text.substr(0, text.find('\0'));
}

// The value of a digit in bases up to 36, or 36 for none.
unsigned digitValue(char c)
{
    // The 36 for other characters is at or above every accepted base, so one comparison ends a
    // digit loop.
    if (isDigit(c)) return unsigned(c - '0');
    if (c >= 'a' && c <= 'z') return unsigned(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z') return unsigned(c - 'A' + 10);
    return 36;
}

// Significant digits handed to the converter: more than a double's longest exact expansion
// (767), with a last 1 standing for any nonzero digits after them.
constexpr std::size_t kKeptDigits = 800;
// Applied at each step, so a long run of exponent digits cannot overflow the 64-bit value.
constexpr std::int64_t kExponentCap = 1'000'000'000;

}  // namespace

ParsedDouble strtod(std::string_view text)
{
    text = untilNul(text);
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // value = 0.significant x 10^scale
    std::string significant;
    bool dropped = false;  // nonzero digits beyond the kept ones
    std::int64_t scale = 0;
    bool anyDigit = false;
    auto digit = [&](char c, bool beforePoint) {
        anyDigit = true;
        // Leading zeros are not stored, but those after the point lower the scale: "0.0012" gives
        // "12" with scale -2, that is 0.12 x 10^-2.
        if (significant.empty() && c == '0') {
            if (!beforePoint) --scale;
            return;
        }
        // Raised even for a digit too far along to be stored, since it still multiplies the value
        // by ten.
        if (beforePoint) ++scale;
        if (significant.size() < kKeptDigits)
            significant.push_back(c);
        else if (c != '0')
            dropped = true;
    };
    for (; i < text.size() && isDigit(text[i]); ++i) digit(text[i], true);
    if (i < text.size() && text[i] == '.')
        for (++i; i < text.size() && isDigit(text[i]); ++i) digit(text[i], false);
    if (!anyDigit) return {};
    if (i < text.size() && std::string_view("eEdD").find(text[i]) != std::string_view::npos) {
        // A separate index, so an exponent without digits is given back: "1e+" consumes only the
        // 1.
        std::size_t j = i + 1;
        bool negativeExponent = false;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) negativeExponent = text[j++] == '-';
        if (j < text.size() && isDigit(text[j])) {
            std::int64_t exponent = 0;
            for (; j < text.size() && isDigit(text[j]); ++j)
                exponent = std::min(kExponentCap, exponent * 10 + (text[j] - '0'));
            scale += negativeExponent ? -exponent : exponent;
            i = j;
        }
    }
    ParsedDouble parsed{negative ? -0.0 : 0.0, i, false};
    if (significant.empty()) return parsed;
    const double huge = negative ? -HUGE_VAL : HUGE_VAL;
    // The first stored digit is not zero, so a scale above 310 means at least 10^310, beyond any
    // double; below -330 the value is under half the smallest one.
    if (scale > 310) return {huge, i, true};
    if (scale < -330) return {parsed.value, i, true};
    // Keeps a value just above a halfway point from looking like an exact tie.
    if (dropped) significant.push_back('1');
    const std::string normal = "0." + significant + "e" + std::to_string(scale);
    double value = 0;
    const auto [end, error] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
    (void)end;
    // An out-of-range error does not tell which way, so the sign of the scale chooses between
    // infinity and zero.
    if (error == std::errc::result_out_of_range || std::isinf(value)) return {scale > 0 ? huge : parsed.value, i, true};
    return {negative ? -value : value, i, false};
}

double atof(std::string_view text)
{
    return strtod(text).value;
}

namespace {

struct Digits {
    bool negative = false;
    std::uint32_t value = 0;
    bool overflow = false;  // beyond 32 bits
    // Counted from the start of the text, white space, sign and prefix included.
    std::size_t consumed = 0;
};

Digits integerDigits(std::string_view text, int base)
{
    text = untilNul(text);
    if (base < 0 || base == 1 || base > 36) return {};
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    Digits d;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
    const bool hexPrefix = i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X');
    // Only the 0x prefix is skipped. The 0 that selects octal is read as a digit, so "0" alone is
    // still a number.
    if (base == 0) base = hexPrefix ? 16 : (i < text.size() && text[i] == '0') ? 8 : 10;
    if (base == 16 && hexPrefix) i += 2;
    const std::size_t first = i;
    for (; i < text.size() && digitValue(text[i]) < unsigned(base); ++i) {
        const std::uint64_t next = std::uint64_t(d.value) * unsigned(base) + digitValue(text[i]);
        // The loop goes on after an overflow so that consumed covers the whole run of digits.
        if (next > UINT32_MAX) d.overflow = true;
        d.value = std::uint32_t(next);
    }
    if (i == first) return {};
    d.consumed = i;
    return d;
}

}  // namespace

ParsedLong strtol(std::string_view text, int base)
{
    const Digits d = integerDigits(text, base);
    // The negative side reaches one further: "2147483648" is a range error, "-2147483648" is not.
    const std::uint32_t limit = d.negative ? 0x80000000u : 0x7FFFFFFFu;
    if (d.overflow || d.value > limit) return {limit, d.consumed, true};
    return {d.negative ? 0u - d.value : d.value, d.consumed, false};
}

ParsedLong strtoul(std::string_view text, int base)
{
    const Digits d = integerDigits(text, base);
    if (d.overflow) return {UINT32_MAX, d.consumed, true};
    // "-1" gives 0xFFFFFFFF without a range error.
    return {d.negative ? 0u - d.value : d.value, d.consumed, false};
}

std::int32_t atoi(std::string_view text)
{
    text = untilNul(text);
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Unsigned, so the wrap is well defined: "4294967297" gives 1.
    std::uint32_t total = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) total = total * 10 + std::uint32_t(text[i] - '0');
    return std::int32_t(negative ? 0u - total : total);
}

}  // namespace gaugebench::msvcrt
