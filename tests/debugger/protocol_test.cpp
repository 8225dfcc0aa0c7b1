// The gdb stub's protocol without a socket: the framing of a client's bytes, and the answer
// to each packet over an in-memory machine. Malformed and hostile packets get an error reply.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "gaugebench/gdb_protocol.h"

using namespace gaugebench;
using namespace gaugebench::gdb;

namespace {

// Wraps a payload as a client would, with the byte sum modulo 256 as two hex digits: "g" gives
// "$g#67". Nothing is escaped, so a test can put raw escape sequences on the wire.
std::string checksummed(const std::string& payload)
{
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    return "$" + payload + tail;
}

// One decoder takes all the pieces in turn, so a packet split between two of them is joined, and
// the events come back in the order they were completed.
std::vector<PacketDecoder::Event> decode(const std::vector<std::string>& pieces)
{
    PacketDecoder d;
    std::vector<PacketDecoder::Event> events;
    for (const auto& p : pieces) d.feed(p, events);
    return events;
}

// 256 bytes of memory at 0x10000000 and a register file.
class FakeMachine : public Target {
public:
    DebugRegisters regs;
    std::array<uint8_t, 256> memory{};
    DebugRegisters registers() override { return regs; }
    void setRegisters(const DebugRegisters& r) override { regs = r; }
    bool readMemory(uint32_t a, uint32_t n, uint8_t* out) override
    {
        // The base is subtracted first and the sum made in 64 bits, so a large length cannot wrap
        // around. For 0x100000fe and 4 bytes, 254 + 4 = 258 is over 256 and the read is refused,
        // with `out` untouched.
        if (a < 0x10000000 || a - 0x10000000 + uint64_t{n} > memory.size()) return false;
        std::memcpy(out, memory.data() + (a - 0x10000000), n);
        return true;
    }
    bool writeMemory(uint32_t a, const uint8_t* data, uint32_t n) override
    {
        // The same bounds as for reading, checked before the copy, so a refused write changes no
        // byte.
        if (a < 0x10000000 || a - 0x10000000 + uint64_t{n} > memory.size()) return false;
        std::memcpy(memory.data() + (a - 0x10000000), data, n);
        return true;
    }
};

// Turns pairs of hex digits into bytes, "410a" into "A\n". An odd last digit is dropped, and a
// pair that does not start with a hex digit makes std::stoi throw.
std::string unhex(const std::string& h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

TEST(GdbFraming, BytesBecomePacketsInterruptsAndAcks)
{
    using K = PacketDecoder::Kind;
    // One byte over the limit; the last case below, at exactly kMaxPacket, pins the other side of
    // it.
    const std::string longPayload(kMaxPacket + 1, 'a');
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<std::pair<K, std::string>> events;
    };
    // In the escape case '}' announces a changed byte: ']' is 0x5d, and 0x5d xor 0x20 is 0x7d, a
    // literal '}'. The checksum covers the bytes as sent, before unescaping. A '$' inside an
    // unfinished packet starts a new one, and the cut packet gives no event.
    const std::vector<Case> cases = {
        {"a packet", {"$g#67"}, {{K::Packet, "g"}}},
        {"split anywhere", {"$m1", "0,4", "#", "2e"}, {{K::Packet, "m10,4"}}},
        {"acks around it", {"+$?#3f-"}, {{K::Ack, ""}, {K::Packet, "?"}, {K::Nack, ""}}},
        {"interrupt outside a packet", {"\x03"}, {{K::Interrupt, ""}}},
        {"noise between packets ignored", {"xyz\n$g#67"}, {{K::Packet, "g"}}},
        {"wrong checksum", {"$g#68"}, {{K::BadChecksum, ""}}},
        {"checksum not hex", {"$g#zz"}, {{K::BadChecksum, ""}}},
        {"escaped byte", {checksummed("X}]")}, {{K::Packet, "X}"}}},
        {"a packet cut short starts over", {"$m10", "$g#67"}, {{K::Packet, "g"}}},
        {"too long, then a good one", {checksummed(longPayload), "$g#67"}, {{K::TooLong, ""}, {K::Packet, "g"}}},
        {"the longest allowed", {checksummed(std::string(kMaxPacket, 'b'))}, {{K::Packet, std::string(kMaxPacket, 'b')}}},
    };
    for (const auto& c : cases) {
        const auto events = decode(c.pieces);
        // Asserted rather than expected, because the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(events.size(), c.events.size()) << c.what;
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].kind, c.events[i].first) << c.what << " #" << i;
            EXPECT_EQ(events[i].payload, c.events[i].second) << c.what << " #" << i;
        }
    }
}

