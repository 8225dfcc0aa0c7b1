// gaugebench replay FILE [--to N] [--serve [--port N]]: a recorded session run again against
// the same module files, every output digest and picture hash held against the recording's.
#include "commands.h"
#include "recording_options.h"
#include "shared.h"
#include "gaugebench/output_file.h"
#include "gaugebench/panel_server.h"
#include "gaugebench/replay.h"
#include "gaugebench/scenario_run.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <thread>
#include <iostream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace gaugebench::commands {
namespace {

// The most of a recording replay reads.
constexpr uint64_t kMaxRecordingBytes = 1ull << 30;

// A folder of its own for the modules' writes on replay, removed when the replay ends.
struct WritesFolder {
    // Unset unless the recording's header asks for the modules' writes to be kept apart; then
    // nothing is made and nothing is removed.
    std::optional<fs::path> path;
    ~WritesFolder()
    {
        // The error_code overload keeps a failed removal from throwing out of a destructor, which
        // would end the process.
        std::error_code ec;
        if (path) fs::remove_all(*path, ec);
    }
};

// The size limit is given twice: to the check made before reading, and to the read itself, which
// holds even if the file has changed in between. Each failure ends the command, so the caller
// always gets a parsed recording.
record::Recording readOrFail(const std::string& file)
{
    CommandFiles files;
    files.reads(file, "recording", kMaxRecordingBytes);
    files.check("replay");
    auto bytes = readRegularFile(file, "recording " + file, kMaxRecordingBytes);
    if (!bytes) fail("replay", bytes.error());
    auto rec = record::readRecording(*bytes);
    if (!rec) fail("replay", file + ": " + rec.error().message);
    return std::move(*rec);
}

// Takes the recording by value and moves it into the session, so a caller that still needs
// something from it must copy that first. An unset folder in `writes` is passed on as unset.
std::unique_ptr<record::ReplaySession> openOrFail(const std::string& file, record::Recording rec,
                                                  const WritesFolder& writes)
{
    record::ReplayOptions options;
    options.defaultGauDir = defaultGauDir();
    options.moduleWrites = writes.path;
    auto session = record::ReplaySession::open(std::move(rec), options);
    if (!session) fail("replay", file + ": " + errorText(session.error()));
    return std::move(*session);
}

// The reading a bundle's failure was about, as the replay has it at that update.
std::string readingNow(record::ReplaySession& s, const std::string& part)
{
    // Adds nothing when the failure named no part or the replay has no panel. Otherwise the lookup
    // below may find a part, whose reading is shown, or a gauge, which is mentioned only if its
    // state holds an error.
    if (part.empty() || !s.bench()) return {};
    const auto ref = s.bench()->part(part);
    if (ref.part) return "; on replay " + part + " reads " + formatReading(*ref.part);
    if (ref.gauge && !ref.gauge->state.error.empty()) return "; on replay " + part + ": " + ref.gauge->state.error;
    return {};
}

}  // namespace

