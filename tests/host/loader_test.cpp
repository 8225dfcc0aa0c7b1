// Loading: a good module at its own base and moved elsewhere, the entry point, resources,
// and malformed files rejected with an error that names the problem.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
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
             size_t sections = fixture::optionalHeader(b) + fixture::get32(b, fixture::peHeader(b) + 20) % 0x10000;
             fixture::put32(b, sections + 12, 0x7FFF0000);  // first section's RVA
         },
         ErrorKind::Format, "outside the image"},
        // Sections laid over one another or over the headers: the table is malformed, named
        // as such rather than by what a later lookup fails to find.
        {"sections that overlap",
         [](auto& b) {
             size_t sections = fixture::optionalHeader(b) + fixture::get32(b, fixture::peHeader(b) + 20) % 0x10000;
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
             fixture::put32(b, fixture::fileOffset(b, *pe->exportRva("Linkage")) + 0x18, 0x00400000);
         },
         ErrorKind::Record, "outside the module image"},
        {"element listed twice",
         [](auto& b) {
             // The first gauge's element list {root, 0} becomes {root, root}.
             auto pe = PeFile::parse(b);
             uint32_t base = pe->imageBase();
             uint32_t header = fixture::get32(b, fixture::fileOffset(b, *pe->exportRva("Linkage")) + 0x18) - base;
             uint32_t list = fixture::get32(b, fixture::fileOffset(b, header) + 8) - base;
             size_t at = fixture::fileOffset(b, list);
             fixture::put32(b, at + 4, fixture::get32(b, at));
         },
         ErrorKind::Record, "twice"},
        // Directories read as data, malformed here (every import table: see below).
        {"TLS directory",
         [](auto& b) {
             fixture::put32(b, fixture::optionalHeader(b) + 96 + 8 * 9, fixture::directoryRva(b, 0));
             fixture::put32(b, fixture::optionalHeader(b) + 100 + 8 * 9, 24);
         },
         ErrorKind::Format, "TLS directory"},
        {"delay imports",
         [](auto& b) {
             fixture::put32(b, fixture::optionalHeader(b) + 96 + 8 * 13, fixture::directoryRva(b, 0));
             fixture::put32(b, fixture::optionalHeader(b) + 100 + 8 * 13, 32);
         },
         ErrorKind::Format, "delay-import directory"},
    };
    const auto good = fixture::bytes(fixture::good());
    ASSERT_FALSE(good.empty());
    for (const auto& c : cases) {
        auto b = good;
        c.patch(b);
        auto m = Module::loadBytes(b);
        ASSERT_FALSE(m) << c.name;
        EXPECT_EQ(m.error().kind, c.kind) << c.name << ": " << m.error().message;
        EXPECT_NE(m.error().message.find(c.words), std::string::npos) << c.name << ": " << m.error().message;
        EXPECT_EQ(m.error().message.find('\n'), std::string::npos) << c.name;
    }
}