TEST(GdbFraming, FramedRepliesDecodeToThemselves)
{
    // The payloads hold the bytes that have a meaning in the framing, an empty reply, which must
    // still arrive as a packet, and a run of '}', each of which needs its own escape.
    for (const std::string& payload : std::vector<std::string>{"OK", "", "a$b#c}d*e", std::string(300, '}')}) {
        const std::string framed = frame(payload);
        EXPECT_EQ(framed.find('*'), std::string::npos) << payload;  // '*' would start a run length
        const auto events = decode({framed});
        ASSERT_EQ(events.size(), 1u) << payload;
        EXPECT_EQ(events[0].kind, PacketDecoder::Kind::Packet) << payload;
        EXPECT_EQ(events[0].payload, payload);
    }
}

// A module's output on gdb's console: 'O' and the text's bytes in hex, at most
// kMaxConsoleText bytes of text a packet, so that no byte of it can be taken for framing
// ('$', '#', '}', '*') or end a packet early (NUL), and the pieces put together are the text.
TEST(GdbConsole, OutputIsHexInPacketsOfBoundedTextThatTogetherAreTheText)
{
    // The length 14 is given because the literal holds a NUL after its ninth byte, where a plain
    // conversion to std::string would stop.
    const std::string framing = std::string("a$b#c}d*e\0\x03\xff\xc3\xa9", 14) + "\n";
    struct Case {
        const char* what;
        std::string text;
        size_t packets;
    };
    // The sizes sit on both sides of the packet limit. The long line fills two packets and leaves
    // 101 bytes, 100 of 'y' and the newline, for a third.
    const Case cases[] = {
        {"no text, no packet", "", 0},
        {"a line", "speed_static: 100.0 kt (peak 100.0)\n", 1},
        {"framing, control and non-ASCII bytes", framing, 1},
        {"exactly one packet's worth", std::string(kMaxConsoleText, 'x'), 1},
        {"one byte more", std::string(kMaxConsoleText + 1, 'x'), 2},
        {"a long line", std::string(2 * kMaxConsoleText + 100, 'y') + "\n", 3},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> packets = consoleOutput(c.text);
        ASSERT_EQ(packets.size(), c.packets) << c.what;
        std::string joined;
        for (const std::string& p : packets) {
            // An 'O' and at least one byte of two digits, so no packet is sent without text. The
            // digits are lower-case hex, so none can be mistaken for the reply "OK".
            ASSERT_GE(p.size(), 3u) << c.what;
            EXPECT_EQ(p[0], 'O') << c.what;
            EXPECT_EQ(p.find_first_not_of("0123456789abcdef", 1), std::string::npos) << c.what << ": " << p;
            EXPECT_EQ((p.size() - 1) % 2, 0u) << c.what;
            EXPECT_LE((p.size() - 1) / 2, kMaxConsoleText) << c.what;
            // Framed as the stub sends it, the packet comes out of a client's decoder whole.
            const auto events = decode({frame(p)});
            ASSERT_EQ(events.size(), 1u) << c.what;
            EXPECT_EQ(events[0].kind, PacketDecoder::Kind::Packet) << c.what;
            EXPECT_EQ(events[0].payload, p) << c.what;
            joined += unhex(p.substr(1));
        }
        EXPECT_EQ(joined, c.text) << c.what;
    }
    // 'A' is 0x41 and the newline 0x0a.
    EXPECT_EQ(consoleOutput("A\n"), std::vector<std::string>{"O410a"});
}

