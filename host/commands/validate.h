#pragma once
// gaugebench validate: the checks one module goes through and what each reports. The
// validate-child process runs them (validate_checks.cpp); validate.cpp starts one child per
// module and gathers the results.

#include <cstdint>
#include <vector>
#include <filesystem>
#include <functional>
#include <string>

namespace gaugebench::commands::validation {

enum class Status { Pass, Fail, Warning, Skipped };
const char* statusName(Status s);  // "pass", "fail", "warning", "skipped"

struct Check {
    std::string gauge;  // empty for the module's own checks
    std::string name;
    Status status = Status::Pass;
    std::string message;  // why it failed or warns; what was seen when it passed
};

struct Settings {
    int strictness = 3;   // 1..10: more random inputs and more updates of each
    uint64_t seed = 1;    // of the random inputs
    double timeout = 60;  // seconds one module's child may take
    std::vector<std::filesystem::path> symbols;  // debug files given (--symbols)
};

// Every check of one module, each passed to `emit` as soon as it is done.
void validateModule(const std::string& file, const Settings& settings, const std::function<void(Check)>& emit);

}  // namespace gaugebench::commands::validation
