// A module's debug file: read for the module it names, refused for any other, and a
// malformed one refused in one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "gaugebench/bytes.h"
#include "gaugebench/instructions.h"
#include "gaugebench/line_table_code.h"
#include "gaugebench/pe.h"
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
const std::string kFaultFixture = FIXTURE_DIR "/fault_stack_cleanup.dll";

uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The file offset and size of a section of a debug file, read from its own section table
// (long names through the string table after the symbols).
std::pair<size_t, size_t> sectionOf(const std::vector<uint8_t>& b, const std::string& name)
{
    const size_t pe = le32(b, 0x3C);
    const size_t count = b[pe + 6] | b[pe + 7] << 8;
    const size_t strings = le32(b, pe + 12) + 18 * le32(b, pe + 16);
    const size_t table = pe + 24 + (b[pe + 20] | b[pe + 21] << 8);
    for (size_t i = 0; i < count; ++i) {
        const size_t h = table + 40 * i;
        std::string n(reinterpret_cast<const char*>(&b[h]), strnlen(reinterpret_cast<const char*>(&b[h]), 8));
        if (n.starts_with("/")) n = reinterpret_cast<const char*>(&b[strings + std::stoul(n.substr(1))]);
        if (n == name) return {le32(b, h + 20), std::min(le32(b, h + 8), le32(b, h + 16))};
    }
    return {0, 0};
}

// Every byte of every line table's header (from its unit length to its last file name).
std::vector<size_t> lineTableHeaderBytes(const std::vector<uint8_t>& debug)
{
    auto [at, size] = sectionOf(debug, ".debug_line");
    std::vector<size_t> out;
    for (size_t table = at; table + 12 <= at + size;) {
        const size_t header = 12 + le32(debug, table + 8);  // unit length, version, sizes, header length
        for (size_t k = 0; k < header; ++k) out.push_back(table + k);
        table += 4 + le32(debug, table);
    }
    return out;
}

// Every byte of every line table's program (the opcodes after its header).
std::vector<size_t> lineProgramBytes(const std::vector<uint8_t>& debug)
{
    auto [at, size] = sectionOf(debug, ".debug_line");
    std::vector<size_t> out;
    for (size_t table = at; table + 12 <= at + size;) {
        const size_t end = table + 4 + le32(debug, table);
        for (size_t k = table + 12 + le32(debug, table + 8); k < end; ++k) out.push_back(k);
        table = end;
    }
    return out;
}

// Each byte at `bytes` changed in turn (+1, then its top bit flipped) and the seal written
// anew, as a crafted file would carry one. A refusal must be one line naming the file;
// `read(at, symbols)` gets each change that was read. How many were refused.
template <typename Read>
size_t forEachForgedByte(const std::vector<uint8_t>& debug, const std::vector<uint8_t>& module,
                         const std::vector<size_t>& bytes, Read read)
{
    size_t refused = 0;
    for (size_t at : bytes)
        for (uint8_t change : {0x01, 0x80}) {
            auto b = debug;
            b[at] = static_cast<uint8_t>(change == 0x80 ? b[at] ^ 0x80 : b[at] + change);
            EXPECT_TRUE(sealDebugFile(b, module.data(), module.size()));
            auto s = ModuleSymbols::parse(b, module, "forged.debug");
            if (!s) {
                ++refused;
                EXPECT_EQ(s.error().message.find('\n'), std::string::npos) << s.error().message;
                EXPECT_TRUE(s.error().message.starts_with("debug file forged.debug")) << s.error().message;
                continue;
            }
            read(at, **s);
        }
    return refused;
}

// The instruction starts of every function's code, decoded from its low address.
std::vector<uint32_t> instructionStarts(const ModuleSymbols& symbols, const PeFile& pe)
{
    std::vector<uint32_t> out;
    for (const FunctionSymbol& f : symbols.functions())
        walkInstructions(pe.image().data() + (f.low - pe.imageBase()), f.high - f.low, f.low, false, [&](size_t k) {
            out.push_back(f.low + static_cast<uint32_t>(k));
            return false;
        });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// What a changed row table did, against the true one: the first difference that explains it.
std::string howRowsDiffer(const ModuleSymbols& truth, const ModuleSymbols& forged, const PeFile& pe)
{
    std::vector<LineRow> a = truth.lineRows(), b = forged.lineRows();
    for (size_t i = 1; i < b.size(); ++i)
        if (!b[i - 1].endSequence && b[i].address < b[i - 1].address) return "rows out of address order";
    if (lineTableOffCode(forged, pe)) return "row moved off an instruction start";
    auto key = [](const LineRow& r) { return std::tuple(r.address, r.endSequence); };
    auto sorted = [&](std::vector<LineRow>& v) { std::stable_sort(v.begin(), v.end(), [&](auto& x, auto& y) { return key(x) < key(y); }); };
    sorted(a), sorted(b);
    if (a.size() != b.size()) {
        std::set<std::tuple<uint32_t, bool>> ka, kb;
        for (auto& r : a) ka.insert(key(r));
        for (auto& r : b) kb.insert(key(r));
        for (auto& k : ka) if (std::get<1>(k) && !kb.count(k)) return "end of a sequence moved";
        for (auto& k : kb) if (std::get<1>(k) && !ka.count(k)) return "end of a sequence moved";
        for (auto& k : kb) if (!ka.count(k)) return "row added at another instruction start";
        for (auto& k : ka) if (!kb.count(k)) return "row lost";
        return a.size() < b.size() ? "row repeated at its address" : "repeated row lost";
    }
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].address != b[i].address) return "row moved to another instruction start";
    for (size_t i = 0; i < a.size(); ++i)
        if (truth.files()[a[i].fileIndex] != forged.files()[b[i].fileIndex]) return "file changed";
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].line != b[i].line) {
            const int64_t d = int64_t{b[i].line} - a[i].line;
            return std::string("line changed by ") + (d >= -3 && d <= 3 ? "1..3" : "more than 3");
        }
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].isStatement != b[i].isStatement) return "is_stmt changed";
    return "rows the same (another part of the answer)";
}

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

