#include "door.h"

#include "local_ends.h"
#include "serve_limits.h"
#include "reply.h"

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace gaugebench {

Door::Door(int listenFd, MHD_Daemon* daemon, ConnectionClock& clock, size_t maxConnections,
           std::function<void(int)> clientGone)
    : listenFd_(listenFd), daemon_(daemon), clock_(clock), maxConnections_(maxConnections),
      clientGone_(std::move(clientGone))
{
}

Door::~Door()
{
    stop();
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

void Door::wake()
{
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
    }
}

Result<void> Door::start()
{
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0)
        return makeError(ErrorKind::Io, std::string("cannot watch connections: ") + std::strerror(errno));
    // The daemon's own events (its sockets, a connection resumed from another thread) wake
    // this thread, which runs the daemon: one thread for the door and the daemon, so that a
    // request handed on is read, answered and its answer passed back in one turn.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    if (!info)
        return makeError(ErrorKind::Io, "cannot watch the HTTP server's events");
    daemonEvents_ = info->epoll_fd;
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    for (const int fd : {daemonEvents_, wakeFd_}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (fd < 0 || epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0)
            return makeError(ErrorKind::Io, std::string("cannot watch the HTTP server's events: ") + std::strerror(errno));
    }
    thread_ = std::thread(&Door::run, this);
    return {};
}

void Door::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    std::vector<std::shared_ptr<Connection>> all;
    for (const auto& [fd, d] : connections_)
        if (fd == d->client)
            all.push_back(d);
    for (const auto& d : all)
        closeConnection(*d);
    if (epollFd_ >= 0)
        close(epollFd_);
    epollFd_ = -1;
    for (int& fd : spare_)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
}

