// Loading: a good module at its own base and moved elsewhere, the entry point, resources,
// and malformed files rejected with an error that names the problem.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "fixture_util.h"

using namespace gaugebench;

// Loads the fixture module by path, or damaged copies of its bytes through Module::loadBytes, and
// checks what the loaded module reports or which error comes back. A successful result is asserted
// first and only then dereferenced to reach the Module. The malformed cases run from one table:
// each patches a fresh copy of the good file and states the error kind and a fragment of the
// message. The last test works on a loaded module's memory instead, writing lists without an end
// into it.
TEST(Loader, LoadsAndWalksTheGaugeList)
{
    auto m = Module::load(fixture::good());
    ASSERT_TRUE(m) << m.error().message;
    auto gauges = (*m)->gauges();
    ASSERT_TRUE(gauges) << gauges.error().message;
    std::vector<std::string> names;
    for (const auto& g : *gauges) names.push_back(g.name);
    EXPECT_EQ(names, (std::vector<std::string>{"ascending", "descending", "lamp", "legacy", "truncate", "controls"}));
    auto imports = (*m)->importTable();
    ASSERT_TRUE(imports);
    ASSERT_EQ(imports->size(), 2u);
    // The first pointer must hold the address of the host's panel services once loading is done,
    // while the second entry stays zero.
    EXPECT_EQ((*imports)[0].pointer, (*m)->panelServicesAddress());
    EXPECT_EQ((*imports)[1].pointer, 0u) << "entry 2 is left as the module has it";
}

// Checks relocation from the header pointers down to a gauge running on variable input, not just
// the reported base.
TEST(Loader, RebasedModuleRunsWithRelocatedPointers)
{
    const uint32_t base = 0x30000000;
    auto m = Module::load(fixture::good(), {.imageBase = base});
    ASSERT_TRUE(m) << m.error().message;
    Module& mod = **m;
    EXPECT_EQ(mod.imageBase(), base);
    // Guards the test itself: if the fixture preferred this base, nothing would need relocating
    // and the checks below would prove nothing.
    EXPECT_NE(mod.preferredImageBase(), base);
    auto link = mod.linkage();
    ASSERT_TRUE(link);
    for (uint32_t h : link->gaugeHeaders) EXPECT_GE(h, base);
    auto g = mod.gauge("ascending");
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_GE(g->root()->address, base);
    // Routines and callbacks reach the relocated records.
    ASSERT_TRUE(mod.open("ascending"));
    // The value has to be stored before the update, which carries it through the module's
    // relocated records into the reading.
    mod.variables().setDouble(1000, 5.0);
    auto up = mod.update("ascending");
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_DOUBLE_EQ(up->elements[0].reading, 5.0);
    ASSERT_TRUE(mod.open("legacy"));
}

// The requested base lies in a range the host keeps for itself, so the load must fail instead of
// mapping the image over it.
TEST(Loader, RebaseOntoHostMemoryIsRefused)
{
    auto m = Module::load(fixture::good(), {.imageBase = 0xF0000000});
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message.find("host memory"), std::string::npos) << m.error().message;
}

TEST(Loader, EntryPointAnswersEveryReason)
{
    auto m = Module::load(fixture::good());
    ASSERT_TRUE(m);
    // These are the four reasons Windows passes to a DLL entry point: process detach, process
    // attach, thread attach and thread detach.
    for (uint32_t reason : {0u, 1u, 2u, 3u}) {
        auto r = (*m)->callEntryPoint(reason);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->eax, 1u) << "reason " << reason;
        // A nonzero count shows that module code was really executed and that the 1 in eax was not
        // simply assumed.
        EXPECT_GT(r->instructions, 0u);
    }
}

