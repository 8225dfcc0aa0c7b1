/*
 * Three maps under one mutex follow a connection from hand-over to close. The accept time waits
 * under the daemon's descriptor until opened() moves it into the entry that the later notices look
 * up. answering() stops that entry's deadline, completed() restarts it and counts the answer, and
 * cutOverdue() shuts down the sockets still waiting too long.
 */
#include "connection_clock.h"

#include "local_ends.h"
#include "serve_limits.h"

#include <sys/socket.h>

namespace gaugebench {

void ConnectionClock::handedOver(int fd, Clock::time_point since)
{
    std::lock_guard lock(mutex_);
    accepted_[fd] = since;
    // Descriptor numbers are reused, so a new connection must not inherit an earlier one's count.
    answered_[fd] = 0;
}

void ConnectionClock::forget(int fd)
{
    std::lock_guard lock(mutex_);
    accepted_.erase(fd);
    answered_.erase(fd);
}

std::optional<uint64_t> ConnectionClock::answers(int fd)
{
    std::lock_guard lock(mutex_);
    const auto it = answered_.find(fd);
    if (it == answered_.end())
        return std::nullopt;
    return it->second;
}

void ConnectionClock::opened(MHD_Connection* c)
{
    // (No TCP_NODELAY here: the daemon corks and uncorks the socket around each answer
    // itself, so an answer on a kept-alive connection never waits for a delayed ACK.)
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info)
        return;
    std::lock_guard lock(mutex_);
    auto since = Clock::now();
    if (auto it = accepted_.find(info->connect_fd); it != accepted_.end()) {
        since = it->second;
        accepted_.erase(it);
    }
    watched_[c] = Watched{info->connect_fd, since};
}

// Leaves the answer count alone: the door may still ask answers() until it calls forget().
void ConnectionClock::closed(MHD_Connection* c)
{
    std::lock_guard lock(mutex_);
    if (const auto it = watched_.find(c); it != watched_.end()) {
        localEnds::forget(it->second.fd);   // the daemon closes it next
        watched_.erase(it);
    }
}

void ConnectionClock::answering(MHD_Connection* c)
{
    std::lock_guard lock(mutex_);
    if (auto it = watched_.find(c); it != watched_.end())
        it->second.waiting = false;
}

void ConnectionClock::completed(MHD_Connection* c)
{
    std::lock_guard lock(mutex_);
    if (auto it = watched_.find(c); it != watched_.end()) {
        it->second.since = Clock::now();
        it->second.waiting = true;
        // Looked up, not indexed: a count the door has already forgotten must not come back.
        if (auto a = answered_.find(it->second.fd); a != answered_.end())
            ++a->second;
    }
}

void ConnectionClock::cutOverdue()
{
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    for (auto& [c, w] : watched_)
        if (w.waiting && !w.cut && now - w.since > kRequestDeadline) {
            shutdown(w.fd, SHUT_RDWR);
            // The entry stays until closed(), so this keeps later passes from shutting the socket
            // down again.
            w.cut = true;
        }
}

}  // namespace gaugebench
