// Module: the loaded module as a whole -- loader steps, the host driving its gauges through
// the value path, mouse hit-testing, and the state a renderer draws.
#include <algorithm>
#include <cstdio>
#include <cmath>
#include <map>
#include <concepts>

#include "GaugeFrame.h"
#include "gaugebench/bytes.h"
#include "gaugebench/line_table_code.h"
#include "gaugebench/machine.h"
#include "gaugebench/needle.h"
#include "host_services.h"
#include "loader.h"
#include "process.h"
#include "gaugebench/text.h"
#include "imports.h"
#include "walker.h"

namespace gaugebench {
namespace {

// The largest gauge drawn, in pixels each way: a bound on what a record may ask the
// renderer to allocate.
constexpr int64_t kMaxGaugePixels = 16384;

// One needle's position between updates, in degrees clockwise from its first calibration point.
// update() needs it because the rate limit works from where the needle stood last time.
struct NeedleState {
    double sweep = 0;  // starts at the first calibration point
};

// What the host remembers of one gauge from update to update. The three maps are keyed by element
// address and get an entry when an element is first updated, so an absent entry means it has had
// no reading yet.
struct OpenGauge {
    bool open = false;
    std::map<uint32_t, NeedleState> needles;
    // The reading after failures, not the raw callback result. A Freeze failure repeats this
    // value.
    std::map<uint32_t, double> lastReading;
    // What update() last computed for display; picture() copies it and needleAngle() searches it.
    std::map<uint32_t, ElementDrawState> draw;
};

// Names the call an error came from: "knots install routine: callee ... ". `describe` gives
// the name and runs only for an error: a call that succeeds formats nothing.
template <typename T, std::invocable F>
Result<T> within(Result<T> r, const F& describe)
{
    if (r.ok()) return r;
    return prefixed(std::string(describe()), r.error());
}
template <typename T>
Result<T> within(Result<T> r, const char* what)
{
    return within(std::move(r), [what] { return what; });
}

// The far edge is added in 64 bits, so a box near the top of the 32-bit range cannot wrap round
// and match the wrong points. A width of 0 still covers one column, and a negative width covers
// none.
bool inBox(int32_t x, int32_t y, int32_t bx, int32_t by, int32_t bw, int32_t bh)
{
    // A box names its last column and row: width 99 from 0 covers pixels 0..99.
    return static_cast<int64_t>(x) >= bx && static_cast<int64_t>(x) <= static_cast<int64_t>(bx) + bw &&
           static_cast<int64_t>(y) >= by && static_cast<int64_t>(y) <= static_cast<int64_t>(by) + bh;
}

constexpr uint32_t kProcessAttach = 1, kProcessDetach = 0;

}  // namespace

struct Module::Impl {
    PeFile file;
    std::unique_ptr<Machine> machine;
    std::unique_ptr<Boundary> boundary;  // every host function module code can call
    ProcessLayout layout;                // the module and the DLLs it brought in
    std::unique_ptr<ModuleProcess> process;  // a module built the ordinary way: its images to the platform
    std::unique_ptr<Platform> platform;      // and the platform's functions and memory
    bool attached = false;                   // its images' entry points ran at process attach
    std::vector<BoundImport> imports;        // as bound at load
    size_t outputShown = 0;                  // lines of the module's own output shown so far
    size_t findingsShown = 0;                // and of the platform's findings (a message box in a callback...)
    std::string displayName;

    // The module's own output since the last time (OutputDebugString, stdout and stderr, a
    // message box), on stderr: each line after the module's name, with the function and the
    // source line that wrote it.
    void showOutput()
    {
        const auto& out = platform->output();
        for (; outputShown < out.size(); ++outputShown) {
            const ModuleOutput& line = out[outputShown];
            std::string where = line.function;
            if (auto at = source(line.returnAddress); at && at->line != 0) where += " at " + at->describe();
            std::fprintf(stderr, "%s: %s  [%s]\n", displayName.c_str(), printable(line.text).c_str(), printable(where).c_str());
        }
        if (CheckedHeap* heap = platform->heap().checked())
            for (Error& e : heap->takeWarnings()) {
                if (auto where = source(e.instruction)) {
                    e.function = where->function;
                    e.sourceFile = where->file;
                    e.sourceLine = where->line;
                }
                noteHeap(e, true, true);
            }
        const auto& findings = platform->findings();
        for (; findingsShown < findings.size(); ++findingsShown) {
            const PlatformFinding& f = findings[findingsShown];
            std::string at;
            if (auto where = source(f.returnAddress); where && where->line != 0) at = " (at " + where->describe() + ")";
            std::fprintf(stderr, "gaugebench: %s%s: %s%s\n", f.warning ? "warning: " : "", displayName.c_str(),
                         errorText(f.error).c_str(), at.c_str());
        }
        std::fflush(stderr);
    }
    void detach(Module& module);

    // --- the checked heap (null: a freestanding module, or --no-heap-check) ---------------
    CheckedHeap* heap() const { return platform ? platform->heap().checked() : nullptr; }
    static constexpr size_t kHeapFindings = 256;
    mutable std::vector<Error> heapFindings;  // the first kHeapFindings, oldest first
    std::map<uint32_t, uint64_t> installMarks;  // gauge header -> the heap's mark at its install
    // A finding kept; `show`: on stderr as it happens (one the call it stopped does not report).
    void noteHeap(const Error& e, bool show, bool warning) const
    {
        if (heapFindings.size() < kHeapFindings) heapFindings.push_back(e);
        if (show)
            std::fprintf(stderr, "gaugebench: %s%s: %s\n", warning ? "warning: " : "", displayName.c_str(),
                         errorText(e).c_str());
    }
    // "LeakyInstall (leak_cycle.cpp:42)" for a code address (a return address names its call's
    // line); the address itself outside the debug file.
    std::string codeName(uint32_t address) const
    {
        if (auto at = source(address - 1); at && (at->line != 0 || !at->function.empty())) return at->describe();
        return hex(address);
    }
    // The live blocks allocated from `since` on that the module lost or holds, as findings of
    // `violation` (one an allocation site, at its line); the host's own blocks (no site) left out.
    // `monitor heap`: "3 blocks live (112 bytes), ..." then a line a block with its sites.
    std::string heapListing() const;
    enum class Leaks { Lost, Reachable };  // definitely and indirectly lost, or still reachable
    std::vector<Error> leaks(uint64_t since, Violation violation, std::string_view when, Leaks which) const;
    std::unique_ptr<HostServices> services;
    uint32_t base = 0;
    uint32_t linkageAddress = 0;
    uint32_t importTableAddress = 0;
    std::vector<GaugeView> gauges;  // structure as walked at load
    std::map<uint32_t, OpenGauge> states;
    std::shared_ptr<const ModuleSymbols> symbols;
    std::string symbolsNote;
    mutable bool gaveUpExplained = false;  // the error of the call the emulator gave up in was explained

