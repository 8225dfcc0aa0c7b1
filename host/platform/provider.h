// The platform's behaviours, one member function per function of the tables
// (platform_tables.h), and the state behind them. Private to the layer: Platform is its face.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gaugebench/boundary.h"
#include "gaugebench/guest_heap.h"
#include "gaugebench/msvcrt_numbers.h"
#include "gaugebench/platform.h"
#include "platform_tables.h"

namespace gaugebench {

namespace platform {
using namespace win;
constexpr Convention Stdcall = Convention::CalleeCleans;
constexpr Convention Cdecl = Convention::CallerCleans;

// The process's blocks, from PlatformSettings::processBase.
namespace layout {
constexpr uint32_t kProcessBlock = 0x0000, kThreadBlock = 0x1000, kTlsExpansion = 0x2000, kData = 0x3000,
                   kFiles = 0x4000, kStrings = 0x5000, kSize = 0x10000;
constexpr uint32_t kFileRecord = 32, kFileSlots = 64;  // FILE records: stdin, stdout, stderr, then fopen's
constexpr uint32_t kTebLastError = 0x34, kTebTlsSlots = 0xE10, kTebTlsExpansion = 0xF94;
constexpr uint32_t kTlsSlots = 64, kTlsExpansionSlots = 1024;
}  // namespace layout

constexpr uint32_t kProcessId = 0x1000, kThreadId = 0x1004;
constexpr uint32_t kProcessHeap = 0x00140000;
// The bench's clock at its start.
constexpr uint32_t kTickStart = 3'600'000;              // GetTickCount, ms
constexpr uint32_t kUnixStart = 1577880000;             // 2020-01-01 12:00:00 UTC
constexpr uint64_t kFileTimeStart = (uint64_t{kUnixStart} + 11644473600ull) * 10'000'000ull;
constexpr int64_t kPerformanceFrequency = 10'000'000;  // QueryPerformanceFrequency

// Error codes the platform sets.
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2, ERROR_PATH_NOT_FOUND = 3, ERROR_ACCESS_DENIED = 5,
                   ERROR_INVALID_HANDLE = 6, ERROR_NOT_ENOUGH_MEMORY = 8, ERROR_INVALID_PARAMETER = 87,
                   ERROR_INSUFFICIENT_BUFFER = 122, ERROR_MOD_NOT_FOUND = 126, ERROR_PROC_NOT_FOUND = 127,
                   ERROR_NO_UNICODE_TRANSLATION = 1113, ERROR_ENVVAR_NOT_FOUND = 203,
                   ERROR_MR_MID_NOT_FOUND = 317, ERROR_RESOURCE_NAME_NOT_FOUND = 1814, ERROR_NOT_OWNER = 288,
                   ERROR_TOO_MANY_POSTS = 298;
constexpr uint32_t kInvalidHandle = 0xFFFFFFFF;
constexpr int kEnoent = 2, kEbadf = 9, kEnomem = 12, kEacces = 13, kEinval = 22, kEmfile = 24;

// A parameter as the call log shows it.
enum class ParamKind : uint8_t { Signed, Unsigned, Int64, Double, NarrowString, WideString, Pointer };
template <typename T>
constexpr ParamKind paramKind()
{
    using H = std::remove_cv_t<T>;
    if constexpr (std::is_pointer_v<H>) {
        using P = std::remove_cv_t<std::remove_pointer_t<H>>;
        if constexpr (std::is_same_v<P, char>) return ParamKind::NarrowString;
        else if constexpr (std::is_same_v<P, char16_t>) return ParamKind::WideString;
        else return ParamKind::Pointer;
    } else if constexpr (std::is_floating_point_v<H>) {
        return ParamKind::Double;
    } else if constexpr (sizeof(H) == 8) {
        return ParamKind::Int64;
    } else if constexpr (std::is_signed_v<H>) {
        return ParamKind::Signed;
    } else {
        return ParamKind::Unsigned;
    }
}
template <typename Signature>
struct Shape;
template <typename R, typename... P>
struct Shape<R(P...)> {
    static std::vector<ParamKind> params() { return {paramKind<P>()...}; }
    static constexpr ParamKind result()
    {
        if constexpr (std::is_void_v<R>) return ParamKind::Unsigned;
        else return paramKind<R>();
    }
};

// A FILE of the runtime or a kernel file handle: a host file descriptor of a file in the
// module's folders, or one of the standard streams.
struct OpenFile {
    int fd = -1;          // host descriptor; -1 for the standard streams
    int stream = -1;      // 0, 1, 2 for stdin, stdout, stderr
    bool write = false;
    bool eof = false, error = false;
    std::vector<int> pushed;  // characters given back (ungetc's one, scanf's read-ahead), last first out
};

struct Semaphore {
    int32_t count = 0, maximum = 0;
};

class Provider {
public:
    Provider(Boundary& boundary, ProcessImages& images, PlatformSettings settings);
    ~Provider();  // closes the host files the module left open
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    Result<void> install();
    static constexpr size_t kOpenFiles = 256;  // per kind: kernel handles, descriptors, FILEs (64)