TEST(GdbSession, MalformedOrHostilePacketsGetAnErrorReply)
{
    struct Case {
        const char* packet;
        const char* reply;
    };
    const std::string tooMuch = "m10000000," + std::to_string(kMaxMemory + 1);
    // Which error comes back depends on how far a packet gets: E01 when it cannot be parsed or
    // asks for too much, E0e when it parses but the memory is not there, E00 for an unknown
    // description file. An empty reply is the protocol's way to say that a packet is not
    // supported.
    const Case cases[] = {
        {"m", "E01"},
        {"m10000000", "E01"},
        {"mzz,4", "E01"},
        {"m10000000,", "E01"},
        {"m1ffffffff,4", "E01"},           // past 32 bits
        {"m10000000,100000", "E01"},       // more than a packet holds
        {"m0,4", "E0e"},                   // not mapped
        {"m100000fe,4", "E0e"},            // runs off the end
        {"M10000000,2:zz00", "E01"},
        {"M10000000,2:010203", "E01"},     // length and data disagree
        {"M10000000,2", "E01"},
        {"Mf0000000,1:00", "E0e"},
        {"G00", "E01"},
        {"Gzz", "E01"},
        {"p", "E01"},
        {"p29", "E01"},                    // one past mxcsr
        {"P8=0011", "E01"},                // eip takes four bytes
        {"P8", "E01"},
        {"Z0,xyz,1", "E01"},
        {"Z0,10000000", "E01"},
        {"Z", "E01"},
        {"Z2,10000000,0", "E01"},
        {"Z2,10000000,100000", "E01"},
        {"Z9,10000000,1", ""},             // a kind this stub does not know
        {"qXfer:features:read:other.xml:0,10", "E00"},
        {"qXfer:features:read:target.xml:0", "E01"},
        {"qXfer:features:read:target.xml:ffffff,10", "E01"},
        {"qXfer:features", "E01"},
        {"qXfer:features:write:target.xml:0:abc", ""},
        {"vCont;x", "E01"},
        {"vCont", "E01"},
        {"C;", "E01"},
        {"Szz", "E01"},
        {"czz", "E01"},
        {"T9", "E01"},
        {"\x01\x02\xff", ""},
        {"qNoSuchThing", ""},
        {"vFile:open:2f6574632f706173737764,0,0", ""},  // no host files through the stub
    };
    FakeMachine machine;
    // One session and one machine serve all the cases, so a packet wrongly accepted could also
    // upset the breakpoint count further down.
    Session session({"/x/lorvic.gau.debug", 0});
    for (const auto& c : cases) {
        const Reply r = session.handle(c.packet, machine);
        // An unsupported packet has an empty payload but must still be answered, or the client
        // would wait for a reply.
        EXPECT_TRUE(r.send) << c.packet;
        EXPECT_EQ(r.payload, c.reply) << c.packet;
        EXPECT_EQ(r.action, Action::None) << c.packet;
    }
    // One more breakpoint than the stub keeps is refused; removing one makes room again.
    for (size_t i = 0; i < kMaxBreakpoints; ++i) {
        // The addresses count up from 0x10000000, so each packet adds a new breakpoint. The table
        // is exactly full afterwards because no Z packet above was accepted.
        char packet[32];
        std::snprintf(packet, sizeof packet, "Z0,%zx,1", 0x10000000 + i);
        ASSERT_EQ(session.handle(packet, machine).payload, "OK");
    }
    EXPECT_EQ(session.handle("Z0,20000000,1", machine).payload, "E1c");
    // Removal goes by kind and address, so this frees the first breakpoint the loop set.
    EXPECT_EQ(session.handle("z0,10000000,1", machine).payload, "OK");
    EXPECT_EQ(session.handle("Z0,20000000,1", machine).payload, "OK");
}

