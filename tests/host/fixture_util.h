// Paths of the fixture modules and byte-patching helpers for malformed copies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "absent_dlls.h"
#include "gaugebench/bench.h"

namespace fixture {

inline std::string path(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name + ".dll"; }
inline std::string good() { return path("good"); }

inline std::vector<uint8_t> bytes(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline uint32_t get32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

inline size_t peHeader(const std::vector<uint8_t>& b) { return get32(b, 0x3C); }
inline size_t optionalHeader(const std::vector<uint8_t>& b) { return peHeader(b) + 24; }
inline uint32_t directoryRva(const std::vector<uint8_t>& b, int index)
{
    return get32(b, optionalHeader(b) + 96 + 8 * index);
}

// File offset of an RVA, through the file's own section table.
inline size_t fileOffset(const std::vector<uint8_t>& b, uint32_t rva)
{
    auto pe = gaugebench::PeFile::parse(b);
    for (const auto& s : pe->sections())
        if (rva >= s.virtualAddress && rva < s.virtualAddress + s.rawSize) return s.rawOffset + (rva - s.virtualAddress);
    return 0;
}

// The first element of `gauge` with a callback, or null.
inline const gaugebench::ElementView* callbackElement(const gaugebench::GaugeView& gauge)
{
    for (const auto& e : gauge.elements)
        if (e.callback != 0) return &e;
    return nullptr;
}

}  // namespace fixture
