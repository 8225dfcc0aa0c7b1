// A bounds-checked view of a 32-bit Windows module file (PE32): headers, sections laid out
// at their virtual addresses, base relocations, exports and resources. Every read of the
// file goes through checked accessors; a malformed file yields an Error, never a crash.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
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
    uint32_t rva = 0;
    bool forwarded = false;     // the RVA points into the export directory (a forwarder string)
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

// A gauge module imports nothing (every service reaches it through its ImportTable), so the
// reader refuses a file with an import table, a TLS directory or delay imports: no host loader
// would resolve them, and a call through an unresolved import would run data.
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

    // The module laid out as the loader maps it (SizeOfImage bytes, sections at their RVAs),
    // before relocation.
    const std::vector<uint8_t>& image() const { return image_; }
    const std::vector<uint8_t>& fileBytes() const { return file_; }

    const Section* sectionAt(uint32_t rva) const;
    Result<uint32_t> exportRva(std::string_view name) const;

    // Resources: type -> integer id -> language 1033.
    Result<std::vector<uint8_t>> resource(uint32_t type, uint32_t id, uint32_t language = 1033) const;
    // Integer ids present for a resource type (ascending).
    std::vector<uint32_t> resourceIds(uint32_t type) const;
    Result<Bitmap> bitmap(uint32_t id) const;
    Result<VersionInfo> versionInfo() const;

    // Checked reads from the laid-out image.
    Result<uint32_t> readU32(uint32_t rva) const;
    Result<std::string> readCString(uint32_t rva, uint32_t maxLength = 256) const;

private:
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
};

// Decode a DIB as stored in a bitmap resource (BITMAPINFOHEADER, palette, pixels).
Result<Bitmap> decodeDib(const std::vector<uint8_t>& dib, uint32_t id);
// Parse a version resource (VS_VERSIONINFO tree).
Result<VersionInfo> parseVersionInfo(const std::vector<uint8_t>& data);

}  // namespace gaugebench
