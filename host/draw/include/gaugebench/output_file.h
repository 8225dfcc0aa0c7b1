#pragma once
// Where a command writes a file: a path, or "-" for standard output. A write that fails
// (a full disk, a folder that is not there, /dev/full) is an Io error "cannot write PATH:
// reason", which ends the command with exit code 1.

#include <gaugebench/result.h>

#include <cairo.h>

#include <string>
#include <string_view>

namespace gaugebench {

inline bool isStandardOutput(std::string_view path) { return path == "-"; }

// Writes the bytes whole to the path (created or truncated), or to standard output for "-".
Result<void> writeOutputFile(const std::string& path, std::string_view bytes);

// A surface as a PNG file (or to standard output for "-").
Result<void> writePngFile(cairo_surface_t* surface, const std::string& path);

}  // namespace gaugebench