    // Symbols are kept at the preferred base, so the move is undone first. With a preferred base
    // of 0x10000000 and a load at 0x20000000, address 0x20001234 is looked up as 0x10001234. The
    // unsigned subtraction also works for a move downwards.
    std::optional<SourceLine> source(uint32_t address) const
    {
        if (!symbols) return std::nullopt;
        return symbols->locate(address - (base - file.imageBase()));
    }
    Error explain(Error e, uint32_t callee) const;

    // Exact, case-sensitive match; the first gauge with the name wins. A miss lists the known
    // names, so the message alone shows what could have been typed.
    Result<const GaugeView*> find(std::string_view name) const
    {
        for (const auto& g : gauges)
            if (g.name == name) return &g;
        std::string known;
        for (const auto& g : gauges) known += (known.empty() ? "" : ", ") + g.name;
        return makeError(ErrorKind::Usage, "no gauge named \"" + std::string(name) + "\" (gauges: " + known + ")");
    }
};

namespace {

// The size of one entry of a record list the host protects, by its frame type; 0 for a
// record that is not a list.
uint32_t listEntrySize(const std::string& type)
{
    // These types are stored as arrays, so explain() divides a write's offset by this size to find
    // the entry. Were an entry 16 bytes long, offset 36 would be entry 2, offset 4. Returning 0
    // makes the caller leave the offset whole.
    if (type == "FailureRecord") return sizeof(frame::FailureRecord);
    if (type == "NonlinearityPoint") return sizeof(frame::NonlinearityPoint);
    if (type == "MouseRect") return sizeof(frame::MouseRect);
    return 0;
}

}  // namespace

// A breach of the calling contract in the developer's words: where the faulting instruction
// is in the source, which function the host called, the record and field a refused write
// hit, and the common cause. Without symbols: addresses relative to the function called.
Error Module::Impl::explain(Error e, uint32_t callee) const
{
    e.called = callee;
    const bool heapFinding = heap() && isHeapRule(e.violation);
    // The first error after the emulator gave up is that of the call it gave up in; every
    // later one is of a call that never ran.
    if (machine->emulatorGaveUp()) {
        e.emulatorGaveUp = gaveUpExplained;
        gaveUpExplained = true;
    }
    // A control state left changed is the fault of the instruction that changed it, which is
    // where the error points; the return it came back through is named too.
    if ((e.violation == Violation::ControlState || e.violation == Violation::DirectionFlag) &&
        machine->lastStateChange() != 0 && machine->lastStateChange() != e.instruction) {
        auto returned = source(e.instruction);
        e.message += "; the call returned with it changed at " +
                     (returned && returned->line ? returned->fileName() + ":" + std::to_string(returned->line) : hex(e.instruction));
        e.instruction = machine->lastStateChange();
    }
    if (e.instruction != 0)
        if (auto where = source(e.instruction)) {
            e.function = where->function;
            e.sourceFile = where->file;
            e.sourceLine = where->line;
            e.inlinedInto = where->inlinedInto;
        }
    if (symbols)
        if (const FunctionSymbol* f = symbols->functionAt(callee - (base - file.imageBase()))) {
            std::string file = f->fileIndex < symbols->files().size() ? symbols->files()[f->fileIndex] : "";
            if (file.empty())  // no declaration file recorded: the file of the function's first line
                if (auto first = source(callee)) file = first->file;
            e.calledFunction = f->name;
            e.calledFile = file;
            e.calledLine = f->line;
        }
    if (e.written != 0) {
        if (auto record = machine->protectedRecordAt(e.written)) {
            ErrorRecord hit;
            hit.label = record->label;
            hit.type = record->type;
            hit.offset = e.written - record->start;
            if (uint32_t size = listEntrySize(record->type)) {
                hit.entry = hit.offset / size;
                hit.offset %= size;
            }
            if (symbols && !record->type.empty())
                if (auto field = symbols->fieldAt(record->type, hit.offset)) hit.field = *field;
            e.record = std::move(hit);
        } else if (e.written >= hostmem::kServiceTable && e.written < hostmem::kServiceTable + hostmem::kServiceTableSize) {
            ErrorRecord hit;
            hit.label = "the host's PanelServices";
            hit.slot = (e.written - hostmem::kServiceTable) & ~3u;
            hit.offset = *hit.slot;
            hit.field = serviceName(*hit.slot);
            e.record = std::move(hit);
        }
    }
    if (e.hint.empty()) e.hint = violationHint(e.violation);
    if (heapFinding) noteHeap(e, false, false);  // the call's own error reports it
    return e;
}

Module::Module() : impl_(std::make_unique<Impl>()) {}
// At unload a module built the ordinary way is detached as the platform's loader detaches
// it (shutDown); what fails is said in one line and ends nothing.
void Module::Impl::detach(Module& module)
{
    for (const StartupPhase& phase : module.shutDown())
        if (phase.error)
            std::fprintf(stderr, "gaugebench: warning: %s: %s\n", displayName.c_str(), errorText(*phase.error).c_str());
    for (const Error& e : leaks(0, Violation::HeapLeakAtUnload, "and still allocated at unload", Leaks::Lost)) noteHeap(e, true, true);
}

// Each image attached, the last first (a DLL the module loaded later before those it had
// from the start, the module before the DLLs it needs): its entry point and then its TLS
// callbacks with DLL_PROCESS_DETACH (its runtime runs its exit handlers and destructors
// there), then the handlers the module gave the C runtime's atexit.
std::vector<StartupPhase> Module::shutDown()
{
    Impl& m = *impl_;
    std::vector<StartupPhase> phases;
    if (!m.platform || !m.attached) return phases;
    m.attached = false;
    const std::vector<size_t> order = m.layout.attached;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const ProcessImage& image = m.layout.images[*it];
        if (!image.present) continue;
        const std::string name = *it == 0 ? "module" : "DLL " + printable(image.name);
        const uint32_t args[] = {image.base, kProcessDetach, 0};
        const auto phase = [&](std::string what, uint32_t address) {
            auto r = within(callFunction(address, args), [&] { return what; });
            phases.push_back({std::move(what), r ? std::nullopt : std::optional(r.error())});
        };
        if (image.file.entryPointRva() != 0)
            phase(name + ": DllMain (its entry point, process detach)", image.base + image.file.entryPointRva());
        for (uint32_t callback : tlsCallbacks(image)) phase(name + ": TLS callback at " + hex(callback) + " (process detach)", callback);
    }
    auto r = within(m.platform->runExitHandlers(), "exit handlers given to atexit");
    phases.push_back({"exit handlers given to atexit", r ? std::nullopt : std::optional(r.error())});
    m.showOutput();
    return phases;
}

