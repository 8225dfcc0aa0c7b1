#include "gaugebench/replay.h"

#include "gaugebench/module_checks.h"
#include "gaugebench/output_file.h"
#include "gaugebench/panel_file.h"
#include "gaugebench/panel_picture.h"
#include "gaugebench/scenario.h"

#include <cairo.h>

namespace fs = std::filesystem;

namespace gaugebench::record {
namespace {

// The most of a file replay reads to check its SHA-256.
constexpr uint64_t kMaxCheckedFile = 1ull << 30;

fs::path inDirectory(const Header& h, const std::string& path)
{
    const fs::path p(path);
    return p.is_absolute() || h.directory.empty() ? p : fs::path(h.directory) / p;
}

}  // namespace

// --- ModuleSession -------------------------------------------------------------------------

ModuleSession::ModuleSession(Module& module, std::string gauge, SessionRecorder* recorder)
    : module_(module), gauge_(std::move(gauge)), recorder_(recorder)
{
    if (recorder_) recorder_->loaded(module_, {});
}

void ModuleSession::set(uint32_t token, double value)
{
    module_.variables().set(token, value);
    if (recorder_) recorder_->set(token, value);
}

void ModuleSession::failure(uint32_t key, bool active)
{
    module_.setFailure(key, active);
    if (recorder_) recorder_->failure(key, active);
}

Result<void> ModuleSession::open()
{
    auto r = module_.open(gauge_);
    if (recorder_) recorder_->opened(gauge_, r);
    return r;
}

Result<UpdateResult> ModuleSession::update()
{
    auto r = module_.update(gauge_);
    if (recorder_) recorder_->moduleUpdated(r);
    return r;
}

Result<UpdateResult> ModuleSession::settle(int maxUpdates)
{
    UpdateResult last;
    SettleWatch watch;
    for (int i = 0; i < std::max(maxUpdates, 1); ++i) {
        GB_ASSIGN(last, update());
        if (watch.observe(last.elements)) break;
    }
    return last;
}

Result<cairo_surface_t*> ModuleSession::picture(const RenderOptions& options, const std::optional<PrintedScale>& scale)
{
    auto drawn = scale ? renderOverScale(module_, gauge_, *scale, options) : render(module_, gauge_, options);
    if (drawn && recorder_) recorder_->pictured(gauge_, options.nativeSize, *drawn);
    return drawn;
}

// --- files ---------------------------------------------------------------------------------

Result<std::vector<RecordedFile>> recordedFiles(const std::vector<std::pair<fs::path, std::string>>& files)
{
    std::vector<RecordedFile> out;
    for (const auto& [path, role] : files) {
        if (path.empty()) continue;
        bool seen = false;
        for (const auto& f : out) seen |= f.path == path.string();
        if (seen) continue;
        GB_ASSIGN(std::string bytes, readRegularFile(path, role + " " + path.string(), kMaxCheckedFile));
        out.push_back({path.string(), role, sha256Hex(bytes)});
    }
    return out;
}

Result<void> checkRecordedFiles(const Header& header)
{
    for (const auto& f : header.files) {
        const fs::path at = inDirectory(header, f.path);
        std::error_code ec;
        if (!fs::exists(at, ec))
            return makeError(ErrorKind::Io, f.role + " " + f.path + " of the recording is not there (" + at.string() + ")");
        GB_ASSIGN(std::string bytes, readRegularFile(at, f.role + " " + f.path, kMaxCheckedFile));
        const std::string now = sha256Hex(bytes);
        if (now != f.sha256)
            return makeError(ErrorKind::Format, f.role + " " + f.path + " changed since the recording: its SHA-256 is " +
                                                   now.substr(0, 16) + "..., the recording's " + f.sha256.substr(0, 16) +
                                                   "...");
    }
    return {};
}

// --- ReplaySession -------------------------------------------------------------------------

ReplaySession::~ReplaySession()
{
    // The modules go before the checker their boundaries tell.
    moduleSession_.reset();
    module_.reset();
    bench_.reset();
}

Result<std::unique_ptr<ReplaySession>> ReplaySession::open(Recording recording, const ReplayOptions& options)
{
    GB_TRY(checkRecordedFiles(recording.header));
    std::unique_ptr<ReplaySession> s(new ReplaySession);
    s->recording_ = std::make_shared<const Recording>(std::move(recording));
    s->options_ = options;
    const Header& h = s->recording_->header;
    s->checker_ = std::make_shared<SessionRecorder>(s->recording_);

    PanelPaths paths{std::nullopt, options.defaultGauDir};
    if (!h.gauDir.empty()) paths.gauDir = inDirectory(h, h.gauDir);
    if (!h.variables.empty()) paths.variables = inDirectory(h, h.variables);
    std::vector<fs::path> symbols, dllPath;
    for (const auto& f : h.symbols) symbols.push_back(inDirectory(h, f));
    for (const auto& f : h.dllPath) dllPath.push_back(inDirectory(h, f));

    if (h.session == "validate") {
        // The checks run whole when the session is played (playTo).
        s->validate_ = true;
        return s;
    }
    if (h.session == "module") {
        const fs::path file = inDirectory(h, h.source);
        TokenNames names;
        if (auto own = variablesFileOf(file)) GB_TRY(loadVariablesFile(*own, names));
        if (paths.variables) GB_TRY(loadVariablesFile(*paths.variables, names));
        LoadOptions lo;
        lo.profile = std::make_shared<HostProfile>(names.profile());
        lo.symbols = symbols;
        lo.symbolsMustMatch = false;
        lo.dllPath = dllPath;
        lo.moduleWrites = h.moduleWrites ? options.moduleWrites : std::nullopt;
        lo.heapCheck = h.heapCheck;
        auto m = Module::load(file, lo);
        if (!m) return prefixed(file.string() + ": ", m.error());
        s->module_ = std::move(*m);
        s->moduleSession_ = std::make_unique<ModuleSession>(*s->module_, h.gauge, s->checker_.get());
        return s;
    }
    Panel panel;
    if (h.session == "scenario") {
        GB_ASSIGN(Scenario sc, loadScenario(inDirectory(h, h.source), paths));
        panel = std::move(sc.panel);
    } else {
        GB_ASSIGN(panel, openPanelArgument(h.source.empty() ? fs::path() : inDirectory(h, h.source), paths));
    }
    BenchOptions bo;
    bo.symbols = symbols;
    bo.dllPath = dllPath;
    bo.moduleWrites = h.moduleWrites ? options.moduleWrites : std::nullopt;
    bo.heapCheck = h.heapCheck;
    bo.keepBroken = h.keepBroken;
    bo.observer = s->checker_;
    auto bench = PanelBench::open(std::move(panel), bo);
    // A panel that does not open is a difference only if the recording's did.
    if (!bench) {
        if (s->checker_->difference()) return s;
        return bench.error();
    }
    s->bench_ = std::move(*bench);
    return s;
}

bool ReplaySession::finished() const { return checker_->done(); }

const std::optional<std::string>& ReplaySession::difference() const { return checker_->difference(); }

std::unique_ptr<PanelBench> ReplaySession::takeBench() { return std::move(bench_); }

std::vector<Module*> ReplaySession::modules()
{
    std::vector<Module*> out;
    if (module_) out.push_back(module_.get());
    if (bench_)
        for (const auto& m : bench_->moduleFiles()) out.push_back(const_cast<Module*>(m.module));
    return out;
}

void ReplaySession::playTo(std::optional<uint64_t> to)
{
    const auto& events = recording_->events;
    if (validate_) {
        // validate's checks, as its command ran them, each held against the recording's.
        if (checked_) return;
        checked_ = true;
        const Header& h = recording_->header;
        checks::Options o;
        o.strictness = h.strictness;
        o.seed = h.seed;
        if (!h.variables.empty()) o.variables = inDirectory(h, h.variables);
        for (const auto& f : h.symbols) o.symbols.push_back(inDirectory(h, f));
        for (const auto& f : h.dllPath) o.dllPath.push_back(inDirectory(h, f));
        o.moduleWrites = h.moduleWrites ? options_.moduleWrites : std::nullopt;
        o.heapCheck = h.heapCheck;
        o.loaded = [this](Module& m) { checker_->loaded(m, {}); };
        checks::checkModule(inDirectory(h, h.source), o, [this](const checks::Check& c) {
            checker_->checked(c.gauge.empty() ? c.name : c.gauge + ": " + c.name, c.status == checks::Status::Fail,
                              c.message);
        });
        if (!checker_->done() && !checker_->difference())
            checker_->refused(describe(events[checker_->cursor()], 0) + ": the checks ended before it");
        updates_ = checker_->cursor();   // the checks held against the recording's
        return;
    }
    while (!checker_->difference() && checker_->cursor() < events.size()) {
        if (to && checker_->updates() >= *to) break;
        const size_t before = checker_->cursor();
        const Event& e = events[before];
        apply(e);
        if (checker_->cursor() == before && !checker_->difference())
            checker_->refused(describe(e, checker_->updates()) + ": the session did not take the recording's event");
    }
    updates_ = checker_->updates();
}

void ReplaySession::apply(const Event& e)
{
    const Header& h = recording_->header;
    if (moduleSession_) {
        switch (e.kind) {
        case EventKind::Set: moduleSession_->set(e.token, e.value); return;
        case EventKind::Failure: moduleSession_->failure(e.token, e.flag); return;
        case EventKind::Open: (void)moduleSession_->open(); return;
        case EventKind::Update: (void)moduleSession_->update(); return;
        case EventKind::Picture: {
            RenderOptions ro;
            ro.nativeSize = h.nativeSize;
            if (!h.background.empty()) ro.backgroundRgb = parseColour(h.background);
            std::optional<PrintedScale> scale;
            if (!h.noScale) scale = builtInScale(inDirectory(h, h.source), h.gauge, options_.defaultGauDir);
            if (auto s = moduleSession_->picture(ro, scale)) cairo_surface_destroy(*s);
            else checker_->refused(describe(e, checker_->updates()) + ": " + errorText(s.error()));
            return;
        }
        case EventKind::Click: break;
        case EventKind::Check: checker_->refused(describe(e, checker_->updates()) + ": a check of validate's in a session that ran none"); return;
        }
        checker_->refused(describe(e, checker_->updates()) + ": a session of one gauge takes no clicks");
        return;
    }
    if (!bench_) return;
    switch (e.kind) {
    case EventKind::Set:
        if (auto r = bench_->set(e.token, e.value); !r)
            checker_->refused(describe(e, checker_->updates()) + ": " + errorText(r.error()));
        return;
    case EventKind::Failure: bench_->setFailure(e.token, e.flag); return;
    case EventKind::Click: {
        // A click that ran is the checker's to hold against the recording's; one the bench
        // refused before anything ran (a gauge that is not there) is a difference of its own.
        const size_t before = checker_->cursor();
        if (auto r = bench_->click(e.gauge, e.x, e.y); !r && checker_->cursor() == before)
            checker_->refused(describe(e, checker_->updates()) + ": " + errorText(r.error()));
        return;
    }
    case EventKind::Update: (void)bench_->update(e.flag); return;
    case EventKind::Picture:
        if (e.own) return;   // the checker takes the panel's own pictures after their update
        if (e.gauge.empty()) {
            if (auto s = bench_->renderPanel(e.flag)) cairo_surface_destroy(*s);
        } else {
            RenderOptions ro;
            ro.nativeSize = e.flag;
            if (auto s = bench_->renderGauge(e.gauge, ro)) cairo_surface_destroy(*s);
        }
        return;
    case EventKind::Open: break;
    case EventKind::Check: checker_->refused(describe(e, checker_->updates()) + ": a check of validate's in a session that ran none"); return;
    }
    checker_->refused(describe(e, checker_->updates()) + ": a panel's gauges are opened with the panel");
}

}  // namespace gaugebench::record
