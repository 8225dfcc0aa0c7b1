// The runtime's digits of a double (float_digits.h).
#include "float_digits.h"

#include <bit>
#include <charconv>
#include <cmath>

namespace gaugebench::msvcrt {

namespace {

// Significant digits of a double's exact decimal expansion: the longest (a subnormal's)
// has 767, so this many leaves nothing to round.
constexpr int kExactDigits = 767;
constexpr int kRuntimeDigits = 17;

}  // namespace

Digits digitsOf(double value)
{
    const auto bits = std::bit_cast<std::uint64_t>(value);
    Digits d;
    d.negative = (bits >> 63) != 0;
    const std::uint64_t exponent = (bits >> 52) & 0x7FF;
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    constexpr std::uint64_t quietBit = std::uint64_t{1} << 51;
    if (exponent == 0x7FF) {
        d.point = 1;
        if (fraction == 0) d.digits = "1#INF";
        else if (d.negative && fraction == quietBit) d.digits = "1#IND";
        else if (fraction & quietBit) d.digits = "1#QNAN";
        else d.digits = "1#SNAN";
        return d;
    }
    if (value == 0) {
        d.digits = "0";
        d.point = 1;
        return d;
    }
    // "d.ddd...e±x" with every digit of the expansion.
    char text[kExactDigits + 16];
    const auto end = std::to_chars(text, text + sizeof text, std::fabs(value), std::chars_format::scientific,
                                   kExactDigits - 1).ptr;
    std::string all;
    const char* p = text;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') all.push_back(*p);
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
    // The first 17, rounded by the 18th.
    d.digits = all.substr(0, kRuntimeDigits + 1);
    d.point = exp10 + 1;
    return rounded(std::move(d), kRuntimeDigits);
}

Digits rounded(Digits d, std::int64_t count)
{
    if (count < 0 || count >= std::int64_t(d.digits.size())) return d;
    const bool up = d.digits[count] >= '5';
    d.digits.resize(count);
    if (!up) return d;
    std::int64_t i = count - 1;
    while (i >= 0 && d.digits[i] == '9') d.digits[i--] = '0';
    if (i >= 0) {
        ++d.digits[i];
    } else {
        d.digits = "1";
        ++d.point;
    }
    return d;
}

}  // namespace gaugebench::msvcrt
