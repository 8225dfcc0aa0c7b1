#include "request_input.h"

#include "request_head.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace gaugefuzz {

using gaugebench::HeadVerdict;
using gaugebench::judgeRequestHead;

int runRequestInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const HeadVerdict whole = judgeRequestHead(bytes);
    // The door peeks as bytes arrive: a verdict, once reached, must not change with more bytes.
    bool decided = false;
    for (size_t n = 0; n <= size; ++n) {
        const HeadVerdict part = judgeRequestHead(bytes.substr(0, n));
        if (part.kind == HeadVerdict::Incomplete) {
            if (decided) std::abort();
            continue;
        }
        if (part.kind != whole.kind || part.status != whole.status || part.message != whole.message) std::abort();
        decided = true;
    }
    if (whole.kind == HeadVerdict::Refuse && whole.status != 400 && whole.status != 413 && whole.status != 431) std::abort();
    // A head the server is handed fits the bound, so the server has room left to answer it.
    if (whole.kind == HeadVerdict::Pass && (whole.headLength == 0 || whole.headLength > gaugebench::kMaxHead)) std::abort();
    if (whole.kind == HeadVerdict::Incomplete && size >= gaugebench::kMaxHead) std::abort();
    if (whole.kind == HeadVerdict::Pass && whole.headLength > size) std::abort();

    // The same bytes as a connection's stream of requests, arriving whole and a byte at a
    // time: what is handed on, how many requests, and any refusal must not depend on how the
    // bytes were cut, and nothing is handed on that did not arrive.
    struct Outcome {
        std::string forwarded;
        uint64_t requests = 0;
        int status = 0;
        std::string message;
        bool operator==(const Outcome&) const = default;
    };
    auto stream = [&](size_t piece) {
        gaugebench::RequestStream s;
        Outcome o;
        std::string pending;
        for (size_t at = 0; at < size && o.status == 0; at += piece) {
            pending.append(bytes.substr(at, piece));
            for (;;) {
                const auto step = s.next(pending);
                if (step.kind == gaugebench::RequestStream::Step::Wait) break;
                if (step.kind == gaugebench::RequestStream::Step::Refuse) {
                    o.status = step.status;
                    o.message = step.message;
                    break;
                }
                if (step.bytes == 0 || step.bytes > pending.size()) std::abort();
                o.forwarded.append(pending, 0, step.bytes);
                pending.erase(0, step.bytes);
            }
        }
        o.requests = s.requests();
        return o;
    };
    const Outcome at_once = stream(size == 0 ? 1 : size);
    if (!(stream(1) == at_once)) std::abort();
    if (at_once.forwarded != bytes.substr(0, at_once.forwarded.size())) std::abort();
    return 0;
}

}  // namespace gaugefuzz
