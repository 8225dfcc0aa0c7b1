// PE32 headers, sections, exports and base relocations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "gaugebench/bytes.h"
#include "gaugebench/pe.h"
#include "layout.h"

namespace gaugebench {
namespace {

constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMagicPe32 = 0x010B;
constexpr uint32_t kMaxSections = 96;
constexpr uint32_t kMaxExports = 65536;
constexpr uint32_t kPage = 0x1000;

Error formatError(std::string message) { return makeError(ErrorKind::Format, std::move(message)); }

std::string machineName(uint16_t m)
{
    switch (m) {
    case 0x8664: return "x86-64";
    case 0xAA64: return "ARM64";
    case 0x01C0: return "ARM";
    case 0x01C4: return "ARMv7";
    case 0x0200: return "IA-64";
    default: return hex(m);
    }
}

}  // namespace

Result<PeFile> PeFile::load(const std::filesystem::path& path)
{
    // Opened without blocking and checked on the open descriptor: a FIFO or device never
    // blocks the read, and a file swapped between a check and the open cannot slip through.
    const std::string name = path.string();
    if (name.find('\0') != std::string::npos) return makeError(ErrorKind::Io, "module path holds a NUL byte");
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return makeError(ErrorKind::Io, name + ": no such file");
        return makeError(ErrorKind::Io, name + ": cannot open file (" + std::strerror(errno) + ")");
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return makeError(ErrorKind::Io, name + ": cannot read file size");
    if (S_ISDIR(st.st_mode)) return makeError(ErrorKind::Io, name + ": is a directory, not a module file");
    if (!S_ISREG(st.st_mode)) return makeError(ErrorKind::Io, name + ": is not a regular file");
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > kMaxImageSize)
        return formatError("file is " + std::to_string(size) + " bytes, larger than any gauge module");
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return makeError(ErrorKind::Io, name + ": cannot read file");
        done += static_cast<size_t>(n);
    }
    return parse(std::move(bytes));
}

