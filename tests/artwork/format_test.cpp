// Every bitmap the modules ship: pixel size, depth, palette, the pure black that the host
// leaves transparent, and the bytes against the committed resource files.
#include "ArtworkTesting.h"

namespace artwork_test {
namespace {

struct Format {
    Gau gau;
    uint32_t id;
    int width, height;
    int bitsPerPixel;
    int blackEntry;  // palette entry that is pure black; -1 for 24-bit images
};

// clang-format off
constexpr Format kFormats[] = {
    {Gau::Lorvic, 0x1000, 220, 220, 8,   0},  // knots background
    {Gau::Lorvic, 0x1100, 112,  25, 8,   0},  // light-grey needle
    {Gau::Lorvic, 0x1200, 220, 220, 8,   0},  // RPM dial
    {Gau::Lorvic, 0x1300, 112,  25, 8,   0},  // dark-red needle
    {Gau::Lorvic, 0x1400, 220, 220, 8,   0},  // G's dial
    {Gau::Lorvic, 0x1500,  31,  31, 8, 255},  // lamp unlit
    {Gau::Lorvic, 0x1600,  31,  31, 8, 255},  // lamp red
    {Gau::Lorvic, 0x1601,  31,  31, 8, 255},  // lamp green
    {Gau::Lorvic, 0x2100, 100, 100, 8,   0},  // fuel selector background
    {Gau::Lorvic, 0x2101, 100, 100, 8,   0},
    {Gau::Lorvic, 0x2102, 100, 100, 8,   0},
    {Gau::Lorvic, 0x2103, 100, 100, 8,   0},
    {Gau::Lorvic, 0x2104, 100, 100, 8,   0},
    {Gau::Lorvic, 0x2105, 100, 100, 24, -1},
    {Gau::Lorvic, 0x2106, 100, 100, 24, -1},
    {Gau::Lorvic, 0x2107, 100, 100, 8,   0},
    {Gau::Lorvic, 0x2108, 100, 100, 8,   0},
    {Gau::Lorvic, 0x2109, 100, 100, 8,   0},
    {Gau::Nozzle, 0x1000, 283, 284, 8,   0},  // nozzle dial
    {Gau::Nozzle, 0x2000, 139,  15, 8,   0},  // nozzle needle
};
// clang-format on

std::string Label(const Format& f) {
    char text[32];
    std::snprintf(text, sizeof text, "%s 0x%X", Name(f.gau), f.id);
    return text;
}

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

TEST(ArtworkFormat, EveryBitmapHasItsSizeDepthAndPalette) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(Label(f));
        const gaugebench::Bitmap& bmp = Shipped(f.gau, f.id);
        EXPECT_EQ(bmp.width, f.width);
        EXPECT_EQ(bmp.height, f.height);
        EXPECT_EQ(bmp.bitsPerPixel, f.bitsPerPixel);
        if (f.bitsPerPixel == 8) {
            ASSERT_EQ(bmp.palette.size(), 256u);
            EXPECT_EQ(bmp.palette[f.blackEntry], kPureBlack);
        } else {
            EXPECT_TRUE(bmp.palette.empty());
        }
    }
}

// The resource is a DIB with a 40-byte header, no compression, bottom-up rows and, for
// 8-bit images, a full 256-entry palette.
TEST(ArtworkFormat, ResourcesAreUncompressedDibsWithAFortyByteHeader) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(Label(f));
        auto dib = ModuleFile(f.gau).resource(2, f.id);
        ASSERT_TRUE(dib) << dib.error().message;
        const std::vector<uint8_t>& b = *dib;
        ASSERT_GE(b.size(), 40u);
        EXPECT_EQ(U32(b, 0), 40u);                                     // header size
        EXPECT_EQ(static_cast<int32_t>(U32(b, 8)), f.height);          // positive: bottom-up
        EXPECT_EQ(U16(b, 12), 1);                                      // planes
        EXPECT_EQ(U32(b, 16), 0u);                                     // no compression
        const uint32_t colours = U32(b, 32) == 0 && f.bitsPerPixel == 8 ? 256 : U32(b, 32);
        EXPECT_EQ(colours, f.bitsPerPixel == 8 ? 256u : 0u);
        const size_t stride = ((f.width * f.bitsPerPixel + 31) / 32) * 4;
        EXPECT_EQ(b.size(), 40 + 4 * colours + stride * f.height);
    }
}

// What ships is what is committed: each resource is its .bmp file without the 14-byte
// file header, and that header points at the pixels.
TEST(ArtworkFormat, ShippedResourcesAreTheCommittedFiles) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(Label(f));
        const std::vector<uint8_t> file = ReadFile(CommittedPath(BITMAP_DIR, f.gau, f.id));
        auto dib = ModuleFile(f.gau).resource(2, f.id);
        ASSERT_TRUE(dib) << dib.error().message;
        ASSERT_EQ(file.size(), dib->size() + 14);
        EXPECT_EQ(file[0], 'B');
        EXPECT_EQ(file[1], 'M');
        EXPECT_EQ(U32(file, 2), file.size());
        EXPECT_EQ(U32(file, 10), 14 + 40 + (f.bitsPerPixel == 8 ? 1024u : 0u));
        EXPECT_TRUE(std::equal(dib->begin(), dib->end(), file.begin() + 14));
    }
}

TEST(ArtworkFormat, CornersArePureBlack) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(Label(f));
        const gaugebench::Bitmap& bmp = Shipped(f.gau, f.id);
        for (auto [x, y] : {std::pair{0, 0}, {bmp.width - 1, 0}, {0, bmp.height - 1}, {bmp.width - 1, bmp.height - 1}})
            EXPECT_EQ(bmp.rgb(x, y), kPureBlack) << "pixel (" << x << ", " << y << ")";
    }
}

// The lamp's palettes keep pure black at entry 255; entry 0 is white and no pixel uses it.
TEST(ArtworkFormat, LampPalettesKeepWhiteAtZeroUnused) {
    for (uint32_t id : {0x1500u, 0x1600u, 0x1601u}) {
        SCOPED_TRACE(id);
        const gaugebench::Bitmap& bmp = Shipped(Gau::Lorvic, id);
        EXPECT_EQ(bmp.palette[0], 0xFFFFFFu);
        EXPECT_EQ(std::count(bmp.indices.begin(), bmp.indices.end(), 0), 0);
    }
}

TEST(ArtworkFormat, BlankImagesArePureBlackThroughout) {
    for (uint32_t id : {0x1000u, 0x2100u, 0x2105u, 0x2106u, 0x2109u}) {
        SCOPED_TRACE(id);
        const gaugebench::Bitmap& bmp = Shipped(Gau::Lorvic, id);
        EXPECT_EQ(std::count(bmp.pixels.begin(), bmp.pixels.end(), kPureBlack), bmp.width * bmp.height);
    }
}

}  // namespace
}  // namespace artwork_test
