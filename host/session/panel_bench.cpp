/*
 * Runs the gauge modules of one panel together and keeps their shared state. Opening loads the
 * modules, hands them the panel's variables and failures, attaches the placed gauges and updates
 * until the needles settle. The bench holds the master copy of variable bytes and failure flags
 * and pushes each change into the loaded modules, so a module loaded later can be brought up to
 * date. An update turns module results into gauge states with a serial that marks changed
 * pictures; snapshots and the frame cache rely on it. Gauges point into the loaded modules, so a
 * reload must attach them again before the replaced modules go.
 */
#include "gaugebench/panel_bench.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>

namespace fs = std::filesystem;
using namespace gaugebench;

namespace gaugebench {

// One module of the panel, loaded or not: when loading failed, module is null and loadError says
// why. mtime and size describe the file the running module came from, and failedMtime the version
// that was refused. A reload builds a new slot and swaps it in whole, so the old one can be put
// back.
struct PanelBench::LoadedModule {
    std::string id;
    fs::path path;
    fs::file_time_type mtime{};
    uintmax_t size = 0;
    fs::file_time_type failedMtime{};   // a rebuild's half-written file: retried when it changes
    std::string problem;                // why the file on disk is not what runs (watchProblems)
    std::optional<Error> loadError;     // why the module did not load (BenchOptions::keepBroken)
    std::unique_ptr<Module> module;
    // Declared after module so that it is destroyed first, while the memory its keys point into
    // still exists.
    std::unique_ptr<SurfaceCache> surfaces;   // the module's bitmaps as cairo surfaces
};

namespace {

struct FileStamp {
    fs::file_time_type mtime{};
    uintmax_t size = 0;
    bool ok = false;
    std::string why;     // when not ok
};

// Uses the overloads that report through an error code, because a file may be missing or half
// replaced while it is being rebuilt. Both calls must succeed for ok; when both fail, why gives
// the first error.
FileStamp stamp(const fs::path& p)
{
    std::error_code ec1, ec2;
    FileStamp s;
    s.mtime = fs::last_write_time(p, ec1);
    s.size = fs::file_size(p, ec2);
    s.ok = !ec1 && !ec2;
    s.why = (ec1 ? ec1 : ec2).message();
    return s;
}

// "jet.toml:12: " before a message about a gauge the panel file places there.
std::string at(const std::string& where)
{
    return where.empty() ? std::string() : where + ": ";
}

// Two missing readings are equal, and so are two NaNs. Plain comparison would make a NaN differ
// from itself, and a gauge stuck on NaN would then count as changed at every update.
bool sameReading(const std::optional<double>& a, const std::optional<double>& b)
{
    if (a.has_value() != b.has_value())
        return false;
    if (!a)
        return true;
    return *a == *b || (std::isnan(*a) && std::isnan(*b));
}

// The element whose callback an error happened in: the context the module gives a callback's
// fault names it ("callback of needle 0x10003000"). 0 when the fault is not a callback's.
uint32_t faultedElement(const Error& e)
{
    for (const std::string& c : e.context) {
        if (!c.starts_with("callback of ")) continue;
        // The last " 0x" is taken, so the element's kind before it may hold spaces; the + 1 below
        // skips the blank, and base 16 accepts the 0x prefix.
        const size_t at = c.rfind(" 0x");
        if (at == std::string::npos) continue;
        return static_cast<uint32_t>(std::strtoul(c.c_str() + at + 1, nullptr, 16));
    }
    return 0;
}

}  // namespace

std::string faultHeadline(const Error& e)
{
    const auto place = [](const std::string& file, uint32_t line, const std::string& function) {
        std::string out = fs::path(file).filename().string();
        if (line) out += ":" + std::to_string(line);
        if (!function.empty()) out += (out.empty() ? "" : " ") + function;
        return out;
    };
    std::string where;
    if (!e.sourceFile.empty() || !e.function.empty())
        where = place(e.sourceFile, e.sourceLine, e.function);
    else if (!e.calledFile.empty() || !e.calledFunction.empty())
        where = place(e.calledFile, e.calledLine, e.calledFunction);
    const std::string what = e.violation != Violation::None ? violationName(e.violation) : e.message;
    if (where.empty()) {
        // No source line: the record or call it happened in says where.
        std::string context;
        for (const auto& c : e.context)
            context += (context.empty() ? "" : ": ") + c;
        // Context entries are joined in their stored order: "a" and "b" give "a: b: message". This
        // form uses the message even when a violation is set.
        return context.empty() ? e.message : context + ": " + e.message;
    }
    return where + ": " + what;
}

// Decides in update() whether a gauge's picture must be fetched again, so each field of a part
// that should trigger a redraw has to be compared here.
bool PartState::operator==(const PartState& o) const
{
    return name == o.name && kind == o.kind && sameReading(reading, o.reading) && sameReading(angle, o.angle) &&
           icon == o.icon && moving == o.moving;
}

PanelBench::~PanelBench() = default;

// The order matters: modules are loaded first, then variables and failures are set, so the gauges
// opened by attachGauges() already find the panel's starting state. Without keepBroken the first
// module that fails to load ends the call.
Result<std::unique_ptr<PanelBench>> PanelBench::open(Panel panel, const BenchOptions& options)
{
    std::unique_ptr<PanelBench> bench(new PanelBench);
    bench->panel_ = std::move(panel);
    bench->profile_ = std::make_shared<HostProfile>(bench->panel_.tokens.profile());
    bench->options_ = options;
    for (const auto& m : bench->panel_.modules) {
        auto slot = std::make_unique<LoadedModule>();
        slot->id = m.id;
        slot->path = m.path;
        if (auto loaded = bench->loadModule(*slot); !loaded) {
            if (!options.keepBroken)
                return loaded.error();
            // Tried again when the file changes (reloadChanged).
            const FileStamp now = stamp(slot->path);
            // A file that cannot be read is recorded with the earliest possible time, so its real
            // time differs as soon as it appears and reloadChanged() tries it.
            slot->failedMtime = now.ok ? now.mtime : fs::file_time_type::min();
            slot->size = now.size;
            slot->loadError = loaded.error();
        }
        bench->modules_.push_back(std::move(slot));
    }
    // The value goes through set(), so it is checked like any later one and also kept for modules
    // that have not loaded yet.
    for (const auto& v : bench->panel_.variables)
        GB_TRY(bench->set(v.token, v.value));
    for (uint32_t key : bench->panel_.failures)
        bench->setFailure(key, true);
    // loadModule() gives the whole list of symbol files to each module and tolerates those that do
    // not match. Here each file must have been taken up by at least one module, otherwise opening
    // fails.
    for (const auto& file : options.symbols) {
        bool used = false;
        for (const auto& slot : bench->modules_)
            used |= slot->module && slot->module->symbols() && slot->module->symbols()->path() == file.string();
        if (!used) {
            // The reason the first module gives is the one a panel of one module would.
            auto bytes = bench->modules_.empty() ? Result<PeFile>(makeError(ErrorKind::Usage, "no module"))
                                                 : PeFile::load(bench->modules_.front()->path);
            std::string why = "it belongs to none of the panel's modules";
            if (bytes)
                if (auto s = ModuleSymbols::load(file, bytes->fileBytes()); !s) why = s.error().message;
            return makeError(ErrorKind::Format, "--symbols " + file.string() + ": " + why);
        }
    }
    GB_TRY(bench->attachGauges());

    // A panel made from a module file has every gauge at (0, 0): lay them out in a row.
    auto& gs = bench->gauges_;
    // Widths of 200 and 150 put the gauges at x = 10 and x = 220; the right edge is then 370, and
    // a panel without its own width becomes 380 wide.
    if (bench->panel_.file.empty()) {
        int x = 10;
        for (auto& g : gs) {
            g.placed.x = x;
            g.placed.y = 10;
            x += g.width + 10;
        }
    }
    int right = 0, bottom = 0;
    for (const auto& g : gs) {
        right = std::max(right, g.placed.x + g.width);
        bottom = std::max(bottom, g.placed.y + g.height);
    }
    // A width or height of 0 in the panel means it is derived from the gauges, with a margin of
    // 10.
    bench->width_ = bench->panel_.width ? bench->panel_.width : right + 10;
    bench->height_ = bench->panel_.height ? bench->panel_.height : bottom + 10;
    GB_TRY(bench->settle());
    return bench;
}

// Modules that did not load are left out. The pointers belong to the bench and last until a reload
// replaces the module.
std::vector<PanelBench::ModuleFile> PanelBench::moduleFiles() const
{
    std::vector<ModuleFile> out;
    for (const auto& m : modules_)
        if (m->module)
            out.push_back({m->path, m->module.get()});
    return out;
}

// Loads the slot's file and fills the slot only once the load and the loaded hook have both
// succeeded. On failure the slot has no module, and the caller decides whether that is fatal.
Result<void> PanelBench::loadModule(LoadedModule& slot)
{
    // The stamp is taken before the file is read. If the file is rewritten during the load, the
    // kept stamp is the older one and the next reloadChanged() sees a difference and loads again.
    const FileStamp before = stamp(slot.path);
    LoadOptions lo;
    lo.profile = profile_;
    // A budget of 0 leaves the default of LoadOptions in place.
    if (options_.instructionBudget)
        lo.instructionBudget = options_.instructionBudget;
    lo.coverage = options_.coverage;
    lo.symbols = options_.symbols;
    // A panel has one list of symbol files for all its modules, so a file made for another module
    // must not stop this one; open() checks that each file found a module.
    lo.symbolsMustMatch = false;
    lo.dllPath = options_.dllPath;
    lo.moduleWrites = options_.moduleWrites;
    lo.heapCheck = options_.heapCheck;
    auto loaded = Module::load(slot.path, lo);
    if (!loaded)
        return prefixed(slot.path.filename().string() + ": ", loaded.error());
    // The hook can refuse a module that loaded well; its error is then reported like a failed
    // load.
    if (options_.loaded)
        if (auto found = options_.loaded(**loaded, slot.path); !found)
            return prefixed(slot.path.filename().string() + ": ", found.error());
    if (options_.observer)
        options_.observer->loaded(**loaded, slot.path);
    slot.surfaces = std::make_unique<SurfaceCache>();   // before the module its keys point into
    slot.module = std::move(*loaded);
    if (!slot.module->symbolsNote().empty())
        std::fprintf(stderr, "gaugebench: warning: %s: %s; reports name addresses only\n", slot.path.filename().c_str(),
                     slot.module->symbolsNote().c_str());
    slot.mtime = before.mtime;
    slot.size = before.size;
    // On a reload this carries the variables and failures set so far into the new module. During
    // open() both maps are still empty and the values follow through set() and setFailure().
    pushState(*slot.module);
    return {};
}

// Brings one module to the bench's current state and routes its key events here. The handler keeps
// a plain pointer to the bench, so the bench must stay at its address for as long as the module
// can raise events.
void PanelBench::pushState(Module& module)
{
    for (const auto& [token, raw] : values_)
        module.variables().setRaw(token, raw);
    for (const auto& [key, active] : failureState_)
        module.setFailure(key, active);
    module.setKeyEventHandler([this](uint32_t id, uint32_t value, VariableStore& store) {
        onKeyEvent(id, value, store);
    });
}

void PanelBench::onKeyEvent(uint32_t id, uint32_t value, VariableStore& store)
{
    // The host's answer is applied to the raising module's store first; click() later copies what
    // it changed to the other modules.
    answerKeyEvent(id, value, store);
    KeyEvent e{++eventSeq_, id, value};
    // Each event goes into two lists: pendingEvents_ gathers those of the current click, while
    // events_ is the running history, where the 201st event pushes out the first.
    pendingEvents_.push_back(e);
    events_.push_back(e);
    while (events_.size() > 200)
        events_.pop_front();
}

// Builds the gauges and the lists of sources and failures in local variables and stores them only
// at the end, so an error on the way leaves the previous gauges in place. The gauges hold raw
// pointers to a module and its surfaces, so this must run again whenever modules_ changes. Their
// states start without readings until the next update().
Result<void> PanelBench::attachGauges()
{
    std::map<uint32_t, FailureUse> failures;
    std::vector<uint32_t> sources;
    std::vector<Gauge> built;
    for (const auto& placed : panel_.gauges) {
        auto slot = std::find_if(modules_.begin(), modules_.end(),
                                 [&](const auto& m) { return m->id == placed.module; });
        if (slot == modules_.end())
            return makeError(ErrorKind::Usage, "gauge '" + placed.id + "': no module '" + placed.module + "'");
        Gauge g;
        g.placed = placed;
        g.state.id = placed.id;
        // Keep the serial climbing across a reload so the page fetches the new picture.
        if (auto* old = findGauge(placed.id))
            g.state.serial = old->state.serial + 1;
        // A gauge that cannot run keeps its place on the panel, at the size the panel file
        // gives it (or a square of the usual size), and shows why.
        const auto broken = [&](const Error& why) {
            g.module = nullptr;
            g.brokenBy = prefixed("gauge " + placed.id, why);
            // Without a usable width the gauge becomes a 200 x 200 square: a width of 0 or 5000
            // gives 200, while 300 gives 300 x 300.
            g.width = placed.width.value_or(200);
            if (g.width <= 0 || g.width > 4096)
                g.width = 200;
            g.height = g.width;
            g.defaultWidth = g.width;
            g.pixels = {g.width, g.height};
            g.state.error = errorText(*g.brokenBy);
            g.state.fault = g.brokenBy;
            // g is moved away here, so both callers go straight on to the next placed gauge.
            built.push_back(std::move(g));
        };
        if (!(*slot)->module) {
            broken((*slot)->loadError.value_or(makeError(ErrorKind::Io, "the module did not load")));
            continue;
        }
        Module& mod = *(*slot)->module;
        auto view = mod.gauge(placed.gauge);
        // An unknown gauge name ends the call even with keepBroken, and the message lists the
        // names the module does have.
        if (!view) {
            std::string names;
            if (auto all = mod.gauges())
                for (const auto& gv : *all)
                    names += (names.empty() ? "" : ", ") + gv.name;
            return makeError(ErrorKind::Usage, at(placed.where) + "no gauge '" + placed.gauge + "' in " +
                                                   (*slot)->path.filename().string() +
                                                   (names.empty() ? "" : " (it has: " + names + ")"));
        }
        // The same gauge of a module may be placed more than once on a panel; it is opened only
        // the first time.
        if (!mod.isOpen(placed.gauge))
            if (auto opened = mod.open(placed.gauge); !opened) {
                if (!options_.keepBroken)
                    return opened.error();
                broken(opened.error());
                continue;
            }

        g.module = &mod;
        g.surfaces = (*slot)->surfaces.get();
        GB_ASSIGN(g.pixels, mod.gaugePixelSize(placed.gauge));
        if (g.pixels.x <= 0 || g.pixels.y <= 0)
            return makeError(ErrorKind::Record, at(placed.where) + "gauge '" + placed.gauge + "' has no picture");
        g.defaultWidth = static_cast<int>(view->defaultSize);
        // The panel file's width comes first, then the gauge's default size, then its picture's
        // own width. A result outside 1 to 4096 falls back to the picture's width.
        g.width = placed.width.value_or(view->defaultSize ? static_cast<int>(view->defaultSize) : g.pixels.x);
        if (g.width <= 0 || g.width > 4096)
            g.width = g.pixels.x;
        // The height follows from the picture's proportions: a 256 x 128 picture shown 200 wide is
        // 100 high.
        g.height = static_cast<int>(std::lround(double(g.pixels.y) * g.width / g.pixels.x));

        // The list the host uses: the header's (generation 700) or the one the install
        // routine registered (generation 610).
        GB_ASSIGN(auto rects, mod.mouseAreas(placed.gauge));
        for (const auto& r : rects) {
            if (r.kind != MouseKind::Parent && r.kind != MouseKind::Child)
                continue;
            const bool child = r.kind == MouseKind::Child;
            // The last field says whether a left click does something: only a child area with a
            // click function and the single left click flag qualifies.
            MouseArea a{child, r.box.x, r.box.y, r.box.width, r.box.height, r.cursor, r.helpId,
                        child && r.click != 0 && (r.flags & frame::MouseLeftSingle)};
            // The gauge takes the first non-zero help id among its parent areas.
            if (!child && !g.helpId)
                g.helpId = r.helpId;
            g.areas.push_back(a);
        }
        // The moving parts by name, as an update lists them: what each reads and which
        // failures it obeys.
        std::vector<ElementKind> kinds;
        for (const auto& e : view->elements)
            if (e.kind != ElementKind::StaticImage)
                kinds.push_back(e.kind);
        // Names come from the list of kinds alone, and update() names its elements by the same
        // function. Static images must therefore be skipped in both loops here, or the names would
        // shift against the elements.
        const auto names = movingPartNames(kinds);
        size_t index = 0;
        std::map<uint32_t, std::string> partOf;
        for (const auto& e : view->elements) {
            if (e.kind == ElementKind::StaticImage)
                continue;
            PartSource part{names[index++], e.address, std::nullopt};
            if (e.source)
                part.token = e.source->token;
            // Links an element's address to its full name, such as "vsi.icon", for the failure
            // lists below.
            partOf[e.address] = placed.id + "." + part.name;
            g.partSources.push_back(std::move(part));
        }
        // Gathers the tokens the elements read, each once, in order of first appearance; tokens()
        // offers them even before a module has looked up a variable.
        for (const auto& e : view->elements)
            if (e.source && std::find(sources.begin(), sources.end(), e.source->token) == sources.end())
                sources.push_back(e.source->token);
        for (const auto& e : view->elements)
            for (const auto& f : e.failureList) {
                // One entry for each failure key, shared by the gauges and parts that list it. The
                // map also leaves failures_ sorted by key.
                auto& use = failures[f.key];
                use.key = f.key;
                use.action = f.action;
                if (std::find(use.gauges.begin(), use.gauges.end(), placed.id) == use.gauges.end())
                    use.gauges.push_back(placed.id);
                // Only a moving part obeys a failure (a picture that does not move has none to obey).
                const auto part = partOf.find(e.address);
                if (part != partOf.end() && std::find(use.parts.begin(), use.parts.end(), part->second) == use.parts.end())
                    use.parts.push_back(part->second);
            }
        if (placed.scale) {
            auto printed = drawPrintedScale(*view, g.pixels, *placed.scale);
            if (!printed)
                return makeError(printed.error().kind, at(placed.scaleWhere.empty() ? placed.where : placed.scaleWhere) +
                                                           "gauge '" + placed.id + "': " + printed.error().message);
            // The pointer takes ownership at once, so the surface is released even if encoding or
            // stretching below fails.
            g.underlay.reset(*printed, cairo_surface_destroy);
            GB_ASSIGN(g.underlayPng, encodePng(g.underlay.get()));
            // A second copy at the size on the panel is made once here, so snapshotPanel() can
            // hand it out without scaling it for each frame.
            GB_ASSIGN(cairo_surface_t* onPanel, stretchedSurface(g.underlay.get(), g.width, g.height));
            g.underlayOnPanel.reset(onPanel, cairo_surface_destroy);
        }
        built.push_back(std::move(g));
    }
    // Nothing below can return an error, so gauges, sources and failures change together.
    gauges_ = std::move(built);
    sourceTokens_ = std::move(sources);
    failures_.clear();
    for (auto& [key, use] : failures)
        failures_.push_back(std::move(use));
    // The cached pictures were drawn from the previous gauges.
    pngCache_.clear();
    return {};
}

// Lists parts that have the token as their source, by full name, then gauges whose module looked
// the token up, by id. Lookups are known only for a whole module, so each of its gauges is named,
// whichever of them asked.
std::vector<std::string> PanelBench::readersOf(uint32_t token) const
{
    std::vector<std::string> out;
    const auto add = [&](std::string name) {
        if (std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(std::move(name));
    };
    for (const auto& g : gauges_)
        for (const auto& p : g.partSources)
            if (p.token == token)
                add(g.placed.id + "." + p.name);
    for (const auto& g : gauges_) {
        if (!g.module)
            continue;
        const auto& asked = g.module->lookedUpTokens();
        if (std::find(asked.begin(), asked.end(), token) != asked.end())
            add(g.placed.id);
    }
    return out;
}

// The value is checked before any state changes. It is then kept in values_ as well as written to
// the loaded modules, so a module loaded later gets it through pushState().
Result<void> PanelBench::set(uint32_t token, double value)
{
    GB_TRY(checkValue(panel_.tokens, token, value));
    // A throwaway store with the panel's profile turns the number into raw bytes, so the modules
    // all receive the same encoding.
    VariableStore scratch(profile_);
    scratch.set(token, value);
    const auto raw = scratch.raw(token);
    values_[token] = raw;
    for (auto& m : modules_)
        if (m->module)
            m->module->variables().setRaw(token, raw);
    if (options_.observer)
        options_.observer->set(token, value);
    return {};
}

// Decodes the kept bytes through a scratch store, the reverse of set(). A token that was never set
// reads as a fresh store would give it.
double PanelBench::value(uint32_t token) const
{
    VariableStore scratch(profile_);
    if (auto it = values_.find(token); it != values_.end())
        scratch.setRaw(token, it->second);
    return scratch.isIntegerToken(token) ? double(scratch.getU32(token)) : scratch.getDouble(token);
}

// Known tokens come first, in the order of the panel's token table, then the others in ascending
// order. With 5, 9 and 12 in use and a table listing 12 before 5, the result is 12, 5, 9.
std::vector<uint32_t> PanelBench::tokens() const
{
    std::set<uint32_t> used(lookedUp_.begin(), lookedUp_.end());
    used.insert(sourceTokens_.begin(), sourceTokens_.end());
    for (const auto& v : panel_.variables)
        used.insert(v.token);
    std::vector<uint32_t> out;
    // Erasing as it goes keeps a token from appearing twice and leaves only the unknown ones for
    // the end.
    for (const auto& known : panel_.tokens.entries())
        if (used.erase(known.token))
            out.push_back(known.token);
    out.insert(out.end(), used.begin(), used.end());
    return out;
}

void PanelBench::setFailure(uint32_t key, bool active)
{
    // An inactive failure is stored as false, not removed, so pushState() passes that on too.
    failureState_[key] = active;
    for (auto& m : modules_)
        if (m->module)
            m->module->setFailure(key, active);
    if (options_.observer)
        options_.observer->failure(key, active);
}

bool PanelBench::failureActive(uint32_t key) const
{
    auto it = failureState_.find(key);
    return it != failureState_.end() && it->second;
}

// An id wins over a gauge name. A name counts only when a single placed gauge has it: with two
// altimeters on the panel, the shared name gives null and the id is needed. The pointer lasts
// until attachGauges() replaces the gauges.
PanelBench::Gauge* PanelBench::findGauge(std::string_view idOrName)
{
    for (auto& g : gauges_)
        if (g.placed.id == idOrName)
            return &g;
    Gauge* byName = nullptr;
    for (auto& g : gauges_)
        if (g.placed.gauge == idOrName) {
            if (byName)
                return nullptr;
            byName = &g;
        }
    return byName;
}

const PanelBench::Gauge* PanelBench::gauge(std::string_view idOrName) const
{
    // The cast only lets the const lookup share findGauge(), which changes nothing.
    return const_cast<PanelBench*>(this)->findGauge(idOrName);
}

// The whole name is tried as a gauge first, which means its first part, so ids that contain a dot
// still work. Otherwise the text after the last dot is the part: "vsi.icon" is part "icon" of
// gauge "vsi". If the gauge exists but has no such part, only ref.gauge is set.
PanelBench::PartRef PanelBench::part(std::string_view name) const
{
    PartRef ref;
    if ((ref.gauge = gauge(name))) {
        if (!ref.gauge->state.parts.empty())
            ref.part = &ref.gauge->state.parts.front();
        return ref;
    }
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || !(ref.gauge = gauge(name.substr(0, dot))))
        return ref;
    for (const PartState& p : ref.gauge->state.parts)
        if (p.name == name.substr(dot + 1))
            ref.part = &p;
    return ref;
}

// Updates the gauges one after another and does not stop at a fault: the error goes into that
// gauge's state, the rest still run, and the first error is returned at the end. With retryFaulted
// false, gauges already in error are skipped and keep their state. The element results collect in
// updated_ for settle().
Result<void> PanelBench::update(bool retryFaulted)
{
    std::optional<Error> first;
    updated_.clear();
    for (auto& g : gauges_) {
        if (!g.module || (!retryFaulted && !g.state.error.empty()))
            continue;
        auto r = g.module->update(g.placed.gauge);
        if (r)
            updated_.insert(updated_.end(), r->elements.begin(), r->elements.end());
        if (r && options_.updated)
            options_.updated(*g.module, g.placed.gauge, *r);
        // Starts from the old state to keep id and serial; the fields an update fills are cleared,
        // so a gauge that fails does not go on showing its last reading.
        GaugeState next = g.state;
        next.reading.reset();
        next.angle.reset();
        next.icon.reset();
        next.moving = false;
        next.error.clear();
        next.fault.reset();
        next.faultedPart.clear();
        next.parts.clear();
        if (!r) {
            next.error = errorText(r.error());
            next.fault = r.error();
            // Remembers which part's callback failed, so that layersOf() can leave out that part
            // alone.
            if (const uint32_t element = faultedElement(r.error()))
                for (const PartSource& p : g.partSources)
                    if (p.element == element)
                        next.faultedPart = p.name;
            if (!first)
                first = prefixed(g.placed.id + ": ", r.error());
        } else {
            std::vector<ElementKind> kinds;
            for (const ElementUpdate& e : r->elements)
                kinds.push_back(e.kind);
            const auto names = movingPartNames(kinds);
            for (size_t i = 0; i < r->elements.size(); ++i) {
                const ElementUpdate& e = r->elements[i];
                PartState part;
                part.name = names[i];
                part.kind = e.kind;
                part.reading = e.reading;
                if (e.kind == ElementKind::Needle) {
                    part.angle = e.angle;
                    // A needle is moving as long as its drawn position has not reached its target.
                    part.moving = e.sweep != e.targetSweep;
                } else {
                    part.icon = e.iconIndex;
                }
                next.parts.push_back(std::move(part));
            }
            // The gauge's own fields repeat its first part, for callers that want one reading for
            // each gauge.
            if (!next.parts.empty()) {
                const PartState& p = next.parts.front();
                next.reading = p.reading;
                next.angle = p.angle;
                next.icon = p.icon;
                next.moving = p.moving;
            }
        }
        // The serial rises only when something visible may have changed, so equal serials mean a
        // cached picture still holds. A serial of 0 has never been updated and counts as changed,
        // even for a gauge without parts.
        const bool changed = next.parts != g.state.parts || next.error != g.state.error || g.state.serial == 0;
        if (changed)
            ++next.serial;
        g.state = next;
    }
    // Stand-alone variables that the modules look up belong on the page too.
    for (auto& m : modules_) {
        if (!m->module)
            continue;
        // Tokens are only added here, so one that was looked up before a reload stays listed.
        for (uint32_t token : m->module->lookedUpTokens())
            if (std::find(lookedUp_.begin(), lookedUp_.end(), token) == lookedUp_.end())
                lookedUp_.push_back(token);
        m->module->clearServiceLog();   // nobody reads it here; it would only grow
    }
    // The observer is told before the error is returned, so it also sees updates in which a gauge
    // failed.
    if (options_.observer)
        options_.observer->updated(*this, retryFaulted);
    if (first)
        return *first;
    return {};
}

// Updates until the watch reports that the elements have come to rest, or maxUpdates is reached.
// Running out of updates is not an error: a panel that never rests still succeeds. Without
// keepBroken, the first update that fails ends it.
Result<void> PanelBench::settle(int maxUpdates)
{
    SettleWatch watch;  // the host's one rule, over every gauge of the panel
    for (int i = 0; i < maxUpdates; ++i) {
        if (options_.keepBroken) {
            // A gauge that faults keeps its fault; it is not tried again on every step (a
            // runaway callback would cost its whole budget each time).
            (void)update(i == 0);
        } else {
            GB_TRY(update());
        }
        if (watch.observe(updated_))
            return {};
    }
    return {};
}

// The point is in pixels of the gauge's own picture, not of the panel. A gauge that could not be
// attached answers with the error that broke it.
Result<gaugebench::HitResult> PanelBench::hitTest(std::string_view gaugeId, int32_t x, int32_t y) const
{
    const Gauge* g = gauge(gaugeId);
    if (!g)
        return makeError(ErrorKind::Usage, "no gauge '" + std::string(gaugeId) + "' on the panel");
    if (!g->module)
        return *g->brokenBy;
    return g->module->hitTest(g->placed.gauge, x, y);
}

// Passes a click to the gauge's module and returns the result with the key events it raised.
// Afterwards the variables the click changed are copied to the other modules; the gauge states
// stay as they are until the next update().
Result<ClickOutcome> PanelBench::click(std::string_view gaugeId, int32_t x, int32_t y)
{
    Gauge* g = findGauge(gaugeId);
    if (!g)
        return makeError(ErrorKind::Usage, "no gauge '" + std::string(gaugeId) + "' on the panel");
    // Limits are those of the unscaled picture: at 256 pixels wide, x = 255 is inside and x = 256
    // is not.
    if (x < 0 || y < 0 || x >= g->pixels.x || y >= g->pixels.y)
        return makeError(ErrorKind::Usage, "point (" + std::to_string(x) + ", " + std::to_string(y) +
                                               ") is outside " + g->placed.id + " (" + std::to_string(g->pixels.x) +
                                               " x " + std::to_string(g->pixels.y) + " pixels)");
    if (!g->module)
        return *g->brokenBy;
    // Events raised outside a click also land in this list; clearing it first keeps them out of
    // this click's outcome.
    pendingEvents_.clear();
    auto r = g->module->click(g->placed.gauge, x, y);
    if (!r) {
        Error e = prefixed(g->placed.id + ": ", r.error());
        if (options_.observer)
            options_.observer->clicked(gaugeId, x, y, e);
        return e;
    }
    ClickOutcome out{*r, std::move(pendingEvents_)};
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    pendingEvents_.clear();

    // The host's answer changed variables in the clicked module: share them with the rest.
    std::set<uint32_t> candidates;
    // Both sources are needed: tokens() knows what the modules and the panel use, while values_
    // may hold a token that was set by hand and is read by none of them.
    for (uint32_t t : tokens())
        candidates.insert(t);
    for (const auto& [t, raw] : values_)
        candidates.insert(t);
    for (uint32_t t : candidates) {
        const auto raw = g->module->variables().raw(t);
        auto it = values_.find(t);
        if (it != values_.end() && it->second == raw)
            continue;
        // A variable the bench never set and whose bytes are all zero is taken as untouched;
        // without this test each token in use would enter values_ at the first click.
        if (it == values_.end() && raw == std::array<uint8_t, 8>{})
            continue;
        values_[t] = raw;
        for (auto& m : modules_)
            if (m->module)
                m->module->variables().setRaw(t, raw);
    }
    if (options_.observer)
        options_.observer->clicked(gaugeId, x, y, out);
    return out;
}

Result<cairo_surface_t*> PanelBench::renderGauge(std::string_view gaugeId, const RenderOptions& options)
{
    Gauge* g = findGauge(gaugeId);
    if (!g)
        return makeError(ErrorKind::Usage, "no gauge '" + std::string(gaugeId) + "' on the panel");
    if (!g->module)
        return *g->brokenBy;
    RenderOptions ro = options;
    // The gauge's own cache is used unless the caller brings one, so bitmaps already converted to
    // cairo surfaces can be used again.
    if (!ro.surfaces)
        ro.surfaces = g->surfaces;
    auto drawn = gaugebench::render(*g->module, g->placed.gauge, ro);
    if (drawn && options_.observer)
        options_.observer->pictured(g->placed.id, ro.nativeSize, *drawn);
    return drawn;
}

// First of three steps: take a snapshot here, draw it with drawFrame(), which needs no bench, and
// offer the picture to keepFrame(). If the cache holds a picture with the current serial, the
// snapshot carries that PNG and no layers are gathered.
Result<FrameSnapshot> PanelBench::snapshotFrame(std::string_view gaugeId)
{
    Gauge* g = findGauge(gaugeId);
    if (!g)
        return makeError(ErrorKind::Usage, "no gauge '" + std::string(gaugeId) + "' on the panel");
    FrameSnapshot f;
    f.id = g->placed.id;
    f.serial = g->state.serial;
    if (auto cached = pngCache_.find(f.id);
        cached != pngCache_.end() && cached->second.first == f.serial && !cached->second.second.empty()) {
        f.png = cached->second.second;
        return f;
    }
    GB_ASSIGN(f.layers, layersOf(*g));
    return f;
}

Result<GaugeLayers> PanelBench::layersOf(const Gauge& g) const
{
    if (!g.module)
        return GaugeLayers{g.placed.gauge, g.pixels, {}};   // nothing to draw but its place
    GB_ASSIGN(GaugeLayers layers, gaugeLayers(*g.module, g.placed.gauge, *g.surfaces));
    // A part whose callback faulted has no reading to show: it is left out, the rest drawn.
    if (!g.state.faultedPart.empty())
        for (const PartSource& p : g.partSources)
            if (p.name == g.state.faultedPart)
                std::erase_if(layers.layers, [&](const GaugeLayers::Layer& l) { return l.element == p.element; });
    return layers;
}

// Works from the snapshot alone, so the bench may move on in the meantime. A cached picture is
// returned as it is.
Result<std::string> drawFrame(const FrameSnapshot& frame)
{
    if (frame.png)
        return *frame.png;
    GB_ASSIGN(cairo_surface_t* s, drawLayers(frame.layers, 1.0));
    auto png = encodePng(s);
    // Released before the result is looked at, so a failed encoding does not leak the surface.
    cairo_surface_destroy(s);
    return png;
}

void PanelBench::keepFrame(const FrameSnapshot& frame, const std::string& png)
{
    const Gauge* g = findGauge(frame.id);
    // The gauge may have changed since the snapshot: a picture taken at serial 7 is dropped once
    // the state has reached 8, or it would hide the newer one.
    if (g && g->state.serial == frame.serial)
        pngCache_[frame.id] = {frame.serial, png};
}

// Gathers what drawing the panel needs into a value, in the order of the panel's gauges, without
// drawing. A background that does not parse as a colour falls back to a dark grey.
PanelSnapshot PanelBench::snapshotPanel(bool mouseAreas)
{
    PanelSnapshot p;
    p.width = width_;
    p.height = height_;
    p.background = parseColour(panel_.background).value_or(0x2b2f33);
    p.mouseAreas = mouseAreas;
    p.gauges.reserve(gauges_.size());
    for (const auto& g : gauges_) {
        PanelSnapshot::Item item;
        item.x = g.placed.x;
        item.y = g.placed.y;
        item.width = g.width;
        item.height = g.height;
        item.defaultWidth = g.defaultWidth;
        item.pixels = g.pixels;
        item.faulted = !g.state.error.empty();
        item.underlay = g.underlayOnPanel;
        // If the layers cannot be gathered, the item stays in the list without them, so the gauge
        // keeps its place and the rest of the panel is still drawn.
        if (auto layers = layersOf(g))
            item.layers = std::move(*layers);
        if (mouseAreas)
            item.areas = g.areas;
        p.gauges.push_back(std::move(item));
    }
    return p;
}

// A measure of drawing work in pixels, the panel's area plus that of each gauge: 800 x 600 with
// two gauges of 200 x 200 gives 480000 + 80000 = 560000. Widening before the multiplication avoids
// overflow, and negative sizes count as 0.
uint64_t PanelBench::panelCost() const
{
    uint64_t cost = uint64_t(std::max(width_, 0)) * uint64_t(std::max(height_, 0));
    for (const auto& g : gauges_)
        cost += uint64_t(std::max(g.width, 0)) * uint64_t(std::max(g.height, 0));
    return cost;
}

// If someone still holds a reference to the last picture, the bench lets go of that surface and
// creates another, so the holder's picture is not drawn over.
Result<cairo_surface_t*> PanelBench::renderPanel(bool mouseAreas)
{
    // One panel surface drawn over frame after frame while nobody else holds it: a large
    // panel is then not mapped afresh (and faulted in page by page) for every frame. The
    // background below covers every pixel with an opaque colour.
    if (!panelSurface_ || cairo_surface_get_reference_count(panelSurface_.get()) != 1 ||
        cairo_surface_status(panelSurface_.get()) != CAIRO_STATUS_SUCCESS)
        panelSurface_.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_), cairo_surface_destroy);
    auto drawn = drawPanel(snapshotPanel(mouseAreas), nullptr, panelSurface_.get());
    if (drawn && options_.observer)
        options_.observer->pictured("", mouseAreas, *drawn);
    return drawn;
}

