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
