#pragma once
// The checks one module goes through, as `gaugebench validate` runs them (in a child process
// of its own, or in this process under a debugger) and as any other caller may: loading at its
// own base and rebased, the entry point with each reason, ModuleInit and ModuleDeinit, and for
// every gauge its pictures and geometry, its lifecycle, hostile and seeded random inputs, every
// mouse area clicked and every failure key set and cleared. Every call into module code is
// audited by the Module itself: an audit error is a failed check, its Error kept whole.

#include <gaugebench/module.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gaugebench::checks {

enum class Status { Pass, Fail, Warning, Skipped };
const char* statusName(Status s);  // "pass", "fail", "warning", "skipped"

struct Check {
    std::string gauge;  // empty for the module's own checks
    std::string name;
    Status status = Status::Pass;
    // Why it failed or warns, what was seen when it passed; for a failure that is an Error,
    // that error's line (errorText).
    std::string message;
    std::optional<Error> fault{};  // the error a failed check is (a heap warning's too), with all its fields
};

// A file the checks are about to read or write.
enum class FileUse { Reading, Writing };

struct Options {
    int strictness = 3;   // 1..10: more random inputs and more updates of each
    uint64_t seed = 1;    // of the random inputs
    std::filesystem::path variables;              // a variables file besides the one beside the module
    std::vector<std::filesystem::path> symbols;   // debug files given; empty: the one beside the module
    std::vector<std::filesystem::path> dllPath;   // LoadOptions::dllPath
    std::optional<std::filesystem::path> moduleWrites;  // LoadOptions::moduleWrites
    bool heapCheck = true;                        // LoadOptions::heapCheck
    bool coverage = false;                        // load the module counting which of its code runs
    // Told before the checks read or write a file, with what it is ("the debug file
    // lorvic.gau.debug"), and with an empty `what` once they are done with it: so that a
    // reader that crashes or hangs can be named by whoever watches.
    std::function<void(FileUse use, const std::string& what)> onFile;
    // A check of the caller's own, run once every call into the module is done (before the
    // rebased copy is checked), with the module: the coverage it gathered, say.
    std::function<Check(const Module&)> afterCalls;
    // Told of the module the checks run, once loaded and before any of its code runs (a
    // recording of the checks watches its boundary).
    std::function<void(Module&)> loaded;
    // Told each line a module built the ordinary way writes (Module::output), oldest first,
    // before the check during which it was written is emitted: so that what the module said
    // in the checks before one that crashes or hangs reaches whoever watches.
    std::function<void(const ModuleOutputLine&)> onOutput;
};

// Every check of the module in `file`, each handed to `emit` as soon as it is done. A module
// built the ordinary way has a `module log` row: how many lines it wrote while checked.
void checkModule(const std::filesystem::path& file, const Options& options, const std::function<void(Check)>& emit);

}  // namespace gaugebench::checks
