// Pixel images as the modules store them: 8-bit palette images and 24-bit images,
// written as uncompressed device-independent bitmaps with a 40-byte information header.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace artwork {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(Rgb, Rgb) = default;
};

inline constexpr Rgb kPureBlack{0, 0, 0};

// 8 bits per pixel, 256-entry palette; pixels are palette indices, top row first.
struct IndexedImage {
    int width = 0;
    int height = 0;
    std::array<Rgb, 256> palette{};
    std::vector<std::uint8_t> pixels;

    IndexedImage(int w, int h, std::uint8_t fill = 0)
        : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, fill) {}
    std::uint8_t& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
    std::uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// 24 bits per pixel, no palette; top row first.
struct TrueColourImage {
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;

    TrueColourImage(int w, int h, Rgb fill = kPureBlack)
        : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, fill) {}
};

// The complete file: 14-byte file header, 40-byte information header, palette (8-bit
// only), then the rows bottom-up, each padded to a multiple of 4 bytes.
std::vector<std::uint8_t> EncodeBmp(const IndexedImage& image);
std::vector<std::uint8_t> EncodeBmp(const TrueColourImage& image);

void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace artwork