    // --- what Platform shows --------------------------------------------------------------
    Result<uint32_t> resolve(std::string_view library, std::string_view name);
    Result<uint32_t> resolveOrdinal(std::string_view library, uint32_t ordinal);
    bool isTrap(uint32_t address) const { return traps_.count(address) != 0; }
    void advanceClock(uint32_t ms) { clockMs_ += ms; }
    void setInCallback(bool v) { inCallback_ = v; }
    Result<void> runExitHandlers();
    uint32_t lastError() const;

    PlatformSettings settings_;
    std::deque<ModuleOutput> output_;
    size_t outputDropped_ = 0;
    std::vector<RefusedPath> refused_;
    std::vector<PlatformFinding> findings_;
    std::deque<std::string> callLog_;
    std::unique_ptr<GuestHeap> heap_;
    uint32_t teb_ = 0, peb_ = 0;

    // --- the behaviours, one per line of the tables ---------------------------------------
#define GAUGEBENCH_BEHAVIOUR(name, convention, result, ...) Declared<result(__VA_ARGS__)>::Behaviour name;
#define GAUGEBENCH_VARIADIC(name, result, ...) Declared<result(__VA_ARGS__)>::Behaviour name;
#define GAUGEBENCH_NONE(...)
    GAUGEBENCH_KERNEL32(GAUGEBENCH_BEHAVIOUR, GAUGEBENCH_BEHAVIOUR, GAUGEBENCH_VARIADIC, GAUGEBENCH_NONE, GAUGEBENCH_NONE)
    GAUGEBENCH_MSVCRT(GAUGEBENCH_BEHAVIOUR, GAUGEBENCH_BEHAVIOUR, GAUGEBENCH_VARIADIC, GAUGEBENCH_NONE, GAUGEBENCH_NONE)
    GAUGEBENCH_USER32(GAUGEBENCH_BEHAVIOUR, GAUGEBENCH_BEHAVIOUR, GAUGEBENCH_VARIADIC, GAUGEBENCH_NONE, GAUGEBENCH_NONE)
    GAUGEBENCH_WINMM(GAUGEBENCH_BEHAVIOUR, GAUGEBENCH_BEHAVIOUR, GAUGEBENCH_VARIADIC, GAUGEBENCH_NONE, GAUGEBENCH_NONE)
#undef GAUGEBENCH_BEHAVIOUR
#undef GAUGEBENCH_VARIADIC
#undef GAUGEBENCH_NONE

