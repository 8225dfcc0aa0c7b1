// gaugebench: loads built gauge modules into an x86 emulator, drives and draws their
// gauges, and checks every call against the calling contract.
#include "commands/command_line.h"
#include "commands/commands.hpp"

int main(int argc, char** argv)
{
    CLI::App app{"gaugebench: a substitute panel host for 32-bit gauge modules (.gau).\n"
                 "Loads a module into an x86 emulator, walks its gauges, drives and draws them,\n"
                 "and reports any breach of the calling contract as an error."};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Show help for every subcommand");
    gaugebench::commands::Context ctx;
    gaugebench::commands::addInspectCommand(app, ctx);
    gaugebench::commands::addRenderCommand(app, ctx);
    gaugebench::commands::addCommands(app);
    // Argument errors as one line, like every other error.
    app.failure_message([](const CLI::App*, const CLI::Error& e) { return "gaugebench: " + std::string(e.what()) + "\n"; });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const std::exception& e) {
        // Whatever a library throws (a filesystem error, memory running out) ends as one line too.
        return gaugebench::commands::reportError("", gaugebench::makeError(gaugebench::ErrorKind::Io, e.what()));
    }
    return ctx.exitCode;
}
