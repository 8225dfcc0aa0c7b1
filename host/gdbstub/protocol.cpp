/*
 * Turns bytes from gdb into answers and stops into packets. PacketDecoder::feed cuts the byte
 * stream into events; Session::handle takes one unframed payload and answers it from the session's
 * own points, budget and library list or from the Target it is given, returning text, an Action
 * for the caller, or both. Stops travel the other way: stopReply describes a DebugStop and keeps
 * the text for a later '?'. frame wraps a payload for the wire. What gdb announced in qSupported
 * and which library list it has read are kept in the session and change later stop replies.
 */
#include "gaugebench/gdb_protocol.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace gaugebench::gdb {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Takes both cases, since a client may send either; toHex writes lower case. -1 marks anything
// that is not a hex digit.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A hex number that fits 32 bits (leading zeros allowed, at most 16 digits).
bool parseHex32(std::string_view s, uint32_t& out)
{
    if (s.empty() || s.size() > 16) return false;
    uint64_t v = 0;
    for (char c : s) {
        const int d = hexValue(c);
        if (d < 0) return false;
        v = v << 4 | static_cast<uint64_t>(d);
        // Checked after each digit, so the next shift by four cannot overflow 64 bits:
        // "0000000008048000" passes, "100000000" fails at its ninth digit.
        if (v > 0xFFFFFFFFull) return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// An empty string gives true and no bytes. After a bad digit `out` holds the bytes before it, so
// callers use it only on true.
bool parseHexBytes(std::string_view s, std::vector<uint8_t>& out)
{
    if (s.size() % 2 != 0) return false;
    out.clear();
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        const int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// Two digits per byte in memory order, with no swapping: a little-endian 0x12345678 comes out as
// "78563412".
std::string toHex(const uint8_t* data, size_t n)
{
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[data[i] >> 4];
        s += kDigits[data[i] & 15];
    }
    return s;
}

// No leading zeros and no "0x", the form the protocol uses for numbers such as addresses; register
// contents go through toHex instead, as bytes in target order.
std::string hex32(uint32_t v)
{
    char b[12];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

// Splits "a,b" at the first `sep`; false if it is missing.
bool split(std::string_view s, char sep, std::string_view& left, std::string_view& right)
{
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) return false;
    left = s.substr(0, at);
    right = s.substr(at + 1);
    return true;
}

// Register sizes in gdb's order: eax..gs, st0..st7, the eight x87 words, xmm0..7, mxcsr.
constexpr size_t kRegisterCount = 41;
// Must agree with encodeRegisters, decodeRegisters and the order of registers in targetXml: 'p'
// and 'P' cut single registers out of the encoded block by these sizes.
constexpr size_t registerSize(size_t n) { return n < 16 ? 4 : n < 24 ? 10 : n < 32 ? 4 : n < 40 ? 16 : 4; }
// Adds up the sizes before register n: st0 (16) starts at 64, st1 at 74, xmm0 (32) at 64 + 80 + 32
// = 176. Given kRegisterCount it would be the whole block, 308.
size_t registerOffset(size_t n)
{
    size_t off = 0;
    for (size_t i = 0; i < n; ++i) off += registerSize(i);
    return off;
}
// The whole block in bytes, 64 + 80 + 32 + 128 + 4 = 308; decodeRegisters accepts no other length.
constexpr size_t kRegisterBytes = 16 * 4 + 8 * 10 + 8 * 4 + 8 * 16 + 4;

// Low byte first, as x86 keeps it in memory, whatever the host's own byte order.
void put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The top byte is widened to unsigned before its shift, since a value of 0x80 or more shifted by
// 24 does not fit a signed int.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

Reply reply(std::string payload) { return Reply{true, std::move(payload), Action::None}; }
// "E" and two hex digits: kTooMany gives "E1c". The mask keeps the text at three characters, which
// with the terminator fills the buffer exactly.
Reply error(int code)
{
    char b[4];
    std::snprintf(b, sizeof b, "E%02x", code & 0xFF);
    return reply(b);
}
constexpr int kBadPacket = 0x01;
constexpr int kNotNow = 0x03;      // the run stands in the host: registers are read-only
constexpr int kBadAddress = 0x0e;  // EFAULT
constexpr int kTooMany = 0x1c;     // ENOSPC

// A qXfer answer: 'm' and a chunk with more to come, 'l' and the last chunk.
Reply chunk(std::string_view data, std::string_view range)
{
    std::string_view off, len;
    uint32_t o = 0, n = 0;
    if (!split(range, ',', off, len) || !parseHex32(off, o) || !parseHex32(len, n)) return error(kBadPacket);
    // An offset equal to the size is accepted and yields a bare "l", the end of the data; only one
    // past it is an error.
    if (o > data.size()) return error(kBadPacket);
    n = std::min<uint32_t>(n, kMaxMemory);
    const std::string_view part = data.substr(o, n);
    // With ten bytes of data, "0,4" gives 'm' and four bytes, so gdb asks again from 4; "8,4"
    // gives 'l' and the last two. A request above kMaxMemory is cut to that and answered with 'm'
    // if data remains.
    return reply((o + part.size() >= data.size() ? "l" : "m") + std::string(part));
}

}  // namespace

// A state machine fed one byte at a time. Its state lives in the decoder between calls, so a
// packet may arrive split over several reads, and one read may hold several packets. Events are
// appended to `out` in the order they arrived; bytes between packets that mean nothing are
// dropped.
void PacketDecoder::feed(std::string_view bytes, std::vector<Event>& out)
{
    for (char ch : bytes) {
        const auto c = static_cast<uint8_t>(ch);
        switch (state_) {
        case State::Idle:
            if (c == '$') {
                state_ = State::Payload;
                payload_.clear();
                overflow_ = false;
                sum_ = 0;
            } else if (c == 0x03) {
                out.push_back({Kind::Interrupt, {}});
            } else if (c == '+') {
                out.push_back({Kind::Ack, {}});
            } else if (c == '-') {
                out.push_back({Kind::Nack, {}});
            }
            break;
        case State::Payload:
        case State::Escape:
            // Right after '}' a '#' is the escaped byte, not the end of the payload, hence the
            // test on the state.
            if (c == '#' && state_ == State::Payload) {
                state_ = State::Check1;
                break;
            }
            // Senders escape '$' within a payload, so a bare one cannot be data, even straight
            // after '}'.
            if (c == '$') {  // a packet starting over: the earlier one was cut short
                payload_.clear();
                overflow_ = false;
                sum_ = 0;
                state_ = State::Payload;
                break;
            }
            // The checksum runs over the bytes as sent, modulo 256: '}' and the byte after it
            // count before the XOR, while '$' and '#' are left out.
            sum_ = static_cast<uint8_t>(sum_ + c);
            if (state_ == State::Escape) {
                state_ = State::Payload;
                // The '}' stored as a placeholder gives way to the real byte: "}" then 0x03
                // becomes '#'. Once the payload has overflowed no placeholder was stored, and the
                // last byte kept must stay as it is.
                if (!overflow_) payload_.back() = static_cast<char>(c ^ 0x20);
                break;
            }
            // A payload that is too long is still followed to its end, with its checksum and
            // escapes, so that one TooLong event comes out and the next packet is found where it
            // starts. Only the storing stops.
            if (payload_.size() >= kMaxPacket) {
                overflow_ = true;
                if (c == '}') state_ = State::Escape;
                break;
            }
            if (c == '}') {
                state_ = State::Escape;
                payload_ += '}';  // replaced by the escaped byte
                break;
            }
            payload_ += static_cast<char>(c);
            break;
        case State::Check1: {
            const int d = hexValue(static_cast<char>(c));
            // The first digit is the high half of the checksum; Check2 joins the low half to it.
            check_ = static_cast<uint8_t>(d < 0 ? 0x100 - 1 : d << 4);
            state_ = d < 0 ? State::Idle : State::Check2;
            if (d < 0) out.push_back({Kind::BadChecksum, {}});
            break;
        }
        case State::Check2: {
            const int d = hexValue(static_cast<char>(c));
            state_ = State::Idle;
            // The checksum is judged before the length, so a damaged packet is reported as damaged
            // even when it was also too long; the client can then send it again.
            if (d < 0 || static_cast<uint8_t>(check_ | d) != sum_)
                out.push_back({Kind::BadChecksum, {}});
            else if (overflow_)
                out.push_back({Kind::TooLong, {}});
            else
                out.push_back({Kind::Packet, std::move(payload_)});
            // The move above may leave any contents behind. Clearing gives a known empty string,
            // and shrinking asks for the memory of a large packet back.
            payload_.clear();
            payload_.shrink_to_fit();
            break;
        }
        }
    }
}

// The sum is taken over the escaped form, matching what feed adds up: "OK" is 0x4f + 0x4b = 0x9a
// and becomes "$OK#9a".
std::string frame(std::string_view payload)
{
    std::string out = "$";
    uint8_t sum = 0;
    for (char ch : payload) {
        auto c = static_cast<uint8_t>(ch);
        // '*' is escaped too because in a reply it would start a run-length code. '}' goes out as
        // "}]", since 0x7d ^ 0x20 is 0x5d.
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            out += '}';
            sum = static_cast<uint8_t>(sum + '}');
            c ^= 0x20;
        }
        out += static_cast<char>(c);
        sum = static_cast<uint8_t>(sum + c);
    }
    out += '#';
    out += kDigits[sum >> 4];
    out += kDigits[sum & 15];
    return out;
}