TEST(Loader, TheFileReportsEveryImportDelayImportTlsCallbackAndForwarder)
{
    // imports.dll: an ordinary DLL built with the C runtime (tests/fixtures/imports.c).
    auto pe = PeFile::load(fixture::path("imports"));
    ASSERT_TRUE(pe) << pe.error().message;
    auto find = [](const std::vector<ImportedDll>& dlls, const std::string& dll, const std::string& fn) -> const ImportedFunction* {
        for (const auto& d : dlls)
            if (d.dll == dll)
                for (const auto& f : d.functions)
                    if (f.name == fn) return &f;
        return nullptr;
    };
    for (const char* fn : {"GetTickCount", "CloseHandle", "Sleep"})
        EXPECT_NE(find(pe->imports(), "KERNEL32.dll", fn), nullptr) << fn;
    for (const char* fn : {"strlen", "malloc"}) EXPECT_NE(find(pe->imports(), "msvcrt.dll", fn), nullptr) << fn;
    // Each slot is where the code calls through: 4 bytes apart in the DLL's address table.
    for (const auto& d : pe->imports())
        for (size_t i = 0; i < d.functions.size(); ++i) EXPECT_EQ(d.functions[i].slotRva, d.addressTableRva + 4 * i);
    ASSERT_EQ(pe->delayImports().size(), 1u);
    EXPECT_TRUE(pe->delayImports()[0].delayed);
    EXPECT_NE(find(pe->delayImports(), "USER32.dll", "MessageBeep"), nullptr);
    EXPECT_EQ(find(pe->imports(), "USER32.dll", "MessageBeep"), nullptr);
    ASSERT_TRUE(pe->tls());
    EXPECT_FALSE(pe->tls()->callbacks.empty());
    for (uint32_t c : pe->tls()->callbacks) EXPECT_TRUE(pe->sectionAt(c - pe->imageBase())->executable());
    auto forwarded = std::find_if(pe->exports().begin(), pe->exports().end(), [](const Export& e) { return e.name == "ForwardedSleep"; });
    ASSERT_NE(forwarded, pe->exports().end());
    EXPECT_TRUE(forwarded->forwarded);
    EXPECT_EQ(forwarded->forwarder, "KERNEL32.Sleep");
    EXPECT_FALSE(pe->exportRva("ForwardedSleep"));  // no address of its own
    // An import by ordinal: its lookup entry with the ordinal flag, listed and refused as such.
    auto dll = fixture::bytes(fixture::path("imports"));
    const size_t descriptor = fixture::fileOffset(dll, fixture::directoryRva(dll, 1));
    fixture::put32(dll, fixture::fileOffset(dll, fixture::get32(dll, descriptor)), 0x8000000C);
    auto byOrdinal = PeFile::parse(dll);
    ASSERT_TRUE(byOrdinal) << byOrdinal.error().message;
    const ImportedFunction& first = byOrdinal->imports()[0].functions[0];
    EXPECT_TRUE(first.byOrdinal);
    EXPECT_EQ(first.ordinal, 12);
    EXPECT_EQ(first.describe(), "#12");
    auto refused = Module::loadBytes(fixture::withAbsentDlls(dll));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("provide: KERNEL99.dll!#12, "), std::string::npos) << refused.error().message;
    // The gauge modules import nothing (the linker's empty descriptor aside).
    auto lorvic = PeFile::load(GAU_DIR "/lorvic.gau");
    ASSERT_TRUE(lorvic);
    EXPECT_TRUE(lorvic->imports().empty());
    EXPECT_TRUE(lorvic->delayImports().empty());
    EXPECT_FALSE(lorvic->tls());
}

TEST(Loader, AModuleWithImportsIsRefusedListingThem)
{
    struct Case {
        std::string fixture, words;
    };
    // Imports of DLLs nothing provides (the system's renamed).
    const Case cases[] = {
        {"fault_import", "module imports 1 function the bench does not provide: KERNEL99.dll!Sleep"},
        // 47 imports and one delay-loaded: counted, the first eight named.
        {"imports", "module imports 48 functions the bench does not provide: KERNEL99.dll!CloseHandle, "
                    "KERNEL99.dll!DeleteCriticalSection, "},
    };
    for (const auto& c : cases) {
        auto m = Module::loadBytes(fixture::withAbsentDlls(fixture::bytes(fixture::path(c.fixture))));
        ASSERT_FALSE(m) << c.fixture;
        EXPECT_EQ(m.error().kind, ErrorKind::Format);
        EXPECT_NE(m.error().message.find(c.words), std::string::npos) << m.error().message;
        EXPECT_EQ(m.error().message.find('\n'), std::string::npos);
    }
    auto m = Module::loadBytes(fixture::withAbsentDlls(fixture::bytes(fixture::path("imports"))));
    EXPECT_NE(m.error().message.find(", ... (40 more)"), std::string::npos) << m.error().message;
}