// Accepts one connection the listening socket has waiting, while there is room; past the cap
// the rest wait in the kernel's queue. (The socket is watched level-triggered: another one
// waiting is told again at once.) The socket pair comes first, kept for the next connection
// when none was waiting after all: a connection accepted is one the door can hold, so none
// is accepted only to be closed again. Out of descriptors all the same (the system's own
// limit, another process's share), the door stops accepting for a moment and tries again;
// the clients wait in the queue meanwhile.
void Door::acceptWaiting(bool waiting)
{
    const bool room = open_ < maxConnections_ && Clock::now() >= pausedUntil_;
    if (room != listening_) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listenFd_;
        epoll_ctl(epollFd_, room ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listenFd_, &ev);
        listening_ = room;
        waiting = room;   // what queued while the door did not listen
    }
    const auto pause = [&] {
        pausedUntil_ = Clock::now() + std::chrono::milliseconds(50);
        epoll_event ev{};
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, &ev);
        listening_ = false;
    };
    if (!waiting || !listening_)
        return;
    if (spare_[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, spare_) != 0) {
        spare_[0] = spare_[1] = -1;
        pause();
        return;
    }
    auto d = std::make_shared<Connection>();
    socklen_t len = sizeof d->addr;
    d->client = accept4(listenFd_, reinterpret_cast<sockaddr*>(&d->addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (d->client < 0) {
        const int why = errno;
        if (why == EMFILE || why == ENFILE || why == ENOBUFS || why == ENOMEM)
            pause();
        return;
    }
    const int one = 1;   // an answer goes out as the daemon writes it
    setsockopt(d->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    d->daemonSide = spare_[0];
    d->daemonFd = spare_[1];
    spare_[0] = spare_[1] = -1;
    d->headSince = Clock::now();
    clock_.handedOver(d->daemonFd, d->headSince);   // a body's deadline runs from the connection's start
    // The daemon's end is a local socket: its TCP options are refused without a call to
    // the kernel (local_ends.h), and the daemon leaves them alone.
    localEnds::mark(d->daemonFd);
    // The daemon closes its end itself when it cannot take it.
    if (MHD_add_connection(daemon_, d->daemonFd, reinterpret_cast<const sockaddr*>(&d->addr), sizeof d->addr) != MHD_YES) {
        localEnds::forget(d->daemonFd);
        clock_.forget(d->daemonFd);
        close(d->client);
        close(d->daemonSide);
        return;
    }
    connections_[d->client] = d;
    connections_[d->daemonSide] = d;
    ++open_;
    watch(*d);   // bytes that came with the connection are told at once
}

// Registers or updates what epoll watches on each side of a connection.
void Door::watch(Connection& d)
{
    auto set = [&](int fd, uint32_t& current, uint32_t wanted) {
        if (wanted == current)
            return;
        epoll_event ev{};
        ev.events = wanted;
        ev.data.fd = fd;
        epoll_ctl(epollFd_, current == 0 ? EPOLL_CTL_ADD : wanted == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD, fd, &ev);
        current = wanted;
    };
    const bool reading = !d.clientEnded && !d.refusal && d.toDaemon.size() < kBuffer && d.pending.size() < kMaxHead;
    set(d.client, d.events, (reading ? EPOLLIN : 0u) | (d.toClient.empty() ? 0u : EPOLLOUT));
    const bool answering = !d.daemonEnded && d.toClient.size() < kBuffer;
    set(d.daemonSide, d.daemonEvents, (answering ? EPOLLIN : 0u) | (d.toDaemon.empty() ? 0u : EPOLLOUT));
}

void Door::closeConnection(Connection& d)
{
    if (d.client < 0)
        return;
    connections_.erase(d.client);
    connections_.erase(d.daemonSide);
    close(d.client);       // leaves the epoll set with it
    close(d.daemonSide);   // the daemon sees its end close, and closes it
    if (clientGone_ && !d.clientGoneTold)
        clientGone_(d.daemonFd);
    d.clientGoneTold = true;
    clock_.forget(d.daemonFd);
    d.client = d.daemonSide = -1;
    --open_;
    if (d.refusal)
        --refusals_;
}

// Reads what arrived on the sides epoll told of, judges and hands on what it can, writes
// what waits. Returns false once the connection is closed.
bool Door::pump(Connection& d, bool fromClient, bool fromDaemon)
{
    // From the client: heads judged, bodies measured.
    while (fromClient && !d.clientEnded && !d.refusal && d.toDaemon.size() < kBuffer && d.pending.size() < kMaxHead) {
        const bool headStarts = d.pending.empty() && d.requests.atHead() && d.requests.requests() > 0;
        const size_t got = readSome(d.client, d.pending, d.clientEnded);
        if (got == 0)
            break;
        if (headStarts)
            d.headSince = Clock::now();
        for (;;) {
            const RequestStream::Step step = d.requests.next(d.pending);
            if (step.kind == RequestStream::Step::Wait)
                break;
            if (step.kind == RequestStream::Step::Refuse) {
                d.refusal = HeadVerdict{HeadVerdict::Refuse, step.status, step.message};
                ++refusals_;
                d.answersBefore = d.requests.requests() - (d.requests.atHead() ? 0 : 1);
                d.pending.clear();
                break;
            }
            d.toDaemon.append(d.pending, 0, step.bytes);
            d.pending.erase(0, step.bytes);
            if (d.requests.atHead() && !d.pending.empty())
                d.headSince = Clock::now();
        }
        if (got < kScratch)
            break;   // all there was; more is told again
    }
    if (d.clientEnded && !d.clientGoneTold) {
        d.clientGoneTold = true;
        if (clientGone_)
            clientGone_(d.daemonFd);
    }
    // From the daemon: its answers, untouched, written on to the client as they come; only
    // what the client does not take at once is held.
    while (fromDaemon && !d.daemonEnded && d.toClient.size() < kBuffer) {
        const ssize_t n = recv(d.daemonSide, scratch_.get(), kScratch, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            d.daemonEnded = n == 0 || errno != EAGAIN;
            break;
        }
        std::string_view answer(scratch_.get(), static_cast<size_t>(n));
        if (d.toClient.empty())
            d.answerSince = Clock::now();
        if (d.toClient.empty() && !d.clientFailed) {
            const ssize_t sent = ::send(d.client, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0)
                answer.remove_prefix(static_cast<size_t>(sent));
            else if (sent < 0 && errno != EAGAIN && errno != EINTR)
                d.clientFailed = true;
        }
        d.toClient.append(answer);
        if (static_cast<size_t>(n) < kScratch)
            break;
    }
    // A daemon that closed its end keeps the answer it wrote: that still goes out.
    const size_t toDaemon = d.toDaemon.size();
    if (!writeOut(d.daemonSide, d.toDaemon))
        d.toDaemon.clear();
    handedOn_ = handedOn_ || d.toDaemon.size() < toDaemon;
    const size_t waiting = d.toClient.size();
    if (d.clientFailed || !writeOut(d.client, d.toClient)) {
        closeConnection(d);
        return false;
    }
    if (d.toClient.empty() || d.toClient.size() < waiting)
        d.answerSince = Clock::now();   // the client takes its answer (or has it all)
    // The client is done sending: the daemon learns it once everything before is handed on.
    if (d.clientEnded && d.toDaemon.empty() && !d.refusal && !d.daemonToldEnd) {
        d.daemonToldEnd = true;
        shutdown(d.daemonSide, SHUT_WR);
        handedOn_ = true;
    }
    if (d.refusal && d.toClient.empty() && (d.daemonEnded || allAnswered(d))) {
        refuse(d);
        return false;
    }
    if (d.daemonEnded && d.toClient.empty()) {
        finish(d);
        return false;
    }
    watch(d);
    return true;
}

// Appends what one read brings to `into` and returns its size; 0 when nothing came: nothing
// is waiting, or the other side ended (then `ended` is set).
size_t Door::readSome(int fd, std::string& into, bool& ended)
{
    for (;;) {
        const ssize_t n = recv(fd, scratch_.get(), kScratch, 0);
        if (n > 0) {
            into.append(scratch_.get(), static_cast<size_t>(n));
            return static_cast<size_t>(n);
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN)
            ended = true;
        return 0;
    }
}

// Writes what it can of `out`; false when the other side is gone. What is left keeps its
// place; memory held past a large answer goes back once it is all written.
bool Door::writeOut(int fd, std::string& out)
{
    size_t done = 0;
    bool ok = true;
    while (done < out.size()) {
        const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = errno == EAGAIN;
            break;
        }
        done += static_cast<size_t>(n);
    }
    out.erase(0, done);
    if (out.empty() && out.capacity() > kScratch)
        std::string().swap(out);
    return ok;
}

// Every request handed on has its answer written out by the daemon.
bool Door::allAnswered(Connection& d)
{
    if (!d.toDaemon.empty())
        return false;
    if (const auto done = clock_.answers(d.daemonFd); !done || *done < d.answersBefore)
        return false;
    // The daemon wrote the last answer before it told of its completion: read it all.
    for (bool ended = false; readSome(d.daemonSide, d.toClient, ended) > 0;) {
    }
    return writeOut(d.client, d.toClient) && d.toClient.empty();
}

// One answer to a head the daemon would mishandle, after the answers before it; then the
// connection closes.
void Door::refuse(Connection& d)
{
    const HeadVerdict& v = *d.refusal;
    const std::string body = jsonReply(v.status, nlohmann::json{{"error", v.message}}).body;
    const std::string reply = "HTTP/1.1 " + std::to_string(v.status) +
                              (v.status == 413   ? " Content Too Large"
                               : v.status == 431 ? " Request Header Fields Too Large"
                                                 : " Bad Request") +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    (void)::send(d.client, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    finish(d);
}

// Ends a connection whose last answer is written: what the client still sends is read
// and dropped, a little of it, so that closing does not reset the answer away.
void Door::finish(Connection& d)
{
    shutdown(d.client, SHUT_WR);
    char sink[4096];
    for (int i = 0; i < 16 && recv(d.client, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    closeConnection(d);
}

void Door::run()
{
    epoll_event events[64];
    acceptWaiting(true);
    while (!stopping_) {
        // The daemon's timers (its idle timeout) within a tenth of a second; at once when
        // it has work left.
        int timeout = 100;
        if (MHD_UNSIGNED_LONG_LONG due = 0; MHD_get_timeout(daemon_, &due) == MHD_YES)
            timeout = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(due, 100));
        const int n = epoll_wait(epollFd_, events, 64, timeout);
        bool waiting = false;
        bool daemonDue = n == 0;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == listenFd_) {
                waiting = true;
                continue;
            }
            if (events[i].data.fd == daemonEvents_) {
                daemonDue = true;
                continue;
            }
            if (events[i].data.fd == wakeFd_) {
                uint64_t count = 0;
                (void)!read(wakeFd_, &count, sizeof count);
                daemonDue = true;
                continue;
            }
            const auto it = connections_.find(events[i].data.fd);
            if (it != connections_.end()) {
                const std::shared_ptr<Connection> d = it->second;   // kept while pump may close it
                const bool in = (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
                pump(*d, in && events[i].data.fd == d->client, in && events[i].data.fd == d->daemonSide);
            }
        }
        // The requests handed on are read and answered now, their answers passed back on
        // the next turn.
        if (daemonDue || handedOn_ || Clock::now() >= nextDaemonRun_) {
            handedOn_ = false;
            MHD_run(daemon_);
            nextDaemonRun_ = Clock::now() + std::chrono::milliseconds(100);   // its timers, however busy the door
        }
        // A head must arrive whole within the deadline of its first byte (of the
        // connection's start, for the first request): looked at every tenth of a second,
        // not at every wake-up. A refusal waits for the answers before it: looked at on each
        // wake-up while there is one.
        const auto now = Clock::now();
        const bool lookAtDeadlines = now >= nextDeadlineLook_;
        if (!lookAtDeadlines && refusals_ == 0) {
            acceptWaiting(waiting);
            continue;
        }
        if (lookAtDeadlines)
            nextDeadlineLook_ = now + std::chrono::milliseconds(100);
        std::vector<std::shared_ptr<Connection>> overdue, refusing;
        for (const auto& [fd, d] : connections_) {
            if (fd != d->client)
                continue;
            if (d->refusal)
                refusing.push_back(d);
            else if (lookAtDeadlines && d->requests.atHead() && (d->requests.requests() == 0 || !d->pending.empty()) &&
                     now - d->headSince > kRequestDeadline)
                overdue.push_back(d);
            // A client that takes none of its answer for as long (it reads nothing, an event
            // stream's or a picture's) is cut: what waits for it is let go.
            else if (lookAtDeadlines && !d->toClient.empty() && now - d->answerSince > kRequestDeadline)
                overdue.push_back(d);
        }
        for (const auto& d : overdue)
            closeConnection(*d);
        for (const auto& d : refusing)
            pump(*d, false, false);
        acceptWaiting(waiting);
    }
}

}  // namespace gaugebench
