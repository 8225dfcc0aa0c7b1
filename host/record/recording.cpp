/*
 * Turns a session's events into the compact recording file and back. Writer encodes each event
 * into chunk_ as it comes, deflates full chunks into body_, and bytes() puts the header, body_ and
 * the end record together. readRecording() goes through the same layout in order: preamble,
 * checksum, JSON header, chunks, and last the counts of the end record. encode() and decode(),
 * like headerJson() and readHeader(), are pairs that must change together. The hashing and
 * describing functions at the end serve the sessions that make and replay recordings.
 */
#include "gaugebench/recording.h"

#include <libdeflate.h>
#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/SHA256.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstring>
#include <memory>

namespace gaugebench::record {
namespace {

// The file: magic, version (u32), the whole file's length (u64), the header's length (u32) and
// its JSON, then chunks ('C', deflated length u32, inflated length u32, the deflated bytes),
// then the end record ('E', events u64, updates u64) and the CRC-32 of every byte before it.
constexpr size_t kPreamble = 8 + 4 + 8;
// Comes to 21 bytes. The reader subtracts it from the file's size to find where the chunks stop.
constexpr size_t kEndRecord = 1 + 8 + 8 + 4;
// 262,144 bytes. The test comes after an event is encoded, so a chunk passes this by up to the
// size of its last event.
constexpr size_t kChunkTarget = 256u << 10;       // a chunk is deflated once its events pass this
constexpr uint32_t kMaxInflated = 16u << 20;      // one chunk's events, inflated (one event may be large)

// Low byte first whatever the machine's own order: 0x01020304 is written as 04 03 02 01.
void put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Seven bits a byte, lowest group first, with the top bit set on each byte but the last. 300
// becomes AC 02: its low seven bits are 0x2C, marked with 0x80, and 2 remains. Zero still takes
// one byte.
void putVar(std::string& out, uint64_t v)
{
    while (v >= 0x80) {
        out.push_back(static_cast<char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}
// Moves the sign to the lowest bit so that small negative numbers stay short: 0, -1, 1, -2 become
// 0, 1, 2, 3. For -3, the shifted 0xFFFFFFFA xored with all ones gives 5, one byte where the plain
// 32-bit pattern would take five.
void putZigzag(std::string& out, int32_t v)
{
    putVar(out, (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
}
void putString(std::string& out, std::string_view s)
{
    putVar(out, s.size());
    out.append(s);
}

// A bounded view of bytes: every read checks that the bytes are there.
struct Cursor {
    std::string_view bytes;
    size_t at = 0;
    // Stays set once a read fails, and later reads then give zero or an empty string. A caller can
    // therefore read several fields in a row and test this once, before it relies on them.
    bool failed = false;
    // Holds as long as at never passes the end, so whoever sets at directly must keep it within
    // bytes.
    size_t left() const { return bytes.size() - at; }
    bool take(size_t n, const unsigned char*& p)
    {
        p = nullptr;
        // Comparing n with what is left avoids the sum at + n, which could wrap around for a huge
        // n.
        if (failed || left() < n) {
            failed = true;
            return false;
        }
        p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        at += n;
        return true;
    }
    uint8_t u8()
    {
        const unsigned char* p = nullptr;
        return take(1, p) ? p[0] : 0;
    }
    uint32_t u32()
    {
        const unsigned char* p = nullptr;
        if (!take(4, p)) return 0;
        // The top byte is made unsigned before its shift, as an int shifted by 24 would reach the
        // sign bit from 0x80 up.
        return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    uint64_t u64()
    {
        // The low half needs a statement of its own: within one expression the two u32() calls
        // could run in either order and swap the halves.
        const uint64_t lo = u32();
        return lo | static_cast<uint64_t>(u32()) << 32;
    }
    uint64_t var()
    {
        uint64_t v = 0;
        // Undoes putVar(): AC 02 gives 0x2C, then 2 shifted by 7, which is 44 + 256 = 300. Ten
        // bytes are the most a 64-bit value takes.
        for (int shift = 0; shift < 64; shift += 7) {
            const uint8_t b = u8();
            if (failed) return 0;
            // The tenth byte has room for one bit. Anything above 1 is either overflow or a mark
            // that more bytes follow, and both fail.
            if (shift == 63 && b > 1) break;
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        failed = true;
        return 0;
    }
    uint32_t var32()
    {
        const uint64_t v = var();
        // The value is cut to 32 bits all the same, so it means nothing unless failed is tested.
        if (v > UINT32_MAX) failed = true;
        return static_cast<uint32_t>(v);
    }
    int32_t zigzag()
    {
        const uint32_t v = var32();
        // The lowest bit selects between xor with zero and xor with all ones: 5 gives 2 xor
        // 0xFFFFFFFF, which is -3.
        return static_cast<int32_t>((v >> 1) ^ (0u - (v & 1)));
    }
    std::string string()
    {
        const uint64_t n = var();
        const unsigned char* p = nullptr;
        // The limit is tested before the bytes are taken, so a claimed length cannot cause a large
        // allocation.
        if (n > kMaxStringBytes) failed = true;
        if (failed || !take(static_cast<size_t>(n), p)) return {};
        return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
};

// Writes the kind, the fields that kind uses and, for an event that ran code, its results and
// digest. Fields a kind does not use are dropped and read back as their defaults. There are no
// field names or event lengths, so decode() must read in exactly this order.
void encode(std::string& out, const Event& e)
{
    out.push_back(static_cast<char>(e.kind));
    switch (e.kind) {
    case EventKind::Set:
        putVar(out, e.token);
        // The bits go in whole rather than as text, so a NaN or -0.0 comes back as it was.
        put64(out, std::bit_cast<uint64_t>(e.value));
        break;
    case EventKind::Failure:
        putVar(out, e.token);
        out.push_back(e.flag ? 1 : 0);
        break;
    case EventKind::Click:
        putString(out, e.gauge);
        putZigzag(out, e.x);
        putZigzag(out, e.y);
        break;
    case EventKind::Update:
        out.push_back(e.flag ? 1 : 0);
        break;
    case EventKind::Picture:
        putString(out, e.gauge);
        // Bit 0 is flag and bit 1 is own, so a picture with both has 3, the highest value decode()
        // accepts.
        out.push_back(static_cast<char>((e.flag ? 1 : 0) | (e.own ? 2 : 0)));
        put64(out, e.picture);
        break;
    case EventKind::Open:
        putString(out, e.gauge);
        break;
    case EventKind::Check:
        putString(out, e.gauge);
        out.push_back(e.flag ? 1 : 0);
        break;
    }
    if (!runsCode(e.kind)) return;
    putVar(out, e.returns.size());
    for (const Returned& r : e.returns) {
        putVar(out, r.module);
        putVar(out, r.function);
        // Tells the reader which of edx and st0 follow. A result with neither is four bytes at the
        // least (module, function, flags, eax), the figure decode() uses to bound a claimed count.
        out.push_back(static_cast<char>((r.failed ? 1 : 0) | (r.setsEdx ? 2 : 0) | (r.pushesDouble ? 4 : 0)));
        putVar(out, r.eax);
        if (r.setsEdx) putVar(out, r.edx);
        if (r.pushesDouble) put64(out, r.st0);
    }
    // Digests are spread over all 32 bits, so putVar() would often need five bytes where this
    // takes four.
    put32(out, e.digest.calls);
    put32(out, e.digest.readings);
    put32(out, e.digest.events);
    put32(out, e.digest.log);
}

// One event from a chunk's bytes; the reason it is not one, else.
std::optional<std::string> decode(Cursor& c, const Header& header, uint64_t& returnsLeft, Event& e)
{
    const uint8_t kind = c.u8();
    // Tested before the cast, so the switch sees no value outside the enumeration.
    if (kind < 1 || kind > 7) return "an event of unknown kind " + std::to_string(kind);
    e.kind = static_cast<EventKind>(kind);
    switch (e.kind) {
    case EventKind::Set:
        e.token = c.var32();
        e.value = std::bit_cast<double>(c.u64());
        break;
    case EventKind::Failure: {
        e.token = c.var32();
        const uint8_t active = c.u8();
        // A flag byte other than 0 or 1 is refused, not read as true.
        if (active > 1) return std::string("a failure that is neither on nor off");
        e.flag = active;
        break;
    }
    case EventKind::Click:
        e.gauge = c.string();
        e.x = c.zigzag();
        e.y = c.zigzag();
        break;
    case EventKind::Update: {
        const uint8_t retry = c.u8();
        if (retry > 1) return std::string("an update of unknown flags");
        e.flag = retry;
        break;
    }
    case EventKind::Picture: {
        e.gauge = c.string();
        const uint8_t flags = c.u8();
        if (flags > 3) return std::string("a picture of unknown flags");
        e.flag = flags & 1;
        e.own = flags & 2;
        e.picture = c.u64();
        break;
    }
    case EventKind::Open:
        e.gauge = c.string();
        break;
    case EventKind::Check: {
        e.gauge = c.string();
        const uint8_t failed = c.u8();
        if (failed > 1) return std::string("a check that neither passed nor failed");
        e.flag = failed;
        break;
    }
    }
    if (runsCode(e.kind)) {
        const uint64_t n = c.var();
        // Running out of bytes is not given a reason here: readRecording() sees events.failed and
        // reports that the chunk ends inside an event.
        if (c.failed) return std::nullopt;
        // Each result takes at least four bytes: it cannot claim more than the chunk holds.
        if (n > returnsLeft || n > c.left() / 4) return "an event claiming " + std::to_string(n) + " host function results";
        // The allowance is shared by the whole file, so many events with modest counts cannot
        // together exceed kMaxReturns.
        returnsLeft -= n;
        // Memory is set aside only after the count has passed both bounds: with 100 bytes left in
        // the chunk, at most 25 results are made.
        e.returns.resize(static_cast<size_t>(n));
        for (Returned& r : e.returns) {
            r.module = c.var32();
            r.function = c.var32();
            const uint8_t flags = c.u8();
            if (flags > 7) return std::string("a host function result of unknown flags");
            if (!c.failed && r.module >= header.files.size()) return "a result of module " + std::to_string(r.module) + ", which the header does not list";
            r.failed = flags & 1;
            r.setsEdx = flags & 2;
            r.pushesDouble = flags & 4;
            r.eax = c.var32();
            if (r.setsEdx) r.edx = c.var32();
            if (r.pushesDouble) r.st0 = c.u64();
            // Ends the loop early, as the remaining results would all come out as zeros. The
            // digest reads below do nothing either once the cursor has failed.
            if (c.failed) break;
        }
        e.digest.calls = c.u32();
        e.digest.readings = c.u32();
        e.digest.events = c.u32();
        e.digest.log = c.u32();
    }
    return std::nullopt;
}

// The ordered form of JSON keeps keys as they are listed here, so equal headers give equal bytes.
// An absent moduleWrites is written as null, which readHeader() tells from a missing key, while
// failure is left out altogether when there is none.
nlohmann::ordered_json headerJson(const Header& h)
{
    using json = nlohmann::ordered_json;
    json files = json::array();
    for (const auto& f : h.files) files.push_back({{"path", f.path}, {"role", f.role}, {"sha256", f.sha256}});
    json j = {{"format", "gaugebench recording"}, {"version", h.version}, {"command", h.command},
              {"directory", h.directory}, {"session", h.session}, {"source", h.source}, {"gauge", h.gauge},
              {"gauDir", h.gauDir}, {"variables", h.variables}, {"dllPath", h.dllPath}, {"symbols", h.symbols},
              {"moduleWrites", h.moduleWrites ? json(*h.moduleWrites) : json(nullptr)},
              {"heapCheck", h.heapCheck}, {"keepBroken", h.keepBroken}, {"noScale", h.noScale}, {"nativeSize", h.nativeSize},
              {"background", h.background}, {"picturesEvery", h.picturesEvery}, {"strictness", h.strictness},
              {"seed", h.seed}, {"files", files}};
    if (h.failure)
        j["failure"] = {{"update", h.failure->update}, {"message", h.failure->message}, {"part", h.failure->part}};
    return j;
}

// Returns the first thing wrong with the header, or nothing if it holds. h is filled in along the
// way, so after a problem it is only partly set. Keys it does not look for are ignored, among them
// "version", which the preamble supplies.
std::optional<std::string> readHeader(std::string_view text, Header& h)
{
    // The last argument turns exceptions off, so malformed text comes back as a discarded value
    // that the next line tests.
    auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::string("its header is not a JSON object");
    // The helpers below do not return from readHeader(); they note the first problem here and
    // leave their output alone. It is tested once after they have run.
    std::string problem;
    auto str = [&](const char* key, std::string& out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) {
            if (problem.empty()) problem = std::string("its header has no text '") + key + "'";
            return;
        }
        out = it->get<std::string>();
    };
    auto strings = [&](const char* key, std::vector<std::string>& out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_array()) {
            if (problem.empty()) problem = std::string("its header has no list '") + key + "'";
            return;
        }
        for (const auto& v : *it) {
            if (!v.is_string()) {
                if (problem.empty()) problem = std::string("its header's '") + key + "' holds something other than text";
                return;
            }
            out.push_back(v.get<std::string>());
        }
    };
    auto flag = [&](const char* key, bool& out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_boolean()) {
            if (problem.empty()) problem = std::string("its header has no true or false '") + key + "'";
            return;
        }
        out = it->get<bool>();
    };
    std::string format;
    str("format", format);
    if (problem.empty() && format != "gaugebench recording") return std::string("its header is not a gaugebench recording's");
    str("directory", h.directory);
    str("session", h.session);
    str("source", h.source);
    str("gauge", h.gauge);
    str("gauDir", h.gauDir);
    str("variables", h.variables);
    str("background", h.background);
    strings("command", h.command);
    strings("dllPath", h.dllPath);
    strings("symbols", h.symbols);
    flag("keepBroken", h.keepBroken);
    flag("noScale", h.noScale);
    flag("nativeSize", h.nativeSize);
    // Optional, unlike the flags above: a header without it keeps the default of true.
    if (j.contains("heapCheck")) flag("heapCheck", h.heapCheck);
    if (!problem.empty()) return problem;
    // Text sets the folder and null leaves it unset; a missing key or any other type is an error.
    if (auto w = j.find("moduleWrites"); w != j.end() && w->is_string()) h.moduleWrites = w->get<std::string>();
    else if (w == j.end() || !w->is_null()) return std::string("its header's 'moduleWrites' is neither text nor null");
    auto every = j.find("picturesEvery");
    // The parser gives a negative number a signed type, so the unsigned test refuses it. The value
    // is read as 64 bits first so that one above 32 bits is caught before it is narrowed.
    if (every == j.end() || !every->is_number_unsigned() || every->get<uint64_t>() > UINT32_MAX)
        return std::string("its header has no count 'picturesEvery'");
    h.picturesEvery = every->get<uint32_t>();
    // A validate session's: strictness 1 to 10 and the seed.
    if (auto st = j.find("strictness"); st != j.end()) {
        if (!st->is_number_integer() || st->get<int64_t>() < 1 || st->get<int64_t>() > 10)
            return std::string("its header's 'strictness' is not 1 to 10");
        h.strictness = st->get<int>();
    }
    if (auto sd = j.find("seed"); sd != j.end()) {
        if (!sd->is_number_unsigned()) return std::string("its header's 'seed' is not a whole number");
        h.seed = sd->get<uint64_t>();
    }
    if (h.session != "scenario" && h.session != "panel" && h.session != "module" && h.session != "validate")
        return "its header names a session of unknown kind '" + h.session + "'";
    auto files = j.find("files");
    if (files == j.end() || !files->is_array()) return std::string("its header lists no files");
    // 256 entries over all roles; the limit of 64 on modules alone is applied at the end.
    if (files->size() > 4 * kMaxModules) return std::string("its header lists more files than a session reads");
    for (const auto& f : *files) {
        if (!f.is_object()) return std::string("its header lists a file that is not an object");
        RecordedFile rf;
        auto field = [&](const char* key, std::string& out) {
            auto it = f.find(key);
            if (it == f.end() || !it->is_string()) return false;
            out = it->get<std::string>();
            return true;
        };
        if (!field("path", rf.path) || !field("role", rf.role) || !field("sha256", rf.sha256))
            return std::string("its header lists a file without its path, role and sha256");
        // Upper-case digits are refused too, since sha256Hex() produces lower-case ones and the
        // digests are kept as text.
        if (rf.sha256.size() != 64 || rf.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
            return "its header gives " + rf.path + " a SHA-256 that is not 64 hex digits";
        h.files.push_back(std::move(rf));
    }
    // May be missing, but if it is there all three of its fields must be, even where part is
    // empty.
    if (auto f = j.find("failure"); f != j.end()) {
        if (!f->is_object()) return std::string("its header's 'failure' is not an object");
        auto u = f->find("update");
        auto m = f->find("message");
        auto p = f->find("part");
        if (u == f->end() || !u->is_number_unsigned() || m == f->end() || !m->is_string() || p == f->end() ||
            !p->is_string())
            return std::string("its header's 'failure' lacks its update, message or part");
        h.failure = RecordedFailure{u->get<uint64_t>(), m->get<std::string>(), p->get<std::string>()};
    }
    size_t modules = 0;
    for (const auto& f : h.files) modules += f.role == "module";
    if (modules > kMaxModules) return std::string("its header lists more modules than a panel holds");
    return std::nullopt;
}

// Lets a unique_ptr release the C library's object on every way out.
struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

Writer::Writer(Header header) : header_(std::move(header)) {}
Writer::~Writer() = default;

// The event is encoded at once and not kept, so the caller may reuse its buffers as soon as this
// returns. Flushing comes after a whole event, which keeps events from being split between chunks.
void Writer::add(const Event& event)
{
    encode(chunk_, event);
    ++events_;
    if (event.kind == EventKind::Update) ++updates_;
    if (chunk_.size() >= kChunkTarget) flush();
}

void Writer::flush()
{
    // An empty chunk must not be written, as the reader refuses one that claims no bytes.
    if (chunk_.empty()) return;
    // Made once for each thread and shared by the writers used on it, so a flush does not pay for
    // setting up a compressor.
    static thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(6));
    // Sized for the worst case, so the deflated data fits even when the events do not compress.
    std::string deflated(libdeflate_deflate_compress_bound(compressor.get(), chunk_.size()), '\0');
    const size_t n = libdeflate_deflate_compress(compressor.get(), chunk_.data(), chunk_.size(), deflated.data(),
                                                 deflated.size());
    body_.push_back('C');
    put32(body_, static_cast<uint32_t>(n));
    put32(body_, static_cast<uint32_t>(chunk_.size()));
    body_.append(deflated.data(), n);
    chunk_.clear();
}

// Flushing first brings the events still in chunk_ into body_. Nothing else is changed, so more
// events can be added and the file taken again; they simply begin a new chunk. The header is
// encoded anew each time, which is what allows another one to be given.
std::string Writer::bytes(const Header* given)
{
    flush();
    const Header& h = given ? *given : header_;
    const std::string header = headerJson(h).dump();
    std::string out(kMagic);
    put32(out, h.version);
    // The total has to be known before the rest is written. A header of 500 bytes and 1000 bytes
    // of chunks give 20 + 4 + 500 + 1000 + 21 = 1545.
    put64(out, kPreamble + 4 + header.size() + body_.size() + kEndRecord);
    put32(out, static_cast<uint32_t>(header.size()));
    out += header;
    out += body_;
    out.push_back('E');
    put64(out, events_);
    put64(out, updates_);
    // The sum is worked out before put32() appends it, so it covers everything up to and including
    // the two counts.
    put32(out, libdeflate_crc32(0, out.data(), out.size()));
    return out;
}

Result<Recording> readRecording(std::string_view bytes, const ReadOptions& options)
{
    auto corrupted = [](const std::string& why) {
        return makeError(ErrorKind::Format, "recording is corrupted: " + why);
    };
    if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic)
        return makeError(ErrorKind::Format, "not a gaugebench recording (it does not begin with " + std::string(kMagic) + ")");
    Cursor c{bytes};
    c.at = kMagic.size();
    const uint32_t version = c.u32();
    const uint64_t length = c.u64();
    if (c.failed) return makeError(ErrorKind::Format, "recording is cut short: it ends inside its first 20 bytes");
    // Checked ahead of the length and checksum, so a file of another version is named as such and
    // not called corrupted.
    if (version != kFormatVersion)
        return makeError(ErrorKind::Format, "recording of format version " + std::to_string(version) +
                                                 "; this gaugebench reads version " + std::to_string(kFormatVersion));
    // Tested before the checksum, which would fail as well on a shortened file and give a less
    // useful reason.
    if (bytes.size() < length)
        return makeError(ErrorKind::Format, "recording is cut short: " + std::to_string(bytes.size()) + " of its " +
                                                 std::to_string(length) + " bytes are there");
    if (bytes.size() > length)
        return corrupted(std::to_string(bytes.size() - length) + " bytes follow its end");
    // The least is 20 + 4 + 21 = 45 bytes. This also keeps the subtraction of kEndRecord from
    // c.left() below from wrapping around.
    if (length < kPreamble + 4 + kEndRecord) return corrupted("it is shorter than its header and end record");
    if (options.checksum) {
        Cursor tail{bytes};
        // The last four bytes hold the sum and are left out of the bytes it is taken over.
        tail.at = bytes.size() - 4;
        const uint32_t stored = tail.u32();
        const uint32_t sum = libdeflate_crc32(0, bytes.data(), bytes.size() - 4);
        if (stored != sum) return corrupted("its checksum does not match its bytes");
    }
    Recording rec;
    const uint32_t headerBytes = c.u32();
    if (headerBytes > kMaxHeaderBytes || headerBytes > c.left() - kEndRecord)
        return corrupted("its header claims " + std::to_string(headerBytes) + " bytes");
    const unsigned char* text = nullptr;
    if (!c.take(headerBytes, text)) return corrupted("its header runs past its end");
    if (auto why = readHeader(std::string_view(reinterpret_cast<const char*>(text), headerBytes), rec.header))
        return corrupted(*why);
    rec.header.version = version;

    std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(libdeflate_alloc_decompressor());
    std::string inflated;
    uint64_t returnsLeft = kMaxReturns, chunks = 0;
    // Where the end record's 'E' should stand; the chunks must stop exactly there.
    const size_t end = bytes.size() - kEndRecord;
    while (c.at < end) {
        ++chunks;
        const std::string which = "chunk " + std::to_string(chunks);
        if (c.u8() != 'C') return corrupted(which + " does not begin as a chunk does");
        const uint32_t deflated = c.u32(), size = c.u32();
        if (c.failed || deflated > end - c.at) return corrupted(which + " runs past the end record");
        if (size == 0 || size > kMaxInflated) return corrupted(which + " claims " + std::to_string(size) + " bytes of events");
        inflated.resize(size);
        size_t got = 0;
        const auto r = libdeflate_deflate_decompress(inflater.get(), bytes.data() + c.at, deflated, inflated.data(),
                                                     size, &got);
        // Because got is passed, libdeflate accepts output shorter than the buffer as a success,
        // so the size has to be compared separately.
        if (r != LIBDEFLATE_SUCCESS || got != size) return corrupted(which + " does not inflate to its " + std::to_string(size) + " bytes");
        c.at += deflated;
        // Views the buffer that the next chunk overwrites; decode() copies strings out, so no
        // event refers to it afterwards.
        Cursor events{inflated};
        while (events.left() > 0) {
            if (rec.events.size() >= kMaxEvents) return corrupted("it holds more events than a recording may");
            Event e;
            // A reason from decode() wins over a plain cut-off, which the next line reports.
            if (auto why = decode(events, rec.header, returnsLeft, e)) return corrupted(which + ": " + *why);
            if (events.failed) return corrupted(which + " ends inside an event");
            if (e.kind == EventKind::Update) ++rec.updates;
            rec.events.push_back(std::move(e));
        }
    }
    if (c.at != end) return corrupted("its last chunk runs into its end record");
    if (c.u8() != 'E') return corrupted("its end record is missing");
    const uint64_t events = c.u64(), updates = c.u64();
    // The events were counted while decoding, so this notices a whole chunk lost or repeated even
    // when the checksum is turned off.
    if (events != rec.events.size() || updates != rec.updates)
        return corrupted("its end record counts " + std::to_string(events) + " events and " + std::to_string(updates) +
                         " updates, its chunks hold " + std::to_string(rec.events.size()) + " and " +
                         std::to_string(rec.updates));
    return rec;
}

std::string sha256Hex(std::string_view bytes)
{
    auto digest = llvm::SHA256::hash(
        llvm::ArrayRef<uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    static const char* hexDigits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        // High half first, so the byte 0xAF becomes "af" and the 32 bytes make 64 digits.
        out.push_back(hexDigits[b >> 4]);
        out.push_back(hexDigits[b & 15]);
    }
    return out;
}

uint64_t pictureHash(const unsigned char* data, int width, int height, int stride)
{
    // The size goes into the starting value, so a 2 by 8 picture and a 4 by 4 one with the same
    // bytes are told apart. Recordings store the result, so any change to this function makes
    // their pictures differ on replay.
    uint64_t h = 0xcbf29ce484222325ull ^ (static_cast<uint64_t>(width) << 32 | static_cast<uint32_t>(height));
    const size_t row = static_cast<size_t>(width) * 4;
    for (int y = 0; y < height; ++y) {
        // Steps by stride but reads only row bytes, since the padding may hold anything and would
        // make equal pictures differ.
        const unsigned char* p = data + static_cast<size_t>(y) * stride;
        size_t i = 0;
        for (; i + 8 <= row; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            h = (h ^ w) * 0x100000001b3ull;
            h ^= h >> 29;
        }
        // An odd width leaves one pixel over: three pixels are 12 bytes, one word and then four
        // single bytes.
        for (; i < row; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    }
    return h;
}

// update is the number of updates already run. With 0 an update is "update 1" and a click happens
// "before the first update"; with 5 they are "update 6" and "after update 5". Openings and checks
// are named without a place.
std::string describe(const Event& e, uint64_t update)
{
    const std::string after = update ? " after update " + std::to_string(update) : " before the first update";
    switch (e.kind) {
    case EventKind::Set: return "setting token " + std::to_string(e.token) + after;
    case EventKind::Failure: return std::string(e.flag ? "failure " : "repair of failure ") + std::to_string(e.token) + after;
    case EventKind::Click:
        return "the click on " + e.gauge + " at (" + std::to_string(e.x) + ", " + std::to_string(e.y) + ")" + after;
    case EventKind::Update: return "update " + std::to_string(update + 1);
    case EventKind::Picture: return "the picture of " + (e.gauge.empty() ? std::string("the panel") : e.gauge) + after;
    case EventKind::Open: return "opening gauge " + e.gauge;
    case EventKind::Check: return "the check " + e.gauge;
    }
    return "an event";
}

}  // namespace gaugebench::record