// The DLLs first, each after those it needs, as the platform's loader runs them: each one's
// TLS callbacks, then its entry point; then the module's TLS callbacks and entry point (its
// runtime's pseudo-relocation, constructors, DllMain). The first phase that fails ends it.
std::vector<StartupPhase> Module::startUp()
{
    Impl& m = *impl_;
    std::vector<StartupPhase> phases;
    if (m.attached) return phases;
    const std::vector<size_t> order = m.layout.attached;  // a DllMain that loads a DLL adds to it
    for (size_t i : order) {
        const ProcessImage& image = m.layout.images[i];
        if (!image.present) continue;
        const std::string name = i == 0 ? "module" : "DLL " + printable(image.name);
        const uint32_t args[] = {image.base, kProcessAttach, 0};
        for (uint32_t callback : tlsCallbacks(image)) {
            auto r = within(callFunction(callback, args), [&] { return name + ": TLS callback at " + hex(callback); });
            phases.push_back({name + ": TLS callback at " + hex(callback), r ? std::nullopt : std::optional(r.error())});
            if (!r) return phases;
        }
        if (image.file.entryPointRva() == 0) continue;
        const std::string what = name + ": DllMain (its entry point, process attach)";
        auto r = within(callFunction(image.base + image.file.entryPointRva(), args), [&] { return what; });
        std::optional<Error> error;
        if (!r) error = r.error();
        else if (r->eax == 0)
            error = makeError(ErrorKind::Format, i == 0 ? std::string("the module's DllMain refused process attach (its entry point returned FALSE)")
                                                        : name + "'s DllMain refused process attach (it returned FALSE)");
        phases.push_back({i == 0 ? "module: entry point (pseudo-relocation, constructors, DllMain)" : what, error});
        if (error) return phases;
    }
    m.attached = true;
    return phases;
}

std::string Module::Impl::heapListing() const
{
    const CheckedHeap* h = heap();
    if (!h) return {};
    const std::vector<HeapBlock> live = h->blocks();
    std::string out = std::to_string(live.size()) + (live.size() == 1 ? " block" : " blocks") + " live (" +
                      heapBytes(h->liveBytes()) + "), " + heapBytes(h->quarantinedBytes()) + " in the quarantine\n";
    for (const HeapBlock& b : live) {
        out += "  " + hex(b.address) + "  " + heapBytes(b.size) + ", " + heapKindName(b.kind);
        if (b.allocated.caller == 0) {
            out += " by the host\n";
            continue;
        }
        out += " at " + codeName(b.allocated.caller);
        for (size_t i = 0; i < b.allocated.chain.size(); ++i) out += (i == 0 ? " (called from " : ", ") + codeName(b.allocated.chain[i]);
        out += b.allocated.chain.empty() ? "\n" : ")\n";
    }
    return out;
}

std::vector<Error> Module::Impl::leaks(uint64_t since, Violation violation, std::string_view when, Leaks which) const
{
    const CheckedHeap* h = heap();
    if (!h) return {};
    // Pointers are looked for in the images' writable sections (their data, the runtime's
    // tables: a block's address is known only once it runs, so only what it may write holds
    // one; the code and debug sections' bytes would make a lost block look held by chance)
    // and the process's blocks (the thread's TLS slots and data); the stack holds none
    // between calls.
    std::vector<std::vector<uint8_t>> held;
    std::vector<HeapRoots> roots;
    const auto root = [&](uint32_t at, uint32_t size) {
        if (auto bytes = machine->read(at, size)) {
            held.push_back(std::move(*bytes));
            roots.push_back({at, held.back()});
        }
    };
    for (const ProcessImage& image : layout.images)
        for (const Section& section : image.file.sections())
            if (section.writable() && section.virtualAddress < image.span)
                root(image.base + section.virtualAddress, std::min(section.virtualSize, image.span - section.virtualAddress));
    root(platform->processBlock() & ~0xFFFFu, 0x10000);
    LeakReport report = h->leaks(since, roots);
    std::erase_if(report.sites, [&](const LeakSite& s) {
        return s.site.caller == 0 || (s.kind == LeakKind::StillReachable) != (which == Leaks::Reachable);
    });
    std::vector<Error> out = h->leakErrors(report, violation, when);
    for (size_t i = 0; i < out.size(); ++i)
        if (auto where = source(report.sites[i].site.caller - 1)) {
            out[i].function = where->function;
            out[i].sourceFile = where->file;
            out[i].sourceLine = where->line;
        }
    return out;
}

Module::~Module()
{
    if (impl_ && impl_->platform && impl_->attached && !impl_->machine->emulatorGaveUp()) impl_->detach(*this);
}

Result<std::unique_ptr<Module>> Module::load(const std::filesystem::path& path, const LoadOptions& options)
{
    GB_ASSIGN(auto file, PeFile::load(path));
    std::vector<uint8_t> bytes = file.fileBytes();
    LoadOptions o = options;
    std::string note;
    if (!o.symbolTable) {
        if (!o.symbols.empty()) {
            std::optional<Error> refusal;
            for (const auto& candidate : o.symbols) {
                auto s = ModuleSymbols::load(candidate, bytes);
                if (s) {
                    o.symbolTable = *s;
                    break;
                }
                if (!refusal) refusal = s.error();
            }
            if (!o.symbolTable && o.symbolsMustMatch) return *refusal;
        } else if (o.findSymbols) {
            std::filesystem::path beside = ModuleSymbols::besideModule(path);
            std::error_code ec;
            if (std::filesystem::exists(beside, ec)) {
                auto s = ModuleSymbols::load(beside, bytes);
                if (s) o.symbolTable = *s;
                else note = s.error().message;
            }
        }
    }
    auto mod = loadFrom(std::move(bytes), o, path);
    if (mod && !note.empty()) (*mod)->impl_->symbolsNote = std::move(note);
    return mod;
}