TEST(GdbSession, RegistersMemoryAndPoints)
{
    FakeMachine machine;
    // Gives 0x11111111 to 0x88888888, so each register is recognisable. All four bytes are equal,
    // so byte order is tested by eip and mxcsr instead.
    for (int i = 0; i < 8; ++i) machine.regs.gpr[i] = 0x11111111u * (i + 1);
    machine.regs.eip = 0x10001234;
    machine.regs.st[0][9] = 0x3F;  // st0 = 1.0: exponent 0x3FFF, integer bit set
    machine.regs.st[0][8] = 0xFF;
    machine.regs.st[0][7] = 0x80;
    machine.regs.mxcsr = 0x1F80;
    Session session({"/x/lorvic.gau.debug", 0});

    // g: 308 bytes in gdb's order, little-endian; G takes the same back.
    const std::string g = session.handle("g", machine).payload;
    // Sixteen four-byte registers, eight ten-byte st, eight four-byte floating-point control
    // registers, eight sixteen-byte xmm and mxcsr: 64 + 80 + 32 + 128 + 4 = 308 bytes, at two hex
    // digits each.
    ASSERT_EQ(g.size(), 2u * 308);
    EXPECT_EQ(g.substr(0, 8), "11111111");
    // Register 8 follows eight registers of eight digits each, and 0x10001234 goes out lowest byte
    // first.
    EXPECT_EQ(g.substr(8 * 8, 8), "34120010");                 // eip
    EXPECT_EQ(g.substr(2 * 64, 20), "0000000000000080ff3f");             // st0, after 16 four-byte registers
    // Register numbers are hex in the packet: 10 is 16, the first after the sixteen four-byte
    // ones, and 28 is 40, the last.
    EXPECT_EQ(session.handle("p10", machine).payload, "0000000000000080ff3f");  // register 16
    EXPECT_EQ(session.handle("p28", machine).payload, "801f0000");  // mxcsr
    EXPECT_EQ(session.handle("P8=78563412", machine).payload, "OK");
    EXPECT_EQ(machine.regs.eip, 0x12345678u);
    // Puts back the text that g gave before P changed eip, so eip must return to its first value.
    EXPECT_EQ(session.handle("G" + g, machine).payload, "OK");
    EXPECT_EQ(machine.regs.eip, 0x10001234u);

    // Memory both ways.
    EXPECT_EQ(session.handle("M10000010,4:deadbeef", machine).payload, "OK");
    // Reads one byte more on each side of the four written, to show that the neighbours were left
    // alone.
    EXPECT_EQ(session.handle("m1000000f,6", machine).payload, "00deadbeef00");
    // A read of no bytes is valid and gives an empty payload, not an error.
    EXPECT_EQ(session.handle("m10000000,0", machine).payload, "");

    // Breakpoints and watches: each kind of watch sees its kind of access.
    EXPECT_EQ(session.handle("Z0,10001234,1", machine).payload, "OK");
    EXPECT_TRUE(session.breakpointAt(0x10001234));
    EXPECT_EQ(session.handle("z0,10001234,1", machine).payload, "OK");
    EXPECT_FALSE(session.breakpointAt(0x10001234));
    // The write watch covers 0x10000080 to 0x10000087, the read watch set next 0x10000090 to
    // 0x10000093.
    EXPECT_EQ(session.handle("Z2,10000080,8", machine).payload, "OK");
    EXPECT_EQ(session.handle("Z3,10000090,4", machine).payload, "OK");
    struct Access {
        uint32_t address, length;
        bool write, seen;
    };
    // Overlap is enough: 8 bytes from 0x1000007c reach 0x10000083 and touch the write watch, while
    // 0x10000088 lies just past its end. The other rows use the wrong kind of access on a watched
    // address and must not be seen.
    for (const Access a : {Access{0x10000084, 4, true, true}, Access{0x1000007c, 8, true, true},
                           Access{0x10000084, 4, false, false}, Access{0x10000088, 4, true, false},
                           Access{0x10000090, 1, false, true}, Access{0x10000090, 1, true, false}})
        EXPECT_EQ(session.watched(a.address, a.length, a.write), a.seen) << std::hex << a.address << " " << a.write;
    EXPECT_EQ(session.handle("z2,10000080,8", machine).payload, "OK");
    EXPECT_FALSE(session.watched(0x10000084, 4, true));

    // Resuming: an address moves EIP first; no reply until the machine stops again.
    const Reply c = session.handle("c10001000", machine);
    EXPECT_FALSE(c.send);
    EXPECT_EQ(c.action, Action::Continue);
    EXPECT_EQ(machine.regs.eip, 0x10001000u);
    // vCont lists actions by thread: thread 1 steps, and the bare c is for the threads not named.
    // S05 is a step that carries a signal number.
    EXPECT_EQ(session.handle("vCont;s:1;c", machine).action, Action::Step);
    EXPECT_EQ(session.handle("S05", machine).action, Action::Step);
    EXPECT_EQ(session.handle("D", machine).action, Action::Detach);
    EXPECT_EQ(session.handle("k", machine).action, Action::Kill);
}

