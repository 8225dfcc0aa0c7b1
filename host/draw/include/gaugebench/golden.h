#pragma once
// Golden images: a picture the bench draws compared with a PNG kept beside a scenario, pixel
// by pixel. A mismatch leaves the actual picture and a diff picture beside the golden.

#include <gaugebench/result.h>

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace gaugebench {

struct IgnoredRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

struct GoldenRule {
    int tolerance = 0;                 // largest difference per channel (0..255) that still holds
    uint64_t pixels = 0;               // how many pixels may differ beyond it
    std::vector<IgnoredRect> ignore;   // pixels never compared
};

// The largest golden read (by its size, before a byte is read), and the largest picture a
// golden may declare (checked in its PNG header before it is decoded).
inline constexpr uint64_t kMaxGoldenBytes = uint64_t{64} << 20;
inline constexpr uint32_t kMaxGoldenSide = 16384;
inline constexpr uint64_t kMaxGoldenPixels = uint64_t{1} << 24;

enum class GoldenMode { Compare, RecordMissing, Update };

struct GoldenOutcome {
    bool holds = false;
    bool written = false;              // the golden was written (recorded or updated)
    uint64_t differing = 0;            // pixels beyond the tolerance, outside ignored rectangles
    std::filesystem::path actual, diff;   // written beside the golden on a mismatch
    std::string message;               // why it does not hold, naming the files
};

// "knots-350.actual.png" and "knots-350.diff.png" beside "knots-350.png".
std::filesystem::path actualPathFor(const std::filesystem::path& golden);
std::filesystem::path diffPathFor(const std::filesystem::path& golden);

// Compares `picture` with the PNG at `golden`. Both are compared as they read back from PNG
// (the picture's pixels worked out as they read back from the PNG encodePng makes of it,
// without making one), so a golden written by this function matches the picture it was
// written from bit for bit. The picture is encoded only to be written: as the golden, or as
// the actual picture beside it on a mismatch.
// A pixel differs when one of its four channels (alpha and the colour channels, straight, not
// premultiplied) differs by more than rule.tolerance. The diff picture shows pixels drawn only
// in the golden in magenta, pixels drawn only in the actual picture in green (the more opaque
// of the two, or at equal opacity the brighter, is the one a pixel is "drawn" in), and every
// other pixel as a faded grey of the golden; ignored rectangles are tinted blue.
// In Compare mode a missing golden does not hold; RecordMissing writes it; Update writes every
// golden that does not hold. A golden that is not a PNG, a corrupt one and one declaring more
// pixels than kMaxGoldenPixels do not hold (Update writes them). Errors: a golden that is not
// a regular file or is larger than kMaxGoldenBytes, a file that cannot be written.
Result<GoldenOutcome> compareGolden(cairo_surface_t* picture, const std::filesystem::path& golden,
                                    const GoldenRule& rule, GoldenMode mode);

}  // namespace gaugebench
