// The fuzzed path: bytes as a code section through the host's instruction-length table and the
// disassembler (host/cpu/decode.cpp, compiled in). Shared by the libFuzzer target and the
// replay driver.
#include "decode_input.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "decode.h"

namespace gaugefuzz {
namespace {

using namespace gaugebench;

[[noreturn]] void broken(const char* promise, size_t at)
{
    std::fprintf(stderr, "decode: %s at offset %zu\n", promise, at);
    std::abort();
}

std::vector<size_t> starts(const uint8_t* code, size_t size, bool disassemblerOnly)
{
    std::vector<size_t> out;
    walkInstructions(code, size, 0x10001000, disassemblerOnly, [&](size_t at) {
        if (at >= size) broken("a start past the bytes", at);
        out.push_back(at);
        return false;
    });
    return out;
}

}  // namespace

int runDecodeInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    // A copy of exactly the input's length, so that a read past it is the sanitizer's.
    const std::vector<uint8_t> code(data, data + size);
    const uint8_t* bytes = code.data();
    const auto exact = starts(bytes, size, true), quick = starts(bytes, size, false);
    if (exact != quick) {
        size_t i = 0;
        while (i < exact.size() && i < quick.size() && exact[i] == quick[i]) ++i;
        broken("the table's starts part from the disassembler's", i < exact.size() ? exact[i] : size);
    }
    csh cs = 0;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &cs) == CS_ERR_OK) {
        for (size_t i = 0; i < exact.size(); ++i) {
            const size_t length = std::min<size_t>((i + 1 < exact.size() ? exact[i + 1] : size) - exact[i], 15);
            const auto n = static_cast<uint32_t>(length);
            if (classifyInstruction(cs, bytes + exact[i], n, 0x10001000 + exact[i], true) !=
                classifyInstruction(cs, bytes + exact[i], n, 0x10001000 + exact[i], false))
                broken("the table's kind differs from the disassembler's", exact[i]);
        }
        cs_close(&cs);
    }
    // The untranslatable encodings, as the disassembler's starts find them.
    bool expected = false;
    for (size_t at : exact) {
        while (at < size && (bytes[at] == 0x66 || bytes[at] == 0x67 || bytes[at] == 0xF0 || bytes[at] == 0xF2 ||
                             bytes[at] == 0xF3 || bytes[at] == 0x26 || bytes[at] == 0x2E || bytes[at] == 0x36 ||
                             bytes[at] == 0x3E || bytes[at] == 0x64 || bytes[at] == 0x65))
            ++at;
        expected = expected || (at + 1 < size && bytes[at] == 0xFF && (bytes[at + 1] & 0xC0) == 0xC0 &&
                                (((bytes[at + 1] >> 3) & 7) == 3 || ((bytes[at + 1] >> 3) & 7) == 5));
    }
    if (holdsUntranslatable(bytes, size, 0x10001000) != expected) broken("the untranslatable answer differs", 0);
    return 0;
}

}  // namespace gaugefuzz
