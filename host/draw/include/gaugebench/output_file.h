#pragma once
// The files a command writes, and what every file a command reads or writes is checked for.
//
// An output is a path, or "-" for standard output. A file is written to a temporary file
// beside it (".NAME.part-XXXXXX") and renamed into place once it is whole, so a write that
// fails (a full disk, a killed command) never leaves half a file; an output that is a
// symlink is written to where it points. A character device (/dev/null, /dev/full) is written
// straight to. A FIFO, socket, directory, block device, or a file of the kernel's (/proc,
// /sys) is refused before anything is written, so that no output blocks or lands in one. A
// write that fails is an Io error "cannot write PATH: reason" (exit code 1).
//
// A file a command reads is taken only when it is a regular file outside /proc and /sys, and
// only up to a bound its reader states (readRegularFile).

#include <gaugebench/result.h>

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gaugebench {

inline bool isStandardOutput(std::string_view path) { return path == "-"; }

// What a path names, symlinks followed.
enum class PathKind {
    Missing,           // nothing there (a dangling symlink too)
    Regular,
    Directory,
    Fifo,
    Socket,
    BlockDevice,
    CharacterDevice,
    KernelFile,        // a regular file of /proc or /sys: its size says nothing, a read may never end
    Loop,              // symlinks that point round in a circle
    Unreadable,        // stat failed otherwise (permissions, a name too long)
};

// A file as the filesystem knows it: the same for every spelling, symlink and hard link of it.
struct FileIdentity {
    uint64_t device = 0, inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct PathFacts {
    PathKind kind = PathKind::Missing;
    FileIdentity identity;    // when there is a file
    uint64_t size = 0;        // a regular file's size
    std::string reason;       // for Unreadable: the system's words
};

PathFacts examinePath(const std::filesystem::path& path);

// "is a FIFO, not a regular file", "is a symlink loop", ...: what follows a file's name in a
// refusal ("" for Regular and Missing).
std::string describeKind(const PathFacts& facts);

// The whole of a regular file, refused when it is not one, when it has more than maxBytes
// (by its size, before a byte is read), or when it cannot be read. `name` starts each message:
// "golden x.png" gives "golden x.png is a FIFO, not a regular file". The file is opened
// without blocking and checked again on the open descriptor.
Result<std::string> readRegularFile(const std::filesystem::path& path, const std::string& name, uint64_t maxBytes);

// Refuses a path that cannot be an output (see above) with an Io error; `option` names it in
// the message ("cannot write -o x: it is a FIFO, not a regular file"). "-" and paths that do
// not exist yet pass.
Result<void> checkOutputPath(const std::string& path, std::string_view option);

// One output being written: a temporary file beside the path (or the device, or standard
// output), renamed into place by commit(). Dropped without commit(), the temporary file is
// removed and the path keeps what it had.
class OutputFile {
public:
    static Result<OutputFile> create(const std::string& path);
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    int descriptor() const { return fd_; }
    const std::string& path() const { return path_; }
    // Where the bytes go until commit(): the temporary file (or the path itself).
    const std::string& writtenTo() const { return temporary_.empty() ? path_ : temporary_; }

    Result<void> write(std::string_view bytes);
    // Closes the file and puts it in place.
    Result<void> commit();
    // An error naming the path, for a write through the descriptor that failed.
    Result<void> failed(int error) const;

private:
    OutputFile() = default;
    void discard();
    std::string path_;        // as the command was given it
    std::string target_;      // where the file is put (a symlink's destination)
    std::string temporary_;   // empty: written in place (standard output, a device)
    int fd_ = -1;
    bool ownsDescriptor_ = false;
};

// Writes the bytes whole to the path (through an OutputFile), or to standard output for "-".
Result<void> writeOutputFile(const std::string& path, std::string_view bytes);

// A surface as a PNG file (or to standard output for "-").
Result<void> writePngFile(cairo_surface_t* surface, const std::string& path);

}  // namespace gaugebench
