/*
 * Turns the steps of a session into events and either writes them to a recording or holds them
 * against one. Once a module is attached, observers on its boundary gather its host calls and
 * results between events. A step that runs module code takes what was gathered, adds digests of
 * readings, key events and log lines, and makes one event of it. emit() is where the two uses
 * part: with a writer_ the event is encoded, without one check() compares it with the next
 * expected event. Both build events with the same code, so changing what is digested makes
 * existing recordings differ on replay.
 */
#include "gaugebench/recorder.h"

#include "gaugebench/boundary.h"
#include "gaugebench/bytes.h"
#include "gaugebench/scenario_run.h"
#include "gaugebench/tokens.h"

#include <cairo.h>

#include <bit>
#include <cstring>
#include <type_traits>

namespace gaugebench::record {
namespace {

constexpr uint64_t kSeed = 0xcbf29ce484222325ull;

// Eight bytes at a time: the digests are taken on every update, so they cost a multiply a word.
// A round of one word; a last word of fewer bytes carries its length in its top byte.
[[gnu::always_inline]] inline void mixWord(uint64_t& h, uint64_t w)
{
    // For a given word both steps can be undone (an odd multiplier, then a xor with the shifted
    // self), so two states that differ still differ after the same input.
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
}
// A tail of one to seven bytes is zero-padded into a word with its length in the top byte, which
// the tail cannot reach. Three bytes carry a 3 there and the same three followed by a zero byte
// carry a 4, so they differ. Empty data mixes nothing, so a caller that must notice emptiness
// mixes a length first.
[[gnu::always_inline]] inline void mix(uint64_t& h, const void* data, size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        mixWord(h, w);
    }
    if (i < size) {
        uint64_t w = 0;
        std::memcpy(&w, p + i, size - i);
        mixWord(h, w ^ (static_cast<uint64_t>(size - i) << 56));
    }
}
// A value of a fixed size, as mix() takes its bytes, in one round where it fits a word.
template <typename T>
[[gnu::always_inline]] inline void mixValue(uint64_t& h, const T& v)
{
    // The raw bytes are hashed, so a type with padding would bring indeterminate bytes into the
    // digest; pass scalars.
    static_assert(std::is_trivially_copyable_v<T>);
    if constexpr (sizeof(T) == 8) {
        uint64_t w;
        std::memcpy(&w, &v, 8);
        mixWord(h, w);
    } else if constexpr (sizeof(T) < 8) {
        uint64_t w = 0;
        std::memcpy(&w, &v, sizeof(T));
        // Carries the size as mix() does for a tail: a four-byte 5 becomes 0x0400000000000005 on a
        // little-endian machine.
        mixWord(h, w ^ (static_cast<uint64_t>(sizeof(T)) << 56));
    } else {
        mix(h, &v, sizeof v);
    }
}
// The length goes in first so that neighbouring texts keep their borders: "ab" then "c" is mixed
// differently from "a" then "bc".
[[gnu::always_inline]] inline void mixText(uint64_t& h, std::string_view s)
{
    mixValue(h, static_cast<uint64_t>(s.size()));
    mix(h, s.data(), s.size());
}
// Presence is mixed before the value, so a missing reading is not taken for 0.0. Taking the bits
// also keeps 0.0 and -0.0 apart.
[[gnu::always_inline]] inline void mixOptional(uint64_t& h, const std::optional<double>& v)
{
    mixValue(h, v.has_value());
    if (v) mixValue(h, std::bit_cast<uint64_t>(*v));
}
uint32_t fold(uint64_t h) { return static_cast<uint32_t>(h ^ (h >> 32)); }

// Failure is tested first because attach() leaves the other fields at zero then. A double is shown
// with its bits too, since a decimal form may hide a difference in the last of them.
std::string hexValue(const Returned& r)
{
    if (r.failed) return "a failure";
    if (r.pushesDouble) return numberName(std::bit_cast<double>(r.st0)) + " (bits " + hex(r.st0) + ")";
    if (r.setsEdx) return hex(r.edx) + ":" + hex(r.eax);
    return hex(r.eax);
}

std::string readingsNow(const PanelBench& bench)
{
    std::string out;
    for (const auto& g : bench.gauges()) out += (out.empty() ? "" : ", ") + formatReadings(g, ", ");
    return out;
}

}  // namespace

