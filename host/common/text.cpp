#include "gaugebench/text.h"

#include <cstdint>
#include <cstdio>

namespace gaugebench {
namespace {

// The length of the valid UTF-8 sequence at text[i], or 0 when it is not one (overlong
// forms, surrogates and code points past U+10FFFF are not).
size_t sequenceLength(std::string_view text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t b = byte(i);
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07, min = 0x10000;
    else return 0;
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

void escapeByte(std::string& out, uint8_t b)
{
    char e[5];
    std::snprintf(e, sizeof e, "\\x%02x", b);
    out += e;
}

}  // namespace

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = sequenceLength(text, i);
        const auto b = static_cast<uint8_t>(text[i]);
        // C1 controls are U+0080..U+009F: C2 80..C2 9F in UTF-8.
        const bool c1 = n == 2 && b == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0;
        // U+FFFE and U+FFFF are no characters (XML refuses them): EF BF BE, EF BF BF.
        const bool nonCharacter = n == 3 && b == 0xEF && static_cast<uint8_t>(text[i + 1]) == 0xBF &&
                                  static_cast<uint8_t>(text[i + 2]) >= 0xBE;
        if (n == 0 || (n == 1 && (b < 0x20 || b == 0x7F)) || c1 || nonCharacter) {
            for (size_t k = 0; k < (n ? n : 1); ++k) escapeByte(out, static_cast<uint8_t>(text[i + k]));
            i += n ? n : 1;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::string xmlText(std::string_view text)
{
    std::string out;
    for (char ch : printable(text)) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += ch;
        }
    }
    return out;
}

}  // namespace gaugebench
