/*
 * Plays a debugger client against the stub: the decoder cuts the byte stream into packets, the
 * session answers them over MemoryTarget, and an answer that resumes the machine is followed at
 * once by a made-up stop. Session, decoder and target live for one input, so a packet can build on
 * registers and memory that earlier ones changed.
 */
#include "gdb_input.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "gaugebench/gdb_protocol.h"

namespace gaugefuzz {
namespace {

using namespace gaugebench;

// 64 KiB of memory at 0x10000000 and a register file: what a stopped machine offers.
class MemoryTarget : public gdb::Target {
public:
    static constexpr uint32_t kBase = 0x10000000;
    DebugRegisters registers() override { return regs_; }
    void setRegisters(const DebugRegisters& r) override { regs_ = r; }
    bool readMemory(uint32_t address, uint32_t length, uint8_t* out) override
    {
        if (!inside(address, length)) return false;
        std::memcpy(out, memory_.data() + (address - kBase), length);
        return true;
    }
    bool writeMemory(uint32_t address, const uint8_t* data, uint32_t length) override
    {
        if (!inside(address, length)) return false;
        std::memcpy(memory_.data() + (address - kBase), data, length);
        return true;
    }

private:
    bool inside(uint32_t address, uint32_t length) const
    {
        // Compares by subtraction, so an address near the top of the range cannot wrap. For 4
        // bytes at 0x1000FFFE the offset is 0xFFFE, which leaves 2, and the request is refused. A
        // length of 0 just past the end passes.
        return address >= kBase && address - kBase <= memory_.size() && length <= memory_.size() - (address - kBase);
    }
    DebugRegisters regs_;
    std::array<uint8_t, 0x10000> memory_{};
};

void check(bool ok)
{
    if (!ok) std::abort();
}

}  // namespace

int runGdbInput(const uint8_t* data, size_t size)
{
    MemoryTarget target;
    gdb::Session session({"/tmp/module.gau.debug", 0});
    session.setReverse(true);
    gdb::PacketDecoder decoder;
    std::vector<gdb::PacketDecoder::Event> events;
    // Fed in pieces, so that packets span calls as they do on a socket.
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    int stops = 0;
    for (size_t at = 0; at < bytes.size(); at += 97) {
        // Emptied before each feed, or packets from the previous piece would be handled again.
        events.clear();
        decoder.feed(bytes.substr(at, 97), events);
        for (const auto& e : events) {
            if (e.kind != gdb::PacketDecoder::Kind::Packet) continue;
            check(e.payload.size() <= gdb::kMaxPacket);
            const gdb::Reply r = session.handle(e.payload, target);
            check(r.payload.size() <= gdb::kMaxPacket);
            if (r.action == gdb::Action::Continue || r.action == gdb::Action::Step || r.action == gdb::Action::ReverseStep ||
                r.action == gdb::Action::ReverseContinue) {
                DebugStop stop;
                // Cycles through the event values 0 to 5. The count has already gone up when the
                // next line tests it, so the seventh stop has event 0 and is the first with
                // historyBegin set.
                stop.event = static_cast<DebugEvent>(stops++ % 6);
                stop.historyBegin = stops % 7 == 0;
                stop.address = MemoryTarget::kBase + 0x40;
                stop.dataAddress = MemoryTarget::kBase + 0x80;
                // Holds the characters that the remote protocol uses for framing, escapes and run
                // lengths.
                stop.text = "module code wrote 4 bytes at 0x10000080 into $Linkage#}*";
                std::vector<std::string> console;
                const std::string reply = session.stopReply(stop, console);
                check(!reply.empty());
                for (const auto& c : console) check(c.size() <= gdb::kMaxPacket);
            }
        }
    }
    return 0;
}

}  // namespace gaugefuzz
