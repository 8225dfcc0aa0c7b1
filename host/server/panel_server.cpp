#include "gaugebench/panel_server.h"
#include "gaugebench/debug_hooks.h"

#include "page.h"
#include "request_head.h"
#include "gaugebench/scenario_run.h"
#include "gaugebench/tokens.h"

#include <cairo.h>
#include "gaugebench/text.h"
#include <microhttpd.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace gaugebench {

namespace {

// What one client may hold (README, "serve's limits").
constexpr size_t kMaxBody = 64 * 1024;              // a POST body
constexpr size_t kConnectionMemory = 32 * 1024;     // request line and headers of one request
constexpr unsigned kMaxConnections = 512;           // open at once; more wait in the backlog
constexpr unsigned kIdleSeconds = 10;               // no byte either way: the connection closes
constexpr auto kRequestDeadline = std::chrono::seconds(10);   // a whole request, first byte to last
// Pictures: drawn and encoded by kPictureThreads threads of their own, never by the thread
// that serves connections. One picture costs at most kMaxPictureCost pixels written (an
// 8192 x 8192 panel with room for its gauges); at most one whole-panel picture and
// kMaxFramesWaiting gauge frames are under way at once, more get 503.
constexpr uint64_t kMaxPictureCost = uint64_t(1) << 27;
constexpr int kPictureThreads = 2;
constexpr size_t kMaxFramesWaiting = 64;

struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    bool noStore = true;
};

Reply jsonReply(int status, const json& body)
{
    // Text from the request (a gauge id, a token name) may not be UTF-8: replace, never throw.
    return Reply{status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

Reply badRequest(const std::string& message)
{
    return jsonReply(400, json{{"error", message}});
}

// A module that faults while the bench runs it is the module's failure, not the request's.
Reply benchError(const gaugebench::Error& e)
{
    const bool request = e.kind == gaugebench::ErrorKind::Usage;
    return jsonReply(request ? 400 : 500, json{{"error", e.message}});
}

Reply png(std::string bytes)
{
    return Reply{200, "image/png", std::move(bytes)};
}

const char* contentType(std::string_view path)
{
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".js"))   return "text/javascript; charset=utf-8";
    if (path.ends_with(".css"))  return "text/css; charset=utf-8";
    if (path.ends_with(".toml")) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// A whole number within [lo, hi] from a JSON field; nullopt with the reason in `why`.
std::optional<int64_t> wholeNumber(const json& j, const char* key, int64_t lo, int64_t hi, std::string& why)
{
    if (!j.contains(key)) {
        why = std::string("missing \"") + key + "\"";
        return std::nullopt;
    }
    const json& v = j[key];
    double d = 0;
    if (v.is_number_integer() || v.is_number_unsigned())
        d = v.get<double>();
    else if (v.is_number_float() && std::isfinite(v.get<double>()) && v.get<double>() == std::floor(v.get<double>()))
        d = v.get<double>();
    else {
        why = std::string("\"") + key + "\" must be a whole number";
        return std::nullopt;
    }
    if (d < double(lo) || d > double(hi)) {
        why = std::string("\"") + key + "\" must be from " + std::to_string(lo) + " to " + std::to_string(hi);
        return std::nullopt;
    }
    return static_cast<int64_t>(d);
}

std::string actionText(uint32_t action)
{
    switch (action) {
    case 1:  return "holds its reading";
    case 2:  return "reads zero";
    default: return "action " + std::to_string(action);
    }
}

json number(const std::optional<double>& v)
{
    if (!v || !std::isfinite(*v))
        return nullptr;
    return *v;
}

std::string header(MHD_Connection* c, const char* name)
{
    const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return v ? v : "";
}

std::optional<std::string> argument(MHD_Connection* c, const char* name)
{
    const char* v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
    if (!v)
        return std::nullopt;
    return std::string(v);
}

MHD_Result send(MHD_Connection* c, const Reply& r, const char* allow = nullptr)
{
    MHD_Response* res = MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()),
                                                        MHD_RESPMEM_MUST_COPY);
    if (!res)
        return MHD_NO;
    MHD_add_response_header(res, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
    if (r.noStore)
        MHD_add_response_header(res, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (allow)
        MHD_add_response_header(res, MHD_HTTP_HEADER_ALLOW, allow);
    const MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(r.status), res);
    MHD_destroy_response(res);
    return queued;
}

struct PictureJob;

// One request as it arrives: its body, gathered over as many calls as the client needs.
struct Request {
    std::string body;
    bool tooLarge = false;  // past kMaxBody: the rest is read and dropped, then 413
    std::shared_ptr<PictureJob> picture;   // the picture it waits for, if any
};

// A picture a request waits for: drawn on a picture thread while its connection is
// suspended, then handed back to the connection with its answer (exactly once: by the
// thread that drew it, or by stop() when the bench ends first).
struct PictureJob {
    MHD_Connection* connection = nullptr;
    bool wholePanel = false;
    bool mouseAreas = false;          // whole panel: the mouse areas drawn over it
    FrameSnapshot frame;              // a gauge frame, taken when the request came
    bool handedBack = false;          // guarded by Shared::mutex
    Reply reply;
};

// The bench and what the picture threads share with the server. Held by shared pointers:
// a thread still encoding a picture when the server ends keeps them alive, never the server.
struct Shared {
    std::mutex benchMutex;            // every touch of the bench (the emulators are not thread-safe)
    std::unique_ptr<PanelBench> bench;
    std::mutex paintMutex;            // one painting at a time: the layers share the modules' surfaces
    std::mutex mutex;                 // the queue below and every job's hand-back
    std::condition_variable wake;
    std::deque<std::shared_ptr<PictureJob>> queue;
    std::vector<std::shared_ptr<PictureJob>> inFlight;   // queued or being drawn
    bool stopping = false;
    std::atomic<bool> cancel{false};
    std::function<void()> beforePicture;
};

// Each open connection's clock: a request must arrive whole within kRequestDeadline of the
// connection opening or of the previous answer, however slowly its bytes trickle in.
struct Watched {
    int fd = -1;
    Clock::time_point since;
    bool waiting = true;     // no answer queued yet for the request under way
    bool cut = false;
};

}  // namespace

