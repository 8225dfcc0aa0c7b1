// Module memory as the behaviours reach it (every read and write checked, a bad pointer a
// fault at the caller), and files confined to the module's folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "gaugebench/bytes.h"
#include "provider.h"

namespace gaugebench::platform {

// Reads in growing chunks, since the length is unknown until the zero byte turns up. The result
// excludes the terminator, and `bound` limits the bytes searched, terminator included: with a
// bound of 8, eight characters and no zero among them is a fault.
Result<std::string> Provider::string(HostCall& call, uint32_t at, uint32_t bound)
{
    std::string out;
    uint32_t chunk = 64;
    while (out.size() < bound) {
        // Up to the page's end at most: a page is mapped or not as a whole.
        const uint32_t page = 0x1000 - (at + static_cast<uint32_t>(out.size())) % 0x1000;
        // With `at` = 0x1FF0 the first read is 16 bytes, not 64, so a string that ends just before
        // an unmapped page still succeeds; the next read starts at 0x2000 with a chunk of 256.
        // Asking past the page would fail the whole read over bytes the string never needed.
        const uint32_t n = std::min({chunk, page, bound - static_cast<uint32_t>(out.size())});
        auto b = machine().read(at + static_cast<uint32_t>(out.size()), n);
        if (!b) return fault(call, "reads a string at " + hex(at) + " that runs into memory it cannot read (" +
                                       hex(at + static_cast<uint32_t>(out.size())) + ")");
        const auto nul = std::find(b->begin(), b->end(), 0);
        out.append(b->begin(), nul);
        if (nul != b->end()) {
            // The heap check has to wait until the length is known. The extra 1 covers the
            // terminator, which the module's block must hold too.
            GB_TRY(heapRange(call, at, uint64_t{out.size()} + 1, false));
            return out;
        }
        chunk = std::min<uint32_t>(chunk * 4, 0x1000);
    }
    return fault(call, "reads a string at " + hex(at) + " with no terminator within " + std::to_string(bound) + " bytes");
}

// `bound` and the result's size count 16-bit units, while addresses and `n` count bytes, hence the
// factors of 2. Surrogates are copied as they stand, with no check that they pair up.
Result<std::u16string> Provider::wide(HostCall& call, uint32_t at, uint32_t bound)
{
    std::u16string out;
    while (out.size() < bound) {
        const uint32_t from = at + 2 * static_cast<uint32_t>(out.size());
        // Whole units up to the page's end (a unit across it is read on its own).
        uint32_t n = static_cast<uint32_t>(
            std::min<uint64_t>((0x1000 - from % 0x1000) & ~1u, 2 * uint64_t{bound - static_cast<uint32_t>(out.size())}));
        // From 0x1FFD three bytes are left in the page, so the mask gives 2; the next unit starts
        // at 0x1FFF, where one byte is left and the mask gives 0. Reading 2 there takes the unit
        // across both pages and keeps the loop moving.
        if (n == 0) n = 2;
        auto b = machine().read(from, n);
        if (!b) return fault(call, "reads a wide string at " + hex(at) + " that runs into memory it cannot read (" + hex(from) + ")");
        for (uint32_t i = 0; i + 1 < n; i += 2) {
            // Low byte first: 0x41 then 0x00 gives 0x0041.
            const char16_t c = static_cast<char16_t>((*b)[i] | (*b)[i + 1] << 8);
            if (c == 0) {
                GB_TRY(heapRange(call, at, 2 * (uint64_t{out.size()} + 1), false));
                return out;
            }
            out += c;
        }
    }
    return fault(call, "reads a wide string at " + hex(at) + " with no terminator within " + std::to_string(bound) + " units");
}

Result<std::vector<uint8_t>> Provider::bytes(HostCall& call, uint32_t at, uint32_t length)
{
    auto b = machine().read(at, length);
    if (!b) return fault(call, "reads " + std::to_string(length) + " bytes at " + hex(at) + ", which are not all readable");
    GB_TRY(heapRange(call, at, length, false));
    return b;
}

// The other put helpers end here, so the write check and the heap check apply to them as well.
// Both come before the write, so a refused call leaves module memory unchanged.
Result<void> Provider::put(HostCall& call, uint32_t at, const void* data, uint32_t length)
{
    if (length == 0) return {};  // nothing to write (and `data` may be null: an empty copy)
    if (!machine().moduleMayWrite(at, length))
        return fault(call, "writes " + std::to_string(length) + " bytes at " + hex(at) +
                               ", memory module code may not write (unmapped, read-only, or a record the host reads)");
    GB_TRY(heapRange(call, at, length, true));
    return machine().write(at, data, length);
}

Result<void> Provider::put32(HostCall& call, uint32_t at, uint32_t value)
{
    uint8_t b[4];
    // The qualification is needed: inside the class a bare put32 would find this member, not the
    // free function that fills the buffer.
    gaugebench::put32(b, value);
    return put(call, at, b, 4);
}

// Writes the terminator as well, so "abc" takes 4 bytes at `at`. There is no size parameter: a
// caller with a limited buffer must cut the text beforehand.
Result<void> Provider::putString(HostCall& call, uint32_t at, std::string_view text)
{
    // A string_view need not end in a zero byte; the copy guarantees one for c_str().
    std::string s(text);
    return put(call, at, s.c_str(), static_cast<uint32_t>(s.size() + 1));
}

// --- files --------------------------------------------------------------------------------

namespace {

// Takes one path component, not a whole path. Cutting at the first dot and then dropping trailing
// spaces makes "con.txt" and "NUL .log" match as CON and NUL.
bool deviceName(std::string part)
{
    // The platform's reserved names, with or without an extension, in any case.
    part = part.substr(0, part.find('.'));
    while (!part.empty() && (part.back() == ' ')) part.pop_back();
    for (char& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    for (const char* n : kNames)
        if (part == n) return true;
    // Exactly one digit may follow: "com1.txt" is a device, while "COM10" has five characters and
    // passes as an ordinary name.
    return part.size() == 4 && (part.starts_with("COM") || part.starts_with("LPT")) && part[3] >= '0' && part[3] <= '9';
}

}  // namespace

// Turns a module path into a host path, or gives no path and the reason. The text checks come
// first and need no disk access; the folder is consulted only for a path that passes them. The
// file itself need not exist, so a path about to be created resolves as well.
Provider::PathResult Provider::confine(std::string_view modulePath, bool forWrite) const
{
    // Reads and writes have separate roots, so a file written under one is found by a later read
    // only if both settings name the same folder. The conditional yields a temporary, which the
    // const reference keeps alive to the end of the function.
    const std::optional<std::filesystem::path>& root = forWrite ? settings_.writesFolder : std::optional(settings_.moduleFolder);
    if (!root || root->empty()) return {std::nullopt, forWrite ? "a write, and no writes folder is given" : "no module folder"};
    if (modulePath.empty()) return {std::nullopt, "an empty path"};
    // The folder GetModuleFileName names (C:\gauges\) is the module's own: a path the module
    // built from its own file name stays inside it.
    if (modulePath.size() > kModuleFolder.size()) {
        // This must precede the colon test, which would otherwise refuse the module's own prefix:
        // "C:/Gauges/data\a.cfg" becomes "data\a.cfg". The strict size comparison leaves at least
        // one character, so front() below is valid.
        std::string head(modulePath.substr(0, kModuleFolder.size()));
        for (char& c : head) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == kModuleFolder) modulePath.remove_prefix(kModuleFolder.size());
    }
    if (modulePath.find(':') != std::string_view::npos) return {std::nullopt, "a drive or a stream name"};
    if (modulePath.front() == '\\' || modulePath.front() == '/') return {std::nullopt, "an absolute path"};
    if (modulePath.find('\0') != std::string_view::npos) return {std::nullopt, "a NUL inside the path"};
    std::filesystem::path relative;
    std::string part;
    // Closes the component gathered so far and returns a reason, or an empty string if it is
    // accepted. Empty and "." components vanish, so "a\\.\b" becomes a/b. Any ".." is refused,
    // even one that would stay inside, as in "a\..\b".
    auto take = [&]() -> std::string {
        if (part == "..") return "a path out of the module's folder (..)";
        if (deviceName(part)) return "a device name (" + part + ")";
        if (!part.empty() && part != ".") relative /= part;
        part.clear();
        return {};
    };
    for (char c : modulePath) {
        if (c == '\\' || c == '/') {
            if (std::string why = take(); !why.empty()) return {std::nullopt, why};
        } else if (static_cast<unsigned char>(c) < 0x20 || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') {
            return {std::nullopt, "a character no file name holds"};
        } else {
            part += c;
        }
    }
    // The last component has no separator after it, so it is closed here.
    if (std::string why = take(); !why.empty()) return {std::nullopt, why};
    if (relative.empty()) return {std::nullopt, "the folder itself"};
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::weakly_canonical(*root, ec);
    if (ec) return {std::nullopt, "the folder cannot be resolved"};
    // The platform's names know no case: a part with no entry of its exact name takes the one
    // entry of its folder that differs only in case.
    std::filesystem::path matched;
    for (const std::filesystem::path& part : relative) {
        std::filesystem::path next = folder / matched / part;
        // symlink_status looks at the link itself, so a link with a missing target still counts as
        // an entry and keeps its exact name.
        if (!std::filesystem::exists(std::filesystem::symlink_status(next, ec))) {
            std::string want = part.string();
            for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Searches the folder matched so far, which is why the parts are resolved from left to
            // right: "Data\Panel.CFG" first settles on "data", then looks for "panel.cfg" inside
            // it.
            std::filesystem::directory_iterator it(folder / matched, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                std::string name = it->path().filename().string();
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (name == want) {
                    next = it->path();
                    break;
                }
            }
            // Finding no match, or no folder to list, is no refusal: the part keeps the module's
            // spelling, as a new file needs.
            ec.clear();
        }
        matched /= next.filename();
    }
    relative = matched;
    const std::filesystem::path full = std::filesystem::weakly_canonical(folder / relative, ec);
    if (ec) return {std::nullopt, "the path cannot be resolved"};
    // A symbolic link may lead out: the path as resolved must still be below the folder.
    auto [f, p] = std::mismatch(folder.begin(), folder.end(), full.begin(), full.end());
    // The comparison goes by whole components, not characters: with the folder /srv/mod, a result
    // under /srv/module stops at "mod" and is refused.
    if (f != folder.end()) return {std::nullopt, "a link out of the module's folder"};
    return {full, {}};
}

// The error codes are set before the duplicate check, so a repeated refusal still reports failure
// to the module. The record keeps one entry per function and path, with the first reason and
// return address, and stops growing at 256.
void Provider::refuse(HostCall& call, const std::string& path, const std::string& reason, uint32_t error)
{
    setLastError(error);
    setErrno(error == ERROR_ACCESS_DENIED ? kEacces : kEnoent);
    for (const RefusedPath& r : refused_)
        if (r.function == call.function.name && r.path == path) return;
    if (refused_.size() < 256) refused_.push_back({call.function.name, path, reason, call.returnAddress});
}

// Returns a descriptor the caller must close, or -1 with both the last error and errno set for the
// module. `write` also selects the folder, and it opens for reading and writing.
int Provider::openConfined(HostCall& call, const std::string& path, bool write, bool create, bool truncate, bool append)
{
    PathResult where = confine(path, write);
    if (!where.path) {
        refuse(call, path, where.reason, write ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        return -1;
    }
    // confine has already resolved the links it could, so O_NOFOLLOW makes the open fail if the
    // final component is still a link, such as one with a missing target or one put there since.
    int flags = O_CLOEXEC | O_NOFOLLOW | (write ? O_RDWR : O_RDONLY);
    if (create) flags |= O_CREAT;
    if (truncate) flags |= O_TRUNC;
    if (append) flags |= O_APPEND;
    const int fd = ::open(where.path->c_str(), flags, 0644);
    if (fd < 0) {
        setLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        setErrno(errno == ENOENT ? kEnoent : kEacces);
        return -1;
    }
    struct stat st {};
    // The type is checked on the open descriptor rather than the path, so it describes the very
    // file that was opened. Directories, pipes and devices are turned away here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse(call, path, "not a regular file", ERROR_ACCESS_DENIED);
        return -1;
    }
    return fd;
}

// Numbers go up by 4 and are not taken back when a file closes, so a stale handle does not come to
// name a newer file unless the counter wraps.
uint32_t Provider::newHandle()
{
    const uint32_t h = nextHandle_;
    nextHandle_ += 4;
    return h;
}

OpenFile* Provider::fileOf(uint32_t handle)
{
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : &it->second;
}

OpenFile* Provider::streamOf(uint32_t file)
{
    auto it = streams_.find(file);
    return it == streams_.end() ? nullptr : &it->second;
}

// Takes the lowest free slot; the returned module address is also the key streamOf looks up. With
// all slots taken it returns 0 as a successful result, not a fault, and the descriptor in `f`
// stays with the caller to close.
Result<uint32_t> Provider::allocateFile(OpenFile f)
{
    const uint32_t first = settings_.processBase + layout::kFiles;
    for (uint32_t i = 0; i < layout::kFileSlots; ++i) {
        const uint32_t at = first + i * layout::kFileRecord;
        if (!streams_.count(at)) {
            streams_[at] = f;
            return at;
        }
    }
    return 0u;
}

// Returns the number of bytes taken, or -1 with the stream's error flag set. For a file this may
// be less than the text's size, since one write call is made and its count passed on.
Result<int32_t> Provider::writeStream(HostCall& call, OpenFile& f, const std::string& text, const char* function)
{
    if (f.stream == 1 || f.stream == 2) {
        // The module's output: kept a line at a time, each with the call that ended it.
        std::string& pending = pending_[f.stream];
        for (char c : text) {
            if (c == '\n') {
                note(call, function, pending);
                pending.clear();
            } else if (pending.size() < 4096) {
                pending += c;
            }
        }
        return static_cast<int32_t>(text.size());
    }
    if (f.fd < 0 || !f.write) {
        f.error = true;
        setErrno(kEbadf);
        return -1;
    }
    const ssize_t n = ::write(f.fd, text.data(), text.size());
    if (n < 0) {
        f.error = true;
        return -1;
    }
    return static_cast<int32_t>(n);
}

// Returns 0 to 255, or -1 at the end or on failure; the eof and error flags tell the two apart.
Result<int> Provider::readStreamByte(OpenFile& f)
{
    // Pushed-back bytes come first, the latest one first, and are served even when the stream has
    // no descriptor.
    if (!f.pushed.empty()) {
        const int c = f.pushed.back();
        f.pushed.pop_back();
        return c;
    }
    if (f.fd < 0) {
        f.eof = true;
        return -1;
    }
    unsigned char c;
    // Reading one byte at a time keeps the descriptor's offset exactly at what the module has
    // consumed, with no read-ahead to undo.
    const ssize_t n = ::read(f.fd, &c, 1);
    if (n <= 0) {
        f.eof = n == 0;
        f.error = n < 0;
        return -1;
    }
    return c;
}

}  // namespace gaugebench::platform