// A module under observation. Its index is its place in modules_; results carry it, and callName()
// uses it for header_.files as well, so modules must be attached in the order the header lists
// them.
struct SessionRecorder::Watched {
    Module* module = nullptr;
    uint32_t index = 0;
    size_t outputSeen = 0;
};

SessionRecorder::SessionRecorder(Header header) : writer_(std::make_unique<Writer>(header)), header_(std::move(header))
{
    callsHash_ = kSeed;
}

// Leaves writer_ empty, which is what sends events to check(). The header comes from the expected
// recording, so picturesEvery has the same effect as when it was made.
SessionRecorder::SessionRecorder(std::shared_ptr<const Recording> expected)
    : header_(expected->header), expected_(std::move(expected))
{
    callsHash_ = kSeed;
}

SessionRecorder::~SessionRecorder() = default;

// Both observers capture this, so the recorder must stay at its address for as long as the module
// can call the host. Lines written before attaching are passed over, as outputSeen starts at the
// present count.
void SessionRecorder::attach(Module& module)
{
    auto w = std::make_unique<Watched>();
    w->module = &module;
    w->index = static_cast<uint32_t>(modules_.size());
    w->outputSeen = module.outputCount();
    const uint32_t index = w->index;
    modules_.push_back(std::move(w));
    module.boundary().observe([this, index](const Crossing& c) {
        mixValue(callsHash_, index);
        mixValue(callsHash_, c.index);
        mix(callsHash_, c.slots.data(), c.slots.size_bytes());
    });
    module.boundary().observeReturns([this, index](const Crossing& c, const Result<HostReturn>& r) {
        Returned out;
        out.module = index;
        out.function = c.index;
        if (!r) {
            out.failed = true;
        } else {
            out.eax = r->eax;
            out.setsEdx = r->setsEdx;
            // edx and st0 are forced to zero when the call does not set them. The file leaves them
            // out in that case and they read back as zero, so a leftover value here would show up
            // in check() as a difference.
            out.edx = r->setsEdx ? r->edx : 0;
            out.pushesDouble = r->pushesDouble;
            out.st0 = r->pushesDouble ? std::bit_cast<uint64_t>(r->st0) : 0;
        }
        returns_.push_back(out);
    });
}

void SessionRecorder::loaded(Module& module, const std::filesystem::path&) { attach(module); }

// Consumes what it digests: the call hash starts over and outputSeen moves up, so it must run once
// for an event that ran code. The readings and events digests are left at zero for the caller to
// fill in.
Digest SessionRecorder::takeDigest()
{
    Digest d;
    d.calls = fold(callsHash_);
    callsHash_ = kSeed;
    uint64_t log = kSeed;
    for (auto& w : modules_) {
        if (w->module->outputCount() == w->outputSeen) continue;
        const auto lines = w->module->output();
        for (size_t i = w->outputSeen; i < lines.size(); ++i) {
            mixText(log, lines[i].function);
            mixText(log, lines[i].text);
            mixText(log, lines[i].where);
        }
        w->outputSeen = lines.size();
    }
    d.log = fold(log);
    return d;
}

void SessionRecorder::set(uint32_t token, double value)
{
    Event e;
    e.kind = EventKind::Set;
    e.token = token;
    e.value = value;
    emit(e);
}

void SessionRecorder::failure(uint32_t key, bool active)
{
    Event e;
    e.kind = EventKind::Failure;
    e.token = key;
    e.flag = active;
    emit(e);
}