// The callback reads the recording, refuses options that do not suit it, then takes one of two
// ways. With --serve it plays to the wanted position and serves the panel until stopped, showing a
// difference on the page. Without it, it plays to --to or to the end and treats a difference as a
// failure; what it prints after that then depends on --to, the debugger and whether the recording
// is a bundle.
void addReplayCommand(CLI::App& app)
{
    struct Args {
        std::string file;
        std::optional<uint64_t> to;
        bool serve = false;
        int port = 8080;
    };
    // Held by shared pointer because the callback runs after this function returns and CLI11
    // writes the parsed values into these fields.
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand(
        "replay", "Run a recorded session again and check every update's outputs and pictures against the recording");
    cmd->add_option("FILE", args->file, "Recording (run, render or serve --record, or a replay bundle)")->required();
    cmd->add_option("--to", args->to, "Stop at update N (under `debug`, the debugger takes the session there)")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40));
    cmd->add_flag("--serve", args->serve, "Show the replay on the live page, with a slider for its position");
    cmd->add_option("--port", args->port, "Port on 127.0.0.1 for --serve (0: any free port)")->check(CLI::Range(0, 65535));
    cmd->callback([args] {
        record::Recording rec = readOrFail(args->file);
        // The total and the failure are copied out here because `rec` is moved into the session
        // further down.
        const uint64_t total = rec.updates;
        const std::optional<record::RecordedFailure> failure = rec.header.failure;
        // validate's checks run whole: a recording of them has no updates to stop at or show.
        const bool checks = rec.header.session == "validate";
        const std::string unit = checks ? "check" : "update";
        if (checks && (args->to || args->serve))
            fail("replay", makeError(ErrorKind::Usage, std::string(args->to ? "--to" : "--serve") +
                                                           ": a recording of validate's checks plays whole"));
        // The option's own range only sets a lower bound of 1 that matters here; the recording
        // sets the real upper one. With 100 updates, --to 100 passes and --to 101 is refused. A
        // recording with no updates refuses every --to, which also keeps `total - 1` below from
        // wrapping.
        if (args->to && *args->to > total)
            fail("replay", makeError(ErrorKind::Usage, "--to " + std::to_string(*args->to) + ": the recording holds " +
                                                           std::to_string(total) + " updates"));
        // Under debug, gdb takes the session before the update after N: the last one has none.
        if (args->to && *args->to == total && debuggerHandOver())
            fail("replay", makeError(ErrorKind::Usage, "--to " + std::to_string(*args->to) +
                                                           ": under debug, gdb takes the session at the update after it, and "
                                                           "the recording ends there (at most --to " +
                                                           std::to_string(total - 1) + ")"));
        // Declared before the sessions and the server, so it is destroyed after them and the
        // folder outlasts the modules that write to it.
        WritesFolder writes;
        if (rec.header.moduleWrites) {
            // mkdtemp replaces the X's in place, so the template has to be a writable array;
            // afterwards `name` holds the folder's real path.
            char name[] = "/tmp/gaugebench-replay-XXXXXX";
            if (!mkdtemp(name)) fail("replay", "cannot make a folder for the modules' writes in /tmp");
            writes.path = name;
        }
        if (args->serve) {
            // The page shows the session at the slider's position: a move opens the session
            // again and plays it there (the recording supplies every input).
            auto shared = std::make_shared<record::Recording>(rec);
            // The copy in `shared` is made before this move, since each later seek opens a session
            // from the whole recording again.
            auto session = openOrFail(args->file, std::move(rec), writes);
            session->playTo(0);
            auto position = std::make_shared<ReplayPosition>();
            // Taken after playing to 0, so it is the update count at which the session stands
            // before going any further.
            position->first = session->updates();
            session->playTo(args->to.value_or(total));
            // Copies the session's position and any difference into the state the page reads. A
            // difference does not stop the serving, as the page is there to show it.
            auto describe = [position, total](record::ReplaySession& s) {
                position->update = s.updates();
                position->updates = total;
                position->difference = s.difference().value_or("");
            };
            describe(*session);
            ServeOptions options;
            options.port = args->port;
            options.replayPosition = [position] { return *position; };
            // Seeking backwards is replaying from the start: going from update 80 to 30 opens a
            // new session and plays 30 updates. `writes` is captured by reference, which holds
            // because the callback stays in `runUntilStopped` while the server is in use.
            options.replaySeek = [shared, position, describe, &writes](uint64_t to) -> Result<std::unique_ptr<PanelBench>> {
                record::ReplayOptions o;
                o.defaultGauDir = defaultGauDir();
                o.moduleWrites = writes.path;
                GB_ASSIGN(auto s, record::ReplaySession::open(*shared, o));
                s->playTo(to);
                describe(*s);
                if (!s->bench()) return makeError(ErrorKind::Usage, "a replay of one gauge has no panel to show");
                return s->takeBench();
            };
            auto bench = session->takeBench();
            if (!bench) fail("replay", makeError(ErrorKind::Usage, "--serve shows a panel; this recording is of one gauge"));
            // Blocked before the server is built, so that threads started from here on inherit the
            // mask and the signals are left for `runUntilStopped` to take.
            const sigset_t stopSignals = blockStopSignals();
            PanelServer server(std::move(bench), std::move(options));
            auto port = server.bind();
            if (!port) fail("replay", errorText(port.error()));
            std::cout << "gaugebench replay: http://127.0.0.1:" << *port << "/  (update " << position->update << " of "
                      << total << "; Ctrl-C stops)" << std::endl;
            runUntilStopped(server, stopSignals);
            return;
        }
        auto session = openOrFail(args->file, std::move(rec), writes);
        // With no --to this is nullopt, which plays to the end. The difference is tested before
        // any output, so the lines below can say that what was played is as recorded.
        session->playTo(args->to);
        if (const auto& d = session->difference()) fail("replay", args->file + ": " + *d);
        if (args->to) {
            std::cout << "gaugebench replay: " << args->file << ": stopped at update " << session->updates() << " of "
                      << total << "; every update to it as recorded" << std::endl;
            // The hand-over is an empty function unless `debug` has set it. The first pair of
            // brackets fetches it and the second calls it; playing on then runs the update that
            // the debugger waits for, and the rest of the recording is checked too.
            if (debuggerHandOver()) {
                // The debugger takes the session at the next update's first instruction.
                debuggerHandOver()();
                session->playTo(std::nullopt);
                if (const auto& d = session->difference()) fail("replay", args->file + ": " + *d);
            }
            return;
        }
        // Reached only when the whole recording was played without a difference. The command still
        // ends through `fail`, because what was reproduced is a failure; with --to it has returned
        // above without mentioning it.
        if (failure) {
            // A bundle: the session up to its failure is as recorded, so the failure is the same.
            std::cout << "gaugebench replay: " << args->file << ": " << session->updates() << " " << unit
                      << "s as recorded; the failure at " << unit << " " << failure->update << " is reproduced" << std::endl;
            fail("replay", unit + " " + std::to_string(failure->update) + ": " + failure->message +
                               readingNow(*session, failure->part));
        }
        std::cout << "gaugebench replay: " << args->file << ": " << session->updates() << " " << unit
                  << "s, every output digest and picture hash as recorded" << std::endl;
    });
}

}  // namespace gaugebench::commands
