#pragma once
// What the commands share: one-line failures, opening a panel or a single module, --set.

#include "gaugebench/panel_bench.h"
#include "gaugebench/panel_file.h"
#include "gaugebench/progress.h"

#include <gaugebench/text.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace gaugebench::commands {

// Prints "gaugebench <command>: <message>" on stderr and ends the command with exit code 1.
[[noreturn]] void fail(const std::string& command, const std::string& message);
// The same for an Error: exit code 2 for a usage error, 1 for anything else.
[[noreturn]] void fail(const std::string& command, const Error& error);

// Debug files given with --symbols, for the whole command: each module it loads uses the
// one that belongs to it (addSymbolsOption adds the option to a command).
std::vector<std::filesystem::path>& givenSymbols();
void addSymbolsOption(CLI::App* cmd);
// Options for a panel of the command's modules: the --symbols files.
BenchOptions benchOptions();

// A module file for a command: checked as a regular file, loaded, or the command ends. The
// --symbols files given are tried; one that does not belong to the module ends the command.
std::unique_ptr<Module> loadModuleOrFail(const std::string& command, const std::filesystem::path& file,
                                         const LoadOptions& options = {});


// The built-in panel's gau folder (installed, or the build's), where relative module paths
// are looked for by default.
std::filesystem::path defaultGauDir();

// Where a panel command looks for module files: the --gau-dir it was given (empty: none),
// else the default gau folder.
// --variables (empty: none) adds a variables file to the panel's host entries.
PanelPaths panelPaths(const std::string& gauDir, const std::string& variables = "");

// The --variables FILE option every command that runs a module takes.
void addVariablesOption(CLI::App* cmd, std::string& file);

// The names a command on one module file uses: the built-in ones (with the shipped modules'
// key-event answers and help texts only for a shipped module), the module's variables file
// beside it, then --variables. A bad variables file ends the command.
TokenNames moduleTokenNames(const std::string& command, const std::filesystem::path& module,
                            const std::string& variables);

// The scale the built-in panel prints beneath a gauge of a module file of that name, looked
// for in the default gau folder.
inline std::optional<PrintedScale> builtInScale(const std::filesystem::path& moduleFile, std::string_view gauge)
{
    return gaugebench::builtInScale(moduleFile, gauge, defaultGauDir());
}

// For a module file (not a panel file): ends the command with a usage error, and the closest
// name, when the module has no gauge of that name.
void checkModuleHasGauge(const std::string& command, const std::filesystem::path& file, const std::string& gauge);

// "unknown token name 'x'" with the closest name, or the names known.
std::string unknownTokenMessage(const TokenNames& names, const std::string& name);

// "61=250" or "airspeed=250" into token and value: the one --set of every command. The
// value must suit the token (checkValue): an integer token refuses a fraction.
Result<PanelVariable> parseAssignment(const TokenNames& names, const std::string& text);

// Adds each --set assignment to the panel's starting values; a bad one ends the command.
void addAssignments(const std::string& command, Panel& panel, const std::vector<std::string>& sets);

}  // namespace gaugebench::commands
