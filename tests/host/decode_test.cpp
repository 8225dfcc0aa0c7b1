// The walk over a code section that finds the encodings the emulator's translator aborts on,
// and the kind of each instruction the audit tells apart: the host's own table of instruction
// lengths must give the disassembler's starts and kinds, on real code (the runtime DLLs, the
// modules and fixtures built here) and on bytes no compiler wrote.
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <vector>

#include "decode.h"
#include "gaugebench/pe.h"

using namespace gaugebench;

namespace {

std::vector<size_t> starts(const std::vector<uint8_t>& code, bool disassemblerOnly, const uint8_t* from = nullptr,
                           size_t size = 0)
{
    std::vector<size_t> out;
    if (!from) from = code.data(), size = code.size();
    walkInstructions(from, size, 0x10001000, disassemblerOnly, [&](size_t at) {
        out.push_back(at);
        return false;
    });
    return out;
}

// Every instruction of `code` whose kind the two ways of telling it differ on, as its bytes.
struct Disassembler {
    csh handle = 0;
    Disassembler() { cs_open(CS_ARCH_X86, CS_MODE_32, &handle); }
    ~Disassembler() { cs_close(&handle); }
};

std::string kindsDiffer(const Disassembler& cs, const uint8_t* code, size_t size, const std::vector<size_t>& at)
{
    for (size_t i = 0; i < at.size(); ++i) {
        const size_t length = (i + 1 < at.size() ? at[i + 1] : size) - at[i];
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, 15));
        const uint8_t exact = classifyInstruction(cs.handle, code + at[i], n, 0x10001000 + at[i], true);
        const uint8_t quick = classifyInstruction(cs.handle, code + at[i], n, 0x10001000 + at[i], false);
        if (exact != quick) {
            std::string text = "kind " + std::to_string(quick) + " instead of " + std::to_string(exact) + " for";
            for (size_t k = 0; k < n; ++k) {
                char hex[4];
                std::snprintf(hex, sizeof hex, " %02x", code[at[i] + k]);
                text += hex;
            }
            return text;
        }
    }
    return {};
}

// Where the two walks part, as the bytes there, for the failure message.
std::string firstDifference(const std::vector<size_t>& a, const std::vector<size_t>& b, const uint8_t* code, size_t size)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    const size_t at = i > 0 ? a[i - 1] : 0;
    std::string text = "at offset " + std::to_string(at) + ":";
    for (size_t k = at; k < at + 16 && k < size; ++k) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", code[k]);
        text += hex;
    }
    return text;
}

}  // namespace

TEST(Decode, TheHostsLengthsGiveTheDisassemblersStartsAndKindsOnEveryCodeSectionBuiltHere)
{
    std::vector<std::filesystem::path> files;
    for (const char* dir : {GAU_DIR, GAU_DIR "/corpus", GAU_DIR "/fixtures"}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            const std::string ext = e.path().extension().string();
            if (ext == ".gau" || ext == ".dll") files.push_back(e.path());
        }
    }
    ASSERT_TRUE(std::any_of(files.begin(), files.end(), [](const auto& p) { return p.filename() == "libstdc++-6.dll"; }))
        << "the corpus is not built";
    const Disassembler cs;
    size_t sections = 0;
    for (const auto& path : files) {
        auto file = PeFile::load(path);
        ASSERT_TRUE(file) << path << ": " << file.error().message;
        for (const Section& s : file->sections()) {
            if (!s.executable() || s.virtualAddress >= file->image().size()) continue;
            const uint8_t* code = file->image().data() + s.virtualAddress;
            const size_t size = std::min<size_t>(s.virtualSize, file->image().size() - s.virtualAddress);
            const auto exact = starts({}, true, code, size), quick = starts({}, false, code, size);
            EXPECT_EQ(exact, quick) << path.filename() << " " << s.name << " " << firstDifference(exact, quick, code, size);
            EXPECT_EQ(kindsDiffer(cs, code, size, exact), "") << path.filename() << " " << s.name;
            ++sections;
        }
    }
    EXPECT_GT(sections, 10u);
}

TEST(Decode, TheHostsLengthsGiveTheDisassemblersStartsAndKindsOnBytesNoCompilerWrote)
{
    // Random bytes, a quarter of them prefixes, escapes and group opcodes, so that the
    // combinations the table answers or leaves to the disassembler all come up.
    const uint8_t often[] = {0x66, 0xF2, 0xF3, 0x0F, 0x64, 0x2E, 0x0F, 0xD9, 0xDB, 0xDD, 0xFF, 0xC7, 0xF6, 0x0F, 0x66, 0x8F};
    const Disassembler cs;
    std::mt19937 random(28);
    for (int round = 0; round < 50000; ++round) {
        std::vector<uint8_t> code(64);
        for (auto& b : code) {
            const uint32_t r = random();
            b = (r >> 30) == 0 ? often[(r >> 8) & 15] : static_cast<uint8_t>(r);
        }
        const auto exact = starts(code, true), quick = starts(code, false);
        ASSERT_EQ(exact, quick) << "round " << round << " " << firstDifference(exact, quick, code.data(), code.size());
        ASSERT_EQ(kindsDiffer(cs, code.data(), code.size(), exact), "") << "round " << round;
    }
}

TEST(Decode, OnlyAnInstructionThatIsAFarJumpOrCallThroughARegisterCounts)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        bool found;
    };
    const Case cases[] = {
        {"jmp far eax", {0x55, 0xFF, 0xE8, 0xC3}, true},
        {"call far ebx behind prefixes", {0x90, 0x66, 0x2E, 0xFF, 0xDB, 0xC3}, true},
        {"the bytes inside an immediate", {0xB8, 0xFF, 0xE8, 0x00, 0x00, 0xC3}, false},
        {"the bytes inside a displacement", {0x8B, 0x80, 0x00, 0xFF, 0xD8, 0x00, 0xC3}, false},
        {"push -1 then a near call", {0x6A, 0xFF, 0xE8, 0x00, 0x00, 0x00, 0x00, 0xC3}, false},
        {"a far call through memory", {0xFF, 0x18, 0xC3}, false},
        {"the last byte of the section", {0x90, 0xFF}, false},
        {"after an invalid encoding the walk goes on at its next byte", {0x0F, 0x26, 0xFF, 0xE8, 0xC3}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(holdsUntranslatable(c.code.data(), c.code.size(), 0x10001000), c.found) << c.what;
}
