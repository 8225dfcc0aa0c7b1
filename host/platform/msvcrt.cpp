// msvcrt.dll: the behaviours of its table (startup and exit, heap, strings, conversion, the
// printf and scanf families through the runtime's own formatting, stdio, math, time).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "gaugebench/bytes.h"
#include "gaugebench/msvcrt_format.h"
#include "provider.h"

namespace gaugebench::platform {

// --- startup and exit ---------------------------------------------------------------------

Result<void> Provider::_initterm(HostCall& call, Guest<Procedure> begin, Guest<Procedure> end)
{
    if (end.address < begin.address || (end.address - begin.address) % 4 != 0 || end.address - begin.address > (1u << 20))
        return fault(call, "walks the list " + hex(begin.address) + ".." + hex(end.address) + ", which is no list of pointers");
    for (uint32_t at = begin.address; at < end.address; at += 4) {
        GB_ASSIGN(auto slot, bytes(call, at, 4));
        const uint32_t f = get32(slot.data());
        if (!f) continue;
        ++runtimeCounts_.initializers;
        GB_TRY(call.callModule(f, {}, ReturnKind::Int32, Convention::CallerCleans));
    }
    return {};
}
Result<int> Provider::_initterm_e(HostCall& call, Guest<Procedure> begin, Guest<Procedure> end)
{
    if (end.address < begin.address || (end.address - begin.address) % 4 != 0 || end.address - begin.address > (1u << 20))
        return fault(call, "walks the list " + hex(begin.address) + ".." + hex(end.address) + ", which is no list of pointers");
    for (uint32_t at = begin.address; at < end.address; at += 4) {
        GB_ASSIGN(auto slot, bytes(call, at, 4));
        const uint32_t f = get32(slot.data());
        if (!f) continue;
        ++runtimeCounts_.initializers;
        GB_ASSIGN(CallResult r, call.callModule(f, {}, ReturnKind::Int32, Convention::CallerCleans));
        if (r.eax != 0) return static_cast<int>(r.eax);
    }
    return 0;
}
Result<void> Provider::_amsg_exit(HostCall& call, int code)
{
    return fault(call, "the runtime stopped with its error R60" + std::string(code < 10 ? "0" : "") + std::to_string(code) +
                           " (_amsg_exit)");
}
// One thread: the runtime's locks are never contended.
Result<void> Provider::_lock(HostCall&, int) { return {}; }
Result<void> Provider::_unlock(HostCall&, int) { return {}; }
Result<Guest<void>> Provider::__dllonexit(HostCall& call, Guest<void> function, Guest<Procedure*> begin, Guest<Procedure*> end)
{
    // The DLL's own table of exit handlers, [*begin, *end), grown by one on the heap.
    GB_ASSIGN(auto b, bytes(call, begin.address, 4));
    GB_ASSIGN(auto e, bytes(call, end.address, 4));
    const uint32_t first = get32(b.data()), last = get32(e.data());
    if (last < first || (last - first) % 4 != 0) return fault(call, "the exit-handler table " + hex(first) + ".." + hex(last) + " is broken");
    const uint32_t count = (last - first) / 4;
    if (count >= (1u << 20)) return fault(call, "the exit-handler table " + hex(first) + ".." + hex(last) + " holds more than the bench keeps");
    uint32_t table = first;
    if (!first) {
        table = heap_->allocate(4 * 32, BlockKind::Malloc);
    } else if (heap_->sizeOf(first).value_or(0) < 4 * (count + 1)) {
        auto r = heap_->reallocate(first, 4 * (count + 32), BlockKind::Malloc);
        if (!r) return fault(call, r.error().message);
        table = *r;
    }
    if (!table) return Guest<void>{0};
    GB_TRY(put32(call, table + 4 * count, function.address));
    GB_TRY(put32(call, begin.address, table));
    GB_TRY(put32(call, end.address, table + 4 * (count + 1)));
    ++runtimeCounts_.dllExitHandlers;
    return function;
}
Result<Guest<void>> Provider::_onexit(HostCall&, Guest<void> function)
{
    if (exitHandlers_.size() >= 4096) return Guest<void>{0};
    exitHandlers_.push_back(function.address);
    ++runtimeCounts_.exitHandlers;
    return function;
}
Result<int> Provider::atexit(HostCall& call, Guest<void> function)
{
    GB_ASSIGN(auto r, _onexit(call, function));
    return r.address ? 0 : -1;
}
Result<void> Provider::__set_app_type(HostCall&, int) { return {}; }
Result<int> Provider::__getmainargs(HostCall& call, Guest<int> argc, Guest<char**> argv, Guest<char**> env, int, Guest<void>)
{
    GB_TRY(put32(call, argc.address, 1));
    GB_TRY(put32(call, argv.address, argv_));
    GB_TRY(put32(call, env.address, environ_));
    return 0;
}
Result<Guest<char**>> Provider::__p__environ(HostCall&) { return Guest<char**>{data_["_environ"]}; }
Result<Guest<int>> Provider::__p__fmode(HostCall&) { return Guest<int>{data_["_fmode"]}; }
Result<Guest<int>> Provider::__p__commode(HostCall&) { return Guest<int>{data_["_commode"]}; }
Result<Guest<int>> Provider::__p___argc(HostCall&) { return Guest<int>{data_["__argc"]}; }
Result<Guest<char**>> Provider::__p___argv(HostCall&) { return Guest<char**>{data_["__argv"]}; }
Result<Guest<int>> Provider::_errno(HostCall&) { return Guest<int>{errnoAddress_}; }
Result<Guest<CrtFile>> Provider::__iob_func(HostCall&) { return Guest<CrtFile>{data_["_iob"]}; }
Result<void> Provider::__setusermatherr(HostCall&, Guest<void>) { return {}; }
// The control word is the module's own (the audit sees what it leaves): _controlfp reports
// the platform's default and changes nothing.
Result<UINT> Provider::_controlfp(HostCall&, UINT, UINT) { return 0x0009001Fu; }
Result<void> Provider::_fpreset(HostCall&) { return {}; }
Result<void> Provider::abort(HostCall& call) { return fault(call, "the module called abort"); }
Result<void> Provider::exit(HostCall& call, int code)
{
    return fault(call, "ends the process (exit(" + std::to_string(code) + ")): a gauge module may not end its host");
}
Result<void> Provider::_exit(HostCall& call, int code)
{
    return fault(call, "ends the process (_exit(" + std::to_string(code) + ")): a gauge module may not end its host");
}
Result<void> Provider::_cexit(HostCall&) { return {}; }
Result<void> Provider::_assert(HostCall& call, Guest<char> message, Guest<char> file, UINT line)
{
    std::string m = "?", f = "?";
    if (auto s = string(call, message.address, 1024)) m = *s;
    if (auto s = string(call, file.address, 1024)) f = *s;
    return fault(call, "assertion failed: " + m + " (" + f + ", line " + std::to_string(line) + ")");
}
Result<Guest<void>> Provider::signal(HostCall&, int, Guest<void>) { return Guest<void>{0}; }  // SIG_DFL before
Result<Guest<char>> Provider::setlocale(HostCall& call, int category, Guest<char> locale)
{
    if (category < 0 || category > 5) return Guest<char>{0};
    static constexpr const char* kC = "C";
    if (locale.address) {
        GB_ASSIGN(std::string l, string(call, locale.address, 256));
        if (!l.empty() && l != "C") return Guest<char>{0};  // only the "C" locale
    }
    auto it = data_.find("?C");
    if (it == data_.end()) it = data_.emplace("?C", stringAt(kC)).first;
    return Guest<char>{it->second};
}
Result<Guest<Lconv>> Provider::localeconv(HostCall&) { return Guest<Lconv>{lconv_}; }
Result<Guest<char>> Provider::strerror(HostCall& call, int number)
{
    static const char* const kMessages[] = {
        "No error", "Operation not permitted", "No such file or directory", "No such process", "Interrupted function call",
        "Input/output error", "No such device or address", "Arg list too long", "Exec format error", "Bad file descriptor",
        "No child processes", "Resource temporarily unavailable", "Not enough space", "Permission denied", "Bad address",
        "Unknown error", "Resource device", "File exists", "Improper link", "No such device", "Not a directory",
        "Is a directory", "Invalid argument", "Too many open files in system", "Too many open files",
        "Inappropriate I/O control operation", "Unknown error", "File too large", "No space left on device",
        "Invalid seek", "Read-only file system", "Too many links", "Broken pipe", "Domain error", "Result too large",
        "Unknown error", "Resource deadlock avoided", "Unknown error", "Filename too long", "No locks available",
        "Function not implemented", "Directory not empty", "Illegal byte sequence"};
    const char* m = number >= 0 && number < static_cast<int>(std::size(kMessages)) ? kMessages[number] : "Unknown error";
    // One buffer, as the runtime's, rewritten by each call.
    const uint32_t buffer = settings_.processBase + layout::kStrings - 128;
    GB_TRY(machine().write(buffer, m, static_cast<uint32_t>(std::strlen(m) + 1)));
    (void)call;
    return Guest<char>{buffer};
}
Result<UINT> Provider::___lc_codepage_func(HostCall&) { return 0u; }  // the "C" locale
Result<int> Provider::___mb_cur_max_func(HostCall&) { return 1; }
Result<Guest<char>> Provider::getenv(HostCall& call, Guest<char> name)
{
    GB_TRY(string(call, name.address, 4096));
    return Guest<char>{0};  // no environment variables
}

// --- heap -------------------------------------------------------------------------------------

namespace {
Result<Guest<void>> allocated(Provider& p, uint32_t at)
{
    if (!at) p.setErrno(kEnomem);
    return Guest<void>{at};
}
}  // namespace
Result<Guest<void>> Provider::malloc(HostCall& call, SIZE_T size)
{
    return allocated(*this, heap_->allocate(size, BlockKind::Malloc, 0, false, siteOf(call)));
}
Result<Guest<void>> Provider::calloc(HostCall& call, SIZE_T count, SIZE_T size)
{
    const uint64_t total = uint64_t{count} * size;
    if (total > 0xFFFFFFFFu) return allocated(*this, 0);
    return allocated(*this, heap_->allocate(static_cast<uint32_t>(total), BlockKind::Malloc, 0, true, siteOf(call)));
}
Result<Guest<void>> Provider::realloc(HostCall& call, Guest<void> memory, SIZE_T size)
{
    if (!memory.address) return allocated(*this, heap_->allocate(size, BlockKind::Malloc, 0, false, siteOf(call)));
    if (size == 0) {
        GB_TRY(free(call, memory));
        return Guest<void>{0};
    }
    auto r = heap_->reallocate(memory.address, size, BlockKind::Malloc, 0, false, siteOf(call));
    if (!r) return heapFault(call, r.error());
    return allocated(*this, *r);
}
Result<void> Provider::free(HostCall& call, Guest<void> memory)
{
    if (!memory.address) return {};
    auto r = heap_->free(memory.address, BlockKind::Malloc, 0, siteOf(call));
    if (!r) return heapFault(call, r.error());
    return {};
}
Result<SIZE_T> Provider::_msize(HostCall& call, Guest<void> memory)
{
    auto b = heap_->block(memory.address, BlockKind::Malloc, 0, HeapSite{call.returnAddress, {}}, "_msize");
    if (!b) return heapFault(call, b.error());
    return b->size;
}
Result<Guest<void>> Provider::_aligned_malloc(HostCall& call, SIZE_T size, SIZE_T alignment)
{
    // Blocks are 16-byte aligned: more is not given.
    if (alignment == 0 || (alignment & (alignment - 1)) || alignment > GuestHeap::kAlignment) {
        setErrno(kEinval);
        return Guest<void>{0};
    }
    return allocated(*this, heap_->allocate(size, BlockKind::Aligned, 0, false, siteOf(call)));
}
Result<void> Provider::_aligned_free(HostCall& call, Guest<void> memory)
{
    if (!memory.address) return {};
    auto r = heap_->free(memory.address, BlockKind::Aligned, 0, siteOf(call));
    if (!r) return heapFault(call, r.error());
    return {};
}
Result<Guest<void>> Provider::operatorNew(HostCall& call, SIZE_T size)
{
    const uint32_t at = heap_->allocate(size, BlockKind::New, 0, false, siteOf(call));
    if (!at) return fault(call, "operator new of " + std::to_string(size) + " bytes: the heap is exhausted");
    return Guest<void>{at};
}
Result<Guest<void>> Provider::operatorNewArray(HostCall& call, SIZE_T size)
{
    const uint32_t at = heap_->allocate(size, BlockKind::NewArray, 0, false, siteOf(call));
    if (!at) return fault(call, "operator new[] of " + std::to_string(size) + " bytes: the heap is exhausted");
    return Guest<void>{at};
}
Result<void> Provider::operatorDelete(HostCall& call, Guest<void> memory)
{
    if (!memory.address) return {};
    auto r = heap_->free(memory.address, BlockKind::New, 0, siteOf(call));
    if (!r) return heapFault(call, r.error());
    return {};
}
Result<void> Provider::operatorDeleteArray(HostCall& call, Guest<void> memory)
{
    if (!memory.address) return {};
    auto r = heap_->free(memory.address, BlockKind::NewArray, 0, siteOf(call));
    if (!r) return heapFault(call, r.error());
    return {};
}
Result<Guest<char>> Provider::_strdup(HostCall& call, Guest<char> text)
{
    if (!text.address) return Guest<char>{0};
    GB_ASSIGN(std::string s, string(call, text.address));
    const uint32_t at = heap_->allocate(static_cast<uint32_t>(s.size() + 1), BlockKind::Malloc, 0, false, siteOf(call));
    if (!at) return Guest<char>{0};
    GB_TRY(putString(call, at, s));
    return Guest<char>{at};
}

// --- strings and memory -----------------------------------------------------------------------

namespace {
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }
int lowerByte(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
int compare(std::string_view a, std::string_view b, size_t n, bool fold)
{
    for (size_t i = 0; i < n; ++i) {
        int x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0, y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        if (fold) x = lowerByte(x), y = lowerByte(y);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
    return 0;
}
}  // namespace
Result<SIZE_T> Provider::strlen(HostCall& call, Guest<char> text)
{
    GB_ASSIGN(std::string s, string(call, text.address));
    return static_cast<SIZE_T>(s.size());
}
Result<SIZE_T> Provider::strnlen(HostCall& call, Guest<char> text, SIZE_T bound)
{
    // Reads no further than the bound: a string without its terminator is fine here.
    uint32_t done = 0;
    while (done < bound) {
        const uint32_t n = std::min(0x1000 - (text.address + done) % 0x1000, bound - done);
        GB_ASSIGN(auto b, bytes(call, text.address + done, n));
        const auto nul = std::find(b.begin(), b.end(), 0);
        if (nul != b.end()) return done + static_cast<uint32_t>(nul - b.begin());
        done += n;
    }
    return bound;
}
Result<Guest<char>> Provider::strcpy(HostCall& call, Guest<char> to, Guest<char> from)
{
    GB_ASSIGN(std::string s, string(call, from.address));
    GB_TRY(putString(call, to.address, s));
    return to;
}
Result<Guest<char>> Provider::strncpy(HostCall& call, Guest<char> to, Guest<char> from, SIZE_T count)
{
    if (!machine().moduleMayWrite(to.address, count))
        return fault(call, "writes " + std::to_string(count) + " bytes at " + hex(to.address) + ", memory module code may not write");
    GB_ASSIGN(uint32_t n, strnlen(call, from, count));
    GB_ASSIGN(auto b, bytes(call, from.address, n));
    b.resize(count, 0);  // padded with NULs to count
    GB_TRY(put(call, to.address, b.data(), count));
    return to;
}
Result<Guest<char>> Provider::strcat(HostCall& call, Guest<char> to, Guest<char> from)
{
    GB_ASSIGN(std::string a, string(call, to.address));
    GB_ASSIGN(std::string b, string(call, from.address));
    GB_TRY(putString(call, to.address + static_cast<uint32_t>(a.size()), b));
    return to;
}
Result<Guest<char>> Provider::strncat(HostCall& call, Guest<char> to, Guest<char> from, SIZE_T count)
{
    GB_ASSIGN(std::string a, string(call, to.address));
    GB_ASSIGN(uint32_t n, strnlen(call, from, count));
    GB_ASSIGN(auto b, bytes(call, from.address, n));
    GB_TRY(putString(call, to.address + static_cast<uint32_t>(a.size()), std::string(b.begin(), b.end())));
    return to;
}
Result<int> Provider::compareStrings(HostCall& call, Guest<char> a, Guest<char> b, bool ignoreCase)
{
    GB_ASSIGN(std::string x, string(call, a.address));
    GB_ASSIGN(std::string y, string(call, b.address));
    return compare(x, y, std::max(x.size(), y.size()) + 1, ignoreCase);
}
Result<int> Provider::compareCounted(HostCall& call, Guest<char> a, Guest<char> b, SIZE_T count, bool ignoreCase)
{
    GB_ASSIGN(uint32_t n, strnlen(call, a, count));
    GB_ASSIGN(uint32_t m, strnlen(call, b, count));
    GB_ASSIGN(auto x, bytes(call, a.address, n));
    GB_ASSIGN(auto y, bytes(call, b.address, m));
    return compare(std::string(x.begin(), x.end()), std::string(y.begin(), y.end()), count, ignoreCase);
}
Result<int> Provider::strcmp(HostCall& call, Guest<char> a, Guest<char> b) { return compareStrings(call, a, b, false); }
Result<int> Provider::strncmp(HostCall& call, Guest<char> a, Guest<char> b, SIZE_T count)
{
    return compareCounted(call, a, b, count, false);
}
Result<int> Provider::_stricmp(HostCall& call, Guest<char> a, Guest<char> b) { return compareStrings(call, a, b, true); }
Result<int> Provider::_strnicmp(HostCall& call, Guest<char> a, Guest<char> b, SIZE_T count)
{
    return compareCounted(call, a, b, count, true);
}
Result<int> Provider::strcoll(HostCall& call, Guest<char> a, Guest<char> b) { return strcmp(call, a, b); }
Result<Guest<char>> Provider::strchr(HostCall& call, Guest<char> text, int c)
{
    GB_ASSIGN(std::string s, string(call, text.address));
    const char ch = static_cast<char>(c);
    if (ch == 0) return Guest<char>{text.address + static_cast<uint32_t>(s.size())};
    const size_t at = s.find(ch);
    return Guest<char>{at == std::string::npos ? 0 : text.address + static_cast<uint32_t>(at)};
}
Result<Guest<char>> Provider::strrchr(HostCall& call, Guest<char> text, int c)
{
    GB_ASSIGN(std::string s, string(call, text.address));
    const char ch = static_cast<char>(c);
    if (ch == 0) return Guest<char>{text.address + static_cast<uint32_t>(s.size())};
    const size_t at = s.rfind(ch);
    return Guest<char>{at == std::string::npos ? 0 : text.address + static_cast<uint32_t>(at)};
}
Result<Guest<char>> Provider::strstr(HostCall& call, Guest<char> text, Guest<char> part)
{
    GB_ASSIGN(std::string s, string(call, text.address));
    GB_ASSIGN(std::string p, string(call, part.address));
    const size_t at = s.find(p);
    return Guest<char>{at == std::string::npos ? 0 : text.address + static_cast<uint32_t>(at)};
}
Result<SIZE_T> Provider::strspn(HostCall& call, Guest<char> text, Guest<char> set)
{
    GB_ASSIGN(std::string s, string(call, text.address));
    GB_ASSIGN(std::string k, string(call, set.address));
    const size_t at = s.find_first_not_of(k);
    return static_cast<SIZE_T>(at == std::string::npos ? s.size() : at);
}
Result<SIZE_T> Provider::strcspn(HostCall& call, Guest<char> text, Guest<char> set)
{
    GB_ASSIGN(std::string s, string(call, text.address));
    GB_ASSIGN(std::string k, string(call, set.address));
    const size_t at = s.find_first_of(k);
    return static_cast<SIZE_T>(at == std::string::npos ? s.size() : at);
}
Result<Guest<char>> Provider::strpbrk(HostCall& call, Guest<char> text, Guest<char> set)
{
    GB_ASSIGN(std::string s, string(call, text.address));
    GB_ASSIGN(std::string k, string(call, set.address));
    const size_t at = s.find_first_of(k);
    return Guest<char>{at == std::string::npos ? 0 : text.address + static_cast<uint32_t>(at)};
}
Result<SIZE_T> Provider::strxfrm(HostCall& call, Guest<char> to, Guest<char> from, SIZE_T count)
{
    // The "C" locale: the transformed string is the string.
    GB_ASSIGN(std::string s, string(call, from.address));
    if (s.size() < count) GB_TRY(putString(call, to.address, s));
    return static_cast<SIZE_T>(s.size());
}
Result<Guest<void>> Provider::memcpy(HostCall& call, Guest<void> to, Guest<void> from, SIZE_T count)
{
    if (!machine().moduleMayWrite(to.address, count))
        return fault(call, "writes " + std::to_string(count) + " bytes at " + hex(to.address) + ", memory module code may not write");
    GB_ASSIGN(auto b, bytes(call, from.address, count));
    GB_TRY(put(call, to.address, b.data(), count));
    return to;
}
Result<Guest<void>> Provider::memmove(HostCall& call, Guest<void> to, Guest<void> from, SIZE_T count)
{
    return memcpy(call, to, from, count);  // the bytes are read whole before any is written
}
Result<Guest<void>> Provider::memset(HostCall& call, Guest<void> to, int value, SIZE_T count)
{
    if (!machine().moduleMayWrite(to.address, count))
        return fault(call, "writes " + std::to_string(count) + " bytes at " + hex(to.address) + ", memory module code may not write");
    const std::vector<uint8_t> b(count, static_cast<uint8_t>(value));
    GB_TRY(put(call, to.address, b.data(), count));
    return to;
}
Result<int> Provider::memcmp(HostCall& call, Guest<void> a, Guest<void> b, SIZE_T count)
{
    GB_ASSIGN(auto x, bytes(call, a.address, count));
    GB_ASSIGN(auto y, bytes(call, b.address, count));
    return sign(count ? std::memcmp(x.data(), y.data(), count) : 0);
}
Result<Guest<void>> Provider::memchr(HostCall& call, Guest<void> memory, int c, SIZE_T count)
{
    // Reads up to the byte found, not the whole count: a caller may pass a count past its
    // buffer's end as long as the byte comes first.
    uint32_t done = 0;
    while (done < count) {
        const uint32_t page = 0x1000 - (memory.address + done) % 0x1000, n = std::min(page, count - done);
        GB_ASSIGN(auto b, bytes(call, memory.address + done, n));
        const auto it = std::find(b.begin(), b.end(), static_cast<uint8_t>(c));
        if (it != b.end()) return Guest<void>{memory.address + done + static_cast<uint32_t>(it - b.begin())};
        done += n;
    }
    return Guest<void>{0};
}
Result<SIZE_T> Provider::wcslen(HostCall& call, Guest<WCHAR> text)
{
    GB_ASSIGN(auto s, wide(call, text.address));
    return static_cast<SIZE_T>(s.size());
}
Result<Guest<WCHAR>> Provider::wcscpy(HostCall& call, Guest<WCHAR> to, Guest<WCHAR> from)
{
    GB_ASSIGN(auto s, wide(call, from.address));
    s += char16_t(0);
    GB_TRY(put(call, to.address, s.data(), static_cast<uint32_t>(s.size() * 2)));
    return to;
}
Result<Guest<WCHAR>> Provider::wcscat(HostCall& call, Guest<WCHAR> to, Guest<WCHAR> from)
{
    GB_ASSIGN(auto a, wide(call, to.address));
    GB_ASSIGN(auto s, wide(call, from.address));
    s += char16_t(0);
    GB_TRY(put(call, to.address + 2 * static_cast<uint32_t>(a.size()), s.data(), static_cast<uint32_t>(s.size() * 2)));
    return to;
}
namespace {
int compareWide(const std::u16string& a, const std::u16string& b, size_t n, bool fold)
{
    for (size_t i = 0; i < n; ++i) {
        int x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (fold) x = lowerByte(x), y = lowerByte(y);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
    return 0;
}
}  // namespace
Result<int> Provider::wcscmp(HostCall& call, Guest<WCHAR> a, Guest<WCHAR> b)
{
    GB_ASSIGN(auto x, wide(call, a.address));
    GB_ASSIGN(auto y, wide(call, b.address));
    return compareWide(x, y, std::max(x.size(), y.size()) + 1, false);
}
Result<int> Provider::wcsncmp(HostCall& call, Guest<WCHAR> a, Guest<WCHAR> b, SIZE_T count)
{
    GB_ASSIGN(auto x, wide(call, a.address, count));
    GB_ASSIGN(auto y, wide(call, b.address, count));
    return compareWide(x, y, count, false);
}
Result<int> Provider::wcscoll(HostCall& call, Guest<WCHAR> a, Guest<WCHAR> b) { return wcscmp(call, a, b); }
Result<Guest<WCHAR>> Provider::wcschr(HostCall& call, Guest<WCHAR> text, WCHAR c)
{
    GB_ASSIGN(auto s, wide(call, text.address));
    if (c == 0) return Guest<WCHAR>{text.address + 2 * static_cast<uint32_t>(s.size())};
    const size_t at = s.find(c);
    return Guest<WCHAR>{at == std::u16string::npos ? 0 : text.address + 2 * static_cast<uint32_t>(at)};
}
Result<int> Provider::_wcsicmp(HostCall& call, Guest<WCHAR> a, Guest<WCHAR> b)
{
    GB_ASSIGN(auto x, wide(call, a.address));
    GB_ASSIGN(auto y, wide(call, b.address));
    return compareWide(x, y, std::max(x.size(), y.size()) + 1, true);
}
Result<SIZE_T> Provider::wcsxfrm(HostCall& call, Guest<WCHAR> to, Guest<WCHAR> from, SIZE_T count)
{
    GB_ASSIGN(auto s, wide(call, from.address));
    if (s.size() < count) {
        s += char16_t(0);
        GB_TRY(put(call, to.address, s.data(), static_cast<uint32_t>(s.size() * 2)));
        s.pop_back();
    }
    return static_cast<SIZE_T>(s.size());
}
// The "C" locale's conversions: U+0000..U+00FF to and from the byte of that value.
Result<SIZE_T> Provider::wcstombs(HostCall& call, Guest<char> to, Guest<WCHAR> from, SIZE_T count)
{
    GB_ASSIGN(auto s, wide(call, from.address));
    std::string out;
    for (char16_t c : s) {
        if (c > 0xFF) {
            setErrno(42);  // EILSEQ
            return 0xFFFFFFFFu;
        }
        out += static_cast<char>(c);
    }
    if (!to.address) return static_cast<SIZE_T>(out.size());
    const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(out.size() + 1));
    out.push_back(0);
    GB_TRY(put(call, to.address, out.data(), n));
    return std::min<SIZE_T>(n, static_cast<SIZE_T>(out.size() - 1));
}
Result<SIZE_T> Provider::mbstowcs(HostCall& call, Guest<WCHAR> to, Guest<char> from, SIZE_T count)
{
    GB_ASSIGN(std::string s, string(call, from.address));
    if (!to.address) return static_cast<SIZE_T>(s.size());
    std::u16string out;
    for (char c : s) out += static_cast<char16_t>(static_cast<unsigned char>(c));
    out.push_back(0);
    const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(out.size()));
    GB_TRY(put(call, to.address, out.data(), 2 * n));
    return std::min<SIZE_T>(n, static_cast<SIZE_T>(out.size() - 1));
}
// Character classes of the "C" locale, as the runtime's table gives them (bits: upper 1,
// lower 2, digit 4, space 8, punct 16, control 32, blank 64, hex 128, alpha 0x100).
namespace {
int classOf(int c)
{
    if (c < 0 || c > 127) return 0;
    int k = 0;
    if (std::isupper(c)) k |= 0x1 | 0x100;
    if (std::islower(c)) k |= 0x2 | 0x100;
    if (std::isdigit(c)) k |= 0x4;
    if (std::isspace(c)) k |= 0x8;
    if (std::ispunct(c)) k |= 0x10;
    if (std::iscntrl(c)) k |= 0x20;
    if (c == ' ') k |= 0x40;
    if (std::isxdigit(c)) k |= 0x80;
    return k;
}
}  // namespace
Result<int> Provider::tolower(HostCall&, int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
Result<int> Provider::toupper(HostCall&, int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
Result<WCHAR> Provider::towlower(HostCall&, WCHAR c) { return c >= u'A' && c <= u'Z' ? WCHAR(c + 32) : c; }
Result<WCHAR> Provider::towupper(HostCall&, WCHAR c) { return c >= u'a' && c <= u'z' ? WCHAR(c - 32) : c; }
Result<int> Provider::isalpha(HostCall&, int c) { return classOf(c) & 0x103; }
Result<int> Provider::isdigit(HostCall&, int c) { return classOf(c) & 0x4; }
Result<int> Provider::isxdigit(HostCall&, int c) { return classOf(c) & 0x80; }
Result<int> Provider::isalnum(HostCall&, int c) { return classOf(c) & 0x107; }
Result<int> Provider::isspace(HostCall&, int c) { return classOf(c) & 0x8; }
Result<int> Provider::isupper(HostCall&, int c) { return classOf(c) & 0x1; }
Result<int> Provider::islower(HostCall&, int c) { return classOf(c) & 0x2; }
Result<int> Provider::ispunct(HostCall&, int c) { return classOf(c) & 0x10; }
Result<int> Provider::isprint(HostCall&, int c) { return classOf(c) & 0x157; }
Result<int> Provider::iscntrl(HostCall&, int c) { return classOf(c) & 0x20; }
Result<int> Provider::isgraph(HostCall&, int c) { return classOf(c) & 0x117; }
Result<int> Provider::iswctype(HostCall&, WCHAR c, WORD type) { return c < 128 ? classOf(c) & type : 0; }

// --- conversion -------------------------------------------------------------------------------

Result<int> Provider::atoi(HostCall& call, Guest<char> text)
{
    GB_ASSIGN(std::string s, string(call, text.address));
    return msvcrt::atoi(s);
}
Result<LONG> Provider::atol(HostCall& call, Guest<char> text) { return atoi(call, text); }
Result<double> Provider::atof(HostCall& call, Guest<char> text)
{
    GB_ASSIGN(std::string s, string(call, text.address));
    return msvcrt::atof(s);
}
Result<LONG> Provider::strtol(HostCall& call, Guest<char> text, Guest<char*> end, int base)
{
    GB_ASSIGN(std::string s, string(call, text.address));
    const msvcrt::ParsedLong p = msvcrt::strtol(s, base);
    if (end.address) GB_TRY(put32(call, end.address, text.address + static_cast<uint32_t>(p.consumed)));
    if (p.rangeError) setErrno(msvcrt::kErange);
    return static_cast<LONG>(p.value);
}
Result<ULONG> Provider::strtoul(HostCall& call, Guest<char> text, Guest<char*> end, int base)
{
    GB_ASSIGN(std::string s, string(call, text.address));
    const msvcrt::ParsedLong p = msvcrt::strtoul(s, base);
    if (end.address) GB_TRY(put32(call, end.address, text.address + static_cast<uint32_t>(p.consumed)));
    if (p.rangeError) setErrno(msvcrt::kErange);
    return p.value;
}
Result<double> Provider::strtod(HostCall& call, Guest<char> text, Guest<char*> end)
{
    GB_ASSIGN(std::string s, string(call, text.address));
    const msvcrt::ParsedDouble p = msvcrt::strtod(s);
    if (end.address) GB_TRY(put32(call, end.address, text.address + static_cast<uint32_t>(p.consumed)));
    if (p.rangeError) setErrno(msvcrt::kErange);
    return p.value;
}

// --- the printf family --------------------------------------------------------------------------

namespace {
// The variable arguments: stack slots from the caller's frame (or a va_list in module memory).
class GuestArguments : public msvcrt::ArgumentSource {
public:
    GuestArguments(Machine& m, uint32_t at) : machine_(m), at_(at) {}
    std::optional<uint32_t> int32() override
    {
        auto v = machine_.read32(at_);
        if (!v) return std::nullopt;
        at_ += 4;
        return *v;
    }
    msvcrt::StringRead narrowString(uint32_t address, uint32_t bound) override
    {
        msvcrt::StringRead r;
        for (uint32_t done = 0; done < bound;) {
            const uint32_t n = std::min(0x1000 - (address + done) % 0x1000, bound - done);
            auto b = machine_.read(address + done, n);
            if (!b) {
                r.readable = false;
                return r;
            }
            const auto nul = std::find(b->begin(), b->end(), 0);
            r.bytes.append(b->begin(), nul);
            if (nul != b->end()) {
                r.terminated = true;
                return r;
            }
            done += n;
        }
        return r;
    }
    msvcrt::WideStringRead wideString(uint32_t address, uint32_t bound) override
    {
        msvcrt::WideStringRead r;
        for (uint32_t i = 0; i < bound; ++i) {
            auto b = machine_.read(address + 2 * i, 2);
            if (!b) {
                r.readable = false;
                return r;
            }
            const char16_t c = static_cast<char16_t>((*b)[0] | (*b)[1] << 8);
            if (c == 0) {
                r.terminated = true;
                return r;
            }
            r.units += c;
        }
        return r;
    }

private:
    Machine& machine_;
    uint32_t at_;
};
}  // namespace

Result<uint32_t> Provider::formatTo(HostCall& call, std::string& out, uint32_t format, uint32_t firstSlot, bool vaList,
                                    uint32_t vaAddress, bool* failed)
{
    GB_ASSIGN(std::string f, string(call, format));
    GuestArguments arguments(machine(), vaList ? vaAddress : call.esp + 4 + 4 * firstSlot);
    msvcrt::FormatResult r = msvcrt::format(f, arguments);
    for (const msvcrt::FormatFinding& x : r.findings)
        if (x.kind == msvcrt::FindingKind::PastArguments || x.kind == msvcrt::FindingKind::UnreadableString)
            return fault(call, x.message);
    for (const msvcrt::FormatFinding& x : r.findings)
        if (x.kind == msvcrt::FindingKind::PercentN || x.kind == msvcrt::FindingKind::UnterminatedString)
            finding(call, fault(call, x.message), x.kind == msvcrt::FindingKind::UnterminatedString);
    if (r.length > static_cast<int64_t>(r.text.size()))
        return fault(call, "formats " + std::to_string(r.length) + " bytes, more than the bench keeps");
    out = std::move(r.text);
    if (failed) *failed = r.failed;
    return static_cast<uint32_t>(out.size());
}
Result<int> Provider::sprintf(HostCall& call, Guest<char> buffer, Guest<char> format)
{
    std::string text;
    bool failed = false;
    GB_TRY(formatTo(call, text, format.address, 2, false, 0, &failed));
    if (failed) return -1;
    GB_TRY(putString(call, buffer.address, text));
    return static_cast<int>(text.size());
}
Result<int> Provider::vsprintf(HostCall& call, Guest<char> buffer, Guest<char> format, Guest<void> arguments)
{
    std::string text;
    bool failed = false;
    GB_TRY(formatTo(call, text, format.address, 0, true, arguments.address, &failed));
    if (failed) return -1;
    GB_TRY(putString(call, buffer.address, text));
    return static_cast<int>(text.size());
}
namespace {
// _snprintf's store: the text cut to the buffer, a NUL only where it fits, -1 on overflow.
std::pair<std::string, int> counted(const std::string& text, uint32_t count)
{
    if (text.size() < count) return {text + '\0', static_cast<int>(text.size())};
    if (text.size() == count) return {text, static_cast<int>(text.size())};
    return {text.substr(0, count), -1};
}
}  // namespace
Result<int> Provider::_snprintf(HostCall& call, Guest<char> buffer, SIZE_T count, Guest<char> format)
{
    std::string text;
    bool failed = false;
    GB_TRY(formatTo(call, text, format.address, 3, false, 0, &failed));
    if (failed) return -1;
    auto [stored, returned] = counted(text, count);
    GB_TRY(put(call, buffer.address, stored.data(), static_cast<uint32_t>(stored.size())));
    return returned;
}
Result<int> Provider::_vsnprintf(HostCall& call, Guest<char> buffer, SIZE_T count, Guest<char> format, Guest<void> arguments)
{
    std::string text;
    bool failed = false;
    GB_TRY(formatTo(call, text, format.address, 0, true, arguments.address, &failed));
    if (failed) return -1;
    auto [stored, returned] = counted(text, count);
    GB_TRY(put(call, buffer.address, stored.data(), static_cast<uint32_t>(stored.size())));
    return returned;
}
Result<int> Provider::printf(HostCall& call, Guest<char> format)
{
    std::string text;
    GB_TRY(formatTo(call, text, format.address, 1, false, 0));
    GB_TRY(writeStream(call, streams_[data_["_iob"] + layout::kFileRecord], text, "printf"));
    return static_cast<int>(text.size());
}
Result<int> Provider::vprintf(HostCall& call, Guest<char> format, Guest<void> arguments)
{
    std::string text;
    GB_TRY(formatTo(call, text, format.address, 0, true, arguments.address));
    GB_TRY(writeStream(call, streams_[data_["_iob"] + layout::kFileRecord], text, "vprintf"));
    return static_cast<int>(text.size());
}
Result<int> Provider::fprintf(HostCall& call, Guest<CrtFile> file, Guest<char> format)
{
    OpenFile* f = streamOf(file.address);
    if (!f) return fault(call, "writes to FILE " + hex(file.address) + ", which fopen never gave");
    std::string text;
    GB_TRY(formatTo(call, text, format.address, 2, false, 0));
    GB_ASSIGN(int32_t n, writeStream(call, *f, text, "fprintf"));
    return n < 0 ? -1 : static_cast<int>(text.size());
}
Result<int> Provider::vfprintf(HostCall& call, Guest<CrtFile> file, Guest<char> format, Guest<void> arguments)
{
    OpenFile* f = streamOf(file.address);
    if (!f) return fault(call, "writes to FILE " + hex(file.address) + ", which fopen never gave");
    std::string text;
    GB_TRY(formatTo(call, text, format.address, 0, true, arguments.address));
    GB_ASSIGN(int32_t n, writeStream(call, *f, text, "vfprintf"));
    return n < 0 ? -1 : static_cast<int>(text.size());
}

// --- the scanf family: %d %i %u %x %o %c %s %[...] %f %e %g %n %%, widths, * and the h/l
// sizes, as the runtime reads them ------------------------------------------------------

Result<int> Provider::scan(HostCall& call, std::function<int()> next, std::function<void(int)> unget, uint32_t formatAt,
                           uint32_t firstSlot)
{
    GB_ASSIGN(std::string format, string(call, formatAt));
    uint32_t slot = call.esp + 4 + 4 * firstSlot;
    int assigned = 0, consumed = 0;
    bool anyInput = false;
    auto get = [&]() {
        const int c = next();
        if (c >= 0) ++consumed, anyInput = true;
        return c;
    };
    auto back = [&](int c) {
        if (c >= 0) unget(c), --consumed;
    };
    auto target = [&]() -> Result<uint32_t> {
        GB_ASSIGN(uint32_t p, machine().read32(slot));
        slot += 4;
        return p;
    };
    for (size_t i = 0; i < format.size(); ++i) {
        const unsigned char fc = static_cast<unsigned char>(format[i]);
        if (std::isspace(fc)) {
            int c;
            while ((c = get()) >= 0 && std::isspace(c)) {}
            back(c);
            continue;
        }
        if (fc != '%' || i + 1 >= format.size()) {
            const int c = get();
            if (c != fc) {
                back(c);
                return c < 0 && assigned == 0 ? -1 : assigned;
            }
            continue;
        }
        ++i;
        if (format[i] == '%') {
            int c;
            while ((c = get()) >= 0 && std::isspace(c)) {}
            if (c != '%') {
                back(c);
                return assigned;
            }
            continue;
        }
        bool skip = false;
        if (format[i] == '*') skip = true, ++i;
        uint32_t width = 0;
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) width = width * 10 + (format[i++] - '0');
        if (width == 0) width = 0xFFFFFFFF;
        int size = 4;
        bool isDouble = false;
        while (i < format.size() && (format[i] == 'h' || format[i] == 'l' || format[i] == 'L')) {
            if (format[i] == 'h') size = 2;
            if (format[i] == 'l') isDouble = true;
            ++i;
        }
        if (format.compare(i, 3, "I64") == 0) size = 8, i += 3;
        if (i >= format.size()) break;
        const char conv = format[i];
        if (conv == 'n') {
            if (!skip) {
                GB_ASSIGN(uint32_t p, target());
                GB_TRY(put32(call, p, static_cast<uint32_t>(consumed)));
            }
            continue;
        }
        int c;
        if (conv != 'c' && conv != '[') {
            while ((c = get()) >= 0 && std::isspace(c)) {}
            back(c);
        }
        std::string field;
        if (conv == 'c') {
            if (width == 0xFFFFFFFF) width = 1;
            while (field.size() < width && (c = get()) >= 0) field += static_cast<char>(c);
            if (field.empty()) return assigned == 0 ? -1 : assigned;
            if (!skip) {
                GB_ASSIGN(uint32_t p, target());
                GB_TRY(put(call, p, field.data(), static_cast<uint32_t>(field.size())));
                ++assigned;
            }
            continue;
        }
        if (conv == 's' || conv == '[') {
            std::string set;
            bool negate = false;
            if (conv == '[') {
                ++i;
                if (i < format.size() && format[i] == '^') negate = true, ++i;
                if (i < format.size() && format[i] == ']') set += ']', ++i;
                while (i < format.size() && format[i] != ']') set += format[i++];
            }
            while (field.size() < width && (c = get()) >= 0) {
                const bool in = conv == 's' ? !std::isspace(c) : (set.find(static_cast<char>(c)) != std::string::npos) != negate;
                if (!in) {
                    back(c);
                    break;
                }
                field += static_cast<char>(c);
            }
            if (field.empty()) return anyInput || assigned ? assigned : -1;
            if (!skip) {
                GB_ASSIGN(uint32_t p, target());
                GB_TRY(putString(call, p, field));
                ++assigned;
            }
            continue;
        }
        // A number: the longest run of characters that can belong to one.
        const bool floating = conv == 'f' || conv == 'e' || conv == 'g' || conv == 'E' || conv == 'G';
        const bool integer = conv == 'd' || conv == 'i' || conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o';
        if (!floating && !integer) return assigned;
        while (field.size() < width && (c = get()) >= 0) {
            const bool ok = std::isalnum(c) || c == '+' || c == '-' || c == '.';
            if (!ok) {
                back(c);
                break;
            }
            field += static_cast<char>(c);
        }
        size_t used = 0;
        uint64_t value = 0;
        double d = 0;
        if (floating) {
            const msvcrt::ParsedDouble p = msvcrt::strtod(field);
            used = p.consumed, d = p.value;
        } else {
            const int base = conv == 'd' || conv == 'u' ? 10 : conv == 'i' ? 0 : conv == 'o' ? 8 : 16;
            const msvcrt::ParsedLong p = conv == 'd' || conv == 'i' ? msvcrt::strtol(field, base) : msvcrt::strtoul(field, base);
            used = p.consumed, value = p.value;
        }
        for (size_t k = field.size(); k > used; --k) back(static_cast<unsigned char>(field[k - 1]));
        if (used == 0) return c < 0 && assigned == 0 && field.empty() ? -1 : assigned;
        if (!skip) {
            GB_ASSIGN(uint32_t p, target());
            if (floating) {
                if (isDouble) GB_TRY(put(call, p, &d, 8));
                else {
                    const float fl = static_cast<float>(d);
                    GB_TRY(put(call, p, &fl, 4));
                }
            } else {
                GB_TRY(put(call, p, &value, static_cast<uint32_t>(size)));
            }
            ++assigned;
        }
    }
    return assigned;
}
Result<int> Provider::sscanf(HostCall& call, Guest<char> text, Guest<char> format)
{
    GB_ASSIGN(std::string s, string(call, text.address));
    size_t at = 0;
    return scan(call, [&] { return at < s.size() ? static_cast<unsigned char>(s[at++]) : (++at, -1); },
                [&](int) { --at; }, format.address, 2);
}
Result<int> Provider::fscanf(HostCall& call, Guest<CrtFile> file, Guest<char> format)
{
    OpenFile* f = streamOf(file.address);
    if (!f) return fault(call, "reads FILE " + hex(file.address) + ", which fopen never gave");
    // What the scan reads ahead and does not use goes back to the stream.
    return scan(
        call,
        [&]() -> int {
            auto c = readStreamByte(*f);
            return c ? *c : -1;
        },
        [&](int c) {
            f->pushed.push_back(c);
            f->eof = false;
        },
        format.address, 2);
}

// --- stdio ------------------------------------------------------------------------------------

namespace {
struct Mode {
    bool ok = false, write = false, create = false, truncate = false, append = false;
};
Mode modeOf(const std::string& m)
{
    Mode r;
    if (m.empty()) return r;
    r.ok = m[0] == 'r' || m[0] == 'w' || m[0] == 'a';
    const bool plus = m.find('+') != std::string::npos;
    r.write = m[0] != 'r' || plus;
    r.create = m[0] != 'r';
    r.truncate = m[0] == 'w';
    r.append = m[0] == 'a';
    return r;
}
}  // namespace
Result<Guest<CrtFile>> Provider::openStream(HostCall& call, const std::string& path, const std::string& mode)
{
    const Mode md = modeOf(mode);
    if (!md.ok) {
        setErrno(kEinval);
        return Guest<CrtFile>{0};
    }
    const int fd = openConfined(call, path, md.write, md.create, md.truncate, md.append);
    if (fd < 0) return Guest<CrtFile>{0};
    OpenFile f;
    f.fd = fd;
    f.write = md.write;
    GB_ASSIGN(uint32_t at, allocateFile(f));
    if (!at) {
        ::close(fd);
        setErrno(kEmfile);
    }
    return Guest<CrtFile>{at};
}
Result<Guest<CrtFile>> Provider::fopen(HostCall& call, Guest<char> name, Guest<char> mode)
{
    GB_ASSIGN(std::string path, string(call, name.address, 4096));
    GB_ASSIGN(std::string m, string(call, mode.address, 64));
    return openStream(call, path, m);
}
Result<Guest<CrtFile>> Provider::_wfopen(HostCall& call, Guest<WCHAR> name, Guest<WCHAR> mode)
{
    GB_ASSIGN(auto w, wide(call, name.address, 4096));
    GB_ASSIGN(auto wm, wide(call, mode.address, 64));
    std::string path, m;
    for (char16_t c : w) path += c < 0x80 ? static_cast<char>(c) : '?';
    for (char16_t c : wm) m += c < 0x80 ? static_cast<char>(c) : '?';
    return openStream(call, path, m);
}
Result<int> Provider::fclose(HostCall& call, Guest<CrtFile> file)
{
    OpenFile* f = streamOf(file.address);
    if (!f) return fault(call, "closes FILE " + hex(file.address) + ", which fopen never gave (or closed already)");
    if (f->stream >= 0) return 0;  // the standard streams stay
    ::close(f->fd);
    streams_.erase(file.address);
    return 0;
}
Result<SIZE_T> Provider::fread(HostCall& call, Guest<void> buffer, SIZE_T size, SIZE_T count, Guest<CrtFile> file)
{
    OpenFile* f = streamOf(file.address);
    if (!f) return fault(call, "reads FILE " + hex(file.address) + ", which fopen never gave");
    const uint64_t total = uint64_t{size} * count;
    if (total == 0) return 0u;
    if (total > 0xFFFFFFFF || !machine().moduleMayWrite(buffer.address, static_cast<uint32_t>(total)))
        return fault(call, "reads " + std::to_string(total) + " bytes into " + hex(buffer.address) + ", memory module code may not write");
    std::vector<uint8_t> b;
    while (b.size() < total) {
        auto c = readStreamByte(*f);
        if (!c || *c < 0) break;
        b.push_back(static_cast<uint8_t>(*c));
        if (f->pushed.empty() && f->fd >= 0) {
            std::vector<uint8_t> rest(std::min<uint64_t>(total - b.size(), 1u << 24));
            const ssize_t n = ::read(f->fd, rest.data(), rest.size());
            if (n <= 0) {
                f->eof = n == 0;
                break;
            }
            b.insert(b.end(), rest.begin(), rest.begin() + n);
        }
    }
    GB_TRY(put(call, buffer.address, b.data(), static_cast<uint32_t>(b.size())));
    return static_cast<SIZE_T>(b.size() / size);
}
Result<SIZE_T> Provider::fwrite(HostCall& call, Guest<void> buffer, SIZE_T size, SIZE_T count, Guest<CrtFile> file)
{
    OpenFile* f = streamOf(file.address);
    if (!f) return fault(call, "writes to FILE " + hex(file.address) + ", which fopen never gave");
    const uint64_t total = uint64_t{size} * count;
    if (total == 0) return 0u;
    if (total > 0xFFFFFFFF) return fault(call, "writes " + std::to_string(total) + " bytes, more than its memory holds");
    GB_ASSIGN(auto b, bytes(call, buffer.address, static_cast<uint32_t>(total)));
    GB_ASSIGN(int32_t n, writeStream(call, *f, std::string(b.begin(), b.end()), "fwrite"));
    return n < 0 ? 0u : count;
}
Result<Guest<char>> Provider::fgets(HostCall& call, Guest<char> buffer, int size, Guest<CrtFile> file)
{
    OpenFile* f = streamOf(file.address);
    if (!f) return fault(call, "reads FILE " + hex(file.address) + ", which fopen never gave");
    if (size <= 0) return Guest<char>{0};
    if (!machine().moduleMayWrite(buffer.address, static_cast<uint32_t>(size)))
        return fault(call, "reads a line into " + hex(buffer.address) + " (" + std::to_string(size) + " bytes), memory module code may not write");
    std::string line;
    while (line.size() + 1 < static_cast<size_t>(size)) {
        GB_ASSIGN(int c, readStreamByte(*f));
        if (c < 0) break;
        line += static_cast<char>(c);
        if (c == '\n') break;
    }
    if (line.empty()) return Guest<char>{0};
    GB_TRY(putString(call, buffer.address, line));
    return buffer;
}
Result<int> Provider::fputs(HostCall& call, Guest<char> text, Guest<CrtFile> file)
{
    OpenFile* f = streamOf(file.address);
    if (!f) return fault(call, "writes to FILE " + hex(file.address) + ", which fopen never gave");
    GB_ASSIGN(std::string s, string(call, text.address));
    GB_ASSIGN(int32_t n, writeStream(call, *f, s, "fputs"));
    return n < 0 ? -1 : 0;
}
Result<int> Provider::puts(HostCall& call, Guest<char> text)
{
    GB_ASSIGN(std::string s, string(call, text.address));
    GB_TRY(writeStream(call, streams_[data_["_iob"] + layout::kFileRecord], s + "\n", "puts"));
    return 0;
}
Result<int> Provider::fputc(HostCall& call, int c, Guest<CrtFile> file)
{
    OpenFile* f = streamOf(file.address);
    if (!f) return fault(call, "writes to FILE " + hex(file.address) + ", which fopen never gave");
    GB_ASSIGN(int32_t n, writeStream(call, *f, std::string(1, static_cast<char>(c)), "fputc"));
    return n < 0 ? -1 : (c & 0xFF);
}
Result<int> Provider::putc(HostCall& call, int c, Guest<CrtFile> file) { return fputc(call, c, file); }
Result<int> Provider::putchar(HostCall& call, int c)
{
    GB_TRY(writeStream(call, streams_[data_["_iob"] + layout::kFileRecord], std::string(1, static_cast<char>(c)), "putchar"));
    return c & 0xFF;
}
Result<int> Provider::fgetc(HostCall& call, Guest<CrtFile> file)
{
    OpenFile* f = streamOf(file.address);
    if (!f) return fault(call, "reads FILE " + hex(file.address) + ", which fopen never gave");
    return readStreamByte(*f);
}
Result<int> Provider::getc(HostCall& call, Guest<CrtFile> file) { return fgetc(call, file); }
Result<int> Provider::ungetc(HostCall& call, int c, Guest<CrtFile> file)
{
    OpenFile* f = streamOf(file.address);
    if (!f) return fault(call, "pushes back into FILE " + hex(file.address) + ", which fopen never gave");
    if (c < 0 || f->pushed.size() >= 16) return -1;
    f->pushed.push_back(c & 0xFF);
    f->eof = false;
    return c & 0xFF;
}
Result<int> Provider::fflush(HostCall&, Guest<CrtFile>) { return 0; }
Result<int> Provider::feof(HostCall& call, Guest<CrtFile> file)
{
    OpenFile* f = streamOf(file.address);
    if (!f) return fault(call, "asks FILE " + hex(file.address) + ", which fopen never gave");
    return f->eof ? 0x10 : 0;
}
Result<int> Provider::ferror(HostCall& call, Guest<CrtFile> file)
{
    OpenFile* f = streamOf(file.address);
    if (!f) return fault(call, "asks FILE " + hex(file.address) + ", which fopen never gave");
    return f->error ? 0x20 : 0;
}
Result<int> Provider::fseek(HostCall& call, Guest<CrtFile> file, LONG offset, int origin)
{
    OpenFile* f = streamOf(file.address);
    if (!f) return fault(call, "seeks FILE " + hex(file.address) + ", which fopen never gave");
    if (f->fd < 0 || origin < 0 || origin > 2) {
        setErrno(kEinval);
        return -1;
    }
    if (origin == 1) offset -= static_cast<LONG>(f->pushed.size());
    f->pushed.clear();
    if (::lseek(f->fd, offset, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END) < 0) {
        setErrno(kEinval);
        return -1;
    }
    f->eof = false;
    return 0;
}
Result<LONG> Provider::ftell(HostCall& call, Guest<CrtFile> file)
{
    OpenFile* f = streamOf(file.address);
    if (!f) return fault(call, "asks FILE " + hex(file.address) + ", which fopen never gave");
    if (f->fd < 0) return -1;
    return static_cast<LONG>(::lseek(f->fd, 0, SEEK_CUR) - static_cast<off_t>(f->pushed.size()));
}
Result<void> Provider::rewind(HostCall& call, Guest<CrtFile> file)
{
    GB_TRY(fseek(call, file, 0, 0));
    if (OpenFile* f = streamOf(file.address)) f->error = false;
    return {};
}
Result<int> Provider::setvbuf(HostCall& call, Guest<CrtFile> file, Guest<char>, int, SIZE_T)
{
    if (!streamOf(file.address)) return fault(call, "sets the buffer of FILE " + hex(file.address) + ", which fopen never gave");
    return 0;
}
Result<int> Provider::_fileno(HostCall& call, Guest<CrtFile> file)
{
    OpenFile* f = streamOf(file.address);
    if (!f) return fault(call, "asks FILE " + hex(file.address) + ", which fopen never gave");
    return f->stream >= 0 ? f->stream : -1;
}
namespace {
constexpr int O_WRONLY_ = 1, O_RDWR_ = 2, O_APPEND_ = 8, O_CREAT_ = 0x100, O_TRUNC_ = 0x200;
}
Result<FILEHANDLE> Provider::_open(HostCall& call, Guest<char> name, int flags, int)
{
    GB_ASSIGN(std::string path, string(call, name.address, 4096));
    const bool write = flags & (O_WRONLY_ | O_RDWR_);
    if (descriptors_.size() >= kOpenFiles) {
        setErrno(kEmfile);
        return -1;
    }
    const int fd = openConfined(call, path, write, flags & O_CREAT_, flags & O_TRUNC_, flags & O_APPEND_);
    if (fd < 0) return -1;
    int32_t d = 3;
    while (descriptors_.count(d)) ++d;
    OpenFile f;
    f.fd = fd;
    f.write = write;
    descriptors_[d] = f;
    return d;
}
Result<FILEHANDLE> Provider::_wopen(HostCall& call, Guest<WCHAR> name, int flags, int mode)
{
    GB_ASSIGN(auto w, wide(call, name.address, 4096));
    std::string path;
    for (char16_t c : w) path += c < 0x80 ? static_cast<char>(c) : '?';
    // The narrow form's rules on a host copy of the name.
    const uint32_t copy = heap_->allocate(static_cast<uint32_t>(path.size() + 1), BlockKind::Malloc);
    if (!copy) return -1;
    GB_TRY(machine().write(copy, path.c_str(), static_cast<uint32_t>(path.size() + 1)));
    auto r = _open(call, Guest<char>{copy}, flags, mode);
    (void)heap_->free(copy, BlockKind::Malloc);
    return r;
}
Result<int> Provider::_read(HostCall& call, FILEHANDLE fd, Guest<void> buffer, UINT count)
{
    if (fd == 0) return 0;  // stdin: at its end
    auto it = descriptors_.find(fd);
    if (it == descriptors_.end()) {
        setErrno(kEbadf);
        return -1;
    }
    if (!machine().moduleMayWrite(buffer.address, count))
        return fault(call, "reads " + std::to_string(count) + " bytes into " + hex(buffer.address) + ", memory module code may not write");
    std::vector<uint8_t> b(std::min<uint32_t>(count, 1u << 24));
    const ssize_t n = ::read(it->second.fd, b.data(), b.size());
    if (n < 0) {
        setErrno(kEbadf);
        return -1;
    }
    GB_TRY(put(call, buffer.address, b.data(), static_cast<uint32_t>(n)));
    return static_cast<int>(n);
}
Result<int> Provider::_write(HostCall& call, FILEHANDLE fd, Guest<void> buffer, UINT count)
{
    GB_ASSIGN(auto b, bytes(call, buffer.address, count));
    if (fd == 1 || fd == 2) {
        GB_TRY(writeStream(call, streams_[data_["_iob"] + layout::kFileRecord * static_cast<uint32_t>(fd)],
                           std::string(b.begin(), b.end()), "_write"));
        return static_cast<int>(count);
    }
    auto it = descriptors_.find(fd);
    if (it == descriptors_.end() || !it->second.write) {
        setErrno(kEbadf);
        return -1;
    }
    const ssize_t n = ::write(it->second.fd, b.data(), b.size());
    return n < 0 ? -1 : static_cast<int>(n);
}
Result<int> Provider::_close(HostCall&, FILEHANDLE fd)
{
    auto it = descriptors_.find(fd);
    if (it == descriptors_.end()) {
        setErrno(kEbadf);
        return -1;
    }
    ::close(it->second.fd);
    descriptors_.erase(it);
    return 0;
}
Result<LONG> Provider::_lseek(HostCall& call, FILEHANDLE fd, LONG offset, int origin)
{
    GB_ASSIGN(int64_t r, _lseeki64(call, fd, offset, origin));
    return r > 0x7FFFFFFF ? -1 : static_cast<LONG>(r);
}
Result<INT64> Provider::_lseeki64(HostCall&, FILEHANDLE fd, INT64 offset, int origin)
{
    auto it = descriptors_.find(fd);
    if (it == descriptors_.end() || origin < 0 || origin > 2) {
        setErrno(it == descriptors_.end() ? kEbadf : kEinval);
        return -1;
    }
    const off_t r = ::lseek(it->second.fd, offset, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
    if (r < 0) setErrno(kEinval);
    return r < 0 ? -1 : static_cast<INT64>(r);
}
Result<INT64> Provider::_telli64(HostCall& call, FILEHANDLE fd) { return _lseeki64(call, fd, 0, 1); }
Result<INT64> Provider::_filelengthi64(HostCall&, FILEHANDLE fd)
{
    auto it = descriptors_.find(fd);
    struct stat st {};
    if (it == descriptors_.end() || fstat(it->second.fd, &st) != 0) {
        setErrno(kEbadf);
        return -1;
    }
    return static_cast<INT64>(st.st_size);
}

// --- math -------------------------------------------------------------------------------------

Result<double> Provider::sin(HostCall&, double x) { return std::sin(x); }
Result<double> Provider::cos(HostCall&, double x) { return std::cos(x); }
Result<double> Provider::tan(HostCall&, double x) { return std::tan(x); }
Result<double> Provider::asin(HostCall&, double x) { return std::asin(x); }
Result<double> Provider::acos(HostCall&, double x) { return std::acos(x); }
Result<double> Provider::atan(HostCall&, double x) { return std::atan(x); }
Result<double> Provider::atan2(HostCall&, double y, double x) { return std::atan2(y, x); }
Result<double> Provider::sinh(HostCall&, double x) { return std::sinh(x); }
Result<double> Provider::cosh(HostCall&, double x) { return std::cosh(x); }
Result<double> Provider::tanh(HostCall&, double x) { return std::tanh(x); }
Result<double> Provider::exp(HostCall&, double x) { return std::exp(x); }
Result<double> Provider::log(HostCall&, double x) { return std::log(x); }
Result<double> Provider::log10(HostCall&, double x) { return std::log10(x); }
Result<double> Provider::pow(HostCall&, double x, double y) { return std::pow(x, y); }
Result<double> Provider::sqrt(HostCall&, double x) { return std::sqrt(x); }
Result<double> Provider::floor(HostCall&, double x) { return std::floor(x); }
Result<double> Provider::ceil(HostCall&, double x) { return std::ceil(x); }
Result<double> Provider::fabs(HostCall&, double x) { return std::fabs(x); }
Result<double> Provider::fmod(HostCall&, double x, double y) { return std::fmod(x, y); }
Result<double> Provider::ldexp(HostCall&, double x, int e) { return std::ldexp(x, e); }
Result<double> Provider::_hypot(HostCall&, double x, double y) { return std::hypot(x, y); }
Result<int> Provider::abs(HostCall&, int x) { return x == INT32_MIN ? x : (x < 0 ? -x : x); }
Result<LONG> Provider::labs(HostCall&, LONG x) { return x == INT32_MIN ? x : (x < 0 ? -x : x); }

// The x87 helpers: the argument in ST0 (the second in ST1 below it), the result left in
// ST0 in its place, computed in double as the C functions are.
Result<HostReturn> Provider::x87Unary(HostCall&, long double (*f)(long double))
{
    machine().setSt0(static_cast<long double>(static_cast<double>(f(static_cast<double>(machine().st0())))));
    return HostReturn{};
}
Result<HostReturn> Provider::x87Binary(HostCall&, long double (*f)(long double, long double))
{
    const double y = static_cast<double>(machine().st0());
    machine().popSt0();
    const double x = static_cast<double>(machine().st0());
    machine().setSt0(static_cast<double>(f(x, y)));
    return HostReturn{};
}
#define GAUGEBENCH_X87_UNARY(name, f)                                                            \
    Result<void> Provider::name(HostCall& call)                                                  \
    {                                                                                            \
        GB_TRY(x87Unary(call, [](long double v) -> long double { return f(static_cast<double>(v)); })); \
        return {};                                                                               \
    }
GAUGEBENCH_X87_UNARY(_CIsin, std::sin)
GAUGEBENCH_X87_UNARY(_CIcos, std::cos)
GAUGEBENCH_X87_UNARY(_CItan, std::tan)
GAUGEBENCH_X87_UNARY(_CIasin, std::asin)
GAUGEBENCH_X87_UNARY(_CIacos, std::acos)
GAUGEBENCH_X87_UNARY(_CIatan, std::atan)
GAUGEBENCH_X87_UNARY(_CIsinh, std::sinh)
GAUGEBENCH_X87_UNARY(_CIcosh, std::cosh)
GAUGEBENCH_X87_UNARY(_CItanh, std::tanh)
GAUGEBENCH_X87_UNARY(_CIexp, std::exp)
GAUGEBENCH_X87_UNARY(_CIlog, std::log)
GAUGEBENCH_X87_UNARY(_CIlog10, std::log10)
GAUGEBENCH_X87_UNARY(_CIsqrt, std::sqrt)
#undef GAUGEBENCH_X87_UNARY
#define GAUGEBENCH_X87_BINARY(name, f)                                                                         \
    Result<void> Provider::name(HostCall& call)                                                                \
    {                                                                                                          \
        GB_TRY(x87Binary(call, [](long double x, long double y) -> long double {                              \
            return f(static_cast<double>(x), static_cast<double>(y));                                          \
        }));                                                                                                   \
        return {};                                                                                             \
    }
GAUGEBENCH_X87_BINARY(_CIatan2, std::atan2)
GAUGEBENCH_X87_BINARY(_CIpow, std::pow)
GAUGEBENCH_X87_BINARY(_CIfmod, std::fmod)
#undef GAUGEBENCH_X87_BINARY
// ST0 truncated toward zero to 64 bits, popped: the integer indefinite where it does not fit.
Result<int64_t> Provider::x87Truncate(HostCall&)
{
    const long double v = machine().st0();
    machine().popSt0();
    if (!(v > -9223372036854775809.0L && v < 9223372036854775808.0L)) return INT64_MIN;
    return static_cast<int64_t>(v);
}
Result<INT64> Provider::_ftol(HostCall& call) { return x87Truncate(call); }
Result<INT64> Provider::_ftol2(HostCall& call) { return x87Truncate(call); }
Result<INT64> Provider::_ftol2_sse(HostCall& call) { return x87Truncate(call); }

// --- random numbers, time, sorting ------------------------------------------------------------

Result<int> Provider::rand(HostCall&) { return random_.rand(); }
Result<void> Provider::srand(HostCall&, UINT seed)
{
    random_.srand(seed);
    return {};
}
Result<LONG> Provider::time(HostCall& call, Guest<TimeT> result)
{
    const LONG now = static_cast<LONG>(kUnixStart + clockMs_ / 1000);
    if (result.address) GB_TRY(put32(call, result.address, static_cast<uint32_t>(now)));
    return now;
}
Result<INT64> Provider::_time64(HostCall& call, Guest<INT64> result)
{
    const int64_t now = kUnixStart + static_cast<int64_t>(clockMs_ / 1000);
    if (result.address) GB_TRY(put(call, result.address, &now, 8));
    return now;
}
// Milliseconds of the bench's clock since the process started (CLOCKS_PER_SEC is 1000).
Result<LONG> Provider::clock(HostCall&) { return static_cast<LONG>(clockMs_); }

Result<void> Provider::qsort(HostCall& call, Guest<void> base, SIZE_T count, SIZE_T size, Guest<void> compare)
{
    if (count < 2 || size == 0) return {};
    const uint64_t total = uint64_t{count} * size;
    if (total > (1u << 24)) return fault(call, "sorts " + std::to_string(total) + " bytes, more than the bench sorts");
    GB_ASSIGN(auto all, bytes(call, base.address, static_cast<uint32_t>(total)));
    if (!machine().moduleMayWrite(base.address, static_cast<uint32_t>(total)))
        return fault(call, "sorts memory at " + hex(base.address) + ", which module code may not write");
    // A merge sort on the host (stable, n log n comparisons, safe with a comparator that
    // contradicts itself); the comparator gets each pair in a block of the heap. The first
    // failed comparison ends the sort, nothing written.
    // Zeroed: the checked heap counts the host's copies below as the bytes' values.
    const uint32_t pair = heap_->allocate(2 * size, BlockKind::Malloc, 0, true);
    if (!pair) return fault(call, "sorts elements of " + std::to_string(size) + " bytes: the heap has no room for two");
    std::vector<uint32_t> order(count);
    for (uint32_t i = 0; i < count; ++i) order[i] = i;
    std::optional<Error> failed;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        if (failed) return false;
        auto wrote = machine().write(pair, all.data() + uint64_t{a} * size, size);
        if (wrote) wrote = machine().write(pair + size, all.data() + uint64_t{b} * size, size);
        if (!wrote) {
            failed = wrote.error();
            return false;
        }
        const uint32_t args[] = {pair, pair + size};
        auto r = call.callModule(compare.address, args, ReturnKind::Int32, Convention::CallerCleans);
        if (!r) {
            failed = r.error();
            return false;
        }
        return static_cast<int32_t>(r->eax) < 0;
    });
    (void)heap_->free(pair, BlockKind::Malloc);
    if (failed) return *failed;
    std::vector<uint8_t> sorted(total);
    for (uint32_t i = 0; i < count; ++i) std::memcpy(sorted.data() + uint64_t{i} * size, all.data() + uint64_t{order[i]} * size, size);
    return put(call, base.address, sorted.data(), static_cast<uint32_t>(total));
}
Result<Guest<void>> Provider::bsearch(HostCall& call, Guest<void> key, Guest<void> base, SIZE_T count, SIZE_T size,
                                      Guest<void> compare)
{
    uint32_t low = 0, high = count;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        const uint64_t at = uint64_t{base.address} + uint64_t{mid} * size;
        if (at > 0xFFFFFFFF) return fault(call, "searches past the end of memory");
        const uint32_t args[] = {key.address, static_cast<uint32_t>(at)};
        GB_ASSIGN(CallResult r, call.callModule(compare.address, args, ReturnKind::Int32, Convention::CallerCleans));
        const int32_t c = static_cast<int32_t>(r.eax);
        if (c == 0) return Guest<void>{static_cast<uint32_t>(at)};
        if (c < 0) high = mid;
        else low = mid + 1;
    }
    return Guest<void>{0};
}

// --- USER32.dll's wsprintfA: the runtime's formatting (its own differs only in what it
// lacks: no floating point) into a buffer of at most 1024 bytes --------------------------

Result<int> Provider::wsprintfA(HostCall& call, Guest<char> buffer, Guest<char> format)
{
    std::string text;
    GB_TRY(formatTo(call, text, format.address, 2, false, 0));
    if (text.size() > 1023) text.resize(1023);
    GB_TRY(putString(call, buffer.address, text));
    return static_cast<int>(text.size());
}

}  // namespace gaugebench::platform
