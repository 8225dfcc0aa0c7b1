// A loaded gauge module and the host's side of the gauge protocol: load a built .gau into
// the x86 emulator, walk its gauge records, drive the lifecycle routines and callbacks, and
// click -- with every call into module code audited against the calling contract. Drawing
// is one layer up (gaugebench/draw.h); gaugebench/bench.h includes both.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "GaugeFrame.h"
#include "gaugebench/boundary.h"
#include "gaugebench/call.h"
#include "gaugebench/pe.h"
#include "gaugebench/platform.h"
#include "gaugebench/profile.h"
#include "gaugebench/records.h"
#include "gaugebench/result.h"
#include "gaugebench/symbols.h"

namespace gaugebench {

// ---------------------------------------------------------------------------------------
// Host variables: 8 bytes per token. A token the host profile marks integer (307, the fuel
// selector position) holds an unsigned 32-bit integer in its first four bytes; every other
// token a 64-bit float.
class VariableStore {
public:
    explicit VariableStore(std::shared_ptr<const HostProfile> profile = {});

    const HostProfile& profile() const { return *profile_; }
    bool isIntegerToken(uint32_t token) const { return profile_->isInteger(token); }

    void setDouble(uint32_t token, double v);
    void setU32(uint32_t token, uint32_t v);   // bytes 4..7 become 0
    void setRaw(uint32_t token, const std::array<uint8_t, 8>& bytes);
    // As a user types it: u32 for integer tokens (truncated, clamped), double otherwise.
    void set(uint32_t token, double v);

