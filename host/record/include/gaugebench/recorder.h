#pragma once
// The recorder: an observer of a session (gaugebench/panel_bench.h's BenchObserver) and of each
// of its modules' boundaries, which turns what it sees into the events of a recording
// (gaugebench/recording.h). It either writes them (recording a session) or holds them against
// a recording's (replaying one), where the first event that differs is kept with the reason.

#include "gaugebench/panel_bench.h"
#include "gaugebench/recording.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gaugebench::record {

// A picture of the whole panel every this many updates, unless the header says otherwise.
inline constexpr uint32_t kDefaultPicturesEvery = 2000;

class SessionRecorder final : public BenchObserver {
public:
    // Records: every event goes into a writer of this header.
    explicit SessionRecorder(Header header);
    // Checks: every event is held against the recording's, in order.
    explicit SessionRecorder(std::shared_ptr<const Recording> expected);
    ~SessionRecorder() override;

    // --- what a panel session tells it (BenchObserver) -----------------------------------
    void loaded(Module& module, const std::filesystem::path& file) override;
    void set(uint32_t token, double value) override;
    void failure(uint32_t key, bool active) override;
    void clicked(std::string_view gauge, int32_t x, int32_t y, const Result<ClickOutcome>& outcome) override;
    void updated(PanelBench& bench, bool retryFaulted) override;
    void pictured(std::string_view gauge, bool option, cairo_surface_t* surface) override;

    // --- what a session of one module tells it (render) ----------------------------------
    void opened(std::string_view gauge, const Result<void>& outcome);
    void moduleUpdated(const Result<UpdateResult>& outcome);

    // --- what validate's checks tell it ------------------------------------------------------
    // A check done (`what`: "knots: lifecycle", or a module check's name), with its outcome.
    void checked(std::string what, bool failed, std::string_view message);
    uint64_t checks() const { return checks_; }

    // Told after each update of a panel has been recorded (a bundle for a gauge that faulted).
    std::function<void(PanelBench&)> afterUpdate;

    // --- recording -----------------------------------------------------------------------
    // The file's bytes, of every event so far; with `header`, under that header instead of
    // the recording's own (a bundle's, cut at its failure).
    std::string bytes(const Header* header = nullptr);
    const Header& header() const { return header_; }
    uint64_t updates() const { return updates_; }

    // --- checking ------------------------------------------------------------------------
    // The recording's next event (the cursor), and whether every one has been seen.
    size_t cursor() const { return cursor_; }
    bool done() const { return expected_ && cursor_ >= expected_->events.size(); }
    // The first difference: which event and why. Empty while everything matched.
    const std::optional<std::string>& difference() const { return difference_; }
    // Says the session could not do what the recording's next event asks (a refused set).
    void refused(const std::string& why);

private:
    void emit(const Event& e);
    void emitKeeping(Event& e);
    void check(const Event& got);
    std::string callName(const Returned& r) const;
    Digest takeDigest();
    void attach(Module& module);

    std::unique_ptr<Writer> writer_;
    Header header_;
    std::shared_ptr<const Recording> expected_;
    size_t cursor_ = 0;
    std::optional<std::string> difference_;
    uint64_t checkedUpdates_ = 0;
    PanelBench* bench_ = nullptr;        // the last bench that updated, for a difference's readings

    struct Watched;
    std::vector<std::unique_ptr<Watched>> modules_;
    std::vector<Returned> returns_;      // since the last event that ran code
    uint64_t callsHash_ = 0;
    uint64_t updates_ = 0;
    uint64_t checks_ = 0;
    uint64_t lastEventSeq_ = 0;
    bool takingOwn_ = false;
    const UpdateResult* moduleUpdate_ = nullptr;
    std::string moduleError_;
};

}  // namespace gaugebench::record
