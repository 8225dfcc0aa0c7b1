// gaugebench's own PE loader against an independent reader (LIEF, from Debian): both read
// the built modules, and every fact the host relies on must agree -- sections, exports with
// ordinals and RVAs, base relocations, every resource with its language and size, and the
// version resource. The mapped image is checked too: what gaugebench puts into emulated
// memory must be LIEF's section bytes, moved by exactly the relocations LIEF lists when the
// module is rebased.
#include <LIEF/PE.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "gaugebench/bench.h"

namespace {

using namespace gaugebench;

// This must differ from the modules' preferred base: with a delta of 0 the rebase test would pass
// without any word having moved.
constexpr uint32_t kRebaseAddress = 0x30000000;
// Both mapped-image tests find the services pointer through this identifier and exempt its four
// bytes from the comparison with the file.
constexpr uint32_t kServicesImportId = 0x0F;

struct ModuleFile {
    const char* name;
    std::string path;
};

// Test listings name the module, not the bytes of the parameter.
void PrintTo(const ModuleFile& m, std::ostream* os) { *os << m.name; }

// Each entry runs the whole set of CrossCheck tests once. The name becomes part of the test name,
// so it must be unique and hold only letters, digits and underscores.
const ModuleFile kModules[] = {
    {"lorvic", GAU_DIR "/lorvic.gau"},
    {"nozzle", GAU_DIR "/QVX_ZK8.nozzle.1.gau"},
};

// Reduces LIEF's UTF-16 strings to ASCII for comparison. A unit of 0x80 or above becomes one '?',
// so a surrogate pair gives two.
std::string narrow(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// A resource as a reader sees it: type, integer id, language, size in bytes.
using ResourceKey = std::tuple<uint32_t, uint32_t, uint32_t>;

// Loads the same file twice, once with each reader, anew for each test. A fatal failure in SetUp
// keeps the test body from running, so the tests may dereference both pointers unchecked.
class CrossCheck : public ::testing::TestWithParam<ModuleFile> {
protected:
    void SetUp() override
    {
        // LIEF reports an unreadable file with a null pointer, which the next line turns into a
        // failure.
        lief_ = LIEF::PE::Parser::parse(GetParam().path);
        ASSERT_TRUE(lief_) << "LIEF cannot read " << GetParam().path;
        LoadOptions options;
        options.attach = false;  // the image exactly as the loader leaves it
        auto m = Module::load(GetParam().path, options);
        ASSERT_TRUE(m) << m.error().message;
        mod_ = std::move(*m);
    }

    // LIEF's resource tree flattened: (type, id, language) -> data bytes.
    std::map<ResourceKey, std::vector<uint8_t>> liefResources() const
    {
        std::map<ResourceKey, std::vector<uint8_t>> out;
        if (!lief_->has_resources()) return out;
        for (const auto& type : lief_->resources().childs()) {
            // A named node has no meaningful integer id for the key. The expectation is not fatal,
            // so the walk goes on and reports further named nodes too.
            EXPECT_FALSE(type.has_name()) << "resource type given by name";
            for (const auto& id : type.childs()) {
                EXPECT_FALSE(id.has_name()) << "resource of type " << type.id() << " given by name";
                for (const auto& lang : id.childs()) {
                    EXPECT_TRUE(lang.is_data());
                    // The third level of a PE resource tree holds the data leaves. The reference
                    // cast throws on another kind of node, which gtest reports as a failure.
                    const auto& data = dynamic_cast<const LIEF::PE::ResourceData&>(lang);
                    out[{type.id(), id.id(), lang.id()}] = data.content();
                }
            }
        }
        return out;
    }

    std::unique_ptr<LIEF::PE::Binary> lief_;
    std::unique_ptr<Module> mod_;
};

TEST_P(CrossCheck, ImageBaseEntryAndSizeAgree)
{
    const auto& oh = lief_->optional_header();
    EXPECT_EQ(mod_->preferredImageBase(), oh.imagebase());
    EXPECT_EQ(mod_->file().sizeOfImage(), oh.sizeof_image());
    EXPECT_EQ(mod_->file().entryPointRva(), oh.addressof_entrypoint());
}

TEST_P(CrossCheck, SectionsAgree)
{
    const auto& ours = mod_->file().sections();
    std::vector<const LIEF::PE::Section*> theirs;
    for (const auto& s : lief_->sections()) theirs.push_back(&s);
    // Fatal, because the loop below uses one index for both lists. Sections are compared in table
    // order, so a different order fails as well.
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE("section " + ours[i].name);
        EXPECT_EQ(ours[i].name, theirs[i]->name());
        EXPECT_EQ(ours[i].virtualAddress, theirs[i]->virtual_address());
        EXPECT_EQ(ours[i].virtualSize, theirs[i]->virtual_size());
        EXPECT_EQ(ours[i].rawOffset, theirs[i]->pointerto_raw_data());
        EXPECT_EQ(ours[i].rawSize, theirs[i]->sizeof_raw_data());
        EXPECT_EQ(ours[i].characteristics, theirs[i]->characteristics());
    }
}

TEST_P(CrossCheck, ExportsAgreeByNameOrdinalAndRva)
{
    ASSERT_TRUE(lief_->has_exports());
    const auto& exp = lief_->get_export();
    EXPECT_EQ(std::string(mod_->file().exportName()), exp.name());

    // Keying by name makes the comparison independent of the order in which the readers list their
    // exports.
    std::map<std::string, std::pair<uint32_t, uint32_t>> theirs;  // name -> (ordinal, rva)
    for (const auto& e : exp.entries()) theirs[e.name()] = {e.ordinal(), e.address()};
    std::map<std::string, std::pair<uint32_t, uint32_t>> ours;
    for (const auto& e : mod_->file().exports()) {
        // A forwarded export's RVA points at a forwarder string instead of code, so the address
        // check below would mean nothing for it.
        EXPECT_FALSE(e.forwarded) << e.name;
        ours[e.name] = {e.ordinal, e.rva};
    }
    EXPECT_EQ(ours, theirs);
    for (const auto& [name, entry] : theirs) {
        auto address = mod_->exportAddress(name);
        ASSERT_TRUE(address) << address.error().message;
        // An export's address is the actual load base plus its RVA: 0x1000 in an image at 0x400000
        // gives 0x401000.
        EXPECT_EQ(*address, mod_->imageBase() + entry.second) << name;
    }
}

TEST_P(CrossCheck, RelocationsAgree)
{
    std::vector<uint32_t> theirs;
    for (const auto& block : lief_->relocations())
        for (const auto& entry : block.entries()) {
            // These entries only fill a block up to a 32-bit boundary and patch nothing. The
            // module's own list must leave them out too, or the counts differ.
            if (entry.type() == LIEF::PE::RELOCATIONS_BASE_TYPES::IMAGE_REL_BASED_ABSOLUTE) continue;  // padding
            EXPECT_EQ(entry.type(), LIEF::PE::RELOCATIONS_BASE_TYPES::IMAGE_REL_BASED_HIGHLOW);
            // An entry holds an offset within its block's page: offset 0x24 in the block at 0x1000
            // is RVA 0x1024.
            theirs.push_back(block.virtual_address() + entry.position());
        }
    std::vector<uint32_t> ours;
    for (const auto& r : mod_->file().relocations()) ours.push_back(r.rva);
    // Sorting removes differences in listing order, while vectors, unlike sets, still show an RVA
    // listed twice by one reader.
    std::sort(theirs.begin(), theirs.end());
    std::sort(ours.begin(), ours.end());
    // Two empty lists would agree without testing anything.
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(ours.size(), theirs.size());
    EXPECT_EQ(ours, theirs);
}

TEST_P(CrossCheck, EveryResourceAgreesInIdLanguageAndBytes)
{
    auto theirs = liefResources();
    ASSERT_FALSE(theirs.empty());
    // Ids are gathered without their language, to match resourceIds(), which is asked by type
    // alone.
    std::map<uint32_t, std::set<uint32_t>> idsByType;
    for (const auto& [key, bytes] : theirs) {
        auto [type, id, lang] = key;
        idsByType[type].insert(id);
        SCOPED_TRACE("resource type " + std::to_string(type) + " id " + std::to_string(id) + " language " +
                     std::to_string(lang));
        // The lookup is repeated below with the next language number, 1034 for 1033, and must
        // fail. A module holding one resource in two adjacent languages would break that check.
        auto ours = mod_->file().resource(type, id, lang);
        ASSERT_TRUE(ours) << ours.error().message;
        EXPECT_EQ(ours->size(), bytes.size());
        // Comparing inside EXPECT_TRUE keeps a mismatch from dumping the byte arrays into the log.
        EXPECT_TRUE(*ours == bytes) << "contents differ";
        // The host asks for US English; a language the file does not hold is not found.
        EXPECT_FALSE(mod_->file().resource(type, id, lang + 1));
    }
    for (const auto& [type, ids] : idsByType) {
        auto ours = mod_->file().resourceIds(type);
        EXPECT_EQ(std::set<uint32_t>(ours.begin(), ours.end()), ids) << "ids of resource type " << type;
    }
    // Bitmaps decode to the size their header gives, against LIEF's bytes.
    for (uint32_t id : idsByType[2]) {
        auto bmp = mod_->bitmap(id);
        ASSERT_TRUE(bmp) << bmp.error().message;
        // 1033 is US English. at() throws for a bitmap stored only in another language, so the
        // test fails instead of reading an empty entry.
        const auto& dib = theirs.at({2u, id, 1033u});
        // The width and height fields end at byte 12, so a shorter resource must stop the test
        // before they are read.
        ASSERT_GE(dib.size(), 12u);
        // Width is the little-endian word at offset 4 of the bitmap header, after the header size:
        // bytes 40 01 00 00 give 0x140, or 320.
        int32_t width = dib[4] | dib[5] << 8 | dib[6] << 16 | dib[7] << 24;
        int32_t height = dib[8] | dib[9] << 8 | dib[10] << 16 | dib[11] << 24;
        EXPECT_EQ(bmp->width, width) << "bitmap " << id;
        // A negative height marks a bitmap stored top row first, so -16 in the header must decode
        // to 16 rows.
        EXPECT_EQ(bmp->height, height < 0 ? -height : height) << "bitmap " << id;
    }
}

TEST_P(CrossCheck, VersionResourceAgrees)
{
    auto manager = lief_->resources_manager();
    ASSERT_TRUE(manager.has_version());
    auto version = manager.version();
    auto ours = mod_->versionInfo();
    ASSERT_TRUE(ours) << ours.error().message;

    ASSERT_TRUE(version.has_fixed_file_info());
    const auto& fixed = version.fixed_file_info();
    auto ms = [](const std::array<uint16_t, 4>& v) { return static_cast<uint32_t>(v[0]) << 16 | v[1]; };
    auto ls = [](const std::array<uint16_t, 4>& v) { return static_cast<uint32_t>(v[2]) << 16 | v[3]; };
    EXPECT_EQ(ms(ours->fileVersion), fixed.file_version_MS());
    EXPECT_EQ(ls(ours->fileVersion), fixed.file_version_LS());
    EXPECT_EQ(ms(ours->productVersion), fixed.product_version_MS());
    EXPECT_EQ(ls(ours->productVersion), fixed.product_version_LS());
    EXPECT_EQ(ours->flagsMask, fixed.file_flags_mask());
    EXPECT_EQ(ours->flags, fixed.file_flags());
    EXPECT_EQ(ours->fileOs, static_cast<uint32_t>(fixed.file_os()));
    EXPECT_EQ(ours->fileType, static_cast<uint32_t>(fixed.file_type()));
    EXPECT_EQ(ours->fileSubtype, static_cast<uint32_t>(fixed.file_subtype()));
    // The date is one 64-bit value here but two 32-bit halves in LIEF. The high half is widened
    // before the shift, which would otherwise lose it.
    EXPECT_EQ(ours->fileDate, static_cast<uint64_t>(fixed.file_date_MS()) << 32 | fixed.file_date_LS());

    ASSERT_TRUE(version.has_string_file_info());
    const auto& items = version.string_file_info().langcode_items();
    // Only the first string table is compared below, so a second one must fail here and not go
    // unnoticed.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(ours->stringTableKey, narrow(items[0].key()));
    std::map<std::string, std::string> theirStrings;
    for (const auto& [k, v] : items[0].items()) theirStrings[narrow(k)] = narrow(v);
    std::map<std::string, std::string> ourStrings;
    for (const auto& [k, v] : ours->strings) {
        // gaugebench keeps a value as stored; LIEF drops a stored terminator.
        std::string value = v;
        while (!value.empty() && value.back() == '\0') value.pop_back();
        ourStrings[k] = value;
    }
    EXPECT_EQ(ourStrings, theirStrings);

    ASSERT_TRUE(version.has_var_file_info());
    std::vector<uint32_t> ourTranslations;
    // A translation is stored as one 32-bit word with the language in the low half: language
    // 0x0409 and code page 0x04B0 give 0x04B00409.
    for (auto [lang, codePage] : ours->translations)
        ourTranslations.push_back(static_cast<uint32_t>(codePage) << 16 | lang);
    EXPECT_EQ(ourTranslations, version.var_file_info().translations());
}

// The loader maps each section's file bytes at its RVA and changes one word only: the
// ImportTable entry 0x0F pointer, which it fills with the panel services' address.
TEST_P(CrossCheck, MappedImageHoldsTheSectionBytesAndTheServicesPointerOnly)
{
    auto imports = mod_->importTable();
    ASSERT_TRUE(imports) << imports.error().message;
    uint32_t servicesSlot = 0;
    for (const auto& e : *imports)
        if (e.identifier == kServicesImportId) servicesSlot = e.address + 4;
    // Without a known slot the loop below would exempt the wrong bytes.
    ASSERT_NE(servicesSlot, 0u);

    for (const auto& s : lief_->sections()) {
        SCOPED_TRACE("section " + s.name());
        std::vector<uint8_t> expected = s.content();
        // Raw data is padded to the file alignment and can be longer than the section: 0x200 raw
        // bytes with a virtual size of 0x1A4 are cut to 0x1A4.
        expected.resize(std::min<size_t>(expected.size(), s.virtual_size()));
        expected.resize(s.virtual_size(), 0);  // zero fill past the raw data
        uint32_t at = mod_->imageBase() + static_cast<uint32_t>(s.virtual_address());
        // Comparing with unrelocated file bytes works only while the module sits at its preferred
        // base, where relocation changes no word.
        auto mapped = mod_->readBytes(at, static_cast<uint32_t>(expected.size()));
        ASSERT_TRUE(mapped) << mapped.error().message;
        for (size_t i = 0; i < expected.size(); ++i) {
            uint32_t address = at + static_cast<uint32_t>(i);
            if (address >= servicesSlot && address < servicesSlot + 4) continue;
            if ((*mapped)[i] != expected[i]) {
                ADD_FAILURE() << "byte at RVA 0x" << std::hex << (address - mod_->imageBase()) << " is 0x"
                              << int((*mapped)[i]) << ", the file has 0x" << int(expected[i]);
                // One report per section is enough; a shifted section would otherwise fail at
                // nearly every byte.
                break;
            }
        }
    }
    // The four bytes skipped above are checked here, so the exemption does not hide a wrong
    // pointer.
    auto services = mod_->readU32(servicesSlot);
    ASSERT_TRUE(services);
    EXPECT_EQ(*services, mod_->panelServicesAddress());
}

// Rebased, every word LIEF lists as a relocation moves by the same delta and nothing else in
// the image changes.
TEST_P(CrossCheck, RebasedImageMovesExactlyTheRelocatedWords)
{
    LoadOptions options;
    options.attach = false;
    options.imageBase = kRebaseAddress;
    auto moved = Module::load(GetParam().path, options);
    ASSERT_TRUE(moved) << moved.error().message;
    Module& m = **moved;
    // Unsigned arithmetic keeps this right for a move downwards as well: from 0x40000000 the delta
    // is 0xF0000000, and adding it wraps to the lower address.
    uint32_t delta = kRebaseAddress - static_cast<uint32_t>(lief_->optional_header().imagebase());

    // A set, because the loop below asks for nearly every RVA in the image whether a relocated
    // word starts there.
    std::set<uint32_t> relocated;
    for (const auto& block : lief_->relocations())
        for (const auto& entry : block.entries())
            if (entry.type() == LIEF::PE::RELOCATIONS_BASE_TYPES::IMAGE_REL_BASED_HIGHLOW)
                relocated.insert(block.virtual_address() + entry.position());
    ASSERT_FALSE(relocated.empty());

    auto imports = m.importTable();
    ASSERT_TRUE(imports);
    uint32_t servicesSlotRva = 0;
    // Addresses in the import table are those of the moved image, so the new base is subtracted to
    // get an RVA comparable with LIEF's.
    for (const auto& e : *imports)
        if (e.identifier == kServicesImportId) servicesSlotRva = e.address + 4 - kRebaseAddress;

    for (const auto& s : lief_->sections()) {
        std::vector<uint8_t> file = s.content();
        file.resize(s.virtual_size(), 0);
        uint32_t va = static_cast<uint32_t>(s.virtual_address());
        auto mapped = m.readBytes(kRebaseAddress + va, static_cast<uint32_t>(file.size()));
        ASSERT_TRUE(mapped);
        // The step is chosen in the body: 4 past the services pointer or a relocated word, 1 past
        // an ordinary byte.
        for (uint32_t off = 0; off < file.size();) {
            uint32_t rva = va + off;
            // Tested before the relocations, because the loader writes this pointer itself and its
            // value does not follow from the file word plus the delta.
            if (rva == servicesSlotRva) {
                off += 4;
                continue;
            }
            // The bound keeps the four-byte read inside the section; a word that would run past
            // its end is compared as plain bytes.
            if (relocated.count(rva) && off + 4 <= file.size()) {
                // Assembled from the file, little-endian. The top byte is widened to unsigned
                // first, so that a value of 0x80 or more is not shifted into the sign bit of an
                // int.
                uint32_t before = file[off] | file[off + 1] << 8 | file[off + 2] << 16 | uint32_t(file[off + 3]) << 24;
                auto after = m.readU32(kRebaseAddress + rva);
                ASSERT_TRUE(after);
                // With a preferred base of 0x10000000 the delta is 0x20000000, so a file word
                // 0x10001234 must read 0x30001234.
                EXPECT_EQ(*after, before + delta) << "relocated word at RVA 0x" << std::hex << rva;
                off += 4;
                continue;
            }
            if ((*mapped)[off] != file[off]) {
                ADD_FAILURE() << "unrelocated byte at RVA 0x" << std::hex << rva << " changed";
                break;
            }
            ++off;
        }
    }
}

// The lambda puts the module's name at the end of the test name in place of an index, as in
// BuiltModules/CrossCheck.SectionsAgree/lorvic.
INSTANTIATE_TEST_SUITE_P(BuiltModules, CrossCheck, ::testing::ValuesIn(kModules),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
