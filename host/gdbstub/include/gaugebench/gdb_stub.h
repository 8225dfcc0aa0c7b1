// The gdb stub: a socket on 127.0.0.1 serving the GDB remote serial protocol for the modules'
// code. Set as the process's debugger (setDebuggerOffer), it attaches to every module the
// command loads (gdb sees the first, or the one named, as its program and the others as
// libraries) and stops where the client asks: breakpoints, single steps, watched memory (the
// host's writes included), Ctrl-C, and every breach of the calling contract, before the host
// unwinds it.
//
// A thread of its own owns the socket: it answers every packet at once, whether module code
// runs, stands at a stop, or the host works between calls. Ctrl-C stops module code at its
// next instruction; when none runs within kHostStopAfter, the run stops in the host: module
// code waits at its next instruction until gdb resumes, and gdb reads the last machine's
// registers (read-only) and any module's memory. What a module writes (OutputDebugString,
// stdout, a message box) while gdb has it running goes to gdb's console.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gaugebench/debug_hooks.h"
#include "gaugebench/history.h"
#include "gaugebench/result.h"
#include "gaugebench/gdb_protocol.h"

namespace gaugebench::gdb {

struct StubOptions {
    uint16_t port = 0;                // 0: any free port
    std::string module;               // the module file name to stop in first; empty: the first loaded
    std::filesystem::path symbols;    // the file gdb reads that module's symbols from; empty: found beside it
    // True: the run waits at the first instruction of that module until gdb connects. False
    // (a server): the run goes on, and stops where it is when gdb connects.
    bool holdAtStart = true;
    // True: the command hands the run over (stopAtNextInstruction) at a point of its own; the
    // run neither waits at the start nor stops when gdb connects before that.
    bool handOver = false;
    // Reverse execution: every machine keeps its past (snapshots every so many instructions,
    // within a bound of memory), and gdb's reverse-stepi and reverse-continue go back through it.
    bool reverse = true;
    HistoryOptions history;
};

// How long Ctrl-C waits for module code to come to a stop before the run stops in the host.
inline constexpr std::chrono::milliseconds kHostStopAfter{20};

// The file holding a module's symbols: FILE.debug beside it if there is one, else the module.
std::filesystem::path symbolFileFor(const std::filesystem::path& module);

// An ELF file describing the host's code page for gdb: one function, `gaugebench_host`, over
// the page, and frame information that makes it the outermost frame, so that a backtrace
// from module code ends there cleanly.
std::string hostCodeFile();

class Stub : public DebugHooks, public std::enable_shared_from_this<Stub> {
public:
    // Listens on 127.0.0.1:port (one client, once) and starts the thread that serves it.
    static Result<std::shared_ptr<Stub>> listen(const StubOptions& options);
    ~Stub() override;
    Stub(const Stub&) = delete;
    Stub& operator=(const Stub&) = delete;

    uint16_t port() const { return port_; }
    // What setDebuggerOffer calls: the hooks for every module's machine.
    std::shared_ptr<DebugHooks> offer(Machine& machine, const DebugImage& image);
    // The run stops at the next instruction of module code (of the module StubOptions::module
    // names, when it names one), shown to gdb as a step's stop (SIGTRAP); a client that has not
    // connected yet finds the run standing there.
    void stopAtNextInstruction();
    // The command ended with `code`: a client waiting for a stop is told the run exited.
    void finish(int code);

    bool breakpointAt(uint32_t address) const override;
    bool watched(uint32_t address, uint32_t length, bool write) const override;
    bool watchedHostWrite(uint32_t address, uint32_t length) override;
    DebugResume stopped(const DebugStop& stop, Machine& machine) override;
    void released(Machine& machine) override;
    // A line the module wrote: on gdb's console while the run goes on at gdb's word.
    void output(Machine& machine, const std::string& text) override;

private:
    struct Attached {
        Machine* machine;
        DebugImage image;
        std::string symbolFile;
        uint64_t budget;  // the command's own
        bool named;       // the module StubOptions::module names (or any, without a name)
    };
    // The stop being served: a machine standing in module code, or the host.
    struct Held {
        Machine* machine = nullptr;  // null: the run stands in the host
        std::optional<DebugResume> resume;
    };

    explicit Stub(StubOptions options) : options_(std::move(options)) {}
    void serveLoop();
    void handleEvents(std::unique_lock<std::mutex>& lock);
    void hold(Machine* machine, DebugStop stop);  // shows the stop to the client
    // A resume gdb asked for that the machine's past answers (going back, or forward while
    // the view stands in the past): true when it did.
    bool throughHistory(Action action);
    void showHistoryStop(const HistoryStop& stop, Machine& machine, bool backward);
    void release(DebugResume resume);
    void raiseInterrupt();
    void clientGone();
    void send(const std::string& framed);
    void wake();
    void updateLibraries();
    void applyBudget();
    Attached* attachedFor(const Machine* machine);

    StubOptions options_;
    int listener_ = -1;
    int client_ = -1;
    int wakeRead_ = -1, wakeWrite_ = -1;
    uint16_t port_ = 0;
    std::filesystem::path hostFile_;  // hostCodeFile() on disk, for gdb

    mutable std::mutex mutex_;  // everything below
    std::condition_variable changed_;
    std::thread thread_;
    bool ending_ = false;
    bool accepted_ = false;   // a client connected (it may have left since)
    bool detached_ = false;   // the client left: the run goes on without a debugger
    bool waiting_ = false;    // the client resumed the run and waits for a stop reply
    bool started_ = false;    // the first stop was shown
    bool interrupt_ = false;  // Ctrl-C (or a client's arrival) waits for a stop
    std::chrono::steady_clock::time_point interruptAt_;
    bool stepFromHost_ = false;  // a step from a stop in the host: the next module instruction stops
    bool stopNext_ = false;      // stopAtNextInstruction(): the named module's next instruction stops
    std::optional<Held> held_;
    unsigned budgetSerial_ = 0;
    std::vector<Attached> attached_;
    Machine* last_ = nullptr;  // the machine that ran last, whose registers a stop in the host shows
    std::atomic<bool> live_{false};  // a client is connected: breakpoints and watches count
    std::optional<Session> session_;
    PacketDecoder decoder_;
    std::deque<PacketDecoder::Event> inbox_;  // packets that came while the run went on
    std::string lastSent_;
};

}  // namespace gaugebench::gdb