    // Zero for a token never set. Read before every callback call, so the host's own tokens
    // (all below kTableTokens) sit in a table.
    std::array<uint8_t, 8> raw(uint32_t token) const { return token < kTableTokens ? table_[token] : rawElsewhere(token); }
    double getDouble(uint32_t token) const;
    uint32_t getU32(uint32_t token) const;

private:
    static constexpr uint32_t kTableTokens = 1024;
    void put(uint32_t token, const std::array<uint8_t, 8>& bytes);
    std::array<uint8_t, 8> rawElsewhere(uint32_t token) const;
    std::shared_ptr<const HostProfile> profile_;
    std::vector<std::array<uint8_t, 8>> table_ = std::vector<std::array<uint8_t, 8>>(kTableTokens);
    std::map<uint32_t, std::array<uint8_t, 8>> values_;  // tokens from kTableTokens on
};

// The host's answer to TriggerKeyEvent. It runs inside the module's click function: it may
// change variables, but must not call the module.
using KeyEventHandler = std::function<void(uint32_t eventId, uint32_t value, VariableStore&)>;
// The answers of the store's host profile: an event it lists sets its variable (the fuel
// selector's events move token 307); any other event changes nothing.
void answerKeyEvent(uint32_t eventId, uint32_t value, VariableStore& store);
// The host's handler until a caller sets its own: answerKeyEvent.
KeyEventHandler defaultKeyEventHandler();

// Each service's offset in frame::PanelServices, by its name there: service::LookupVariable.
namespace service {
#define GAUGEBENCH_SERVICE_OFFSET(name, ...) inline constexpr uint32_t name = offsetof(frame::PanelServices, name);
#define GAUGEBENCH_NO_GAP(name, bytes)
GAUGE_PANEL_SERVICES(GAUGEBENCH_SERVICE_OFFSET, GAUGEBENCH_NO_GAP)
#undef GAUGEBENCH_SERVICE_OFFSET
#undef GAUGEBENCH_NO_GAP
}  // namespace service
const char* serviceName(uint32_t offset);  // "unused" for offsets the host does not offer

// A host function module code can call, as its declaration on the boundary gives it.
struct HostFunctionInfo {
    std::string library, name;
    uint32_t ordinal = 0;  // the offset in PanelServices, or the export ordinal
    Convention convention = Convention::CalleeCleans;
    uint32_t stackSlots = 0;
    ResultIn result = ResultIn::Eax;
    std::string signature;  // as module code declares it: "std::uint32_t(ModuleVariable* variable)"
};
// Every host function the bench declares, in the order of its tables.
std::vector<HostFunctionInfo> declaredHostFunctions();

// One import of the module or of a DLL it brought in, as the loader bound it.
struct BoundImport {
    std::string image;     // the module's file name, or the DLL's
    std::string dll, function;
    uint32_t address = 0;  // what its slot holds
    bool provided = false; // a function of the bench's tables with a behaviour
    bool trap = false;     // a function the bench does not provide: a call of it faults
    std::string from;      // a DLL laid out with the module: its name; else empty
    bool called = false;   // a trap module code has called
};

// A line a module built the ordinary way wrote (OutputDebugString, stdout or stderr, a message
// box's text), with the function that wrote it and where it was called from.
struct ModuleOutputLine {
    std::string function;  // "OutputDebugStringA"
    std::string text;
    std::string where;     // "init_order.cpp:36 in record", or the caller's address
};

// One step of a module's process attach or detach (Module::startUp, shutDown): "DLL
// libstdc++-6.dll: DllMain (its entry point, process attach)", and its error if it failed.
struct StartupPhase {
    std::string name;
    std::optional<Error> error;
};

// A DLL the loader found for a module and loaded with it.
struct LoadedDll {
    std::string name;
    std::filesystem::path path;
    uint32_t base = 0;
    bool delayed = false;  // named only by delay imports: laid out when module code loads it
};

struct ServiceCall {
    uint32_t offset = 0;
    std::string name;
    std::vector<uint32_t> args;    // in declaration order (first argument first)
    uint32_t returnAddress = 0;
};

// One element's part of an update.
struct ElementUpdate {
    uint32_t element = 0;
    ElementKind kind{};
    CallResult call;               // the callback call
    uint64_t callbackBits = 0;     // the callback's reading, bit for bit
    double reading = 0;            // after failures
    uint32_t failureKey = 0;       // the failure applied (0: none)
    uint32_t failureAction = 0;
    // Needle
    double targetSweep = 0;        // degrees clockwise from the first calibration point
    double sweep = 0;              // after the rate limit
    double angle = 0;              // degrees clockwise from 12 o'clock, [0, 360)
    // Icon
    std::optional<int32_t> iconIndex;  // empty: outside 0..count-1 (nothing drawn)
};

// The host's one rule for "settled": feed it each update's elements (of one gauge or of a
// whole panel, in the same order every time); it says settled once every needle stands at its
// target and no callback reading has changed for kQuietUpdates updates in a row.
class SettleWatch {
public:
    bool observe(const std::vector<ElementUpdate>& elements);

private:
    std::vector<ElementUpdate> last_;
    int quiet_ = 0;
};

struct UpdateResult {
    std::vector<ElementUpdate> elements;  // needles and icons of the gauge, tree order
    const ElementUpdate* first() const { return elements.empty() ? nullptr : &elements.front(); }
};

// Names of a gauge's moving parts (the elements an update reads), from their kinds in tree
// order: "needle", "icon" ("element5" for another kind); the first of a kind plain, later
// ones numbered from 2 ("needle", "icon", "needle2").
std::vector<std::string> movingPartNames(const std::vector<ElementKind>& kinds);
// Whether a name could be one movingPartNames() gives.
bool isMovingPartName(std::string_view name);

struct HitResult {
    bool inside = false;              // inside the gauge's parent area
    uint32_t helpId = 0;
    std::string tooltip;              // host text for the help id ("" for 0 / unknown)
    std::optional<MouseRectView> child;  // the child rectangle under the point
    int32_t cursor = frame::CursorNone;
};

struct ClickResult {
    HitResult hit;
    bool called = false;     // a click function ran
    CallResult call;         // its result (eax)
};

struct LoadOptions {
    std::optional<uint32_t> imageBase;  // map here instead of the preferred base (rebase)
    bool attach = true;                  // call the entry point (process attach) and ModuleInit
    uint64_t instructionBudget = 2'000'000;  // per call into module code
    std::filesystem::path displayName;   // used in messages; defaults to the file name
    std::shared_ptr<const HostProfile> profile;  // what the host knows of modules; empty: the built-in table
    // Debug files named by the user: Module::load uses the one that belongs to the module (its
    // identifier names the module's bytes). When none does, the load fails with the reason
    // if `symbolsMustMatch`, else goes on without. With none named it reads <module>.debug
    // beside the module when there is one (one that does not belong is left unused, and
    // symbolsNote() says why).
    std::vector<std::filesystem::path> symbols;
    bool symbolsMustMatch = true;
    bool findSymbols = true;                     // look beside the module when `symbols` is empty
    std::shared_ptr<const ModuleSymbols> symbolTable;  // symbols already read; loadBytes takes these
    bool coverage = false;               // count which module code runs, from the first call on
    // Folders besides the module's own where a DLL it imports is looked for (--dll-path).
    std::vector<std::filesystem::path> dllPath;
    // Where a module built the ordinary way may write files (--module-writes); none: nowhere.
    std::optional<std::filesystem::path> moduleWrites;
    // A module built the ordinary way allocates through the checked heap (redzones,
    // quarantine, shadow: gaugebench/checked_heap.h); false: the plain heap (--no-heap-check).
    bool heapCheck = true;
};

// A function of module code as the module itself names it, without debug information: its
// entry point, its Linkage routines, and what its records point at ("callback of gauge
// knots' needle", "click function of Fuel_Selector's area 2").
struct ModuleFunction {
    uint32_t address = 0;
    std::string name;
};

// The state of one element that drawing needs.
struct ElementDrawState {
    std::optional<double> angle;    // needle: degrees clockwise from 12 o'clock
    std::optional<int32_t> icon;    // icon: index to show; empty draws nothing
};

struct GaugePicture {
    const GaugeView* gauge = nullptr;                   // owned by the module
    std::map<uint32_t, ElementDrawState> elements;      // by element address
    PixelPoint pixelSize{};
    std::function<Result<const Bitmap*>(uint32_t id)> bitmaps;  // valid while the module lives
};

class CheckedHeap;

// A loaded module. Not copyable; one emulator per module.
class Module {
public:
    static Result<std::unique_ptr<Module>> load(const std::filesystem::path& path,
                                                const LoadOptions& options = {});
    static Result<std::unique_ptr<Module>> loadBytes(std::vector<uint8_t> bytes,
                                                     const LoadOptions& options = {});
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // --- image -------------------------------------------------------------------------
    const PeFile& file() const;
    uint32_t imageBase() const;
    uint32_t preferredImageBase() const;
    uint32_t imageSize() const;
    uint32_t panelServicesAddress() const;

