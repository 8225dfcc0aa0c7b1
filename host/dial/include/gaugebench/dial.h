// Dial descriptions: a small TOML file (size, sweep, range, ticks, numbers, label, colours,
// needle) that `gaugebench dial` turns into a dial bitmap, a needle bitmap and a C++ header
// with the calibration points that put the needle on the drawn ticks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "described.h"
#include "gaugebench/result.h"

namespace gaugebench {

// The description in TEXT; NAME is the file name errors start with ("dial.toml:7: ...").
// Every error is a usage error of one line naming the line and the key.
Result<artwork::DialStyle> parseDialDescription(std::string_view text, const std::string& name);

// The calibration header for a drawn dial: namespace `dial` with the needle's position on the
// dial, its pivot on the needle bitmap, the dial's size and the calibration table. SOURCE
// names the description in the header's first comment.
std::string calibrationHeader(const artwork::DrawnDial& drawn, const artwork::DialStyle& style, const std::string& source);

// The largest dial description read (1 MiB).
inline constexpr uintmax_t kMaxDialDescription = uintmax_t{1} << 20;

// Draws the description in FILE into OUT_DIR (created if need be): dial.bmp, needle.bmp and
// dial.h. Returns the paths written, one a line.
Result<std::string> drawDialFiles(const std::filesystem::path& file, const std::filesystem::path& outDir);

}  // namespace gaugebench