TEST(Loader, MalformedImportAndTlsTablesAreRefusedInOneLine)
{
    const auto dll = fixture::bytes(fixture::path("imports"));
    ASSERT_FALSE(dll.empty());
    auto pe = PeFile::parse(dll);
    ASSERT_TRUE(pe);
    const uint32_t base = pe->imageBase();
    const size_t importDescriptor = fixture::fileOffset(dll, fixture::directoryRva(dll, 1));
    const size_t delayDescriptor = fixture::fileOffset(dll, fixture::directoryRva(dll, 13));
    const size_t tlsDirectory = fixture::fileOffset(dll, fixture::directoryRva(dll, 9));
    const Section* text = pe->sectionAt(pe->entryPointRva());
    ASSERT_NE(text, nullptr);
    // .text's bytes all made one nonzero word: a list pointed there never ends.
    auto fillText = [&](std::vector<uint8_t>& b, uint32_t word) {
        for (uint32_t at = 0; at + 4 <= text->rawSize; at += 4) fixture::put32(b, text->rawOffset + at, word);
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> patch;
        const char* words;
    };
    const Case cases[] = {
        {"DLL name past the image", [&](auto& b) { fixture::put32(b, importDescriptor + 12, 0x7FFFFFF0); },
         "import directory entry 0: DLL name at 0x7ffffff0 is not a string inside the image"},
        {"function name past the image",
         [&](auto& b) { fixture::put32(b, fixture::fileOffset(b, fixture::get32(b, importDescriptor)), 0x7FFFFFF0); },
         "function 0: name at 0x7ffffff0 is not a string inside the image"},
        {"ordinal with bits beside its flag",
         [&](auto& b) {
             const uint32_t lookup = fixture::get32(b, importDescriptor);
             fixture::put32(b, fixture::fileOffset(b, lookup), 0x80010005);
         },
         "has bits set beside the ordinal"},
        {"no address table", [&](auto& b) { fixture::put32(b, importDescriptor + 16, 0); }, "no address table"},
        {"descriptors that run off the image",
         [&](auto& b) {
             // The directory moved to the image's last 8 bytes: not even one descriptor fits.
             fixture::put32(b, fixture::optionalHeader(b) + 96 + 8, pe->sizeOfImage() - 8);
             fixture::put32(b, fixture::optionalHeader(b) + 100 + 8, 0x1000);
         },
         "import directory lies outside the image"},
        {"delay descriptor of the old form below the image",
         [&](auto& b) { fixture::put32(b, delayDescriptor, 0); },  // addresses, not RVAs: all lie below the base
         "lies below the image"},
        {"TLS callback list outside the image",
         [&](auto& b) { fixture::put32(b, tlsDirectory + 12, base - 0x1000); }, "callback list at"},
        {"TLS callback list that never ends",
         [&](auto& b) {
             fillText(b, base + text->virtualAddress);
             fixture::put32(b, fixture::optionalHeader(b) + 96 + 8 * 13, 0);  // its descriptor lies in .text
             fixture::put32(b, tlsDirectory + 12, base + text->virtualAddress);
         },
         "does not end within 1024 entries"},
        {"forwarder that is not DLL.function",
         [&](auto& b) {
             auto to = std::find_if(pe->exports().begin(), pe->exports().end(), [](const Export& e) { return e.forwarded; });
             const size_t at = fixture::fileOffset(b, to->rva);
             std::memcpy(b.data() + at, "KERNEL32", 9);
         },
         "is not DLL.function"},
    };
    for (const auto& c : cases) {
        auto b = dll;
        c.patch(b);
        auto file = PeFile::parse(b);
        ASSERT_FALSE(file) << c.name;
        EXPECT_EQ(file.error().kind, ErrorKind::Format) << c.name;
        EXPECT_NE(file.error().message.find(c.words), std::string::npos) << c.name << ": " << file.error().message;
        EXPECT_EQ(file.error().message.find('\n'), std::string::npos) << c.name;
    }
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

// A DLL the module imports from, found beside it (or in a folder of the DLL path): loaded
// with it, relocated after it, both imports bound (one by ordinal) and its entry point run
// before the module's, which calls it.
TEST(Loader, ADllBesideTheModuleIsLoadedBoundAndAttachedFirst)
{
    auto m = Module::load(fixture::path("uses_beside"));
    ASSERT_TRUE(m) << errorText(m.error());
    auto up = (*m)->update("ascending");
    ASSERT_TRUE(up) << errorText(up.error());
    EXPECT_EQ(std::bit_cast<double>(up->elements.at(0).callbackBits), 322.0);  // 2*10 + 3*100 + 2*1
    EXPECT_GT((*m)->imageSize(), (*m)->file().sizeOfImage());

    // Alone in a folder it is refused, naming what it lacks; with the DLL's folder on the
    // DLL path it loads again.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("gaugebench-beside-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path alone = dir / "uses_beside.dll";
    std::filesystem::copy_file(fixture::path("uses_beside"), alone, std::filesystem::copy_options::overwrite_existing);
    auto refused = Module::load(alone);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("beside.dll!Twice"), std::string::npos) << refused.error().message;
    auto found = Module::load(alone, {.dllPath = {std::filesystem::path(FIXTURE_DIR)}});
    EXPECT_TRUE(found) << errorText(found.error());

    // A DLL name with a path or a device's name is refused in one line, whatever is there.
    const std::vector<uint8_t> bytes = fixture::bytes(fixture::path("uses_beside"));
    const std::string original("\0beside.dll", 11);  // the import's name, not the export name "uses_beside.dll"
    struct Case {
        std::string name, words;
    };
    for (const Case& c : {Case{"../ide.dll", "bare file name only"}, Case{std::string("CON\0ide.dll", 10), "a device's name"}}) {
        std::vector<uint8_t> b = bytes;
        auto at = std::search(b.begin(), b.end(), original.begin(), original.end());
        ASSERT_NE(at, b.end());
        std::copy(c.name.begin(), c.name.end(), at + 1);
        auto r = Module::loadBytes(b);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().message.find(c.words), std::string::npos) << r.error().message;
        EXPECT_EQ(r.error().message.find('\n'), std::string::npos);
    }
    std::filesystem::remove_all(dir);
}

