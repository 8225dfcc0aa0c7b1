#pragma once
// Coverage of module code as an lcov tracefile: `--coverage FILE` on run, validate and sweep.
// Which blocks of module code ran comes from the emulator (LoadOptions::coverage); this writes
// them per source line where the module has line tables, and per function where it has none:
// the functions the module names itself (Module::functions), listed one a line in a text file
// beside the tracefile (`lorvic.gau.functions`), which the tracefile's records refer to, so
// genhtml shows them as a source file.
//
// Which source files count: the project's own, by default (the files under the working
// directory, where a CI job runs from the checkout), not the kit's frame (GaugeKit.h,
// GaugeFrame.h, GaugeCompiler.h, its EntryPoint.cpp) wherever it is installed; with
// --coverage-include PATTERN, the files a pattern matches instead; --coverage-exclude
// PATTERN leaves files out (a module none of whose sources is under the working directory,
// checked from elsewhere, counts all but the kit's). A pattern is a shell glob (`*` crosses folders) matched against
// the file's path relative to the working directory, its absolute path and its name. Only
// the files that count are in the tracefile.
//
// Branches: each conditional jump of a block that ran, at its source line, taken and not
// taken (BRDA records; `genhtml --branch-coverage` shows them).
//
// The tracefile is written whole at the end of the command (CoverageOutput): the records go
// to a temporary file beside it, which then replaces it. With --coverage-append the
// tracefile's own records come first: lcov and genhtml add the counts of records of the same
// source file and test name, so several runs into one file merge. A file that is there and
// is not an lcov tracefile is refused either way: a typo must not replace a module or a source.

#include <gaugebench/bench.h>
#include <gaugebench/output_file.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace gaugebench::commands {

struct CoverageTotals {
    size_t lines = 0, linesHit = 0, functions = 0, functionsHit = 0, branches = 0, branchesHit = 0;
    // The file with the most lines that did not run, and the first of them (where a failed
    // --min-coverage is annotated).
    std::string missedFile;
    int missedLine = 0;
    size_t missedLines = 0;
    void add(const CoverageTotals& o);
    double percent() const;  // lines hit of lines found, 100 when none were found
};

struct CoverageOptions {
    std::string file;                 // --coverage: the tracefile; empty: coverage is off
    std::string minimum;              // --min-coverage, as given
    bool append = false;              // --coverage-append: keep the tracefile's records
    std::vector<std::string> include, exclude;   // --coverage-include, --coverage-exclude
    bool on() const { return !file.empty(); }
};

// The patterns in force for this process (set by minimumCoverage from the command's options).
struct CoverageSelection {
    std::vector<std::string> include, exclude;
};
const CoverageSelection& coverageSelection();
// Whether a source file counts under the selection in force; without projectHere, by default
// any file but the kit's counts (a module whose sources are not under the working directory).
bool countsForCoverage(const std::string& file);
bool countsForCoverage(const std::string& file, bool projectHere);

// Adds --coverage FILE, --coverage-append, --min-coverage PERCENT, --coverage-include and
// --coverage-exclude PATTERN to `cmd`.
void addCoverageOptions(CLI::App* cmd, CoverageOptions& options);
// --min-coverage as a number from 0 to 100 (nullopt when not given). A bad value, or
// --min-coverage, --coverage-append or a pattern without --coverage, ends the command with a
// usage error. Puts the command's patterns in force.
std::optional<double> minimumCoverage(const std::string& command, const CoverageOptions& options);

// The largest tracefile --coverage-append reads (and looks into before replacing it).
inline constexpr uint64_t kMaxTracefile = uint64_t{256} << 20;

// A command's tracefile while it is written. begin() refuses a file that is there and is not
// an lcov tracefile, and makes the temporary file beside it (".NAME.part-XXXXXX": the records
// file, which appendCoverage appends to; validate's children each append theirs with one
// write); commit() puts it in place. Dropped without commit(), the tracefile stays as it was.
class CoverageOutput {
public:
    static Result<CoverageOutput> begin(const CoverageOptions& options);
    std::string records() const { return file_.writtenTo(); }
    Result<void> commit() { return file_.commit(); }

private:
    explicit CoverageOutput(OutputFile file) : file_(std::move(file)) {}
    OutputFile file_;
};

// The tracefile a records file stands for (any other path: itself), as messages name it.
std::filesystem::path tracefileOf(const std::filesystem::path& records);

// One module's coverage, appended to the records file (CoverageOutput::records) as records of
// test `testName`. The module
// must have been loaded with LoadOptions::coverage.
Result<CoverageTotals> appendCoverage(const std::filesystem::path& tracefile, const std::string& testName,
                                      const std::filesystem::path& moduleFile, const Module& module);

// "coverage: 12 of 14 lines (85.7%), 5 of 6 functions, written to FILE" (the tracefile of a
// records file)
std::string describeCoverage(const CoverageTotals& totals, const std::string& tracefile);

// Why the coverage is below `minimum` ("coverage 65.8% of lines is below --min-coverage 80;
// most lines not run in oiltemp.cpp, from line 67"); empty when it is not.
std::string coverageShortfall(const CoverageTotals& totals, std::optional<double> minimum);
// Ends the command with exit code 1 when the coverage is below `minimum`.
void checkMinimumCoverage(const std::string& command, const CoverageTotals& totals, std::optional<double> minimum);

}  // namespace gaugebench::commands
