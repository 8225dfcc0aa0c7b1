#pragma once
// A recording of a session on the bench (docs/recording.md): a header that says how the
// session was opened (the command line, the modules with their SHA-256, the files read), then
// every event in order: each variable set, failure, click, update and picture, and with each
// event that ran module code, every result a host function gave module code and a digest of
// what came out. Written compact (deflated in chunks) and read back by a bounded reader that
// refuses a file cut short or corrupted in one line.

#include "gaugebench/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gaugebench::record {

inline constexpr uint32_t kFormatVersion = 1;
inline constexpr std::string_view kMagic = "GBRECORD";
// Bounds the reader holds a file to.
inline constexpr uint32_t kMaxHeaderBytes = 1u << 20;
inline constexpr uint32_t kMaxChunkBytes = 1u << 20;       // a chunk's events, inflated
inline constexpr uint32_t kMaxStringBytes = 4096;
inline constexpr uint32_t kMaxModules = 64;
// Events and results over the whole file: what they take in memory stays under about 1.4 GB
// (4,194,304 events are 58 hours of a live panel).
inline constexpr uint64_t kMaxEvents = 1ull << 22;
inline constexpr uint64_t kMaxReturns = 1ull << 25;

struct RecordedFile {
    std::string path;     // as the session opened it (relative to the header's directory)
    std::string role;     // "module", "panel", "scenario", "variables", "debug"
    std::string sha256;   // 64 lower-case hex digits
    bool operator==(const RecordedFile&) const = default;
};

// A bundle's failure: the update it came after, what the session said, and the part (or
// token, "token 61") whose reading it was about, if any.
struct RecordedFailure {
    uint64_t update = 0;
    std::string message;
    std::string part;
    bool operator==(const RecordedFailure&) const = default;
};

// How the session was opened: what replay needs to open it again the same way.
struct Header {
    uint32_t version = kFormatVersion;
    std::vector<std::string> command;   // the command line, as given
    std::string directory;              // where it ran
    std::string session;                // "scenario" (run), "panel" (serve), "module" (render), "validate"
    std::string source;                 // the scenario, panel or module file ("" for the built-in panel)
    std::string gauge;                  // a module session's gauge
    std::string gauDir, variables;      // --gau-dir and --variables ("": none)
    std::vector<std::string> dllPath, symbols;
    std::optional<std::string> moduleWrites;
    bool heapCheck = true;   // false: recorded with --no-heap-check (absent from the header: true)
    bool keepBroken = false;            // a module that breaks stays on the panel in its failed state
    bool noScale = false, nativeSize = false;   // a module session's picture
    std::string background;             // a module session's picture ("": transparent)
    uint32_t picturesEvery = 0;         // a picture of the whole panel every N updates (0: none)
    int strictness = 3;                 // a validate session's checks
    uint64_t seed = 1;
    std::vector<RecordedFile> files;    // modules first, in the session's order
    std::optional<RecordedFailure> failure;   // a bundle's
};

enum class EventKind : uint8_t { Set = 1, Failure = 2, Click = 3, Update = 4, Picture = 5, Open = 6, Check = 7 };

// What a host function gave module code back, in the order the calls returned.
struct Returned {
    uint32_t module = 0;     // the module's place in the session (order of loading)
    uint32_t function = 0;   // its place on that module's boundary
    bool failed = false;     // the call failed (a trap, a fault at the caller)
    bool setsEdx = false, pushesDouble = false;
    uint32_t eax = 0, edx = 0;
    uint64_t st0 = 0;        // the double's bits
    bool operator==(const Returned&) const = default;
};

// What came out of one event that ran module code: four digests, each over one kind of output.
struct Digest {
    uint32_t calls = 0;      // which host functions module code called, with their arguments
    uint32_t readings = 0;   // every gauge's parts (readings, angles, icons) and errors
    uint32_t events = 0;     // key events sent
    uint32_t log = 0;        // lines the modules wrote
    bool operator==(const Digest&) const = default;
};

struct Event {
    EventKind kind = EventKind::Update;
    uint32_t token = 0;      // Set: the token; Failure: the key
    double value = 0;        // Set
    bool flag = false;       // Failure: active; Update: faulted gauges retried; Picture: option; Check: failed
    bool own = false;        // Picture: taken by the recording itself (every picturesEvery updates)
    std::string gauge;       // Click, Open, Picture ("" for the whole panel); Check: which ("knots: lifecycle")
    int32_t x = 0, y = 0;    // Click
    uint64_t picture = 0;    // Picture: hash of its pixels
    std::vector<Returned> returns;   // Click, Update, Open, Check
    Digest digest;                   // Click, Update, Open, Check
};

inline bool runsCode(EventKind k)
{
    return k == EventKind::Click || k == EventKind::Update || k == EventKind::Open || k == EventKind::Check;
}

struct Recording {
    Header header;
    std::vector<Event> events;
    uint64_t updates = 0;
};

// Writes events as they come, deflating them a chunk at a time; bytes() is the whole file.
class Writer {
public:
    explicit Writer(Header header);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    void add(const Event& event);
    uint64_t updates() const { return updates_; }
    uint64_t events() const { return events_; }
    // The file: header, chunks and the end record with its checksum; with `header`, under
    // that header instead (events may be added after, and the file taken again).
    std::string bytes(const Header* header = nullptr);

private:
    void flush();
    Header header_;
    std::string chunk_;       // events not yet deflated
    std::string body_;        // the chunks written so far
    uint64_t updates_ = 0, events_ = 0;
};

struct ReadOptions {
    bool checksum = true;     // the fuzz target turns it off to reach the chunks' decoding
};

// Reads a recording within its bounds: anything cut short, corrupted or out of bounds is an
// error of one line ("recording is cut short: ...", "recording is corrupted: ...").
Result<Recording> readRecording(std::string_view bytes, const ReadOptions& options = {});

// SHA-256 of bytes, as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);

// A 64-bit hash of a picture's pixels (cairo's ARGB32 rows, the padding of each row left out).
uint64_t pictureHash(const unsigned char* data, int width, int height, int stride);

// The name of an event as messages give it ("update 5123", "click on oiltemp at (10, 20)").
std::string describe(const Event& event, uint64_t update);

}  // namespace gaugebench::record
