#pragma once
// Animated GIF out of equally sized frames, one shared 256-colour palette, looping forever.
// Written in two passes over the frames, so that no more than one frame is held at a time:
// the first counts the colours every frame uses (GifPalette), the second writes each frame
// as it comes (GifWriter).

#include "gaugebench/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <vector>

namespace gaugebench {

struct RgbFrame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;   // width * height * 3, row by row
};

// The colours of every frame, counted; then reduced to one palette of at most 256 colours
// that weighs each colour by how often the animation shows it, so that a colour does not
// shift from frame to frame.
class GifPalette {
public:
    void add(const RgbFrame& frame);
    // Reduces the counted colours; afterwards indexOf maps any colour that was added.
    gaugebench::Result<void> reduce();
    const std::array<uint8_t, 256 * 3>& colours() const { return colours_; }
    uint8_t indexOf(const uint8_t* rgb) const
    {
        return index_[((rgb[0] >> 3) << 10) | ((rgb[1] >> 3) << 5) | (rgb[2] >> 3)];
    }

private:
    std::unordered_map<uint32_t, uint64_t> counts_;   // 0xRRGGBB -> pixels
    uint64_t pixels_ = 0;
    size_t framePixels_ = 0;
    std::array<uint8_t, 256 * 3> colours_{};
    std::vector<uint8_t> index_ = std::vector<uint8_t>(1 << 15);   // by 5-bit-per-channel colour
};

// Writes frames to `out` as they are given; after the first, each frame stores only the
// rectangle that changed.
class GifWriter {
public:
    static gaugebench::Result<std::unique_ptr<GifWriter>> open(const std::filesystem::path& out, int width, int height,
                                                               const GifPalette& palette, int delayCentiseconds);
    ~GifWriter();
    GifWriter(const GifWriter&) = delete;
    GifWriter& operator=(const GifWriter&) = delete;
    gaugebench::Result<void> add(const RgbFrame& frame);
    gaugebench::Result<void> close();

private:
    GifWriter() = default;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace gaugebench
