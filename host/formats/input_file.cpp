/*
 * Turns a path into the bytes of the file it names, or into a one-line error when the path or the
 * file will not do. The checks build on one another: readInputFile calls checkInputFile, which
 * calls checkPathText, so the text of the path, the type of the file and its size are settled
 * before the file is opened.
 */
#include "gaugebench/input_file.h"

#include <fstream>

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

Result<void> checkPathText(std::string_view path, std::string_view what)
{
    if (path.find('\0') != std::string_view::npos)
        return makeError(ErrorKind::Usage,
                         std::string(what) + " path holds a NUL byte: '" + printablePath(path) + "'");
    return {};
}

Result<void> checkInputFile(const std::filesystem::path& file, std::string_view what)
{
    namespace fs = std::filesystem;
    // Must come before status: the system call takes a C string, so it would stop at a NUL and
    // look at a shorter path than the one given.
    GB_TRY(checkPathText(file.native(), what));
    std::error_code ec;
    // status follows symbolic links, so a link to a regular file passes. A failure lands in ec
    // instead of being thrown.
    const fs::file_status st = fs::status(file, ec);
    const std::string name = std::string(what) + " file " + file.string();
    switch (st.type()) {
    case fs::file_type::regular: return {};
    case fs::file_type::not_found:
        return makeError(ErrorKind::Io, std::string(what) + " file not found: " + file.string());
    case fs::file_type::directory: return makeError(ErrorKind::Io, name + " is a directory, not a regular file");
    case fs::file_type::fifo: return makeError(ErrorKind::Io, name + " is a FIFO, not a regular file");
    case fs::file_type::socket: return makeError(ErrorKind::Io, name + " is a socket, not a regular file");
    case fs::file_type::block:
    case fs::file_type::character: return makeError(ErrorKind::Io, name + " is a device, not a regular file");
    default:
        return makeError(ErrorKind::Io, name + " cannot be read" + (ec ? ": " + ec.message() : std::string()));
    }
}

Result<std::string> readInputFile(const std::filesystem::path& file, std::string_view what, uintmax_t maxBytes)
{
    GB_TRY(checkInputFile(file, what));
    const std::string name = std::string(what) + " file " + file.string();
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec) return makeError(ErrorKind::Io, name + " cannot be read: " + ec.message());
    // Tested before the buffer below is allocated, so an oversized file costs no memory. A file of
    // exactly maxBytes passes.
    if (size > maxBytes)
        return makeError(ErrorKind::Io, name + " is " + std::to_string(size) + " bytes, more than the " +
                                            std::to_string(maxBytes) + " a " + std::string(what) + " file may have");
    std::ifstream in(file, std::ios::binary);
    std::string text(static_cast<size_t>(size), '\0');
    // read sets the fail bit when fewer than size bytes arrive, so a file cut short since
    // file_size gives an error, not text padded with NULs.
    if (!in || !in.read(text.data(), static_cast<std::streamsize>(size)))
        return makeError(ErrorKind::Io, name + " cannot be read");
    return text;
}

}  // namespace gaugebench
