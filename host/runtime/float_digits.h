// The digits the runtime's floating-point conversions start from, and their rounding to a
// number of digits: private to the runtime layer.
#pragma once

#include <cstdint>
#include <string>

namespace gaugebench::msvcrt {

// A double as digits: its value is 0.d1 d2 d3 ... x 10^point, every digit after `digits`
// being '0'. A finite value has its first 17 significant digits (the exact expansion rounded
// there, halves away from zero); zero is "0" with point 1 (so that %e gives e+000); an
// infinity or NaN is "1#INF", "1#QNAN", "1#SNAN" or "1#IND" with point 1.
struct Digits {
    bool negative = false;
    std::string digits;
    int point = 0;
    char at(std::int64_t i) const { return i >= 0 && i < std::int64_t(digits.size()) ? digits[i] : '0'; }
};

Digits digitsOf(double value);

// The digits rounded to `count` of them: when the digit after the kept ones is '5' or above
// (in character code, so a letter too), the last kept one goes up by one, a '9' carrying into
// the one before it; a carry out of the first makes the digits "1" and the point one more.
// A count of 0 keeps none and gives "1" (point + 1) or ""; a negative count changes nothing.
Digits rounded(Digits d, std::int64_t count);

}  // namespace gaugebench::msvcrt
