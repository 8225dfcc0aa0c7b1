// A bounds-checked view of a 32-bit Windows module file (PE32): headers, sections laid out
// at their virtual addresses, base relocations, exports and resources. Every read of the
// file goes through checked accessors; a malformed file yields an Error, never a crash.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gaugebench/result.h"

namespace gaugebench {

struct Section {
    std::string name;
    uint32_t virtualAddress = 0;  // RVA
    uint32_t virtualSize = 0;     // size in memory (raw size if the header gives 0)
    uint32_t rawOffset = 0;
    uint32_t rawSize = 0;
    uint32_t characteristics = 0;

    bool executable() const { return (characteristics & 0x20000000u) != 0; }
    bool writable() const { return (characteristics & 0x80000000u) != 0; }
};

struct Export {
    std::string name;           // empty for an export by ordinal only
    uint32_t ordinal = 0;       // biased ordinal, as a user would name it
    uint32_t rva = 0;           // of the code or data; of the forwarder string when forwarded
    bool forwarded = false;     // the RVA points into the export directory (a forwarder string)
    std::string forwarder;      // "DLL.function" or "DLL.#ordinal" when forwarded
};

// One function a module imports: by name (with its hint) or by ordinal, and the slot of the
// import address table the loader fills with its address.
struct ImportedFunction {
    std::string name;           // empty when imported by ordinal
    uint16_t hint = 0;          // the index into the DLL's export names the linker expected
    uint16_t ordinal = 0;       // when byOrdinal
    bool byOrdinal = false;
    uint32_t slotRva = 0;       // its import address table slot

    std::string describe() const { return byOrdinal ? "#" + std::to_string(ordinal) : name; }
};

// The functions a module imports from one DLL (an import descriptor, or a delay-import
// descriptor for `delayed`).
struct ImportedDll {
    std::string dll;                          // as the module names it ("KERNEL32.dll")
    std::vector<ImportedFunction> functions;  // in table order
    bool delayed = false;
    uint32_t addressTableRva = 0;             // the import address table
    uint32_t moduleHandleRva = 0;             // delayed only: where the loaded DLL's handle goes
};

// The TLS directory: addresses as written (at the preferred base), and the callbacks its
// list names, read up to its terminating zero.
struct TlsDirectory {
    uint32_t templateStart = 0;   // the template data every thread's block is copied from
    uint32_t templateEnd = 0;
    uint32_t indexAddress = 0;    // where the loader writes the module's TLS index
    uint32_t callbackList = 0;    // a zero-terminated list of callback addresses (0: none)
    uint32_t zeroFillSize = 0;
    uint32_t characteristics = 0;
    std::vector<uint32_t> callbacks;
};

// A resource's data in the image: its RVA and size.
struct ResourcePlace {
    uint32_t rva = 0, size = 0;
};

// One HIGHLOW base relocation: a 32-bit address stored at this RVA.
struct Relocation {
    uint32_t rva = 0;
};

// A decoded device-independent bitmap, rows top-down.
struct Bitmap {
    uint32_t id = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint16_t bitsPerPixel = 0;           // 8 or 24
    std::vector<uint32_t> palette;       // 0x00RRGGBB, empty for 24-bit images
    std::vector<uint8_t> indices;        // palette index per pixel (8-bit images only)
    std::vector<uint32_t> pixels;        // 0x00RRGGBB per pixel, width*height entries

