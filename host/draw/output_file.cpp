/*
 * Looks at what a path names, reads regular files whole up to a bound, and writes output so that a
 * regular file is replaced only once its new content is complete. examinePath and factsOf sort a
 * path into a PathKind, and the readers and writers refuse kinds by it, with describeKind
 * supplying the words. An OutputFile is used in the order create, write, commit: bytes go to a
 * temporary file beside the target, and commit renames it into place. An object dropped before
 * commit removes its temporary file in the destructor. Standard output and character devices get
 * the bytes directly.
 */
#include "gaugebench/output_file.h"

#include "gaugebench/png.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace gaugebench {

namespace {

// The filesystems whose files only look regular: /proc and /sys and the kernel's others,
// by their magic numbers (linux/magic.h).
const char* kernelFilesystem(long type)
{
    // Where long has 32 bits, numbers such as 0xde5e81e4 arrive negative; the cast makes them
    // match again.
    switch (static_cast<unsigned long>(type)) {
    case 0x9fa0: return "/proc";
    case 0x62656572: return "/sys";
    case 0x64626720: return "debugfs";
    case 0x74726163: return "tracefs";
    case 0x73636673: return "securityfs";
    case 0x27e0eb: return "cgroup";
    case 0x63677270: return "cgroup2";
    case 0x62656570: return "configfs";
    case 0xde5e81e4: return "efivarfs";
    case 0xcafe4a11: return "bpf";
    case 0x6165676c: return "pstore";
    default: return nullptr;
    }
}

// Shared by the look at a path and the look at an open descriptor, so both classify alike.
// `kernel` changes the kind of a regular file only, and the size stays 0 for other kinds.
PathFacts factsOf(const struct stat& st, const char* kernel)
{
    PathFacts f;
    f.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    f.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    f.kind = S_ISREG(st.st_mode)    ? (kernel ? PathKind::KernelFile : PathKind::Regular)
             : S_ISDIR(st.st_mode)  ? PathKind::Directory
             : S_ISFIFO(st.st_mode) ? PathKind::Fifo
             : S_ISSOCK(st.st_mode) ? PathKind::Socket
             : S_ISBLK(st.st_mode)  ? PathKind::BlockDevice
             : S_ISCHR(st.st_mode)  ? PathKind::CharacterDevice
                                    : PathKind::Unreadable;
    if (kernel) f.reason = kernel;
    return f;
}

Error cannotWrite(const std::string& path, const std::string& why)
{
    const std::string shown = isStandardOutput(path) ? std::string("standard output") : path;
    return makeError(ErrorKind::Io, "cannot write " + shown + ": " + why);
}

mode_t newFileMode()
{
    static const mode_t mask = [] {
        // umask() tells the old mask only by setting a new one, so the mask is 0 for a moment. The
        // static runs this once per process.
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    // fchmod does not apply the umask, so it is taken off here: 0666 under a umask of 022 gives
    // 0644.
    return 0666 & ~mask;
}

}  // namespace

PathFacts examinePath(const fs::path& path)
{
    PathFacts f;
    // c_str() ends at the first NUL, so stat would look at a shorter path than the one given.
    if (path.native().find('\0') != std::string::npos) {
        f.kind = PathKind::Unreadable;
        f.reason = "the path holds a NUL byte";
        return f;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int error = errno;
        // ENOTDIR, as for a/b where a is a regular file, counts as missing too.
        f.kind = error == ENOENT || error == ENOTDIR ? PathKind::Missing
                 : error == ELOOP                    ? PathKind::Loop
                                                     : PathKind::Unreadable;
        f.reason = std::strerror(error);
        return f;
    }
    struct statfs fsInfo {};
    const char* kernel = S_ISREG(st.st_mode) && ::statfs(path.c_str(), &fsInfo) == 0 ? kernelFilesystem(fsInfo.f_type)
                                                                                     : nullptr;
    return factsOf(st, kernel);
}

// Phrased to follow a name or "it". Missing and Regular give an empty text, so a caller that
// refuses a missing file words that itself, as readRegularFile does.
std::string describeKind(const PathFacts& f)
{
    switch (f.kind) {
    case PathKind::Missing:
    case PathKind::Regular: return "";
    case PathKind::Directory: return "is a directory, not a regular file";
    case PathKind::Fifo: return "is a FIFO, not a regular file";
    case PathKind::Socket: return "is a socket, not a regular file";
    case PathKind::BlockDevice:
    case PathKind::CharacterDevice: return "is a device, not a regular file";
    case PathKind::KernelFile: return "is a " + f.reason + " file, not a regular file";
    case PathKind::Loop: return "is a symlink loop";
    case PathKind::Unreadable: return "cannot be read: " + f.reason;
    }
    return "";
}

Result<std::string> readRegularFile(const fs::path& path, const std::string& name, uint64_t maxBytes)
{
    const PathFacts facts = examinePath(path);
    if (facts.kind == PathKind::Missing) return makeError(ErrorKind::Io, name + " does not exist");
    if (facts.kind != PathKind::Regular) return makeError(ErrorKind::Io, name + " " + describeKind(facts));
    auto tooLarge = [&](uint64_t size) {
        return makeError(ErrorKind::Io, name + " is " + std::to_string(size) + " bytes, more than the " +
                                            std::to_string(maxBytes) + " it may have");
    };
    if (facts.size > maxBytes) return tooLarge(facts.size);
    // Swapped for something else since the look above: the open descriptor is what counts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return makeError(ErrorKind::Io, name + " cannot be read: " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    struct statfs fsInfo {};
    if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fsInfo) != 0)
        return makeError(ErrorKind::Io, name + " cannot be read: " + std::strerror(errno));
    const PathFacts opened = factsOf(st, S_ISREG(st.st_mode) ? kernelFilesystem(fsInfo.f_type) : nullptr);
    if (opened.kind != PathKind::Regular) return makeError(ErrorKind::Io, name + " " + describeKind(opened));
    if (opened.size > maxBytes) return tooLarge(opened.size);
    // Up to one byte beyond the bound, so that a file growing while it is read is caught.
    std::string bytes(static_cast<size_t>(opened.size), '\0');
    size_t done = 0;
    // With maxBytes 100 and a 40 byte file, the buffer is full at 40 and grows to 101; the next
    // read returns 0 and 40 bytes come back. Had the file grown past 100, byte 101 would fill the
    // buffer and the check at the top would refuse it.
    for (;;) {
        if (done == bytes.size()) {
            if (bytes.size() > maxBytes) return tooLarge(bytes.size());
            bytes.resize(std::min<uint64_t>(maxBytes + 1, bytes.size() + 65536));
            if (done == bytes.size()) return tooLarge(bytes.size());
        }
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return makeError(ErrorKind::Io, name + " cannot be read: " + std::strerror(errno));
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    if (bytes.size() > maxBytes) return tooLarge(bytes.size());
    return bytes;
}