TEST(Loader, ReadsBitmapsOfBothDepthsAndTheVersion)
{
    auto m = Module::load(fixture::good());
    ASSERT_TRUE(m);
    auto face = (*m)->bitmap(0x100);
    ASSERT_TRUE(face) << face.error().message;
    EXPECT_EQ(face->width, 40);
    EXPECT_EQ(face->height, 40);
    EXPECT_EQ(face->bitsPerPixel, 8);
    // An 8-bit pixel is an index, so rgb() needs the full 256-entry palette to turn it into a
    // colour.
    EXPECT_EQ(face->palette.size(), 256u);
    EXPECT_EQ(face->rgb(0, 0), 0x000000u);  // black border
    EXPECT_EQ(face->rgb(20, 20), 0x808080u);
    auto needle = (*m)->bitmap(0x200);
    ASSERT_TRUE(needle);
    // Two neighbouring rows fix the orientation: a vertically flipped read would not find white on
    // row 2 with black just above it.
    EXPECT_EQ(needle->rgb(19, 2), 0xFFFFFFu);  // top-down rows: the tip on row 2
    EXPECT_EQ(needle->rgb(19, 1), 0x000000u);
    auto icon = (*m)->bitmap(0x301);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->bitsPerPixel, 24);
    // At 24 bits the pixel holds its colour directly, so there is no palette to look in.
    EXPECT_TRUE(icon->palette.empty());
    EXPECT_EQ(icon->rgb(20, 20), 0x00FF00u);
    EXPECT_FALSE((*m)->bitmap(0x999));

    auto v = (*m)->versionInfo();
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->fileVersion, (std::array<uint16_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(v->fileOs, 0x10004u);
    EXPECT_EQ(v->fileType, 2u);
    // The key is language 0409 followed by code page 04b0 in hex. 0x04b0 is 1200, so it agrees
    // with the translation pair checked below.
    EXPECT_EQ(v->stringTableKey, "040904b0");
    ASSERT_EQ(v->strings.size(), 2u);
    // The string has three parts while the binary version has four, so the two must be read
    // separately and not derived from each other.
    EXPECT_EQ(v->strings[1], (std::pair<std::string, std::string>{"FileVersion", "1.2.3"}));
    ASSERT_EQ(v->translations.size(), 1u);
    EXPECT_EQ(v->translations[0], (std::pair<uint16_t, uint16_t>{0x409, 1200}));
}

namespace {

// One way to damage the good file. The patch edits the copy in place and may also resize it; the
// load must then fail with this kind and a message containing these words.
struct MalformedCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> patch;
    ErrorKind kind;
    const char* words;  // the error names the problem
};

// Overwrites the first match in place and never resizes the file, so keep both strings the same
// length or the bytes after the match are changed too. ASSERT_NE returns only from this helper:
// the failure is recorded, but the calling test carries on.
void replaceFirst(std::vector<uint8_t>& b, const std::string& from, const std::string& to)
{
    auto it = std::search(b.begin(), b.end(), from.begin(), from.end());
    ASSERT_NE(it, b.end());
    std::copy(to.begin(), to.end(), it);
}

}  // namespace