    uint32_t rgb(int32_t x, int32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

struct VersionInfo {
    std::array<uint16_t, 4> fileVersion{};     // major, minor, build, revision
    std::array<uint16_t, 4> productVersion{};
    uint32_t flagsMask = 0;
    uint32_t flags = 0;
    uint32_t fileOs = 0;
    uint32_t fileType = 0;
    uint32_t fileSubtype = 0;
    uint64_t fileDate = 0;
    std::string stringTableKey;                               // e.g. "040904b0"
    std::vector<std::pair<std::string, std::string>> strings; // in file order, values as stored
    std::vector<std::pair<uint16_t, uint16_t>> translations;  // (language, code page)
};

// The reader reports what a module imports (its import and delay-import descriptors) and its
// TLS directory as data; what a module may import is for the layer that loads it to decide.
// Malformed tables (a name past the image, an unterminated or huge list, an ordinal with
// bits beside its flag, descriptors past the image) are refused in one line.
class PeFile {
public:
    static constexpr uint32_t kMaxImageSize = 64u << 20;  // refuse anything larger

    static Result<PeFile> load(const std::filesystem::path& path);
    static Result<PeFile> parse(std::vector<uint8_t> fileBytes);

    uint32_t imageBase() const { return imageBase_; }       // preferred base
    uint32_t sizeOfImage() const { return sizeOfImage_; }
    uint32_t entryPointRva() const { return entryRva_; }    // 0: none
    uint16_t characteristics() const { return characteristics_; }
    bool relocationsStripped() const { return (characteristics_ & 0x0001u) != 0; }
    std::string_view exportName() const { return exportName_; }  // name in the export directory
    uint32_t resourceDirectoryRva() const { return resourceRva_; }  // 0: no resources

    const std::vector<Section>& sections() const { return sections_; }
    const std::vector<Export>& exports() const { return exports_; }
    const std::vector<Relocation>& relocations() const { return relocations_; }
    const std::vector<ImportedDll>& imports() const { return imports_; }
    const std::vector<ImportedDll>& delayImports() const { return delayImports_; }
    const std::optional<TlsDirectory>& tls() const { return tls_; }

    // The module laid out as the loader maps it (SizeOfImage bytes, sections at their RVAs),
    // before relocation.
    const std::vector<uint8_t>& image() const { return image_; }
    const std::vector<uint8_t>& fileBytes() const { return file_; }
    // The file's bytes are kept for those that hash them (a module's debug file names its
    // module by them); a DLL laid out beside a module needs only what was read from them.
    void releaseFileBytes() { std::vector<uint8_t>().swap(file_); }
    // Likewise the laid-out image, for a DLL whose image was copied into the machine's memory
    // and that has no resources (the one part of it read from here afterwards): image() is
    // empty from then on, and the checked reads of it fail.
    void releaseImageBytes() { std::vector<uint8_t>().swap(image_); }

    const Section* sectionAt(uint32_t rva) const;
    Result<uint32_t> exportRva(std::string_view name) const;

    // Resources: type -> integer id -> language 1033.
    Result<std::vector<uint8_t>> resource(uint32_t type, uint32_t id, uint32_t language = 1033) const;
    // Where that resource's data lies in the image (FindResource, LoadResource).
    Result<ResourcePlace> resourcePlace(uint32_t type, uint32_t id, uint32_t language = 1033) const;
    // Integer ids present for a resource type (ascending).
    std::vector<uint32_t> resourceIds(uint32_t type) const;
    Result<Bitmap> bitmap(uint32_t id) const;
    Result<VersionInfo> versionInfo() const;

    // Checked reads from the laid-out image.
    Result<uint32_t> readU32(uint32_t rva) const;
    Result<std::string> readCString(uint32_t rva, uint32_t maxLength = 256) const;

private:
    Result<void> readImports(uint32_t directoryRva, uint32_t directorySize, bool delayed);

    std::vector<uint8_t> file_;
    std::vector<uint8_t> image_;
    uint32_t imageBase_ = 0;
    uint32_t sizeOfImage_ = 0;
    uint32_t entryRva_ = 0;
    uint16_t characteristics_ = 0;
    uint32_t resourceRva_ = 0;
    uint32_t resourceSize_ = 0;
    std::string exportName_;
    std::vector<Section> sections_;
    std::vector<Export> exports_;
    std::vector<Relocation> relocations_;
    std::vector<ImportedDll> imports_;
    std::vector<ImportedDll> delayImports_;
    std::optional<TlsDirectory> tls_;
};

// Decode a DIB as stored in a bitmap resource (BITMAPINFOHEADER, palette, pixels).
Result<Bitmap> decodeDib(const std::vector<uint8_t>& dib, uint32_t id);
// Parse a version resource (VS_VERSIONINFO tree).
Result<VersionInfo> parseVersionInfo(const std::vector<uint8_t>& data);

}  // namespace gaugebench