namespace {

// A copy of fixtures in a folder of its own, each under the name the loader looks for.
struct FixtureFolder {
    std::filesystem::path dir;
    explicit FixtureFolder(const std::string& tag)
        : dir(std::filesystem::temp_directory_path() / ("gaugebench-" + tag + "-" + std::to_string(getpid())))
    {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~FixtureFolder() { std::filesystem::remove_all(dir); }
    std::filesystem::path put(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return dir / name;
    }
};

double reading(Module& m, const std::string& gauge)
{
    auto up = m.update(gauge);
    EXPECT_TRUE(up) << errorText(up.error());
    return up ? std::bit_cast<double>(up->elements.at(0).callbackBits) : -1;
}

}  // namespace

// Module code walks the loader's module list as a runtime does (fs:[0x30], Ldr, the three
// lists) and finds itself, with its base, size and names, and the DLL beside it initialised
// first; the list is not its to write.
TEST(Loader, TheLoaderListNamesTheModuleAndModuleCodeCannotWriteIt)
{
    auto m = Module::load(fixture::path("loader_list"));
    ASSERT_TRUE(m) << errorText(m.error());
    // beside.dll first in initialisation order; itself once on the load-order list; two
    // entries on the memory-order and initialisation-order lists.
    EXPECT_EQ(reading(**m, "ascending"), 1122.0);
    (*m)->variables().setDouble(1000, 1.0);
    auto write = (*m)->update("ascending");
    ASSERT_FALSE(write);
    EXPECT_NE(errorText(write.error()).find("the loader's module list"), std::string::npos) << errorText(write.error());
}

// DLLs that import each other are each loaded once and attached once; a module of 10,000
// imports the bench does not provide loads, each a trap.
TEST(Loader, ACircleOfDllsAndTenThousandImportsLoad)
{
    auto circle = Module::load(fixture::path("uses_circle"));
    ASSERT_TRUE(circle) << errorText(circle.error());
    EXPECT_EQ(reading(**circle, "ascending"), 11.0);
    std::vector<std::string> dlls;
    for (const LoadedDll& d : (*circle)->loadedDlls()) dlls.push_back(d.name);
    EXPECT_EQ(dlls, (std::vector<std::string>{"circle_a.dll", "circle_b.dll"}));

    auto many = Module::load(fixture::path("many_imports"));
    ASSERT_TRUE(many) << errorText(many.error());
    size_t traps = 0;
    for (const BoundImport& b : (*many)->boundImports()) traps += b.trap;
    EXPECT_EQ(traps, 10000u);
}

// A dependent DLL that is broken, and a DllMain (the module's or the DLL's) that refuses,
// loops or faults: the load fails in one line naming the DLL and what went wrong.
TEST(Loader, ABrokenDependentDllOrDllMainFailsTheLoadInOneLine)
{
    const std::vector<uint8_t> module = fixture::bytes(fixture::path("uses_beside"));
    const std::vector<uint8_t> beside = fixture::bytes(fixture::path("beside"));
    const std::vector<uint8_t> tlsDll = fixture::bytes(fixture::path("imports"));
    ASSERT_FALSE(module.empty() || beside.empty() || tlsDll.empty());
    // The entry point's first bytes replaced: returns FALSE, jumps to itself, writes address 0.
    const auto entry = [](std::vector<uint8_t> b, std::vector<uint8_t> code) {
        auto pe = PeFile::parse(b);
        std::copy(code.begin(), code.end(), b.begin() + fixture::fileOffset(b, pe->entryPointRva()));
        return b;
    };
    const std::vector<uint8_t> refuse = {0x31, 0xC0, 0xC2, 0x0C, 0x00};                        // xor eax,eax; ret 12
    const std::vector<uint8_t> loop = {0xEB, 0xFE};                                            // jmp $
    const std::vector<uint8_t> fault = {0xC7, 0x05, 0, 0, 0, 0, 1, 0, 0, 0};                   // mov dword [0], 1
    // imports.dll's TLS callback list made endless (the list pointed at .text, filled with
    // one nonzero word), under beside.dll's name.
    std::vector<uint8_t> endless = tlsDll;
    {
        auto pe = PeFile::parse(tlsDll);
        const Section* text = pe->sectionAt(pe->entryPointRva());
        for (uint32_t at = 0; at + 4 <= text->rawSize; at += 4)
            fixture::put32(endless, text->rawOffset + at, pe->imageBase() + text->virtualAddress);
        fixture::put32(endless, fixture::optionalHeader(endless) + 96 + 8 * 13, 0);
        fixture::put32(endless, fixture::fileOffset(endless, fixture::directoryRva(endless, 9)) + 12,
                       pe->imageBase() + text->virtualAddress);
    }
    std::vector<uint8_t> otherMachine = beside;
    fixture::put16(otherMachine, fixture::peHeader(otherMachine) + 4, 0x8664);
    struct Case {
        const char* name;
        std::vector<uint8_t> module, dll;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"truncated DLL", module, std::vector<uint8_t>(beside.begin(), beside.begin() + beside.size() / 2), {"beside.dll: "}},
        {"DLL of another machine", module, otherMachine, {"beside.dll: ", "x86-64"}},
        {"DLL whose TLS callback list never ends", module, endless, {"beside.dll: ", "does not end within 1024 entries"}},
        {"DLL's DllMain returns FALSE", module, entry(beside, refuse), {"beside.dll's DllMain refused process attach"}},
        {"DLL's DllMain loops", module, entry(beside, loop), {"DLL beside.dll: DllMain", "budget"}},
        {"DLL's DllMain faults", module, entry(beside, fault), {"DLL beside.dll: DllMain", "at 0x0"}},
        {"module's DllMain returns FALSE", entry(module, refuse), beside, {"the module's DllMain refused process attach"}},
        {"module's DllMain loops", entry(module, loop), beside, {"module: DllMain (its entry point, process attach)", "budget"}},
        {"module's DllMain faults", entry(module, fault), beside, {"module: DllMain (its entry point, process attach)", "at 0x0"}},
    };
    for (const Case& c : cases) {
        const FixtureFolder folder("broken-dll");
        const auto path = folder.put("uses_beside.dll", c.module);
        folder.put("beside.dll", c.dll);
        auto m = Module::load(path, {.findSymbols = false});
        ASSERT_FALSE(m) << c.name;
        const std::string said = errorText(m.error());
        for (const auto& w : c.words) EXPECT_NE(said.find(w), std::string::npos) << c.name << ": " << said;
        EXPECT_EQ(said.find('\n'), std::string::npos) << c.name << ": " << said;
    }
}