Result<void> checkOutputPath(const std::string& path, std::string_view option)
{
    if (isStandardOutput(path)) return {};
    const std::string name = std::string(option) + (option.empty() ? "" : " ") + path;
    if (path.empty()) return makeError(ErrorKind::Usage, std::string(option) + " names no file");
    const PathFacts f = examinePath(path);
    // Missing includes an absent folder, which shows only when create makes its temporary file.
    switch (f.kind) {
    case PathKind::Missing:
    case PathKind::Regular:
    case PathKind::CharacterDevice: return {};
    default: return makeError(ErrorKind::Io, "cannot write " + name + ": it " + describeKind(f));
    }
}

Result<OutputFile> OutputFile::create(const std::string& path)
{
    OutputFile out;
    out.path_ = path;
    if (isStandardOutput(path)) {
        // Whatever the command printed through stdio goes first.
        if (std::fflush(stdout) != 0) return cannotWrite(path, std::strerror(errno));
        out.fd_ = STDOUT_FILENO;
        return out;
    }
    if (path.empty() || path.find('\0') != std::string::npos) return cannotWrite(path, "not a file name");
    const PathFacts facts = examinePath(path);
    // A device is opened in place: a rename would put a regular file where the device node is.
    if (facts.kind == PathKind::CharacterDevice) {
        out.fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (out.fd_ < 0) return cannotWrite(path, std::strerror(errno));
        out.ownsDescriptor_ = true;
        return out;
    }
    if (facts.kind != PathKind::Missing && facts.kind != PathKind::Regular)
        return cannotWrite(path, "it " + describeKind(facts));
    // A symlink is written through: its destination is replaced, the link stays.
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        const fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    // rename works only within one filesystem, so the temporary file sits in the target's own
    // folder: out/a.png gets out/.a.png.part- and six characters that mkostemp fills in.
    std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".part-XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return cannotWrite(path, std::strerror(errno));
    // Set before the next step that can fail, so that an error return lets the destructor close
    // the descriptor and remove the temporary file.
    out.fd_ = fd;
    out.ownsDescriptor_ = true;
    out.temporary_ = temporary;
    out.target_ = target.string();
    struct stat st {};
    // mkostemp creates the file with mode 0600, so the permissions are set here: those of the file
    // being replaced, or the default for a new one.
    const mode_t mode = facts.kind == PathKind::Regular && ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777)
                                                                                            : newFileMode();
    if (::fchmod(fd, mode) != 0) return cannotWrite(path, std::strerror(errno));
    return out;
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : path_(std::move(o.path_)), target_(std::move(o.target_)), temporary_(std::move(o.temporary_)), fd_(o.fd_),
      ownsDescriptor_(o.ownsDescriptor_)
{
    // The source gives up the descriptor and the temporary name, or its destructor would close and
    // unlink what this object now holds.
    o.fd_ = -1;
    o.ownsDescriptor_ = false;
    o.temporary_.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept
{
    if (this != &o) {
        // The file held so far is dropped uncommitted. Without the self check this would throw
        // away the very file being assigned.
        discard();
        path_ = std::move(o.path_);
        target_ = std::move(o.target_);
        temporary_ = std::move(o.temporary_);
        fd_ = o.fd_;
        ownsDescriptor_ = o.ownsDescriptor_;
        o.fd_ = -1;
        o.ownsDescriptor_ = false;
        o.temporary_.clear();
    }
    return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard()
{
    // Standard output is not owned and stays open. After a commit both conditions are false, so
    // the destructor does nothing more.
    if (ownsDescriptor_ && fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    fd_ = -1;
    ownsDescriptor_ = false;
    temporary_.clear();
}

Result<void> OutputFile::failed(int error) const { return cannotWrite(path_, std::strerror(error)); }

Result<void> OutputFile::write(std::string_view bytes)
{
    // On standard output, whatever the command printed through stdio since goes first.
    if (fd_ == STDOUT_FILENO && !ownsDescriptor_ && std::fflush(stdout) != 0) return failed(errno);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing sets no errno and is reported as EIO, since going round again
        // could loop forever.
        if (n <= 0) return failed(n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
    return {};
}

Result<void> OutputFile::commit()
{
    if (ownsDescriptor_) {
        // The descriptor is given up before the close, so that discard does not close the same
        // number again when close reports an error.
        const int fd = fd_;
        fd_ = -1;
        ownsDescriptor_ = false;
        // Some filesystems report a failed write only at close. Closing before the rename keeps
        // the old file in place then.
        if (::close(fd) != 0) return failed(errno);
    }
    if (!temporary_.empty()) {
        // On failure temporary_ is still set, so the destructor removes the file.
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) return failed(errno);
        temporary_.clear();
    }
    return {};
}

Result<void> writeOutputFile(const std::string& path, std::string_view bytes)
{
    GB_ASSIGN(OutputFile out, OutputFile::create(path));
    // A failed write returns before commit, and leaving the function removes the temporary file.
    GB_TRY(out.write(bytes));
    return out.commit();
}

Result<void> writePngFile(cairo_surface_t* surface, const std::string& path)
{
    // Encoded before the output is opened, so a picture that cannot be encoded leaves the file at
    // `path` as it was.
    auto png = encodePng(surface);
    if (!png)
        return makeError(ErrorKind::Io, png.error().message + " for " + path);
    return writeOutputFile(path, *png);
}

}  // namespace gaugebench
