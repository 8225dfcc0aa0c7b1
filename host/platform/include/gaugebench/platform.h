// The platform a module built the ordinary way runs on: the functions of KERNEL32.dll,
// msvcrt.dll, USER32.dll and WINMM.dll it imports, each declared once in a table per DLL
// (platform_tables.h: name, convention, result, parameters by type), with the state behind
// them, deterministic: one heap arena, the thread's and process's blocks (reachable through
// FS), TLS slots, critical sections, the last error, the bench's clock, fixed ids and paths,
// files confined to the module's folder, and the module's own output in a bounded log.
//
// Memory the platform maps (PlatformSettings): the heap arena (default 0x02000000, 32 MiB)
// and the process's blocks (default 0x7FFD0000, 64 KiB: the process block at +0, the
// thread block at +0x1000, the runtime's data exports and files from +0x3000). The system
// DLLs have handles of their own that name no memory (KERNEL32.dll 0x7C800000, msvcrt.dll
// 0x77C10000, USER32.dll 0x7E410000, WINMM.dll 0x76B40000).
//
// What the module sees of itself: GetModuleFileName answers C:\gauges\NAME (NAME the module's
// file name; a file path under C:\gauges\ names the module's folder, where files are looked up
// without regard to case), the process and thread ids are 0x1000 and 0x1004, the clock starts at
// 2020-01-01 12:00:00 UTC with GetTickCount at 3,600,000 ms and moves only by advanceClock
// (and by the module's own Sleep), QueryPerformanceFrequency is 10 MHz.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gaugebench/boundary.h"
#include "gaugebench/guest_heap.h"
#include "gaugebench/result.h"

