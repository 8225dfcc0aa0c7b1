/*
 * Checks and reads the files named on the command line, parses its numbers and reports failures on
 * stderr. A path passes checkPathText, then checkInputFile, before readInputFile or loadOrReport
 * opens it, so a bad path gets a message that names the cause. The checks and parsers return a
 * Result and print nothing; loadOrReport does print, and sets the exit code in the Context.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "commands/command_line.h"
#include "commands/input_file.h"

namespace gaugebench::commands {

int reportError(const std::string& file, const Error& error)
{
    std::string line = error.message;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    if (file.empty()) std::fprintf(stderr, "gaugebench: %s\n", line.c_str());
    else std::fprintf(stderr, "gaugebench: %s: %s\n", file.c_str(), line.c_str());
    return error.kind == ErrorKind::Usage ? 2 : 1;
}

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

// A NUL would end the path early in system calls that take C strings, so another file than the one
// named could be opened. The message shows it as \0 to stay whole when printed through c_str().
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
    GB_TRY(checkPathText(file.native(), what));
    std::error_code ec;
    // status follows symbolic links, so a link to a regular file is accepted. With ec passed, a
    // failure comes back as a file type and is handled in the switch instead of being thrown.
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
    // Also reached when the status could not be determined; the system's reason is added only if
    // ec holds one.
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
    // Tested before the buffer is allocated, so an oversized file costs no memory. A file of
    // exactly maxBytes is accepted.
    if (size > maxBytes)
        return makeError(ErrorKind::Io, name + " is " + std::to_string(size) + " bytes, more than the " +
                                            std::to_string(maxBytes) + " a " + std::string(what) + " file may have");
    std::ifstream in(file, std::ios::binary);
    std::string text(static_cast<size_t>(size), '\0');
    // A file that shrank after its size was taken gives a short read and fails here, so no text
    // padded with zero bytes is returned. An empty file reads 0 bytes and gives an empty string.
    if (!in || !in.read(text.data(), static_cast<std::streamsize>(size)))
        return makeError(ErrorKind::Io, name + " cannot be read");
    return text;
}

std::unique_ptr<Module> loadOrReport(const std::string& file, Context& ctx, const LoadOptions& options)
{
    if (auto ok = checkInputFile(file, "module"); !ok) {
        ctx.exitCode = 1;
        // The file argument stays empty because the message already holds the path; passing it
        // would print the path twice.
        reportError("", ok.error());
        return nullptr;
    }
    auto m = Module::load(file, options);
    if (!m) {
        ctx.exitCode = reportError(file, m.error());
        // Keeps module failures at 1, as in the check above, whatever kind of error the load
        // returns.
        if (ctx.exitCode == 2) ctx.exitCode = 1;
        return nullptr;
    }
    return std::move(m).value();
}

Result<uint32_t> parseNumber(const std::string& text)
{
    if (text.empty()) return makeError(ErrorKind::Usage, "empty number");
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // An overflow sets errno, and trailing text as in 12x leaves end on the x. The sign is tested
    // by hand because strtoull wraps negative numbers instead of rejecting them.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-')
        return makeError(ErrorKind::Usage, "bad number '" + text + "'");
    return static_cast<uint32_t>(v);
}

Result<std::pair<uint32_t, double>> parseAssignment(const std::string& text)
{
    // Splits at the first '=': 0x10=2.5 gives token 16 and value 2.5, while 1=2=3 fails because
    // the value 2=3 is not read to its end.
    auto eq = text.find('=');
    if (eq == std::string::npos) return makeError(ErrorKind::Usage, "bad --set '" + text + "': expected TOKEN=VALUE");
    auto token = parseNumber(text.substr(0, eq));
    if (!token) return makeError(ErrorKind::Usage, "bad --set '" + text + "': token is not a number");
    std::string value = text.substr(eq + 1);
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    // For an empty value strtod stops right at the terminator, which looks like a full parse, so
    // TOKEN= needs its own test.
    if (value.empty() || *end != '\0')
        return makeError(ErrorKind::Usage, "bad --set '" + text + "': value is not a number");
    return std::pair<uint32_t, double>{*token, v};
}

}  // namespace gaugebench::commands