// Writes the registers in the order that registerSize and targetXml assume. A change here needs
// the same change in those two and in decodeRegisters, or gdb shows values under the wrong names.
std::vector<uint8_t> encodeRegisters(const DebugRegisters& r)
{
    std::vector<uint8_t> b;
    b.reserve(kRegisterBytes);
    for (uint32_t v : r.gpr) put32(b, v);
    put32(b, r.eip);
    put32(b, r.eflags);
    for (uint32_t v : r.seg) put32(b, v);
    for (const auto& st : r.st) b.insert(b.end(), st, st + 10);
    for (uint32_t v : r.fpu) put32(b, v);
    for (const auto& x : r.xmm) b.insert(b.end(), x, x + 16);
    put32(b, r.mxcsr);
    return b;
}

// The inverse of encodeRegisters. The length is checked first, so on false `r` is untouched and
// the reads below stay inside the block.
bool decodeRegisters(const std::vector<uint8_t>& b, DebugRegisters& r)
{
    if (b.size() != kRegisterBytes) return false;
    const uint8_t* p = b.data();
    for (uint32_t& v : r.gpr) v = get32(p), p += 4;
    r.eip = get32(p), p += 4;
    r.eflags = get32(p), p += 4;
    for (uint32_t& v : r.seg) v = get32(p), p += 4;
    for (auto& st : r.st) std::memcpy(st, p, 10), p += 10;
    for (uint32_t& v : r.fpu) v = get32(p), p += 4;
    for (auto& x : r.xmm) std::memcpy(x, p, 16), p += 16;
    r.mxcsr = get32(p);
    return true;
}

