// gaugebench: loads built gauge modules into an x86 emulator, drives and draws their
// gauges, and checks every call against the calling contract.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"

namespace {

int runCommandLine(int argc, char** argv);

// `gaugebench debug ... COMMAND ARGS...` runs the rest of its line as gaugebench would.
int runRest(std::vector<std::string> args)
{
    std::vector<char*> argv;
    static char name[] = "gaugebench";
    argv.push_back(name);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return runCommandLine(static_cast<int>(args.size() + 1), argv.data());
}

int runCommandLine(int argc, char** argv)
{
    CLI::App app{"gaugebench: a substitute panel host for 32-bit gauge modules (.gau).\n"
                 "Loads a module into an x86 emulator, walks its gauges, drives and draws them,\n"
                 "and reports any breach of the calling contract as an error."};
    app.require_subcommand(1);
    app.set_version_flag("--version", "gaugebench " GAUGEBENCH_VERSION);
    app.set_help_all_flag("--help-all", "Show help for every subcommand");
    gaugebench::commands::addCommands(app);
    gaugebench::commands::addDebugCommand(app, runRest);
    // Exit codes: 0 done, 1 a command failed (it printed its one line), 2 a usage error.
    std::string known;
    bool found = false;
    for (const CLI::App* sub : app.get_subcommands({})) {
        if (!sub->get_group().empty()) known += (known.empty() ? "" : ", ") + sub->get_name();
        found = found || (argc > 1 && sub->get_name() == argv[1]);
    }
    if (argc > 1 && argv[1][0] != '-' && !found) {
        std::fprintf(stderr, "gaugebench: unknown command '%s' (commands: %s)\n", argv[1], known.c_str());
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::RuntimeError& e) {
        return e.get_exit_code();
    } catch (const CLI::Error& e) {
        std::string line = e.what();
        for (char& c : line)
            if (c == '\n') c = ' ';
        std::fprintf(stderr, "gaugebench: %s (see gaugebench --help)\n", line.c_str());
        return 2;
    } catch (const std::exception& e) {
        // Whatever a library throws (a filesystem error, memory running out) ends as one line too.
        std::fprintf(stderr, "gaugebench: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runCommandLine(argc, argv); }