// Loads modules whose files changed and returns how many were replaced. Either all changed modules
// take effect or, on an error, the old ones go back into their slots and keep running. A module
// that never loaded does not count as such an error.
Result<int> PanelBench::reloadChanged()
{
    // Old modules stay alive until the gauges are attached to the new ones.
    std::vector<std::pair<size_t, std::unique_ptr<LoadedModule>>> replaced;
    // Puts the old modules back by index, which destroys the new ones that stood in their place.
    auto restore = [&] {
        for (auto& [index, old] : replaced)
            modules_[index] = std::move(old);
    };
    for (size_t i = 0; i < modules_.size(); ++i) {
        auto& slot = modules_[i];
        const FileStamp now = stamp(slot->path);
        if (!now.ok) {
            slot->problem = slot->path.filename().string() + ": " + now.why +
                            (slot->module ? " (the loaded module keeps running)" : "");
            continue;
        }
        // Time and size both match the running module, so an earlier problem, such as the file
        // being gone for a moment, is over.
        if (now.mtime == slot->mtime && now.size == slot->size) {
            slot->problem.clear();
            continue;
        }
        // This version was already refused; it is not loaded again until the file's time changes,
        // and the reported problem stays.
        if (now.mtime == slot->failedMtime)
            continue;
        auto fresh = std::make_unique<LoadedModule>();
        fresh->id = slot->id;
        fresh->path = slot->path;
        if (auto r = loadModule(*fresh); !r) {
            slot->failedMtime = now.mtime;
            if (!slot->module) {
                // Still not one that loads: its gauges show the new reason.
                slot->problem.clear();
                slot->loadError = r.error();
                for (auto& g : gauges_)
                    if (!g.module && g.placed.module == slot->id) {
                        g.brokenBy = prefixed("gauge " + g.placed.id, r.error());
                        g.state.error = errorText(*g.brokenBy);
                        g.state.fault = g.brokenBy;
                        // The error text on the gauge is new, so its picture has to be fetched
                        // again.
                        ++g.state.serial;
                    }
                continue;
            }
            slot->problem = errorText(r.error());
            // The gauges still point to the old modules at this stage, so they need not be
            // attached again. Other changed files still differ from their old stamps and are
            // loaded at the next call.
            restore();
            return r.error();
        }
        // The old module moves to replaced and is destroyed only on return, after attachGauges()
        // has turned the gauges to the new one.
        replaced.emplace_back(i, std::move(slot));
        slot = std::move(fresh);
    }
    if (replaced.empty())
        return 0;
    if (auto r = attachGauges(); !r) {
        for (auto& [index, old] : replaced) {
            // Must come before restore(): it reads the refused file's time from the new module,
            // which restore() destroys. With that time noted, the same file is not tried at each
            // call.
            old->failedMtime = modules_[index]->mtime;
            old->problem = errorText(r.error());
        }
        restore();
        // Builds the gauges on the restored modules again. If even that fails, its error is the
        // one returned.
        if (auto back = attachGauges(); !back)
            return back.error();
        return r.error();
    }
    ++reloads_;
    // A module that loads but faults while it runs is kept: its gauges show their faults.
    (void)update();
    return static_cast<int>(replaced.size());
}

// Joins the problems of the modules with "; " in panel order; an empty string means there is none
// to report.
std::string PanelBench::watchProblems() const
{
    std::string out;
    for (const auto& m : modules_)
        if (!m->problem.empty())
            out += (out.empty() ? "" : "; ") + m->problem;
    return out;
}

}  // namespace gaugebench
