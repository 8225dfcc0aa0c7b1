/*
 * Hooks each subcommand onto the CLI11 app through its own add function, and turns a typed number
 * into 32 bits or a usage error.
 */
#include "commands.h"
#include "recording_options.h"

#include <cerrno>
#include <cstdlib>

namespace gaugebench::commands {

void addCommands(CLI::App& app)
{
    addInspectCommand(app);
    addRenderCommand(app);
    addServeCommand(app);
    addSweepCommand(app);
    addClickCommand(app);
    addRunCommand(app);
    addNewCommand(app);
    addDialCommand(app);
    addValidateCommand(app);
    addReplayCommand(app);
    addHelpCommand(app);
}

Result<uint32_t> parseNumber(const std::string& text)
{
    if (text.empty()) return makeError(ErrorKind::Usage, "empty number");
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // strtoull negates a number with a minus sign instead of failing, so "-18446744073709551615"
    // would come out as 1; hence the test on the first character.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-')
        return makeError(ErrorKind::Usage, "bad number '" + text + "'");
    return static_cast<uint32_t>(v);
}

}  // namespace gaugebench::commands
