// The checks of one module (gaugebench/module_checks.h).
#include "gaugebench/module_checks.h"

#include "gaugebench/panel_file.h"
#include "gaugebench/record_checks.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "figures.h"

namespace gaugebench::checks {
namespace {


Error problem(std::string message) { return makeError(ErrorKind::Abi, std::move(message)); }


// One input for the value path: what every source token of a gauge is set to.
struct Input {
    double value = 0;       // tokens holding a 64-bit float
    uint32_t integer = 0;   // integer tokens (the low half; the high half is zero)
    bool allOnes = false;   // every byte 0xFF, whatever the token holds
};

std::array<uint8_t, 8> bytesFor(const Input& in, bool integerToken)
{
    std::array<uint8_t, 8> b{};
    if (in.allOnes) b.fill(0xFF);
    else if (integerToken) std::memcpy(b.data(), &in.integer, 4);
    else b = std::bit_cast<std::array<uint8_t, 8>>(in.value);
    return b;
}

std::set<uint32_t> sourceTokens(const GaugeView& g)
{
    std::set<uint32_t> tokens;
    for (const auto& e : g.elements)
        if (e.source) tokens.insert(e.source->token);
    return tokens;
}

// "token 61 = nan, token 307 = 4294967295": each token as the module's host profile types it.
std::string describe(Module& m, const GaugeView& g, const Input& in)
{
    std::string text;
    for (uint32_t t : sourceTokens(g))
        text += (text.empty() ? "token " : ", token ") + std::to_string(t) + " = " +
                (in.allOnes ? "all bits set" : m.variables().isIntegerToken(t) ? std::to_string(in.integer) : num(in.value));
    return text.empty() ? "no source tokens" : text;
}

// The inputs a careless host or a broken simulation could hand a gauge.
std::vector<Input> hostileInputs()
{
    using L = std::numeric_limits<double>;
    const double floats[] = {L::quiet_NaN(), -L::quiet_NaN(), L::infinity(), -L::infinity(), 0.0, -0.0,
                             L::denorm_min(), -L::denorm_min(), 2.2250738585072009e-308, 1e308, -1e308,
                             L::max(), -L::max(), L::min()};
    const uint32_t integers[] = {0, 1, 7, 8, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    std::vector<Input> out;
    for (size_t i = 0; i < std::max(std::size(floats), std::size(integers)); ++i)
        out.push_back({floats[i % std::size(floats)], integers[i % std::size(integers)]});
    out.push_back({0, 0, true});  // integer tokens with garbage in their upper half too
    return out;
}

// Seeded inputs: mostly on and around the gauge's scales, some plain random bit patterns.
std::vector<Input> randomInputs(const GaugeView& g, int count, uint64_t seed)
{
    double lo = 0, hi = 1;
    bool any = false;
    for (const auto& e : g.elements)
        for (const auto& c : e.calibration) {
            lo = any ? std::min(lo, c.value) : c.value;
            hi = any ? std::max(hi, c.value) : c.value;
            any = true;
        }
    const double span = std::max(hi - lo, 1.0);
    std::mt19937_64 rng(seed ^ std::hash<std::string>{}(g.name));
    std::uniform_real_distribution<double> onScale(lo - span, hi + span);
    std::vector<Input> out;
    for (int i = 0; i < count; ++i) {
        const uint64_t bits = rng();
        const double f = i % 4 == 3 ? std::bit_cast<double>(bits) : onScale(rng);
        const uint32_t k = i % 2 ? static_cast<uint32_t>(bits >> 32) : static_cast<uint32_t>(bits % 10);
        out.push_back({f, k});
    }
    return out;
}

void apply(Module& m, const GaugeView& g, const Input& in)
{
    for (uint32_t t : sourceTokens(g)) m.variables().setRaw(t, bytesFor(in, m.variables().isIntegerToken(t)));
}

// What one run of inputs showed: the first odd reading of each element (NaN, or off its
// scale), and the costliest call of each callback.
struct Observations {
    const RecordNames* names = nullptr;            // names the parts and their callbacks
    std::map<uint32_t, std::string> oddReading;    // by element address
    std::map<uint32_t, uint64_t> maxInstructions;  // by element address

    std::string odd() const
    {
        std::string list;
        for (const auto& [address, text] : oddReading) list += (list.empty() ? "" : "; ") + text;
        return list;
    }
    void merge(const Observations& other)
    {
        for (const auto& [address, most] : other.maxInstructions)
            maxInstructions[address] = std::max(maxInstructions[address], most);
    }

    void note(Module& m, const GaugeView& g, const UpdateResult& up, const Input& in)
    {
        for (const auto& u : up.elements) {
            auto& most = maxInstructions[u.element];
            most = std::max(most, u.call.instructions);
            if (oddReading.count(u.element)) continue;
            const double r = std::bit_cast<double>(u.callbackBits);
            const ElementView* e = g.elementAt(u.element);
            const char* kind = u.kind == ElementKind::Needle ? "needle" : "icon";
            // "needle gauge::dialNeedle (oiltemp.cpp:60) (oiltemp.needle), callback NeedleValue
            // (oiltemp.cpp:36),": the part as the debug file and the panel name it.
            std::string part = std::string(kind) + " " + hex(u.element);
            if (names && e) {
                const std::string named = names->element(g, *e), panel = names->part(g, *e);
                part = std::string(kind) + " " + named + (named == panel ? "" : " (" + panel + ")") + ", callback " +
                       names->function(e->callback) + ",";
            }
            if (std::isnan(r)) {
                oddReading[u.element] = part + " read NaN for " + describe(m, g, in);
            } else if (e && !e->calibration.empty()) {
                auto [lo, hi] = std::minmax_element(e->calibration.begin(), e->calibration.end(),
                                                    [](const auto& a, const auto& b) { return a.value < b.value; });
                if (r < lo->value || r > hi->value)
                    oddReading[u.element] = part + " read " + num(r) + " for " + describe(m, g, in) + ", outside its scale " +
                                            num(lo->value) + " .. " + num(hi->value);
            }
        }
    }
};

// Nothing of any gauge may stay installed once its gauge is closed.
Result<void> nothingInstalled(const Module& m, const std::vector<GaugeView>& all, const std::string& when)
{
    for (const auto& h : all) {
        for (uint32_t root : h.elementListEntries)
            if (m.treeInstalled(root))
                return problem("element tree " + hex(root) + " of gauge " + h.name + " still installed " + when);
        if (m.mouseListRegistered(h.address))
            return problem("mouse list of gauge " + h.name + " still registered " + when);
    }
    if (m.bitmapsLoaded() != 0)
        return problem(std::to_string(m.bitmapsLoaded()) + " bitmap(s) still loaded " + when);
    if (m.imageRecordsLive() != 0)
        return problem(std::to_string(m.imageRecordsLive()) + " image record(s) still allocated " + when);
    return {};
}

Result<void> lifecycle(Module& m, const GaugeView& g, const std::vector<GaugeView>& all)
{
    for (int round = 1; round <= 2; ++round) {
        GB_TRY(m.open(g.name));
        GB_TRY(m.update(g.name));
        GB_TRY(m.close(g.name));
        GB_TRY(nothingInstalled(m, all, "after close number " + std::to_string(round)));
    }
    return {};
}

// Every input, then `updates` updates of the gauge with it.
Result<void> feed(Module& m, const GaugeView& g, const std::vector<Input>& inputs, int updates, Observations& seen)
{
    GB_TRY(m.open(g.name));
    for (const auto& in : inputs) {
        apply(m, g, in);
        for (int i = 0; i < updates; ++i) {
            auto up = m.update(g.name);
            if (!up) return prefixed("with " + describe(m, g, in), up.error());
            seen.note(m, g, *up, in);
        }
    }
    return m.close(g.name);
}

Result<std::string> clickEverything(Module& m, const GaugeView& g)
{
    GB_TRY(m.open(g.name));
    GB_ASSIGN(auto areas, m.mouseAreas(g.name));
    std::string what;
    int clicked = 0;
    for (const auto& r : areas) {
        if (r.kind != MouseKind::Parent && r.kind != MouseKind::Child) continue;
        const int32_t x = r.box.x + r.box.width / 2, y = r.box.y + r.box.height / 2;
        m.clearServiceLog();
        GB_ASSIGN(auto click, m.click(g.name, x, y));
        ++clicked;
        std::string events;
        for (const auto& s : m.serviceLog())
            if (s.offset == service::TriggerKeyEvent && s.args.size() >= 2)
                events += (events.empty() ? "" : ", ") + std::string("key event ") + hex(s.args[0]) + " value " +
                          std::to_string(s.args[1]);
        if (click.called || !events.empty())
            what += "; (" + std::to_string(x) + ", " + std::to_string(y) + "): " + (events.empty() ? "no key event" : events);
        GB_TRY(m.update(g.name));
    }
    GB_TRY(m.close(g.name));
    if (clicked == 0) return std::string();
    return std::to_string(clicked) + " area(s) clicked" + what;
}

Result<void> failures(Module& m, const GaugeView& g, const std::set<uint32_t>& keys)
{
    GB_TRY(m.open(g.name));
    GB_TRY(m.update(g.name));
    for (uint32_t key : keys) {
        m.setFailure(key, true);
        auto set = m.update(g.name);
        m.setFailure(key, false);
        if (!set) return prefixed("with failure " + std::to_string(key) + " set", set.error());
        auto cleared = m.update(g.name);
        if (!cleared) return prefixed("after failure " + std::to_string(key) + " cleared", cleared.error());
    }
    return m.close(g.name);
}

// --- what the bench can see in the records and resources, without running a callback ---------

// Validate's rows of the record checks (gaugebench/record_checks.h) of one gauge: a row fails
// with every finding that fails it, warns with the others, passes with what was looked at.
// `cannotRun` becomes the first finding the gauge cannot run with ("" for none).
std::vector<Check> recordRows(Module& m, const GaugeView& g, const RecordNames& names, std::string& cannotRun)
{
    std::map<std::string, int> looked;
    const std::vector<Finding> findings = recordFindings(m, g, names, true, &looked);
    const std::map<std::string, std::string> what = {{"pictures", "elements"},
                                                     {"needle pivots", "needles"},
                                                     {"calibration points", "calibration points"},
                                                     {"mouse boxes", "mouse boxes"}};
    std::vector<Check> rows;
    for (const char* name : kRecordChecks) {
        std::string failed, warned;
        std::optional<Error> first;
        for (const auto& f : findings) {
            if (f.check != name) continue;
            std::string& list = f.failsValidate ? failed : warned;
            list += (list.empty() ? "" : "; ") + f.text();
            if (f.severity == Severity::Error && cannotRun.empty()) cannotRun = f.text();
            if (f.failsValidate && !first) first = f.error();
        }
        if (!failed.empty()) rows.push_back({g.name, name, Status::Fail, failed + (warned.empty() ? "" : "; " + warned), first});
        else if (!warned.empty()) rows.push_back({g.name, name, Status::Warning, warned});
        else if (looked[name] == 0) rows.push_back({g.name, name, Status::Skipped, "no " + what.at(name)});
        else rows.push_back({g.name, name, Status::Pass, std::to_string(looked[name]) + " " + what.at(name) + " checked"});
    }
    return rows;
}

// The version resource with every field the kit writes. A module without one fails; one
// made without the kit that leaves fields out warns.
Check versionResource(const Module& m)
{
    auto v = m.versionInfo();
    if (!v)
        return {"", "version resource", Status::Fail,
                (m.file().resourceIds(16).empty() ? "the module has no version resource"
                                                  : "the version resource cannot be read") +
                    std::string(" (") + errorText(v.error()) + ")"};
    std::string missing;
    for (const char* key : {"CompanyName", "FileDescription", "FileVersion", "LegalCopyright", "ProductName", "ProductVersion"}) {
        auto it = std::find_if(v->strings.begin(), v->strings.end(), [&](const auto& kv) { return kv.first == key; });
        if (it == v->strings.end() || it->second.find_first_not_of(std::string("\0 ", 2)) == std::string::npos)
            missing += (missing.empty() ? "" : ", ") + std::string(key);
    }
    if (v->translations.empty()) missing += (missing.empty() ? "" : ", ") + std::string("Translation");
    if (!missing.empty()) return {"", "version resource", Status::Warning, "without " + missing};
    const auto& fv = v->fileVersion;
    return {"", "version resource", Status::Pass,
            "file version " + std::to_string(fv[0]) + "." + std::to_string(fv[1]) + "." + std::to_string(fv[2]) + "." +
                std::to_string(fv[3])};
}

uint32_t otherBase(const Module& m)
{
    const uint32_t preferred = m.preferredImageBase();
    return preferred >= 0x40000000 ? preferred - 0x10000000 : preferred + 0x10000000;
}

// Runs `read`, telling `onFile` which file it reads before and that it is done after.
template <typename F>
auto reading(const Options& o, const std::string& what, const F& read)
{
    if (o.onFile) o.onFile(FileUse::Reading, what);
    auto r = read();
    if (o.onFile) o.onFile(FileUse::Reading, "");
    return r;
}

// The debug file of the module in `file`, read apart from the module so that a reader that
// crashes is named: the first given that belongs to the module, else the one beside it.
// None that belongs is no failure: the checks run without names.
// What the module imports, as the loader bound it: nothing (a freestanding module), or each
// import provided by the bench's tables or a DLL beside it; one the bench does not provide is
// a warning here (a call of it faults where it is made, and fails the check that makes it).
Check importsCheck(const Module& m)
{
    const auto& imports = m.boundImports();
    if (imports.empty()) return {"", "freestanding", Status::Pass, "imports nothing"};
    size_t provided = 0, fromDlls = 0;
    std::vector<std::string> traps;
    for (const BoundImport& b : imports) {
        if (b.trap) traps.push_back(b.dll + "!" + b.function);
        else if (b.provided) ++provided;
        else ++fromDlls;
    }
    std::string seen = std::to_string(imports.size()) + " import(s): " + std::to_string(provided) +
                       " from the bench's tables, " + std::to_string(fromDlls) + " from DLLs loaded with it";
    if (traps.empty()) return {"", "imports", Status::Pass, seen};
    const auto list = [](const std::vector<std::string>& names) {
        std::string out;
        for (size_t i = 0; i < names.size() && i < 8; ++i) out += (i ? ", " : "") + names[i];
        if (names.size() > 8) out += ", ... (" + std::to_string(names.size() - 8) + " more)";
        return out;
    };
    std::vector<std::string> called;
    for (const BoundImport& b : imports)
        if (b.called && std::find(called.begin(), called.end(), b.dll + "!" + b.function) == called.end())
            called.push_back(b.dll + "!" + b.function);
    seen += "; " + std::to_string(traps.size()) + " the bench does not provide (a call of one faults): " + list(traps);
    // One never called is a warning; module code that called one needs what the bench lacks.
    if (called.empty()) return {"", "imports", Status::Warning, seen};
    return {"", "imports", Status::Fail, seen + "; module code called " + list(called)};
}

// The runtime's startup and shutdown of a module built the ordinary way (Module::startUp,
// shutDown), phase by phase: each ran without a fault and left the x87 control word and MXCSR
// as the platform gives them (the audit of every call checks both); the first phase that
// did not fails the row with its error.
Check startupAndShutdown(const std::vector<StartupPhase>& startup, const std::vector<StartupPhase>* shutdown)
{
    const auto names = [](const std::vector<StartupPhase>& phases) {
        std::string out;
        for (const StartupPhase& p : phases) out += (out.empty() ? "" : ", ") + p.name;
        return out;
    };
    for (const auto* phases : {&startup, shutdown})
        if (phases)
            for (const StartupPhase& p : *phases)
                if (p.error) {
                    const std::string when = phases == &startup ? "startup" : "shutdown";
                    if (p.error->emulatorGaveUp)
                        return {"", "startup and shutdown", Status::Skipped, "not run: " + errorText(*p.error)};
                    return {"", "startup and shutdown", Status::Fail, when + ": " + errorText(*p.error), *p.error};
                }
    std::string seen = "startup: " + std::to_string(startup.size()) + " phase(s) clean (" + names(startup) + ")";
    if (shutdown) seen += "; shutdown: " + std::to_string(shutdown->size()) + " phase(s) clean (" + names(*shutdown) + ")";
    return {"", "startup and shutdown", Status::Pass,
            seen + "; each without a fault, leaving the x87 control word 0x027F and MXCSR 0x1F80"};
}

// How much of the C runtime's startup and shutdown went through the platform: the entries
// of the initialiser lists _initterm called, and the exit handlers registered and run. A
// handler given to atexit that never ran (a shutdown cut short) is a warning.
Check constructorsAndExitHandlers(const Module& m)
{
    const RuntimeCounts c = m.runtimeCounts();
    std::string seen = std::to_string(c.initializers) + " initialiser(s) called through _initterm; ";
    if (c.dllExitHandlers + c.exitHandlers == 0)
        seen += "no exit handler registered with the platform (a runtime that keeps its own table runs it in its "
                "DllMain at detach, a phase of the shutdown)";
    else
        seen += std::to_string(c.dllExitHandlers) + " exit handler(s) added to the module's own tables with __dllonexit (its "
                "runtime runs them at detach), " + std::to_string(c.exitHandlers) + " given to atexit or _onexit, " +
                std::to_string(c.exitHandlersRun) + " of those run";
    if (c.exitHandlersRun < c.exitHandlers)
        return {"", "constructors and exit handlers", Status::Warning,
                seen + ": " + std::to_string(c.exitHandlers - c.exitHandlersRun) + " never ran"};
    return {"", "constructors and exit handlers", Status::Pass, seen};
}

// What the module wrote while checked (OutputDebugString, stdout and stderr, message boxes):
// how many lines, by function. Its lines are in validate's reports.
Check moduleLog(const Module& m)
{
    const std::vector<ModuleOutputLine> lines = m.output();
    const size_t written = std::max(m.outputWritten(), lines.size());
    if (written == 0) return {"", "module log", Status::Pass, "wrote nothing"};
    std::map<std::string, size_t> byFunction;
    for (const ModuleOutputLine& l : lines) ++byFunction[l.function];
    std::string seen;
    for (const auto& [function, n] : byFunction) seen += (seen.empty() ? "" : ", ") + std::to_string(n) + " " + function;
    std::string text = "wrote " + std::to_string(written) + " line(s): " + seen;
    if (written > lines.size()) text += " in the first " + std::to_string(lines.size()) + ", the ones kept";
    return {"", "module log", Status::Pass, text};
}

// `note`: why a debug file there was refused ("" when none was).
std::shared_ptr<const ModuleSymbols> debugFileOf(const std::filesystem::path& file, const Options& o, std::string& note)
{
    auto pe = reading(o, "the module " + file.string(), [&] { return PeFile::load(file); });
    if (!pe) return nullptr;   // the load check says what is wrong with it
    std::vector<std::filesystem::path> candidates = o.symbols;
    std::error_code ec;
    if (candidates.empty() && std::filesystem::exists(ModuleSymbols::besideModule(file), ec))
        candidates.push_back(ModuleSymbols::besideModule(file));
    const std::vector<uint8_t> bytes = pe->fileBytes();
    for (const auto& c : candidates) {
        auto s = reading(o, "the debug file " + c.string(), [&] { return ModuleSymbols::load(c, bytes); });
        if (s) return *s;
        if (note.empty()) note = errorText(s.error());
    }
    return nullptr;
}

// The same inputs at the preferred base and rebased give the same callback results, bit for bit.
Result<void> sameAfterRebase(const std::filesystem::path& file, uint32_t base, const Options& o, const LoadOptions& like,
                             const std::set<std::string>& broken)
{
    const int strictness = o.strictness;
    const uint64_t seed = o.seed;
    LoadOptions here = like;
    here.attach = true;
    here.coverage = false;
    GB_ASSIGN(auto home, reading(o, "the module " + file.string(), [&] { return Module::load(file, here); }));
    LoadOptions moved = here;
    moved.imageBase = base;
    GB_ASSIGN(auto away, reading(o, "the module " + file.string(), [&] { return Module::load(file, moved); }));
    const uint32_t delta = base - home->imageBase();
    GB_ASSIGN(auto gauges, home->gauges());
    for (const auto& g : gauges) {
        if (broken.count(g.name)) continue;
        GB_TRY(home->open(g.name));
        GB_TRY(away->open(g.name));
        for (const auto& in : randomInputs(g, 2 * strictness, seed)) {
            apply(*home, g, in);
            apply(*away, g, in);
            GB_ASSIGN(auto a, home->update(g.name));
            GB_ASSIGN(auto b, away->update(g.name));
            for (size_t i = 0; i < a.elements.size() && i < b.elements.size(); ++i)
                if (a.elements[i].callbackBits != b.elements[i].callbackBits || b.elements[i].element != a.elements[i].element + delta)
                    return problem("gauge " + g.name + " element " + hex(a.elements[i].element) + " read " +
                                   num(std::bit_cast<double>(a.elements[i].callbackBits)) + " at the preferred base, " +
                                   num(std::bit_cast<double>(b.elements[i].callbackBits)) + " rebased, for " + describe(*home, g, in));
        }
        GB_TRY(home->close(g.name));
        GB_TRY(away->close(g.name));
    }
    return {};
}

// The checked heap's rows, one a kind of finding (GAUGEBENCH_HEAP_RULES), from what the
// module's calls met (Module::heapFindings: misuses, never-written reads, leaks of each
// install and kill) and the blocks it still held once detached. A leak each cycle fails; a
// read of never-written bytes warns; blocks left at unload warn, and fail at the top strictness.
constexpr int kTopStrictness = 10;
std::vector<Check> heapRows(const Module& m, const Options& o)
{
    if (!m.ordinary()) return {{"", "heap", Status::Skipped, "a freestanding module: no heap"}};
    if (!m.checkedHeap()) return {{"", "heap", Status::Skipped, "not checked (--no-heap-check)"}};
    std::vector<Error> found = m.heapFindings();
    for (Error& e : m.heapLeftAtUnload()) found.push_back(std::move(e));
    // What the module still points at is no leak (a runtime keeps its pools to the end): the
    // unload row names it when it passes.
    std::string reachable;
    for (const Error& e : m.heapLeftAtUnload(false)) reachable += (reachable.empty() ? "" : "; ") + e.message;
    std::vector<Check> rows;
    const auto row = [&](Violation v, const char* name) {
        std::vector<const Error*> of;
        for (const Error& e : found)
            if (e.violation == v) of.push_back(&e);
        const std::string title = std::string("heap: ") + name;
        if (of.empty())
            return rows.push_back({"", title, Status::Pass,
                                   v == Violation::HeapLeakAtUnload && !reachable.empty() ? "none lost; " + reachable : "none"});
        std::string text = errorText(*of.front());
        if (of.size() > 1) text += " (and " + std::to_string(of.size() - 1) + " more)";
        const bool warns = v == Violation::HeapUninitialisedRead || (v == Violation::HeapLeakAtUnload && o.strictness < kTopStrictness);
        if (warns) return rows.push_back({"", title, Status::Warning, std::move(text), *of.front()});
        rows.push_back({"", title, Status::Fail, std::move(text), *of.front()});
    };
#define GAUGEBENCH_HEAP_ROW(enumerator, name, ...) row(Violation::enumerator, name);
    GAUGEBENCH_HEAP_RULES(GAUGEBENCH_HEAP_ROW)
#undef GAUGEBENCH_HEAP_ROW
    return rows;
}

}  // namespace

const char* statusName(Status s)
{
    switch (s) {
    case Status::Pass: return "pass";
    case Status::Fail: return "fail";
    case Status::Warning: return "warning";
    case Status::Skipped: return "skipped";
    }
    return "?";
}

void checkModule(const std::filesystem::path& file, const Options& s, const std::function<void(Check)>& emitCheck)
{
    // The module's output so far goes to onOutput before each check that follows it.
    const Module* writer = nullptr;
    size_t told = 0;
    auto tellOutput = [&] {
        if (!writer || !s.onOutput || writer->outputWritten() <= told) return;  // nothing new
        const std::vector<ModuleOutputLine> lines = writer->output();
        for (; told < lines.size(); ++told) s.onOutput(lines[told]);
    };
    auto emit = [&](Check c) {
        tellOutput();
        emitCheck(std::move(c));
    };
    auto done = [&](std::string gauge, std::string name, const Result<void>& r, std::string passed = "") {
        if (!r && r.error().emulatorGaveUp)
            return emit({std::move(gauge), std::move(name), Status::Skipped, "not run: " + errorText(r.error())});
        if (r) return emit({std::move(gauge), std::move(name), Status::Pass, std::move(passed)});
        emit({std::move(gauge), std::move(name), Status::Fail, errorText(r.error()), r.error()});
    };
    // The module's own variables (its variables file, --variables) as every panel takes them.
    TokenNames names;
    for (const auto& extra : {variablesFileOf(file), s.variables.empty() ? std::nullopt
                                                                         : std::optional<std::filesystem::path>(s.variables)})
        if (extra)
            if (auto r = reading(s, "the variables file " + extra->string(), [&] { return loadVariablesFile(*extra, names); }); !r)
                return done("", "variables file", r.error());
    const auto profile = std::make_shared<const HostProfile>(names.profile());
    LoadOptions plain;
    plain.attach = false;
    plain.profile = profile;
    plain.coverage = s.coverage;
    std::string refused;
    plain.symbolTable = debugFileOf(file, s, refused);
    plain.dllPath = s.dllPath;
    plain.moduleWrites = s.moduleWrites;
    plain.heapCheck = s.heapCheck;
    plain.findSymbols = false;
    auto loaded = reading(s, "the module " + file.string(), [&] { return Module::load(file, plain); });
    if (!loaded) return done("", "load", loaded.error());
    Module& m = **loaded;
    if (s.loaded) s.loaded(m);
    writer = &m;
    if (refused.empty()) refused = m.symbolsNote();  // a debug file whose rows do not fit the code
    done("", "load", {}, "at its preferred base " + hex(m.imageBase()) + (refused.empty() ? "" : "; " + refused + ": reports name addresses only"));
    emit(versionResource(m));
    auto link = m.linkage();
    auto gauges = m.gauges();
    if (!link || !gauges) return done("", "records", link ? gauges.error() : link.error());

    const bool entry = m.file().entryPointRva() != 0;
    auto entryPoint = [&](uint32_t reason, const char* name) {
        if (!entry) return emit({"", name, Status::Skipped, "no entry point"});
        auto r = m.callEntryPoint(reason);
        if (r && reason == 1 && r->eax == 0) return done("", name, problem("the entry point refused process attach"));
        done("", name, r ? Result<void>() : r.error(), r ? "returns " + std::to_string(r->eax) : "");
    };
    auto moduleRoutine = [&](bool init) {
        const char* name = init ? "module init" : "module deinit";
        if ((init ? link->initRoutine : link->deinitRoutine) == 0) return emit({"", name, Status::Skipped, "none"});
        auto r = init ? m.callModuleInit() : m.callModuleDeinit();
        done("", name, r ? Result<void>() : r.error(), r ? "returns " + std::to_string(r->eax) : "");
    };
    // A module built the ordinary way starts as the platform's loader starts it: its DLLs,
    // then its runtime's startup; a freestanding one is its entry point alone.
    std::vector<StartupPhase> startup;
    bool started = true;
    if (m.ordinary()) {
        startup = m.startUp();
        started = startup.empty() || !startup.back().error;
        if (!started) emit(startupAndShutdown(startup, nullptr));
    } else {
        entryPoint(1, "entry point: process attach");
    }
    moduleRoutine(true);
    entryPoint(2, "entry point: thread attach");
    entryPoint(3, "entry point: thread detach");

    const auto hostile = hostileInputs();
    Observations seen;  // the whole module's callbacks, for their cost
    // After a check that failed half-way, close whatever is still open or installed, so the
    // next check starts from a clean panel and blames nobody for it.
    auto tidy = [&] {
        for (const auto& h : *gauges) {
            bool held = m.isOpen(h.name) || m.mouseListRegistered(h.address);
            for (uint32_t root : h.elementListEntries) held = held || m.treeInstalled(root);
            if (held) (void)m.close(h.name);
        }
    };
    // Hostile, then seeded random inputs: a failed call fails the check, an odd reading warns.
    const RecordNames recordNames(m);
    auto values = [&](const GaugeView& g, const char* name, const std::vector<Input>& inputs, int updates,
                      const std::string& passed) {
        Observations run;
        run.names = &recordNames;
        auto r = feed(m, g, inputs, updates, run);
        tidy();
        seen.merge(run);
        if (r && !run.oddReading.empty()) return emit({g.name, name, Status::Warning, run.odd()});
        done(g.name, name, r, passed);
    };
    std::set<std::string> broken;   // gauges whose records they cannot run with
    for (const auto& g : *gauges) {
        std::string cannotRun;
        for (auto& row : recordRows(m, g, recordNames, cannotRun)) emit(std::move(row));
        if (!cannotRun.empty()) {
            // Its every call would fail for the record's sake, and blame whatever met it first.
            broken.insert(g.name);
            for (const char* name : {"lifecycle", "hostile inputs", "random inputs", "mouse", "failures"})
                emit({g.name, name, Status::Skipped, "not run: the gauge cannot run with " + cannotRun});
            continue;
        }
        tidy();
        done(g.name, "lifecycle", lifecycle(m, g, *gauges), "open, update, close, twice; nothing left installed");
        tidy();
        values(g, "hostile inputs", hostile, 1 + s.strictness / 3, std::to_string(hostile.size()) + " inputs");
        const int count = 10 * s.strictness;
        values(g, "random inputs", randomInputs(g, count, s.seed), s.strictness,
               std::to_string(count) + " inputs, seed " + std::to_string(s.seed));

        auto clicks = clickEverything(m, g);
        tidy();
        if (!clicks) done(g.name, "mouse", clicks.error());
        else if (clicks->empty()) emit({g.name, "mouse", Status::Skipped, "no mouse areas"});
        else emit({g.name, "mouse", Status::Pass, *clicks});

        std::set<uint32_t> keys;
        for (const auto& e : g.elements)
            for (const auto& f : e.failureList) keys.insert(f.key);
        if (keys.empty()) {
            emit({g.name, "failures", Status::Skipped, "declares no failure keys"});
        } else {
            std::string list;
            for (uint32_t k : keys) list += (list.empty() ? "keys " : ", ") + std::to_string(k);
            done(g.name, "failures", failures(m, g, keys), list + " set and cleared");
            tidy();
        }
    }

    // A callback that costs far more than the module's others.
    std::vector<uint64_t> costs;
    for (const auto& [address, most] : seen.maxInstructions) costs.push_back(most);
    if (costs.empty()) {
        emit({"", "callback cost", Status::Skipped, "no callbacks"});
    } else {
        std::sort(costs.begin(), costs.end());
        const uint64_t median = costs[costs.size() / 2];
        std::string heavy;
        // "the callback of needle gauge::oilNeedle (oiltemp.cpp:61), OilNeedleValue (oiltemp.cpp:48)"
        auto callbackOf = [&](uint32_t address) {
            for (const auto& g : *gauges)
                if (const ElementView* e = g.elementAt(address))
                    return "the callback of " + recordNames.element(g, *e) + ", " + recordNames.function(e->callback) + ",";
            return "callback of " + hex(address);
        };
        for (const auto& [address, most] : seen.maxInstructions)
            if (most > 10000 && most > 10 * median)
                heavy += (heavy.empty() ? "" : "; ") + callbackOf(address) + " ran " + std::to_string(most) + " instructions";
        if (!heavy.empty())
            emit({"", "callback cost", Status::Warning, heavy + " (median " + std::to_string(median) + ")"});
        else
            emit({"", "callback cost", Status::Pass,
                  "at most " + std::to_string(costs.back()) + " instructions a call (median " + std::to_string(median) + ")"});
    }

    moduleRoutine(false);
    if (!m.ordinary()) {
        entryPoint(0, "entry point: process detach");
    } else if (started) {
        const std::vector<StartupPhase> shutdown = m.shutDown();
        emit(startupAndShutdown(startup, &shutdown));
    }
    if (m.ordinary()) emit(constructorsAndExitHandlers(m));
    for (auto& row : heapRows(m, s)) emit(std::move(row));
    if (m.ordinary()) emit(moduleLog(m));
    emit(importsCheck(m));

    if (s.afterCalls) emit(s.afterCalls(m));

    const uint32_t base = otherBase(m);
    done("", "rebased to " + hex(base), sameAfterRebase(file, base, s, plain, broken),
         "loads, relocates and reads as at its preferred base");
}

}  // namespace gaugebench::checks