namespace gaugebench {

// A resource's type or name as FindResource takes it: a number, or a name.
struct ResourceName {
    uint32_t id = 0;   // when name is empty
    std::string name;
};

// What the platform needs of the loader: the images in the module's process (the module and
// the DLLs loaded beside it), their exports, and loading and releasing one. The module layer
// implements it; the system DLLs of the tables are the platform's own and never asked here.
class ProcessImages {
public:
    virtual ~ProcessImages() = default;
    // The module's own handle (its image base), what GetModuleHandle(NULL) answers.
    virtual uint32_t moduleHandle() const = 0;
    // A loaded image by its file name (case-insensitive; ".dll" implied without an
    // extension), or nullopt.
    virtual std::optional<uint32_t> handleOf(std::string_view name) const = 0;
    // The file name of the image `handle`, or nullopt for a handle of no image.
    virtual std::optional<std::string> nameOf(uint32_t handle) const = 0;
    // The image holding `address`, if any (GetModuleHandleEx with FROM_ADDRESS).
    virtual std::optional<uint32_t> imageAt(uint32_t address) const = 0;
    // An export of the image `handle`, by name or ordinal: an address in its code or data, or
    // where a forwarded export leads (which may be a stub of the platform's). nullopt: none.
    virtual std::optional<uint32_t> exportByName(uint32_t handle, std::string_view name) = 0;
    virtual std::optional<uint32_t> exportByOrdinal(uint32_t handle, uint32_t ordinal) = 0;
    // LoadLibrary of `name` (a bare file name; the platform refuses any other first): a DLL
    // beside the module or in a DLL folder, loaded once (its entry point runs, through
    // `call`), counted again when asked again. nullopt: not found (the platform's last error
    // is then ERROR_MOD_NOT_FOUND); an error: its load failed (a fault in its DllMain, a
    // DllMain that refused), which fails the call.
    virtual Result<std::optional<uint32_t>> load(std::string_view name, HostCall& call) = 0;
    // FreeLibrary: false for a handle of no image; an error: its detach failed.
    virtual Result<bool> release(uint32_t handle, HostCall& call) = 0;
    // The resource `type`/`name` of the image `handle` (language 1033 or the first): its data's
    // address in module memory and its size, or nullopt.
    virtual std::optional<std::pair<uint32_t, uint32_t>> findResource(uint32_t handle, const ResourceName& type,
                                                                      const ResourceName& name) const = 0;
};

struct PlatformSettings {
    std::filesystem::path moduleFolder;  // files are read here and below; empty: no files
    std::string moduleFileName;          // "speed.gau": GetModuleFileName's last part
    // Where the module's writes land (`--module-writes DIR`); without it every write fails.
    std::optional<std::filesystem::path> writesFolder;
    bool logCalls = false;           // keep a line per call (callLog)
    size_t callLogLength = 256;      // lines of the call log kept (the most recent)
    size_t outputLogLength = 1000;   // lines of the module's output kept (the first)
    uint32_t heapBase = 0x02000000, heapSize = 0x02000000;
    // Every block through the checked heap (redzones, quarantine, shadow; checked_heap.h);
    // false: the plain heap (--no-heap-check).
    bool checkedHeap = true;
    uint32_t processBase = 0x7FFD0000;  // the process's blocks (64 KiB)
    uint32_t stackBase = hostmem::kEnd, stackLimit = hostmem::kStackLow;  // what the thread block says
};

// A line the module wrote: OutputDebugString, stdout/stderr, a message box's text.
struct ModuleOutput {
    std::string function;   // "OutputDebugStringA", "fwrite", "MessageBoxA"
    std::string text;       // one line, without its newline
    uint32_t returnAddress = 0;  // in the caller's code
};

// A path the module tried that the platform refused (once per path and function).
struct RefusedPath {
    std::string function;  // "CreateFileA", "fopen"
    std::string path;      // as the module gave it
    std::string reason;    // "outside the module's folder", "a device name"
    uint32_t returnAddress = 0;
};

// A finding of the platform's own: an Error (its violation and message) at the caller.
struct PlatformFinding {
    Error error;
    bool warning = false;
    uint32_t returnAddress = 0;
};

// What the C runtime's startup and shutdown did through the platform's functions.
struct RuntimeCounts {
    uint32_t initializers = 0;     // entries of _initterm and _initterm_e lists called
    uint32_t dllExitHandlers = 0;  // handlers added to a DLL's own table (__dllonexit); its runtime runs them
    uint32_t exitHandlers = 0;     // handlers given to atexit and _onexit
    uint32_t exitHandlersRun = 0;  // of those, run at detach
};

// A declared function or data export, as `help imports` lists it.
struct PlatformFunctionInfo {
    std::string library, name;
    Convention convention = Convention::CalleeCleans;
    uint32_t stackSlots = 0;
    ResultIn result = ResultIn::Eax;
    bool behaviour = false;  // false: a trap that names itself when called
    bool data = false;       // an import of data (an address, not a function)
    bool variadic = false;
    std::string signature;   // "DWORD(DWORD milliseconds)"
};
std::vector<PlatformFunctionInfo> platformFunctions();
// The DLLs the tables hold, as the import names them ("KERNEL32.dll").
std::vector<std::string> platformLibraries();

namespace platform {
class Provider;  // the behaviours and their state (private to the layer)
}

class Platform {
public:
    // Maps the platform's memory in the boundary's machine, points FS at the thread's block
    // and registers every declared function on `boundary`.
    static Result<std::unique_ptr<Platform>> create(Boundary& boundary, ProcessImages& images, PlatformSettings settings);
    ~Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    // Whether `library` (case-insensitive) is one of the tables.
    static bool provides(std::string_view library);
    // What an import of `library!name` resolves to: the function's stub, the address of a
    // data export, or (for a name outside the table) the stub of a trap named
    // `DLL!name`, a call of which is a fault naming it. Only for a library of the tables.
    Result<uint32_t> resolve(std::string_view library, std::string_view name);
    Result<uint32_t> resolveOrdinal(std::string_view library, uint32_t ordinal);
    // Whether an address resolve gave is a trap (a function the bench does not provide).
    bool isTrap(uint32_t address) const;
    // The handle of a system DLL of the tables, or nullopt.
    static std::optional<uint32_t> systemHandle(std::string_view library);

    // The bench's clock moves on (the session calls this per update, a scenario per step).
    void advanceClock(uint32_t milliseconds);
    // Set while a callback or click function runs: a message box then is a finding, a Sleep
    // of more than kSleepWarning milliseconds a warning.
    void setInCallback(bool inCallback);
    static constexpr uint32_t kSleepWarning = 5;
    // Handlers the module gave atexit and _onexit, run last registered first (at detach).
    Result<void> runExitHandlers();
    const RuntimeCounts& runtimeCounts() const;

    const std::deque<ModuleOutput>& output() const;
    size_t outputDropped() const;  // lines past outputLogLength, not kept
    const std::vector<RefusedPath>& refusedPaths() const;
    const std::vector<PlatformFinding>& findings() const;
    const std::deque<std::string>& callLog() const;  // with logCalls: `Sleep(milliseconds=1) = 0`
    GuestHeap& heap();
    uint32_t threadBlock() const;   // FS's base
    uint32_t processBlock() const;
    uint32_t processHeap() const;   // GetProcessHeap's handle
    uint32_t lastError() const;     // as the thread block holds it

private:
    Platform() = default;
    std::unique_ptr<platform::Provider> provider_;
};

}  // namespace gaugebench
