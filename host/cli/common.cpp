/*
 * Prints failures on stderr and turns command-line text into numbers, handing problems back as
 * exit codes or Result errors. loadOrReport sends a failed module load through reportError and
 * leaves the exit code in the Context, so a null module means the failure is already printed.
 * parseAssignment relies on parseNumber for the token before the '='.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"

namespace gaugebench::cli {

int reportError(const std::string& file, const Error& error)
{
    std::string line = error.message;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    if (file.empty()) std::fprintf(stderr, "gaugebench: %s\n", line.c_str());
    else std::fprintf(stderr, "gaugebench: %s: %s\n", file.c_str(), line.c_str());
    return error.kind == ErrorKind::Usage ? 2 : 1;
}

std::unique_ptr<Module> loadOrReport(const std::string& file, Context& ctx, const LoadOptions& options)
{
    auto m = Module::load(file, options);
    if (!m) {
        ctx.exitCode = reportError(file, m.error());
        // A module that fails to load ends with 1, even for an error of kind Usage, which
        // reportError maps to 2.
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
    // strtoull wraps negative numbers instead of failing, hence the sign test. Base 0 reads 0x10
    // as 16 and 010 as 8.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-')
        return makeError(ErrorKind::Usage, "bad number '" + text + "'");
    return static_cast<uint32_t>(v);
}

Result<std::pair<uint32_t, double>> parseAssignment(const std::string& text)
{
    auto eq = text.find('=');
    if (eq == std::string::npos) return makeError(ErrorKind::Usage, "bad --set '" + text + "': expected TOKEN=VALUE");
    auto token = parseNumber(text.substr(0, eq));
    if (!token) return makeError(ErrorKind::Usage, "bad --set '" + text + "': token is not a number");
    std::string value = text.substr(eq + 1);
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0')
        return makeError(ErrorKind::Usage, "bad --set '" + text + "': value is not a number");
    return std::pair<uint32_t, double>{*token, v};
}

}  // namespace gaugebench::cli
