// What the gauge records and routines ask of the compiler, in one place.
//
// - The calling convention of everything that crosses between host and module: stdcall
//   (arguments on the stack, last pushed first, the called function removes them).
//   GAUGE_CALL spells it for GCC and Clang (an attribute) and for MSVC (a keyword).
// - Packing: `#pragma pack(push, 4)` around the records, understood by all three, so a
//   64-bit float inside a record starts on the next 4-byte boundary.
// - VariableValue is a union whose members the host fills as bytes and the module reads by
//   the token's type (a float or an integer): reading a member other than the one last
//   written is type punning, which GCC, Clang and MSVC define for unions.
#pragma once

// The frame's headers (this one, GaugeFrame.h and GaugeKit.h, which include it) are C++20:
// designated initialisers, constinit records, std::bit_cast, requires-expressions and
// class-type template parameters. add_gauge_module() compiles with -std=c++20; a build of its
// own must ask for C++20 too. (MSVC states its standard in _MSVC_LANG.)
#if defined(_MSVC_LANG) ? _MSVC_LANG < 202002L : !defined(__cplusplus) || __cplusplus < 202002L
#error "the gauge frame's headers need C++20: compile with -std=c++20 (or /std:c++20)"
#endif

#include <bit>
#include <cstdint>

// The 32-bit module build; anything else (the 64-bit host) sees module addresses as numbers.
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define GAUGE_MODULE_BUILD 1
#else
#define GAUGE_MODULE_BUILD 0
#endif

#if !GAUGE_MODULE_BUILD
#define GAUGE_CALL
#elif defined(_MSC_VER)
#define GAUGE_CALL __stdcall
#else
#define GAUGE_CALL __attribute__((stdcall))
#endif

// GAUGE_FUNCTION(R, parameters...): a pointer to a GAUGE_CALL function returning R in the
// module build; the 32-bit address of that function in the host's view of a record.
#if GAUGE_MODULE_BUILD
namespace frame::detail {
template <typename T>
using Type = T;  // lets a function-pointer type stand before a member's name
}
#define GAUGE_FUNCTION(R, ...) ::frame::detail::Type<R(GAUGE_CALL*)(__VA_ARGS__)>
static_assert(sizeof(void*) == 4, "gauge records are laid out for 32-bit module pointers");
#else
#define GAUGE_FUNCTION(R, ...) std::uint32_t
#endif

#if GAUGE_MODULE_BUILD
#if !defined(__GNUC__)
#include <cstring>
#include <emmintrin.h>
#endif

// GAUGE_X87: this function keeps its doubles on the x87 stack, where the calling contract
// returns them. A double loaded from a record (or a 32-bit integer) then goes back with one
// fld (fild) instead of through an SSE register and a stack slot. Only for functions whose
// floating-point work is exact on the x87: loads, comparisons and conversions of integers.
// Anything that rounds (a product, a quotient) stays in SSE2, where a double is rounded
// once to 64 bits.
#if defined(__GNUC__) && !defined(__clang__)
#define GAUGE_X87 __attribute__((target("fpmath=387")))
#else
#define GAUGE_X87
#endif

namespace frame {

// The upper 32 bits of a double (sign, exponent, top of the fraction), read where it lies.
inline std::uint32_t upperWord(const double& v)
{
    std::uint32_t word;
#if defined(__GNUC__)
    __builtin_memcpy(&word, reinterpret_cast<const unsigned char*>(&v) + 4, sizeof word);
#else
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&v) + 4, sizeof word);
#endif
    return word;
}

// Whether `v` lies in [+0, Limit), decided by one unsigned compare of its upper word:
// non-negative doubles order as their bit patterns do, and a negative value, -0.0 and NaN
// (positive or not) all answer false. Exact for a limit whose lower 32 bits are zero, as
// every whole number below 2^21 is.
template <double Limit>
inline bool nonNegativeBelow(const double& v)
{
    constexpr auto bits = std::bit_cast<std::uint64_t>(Limit);
    static_assert(Limit > 0.0 && (bits & 0xFFFFFFFFu) == 0, "the limit must have a zero lower word");
    return upperWord(v) < static_cast<std::uint32_t>(bits >> 32);
}

// Whether `v` lies in [Low, High), both positive, decided by its upper word alone: one
// subtraction and one unsigned compare. Everything outside (negatives, -0.0, NaN, +inf and
// every value below Low) answers false. Exact for limits whose lower 32 bits are zero.
template <double Low, double High>
inline bool upperWordWithin(const double& v)
{
    constexpr auto low = std::bit_cast<std::uint64_t>(Low), high = std::bit_cast<std::uint64_t>(High);
    static_assert(Low > 0.0 && Low < High && ((low | high) & 0xFFFFFFFFu) == 0,
                  "the limits must be positive, ordered and have zero lower words");
    constexpr auto from = static_cast<std::uint32_t>(low >> 32), to = static_cast<std::uint32_t>(high >> 32);
    return upperWord(v) - from < to - from;
}

// The whole part of `v` toward zero as one cvttsd2si gives it: 0x80000000 (INT32_MIN) for
// NaN, for anything outside the 32-bit range and for -2^31 itself. An asm statement, so
// that it works alike in GAUGE_X87 functions and reads the double straight from memory.
inline std::int32_t truncateToInt32(const double& v)
{
#if defined(__GNUC__)
    std::int32_t whole;
    asm("cvttsd2si %1, %0" : "=r"(whole) : "m"(v));
    return whole;
#else
    return _mm_cvttsd_si32(_mm_load_sd(&v));
#endif
}

// An unsigned 32-bit integer below 2^31 as a double, loaded straight from where it lies
// with one fild (which reads it as signed: the same number below 2^31). For GAUGE_X87
// functions: the compiler's own conversion loads the integer into a register and stores it
// to the stack again for its fild.
GAUGE_X87 inline double loadSmallInteger(const std::uint32_t& v)
{
#if defined(__GNUC__)
    double d;
    asm("fildl %1" : "=t"(d) : "m"(v));
    return d;
#else
    return static_cast<double>(v);
#endif
}

}  // namespace frame
#endif
