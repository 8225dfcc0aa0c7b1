/*
 * Serves one debugger client over a loopback TCP socket while a machine runs a module. listen
 * opens the socket, offer claims an image and creates the session, and each stop enters stopped,
 * which waits for a client if none has come yet and then handles packets until one resumes or ends
 * the run. Between stops the breakpoint, watch and interrupt queries use the same client and
 * session. waiting_ links the two phases: it is set when the client resumes the run, and the next
 * stop or finish then owes it a reply.
 */
#include "gaugebench/gdb_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gaugebench/machine.h"
#include "gaugebench/symbols.h"

namespace gaugebench::gdb {
namespace {

// The machine, as the protocol reads and writes it while it stands still.
class MachineTarget : public Target {
public:
    explicit MachineTarget(Machine& m) : m_(m) {}
    DebugRegisters registers() override { return m_.debugRegisters(); }
    void setRegisters(const DebugRegisters& r) override { m_.setDebugRegisters(r); }
    bool readMemory(uint32_t address, uint32_t length, uint8_t* out) override
    {
        // A failed read leaves out untouched, so the caller must look at the result before using
        // the buffer.
        auto bytes = m_.read(address, length);
        if (!bytes) return false;
        std::memcpy(out, bytes->data(), length);
        return true;
    }
    bool writeMemory(uint32_t address, const uint8_t* data, uint32_t length) override
    {
        return m_.write(address, data, length).ok();
    }

private:
    // Borrowed: the target is built on the stack for one stop and must not outlive the machine.
    Machine& m_;
};

}  // namespace

std::filesystem::path symbolFileFor(const std::filesystem::path& module)
{
    std::error_code ec;
    const std::filesystem::path beside = ModuleSymbols::besideModule(module);
    // With the error code overload a missing or unreadable path gives false instead of throwing,
    // and the module itself then serves as the symbol file.
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
    return module;
}

Result<std::shared_ptr<Stub>> Stub::listen(const StubOptions& options)
{
    std::shared_ptr<Stub> stub(new Stub(options));
    stub->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // An early return here or below drops the only reference to the stub, and its destructor
    // closes whatever socket was opened.
    if (stub->listener_ < 0) return makeError(ErrorKind::Io, std::string("cannot open a socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(options.port);
    if (::bind(stub->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(stub->listener_, 1) != 0)
        return makeError(ErrorKind::Io, "cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + std::strerror(errno));
    // Port 0 lets the system choose a free port, so the real number has to be read back from the
    // bound socket.
    socklen_t len = sizeof addr;
    ::getsockname(stub->listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    stub->port_ = ntohs(addr.sin_port);
    return stub;
}

Stub::~Stub()
{
    closeClient();
    if (listener_ >= 0) ::close(listener_);
}

std::shared_ptr<DebugHooks> Stub::offer(const DebugImage& image)
{
    // The first image that matches takes the stub and later ones get null. An empty module option
    // matches whatever image comes first; otherwise only the file name is compared, not its
    // directory.
    if (taken_) return nullptr;
    if (!options_.module.empty() && image.file.filename() != options_.module) return nullptr;
    taken_ = true;
    ImageInfo info;
    std::error_code ec;
    std::filesystem::path symbols = !options_.symbols.empty() ? options_.symbols
                                    : image.file.empty()       ? std::filesystem::path()
                                                               : symbolFileFor(image.file);
    if (!symbols.empty()) info.symbolFile = std::filesystem::absolute(symbols, ec).string();
    // Widened to 64 bits so that a module loaded below its preferred base gives a negative offset:
    // base 0x0A000000 with preferred base 0x10000000 gives -0x06000000, not 0xFA000000.
    info.loadOffset = static_cast<int64_t>(image.base) - static_cast<int64_t>(image.preferredBase);
    session_.emplace(std::move(info));
    // Needs the stub to be owned by a shared_ptr already, which listen sees to.
    return shared_from_this();
}

// Blocks until a client connects. A signal only restarts the wait, while another failure gives up
// the listener for good.
bool Stub::acceptClient()
{
    if (accepted_ || listener_ < 0) return false;
    int fd;
    do
        fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    // One client, once: the listening socket goes, so a second one is refused.
    ::close(listener_);
    listener_ = -1;
    if (fd < 0) return false;
    // Replies are small, and without this option the kernel could hold them back to merge them
    // with later data.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    accepted_ = true;
    return true;
}

// Can be called repeatedly. accepted_ stays true, which is how stopped tells a client that left
// from one that has not come yet; the points are cleared so that none outlives its client.
void Stub::closeClient()
{
    if (client_ >= 0) ::close(client_);
    client_ = -1;
    waiting_ = false;
    if (session_) session_->clearPoints();
}

void Stub::send(const std::string& framed)
{
    if (client_ < 0) return;
    size_t at = 0;
    while (at < framed.size()) {
        // The socket may take only part of the data, so at moves on by what was sent. Without
        // MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by default ends
        // the process.
        const ssize_t n = ::send(client_, framed.data() + at, framed.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closeClient();
            return;
        }
        at += static_cast<size_t>(n);
    }
}

// The client test comes first because session_ stays empty until offer has claimed an image.
bool Stub::breakpointAt(uint32_t address) const { return client_ >= 0 && session_->breakpointAt(address); }

bool Stub::watched(uint32_t address, uint32_t length, bool write) const
{
    return client_ >= 0 && session_->watched(address, length, write);
}

bool Stub::interruptRequested()
{
    if (client_ < 0) return false;
    pollfd p{client_, POLLIN, 0};
    // A timeout of zero makes this a mere look at the socket, so the running machine is not held
    // up when nothing has arrived.
    if (::poll(&p, 1, 0) <= 0) return false;
    char buffer[1024];
    const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        // The client is gone: the run goes on without it.
        closeClient();
        // Reported like an interrupt: a stop that follows finds no client but accepted_ set, and
        // answers Detach.
        return true;
    }
    std::vector<PacketDecoder::Event> events;
    decoder_.feed(std::string_view(buffer, static_cast<size_t>(n)), events);
    // The flag stays set until stopped clears it, so repeated queries give the same answer.
    for (const auto& e : events)
        if (e.kind == PacketDecoder::Kind::Interrupt) interrupted_ = true;
    return interrupted_;
}

DebugResume Stub::stopped(const DebugStop& stop, Machine& machine)
{
    interrupted_ = false;
    if (!session_) return DebugResume::Detach;
    std::vector<std::string> console;
    const std::string reply = session_->stopReply(stop, console);
    if (client_ < 0) {
        // Held at the first instruction until a client connects; a client that left
        // detached the run.
        if (accepted_ || !acceptClient()) return DebugResume::Detach;
    } else if (waiting_) {
        // Console text goes out before the stop reply, while the client still regards the target
        // as running. Only the reply is kept in lastSent_, so a Nack repeats it without the text.
        for (const auto& text : console) send(frame(text));
        lastSent_ = frame(reply);
        send(lastSent_);
        waiting_ = false;
    }
    MachineTarget target(machine);
    return serve(target);
}

DebugResume Stub::serve(Target& target)
{
    char buffer[4096];
    std::vector<PacketDecoder::Event> events;
    for (;;) {
        // send closes the client when it fails, so a connection lost while answering ends the loop
        // here.
        if (client_ < 0) return DebugResume::Detach;
        const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closeClient();
            return DebugResume::Detach;
        }
        events.clear();
        decoder_.feed(std::string_view(buffer, static_cast<size_t>(n)), events);
        for (auto& e : events) {
            switch (e.kind) {
            case PacketDecoder::Kind::Packet: {
                send("+");
                const Reply r = session_->handle(e.payload, target);
                if (r.send) {
                    lastSent_ = frame(r.payload);
                    send(lastSent_);
                }
                switch (r.action) {
                case Action::None:
                    break;
                case Action::Continue:
                case Action::Step:
                    // No stop reply is due yet; it follows when the machine stops again or the run
                    // finishes.
                    waiting_ = true;
                    return r.action == Action::Step ? DebugResume::Step : DebugResume::Continue;
                case Action::Detach:
                    closeClient();
                    return DebugResume::Detach;
                case Action::Kill:
                {
                    closeClient();
                    // Straight to the descriptor: while module code runs the C library's
                    // stderr may point at the machine's capture.
                    static const char line[] = "gaugebench debug: the debugger killed the run\n";
                    [[maybe_unused]] const ssize_t n = ::write(2, line, sizeof line - 1);
                    // Ends the process at once, without running destructors or exit handlers.
                    std::_Exit(1);
                }
                }
                break;
            }
            case PacketDecoder::Kind::Nack:
                if (!lastSent_.empty()) send(lastSent_);
                break;
            case PacketDecoder::Kind::BadChecksum:
                send("-");
                break;
            case PacketDecoder::Kind::TooLong:
                // Acknowledged rather than refused, since a "-" would ask for the same oversized
                // packet again; the error reply answers it instead.
                send("+");
                lastSent_ = frame("E01");
                send(lastSent_);
                break;
            case PacketDecoder::Kind::Interrupt:
            case PacketDecoder::Kind::Ack:
                break;
            }
        }
    }
}

void Stub::finish(int code)
{
    // The exit code is sent only to a client that resumed the run and is still waiting for its
    // outcome.
    if (client_ >= 0 && waiting_) send(frame(Session::exitReply(code)));
    closeClient();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

}  // namespace gaugebench::gdb