TEST(Symbols, EveryChangedByteOfALineTableHeaderIsRefusedByTheChecksum)
{
    const auto debug = bytesOf(kLorvic + ".debug");
    const auto module = bytesOf(kLorvic);
    const auto header = lineTableHeaderBytes(debug);
    ASSERT_GT(header.size(), 500u);  // seven tables of lorvic's units
    for (size_t at : header) {
        auto b = debug;
        b[at] += 1;
        auto s = ModuleSymbols::parse(b, module, "lorvic.gau.debug");
        ASSERT_FALSE(s) << "byte " << at;
        EXPECT_EQ(s.error().message, "debug file lorvic.gau.debug is damaged (its checksum does not match its contents): refused");
    }
}

// A crafted file carries a fresh seal: its header must still be read safely, and a line
// table that does not fit the file's functions is refused, never answered from.
TEST(Symbols, AForgedDebugFileIsReadSafelyAndGivesNoWrongLine)
{
    for (const std::string& path : {kLorvic, kFaultFixture}) {
        SCOPED_TRACE(path);
        const auto debug = bytesOf(path + ".debug");
        const auto module = bytesOf(path);
        auto good = ModuleSymbols::parse(debug, module, "good.debug");
        ASSERT_TRUE(good) << good.error().message;
        std::vector<uint32_t> addresses;
        for (const auto& f : (*good)->functions())
            for (uint32_t a = f.low; a < f.high; ++a) addresses.push_back(a);
        std::vector<std::optional<SourceLine>> truth;
        for (uint32_t a : addresses) truth.push_back((*good)->locate(a));
        size_t read = 0;
        const size_t refused = forEachForgedByte(debug, module, lineTableHeaderBytes(debug), [&](size_t at, const ModuleSymbols& s) {
            ++read;
            for (size_t i = 0; i < addresses.size(); ++i) {
                auto where = s.locate(addresses[i]);
                if (!where || where->line == 0) continue;  // no line: the report names the function only
                ASSERT_TRUE(truth[i]) << "byte " << at;
                ASSERT_EQ(where->describe(), truth[i]->describe()) << "byte " << at << " changed, address " << addresses[i];
            }
        });
        EXPECT_GT(refused, read);  // most changes of a header are refused outright
    }
}

