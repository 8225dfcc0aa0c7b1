/*
 * Checks a path and the file behind it before reading, so that each failure becomes a one-line
 * error naming the input. checkPathText looks at the path's text alone, checkInputFile adds what
 * is found on disk, and readInputFile runs both before it compares the size with its limit and
 * reads.
 */
#include "gaugebench/input_file.h"

#include "gaugebench/output_file.h"

namespace gaugebench {

namespace {

// The path as it can be printed on one line, a NUL byte shown as \0.
std::string printablePath(std::string_view path)
{
    std::string out;
    for (char c : path) {
        if (c == '\0') out += "\\0";
        else out += c;
    }
    return out;
}

}  // namespace

std::string inputFileName(const std::filesystem::path& file, std::string_view what)
{
    // A `what` that begins with a dash is taken as an option and stands before the path unchanged;
    // other words get "file" added, as in "panel file jet.toml".
    if (what.starts_with("-")) return std::string(what) + " " + file.string();
    return std::string(what) + " file " + file.string();
}

Result<void> checkPathText(std::string_view path, std::string_view what)
{
    // System calls take a path as ending at its first NUL, so one inside the text would name a
    // different file.
    if (path.find('\0') != std::string_view::npos)
        return makeError(ErrorKind::Usage,
                         std::string(what) + " path holds a NUL byte: '" + printablePath(path) + "'");
    return {};
}

Result<void> checkInputFile(const std::filesystem::path& file, std::string_view what)
{
    GB_TRY(checkPathText(file.native(), what));
    const PathFacts facts = examinePath(file);
    if (facts.kind == PathKind::Regular) return {};
    if (facts.kind == PathKind::Missing)
        return makeError(ErrorKind::Io, what.starts_with("-") ? inputFileName(file, what) + " does not exist"
                                                              : std::string(what) + " file not found: " + file.string());
    return makeError(ErrorKind::Io, inputFileName(file, what) + " " + describeKind(facts));
}

Result<std::string> readInputFile(const std::filesystem::path& file, std::string_view what, uintmax_t maxBytes)
{
    GB_TRY(checkInputFile(file, what));
    const std::string name = inputFileName(file, what);
    if (const uint64_t size = examinePath(file).size; size > maxBytes)
        return makeError(ErrorKind::Io, name + " is " + std::to_string(size) + " bytes, more than the " +
                                            std::to_string(maxBytes) + " a " + std::string(what) + " file may have");
    return readRegularFile(file, name, maxBytes);
}

}  // namespace gaugebench