Result<PeFile> PeFile::parse(std::vector<uint8_t> fileBytes)
{
    PeFile pe;
    pe.file_ = std::move(fileBytes);
    const pe::ByteView file(pe.file_);

    // Headers: DOS header, "PE\0\0" and the file header, the PE32 optional header.
    if (file.size() < sizeof(pe::DosHeader))
        return formatError("truncated file: " + std::to_string(file.size()) + " bytes, no DOS header");
    GB_ASSIGN(const auto dos, file.read<pe::DosHeader>(0, "DOS header"));
    if (dos.magic[0] != 'M' || dos.magic[1] != 'Z') return formatError("not a PE module: no MZ signature");
    const uint64_t peOffset = dos.peOffset;
    auto header = file.read<pe::FileHeader>(peOffset, "PE header");
    if (!header) return formatError("truncated file: PE header at " + hex(peOffset) + " lies past the end");
    if (std::memcmp(header->signature, "PE\0\0", 4) != 0)
        return formatError("not a PE module: no PE signature at " + hex(peOffset));
    if (header->machine != kMachineI386)
        return formatError("wrong machine " + machineName(header->machine) + ": gauge modules are 32-bit x86 (0x14c)");
    pe.characteristics_ = header->characteristics;
    const uint16_t optSize = header->optionalHeaderSize;

    const uint64_t opt = peOffset + sizeof(pe::FileHeader);
    if (!file.holds(opt, optSize) || optSize < sizeof(pe::OptionalHeader32))
        return formatError("truncated file: optional header (" + std::to_string(optSize) + " bytes) incomplete");
    GB_ASSIGN(const auto optional, file.read<pe::OptionalHeader32>(opt, "optional header"));
    if (optional.magic != kMagicPe32) return formatError("not a PE32 module: optional header magic " + hex(optional.magic));
    pe.entryRva_ = optional.entryPoint;
    pe.imageBase_ = optional.imageBase;
    pe.sizeOfImage_ = optional.imageSize;
    const uint32_t dirCount = std::min<uint32_t>(optional.directoryCount, 16);
    if (sizeof(pe::OptionalHeader32) + sizeof(pe::DataDirectory) * uint64_t{dirCount} > optSize)
        return formatError("optional header too short for its data directories");
    auto directory = [&](uint32_t i) -> pe::DataDirectory {
        if (i >= dirCount) return {0, 0};
        return *file.read<pe::DataDirectory>(opt + sizeof(pe::OptionalHeader32) + sizeof(pe::DataDirectory) * i, "");
    };

    if (pe.sizeOfImage_ == 0 || pe.sizeOfImage_ > kMaxImageSize)
        return formatError("implausible image size " + hex(pe.sizeOfImage_));
    if (pe.imageBase_ % kPage != 0) return formatError("image base " + hex(pe.imageBase_) + " is not page aligned");
    uint64_t imageSpan = (static_cast<uint64_t>(pe.sizeOfImage_) + kPage - 1) / kPage * kPage;
    if (pe.imageBase_ + imageSpan > 0x100000000ull)
        return formatError("image at " + hex(pe.imageBase_) + " does not fit in 32-bit memory");
    if (pe.entryRva_ != 0 && pe.entryRva_ >= pe.sizeOfImage_)
        return formatError("entry point RVA " + hex(pe.entryRva_) + " lies outside the image");

    // Sections, laid out at their RVAs.
    const uint16_t sectionCount = header->sectionCount;
    if (sectionCount == 0 || sectionCount > kMaxSections)
        return formatError("implausible section count " + std::to_string(sectionCount));
    const uint64_t sectionTable = opt + optSize;
    if (!file.holds(sectionTable, sizeof(pe::SectionHeader) * uint64_t{sectionCount}))
        return formatError("truncated file: section table incomplete");

    pe.image_.assign(static_cast<size_t>(imageSpan), 0);
    uint64_t headerBytes = std::min<uint64_t>({optional.headersSize, file.size(), pe.sizeOfImage_});
    std::copy_n(pe.file_.begin(), headerBytes, pe.image_.begin());

    for (uint32_t i = 0; i < sectionCount; ++i) {
        GB_ASSIGN(const auto h, file.read<pe::SectionHeader>(sectionTable + sizeof(pe::SectionHeader) * i, "section header"));
        Section sec;
        for (size_t k = 0; k < sizeof h.name && h.name[k] != 0; ++k)
            sec.name += (h.name[k] >= 0x20 && h.name[k] < 0x7F) ? static_cast<char>(h.name[k]) : '?';
        sec.virtualSize = h.virtualSize != 0 ? h.virtualSize : h.rawSize;
        sec.virtualAddress = h.virtualAddress;
        sec.rawSize = h.rawSize;
        sec.rawOffset = h.rawOffset;
        sec.characteristics = h.characteristics;
        if (!fits(pe.sizeOfImage_, sec.virtualAddress, sec.virtualSize))
            return formatError("section " + sec.name + " (" + hex(sec.virtualAddress) + "+" + hex(sec.virtualSize) +
                               ") lies outside the image");
        if (sec.rawSize > 0) {
            auto data = file.sub(sec.rawOffset, sec.rawSize, "section " + sec.name);
            if (!data) return formatError("truncated file: section " + sec.name + " data past the end of the file");
            std::copy_n(data->bytes().begin(), std::min(sec.rawSize, sec.virtualSize), pe.image_.begin() + sec.virtualAddress);
        }
        pe.sections_.push_back(std::move(sec));
    }

    // From here on everything is read from the laid-out image, by RVA.
    const pe::ByteView image(std::span<const uint8_t>(pe.image_.data(), pe.sizeOfImage_));
    auto inImage = [&](uint32_t rva, uint64_t size) { return image.holds(rva, size); };

    // Exports.
    if (auto [expRva, expSize] = directory(pe::directory::Export); expRva != 0 && expSize != 0) {
        auto dir = image.read<pe::ExportDirectory>(expRva, "export directory");
        if (!dir) return formatError("export directory lies outside the image");
        if (dir->functionCount > kMaxExports || dir->nameCount > kMaxExports)
            return formatError("export directory: implausible counts");
        if (!inImage(dir->functions, 4ull * dir->functionCount) || !inImage(dir->names, 4ull * dir->nameCount) ||
            !inImage(dir->nameOrdinals, 2ull * dir->nameCount))
            return formatError("export directory: tables lie outside the image");
        if (dir->name != 0) {
            auto name = pe.readCString(dir->name);
            if (!name) return formatError("export directory: module name unreadable");
            pe.exportName_ = *name;
        }
        std::vector<std::string> names(dir->functionCount);
        for (uint32_t i = 0; i < dir->nameCount; ++i) {
            const uint32_t nameRva = *image.read<uint32_t>(dir->names + 4ull * i, "");
            const uint16_t index = *image.read<uint16_t>(dir->nameOrdinals + 2ull * i, "");
            if (index >= dir->functionCount) return formatError("export directory: name ordinal out of range");
            auto n = pe.readCString(nameRva);
            if (!n) return formatError("export directory: export name unreadable");
            names[index] = *n;
        }
        for (uint32_t i = 0; i < dir->functionCount; ++i) {
            const uint32_t rva = *image.read<uint32_t>(dir->functions + 4ull * i, "");
            if (rva == 0) continue;
            Export ex;
            ex.name = names[i];
            ex.ordinal = dir->ordinalBase + i;
            ex.rva = rva;
            ex.forwarded = rva >= expRva && rva - expRva < expSize;
            if (!ex.forwarded && rva >= pe.sizeOfImage_)
                return formatError("export " + (ex.name.empty() ? "#" + std::to_string(ex.ordinal) : ex.name) +
                                   " points outside the image");
            pe.exports_.push_back(std::move(ex));
        }
    }

    // Base relocations: blocks of 16-bit entries, a type in the top four bits.
    if (auto [relRva, relSize] = directory(pe::directory::BaseRelocation); relRva != 0 && relSize != 0) {
        auto relocations = image.sub(relRva, relSize, "relocation directory");
        if (!relocations) return formatError("relocation directory lies outside the image");
        for (uint32_t pos = 0; pos < relSize;) {
            const std::string where = "bad relocation block at " + hex(relRva + pos);
            auto block = relocations->read<pe::RelocationBlock>(pos, where);
            if (!block) return formatError(where + ": truncated header");
            if (block->size < sizeof(pe::RelocationBlock) || block->size % 2 != 0 || block->size > relSize - pos)
                return formatError(where + ": size " + std::to_string(block->size));
            for (uint32_t k = sizeof(pe::RelocationBlock); k + 2 <= block->size; k += 2) {
                const uint16_t entry = *relocations->read<uint16_t>(pos + k, where);
                const uint32_t type = entry >> 12;
                const uint32_t target = block->page + (entry & 0x0FFFu);
                if (type == 0) continue;  // padding
                if (type != 3) return formatError(where + ": unsupported relocation type " + std::to_string(type));
                if (target < block->page || !inImage(target, 4))
                    return formatError(where + ": target " + hex(target) + " outside the image");
                pe.relocations_.push_back({target});
            }
            pos += block->size;
        }
    }

    // What a gauge host never resolves: imports, TLS and delay imports.
    auto firstImport = [&](uint32_t nameRva, uint32_t thunkRva) -> std::string {
        auto dll = pe.readCString(nameRva);
        std::string out = dll ? *dll : "an unreadable DLL name";
        auto thunk = pe.readU32(thunkRva);
        if (!thunk) return out;
        if (*thunk & 0x80000000u) return out + "!#" + std::to_string(*thunk & 0xFFFF);
        if (*thunk == 0) return out;
        auto fn = pe.readCString(*thunk + 2);
        return out + "!" + (fn ? *fn : "?");
    };
    if (auto [impRva, impSize] = directory(pe::directory::Import); impRva != 0 && impSize != 0) {
        auto d = image.read<pe::ImportDescriptor>(impRva, "import directory");
        if (!d) return formatError("import directory lies outside the image");
        // The linker's empty descriptor (all zero) imports nothing.
        const pe::ImportDescriptor none{};
        if (std::memcmp(&*d, &none, sizeof none) != 0)
            return formatError("module imports " + firstImport(d->name, d->lookupTable ? d->lookupTable : d->addressTable) +
                               ": a gauge module may import nothing");
    }
    if (auto [tlsRva, tlsSize] = directory(pe::directory::Tls); tlsRva != 0 && tlsSize != 0)
        return formatError("module has a TLS directory (thread-local data or TLS callbacks): a gauge module may have none");
    if (auto [delayRva, delaySize] = directory(pe::directory::DelayImport); delayRva != 0 && delaySize != 0) {
        auto d = image.read<pe::DelayImportDescriptor>(delayRva, "delay-import directory");
        if (!d) return formatError("module has a delay-import directory: a gauge module may import nothing");
        const uint32_t bias = (d->attributes & 1) ? 0 : pe.imageBase_;
        return formatError("module delay-imports " + firstImport(d->name - bias, d->nameTable - bias) +
                           ": a gauge module may import nothing");
    }

    if (auto [resRva, resSize] = directory(pe::directory::Resource); resRva != 0 && resSize != 0) {
        if (!inImage(resRva, std::min<uint32_t>(resSize, 16))) return formatError("resource directory lies outside the image");
        pe.resourceRva_ = resRva;
        pe.resourceSize_ = std::min<uint32_t>(resSize, pe.sizeOfImage_ - resRva);
    }
    return pe;
}

