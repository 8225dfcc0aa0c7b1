#include "request_head.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

namespace gaugebench {
namespace {

// RFC 9110 token characters: a method or a header name is one or more of them.
bool tokenChar(unsigned char c)
{
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower case ('A' 0x41 becomes 'a' 0x61); no byte other
    // than a letter lands in a to z this way.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A request target: visible ASCII, no space (the server decodes and checks it further).
bool targetChar(unsigned char c) { return c > 0x20 && c < 0x7F; }

HeadVerdict refuse(int status, std::string message) { return {HeadVerdict::Refuse, status, std::move(message)}; }

HeadVerdict malformedLine() { return refuse(400, "malformed request line: expected METHOD TARGET HTTP/1.1"); }

// The request line from `i`: where its line feed is, npos while it is incomplete, or a refusal.
HeadVerdict requestLine(std::string_view b, size_t& i)
{
    enum { Method, Target, Version } part = Method;
    size_t start = i;
    static constexpr std::string_view kHttp = "HTTP/";
    for (; i < b.size(); ++i) {
        const auto c = static_cast<unsigned char>(b[i]);
        switch (part) {
        case Method:
            // The space ends the method only after at least one character, so a leading space
            // falls through to tokenChar and is refused. It is tested before the length, so a
            // 32-character method passes and a 33rd character is refused.
            if (c == ' ' && i > start) {
                part = Target;
                start = i + 1;
            } else if (!tokenChar(c) || i - start >= 32) {
                return malformedLine();
            }
            break;
        case Target:
            if (c == ' ' && i > start) {
                part = Version;
                start = i + 1;
            } else if (!targetChar(c)) {
                return malformedLine();
            }
            break;
        case Version: {
            // "HTTP/" digit "." digit, then CR LF (or a bare LF).
            const size_t k = i - start;
            if (k < kHttp.size()) {
                if (c != static_cast<unsigned char>(kHttp[k])) return malformedLine();
            } else if (k == 5 || k == 7) {
                if (c < '0' || c > '9') return malformedLine();
            } else if (k == 6) {
                if (c != '.') return malformedLine();
            } else if (k == 8 && c == '\r') {
            } else if (c == '\n' && (k == 8 || (k == 9 && b[i - 1] == '\r'))) {
                // Steps past the line feed, because the caller goes on reading headers from i.
                ++i;
                return {HeadVerdict::Pass, 0, {}};
            } else {
                return malformedLine();
            }
            break;
        }
        }
    }
    // The bytes ran out before the line did; a default verdict is Incomplete.
    return {};
}

// Lines are split at the line feed alone, so the carriage return is still at the end of the value
// and is stripped here too.
std::string_view trimmed(std::string_view v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
}

}  // namespace

HeadVerdict judgeRequestHead(std::string_view all)
{
    const std::string_view b = all.substr(0, kMaxHead);
    size_t i = 0;
    // Empty lines before the request line are ignored, as HTTP/1.1 asks of a server.
    while (i < b.size() && (b[i] == '\r' || b[i] == '\n')) {
        if (b[i] == '\r' && i + 1 < b.size() && b[i + 1] != '\n') return malformedLine();
        ++i;
    }
    HeadVerdict line = requestLine(b, i);
    if (line.kind == HeadVerdict::Refuse) return line;
    if (line.kind == HeadVerdict::Incomplete) return all.size() >= kMaxHead ? malformedLine() : line;

    // The headers: up to the empty line that ends them.
    std::string_view length;
    bool lengthSeen = false;
    struct Judged {
        std::string_view lower, shown;
    };
    std::pair<Judged, bool> once[] = {{{"host", "Host"}, false},
                                      {{"origin", "Origin"}, false},
                                      {{"referer", "Referer"}, false},
                                      {{"sec-fetch-site", "Sec-Fetch-Site"}, false}};
    bool chunked = false;
    for (;;) {
        const size_t end = b.find('\n', i);
        if (end == std::string_view::npos)
            return all.size() >= kMaxHead ? HeadVerdict{HeadVerdict::Refuse, 431,
                                                        "request line and headers over " + std::to_string(kMaxHead) + " bytes"}
                                          : HeadVerdict{};
        const std::string_view text = b.substr(i, end - i);
        i = end + 1;
        if (text.empty() || text == "\r") break;
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos) continue;   // the server judges the rest of a header
        std::string name(text.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        const std::string_view value = trimmed(text.substr(colon + 1));
        const std::string shown(value.substr(0, 40));
        // The headers the bench judges a request by, each at most once: the server reads the
        // first of two, and a good one followed by another must not pass for either.
        for (auto& [judged, seen] : once) {
            if (name != judged.lower) continue;
            if (seen) return refuse(400, "two " + std::string(judged.shown) + " headers: send one");
            seen = true;
        }
        if (name == "transfer-encoding") {
            // Only chunked is served; any other coding leaves the body's end unknown.
            std::string coding(value);
            std::transform(coding.begin(), coding.end(), coding.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            if (coding != "chunked" || chunked)
                return refuse(400, "Transfer-Encoding '" + shown + "' is not served: send the body chunked or with a Content-Length");
            chunked = true;
            continue;
        }
        if (name != "content-length") continue;
        if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return refuse(400, "malformed Content-Length '" + shown + "': expected a number of bytes");
        if (lengthSeen && value != length)
            return refuse(400, "two different Content-Length headers");
        lengthSeen = true;
        length = value;
    }
    // A body whose end two headers tell differently is refused, not guessed at.
    if (chunked && lengthSeen) return refuse(400, "both Transfer-Encoding and Content-Length: send one of them");
    // A length no 64-bit number holds: the server would refuse it as too large, but twice.
    std::string_view digits = length;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 18) return refuse(413, "request body of " + std::string(length.substr(0, 40)) + " bytes is too large");
    HeadVerdict pass{HeadVerdict::Pass, 0, {}};
    pass.headLength = i;
    pass.chunked = chunked;
    for (const char c : digits) pass.bodyLength = pass.bodyLength * 10 + static_cast<uint64_t>(c - '0');
    return pass;
}

RequestStream::Step RequestStream::next(std::string_view pending)
{
    using Kind = Step::Kind;
    auto forward = [](size_t n) { return Step{Kind::Forward, n, 0, {}}; };
    auto malformedChunk = [] { return Step{Kind::Refuse, 0, 400, "malformed chunked body"}; };
    constexpr size_t kMaxChunkLine = 1024;
    if (pending.empty()) return {};
    switch (state_) {
    case State::Head: {
        const HeadVerdict v = judgeRequestHead(pending);
        if (v.kind == HeadVerdict::Incomplete) return {};
        if (v.kind == HeadVerdict::Refuse) return {Kind::Refuse, 0, v.status, v.message};
        ++requests_;
        remaining_ = v.bodyLength;
        state_ = v.chunked ? State::ChunkSize : remaining_ > 0 ? State::Body : State::Head;
        return forward(v.headLength);
    }
    case State::Body:
    case State::ChunkData: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, pending.size()));
        remaining_ -= n;
        if (remaining_ == 0) state_ = state_ == State::Body ? State::Head : State::ChunkEnd;
        return forward(n);
    }
    case State::ChunkSize: {
        // hex digits, an optional extension after ';', then CR LF (or a bare LF).
        const size_t end = pending.substr(0, kMaxChunkLine).find('\n');
        if (end == std::string_view::npos) return pending.size() >= kMaxChunkLine ? malformedChunk() : Step{};
        uint64_t size = 0;
        size_t k = 0;
        for (; k < end && std::isxdigit(static_cast<unsigned char>(pending[k])); ++k) {
            if (k >= 15) return {Kind::Refuse, 0, 413, "a chunk of the request body is too large"};
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(pending[k])));
            size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (k == 0 || (k < end && pending[k] != ';' && pending[k] != '\r' && pending[k] != ' ' && pending[k] != '\t'))
            return malformedChunk();
        remaining_ = size;
        state_ = size > 0 ? State::ChunkData : State::Trailer;
        return forward(end + 1);
    }
    case State::ChunkEnd:
        if (pending[0] == '\n') {
            state_ = State::ChunkSize;
            return forward(1);
        }
        if (pending[0] != '\r') return malformedChunk();
        if (pending.size() < 2) return {};
        if (pending[1] != '\n') return malformedChunk();
        state_ = State::ChunkSize;
        return forward(2);
    case State::Trailer: {
        // Trailer fields, each a line, up to an empty line.
        const size_t end = pending.substr(0, kMaxHead).find('\n');
        if (end == std::string_view::npos) return pending.size() >= kMaxHead ? malformedChunk() : Step{};
        if (end == 0 || (end == 1 && pending[0] == '\r')) state_ = State::Head;
        return forward(end + 1);
    }
    }
    return {};
}

}  // namespace gaugebench
