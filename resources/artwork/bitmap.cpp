/*
 * Turns the two image kinds into complete BMP files in memory and puts finished byte vectors on
 * disk. Both EncodeBmp overloads append through a ByteWriter in file order: headers, then the
 * palette for 8-bit images, then the rows from the last to the first. Nothing is patched
 * afterwards, so WriteHeaders works out every size and offset before a pixel is written, and
 * RowStride must serve both the headers and the row padding.
 */
#include "bitmap.h"

#include <fstream>
#include <stdexcept>

namespace artwork {
namespace {

// Appends integers low byte first, whatever the byte order of the machine. It holds a reference,
// so the vector must outlive the writer.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { u8(v & 0xFF); u8(v >> 8); }
    void u32(std::uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }

private:
    std::vector<std::uint8_t>& out_;
};

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kInfoHeaderSize = 40;

// Rounds a row up to whole 32-bit words: 283 pixels at 8 bits give (2264 + 31) / 32 = 71 words,
// 284 bytes.
int RowStride(int width, int bitsPerPixel) { return ((width * bitsPerPixel + 31) / 32) * 4; }

void WriteHeaders(ByteWriter& w, int width, int height, int bitsPerPixel, std::uint32_t paletteEntries) {
    const std::uint32_t imageSize = static_cast<std::uint32_t>(RowStride(width, bitsPerPixel)) * height;
    // 14 + 40 + 4 * 256 = 1078 for a palette image, 54 without a palette.
    const std::uint32_t pixelOffset = kFileHeaderSize + kInfoHeaderSize + 4 * paletteEntries;
    // File header.
    w.u8('B');
    w.u8('M');
    w.u32(pixelOffset + imageSize);
    w.u16(0);
    w.u16(0);
    w.u32(pixelOffset);
    // Information header: bottom-up rows (positive height), one plane, no compression.
    w.u32(kInfoHeaderSize);
    w.i32(width);
    w.i32(height);
    w.u16(1);
    w.u16(static_cast<std::uint16_t>(bitsPerPixel));
    w.u32(0);
    w.u32(imageSize);
    w.i32(2835);  // 72 dots per inch
    w.i32(2835);
    w.u32(paletteEntries);
    w.u32(0);
}

}  // namespace

std::vector<std::uint8_t> EncodeBmp(const IndexedImage& image) {
    std::vector<std::uint8_t> out;
    ByteWriter w(out);
    WriteHeaders(w, image.width, image.height, 8, 256);
    // Palette entries are stored blue, green, red and a zero byte, hence the reversed order.
    for (const Rgb& c : image.palette) {
        w.u8(c.b);
        w.u8(c.g);
        w.u8(c.r);
        w.u8(0);
    }
    const int stride = RowStride(image.width, 8);
    for (int y = image.height - 1; y >= 0; --y) {
        for (int x = 0; x < image.width; ++x) w.u8(image.at(x, y));
        for (int pad = image.width; pad < stride; ++pad) w.u8(0);
    }
    return out;
}

std::vector<std::uint8_t> EncodeBmp(const TrueColourImage& image) {
    std::vector<std::uint8_t> out;
    ByteWriter w(out);
    WriteHeaders(w, image.width, image.height, 24, 0);
    const int stride = RowStride(image.width, 24);
    for (int y = image.height - 1; y >= 0; --y) {
        for (int x = 0; x < image.width; ++x) {
            const Rgb c = image.pixels[static_cast<std::size_t>(y) * image.width + x];
            w.u8(c.b);
            w.u8(c.g);
            w.u8(c.r);
        }
        for (int pad = image.width * 3; pad < stride; ++pad) w.u8(0);
    }
    return out;
}

void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream failed too, so this one test covers both opening and
    // writing.
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace artwork