Result<std::unique_ptr<Module>> Module::loadBytes(std::vector<uint8_t> bytes, const LoadOptions& options)
{
    // No path is passed on and no debug file is searched for; symbols come only from
    // options.symbolTable.
    return loadFrom(std::move(bytes), options, {});
}

Result<std::unique_ptr<Module>> Module::loadFrom(std::vector<uint8_t> bytes, const LoadOptions& options,
                                                 const std::filesystem::path& path)
{
    std::unique_ptr<Module> mod(new Module());
    Impl& m = *mod->impl_;
    GB_ASSIGN(m.file, PeFile::parse(std::move(bytes)));
    m.symbols = options.symbolTable;
    // A debug file is taken only while its line table also fits the module's code: a row
    // inside an instruction is one no build wrote (the seal of a crafted file proves nothing).
    if (m.symbols)
        if (auto off = lineTableOffCode(*m.symbols, m.file)) {
            Error refusal = makeError(ErrorKind::Format, "debug file " + m.symbols->path() +
                                                             ": its line table does not fit the module's code (" +
                                                             *off + "): refused");
            if (!options.symbols.empty() && options.symbolsMustMatch) return refusal;
            m.symbols = nullptr;
            m.symbolsNote = refusal.message;
        }

    // Place the module and every DLL it needs that the bench does not provide, each
    // relocated to its place (loader.h).
    m.base = options.imageBase.value_or(m.file.imageBase());
    if (m.base % 0x1000 != 0) return makeError(ErrorKind::Usage, "image base " + hex(m.base) + " is not page aligned");
    if (m.base != m.file.imageBase() && m.file.relocations().empty())
        return makeError(ErrorKind::Format, "module cannot move to " + hex(m.base) + ": it has no base relocations");
    const std::string fileName = path.empty() ? std::string("module") : path.filename().string();
    m.displayName = printable(fileName);
    GB_ASSIGN(m.layout, layOut(m.file, fileName, path, m.base, options.dllPath,
                               [](std::string_view dll) { return Platform::provides(dll); }));
    // A module built the ordinary way imports from the platform's DLLs: it runs on the
    // platform's functions and memory (platform.h); a freestanding one needs none of it.
    bool ordinary = false;
    for (const ProcessImage& image : m.layout.images)
        for (const auto* table : {&image.file.imports(), &image.file.delayImports()})
            for (const ImportedDll& d : *table) ordinary = ordinary || Platform::provides(d.dll);
    if (!ordinary)
        for (const ProcessImage& image : m.layout.images)
            GB_TRY(checkModuleImports(image.file, &image == &m.layout.images.front() ? "module" : "DLL " + printable(image.name)));
    GB_ASSIGN(m.machine, Machine::create(m.base, m.layout.bytes, m.layout.sections, m.layout.resourceRva));
    std::vector<uint8_t>().swap(m.layout.bytes);  // let go: the machine holds its own copy
    m.machine->setInstructionBudget(options.instructionBudget);
    if (options.coverage) m.machine->startCoverage();
    m.boundary = std::make_unique<Boundary>(*m.machine);
    m.services = std::make_unique<HostServices>(*m.boundary, m.file, m.base, options.profile);
    GB_TRY(m.services->install());
    if (ordinary) {
        m.process = std::make_unique<ModuleProcess>(m.layout, *m.machine);
        PlatformSettings settings;
        settings.moduleFolder = path.empty() ? std::filesystem::path() : path.parent_path();
        settings.moduleFileName = fileName;
        settings.writesFolder = options.moduleWrites;
        settings.checkedHeap = options.heapCheck;
        GB_ASSIGN(m.platform, Platform::create(*m.boundary, *m.process, std::move(settings)));
        if (CheckedHeap* heap = m.heap()) heap->setCodeNamer([&m](uint32_t address) { return m.codeName(address); });
        m.process->setPlatform(m.platform.get());
        for (const ProcessImage& image : m.layout.images)
            if (image.present) GB_TRY(m.process->giveThreadLocalData(image));
        GB_TRY(m.process->publishModuleList());
    }
    GB_TRY(bindImports(*m.machine, m.layout, m.process.get()));
    // Every import as bound: the present images' now, a delayed DLL's when it is first loaded.
    const auto boundOf = [&m](const ProcessImage& image) {
        for (const ImportedDll& d : image.file.imports())
            for (const ImportedFunction& f : d.functions) {
                BoundImport b{image.name, d.dll, f.describe(), 0, false, false, {}};
                if (auto slot = m.machine->read32(image.base + f.slotRva)) b.address = *slot;
                if (m.platform && Platform::provides(d.dll)) {
                    b.trap = m.platform->isTrap(b.address);
                    b.provided = !b.trap;
                } else {
                    b.from = d.dll;
                }
                m.imports.push_back(std::move(b));
            }
    };
    for (const ProcessImage& image : m.layout.images)
        if (image.present) boundOf(image);
    if (m.process) m.process->setOnFirstBound(boundOf);

    // A trap module code calls is marked on its import (validate's imports row fails it).
    if (m.platform)
        m.boundary->observe([&m](const Crossing& c) {
            if (c.function.behaviour) [[likely]]
                return;
            for (BoundImport& b : m.imports)
                if (b.trap && b.address == Machine::stubAddress(c.index)) b.called = true;
        });

    // The two data exports.
    GB_ASSIGN(uint32_t importRva, m.file.exportRva("ImportTable"));
    GB_ASSIGN(uint32_t linkageRva, m.file.exportRva("Linkage"));
    m.importTableAddress = m.base + importRva;
    m.linkageAddress = m.base + linkageRva;

    // PanelServices into the ImportTable entry that asks for it, before any module code runs.
    GB_ASSIGN(auto imports, readImportTable(*m.machine, m.importTableAddress));
    bool filled = false;
    for (const auto& e : imports)
        if (e.identifier == frame::PanelServicesEntry) {
            GB_TRY(m.machine->write32(e.address + offsetof(frame::ImportEntry, services), hostmem::kServiceTable));
            filled = true;
        }
    if (!filled)
        return makeError(ErrorKind::Record, "ImportTable has no entry " + hex(frame::PanelServicesEntry) + " for the panel services");
    GB_TRY(m.machine->protect(m.importTableAddress, sizeof(frame::ImportEntry) * static_cast<uint32_t>(imports.size() + 1),
                              "the ImportTable"));

    GB_ASSIGN(auto linkage, readLinkage(*m.machine, m.linkageAddress));
    GB_TRY(m.machine->protect(m.linkageAddress, linkage.byteLength, "Linkage"));
    for (uint32_t h : linkage.gaugeHeaders) {
        GB_ASSIGN(auto g, readGauge(*m.machine, h));
        GB_TRY(protectGauge(*m.machine, g));
        m.gauges.push_back(std::move(g));
    }

    // A debugger the process runs under sees the module from its first instruction on.
    DebugImage offered;
    offered.file = path;
    offered.base = m.base;
    offered.preferredBase = m.file.imageBase();
    if (m.heap()) offered.heapListing = [&m] { return m.heapListing(); };
    m.machine->offerDebugger(offered);

    if (options.attach) {
        for (const StartupPhase& phase : mod->startUp())
            if (phase.error) return *phase.error;
        if (linkage.initRoutine != 0) GB_TRY(mod->callModuleInit());
    }
    return mod;
}

