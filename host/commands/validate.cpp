// gaugebench validate FILE.gau...: everything a panel does with a module, checked call by call
// (gaugebench/module_checks.h), each module in a child process of its own
// (validate_supervisor.h): the command line, its options, and the hidden validate-child mode.
#include "annotations.h"
#include "commands.h"
#include "coverage_report.h"
#include "recording_options.h"
#include "gaugebench/debug_hooks.h"
#include "gaugebench/output_file.h"
#include "gaugebench/suggest.h"
#include "shared.h"
#include "validate.h"
#include "validate_reports.h"
#include "validate_supervisor.h"

#include <CLI/CLI.hpp>
#include <gaugebench/text.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <limits>
#include <thread>

namespace gaugebench::commands {
namespace {

using namespace validation;

// Throws instead of calling exit, so the stack unwinds and CLI11's caller gets status 2. Being
// noreturn, it lets the parsers below go on without a fallback value.
[[noreturn]] void usage(const std::string& message)
{
    std::cerr << "gaugebench validate: " << printable(message) << std::endl;
    throw CLI::RuntimeError(2);
}

// The numbers are held as text, defaults included, until settingsFrom and jobsFrom parse them.
// Empty text means "not given": for jobs that selects one per core, for the file options no
// output.
struct Args {
    std::vector<std::string> files;
    std::string strictness = "3", seed = "1", timeout = "60", jobs, jsonFile, junitFile, variables, annotations, bundles;
    CoverageOptions coverage;
};

// How many modules run at once: -j N, by default one per core.
unsigned jobsFrom(const Args& a)
{
    // hardware_concurrency() may return 0 when the count is unknown, and at least one job is
    // needed.
    if (a.jobs.empty()) return std::max(1u, std::thread::hardware_concurrency());
    unsigned long v = 0;
    size_t used = 0;
    try {
        // A leading minus is refused first, because stoul accepts "-1" and wraps it to a huge
        // number. For "4x" used is 1 but the text has 2 characters, so the test below turns it
        // down.
        if (a.jobs[0] != '-') v = std::stoul(a.jobs, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != a.jobs.size() || v < 1 || v > 256)
        usage("-j must be a whole number from 1 to 256, not '" + a.jobs + "'");
    return static_cast<unsigned>(v);
}

// Parsed by hand, so that every usage error exits with 2 rather than CLI11's own codes.
Settings settingsFrom(const Args& a)
{
    Settings s;
    // Base 0 means that the prefix chooses the number base: "0x10" is 16 and "010" is 8. Empty
    // text, a minus sign, or an exception for bad or overflowing text leaves used at 0, which the
    // test below reports as a usage error.
    auto integer = [](const std::string& text, const char* what, uint64_t lo, uint64_t hi) {
        uint64_t v = 0;
        size_t used = 0;
        try {
            if (!text.empty() && text[0] != '-') v = std::stoull(text, &used, 0);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != text.size() || v < lo || v > hi)
            usage(std::string(what) + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                  ", not '" + text + "'");
        return v;
    };
    s.strictness = static_cast<int>(integer(a.strictness, "--strictness", 1, 10));
    s.coverageFile = a.coverage.file;
    s.minCoverage = minimumCoverage("validate", a.coverage);
    // The range spans all of uint64_t, so the bounds reject nothing here. A larger number is
    // caught earlier, as stoull throws out_of_range.
    s.seed = integer(a.seed, "--seed", 0, std::numeric_limits<uint64_t>::max());
    s.variables = a.variables;
    s.bundles = a.bundles;
    char* end = nullptr;
    // strtod leaves end at the first character it could not use, so "60s" stops at the "s" and is
    // refused. Writing !(timeout > 0) instead of timeout <= 0 also turns away NaN, and the upper
    // limit turns away infinity.
    s.timeout = std::strtod(a.timeout.c_str(), &end);
    if (a.timeout.empty() || *end != '\0' || !(s.timeout > 0) || s.timeout > 86400)
        usage("--timeout must be a number of seconds above 0 and at most 86400, not '" + a.timeout + "'");
    return s;
}

// Shared by validate and the hidden child command, so both understand the same basic options.
// CLI11 keeps references into a, which therefore has to outlive this call and the parsing.
void addOptions(CLI::App* cmd, Args& a)
{
    // Keeps CLI11 from raising its own error on an unknown argument. The validate callback looks
    // at what remains and reports it with status 2.
    cmd->allow_extras();
    cmd->add_option("FILE", a.files, "Module files (.gau)")->type_name("FILE");
    cmd->add_option("--strictness", a.strictness, "1..10: how many random inputs and updates (default 3)")->type_name("N");
    cmd->add_option("--seed", a.seed, "Seed of the random inputs (default 1)")->type_name("N");
    addVariablesOption(cmd, a.variables);
    addCoverageOptions(cmd, a.coverage);
    cmd->add_option("--bundles", a.bundles,
                    "Write a replay bundle for each failed check into this folder, and the command that replays it")
        ->type_name("DIR");
}

}  // namespace

void addValidateCommand(CLI::App& app)
{
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand("validate", "Check every call a panel makes into modules; exit 1 if any check fails");
    addOptions(cmd, *args);
    // The options from here on belong to the parent alone. The child never receives them and keeps
    // the defaults in its own Args.
    cmd->add_option("--timeout", args->timeout, "Seconds one module may take before it fails (default 60)")->type_name("S");
    cmd->add_option("-j,--jobs", args->jobs, "Modules checked at once (default: one per core)")->type_name("N");
    cmd->add_option("--json", args->jsonFile, "Write the results as JSON ('-': standard output)")->type_name("FILE");
    cmd->add_option("--junit", args->junitFile, "Write the results as JUnit XML ('-': standard output)")->type_name("FILE");
    addSymbolsOption(cmd);
    addAnnotationsOption(cmd, args->annotations);
    cmd->callback([cmd, args] {
        // Only the first stray argument is reported. For one that looks like an option, the part
        // before '=' is compared with the known names, so "--sed=4" is looked up as "--sed".
        if (!cmd->remaining().empty()) {
            const std::string extra = cmd->remaining().front();
            usage("unexpected argument '" + extra + "'" +
                  (extra.starts_with("-") ? didYouMean(extra.substr(0, extra.find('=')), optionNames(*cmd)) : ""));
        }
        if (args->files.empty()) usage("no module files given");
        const auto style = annotationStyle(args->annotations);
        if (!style) usage("--annotations must be github or none, not '" + args->annotations + "'");
        Settings s = settingsFrom(*args);
        // Parsed even if a debugger then forces one job, so that a bad -j is an error either way.
        const unsigned requested = jobsFrom(*args);
        const unsigned jobs = debuggerOffer() ? 1 : requested;   // one module at a time under a debugger
        s.symbols = givenSymbols();
        s.dllPath = givenLoadPlaces().dllPath;
        s.moduleWrites = givenLoadPlaces().moduleWrites;
        s.heapCheck = givenLoadPlaces().heapCheck;
        // All paths are registered and checked before an output is created or a module is run.
        CommandFiles files;
        for (const auto& file : args->files) files.readsModule(file);
        files.readsGiven(s.variables);
        files.writes(args->jsonFile, "--json");
        files.writes(args->junitFile, "--junit");
        files.writes(args->coverage.file, "--coverage");
        files.check("validate");
        // A debug file given must belong to one of the modules.
        for (const auto& f : s.symbols) {
            // The message starts out general. An error other than a format error replaces it, and
            // with a single module any error does, since there is then no doubt which module was
            // meant. One matching module is enough to accept the file, and a module that does not
            // load as a PE file is passed over in this loop.
            std::string why = "it belongs to none of the modules";
            bool used = false;
            for (const auto& file : args->files)
                if (auto pe = PeFile::load(file)) {
                    auto sym = ModuleSymbols::load(f, pe->fileBytes());
                    used |= sym.ok();
                    if (!sym && sym.error().kind != ErrorKind::Format) why = errorText(sym.error());
                    else if (!sym && args->files.size() == 1) why = errorText(sym.error());
                }
            if (!used) fail("validate", "--symbols " + f.string() + ": " + why);
        }
        if (!s.variables.empty()) {
            // The names read here are thrown away. Loading them once up front turns a bad
            // variables file into one error, before any module runs; the settings carry only the
            // path.
            TokenNames names;
            if (auto read = loadVariablesFile(s.variables, names); !read) fail("validate", read.error());
        }
        if (isStandardOutput(args->jsonFile) && isStandardOutput(args->junitFile))
            usage("--json and --junit cannot both write to standard output");
        // An output file that cannot be made fails now, before the modules run (each is put
        // in place at the end); with a report on standard output, the tables and the summary
        // go to stderr.
        std::optional<OutputFile> jsonOut, junitOut;
        // Each path is paired with the slot its file goes into. An empty path leaves the slot
        // empty, and put skips it at the end.
        for (auto [path, out] : {std::pair{&args->jsonFile, &jsonOut}, std::pair{&args->junitFile, &junitOut}}) {
            if (path->empty()) continue;
            auto made = OutputFile::create(*path);
            if (!made) fail("validate", made.error());
            out->emplace(std::move(*made));
        }
        std::optional<CoverageOutput> coverage;
        if (args->coverage.on()) {
            auto begun = CoverageOutput::begin(args->coverage);
            if (!begun) fail("validate", begun.error());
            coverage.emplace(std::move(*begun));
            // From here on the modules' records go to this working file in place of the path given
            // by the user. This must be set before runAll is handed the settings.
            s.coverageFile = coverage->records();
        }
        std::FILE* human = isStandardOutput(args->jsonFile) || isStandardOutput(args->junitFile) ? stderr : stdout;
        Annotations annotations(*style, human == stderr ? std::cerr : std::cout);

        const auto start = std::chrono::steady_clock::now();
        Counts all;
        // The callback prints and annotates each report and adds to the totals as it is handed
        // over, while the returned list is kept for the JSON and JUnit files. It updates all
        // without a lock of its own, so it depends on being called for one report at a time.
        const std::vector<ModuleReport> reports = runAll(args->files, s, jobs, [&](const ModuleReport& r) {
            printTable(human, r);
            // With --bundles, only the annotations see the report that withBundles returns. The
            // table above and the report files use the plain one.
            annotate(annotations, s.bundles.empty() ? r : withBundles(s.bundles, r));
            for (const auto& c : r.checks) all.add(c);
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        size_t failedModules = 0;
        // A module counts once however many of its checks failed; warnings and skipped checks do
        // not make it a failed module.
        for (const auto& r : reports) failedModules += count(r).fail ? 1 : 0;
        std::fprintf(human, "validate: %zu module(s), %zu failed; %zu checks: %zu passed, %zu failed, %zu warning(s), "
                     "%zu skipped; strictness %d, seed %" PRIu64 "; %.2f s wall\n",
                     reports.size(), failedModules, all.total(), all.pass, all.fail, all.warning, all.skipped,
                     s.strictness, s.seed, seconds);
        std::fflush(human);
        annotations.finish();
        // Writing and committing are separate steps, and an error in either ends the command. The
        // slot stays empty for a report that was not asked for.
        const auto put = [](std::optional<OutputFile>& out, const std::string& bytes) {
            if (!out) return;
            if (auto w = out->write(bytes); !w) fail("validate", w.error());
            if (auto w = out->commit(); !w) fail("validate", w.error());
        };
        // Done ahead of the two reports, so a coverage error ends the command before either of
        // them is put in place.
        if (coverage) {
            // A module whose records could not be written leaves the tracefile as it was.
            for (const auto& r : reports)
                for (const auto& c : r.checks)
                    if (c.name == "coverage" && c.status == Status::Fail && c.fault && c.fault->kind == ErrorKind::Io)
                        fail("validate", c.message);
            if (auto w = coverage->commit(); !w) fail("validate", w.error());
        }
        put(jsonOut, reportJson(reports, all, seconds));
        put(junitOut, reportJunit(reports, all, seconds));
        // Thrown only after the outputs are committed, so a run with failed checks still leaves
        // its reports behind. Warnings are passed on only if no check failed.
        if (all.fail) throw CLI::RuntimeError(1);
        countWarnings(all.warning);
    });

    // The child: one module, its checks as JSON lines on stdout. Not listed in the help.
    auto child = std::make_shared<Args>();
    CLI::App* hidden = app.add_subcommand("validate-child", "")->group("");
    addOptions(hidden, *child);
    addSymbolsOption(hidden);
    // Builds its settings the same way as the parent, but from its own Args. The results travel
    // over standard output, so nothing else may be printed there; usage errors go to stderr.
    hidden->callback([child] {
        Settings s = settingsFrom(*child);
        s.symbols = givenSymbols();
        s.dllPath = givenLoadPlaces().dllPath;
        s.moduleWrites = givenLoadPlaces().moduleWrites;
        s.heapCheck = givenLoadPlaces().heapCheck;
        if (child->files.size() != 1) usage("validate-child takes one module file");
        serveAsChild(child->files.front(), s, std::cout);
    });
}

}  // namespace gaugebench::commands
