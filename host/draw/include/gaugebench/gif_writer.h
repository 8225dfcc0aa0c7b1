#pragma once
// Animated GIF out of equally sized frames, one shared 256-colour palette, looping forever.

#include "gaugebench/result.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace gaugebench::commands {

struct RgbFrame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;   // width * height * 3, row by row
};

gaugebench::Result<void> writeGif(const std::filesystem::path& out, const std::vector<RgbFrame>& frames,
                                  int delayCentiseconds);

}  // namespace gaugebench::commands