// A click that worked is digested by whether code was called and the eax it gave, a failed one by
// its error message. The key events are those of the outcome, not the bench's list.
void SessionRecorder::clicked(std::string_view gauge, int32_t x, int32_t y, const Result<ClickOutcome>& outcome)
{
    Event e;
    e.kind = EventKind::Click;
    e.gauge = std::string(gauge);
    e.x = x;
    e.y = y;
    e.digest = takeDigest();
    uint64_t readings = kSeed, events = kSeed;
    if (!outcome) {
        mixText(readings, outcome.error().message);
    } else {
        mixValue(readings, outcome->result.called);
        mixValue(readings, outcome->result.call.eax);
        for (const KeyEvent& k : outcome->events) {
            mixValue(events, k.id);
            mixValue(events, k.value);
        }
    }
    e.digest.readings = fold(readings);
    e.digest.events = fold(events);
    emitKeeping(e);
}

void SessionRecorder::updated(PanelBench& bench, bool retryFaulted)
{
    bench_ = &bench;
    Event e;
    e.kind = EventKind::Update;
    e.flag = retryFaulted;
    e.digest = takeDigest();
    uint64_t readings = kSeed, events = kSeed;
    for (const auto& g : bench.gauges()) {
        mixText(readings, g.placed.id);
        mixText(readings, g.state.error);
        for (const PartState& p : g.state.parts) {
            mixText(readings, p.name);
            mixValue(readings, p.kind);
            mixOptional(readings, p.reading);
            mixOptional(readings, p.angle);
            mixValue(readings, p.icon.has_value());
            mixValue(readings, p.icon.value_or(0));
            mixValue(readings, p.moving);
        }
    }
    // The events since the last update, at the deque's end.
    const auto& all = bench.events();
    // Walks back from the end, which relies on seq rising along the deque. With seqs 3, 4, 5, 6
    // and lastEventSeq_ 4 it stops at 5; then 5 and 6 are mixed in and lastEventSeq_ becomes 6.
    auto from = all.end();
    while (from != all.begin() && std::prev(from)->seq > lastEventSeq_) --from;
    for (auto k = from; k != all.end(); ++k) {
        mixValue(events, k->id);
        mixValue(events, k->value);
        lastEventSeq_ = k->seq;
    }
    e.digest.readings = fold(readings);
    e.digest.events = fold(events);
    emitKeeping(e);
    ++updates_;
    // With picturesEvery at 10 a picture follows updates 10, 20 and so on; 0 is tested first as
    // the modulus would divide by it. The update's event is already emitted, so its picture comes
    // after it in the order of events.
    if (header_.picturesEvery && updates_ % header_.picturesEvery == 0) {
        // While this is set, pictured() marks its event as the recording's own. The surface itself
        // is not needed and is destroyed at once.
        takingOwn_ = true;
        if (auto s = bench.renderPanel(false)) cairo_surface_destroy(*s);
        takingOwn_ = false;
    }
    if (afterUpdate) afterUpdate(bench);
}

void SessionRecorder::opened(std::string_view gauge, const Result<void>& outcome)
{
    Event e;
    e.kind = EventKind::Open;
    e.gauge = std::string(gauge);
    e.digest = takeDigest();
    uint64_t readings = kSeed;
    if (!outcome) mixText(readings, outcome.error().message);
    e.digest.readings = fold(readings);
    // The folded seed stands for no key events, the same value an update without any gives.
    e.digest.events = fold(kSeed);
    emitKeeping(e);
}