struct PanelServer::Impl {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    PanelBench* bench = nullptr;      // shared->bench
    std::mutex& mutex = shared->benchMutex;
    ServeOptions options;
    std::string watchError;           // what keeps a module file from running, shown on the page
    std::string panelError;           // why the panel file changed on disk is not what runs
    uint64_t reloadBase = 0;          // reloads of the benches the panel file replaced
    std::map<std::filesystem::path, std::filesystem::file_time_type> panelTimes;
    std::map<std::string, std::string> faults;   // gauge id -> fault last reported on the terminal
    int listenFd = -1;
    MHD_Daemon* daemon = nullptr;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::mutex tickMutex;
    std::condition_variable tickWake;
    std::mutex watchedMutex;
    std::map<MHD_Connection*, Watched> watched;

    ~Impl()
    {
        stopping = true;
        closeDoor();
        handBackPictures();
        stopDaemon();
        if (listenFd >= 0)
            close(listenFd);
        // A picture thread still encoding holds what it uses; it is not waited for.
        for (auto& t : pictureThreads)
            t.detach();
    }

    std::vector<std::thread> pictureThreads;

    // --- the door: every byte a client sends passes here ------------------------------------
    // The daemon reads a request line it cannot parse without answering it (or waits for its
    // end until the deadline) and answers a malformed Content-Length with its head twice. So
    // this thread accepts every connection and stands between it and the daemon: it judges
    // each request's head before handing it on (request_head.h), answers a head the daemon
    // would mishandle itself, once, after the answers to the requests before it, and passes
    // every other byte, both ways, untouched. The daemon gets one end of a socket pair per
    // connection.

    struct Door {
        int client = -1;
        int daemonSide = -1;        // ours; the daemon holds the other end
        int daemonFd = -1;          // the daemon's end, as it knows it
        RequestStream requests;
        std::string pending;        // from the client, not judged or handed on yet
        std::string toDaemon;       // handed on, not written yet
        std::string toClient;       // answers, not written yet
        Clock::time_point headSince;   // when the awaited head began (the connection's start for the first)
        bool clientEnded = false;   // the client sent its last byte
        bool daemonEnded = false;   // the daemon closed its end
        std::optional<HeadVerdict> refusal;   // answered once the requests before it are
        uint64_t answersBefore = 0;           // how many: a refusal inside a body ends its request
        uint32_t events = 0;        // what epoll watches on each side: client, daemon
        uint32_t daemonEvents = 0;
        sockaddr_in addr{};
    };
    static constexpr size_t kDoorBuffer = 256 * 1024;   // unwritten bytes a side may hold
    std::map<int, std::shared_ptr<Door>> doors;         // both descriptors of each; the door thread's own
    size_t doorCount = 0;
    std::map<int, Clock::time_point> accepted; // handed over, their clock: under watchedMutex
    std::map<int, uint64_t> answered;          // answers the daemon completed, by its descriptor: under watchedMutex
    int epollFd = -1;
    bool listening = false;
    std::thread doorThread;

    void closeDoor()
    {
        if (doorThread.joinable())
            doorThread.join();
        std::vector<std::shared_ptr<Door>> all;
        for (const auto& [fd, d] : doors)
            if (fd == d->client)
                all.push_back(d);
        for (const auto& d : all)
            closeConnection(*d);
        if (epollFd >= 0)
            close(epollFd);
        epollFd = -1;
    }

    size_t openConnections() const { return doorCount; }