bool Session::watched(uint32_t address, uint32_t length, bool write) const
{
    // Summed in 64 bits, so a range that reaches the top of the address space does not wrap:
    // 0xfffffffc + 4 is 0x100000000, not 0.
    const uint64_t end = static_cast<uint64_t>(address) + length;
    // Type '2' watches writes, '3' reads and '4' both: a write matches whatever is not '3', a read
    // whatever is not '2'. The ranges are half open, so a 4-byte access at 0x1000 misses a watch
    // at 0x1004 but hits one at 0x1003.
    for (const Watch& w : watches_)
        if ((write ? w.type != '3' : w.type != '2') && address < static_cast<uint64_t>(w.address) + w.length && w.address < end)
            return true;
    return false;
}

void Session::clearPoints()
{
    breakpoints_.clear();
    watches_.clear();
}

// Builds the list that qXfer:libraries hands out. Comparing it with the previous text means that
// setting the same libraries again announces nothing; a real change waits in librariesChanged_
// until the next stop reply mentions it or gdb reads the list.
void Session::setLibraries(std::vector<LibraryInfo> libraries)
{
    std::string xml = "<library-list>\n";
    for (const LibraryInfo& l : libraries) {
        std::string name;
        for (char c : l.file) {
            // A file name may hold characters that XML reserves; unescaped, they would break the
            // document for gdb's parser.
            switch (c) {
            case '&': name += "&amp;"; break;
            case '<': name += "&lt;"; break;
            case '>': name += "&gt;"; break;
            case '"': name += "&quot;"; break;
            default: name += c;
            }
        }
        xml += "<library name=\"" + name + "\"><segment address=\"0x" + hex32(l.firstSection) + "\"/></library>\n";
    }
    xml += "</library-list>\n";
    // A change is announced once gdb has read a list: it reads the first one as it connects.
    if (xml != libraries_ && librariesRead_) librariesChanged_ = true;
    libraries_ = std::move(xml);
}

