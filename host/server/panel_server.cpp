#include "server_impl.h"

#include "serve_limits.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

namespace gaugebench {

namespace {

// Descriptors open now: the listening socket among them, and whatever the command holds.
uint64_t openDescriptors()
{
    uint64_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The soft limit on open descriptors raised to the hard one (a system's default soft limit
// of 1,024 holds about 300 connections), and how many connections fit in what the process
// then has: each takes kDescriptorsPerConnection; kReservedDescriptors and those open now
// stay for the rest. At least one: a cap the limit leaves no room for still serves, in turn.
unsigned connectionCap()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1;
    if (limit.rlim_cur != RLIM_INFINITY && (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur < limit.rlim_max)) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    const uint64_t have = limit.rlim_cur == RLIM_INFINITY ? uint64_t(-1) : uint64_t(limit.rlim_cur);
    const uint64_t kept = openDescriptors() + kReservedDescriptors;
    if (have <= kept + kDescriptorsPerConnection)
        return 1;
    return static_cast<unsigned>(std::min<uint64_t>((have - kept) / kDescriptorsPerConnection, kMaxConnections));
}

}  // namespace

PanelServer::Impl::~Impl()
{
    stopping = true;
    shutDown();
    if (listenFd >= 0)
        close(listenFd);
}

void PanelServer::Impl::shutDown()
{
    if (door)
        door->stop();
    if (streams)
        streams->endAll();
    pictures.handBackAll();
    if (daemon) {
        // The door's thread is gone: the daemon runs here to take back the connections just
        // resumed (it stops only with none suspended), then stops.
        for (int i = 0; i < 3; ++i)
            MHD_run(daemon);
        MHD_stop_daemon(daemon);   // closes every connection
    }
    daemon = nullptr;
}

MHD_Result PanelServer::Impl::requestHook(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                          const char* upload, size_t* uploadSize, void** context)
{
    try {
        return static_cast<Impl*>(cls)->onRequest(c, url, method, upload, uploadSize, context);
    } catch (const std::exception&) {
        return send(c, jsonReply(500, nlohmann::json{{"error", "internal error"}}));
    }
}

// An answer went out; the next request on this connection has a fresh deadline.
void PanelServer::Impl::completedHook(void* cls, MHD_Connection* c, void** context, MHD_RequestTerminationCode)
{
    auto* req = static_cast<Request*>(*context);
    if (req && req->stream)
        static_cast<Impl*>(cls)->streams->ended(c);
    delete req;
    *context = nullptr;
    static_cast<Impl*>(cls)->connections.completed(c);
}

void PanelServer::Impl::connectionHook(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code)
{
    auto& connections = static_cast<Impl*>(cls)->connections;
    if (code == MHD_CONNECTION_NOTIFY_CLOSED)
        connections.closed(c);
    else
        connections.opened(c);
}

PanelServer::PanelServer(std::unique_ptr<PanelBench> bench, ServeOptions options) : impl_(new Impl)
{
    impl_->shared->bench = std::move(bench);
    impl_->bench = impl_->shared->bench.get();
    impl_->options = options;
    impl_->shared->beforePicture = impl_->options.beforePicture;
    impl_->streams = std::make_unique<EventStreams>(options.maxEventStreams ? options.maxEventStreams : kMaxEventStreams);
    // The panel files as the bench was just made from them: any change from here on reloads,
    // also one made before the first look at them.
    for (const auto& f : impl_->options.panelFiles)
        impl_->panelTimes[f] = Impl::modified(f);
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
    impl_->maxConnections = connectionCap();

    // One event-driven thread, the door's, serves every connection and runs the daemon: a
    // slow client holds a connection slot, never a thread.
    impl_->daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET, 0,
        nullptr, nullptr, &Impl::requestHook, impl_.get(),
        MHD_OPTION_CONNECTION_LIMIT, impl_->maxConnections,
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
    // A client gone from a stream suspended while it waits for a change: the daemon would not
    // see it until the next one.
    impl_->door = std::make_unique<Door>(impl_->listenFd, impl_->daemon, impl_->connections, impl_->maxConnections,
                                         [streams = impl_->streams.get()](int fd) { streams->clientGone(fd); });
    // Connections resumed on other threads (a picture drawn, a stream's next event) are run
    // by the door's, which they wake.
    impl_->shared->resumed = [door = impl_->door.get()] { door->wake(); };
    impl_->streams->onResumed([door = impl_->door.get()] { door->wake(); });
    if (auto started = impl_->door->start(); !started)
        return makeError(ErrorKind::Io, "cannot serve on " + where + ": " + errorText(started.error()));
    impl_->pictures.start(kPictureThreads);
    return impl_->port;
}

void PanelServer::run()
{
    impl_->tick();
    impl_->shutDown();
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
