#include "request_head.h"

#include <algorithm>
#include <cctype>

namespace gaugebench {
namespace {

// RFC 9110 token characters: a method or a header name is one or more of them.
bool tokenChar(unsigned char c)
{
    if (c >= '0' && c <= '9') return true;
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
                ++i;
                return {HeadVerdict::Pass, 0, {}};
            } else {
                return malformedLine();
            }
            break;
        }
        }
    }
    return {};
}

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
    for (;;) {
        const size_t end = b.find('\n', i);
        if (end == std::string_view::npos)
            return all.size() >= kMaxHead ? HeadVerdict{HeadVerdict::Pass, 0, {}} : HeadVerdict{};
        const std::string_view text = b.substr(i, end - i);
        i = end + 1;
        if (text.empty() || text == "\r") break;
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos) continue;   // the server judges the rest of a header
        std::string name(text.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (name != "content-length") continue;
        const std::string_view value = trimmed(text.substr(colon + 1));
        const std::string shown(value.substr(0, 40));
        if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return refuse(400, "malformed Content-Length '" + shown + "': expected a number of bytes");
        if (lengthSeen && value != length)
            return refuse(400, "two different Content-Length headers");
        lengthSeen = true;
        length = value;
    }
    // A length no 64-bit number holds: the server would refuse it as too large, but twice.
    std::string_view digits = length;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 18) return refuse(413, "request body of " + std::string(length.substr(0, 40)) + " bytes is too large");
    return {HeadVerdict::Pass, 0, {}};
}

}  // namespace gaugebench
