// The GDB remote serial protocol as the stub speaks it, without a socket: the framing of the
// byte stream (PacketDecoder) and the answer to each packet (Session), over a Target that
// reads and writes the stopped machine. Pure functions of their input: tested and fuzzed as
// they are.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gaugebench/debug_hooks.h"

namespace gaugebench::gdb {

// The longest packet payload a client may send (and the PacketSize the stub announces).
// A longer packet is read to its end, dropped and answered with an error.
inline constexpr size_t kMaxPacket = 4096;
// The most bytes one memory read or write moves.
inline constexpr uint32_t kMaxMemory = (kMaxPacket - 32) / 2;
inline constexpr size_t kMaxBreakpoints = 1024;
inline constexpr size_t kMaxWatchpoints = 32;

class PacketDecoder {
public:
    enum class Kind {
        Packet,       // a whole packet, checksum right: `payload` holds it
        Interrupt,    // 0x03 outside a packet
        Ack,          // '+'
        Nack,         // '-': the last reply is to be sent again
        BadChecksum,  // a whole packet whose checksum is wrong: answer '-'
        TooLong,      // a whole packet longer than kMaxPacket: answer with an error
    };
    struct Event {
        Kind kind;
        std::string payload;
    };
    // Appends the events the bytes complete; a packet may span calls. Bytes outside a packet
    // other than '+', '-' and 0x03 are ignored.
    void feed(std::string_view bytes, std::vector<Event>& out);

private:
    enum class State { Idle, Payload, Escape, Check1, Check2 };
    State state_ = State::Idle;
    std::string payload_;
    bool overflow_ = false;
    uint8_t sum_ = 0;
    uint8_t check_ = 0;
};

// "$payload#cs", with '$', '#', '}' and '*' escaped.
std::string frame(std::string_view payload);

// The most bytes of text one console output packet carries.
inline constexpr size_t kMaxConsoleText = 512;
// The console output packets ('O' and the text's bytes in hex) that show `text` on the
// client's console as it is, newlines and all; none for no text. The client takes them only
// while the target runs: after a continue or a step, before its stop reply.
std::vector<std::string> consoleOutput(std::string_view text);

// What the stub reads and changes of the stopped machine.
class Target {
public:
    virtual ~Target() = default;
    virtual DebugRegisters registers() = 0;
    virtual void setRegisters(const DebugRegisters& r) = 0;
    virtual bool readMemory(uint32_t address, uint32_t length, uint8_t* out) = 0;
    virtual bool writeMemory(uint32_t address, const uint8_t* data, uint32_t length) = 0;
    // False where the run stands in the host, not in module code: registers are shown, not set.
    virtual bool registersWritable() const { return true; }
    // `monitor heap`: the live blocks of the stopped module's checked heap ("" for none).
    virtual std::string heapListing() { return {}; }
};

// What the client is told about the module's file.
struct ImageInfo {
    std::string symbolFile;  // the file gdb reads symbols from (empty: none)
    int64_t loadOffset = 0;  // mapped base minus linked base
};

// Another file of code the client is told about: each further module, the host's code page.
struct LibraryInfo {
    std::string file;           // the file gdb reads its symbols from
    uint32_t firstSection = 0;  // where its first section is mapped
};

// The instruction budget as gdb's `monitor budget` sets it: the command's own, or none.
struct BudgetSetting {
    bool off = false;
    unsigned serial = 0;  // counts the changes
};

// ReverseStep, ReverseContinue: gdb's reverse-stepi and reverse-continue (bs, bc), answered
// from the machine's past when the session offers reverse execution.
enum class Action { None, Continue, Step, Detach, Kill, ReverseStep, ReverseContinue };

struct Reply {
    bool send = true;  // false: the answer is the next stop reply
    std::string payload;
    Action action = Action::None;
};

class Session {
public:
    explicit Session(ImageInfo image) : image_(std::move(image)) {}

    // The module gdb takes as its program, once known.
    void setImage(ImageInfo image) { image_ = std::move(image); }
    const ImageInfo& image() const { return image_; }
    // The libraries the next stop reply announces, if they changed.
    void setLibraries(std::vector<LibraryInfo> libraries);
    const BudgetSetting& budget() const { return budget_; }
    // Whether the client is offered reverse execution (qSupported's ReverseStep+ and
    // ReverseContinue+); without it bs and bc are unknown packets.
    void setReverse(bool on) { reverse_ = on; }

    // The answer to one packet's payload, `target` standing stopped.
    Reply handle(std::string_view packet, Target& target);

    // The stop reply for `stop`, remembered for '?'; a fault's text goes first as console
    // output packets (returned in `console`, already framed payloads).
    std::string stopReply(const DebugStop& stop, std::vector<std::string>& console);
    static std::string exitReply(int code);

    bool breakpointAt(uint32_t address) const { return breakpoints_.count(address) != 0; }
    bool watched(uint32_t address, uint32_t length, bool write) const;
    void clearPoints();

private:
    struct Watch {
        uint32_t address, length;
        char type;  // '2' write, '3' read, '4' access
    };
    Reply point(std::string_view args, bool insert);
    Reply xfer(std::string_view args);
    Reply monitor(std::string_view hexCommand, Target& target);
    Reply resume(std::string_view args, bool step, bool withSignal, Target& target);
    Reply vCont(std::string_view args, Target& target);

    ImageInfo image_;
    std::set<uint32_t> breakpoints_;
    std::vector<Watch> watches_;
    std::string lastStop_ = "S05";
    bool swbreak_ = false;
    std::string libraries_ = "<library-list/>\n";
    bool librariesRead_ = false;
    bool librariesChanged_ = false;
    BudgetSetting budget_;
    bool reverse_ = false;
};

// The target description: i386 core (general, segment and x87 registers) and SSE.
std::string_view targetXml();

// Registers in gdb's order and sizes: 308 bytes.
std::vector<uint8_t> encodeRegisters(const DebugRegisters& r);
bool decodeRegisters(const std::vector<uint8_t>& bytes, DebugRegisters& r);

}  // namespace gaugebench::gdb