const PeFile& Module::file() const { return impl_->file; }
std::vector<CodeRun> Module::coverage() const { return impl_->machine->coverage(); }
uint32_t Module::imageBase() const { return impl_->base; }
uint32_t Module::preferredImageBase() const { return impl_->file.imageBase(); }
uint32_t Module::imageSize() const { return impl_->machine->imageSize(); }
uint32_t Module::panelServicesAddress() const { return hostmem::kServiceTable; }
const ModuleSymbols* Module::symbols() const { return impl_->symbols.get(); }
const std::string& Module::symbolsNote() const { return impl_->symbolsNote; }
std::optional<SourceLine> Module::sourceAt(uint32_t address) const { return impl_->source(address); }

Result<uint32_t> Module::exportAddress(std::string_view name) const
{
    auto rva = impl_->file.exportRva(name);
    // Reported as a usage error because the name comes from the caller, whatever kind the export
    // lookup gave.
    if (!rva) return makeError(ErrorKind::Usage, rva.error().message);
    return impl_->base + *rva;
}

Result<LinkageView> Module::linkage() const { return readLinkage(*impl_->machine, impl_->linkageAddress); }
Result<std::vector<ImportEntryView>> Module::importTable() const
{
    return readImportTable(*impl_->machine, impl_->importTableAddress);
}

// Walks the records again in emulated memory, so the views show what module code has changed since
// the load. The host's own driving methods use the load-time list instead.
Result<std::vector<GaugeView>> Module::gauges() const
{
    GB_ASSIGN(auto l, linkage());
    std::vector<GaugeView> out;
    for (uint32_t h : l.gaugeHeaders) {
        GB_ASSIGN(auto g, readGauge(*impl_->machine, h));
        out.push_back(std::move(g));
    }
    return out;
}

Result<GaugeView> Module::gauge(std::string_view name) const
{
    // The name is matched against the load-time list, but the record returned is read anew from
    // its address.
    GB_ASSIGN(const GaugeView* g, impl_->find(name));
    return readGauge(*impl_->machine, g->address);
}

Result<std::vector<MouseRectView>> Module::mouseList(uint32_t address) const { return readMouseList(*impl_->machine, address); }
Result<ModuleVariableView> Module::variable(uint32_t address) const { return readVariable(*impl_->machine, address); }
Result<std::vector<uint8_t>> Module::readBytes(uint32_t address, uint32_t size) const
{
    return impl_->machine->read(address, size);
}
Result<uint32_t> Module::readU32(uint32_t address) const { return impl_->machine->read32(address); }
Result<double> Module::readDouble(uint32_t address) const
{
    GB_ASSIGN(auto b, impl_->machine->read(address, 8));
    return getDouble(b.data());
}

Result<void> Module::writeBytes(uint32_t address, std::span<const uint8_t> bytes)
{
    return impl_->machine->write(address, bytes.data(), static_cast<uint32_t>(bytes.size()));
}
Result<void> Module::writeU32(uint32_t address, uint32_t value) { return impl_->machine->write32(address, value); }

VariableStore& Module::variables() { return impl_->services->variables(); }
void Module::setFailure(uint32_t key, bool active)
{
    if (active) impl_->services->failures().insert(key);
    else impl_->services->failures().erase(key);
}
bool Module::failureActive(uint32_t key) const { return impl_->services->failures().count(key) != 0; }
void Module::setKeyEventHandler(KeyEventHandler handler) { impl_->services->setKeyEventHandler(std::move(handler)); }
Boundary& Module::boundary() { return *impl_->boundary; }
const std::vector<BoundImport>& Module::boundImports() const { return impl_->imports; }
size_t Module::outputCount() const { return impl_->platform ? impl_->platform->output().size() : 0; }

std::vector<ModuleOutputLine> Module::output() const
{
    std::vector<ModuleOutputLine> out;
    if (!impl_->platform) return out;
    for (const ModuleOutput& line : impl_->platform->output()) {
        auto at = impl_->source(line.returnAddress);
        out.push_back({line.function, line.text, at && at->line != 0 ? at->describe() : hex(line.returnAddress)});
    }
    return out;
}

size_t Module::outputWritten() const
{
    return impl_->platform ? impl_->platform->output().size() + impl_->platform->outputDropped() : 0;
}