// The counterpart of updated() for a single module: it digests each element, or the error message,
// and takes no pictures.
void SessionRecorder::moduleUpdated(const Result<UpdateResult>& outcome)
{
    Event e;
    e.kind = EventKind::Update;
    e.flag = true;
    e.digest = takeDigest();
    uint64_t readings = kSeed;
    // Cleared first so that a later difference does not quote an earlier update's error.
    moduleError_.clear();
    if (!outcome) {
        moduleError_ = outcome.error().message;
        mixText(readings, moduleError_);
    } else {
        for (const ElementUpdate& u : outcome->elements) {
            mixValue(readings, u.element);
            mixValue(readings, u.callbackBits);
            mixValue(readings, std::bit_cast<uint64_t>(u.reading));
            mixValue(readings, std::bit_cast<uint64_t>(u.angle));
            mixValue(readings, u.iconIndex.has_value());
            mixValue(readings, u.iconIndex.value_or(0));
        }
    }
    e.digest.readings = fold(readings);
    e.digest.events = fold(kSeed);
    emitKeeping(e);
    ++updates_;
}

void SessionRecorder::checked(std::string what, bool failed, std::string_view message)
{
    Event e;
    e.kind = EventKind::Check;
    e.gauge = std::move(what);
    e.flag = failed;
    e.digest = takeDigest();
    uint64_t readings = kSeed;
    mixValue(readings, failed);
    mixText(readings, message);
    e.digest.readings = fold(readings);
    e.digest.events = fold(kSeed);
    // Set before the event is emitted, because check() quotes it when the outcome differs.
    moduleError_ = std::string(message);
    emitKeeping(e);
    ++checks_;
}

void SessionRecorder::pictured(std::string_view gauge, bool option, cairo_surface_t* surface)
{
    // Cairo may still hold drawing back, and the pixels are read directly below. The surface has
    // to be an image surface with four bytes a pixel, as pictureHash() counts them.
    cairo_surface_flush(surface);
    Event e;
    e.kind = EventKind::Picture;
    e.gauge = std::string(gauge);
    e.flag = option;
    e.own = takingOwn_;
    e.picture = pictureHash(cairo_image_surface_get_data(surface), cairo_image_surface_get_width(surface),
                            cairo_image_surface_get_height(surface), cairo_image_surface_get_stride(surface));
    emit(e);
}

std::string SessionRecorder::bytes(const Header* header) { return writer_ ? writer_->bytes(header) : std::string(); }

// An event with the results gathered since the last: the results' buffer is kept for the
// next event (no allocation per update).
void SessionRecorder::emitKeeping(Event& e)
{
    e.returns.swap(returns_);
    emit(e);
    // emit() takes the event as const, so the results are still there and the buffer comes back
    // with them. clear() keeps its capacity; without it the next event would carry these results
    // again.
    returns_.swap(e.returns);
    returns_.clear();
}

void SessionRecorder::emit(const Event& e)
{
    if (writer_) writer_->add(e);
    else check(e);
}

// The file is named when there are several modules to tell apart. A module number with nothing
// attached under it, which a result read from a recording can have, falls back to the bare
// function number.
std::string SessionRecorder::callName(const Returned& r) const
{
    if (r.module < modules_.size()) {
        std::string name = modules_[r.module]->module->boundary().nameOf(r.function);
        if (modules_.size() > 1) name += " (" + header_.files[r.module].path + ")";
        return name;
    }
    return "host function " + std::to_string(r.function);
}

// Takes a reason found outside check(). The earliest one stands, whichever way it came.
void SessionRecorder::refused(const std::string& why)
{
    if (!difference_) difference_ = why;
}

