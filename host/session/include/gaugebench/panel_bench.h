#pragma once
// A panel on the bench: every module of a panel file loaded into its own emulator, one
// set of host variables and failures shared by all of them, the gauges opened and updated
// together, drawn one by one or as the whole panel. serve, sweep, click and run all drive
// gauges through this class, the same path the tests use.
//
// Not thread-safe: the emulators are not. The server serialises every call behind one mutex.

#include "gaugebench/panel_file.h"

#include "gaugebench/bench.h"
#include "gaugebench/draw.h"
#include "gaugebench/panel_picture.h"
#include "gaugebench/png.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gaugebench {

struct FailureUse {
    uint32_t key = 0;
    uint32_t action = 0;             // 1 freeze, 2 zero
    std::vector<std::string> gauges; // ids of the gauges whose elements list the key
    std::vector<std::string> parts;  // the parts whose failure lists name it ("oiltemp.icon")
};

struct KeyEvent {
    uint64_t seq = 0;                // counts from 1 over the bench's life
    uint32_t id = 0;
    uint32_t value = 0;
};

// One moving part of a gauge (a needle or an icon: an element its update reads) after the
// last update. Its name is unique within the gauge: the kind, numbered from 2 for a second
// part of the same kind ("needle", "icon", "needle2"); on the command line and in scenarios
// it follows the gauge id and a dot ("vsi.icon").
struct PartState {
    std::string name;
    ElementKind kind{};
    std::optional<double> reading;   // after failures
    std::optional<double> angle;     // needle direction, degrees clockwise from 12
    std::optional<int32_t> icon;     // icon index drawn
    bool moving = false;             // the needle has not reached its reading yet
    bool operator==(const PartState&) const;
};

// What a gauge shows after its last update.
struct GaugeState {
    std::string id;
    uint64_t serial = 0;             // bumps whenever the picture may have changed
    std::optional<double> reading;   // first needle's or icon's reading, after failures
    std::optional<double> angle;     // needle direction, degrees clockwise from 12
    std::optional<int32_t> icon;     // icon index drawn
    bool moving = false;             // the needle has not reached its reading yet
    std::string error;               // why the last update failed; empty when it ran
    std::optional<Error> fault;      // the whole error of that failed update (its rule, source line, hint)
    std::string faultedPart;         // the part whose callback faulted ("needle"); empty when the
                                     // fault is the gauge's own (its routine, its module's load)
    std::vector<PartState> parts;    // every moving part, tree order; reading, angle and icon
                                     // above are the first one's
};

struct ClickOutcome {
    gaugebench::ClickResult result;
    std::vector<KeyEvent> events;    // key events the click function sent
};

// One gauge's frame at its own pixel size, taken the same way: the PNG itself when the
// picture has not changed since it was last encoded, otherwise the layers to draw.
struct FrameSnapshot {
    std::string id;
    uint64_t serial = 0;
    std::optional<std::string> png;
    gaugebench::GaugeLayers layers;
};

// The frame's PNG bytes: the ones it holds, or its layers drawn and encoded.
Result<std::string> drawFrame(const FrameSnapshot& frame);

class PanelBench;

// Told of everything that decides what a panel's modules see and show, in the order it
// happens: each module as it is loaded (its boundary is there to watch), each variable set,
// failure, click and update, and each picture the bench draws. A recording of the session is
// one (gaugebench/recorder.h). Called where the bench is, under its serialisation.
class BenchObserver {
public:
    virtual ~BenchObserver() = default;
    virtual void loaded(Module& module, const std::filesystem::path& file) = 0;
    virtual void set(uint32_t token, double value) = 0;
    virtual void failure(uint32_t key, bool active) = 0;
    virtual void clicked(std::string_view gauge, int32_t x, int32_t y, const Result<ClickOutcome>& outcome) = 0;
    virtual void updated(PanelBench& bench, bool retryFaulted) = 0;
    // A picture drawn: of a gauge (its id; `option`, at its own pixel size) or of the whole
    // panel (gauge empty; `option`, with its mouse areas).
    virtual void pictured(std::string_view gauge, bool option, cairo_surface_t* surface) = 0;
};