    // --- module memory, checked -------------------------------------------------------------
    static constexpr uint32_t kStringBound = 1u << 20;
    // A NUL-terminated string at `at`: a fault (naming `function`) where a byte before the
    // terminator is unreadable or none comes within `bound`.
    Result<std::string> string(HostCall& call, uint32_t at, uint32_t bound = kStringBound);
    Result<std::u16string> wide(HostCall& call, uint32_t at, uint32_t bound = kStringBound);
    // The bytes [at, at + length): a fault where any is unreadable.
    Result<std::vector<uint8_t>> bytes(HostCall& call, uint32_t at, uint32_t length);
    // Writes on module code's behalf: a fault where module code could not write there.
    Result<void> put(HostCall& call, uint32_t at, const void* data, uint32_t length);
    Result<void> put32(HostCall& call, uint32_t at, uint32_t value);
    Result<void> putString(HostCall& call, uint32_t at, std::string_view text);  // and its NUL
    Error fault(HostCall& call, std::string message) const;
    Machine& machine() { return boundary_.machine(); }

    // --- the heap ----------------------------------------------------------------------------
    // Where module code called the heap from: the call's return address and the return
    // addresses of the frames further out that lie in the process's images (EBP's chain);
    // without a checked heap, the return address alone.
    HeapSite siteOf(HostCall& call) const;
    // A heap function's error as the caller sees it: a checked heap's finding as it is (its
    // own rule), any other a fault naming the function.
    Error heapFault(HostCall& call, const Error& e) const;
    // The part of [at, at + length) in the checked heap's arena lies in live blocks: a host
    // function reading or writing module memory for module code (memcpy, strcpy, sprintf...).
    Result<void> heapRange(HostCall& call, uint32_t at, uint64_t length, bool write) const;

    // --- the rest of the state ---------------------------------------------------------------
    void setLastError(uint32_t error);
    void setErrno(int value);
    uint64_t nowMs() const { return clockMs_; }
    void note(HostCall& call, std::string function, std::string text);  // the module's output
    void finding(HostCall& call, Error e, bool warning);
    // A path refused: reported once per function and path; the last error set.
    void refuse(HostCall& call, const std::string& path, const std::string& reason, uint32_t error);
    // The host path a module path names inside the module's folder (or the writes folder), or
    // the reason it is refused.
    struct PathResult {
        std::optional<std::filesystem::path> path;
        std::string reason;
    };
    PathResult confine(std::string_view modulePath, bool forWrite) const;
    // Opens a file for the module: a host descriptor, or -1 with the last error and errno set.
    int openConfined(HostCall& call, const std::string& path, bool write, bool create, bool truncate, bool append);
    uint32_t newHandle();
    OpenFile* fileOf(uint32_t handle);
    OpenFile* streamOf(uint32_t file);  // a FILE record's address
    Result<int32_t> writeStream(HostCall& call, OpenFile& f, const std::string& text, const char* function);
    Result<int> readStreamByte(OpenFile& f);
    Result<uint32_t> allocateFile(OpenFile f);  // a FILE record for fopen
    // Output to stdout and stderr, kept a line at a time.
    std::string pending_[3];
    Result<uint32_t> formatTo(HostCall& call, std::string& out, uint32_t format, uint32_t firstSlot, bool vaList,
                              uint32_t vaAddress, bool* failed = nullptr);
    Result<int> scan(HostCall& call, std::function<int()> next, std::function<void(int)> unget, uint32_t format,
                     uint32_t firstSlot);
    Result<HostReturn> x87Unary(HostCall& call, long double (*f)(long double));
    Result<HostReturn> x87Binary(HostCall& call, long double (*f)(long double, long double));
    Result<int64_t> x87Truncate(HostCall& call);
    Result<uint32_t> moduleHandleOf(HostCall& call, const std::optional<std::string>& name);
    Result<uint32_t> loadLibrary(HostCall& call, const std::string& name);
    std::optional<uint32_t> heapOwner(uint32_t handle) const;
    Result<uint32_t> tlsSlotAddress(uint32_t index) const;
    Result<uint32_t> dataAddress(std::string_view name) const;
    uint32_t stringAt(std::string_view text);  // a host-owned string in the strings page
    static constexpr std::string_view kModuleFolder = "c:\\gauges\\";  // lower case
    std::string moduleFilePath() const { return "C:\\gauges\\" + settings_.moduleFileName; }
    // The path GetModuleFileName gives the image `module` (0: the module) cut to `size` characters
    // with whether it was cut; nullopt, with the last error set, for a handle of none or a zero size.
    std::optional<std::pair<std::string, bool>> imagePath(uint32_t module, uint32_t size);
    // GetVersionExA and W: the structure at `info` filled for the platform the bench presents
    // when its size field holds `plain` or `extended` (the EX form), its service pack's text in
    // characters of `charSize` bytes; FALSE with ERROR_INSUFFICIENT_BUFFER for any other size.
    Result<BOOL> versionInfo(HostCall& call, uint32_t info, uint32_t plain, uint32_t extended, uint32_t charSize);
    // CreateFileA and W once the name is host text: the file opened in the module's folders as
    // `access` and `disposition` say, a handle to it; INVALID_HANDLE_VALUE with the last error.
    Result<HANDLE> createFile(HostCall& call, const std::string& path, DWORD access, DWORD disposition);
    // fopen and _wfopen once the name and mode are host text: a FILE of the runtime, or 0 with errno.
    Result<Guest<CrtFile>> openStream(HostCall& call, const std::string& path, const std::string& mode);
    // strcmp and _stricmp; strncmp and _strnicmp (the first `count` characters at most).
    Result<int> compareStrings(HostCall& call, Guest<char> a, Guest<char> b, bool ignoreCase);
    Result<int> compareCounted(HostCall& call, Guest<char> a, Guest<char> b, SIZE_T count, bool ignoreCase);