void SessionRecorder::check(const Event& got)
{
    if (difference_) return;
    // describe() wants the updates completed before this event and adds one for an update itself:
    // the 42nd is described with 41 and reads "update 42".
    const uint64_t before = checkedUpdates_;
    if (got.kind == EventKind::Update) ++checkedUpdates_;
    const std::string what = describe(got, before);
    if (cursor_ >= expected_->events.size()) {
        // A bundle ends at its failure: what the session does after it is not held against it.
        if (!header_.failure) difference_ = what + ": the session goes on where the recording ends";
        return;
    }
    const Event& want = expected_->events[cursor_++];
    auto differ = [&](const std::string& why) { difference_ = what + ": " + why; };
    if (want.kind != got.kind) {
        difference_ = describe(want, before) + " is the recording's next event, the session's is " + what;
        return;
    }
    // Events that ran no module code return from the switch; the others break out of it to have
    // their results and digests compared.
    switch (got.kind) {
    case EventKind::Set:
        // Bits are compared, so a NaN matches the same NaN, which == on doubles would deny.
        if (want.token != got.token || std::bit_cast<uint64_t>(want.value) != std::bit_cast<uint64_t>(got.value))
            return differ("the session sets token " + std::to_string(got.token) + " to " + numberName(got.value) +
                          ", the recording token " + std::to_string(want.token) + " to " + numberName(want.value));
        return;
    case EventKind::Failure:
        if (want.token != got.token || want.flag != got.flag)
            return differ("the session changes failure " + std::to_string(got.token) + ", the recording failure " +
                          std::to_string(want.token));
        return;
    case EventKind::Picture:
        if (want.gauge != got.gauge || want.flag != got.flag || want.own != got.own)
            return differ("the recording's picture is of " + (want.gauge.empty() ? std::string("the panel") : want.gauge));
        if (want.picture != got.picture)
            return differ("its pixels differ from the recording's (hash " + hex(got.picture) + ", recorded " +
                          hex(want.picture) + ")");
        return;
    case EventKind::Click:
        if (want.gauge != got.gauge || want.x != got.x || want.y != got.y)
            return differ("the recording's click is on " + want.gauge + " at (" + std::to_string(want.x) + ", " +
                          std::to_string(want.y) + ")");
        break;
    case EventKind::Open:
        if (want.gauge != got.gauge) return differ("the recording opens gauge " + want.gauge);
        break;
    case EventKind::Update:
        if (want.flag != got.flag) return differ("the recording's update retries faulted gauges otherwise");
        break;
    case EventKind::Check:
        if (want.gauge != got.gauge) return differ("the recording's check is " + want.gauge);
        if (want.flag != got.flag)
            return differ(std::string(got.flag ? "it fails" : "it passes") + ", in the recording it " +
                          (want.flag ? "fails" : "passes") + (moduleError_.empty() ? "" : " (now: " + moduleError_ + ")"));
        break;
    }
    // What the host gave module code, call by call.
    const size_t common = std::min(want.returns.size(), got.returns.size());
    for (size_t i = 0; i < common; ++i) {
        const Returned &w = want.returns[i], &g = got.returns[i];
        if (w.module != g.module || w.function != g.function)
            return differ("host call " + std::to_string(i + 1) + " is " + callName(g) + ", in the recording " +
                          callName(w));
        if (!(w == g))
            return differ(callName(g) + " (host call " + std::to_string(i + 1) + ") gave module code " + hexValue(g) +
                          ", in the recording " + hexValue(w));
    }
    if (want.returns.size() != got.returns.size())
        return differ("module code made " + std::to_string(got.returns.size()) + " host calls, in the recording " +
                      std::to_string(want.returns.size()) + " (the first " + std::to_string(common) + " agree)");
    // By here the results agree in number, module and function, which is why a differing call hash
    // can be put down to the arguments.
    if (want.digest.calls != got.digest.calls)
        return differ("module code passed the host functions other arguments than in the recording");
    if (want.digest.readings != got.digest.readings) {
        std::string now;
        // A session with a panel shows its present readings; a module session never sets bench_
        // and can offer its last error instead.
        if (got.kind == EventKind::Update && bench_) now = " (now: " + readingsNow(*bench_) + ")";
        else if (!moduleError_.empty()) now = " (now: " + moduleError_ + ")";
        const std::string which = got.kind == EventKind::Click   ? "the click's outcome differs"
                                  : got.kind == EventKind::Check ? "its outcome differs"
                                                                 : "the readings differ";
        return differ(which + " from the recording's" + now);
    }
    if (want.digest.events != got.digest.events) return differ("the key events differ from the recording's");
    if (want.digest.log != got.digest.log) return differ("the lines the modules wrote differ from the recording's");
}

}  // namespace gaugebench::record
