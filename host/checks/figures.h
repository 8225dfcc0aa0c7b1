// How the checks write a figure: an address in upper-case hex, a reading to six significant
// digits. Private to the layer.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace gaugebench::checks {

inline std::string hex(uint64_t v)
{
    char b[24];
    std::snprintf(b, sizeof b, "0x%" PRIX64, v);
    return b;
}

inline std::string num(double d)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.6g", d);
    return b;
}

}  // namespace gaugebench::checks
