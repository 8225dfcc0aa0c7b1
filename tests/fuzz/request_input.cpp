#include "request_input.h"

#include "request_head.h"

#include <cstdlib>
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
    if (whole.kind == HeadVerdict::Refuse && whole.status != 400 && whole.status != 413) std::abort();
    if (whole.kind == HeadVerdict::Incomplete && size >= gaugebench::kMaxHead) std::abort();
    return 0;
}

}  // namespace gaugefuzz
