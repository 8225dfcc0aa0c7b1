// gaugebench help [COMMAND | rules | variables | services | imports] | --all-options | --names FILE: not listed in
// --help. `help` prints the help of the program or of one command; `help rules` the rules the
// audit holds every call into module code to, from their list (gaugebench/audit_rules.h);
// `help variables` the host profile of the built-in panel (the host's own variables, and
// the shipped modules' key-event answers and tooltips from their variables files); `help imports`
// every function of the platform's tables (gaugebench/platform.h), by DLL, and whether the bench
// gives it a behaviour; --all-options prints every command's options
// from the parser itself (what the man page and the completion are checked against);
// --names prints the gauge and variable names of a module or panel (what the completion
// offers after --set, GAUGE and TOKEN).
#include "commands.h"
#include "shared.h"
#include "gaugebench/suggest.h"

#include "gaugebench/module.h"
#include "gaugebench/platform.h"
#include "gaugebench/profile.h"

#include <CLI/CLI.hpp>

#include <cstdio>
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

std::string number(double v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

std::string hexId(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// The built-in panel's host profile, as the commands use it (the host's own table alone
// when the shipped modules are not where the panel looks for them).
void printProfile()
{
    const auto panel = builtInPanel(panelPaths(""));
    const HostProfile& p = panel ? panel->tokens.profile() : HostProfile::builtIn();
    std::printf("Host variables (--set NAME=VALUE or TOKEN=VALUE; panel [variables]):\n");
    std::printf("  %-6s %-15s %-26s %-16s %-6s %s\n", "token", "name", "label", "page range", "step", "value");
    for (const TokenProfile& t : p.tokens)
        std::printf("  %-6u %-15s %-26s %-16s %-6s %s\n", t.token, t.name.c_str(), t.label.c_str(),
                    (number(t.min) + " to " + number(t.max)).c_str(), number(t.step).c_str(),
                    t.integer ? "unsigned 32-bit integer" : "64-bit float");
    std::printf("  Any other token is a 64-bit float, zero until set.\n\n");
    std::printf("Key events the host answers (shipped modules' panels):\n");
    std::printf("  %-8s %-6s %s\n", "event", "value", "answer");
    for (const KeyEventAnswer& a : p.keyEvents) {
        const TokenProfile* t = p.token(a.token);
        std::printf("  %-8s %-6u sets %s to %s (%s)\n", hexId(a.eventId).c_str(), a.value,
                    t ? t->name.c_str() : std::to_string(a.token).c_str(), number(a.setTo).c_str(), a.meaning.c_str());
    }
    std::printf("  Any other event is logged and ignored.\n\n");
    std::printf("Tooltips of help ids (shipped modules' panels):\n");
    for (const HelpText& h : p.helpTexts)
        std::printf("  %-8s %s\n", hexId(h.helpId).c_str(), h.text.c_str());
    std::printf("\nA panel file adds its own ([[token]], [[key-event]], [help-texts]); a module's own\n"
                "variables are named in MODULE.variables.toml beside it, or by --variables FILE.\n");
    std::fflush(stdout);
}

// Every host function module code can call, from the declarations the boundary is built
// from: its table, name, convention, stack slots and where its result goes.
void printHostFunctions(std::ostream& out)
{
    out << "Host functions module code can call (each declared once; a call's stack slots follow from its\n"
           "parameters' types, 4 bytes each and a double two):\n";
    std::string library;
    for (const HostFunctionInfo& f : declaredHostFunctions()) {
        if (f.library != library) {
            library = f.library;
            out << "\n  " << library << '\n';
            out << "    " << std::left;
            out.width(8), out << "slot", out.width(24), out << "name", out.width(8), out << "slots", out.width(16),
                out << "cleans up", out << "result\n";
        }
        const char* result = f.result == ResultIn::Nothing ? "none" : f.result == ResultIn::Eax ? "EAX"
                             : f.result == ResultIn::EdxEax ? "EDX:EAX" : "ST0";
        out << "    ";
        out.width(8), out << hexId(f.ordinal), out.width(24), out << f.name, out.width(8), out << f.stackSlots;
        out.width(16), out << (f.convention == Convention::CalleeCleans ? "callee" : "caller"), out << result << '\n';
    }
    out << "\nA call of any other slot of PanelServices is a fault that names it (rule: unused service called).\n"
        << std::flush;
}

// Every function of the platform's tables: its DLL, name, convention, stack slots, result and
// whether it has a behaviour (a function without one, or outside the tables, is a trap).
void printImports(std::ostream& out)
{
    out << "Functions a module built with the ordinary runtime may import (each declared once; the stack\n"
           "slots follow from the parameters' types; the system's functions clean up their arguments,\n"
           "the C runtime's leave them to the caller):\n";
    std::string library;
    size_t provided = 0, declared = 0;
    for (const PlatformFunctionInfo& f : platformFunctions()) {
        if (f.library != library) {
            library = f.library;
            out << "\n  " << library << '\n';
            out << "    " << std::left;
            out.width(40), out << "name", out.width(8), out << "slots", out.width(11), out << "cleans up",
                out.width(9), out << "result", out << "provided\n";
        }
        const char* result = f.data ? "data" : f.result == ResultIn::Nothing ? "none" : f.result == ResultIn::Eax ? "EAX"
                             : f.result == ResultIn::EdxEax ? "EDX:EAX" : "ST0";
        out << "    ";
        out.width(40), out << f.name, out.width(8), out << (f.data ? std::string("-") : std::to_string(f.stackSlots) + (f.variadic ? "+" : ""));
        out.width(11), out << (f.data ? "-" : f.convention == Convention::CalleeCleans ? "callee" : "caller");
        out.width(9), out << result;
        out << (f.data ? "data" : f.behaviour ? "yes" : "trap") << '\n';
        ++declared;
        provided += f.behaviour;
    }
    out << "\n" << declared << " declared, " << provided << " with a behaviour. A call of a trap, or of any function of these\n"
           "DLLs outside the tables, is a fault that names DLL!function (rule: unused service called).\n"
        << std::flush;
}

// Each rule: its name, what breaks it and the usual cure, as a reference page lists them.
void printRules(std::ostream& out)
{
    out << "Every call into module code is audited; a call that breaks one of these rules fails\n"
           "with the rule's name, the faulting source line (with the module's debug file) and a hint.\n";
#define GAUGEBENCH_RULE_TEXT(enumerator, name, doc, hint) \
    out << "\n  " << name << "\n      broken when: " << doc << "\n      usual cure:  " << hint << "\n";
    GAUGEBENCH_RULES(GAUGEBENCH_RULE_TEXT)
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
    cmd->add_option("COMMAND", args->command,
                    "The command, rules (the rules of the call audit), variables (the host's table of variables) "
                    "services (the host functions module code can call) or imports (the system's and the C runtime's "
                    "functions a module may import)");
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
        if (args->command == "variables") {
            printProfile();
            return;
        }
        if (args->command == "services") {
            printHostFunctions(std::cout);
            return;
        }
        if (args->command == "imports") {
            printImports(std::cout);
            return;
        }
        std::vector<std::string> visible{"rules", "variables", "services", "imports"};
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