TEST(GdbSession, DescribesTheModuleAndTheMachine)
{
    FakeMachine machine;
    // The second value is the distance between the load address and the linked one, here
    // 0x10000000, which qOffsets reports alike for all three sections.
    Session session({"/x/lorvic.gau.debug", 0x20000000 - 0x10000000});
    const std::string features = session.handle("qSupported:multiprocess+;swbreak+;hwbreak+", machine).payload;
    EXPECT_NE(features.find("qXfer:features:read+"), std::string::npos);
    EXPECT_NE(features.find("qXfer:exec-file:read+"), std::string::npos);
    EXPECT_NE(features.find("swbreak+"), std::string::npos);
    EXPECT_EQ(session.handle("qOffsets", machine).payload, "Text=10000000;Data=10000000;Bss=10000000");
    // A qXfer reply starts with 'l' when it reaches the end of the data and 'm' when more follows.
    // Offset 3 and length 4 of this path give "lorv" with an 'm'.
    EXPECT_EQ(session.handle("qXfer:exec-file:read::0,1000", machine).payload, "l/x/lorvic.gau.debug");
    EXPECT_EQ(session.handle("qXfer:exec-file:read::3,4", machine).payload, "mlorv");

    // The target description, read in small pieces, is the whole document.
    std::string xml;
    // The length 64 is hex for 100, the loop's decimal stride, so the pieces join without gap or
    // overlap: offsets 0, 64, c8 and so on in hex.
    for (uint32_t off = 0;; off += 100) {
        char range[32];
        std::snprintf(range, sizeof range, "%x,64", off);
        const std::string r = session.handle(std::string("qXfer:features:read:target.xml:") + range, machine).payload;
        ASSERT_FALSE(r.empty());
        xml += r.substr(1);
        if (r[0] == 'l') break;
        // An error reply has neither letter, and this stops the loop, which has no other bound.
        ASSERT_EQ(r[0], 'm');
    }
    EXPECT_EQ(xml, std::string(targetXml()));
    for (const char* piece : {"org.gnu.gdb.i386.core", "org.gnu.gdb.i386.sse", "\"st7\" bitsize=\"80\"", "\"fctrl\"",
                              "\"ftag\"", "\"xmm7\"", "\"mxcsr\"", "</target>"})
        EXPECT_NE(xml.find(piece), std::string::npos) << piece;
}