// Serves gdb's "monitor" command. Both the command and the text sent back travel as hex, and
// trailing spaces are dropped before the command is compared.
Reply Session::monitor(std::string_view hexCommand, Target& target)
{
    std::vector<uint8_t> bytes;
    if (!parseHexBytes(hexCommand, bytes)) return error(kBadPacket);
    std::string command(bytes.begin(), bytes.end());
    while (!command.empty() && command.back() == ' ') command.pop_back();
    std::string out;
    if (command == "budget off") {
        // The serial moves only when the setting really flips, so it tells a change apart from the
        // same command given twice.
        if (!budget_.off) ++budget_.serial;
        budget_.off = true;
        out = "instruction budget off: module code runs until gdb stops it (monitor budget on puts it back)\n";
    } else if (command == "budget on") {
        if (budget_.off) ++budget_.serial;
        budget_.off = false;
        out = "instruction budget on: each call stops at the command's budget\n";
    } else if (command == "budget") {
        out = budget_.off ? "instruction budget off\n" : "instruction budget on\n";
    } else if (command == "heap") {
        out = target.heapListing();
        if (out.empty()) out = "no checked heap: a freestanding module, or --no-heap-check\n";
    } else {
        out = "gaugebench monitor commands:\n"
              "  monitor budget off   module code runs past the instruction budget (until gdb stops it)\n"
              "  monitor budget on    the command's instruction budget again\n"
              "  monitor budget       which of the two is in force\n"
              "  monitor heap         the live blocks of the module's checked heap, with their sites\n";
        // An empty command and "help" get the plain list; anything else gets the same list after a
        // note that the command is unknown.
        if (!command.empty() && command != "help") out = "unknown monitor command; " + out;
    }
    return reply(toHex(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
}

// Each packet is 'O' and hex, so "hi" becomes "O6869". Hex doubles the size, which is why the text
// is cut into pieces of kMaxConsoleText bytes. Empty text gives no packets.
std::vector<std::string> consoleOutput(std::string_view text)
{
    std::vector<std::string> packets;
    for (size_t at = 0; at < text.size(); at += kMaxConsoleText) {
        const std::string_view part = text.substr(at, kMaxConsoleText);
        packets.push_back("O" + toHex(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
    }
    return packets;
}

// An exit reply has two hex digits, so only the low eight bits survive: 256 reads as "W00" and -1
// as "Wff".
std::string Session::exitReply(int code)
{
    char b[8];
    std::snprintf(b, sizeof b, "W%02x", code & 0xFF);
    return b;
}

// Returns the stop packet and appends any explanation to `console`. Those packets have to go out
// ahead of the returned one, because gdb takes console output only while it still waits for the
// stop. The call also uses up a pending library announcement, so it belongs to one stop shown
// once.
std::string Session::stopReply(const DebugStop& stop, std::vector<std::string>& console)
{
    // Signals by gdb's numbers: TRAP 5, INT 2, ILL 4, SEGV 11, XCPU 24.
    std::string r;
    switch (stop.event) {
    case DebugEvent::Entry:
    case DebugEvent::Step:
        r = stop.historyBegin ? "T05replaylog:begin;" : "T05";
        break;
    case DebugEvent::Breakpoint:
        // The swbreak reason may be sent only to a client that named it in qSupported; others get
        // a plain trap.
        r = swbreak_ ? "T05swbreak:;" : "T05";
        break;
    case DebugEvent::Interrupt:
        r = "T02";
        break;
    case DebugEvent::Watch: {
        char type = stop.dataWrite ? '2' : '3';
        // The reason has to name the kind of watchpoint gdb set, so the first watch holding the
        // address decides: a write caught by a type '4' watch is "awatch". If none holds it, the
        // direction of the access chooses "watch" or "rwatch". Testing >= first keeps the unsigned
        // subtraction from wrapping.
        for (const Watch& w : watches_)
            if (stop.dataAddress >= w.address && stop.dataAddress - w.address < w.length) {
                type = w.type;
                break;
            }
        r = std::string("T05") + (type == '2' ? "watch" : type == '3' ? "rwatch" : "awatch") + ":" + hex32(stop.dataAddress) + ";";
        break;
    }
    case DebugEvent::Fault:
        // The numbers in a T packet are hex: "0b" is 11 and "18" is 24. An invalid instruction
        // takes precedence over the budget.
        r = stop.invalidInstruction ? "T04" : stop.budget ? "T18" : "T0b";
        break;
    }
    if (!stop.text.empty())
        for (std::string& packet : consoleOutput("gaugebench: " + stop.text + "\n")) console.push_back(std::move(packet));
    if (librariesChanged_) {
        r += "library:;";
        librariesChanged_ = false;
    }
    // Kept whole, reasons included, so that '?' repeats the last stop without building it anew.
    lastStop_ = r;
    return r;
}

// Handles 'Z' (insert) and 'z' (remove). Both can be repeated without harm to the tables:
// inserting a point that exists or removing one that does not is answered "OK" and changes
// nothing.
Reply Session::point(std::string_view args, bool insert)
{
    // type,addr,kind[;conditions...]: the conditions are not evaluated here (gdb does).
    args = args.substr(0, args.find(';'));
    std::string_view type, rest, addr, kind;
    uint32_t address = 0, length = 0;
    if (!split(args, ',', type, rest) || !split(rest, ',', addr, kind) || type.size() != 1 || !parseHex32(addr, address) ||
        !parseHex32(kind, length))
        return error(kBadPacket);
    const char t = type[0];
    // Software and hardware breakpoints share one set of addresses, so removing either type clears
    // the address. The kind must parse as hex but is otherwise not used here.
    if (t == '0' || t == '1') {
        if (!insert) {
            breakpoints_.erase(address);
            return reply("OK");
        }
        // A full table still accepts an address it already holds, since that adds no entry.
        if (breakpoints_.size() >= kMaxBreakpoints && !breakpointAt(address)) return error(kTooMany);
        breakpoints_.insert(address);
        return reply("OK");
    }
    if (t == '2' || t == '3' || t == '4') {
        // For a watch the third field is its length in bytes, 1 to 65536. A zero length would
        // cover nothing.
        if (length == 0 || length > 0x10000) return error(kBadPacket);
        for (auto it = watches_.begin(); it != watches_.end(); ++it)
            if (it->address == address && it->length == length && it->type == t) {
                if (!insert) watches_.erase(it);
                return reply("OK");
            }
        if (!insert) return reply("OK");
        if (watches_.size() >= kMaxWatchpoints) return error(kTooMany);
        watches_.push_back({address, length, t});
        return reply("OK");
    }
    // An empty answer means "not supported" in this protocol, and gdb then tries something else;
    // an error would say that the request itself failed.
    return reply("");
}

// "features:read:target.xml:0,fff" splits into object, operation, annex and range. `rest` can be
// both source and result of one split because split takes its input view by value.
Reply Session::xfer(std::string_view args)
{
    // object:read:annex:offset,length
    std::string_view object, rest, op, annex, range;
    if (!split(args, ':', object, rest) || !split(rest, ':', op, rest) || !split(rest, ':', annex, range))
        return error(kBadPacket);
    if (op != "read") return reply("");
    if (object == "features") {
        if (annex != "target.xml") return error(0);
        return chunk(targetXml(), range);
    }
    if (object == "exec-file") {
        if (image_.symbolFile.empty()) return error(0);
        return chunk(image_.symbolFile, range);
    }
    if (object == "libraries") {
        // From here on gdb has a list that can go out of date, so later changes are worth
        // announcing. Reading also settles a change not yet announced, as the text handed out is
        // the current one.
        librariesRead_ = true;
        librariesChanged_ = false;
        return chunk(libraries_, range);
    }
    return reply("");
}

// Shared by c, s, C, S and vCont. "C05;1000" parses signal 5, drops it and sets EIP to 0x1000
// before the run goes on.
Reply Session::resume(std::string_view args, bool step, bool withSignal, Target& target)
{
    // [sig;][addr]: the signal is dropped (module code has no handlers), an address moves EIP.
    if (withSignal) {
        const size_t semi = args.find(';');
        uint32_t sig = 0;
        if (!parseHex32(args.substr(0, semi), sig)) return error(kBadPacket);
        args = semi == std::string_view::npos ? std::string_view() : args.substr(semi + 1);
    }
    if (!args.empty()) {
        uint32_t address = 0;
        if (!parseHex32(args, address)) return error(kBadPacket);
        // Needed only when an address is given: a plain resume leaves the registers alone and so
        // also works while they are read-only.
        if (!target.registersWritable()) return error(kNotNow);
        DebugRegisters r = target.registers();
        r.eip = address;
        target.setRegisters(r);
    }
    // Nothing is sent now. gdb waits, and the answer to a resume is the stop reply that comes
    // later.
    return Reply{false, {}, step ? Action::Step : Action::Continue};
}

Reply Session::vCont(std::string_view args, Target& target)
{
    // gdb uses vCont only if all four of these are offered, so the list must stay complete.
    if (args == "?") return reply("vCont;c;C;s;S");
    if (args.empty() || args[0] != ';') return error(kBadPacket);
    // One thread: the first action decides.
    std::string_view action = args.substr(1);
    // Cuts off the later actions, then the thread: ";s:1;c" leaves "s". With the ';' gone, a
    // signal passed on to resume never carries an address, so vCont does not move EIP.
    action = action.substr(0, action.find(';'));
    action = action.substr(0, action.find(':'));
    if (action == "c") return resume({}, false, false, target);
    if (action == "s") return resume({}, true, false, target);
    if (action.size() >= 2 && (action[0] == 'C' || action[0] == 'S')) return resume(action.substr(1), action[0] == 'S', true, target);
    return error(kBadPacket);
}

// Answers one payload without its framing. Queries are answered at once; packets that make the run
// go on, detach or end return an Action, which the caller must carry out. An unknown packet gets
// the empty answer, by which gdb learns that it is not supported.
Reply Session::handle(std::string_view p, Target& target)
{
    if (p.empty()) return reply("");
    const char cmd = p[0];
    const std::string_view args = p.substr(1);
    switch (cmd) {
    case '?':
        return reply(lastStop_);
    case 'g': {
        const auto b = encodeRegisters(target.registers());
        return reply(toHex(b.data(), b.size()));
    }
    case 'G': {
        std::vector<uint8_t> b;
        DebugRegisters r;
        // The packet is parsed in full before the target is asked, so a malformed one changes no
        // register.
        if (!parseHexBytes(args, b) || !decodeRegisters(b, r)) return error(kBadPacket);
        if (!target.registersWritable()) return error(kNotNow);
        target.setRegisters(r);
        return reply("OK");
    }
    case 'p': {
        uint32_t n = 0;
        if (!parseHex32(args, n)) return error(kBadPacket);
        if (n >= kRegisterCount) return error(kBadPacket);
        // Encodes the whole block and returns one slice, so 'p' and 'g' cannot disagree about the
        // layout.
        const auto b = encodeRegisters(target.registers());
        return reply(toHex(b.data() + registerOffset(n), registerSize(n)));
    }
    case 'P': {
        std::string_view num, value;
        uint32_t n = 0;
        std::vector<uint8_t> v;
        if (!split(args, '=', num, value) || !parseHex32(num, n) || n >= kRegisterCount || !parseHexBytes(value, v) ||
            v.size() != registerSize(n))
            return error(kBadPacket);
        if (!target.registersWritable()) return error(kNotNow);
        // Read, patch one slice, write all back: "P8=78563412" replaces bytes 32 to 35 and sets
        // EIP to 0x12345678, with the other registers as they were read. The value's length was
        // checked against the register's size, so the copy stays within its slot.
        auto b = encodeRegisters(target.registers());
        std::memcpy(b.data() + registerOffset(n), v.data(), v.size());
        DebugRegisters r;
        decodeRegisters(b, r);
        target.setRegisters(r);
        return reply("OK");
    }
    case 'm': {
        std::string_view addr, len;
        uint32_t a = 0, n = 0;
        // The limit on n is also what keeps the read inside the fixed buffer below. A length of
        // zero never reaches the target.
        if (!split(args, ',', addr, len) || !parseHex32(addr, a) || !parseHex32(len, n) || n > kMaxMemory) return error(kBadPacket);
        std::array<uint8_t, kMaxMemory> buffer;
        if (n > 0 && !target.readMemory(a, n, buffer.data())) return error(kBadAddress);
        return reply(toHex(buffer.data(), n));
    }
    case 'M': {
        std::string_view head, data, addr, len;
        uint32_t a = 0, n = 0;
        std::vector<uint8_t> bytes;
        // The length in the head must equal the number of bytes decoded, so the write below cannot
        // run past the data.
        if (!split(args, ':', head, data) || !split(head, ',', addr, len) || !parseHex32(addr, a) || !parseHex32(len, n) ||
            n > kMaxMemory || !parseHexBytes(data, bytes) || bytes.size() != n)
            return error(kBadPacket);
        if (n > 0 && !target.writeMemory(a, bytes.data(), n)) return error(kBadAddress);
        return reply("OK");
    }
    case 'c':
        return resume(args, false, false, target);
    case 's':
        return resume(args, true, false, target);
    case 'C':
        return resume(args, false, true, target);
    case 'S':
        return resume(args, true, true, target);
    case 'Z':
    case 'z':
        return point(args, cmd == 'Z');
    case 'b':
        // bs, bc: one instruction back, or back to the last breakpoint or watched access.
        if (!reverse_ || (args != "s" && args != "c")) return reply("");
        return Reply{false, {}, args == "s" ? Action::ReverseStep : Action::ReverseContinue};
    case 'D':
        // Detach carries both an answer and an action, since gdb waits for the "OK". 'k' has no
        // answer in the protocol, while vKill, further down, does.
        return Reply{true, "OK", Action::Detach};
    case 'k':
        return Reply{false, {}, Action::Kill};
    // There is a single thread, numbered 1, so choosing a thread changes nothing and any choice is
    // accepted.
    case 'H':
        return reply("OK");
    case 'T':
        return args == "1" || args == "p1.1" ? reply("OK") : error(kBadPacket);
    case 'q':
        if (p.starts_with("qSupported")) {
            // Remembered for stopReply, and offered back only if gdb named it first. PacketSize is
            // a hex number, like the others here.
            swbreak_ = p.find("swbreak+") != std::string_view::npos;
            return reply("PacketSize=" + hex32(kMaxPacket) + ";qXfer:features:read+;qXfer:exec-file:read+;qXfer:libraries:read+" +
                         (swbreak_ ? ";swbreak+" : "") + (reverse_ ? ";ReverseStep+;ReverseContinue+" : ""));
        }
        if (p.starts_with("qXfer:")) return xfer(p.substr(6));
        // "1" says the process existed before gdb came, so on quitting gdb detaches rather than
        // kills it.
        if (p == "qAttached" || p.starts_with("qAttached:")) return reply("1");
        if (p == "qC") return reply("QC1");
        if (p == "qfThreadInfo") return reply("m1");
        if (p == "qsThreadInfo") return reply("l");
        // "OK" ends the symbol exchange: no symbol lookups are asked of gdb.
        if (p == "qSymbol::") return reply("OK");
        if (p.starts_with("qRcmd,")) return monitor(p.substr(6), target);
        if (p == "qOffsets") {
            // The image moves as one piece, so the three sections share one offset.
            const std::string o = hex32(static_cast<uint32_t>(image_.loadOffset));
            return reply("Text=" + o + ";Data=" + o + ";Bss=" + o);
        }
        return reply("");
    case 'v':
        if (p.starts_with("vCont")) return vCont(p.substr(5), target);
        if (p.starts_with("vKill")) return Reply{true, "OK", Action::Kill};
        return reply("");
    default:
        return reply("");
    }
}

// Describes the registers to gdb. It numbers them in the order they appear here, which therefore
// has to follow encodeRegisters: 32 in the core feature, then xmm0 to xmm7 and mxcsr, 41 in all.
std::string_view targetXml()
{
    // Built on the first call and kept for the life of the process, so the returned view stays
    // valid across the several chunks in which gdb reads it.
    static const std::string xml = [] {
        std::string s = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
<architecture>i386</architecture>
<feature name="org.gnu.gdb.i386.core">
<flags id="i386_eflags" size="4">
<field name="CF" start="0" end="0"/><field name="PF" start="2" end="2"/><field name="AF" start="4" end="4"/>
<field name="ZF" start="6" end="6"/><field name="SF" start="7" end="7"/><field name="TF" start="8" end="8"/>
<field name="IF" start="9" end="9"/><field name="DF" start="10" end="10"/><field name="OF" start="11" end="11"/>
<field name="NT" start="14" end="14"/><field name="RF" start="16" end="16"/><field name="VM" start="17" end="17"/>
<field name="AC" start="18" end="18"/><field name="VIF" start="19" end="19"/><field name="VIP" start="20" end="20"/>
<field name="ID" start="21" end="21"/>
</flags>
)";
        const char* gpr[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
        for (const char* name : gpr) {
            // A view makes the comparisons below compare text; on the bare pointers == would
            // compare addresses. esp and ebp are typed as data pointers so that gdb prints them as
            // addresses.
            const std::string_view n = name;
            const char* type = n == "esp" || n == "ebp" ? "data_ptr" : "int32";
            s += std::string("<reg name=\"") + name + "\" bitsize=\"32\" type=\"" + type + "\"/>\n";
        }
        s += "<reg name=\"eip\" bitsize=\"32\" type=\"code_ptr\"/>\n<reg name=\"eflags\" bitsize=\"32\" type=\"i386_eflags\"/>\n";
        for (const char* name : {"cs", "ss", "ds", "es", "fs", "gs"})
            s += std::string("<reg name=\"") + name + "\" bitsize=\"32\" type=\"int32\"/>\n";
        for (int i = 0; i < 8; ++i) s += "<reg name=\"st" + std::to_string(i) + "\" bitsize=\"80\" type=\"i387_ext\"/>\n";
        for (const char* name : {"fctrl", "fstat", "ftag", "fiseg", "fioff", "foseg", "fooff", "fop"})
            s += std::string("<reg name=\"") + name + "\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n";
        s += R"(</feature>
<feature name="org.gnu.gdb.i386.sse">
<vector id="v4f" type="ieee_single" count="4"/>
<vector id="v2d" type="ieee_double" count="2"/>
<vector id="v16i8" type="int8" count="16"/>
<vector id="v8i16" type="int16" count="8"/>
<vector id="v4i32" type="int32" count="4"/>
<vector id="v2i64" type="int64" count="2"/>
<union id="vec128">
<field name="v4_float" type="v4f"/><field name="v2_double" type="v2d"/><field name="v16_int8" type="v16i8"/>
<field name="v8_int16" type="v8i16"/><field name="v4_int32" type="v4i32"/><field name="v2_int64" type="v2i64"/>
<field name="uint128" type="uint128"/>
</union>
<flags id="i386_mxcsr" size="4">
<field name="IE" start="0" end="0"/><field name="DE" start="1" end="1"/><field name="ZE" start="2" end="2"/>
<field name="OE" start="3" end="3"/><field name="UE" start="4" end="4"/><field name="PE" start="5" end="5"/>
<field name="DAZ" start="6" end="6"/><field name="IM" start="7" end="7"/><field name="DM" start="8" end="8"/>
<field name="ZM" start="9" end="9"/><field name="OM" start="10" end="10"/><field name="UM" start="11" end="11"/>
<field name="PM" start="12" end="12"/><field name="FZ" start="15" end="15"/>
</flags>
)";
        // Naming number 32 for xmm0 pins the start of this group to the place that registerSize
        // gives it; the rest count on from there, and mxcsr ends up as 40.
        for (int i = 0; i < 8; ++i)
            s += "<reg name=\"xmm" + std::to_string(i) + "\" bitsize=\"128\" type=\"vec128\"" + (i == 0 ? " regnum=\"32\"" : "") + "/>\n";
        s += "<reg name=\"mxcsr\" bitsize=\"32\" type=\"i386_mxcsr\" group=\"vector\"/>\n</feature>\n</target>\n";
        return s;
    }();
    return xml;
}

}  // namespace gaugebench::gdb
