// Little-endian reads from byte buffers (le32 checks its bounds; the get* and put32 forms
// are for buffers whose size the caller checked once up front), and hex formatting for
// messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace gaugebench {

// True when length bytes starting at offset lie within size. Subtracting only after offset <= size
// is known keeps a huge offset or length from wrapping: size 10, offset 8, length 4 compares 4
// with 2 and fails. A zero length at offset == size fits.
inline bool fits(uint64_t size, uint64_t offset, uint64_t length)
{
    return offset <= size && length <= size - offset;
}

inline std::optional<uint32_t> le32(const std::vector<uint8_t>& b, uint64_t off)
{
    if (!fits(b.size(), off, 4)) return std::nullopt;
    // Each byte is widened to unsigned before shifting; as a promoted int, a top byte of 0x80 or
    // more would shift into the sign bit.
    return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
           (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

// Unchecked forms for buffers whose size was checked once up front.
inline uint32_t get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t getS32(const uint8_t* p) { return static_cast<int32_t>(get32(p)); }
inline uint64_t get64(const uint8_t* p)
{
    return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}
inline double getDouble(const uint8_t* p)
{
    uint64_t bits = get64(p);
    double d;
    // Copying the bits avoids the aliasing and alignment trouble of a pointer cast.
    std::memcpy(&d, &bits, 8);
    return d;
}
inline void put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline std::string hex(uint64_t v)
{
    // The longest text is 19 bytes: "0x", 16 digits and the terminator.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Exposes the exact representation, so 0.0 and -0.0 differ here although they compare equal.
inline uint64_t doubleBits(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}
inline double bitsDouble(uint64_t b)
{
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}

}  // namespace gaugebench
