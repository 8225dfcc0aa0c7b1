// KERNEL32.dll, USER32.dll and WINMM.dll: the behaviours of their tables.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "gaugebench/bytes.h"
#include "gaugebench/msvcrt_format.h"
#include "gaugebench/text.h"
#include "provider.h"

namespace gaugebench::platform {
namespace {

// Lossy on purpose: a UTF-16 unit from 0x80 up becomes '?', so a character outside the BMP, stored
// as a surrogate pair, gives two of them. CreateFileW therefore refuses such names before it
// builds a path.
std::string narrow(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Takes its argument by value and changes that copy. The cast to unsigned char matters because
// std::tolower is undefined for a negative char other than EOF. Module names, export table keys
// and INI names are compared through it.
std::string lowerCase(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Code page 1252's characters 0x80..0x9F (0 where the page has none).
constexpr char16_t k1252[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// MultiByteToWideChar and WideCharToMultiByte let through just these two pages and 1252, after
// folding page 1 into CP_ACP. The two converters then need a single test: CP_UTF8, or else the
// 1252 path.
constexpr uint32_t CP_ACP = 0, CP_UTF8 = 65001;

}  // namespace

// --- errors, time, ids ----------------------------------------------------------------------

Result<DWORD> Provider::GetLastError(HostCall&) { return lastError(); }
Result<void> Provider::SetLastError(HostCall&, DWORD error)
{
    setLastError(error);
    return {};
}
// The low 32 bits of what GetTickCount64 returns, so it wraps after 2^32 ms, about 49.7 days,
// while the 64-bit form goes on. The clock is simulated: Sleep and a timed-out wait move clockMs_
// forward.
Result<DWORD> Provider::GetTickCount(HostCall&) { return static_cast<DWORD>(kTickStart + clockMs_); }
Result<UINT64> Provider::GetTickCount64(HostCall&) { return kTickStart + clockMs_; }
Result<DWORD> Provider::timeGetTime(HostCall&) { return static_cast<DWORD>(kTickStart + clockMs_); }
Result<BOOL> Provider::QueryPerformanceCounter(HostCall& call, Guest<INT64> counter)
{
    // The integer division comes first and gives whole ticks per millisecond. The frequency has to
    // be a multiple of 1000, or this counter and the value from QueryPerformanceFrequency would
    // disagree.
    const int64_t v = static_cast<int64_t>(kTickStart + clockMs_) * (kPerformanceFrequency / 1000);
    GB_TRY(put(call, counter.address, &v, 8));
    return 1;
}
Result<BOOL> Provider::QueryPerformanceFrequency(HostCall& call, Guest<INT64> frequency)
{
    GB_TRY(put(call, frequency.address, &kPerformanceFrequency, 8));
    return 1;
}
Result<void> Provider::GetSystemTimeAsFileTime(HostCall& call, Guest<FILETIME> time)
{
    // FILETIME counts units of 100 ns, so one millisecond is 10,000 of them: a clock 250 ms on
    // adds 2,500,000.
    const uint64_t v = kFileTimeStart + clockMs_ * 10'000;
    return put(call, time.address, &v, 8);
}
namespace {
// Fills the eight 16-bit words in SYSTEMTIME's order: year, month, weekday, day, hour, minute,
// second, millisecond. 86,400,123 ms after the Unix epoch gives 1970, 1, 5, 2, 0, 0, 0, 123, a
// Friday.
void systemTime(uint64_t unixMs, uint16_t out[8])
{
    const std::time_t t = static_cast<std::time_t>(unixMs / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // struct tm counts years from 1900 and months from 0, while SYSTEMTIME wants the full year and
    // months from 1. The weekday needs no shift, as both count from Sunday as 0.
    out[0] = static_cast<uint16_t>(tm.tm_year + 1900);
    out[1] = static_cast<uint16_t>(tm.tm_mon + 1);
    out[2] = static_cast<uint16_t>(tm.tm_wday);
    out[3] = static_cast<uint16_t>(tm.tm_mday);
    out[4] = static_cast<uint16_t>(tm.tm_hour);
    out[5] = static_cast<uint16_t>(tm.tm_min);
    out[6] = static_cast<uint16_t>(tm.tm_sec);
    out[7] = static_cast<uint16_t>(unixMs % 1000);
}
}  // namespace
Result<void> Provider::GetSystemTime(HostCall& call, Guest<SYSTEMTIME> time)
{
    uint16_t st[8];
    // The start is widened to 64 bits before the multiplication, because present-day seconds since
    // 1970 times 1000 do not fit in 32 bits.
    systemTime(uint64_t{kUnixStart} * 1000 + clockMs_, st);
    return put(call, time.address, st, sizeof st);
}
// The bench's time zone is UTC: local time is system time.
Result<void> Provider::GetLocalTime(HostCall& call, Guest<SYSTEMTIME> time) { return GetSystemTime(call, time); }
Result<DWORD> Provider::GetTimeZoneInformation(HostCall& call, Guest<TIME_ZONE_INFORMATION> zone)
{
    // 172 bytes is the size of TIME_ZONE_INFORMATION. All zeros mean a bias of 0 minutes, empty
    // zone names and no switch dates, which agrees with GetLocalTime returning system time.
    const std::vector<uint8_t> zero(172, 0);
    GB_TRY(put(call, zone.address, zero.data(), 172));
    return 0u;  // TIME_ZONE_ID_UNKNOWN: no daylight saving
}
Result<void> Provider::Sleep(HostCall& call, DWORD milliseconds)
{
    if (milliseconds == 0xFFFFFFFF) return fault(call, "sleeps forever (INFINITE): no other thread runs to wake it");
    if (inCallback_ && milliseconds > Platform::kSleepWarning)
        finding(call,
                makeError(ErrorKind::Abi, "Sleep(" + std::to_string(milliseconds) +
                                              ") inside a callback or click function holds up the panel's host",
                          Violation::ServiceArgument),
                true);
    // No other thread runs: the sleep passes on the bench's clock at once.
    clockMs_ += milliseconds;
    return {};
}
Result<DWORD> Provider::GetCurrentProcessId(HostCall&) { return kProcessId; }
Result<DWORD> Provider::GetCurrentThreadId(HostCall&) { return kThreadId; }
// The platform's pseudo-handles, -1 for the process and -2 for the thread below. They are
// constants with no table entry behind them.
Result<HANDLE> Provider::GetCurrentProcess(HostCall&) { return 0xFFFFFFFFu; }
Result<HANDLE> Provider::GetCurrentThread(HostCall&) { return 0xFFFFFFFEu; }
Result<BOOL> Provider::IsProcessorFeaturePresent(HostCall&, DWORD feature)
{
    // What the emulated processor has: x87, cmpxchg8b, MMX, SSE, SSE2, SSE3 (no AVX).
    switch (feature) {
    case 1: case 2: case 3: case 6: case 8: case 10: case 13: return 1;  // PF_* present
    default: return 0;
    }
}
Result<BOOL> Provider::IsDebuggerPresent(HostCall&) { return 0; }
Result<void> Provider::GetSystemInfo(HostCall& call, Guest<SYSTEM_INFO> info)
{
    // The 36 bytes of the 32-bit SYSTEM_INFO. What is not set below stays 0: the architecture word
    // at offset 0, where 0 means x86, and the revision at offset 34. The two address limits bound
    // the usual 2 GB user space.
    uint8_t b[36] = {};
    gaugebench::put32(b + 4, 0x1000);        // page size
    gaugebench::put32(b + 8, 0x00010000);    // lowest application address
    gaugebench::put32(b + 12, 0x7FFEFFFF);   // highest
    gaugebench::put32(b + 16, 1);            // processor mask
    gaugebench::put32(b + 20, 1);            // processors
    gaugebench::put32(b + 24, 586);          // PROCESSOR_INTEL_PENTIUM
    gaugebench::put32(b + 28, 0x10000);      // allocation granularity
    b[32] = 6;                               // level
    return put(call, info.address, b, sizeof b);
}
// Eight zero bytes are an empty list: no first entry, depth 0 and sequence 0.
Result<void> Provider::InitializeSListHead(HostCall& call, Guest<SLIST_HEADER> head)
{
    const uint8_t zero[8] = {};
    return put(call, head.address, zero, 8);
}
// Pointers encoded with the process's fixed cookie (the same on every run).
Result<Guest<void>> Provider::EncodePointer(HostCall&, Guest<void> p) { return Guest<void>{p.address ^ 0x5A17C0DE}; }
// XOR with the same constant undoes EncodePointer, so both constants have to stay equal. Null is
// not special: it encodes to 0x5A17C0DE, and that value decodes back to null.
Result<Guest<void>> Provider::DecodePointer(HostCall&, Guest<void> p) { return Guest<void>{p.address ^ 0x5A17C0DE}; }
// The filter is not kept, and the null returned tells the caller that there was no earlier filter
// to chain to or restore.
Result<Guest<void>> Provider::SetUnhandledExceptionFilter(HostCall&, Guest<void>) { return Guest<void>{0}; }
Result<BOOL> Provider::DisableThreadLibraryCalls(HostCall&, HMODULE) { return 1; }

// --- critical sections and interlocked operations (one thread: counts) ---------------------
// A section's fields: DebugInfo, LockCount, RecursionCount, OwningThread, LockSemaphore,
// SpinCount.

Result<void> Provider::InitializeCriticalSection(HostCall& call, Guest<CRITICAL_SECTION> s)
{
    // A LockCount of -1 with RecursionCount 0 is the free state. Enter and Leave below move both
    // counts by one together, so LockCount stays one below RecursionCount: -1 and 0 when free, 0
    // and 1 after one entry, 1 and 2 after two.
    const uint32_t fields[6] = {0, 0xFFFFFFFF, 0, 0, 0, 0};
    return put(call, s.address, fields, sizeof fields);
}
Result<BOOL> Provider::InitializeCriticalSectionAndSpinCount(HostCall& call, Guest<CRITICAL_SECTION> s, DWORD)
{
    // The spin count is dropped and SpinCount stays 0, since with one thread there is nobody to
    // spin for.
    GB_TRY(InitializeCriticalSection(call, s));
    return 1;
}
Result<BOOL> Provider::InitializeCriticalSectionEx(HostCall& call, Guest<CRITICAL_SECTION> s, DWORD, DWORD)
{
    GB_TRY(InitializeCriticalSection(call, s));
    return 1;
}
Result<void> Provider::EnterCriticalSection(HostCall& call, Guest<CRITICAL_SECTION> s)
{
    GB_ASSIGN(auto b, bytes(call, s.address, 24));
    // Offsets in the 24-byte section: LockCount at 4, RecursionCount at 8, OwningThread at 12.
    const uint32_t owner = get32(b.data() + 12), count = get32(b.data() + 8);
    // The owner counts just while the recursion count is above 0. The same thread may enter again
    // and goes one level deeper; another owner would block for good, so the call ends in a fault
    // rather than a hang.
    if (count != 0 && owner != kThreadId)
        return fault(call, "enters the critical section at " + hex(s.address) + ", held by thread " + hex(owner) +
                               ", which never runs: it would wait forever");
    // The three fields lie side by side, so a single 12-byte write from offset 4 updates them and
    // leaves DebugInfo, LockSemaphore and SpinCount alone.
    const uint32_t fields[3] = {get32(b.data() + 4) + 1, count + 1, kThreadId};
    return put(call, s.address + 4, fields, sizeof fields);
}
Result<BOOL> Provider::TryEnterCriticalSection(HostCall& call, Guest<CRITICAL_SECTION> s)
{
    GB_TRY(EnterCriticalSection(call, s));
    return 1;
}
Result<void> Provider::LeaveCriticalSection(HostCall& call, Guest<CRITICAL_SECTION> s)
{
    GB_ASSIGN(auto b, bytes(call, s.address, 24));
    const uint32_t count = get32(b.data() + 8);
    if (count == 0) return fault(call, "leaves the critical section at " + hex(s.address) + ", which it never entered");
    // The owner is cleared only when the last level is left. From two entries, the first leave
    // gives LockCount 0, RecursionCount 1 and the same owner; the second gives -1, 0 and no owner,
    // the state that InitializeCriticalSection writes.
    const uint32_t fields[3] = {get32(b.data() + 4) - 1, count - 1, count == 1 ? 0 : kThreadId};
    return put(call, s.address + 4, fields, sizeof fields);
}
Result<void> Provider::DeleteCriticalSection(HostCall& call, Guest<CRITICAL_SECTION> s)
{
    // The bytes read are not used. The read is there so that a section that cannot be read makes
    // the call fail; the fields keep their values.
    GB_TRY(bytes(call, s.address, 24));
    return {};
}
namespace {
// The shared body of the Interlocked calls. It reads the LONG at `at`, lets f turn the old value
// into a pair of what to store and what to return, and writes the first. With one thread, the
// plain read and write need no lock. A failed read returns before f runs, and a failed write
// returns its error instead of a value.
template <typename F>
Result<LONG> interlocked(Provider& p, HostCall& call, uint32_t at, F f)
{
    GB_ASSIGN(auto b, p.bytes(call, at, 4));
    const LONG old = static_cast<LONG>(get32(b.data()));
    const auto [stored, returned] = f(old);
    GB_TRY(p.put32(call, at, static_cast<uint32_t>(stored)));
    return returned;
}
}  // namespace
Result<LONG> Provider::InterlockedIncrement(HostCall& call, Guest<LONG> a)
{
    // Stores and returns the new value. The sum is done unsigned so that 0x7FFFFFFF goes to
    // 0x80000000, as on the processor; signed overflow would be undefined behaviour.
    return interlocked(*this, call, a.address, [](LONG v) { LONG n = static_cast<LONG>(static_cast<uint32_t>(v) + 1); return std::pair{n, n}; });
}
Result<LONG> Provider::InterlockedDecrement(HostCall& call, Guest<LONG> a)
{
    return interlocked(*this, call, a.address, [](LONG v) { LONG n = static_cast<LONG>(static_cast<uint32_t>(v) - 1); return std::pair{n, n}; });
}
Result<LONG> Provider::InterlockedExchange(HostCall& call, Guest<LONG> t, LONG value)
{
    // The pair stores the new value and returns the one that was there before.
    return interlocked(*this, call, t.address, [&](LONG v) { return std::pair{value, v}; });
}
Result<LONG> Provider::InterlockedExchangeAdd(HostCall& call, Guest<LONG> a, LONG value)
{
    return interlocked(*this, call, a.address, [&](LONG v) {
        // Returns the value before the addition, unlike InterlockedIncrement, which returns the
        // one after it. Adding 3 to 5 stores 8 and returns 5.
        return std::pair{static_cast<LONG>(static_cast<uint32_t>(v) + static_cast<uint32_t>(value)), v};
    });
}
Result<LONG> Provider::InterlockedCompareExchange(HostCall& call, Guest<LONG> d, LONG exchange, LONG comparand)
{
    // On a mismatch the old value is written back unchanged, so the address must be writable in
    // both cases. With 5 in memory, comparand 5 and exchange 9 store 9 and return 5; comparand 4
    // leaves 5 and also returns 5. The caller sees success by comparing the result with its
    // comparand.
    return interlocked(*this, call, d.address, [&](LONG v) { return std::pair{v == comparand ? exchange : v, v}; });
}

// --- thread-local and fiber-local storage ---------------------------------------------------
// Slots 0..63 in the thread block's array (fs:[0xE10]), 64.. in its expansion block.

Result<uint32_t> Provider::tlsSlotAddress(uint32_t index) const
{
    // The error text is empty because TlsFree, TlsGetValue and TlsSetValue treat this error as "no
    // such slot": they test for it and turn it into ERROR_INVALID_PARAMETER.
    if (index >= tlsUsed_.size() || !tlsUsed_[index]) return makeError(ErrorKind::Abi, "", Violation::ServiceArgument);
    // Slots are 4 bytes each, and the expansion block counts again from 0: index 70 lies 4 * (70 -
    // 64) = 24 bytes into it.
    return index < layout::kTlsSlots ? teb_ + layout::kTebTlsSlots + 4 * index
                                     : settings_.processBase + layout::kTlsExpansion + 4 * (index - layout::kTlsSlots);
}
Result<DWORD> Provider::TlsAlloc(HostCall&)
{
    // The lowest free index wins, so an index given back by TlsFree is used again before a higher
    // one.
    for (uint32_t i = 0; i < tlsUsed_.size(); ++i)
        if (!tlsUsed_[i]) {
            // The slot has to be marked first, because tlsSlotAddress refuses an index not in use.
            // It is then zeroed, as TlsFree leaves the old value in memory and a new user expects
            // to read 0.
            tlsUsed_[i] = true;
            GB_ASSIGN(uint32_t at, tlsSlotAddress(i));
            GB_TRY(machine().write32(at, 0));
            return i;
        }
    setLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0xFFFFFFFFu;  // TLS_OUT_OF_INDEXES
}
Result<BOOL> Provider::TlsFree(HostCall&, DWORD index)
{
    if (!tlsSlotAddress(index)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    tlsUsed_[index] = false;
    return 1;
}
Result<Guest<void>> Provider::TlsGetValue(HostCall&, DWORD index)
{
    auto at = tlsSlotAddress(index);
    if (!at) {
        setLastError(ERROR_INVALID_PARAMETER);
        return Guest<void>{0};
    }
    // A stored value of 0 looks the same as a failure. Clearing the last error on success lets the
    // caller tell them apart with GetLastError.
    setLastError(0);
    GB_ASSIGN(uint32_t v, machine().read32(*at));
    return Guest<void>{v};
}
Result<BOOL> Provider::TlsSetValue(HostCall&, DWORD index, Guest<void> value)
{
    auto at = tlsSlotAddress(index);
    if (!at) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    GB_TRY(machine().write32(*at, value.address));
    return 1;
}
Result<DWORD> Provider::FlsAlloc(HostCall&, Guest<void>)
{
    // At most 128 slots exist at once. Their values live in the host's fls_ map instead of module
    // memory, and the cleanup callback passed in is not kept. The next index is searched upward
    // from flsNext_, so a freed index is not handed out again straight away.
    if (fls_.size() >= 128) return 0xFFFFFFFFu;
    while (fls_.count(flsNext_)) ++flsNext_;
    fls_[flsNext_] = 0;
    return flsNext_++;
}
Result<BOOL> Provider::FlsFree(HostCall&, DWORD index)
{
    if (!fls_.erase(index)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return 1;
}
Result<Guest<void>> Provider::FlsGetValue(HostCall&, DWORD index)
{
    auto it = fls_.find(index);
    if (it == fls_.end()) {
        setLastError(ERROR_INVALID_PARAMETER);
        return Guest<void>{0};
    }
    return Guest<void>{it->second};
}
Result<BOOL> Provider::FlsSetValue(HostCall&, DWORD index, Guest<void> value)
{
    auto it = fls_.find(index);
    if (it == fls_.end()) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    it->second = value.address;
    return 1;
}

// --- semaphores (one thread: a wait that cannot succeed at once never will) ------------------

Result<HANDLE> Provider::CreateSemaphoreW(HostCall&, Guest<void>, LONG initial, LONG maximum, Guest<WCHAR>)
{
    // Sets up the rule that the other semaphore calls keep: the count stays between 0 and the
    // maximum, and the maximum is at least 1.
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0u;
    }
    // Caps the table, so a module that creates semaphores in a loop and never closes them gets an
    // ordinary failure.
    if (semaphores_.size() >= 4096) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0u;
    }
    const uint32_t h = newHandle();
    semaphores_[h] = {initial, maximum};
    return h;
}
Result<HANDLE> Provider::CreateSemaphoreA(HostCall& call, Guest<void> s, LONG initial, LONG maximum, Guest<char>)
{
    // The wide form does not use its name argument, so the narrow name needs no conversion and a
    // null stands in for it.
    return CreateSemaphoreW(call, s, initial, maximum, Guest<WCHAR>{0});
}
Result<BOOL> Provider::ReleaseSemaphore(HostCall& call, HANDLE h, LONG count, Guest<LONG> previous)
{
    auto it = semaphores_.find(h);
    if (it == semaphores_.end()) {
        setLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Compares with the room left instead of adding, which could overflow a LONG. With a maximum
    // of 10 and a count of 8, releasing 2 works, while releasing 3 fails and changes nothing.
    if (count <= 0 || count > it->second.maximum - it->second.count) {
        setLastError(ERROR_TOO_MANY_POSTS);
        return 0;
    }
    // Written before the count goes up, so the caller gets the old count, and a failed write
    // leaves the semaphore as it was.
    if (previous.address) GB_TRY(put32(call, previous.address, static_cast<uint32_t>(it->second.count)));
    it->second.count += count;
    return 1;
}
// Settles at once, since nobody can signal during the wait. A count above 0 is taken whatever the
// timeout; otherwise a finite wait ends in a timeout and an infinite one in a fault. A handle in
// handles_ counts as signalled, and an unknown one fails.
Result<DWORD> Provider::WaitForSingleObject(HostCall& call, HANDLE h, DWORD milliseconds)
{
    auto it = semaphores_.find(h);
    if (it == semaphores_.end()) {
        if (handles_.count(h)) return 0u;  // a file is signalled
        setLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;  // WAIT_FAILED
    }
    if (it->second.count > 0) {
        --it->second.count;
        return 0u;  // WAIT_OBJECT_0
    }
    if (milliseconds == 0xFFFFFFFF)
        return fault(call, "waits forever on semaphore " + hex(h) + ", which no other thread can release");
    // The whole timeout passes on the simulated clock, so a loop that waits and then checks the
    // time makes progress. A timeout of 0 is a plain poll that leaves the clock alone.
    clockMs_ += milliseconds;
    return 0x102u;  // WAIT_TIMEOUT
}

// --- modules ------------------------------------------------------------------------------

Result<uint32_t> Provider::moduleHandleOf(HostCall&, const std::optional<std::string>& name)
{
    // Tries in order the null name, which means the gauge module itself, then the platform's
    // libraries, the module's own file name without case, and the images that are loaded. Not
    // found is a handle of 0 with the last error set, not an error Result, so callers can pass it
    // straight on.
    if (!name) return images_.moduleHandle();
    if (auto h = Platform::systemHandle(*name)) return *h;
    std::string n = *name;
    const size_t slash = n.find_last_of("\\/");
    // Drops the folder, so "C:\gauges\Foo.gau" is looked up as "Foo.gau". The platform libraries
    // were asked with the name as given.
    if (slash != std::string::npos) n = n.substr(slash + 1);
    if (lowerCase(n) == lowerCase(settings_.moduleFileName)) return images_.moduleHandle();
    if (auto h = images_.handleOf(n)) return *h;
    setLastError(ERROR_MOD_NOT_FOUND);
    return 0u;
}
Result<HMODULE> Provider::GetModuleHandleA(HostCall& call, Guest<char> name)
{
    if (!name.address) return moduleHandleOf(call, std::nullopt);
    GB_ASSIGN(std::string n, string(call, name.address, 1024));
    return moduleHandleOf(call, n);
}
Result<HMODULE> Provider::GetModuleHandleW(HostCall& call, Guest<WCHAR> name)
{
    if (!name.address) return moduleHandleOf(call, std::nullopt);
    GB_ASSIGN(std::u16string n, wide(call, name.address, 1024));
    return moduleHandleOf(call, narrow(n));
}
Result<BOOL> Provider::GetModuleHandleExW(HostCall& call, DWORD flags, Guest<WCHAR> name, Guest<HMODULE> module)
{
    uint32_t h = 0;
    // With this flag, `name` is an address inside an image and not a string, so it must be tested
    // before anything tries to read text there. An address outside the images gives 0.
    if (flags & 4) {  // GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
        h = images_.imageAt(name.address).value_or(0);
    } else if (!name.address) {
        h = images_.moduleHandle();
    } else {
        GB_ASSIGN(std::u16string n, wide(call, name.address, 1024));
        GB_ASSIGN(h, moduleHandleOf(call, narrow(n)));
    }
    // Checked after the lookup, so an unknown name with a null output pointer ends with
    // ERROR_INVALID_PARAMETER as the last error.
    if (!module.address) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The handle is stored even when it is 0, so on failure the caller's variable holds null
    // instead of its old contents.
    GB_TRY(put32(call, module.address, h));
    if (!h) setLastError(ERROR_MOD_NOT_FOUND);
    return h != 0;
}
Result<BOOL> Provider::GetModuleHandleExA(HostCall& call, DWORD flags, Guest<char> name, Guest<HMODULE> module)
{
    uint32_t h = 0;
    // The same steps as in GetModuleHandleExW, but the name needs no narrowing.
    if (flags & 4) {
        h = images_.imageAt(name.address).value_or(0);
    } else if (!name.address) {
        h = images_.moduleHandle();
    } else {
        GB_ASSIGN(std::string n, string(call, name.address, 1024));
        GB_ASSIGN(h, moduleHandleOf(call, n));
    }
    if (!module.address) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    GB_TRY(put32(call, module.address, h));
    if (!h) setLastError(ERROR_MOD_NOT_FOUND);
    return h != 0;
}
// What GetModuleFileName answers: the fixed path of the image, cut to the buffer as the
// platform cuts it (size - 1 characters and a NUL, ERROR_INSUFFICIENT_BUFFER, size returned).
// No answer, with the last error set, for a module the bench does not know or a zero size.
std::optional<std::pair<std::string, bool>> Provider::imagePath(uint32_t module, uint32_t size)
{
    std::optional<std::string> path;
    // A module of 0 means the gauge module, as it does for the platform. Other images are shown in
    // a fixed folder, so the answer does not depend on where they lie on the host.
    if (module == 0 || module == images_.moduleHandle()) path = moduleFilePath();
    else if (auto n = images_.nameOf(module)) path = "C:\\gauges\\" + *n;
    if (!path) {
        setLastError(ERROR_MOD_NOT_FOUND);
        return std::nullopt;
    }
    if (size == 0) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return std::nullopt;
    }
    // Strictly less, because the NUL needs a place too. A path of 10 characters fits a size of 11;
    // with a size of 10 it is cut to 9 characters and the flag is true.
    if (path->size() < size) return std::pair{*path, false};
    return std::pair{path->substr(0, size - 1), true};
}
Result<DWORD> Provider::GetModuleFileNameA(HostCall& call, HMODULE module, Guest<char> buffer, DWORD size)
{
    auto answer = imagePath(module, size);
    if (!answer) return 0u;
    auto [text, cut] = *answer;
    GB_TRY(putString(call, buffer.address, text));
    if (cut) setLastError(ERROR_INSUFFICIENT_BUFFER);
    return cut ? size : static_cast<DWORD>(text.size());
}
Result<DWORD> Provider::GetModuleFileNameW(HostCall& call, HMODULE module, Guest<WCHAR> buffer, DWORD size)
{
    auto answer = imagePath(module, size);
    if (!answer) return 0u;
    auto [text, cut] = *answer;
    std::vector<uint8_t> w;
    // Widens each byte by adding a zero high byte, low byte first, then adds a two-byte NUL.
    // `size` counts characters, so at most 2 * size bytes are written.
    for (char c : text) w.push_back(static_cast<uint8_t>(c)), w.push_back(0);
    w.push_back(0), w.push_back(0);
    GB_TRY(put(call, buffer.address, w.data(), static_cast<uint32_t>(w.size())));
    if (cut) setLastError(ERROR_INSUFFICIENT_BUFFER);
    return cut ? size : static_cast<DWORD>(text.size());
}
Result<Guest<void>> Provider::GetProcAddress(HostCall& call, HMODULE module, Guest<char> name)
{
    // An address below 0x10000 is an export ordinal and not a pointer, so it must not be read as a
    // string.
    const bool byOrdinal = name.address < 0x10000;
    std::string n;
    if (!byOrdinal) {
        GB_ASSIGN(n, string(call, name.address, 4096));
    }
    for (const std::string& library : platformLibraries())
        if (Platform::systemHandle(library) == module) {
            // The platform tables are keyed by name, so an ordinal has nothing to look up here and
            // goes on to the image lookup after the loop.
            if (byOrdinal) break;
            // The library name is lowered to match the table's key, while the function name is
            // matched exactly, as export names are case-sensitive.
            auto& table = exports_[lowerCase(library)];
            auto it = table.find(n);
            if (it != table.end()) return Guest<void>{it->second};
            // msvcrt.dll exports variables as well as functions, such as _iob and _acmdln. They
            // are kept in data_ and are asked for after the function table.
            if (lowerCase(library) == "msvcrt.dll")
                if (auto d = data_.find(n); d != data_.end()) return Guest<void>{d->second};
            setLastError(ERROR_PROC_NOT_FOUND);
            return Guest<void>{0};
        }
    // A null module stands for the gauge module, so a module can look up its own exports. A handle
    // that is neither the module's nor a named image's is refused before the export search.
    const uint32_t handle = module ? module : images_.moduleHandle();
    if (!images_.nameOf(handle) && handle != images_.moduleHandle()) {
        setLastError(ERROR_MOD_NOT_FOUND);
        return Guest<void>{0};
    }
    auto at = byOrdinal ? images_.exportByOrdinal(handle, name.address) : images_.exportByName(handle, n);
    if (!at) {
        setLastError(ERROR_PROC_NOT_FOUND);
        return Guest<void>{0};
    }
    return Guest<void>{*at};
}
Result<uint32_t> Provider::loadLibrary(HostCall& call, const std::string& name)
{
    // Platform libraries are answered first and never reach the disk search or the rules for bare
    // names below.
    if (auto h = Platform::systemHandle(name)) return *h;
    // A bare file name only: a path, a drive or a device name is refused as the platform
    // refuses a DLL it cannot find.
    if (name.find_first_of("\\/:") != std::string::npos || name == "." || name == ".." || name.empty()) {
        refuse(call, name, "a DLL is looked up by its bare file name only", ERROR_MOD_NOT_FOUND);
        return 0u;
    }
    std::string n = name;
    // A name without a dot gets the platform's default extension: "helper" becomes "helper.dll".
    // One with a dot anywhere keeps its form.
    if (n.find('.') == std::string::npos) n += ".dll";
    // Two kinds of failure: an error from load ends the call, while an empty h means that no such
    // file was found, which the module sees as an ordinary NULL.
    GB_ASSIGN(auto h, images_.load(n, call));
    if (h) return *h;
    // Said once a name, at the caller: a gauge that goes on without the DLL may draw as if
    // nothing were wrong.
    const bool told = std::any_of(refused_.begin(), refused_.end(),
                                  [&](const RefusedPath& r) { return r.function == call.function.name && r.path == name; });
    // `told` is worked out above this call, which is passed the same name: a record left here in
    // refused_ would already match, and the finding would never be made.
    refuse(call, name, "no such DLL beside the module or in a --dll-path folder", ERROR_MOD_NOT_FOUND);
    if (!told)
        finding(call,
                makeError(ErrorKind::Abi, call.function.name + "(\"" + printable(name) +
                                              "\") found no such DLL beside the module or in a --dll-path folder: it returns NULL",
                          Violation::ServiceArgument),
                true);
    return 0u;
}
Result<HMODULE> Provider::LoadLibraryA(HostCall& call, Guest<char> name)
{
    GB_ASSIGN(std::string n, string(call, name.address, 1024));
    return loadLibrary(call, n);
}
Result<HMODULE> Provider::LoadLibraryW(HostCall& call, Guest<WCHAR> name)
{
    GB_ASSIGN(std::u16string n, wide(call, name.address, 1024));
    return loadLibrary(call, narrow(n));
}
// The file handle and the flags play no part, so each Ex form does a full ordinary load.
Result<HMODULE> Provider::LoadLibraryExA(HostCall& call, Guest<char> name, HANDLE, DWORD) { return LoadLibraryA(call, name); }
Result<HMODULE> Provider::LoadLibraryExW(HostCall& call, Guest<WCHAR> name, HANDLE, DWORD) { return LoadLibraryW(call, name); }
Result<BOOL> Provider::FreeLibrary(HostCall& call, HMODULE module)
{
    // Platform libraries are not counted, so freeing one succeeds and unloads nothing. Other
    // handles go to images_.
    for (const std::string& library : platformLibraries())
        if (Platform::systemHandle(library) == module) return 1;
    GB_ASSIGN(const bool released, images_.release(module, call));
    if (!released) {
        setLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return 1;
}

// --- version, output, code pages ------------------------------------------------------------
// The platform the bench presents: version 6.1, build 7601, service pack 1.

Result<DWORD> Provider::GetVersion(HostCall&) { return (7601u << 16) | (1u << 8) | 6u; }
// The first four bytes of the caller's structure hold its size, which selects the plain or the
// extended layout; another size is refused before anything is written. A plain layout is 20 bytes
// of numbers and 128 characters, so 148 or 276 bytes, and the extended one adds 8.
Result<BOOL> Provider::versionInfo(HostCall& call, uint32_t info, uint32_t plain, uint32_t extended, uint32_t charSize)
{
    GB_ASSIGN(auto size, bytes(call, info, 4));
    const uint32_t n = get32(size.data());
    if (n != plain && n != extended) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::vector<uint8_t> b(n, 0);
    gaugebench::put32(b.data(), n);
    gaugebench::put32(b.data() + 4, 6);
    gaugebench::put32(b.data() + 8, 1);
    gaugebench::put32(b.data() + 12, 7601);
    // 2 is VER_PLATFORM_WIN32_NT, the NT family.
    gaugebench::put32(b.data() + 16, 2);
    const char* sp = "Service Pack 1";
    // Steps by the character size: in the wide form 'S' goes to offset 20 and 'e' to 22. The
    // zeroed buffer supplies the high bytes and the terminator.
    for (uint32_t i = 0; sp[i]; ++i) b[20 + charSize * i] = static_cast<uint8_t>(sp[i]);
    // The extended fields start right after the text, at offset `plain`. This is the low byte of a
    // 16-bit field, and its high byte is already 0.
    if (n == extended) b[plain] = 1;  // service pack major
    GB_TRY(put(call, info, b.data(), n));
    return 1;
}
Result<BOOL> Provider::GetVersionExA(HostCall& call, Guest<OSVERSIONINFOA> info) { return versionInfo(call, info.address, 148, 156, 1); }
Result<BOOL> Provider::GetVersionExW(HostCall& call, Guest<OSVERSIONINFOW> info) { return versionInfo(call, info.address, 276, 284, 2); }
Result<void> Provider::OutputDebugStringA(HostCall& call, Guest<char> text)
{
    GB_ASSIGN(std::string s, string(call, text.address, 1 << 16));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    note(call, "OutputDebugStringA", s);
    return {};
}
Result<void> Provider::OutputDebugStringW(HostCall& call, Guest<WCHAR> text)
{
    GB_ASSIGN(std::u16string s, wide(call, text.address, 1 << 16));
    std::string n = narrow(s);
    while (!n.empty() && (n.back() == '\n' || n.back() == '\r')) n.pop_back();
    note(call, "OutputDebugStringW", n);
    return {};
}
Result<UINT> Provider::GetACP(HostCall&) { return 1252u; }
Result<UINT> Provider::GetOEMCP(HostCall&) { return 437u; }
Result<BOOL> Provider::GetCPInfo(HostCall& call, UINT codePage, Guest<CPINFO> info)
{
    uint8_t b[20] = {};
    // The first field is the most bytes that one character may take: 4 in UTF-8, 1 in code page
    // 1252. The lead-byte ranges stay 0, which means that there are none and agrees with
    // IsDBCSLeadByte.
    if (codePage == CP_UTF8) gaugebench::put32(b, 4);
    else if (codePage == CP_ACP || codePage == 1252) gaugebench::put32(b, 1);
    else {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Offset 4 holds the default character, the same '?' that WideCharToMultiByte falls back to.
    b[4] = '?';
    GB_TRY(put(call, info.address, b, sizeof b));
    return 1;
}
// Code page 1252 and UTF-8 are single-byte or have no lead bytes in this sense.
Result<BOOL> Provider::IsDBCSLeadByte(HostCall&, BYTE) { return 0; }
Result<BOOL> Provider::IsDBCSLeadByteEx(HostCall&, UINT, BYTE) { return 0; }

namespace {
// Decodes text of a code page to UTF-16; false where a byte sequence is not valid (UTF-8).
bool decodePage(uint32_t page, const std::vector<uint8_t>& in, std::u16string& out)
{
    // 1252 differs from Latin-1 only in 0x80..0x9F. Byte 0x80 becomes 0x20AC and 0xE9 stays 0xE9;
    // a byte with no character, such as 0x81, passes through with its own value. This path cannot
    // fail.
    if (page != CP_UTF8) {
        for (uint8_t c : in) out += c >= 0x80 && c < 0xA0 && k1252[c - 0x80] ? k1252[c - 0x80] : char16_t(c);
        return true;
    }
    bool ok = true;
    for (size_t i = 0; i < in.size();) {
        const uint8_t c = in[i];
        uint32_t cp = 0, n = 0;
        // The lead byte gives the sequence length n and the top bits of the character. A stray
        // continuation byte, or one from 0xF8 up, matches no case and leaves n at 0, which marks
        // it invalid.
        if (c < 0x80) cp = c, n = 1;
        else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 2;
        else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 3;
        else if ((c & 0xF8) == 0xF0) cp = c & 0x07, n = 4;
        // The length test comes before the loop reads ahead, so a sequence cut off at the end of
        // the input is invalid and is not read past the end.
        bool valid = n > 0 && i + n <= in.size();
        for (uint32_t k = 1; valid && k < n; ++k) {
            valid = (in[i + k] & 0xC0) == 0x80;
            cp = cp << 6 | (in[i + k] & 0x3F);
        }
        // Well-formed bits are not enough. Rejected here are characters coded longer than needed,
        // values above 0x10FFFF and surrogates. C0 80, for example, decodes to 0 with n = 2 and
        // fails, as 0 belongs in one byte.
        if (valid && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                      (cp >= 0xD800 && cp <= 0xDFFF)))
            valid = false;
        // Skips one byte, not the whole claimed sequence, so that good text after a bad lead byte
        // survives: E2 28 A1 gives U+FFFD, '(' and U+FFFD. Decoding goes on, and the caller
        // decides whether `ok` matters.
        if (!valid) {
            out += char16_t(0xFFFD);
            ok = false;
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // Characters beyond 16 bits become a surrogate pair. U+1F600 less 0x10000 is 0xF600;
            // its upper ten bits give D83D and its lower ten DE00.
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
        i += n;
    }
    return ok;
}
// Encodes UTF-16 in a code page; `defaulted` where a character has no byte there.
std::string encodePage(uint32_t page, const std::u16string& in, char fallback, bool& defaulted)
{
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t c = in[i];
        if (page == CP_UTF8) {
            // Joins a high surrogate and the low one after it; ++i consumes the second unit. D83D
            // DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate without its partner
            // becomes U+FFFD, and `defaulted` stays untouched on the UTF-8 path.
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] < 0xE000)
                c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
            else if (c >= 0xD800 && c < 0xE000)
                c = 0xFFFD;
            // Writes one to four bytes by size, six bits in each continuation byte. U+20AC takes
            // three: E2, 82, AC. Shifts bind tighter than |, so 0xE0 | c >> 12 shifts first.
            if (c < 0x80) out += static_cast<char>(c);
            else if (c < 0x800) out += static_cast<char>(0xC0 | c >> 6), out += static_cast<char>(0x80 | (c & 0x3F));
            else if (c < 0x10000)
                out += static_cast<char>(0xE0 | c >> 12), out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                    out += static_cast<char>(0x80 | (c & 0x3F));
            else
                out += static_cast<char>(0xF0 | c >> 18), out += static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)), out += static_cast<char>(0x80 | (c & 0x3F));
            continue;
        }
        // These ranges have the same numbers in 1252 and in Unicode.
        if (c < 0x80 || (c >= 0xA0 && c < 0x100)) {
            out += static_cast<char>(c);
            continue;
        }
        // Searches the decode table backwards. Its 0 gaps cannot match, because c is at least 0x80
        // here. Surrogates are not joined for this page, so a pair costs two fallback characters.
        int found = -1;
        for (int k = 0; k < 32; ++k)
            if (k1252[k] == c) found = 0x80 + k;
        if (found < 0) defaulted = true;
        out += found < 0 ? fallback : static_cast<char>(found);
    }
    return out;
}
}  // namespace

Result<int> Provider::MultiByteToWideChar(HostCall& call, UINT page, DWORD flags, Guest<char> text, int bytesIn,
                                          Guest<WCHAR> wideOut, int units)
{
    if (page == 1) page = CP_ACP;
    // A length of 0 is an error, and a negative one means NUL-terminated text. An output size of 0
    // is allowed, because it asks for the length needed.
    if ((page != CP_ACP && page != 1252 && page != CP_UTF8) || bytesIn == 0 || units < 0 || !text.address) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::vector<uint8_t> in;
    // The terminator is part of the input here, so it counts in the result: "abc" with a length of
    // -1 returns 4. With an explicit length, exactly that many bytes are converted and no NUL is
    // added.
    if (bytesIn < 0) {
        GB_ASSIGN(std::string s, string(call, text.address));
        in.assign(s.begin(), s.end());
        in.push_back(0);  // the terminator is converted too
    } else {
        GB_ASSIGN(in, bytes(call, text.address, static_cast<uint32_t>(bytesIn)));
    }
    std::u16string out;
    // decodePage must stand first in the condition, as it also fills `out`. Without the flag, bad
    // sequences stay in the output as U+FFFD and the call succeeds.
    if (!decodePage(page, in, out) && (flags & 8)) {  // MB_ERR_INVALID_CHARS
        setLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (units == 0) return static_cast<int>(out.size());
    // Nothing is written when the buffer is too small, so the caller never gets half a conversion.
    if (out.size() > static_cast<size_t>(units)) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    GB_TRY(put(call, wideOut.address, out.data(), static_cast<uint32_t>(out.size() * 2)));
    return static_cast<int>(out.size());
}
Result<int> Provider::WideCharToMultiByte(HostCall& call, UINT page, DWORD, Guest<WCHAR> wideIn, int units,
                                          Guest<char> text, int bytesOut, Guest<char> defaultChar, Guest<BOOL> usedDefault)
{
    if (page == 1) page = CP_ACP;
    // As on the platform, UTF-8 takes neither a default character nor a used-default flag, because
    // it can encode any character.
    if ((page != CP_ACP && page != 1252 && page != CP_UTF8) || units == 0 || bytesOut < 0 || !wideIn.address ||
        (page == CP_UTF8 && (defaultChar.address || usedDefault.address))) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string in;
    if (units < 0) {
        GB_ASSIGN(in, wide(call, wideIn.address));
        in += char16_t(0);
    } else {
        // The byte count is units * 2 in 32 bits; the limit keeps that product, and the 2 * i
        // indexes below, in range.
        if (units > (1 << 28)) return fault(call, "converts " + std::to_string(units) + " characters, more than its memory holds");
        GB_ASSIGN(auto b, bytes(call, wideIn.address, static_cast<uint32_t>(units) * 2));
        // Puts each unit together from two bytes, low byte first, the order in the module's
        // memory.
        for (int i = 0; i < units; ++i) in += static_cast<char16_t>(b[2 * i] | b[2 * i + 1] << 8);
    }
    char fallback = '?';
    if (defaultChar.address) {
        GB_ASSIGN(auto d, bytes(call, defaultChar.address, 1));
        fallback = static_cast<char>(d[0]);
    }
    bool defaulted = false;
    const std::string out = encodePage(page, in, fallback, defaulted);
    // Set before the size checks, so a call that only asks for the length, or whose buffer is too
    // small, still learns whether the fallback was used.
    if (usedDefault.address) GB_TRY(put32(call, usedDefault.address, defaulted));
    if (bytesOut == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(bytesOut)) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    GB_TRY(put(call, text.address, out.data(), static_cast<uint32_t>(out.size())));
    return static_cast<int>(out.size());
}

// --- memory pages ---------------------------------------------------------------------------

namespace {
// Maps the machine's access kinds to the platform's PAGE_* values. VirtualProtect maps the other
// way and folds the copy-on-write kinds into the writable ones, so pages set to 0x08 are reported
// as 0x04 and those set to 0x80 as 0x40.
uint32_t protectionOf(Machine::PageAccess a)
{
    switch (a) {
    case Machine::PageAccess::NoAccess: return 0x01;
    case Machine::PageAccess::ReadOnly: return 0x02;
    case Machine::PageAccess::ReadWrite: return 0x04;
    case Machine::PageAccess::ExecuteRead: return 0x20;
    case Machine::PageAccess::ExecuteReadWrite: return 0x40;
    }
    return 0x01;
}
}  // namespace
Result<SIZE_T> Provider::VirtualQuery(HostCall& call, Guest<void> address, Guest<MEMORY_BASIC_INFORMATION> info, SIZE_T length)
{
    // 28 bytes are the seven 32-bit fields of MEMORY_BASIC_INFORMATION, and the same number is
    // returned on success.
    if (length < 28) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0u;
    }
    uint32_t b[7] = {};
    if (auto run = machine().pageRun(address.address)) {
        b[0] = run->base;
        b[1] = run->allocationBase;
        // The machine's run carries a single access, so it serves both as the protection at
        // allocation and as the current one in b[5].
        b[2] = protectionOf(run->access);
        b[3] = run->size;
        b[4] = 0x1000;  // MEM_COMMIT
        b[5] = protectionOf(run->access);
        b[6] = machine().inImage(address.address) ? 0x1000000 : 0x20000;  // MEM_IMAGE, MEM_PRIVATE
    } else {
        // An unmapped address is reported as one free page, rounded down: 0x12345678 gives base
        // 0x12345000 and size 0x1000. A caller that walks memory by base plus size moves on page
        // by page.
        b[0] = address.address & ~0xFFFu;
        b[3] = 0x1000;
        b[4] = 0x10000;  // MEM_FREE
        b[5] = 0x01;
    }
    GB_TRY(put(call, info.address, b, sizeof b));
    return 28u;
}
Result<BOOL> Provider::VirtualProtect(HostCall& call, Guest<void> address, SIZE_T size, DWORD protect, Guest<DWORD> oldProtect)
{
    Machine::PageAccess access;
    // The low byte holds the basic protection. Modifier bits above it, such as PAGE_GUARD at
    // 0x100, are masked off and have no effect.
    switch (protect & 0xFF) {
    case 0x02: access = Machine::PageAccess::ReadOnly; break;
    case 0x04: case 0x08: access = Machine::PageAccess::ReadWrite; break;
    case 0x20: access = Machine::PageAccess::ExecuteRead; break;
    case 0x40: case 0x80: access = Machine::PageAccess::ExecuteReadWrite; break;
    default:
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The place for the old protection is checked before any page changes, so a bad pointer is
    // refused with the pages as they were.
    if (!oldProtect.address || !machine().moduleMayWrite(oldProtect.address, 4)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto old = machine().setPageAccess(address.address, size, access);
    if (!old) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    GB_TRY(put32(call, oldProtect.address, protectionOf(*old)));
    return 1;
}

// --- heaps ------------------------------------------------------------------------------------

std::optional<uint32_t> Provider::heapOwner(uint32_t handle) const
{
    // The owner number is the tag that heap_ gets with allocations, frees and queries. 1 stands
    // for the process heap, which is not in heaps_. Without a value, the handle is unknown, and
    // the Heap calls treat that as a fault rather than an ordinary failure.
    if (handle == kProcessHeap) return 1u;
    auto it = heaps_.find(handle);
    return it == heaps_.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}
Result<HANDLE> Provider::GetProcessHeap(HostCall&) { return kProcessHeap; }
Result<HANDLE> Provider::HeapCreate(HostCall&, DWORD, SIZE_T, SIZE_T)
{
    if (heaps_.size() >= 256) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0u;
    }
    const uint32_t h = nextHeap_;
    // Handles move up by 0x10000 with each heap made, and HeapDestroy does not take that back, so
    // a stale handle does not soon name a newer heap. The requested sizes are not used.
    nextHeap_ += 0x10000;
    heaps_[h] = 2 + static_cast<uint32_t>(heaps_.size()) + (h >> 16);
    return h;
}
Result<BOOL> Provider::HeapDestroy(HostCall& call, HANDLE heap)
{
    auto it = heaps_.find(heap);
    if (it == heaps_.end()) {
        setLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // The blocks go before the map entry, as `it` holds the owner number and is invalid after the
    // erase. The process heap has no entry, so asking to destroy it fails with
    // ERROR_INVALID_HANDLE.
    heap_->releaseOwner(it->second, siteOf(call));
    heaps_.erase(it);
    return 1;
}
Result<Guest<void>> Provider::HeapAlloc(HostCall& call, HANDLE heap, DWORD flags, SIZE_T size)
{
    auto owner = heapOwner(heap);
    if (!owner) return fault(call, "allocates on heap " + hex(heap) + ", a handle HeapCreate never gave");
    // 0x08 is HEAP_ZERO_MEMORY. An address of 0 means that memory ran out, which the module sees
    // as NULL.
    const uint32_t at = heap_->allocate(size, BlockKind::Heap, *owner, flags & 0x08, siteOf(call));
    if (!at) setLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Guest<void>{at};
}
Result<Guest<void>> Provider::HeapReAlloc(HostCall& call, HANDLE heap, DWORD flags, Guest<void> memory, SIZE_T size)
{
    auto owner = heapOwner(heap);
    if (!owner) return fault(call, "reallocates on heap " + hex(heap) + ", a handle HeapCreate never gave");
    auto r = heap_->reallocate(memory.address, size, BlockKind::Heap, *owner, flags & 0x08, siteOf(call));
    // An error here is misuse of a block and becomes a fault; a plain result of 0 means no memory
    // and is returned to the module as NULL.
    if (!r) return heapFault(call, r.error());
    if (!*r) setLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Guest<void>{*r};
}
Result<BOOL> Provider::HeapFree(HostCall& call, HANDLE heap, DWORD, Guest<void> memory)
{
    auto owner = heapOwner(heap);
    if (!owner) return fault(call, "frees on heap " + hex(heap) + ", a handle HeapCreate never gave");
    // Freeing null succeeds, but the heap handle has already been checked, so a bad handle is
    // still a fault.
    if (!memory.address) return 1;
    auto r = heap_->free(memory.address, BlockKind::Heap, *owner, siteOf(call), "HeapFree");
    if (!r) return heapFault(call, r.error());
    return 1;
}
Result<SIZE_T> Provider::HeapSize(HostCall& call, HANDLE heap, DWORD, Guest<void> memory)
{
    auto owner = heapOwner(heap);
    if (!owner) return fault(call, "asks heap " + hex(heap) + ", a handle HeapCreate never gave");
    auto b = heap_->block(memory.address, BlockKind::Heap, *owner, HeapSite{call.returnAddress, {}}, "HeapSize");
    if (!b) return heapFault(call, b.error());
    return b->size;
}
// LocalAlloc's blocks: the process heap's, of a kind of their own.
Result<HLOCAL> Provider::LocalAlloc(HostCall& call, UINT flags, SIZE_T size)
{
    // 0x40 is LMEM_ZEROINIT. The handle returned is the block's address itself, so a module may
    // use it as a pointer without LocalLock.
    const uint32_t at = heap_->allocate(size, BlockKind::Heap, GuestHeap::kLocalOwner, flags & 0x40, siteOf(call));
    if (!at) setLastError(ERROR_NOT_ENOUGH_MEMORY);
    return at;
}
Result<HLOCAL> Provider::LocalFree(HostCall& call, HLOCAL memory)
{
    // For LocalFree 0 means success, so null in gives null out with no error set.
    if (!memory) return 0u;
    auto r = heap_->free(memory, BlockKind::Heap, GuestHeap::kLocalOwner, siteOf(call), "LocalFree");
    if (!r) return heapFault(call, r.error());
    return 0u;
}

// --- files ----------------------------------------------------------------------------------

namespace {
constexpr uint32_t GENERIC_WRITE = 0x40000000, FILE_WRITE_DATA = 0x2, FILE_APPEND_DATA = 0x4;
// CreateFile's dispositions, 1 to 5 (OPEN_ALWAYS, 4, needs no name of its own here).
constexpr uint32_t CREATE_NEW = 1, CREATE_ALWAYS = 2, OPEN_EXISTING = 3, TRUNCATE_EXISTING = 5;
}  // namespace
Result<HANDLE> Provider::createFile(HostCall& call, const std::string& path, DWORD access, DWORD disposition)
{
    // Creating or emptying a file changes it whatever access was asked for, so those dispositions
    // count as writing even with read access alone.
    const bool write = access & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA) ||
                       disposition == CREATE_ALWAYS || disposition == CREATE_NEW || disposition == TRUNCATE_EXISTING;
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        setLastError(ERROR_INVALID_PARAMETER);
        return kInvalidHandle;
    }
    if (handles_.size() >= kOpenFiles) {
        setLastError(4);  // ERROR_TOO_MANY_OPEN_FILES
        return kInvalidHandle;
    }
    // Of the two computed flags, the first is true for dispositions 1, 2 and 4, which may make a
    // file, and the second for 2 and 5, which empty it.
    const int fd = openConfined(call, path, write, disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING,
                                disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING, false);
    if (fd < 0) return kInvalidHandle;
    OpenFile f;
    f.fd = fd;
    // Kept with the handle so that WriteFile can refuse a file opened for reading. From here the
    // table entry owns the descriptor, and CloseHandle closes it.
    f.write = write;
    const uint32_t h = newHandle();
    handles_[h] = f;
    setLastError(0);
    return h;
}
Result<HANDLE> Provider::CreateFileA(HostCall& call, Guest<char> name, DWORD access, DWORD, Guest<void>, DWORD disposition,
                                     DWORD, HANDLE)
{
    GB_ASSIGN(std::string path, string(call, name.address, 4096));
    return createFile(call, path, access, disposition);
}
Result<HANDLE> Provider::CreateFileW(HostCall& call, Guest<WCHAR> name, DWORD access, DWORD, Guest<void>, DWORD disposition,
                                     DWORD, HANDLE)
{
    GB_ASSIGN(std::u16string w, wide(call, name.address, 4096));
    // The path in module memory as narrow text: a copy on the host, the rules the same.
    std::string path;
    for (char16_t c : w) {
        // Refused rather than narrowed: a '?' in place of the character would name a different
        // file.
        if (c >= 0x80) {
            refuse(call, narrow(w), "a name outside ASCII", ERROR_FILE_NOT_FOUND);
            return kInvalidHandle;
        }
        path += static_cast<char>(c);
    }
    return createFile(call, path, access, disposition);
}
Result<BOOL> Provider::ReadFile(HostCall& call, HANDLE file, Guest<void> buffer, DWORD count, Guest<DWORD> read, Guest<void>)
{
    OpenFile* f = fileOf(file);
    if (!f || f->fd < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // The whole requested range is checked before the host read. Otherwise a bad buffer would show
    // up only after the file position had moved.
    if (!machine().moduleMayWrite(buffer.address, count))
        return fault(call, "reads " + std::to_string(count) + " bytes into " + hex(buffer.address) +
                               ", memory module code may not write");
    // One call reads at most 1 << 24 bytes, 16 MiB, however large the count. A shorter read is a
    // success with the true number in `read`; at the end of the file that number is 0.
    std::vector<uint8_t> b(std::min<uint32_t>(count, 1u << 24));
    const ssize_t n = ::read(f->fd, b.data(), b.size());
    if (n < 0) {
        setLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    GB_TRY(put(call, buffer.address, b.data(), static_cast<uint32_t>(n)));
    if (read.address) GB_TRY(put32(call, read.address, static_cast<uint32_t>(n)));
    return 1;
}
Result<BOOL> Provider::WriteFile(HostCall& call, HANDLE file, Guest<void> buffer, DWORD count, Guest<DWORD> written, Guest<void>)
{
    if (file == 0xFFFFFFF5 || file == 0xFFFFFFF4) {  // the standard output and error handles
        GB_ASSIGN(auto b, bytes(call, buffer.address, count));
        // The C runtime's stream records lie in a row from _iob, with output at index 1 and error
        // at 2. Using the record's address as the key sends these writes through the same stream
        // state as the runtime's own.
        OpenFile& s = streams_[data_["_iob"] + layout::kFileRecord * (file == 0xFFFFFFF5 ? 1 : 2)];
        GB_TRY(writeStream(call, s, std::string(b.begin(), b.end()), "WriteFile"));
        if (written.address) GB_TRY(put32(call, written.address, count));
        return 1;
    }
    OpenFile* f = fileOf(file);
    if (!f || f->fd < 0 || !f->write) {
        // A known handle that was not opened for writing gives access denied; an unknown one gives
        // invalid handle.
        setLastError(f ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
        return 0;
    }
    GB_ASSIGN(auto b, bytes(call, buffer.address, count));
    // A single host write, so `written` gets what the host took, which may be less than the count.
    const ssize_t n = ::write(f->fd, b.data(), b.size());
    if (n < 0) {
        setLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if (written.address) GB_TRY(put32(call, written.address, static_cast<uint32_t>(n)));
    return 1;
}
Result<DWORD> Provider::GetFileSize(HostCall& call, HANDLE file, Guest<DWORD> high)
{
    OpenFile* f = fileOf(file);
    struct stat st {};
    if (!f || f->fd < 0 || fstat(f->fd, &st) != 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    // The size is split in two: 0x100000005 bytes put 1 in `high` and return 5. If `high` is null,
    // the upper half is lost.
    if (high.address) GB_TRY(put32(call, high.address, static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) >> 32)));
    // 0xFFFFFFFF is also a possible low half, so a last error of 0 marks it as a size and not a
    // failure.
    setLastError(0);
    return static_cast<DWORD>(st.st_size);
}
Result<BOOL> Provider::GetFileSizeEx(HostCall& call, HANDLE file, Guest<INT64> size)
{
    OpenFile* f = fileOf(file);
    struct stat st {};
    if (!f || f->fd < 0 || fstat(f->fd, &st) != 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const int64_t v = st.st_size;
    GB_TRY(put(call, size.address, &v, 8));
    return 1;
}
Result<DWORD> Provider::SetFilePointer(HostCall& call, HANDLE file, LONG distance, Guest<LONG> high, DWORD method)
{
    OpenFile* f = fileOf(file);
    if (!f || f->fd < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    // Without `high`, the distance is sign-extended, so -4 moves back four bytes.
    int64_t offset = distance;
    if (high.address) {
        GB_ASSIGN(auto h, bytes(call, high.address, 4));
        // With `high`, the two halves form one signed 64-bit offset. The low half is taken
        // unsigned, or its sign bits would overwrite the high one: 0xFFFFFFFF and 0xFFFFFFFC
        // together give -4.
        offset = static_cast<int64_t>(static_cast<uint64_t>(get32(h.data())) << 32 | static_cast<uint32_t>(distance));
    }
    if (method > 2) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0xFFFFFFFFu;
    }
    const off_t at = ::lseek(f->fd, offset, method == 0 ? SEEK_SET : method == 1 ? SEEK_CUR : SEEK_END);
    if (at < 0) {
        setLastError(131);  // ERROR_NEGATIVE_SEEK
        return 0xFFFFFFFFu;
    }
    // `high` works both ways: it was read above as half of the offset and now gets the upper half
    // of the new position.
    if (high.address) GB_TRY(put32(call, high.address, static_cast<uint32_t>(static_cast<uint64_t>(at) >> 32)));
    setLastError(0);
    return static_cast<DWORD>(at);
}
Result<DWORD> Provider::GetFileType(HostCall&, HANDLE file)
{
    if (file == 0xFFFFFFF6 || file == 0xFFFFFFF5 || file == 0xFFFFFFF4) return 2u;  // FILE_TYPE_CHAR
    if (fileOf(file)) return 1u;                                                     // FILE_TYPE_DISK
    setLastError(ERROR_INVALID_HANDLE);
    return 0u;
}
Result<HANDLE> Provider::GetStdHandle(HostCall&, DWORD which)
{
    // The standard handles are the request numbers themselves, which is why WriteFile and
    // GetFileType can compare against the same constants.
    if (which == 0xFFFFFFF6 || which == 0xFFFFFFF5 || which == 0xFFFFFFF4) return which;
    setLastError(ERROR_INVALID_HANDLE);
    return kInvalidHandle;
}
Result<BOOL> Provider::CloseHandle(HostCall&, HANDLE handle)
{
    // A handle is looked for among files first, then among semaphores. The host descriptor is
    // closed before the entry that holds its number is erased.
    if (auto it = handles_.find(handle); it != handles_.end()) {
        if (it->second.fd >= 0) ::close(it->second.fd);
        handles_.erase(it);
        return 1;
    }
    if (semaphores_.erase(handle)) return 1;
    if (heaps_.count(handle)) {
        setLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    setLastError(ERROR_INVALID_HANDLE);
    return 0;
}
Result<DWORD> Provider::GetFileAttributesA(HostCall& call, Guest<char> name)
{
    GB_ASSIGN(std::string path, string(call, name.address, 4096));
    // confine turns the module's path into a host path, or gives a reason why it may not. The file
    // system is asked only with the path it returns.
    PathResult where = confine(path, false);
    if (!where.path) {
        refuse(call, path, where.reason, ERROR_FILE_NOT_FOUND);
        return 0xFFFFFFFFu;
    }
    std::error_code ec;
    // The overload with an error code does not throw, so a host error ends up as file not found
    // for the module.
    const auto status = std::filesystem::status(*where.path, ec);
    if (ec || !std::filesystem::exists(status)) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return 0xFFFFFFFFu;
    }
    return std::filesystem::is_directory(status) ? 0x10u : 0x80u;  // DIRECTORY, NORMAL
}
Result<DWORD> Provider::GetFileAttributesW(HostCall& call, Guest<WCHAR> name)
{
    GB_ASSIGN(std::u16string w, wide(call, name.address, 4096));
    PathResult where = confine(narrow(w), false);
    if (!where.path) {
        refuse(call, narrow(w), where.reason, ERROR_FILE_NOT_FOUND);
        return 0xFFFFFFFFu;
    }
    std::error_code ec;
    const auto status = std::filesystem::status(*where.path, ec);
    if (ec || !std::filesystem::exists(status)) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return 0xFFFFFFFFu;
    }
    return std::filesystem::is_directory(status) ? 0x10u : 0x80u;
}
// Changes to the file system beyond writing a file: refused, reported as a refused write.
Result<BOOL> Provider::DeleteFileW(HostCall& call, Guest<WCHAR> name)
{
    GB_ASSIGN(std::u16string w, wide(call, name.address, 4096));
    refuse(call, narrow(w), "the bench changes no file system entries", ERROR_ACCESS_DENIED);
    return 0;
}
Result<BOOL> Provider::RemoveDirectoryW(HostCall& call, Guest<WCHAR> name)
{
    GB_ASSIGN(std::u16string w, wide(call, name.address, 4096));
    refuse(call, narrow(w), "the bench changes no file system entries", ERROR_ACCESS_DENIED);
    return 0;
}
Result<BOOL> Provider::MoveFileExW(HostCall& call, Guest<WCHAR> from, Guest<WCHAR>, DWORD)
{
    GB_ASSIGN(std::u16string w, wide(call, from.address, 4096));
    // The source name alone is read and reported; the target is not looked at.
    refuse(call, narrow(w), "the bench changes no file system entries", ERROR_ACCESS_DENIED);
    return 0;
}
Result<BOOL> Provider::CreateHardLinkW(HostCall& call, Guest<WCHAR> name, Guest<WCHAR>, Guest<void>)
{
    GB_ASSIGN(std::u16string w, wide(call, name.address, 4096));
    refuse(call, narrow(w), "the bench changes no file system entries", ERROR_ACCESS_DENIED);
    return 0;
}

// --- settings files -------------------------------------------------------------------------

namespace {
// The value of `key` in `[section]` of an INI text (names compared without case), or nullopt.
std::optional<std::string> iniValue(const std::string& text, const std::string& section, const std::string& key)
{
    // Starts empty, so keys above the first header belong to no named section.
    std::string current;
    size_t at = 0;
    auto trim = [](std::string s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
        size_t i = 0;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        return s.substr(i);
    };
    // The <= also visits the empty rest after a final newline; `at` then passes the size and ends
    // the loop. trim removes the '\r' of Windows line ends.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            // The second argument of substr is a length: in "[Main]" the bracket is at 5, so 4
            // characters from 1 give "Main". A header with no closing bracket takes the rest of
            // the line.
            current = lowerCase(trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos || current != lowerCase(section)) continue;
        // The first match is returned, so a key that appears twice keeps its earlier value.
        if (lowerCase(trim(line.substr(0, eq))) == lowerCase(key)) {
            std::string v = trim(line.substr(eq + 1));
            // Removes one matching pair of quotes. The length test keeps a value of one lone quote
            // from counting as its own partner. A ';' after the value is not a comment here and
            // stays in the text.
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return std::nullopt;
}
}  // namespace
Result<DWORD> Provider::GetPrivateProfileStringA(HostCall& call, Guest<char> section, Guest<char> key, Guest<char> fallback,
                                                 Guest<char> buffer, DWORD size, Guest<char> file)
{
    GB_ASSIGN(std::string path, string(call, file.address, 4096));
    std::string def;
    if (fallback.address) {
        GB_ASSIGN(def, string(call, fallback.address));
    }
    // A null section or key asks for a list of names, which cannot be answered with a single
    // value, so it is a fault and not the default.
    if (!section.address || !key.address) return fault(call, "lists sections or keys (a null section or key), which the bench does not do");
    GB_ASSIGN(std::string s, string(call, section.address, 4096));
    GB_ASSIGN(std::string k, string(call, key.address, 4096));
    // A file named with no folder is the platform's Windows folder; the bench reads the
    // module's folder for it.
    std::string value = def;
    const int fd = openConfined(call, path, false, false, false, false);
    if (fd >= 0) {
        // Reading stops once about 1 MiB is gathered, which bounds the host memory that a huge
        // file can take. A missing file and a missing key both leave `value` at the default.
        std::string text;
        char b[4096];
        ssize_t n;
        while ((n = ::read(fd, b, sizeof b)) > 0 && text.size() < (1u << 20)) text.append(b, static_cast<size_t>(n));
        ::close(fd);
        if (auto v = iniValue(text, s, k)) value = *v;
    }
    // Must come before the next line: with a size of 0, size - 1 would wrap to 0xFFFFFFFF and cut
    // nothing.
    if (size == 0) return 0u;
    // Leaves room for the NUL, which is not counted in the result: "hello" with a size of 4
    // becomes "hel" and returns 3.
    if (value.size() > size - 1) value.resize(size - 1);
    GB_TRY(putString(call, buffer.address, value));
    return static_cast<DWORD>(value.size());
}
Result<UINT> Provider::GetPrivateProfileIntA(HostCall& call, Guest<char> section, Guest<char> key, int fallback, Guest<char> file)
{
    GB_ASSIGN(std::string path, string(call, file.address, 4096));
    GB_ASSIGN(std::string s, string(call, section.address, 4096));
    GB_ASSIGN(std::string k, string(call, key.address, 4096));
    const int fd = openConfined(call, path, false, false, false, false);
    if (fd < 0) return static_cast<UINT>(fallback);
    std::string text;
    char b[4096];
    ssize_t n;
    while ((n = ::read(fd, b, sizeof b)) > 0 && text.size() < (1u << 20)) text.append(b, static_cast<size_t>(n));
    ::close(fd);
    auto v = iniValue(text, s, k);
    if (!v) return static_cast<UINT>(fallback);
    // The fallback serves for a missing file or key only; a value that is there goes through the
    // runtime's atoi, whatever its text.
    return static_cast<UINT>(msvcrt::atoi(*v));
}

// --- resources (of an image, through the loader) --------------------------------------------

Result<HRSRC> Provider::FindResourceA(HostCall& call, HMODULE module, Guest<char> name, Guest<char> type)
{
    // Resources are named by number or by text. A value below 0x10000 is the number itself, and a
    // string such as "#101" also means number 101. A lone "#" stays a name.
    auto nameOf = [&](Guest<char> g) -> Result<ResourceName> {
        if (g.address < 0x10000) return ResourceName{g.address, {}};
        GB_ASSIGN(std::string s, string(call, g.address, 256));
        if (s.size() > 1 && s[0] == '#') return ResourceName{static_cast<uint32_t>(msvcrt::atoi(s.substr(1))), {}};
        return ResourceName{0, s};
    };
    GB_ASSIGN(ResourceName n, nameOf(name));
    GB_ASSIGN(ResourceName t, nameOf(type));
    // findResource takes the type before the name, the other way round from this function's own
    // arguments.
    auto found = images_.findResource(module ? module : images_.moduleHandle(), t, n);
    // A full table is reported like a missing resource. Each successful find takes a new entry,
    // even for a resource found before.
    if (!found || resources_.size() >= 4096) {
        setLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0u;
    }
    const uint32_t h = newHandle();
    resources_[h] = *found;
    return h;
}
Result<HGLOBAL> Provider::LoadResource(HostCall&, HMODULE, HRSRC resource)
{
    auto it = resources_.find(resource);
    if (it == resources_.end()) {
        setLastError(ERROR_INVALID_HANDLE);
        return 0u;
    }
    // The pair holds the data's address and its size. The address itself serves as the HGLOBAL, so
    // LockResource can return it unchanged, and SizeofResource reads the second half.
    return it->second.first;
}
Result<Guest<void>> Provider::LockResource(HostCall&, HGLOBAL data) { return Guest<void>{data}; }
Result<DWORD> Provider::SizeofResource(HostCall&, HMODULE, HRSRC resource)
{
    auto it = resources_.find(resource);
    if (it == resources_.end()) {
        setLastError(ERROR_INVALID_HANDLE);
        return 0u;
    }
    return it->second.second;
}

// --- the rest ---------------------------------------------------------------------------------

// The bench holds no message texts: every message is not found.
Result<DWORD> Provider::FormatMessageA(HostCall&, DWORD, Guest<void>, DWORD, DWORD, Guest<char>, DWORD, Guest<void>)
{
    setLastError(ERROR_MR_MID_NOT_FOUND);
    return 0u;
}
// The module's process has no environment variables.
Result<DWORD> Provider::GetEnvironmentVariableA(HostCall&, Guest<char>, Guest<char>, DWORD)
{
    setLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0u;
}
Result<Guest<char>> Provider::GetCommandLineA(HostCall& call)
{
    // Reads the runtime's _acmdln variable from module memory on each call, so both ways of
    // getting the command line give the same pointer.
    GB_ASSIGN(uint32_t at, machine().read32(data_["_acmdln"]));
    (void)call;
    return Guest<char>{at};
}
Result<void> Provider::ExitProcess(HostCall& call, UINT code)
{
    // Ends in a fault, because the call must not return to the module and no process is there for
    // it to end.
    return fault(call, "ends the process (exit code " + std::to_string(code) + "): a gauge module may not end its host");
}

// --- USER32.dll ---------------------------------------------------------------------------

namespace {
// Splits at '\n' and drops one '\r' before it. There is at least one line, even for empty text, so
// an empty message box still leaves a note; a final newline adds an empty line.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        at = end + 1;
    }
    return out;
}
}  // namespace
Result<int> Provider::MessageBoxA(HostCall& call, HWND, Guest<char> text, Guest<char> caption, UINT)
{
    std::string t, c;
    if (text.address) {
        GB_ASSIGN(t, string(call, text.address, 1 << 16));
    }
    if (caption.address) {
        GB_ASSIGN(c, string(call, caption.address, 1 << 16));
    }
    // The caption goes before the text is split, so it heads the first line only: caption "Error"
    // with "disk\nfull" gives the notes "Error: disk" and "full".
    for (const std::string& line : linesOf(c.empty() ? t : c + ": " + t)) note(call, "MessageBoxA", line);
    if (inCallback_)
        finding(call,
                makeError(ErrorKind::Abi, "MessageBoxA inside a callback or click function: a modal box stops the panel's host",
                          Violation::ServiceArgument),
                false);
    return 1;  // IDOK: nobody is there to press another button
}
Result<int> Provider::MessageBoxW(HostCall& call, HWND, Guest<WCHAR> text, Guest<WCHAR> caption, UINT)
{
    std::string t, c;
    if (text.address) {
        GB_ASSIGN(auto w, wide(call, text.address, 1 << 16));
        // Characters outside ASCII show up as '?' in the note; the module gets the same answer
        // either way.
        t = narrow(w);
    }
    if (caption.address) {
        GB_ASSIGN(auto w, wide(call, caption.address, 1 << 16));
        c = narrow(w);
    }
    for (const std::string& line : linesOf(c.empty() ? t : c + ": " + t)) note(call, "MessageBoxW", line);
    if (inCallback_)
        finding(call,
                makeError(ErrorKind::Abi, "MessageBoxW inside a callback or click function: a modal box stops the panel's host",
                          Violation::ServiceArgument),
                false);
    return 1;
}
// A fixed, non-zero value, so a module that tests the handle for null goes on.
Result<HWND> Provider::GetDesktopWindow(HostCall&) { return 0x00010010u; }
Result<HWND> Provider::GetActiveWindow(HostCall&) { return 0u; }

}  // namespace gaugebench::platform