    // Accepts while there is room; past kMaxConnections the rest wait in the kernel's queue.
    void acceptWaiting()
    {
        const bool room = openConnections() < kMaxConnections;
        if (room != listening) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = listenFd;
            epoll_ctl(epollFd, room ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listenFd, &ev);
            listening = room;
        }
        while (listening && openConnections() < kMaxConnections) {
            auto d = std::make_shared<Door>();
            socklen_t len = sizeof d->addr;
            d->client = accept4(listenFd, reinterpret_cast<sockaddr*>(&d->addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (d->client < 0)
                return;
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
                close(d->client);
                return;
            }
            const int one = 1;   // an answer goes out as the daemon writes it
            setsockopt(d->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            d->daemonSide = pair[0];
            d->daemonFd = pair[1];
            d->headSince = Clock::now();
            {
                std::lock_guard lock(watchedMutex);
                accepted[d->daemonFd] = d->headSince;   // a body's deadline runs from the connection's start
                answered[d->daemonFd] = 0;
            }
            // The daemon closes its end itself when it cannot take it.
            if (MHD_add_connection(daemon, d->daemonFd, reinterpret_cast<const sockaddr*>(&d->addr), sizeof d->addr) != MHD_YES) {
                {
                    std::lock_guard lock(watchedMutex);
                    accepted.erase(d->daemonFd);
                    answered.erase(d->daemonFd);
                }
                close(d->client);
                close(d->daemonSide);
                continue;
            }
            doors[d->client] = d;
            doors[d->daemonSide] = d;
            ++doorCount;
            watch(*d);
            pump(*d);   // bytes may have come with the connection
        }
    }

    // Registers or updates what epoll watches on each side of a connection.
    void watch(Door& d)
    {
        auto set = [&](int fd, uint32_t& current, uint32_t wanted) {
            if (wanted == current)
                return;
            epoll_event ev{};
            ev.events = wanted;
            ev.data.fd = fd;
            epoll_ctl(epollFd, current == 0 ? EPOLL_CTL_ADD : wanted == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD, fd, &ev);
            current = wanted;
        };
        const bool reading = !d.clientEnded && !d.refusal && d.toDaemon.size() < kDoorBuffer && d.pending.size() < kMaxHead;
        set(d.client, d.events, (reading ? EPOLLIN : 0u) | (d.toClient.empty() ? 0u : EPOLLOUT));
        const bool answering = !d.daemonEnded && d.toClient.size() < kDoorBuffer;
        set(d.daemonSide, d.daemonEvents, (answering ? EPOLLIN : 0u) | (d.toDaemon.empty() ? 0u : EPOLLOUT));
    }

    void closeConnection(Door& d)
    {
        if (d.client < 0)
            return;
        doors.erase(d.client);
        doors.erase(d.daemonSide);
        close(d.client);       // leaves the epoll set with it
        close(d.daemonSide);   // the daemon sees its end close, and closes it
        {
            std::lock_guard lock(watchedMutex);
            accepted.erase(d.daemonFd);
            answered.erase(d.daemonFd);
        }
        d.client = d.daemonSide = -1;
        --doorCount;
    }

    // Reads what arrived on either side, judges and hands on what it can, writes what waits.
    // Returns false once the connection is closed.
    bool pump(Door& d)
    {
        // From the client: heads judged, bodies measured.
        while (!d.clientEnded && !d.refusal && d.toDaemon.size() < kDoorBuffer && d.pending.size() < kMaxHead) {
            const bool headStarts = d.pending.empty() && d.requests.atHead() && d.requests.requests() > 0;
            if (!readSome(d.client, d.pending, d.clientEnded))
                break;
            if (headStarts)
                d.headSince = Clock::now();
            for (;;) {
                const RequestStream::Step step = d.requests.next(d.pending);
                if (step.kind == RequestStream::Step::Wait)
                    break;
                if (step.kind == RequestStream::Step::Refuse) {
                    d.refusal = HeadVerdict{HeadVerdict::Refuse, step.status, step.message};
                    d.answersBefore = d.requests.requests() - (d.requests.atHead() ? 0 : 1);
                    d.pending.clear();
                    break;
                }
                d.toDaemon.append(d.pending, 0, step.bytes);
                d.pending.erase(0, step.bytes);
                if (d.requests.atHead() && !d.pending.empty())
                    d.headSince = Clock::now();
            }
        }
        // From the daemon: its answers, untouched.
        while (!d.daemonEnded && d.toClient.size() < kDoorBuffer && readSome(d.daemonSide, d.toClient, d.daemonEnded)) {
        }
        // A daemon that closed its end keeps the answer it wrote: that still goes out.
        if (!writeOut(d.daemonSide, d.toDaemon))
            d.toDaemon.clear();
        if (!writeOut(d.client, d.toClient)) {
            closeConnection(d);
            return false;
        }
        // The client is done sending: the daemon learns it once everything before is handed on.
        if (d.clientEnded && d.toDaemon.empty() && !d.refusal)
            shutdown(d.daemonSide, SHUT_WR);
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

    // Appends what one read brings to `into`; false when nothing came: nothing is waiting, or
    // the other side ended (then `ended` is set).
    static bool readSome(int fd, std::string& into, bool& ended)
    {
        char buf[64 * 1024];
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                into.append(buf, static_cast<size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || errno != EAGAIN)
                ended = true;
            return false;
        }
    }

    // Writes what it can of `out`; false when the other side is gone.
    static bool writeOut(int fd, std::string& out)
    {
        while (!out.empty()) {
            const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno == EAGAIN;
            out.erase(0, static_cast<size_t>(n));
        }
        return true;
    }

    // Every request handed on has its answer written out by the daemon.
    bool allAnswered(Door& d)
    {
        if (!d.toDaemon.empty())
            return false;
        {
            std::lock_guard lock(watchedMutex);
            const auto it = answered.find(d.daemonFd);
            if (it == answered.end() || it->second < d.answersBefore)
                return false;
        }
        // The daemon wrote the last answer before it told of its completion: read it all.
        for (bool ended = false; readSome(d.daemonSide, d.toClient, ended);) {
        }
        return writeOut(d.client, d.toClient) && d.toClient.empty();
    }

    // One answer to a head the daemon would mishandle, after the answers before it; then the
    // connection closes.
    void refuse(Door& d)
    {
        const HeadVerdict& v = *d.refusal;
        const std::string body = jsonReply(v.status, json{{"error", v.message}}).body;
        const std::string reply = "HTTP/1.1 " + std::to_string(v.status) +
                                  (v.status == 413 ? " Content Too Large" : " Bad Request") +
                                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
        (void)::send(d.client, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        finish(d);
    }

    // Ends a connection whose last answer is written: what the client still sends is read
    // and dropped, a little of it, so that closing does not reset the answer away.
    void finish(Door& d)
    {
        shutdown(d.client, SHUT_WR);
        char sink[4096];
        for (int i = 0; i < 16 && recv(d.client, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
        }
        closeConnection(d);
    }

    void door()
    {
        epoll_event events[64];
        acceptWaiting();
        while (!stopping) {
            const int n = epoll_wait(epollFd, events, 64, 100);
            for (int i = 0; i < n; ++i) {
                const auto it = doors.find(events[i].data.fd);
                if (it != doors.end()) {
                    const std::shared_ptr<Door> d = it->second;   // kept while pump may close it
                    pump(*d);
                }
            }
            // A head must arrive whole within the deadline of its first byte (of the
            // connection's start, for the first request); a refusal waits for the answers
            // before it.
            const auto now = Clock::now();
            std::vector<std::shared_ptr<Door>> overdue, refusing;
            for (const auto& [fd, d] : doors) {
                if (fd != d->client)
                    continue;
                if (d->refusal)
                    refusing.push_back(d);
                else if (d->requests.atHead() && (d->requests.requests() == 0 || !d->pending.empty()) &&
                         now - d->headSince > kRequestDeadline)
                    overdue.push_back(d);
            }
            for (const auto& d : overdue)
                closeConnection(*d);
            for (const auto& d : refusing)
                pump(*d);
            acceptWaiting();
        }
    }

    // --- pictures, off the thread that serves connections ----------------------------------

    static Reply pictureReply(const std::shared_ptr<Shared>& shared, const PictureJob& job)
    {
        if (!job.wholePanel) {
            std::optional<Result<std::string>> drawn;
            {
                std::lock_guard paint(shared->paintMutex);
                drawn = drawFrame(job.frame);
            }
            if (!*drawn)
                return benchError(drawn->error());
            std::lock_guard lock(shared->benchMutex);
            if (shared->bench)
                shared->bench->keepFrame(job.frame, **drawn);
            return png(std::move(**drawn));
        }
        if (shared->beforePicture)
            shared->beforePicture();
        PanelSnapshot snapshot;
        {
            std::lock_guard lock(shared->benchMutex);
            if (!shared->bench)
                return jsonReply(503, json{{"error", "the bench is stopping"}});
            snapshot = shared->bench->snapshotPanel(job.mouseAreas);
        }
        Result<cairo_surface_t*> surface = makeError(ErrorKind::Io, "");
        {
            std::lock_guard paint(shared->paintMutex);
            surface = drawPanel(snapshot, &shared->cancel);
        }
        snapshot = {};
        if (!surface)
            return benchError(surface.error());
        auto bytes = encodePng(*surface);
        cairo_surface_destroy(*surface);
        if (!bytes)
            return benchError(bytes.error());
        return png(std::move(*bytes));
    }

    // Hands a job's answer back to its connection, unless stop() did first.
    static void handBack(Shared& shared, const std::shared_ptr<PictureJob>& job, Reply reply)
    {
        std::lock_guard lock(shared.mutex);
        std::erase(shared.inFlight, job);
        if (job->handedBack)
            return;
        job->reply = std::move(reply);
        job->handedBack = true;
        MHD_resume_connection(job->connection);
    }

    static void pictureThread(std::shared_ptr<Shared> shared)
    {
        for (;;) {
            std::shared_ptr<PictureJob> job;
            {
                std::unique_lock lock(shared->mutex);
                shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
                if (shared->stopping)
                    return;
                job = shared->queue.front();
                shared->queue.pop_front();
            }
            Reply reply;
            try {
                reply = pictureReply(shared, *job);
            } catch (const std::exception&) {
                reply = jsonReply(500, json{{"error", "internal error"}});
            }
            handBack(*shared, job, std::move(reply));
        }
    }

    // Every picture still waiting gets its answer now: the daemon stops only once no
    // connection is suspended, and a picture being drawn is not waited for.
    void handBackPictures()
    {
        {
            std::lock_guard lock(shared->mutex);
            shared->stopping = true;
            shared->cancel = true;
            for (auto& job : shared->inFlight)
                if (!job->handedBack) {
                    job->reply = jsonReply(503, json{{"error", "the bench is stopping"}});
                    job->handedBack = true;
                    MHD_resume_connection(job->connection);
                }
            shared->inFlight.clear();
            shared->queue.clear();
        }
        shared->wake.notify_all();
    }

    // Queues a picture for the picture threads and suspends its connection until it is drawn;
    // an answer now instead when too many are under way or the bench is stopping.
    std::optional<Reply> queuePicture(MHD_Connection* c, Request& req, std::shared_ptr<PictureJob> job)
    {
        std::lock_guard lock(shared->mutex);
        if (shared->stopping)
            return jsonReply(503, json{{"error", "the bench is stopping"}});
        const auto panels = std::count_if(shared->inFlight.begin(), shared->inFlight.end(),
                                          [](const auto& j) { return j->wholePanel; });
        if (job->wholePanel && panels > 0)
            return jsonReply(503, json{{"error", "busy: another whole-panel picture is being drawn; try again"}});
        if (!job->wholePanel && shared->inFlight.size() - size_t(panels) >= kMaxFramesWaiting)
            return jsonReply(503, json{{"error", "busy: " + std::to_string(kMaxFramesWaiting) +
                                                     " gauge frames are being drawn; try again"}});
        job->connection = c;
        req.picture = job;
        shared->inFlight.push_back(job);
        shared->queue.push_back(job);
        {
            std::lock_guard watch(watchedMutex);
            if (auto it = watched.find(c); it != watched.end())
                it->second.waiting = false;   // the request is in; its answer is being drawn
        }
        MHD_suspend_connection(c);
        shared->wake.notify_one();
        return std::nullopt;
    }

    static Reply tooCostly(const std::string& what, uint64_t cost)
    {
        return jsonReply(413, json{{"error", what + " would cost " + std::to_string(cost) +
                                                 " pixels to draw, over the bound of " + std::to_string(kMaxPictureCost) +
                                                 " per picture"}});
    }

    // A picture route: answered now (a refusal, a frame that has not changed), or queued.
    std::optional<Reply> pictureRoute(const std::string& path, MHD_Connection* c, Request& req)
    {
        auto job = std::make_shared<PictureJob>();
        if (path == "/api/panel.png") {
            job->wholePanel = true;
            job->mouseAreas = argument(c, "areas") == "1";
            std::lock_guard lock(mutex);
            if (const uint64_t cost = bench->panelCost(); cost > kMaxPictureCost)
                return tooCostly("the whole panel (" + std::to_string(bench->panelWidth()) + " x " +
                                     std::to_string(bench->panelHeight()) + " pixels, " +
                                     std::to_string(bench->gauges().size()) + " gauges)",
                                 cost);
        } else {
            const auto id = argument(c, "gauge");
            if (!id)
                return badRequest("missing ?gauge=ID");
            std::lock_guard lock(mutex);
            if (!bench->gauge(*id))
                return jsonReply(404, json{{"error", "no gauge '" + *id + "' on the panel"}});
            auto frame = bench->snapshotFrame(*id);
            if (!frame)
                return benchError(frame.error());
            if (frame->png)
                return png(std::move(*frame->png));
            const uint64_t cost = uint64_t(std::max(frame->layers.pixelSize.x, 0)) *
                                  uint64_t(std::max(frame->layers.pixelSize.y, 0));
            if (cost > kMaxPictureCost)
                return tooCostly("gauge " + *id, cost);
            job->frame = std::move(*frame);
        }
        return queuePicture(c, req, std::move(job));
    }

    void stopDaemon()
    {
        if (daemon)
            MHD_stop_daemon(daemon);   // closes the listening socket and every connection
        daemon = nullptr;
    }

    // The tokens a gauge's needles and icons read: the controls that move it.
    json sourceTokens(const PanelBench::Gauge& g)
    {
        json out = json::array();
        if (auto view = g.module->gauge(g.placed.gauge))
            for (const auto& e : view->elements)
                if (e.source && std::find(out.begin(), out.end(), e.source->token) == out.end())
                    out.push_back(e.source->token);
        return out;
    }

    json panelJson()
    {
        const Panel& p = bench->panel();
        json gauges = json::array();
        for (const auto& g : bench->gauges()) {
            json areas = json::array();
            for (const auto& a : g.areas)
                areas.push_back({{"kind", a.child ? "child" : "parent"},
                                 {"x", a.x}, {"y", a.y}, {"w", a.width}, {"h", a.height},
                                 {"cursor", a.cursor == 5 ? "hand" : a.cursor == -1 ? "none" : std::to_string(a.cursor)},
                                 {"clickable", a.clickable},
                                 {"helpId", a.helpId},
                                 {"tooltip", bench->panel().tokens.profile().helpText(a.helpId)}});
            gauges.push_back({{"id", g.placed.id}, {"gauge", g.placed.gauge}, {"module", g.placed.module},
                              {"x", g.placed.x}, {"y", g.placed.y}, {"width", g.width}, {"height", g.height},
                              {"pixelWidth", g.pixels.x}, {"pixelHeight", g.pixels.y},
                              {"helpId", g.helpId}, {"tooltip", bench->panel().tokens.profile().helpText(g.helpId)},
                              {"underlay", !g.underlayPng.empty()},
                              {"sources", sourceTokens(g)},
                              {"areas", areas}});
        }
        json tokens = json::array();
        for (uint32_t t : bench->tokens()) {
            const TokenInfo info = p.tokens.info(t);
            tokens.push_back({{"token", t}, {"name", info.name}, {"label", info.label},
                              {"min", info.min}, {"max", info.max}, {"step", info.step},
                              {"value", bench->value(t)}});
        }
        json failures = json::array();
        for (const auto& f : bench->failures()) {
            std::string who;
            for (const auto& g : f.gauges)
                who += (who.empty() ? "" : ", ") + g;
            failures.push_back({{"key", f.key}, {"label", who + " " + actionText(f.action)},
                                {"action", f.action}, {"gauges", f.gauges},
                                {"active", bench->failureActive(f.key)}});
        }
        return {{"title", p.title.empty() ? "gaugebench" : p.title},
                {"width", bench->panelWidth()}, {"height", bench->panelHeight()},
                {"background", p.background}, {"mouseAreas", options.mouseAreas},
                {"gauges", gauges}, {"tokens", tokens}, {"failures", failures}};
    }

    // A key event as the page lists it: the raw id and value, and what the host made of it.
    json eventJson(const KeyEvent& e)
    {
        const KeyEventAnswer* a = bench->panel().tokens.profile().answer(e.id, e.value);
        return {{"seq", e.seq}, {"id", e.id}, {"value", e.value}, {"text", a ? a->meaning : std::string()}};
    }

    json stateJson()
    {
        json gauges = json::object();
        for (const auto& g : bench->gauges()) {
            json s = {{"serial", g.state.serial}, {"reading", number(g.state.reading)},
                      {"angle", number(g.state.angle)}, {"moving", g.state.moving}};
            s["icon"] = g.state.icon ? json(*g.state.icon) : json(nullptr);
            s["error"] = g.state.error.empty() ? json(nullptr) : json(g.state.error);
            s["fault"] = g.state.fault ? json(faultJson(*g.state.fault)) : json(nullptr);
            json parts = json::array();
            for (const PartState& p : g.state.parts) {
                json part = {{"part", g.placed.id + "." + p.name}, {"name", p.name}, {"reading", number(p.reading)},
                             {"angle", number(p.angle)}, {"moving", p.moving}};
                part["icon"] = p.icon ? json(*p.icon) : json(nullptr);
                parts.push_back(std::move(part));
            }
            s["parts"] = std::move(parts);
            gauges[g.placed.id] = s;
        }
        json values = json::object();
        for (uint32_t t : bench->tokens())
            values[std::to_string(t)] = bench->value(t);
        json failures = json::array();
        for (const auto& f : bench->failures())
            failures.push_back({{"key", f.key}, {"active", bench->failureActive(f.key)}});
        json events = json::array();
        for (const auto& e : bench->events())
            events.push_back(eventJson(e));
        return {{"gauges", gauges}, {"values", values}, {"failures", failures}, {"events", events},
                {"reload", reloadBase + bench->reloads()},
                {"watchError", panelError.empty() ? watchError : panelError}};
    }

    // --- routes ----------------------------------------------------------------------------

    Reply panelRoute(MHD_Connection*, const json&)
    {
        std::lock_guard lock(mutex);
        return jsonReply(200, panelJson());
    }

    Reply stateRoute(MHD_Connection*, const json&)
    {
        std::lock_guard lock(mutex);
        return jsonReply(200, stateJson());
    }

    Reply underlayRoute(MHD_Connection* c, const json&)
    {
        const auto id = argument(c, "gauge");
        if (!id)
            return badRequest("missing ?gauge=ID");
        std::lock_guard lock(mutex);
        const auto* g = bench->gauge(*id);
        if (!g || g->underlayPng.empty())
            return jsonReply(404, json{{"error", "no printed scale for '" + *id + "'"}});
        return png(g->underlayPng);
    }

    Reply setRoute(MHD_Connection*, const json& j)
    {
        if (!j.contains("token"))
            return badRequest("missing \"token\"");
        if (!j.contains("value") || !j["value"].is_number())
            return badRequest("\"value\" must be a number");
        const double value = j["value"].get<double>();
        std::lock_guard lock(mutex);
        std::optional<uint32_t> token;
        const json& t = j["token"];
        if (t.is_string())
            token = bench->panel().tokens.parse(t.get<std::string>());
        else if (t.is_number_unsigned() && t.get<uint64_t>() <= 0xFFFFFFFFull)
            token = static_cast<uint32_t>(t.get<uint64_t>());
        else if (t.is_number_integer() && t.get<int64_t>() >= 0 && t.get<int64_t>() <= 0xFFFFFFFFll)
            token = static_cast<uint32_t>(t.get<int64_t>());
        if (!token)
            return badRequest("unknown token " + t.dump());
        if (auto r = bench->set(*token, value); !r)
            return benchError(r.error());
        return jsonReply(200, json{{"token", *token}, {"value", bench->value(*token)}});
    }

    Reply failureRoute(MHD_Connection*, const json& j)
    {
        std::string why;
        auto key = wholeNumber(j, "key", 1, 0xFFFFFFFFll, why);
        if (!key)
            return badRequest(why);
        if (!j.contains("active") || !j["active"].is_boolean())
            return badRequest("\"active\" must be true or false");
        std::lock_guard lock(mutex);
        bench->setFailure(static_cast<uint32_t>(*key), j["active"].get<bool>());
        return jsonReply(200, json{{"key", *key}, {"active", bench->failureActive(static_cast<uint32_t>(*key))}});
    }

    Reply clickRoute(MHD_Connection*, const json& j)
    {
        if (!j.contains("gauge") || !j["gauge"].is_string())
            return badRequest("\"gauge\" must be a gauge id");
        std::string why;
        auto x = wholeNumber(j, "x", 0, 65535, why);
        auto y = x ? wholeNumber(j, "y", 0, 65535, why) : std::nullopt;
        if (!x || !y)
            return badRequest(why);
        const std::string id = j["gauge"].get<std::string>();
        std::lock_guard lock(mutex);
        auto r = bench->click(id, static_cast<int32_t>(*x), static_cast<int32_t>(*y));
        if (!r)
            return benchError(r.error());
        json events = json::array();
        for (const auto& e : r->events)
            events.push_back(eventJson(e));
        return jsonReply(200, json{{"clicked", r->result.called}, {"inside", r->result.hit.inside},
                                   {"result", r->result.call.eax}, {"events", events}});
    }

    // Every route of the API, the one list of them: a GET route reads its arguments from the
    // query string, a POST route gets the request's JSON object. Beside these, GET of / and of
    // the page's own files (web/).
    // A picture route has no answer of its own: pictureRoute() answers it now or queues it
    // for the picture threads.
    struct Route {
        bool post;
        std::string_view path;
        Reply (Impl::*answer)(MHD_Connection*, const json&);
        bool picture;
    };
    static constexpr Route kRoutes[] = {
        {false, "/api/panel", &Impl::panelRoute, false},      // gauges, places, mouse areas, tooltips, tokens, failures
        {false, "/api/state", &Impl::stateRoute, false},      // frame serials, readings, values, failures, key events
        {false, "/api/frame", nullptr, true},                 // ?gauge=ID: the gauge as PNG, at its own pixel size
        {false, "/api/underlay", &Impl::underlayRoute, false},  // ?gauge=ID: its printed scale as PNG
        {false, "/api/panel.png", nullptr, true},             // the whole panel; ?areas=1 draws the mouse areas
        {true, "/api/set", &Impl::setRoute, false},           // {"token": "airspeed" | 61, "value": 250}
        {true, "/api/failure", &Impl::failureRoute, false},   // {"key": 20, "active": true}
        {true, "/api/click", &Impl::clickRoute, false},       // {"gauge": "Fuel_Selector", "x": 50, "y": 50}
    };

    static const Route* route(const std::string& path)
    {
        for (const Route& r : kRoutes)
            if (r.path == path)
                return &r;
        return nullptr;
    }

    static const Asset* pageFile(const std::string& path)
    {
        const std::string name = path == "/" ? "/index.html" : path;
        for (const auto& a : pageFiles())
            if (a.path == name)
                return &a;
        return nullptr;
    }

    // While a debugger holds the run stopped (module code waits, the bench with it), the
    // API says so at once instead of waiting for the bench.
    std::optional<Reply> heldByDebugger()
    {
        for (bool free = !debuggerOffer(); !free; std::this_thread::sleep_for(std::chrono::microseconds(200)))
            if (debuggerHoldsRun())
                return jsonReply(503, json{{"stopped", "the debugger holds the run"}, {"error", "the debugger holds the run (continue in gdb)"}});
            else if ((free = mutex.try_lock()))
                mutex.unlock();
        return std::nullopt;
    }

    Reply getRoute(const std::string& path, MHD_Connection* c)
    {
        if (const Asset* a = pageFile(path))
            return Reply{200, contentType(a->path), std::string(a->body), false};
        if (auto held = heldByDebugger()) return *held;
        if (const Route* r = route(path); r && !r->post && r->answer)
            return (this->*r->answer)(c, json());
        return jsonReply(404, json{{"error", "nothing at " + path}});
    }

    Reply postRoute(const std::string& path, const std::string& text, MHD_Connection* c)
    {
        json j = json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object())
            return badRequest("request body must be a JSON object");
        if (auto held = heldByDebugger()) return *held;
        if (const Route* r = route(path); r && r->post)
            return (this->*r->answer)(c, j);
        return jsonReply(404, json{{"error", "nothing at " + path}});
    }

    static bool isPostRoute(const std::string& path)
    {
        const Route* r = route(path);
        return r && r->post;
    }

    static bool isPictureRoute(const std::string& path)
    {
        const Route* r = route(path);
        return r && r->picture;
    }

    // Whether the request comes from a page of another site: its browser says so
    // (Sec-Fetch-Site), or its Origin or Referer is not this bench. Requests without those
    // headers (a script, curl, an address typed in) are the user's own.
    std::optional<std::string> foreignRequest(MHD_Connection* c) const
    {
        const std::string p = ":" + std::to_string(port);
        const auto ours = [&](std::string_view origin) {
            return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
        };
        const std::string site = header(c, "Sec-Fetch-Site");
        if (!site.empty() && site != "same-origin" && site != "none")
            return "a " + site + " request";
        if (const std::string origin = header(c, "Origin"); !origin.empty() && !ours(origin))
            return "a request from " + origin;
        if (const std::string referer = header(c, "Referer"); !referer.empty()) {
            const auto scheme = referer.find("://");
            const auto end = scheme == std::string::npos ? std::string::npos : referer.find('/', scheme + 3);
            if (!ours(std::string_view(referer).substr(0, end)))
                return "a request from a page at " + referer.substr(0, end);
        }
        return std::nullopt;
    }

    static bool isGetRoute(const std::string& path)
    {
        const Route* r = route(path);
        return (r && !r->post) || pageFile(path);
    }

    // Checks that need only the request line and headers: answered before any body is read.
    std::optional<Reply> screen(MHD_Connection* c, const std::string& method, const std::string& path)
    {
        // Only this machine's own pages may drive the bench: a request whose Host is another
        // name (DNS rebinding) is refused, and changes must come as JSON, which a foreign page
        // cannot send here without a CORS preflight that this server never grants.
        const std::string host = header(c, MHD_HTTP_HEADER_HOST);
        const std::string p = ":" + std::to_string(port);
        if (host != "127.0.0.1" + p && host != "localhost" + p)
            return jsonReply(403, json{{"error", "open the bench at http://127.0.0.1" + p + "/"}});
        if (!isGetRoute(path) && !isPostRoute(path))
            return jsonReply(404, json{{"error", "nothing at " + path}});
        const bool post = method == MHD_HTTP_METHOD_POST;
        if (post != isPostRoute(path) || (!post && method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD))
            return jsonReply(405, json{{"error", method + " is not served at " + path}});
        // Pictures and changes only for the bench's own page: an image tag or a form on any
        // other site the user opens must not make the bench draw or change.
        if (post || isPictureRoute(path))
            if (auto foreign = foreignRequest(c))
                return jsonReply(403, json{{"error", *foreign + " may not " + (post ? "change the bench" : "draw pictures") +
                                                         "; open the bench at http://127.0.0.1:" + std::to_string(port) + "/"}});
        if (!post)
            return std::nullopt;
        if (!header(c, MHD_HTTP_HEADER_CONTENT_TYPE).starts_with("application/json"))
            return jsonReply(415, json{{"error", "send the request body as application/json"}});
        // A body announced too large is refused before a byte of it is read.
        const std::string length = header(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
        uint64_t announced = 0;
        const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
        const bool digits = !length.empty() && std::all_of(length.begin(), length.end(), [](char d) { return d >= '0' && d <= '9'; });
        if (!length.empty() && !digits)
            return jsonReply(400, json{{"error", "malformed Content-Length '" + length + "': a number of bytes"}});
        if (!length.empty() && (ec != std::errc{} || end != length.data() + length.size() || announced > kMaxBody))
            return jsonReply(413, json{{"error", "request body over " + std::to_string(kMaxBody) + " bytes"}});
        return std::nullopt;
    }

    MHD_Result answer(MHD_Connection* c, const Reply& r, const std::string& path = {})
    {
        {
            std::lock_guard lock(watchedMutex);
            if (auto it = watched.find(c); it != watched.end())
                it->second.waiting = false;
        }
        const bool wrongMethod = r.status == 405;
        return send(c, r, !wrongMethod ? nullptr : isPostRoute(path) ? "POST" : "GET, HEAD");
    }

    MHD_Result onRequest(MHD_Connection* c, const char* url, const char* methodText, const char* upload,
                         size_t* uploadSize, void** context)
    {
        const std::string path = url ? url : "";
        const std::string method = methodText ? methodText : "";
        auto* req = static_cast<Request*>(*context);
        if (!req) {
            // The request line and headers are in.
            req = new Request;
            *context = req;
            if (auto refused = screen(c, method, path))
                return answer(c, *refused, path);
            // The answer waits for the daemon's next call, which says the request (a body,
            // if any) is all in: an answer queued before that closes the connection.
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            // No announced length (chunked) and too much: the daemon can answer only once the
            // body is in, so the rest is read and dropped (a body that never ends is cut at the
            // request deadline), then refused.
            if (req->tooLarge || req->body.size() + *uploadSize > kMaxBody) {
                req->tooLarge = true;
                req->body.clear();
            } else {
                req->body.append(upload, *uploadSize);
            }
            *uploadSize = 0;
            return MHD_YES;
        }
        if (req->tooLarge)
            return answer(c, jsonReply(413, json{{"error", "request body over " + std::to_string(kMaxBody) + " bytes"}}));
        if (method == MHD_HTTP_METHOD_POST)
            return answer(c, postRoute(path, req->body, c));
        if (req->picture) {
            // Resumed: the picture is drawn (or the bench is stopping).
            Reply reply;
            {
                std::lock_guard lock(shared->mutex);
                if (!req->picture->handedBack)
                    return MHD_YES;
                reply = std::move(req->picture->reply);
            }
            req->picture.reset();
            return answer(c, reply);
        }
        if (isPictureRoute(path)) {
            auto now = pictureRoute(path, c, *req);
            return now ? answer(c, *now) : MHD_YES;
        }
        return answer(c, getRoute(path, c));
    }

    void onConnection(MHD_Connection* c, MHD_ConnectionNotificationCode code)
    {
        std::lock_guard lock(watchedMutex);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            watched.erase(c);
            return;
        }
        // (No TCP_NODELAY here: the daemon corks and uncorks the socket around each answer
        // itself, so an answer on a kept-alive connection never waits for a delayed ACK.)
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info) {
            auto since = Clock::now();
            if (auto it = accepted.find(info->connect_fd); it != accepted.end()) {
                since = it->second;
                accepted.erase(it);
            }
            watched[c] = Watched{info->connect_fd, since};
        }
    }

    // An answer went out; the next request on this connection has a fresh deadline.
    void onCompleted(MHD_Connection* c, void** context)
    {
        delete static_cast<Request*>(*context);
        *context = nullptr;
        std::lock_guard lock(watchedMutex);
        if (auto it = watched.find(c); it != watched.end()) {
            it->second.since = Clock::now();
            it->second.waiting = true;
            if (auto a = answered.find(it->second.fd); a != answered.end())
                ++a->second;
        }
    }

    // Cuts the connections whose request is overdue: the daemon then sees them end and
    // closes them. The descriptor is still open here (it is closed after the CLOSED notice,
    // which takes the same lock).
    void cutOverdue()
    {
        const auto now = Clock::now();
        std::lock_guard lock(watchedMutex);
        for (auto& [c, w] : watched)
            if (w.waiting && !w.cut && now - w.since > kRequestDeadline) {
                shutdown(w.fd, SHUT_RDWR);
                w.cut = true;
            }
    }

    // A gauge's fault, and its end, on the terminal: once per change, not once per update.
    void reportFaults()
    {
        for (const auto& g : bench->gauges()) {
            auto& shown = faults[g.placed.id];
            if (shown == g.state.error)
                continue;
            if (g.state.error.empty())
                std::cerr << "gaugebench serve: " << printable(g.placed.id) << " runs again\n";
            else
                std::cerr << "gaugebench serve: " << printable(g.placed.id) << ": " << printable(g.state.error) << "\n";
            shown = g.state.error;
        }
    }

    static std::filesystem::file_time_type modified(const std::filesystem::path& file)
    {
        std::error_code ec;
        const auto t = std::filesystem::last_write_time(file, ec);
        return ec ? std::filesystem::file_time_type::min() : t;
    }

    // With --watch: a changed panel file (or variables file) makes the panel anew, with the
    // variables and failures it had. Called with the bench locked.
    void reloadPanelFile()
    {
        if (!options.reopen)
            return;
        bool changed = false;
        for (const auto& f : options.panelFiles) {
            const auto now = modified(f);
            auto [it, added] = panelTimes.try_emplace(f, now);
            if (!added && it->second != now) {
                it->second = now;
                changed = true;
            }
        }
        if (!changed)
            return;
        auto fresh = options.reopen();
        if (!fresh) {
            panelError = fresh.error().message + "; the last good panel runs on";
            std::cerr << "gaugebench serve: " << panelError << "\n";
            return;
        }
        for (uint32_t t : bench->tokens())
            (void)(*fresh)->set(t, bench->value(t));
        for (const auto& f : bench->failures())
            if (bench->failureActive(f.key))
                (*fresh)->setFailure(f.key, true);
        reloadBase += bench->reloads() + 1;
        {
            // Not while a picture of the old panel is being painted from its modules' surfaces.
            std::lock_guard paint(shared->paintMutex);
            shared->bench = std::move(*fresh);
            bench = shared->bench.get();
        }
        panelError.clear();
        faults.clear();
        std::cerr << "gaugebench serve: reloaded the panel; variables and failures kept\n";
    }

    // The panel's clock: one update of every gauge per period, so a needle walks toward a
    // new reading at its rate limit; with --watch, rebuilt modules are reloaded.
    void tick()
    {
        auto nextWatch = Clock::now();
        auto nextRetry = Clock::now();
        while (!stopping) {
            cutOverdue();
            {
                std::lock_guard lock(mutex);
                if (options.watch && Clock::now() >= nextWatch) {
                    nextWatch = Clock::now() + std::chrono::milliseconds(500);
                    reloadPanelFile();
                    const std::string before = watchError;
                    const uint64_t reloadsBefore = bench->reloads();
                    (void)bench->reloadChanged();
                    if (bench->reloads() != reloadsBefore)
                        std::cerr << "gaugebench serve: reloaded " << bench->reloads() - reloadsBefore
                                  << " rebuilt module(s); variables and failures kept\n";
                    watchError = bench->watchProblems();
                    if (!watchError.empty() && watchError != before)
                        std::cerr << "gaugebench serve: " << printable(watchError) << "\n";
                }
                // Faults stay with their gauges; a faulted gauge is tried again once a second.
                const bool retry = Clock::now() >= nextRetry;
                if (retry)
                    nextRetry = Clock::now() + std::chrono::seconds(1);
                (void)bench->update(retry);
                reportFaults();
            }
            std::unique_lock wait(tickMutex);
            tickWake.wait_for(wait, std::chrono::milliseconds(options.updateMs), [this] { return stopping.load(); });
        }
    }

    // The daemon's C callbacks.
    static MHD_Result requestHook(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                  const char* upload, size_t* uploadSize, void** context)
    {
        try {
            return static_cast<Impl*>(cls)->onRequest(c, url, method, upload, uploadSize, context);
        } catch (const std::exception&) {
            return send(c, jsonReply(500, json{{"error", "internal error"}}));
        }
    }
    static void completedHook(void* cls, MHD_Connection* c, void** context, MHD_RequestTerminationCode)
    {
        static_cast<Impl*>(cls)->onCompleted(c, context);
    }
    static void connectionHook(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code)
    {
        static_cast<Impl*>(cls)->onConnection(c, code);
    }
};

PanelServer::PanelServer(std::unique_ptr<PanelBench> bench, ServeOptions options) : impl_(new Impl)
{
    impl_->shared->bench = std::move(bench);
    impl_->bench = impl_->shared->bench.get();
    impl_->options = options;
    impl_->shared->beforePicture = impl_->options.beforePicture;
    // The panel files as the bench was just made from them: any change from here on reloads,
    // also one made before the first look at them.
    for (const auto& f : impl_->options.panelFiles)
        impl_->panelTimes[f] = Impl::modified(f);
}

std::vector<std::string> PanelServer::paths()
{
    std::vector<std::string> all = {"/"};
    for (const auto& a : pageFiles()) all.emplace_back(a.path);
    for (const auto& r : Impl::kRoutes) all.emplace_back(r.path);
    return all;
}

PanelServer::~PanelServer() { stop(); }

Result<int> PanelServer::bind()
{
    // Loopback only: the page drives module code and is meant for the person at this machine.
    // The socket is our own, without SO_REUSEPORT, so a second bench on a taken port fails
    // here instead of sharing the port with the first.
    const std::string where = "127.0.0.1:" + std::to_string(impl_->options.port);
    auto failed = [&](const char* what) {
        const std::string reason = std::strerror(errno);
        if (impl_->listenFd >= 0)
            close(impl_->listenFd);
        impl_->listenFd = -1;
        return makeError(ErrorKind::Io, std::string("cannot ") + what + " " + where + ": " + reason +
                                            (errno == EADDRINUSE ? " (another server has it?)" : ""));
    };
    impl_->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (impl_->listenFd < 0)
        return failed("open a socket for");
    const int one = 1;
    setsockopt(impl_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);   // past TIME_WAIT only
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(impl_->options.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return failed("listen on");
    if (listen(impl_->listenFd, SOMAXCONN) != 0)
        return failed("listen on");
    socklen_t len = sizeof addr;
    getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);

    // One event-driven thread serves every connection: a slow client holds a connection
    // slot, never a thread.
    impl_->daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET, 0,
        nullptr, nullptr, &Impl::requestHook, impl_.get(),
        MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::completedHook, impl_.get(),
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::connectionHook, impl_.get(),
        MHD_OPTION_END);
    if (!impl_->daemon) {
        close(impl_->listenFd);
        impl_->listenFd = -1;
        return makeError(ErrorKind::Io, "cannot serve on " + where + ": the HTTP server did not start");
    }
    impl_->epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (impl_->epollFd < 0)
        return failed("watch connections on");
    impl_->doorThread = std::thread(&Impl::door, impl_.get());
    for (int i = 0; i < kPictureThreads; ++i)
        impl_->pictureThreads.emplace_back(&Impl::pictureThread, impl_->shared);
    return impl_->port;
}

void PanelServer::run()
{
    impl_->tick();
    impl_->closeDoor();
    impl_->handBackPictures();
    impl_->stopDaemon();
}

void PanelServer::stop()
{
    if (!impl_)
        return;
    {
        std::lock_guard lock(impl_->tickMutex);
        impl_->stopping = true;
    }
    impl_->tickWake.notify_all();
}

}  // namespace gaugebench
