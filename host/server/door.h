#pragma once
// The door: every byte a client sends passes here. The daemon reads a request line it cannot
// parse without answering it (or waits for its end until the deadline) and answers a
// malformed Content-Length with its head twice. So one thread of the door's own accepts every
// connection and stands between it and the daemon: it judges each request's head before
// handing it on (request_head.h), answers a head the daemon would mishandle itself, once,
// after the answers to the requests before it, and passes every other byte, both ways,
// untouched. The daemon gets one end of a socket pair per connection, and runs on the
// door's thread: its events are watched in the door's epoll set.

#include "gaugebench/result.h"
#include "connection_clock.h"
#include "request_head.h"

#include <microhttpd.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace gaugebench {

class Door {
public:
    // Accepts from `listenFd` (non-blocking) for `daemon`, at most `maxConnections` open at
    // once: the rest wait in the kernel's queue, never reset. `clientGone` is told the
    // daemon's end of a connection whose client has ended or gone.
    Door(int listenFd, MHD_Daemon* daemon, ConnectionClock& clock, size_t maxConnections,
         std::function<void(int daemonFd)> clientGone = {});
    ~Door();
    Door(const Door&) = delete;
    Door& operator=(const Door&) = delete;

    // Starts the door's thread.
    Result<void> start();
    // Ends the thread and closes every connection the door holds.
    void stop();
    // From any thread, after a connection was resumed: the daemon runs on the door's thread,
    // which learns of it only so (the daemon has no wake-up of its own when it does not run
    // a thread).
    void wake();

private:
    using Clock = std::chrono::steady_clock;
    struct Connection {
        int client = -1;
        int daemonSide = -1;        // ours; the daemon holds the other end
        int daemonFd = -1;          // the daemon's end, as it knows it
        RequestStream requests;
        std::string pending;        // from the client, not judged or handed on yet
        std::string toDaemon;       // handed on, not written yet
        std::string toClient;       // answers, not written yet
        Clock::time_point headSince;   // when the awaited head began (the connection's start for the first)
        Clock::time_point answerSince; // since an answer waits for the client to take more of it
        bool clientEnded = false;   // the client sent its last byte
        bool clientGoneTold = false;
        bool clientFailed = false;  // a write to the client failed: it is gone
        bool daemonEnded = false;   // the daemon closed its end
        bool daemonToldEnd = false; // the daemon was told the client sent its last byte
        std::optional<HeadVerdict> refusal;   // answered once the requests before it are
        uint64_t answersBefore = 0;           // how many: a refusal inside a body ends its request
        uint32_t events = 0;        // what epoll watches on each side: client, daemon
        uint32_t daemonEvents = 0;
        sockaddr_in addr{};
    };
    static constexpr size_t kBuffer = 256 * 1024;   // unwritten bytes a side may hold
    static constexpr size_t kScratch = 64 * 1024;   // one read

    void run();
    void acceptWaiting(bool waiting);
    void watch(Connection& d);
    void closeConnection(Connection& d);
    bool pump(Connection& d, bool fromClient, bool fromDaemon);
    bool allAnswered(Connection& d);
    void refuse(Connection& d);
    void finish(Connection& d);
    size_t readSome(int fd, std::string& into, bool& ended);
    static bool writeOut(int fd, std::string& out);

    const int listenFd_;
    MHD_Daemon* const daemon_;
    ConnectionClock& clock_;
    const size_t maxConnections_;
    const std::function<void(int)> clientGone_;
    std::map<int, std::shared_ptr<Connection>> connections_;   // both descriptors of each; the door thread's own
    size_t open_ = 0;
    size_t refusals_ = 0;               // connections waiting to answer a refusal
    int daemonEvents_ = -1;             // the daemon's epoll set, watched in the door's
    int wakeFd_ = -1;                   // wake(): an eventfd in the door's epoll set
    bool handedOn_ = false;             // bytes went to the daemon this turn: it runs
    Clock::time_point nextDaemonRun_{};
    Clock::time_point nextDeadlineLook_{};
    int epollFd_ = -1;
    bool listening_ = false;
    Clock::time_point pausedUntil_{};   // out of descriptors: no accept before this
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    int spare_[2] = {-1, -1};   // a socket pair made for the next connection
    std::unique_ptr<char[]> scratch_ = std::make_unique<char[]>(kScratch);   // every read lands here first
};

}  // namespace gaugebench