TEST(GdbSession, StopRepliesNameTheirCause)
{
    FakeMachine machine;
    Session session({"", 0});
    // The client has to announce swbreak before a stub may give it as a stop reason, so this comes
    // before the breakpoint case.
    session.handle("qSupported:swbreak+", machine);
    // Watches of two kinds, since a stop reply names the kind that was hit: Z2 is reported as
    // watch, Z4 as awatch.
    session.handle("Z2,10000080,8", machine);
    session.handle("Z4,100000a0,4", machine);
    struct Case {
        DebugStop stop;
        const char* reply;
    };
    auto stop = [](DebugEvent e, uint32_t data = 0, bool write = true) {
        DebugStop s;
        s.event = e;
        s.address = 0x10001000;
        s.dataAddress = data;
        s.dataWrite = write;
        return s;
    };
    DebugStop fault = stop(DebugEvent::Fault);
    fault.text = "gauge knots: module code wrote 4 bytes at 0x10003000 into Linkage";
    // Copies of the fault with one flag set: the event is still Fault, and the flag alone changes
    // the signal.
    DebugStop invalid = fault;
    invalid.invalidInstruction = true;
    DebugStop budget = fault;
    budget.budget = true;
    // The two digits are gdb's signal numbers in hex: 05 trap, 02 interrupt, 0b segmentation
    // fault, 04 illegal instruction, and 18, decimal 24, for CPU time exceeded.
    const Case cases[] = {
        {stop(DebugEvent::Entry), "T05"},
        {stop(DebugEvent::Step), "T05"},
        {stop(DebugEvent::Breakpoint), "T05swbreak:;"},
        {stop(DebugEvent::Interrupt), "T02"},
        {stop(DebugEvent::Watch, 0x10000084), "T05watch:10000084;"},
        {stop(DebugEvent::Watch, 0x100000a0, false), "T05awatch:100000a0;"},
        {fault, "T0b"},
        {invalid, "T04"},
        {budget, "T18"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> console;
        EXPECT_EQ(session.stopReply(c.stop, console), c.reply);
        // '?' asks for the reason of the last stop, so the session must keep the reply it gave and
        // repeat it unchanged.
        EXPECT_EQ(session.handle("?", machine).payload, c.reply);
        if (c.stop.event == DebugEvent::Fault) {
            // The protocol's fault reply has no room for the message, so it goes to the console as
            // one packet, with a prefix and a newline added.
            ASSERT_EQ(console.size(), 1u);
            ASSERT_EQ(console[0][0], 'O');
            EXPECT_EQ(unhex(console[0].substr(1)), "gaugebench: " + c.stop.text + "\n");
        } else {
            EXPECT_TRUE(console.empty());
        }
    }
    EXPECT_EQ(Session::exitReply(0), "W00");
    EXPECT_EQ(Session::exitReply(1), "W01");
}

// The modules beside gdb's program and the host's code page as a library list, announced in
// the next stop reply when it changes; names are escaped as XML.
TEST(GdbSession, LibrariesAreListedAndTheirChangeAnnounced)
{
    FakeMachine machine;
    Session session({"/x/lorvic.gau.debug", 0});
    EXPECT_NE(session.handle("qSupported", machine).payload.find("qXfer:libraries:read+"), std::string::npos);
    // Set before the first stop reply, so this list is the starting point and not a change to
    // announce.
    session.setLibraries({{"/tmp/host.elf", 0xF00EE000}});
    std::vector<std::string> console;
    EXPECT_EQ(session.stopReply(DebugStop{}, console), "T05") << "gdb reads the first list as it connects";
    EXPECT_NE(session.handle("qXfer:libraries:read::0,fff", machine).payload.find("host.elf"), std::string::npos);
    session.setLibraries({{"/tmp/host.elf", 0xF00EE000}, {"/x/a&b <c>.gau.debug", 0x10401000}});
    // The reply tells gdb to read the list again; giving it also clears the announcement, as the
    // next stop shows.
    EXPECT_EQ(session.stopReply(DebugStop{}, console), "T05library:;");
    EXPECT_EQ(session.stopReply(DebugStop{}, console), "T05") << "announced once";
    const std::string list = session.handle("qXfer:libraries:read::0,fff", machine).payload;
    // '&', '<' and '>' in a path would break the XML, so they are sent as entities. The addresses
    // are written in hex with a 0x prefix.
    EXPECT_EQ(list, "l<library-list>\n<library name=\"/tmp/host.elf\"><segment address=\"0xf00ee000\"/></library>\n"
                    "<library name=\"/x/a&amp;b &lt;c&gt;.gau.debug\"><segment address=\"0x10401000\"/></library>\n"
                    "</library-list>\n");
    // Equal contents set anew: the lists are compared by value, so setting one again costs gdb no
    // second read.
    session.setLibraries({{"/tmp/host.elf", 0xF00EE000}, {"/x/a&b <c>.gau.debug", 0x10401000}});
    EXPECT_EQ(session.stopReply(DebugStop{}, console), "T05") << "the same list is no change";
}

// `monitor budget off|on` (qRcmd, hex) sets what the stub applies to every machine; any
// other command gets the list of commands, never an empty reply (gdb reads that as
// "not supported").
TEST(GdbSession, MonitorCommandsSetTheBudget)
{
    FakeMachine machine;
    Session session({"", 0});
    // Sends a command as gdb does, its text in hex after qRcmd, and turns the hex reply back into
    // text.
    const auto monitor = [&](const std::string& text) {
        std::string hex;
        for (unsigned char c : text) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", c);
            hex += h;
        }
        return unhex(session.handle("qRcmd," + hex, machine).payload);
    };
    EXPECT_FALSE(session.budget().off);
    EXPECT_NE(monitor("budget off").find("instruction budget off"), std::string::npos);
    EXPECT_TRUE(session.budget().off);
    // The serial tells whoever applies the budget that the setting has changed, so repeating the
    // same command must leave it alone.
    const unsigned serial = session.budget().serial;
    monitor("budget off");
    EXPECT_EQ(session.budget().serial, serial) << "no change, nothing to apply";
    EXPECT_NE(monitor("budget").find("off"), std::string::npos);
    monitor("budget on");
    EXPECT_FALSE(session.budget().off);
    // A misspelt command is answered with text and must leave the budget as it was.
    EXPECT_NE(monitor("bugdet off").find("unknown monitor command"), std::string::npos);
    EXPECT_FALSE(session.budget().off);
    EXPECT_EQ(session.handle("qRcmd,zz", machine).payload, "E01");
}