TEST(Loader, MalformedFilesAreRejectedWithTheirError)
{
    const MalformedCase cases[] = {
        {"empty file", [](auto& b) { b.clear(); }, ErrorKind::Format, "truncated"},
        {"truncated in the headers", [](auto& b) { b.resize(0x90); }, ErrorKind::Format, "truncated"},
        {"truncated in a section", [](auto& b) { b.resize(b.size() / 2); }, ErrorKind::Format, "truncated"},
        {"no MZ", [](auto& b) { b[0] = 'X'; }, ErrorKind::Format, "MZ"},
        {"PE header past the end", [](auto& b) { fixture::put32(b, 0x3C, 0x7FFFFFF0); }, ErrorKind::Format, "truncated"},
        {"wrong machine", [](auto& b) { fixture::put16(b, fixture::peHeader(b) + 4, 0x8664); }, ErrorKind::Format,
         "wrong machine x86-64"},
        {"64-bit optional header", [](auto& b) { fixture::put16(b, fixture::optionalHeader(b), 0x20B); },
         ErrorKind::Format, "PE32"},
        {"bad relocation block",
         [](auto& b) { fixture::put32(b, fixture::fileOffset(b, fixture::directoryRva(b, 5)) + 4, 3); },
         ErrorKind::Format, "bad relocation block"},
        {"relocation of an unknown type",
         [](auto& b) { fixture::put16(b, fixture::fileOffset(b, fixture::directoryRva(b, 5)) + 8, 0xA000); },
         ErrorKind::Format, "unsupported relocation type 10"},
        {"missing export", [](auto& b) { replaceFirst(b, std::string("Linkage\0", 8), std::string("Linkagx\0", 8)); },
         ErrorKind::Format, "missing export Linkage"},
        {"section outside the image",
         [](auto& b) {
             // The size of the optional header is a 16-bit field at offset 20 of the PE header.
             // get32 reads two bytes too many, and the modulo keeps the low half. The section
             // table starts right after the optional header.
             size_t sections = fixture::optionalHeader(b) + fixture::get32(b, fixture::peHeader(b) + 20) % 0x10000;
             fixture::put32(b, sections + 12, 0x7FFF0000);  // first section's RVA
         },
         ErrorKind::Format, "outside the image"},
        // Sections laid over one another or over the headers: the table is malformed, named
        // as such rather than by what a later lookup fails to find.
        {"sections that overlap",
         [](auto& b) {
             size_t sections = fixture::optionalHeader(b) + fixture::get32(b, fixture::peHeader(b) + 20) % 0x10000;
             // Section headers are 40 bytes long with the RVA at offset 12. If the first section
             // is at 0x1000, the second is moved to 0x1010.
             fixture::put32(b, sections + 40 + 12, fixture::get32(b, sections + 12) + 0x10);   // second inside the first
         },
         ErrorKind::Format, "malformed section table: sections"},
        {"a section over the headers",
         [](auto& b) {
             size_t sections = fixture::optionalHeader(b) + fixture::get32(b, fixture::peHeader(b) + 20) % 0x10000;
             fixture::put32(b, sections + 12, 0x200);   // the first section's RVA, inside the headers
         },
         ErrorKind::Format, "overlaps the headers"},
        {"gauge pointer outside the image",
         [](auto& b) {
             auto pe = PeFile::parse(b);
             // The export holds absolute addresses, and its first gauge pointer is at 0x18. The
             // file itself stays well formed, so the error is of kind Record, not Format.
             fixture::put32(b, fixture::fileOffset(b, *pe->exportRva("Linkage")) + 0x18, 0x00400000);
         },
         ErrorKind::Record, "outside the module image"},
        {"element listed twice",
         [](auto& b) {
             // The first gauge's element list {root, 0} becomes {root, root}.
             auto pe = PeFile::parse(b);
             // Pointers in the file are written for the preferred base, so it is subtracted to get
             // the RVA that fileOffset expects.
             uint32_t base = pe->imageBase();
             // Follows the chain by hand: the export leads to the first gauge header, and the
             // header's field at offset 8 leads to the element list.
             uint32_t header = fixture::get32(b, fixture::fileOffset(b, *pe->exportRva("Linkage")) + 0x18) - base;
             uint32_t list = fixture::get32(b, fixture::fileOffset(b, header) + 8) - base;
             size_t at = fixture::fileOffset(b, list);
             // The second copy of the root replaces the terminating zero, so the repeat must be
             // noticed by the walk itself.
             fixture::put32(b, at + 4, fixture::get32(b, at));
         },
         ErrorKind::Record, "twice"},
        // What no gauge host resolves: a TLS directory, delay imports (imports: see below).
        {"TLS directory",
         [](auto& b) {
             // Data directories take 8 bytes each, RVA then size, from offset 96. Entry 9
             // therefore has its RVA at 168 and its size at 172. Borrowing the export directory's
             // RVA keeps the address inside the image.
             fixture::put32(b, fixture::optionalHeader(b) + 96 + 8 * 9, fixture::directoryRva(b, 0));
             fixture::put32(b, fixture::optionalHeader(b) + 100 + 8 * 9, 24);
         },
         ErrorKind::Format, "TLS directory"},
        {"delay imports",
         [](auto& b) {
             // The same trick for entry 13, with the RVA at 200 and the size at 204.
             fixture::put32(b, fixture::optionalHeader(b) + 96 + 8 * 13, fixture::directoryRva(b, 0));
             fixture::put32(b, fixture::optionalHeader(b) + 100 + 8 * 13, 32);
         },
         ErrorKind::Format, "delay-imports"},
    };
    const auto good = fixture::bytes(fixture::good());
    ASSERT_FALSE(good.empty());
    for (const auto& c : cases) {
        // Each case starts from an undamaged copy, so patches never add up.
        auto b = good;
        c.patch(b);
        auto m = Module::loadBytes(b);
        ASSERT_FALSE(m) << c.name;
        EXPECT_EQ(m.error().kind, c.kind) << c.name << ": " << m.error().message;
        EXPECT_NE(m.error().message.find(c.words), std::string::npos) << c.name << ": " << m.error().message;
        // Messages must stay on one line, whatever the file contained.
        EXPECT_EQ(m.error().message.find('\n'), std::string::npos) << c.name;
    }
}