    // --- symbols (the debug file) -----------------------------------------------------
    // Null without a debug file. Its addresses are at preferredImageBase().
    const ModuleSymbols* symbols() const;
    // Why a debug file found beside the module is not used ("" when none was refused).
    const std::string& symbolsNote() const;
    // The source line of module code at a loaded address (rebasing undone); empty without
    // symbols or for an address they do not cover.
    std::optional<SourceLine> sourceAt(uint32_t address) const;
    Result<uint32_t> exportAddress(std::string_view name) const;  // absolute address

    // --- records -----------------------------------------------------------------------
    Result<LinkageView> linkage() const;
    Result<std::vector<ImportEntryView>> importTable() const;
    Result<std::vector<GaugeView>> gauges() const;        // in Linkage order
    Result<GaugeView> gauge(std::string_view name) const;
    Result<std::vector<MouseRectView>> mouseList(uint32_t address) const;
    Result<ModuleVariableView> variable(uint32_t address) const;

    // Raw, checked reads of emulated memory (module image or host memory).
    Result<std::vector<uint8_t>> readBytes(uint32_t address, uint32_t size) const;
    Result<uint32_t> readU32(uint32_t address) const;
    Result<double> readDouble(uint32_t address) const;
    // Host-side writes into emulated memory (not audited: the host may write anything).
    Result<void> writeBytes(uint32_t address, std::span<const uint8_t> bytes);
    Result<void> writeU32(uint32_t address, uint32_t value);

    // --- the host's state ----------------------------------------------------------------
    VariableStore& variables();
    void setFailure(uint32_t key, bool active);
    bool failureActive(uint32_t key) const;
    void setKeyEventHandler(KeyEventHandler handler);
    // The services module code called since the log was last cleared, oldest first: the most
    // recent kServiceLogLength of them, so that a module that runs for hours (a live panel
    // calls its gauges many times a second) holds no more than that.
    static constexpr size_t kServiceLogLength = 4096;
    const std::deque<ServiceCall>& serviceLog() const;
    void clearServiceLog();
    // Tokens of the stand-alone variables module code has looked up (LookupVariable), in the
    // order first seen.
    const std::vector<uint32_t>& lookedUpTokens() const;
    uint64_t instructionBudget() const;
    void setInstructionBudget(uint64_t budget);

    // Element trees installed through ElementListInstall (by root address) and what they hold.
    bool treeInstalled(uint32_t root) const;
    size_t bitmapsLoaded() const;       // host bitmaps currently held by installed trees
    size_t imageRecordsLive() const;    // host image records currently allocated
    // Mouse lists installed by MouseListInstall (generation 610), by gauge header.
    bool mouseListRegistered(uint32_t header) const;

    // Every import of the module and of the DLLs it brought in, as they were bound (none for
    // a freestanding module), and whether it runs on the platform's functions.
    const std::vector<BoundImport>& boundImports() const;
    std::vector<LoadedDll> loadedDlls() const;
    // What the module has written so far, oldest first (the first lines the platform keeps).
    std::vector<ModuleOutputLine> output() const;
    size_t outputCount() const;    // how many lines output() holds, cheaply
    // How many lines it has written, those past the ones kept included.
    size_t outputWritten() const;
    bool ordinary() const;
    // What the C runtime's startup and shutdown did through the platform (zero for a
    // freestanding module).
    RuntimeCounts runtimeCounts() const;

