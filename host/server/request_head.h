#pragma once
// The head of an HTTP/1 request (request line and headers), judged from the bytes that have
// arrived so far, before the HTTP server reads them. libmicrohttpd reads a request line it
// cannot parse without answering (or waits for its end until the deadline), and answers a
// malformed Content-Length with its status line and headers twice; the server's door answers
// those itself, once, and hands every other connection on untouched.

#include <cstddef>
#include <string>
#include <string_view>

namespace gaugebench {

// Only this many bytes of head are judged; a longer head is passed on (the server answers
// 431 for it).
constexpr size_t kMaxHead = 32 * 1024;

struct HeadVerdict {
    enum Kind {
        Incomplete,   // a prefix of a request head: wait for more
        Pass,         // for the HTTP server to read
        Refuse,       // answer `status` with `message`, then close
    } kind = Incomplete;
    int status = 0;
    std::string message;
};

// Once a verdict other than Incomplete is reached, more bytes never change it.
HeadVerdict judgeRequestHead(std::string_view bytes);

}  // namespace gaugebench