const Section* PeFile::sectionAt(uint32_t rva) const
{
    for (const auto& s : sections_)
        if (rva >= s.virtualAddress && rva - s.virtualAddress < s.virtualSize) return &s;
    return nullptr;
}

Result<uint32_t> PeFile::exportRva(std::string_view name) const
{
    for (const auto& e : exports_)
        if (e.name == name) {
            if (e.forwarded) return formatError("export " + std::string(name) + " is forwarded to another module");
            return e.rva;
        }
    return formatError("missing export " + std::string(name));
}

Result<uint32_t> PeFile::readU32(uint32_t rva) const
{
    auto v = pe::ByteView(std::span<const uint8_t>(image_.data(), sizeOfImage_)).read<uint32_t>(rva, "");
    if (!v) return formatError("read of 4 bytes at RVA " + hex(rva) + " outside the image");
    return *v;
}

Result<std::string> PeFile::readCString(uint32_t rva, uint32_t maxLength) const
{
    std::string s;
    for (uint32_t i = 0; i <= maxLength; ++i) {
        uint64_t at = static_cast<uint64_t>(rva) + i;
        if (at >= sizeOfImage_) return formatError("string at RVA " + hex(rva) + " runs off the image");
        char c = static_cast<char>(image_[at]);
        if (c == 0) return s;
        s += c;
    }
    return formatError("string at RVA " + hex(rva) + " is not terminated within " + std::to_string(maxLength) + " bytes");
}

}  // namespace gaugebench
