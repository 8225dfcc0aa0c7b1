#pragma once
// A recorded session opened again and played, event by event, with every event held against
// the recording's (gaugebench/recorder.h): the first update that differs is named with the
// reason. A session is opened as the recording's command opened it, after every file the
// recording names has been found unchanged by its SHA-256.
//
// ModuleSession is a session of one module and one gauge, as `render` drives it, with a
// recorder told of each step; replay drives one the same way.

#include "gaugebench/draw.h"
#include "gaugebench/panel_bench.h"
#include "gaugebench/printed_scale.h"
#include "gaugebench/recorder.h"
#include "gaugebench/recording.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace gaugebench::record {

class ModuleSession {
public:
    // recorder: told of every step (none: nobody).
    ModuleSession(Module& module, std::string gauge, SessionRecorder* recorder);
    void set(uint32_t token, double value);
    void failure(uint32_t key, bool active);
    Result<void> open();
    Result<UpdateResult> update();
    // As Module::settle, an update at a time.
    Result<UpdateResult> settle(int maxUpdates);
    // The gauge as `render` draws it, over its printed scale when one is given.
    Result<cairo_surface_t*> picture(const RenderOptions& options, const std::optional<PrintedScale>& scale);
    Module& module() { return module_; }

private:
    Module& module_;
    std::string gauge_;
    SessionRecorder* recorder_;
};

// The header's files, each read again and compared by its SHA-256: the first that changed or
// is gone is refused ("module lorvic.gau changed since the recording: ...").
Result<void> checkRecordedFiles(const Header& header);

// Each file (modules first) with its SHA-256, as a header lists them; paths as given.
Result<std::vector<RecordedFile>> recordedFiles(const std::vector<std::pair<std::filesystem::path, std::string>>& files);

struct ReplayOptions {
    std::filesystem::path defaultGauDir;   // where the built-in panel's modules are
    // Where the modules' own writes go on replay (a fresh folder: the session's is left alone).
    std::optional<std::filesystem::path> moduleWrites;
};

class ReplaySession {
public:
    // Opens the recorded session again (its files checked first; paths relative to the
    // directory the session ran in). Playing the panel's opening (its variables, failures and
    // the first settle) is part of opening it.
    static Result<std::unique_ptr<ReplaySession>> open(Recording recording, const ReplayOptions& options);
    ~ReplaySession();

    // Plays events until `to` updates have run (nullopt: to the end of the recording), or the
    // first difference.
    void playTo(std::optional<uint64_t> to);
    // Updates played and checked so far (a validate session's: its checks).
    uint64_t updates() const { return updates_; }
    bool finished() const;
    const std::optional<std::string>& difference() const;
    const Recording& recording() const { return *recording_; }

    // The session, left where playing stopped (a debugger attaches to its modules there).
    PanelBench* bench() { return bench_.get(); }
    std::unique_ptr<PanelBench> takeBench();    // the panel itself, for a server to show
    std::vector<Module*> modules();

private:
    ReplaySession() = default;
    void apply(const Event& e);

    std::shared_ptr<const Recording> recording_;
    ReplayOptions options_;
    std::shared_ptr<SessionRecorder> checker_;
    std::unique_ptr<PanelBench> bench_;
    std::unique_ptr<Module> module_;
    std::unique_ptr<ModuleSession> moduleSession_;
    uint64_t updates_ = 0;
    bool validate_ = false, checked_ = false;   // a validate session, and whether its checks ran
};

}  // namespace gaugebench::record
