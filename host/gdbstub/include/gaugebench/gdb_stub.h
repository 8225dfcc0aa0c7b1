// The gdb stub: a socket on 127.0.0.1 serving the GDB remote serial protocol for one module's
// code. Set as the process's debugger (setDebuggerOffer), it takes the first module loaded
// (or the one named), holds it at its first instruction until a client connects, and from
// then on stops where the client asks: breakpoints, single steps, watched memory, Ctrl-C, and
// every breach of the calling contract, before the host unwinds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "gaugebench/debug_hooks.h"
#include "gaugebench/result.h"
#include "gaugebench/gdb_protocol.h"

namespace gaugebench::gdb {

struct StubOptions {
    uint16_t port = 0;                // 0: any free port
    std::string module;               // the module file name to debug; empty: the first loaded
    std::filesystem::path symbols;    // the file gdb reads symbols from; empty: found beside the module
};

// The file holding a module's symbols: FILE.debug beside it if there is one, else the module.
std::filesystem::path symbolFileFor(const std::filesystem::path& module);

class Stub : public DebugHooks, public std::enable_shared_from_this<Stub> {
public:
    // Listens on 127.0.0.1:port (one client, once).
    static Result<std::shared_ptr<Stub>> listen(const StubOptions& options);
    ~Stub() override;
    Stub(const Stub&) = delete;
    Stub& operator=(const Stub&) = delete;

    uint16_t port() const { return port_; }
    // What setDebuggerOffer calls: this stub for the module it debugs, nothing for others.
    std::shared_ptr<DebugHooks> offer(const DebugImage& image);
    // The command ended with `code`: a client waiting for a stop is told the run exited.
    void finish(int code);

    bool breakpointAt(uint32_t address) const override;
    bool watched(uint32_t address, uint32_t length, bool write) const override;
    bool interruptRequested() override;
    DebugResume stopped(const DebugStop& stop, Machine& machine) override;

private:
    explicit Stub(StubOptions options) : options_(std::move(options)) {}
    bool acceptClient();
    void closeClient();
    void send(const std::string& framed);
    DebugResume serve(Target& target);

    StubOptions options_;
    int listener_ = -1;
    int client_ = -1;
    uint16_t port_ = 0;
    bool taken_ = false;     // a module is being debugged
    bool accepted_ = false;  // a client connected (it may have left since)
    bool waiting_ = false;   // the client resumed the run and waits for a stop reply
    bool interrupted_ = false;
    std::optional<Session> session_;
    PacketDecoder decoder_;
    std::string lastSent_;
};

}  // namespace gaugebench::gdb