TEST(Loader, ModuleWithImportsIsRefusedNamingTheFirstImport)
{
    // The message is expected in the form library!function, so the user can see which import
    // stopped the load.
    auto m = Module::load(fixture::path("fault_import"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ErrorKind::Format);
    EXPECT_NE(m.error().message.find("imports KERNEL32.dll!Sleep"), std::string::npos) << m.error().message;
}

TEST(Loader, MissingFileIsAnIoError)
{
    auto m = Module::load(std::string(FIXTURE_DIR) + "/no-such.dll");
    ASSERT_FALSE(m);
    // A file that can't be read is told apart from one that was read and found malformed, which
    // gives ErrorKind::Format.
    EXPECT_EQ(m.error().kind, ErrorKind::Io);
}

TEST(Loader, OnlyARegularFileIsReadAsAModule)
{
    // A FIFO with no writer would block a plain open or read for ever.
    const std::string fifo = ::testing::TempDir() + "gaugebench-loader-fifo";
    ::unlink(fifo.c_str());
    // mkfifo fails if the name already exists, which is why a FIFO left by an earlier run is
    // unlinked first.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path, words;
    };
    // The last path is built with an explicit length so that its NUL survives. Cut at that NUL it
    // would name the real good.dll, so the load must refuse it and not open the shorter name.
    const Case cases[] = {
        {fifo, "is not a regular file"},
        {"/dev/null", "is not a regular file"},
        {FIXTURE_DIR, "is a directory"},
        {std::string(FIXTURE_DIR) + std::string("/good.dll\0.txt", 13), "NUL"},
    };
    for (const auto& c : cases) {
        auto m = Module::load(c.path);
        ASSERT_FALSE(m) << c.path;
        EXPECT_EQ(m.error().kind, ErrorKind::Io) << c.path;
        EXPECT_NE(m.error().message.find(c.words), std::string::npos) << m.error().message;
    }
    ::unlink(fifo.c_str());
}

TEST(Loader, EveryTruncationIsRejectedWithoutACrash)
{
    const auto good = fixture::bytes(fixture::good());
    // Samples cuts at 0, 97, 194 and so on, always short of the full length. A crash in the parser
    // would end the whole test run.
    for (size_t n = 0; n < good.size(); n += 97) {
        std::vector<uint8_t> b(good.begin(), good.begin() + n);
        auto m = Module::loadBytes(b);
        EXPECT_FALSE(m) << "accepted a file cut at " << n;
    }
}

TEST(Loader, UnterminatedListsAreReported)
{
    auto m = Module::load(fixture::good());
    ASSERT_TRUE(m);
    Module& mod = **m;
    // A stretch of writable module memory filled with parent rectangles and no end.
    const Section* rsrc = nullptr;
    for (const auto& s : mod.file().sections())
        if (s.name == ".rsrc") rsrc = &s;
    ASSERT_NE(rsrc, nullptr);
    const uint32_t start = mod.imageBase() + rsrc->virtualAddress;
    // Room for 70 records of 44 bytes, 3080 bytes in all.
    std::vector<uint8_t> parents(44 * 70, 0);
    // A nonzero first byte in each record keeps it from being read as the end of the list.
    for (size_t i = 0; i < 70; ++i) parents[44 * i] = 1;
    ASSERT_TRUE(mod.writeBytes(start, parents));
    auto endless = mod.mouseList(start);
    ASSERT_FALSE(endless);
    EXPECT_NE(endless.error().message.find("not terminated"), std::string::npos) << endless.error().message;
    // A list that runs into the end of the image.
    const uint32_t end = mod.imageBase() + mod.imageSize();
    // One record fills the last 44 bytes of the image, so the next would start exactly at its end.
    // The walk must report that and not read on.
    ASSERT_TRUE(mod.writeBytes(end - 44, std::span<const uint8_t>(parents.data(), 44)));
    auto offEnd = mod.mouseList(end - 44);
    ASSERT_FALSE(offEnd);
    EXPECT_NE(offEnd.error().message.find("outside the module image"), std::string::npos) << offEnd.error().message;
    EXPECT_EQ(offEnd.error().kind, ErrorKind::Record);
}
