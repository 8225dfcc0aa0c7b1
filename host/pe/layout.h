// The structures of a PE32 file the reader decodes, as they lie in the file: little-endian,
// packed, every size and every field offset checked. They are read only through ByteView,
// which copies a structure out of a byte stretch after checking that it lies inside it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include "gaugebench/bytes.h"
#include "gaugebench/result.h"

namespace gaugebench::pe {

static_assert(std::endian::native == std::endian::little, "the structures are read as they lie in the file");

#pragma pack(push, 1)

struct DosHeader {
    uint8_t magic[2];  // "MZ"
    uint8_t unused[58];
    uint32_t peOffset;
};
static_assert(sizeof(DosHeader) == 0x40 && offsetof(DosHeader, peOffset) == 0x3C);

// The "PE\0\0" signature and the COFF file header after it.
struct FileHeader {
    uint8_t signature[4];
    uint16_t machine;
    uint16_t sectionCount;
    uint32_t timeDateStamp;
    uint32_t symbolTable;
    uint32_t symbolCount;
    uint16_t optionalHeaderSize;
    uint16_t characteristics;
};
static_assert(sizeof(FileHeader) == 24);
static_assert(offsetof(FileHeader, machine) == 4 && offsetof(FileHeader, sectionCount) == 6);
static_assert(offsetof(FileHeader, optionalHeaderSize) == 20 && offsetof(FileHeader, characteristics) == 22);

struct DataDirectory {
    uint32_t rva;
    uint32_t size;
};
static_assert(sizeof(DataDirectory) == 8);

// The PE32 optional header up to its data directories, which follow it.
struct OptionalHeader32 {
    uint16_t magic;  // 0x10B
    uint8_t linkerMajor, linkerMinor;
    uint32_t codeSize, initializedDataSize, uninitializedDataSize;
    uint32_t entryPoint;
    uint32_t codeBase, dataBase;
    uint32_t imageBase;
    uint32_t sectionAlignment, fileAlignment;
    uint16_t osMajor, osMinor, imageMajor, imageMinor, subsystemMajor, subsystemMinor;
    uint32_t win32Version;
    uint32_t imageSize;
    uint32_t headersSize;
    uint32_t checksum;
    uint16_t subsystem, dllCharacteristics;
    uint32_t stackReserve, stackCommit, heapReserve, heapCommit;
    uint32_t loaderFlags;
    uint32_t directoryCount;
};
static_assert(sizeof(OptionalHeader32) == 96);
static_assert(offsetof(OptionalHeader32, entryPoint) == 16 && offsetof(OptionalHeader32, imageBase) == 28);
static_assert(offsetof(OptionalHeader32, imageSize) == 56 && offsetof(OptionalHeader32, headersSize) == 60);
static_assert(offsetof(OptionalHeader32, directoryCount) == 92);

namespace directory {
inline constexpr uint32_t Export = 0, Import = 1, Resource = 2, BaseRelocation = 5, Tls = 9, DelayImport = 13;
}

struct SectionHeader {
    uint8_t name[8];
    uint32_t virtualSize;
    uint32_t virtualAddress;
    uint32_t rawSize;
    uint32_t rawOffset;
    uint32_t relocationsOffset, lineNumbersOffset;
    uint16_t relocationCount, lineNumberCount;
    uint32_t characteristics;
};
static_assert(sizeof(SectionHeader) == 40);
static_assert(offsetof(SectionHeader, virtualSize) == 8 && offsetof(SectionHeader, virtualAddress) == 12);
static_assert(offsetof(SectionHeader, rawSize) == 16 && offsetof(SectionHeader, rawOffset) == 20);
static_assert(offsetof(SectionHeader, characteristics) == 36);

struct ExportDirectory {
    uint32_t characteristics, timeDateStamp;
    uint16_t major, minor;
    uint32_t name;
    uint32_t ordinalBase;
    uint32_t functionCount, nameCount;
    uint32_t functions, names, nameOrdinals;  // RVAs of the three tables
};
static_assert(sizeof(ExportDirectory) == 40);
static_assert(offsetof(ExportDirectory, name) == 12 && offsetof(ExportDirectory, ordinalBase) == 16);
static_assert(offsetof(ExportDirectory, functions) == 28 && offsetof(ExportDirectory, nameOrdinals) == 36);

struct RelocationBlock {
    uint32_t page;
    uint32_t size;  // of the block, this header included
};
static_assert(sizeof(RelocationBlock) == 8);

struct ImportDescriptor {
    uint32_t lookupTable, timeDateStamp, forwarderChain, name, addressTable;
};
static_assert(sizeof(ImportDescriptor) == 20 && offsetof(ImportDescriptor, name) == 12);

// The 32-bit TLS directory: addresses at the preferred base, not RVAs.
struct TlsDirectory32 {
    uint32_t startOfData, endOfData, indexAddress, callbacks, zeroFillSize, characteristics;
};
static_assert(sizeof(TlsDirectory32) == 24 && offsetof(TlsDirectory32, callbacks) == 12);

struct DelayImportDescriptor {
    uint32_t attributes;  // bit 0: the fields are RVAs (else addresses at the preferred base)
    uint32_t name, moduleHandle, addressTable, nameTable, boundTable, unloadTable, timeDateStamp;
};
static_assert(sizeof(DelayImportDescriptor) == 32 && offsetof(DelayImportDescriptor, nameTable) == 16);

struct ResourceDirectory {
    uint32_t characteristics, timeDateStamp;
    uint16_t major, minor;
    uint16_t namedCount, idCount;
};
static_assert(sizeof(ResourceDirectory) == 16 && offsetof(ResourceDirectory, namedCount) == 12);

struct ResourceDirectoryEntry {
    uint32_t name;  // high bit: a name, else an integer id
    uint32_t data;  // high bit: a subdirectory; the rest, an offset in the resources
};
static_assert(sizeof(ResourceDirectoryEntry) == 8);

struct ResourceDataEntry {
    uint32_t rva, size, codePage, reserved;
};
static_assert(sizeof(ResourceDataEntry) == 16);

struct BitmapInfoHeader {
    uint32_t size;
    int32_t width, height;  // a negative height: rows top-down
    uint16_t planes, bitCount;
    uint32_t compression, imageSize;
    int32_t xPixelsPerMeter, yPixelsPerMeter;
    uint32_t coloursUsed, coloursImportant;
};
static_assert(sizeof(BitmapInfoHeader) == 40);
static_assert(offsetof(BitmapInfoHeader, bitCount) == 14 && offsetof(BitmapInfoHeader, coloursUsed) == 32);

// The head of every node of a version resource; a UTF-16 key follows it.
struct VersionNodeHeader {
    uint16_t length, valueLength, type;  // type 1: the value is text
};
static_assert(sizeof(VersionNodeHeader) == 6);

struct FixedFileInfo {
    uint32_t signature;  // 0xFEEF04BD
    uint32_t structVersion;
    uint32_t fileVersionHigh, fileVersionLow, productVersionHigh, productVersionLow;
    uint32_t flagsMask, flags, os, type, subtype;
    uint32_t dateHigh, dateLow;
};
static_assert(sizeof(FixedFileInfo) == 52 && offsetof(FixedFileInfo, flagsMask) == 24);

#pragma pack(pop)

// A bounds-checked view of bytes: the one way the reader gets at a structure.
class ByteView {
public:
    ByteView() = default;
    explicit ByteView(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    uint64_t size() const { return bytes_.size(); }
    bool holds(uint64_t offset, uint64_t length) const { return fits(bytes_.size(), offset, length); }

    // The structure at `offset`, or an error naming `what` if it does not lie inside.
    template <typename T>
    Result<T> read(uint64_t offset, const std::string& what) const
    {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!holds(offset, sizeof(T)))
            return makeError(ErrorKind::Format, what + " at " + hex(offset) + " lies past the end");
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }

    // The stretch [offset, offset + length), or an error naming `what`.
    Result<ByteView> sub(uint64_t offset, uint64_t length, const std::string& what) const
    {
        if (!holds(offset, length))
            return makeError(ErrorKind::Format, what + " at " + hex(offset) + " lies past the end");
        return ByteView(bytes_.subspan(offset, length));
    }

    std::span<const uint8_t> bytes() const { return bytes_; }

private:
    std::span<const uint8_t> bytes_;
};

}  // namespace gaugebench::pe
