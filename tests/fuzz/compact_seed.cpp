// compact_seed IN OUT: writes a small copy of a built module for the fuzzer's seed corpus.
//
// Every bitmap resource is cut to at most 8 x 4 pixels (header, palette and pixel rows stay
// well formed), the resource section is packed, and the sections after it move down in the
// file and in memory. Code, records, exports, relocations and the version resource are
// kept byte for byte, at the same addresses. The fuzzer then mutates the records and the
// file structure of a 20 KiB file instead of the pixels of a 300 KiB one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "compact_seed: %s\n", message.c_str());
    std::exit(1);
}

uint32_t rd32(const Bytes& b, size_t at)
{
    if (at + 4 > b.size()) fail("read past the end at " + std::to_string(at));
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t rd16(const Bytes& b, size_t at)
{
    if (at + 2 > b.size()) fail("read past the end at " + std::to_string(at));
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
void wr32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t alignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

struct DataEntry {
    uint32_t type = 0;
    uint32_t entryOffset = 0;  // of the IMAGE_RESOURCE_DATA_ENTRY, from the section start
};

// A bitmap resource cut to at most 8 x 4 pixels.
Bytes smallBitmap(const Bytes& dib)
{
    if (dib.size() < 40) return dib;
    int32_t width = static_cast<int32_t>(rd32(dib, 4));
    int32_t height = static_cast<int32_t>(rd32(dib, 8));
    uint16_t bpp = rd16(dib, 14);
    uint32_t colours = rd32(dib, 32);
    if (colours == 0 && bpp <= 8) colours = 1u << bpp;
    uint32_t headerAndPalette = rd32(dib, 0) + 4 * colours;
    int32_t w = std::min(width, 8), h = std::min(height < 0 ? -height : height, 4);
    uint32_t stride = ((static_cast<uint32_t>(w) * bpp + 31) / 32) * 4;
    Bytes out(dib.begin(), dib.begin() + std::min<size_t>(dib.size(), headerAndPalette));
    wr32(out, 4, static_cast<uint32_t>(w));
    wr32(out, 8, static_cast<uint32_t>(height < 0 ? -h : h));
    wr32(out, 20, stride * static_cast<uint32_t>(h));  // image size
    for (uint32_t i = 0; i < stride * static_cast<uint32_t>(h); ++i)
        out.push_back(headerAndPalette + i < dib.size() ? dib[headerAndPalette + i] : 0);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) fail("usage: compact_seed IN OUT");
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) fail(std::string("cannot read ") + argv[1]);
    Bytes f{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    uint32_t pe = rd32(f, 0x3C);
    uint16_t sectionCount = rd16(f, pe + 6);
    uint16_t optSize = rd16(f, pe + 20);
    size_t opt = pe + 24;
    uint32_t sectionAlign = rd32(f, opt + 32);
    uint32_t fileAlign = rd32(f, opt + 36);
    uint32_t dirCount = rd32(f, opt + 92);
    size_t dirs = opt + 96;
    uint32_t resourceRva = dirCount > 2 ? rd32(f, dirs + 8 * 2) : 0;
    size_t table = opt + optSize;

    struct Section {
        size_t header;
        uint32_t va, vsize, raw, rawSize;
    };
    std::vector<Section> sections;
    int rsrc = -1;
    for (int i = 0; i < sectionCount; ++i) {
        size_t h = table + 40 * i;
        sections.push_back({h, rd32(f, h + 12), rd32(f, h + 8), rd32(f, h + 20), rd32(f, h + 16)});
        if (resourceRva && resourceRva >= sections.back().va && resourceRva < sections.back().va + sections.back().vsize)
            rsrc = i;
    }
    if (rsrc < 0) fail("no resource section");
    Section& rs = sections[rsrc];
    Bytes section(f.begin() + rs.raw, f.begin() + rs.raw + rs.rawSize);

    // Walk the three levels (type, id, language) down to the data entries.
    std::vector<DataEntry> entries;
    auto walk = [&](auto&& self, uint32_t dir, int level, uint32_t type) -> void {
        uint32_t count = rd16(section, dir + 12) + rd16(section, dir + 14);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t id = rd32(section, dir + 16 + 8 * i);
            uint32_t target = rd32(section, dir + 16 + 8 * i + 4);
            if (target & 0x80000000u)
                self(self, target & 0x7FFFFFFFu, level + 1, level == 0 ? id : type);
            else
                entries.push_back({type, target});
        }
    };
    walk(walk, resourceRva - rs.va, 0, 0);

    // The directory part stays; the data moves behind it, packed.
    uint32_t firstData = rs.vsize;
    for (const auto& e : entries) firstData = std::min(firstData, rd32(section, e.entryOffset) - rs.va);
    Bytes packed(section.begin(), section.begin() + firstData);
    for (const auto& e : entries) {
        uint32_t rva = rd32(section, e.entryOffset);
        uint32_t size = rd32(section, e.entryOffset + 4);
        Bytes data(section.begin() + (rva - rs.va), section.begin() + (rva - rs.va + size));
        if (e.type == 2) data = smallBitmap(data);
        packed.resize(alignUp(static_cast<uint32_t>(packed.size()), 8), 0);
        wr32(packed, e.entryOffset, rs.va + static_cast<uint32_t>(packed.size()));
        wr32(packed, e.entryOffset + 4, static_cast<uint32_t>(data.size()));
        packed.insert(packed.end(), data.begin(), data.end());
    }
    uint32_t newVsize = static_cast<uint32_t>(packed.size());
    packed.resize(alignUp(newVsize, fileAlign), 0);
    uint32_t newRaw = static_cast<uint32_t>(packed.size());
    uint32_t vaShift = alignUp(rs.vsize, sectionAlign) - alignUp(newVsize, sectionAlign);
    uint32_t rawShift = rs.rawSize - newRaw;

    // Headers: the resource section's sizes, later sections moved, directories pointing into
    // them moved, the image smaller.
    Bytes out(f.begin(), f.begin() + rs.raw);
    wr32(out, rs.header + 8, newVsize);
    wr32(out, rs.header + 16, newRaw);
    for (size_t i = rsrc + 1; i < sections.size(); ++i) {
        const Section& s = sections[i];
        wr32(out, s.header + 12, s.va - vaShift);
        wr32(out, s.header + 20, s.raw - rawShift);
        for (uint32_t d = 0; d < dirCount; ++d) {
            uint32_t rva = rd32(out, dirs + 8 * d);
            if (rva >= s.va && rva < s.va + alignUp(s.vsize, sectionAlign)) wr32(out, dirs + 8 * d, rva - vaShift);
        }
    }
    wr32(out, opt + 56, rd32(f, opt + 56) - vaShift);  // size of image
    out.insert(out.end(), packed.begin(), packed.end());
    for (size_t i = rsrc + 1; i < sections.size(); ++i)
        out.insert(out.end(), f.begin() + sections[i].raw, f.begin() + sections[i].raw + sections[i].rawSize);

    std::ofstream o(argv[2], std::ios::binary);
    o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!o) fail(std::string("cannot write ") + argv[2]);
    std::printf("%s: %zu -> %zu bytes\n", argv[2], f.size(), out.size());
    return 0;
}