std::vector<LoadedDll> Module::loadedDlls() const
{
    std::vector<LoadedDll> out;
    for (size_t i = 1; i < impl_->layout.images.size(); ++i)
        out.push_back({impl_->layout.images[i].name, impl_->layout.images[i].path, impl_->layout.images[i].base,
                       impl_->layout.images[i].delayed});
    return out;
}
bool Module::ordinary() const { return impl_->platform != nullptr; }
RuntimeCounts Module::runtimeCounts() const { return impl_->platform ? impl_->platform->runtimeCounts() : RuntimeCounts{}; }
const std::deque<ServiceCall>& Module::serviceLog() const { return impl_->services->log(); }
void Module::clearServiceLog() { impl_->services->log().clear(); }
const std::vector<uint32_t>& Module::lookedUpTokens() const { return impl_->services->lookedUpTokens(); }
uint64_t Module::instructionBudget() const { return impl_->machine->instructionBudget(); }
void Module::setInstructionBudget(uint64_t budget) { impl_->machine->setInstructionBudget(budget); }
bool Module::treeInstalled(uint32_t root) const { return impl_->services->treeInstalled(root); }
size_t Module::bitmapsLoaded() const { return impl_->services->bitmapsLoaded(); }
size_t Module::imageRecordsLive() const { return impl_->services->imageRecordsLive(); }
bool Module::mouseListRegistered(uint32_t header) const
{
    const auto* r = impl_->services->mouseRegistration(header);
    return r && r->registered;
}

const CheckedHeap* Module::checkedHeap() const { return impl_->heap(); }
const std::vector<Error>& Module::heapFindings() const { return impl_->heapFindings; }
std::vector<Error> Module::heapLeftAtUnload(bool lost) const
{
    return impl_->leaks(0, Violation::HeapLeakAtUnload, "and still allocated at unload", lost ? Impl::Leaks::Lost : Impl::Leaks::Reachable);
}

Result<CallResult> Module::callFunction(uint32_t address, std::span<const uint32_t> args, ReturnKind kind)
{
    auto r = impl_->machine->call(address, args, kind);
    if (impl_->platform) impl_->showOutput();
    if (!r && r.error().kind == ErrorKind::Abi) return impl_->explain(r.error(), address);
    return r;
}

Result<CallResult> Module::callEntryPoint(uint32_t reason)
{
    if (impl_->file.entryPointRva() == 0) return makeError(ErrorKind::Usage, "module has no entry point");
    const uint32_t args[] = {impl_->base, reason, 0};
    return within(callFunction(impl_->base + impl_->file.entryPointRva(), args, ReturnKind::Int32),
                  [&] { return "entry point (reason " + std::to_string(reason) + ")"; });
}

Result<CallResult> Module::callModuleInit()
{
    // Linkage is read again for each call, so the routine address is the one in memory now.
    GB_ASSIGN(auto l, linkage());
    if (l.initRoutine == 0) return makeError(ErrorKind::Usage, "Linkage has no initialisation routine");
    return within(callFunction(l.initRoutine, {}, ReturnKind::Int32), "ModuleInit (the module initialisation routine)");
}

Result<CallResult> Module::callModuleDeinit()
{
    GB_ASSIGN(auto l, linkage());
    if (l.deinitRoutine == 0) return makeError(ErrorKind::Usage, "Linkage has no de-initialisation routine");
    return within(callFunction(l.deinitRoutine, {}, ReturnKind::Int32), "ModuleDeinit (the module de-initialisation routine)");
}

Result<CallResult> Module::callRoutine(const GaugeView& gauge, Routine routine, uint32_t argument)
{
    uint32_t address = gauge.routine(routine);
    // Calling address 0 would end in a confusing fault inside the emulator; this names the gauge
    // and the missing routine.
    if (address == 0)
        return makeError(ErrorKind::Record, "gauge " + gauge.name + " has no " + routineName(routine) + " routine");
    const auto what = [&] { return gauge.name + " " + routineName(routine) + " routine"; };
    if (routine == Routine::Install) {
        const uint32_t args[] = {impl_->base};
        return within(callFunction(address, args, ReturnKind::Int32), what);
    }
    if (routine == Routine::Generate) {
        const uint32_t args[] = {argument};
        return within(callFunction(address, args, ReturnKind::Int32), what);
    }
    return within(callFunction(address, {}, ReturnKind::Int32), what);
}

Result<CallResult> Module::callElementCallback(const ElementView& element)
{
    if (!element.source) return makeError(ErrorKind::Usage, "element " + hex(element.address) + " has no callback");
    if (element.callback == 0) return makeError(ErrorKind::Record, "element " + hex(element.address) + " has a null callback");
    Impl& m = *impl_;
    const auto value = m.services->variables().raw(element.source->token);
    GB_TRY(m.machine->write(element.source->address + offsetof(frame::ModuleVariable, value), value.data(), 8));
    const uint32_t args[] = {element.address};
    // The panel's most frequent call: a success goes straight back up. (This is callFunction
    // written out: through callFunction the call costs the host a few percent more.)
    if (m.platform) [[unlikely]]
        m.platform->setInCallback(true);
    Result<CallResult> r = m.machine->call(element.callback, args, ReturnKind::Double);
    if (m.platform) [[unlikely]] {
        m.platform->setInCallback(false);
        m.showOutput();
    }
    if (r.ok()) return r;
    const char* kind = element.kind == ElementKind::Icon ? "icon" : "needle";
    Error e = r.error().kind == ErrorKind::Abi ? m.explain(r.error(), element.callback) : r.error();
    return prefixed(std::string("callback of ") + kind + " " + hex(element.address), std::move(e));
}

Result<void> Module::open(std::string_view name)
{
    GB_ASSIGN(const GaugeView* g, impl_->find(name));
    GB_TRY(callRoutine(*g, Routine::Query));
    if (const CheckedHeap* heap = impl_->heap()) impl_->installMarks[g->address] = heap->mark();
    GB_TRY(callRoutine(*g, Routine::Install));
    GB_TRY(callRoutine(*g, Routine::Initialize));
    // The host draws each gauge from its own header's tree, whatever the routines passed.
    for (uint32_t root : g->elementListEntries) {
        GB_TRY(within(impl_->services->installTree(root), [&] { return "gauge " + g->name; }));
        impl_->services->holdTree(root, g->address);
    }
    impl_->states[g->address].open = true;
    return {};
}