struct BenchOptions {
    uint64_t instructionBudget = 0;  // 0: the host's default
    bool coverage = false;           // count which module code runs (LoadOptions::coverage)
    // Debug files named by the user (--symbols): each module uses the one that belongs to it,
    // and one that belongs to none of the panel's modules fails the open.
    std::vector<std::filesystem::path> symbols;
    // Folders where DLLs modules import are looked for besides their own (LoadOptions::dllPath),
    // and where modules built the ordinary way may write (LoadOptions::moduleWrites).
    std::vector<std::filesystem::path> dllPath;
    std::optional<std::filesystem::path> moduleWrites;
    bool heapCheck = true;  // LoadOptions::heapCheck (--no-heap-check)
    // A module that fails to load, a gauge that fails to open or faults as the panel settles:
    // with keepBroken, a member of the panel in a failed state (its gauges show the error and
    // the rest of the panel runs; reloadChanged() tries the module again when its file
    // changes); without, the reason open() fails. A mistake in the panel file itself (a gauge
    // the module does not have, a module the panel does not list) fails the open either way.
    bool keepBroken = false;
    // Told of each module as it is loaded (again, on a reload), before any of its gauges
    // opens: what the caller finds wrong in it, reported as it likes; an error fails the load.
    std::function<Result<void>(Module& module, const std::filesystem::path& file)> loaded;
    // Told of each gauge's update that returned (its readings, for a caller that reports
    // odd ones); it must be cheap, as a live panel updates many times a second.
    std::function<void(Module& module, const std::string& gauge, const UpdateResult& update)> updated;
    // Told of every input and update of the session (a recording); none: nobody.
    std::shared_ptr<BenchObserver> observer;
};

// A fault in one line, as a developer reads it first: where in their source, the function,
// the rule ("oiltemp.cpp:67 LowPressureIndex: instruction budget exceeded"); errorText has
// the whole of it.
std::string faultHeadline(const Error& e);

class PanelBench {
public:
    static Result<std::unique_ptr<PanelBench>> open(Panel panel, const BenchOptions& options = {});
    ~PanelBench();

    const Panel& panel() const { return panel_; }
    int panelWidth() const { return width_; }
    int panelHeight() const { return height_; }

    // --- variables and failures ----------------------------------------------------------
    // Sets a host variable in every module (the fuel selector's token as an integer).
    Result<void> set(uint32_t token, double value);
    double value(uint32_t token) const;
    // Tokens the panel reads: element sources, variables the modules look up, panel values.
    std::vector<uint32_t> tokens() const;
    // The parts that read a token ("oiltemp.needle"): those whose callback is handed it, and
    // the gauges of a module that looks it up (by gauge id: which of their parts asks is not
    // known to the host).
    std::vector<std::string> readersOf(uint32_t token) const;
    void setFailure(uint32_t key, bool active);
    bool failureActive(uint32_t key) const;
    const std::vector<FailureUse>& failures() const { return failures_; }

    // --- running -------------------------------------------------------------------------
    // One update of every gauge: callbacks, failures, one rate-limited step of each needle.
    // A gauge whose update faults keeps its fault in its state (error, no reading) and the
    // other gauges are updated all the same; the first fault is also returned. With
    // retryFaulted false, a gauge whose last update faulted is left as it is (a runaway
    // callback costs its whole instruction budget on every try).
    Result<void> update(bool retryFaulted = true);
    // Updates until every needle has reached its reading (at most maxUpdates).
    Result<void> settle(int maxUpdates = 1000);
    // Clicks at gauge pixel (x, y); key events are answered and shared with every module.
    Result<ClickOutcome> click(std::string_view gaugeId, int32_t x, int32_t y);
    Result<gaugebench::HitResult> hitTest(std::string_view gaugeId, int32_t x, int32_t y) const;
    const std::deque<KeyEvent>& events() const { return events_; }   // the last 200

