#pragma once
// gaugebench validate: what its parts share. The command line (validate.cpp) reads the
// options into Settings; the supervisor (validate_supervisor.h) runs each module's checks
// (gaugebench/module_checks.h) in a child process of its own, which sends them back over its
// wire (validate_wire.h), and gathers a ModuleReport of each; the report writers
// (validate_reports.h) turn the reports into the table, the JSON and JUnit files and the
// annotations.

#include <gaugebench/module_checks.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gaugebench::commands::validation {

using checks::Check;
using checks::Status;
using checks::statusName;

struct Settings {
    int strictness = 3;   // 1..10: more random inputs and more updates of each
    uint64_t seed = 1;    // of the random inputs
    double timeout = 60;  // seconds one module's child may take
    std::string variables;  // --variables: a variables file besides the one beside the module
    std::string coverageFile;            // lcov tracefile the module's coverage is appended to; empty: none
    std::optional<double> minCoverage;   // percent of lines: a module below it fails its coverage check
    std::vector<std::filesystem::path> symbols;  // debug files given (--symbols)
    std::vector<std::filesystem::path> dllPath;  // --dll-path
    std::optional<std::filesystem::path> moduleWrites;  // --module-writes
    std::string bundles;                 // --bundles: a replay bundle for each failed check ("": none)
    bool heapCheck = true;  // false: --no-heap-check
};

// One module's checks, as they came back.
struct ModuleReport {
    std::string file;
    std::vector<Check> checks;
    double seconds = 0;
    // What a module built the ordinary way wrote while checked, oldest first, as far as the
    // bounds of the wire go (validate_wire.h); the lines past them are counted.
    std::vector<ModuleOutputLine> output;
    size_t outputLeftOut = 0;
};

}  // namespace gaugebench::commands::validation
