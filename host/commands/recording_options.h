#pragma once
// What the commands share for recordings: --record FILE and --bundles DIR, the header of a
// recording of the command's session, writing it, and a bundle for each failure.

#include "gaugebench/module_checks.h"
#include "gaugebench/panel_file.h"
#include "gaugebench/recorder.h"
#include "gaugebench/recording.h"
#include "validate.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace gaugebench::commands {

class CommandFiles;

struct RecordArgs {
    std::string record;    // --record FILE ("": none)
    std::string bundles;   // --bundles DIR ("": none)
    bool on() const { return !record.empty() || !bundles.empty(); }
};

// --record FILE (and, with bundles, --bundles DIR) on a command.
void addRecordOptions(CLI::App* cmd, RecordArgs& args, bool bundles);

// The header of a recording of the command's session: the command line, the directory it runs
// in, the options that open it, and every file read with its SHA-256 (modules first). A file
// that cannot be read ends the command.
record::Header recordingHeader(const std::string& command, std::string session, std::string source,
                               const std::string& gauDir, const std::string& variables,
                               const std::vector<std::filesystem::path>& modules,
                               const std::vector<std::pair<std::filesystem::path, std::string>>& others);

// The recording's file (checked as an output with the command's other files) and its bundles.
void checkRecordOutputs(const RecordArgs& args, CommandFiles& files);

// Writes the recording to args.record, through a temporary file renamed into place, and says
// how many updates it holds; a failure to write ends the command.
void writeRecording(const std::string& command, const RecordArgs& args, record::SessionRecorder& recorder);

// A bundle for each failure: the recording up to it under a header naming the failure, written
// into args.bundles as NAME-N.gbrec; returns its path (empty with no --bundles or on a failure
// to write, which is said once on stderr) and prints the one command that replays it.
class Bundles {
public:
    Bundles(std::string command, const RecordArgs& args, std::string name);
    std::string write(record::SessionRecorder& recorder, const std::string& message, const std::string& part = {});
    bool on() const { return !dir_.empty(); }

private:
    std::string command_, dir_, name_;
    int written_ = 0;
};

// validate --bundles, in the process that runs a module's checks: the checks recorded (the
// module's boundary watched from its load) and, for each that fails, a bundle of the checks up
// to it written as DIR/STEM-N.gbrec (N counting the module's failed checks). Nothing without
// --bundles.
class CheckBundles {
public:
    CheckBundles(const std::string& file, const validation::Settings& s, checks::Options& options);
    void checked(const checks::Check& c);

private:
    std::string file_, dir_;
    std::unique_ptr<record::SessionRecorder> recorder_;
    int failed_ = 0;
};
// The path of a module's N-th failed check's bundle.
std::string checkBundlePath(const std::string& dir, const std::string& module, int n);
// The report with each failed check naming its bundle (for the annotations), each bundle's
// command printed on stderr; a bundle that is not there (the child could not write it) is left out.
validation::ModuleReport withBundles(const std::string& dir, const validation::ModuleReport& report);

// The replay command, and the hand-over `debug` sets for `replay --to N` (called when update N
// has been played, before the next update runs: the debugger takes the session there).
void addReplayCommand(CLI::App& app);
std::function<void()>& debuggerHandOver();

}  // namespace gaugebench::commands
