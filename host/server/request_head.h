#pragma once
// The requests of a connection as the server's door sees them: each head (request line and
// headers) judged from the bytes that have arrived so far, before the HTTP server reads it,
// and each body measured, so that the next head is judged too. libmicrohttpd reads a request
// line it cannot parse without answering (or waits for its end until the deadline), and
// answers a malformed Content-Length with its status line and headers twice; the door answers
// those itself, once, on the first request of a connection as on any later one, and hands
// every other byte on untouched. A request with two of a header the bench judges it by
// (Host, Origin, Referer, Sec-Fetch-Site) is refused: the server would read the first only.

#include <cstddef>
#include <string>
#include <string_view>

namespace gaugebench {

// A request line and headers of at most this many bytes; a longer head is answered 431 here,
// as the server could hold it without room left for its answer (serve_limits.h,
// kConnectionMemory, holds twice this).
constexpr size_t kMaxHead = 8 * 1024;

struct HeadVerdict {
    enum Kind {
        Incomplete,   // a prefix of a request head: wait for more
        Pass,         // for the HTTP server to read
        Refuse,       // answer `status` with `message`, then close
    } kind = Incomplete;
    int status = 0;
    std::string message;
    // Pass: the head's bytes, its blank line included, and how its body ends.
    size_t headLength = 0;
    uint64_t bodyLength = 0;   // Content-Length, 0 without one
    bool chunked = false;      // Transfer-Encoding: chunked
};

// Once a verdict other than Incomplete is reached, more bytes never change it.
HeadVerdict judgeRequestHead(std::string_view bytes);

// The requests of one connection, one after another: each head is judged whole before any of
// it is handed on; a body is handed on as it arrives, as far as its Content-Length or its
// chunks say, and the next head is judged after it.
class RequestStream {
public:
    struct Step {
        enum Kind {
            Wait,      // nothing to hand on until more bytes arrive
            Forward,   // hand on the first `bytes` of the pending bytes
            Refuse,    // answer `status` with `message`, then close
        } kind = Wait;
        size_t bytes = 0;
        int status = 0;
        std::string message;
    };

    // What to do next with `pending`: the bytes that arrived and were not handed on yet.
    Step next(std::string_view pending);
    // No byte of the current request handed on yet: a head is awaited or under way.
    bool atHead() const { return state_ == State::Head; }
    // Heads handed on so far.
    uint64_t requests() const { return requests_; }

private:
    enum class State { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer } state_ = State::Head;
    uint64_t remaining_ = 0;
    uint64_t requests_ = 0;
};

}  // namespace gaugebench