    // --- gauges ----------------------------------------------------------------------------
    // A moving part as the gauge's records declare it: its name, its element, the variable
    // its callback is handed (none for a part that looks its variables up itself).
    struct PartSource {
        std::string name;
        uint32_t element = 0;
        std::optional<uint32_t> token;
    };
    struct Gauge {
        PanelGauge placed;
        gaugebench::Module* module = nullptr;   // null: the gauge cannot run (brokenBy says why)
        std::optional<Error> brokenBy;          // its module did not load, or the gauge did not open
        std::vector<PartSource> partSources;    // tree order, as state.parts
        gaugebench::SurfaceCache* surfaces = nullptr;   // the module's, for drawing on the panel
        gaugebench::PixelPoint pixels{}; // the gauge's own pixel size
        int width = 0, height = 0;       // on the panel
        int defaultWidth = 0;            // the header's default size: what `render` draws
        uint32_t helpId = 0;
        std::vector<MouseArea> areas;
        GaugeState state;
        std::shared_ptr<cairo_surface_t> underlay;   // the printed scale, if the panel gives one
        std::shared_ptr<cairo_surface_t> underlayOnPanel;   // the same at the gauge's panel size
        std::string underlayPng;
    };
    const std::vector<Gauge>& gauges() const { return gauges_; }
    const Gauge* gauge(std::string_view idOrName) const;
    // Every module of the panel with the file it was loaded from, in the panel's order (those
    // that did not load left out).
    struct ModuleFile {
        std::filesystem::path path;
        const gaugebench::Module* module = nullptr;
    };
    std::vector<ModuleFile> moduleFiles() const;
    // A reading by name: a gauge id or name alone is its first moving part, "GAUGE.PART" one
    // part ("vsi.icon"). Null part for a gauge with no moving part or an unknown part.
    struct PartRef {
        const Gauge* gauge = nullptr;
        const PartState* part = nullptr;
    };
    PartRef part(std::string_view name) const;

    // --- drawing ---------------------------------------------------------------------------
    // The gauge as `render` draws it. The caller owns the surface.
    Result<cairo_surface_t*> renderGauge(std::string_view gaugeId,
                                         const gaugebench::RenderOptions& options = {});
    // The whole panel; with mouseAreas, every gauge's mouse rectangles drawn over it. A gauge
    // that faults is outlined in red in its place, the rest of the panel drawn as usual. The
    // caller owns a reference to the surface; once it lets go, the next frame is drawn into
    // the same surface.
    Result<cairo_surface_t*> renderPanel(bool mouseAreas = false);
    // The same picture taken apart, to draw later without the bench (drawPanel), and what
    // drawing it would cost in pixels written (the panel's own once, its background and then
    // the encoder's read, plus each gauge's rectangle painted over it), counted without taking it.
    PanelSnapshot snapshotPanel(bool mouseAreas = false);
    uint64_t panelCost() const;
    Result<FrameSnapshot> snapshotFrame(std::string_view gaugeId);
    // Keeps a frame drawn from a snapshot for the next request, if the gauge has not moved on.
    void keepFrame(const FrameSnapshot& frame, const std::string& png);

    // --- rebuilds ----------------------------------------------------------------------------
    // Reloads every module whose file changed on disk since it was loaded, keeping the
    // variables, failures and needle positions' targets. Returns how many were reloaded;
    // an error leaves the old module in place (a rebuild may still be writing the file).
    Result<int> reloadChanged();
    uint64_t reloads() const { return reloads_; }
    // What stands between the module files on disk and the modules running, as of the last
    // reloadChanged(): a file that is gone or unreadable, a rebuild that failed to load.
    // Empty when every module runs its file's current contents.
    std::string watchProblems() const;

private:
    PanelBench() = default;
    struct LoadedModule;
    Result<void> loadModule(LoadedModule& slot);
    Result<void> attachGauges();
    Result<gaugebench::GaugeLayers> layersOf(const Gauge& g) const;   // what its picture shows
    void pushState(gaugebench::Module& module);
    void onKeyEvent(uint32_t id, uint32_t value, gaugebench::VariableStore& store);
    Gauge* findGauge(std::string_view idOrName);

    Panel panel_;
    std::shared_ptr<const HostProfile> profile_;
    std::vector<ElementUpdate> updated_;  // every element of the last update, panel order  // the panel's host profile, shared by its modules
    BenchOptions options_;
    std::vector<std::unique_ptr<LoadedModule>> modules_;
    std::vector<Gauge> gauges_;
    std::map<uint32_t, std::array<uint8_t, 8>> values_;
    std::map<uint32_t, bool> failureState_;
    std::vector<FailureUse> failures_;
    std::vector<uint32_t> sourceTokens_; // tokens the gauges' elements follow
    std::vector<uint32_t> lookedUp_;     // tokens of stand-alone variables the modules read
    std::deque<KeyEvent> events_;
    std::vector<KeyEvent> pendingEvents_;
    uint64_t eventSeq_ = 0;
    uint64_t reloads_ = 0;
    std::map<std::string, std::pair<uint64_t, std::string>> pngCache_;  // id -> (serial, png)
    int width_ = 0, height_ = 0;
    std::shared_ptr<cairo_surface_t> panelSurface_;   // reused by renderPanel
};

}  // namespace gaugebench
