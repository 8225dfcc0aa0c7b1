#include "gaugebench/gdb_stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "gaugebench/machine.h"
#include "gaugebench/symbols.h"
#include "gaugebench/text.h"

namespace gaugebench::gdb {
namespace {

using Clock = std::chrono::steady_clock;
// How long the end of the run waits for the client to close after the exit reply.
constexpr std::chrono::seconds kLingerAtEnd{2};

void put16(std::string& s, uint16_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void put32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void align4(std::string& s)
{
    while (s.size() % 4) s += '\0';
}

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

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

std::string hostCodeFile()
{
    // ELF32, i386: a program header loading the page, and the sections .text (no bytes in
    // the file: gdb reads the code from the machine), .debug_frame, .symtab, .strtab and
    // .shstrtab.
    constexpr uint32_t kPage = 0x1000;
    constexpr uint32_t kEhSize = 52, kPhSize = 32, kShSize = 40;
    std::string body;  // everything after the headers, at file offset kEhSize + kPhSize
    const auto offsetOf = [&] { return static_cast<uint32_t>(kEhSize + kPhSize + body.size()); };

    // .debug_frame: one CIE whose rule for the return address (eip, DWARF register 8) is
    // "undefined", which gdb takes for the outermost frame, and one FDE over the page.
    const uint32_t frameAt = offsetOf();
    {
        std::string cie;
        put32(cie, 0xFFFFFFFF);  // CIE id
        cie += '\x01';           // version
        cie += '\0';             // no augmentation
        cie += '\x01';           // code alignment 1
        cie += '\x7c';           // data alignment -4
        cie += '\x08';           // return address: eip
        cie += "\x0c\x04\x04";   // DW_CFA_def_cfa esp, 4
        cie += "\x07\x08";       // DW_CFA_undefined eip
        while ((cie.size() + 4) % 4) cie += '\0';  // DW_CFA_nop
        put32(body, static_cast<uint32_t>(cie.size()));
        body += cie;
        std::string fde;
        put32(fde, 0);  // the CIE at offset 0
        put32(fde, hostmem::kHostCode);
        put32(fde, kPage);
        put32(body, static_cast<uint32_t>(fde.size()));
        body += fde;
    }
    const uint32_t frameSize = offsetOf() - frameAt;
    align4(body);
    const std::string strtab = std::string("\0gaugebench_host\0", 18);
    const uint32_t symtabAt = offsetOf();
    body.append(16, '\0');  // the null symbol
    put32(body, 1);         // name
    put32(body, hostmem::kHostCode);
    put32(body, kPage);
    body += '\x12';  // global function
    body += '\0';
    put16(body, 1);  // in .text
    const uint32_t strtabAt = offsetOf();
    body += strtab;
    const std::string shstrtab = std::string("\0.text\0.debug_frame\0.symtab\0.strtab\0.shstrtab\0", 46);
    const uint32_t shstrtabAt = offsetOf();
    body += shstrtab;
    align4(body);
    const uint32_t sectionsAt = offsetOf();

    std::string f = std::string("\x7f" "ELF\x01\x01\x01", 7);
    f.append(9, '\0');
    put16(f, 2);  // ET_EXEC
    put16(f, 3);  // EM_386
    put32(f, 1);
    put32(f, 0);  // no entry
    put32(f, kEhSize);
    put32(f, sectionsAt);
    put32(f, 0);
    put16(f, kEhSize);
    put16(f, kPhSize);
    put16(f, 1);
    put16(f, kShSize);
    put16(f, 6);
    put16(f, 5);  // .shstrtab
    // PT_LOAD, read and execute, the whole page.
    for (uint32_t v : {1u, 0u, hostmem::kHostCode, hostmem::kHostCode, 0u, kPage, 5u, kPage}) put32(f, v);
    f += body;
    struct Section {
        uint32_t name, type, flags, address, offset, size, link, info, align, entsize;
    };
    const Section sections[] = {
        {},
        {1, 8, 6, hostmem::kHostCode, sectionsAt, kPage, 0, 0, 16, 0},   // .text: NOBITS, alloc + exec
        {7, 1, 0, 0, frameAt, frameSize, 0, 0, 4, 0},                    // .debug_frame
        {20, 2, 0, 0, symtabAt, 32, 4, 1, 4, 16},                        // .symtab
        {28, 3, 0, 0, strtabAt, static_cast<uint32_t>(strtab.size()), 0, 0, 1, 0},
        {36, 3, 0, 0, shstrtabAt, static_cast<uint32_t>(shstrtab.size()), 0, 0, 1, 0},
    };
    for (const Section& s : sections)
        for (uint32_t v : {s.name, s.type, s.flags, s.address, s.offset, s.size, s.link, s.info, s.align, s.entsize})
            put32(f, v);
    return f;
}

namespace {

// The machines as gdb reads and writes them: registers of the machine that stands still (or,
// at a stop in the host, the last one's, read-only); memory of the module whose image holds
// the address, host memory of that machine. gdb may write module memory and the stack, never
// the rest of host memory: the host's code, its data, the service table and the records.
class RoutedTarget : public Target {
public:
    RoutedTarget(Machine* current, Machine* last, const std::vector<Machine*>& all, std::function<std::string()> heap)
        : current_(current), last_(last), all_(all), heap_(std::move(heap)),
          past_(current && current->history() && current->history()->inPast() ? current->history() : nullptr)
    {
    }
    std::string heapListing() override { return heap_ ? heap_() : std::string(); }
    DebugRegisters registers() override
    {
        if (past_) return past_->registers();
        if (Machine* m = current_ ? current_ : last_) return m->debugRegisters();
        DebugRegisters r;
        r.eip = hostmem::kSentinel;
        return r;
    }
    void setRegisters(const DebugRegisters& r) override
    {
        if (current_ && !past_) current_->setDebugRegisters(r);
    }
    // In the past, registers and memory are what they were: shown, never set.
    bool registersWritable() const override { return current_ != nullptr && !past_; }
    bool readMemory(uint32_t address, uint32_t length, uint8_t* out) override
    {
        Machine* m = owner(address, length);
        if (!m) return false;
        if (past_ && m == current_) return past_->read(address, length, out);
        auto bytes = m->read(address, length);
        if (!bytes) return false;
        std::memcpy(out, bytes->data(), length);
        return true;
    }
    bool writeMemory(uint32_t address, const uint8_t* data, uint32_t length) override
    {
        if (!current_ || past_) return false;  // the run stands in the host (a machine may be starting a call), or in the past
        const bool stack = address >= hostmem::kStackLow && static_cast<uint64_t>(address) + length <= hostmem::kEnd;
        Machine* m = owner(address, length);
        if (!m || (!m->inImage(address, length) && !stack)) return false;
        return m->write(address, data, length).ok();
    }

private:
    Machine* owner(uint32_t address, uint32_t length) const
    {
        if (current_ && current_->inImage(address, length)) return current_;
        for (Machine* m : all_)
            if (m->inImage(address, length)) return m;
        Machine* near = current_ ? current_ : last_;
        if (address >= hostmem::kBase) return near;
        // The regions beside the image (the heap, the thread's and process's blocks).
        return near && near->pageRun(address) && near->pageRun(address + length - 1) ? near : nullptr;
    }
    Machine* current_;
    Machine* last_;
    const std::vector<Machine*>& all_;
    std::function<std::string()> heap_;  // the stopped (or last) machine's module's heap
    History* past_;  // the current machine's past, where the view stands in it
};

}  // namespace

Result<std::shared_ptr<Stub>> Stub::listen(const StubOptions& options)
{
    std::shared_ptr<Stub> stub(new Stub(options));
    // One bound for the past of every module the command runs.
    stub->options_.history.pool = std::make_shared<std::atomic<uint64_t>>(0);
    stub->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (stub->listener_ < 0) return makeError(ErrorKind::Io, std::string("cannot open a socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(options.port);
    if (::bind(stub->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(stub->listener_, 1) != 0)
        return makeError(ErrorKind::Io, "cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(stub->listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    stub->port_ = ntohs(addr.sin_port);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return makeError(ErrorKind::Io, std::string("cannot make a pipe: ") + std::strerror(errno));
    stub->wakeRead_ = pipe[0];
    stub->wakeWrite_ = pipe[1];
    // The host's code page, for gdb to read as a library: a file of the stub's own (made
    // anew, never one already there), as long as the stub lives. Without it gdb's backtraces
    // end with its warning, nothing worse.
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (!ec) {
        std::string name = (tmp / "gaugebench-host-XXXXXX.elf").string();
        const int fd = ::mkstemps(name.data(), 4);
        if (fd >= 0) {
            const std::string bytes = hostCodeFile();
            const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
            ::close(fd);
            if (written) stub->hostFile_ = name;
            else ::unlink(name.c_str());
        }
    }
    stub->session_.emplace(ImageInfo{});
    stub->session_->setReverse(options.reverse);
    stub->updateLibraries();
    stub->thread_ = std::thread(&Stub::serveLoop, stub.get());
    return stub;
}

Stub::~Stub()
{
    finish(0);
    for (int fd : {listener_, client_, wakeRead_, wakeWrite_})
        if (fd >= 0) ::close(fd);
    if (!hostFile_.empty()) {
        std::error_code ec;
        std::filesystem::remove(hostFile_, ec);
    }
}

Stub::Attached* Stub::attachedFor(const Machine* machine)
{
    for (Attached& a : attached_)
        if (a.machine == machine) return &a;
    return nullptr;
}

std::shared_ptr<DebugHooks> Stub::offer(Machine& machine, const DebugImage& image)
{
    std::lock_guard lock(mutex_);
    if (ending_ || detached_) return nullptr;
    const bool named = options_.module.empty() || image.file.filename() == options_.module;
    std::error_code ec;
    const bool first = named && session_->image().symbolFile.empty();
    const std::filesystem::path symbols = first && !options_.symbols.empty() ? options_.symbols
                                          : image.file.empty()              ? std::filesystem::path()
                                                                            : symbolFileFor(image.file);
    Attached a{&machine, image, symbols.empty() ? std::string() : std::filesystem::absolute(symbols, ec).string(),
               machine.instructionBudget(), named};
    if (first) {
        // gdb's program: the first module named (or loaded); the others are its libraries.
        ImageInfo info;
        info.symbolFile = a.symbolFile;
        info.loadOffset = static_cast<int64_t>(image.base) - static_cast<int64_t>(image.preferredBase);
        session_->setImage(std::move(info));
    }
    if (session_->budget().off) machine.setInstructionBudget(std::numeric_limits<uint64_t>::max());
    if (options_.reverse) machine.recordHistory(options_.history);
    // gdb has one address space: two modules mapped over each other are one place to it.
    const uint64_t start = machine.imageBase(), end = start + machine.imageSize();
    for (const Attached& other : attached_)
        if (const uint64_t otherStart = other.machine->imageBase();
            other.image.file != image.file && start < otherStart + other.machine->imageSize() && otherStart < end)
            std::fprintf(stderr,
                         "gaugebench debug: %s at %s overlaps %s: gdb sees only one of them there (give each module of "
                         "the panel an IMAGE_BASE of its own)\n",
                         printable(image.file.filename().string()).c_str(), hex(machine.imageBase()).c_str(),
                         printable(other.image.file.filename().string()).c_str());
    attached_.push_back(std::move(a));
    updateLibraries();
    return shared_from_this();
}

void Stub::released(Machine& machine)
{
    std::lock_guard lock(mutex_);
    attached_.erase(std::remove_if(attached_.begin(), attached_.end(), [&](const Attached& a) { return a.machine == &machine; }),
                    attached_.end());
    if (last_ == &machine) last_ = attached_.empty() ? nullptr : attached_.back().machine;
    updateLibraries();
}

void Stub::output(Machine&, const std::string& text)
{
    std::lock_guard lock(mutex_);
    // The client takes console output only while the run goes on at its word: between its
    // continue or step and the stop reply (or the exit reply). A line written at any other
    // time is not shown.
    if (client_ < 0 || !waiting_ || held_ || ending_) return;
    for (const std::string& packet : consoleOutput(text + "\n")) {
        lastSent_ = frame(packet);
        send(lastSent_);
    }
}

void Stub::updateLibraries()
{
    std::vector<LibraryInfo> libraries;
    if (!hostFile_.empty()) libraries.push_back({std::filesystem::absolute(hostFile_).string(), hostmem::kHostCode});
    for (const Attached& a : attached_) {
        if (a.symbolFile.empty() || a.symbolFile == session_->image().symbolFile) continue;
        const bool seen = std::any_of(libraries.begin(), libraries.end(), [&](const LibraryInfo& l) {
            return l.file == a.symbolFile && l.firstSection == a.image.firstSection;
        });
        if (!seen) libraries.push_back({a.symbolFile, a.image.firstSection});
    }
    session_->setLibraries(std::move(libraries));
}

void Stub::applyBudget()
{
    const BudgetSetting& b = session_->budget();
    if (b.serial == budgetSerial_) return;
    budgetSerial_ = b.serial;
    for (const Attached& a : attached_) a.machine->setInstructionBudget(b.off ? std::numeric_limits<uint64_t>::max() : a.budget);
}

void Stub::wake()
{
    const char c = 0;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &c, 1);
}

void Stub::send(const std::string& framed)
{
    if (client_ < 0) return;
    size_t at = 0;
    while (at < framed.size()) {
        const ssize_t n = ::send(client_, framed.data() + at, framed.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            clientGone();
            return;
        }
        at += static_cast<size_t>(n);
    }
}

bool Stub::breakpointAt(uint32_t address) const { return live_.load(std::memory_order_relaxed) && session_->breakpointAt(address); }

bool Stub::watched(uint32_t address, uint32_t length, bool write) const
{
    return live_.load(std::memory_order_relaxed) && session_->watched(address, length, write);
}

bool Stub::watchedHostWrite(uint32_t address, uint32_t length)
{
    // gdb's own writes (made on the stub's thread) are no host writes.
    if (!live_.load(std::memory_order_relaxed) || std::this_thread::get_id() == thread_.get_id()) return false;
    std::lock_guard lock(mutex_);
    return session_->watched(address, length, true);
}

void Stub::raiseInterrupt()
{
    if (interrupt_) return;
    interrupt_ = true;
    interruptAt_ = Clock::now();
    attention.store(true, std::memory_order_release);
}

void Stub::stopAtNextInstruction()
{
    std::lock_guard lock(mutex_);
    if (ending_ || detached_) return;
    stopNext_ = true;
    attention.store(true, std::memory_order_release);
}

void Stub::hold(Machine* machine, DebugStop stop)
{
    held_ = Held{machine, std::nullopt};
    interrupt_ = false;
    stepFromHost_ = false;
    if (machine) stopNext_ = false;
    started_ = true;
    attention.store(true, std::memory_order_release);  // every other machine waits at its next instruction
    setDebuggerHoldsRun(true);
    if (machine) last_ = machine;
    std::vector<std::string> console;
    const std::string reply = session_->stopReply(stop, console);
    if (client_ >= 0 && waiting_) {
        for (const auto& text : console) send(frame(text));
        lastSent_ = frame(reply);
        send(lastSent_);
        waiting_ = false;
    }
    wake();  // packets that came while the run went on are answered now
}

void Stub::release(DebugResume resume)
{
    if (!held_ || held_->resume) return;
    if (held_->machine) {
        held_->resume = resume;  // the machine's thread takes it and goes on
    } else {
        held_.reset();
        stepFromHost_ = resume == DebugResume::Step;
        attention.store(interrupt_ || stepFromHost_ || stopNext_, std::memory_order_release);
        setDebuggerHoldsRun(false);
    }
    changed_.notify_all();
}

void Stub::clientGone()
{
    // The run goes on from where it stands, not from the past gdb looked at.
    if (held_ && held_->machine && held_->machine->history()) held_->machine->history()->backToLive();
    if (client_ >= 0) ::close(client_);
    client_ = -1;
    live_.store(false, std::memory_order_relaxed);
    detached_ = true;
    waiting_ = false;
    interrupt_ = false;
    stepFromHost_ = false;
    stopNext_ = false;
    inbox_.clear();
    release(DebugResume::Detach);
    attention.store(false, std::memory_order_release);
    setDebuggerHoldsRun(false);
    changed_.notify_all();
}

DebugResume Stub::stopped(const DebugStop& stop, Machine& machine)
{
    std::unique_lock lock(mutex_);
    // One stop at a time: a machine that comes while another stop (or one in the host) is
    // served waits for its end.
    changed_.wait(lock, [&] { return ending_ || detached_ || !held_; });
    if (ending_ || detached_) return DebugResume::Detach;
    last_ = &machine;
    const Attached* a = attachedFor(&machine);
    const bool named = a && a->named;
    DebugStop shown = stop;
    bool show = false;
    switch (stop.event) {
    case DebugEvent::Entry:
        show = !started_ && options_.holdAtStart && named;
        break;
    case DebugEvent::Interrupt:
        if (stopNext_ && named) {
            shown.event = DebugEvent::Step;
            show = true;
        } else if (stepFromHost_) {
            shown.event = DebugEvent::Step;
            show = true;
        } else {
            // The first stop a client's arrival asks for is in the module named, when one is.
            show = interrupt_ && (started_ || named);
        }
        break;
    default:
        show = client_ >= 0;
    }
    if (!show) return DebugResume::Pass;
    if (stop.event == DebugEvent::Watch && stop.hostWrite) {
        const std::string what = std::to_string(stop.dataLength) + " bytes at " + hex(stop.dataAddress);
        if (stop.inService) {
            shown.text = "the host's service " + stop.service + " wrote " + what + " (the module called it just before this instruction)";
        } else {
            shown.text = "the host wrote " + what + " before this call";
        }
    }
    if (stop.event == DebugEvent::Fault && stop.budget)
        shown.text += " (in gdb, `monitor budget off` lifts the budget)";
    hold(&machine, shown);
    changed_.wait(lock, [&] { return ending_ || detached_ || held_->resume.has_value(); });
    const DebugResume resume = ending_ || detached_ ? DebugResume::Detach : *held_->resume;
    held_.reset();
    attention.store(interrupt_ || stepFromHost_ || stopNext_, std::memory_order_release);
    setDebuggerHoldsRun(false);
    changed_.notify_all();
    wake();
    return resume;
}

void Stub::handleEvents(std::unique_lock<std::mutex>&)
{
    std::vector<Machine*> machines;
    for (const Attached& a : attached_) machines.push_back(a.machine);
    while (!inbox_.empty() && client_ >= 0) {
        PacketDecoder::Event& e = inbox_.front();
        switch (e.kind) {
        case PacketDecoder::Kind::Interrupt:
            if (!held_ || held_->resume) raiseInterrupt();
            break;
        case PacketDecoder::Kind::Ack:
            break;
        case PacketDecoder::Kind::Nack:
            if (!lastSent_.empty()) send(lastSent_);
            break;
        case PacketDecoder::Kind::BadChecksum:
            send("-");
            break;
        case PacketDecoder::Kind::TooLong:
            send("+");
            lastSent_ = frame("E01");
            send(lastSent_);
            break;
        case PacketDecoder::Kind::Packet: {
            if (!held_ || held_->resume) return;  // answered at the next stop
            send("+");
            const Attached* shown = attachedFor(held_->machine ? held_->machine : last_);
            RoutedTarget target(held_->machine, last_, machines, shown ? shown->image.heapListing : nullptr);
            const Reply r = session_->handle(e.payload, target);
            applyBudget();
            if (r.send) {
                lastSent_ = frame(r.payload);
                send(lastSent_);
            }
            switch (r.action) {
            case Action::None:
                break;
            case Action::Continue:
            case Action::Step:
            case Action::ReverseStep:
            case Action::ReverseContinue:
                waiting_ = true;
                if (throughHistory(r.action)) break;
                release(r.action == Action::Step ? DebugResume::Step : DebugResume::Continue);
                break;
            case Action::Detach:
                clientGone();
                return;
            case Action::Kill: {
                clientGone();
                // Straight to the descriptor: while module code runs the C library's stderr
                // may point at the machine's capture.
                if (!hostFile_.empty()) ::unlink(hostFile_.c_str());
                static const char line[] = "gaugebench debug: the debugger killed the run\n";
                [[maybe_unused]] const ssize_t n = ::write(2, line, sizeof line - 1);
                std::_Exit(1);
            }
            }
            break;
        }
        }
        inbox_.pop_front();
    }
}

bool Stub::throughHistory(Action action)
{
    const bool backward = action == Action::ReverseStep || action == Action::ReverseContinue;
    Machine* machine = held_ ? held_->machine : nullptr;
    History* history = machine ? machine->history() : nullptr;
    if (!backward && !(history && history->inPast())) return false;
    // gdb prints the reason from console output, then reports the error reply.
    const auto refuse = [&](const std::string& why) {
        for (const std::string& packet : consoleOutput("gaugebench: " + why + "\n")) send(frame(packet));
        lastSent_ = frame("E01");
        send(lastSent_);
        waiting_ = false;
    };
    if (!history) {
        refuse(machine ? "this machine keeps no past (reverse execution is off)"
                       : "the run stands in the host: going back starts from a stop in module code");
        return true;
    }
    // Ctrl-C while the past runs again: the view stops where it stands.
    const auto interrupted = [this] {
        char bytes[64];
        const ssize_t n = client_ < 0 ? -1 : ::recv(client_, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
        const void* at = n > 0 ? std::memchr(bytes, 0x03, static_cast<size_t>(n)) : nullptr;
        if (!at) return false;
        [[maybe_unused]] const ssize_t taken = ::recv(client_, bytes, static_cast<const char*>(at) - bytes + 1, MSG_DONTWAIT);
        return true;
    };
    const HistoryPoints points{[this](uint32_t a) { return session_->breakpointAt(a); },
                               [this](uint32_t a, uint32_t n, bool w) { return session_->watched(a, n, w); }, interrupted};
    Result<HistoryStop> r = action == Action::ReverseStep     ? history->reverseStep()
                            : action == Action::ReverseContinue ? history->reverseContinue(points)
                            : action == Action::Step            ? history->step(points)
                                                                : history->forwardContinue(points);
    if (!r) {
        history->backToLive();
        refuse(errorText(r.error()));
        return true;
    }
    // Forward to the live machine with nothing on the way: it runs on (a step shows it).
    if (r->kind == HistoryStop::Kind::Live && action == Action::Continue) return false;
    showHistoryStop(*r, *machine, backward);
    return true;
}

void Stub::showHistoryStop(const HistoryStop& h, Machine& machine, bool backward)
{
    DebugStop stop;
    const History* history = machine.history();
    stop.address = history->inPast() ? history->registers().eip : machine.debugRegisters().eip;
    switch (h.kind) {
    case HistoryStop::Kind::Breakpoint:
        stop.event = DebugEvent::Breakpoint;
        break;
    case HistoryStop::Kind::Watch:
        stop.event = DebugEvent::Watch;
        stop.dataAddress = h.dataAddress;
        stop.dataLength = h.dataLength;
        stop.dataWrite = h.dataWrite;
        if (h.hostWrite) {
            const std::string what = std::to_string(h.dataLength) + " bytes at " + hex(h.dataAddress);
            const std::string who = h.service.empty() ? "the host" : "the host's service " + h.service;
            stop.text = backward ? who + " wrote " + what + (h.service.empty() ? " after this instruction" : " (this instruction called it)")
                                 : who + " wrote " + what + (h.service.empty() ? " before this instruction" : " (the module called it just before this instruction)");
        }
        break;
    case HistoryStop::Kind::Begin:
        stop.event = DebugEvent::Step;
        stop.historyBegin = true;
        break;
    case HistoryStop::Kind::Interrupt:
        stop.event = DebugEvent::Interrupt;
        break;
    default:
        stop.event = DebugEvent::Step;
    }
    std::vector<std::string> console;
    const std::string reply = session_->stopReply(stop, console);
    for (const auto& text : console) send(frame(text));
    lastSent_ = frame(reply);
    send(lastSent_);
    waiting_ = false;
}

void Stub::serveLoop()
{
    // Signals are the command's (serve waits for SIGINT and SIGTERM on a thread of its own).
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    while (!ending_) {
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {wakeRead_, POLLIN, 0};
        const bool listening = listener_ >= 0 && !accepted_;
        if (listening) fds[count++] = {listener_, POLLIN, 0};
        const int client = client_;
        if (client >= 0) fds[count++] = {client, POLLIN, 0};
        int timeout = -1;
        if (interrupt_ && !held_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(interruptAt_ + kHostStopAfter - Clock::now());
            timeout = static_cast<int>(std::max<int64_t>(0, left.count()) + 1);
        }
        lock.unlock();
        const int ready = ::poll(fds, count, timeout);
        lock.lock();
        if (ending_) break;
        if (ready > 0) {
            char drain[64];
            while (::read(wakeRead_, drain, sizeof drain) > 0) {}
            for (nfds_t i = 1; i < count; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (listening && fds[i].fd == listener_) {
                    int fd;
                    do
                        fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    while (fd < 0 && errno == EINTR);
                    if (fd < 0) continue;
                    // One client, once: the listening socket goes, so a second one is refused.
                    ::close(listener_);
                    listener_ = -1;
                    int one = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    client_ = fd;
                    accepted_ = true;
                    live_.store(true, std::memory_order_relaxed);
                    // A run that did not wait for gdb stops where it is.
                    if (!options_.holdAtStart && !options_.handOver && !held_) raiseInterrupt();
                } else if (fds[i].fd == client && client == client_) {
                    char buffer[4096];
                    const ssize_t n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                    if (n <= 0) {
                        clientGone();
                        continue;
                    }
                    std::vector<PacketDecoder::Event> events;
                    decoder_.feed(std::string_view(buffer, static_cast<size_t>(n)), events);
                    for (auto& e : events) inbox_.push_back(std::move(e));
                }
            }
        }
        handleEvents(lock);
        // Ctrl-C that module code did not answer: the run stops in the host.
        if (interrupt_ && !held_ && Clock::now() >= interruptAt_ + kHostStopAfter) {
            DebugStop stop;
            stop.event = DebugEvent::Interrupt;
            hold(nullptr, stop);
            handleEvents(lock);
        }
    }
}

void Stub::finish(int code)
{
    {
        std::lock_guard lock(mutex_);
        if (ending_) return;
        if (client_ >= 0 && waiting_) send(frame(Session::exitReply(code)));
        ending_ = true;
        live_.store(false, std::memory_order_relaxed);
        attention.store(false, std::memory_order_release);
        setDebuggerHoldsRun(false);
        changed_.notify_all();
    }
    wake();
    if (thread_.joinable()) thread_.join();
    // The client may still be sending (its acknowledgements of the last packets, the console
    // output's among them): a socket closed with bytes unread resets the connection, and the
    // client loses what it has not read yet, the exit reply too. So nothing more goes out, and
    // what comes in is read until the client closes, for at most kLingerAtEnd.
    if (client_ >= 0) {
        ::shutdown(client_, SHUT_WR);
        for (const auto until = Clock::now() + kLingerAtEnd;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{client_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left) + 1) <= 0) break;
            char drain[4096];
            const ssize_t n = ::recv(client_, drain, sizeof drain, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        }
    }
}

}  // namespace gaugebench::gdb
