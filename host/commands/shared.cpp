/*
 * Gives the commands their common steps: ending with a one-line message, checking files before
 * work starts, loading a module, parsing assignments and running a server until a signal. Options
 * parsed through addSymbolsOption land in process-wide state behind givenSymbols(),
 * givenLoadPlaces() and warnings(), which benchOptions() and loadModuleOrFail() read later, so
 * both must be called after parsing. Warnings go through warn() or countWarnings() into one count,
 * which exitCodeAfterWarnings() turns into the exit code at the end. Helpers named or documented
 * as ending the command do so by throwing CLI::RuntimeError from fail(), so destructors still run
 * if the exception is caught further up.
 */
#include "shared.h"

#include "commands.h"
#include "gaugebench/input_file.h"
#include "gaugebench/record_checks.h"
#include "gaugebench/output_file.h"
#include "install_paths.h"
#include "gaugebench/suggest.h"

#include <CLI/CLI.hpp>
#include <gaugebench/text.h>

#include <bit>
#include <charconv>
#include <set>
#include <cmath>
#include <iostream>
#include <pthread.h>
#include <atomic>
#include <thread>

namespace fs = std::filesystem;

namespace gaugebench::commands {

// Does not return: the exception carries the exit code to whoever runs the CLI app.
void fail(const std::string& command, const std::string& message)
{
    // One line, whatever a module or a file name put into the message.
    std::string line = message;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::cerr << "gaugebench " << command << ": " << printable(line) << std::endl;
    throw CLI::RuntimeError(1);
}

// The string overload prints the line and throws code 1. That exception is caught only to replace
// the code, so the message appears once.
void fail(const std::string& command, const Error& error)
{
    try {
        fail(command, errorText(error));
    } catch (const CLI::RuntimeError&) {
        throw CLI::RuntimeError(error.kind == ErrorKind::Usage ? 2 : 1);
    }
}

// An empty path is dropped here, so callers can pass optional files without testing them.
void CommandFiles::reads(const fs::path& file, std::string what, uint64_t maxBytes)
{
    if (!file.empty()) inputs_.push_back({file, std::move(what), maxBytes});
}

void CommandFiles::readsModule(const fs::path& module)
{
    reads(module, "module");
    reads(ModuleSymbols::besideModule(module), "debug");
    if (auto own = variablesFileOf(module)) reads(*own, "variables");
}

void CommandFiles::readsPanel(const Panel& panel)
{
    reads(panel.file, "panel");
    for (const auto& m : panel.modules) readsModule(m.path);
}

void CommandFiles::readsGiven(const std::string& variables)
{
    for (const auto& f : givenSymbols()) reads(f, "--symbols");
    if (!variables.empty()) reads(variables, "--variables");
}

void CommandFiles::writes(const std::string& path, std::string option, const fs::path& replaces)
{
    if (!path.empty() && !isStandardOutput(path)) outputs_.push_back({path, std::move(option), replaces});
}

// Works in two passes. Inputs are examined first and those present are kept with their identity;
// each output is then compared with all of them and with the outputs before it. The first broken
// rule ends the command.
void CommandFiles::check(const std::string& command) const
{
    struct Seen {
        PathFacts facts;
        std::string name;
    };
    std::vector<Seen> inputs;
    for (const auto& in : inputs_) {
        const std::string name = inputFileName(in.file, in.what);
        if (auto ok = checkPathText(in.file.native(), name); !ok) fail(command, ok.error());
        const PathFacts facts = examinePath(in.file);
        // A missing input has no identity to compare, so it takes no part in the overwrite test
        // below.
        if (facts.kind == PathKind::Missing) continue;
        if (facts.kind != PathKind::Regular) fail(command, name + " " + describeKind(facts));
        if (in.maxBytes != 0 && facts.size > in.maxBytes)
            fail(command, name + " is " + std::to_string(facts.size) + " bytes, more than the " +
                              std::to_string(in.maxBytes) + " a " + in.what + " file may have");
        inputs.push_back({facts, name});
    }
    std::vector<std::pair<const Output*, PathFacts>> outputs;
    for (const auto& out : outputs_) {
        if (auto ok = checkOutputPath(out.path, out.option); !ok) fail(command, ok.error());
        const PathFacts facts = examinePath(out.path);
        const std::string name = out.option + " " + out.path;
        if (facts.kind == PathKind::Regular) {
            // The exemption goes by identity, not spelling, and covers only the file being
            // replaced. An output that is the same file as any other input is still refused.
            const PathFacts replaced = out.replaces.empty() ? PathFacts{} : examinePath(out.replaces);
            for (const auto& in : inputs)
                if (in.facts.identity == facts.identity &&
                    !(replaced.kind == PathKind::Regular && replaced.identity == facts.identity))
                    fail(command, makeError(ErrorKind::Usage, name + " would overwrite " + in.name + ", which " +
                                                                  command + " reads"));
        }
        // Two outputs into one file: the one written last would be all that is left.
        const auto spelling = [](const std::string& path) {
            // weakly_canonical also resolves paths whose last parts do not exist yet, so
            // out/../a.json and a.json come out equal before either is written. On an error the
            // path is compared as it was given.
            std::error_code ec;
            const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
            return ec ? fs::path(path) : p;
        };
        const fs::path spelt = spelling(out.path);
        for (const auto& [other, otherFacts] : outputs) {
            // Identity can decide only when both files already exist; otherwise the resolved paths
            // are compared.
            const bool same = facts.kind == PathKind::Regular && otherFacts.kind == PathKind::Regular
                                  ? facts.identity == otherFacts.identity
                                  : spelt == spelling(other->path);
            // A character device such as /dev/null can take several outputs, since nothing written
            // there replaces anything.
            if (same && facts.kind != PathKind::CharacterDevice)
                fail(command, makeError(ErrorKind::Usage, name + " and " + other->option + " " + other->path +
                                                              " name the same file"));
        }
        // The stored pointer stays valid because this const method does not change outputs_.
        outputs.push_back({&out, facts});
    }
}

std::vector<fs::path>& givenSymbols()
{
    // Built on first use and shared by the whole process. Callers get a reference, so the
    // --symbols option appends to the same list that loading reads.
    static std::vector<fs::path> files;
    return files;
}

namespace {

// State of the one command being run: the option callbacks fill in the first two fields, and
// reporting raises the count.
struct Warnings {
    std::string command;  // the command whose options were parsed
    bool asErrors = false;
    size_t reported = 0;
};
Warnings& warnings()
{
    static Warnings w;
    return w;
}

}  // namespace

// Unlike fail(), this returns and the command goes on; the count matters only to
// exitCodeAfterWarnings().
void warn(const std::string& command, const std::string& text)
{
    std::string line = text;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::cerr << "gaugebench " << command << ": warning: " << printable(line) << std::endl;
    ++warnings().reported;
}

void countWarnings(size_t count) { warnings().reported += count; }

int exitCodeAfterWarnings()
{
    const Warnings& w = warnings();
    if (!w.asErrors || w.reported == 0) return 0;
    std::cerr << "gaugebench " << w.command << ": " << w.reported << " warning(s) reported, and --warnings-as-errors makes "
              << (w.reported == 1 ? "it an error" : "them errors") << std::endl;
    return 1;
}

// Walks all the findings even after an error, so that warnings listed later are still printed.
// Only the first error is returned, and it is left to the caller to report.
Result<void> reportRecordFindings(const std::string& command, Module& module)
{
    std::optional<Error> first;
    for (const auto& f : checks::recordFindings(module)) {
        if (f.severity == checks::Severity::Error) {
            if (!first) first = f.error();
            continue;
        }
        warn(command, "gauge " + f.gauge + ": " + f.text());
    }
    if (first) return *first;
    return {};
}

namespace {

// A value as --set takes it: "nan", "inf", "-inf", or its digits.
std::string valueText(double v)
{
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return numberName(v);
}

}  // namespace

// Runs after gauge updates and looks for callbacks that returned NaN. Two sets limit the output:
// one skips a part already handled in this module object, the other skips a line already printed.
void reportOddReadings(const std::string& command, Module& module, const std::string& gauge, const UpdateResult& update)
{
    static std::set<std::pair<const Module*, uint32_t>> told;   // each part once
    for (const auto& u : update.elements) {
        // The callback's result is kept as raw bits. bit_cast restores the double unchanged, and
        // isnan then matches every NaN bit pattern.
        if (!std::isnan(std::bit_cast<double>(u.callbackBits)) || told.count({&module, u.element})) continue;
        // Marked before the lookups, so a part whose gauge or element cannot be found is not
        // looked up again on each update.
        told.insert({&module, u.element});
        auto view = module.gauge(gauge);
        if (!view) continue;
        const ElementView* e = view->elementAt(u.element);
        if (!e) continue;
        const checks::RecordNames names(module);
        const std::string named = names.element(*view, *e), part = names.part(*view, *e);
        std::string input = "no source";
        if (e->source) {
            const uint32_t t = e->source->token;
            // An integer token is read through getU32 and any other through getDouble, so the
            // input is shown in the token's own type.
            input = "token " + std::to_string(t) + " = " +
                    (module.variables().isIntegerToken(t) ? std::to_string(module.variables().getU32(t))
                                                          : valueText(module.variables().getDouble(t)));
        }
        // A panel of several benches (sweep's frames) holds the part more than once: one line.
        static std::set<std::string> said;
        // The part name follows in parentheses only when it differs from the first name, which
        // avoids printing the same name twice.
        const std::string text = "gauge " + gauge + ": " + std::string(u.kind == ElementKind::Needle ? "needle " : "icon ") +
                                 named + (named == part ? "" : " (" + part + ")") + ", callback " +
                                 names.function(e->callback) + ", read NaN for " + input;
        if (said.insert(text).second) warn(command, text);
    }
}

void addSymbolsOption(CLI::App* cmd)
{
    const std::string name = cmd->get_name();
    // Runs before the subcommand's own options are parsed, and only for the subcommand actually
    // used. The name is copied because the lambda outlives this call.
    cmd->preparse_callback([name](size_t) { warnings().command = name; });
    cmd->add_flag_callback(
        "--warnings-as-errors", [] { warnings().asErrors = true; },
        "Exit 1 when any warning was reported (a record finding at load, a reading that is not a number)");
    cmd->add_option_function<std::vector<std::string>>(
           "--symbols",
           [](const std::vector<std::string>& files) {
               for (const auto& f : files) givenSymbols().push_back(f);
           },
           "Debug file of a module (default: <module>.debug beside it); repeatable")
        ->type_name("FILE");
    cmd->add_option_function<std::vector<std::string>>(
           "--dll-path",
           [](const std::vector<std::string>& folders) {
               for (const auto& f : folders) givenLoadPlaces().dllPath.push_back(f);
           },
           "A folder, besides the module's own, where a DLL a module imports is looked for; repeatable")
        ->type_name("DIR");
    cmd->add_option_function<std::string>(
           "--module-writes", [](const std::string& folder) { givenLoadPlaces().moduleWrites = folder; },
           "The folder a module built the ordinary way may write files in (default: none, every write fails)")
        ->type_name("DIR");
    cmd->add_flag_callback(
        "--no-heap-check", [] { givenLoadPlaces().heapCheck = false; },
        "A module built the ordinary way allocates from the plain heap: no redzones, quarantine, shadow or leak checks");
}

// Until an option changes them, there are no extra DLL folders, no folder for writes, and heap
// checks are on.
LoadPlaces& givenLoadPlaces()
{
    static LoadPlaces places;
    return places;
}

// Copies the parsed options into a fresh BenchOptions, so options parsed afterwards would not
// reach it. The two hooks hold their own copy of the command name because they are called long
// after this returns.
BenchOptions benchOptions()
{
    BenchOptions o;
    o.symbols = givenSymbols();
    o.dllPath = givenLoadPlaces().dllPath;
    o.moduleWrites = givenLoadPlaces().moduleWrites;
    o.heapCheck = givenLoadPlaces().heapCheck;
    const std::string command = warnings().command;
    o.loaded = [command](Module& m, const fs::path&) { return reportRecordFindings(command, m); };
    o.updated = [command](Module& m, const std::string& gauge, const UpdateResult& u) {
        reportOddReadings(command, m, gauge, u);
    };
    return o;
}

// Checks the module and its companion files, fills in options from the command line, loads, then
// reports record findings. Any failure ends the command, so a caller always receives a loaded
// module.
std::unique_ptr<Module> loadModuleOrFail(const std::string& command, const fs::path& file, const LoadOptions& options,
                                         bool findings)
{
    // The module is checked by itself first because CommandFiles::check passes over an input that
    // is missing.
    if (auto ok = checkInputFile(file, "module"); !ok) fail(command, errorText(ok.error()));
    CommandFiles files;
    files.readsModule(file);
    for (const auto& f : options.symbols) files.reads(f, "--symbols");
    files.readsGiven("");
    files.check(command);
    LoadOptions o = options;
    // Symbols, DLL folders and the write folder from the command line are used only where the
    // caller left its own unset. The heap check differs: either side can turn it off, so a
    // caller's true with --no-heap-check gives false.
    if (o.symbols.empty()) o.symbols = givenSymbols();
    if (o.dllPath.empty()) o.dllPath = givenLoadPlaces().dllPath;
    if (!o.moduleWrites) o.moduleWrites = givenLoadPlaces().moduleWrites;
    o.heapCheck = o.heapCheck && givenLoadPlaces().heapCheck;
    auto m = Module::load(file, o);
    if (!m) fail(command, file.string() + ": " + errorText(m.error()));
    if (!(*m)->symbolsNote().empty())
        std::cerr << "gaugebench " << command << ": warning: " << (*m)->symbolsNote() << "; reports name addresses only"
                  << std::endl;
    if (findings)
        if (auto r = reportRecordFindings(command, **m); !r) fail(command, file.string() + ": " + errorText(r.error()));
    return std::move(m).value();
}


fs::path defaultGauDir()
{
    return builtInGauDir();
}

// With no --variables the field stays nullopt, which callers such as serve test before using it.
PanelPaths panelPaths(const std::string& gauDir, const std::string& variables)
{
    PanelPaths paths{std::nullopt, defaultGauDir()};
    if (!gauDir.empty())
        paths.gauDir = gauDir;
    if (!variables.empty())
        paths.variables = variables;
    return paths;
}

void addVariablesOption(CLI::App* cmd, std::string& file)
{
    cmd->add_option("--variables", file,
                    "Variables file of the module (default: MODULE.variables.toml beside it, when there is one)")
        ->type_name("FILE");
}

// Both files are loaded into the same table, the module's own first and the given one after it.
TokenNames moduleTokenNames(const std::string& command, const fs::path& module, const std::string& variables)
{
    TokenNames names;
    std::vector<fs::path> files;
    if (auto own = variablesFileOf(module)) files.push_back(*own);
    if (!variables.empty()) files.push_back(variables);
    for (const auto& f : files)
        if (auto r = loadVariablesFile(f, names); !r) fail(command, r.error());
    return names;
}

// Loads the module once just to list its gauge names, and drops it on return. A panel file, an
// empty path, a module that does not load or a failed listing passes without a message.
void checkModuleHasGauge(const std::string& command, const fs::path& file, const std::string& gauge)
{
    if (file.empty() || file.extension() == ".toml")
        return;
    auto m = Module::load(file);
    if (!m)
        return;   // the command's own loading says what is wrong with the file
    auto all = (*m)->gauges();
    if (!all)
        return;
    std::vector<std::string> names;
    for (const auto& g : *all) {
        if (g.name == gauge) return;
        names.push_back(g.name);
    }
    std::string listed;
    for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + n;
    fail(command, makeError(ErrorKind::Usage, "no gauge '" + gauge + "' in " + file.filename().string() + " (it has: " +
                                                  listed + ")" + didYouMean(gauge, names)));
}

std::string unknownTokenMessage(const TokenNames& names, const std::string& name)
{
    const std::string hint = didYouMean(name, names.names());
    if (!hint.empty())
        return "unknown token name '" + name + "'" + hint;
    std::string known;
    // Each name brings its own comma, so two names read "a, b, or a number" and an empty table
    // still gives a readable sentence.
    for (const auto& n : names.names()) known += n + ", ";
    return "unknown token name '" + name + "' (known: " + known + "or a number)";
}

// Splits at the first equals sign: "airspeed=250" has it at index 8, giving the name "airspeed"
// and the number "250". Text without one, or with nothing on either side, such as "=250" or "61=",
// is a usage error.
Result<PanelVariable> parseAssignment(const TokenNames& names, const std::string& text)
{
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
        return makeError(ErrorKind::Usage, "expected TOKEN=VALUE, got '" + text + "'");
    const std::string name = text.substr(0, eq), number = text.substr(eq + 1);
    auto token = names.parse(name);
    if (!token)
        return makeError(ErrorKind::Usage, unknownTokenMessage(names, name));
    double v = 0;
    // from_chars ignores the locale and stops at the first character it cannot use, so the end
    // must be tested too: "250x" parses as 250 but leaves the x and is refused. A value out of
    // range, such as 1e999, is refused through ec.
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (ec != std::errc{} || end != number.data() + number.size())
        return makeError(ErrorKind::Usage, "'" + number + "' is not a number (in '" + text + "')");
    GB_TRY(checkValue(names, *token, v));
    return PanelVariable{*token, v};
}

// Values are appended after the panel's own, in command-line order.
void addAssignments(const std::string& command, Panel& panel, const std::vector<std::string>& sets)
{
    for (const auto& text : sets) {
        auto v = parseAssignment(panel.tokens, text);
        if (!v)
            fail(command, v.error());
        panel.variables.push_back(*v);
    }
}

// The mask applies to the calling thread and to threads it creates later. A signal arriving before
// anyone waits stays pending, so an early Ctrl-C is not lost.
sigset_t blockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// Needs the mask from blockStopSignals() already in place in this thread, because the waiter
// inherits it and sigwait requires its signals to be blocked. The server runs on the calling
// thread while the waiter sleeps until a signal comes.
void runUntilStopped(PanelServer& server, const sigset_t& stopSignals)
{
    std::atomic<bool> signalled{false};
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        // Set before stop(), so that when run() returns because of this stop the flag already
        // reads true and no second signal is sent.
        signalled = true;
        server.stop();
    });
    server.run();
    // The server also stops without a signal (a failure to listen): wake the waiter.
    if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
    // The waiter uses this function's locals by reference, and destroying a thread that is still
    // joinable would terminate the process, so it must finish first.
    waiter.join();
}

}  // namespace gaugebench::commands
