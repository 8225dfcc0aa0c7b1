// gaugebench: loads built gauge modules into an x86 emulator, drives and draws their
// gauges, and checks every call against the calling contract.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "shared.h"
#include "gaugebench/suggest.h"

namespace {

// The command a parse error belongs to: the subcommand named first on the line, if any.
const CLI::App* commandOnLine(const CLI::App& app, int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        for (const CLI::App* sub : app.get_subcommands({}))
            if (sub->get_name() == argv[i]) return sub;
        return nullptr;
    }
    return nullptr;
}

// "; did you mean '--set'?" for the first option on the line that the command does not take.
std::string optionSuggestion(const CLI::App& cmd, int argc, char** argv)
{
    const std::vector<std::string> known = gaugebench::commands::optionNames(cmd);
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") break;
        if (word.size() < 2 || word[0] != '-' || (word[1] >= '0' && word[1] <= '9') || word[1] == '.') continue;
        word = word.substr(0, word.find('='));
        if (std::find(known.begin(), known.end(), word) != known.end()) continue;
        if (auto hint = gaugebench::didYouMean(word, known); !hint.empty()) return hint;
    }
    return "";
}

}  // namespace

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
    std::vector<std::string> names;
    bool found = false;
    for (const CLI::App* sub : app.get_subcommands({})) {
        if (!sub->get_group().empty()) {
            known += (known.empty() ? "" : ", ") + sub->get_name();
            names.push_back(sub->get_name());
        }
        found = found || (argc > 1 && sub->get_name() == argv[1]);
    }
    if (argc > 1 && argv[1][0] != '-' && !found) {
        const std::string hint = gaugebench::didYouMean(argv[1], names);
        std::fprintf(stderr, "gaugebench: unknown command '%s'%s (commands: %s)\n", argv[1], hint.c_str(),
                     known.c_str());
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
        const CLI::App* cmd = commandOnLine(app, argc, argv);
        const std::string hint = optionSuggestion(cmd ? *cmd : app, argc, argv);
        if (cmd)
            std::fprintf(stderr, "gaugebench %s: %s%s (see gaugebench %s --help)\n", cmd->get_name().c_str(),
                         line.c_str(), hint.c_str(), cmd->get_name().c_str());
        else
            std::fprintf(stderr, "gaugebench: %s%s (see gaugebench --help)\n", line.c_str(), hint.c_str());
        return 2;
    } catch (const std::exception& e) {
        // Whatever a library throws (a filesystem error, memory running out) ends as one line too.
        std::fprintf(stderr, "gaugebench: %s\n", e.what());
        return 1;
    }
    return gaugebench::commands::exitCodeAfterWarnings();
}

}  // namespace

int main(int argc, char** argv) { return runCommandLine(argc, argv); }