Result<void> Module::close(std::string_view name)
{
    GB_ASSIGN(const GaugeView* g, impl_->find(name));
    auto r = callRoutine(*g, Routine::Kill);
    for (uint32_t root : g->elementListEntries) impl_->services->releaseTree(root, g->address);
    impl_->states[g->address].open = false;
    // What the install and the updates allocated and the kill left lost: a leak each cycle
    // repeats. A block the module still points at may be a cache kept for the next install;
    // it is counted at unload if it stays.
    if (auto mark = impl_->installMarks.find(g->address); mark != impl_->installMarks.end() && r) {
        for (const Error& e : impl_->leaks(mark->second, Violation::HeapLeak, "since gauge " + g->name + " was installed", Impl::Leaks::Lost))
            impl_->noteHeap(e, true, false);
        impl_->installMarks.erase(mark);
    }
    if (!r) return r.error();
    return {};
}

bool Module::isOpen(std::string_view name) const
{
    auto g = impl_->find(name);
    // An unknown name simply counts as not open.
    if (!g) return false;
    auto it = impl_->states.find((*g)->address);
    return it != impl_->states.end() && it->second.open;
}

std::vector<std::string> movingPartNames(const std::vector<ElementKind>& kinds)
{
    std::map<ElementKind, int> seen;
    std::vector<std::string> names;
    for (ElementKind kind : kinds) {
        std::string base = kind == ElementKind::Needle ? "needle"
                           : kind == ElementKind::Icon ? "icon"
                                                       : "element" + std::to_string(static_cast<uint32_t>(kind));
        // Each kind has its own count, starting from the zero a new map entry holds, so icons in
        // between do not affect the numbering of needles.
        const int n = ++seen[kind];
        names.push_back(n == 1 ? base : base + std::to_string(n));
    }
    return names;
}

bool isMovingPartName(std::string_view name)
{
    for (std::string_view base : {"needle", "icon", "element"}) {
        if (!name.starts_with(base))
            continue;
        const std::string_view digits = name.substr(base.size());
        const bool allDigits = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        // "element" needs digits because its kind number is part of the name, while "needle" and
        // "icon" may stand alone. A leading zero is refused after those two, so "needle02" does
        // not pass.
        if (allDigits && (base == "element" ? !digits.empty() : digits.empty() || digits[0] != '0'))
            return digits.size() <= 10;
    }
    return false;
}

// Runs one step of the value path for each moving element: callback, failures, then either
// calibration and rate limit for a needle or index selection for an icon. An error ends the update
// at once; elements handled before it keep their new state.
Result<UpdateResult> Module::update(std::string_view name)
{
    GB_ASSIGN(const GaugeView* g, impl_->find(name));
    OpenGauge& state = impl_->states[g->address];
    // Runs before the callbacks, so they see whatever the gauge's update routine has just worked
    // out.
    GB_TRY(callRoutine(*g, Routine::Update));

    UpdateResult out;
    for (const ElementView& e : g->elements) {
        // Static images have no source variable or callback.
        if (e.kind == ElementKind::StaticImage) continue;
        ElementUpdate u;
        u.element = e.address;
        u.kind = e.kind;
        GB_ASSIGN(u.call, within(callElementCallback(e), [&] { return "gauge " + g->name; }));
        // Taken before failures are applied, so a caller can still see what the callback really
        // returned.
        u.callbackBits = u.call.st0Bits;
        double reading = u.call.st0;

        // Failures in force: the first record of the element's list whose key is active.
        for (const auto& f : e.failureList)
            if (failureActive(f.key) && (f.action == frame::FailureAction::Freeze || f.action == frame::FailureAction::Zero)) {
                u.failureKey = f.key;
                u.failureAction = f.action;
                // Freeze repeats the last stored reading. With none stored yet, on an element's
                // first update, the live reading passes through.
                if (f.action == frame::FailureAction::Zero) reading = 0.0;
                else if (auto last = state.lastReading.find(e.address); last != state.lastReading.end())
                    reading = last->second;
                // The order of the failure list decides: once one active record applies, later
                // ones are ignored.
                break;
            }
        u.reading = reading;
        // Storing the value after failures is what makes Freeze hold: with 120 stored and the
        // callback now giving 130, the reading stays 120 and 120 is stored again.
        state.lastReading[e.address] = reading;

        if (e.kind == ElementKind::Needle) {
            // The element's position is the point the needle turns about, so the calibration
            // points' directions are taken from there.
            NeedleScale scale = NeedleScale::fromPoints(e.position, e.calibration);
            NeedleState& ns = state.needles[e.address];
            u.targetSweep = scale.sweepFor(reading);
            // With the needle at 10, a target of 50 and a limit of 15, successive updates give 25,
            // 40 and 50.
            u.sweep = applyRateLimit(ns.sweep, u.targetSweep, e.rateLimit);
            // Keeps the limited position, not the target; storing the target would make the needle
            // jump on the next update.
            ns.sweep = u.sweep;
            u.angle = scale.angleForSweep(u.sweep);
            state.draw[e.address].angle = u.angle;
        } else {
            // The fraction is dropped: 2.9 shows icon 2. The range is tested while the value is
            // still a double, because converting NaN or a huge value to an integer is undefined;
            // NaN fails both comparisons and leaves the index empty.
            double t = std::trunc(reading);
            if (t >= 0 && t < static_cast<double>(e.iconCount)) u.iconIndex = static_cast<int32_t>(t);
            // An empty index is stored as well, so an icon that goes out of range disappears
            // instead of keeping its last picture.
            state.draw[e.address].icon = u.iconIndex;
        }
        out.elements.push_back(std::move(u));
    }
    return out;
}

Result<UpdateResult> Module::settle(std::string_view name, int maxUpdates)
{
    UpdateResult last;
    SettleWatch watch;
    // At least one update runs, even for a limit of 0 or less, so there is a result to return.
    // Running out of updates is not an error: the last result comes back whether or not the gauge
    // has settled.
    for (int i = 0; i < std::max(maxUpdates, 1); ++i) {
        GB_ASSIGN(last, update(name));
        if (watch.observe(last.elements)) break;
    }
    return last;
}

