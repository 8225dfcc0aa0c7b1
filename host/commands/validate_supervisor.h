#pragma once
// validate's child processes. Each module's checks run in a child of their own, forked from a
// copy of this process made as the run begins (no fresh exec of the program), which sends
// them back over a pipe (validate_wire.h): an emulator abort, a crash or a hang of the child
// is a failed check of that module, naming the file the child was reading when there was one,
// and the run goes on with the next module. No child outlives the run: each is in a process
// group of its own with a death signal set for the end of the copy that forked it, which has
// one for the end of the run; and SIGTERM, SIGINT or SIGHUP to the parent is passed on to every
// child before the parent ends as the signal says. Under `gaugebench debug` the modules run in
// this process instead, one after another and without a time bound, so that the debugger
// sees their code.

#include "validate.h"
#include "validate_wire.h"

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace gaugebench::commands::validation {

// Checks every module, up to `jobs` at once, and hands each report to `done` in the order of
// `files` as soon as it and every report before it are in.
std::vector<ModuleReport> runAll(const std::vector<std::string>& files, const Settings& s, unsigned jobs,
                                 const std::function<void(const ModuleReport&)>& done);

// The child's side: the checks of `file`, each check and each file it starts on written to
// `out` as a line of the wire, at once.
void serveAsChild(const std::string& file, const Settings& s, std::ostream& out);

// How a child ended, as its supervisor saw it.
struct ChildEnd {
    bool timedOut = false;  // killed at its time bound
    int waitStatus = 0;     // from waitpid
    std::string said;       // the last line it wrote on its standard error
};

// The failure a child's end is, or nullopt for a child that sent its checks and exited 0:
//   "ended by signal 11 (Segmentation fault): the debug file x.gau.debug made the reader crash"
//   "killed after 60 s, the time bound for one module, while writing the coverage file c.info"
std::optional<std::string> childFailure(const ChildEnd& end, const Transcript& sent, double timeout);

}  // namespace gaugebench::commands::validation
