/*
 * Feeds the same bytes to the recording reader twice, with and without its checksum test, and
 * aborts when the outcome breaks a promise. A refusal is judged by its message alone. A recording
 * that reads goes through a round trip: its header and events pass through a Writer, and the bytes
 * that come out must read back to the same content.
 */
#include "recording_input.h"

#include "gaugebench/recording.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace gaugefuzz {
namespace {

namespace record = gaugebench::record;

[[noreturn]] void broken(const char* promise)
{
    std::fprintf(stderr, "recording fuzz: broken promise: %s\n", promise);
    std::abort();
}

// The value is compared by its bits: with ==, a NaN would differ from itself and -0.0 would equal
// 0.0.
bool same(const record::Event& a, const record::Event& b)
{
    return a.kind == b.kind && a.token == b.token &&
           std::bit_cast<uint64_t>(a.value) == std::bit_cast<uint64_t>(b.value) && a.flag == b.flag &&
           a.own == b.own && a.gauge == b.gauge && a.x == b.x && a.y == b.y && a.picture == b.picture &&
           a.returns == b.returns && a.digest == b.digest;
}

void check(std::string_view bytes, bool checksum)
{
    record::ReadOptions options;
    options.checksum = checksum;
    auto rec = record::readRecording(bytes, options);
    if (!rec) {
        const std::string& m = rec.error().message;
        if (m.find('\n') != std::string::npos) broken("a refusal is one line");
        // rfind with position 0 tests only the start of the message, so each comparison with 0
        // asks whether it begins with that text.
        if (m.rfind("recording is cut short: ", 0) != 0 && m.rfind("recording is corrupted: ", 0) != 0 &&
            m.rfind("not a gaugebench recording", 0) != 0 && m.rfind("recording of format version ", 0) != 0)
            broken("a refusal says what is wrong with the recording");
        return;
    }
    uint64_t updates = 0;
    for (const auto& e : rec->events) updates += e.kind == record::EventKind::Update;
    if (updates != rec->updates) broken("the updates counted are the update events");
    // Written anew, it reads the same.
    record::Writer w(rec->header);
    for (const auto& e : rec->events) w.add(e);
    // Read with default options, whatever checksum setting the first read used.
    auto again = record::readRecording(w.bytes());
    if (!again) broken("a recording written anew reads");
    // The event counts must be found equal here, because the loop below indexes both lists with
    // one counter.
    if (again->events.size() != rec->events.size() || !(again->header.files == rec->header.files) ||
        again->header.command != rec->header.command || again->header.session != rec->header.session ||
        again->header.failure != rec->header.failure)
        broken("a recording written anew reads the same");
    for (size_t i = 0; i < rec->events.size(); ++i)
        if (!same(rec->events[i], again->events[i])) broken("every event reads the same written anew");
}

}  // namespace

int runRecordingInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check(bytes, true);
    check(bytes, false);
    return 0;
}

}  // namespace gaugefuzz
