// The files gaugebench reads (modules, debug files, panels, scenarios, variables files, dial
// descriptions, goldens) are checked before they are opened: a path with a NUL byte would
// name a shorter path than the one written, a FIFO, socket or device would block the read or
// never end it, and a file of /proc or /sys has a size that says nothing of what a read gives.
// Each is read whole only up to a bound its reader states.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "gaugebench/result.h"

namespace gaugebench {

// What is a "regular file" here follows symlinks; one in /proc or /sys is not one, and a
// symlink loop is named as such. `what` names the file's role in the message: "module" gives
// "module file not found: PATH" and "module file PATH is a FIFO, not a regular file"; an
// option ("--symbols") gives "--symbols PATH is a FIFO, not a regular file".
Result<void> checkInputFile(const std::filesystem::path& file, std::string_view what);

// checkInputFile, then the whole file as text, refused when larger than maxBytes (by its
// size, before a byte is read).
Result<std::string> readInputFile(const std::filesystem::path& file, std::string_view what, uintmax_t maxBytes);

// "module file PATH", "--symbols PATH": how the messages above name a file.
std::string inputFileName(const std::filesystem::path& file, std::string_view what);

// A path from a file or the network: one with a NUL byte is refused (`what` names it).
Result<void> checkPathText(std::string_view path, std::string_view what);

}  // namespace gaugebench
