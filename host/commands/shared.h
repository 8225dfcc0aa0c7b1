#pragma once
// What the commands share: one-line failures, opening a panel or a single module, --set.

#include "gaugebench/panel_bench.h"
#include "gaugebench/panel_file.h"
#include "gaugebench/panel_server.h"
#include "gaugebench/progress.h"

#include <gaugebench/text.h>

#include <csignal>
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

// The files a command reads and writes, checked together before anything runs (check()):
// each input that is there must be a regular file within its bound (one that is not there is
// left to the command's own reading to name), each output must be a place a file can be
// written, and no output may be a file the command reads or another output, compared by
// device and inode, so that neither another spelling nor a symlink nor a hard link gets by.
class CommandFiles {
public:
    // `what` names the file in messages: its role ("module", "golden") or the option that
    // gave it ("--symbols"). maxBytes: the most its reader takes (0: the reader's own bound).
    void reads(const std::filesystem::path& file, std::string what, uint64_t maxBytes = 0);
    // A module file and what is read beside it: its debug file, its variables file.
    void readsModule(const std::filesystem::path& module);
    // A panel's file and each of its modules.
    void readsPanel(const Panel& panel);
    // The --symbols files the command was given and its --variables file (empty: none).
    void readsGiven(const std::string& variables);
    // An output (`option` names it: "-o", "--json"); "-" and "" are none. `replaces`: the one
    // input it is meant to replace (a golden being updated).
    void writes(const std::string& path, std::string option, const std::filesystem::path& replaces = {});
    // Ends the command with one line at the first file that breaks a rule.
    void check(const std::string& command) const;

private:
    struct Input {
        std::filesystem::path file;
        std::string what;
        uint64_t maxBytes;
    };
    struct Output {
        std::string path, option;
        std::filesystem::path replaces;
    };
    std::vector<Input> inputs_;
    std::vector<Output> outputs_;
};

// Debug files given with --symbols, for the whole command: each module it loads uses the
// one that belongs to it. addSymbolsOption adds the options of every command that loads a
// module: --symbols and --warnings-as-errors.
std::vector<std::filesystem::path>& givenSymbols();
void addSymbolsOption(CLI::App* cmd);
// Where DLLs a module imports are looked for besides its own folder (--dll-path) and where a
// module built the ordinary way may write (--module-writes), as addSymbolsOption's options
// give them.
struct LoadPlaces {
    std::vector<std::filesystem::path> dllPath;
    std::optional<std::filesystem::path> moduleWrites;
    bool heapCheck = true;  // false: --no-heap-check (LoadOptions::heapCheck)
};
LoadPlaces& givenLoadPlaces();

// A warning of the command: one line on stderr, "gaugebench CMD: warning: TEXT", counted.
void warn(const std::string& command, const std::string& text);
// Warnings a command reported in its own way (validate's rows), counted with those.
void countWarnings(size_t count);
// The exit code of a command that ran to its end: 1 when --warnings-as-errors was given and
// a warning was reported (with a line saying so), 0 otherwise.
int exitCodeAfterWarnings();
// What is wrong in a loaded module's records (gaugebench/record_checks.h), as every command
// that loads a module reports it: each warning one line, the first error returned (the
// gauge cannot run).
Result<void> reportRecordFindings(const std::string& command, Module& module);
// Options for a panel of the command's modules: the --symbols files.
BenchOptions benchOptions();

// A module file for a command: checked as a regular file (with its debug file and the
// --symbols files given), loaded, or the command ends. The --symbols files given are tried;
// one that does not belong to the module ends the command.
// A reading that is not a number, as every command that updates gauges reports it: one
// warning a part, naming the gauge and part, the callback's function and line and the part's
// input ("gauge oiltemp: needle gauge::oilNeedle (oiltemp.cpp:61) (oiltemp.needle), callback
// OilNeedleValue (oiltemp.cpp:48), read NaN for token 4720 = nan").
void reportOddReadings(const std::string& command, Module& module, const std::string& gauge, const UpdateResult& update);

// What the records show wrong is reported as reportRecordFindings does, an error ending the
// command, unless `findings` is false (inspect shows them itself).
std::unique_ptr<Module> loadModuleOrFail(const std::string& command, const std::filesystem::path& file,
                                         const LoadOptions& options = {}, bool findings = true);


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

// Ctrl-C and SIGTERM stop a server from a thread of their own, not from a handler: the stop
// signals blocked before the server starts its threads (they inherit the mask), then the
// server run until one comes or it stops by itself. The signals stay blocked to the end: a
// second one on the way out (a group's signal after the one sent to the process, Ctrl-C
// twice) asks for the same stop.
sigset_t blockStopSignals();
void runUntilStopped(PanelServer& server, const sigset_t& stopSignals);

}  // namespace gaugebench::commands
