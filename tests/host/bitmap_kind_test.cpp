// A bitmap of a kind the bench does not draw is refused by what it is, with the command that
// makes one it does: the DIB reader's answer for every kind of header, depth and compression
// a picture program writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gaugebench/pe.h"

using namespace gaugebench;

namespace {

// A DIB as a resource holds it (no file header): an info header of HEADER bytes, then pixels
// enough for any depth of a 4 x 2 picture.
std::vector<uint8_t> Dib(uint32_t header, uint16_t bpp, uint32_t compression)
{
    std::vector<uint8_t> dib(header + 4 * 256 + 4 * 4 * 2, 0);
    const auto put = [&](size_t at, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) dib[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(0, header, 4);
    put(4, 4, 4);    // width
    put(8, 2, 4);    // height
    put(12, 1, 2);   // planes
    put(14, bpp, 2);
    put(16, compression, 4);
    return dib;
}

TEST(BitmapKind, AKindTheBenchDoesNotDrawIsNamedWithTheCommandThatConvertsIt)
{
    const std::string convert = "; the bench reads 8-bit palettised and 24-bit BMPs: convert it with `convert in.bmp ";
    const std::string plain = convert + "-type TrueColor BMP3:out.bmp`";
    const std::string alpha = convert + "-background black -alpha remove -type TrueColor BMP3:out.bmp` "
                                        "(transparent pixels pure black, which the panel leaves transparent)";
    struct Case {
        uint32_t header;
        uint16_t bpp;
        uint32_t compression;
        std::string message;
    };
    const std::vector<Case> cases = {
        {124, 32, 3, "a 32-bit BMP (BI_BITFIELDS)" + alpha},   // what picture programs write for 32 bits
        {40, 32, 0, "a 32-bit BMP" + alpha},
        {124, 16, 3, "a 16-bit BMP (BI_BITFIELDS)" + alpha},
        {40, 16, 0, "a 16-bit BMP" + alpha},
        {40, 1, 0, "a 1-bit (2-colour) BMP" + plain},
        {40, 4, 0, "a 4-bit (16-colour) BMP" + plain},
        {40, 8, 1, "a run-length encoded 8-bit BMP (BI_RLE8)" + plain},
        {40, 4, 2, "a run-length encoded 4-bit BMP (BI_RLE4)" + plain},
        {40, 24, 4, "a BMP holding a JPEG picture (BI_JPEG)" + plain},
        {40, 24, 5, "a BMP holding a PNG picture (BI_PNG)" + plain},
        {56, 32, 6, "a 32-bit BMP with alpha bit fields (BI_ALPHABITFIELDS)" + alpha},
        {40, 8, 9, "a BMP of compression 9" + plain},
        {40, 2, 0, "a 2-bit BMP" + plain},
        {12, 24, 0, "an OS/2 BMP (a 12-byte BITMAPCOREHEADER)" + plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto bitmap = decodeDib(Dib(c.header, c.bpp, c.compression), 0x1202);
        ASSERT_FALSE(bitmap);
        EXPECT_EQ(bitmap.error().kind, ErrorKind::Format);
        EXPECT_EQ(bitmap.error().message, "bitmap 0x1202: " + c.message);
    }
    // The kinds it draws, with the larger headers newer programs write.
    for (const auto& [header, bpp] : std::vector<std::pair<uint32_t, uint16_t>>{{40, 8}, {40, 24}, {108, 24}, {124, 8}}) {
        const auto bitmap = decodeDib(Dib(header, bpp, 0), 0x1202);
        EXPECT_TRUE(bitmap) << header << "-byte header, " << bpp << " bits: " << bitmap.error().message;
    }
}

}  // namespace
