#pragma once
// validate's reports of the modules it checked: the table on the terminal, the JSON and JUnit
// files, and the CI annotations of the failures.

#include "annotations.h"
#include "validate.h"

#include <cstdio>
#include <string>
#include <vector>

namespace gaugebench::commands::validation {

struct Counts {
    size_t pass = 0, fail = 0, warning = 0, skipped = 0;
    void add(const Check& c);
    size_t total() const { return pass + fail + warning + skipped; }
};
Counts count(const ModuleReport& r);

// The module's table: a row a check, names and messages from the module or its file name
// shown escaped, never as raw control bytes.
void printTable(std::FILE* out, const ModuleReport& r);
// Every failure of the module as an annotation: on the faulting source line when the
// module's debug file gives one, else on the module file.
void annotate(Annotations& annotations, const ModuleReport& r);

// The whole run as JSON: {"modules": [{"file", "seconds", "passed", "checks": [...],
// "output": [...]}], "summary"} with each check and each line of the module's output
// ({"function", "text", "where"}) as on the child's wire (validate_wire.h).
std::string reportJson(const std::vector<ModuleReport>& reports, const Counts& all, double seconds);
// The whole run as JUnit XML: a suite a module, a test case a check, the module's output as
// the suite's <system-out>.
std::string reportJunit(const std::vector<ModuleReport>& reports, const Counts& all, double seconds);

}  // namespace gaugebench::commands::validation
