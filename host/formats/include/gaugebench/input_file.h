// The files gaugebench reads (modules, panels, scenarios) are checked before they are opened:
// a path with a NUL byte would name a shorter path than the one written, and a FIFO, socket
// or device would block the read or never end it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "gaugebench/result.h"

namespace gaugebench {

// What is a "regular file" here follows symlinks. `what` names the file's role in the
// message: "module" gives "module file not found: PATH".
Result<void> checkInputFile(const std::filesystem::path& file, std::string_view what);

// checkInputFile, then the whole file as text, refused when larger than maxBytes.
Result<std::string> readInputFile(const std::filesystem::path& file, std::string_view what, uintmax_t maxBytes);

// A path from a file or the network: one with a NUL byte is refused (`what` names it).
Result<void> checkPathText(std::string_view path, std::string_view what);

}  // namespace gaugebench