// Each byte of each line program changed in turn (+1, then its top bit flipped), the seal
// written anew, as a crafted file would carry one. A change that leaves rows where no build
// puts them is refused in one line: rows of a sequence out of address order, a sequence that
// starts or ends inside a function (the debug file alone tells), a row inside an instruction
// of its function's code (the module's code tells: lineTableOffCode, which Module::load
// applies). What no check can catch: a change that moves a row to another line or another
// instruction start of its own function, or adds or drops a row at an address that has
// others, reads as a build of edited sources would (the same module bytes, lines moved);
// without the sources it cannot be told from one. Those answers still name the true function
// and a line of its own (locate holds every answer to that). The figures are printed.
TEST(Symbols, AForgedLineProgramGivesNoWrongLineItsRowsOrItsCodeContradict)
{
    for (const std::string& path : {kLorvic, kFaultFixture}) {
        SCOPED_TRACE(path);
        const auto debug = bytesOf(path + ".debug");
        const auto module = bytesOf(path);
        auto pe = PeFile::parse(module);
        ASSERT_TRUE(pe);
        auto good = ModuleSymbols::parse(debug, module, "good.debug");
        ASSERT_TRUE(good) << good.error().message;
        ASSERT_FALSE(lineTableOffCode(**good, *pe));
        const std::vector<uint32_t> addresses = instructionStarts(**good, *pe);
        std::vector<std::optional<SourceLine>> truth;
        for (uint32_t a : addresses) truth.push_back((*good)->locate(a));
        size_t refusedByCode = 0, trueOnly = 0, wrong = 0;
        std::map<std::string, size_t> classes;
        const auto program = lineProgramBytes(debug);
        ASSERT_GT(program.size(), 1000u);
        const size_t refused = forEachForgedByte(debug, module, program, [&](size_t at, const ModuleSymbols& s) {
            if (lineTableOffCode(s, *pe)) {
                ++refusedByCode;
                return;
            }
            bool bad = false;
            for (size_t i = 0; i < addresses.size(); ++i) {
                auto where = s.locate(addresses[i]);
                if (!where || where->line == 0) continue;
                ASSERT_TRUE(truth[i]) << "byte " << at << ", address " << addresses[i];
                if (where->describe() == truth[i]->describe()) continue;
                bad = true;
                auto outer = [](const SourceLine& l) { return l.inlinedInto.empty() ? l.function : l.inlinedInto; };
                EXPECT_EQ(outer(*where), outer(*truth[i])) << "byte " << at << ", address " << addresses[i];
            }
            if (!bad) {
                ++trueOnly;
                return;
            }
            ++wrong;
            const std::string how = howRowsDiffer(**good, s, *pe);
            ++classes[how];
            EXPECT_NE(how, "rows out of address order") << "byte " << at;
            EXPECT_NE(how, "row moved off an instruction start") << "byte " << at;
        });
        std::printf("%s: %zu changes of %zu program bytes: refused %zu, refused by the code %zu, true lines only %zu, "
                    "a wrong line %zu\n",
                    path.c_str(), 2 * program.size(), program.size(), refused, refusedByCode, trueOnly, wrong);
        for (auto& [what, n] : classes) std::printf("  %s: %zu\n", what.c_str(), n);
    }
}

// A call site the compiler described returns to the instruction after a call (or a tail
// call's jump) of its function: a crafted file's return address one byte on, the seal
// written anew, is refused by the module's code.
TEST(Symbols, ACallSiteThatFollowsNoCallIsRefusedByTheCode)
{
    const auto debug = bytesOf(kFaultFixture + ".debug");
    const auto module = bytesOf(kFaultFixture);
    auto pe = PeFile::parse(module);
    ASSERT_TRUE(pe);
    auto good = ModuleSymbols::parse(debug, module, "good.debug");
    ASSERT_TRUE(good) << good.error().message;
    ASSERT_GT((*good)->callSites().size(), 10u);
    auto [at, size] = sectionOf(debug, ".debug_info");
    size_t forged = 0;
    for (const auto& site : (*good)->callSites()) {
        // The return address as DW_FORM_addr in the unit entries (the first place it is found).
        const uint8_t value[4] = {static_cast<uint8_t>(site.returnAddress), static_cast<uint8_t>(site.returnAddress >> 8),
                                  static_cast<uint8_t>(site.returnAddress >> 16), static_cast<uint8_t>(site.returnAddress >> 24)};
        size_t k = at;
        while (k + 4 <= at + size && !std::equal(value, value + 4, debug.begin() + static_cast<std::ptrdiff_t>(k))) ++k;
        if (k + 4 > at + size) continue;
        auto b = debug;
        ++b[k];
        ASSERT_TRUE(sealDebugFile(b, module.data(), module.size()));
        auto s = ModuleSymbols::parse(b, module, "forged.debug");
        ASSERT_TRUE(s) << s.error().message;
        if (std::none_of((*s)->callSites().begin(), (*s)->callSites().end(),
                         [&](const auto& c) { return c.returnAddress == site.returnAddress + 1; }))
            continue;  // those bytes were another attribute's
        auto off = lineTableOffCode(**s, *pe);
        ASSERT_TRUE(off) << "return address " << site.returnAddress;
        // (one after a function's last call lies in the padding beyond it: in no function)
        EXPECT_NE(off->find("call site's return address " + hex(site.returnAddress + 1)), std::string::npos) << *off;
        ++forged;
    }
    EXPECT_GT(forged, 10u);
}

// Every debug file the build writes (the shipped modules, the fixtures, the corpus built by
// mingw gcc, g++ and clang with their runtimes' odd rows) is read, and its rows fit its code.
TEST(Symbols, EveryDebugFileTheBuildWritesIsTakenAndFitsItsCode)
{
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(GAU_DIR)) {
        const std::string path = entry.path().string();
        if (!path.ends_with(".debug") || path.find("CMakeFiles") != std::string::npos) continue;
        const std::string modulePath = path.substr(0, path.size() - 6);
        if (!std::filesystem::exists(modulePath)) continue;
        SCOPED_TRACE(path);
        const auto module = bytesOf(modulePath);
        auto s = ModuleSymbols::parse(bytesOf(path), module, path);
        ASSERT_TRUE(s) << s.error().message;
        auto pe = PeFile::parse(module);
        ASSERT_TRUE(pe);
        EXPECT_FALSE(lineTableOffCode(**s, *pe)) << *lineTableOffCode(**s, *pe);
        ++files;
    }
    EXPECT_GT(files, 50u);
}