    Boundary& boundary_;
    ProcessImages& images_;
    uint8_t* process_ = nullptr;  // the process's blocks on the host
    uint64_t clockMs_ = 0;        // ms since the clock's start
    bool inCallback_ = false;
    msvcrt::RandomSequence random_;
    std::array<bool, layout::kTlsSlots + layout::kTlsExpansionSlots> tlsUsed_{};
    std::map<uint32_t, uint32_t> fls_;  // index -> value
    uint32_t flsNext_ = 1;
    std::map<uint32_t, uint32_t> heaps_;  // handle -> owner id
    uint32_t nextHeap_ = 0x00240000;
    std::map<uint32_t, OpenFile> handles_;  // kernel file handles
    std::map<uint32_t, Semaphore> semaphores_;
    std::map<int32_t, OpenFile> descriptors_;  // the runtime's _open descriptors
    std::map<uint32_t, OpenFile> streams_;  // FILE record address -> file
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> resources_;  // HRSRC -> (address, size)
    uint32_t nextHandle_ = 0x100;
    std::vector<uint32_t> exitHandlers_;
    RuntimeCounts runtimeCounts_;
    std::map<std::string, uint32_t> data_;                  // data export -> address
    std::map<std::string, std::map<std::string, uint32_t>> exports_;  // library (lower case) -> name -> stub
    std::set<uint32_t> traps_;
    uint32_t stringsUsed_ = 0;
    uint32_t errnoAddress_ = 0, lconv_ = 0, environ_ = 0, argv_ = 0;
    struct LogShape {
        std::vector<platform::ParamKind> params;
        std::vector<std::string> names;
        platform::ParamKind result;
        ResultIn resultIn;
    };
    std::vector<LogShape> shapes_;  // per registered function, by its index in `functions_`
    std::map<uint32_t, size_t> shapeOfStub_;
    void logCall(HostCall& call, std::span<const uint32_t> slots, const Result<HostReturn>& r);
    template <auto Method, typename Signature>
    Result<void> add(const char* library, const char* name, Convention convention, bool callsBack, const char* params);
    Result<void> addTrap(const char* library, std::string name, uint32_t slots, const char* params);
};

}  // namespace platform
}  // namespace gaugebench
