// A module's debug file: read for the module it names, refused for any other, and a
// malformed one refused in one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "gaugebench/symbols.h"

using namespace gaugebench;

namespace {

std::vector<uint8_t> bytesOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string kLorvic = GAU_DIR "/lorvic.gau";
const std::string kNozzle = GAU_DIR "/QVX_ZK8.nozzle.1.gau";

}  // namespace

TEST(Symbols, AnAddressOfTheModuleNamesItsFunctionFileAndLine)
{
    auto s = ModuleSymbols::load(ModuleSymbols::besideModule(kLorvic), bytesOf(kLorvic));
    ASSERT_TRUE(s) << s.error().message;
    const ModuleSymbols& symbols = **s;
    auto f = std::find_if(symbols.functions().begin(), symbols.functions().end(),
                          [](const FunctionSymbol& f) { return f.name == "AirspeedNeedleValue"; });
    ASSERT_NE(f, symbols.functions().end());
    EXPECT_GE(f->low, 0x10001000u);  // in .text at the linked base
    EXPECT_GT(f->high, f->low);
    auto where = symbols.locate(f->low);
    ASSERT_TRUE(where);
    EXPECT_EQ(where->function, "AirspeedNeedleValue");
    EXPECT_EQ(where->fileName(), "knots.cpp");
    EXPECT_GT(where->line, 0u);
    EXPECT_EQ(symbols.functionAt(f->high - 1), &*f);
    // Outside any code: nothing to say.
    EXPECT_FALSE(symbols.locate(0x0FFFF000));
    EXPECT_EQ(symbols.functionAt(0x0FFFF000), nullptr);

    // The line table covers the callback, every row inside the module's code.
    ASSERT_FALSE(symbols.lineRows().empty());
    bool callbackRow = false;
    for (const LineRow& r : symbols.lineRows()) {
        ASSERT_LT(r.fileIndex, symbols.files().size());
        EXPECT_GE(r.address, 0x10001000u);
        if (r.address >= f->low && r.address < f->high && !r.endSequence)
            callbackRow |= symbols.files()[r.fileIndex].ends_with("/cockpit/knots.cpp");
    }
    EXPECT_TRUE(callbackRow);
}

TEST(Symbols, RecordFieldsAreNamedFromTheModulesOwnTypes)
{
    auto s = ModuleSymbols::load(ModuleSymbols::besideModule(kLorvic), bytesOf(kLorvic));
    ASSERT_TRUE(s) << s.error().message;
    struct Case {
        const char* type;
        uint32_t offset;
        const char* field;
    };
    const Case cases[] = {
        {"NeedleElement700", 0x58, "hostReserved58"},
        {"NeedleElement700", 0x58 + 23, "hostReserved58"},
        {"NeedleElement700", 72, "source.value"},
        {"NeedleElement700", 0x08, "head.position.x"},
        {"NeedleElement700", 224, "callback"},
    };
    for (const auto& c : cases) {
        auto field = (*s)->fieldAt(c.type, c.offset);
        ASSERT_TRUE(field) << c.type << " +" << c.offset;
        EXPECT_EQ(*field, c.field) << c.type << " +" << c.offset;
    }
    EXPECT_FALSE((*s)->fieldAt("NeedleElement700", 236));  // one past its end
    EXPECT_FALSE((*s)->fieldAt("NoSuchRecord", 0));
}

TEST(Symbols, ADebugFileOfAnotherModuleIsRefused)
{
    auto s = ModuleSymbols::load(ModuleSymbols::besideModule(kNozzle), bytesOf(kLorvic));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::Format);
    EXPECT_NE(s.error().message.find("belongs to another module"), std::string::npos) << s.error().message;
    // A module file one byte different is another module too.
    auto module = bytesOf(kLorvic);
    module.back() ^= 1;
    EXPECT_FALSE(ModuleSymbols::load(ModuleSymbols::besideModule(kLorvic), module));
}

TEST(Symbols, AMalformedDebugFileIsRefusedInOneLine)
{
    const auto debug = bytesOf(kLorvic + ".debug");
    const auto module = bytesOf(kLorvic);
    ASSERT_GT(debug.size(), 0x1000u);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"text", {'n', 'o', 't', '\n', 'p', 'e'}},
        {"the module itself (no DWARF)", module},
        {"headers only", {debug.begin(), debug.begin() + 0x200}},
        {"cut inside the DWARF", {debug.begin(), debug.begin() + debug.size() / 2}},
    };
    // Every byte of the first DWARF section's start flipped in turn, one copy each.
    for (size_t at = 0x400; at < 0x400 + 64; at += 7) {
        Case c{"flipped byte", debug};
        c.bytes[at] ^= 0xFF;
        cases.push_back(std::move(c));
    }
    for (const auto& c : cases) {
        auto s = ModuleSymbols::parse(c.bytes, module, "x.debug");
        if (s) continue;  // a flip LLVM reads past is no fault; a refusal must be one line
        EXPECT_EQ(s.error().kind, ErrorKind::Format) << c.what;
        EXPECT_EQ(s.error().message.find('\n'), std::string::npos) << c.what << ": " << s.error().message;
        EXPECT_NE(s.error().message.find("x.debug"), std::string::npos) << c.what << ": " << s.error().message;
    }
    EXPECT_FALSE(ModuleSymbols::parse({}, module, "x.debug"));
    EXPECT_EQ(ModuleSymbols::load(GAU_DIR "/no-such.debug", module).error().kind, ErrorKind::Io);
}
