#include "local_ends.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace gaugebench::localEnds {

namespace {

// One flag per descriptor number; descriptors past the table are never marked (the
// connection cap keeps the door's well below it).
constexpr int kDescriptors = 1 << 16;
std::atomic<bool> marked[kDescriptors];

bool isMarked(int fd) { return fd >= 0 && fd < kDescriptors && marked[fd].load(std::memory_order_acquire); }

}  // namespace

void mark(int fd)
{
    if (fd >= 0 && fd < kDescriptors)
        marked[fd].store(true, std::memory_order_release);
}

void forget(int fd)
{
    if (fd >= 0 && fd < kDescriptors)
        marked[fd].store(false, std::memory_order_release);
}

}  // namespace gaugebench::localEnds

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    if (level == IPPROTO_TCP && gaugebench::localEnds::isMarked(fd)) {
        errno = ENOPROTOOPT;
        return -1;
    }
    return static_cast<int>(syscall(SYS_setsockopt, fd, level, name, value, length));
}