// At a stop in the host the registers are shown, not set: G, P and a resume at an address
// get an error, and nothing changes.
TEST(GdbSession, ReadOnlyRegistersRefuseWrites)
{
    class HostStop : public FakeMachine {
    public:
        bool registersWritable() const override { return false; }
    };
    HostStop machine;
    machine.regs.eip = 0xF00EE110;
    Session session({"", 0});
    // The values sent back are the session's own, so the refusal cannot be put down to a malformed
    // packet.
    const std::string all = session.handle("g", machine).payload;
    EXPECT_EQ(session.handle("G" + all, machine).payload, "E03");
    EXPECT_EQ(session.handle("P8=00100010", machine).payload, "E03");
    const Reply resume = session.handle("c10001000", machine);
    // The address cannot be set, so the resume as a whole is refused: continuing from the old eip
    // would run from a place the client did not ask for.
    EXPECT_EQ(resume.payload, "E03");
    EXPECT_EQ(resume.action, Action::None);
    EXPECT_EQ(machine.regs.eip, 0xF00EE110u);
    // Without an address no register changes, so a plain resume is still allowed.
    EXPECT_EQ(session.handle("c", machine).action, Action::Continue);
}

// Reverse execution is offered only where the session has it; bs and bc are then resumes
// backwards (answered by the next stop reply), anything else after 'b' is no packet gdb
// sends, and the stop at the oldest position kept says so.
TEST(GdbSession, ReverseStepAndContinueAreResumesBackwardsWhereOffered)
{
    FakeMachine machine;
    Session plain({"", 0});
    // Reverse execution is off unless setReverse turns it on: the feature is not advertised, and
    // bs and bc get the empty reply of an unknown packet.
    EXPECT_EQ(plain.handle("qSupported:swbreak+", machine).payload.find("Reverse"), std::string::npos);
    for (const char* p : {"bs", "bc"}) {
        const Reply r = plain.handle(p, machine);
        EXPECT_TRUE(r.send) << p;
        EXPECT_EQ(r.payload, "") << p;
        EXPECT_EQ(r.action, Action::None) << p;
    }

    Session session({"", 0});
    // Set before qSupported, since gdb learns from that answer whether it may send bs and bc.
    session.setReverse(true);
    const std::string features = session.handle("qSupported:swbreak+", machine).payload;
    EXPECT_NE(features.find(";ReverseStep+;ReverseContinue+"), std::string::npos) << features;
    struct Case {
        const char* packet;
        bool send;
        Action action;
    };
    // The match is on the whole packet and on case, so a longer packet, a trailing address or a
    // capital S is not taken for a resume.
    const Case cases[] = {
        {"bs", false, Action::ReverseStep},
        {"bc", false, Action::ReverseContinue},
        {"b", true, Action::None},
        {"bsx", true, Action::None},
        {"bc;10001000", true, Action::None},
        {"bS", true, Action::None},
    };
    for (const auto& c : cases) {
        const Reply r = session.handle(c.packet, machine);
        EXPECT_EQ(r.send, c.send) << c.packet;
        EXPECT_EQ(r.action, c.action) << c.packet;
        if (c.send) EXPECT_EQ(r.payload, "") << c.packet;
    }

    DebugStop begin;
    begin.event = DebugEvent::Step;
    // The flag is separate from the event: an ordinary step stop that also reached the oldest
    // position kept, reported in gdb's terms as replaylog:begin.
    begin.historyBegin = true;
    std::vector<std::string> console;
    EXPECT_EQ(session.stopReply(begin, console), "T05replaylog:begin;");
    EXPECT_EQ(session.handle("?", machine).payload, "T05replaylog:begin;");
    // With the flag cleared the same stop gives a plain T05, so the reason belongs to each stop
    // and is not carried over in the session.
    begin.historyBegin = false;
    EXPECT_EQ(session.stopReply(begin, console), "T05");
}
