/*
 * Gathers what a replay needs to know about a run and puts it in files. A command adds the
 * options, builds its recorder from the header made here, then writes one recording at the end or
 * a bundle per failure, each bundle being the recorder's bytes under a copy of the header with the
 * failure filled in. Validation works in two halves: one writes numbered bundles as checks arrive,
 * the other finds them again from the finished report. Those halves share only the path rule, so
 * both must count failures alike and in the same order.
 */
#include "recording_options.h"

#include "shared.h"
#include "gaugebench/output_file.h"
#include "gaugebench/replay.h"
#include "gaugebench/symbols.h"

#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <iterator>

namespace fs = std::filesystem;

namespace gaugebench::commands {
namespace {

// The command line as the process was given it, its program named as the user names it.
std::vector<std::string> commandLine()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    size_t at = 0;
    // Each argument ends in a NUL, so empty arguments survive: "a\0\0b\0" gives "a", "" and "b".
    // An unreadable file gives an empty list.
    while (at < all.size()) {
        const size_t end = all.find('\0', at);
        words.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (!words.empty()) words.front() = "gaugebench";
    return words;
}

}  // namespace

void addRecordOptions(CLI::App* cmd, RecordArgs& args, bool bundles)
{
    cmd->add_option("--record", args.record,
                    "Record the session (every input module code is given, a digest of what it gives back) "
                    "for `gaugebench replay`")
        ->type_name("FILE");
    if (bundles)
        cmd->add_option("--bundles", args.bundles,
                        "Write a replay bundle for each failure into this folder, and the command that replays it")
            ->type_name("DIR");
}

// Ends the command through fail if the files cannot be read; the use of *read after it relies on
// fail not returning.
record::Header recordingHeader(const std::string& command, std::string session, std::string source,
                               const std::string& gauDir, const std::string& variables,
                               const std::vector<fs::path>& modules,
                               const std::vector<std::pair<fs::path, std::string>>& others)
{
    record::Header h;
    h.command = commandLine();
    std::error_code ec;
    h.directory = fs::current_path(ec).string();
    h.session = std::move(session);
    h.source = std::move(source);
    h.gauDir = gauDir;
    h.variables = variables;
    for (const auto& f : givenSymbols()) h.symbols.push_back(f.string());
    for (const auto& f : givenLoadPlaces().dllPath) h.dllPath.push_back(f.string());
    if (givenLoadPlaces().moduleWrites) h.moduleWrites = givenLoadPlaces().moduleWrites->string();
    h.heapCheck = givenLoadPlaces().heapCheck;
    h.picturesEvery = h.session == "module" ? 0 : record::kDefaultPicturesEvery;
    // Modules come first, then what belongs to each, then the caller's files and the command's
    // variables file. Nothing here removes duplicates, so a path from two sources is listed twice.
    std::vector<std::pair<fs::path, std::string>> files;
    for (const auto& m : modules) files.push_back({m, "module"});
    for (const auto& m : modules) {
        const fs::path debug = ModuleSymbols::besideModule(m);
        if (fs::is_regular_file(debug, ec)) files.push_back({debug, "debug"});
        if (auto own = variablesFileOf(m)) files.push_back({*own, "variables"});
    }
    for (const auto& o : others) files.push_back(o);
    if (!variables.empty()) files.push_back({variables, "variables"});
    auto read = record::recordedFiles(files);
    if (!read) fail(command, read.error());
    h.files = std::move(*read);
    return h;
}

void checkRecordOutputs(const RecordArgs& args, CommandFiles& files) { files.writes(args.record, "--record"); }

// Unlike a bundle that cannot be written, which is only reported, a failure here ends the command.
void writeRecording(const std::string& command, const RecordArgs& args, record::SessionRecorder& recorder)
{
    if (args.record.empty()) return;
    const std::string bytes = recorder.bytes();
    if (auto w = writeOutputFile(args.record, bytes); !w) fail(command, w.error());
    std::cerr << "gaugebench " << command << ": recorded " << recorder.updates() << " updates in " << args.record
              << " (" << bytes.size() << " bytes)" << std::endl;
}

Bundles::Bundles(std::string command, const RecordArgs& args, std::string name)
    : command_(std::move(command)), dir_(args.bundles), name_(std::move(name))
{
}

// Returns the bundle's path, or an empty string when no folder was given or the write failed. A
// failed write still uses up its number. An error creating the folder is not reported by itself,
// as the write then fails and tells of it.
std::string Bundles::write(record::SessionRecorder& recorder, const std::string& message, const std::string& part)
{
    if (dir_.empty()) return {};
    std::error_code ec;
    fs::create_directories(dir_, ec);
    const std::string path = (fs::path(dir_) / (name_ + "-" + std::to_string(++written_) + ".gbrec")).string();
    record::Header h = recorder.header();
    h.failure = record::RecordedFailure{recorder.updates(), message, part};
    if (auto w = writeOutputFile(path, recorder.bytes(&h)); !w) {
        std::cerr << "gaugebench " << command_ << ": " << printable(errorText(w.error())) << std::endl;
        return {};
    }
    std::cerr << "gaugebench " << command_ << ": replay bundle " << path << " (update " << recorder.updates()
              << "); reproduce with: gaugebench replay " << path << std::endl;
    return path;
}

// Only the module's stem counts: "out", "lib/fuel.gau" and 2 give "out/fuel-2.gbrec".
std::string checkBundlePath(const std::string& dir, const std::string& module, int n)
{
    return (fs::path(dir) / (fs::path(module).stem().string() + "-" + std::to_string(n) + ".gbrec")).string();
}

// Without a bundle folder no recorder is made, and checked() then does nothing.
CheckBundles::CheckBundles(const std::string& file, const validation::Settings& s, checks::Options& options)
    : file_(file), dir_(s.bundles)
{
    if (dir_.empty()) return;
    std::vector<std::pair<fs::path, std::string>> others;
    record::Header h = recordingHeader("validate", "validate", file, "", s.variables, {file}, others);
    // Replaces the process's own command line with one for this file alone, which spells out
    // strictness and seed even if they were left at their defaults.
    h.command = {"gaugebench", "validate", "--strictness", std::to_string(s.strictness), "--seed", std::to_string(s.seed)};
    if (!s.variables.empty()) h.command.insert(h.command.end(), {"--variables", s.variables});
    h.command.push_back(file);
    h.strictness = s.strictness;
    h.seed = s.seed;
    h.picturesEvery = 0;
    recorder_ = std::make_unique<record::SessionRecorder>(std::move(h));
    // The callback holds a bare pointer to the recorder, so this object must outlive every use of
    // options.loaded.
    options.loaded = [r = recorder_.get()](Module& m) { r->loaded(m, {}); };
}

void CheckBundles::checked(const checks::Check& c)
{
    if (!recorder_) return;
    const std::string what = c.gauge.empty() ? c.name : c.gauge + ": " + c.name;
    const bool failed = c.status == checks::Status::Fail;
    // Passing checks are recorded too, and before the failure is built, so that checks() below
    // already takes in this one.
    recorder_->checked(what, failed, c.message);
    if (!failed) return;
    std::error_code ec;
    fs::create_directories(dir_, ec);
    record::Header h = recorder_->header();
    h.failure = record::RecordedFailure{recorder_->checks(), what + ": " + c.message, ""};
    // The parent names the bundle; one that could not be written is simply not there.
    (void)writeOutputFile(checkBundlePath(dir_, file_, ++failed_), recorder_->bytes(&h));
}

validation::ModuleReport withBundles(const std::string& dir, const validation::ModuleReport& report)
{
    validation::ModuleReport out = report;
    int n = 0;
    for (auto& c : out.checks) {
        // "child process" failures take no number, and the rest take theirs before the file is
        // looked for. A missing bundle thus leaves a gap: if the first of two is absent, the
        // second failure is still matched with bundle 2.
        if (c.status != checks::Status::Fail || c.name == "child process") continue;
        const std::string path = checkBundlePath(dir, report.file, ++n);
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) continue;
        std::cerr << "gaugebench validate: " << printable(report.file) << ": " << printable(c.gauge.empty() ? c.name : c.gauge + ": " + c.name)
                  << ": replay bundle " << path << "; reproduce with: gaugebench replay " << path << std::endl;
        const std::string note = " (replay bundle " + path + ")";
        c.message += note;
        if (c.fault) c.fault->message += note;
    }
    return out;
}

// One slot for the whole process, returned by reference so that callers can set it. It starts
// empty, and calling it then throws std::bad_function_call, so test it first.
std::function<void()>& debuggerHandOver()
{
    static std::function<void()> handOver;
    return handOver;
}

}  // namespace gaugebench::commands
