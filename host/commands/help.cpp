// gaugebench help [COMMAND | rules] | --all-options | --names FILE: not listed in --help. `help`
// prints the help of the program or of one command; `help rules` the rules the audit holds
// every call into module code to, from their list (gaugebench/audit_rules.h); --all-options prints every command's options
// from the parser itself (what the man page and the completion are checked against);
// --names prints the gauge and variable names of a module or panel (what the completion
// offers after --set, GAUGE and TOKEN).
#include "commands.h"
#include "shared.h"
#include "gaugebench/suggest.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <ostream>

namespace gaugebench::commands {

std::vector<std::string> optionNames(const CLI::App& cmd)
{
    std::vector<std::string> names;
    for (const CLI::Option* o : cmd.get_options({})) {
        for (const auto& s : o->get_snames()) names.push_back("-" + s);
        for (const auto& l : o->get_lnames()) names.push_back("--" + l);
    }
    return names;
}

namespace {

// Each rule: its name, what breaks it and the usual cure, as a reference page lists them.
void printRules(std::ostream& out)
{
    out << "Every call into module code is audited; a call that breaks one of these rules fails\n"
           "with the rule's name, the faulting source line (with the module's debug file) and a hint.\n";
#define GAUGEBENCH_RULE_TEXT(enumerator, name, doc, hint) \
    out << "\n  " << name << "\n      broken when: " << doc << "\n      usual cure:  " << hint << "\n";
    GAUGEBENCH_AUDIT_RULES(GAUGEBENCH_RULE_TEXT)
#undef GAUGEBENCH_RULE_TEXT
    out << std::flush;
}

}  // namespace

void addHelpCommand(CLI::App& app)
{
    struct Args {
        std::string command, names;
        bool allOptions = false;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand("help", "Show the help of gaugebench or of one command")->group("");
    cmd->add_option("COMMAND", args->command, "The command, or rules: the rules of the call audit");
    cmd->add_flag("--all-options", args->allOptions, "Print each command's options, one 'COMMAND OPTION' a line");
    cmd->add_option("--names", args->names, "Print the gauge and variable names of a module or panel file");
    cmd->callback([&app, args] {
        if (args->allOptions) {
            for (const auto& o : optionNames(app)) std::cout << "gaugebench " << o << '\n';
            for (const CLI::App* sub : app.get_subcommands({}))
                if (!sub->get_group().empty())
                    for (const auto& o : optionNames(*sub)) std::cout << sub->get_name() << ' ' << o << '\n';
            std::cout << std::flush;
            return;
        }
        if (!args->names.empty()) {
            auto panel = openPanelArgument(args->names, panelPaths(""));
            if (!panel) fail("help", panel.error());
            for (const auto& g : panel->gauges) std::cout << "gauge " << g.id << '\n';
            for (const auto& t : panel->tokens.entries()) std::cout << "variable " << t.name << '\n';
            std::cout << std::flush;
            return;
        }
        if (args->command.empty()) {
            std::cout << app.help();
            return;
        }
        if (args->command == "rules") {
            printRules(std::cout);
            return;
        }
        std::vector<std::string> visible{"rules"};
        for (CLI::App* sub : app.get_subcommands({}))
            if (!sub->get_group().empty()) {
                visible.push_back(sub->get_name());
                if (sub->get_name() == args->command) {
                    std::cout << sub->help();
                    return;
                }
            }
        fail("help", makeError(ErrorKind::Usage,
                               "unknown command '" + args->command + "'" + didYouMean(args->command, visible)));
    });
}

}  // namespace gaugebench::commands
