// Numbers read from text as the platform's C runtime (msvcrt.dll) reads them, and its random
// numbers, for the host functions that answer a module's imports of strtod, atof, strtol,
// strtoul, atoi, rand and srand. Pure: the caller reads the text from module memory (up to
// its terminator or a bound) and stores the end pointer and errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace gaugebench::msvcrt {

constexpr int kErange = 34;  // the runtime's ERANGE, set on a range error

// What a conversion read. `consumed` is how many bytes of the text it took, where the end
// pointer points; 0 when no number was there (the end pointer is the text's start then, even
// after white space and a sign). A range error is an errno of kErange.
struct ParsedDouble {
    double value = 0;
    std::size_t consumed = 0;
    bool rangeError = false;
};
struct ParsedLong {
    std::uint32_t value = 0;  // the long's or unsigned long's 32 bits
    std::size_t consumed = 0;
    bool rangeError = false;
};

// strtod: white space (space, \t \n \v \f \r), a sign, digits with at most one '.', and an
// exponent of e, E, d or D, a sign and digits (one without digits is not taken). No inf, nan
// or hexadecimal form: "inf" reads nothing, "0x1p3" reads the 0. The value is the nearest
// double; one too large for a double is HUGE_VAL with its sign and a range error, one too
// small is zero and a range error. The text ends at a NUL as at its end.
ParsedDouble strtod(std::string_view text);
double atof(std::string_view text);

// strtol and strtoul: white space, a sign, and digits of the base: 2..36, or 0 for a number's
// own prefix (0x or 0X: 16, 0: 8, else 10); base 16 takes a 0x prefix too, and a prefix with
// no digit after it reads nothing. Any other base reads nothing. A value beyond the type is
// LONG_MAX or LONG_MIN (strtol), ULONG_MAX (strtoul) and a range error; strtoul negates a
// value after a '-'.
ParsedLong strtol(std::string_view text, int base);
ParsedLong strtoul(std::string_view text, int base);
// atoi (and atol): white space, a sign, decimal digits; no range check: the value wraps at
// 32 bits as the runtime's own arithmetic does.
std::int32_t atoi(std::string_view text);

// rand and srand: the runtime's linear congruential generator. Each rand steps the seed to
// seed * 214013 + 2531011 (mod 2^32) and returns its bits 16..30, 0..32767; the seed starts
// at 1, as if srand(1) had been called. The runtime keeps one seed per thread.
class RandomSequence {
public:
    void srand(std::uint32_t seed) { seed_ = seed; }
    std::int32_t rand()
    {
        seed_ = seed_ * 214013u + 2531011u;
        return std::int32_t((seed_ >> 16) & 0x7FFF);
    }

private:
    std::uint32_t seed_ = 1;
};

}  // namespace gaugebench::msvcrt
