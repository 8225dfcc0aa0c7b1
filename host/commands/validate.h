#pragma once
// gaugebench validate: the checks one module goes through and what each reports. The
// validate-child process runs them (validate_checks.cpp); validate.cpp starts one child per
// module and gathers the results.

#include <cstdint>
#include <vector>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace gaugebench::commands::validation {

enum class Status { Pass, Fail, Warning, Skipped };
const char* statusName(Status s);  // "pass", "fail", "warning", "skipped"

struct Check {
    std::string gauge;  // empty for the module's own checks
    std::string name;
    Status status = Status::Pass;
    std::string message;  // why it failed or warns; what was seen when it passed
    // A failure of module code: the audit rule it broke ("" for none), where the faulting
    // instruction is in the module's source (from its debug file; line 0: not known), the hint.
    std::string rule{}, function{}, sourceFile{}, hint{};
    uint32_t sourceLine = 0;
};

struct Settings {
    int strictness = 3;   // 1..10: more random inputs and more updates of each
    uint64_t seed = 1;    // of the random inputs
    double timeout = 60;  // seconds one module's child may take
    std::string variables;  // --variables: a variables file besides the one beside the module
    std::string coverageFile;            // lcov tracefile the module's coverage is appended to; empty: none
    std::optional<double> minCoverage;   // percent of lines: a module below it fails its coverage check
    std::vector<std::filesystem::path> symbols;  // debug files given (--symbols)
};

// Every check of one module, each passed to `emit` as soon as it is done.
void validateModule(const std::string& file, const Settings& settings, const std::function<void(Check)>& emit);

}  // namespace gaugebench::commands::validation
