#pragma once
// Coverage of module code as an lcov tracefile: `--coverage FILE` on run, validate and sweep.
// Which blocks of module code ran comes from the emulator (LoadOptions::coverage); this writes
// them per source line where the module has line tables, and per function where it has none:
// the functions the module names itself (Module::functions), listed one a line in a text file
// beside the tracefile (`lorvic.gau.functions`), which the tracefile's records refer to, so
// genhtml shows them as a source file.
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
    size_t lines = 0, linesHit = 0, functions = 0, functionsHit = 0;
    void add(const CoverageTotals& o);
    double percent() const;  // lines hit of lines found, 100 when none were found
};

struct CoverageOptions {
    std::string file;                 // --coverage: the tracefile; empty: coverage is off
    std::string minimum;              // --min-coverage, as given
    bool append = false;              // --coverage-append: keep the tracefile's records
    bool on() const { return !file.empty(); }
};

// Adds --coverage FILE, --coverage-append and --min-coverage PERCENT to `cmd`.
void addCoverageOptions(CLI::App* cmd, CoverageOptions& options);
// --min-coverage as a number from 0 to 100 (nullopt when not given). A bad value, or
// --min-coverage or --coverage-append without --coverage, ends the command with a usage error.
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

// Ends the command with exit code 1 when the coverage is below `minimum`.
void checkMinimumCoverage(const std::string& command, const CoverageTotals& totals, std::optional<double> minimum);

}  // namespace gaugebench::commands