Result<PixelPoint> Module::gaugePixelSize(std::string_view name) const
{
    GB_ASSIGN(const GaugeView* g, impl_->find(name));
    // A size reported for the gauge's mouse list takes precedence, but only if both sides are
    // positive; otherwise the bitmaps decide.
    if (const auto* reg = impl_->services->mouseRegistration(g->address); reg && reg->size)
        if (reg->size->x > 0 && reg->size->y > 0) return *reg->size;
    PixelPoint size{0, 0};
    for (uint32_t root : g->elementListEntries) {
        const ElementView* e = g->elementAt(root);
        if (!e) continue;
        GB_ASSIGN(const Bitmap* bm, impl_->services->bitmap(e->resource));
        // The pivot is the bitmap pixel placed at the element's position. Position 50, pivot 10
        // and width 200 put the right edge at 240. The sum is done in 64 bits so extreme record
        // values cannot wrap before the limit is checked.
        int64_t right = int64_t{e->position.x} - e->pivot.x + bm->width;
        int64_t bottom = int64_t{e->position.y} - e->pivot.y + bm->height;
        if (right > kMaxGaugePixels || bottom > kMaxGaugePixels)
            return makeError(ErrorKind::Record, "gauge " + g->name + " reaches beyond " + std::to_string(kMaxGaugePixels) +
                                                    " pixels");
        size.x = std::max<int32_t>(size.x, static_cast<int32_t>(right));
        size.y = std::max<int32_t>(size.y, static_cast<int32_t>(bottom));
    }
    if (size.x <= 0 || size.y <= 0) return makeError(ErrorKind::Record, "gauge " + g->name + " has no visible extent");
    return size;
}

Result<std::vector<MouseRectView>> Module::mouseAreas(std::string_view name) const
{
    GB_ASSIGN(const GaugeView* g, impl_->find(name));
    // A list in the header wins over a registered one. Either is read from memory on each call, so
    // changes made by the module are seen.
    if (g->mouseList != 0) return readMouseList(*impl_->machine, g->mouseList);
    if (const auto* reg = impl_->services->mouseRegistration(g->address); reg && reg->registered)
        return readMouseList(*impl_->machine, reg->list);
    return std::vector<MouseRectView>{};
}

// Walks the flat list as groups: a parent opens one, its children follow, and an end record closes
// it. Children count only while the point lies in the current parent.
Result<HitResult> Module::hitTest(std::string_view name, int32_t x, int32_t y) const
{
    GB_ASSIGN(auto rects, mouseAreas(name));
    HitResult hit;
    // Returning before the size is worked out means a gauge without mouse areas needs no bitmaps
    // here.
    if (rects.empty()) return hit;
    GB_ASSIGN(PixelPoint size, gaugePixelSize(name));

    bool inGroup = false;
    for (const auto& r : rects) {
        if (r.kind == MouseKind::EndOfList) break;
        if (r.kind == MouseKind::Parent) {
            bool whole = r.box.x == 0 && r.box.y == 0 && r.box.width == 0 && r.box.height == 0;
            // The pixel size is a count, so its upper edge is excluded: a width of 100 covers
            // 0..99. An explicit box instead includes its last column and row.
            inGroup = whole ? (x >= 0 && y >= 0 && x < size.x && y < size.y) : inBox(x, y, r.box.x, r.box.y, r.box.width, r.box.height);
            // The first parent containing the point supplies the help id and cursor; a later one
            // does not replace them.
            if (inGroup && !hit.inside) {
                hit.inside = true;
                hit.helpId = r.helpId;
                hit.cursor = r.cursor;
            }
        } else if (r.kind == MouseKind::Child) {
            // Child boxes are compared in gauge coordinates, not relative to the parent. Where
            // children overlap, the first in the list wins.
            if (inGroup && !hit.child && inBox(x, y, r.box.x, r.box.y, r.box.width, r.box.height)) {
                hit.child = r;
                hit.cursor = r.cursor;
                // A child without a help id leaves the parent's in place, whereas its cursor
                // always replaces the parent's.
                if (r.helpId != 0) hit.helpId = r.helpId;
            }
        } else if (r.kind == MouseKind::EndOfParent) {
            // The group that contained the point is finished, so later groups cannot alter the
            // result.
            if (hit.inside) break;
            inGroup = false;
        }
    }
    hit.tooltip = impl_->services->variables().profile().helpText(hit.helpId);
    return hit;
}

Result<ClickResult> Module::click(std::string_view name, int32_t x, int32_t y)
{
    ClickResult out;
    GB_ASSIGN(out.hit, hitTest(name, x, y));
    if (!out.hit.child || out.hit.child->click == 0 || (out.hit.child->flags & frame::MouseLeftSingle) == 0)
        return out;
    const uint32_t args[] = {out.hit.child->address, frame::MouseLeftSingle};
    if (impl_->platform) impl_->platform->setInCallback(true);
    auto clicked = callFunction(out.hit.child->click, args, ReturnKind::Int32);
    if (impl_->platform) impl_->platform->setInCallback(false);
    GB_ASSIGN(out.call, within(std::move(clicked), [&] {
                  // The area as the gauge's mouse list numbers it: the parent is area 0.
                  size_t index = 0;
                  if (auto areas = mouseAreas(name))
                      for (size_t i = 0; i < areas->size(); ++i)
                          if ((*areas)[i].address == out.hit.child->address) index = i;
                  return "click function of " + std::string(name) + "'s area " + std::to_string(index) + " (" +
                         hex(out.hit.child->click) + ")";
              }));
    out.called = true;
    return out;
}

Result<GaugePicture> Module::picture(std::string_view name) const
{
    GB_ASSIGN(const GaugeView* g, impl_->find(name));
    GaugePicture p;
    p.gauge = g;
    GB_ASSIGN(p.pixelSize, gaugePixelSize(name));
    // A copy, so later updates do not change a picture already handed out.
    if (auto it = impl_->states.find(g->address); it != impl_->states.end()) p.elements = it->second.draw;
    // A needle never updated rests on its first calibration point.
    for (const auto& e : g->elements)
        if (e.kind == ElementKind::Needle && !p.elements[e.address].angle)
            p.elements[e.address].angle = NeedleScale::fromPoints(e.position, e.calibration).angleForSweep(0);
    HostServices* services = impl_->services.get();
    p.bitmaps = [services](uint32_t id) { return services->bitmap(id); };
    return p;
}

// Decodes from the module file and returns a bitmap the caller owns, apart from the cached ones
// that picture() hands out.
Result<Bitmap> Module::bitmap(uint32_t id) const { return impl_->file.bitmap(id); }
Result<VersionInfo> Module::versionInfo() const { return impl_->file.versionInfo(); }

}  // namespace gaugebench
