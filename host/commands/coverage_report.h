#pragma once
// Coverage of module code as an lcov tracefile: `--coverage FILE` on run, validate and sweep.
// Which blocks of module code ran comes from the emulator (LoadOptions::coverage); this writes
// them per source line where the module has line tables, and per function where it has none:
// the functions the module names itself (Module::functions), listed one a line in a text file
// beside the tracefile (`lorvic.gau.functions`), which the tracefile's records refer to, so
// genhtml shows them as a source file.
//
// A tracefile that exists is appended to: lcov and genhtml add the counts of records of the
// same source file and test name, so several runs into one file merge.

#include <gaugebench/bench.h>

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
    bool on() const { return !file.empty(); }
};

// Adds --coverage FILE and --min-coverage PERCENT to `cmd`.
void addCoverageOptions(CLI::App* cmd, CoverageOptions& options);
// --min-coverage as a number from 0 to 100 (nullopt when not given). A bad value, or
// --min-coverage without --coverage, ends the command with a usage error.
std::optional<double> minimumCoverage(const std::string& command, const CoverageOptions& options);

// One module's coverage, appended to the tracefile as records of test `testName`. The module
// must have been loaded with LoadOptions::coverage.
Result<CoverageTotals> appendCoverage(const std::filesystem::path& tracefile, const std::string& testName,
                                      const std::filesystem::path& moduleFile, const Module& module);

// "coverage: 12 of 14 lines (85.7%), 5 of 6 functions, written to FILE"
std::string describeCoverage(const CoverageTotals& totals, const std::string& tracefile);

// Ends the command with exit code 1 when the coverage is below `minimum`.
void checkMinimumCoverage(const std::string& command, const CoverageTotals& totals, std::optional<double> minimum);

}  // namespace gaugebench::commands
