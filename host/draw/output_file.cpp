#include "gaugebench/output_file.h"

#include "gaugebench/png.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace gaugebench {

namespace {

Result<void> cannotWrite(const std::string& path, int error)
{
    const std::string shown = isStandardOutput(path) ? std::string("standard output") : path;
    return makeError(ErrorKind::Io, "cannot write " + shown + ": " + std::strerror(error));
}

}  // namespace

Result<void> writeOutputFile(const std::string& path, std::string_view bytes)
{
    if (isStandardOutput(path)) {
        // Whatever the command printed through stdio goes first.
        if (std::fflush(stdout) != 0)
            return cannotWrite(path, errno);
    }
    const int fd = isStandardOutput(path) ? STDOUT_FILENO
                                          : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return cannotWrite(path, errno);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            if (fd != STDOUT_FILENO) ::close(fd);
            return cannotWrite(path, error);
        }
        done += static_cast<size_t>(n);
    }
    if (fd != STDOUT_FILENO && ::close(fd) != 0)
        return cannotWrite(path, errno);
    return {};
}

Result<void> writePngFile(cairo_surface_t* surface, const std::string& path)
{
    auto png = encodePng(surface);
    if (!png)
        return makeError(ErrorKind::Io, png.error().message + " for " + path);
    return writeOutputFile(path, *png);
}

}  // namespace gaugebench