    // --- process attach and detach -------------------------------------------------------
    // The process attach load makes (LoadOptions::attach), for a module loaded without it:
    // each DLL's TLS callbacks and entry point, each after those it needs, then the module's
    // TLS callbacks and entry point (its runtime's pseudo-relocation, constructors, DllMain).
    // Every call audited: a fault, or an x87 control word or MXCSR not left at 0x027F and
    // 0x1F80, fails its phase and ends the attach. Nothing when attached already.
    std::vector<StartupPhase> startUp();
    // Of a module built the ordinary way that is attached: every image attached, the last
    // first, its entry point and TLS callbacks with DLL_PROCESS_DETACH, then the handlers
    // given to atexit. Each phase runs whatever the one before did. Unloading does this for
    // a module not detached.
    std::vector<StartupPhase> shutDown();

    // The checked heap the module's blocks come from: null for a freestanding module and
    // with LoadOptions::heapCheck off.
    const CheckedHeap* checkedHeap() const;
    // Every heap finding so far, oldest first (the first 256): the calls a misuse stopped,
    // the warnings (reads of never-written bytes), and the blocks each gauge's install and
    // updates allocated and its kill left lost (HeapLeak, noted at close).
    const std::vector<Error>& heapFindings() const;
    // The blocks the module holds now, as findings of HeapLeakAtUnload, one an allocation
    // site with its count and bytes: `lost`, those no pointer leads to (definitely lost, then
    // indirectly lost: the leaks); otherwise those still reachable, which a runtime's own
    // tables and pools (kept to the end on purpose) are too, and no finding. The host's own
    // blocks are left out. Unloading an attached module reports the lost ones on stderr.
    std::vector<Error> heapLeftAtUnload(bool lost = true) const;

    // The boundary every host function of the module's machine is registered on: a test or
    // another provider adds functions there and hands their stubs to module code.
    Boundary& boundary();

    // --- raw calls (audited) -------------------------------------------------------------
    Result<CallResult> callFunction(uint32_t address, std::span<const uint32_t> args,
                                    ReturnKind kind = ReturnKind::Int32);
    Result<CallResult> callEntryPoint(uint32_t reason);  // (module handle, reason, 0)
    Result<CallResult> callModuleInit();
    Result<CallResult> callModuleDeinit();
    // One lifecycle routine of a gauge's header; `argument` is the phase for Generate and
    // ignored otherwise (Install always gets the module handle).
    Result<CallResult> callRoutine(const GaugeView& gauge, Routine routine, uint32_t argument = 0);
    // Refresh the element's source from the variable store, then call its callback
    // with the element's address. Returns the raw double result.
    Result<CallResult> callElementCallback(const ElementView& element);

    // --- the host driving a gauge --------------------------------------------------------
    // open = Query, Install(handle), Initialize; the gauge then holds its own element tree.
    Result<void> open(std::string_view gauge);
    // Update routine, then the value path of the gauge's own tree.
    Result<UpdateResult> update(std::string_view gauge);
    // Updates until every needle has reached its target and no reading has changed for
    // kQuietUpdates updates in a row, or maxUpdates have run (see SettleWatch).
    Result<UpdateResult> settle(std::string_view gauge, int maxUpdates = 1000);
    // Kill routine; the gauge releases its own element tree.
    Result<void> close(std::string_view gauge);
    bool isOpen(std::string_view gauge) const;

    // Gauge pixel size: the union of its root elements' bitmaps (generation 610 with a
    // mouse size from MouseListInstall uses that) -- what an all-zero parent box covers.
    Result<PixelPoint> gaugePixelSize(std::string_view gauge) const;

    // --- mouse -----------------------------------------------------------------------------
    Result<HitResult> hitTest(std::string_view gauge, int32_t x, int32_t y) const;
    // The gauge's mouse list as the host uses it: the header's list (generation 700) or the
    // list registered through MouseListRegister (generation 610); empty if it has none.
    Result<std::vector<MouseRectView>> mouseAreas(std::string_view gauge) const;
    // Hit-test, then call the child's click function with (child rect address, 0x20000000).
    Result<ClickResult> click(std::string_view gauge, int32_t x, int32_t y);

    // --- coverage ----------------------------------------------------------------------------
    // The blocks of module code that ran since the module was loaded with options.coverage
    // (empty without it), and the functions its records name, by address. An address more
    // than one record points at is one function with the names joined by " / ".
    std::vector<CodeRun> coverage() const;
    std::vector<ModuleFunction> functions() const;

    // --- resources -------------------------------------------------------------------------
    Result<Bitmap> bitmap(uint32_t id) const;
    Result<VersionInfo> versionInfo() const;

    // --- what a renderer draws ----------------------------------------------------------
    // The gauge as the host shows it now (call update or settle first): its records, the
    // needle angles and icon indices last computed (a needle never updated rests on its
    // first calibration point), its pixel size, and the bitmaps the host holds for it.
    Result<GaugePicture> picture(std::string_view gauge) const;

private:
    Module();
    static Result<std::unique_ptr<Module>> loadFrom(std::vector<uint8_t> bytes, const LoadOptions& options,
                                                    const std::filesystem::path& file);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gaugebench
