// The module files as a loader sees them: exports, no imports, relocations, entry point,
// bitmap and version resources.
#include <algorithm>
#include <set>

#include "ModuleTesting.h"

namespace modtest {
namespace {

// Checks the two built module files as PE images, parsed through PeFile and never loaded as a
// running module. The ModuleFileTest cases run once per file, each with its own freshly parsed
// image, and turn to raw header reads where they need a directory entry or the timestamp. The
// bitmap tests stand apart: each gives one file a table of expected pictures, and the shared
// helper checks both the list of ids and every picture in it.
struct ModuleFile {
    std::string path;
    std::string fileName;
};
void PrintTo(const ModuleFile& f, std::ostream* out) { *out << f.fileName; }

class ModuleFileTest : public ::testing::TestWithParam<ModuleFile> {
protected:
    // Parsed anew for every test, since gtest builds a fixture object per test. Ok throws if the
    // file cannot be read, so the body never runs on a missing image.
    PeFile pe = Ok(PeFile::load(GetParam().path));

    // Little-endian read at a file offset. The top byte is widened to unsigned before its shift,
    // so a value with bit 31 set is not shifted into the sign of an int.
    uint32_t HeaderU32(uint32_t offset) const
    {
        const auto& bytes = pe.fileBytes();
        if (offset + 4 > bytes.size()) throw std::runtime_error("header read past the end");
        return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
               static_cast<uint32_t>(bytes[offset + 3]) << 24;
    }
    // The DOS header keeps the file offset of the PE signature at 0x3C.
    uint32_t PeHeader() const { return HeaderU32(0x3C); }
    // Data directory i of the PE32 optional header: {rva, size}.
    std::pair<uint32_t, uint32_t> Directory(uint32_t index) const
    {
        // The optional header follows the 4-byte signature and the 20-byte COFF header.
        const uint32_t optional = PeHeader() + 24;
        // Offset 92 holds the number of directories present. An index past it reads as {0, 0}, the
        // same as an empty entry.
        if (index >= HeaderU32(optional + 92)) return {0, 0};
        // Entries are 8 bytes each from offset 96: directory 5 has its address at 136 and its size
        // at 140.
        return {HeaderU32(optional + 96 + 8 * index), HeaderU32(optional + 100 + 8 * index)};
    }
};

TEST_P(ModuleFileTest, ExportsExactlyImportTableAndLinkageByNameAndOrdinal)
{
    ASSERT_EQ(pe.exports().size(), 2u);
    const auto byName = [&](const std::string& name) {
        return *std::find_if(pe.exports().begin(), pe.exports().end(),
                             [&](const Export& e) { return e.name == name; });
    };
    EXPECT_EQ(byName("ImportTable").ordinal, 1u);
    EXPECT_EQ(byName("Linkage").ordinal, 2u);
    for (const Export& e : pe.exports()) {
        EXPECT_FALSE(e.forwarded) << e.name;
        const Section* section = pe.sectionAt(e.rva);
        ASSERT_NE(section, nullptr) << e.name;
        EXPECT_TRUE(section->writable()) << e.name << " is data the host writes";
        EXPECT_FALSE(section->executable()) << e.name << " is data, not code";
    }
    EXPECT_EQ(pe.exportName(), GetParam().fileName);
}

TEST_P(ModuleFileTest, ImportsNothing)
{
    // Address and size must both be zero. A header that lists too few directories to reach an
    // index passes as well, because Directory gives the same pair for it.
    EXPECT_EQ(Directory(1), std::make_pair(0u, 0u)) << "import directory";
    EXPECT_EQ(Directory(12), std::make_pair(0u, 0u)) << "import address table";
    EXPECT_EQ(Directory(13), std::make_pair(0u, 0u)) << "delay imports";
    EXPECT_EQ(Directory(9), std::make_pair(0u, 0u)) << "thread storage";
    for (const Section& s : pe.sections()) EXPECT_NE(s.name, ".idata");
}

TEST_P(ModuleFileTest, SectionsAreWritableOnlyWhereTheModuleWrites)
{
    for (const Section& s : pe.sections()) {
        // An equality, so it works both ways: .text must be executable and no other section may
        // be.
        EXPECT_EQ(s.executable(), s.name == ".text") << s.name;
        if (s.name == ".rsrc" || s.name == ".rdata" || s.name == ".text" || s.name == ".edata" || s.name == ".reloc") {
            EXPECT_FALSE(s.writable()) << s.name;
        }
    }
}

TEST_P(ModuleFileTest, IsARelocatableDllWithAnEntryPointAndNoTimestamp)
{
    EXPECT_TRUE(pe.characteristics() & 0x2000) << "DLL flag";
    EXPECT_FALSE(pe.relocationsStripped());
    EXPECT_FALSE(pe.relocations().empty());
    EXPECT_NE(Directory(5).first, 0u) << "base relocation directory";
    // The timestamp comes after the signature (4 bytes), the machine (2) and the section count
    // (2).
    EXPECT_EQ(HeaderU32(PeHeader() + 8), 0u) << "COFF timestamp";
    ASSERT_NE(pe.entryPointRva(), 0u);
    const Section* code = pe.sectionAt(pe.entryPointRva());
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(code->executable());
}

TEST_P(ModuleFileTest, VersionResourceIsVersion1000OfADll)
{
    ASSERT_TRUE(pe.resource(16, 1, 1033)) << "version resource 1, language 1033";
    const VersionInfo v = Ok(pe.versionInfo());
    EXPECT_EQ(v.fileVersion, (std::array<uint16_t, 4>{1, 0, 0, 0}));
    EXPECT_EQ(v.productVersion, (std::array<uint16_t, 4>{1, 0, 0, 0}));
    EXPECT_EQ(v.flagsMask, 0x3Fu);
    EXPECT_EQ(v.flags, 0u);
    EXPECT_EQ(v.fileOs, 0x10004u);
    EXPECT_EQ(v.fileType, 2u);
    EXPECT_EQ(v.fileSubtype, 0u);
    EXPECT_EQ(v.fileDate, 0u);
    // Language 0x0409 and code page 0x04b0, which is 1200 in decimal: the same pair the
    // translations below must hold.
    EXPECT_EQ(v.stringTableKey, "040904b0");

    const auto text = [](std::string s) {   // a terminator stored with the value is not text
        while (!s.empty() && s.back() == '\0') s.pop_back();
        return s;
    };
    std::vector<std::string> keys;
    for (const auto& [key, value] : v.strings) {
        keys.push_back(key);
        if (key == "FileVersion" || key == "ProductVersion") EXPECT_EQ(text(value), "1.0.0") << key;
        else EXPECT_FALSE(text(value).empty()) << key;
    }
    // Compared as a whole: a missing key, an extra one or a changed order fails.
    EXPECT_EQ(keys, (std::vector<std::string>{"CompanyName", "FileDescription", "FileVersion",
                                              "LegalCopyright", "ProductName", "ProductVersion"}));
    EXPECT_EQ(v.translations, (std::vector<std::pair<uint16_t, uint16_t>>{{0x0409, 1200}}));
}

// gtest allows no dots in a test name, so the file names are replaced by short ones.
INSTANTIATE_TEST_SUITE_P(BothModules, ModuleFileTest,
    ::testing::Values(ModuleFile{kLorvic, "lorvic.gau"}, ModuleFile{kNozzle, "QVX_ZK8.nozzle.1.gau"}),
    [](const auto& info) { return info.param.fileName == "lorvic.gau" ? "lorvic" : "nozzle"; });

struct BitmapCase {
    uint32_t id;
    int32_t width;
    int32_t height;
    uint16_t bitsPerPixel;
};

// The ids are compared as one list, so cases must name every bitmap in the file, in the order
// resourceIds gives them.
void ExpectBitmaps(const std::string& path, const std::vector<BitmapCase>& cases)
{
    const PeFile pe = Ok(PeFile::load(path));
    std::vector<uint32_t> ids;
    for (const BitmapCase& c : cases) ids.push_back(c.id);
    EXPECT_EQ(pe.resourceIds(2), ids) << "bitmap resources of " << path;

    for (const BitmapCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "bitmap 0x" << std::hex << c.id);
        const std::vector<uint8_t> dib = Ok(pe.resource(2, c.id, 1033));
        // Keeps the header bytes read below in range.
        ASSERT_GE(dib.size(), 40u);
        EXPECT_EQ(dib[0], 40) << "40-byte information header";
        EXPECT_EQ(dib[16] | dib[17] << 8 | dib[18] << 16 | dib[19] << 24, 0) << "uncompressed";
        const Bitmap b = Ok(pe.bitmap(c.id));
        EXPECT_EQ(b.width, c.width);
        EXPECT_EQ(b.height, c.height);
        EXPECT_EQ(b.bitsPerPixel, c.bitsPerPixel);
        EXPECT_EQ(b.palette.size(), c.bitsPerPixel == 8 ? 256u : 0u);
    }
}

TEST(ModuleBitmaps, LorvicHoldsEveryGaugeBitmapAtItsSizeAndDepth)
{
    std::vector<BitmapCase> cases = {
        {0x1000, 220, 220, 8}, {0x1100, 112, 25, 8}, {0x1200, 220, 220, 8}, {0x1300, 112, 25, 8},
        {0x1400, 220, 220, 8}, {0x1500, 31, 31, 8},  {0x1600, 31, 31, 8},   {0x1601, 31, 31, 8},
        {0x2100, 100, 100, 8},
    };
    // Adds nine more to the nine above, 18 in all, with ids still ascending; only 0x2105 and
    // 0x2106 have 24 bits and so no palette.
    for (uint32_t id = 0x2101; id <= 0x2109; ++id)
        cases.push_back({id, 100, 100, static_cast<uint16_t>(id == 0x2105 || id == 0x2106 ? 24 : 8)});
    ExpectBitmaps(kLorvic, cases);
}

TEST(ModuleBitmaps, NozzleHoldsItsDialAndNeedle)
{
    ExpectBitmaps(kNozzle, {{0x1000, 283, 284, 8}, {0x2000, 139, 15, 8}});
}

}  // namespace
}  // namespace modtest
