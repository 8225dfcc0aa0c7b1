// PE32 headers, sections, exports and base relocations.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/bytes.h"
#include "gaugebench/pe.h"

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
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return makeError(ErrorKind::Io, path.string() + ": no such file");
    if (std::filesystem::is_directory(path, ec))
        return makeError(ErrorKind::Io, path.string() + ": is a directory, not a module file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return makeError(ErrorKind::Io, path.string() + ": cannot open file");
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return makeError(ErrorKind::Io, path.string() + ": cannot read file size");
    if (size > kMaxImageSize)
        return formatError("file is " + std::to_string(size) + " bytes, larger than any gauge module");
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        return makeError(ErrorKind::Io, path.string() + ": cannot read file");
    return parse(std::move(bytes));
}

Result<PeFile> PeFile::parse(std::vector<uint8_t> fileBytes)
{
    PeFile pe;
    pe.file_ = std::move(fileBytes);
    const auto& f = pe.file_;

    if (f.size() < 0x40) return formatError("truncated file: " + std::to_string(f.size()) + " bytes, no DOS header");
    if (f[0] != 'M' || f[1] != 'Z') return formatError("not a PE module: no MZ signature");
    uint32_t peOffset = *le32(f, 0x3C);
    if (!fits(f.size(), peOffset, 24)) return formatError("truncated file: PE header at " + hex(peOffset) + " lies past the end");
    if (f[peOffset] != 'P' || f[peOffset + 1] != 'E' || f[peOffset + 2] != 0 || f[peOffset + 3] != 0)
        return formatError("not a PE module: no PE signature at " + hex(peOffset));

    const uint64_t coff = peOffset + 4;
    uint16_t machine = *le16(f, coff);
    if (machine != kMachineI386)
        return formatError("wrong machine " + machineName(machine) + ": gauge modules are 32-bit x86 (0x14c)");
    uint16_t sectionCount = *le16(f, coff + 2);
    uint16_t optSize = *le16(f, coff + 16);
    pe.characteristics_ = *le16(f, coff + 18);

    const uint64_t opt = coff + 20;
    if (!fits(f.size(), opt, optSize) || optSize < 96)
        return formatError("truncated file: optional header (" + std::to_string(optSize) + " bytes) incomplete");
    uint16_t magic = *le16(f, opt);
    if (magic != kMagicPe32) return formatError("not a PE32 module: optional header magic " + hex(magic));
    pe.entryRva_ = *le32(f, opt + 16);
    pe.imageBase_ = *le32(f, opt + 28);
    pe.sizeOfImage_ = *le32(f, opt + 56);
    uint32_t sizeOfHeaders = *le32(f, opt + 60);
    uint32_t dirCount = std::min<uint32_t>(*le32(f, opt + 92), 16);
    if (96 + 8ull * dirCount > optSize) return formatError("optional header too short for its data directories");
    auto directory = [&](uint32_t i) -> std::pair<uint32_t, uint32_t> {
        if (i >= dirCount) return {0, 0};
        return {*le32(f, opt + 96 + 8 * i), *le32(f, opt + 100 + 8 * i)};
    };

    if (pe.sizeOfImage_ == 0 || pe.sizeOfImage_ > kMaxImageSize)
        return formatError("implausible image size " + hex(pe.sizeOfImage_));
    if (pe.imageBase_ % kPage != 0) return formatError("image base " + hex(pe.imageBase_) + " is not page aligned");
    uint64_t imageSpan = (static_cast<uint64_t>(pe.sizeOfImage_) + kPage - 1) / kPage * kPage;
    if (pe.imageBase_ + imageSpan > 0x100000000ull)
        return formatError("image at " + hex(pe.imageBase_) + " does not fit in 32-bit memory");
    if (pe.entryRva_ != 0 && pe.entryRva_ >= pe.sizeOfImage_)
        return formatError("entry point RVA " + hex(pe.entryRva_) + " lies outside the image");

    // Sections.
    if (sectionCount == 0 || sectionCount > kMaxSections)
        return formatError("implausible section count " + std::to_string(sectionCount));
    const uint64_t sectionTable = opt + optSize;
    if (!fits(f.size(), sectionTable, 40ull * sectionCount)) return formatError("truncated file: section table incomplete");

    pe.image_.assign(static_cast<size_t>(imageSpan), 0);
    uint64_t headerBytes = std::min<uint64_t>({sizeOfHeaders, f.size(), pe.sizeOfImage_});
    std::copy_n(f.begin(), headerBytes, pe.image_.begin());

    for (uint32_t i = 0; i < sectionCount; ++i) {
        const uint8_t* s = f.data() + sectionTable + 40ull * i;
        Section sec;
        size_t nameLen = 0;
        while (nameLen < 8 && s[nameLen] != 0) ++nameLen;
        for (size_t k = 0; k < nameLen; ++k) sec.name += (s[k] >= 0x20 && s[k] < 0x7F) ? static_cast<char>(s[k]) : '?';
        sec.virtualSize = get32(s + 8);
        sec.virtualAddress = get32(s + 12);
        sec.rawSize = get32(s + 16);
        sec.rawOffset = get32(s + 20);
        sec.characteristics = get32(s + 36);
        if (sec.virtualSize == 0) sec.virtualSize = sec.rawSize;
        if (!fits(pe.sizeOfImage_, sec.virtualAddress, sec.virtualSize))
            return formatError("section " + sec.name + " (" + hex(sec.virtualAddress) + "+" + hex(sec.virtualSize) +
                               ") lies outside the image");
        uint32_t copy = std::min(sec.rawSize, sec.virtualSize);
        if (sec.rawSize > 0) {
            if (!fits(f.size(), sec.rawOffset, sec.rawSize))
                return formatError("truncated file: section " + sec.name + " data past the end of the file");
            std::copy_n(f.begin() + sec.rawOffset, copy, pe.image_.begin() + sec.virtualAddress);
        }
        pe.sections_.push_back(std::move(sec));
    }

    auto inImage = [&](uint32_t rva, uint32_t size) { return fits(pe.sizeOfImage_, rva, size); };

    // Exports.
    auto [expRva, expSize] = directory(0);
    if (expRva != 0 && expSize != 0) {
        if (!inImage(expRva, 40)) return formatError("export directory lies outside the image");
        const uint8_t* e = pe.image_.data() + expRva;
        uint32_t nameRva = get32(e + 12);
        uint32_t base = get32(e + 16);
        uint32_t functionCount = get32(e + 20);
        uint32_t nameCount = get32(e + 24);
        uint32_t functionsRva = get32(e + 28);
        uint32_t namesRva = get32(e + 32);
        uint32_t ordinalsRva = get32(e + 36);
        if (functionCount > kMaxExports || nameCount > kMaxExports)
            return formatError("export directory: implausible counts");
        if (!inImage(functionsRva, 4 * functionCount) || !inImage(namesRva, 4 * nameCount) ||
            !inImage(ordinalsRva, 2 * nameCount))
            return formatError("export directory: tables lie outside the image");
        if (nameRva != 0) {
            auto name = pe.readCString(nameRva);
            if (!name) return formatError("export directory: module name unreadable");
            pe.exportName_ = *name;
        }
        std::vector<std::string> names(functionCount);
        for (uint32_t i = 0; i < nameCount; ++i) {
            uint32_t nRva = get32(pe.image_.data() + namesRva + 4 * i);
            uint16_t index = static_cast<uint16_t>(pe.image_[ordinalsRva + 2 * i] | (pe.image_[ordinalsRva + 2 * i + 1] << 8));
            if (index >= functionCount) return formatError("export directory: name ordinal out of range");
            auto n = pe.readCString(nRva);
            if (!n) return formatError("export directory: export name unreadable");
            names[index] = *n;
        }
        for (uint32_t i = 0; i < functionCount; ++i) {
            uint32_t rva = get32(pe.image_.data() + functionsRva + 4 * i);
            if (rva == 0) continue;
            Export ex;
            ex.name = names[i];
            ex.ordinal = base + i;
            ex.rva = rva;
            ex.forwarded = rva >= expRva && rva - expRva < expSize;
            if (!ex.forwarded && rva >= pe.sizeOfImage_)
                return formatError("export " + (ex.name.empty() ? "#" + std::to_string(ex.ordinal) : ex.name) +
                                   " points outside the image");
            pe.exports_.push_back(std::move(ex));
        }
    }

    // Base relocations.
    auto [relRva, relSize] = directory(5);
    if (relRva != 0 && relSize != 0) {
        if (!inImage(relRva, relSize)) return formatError("relocation directory lies outside the image");
        uint32_t pos = 0;
        while (pos < relSize) {
            if (relSize - pos < 8) return formatError("bad relocation block at " + hex(relRva + pos) + ": truncated header");
            const uint8_t* b = pe.image_.data() + relRva + pos;
            uint32_t page = get32(b);
            uint32_t blockSize = get32(b + 4);
            if (blockSize < 8 || blockSize % 2 != 0 || blockSize > relSize - pos)
                return formatError("bad relocation block at " + hex(relRva + pos) + ": size " + std::to_string(blockSize));
            for (uint32_t k = 8; k + 2 <= blockSize; k += 2) {
                uint16_t entry = static_cast<uint16_t>(b[k] | (b[k + 1] << 8));
                uint32_t type = entry >> 12;
                uint32_t target = page + (entry & 0x0FFFu);
                if (type == 0) continue;  // padding
                if (type != 3)
                    return formatError("bad relocation block at " + hex(relRva + pos) + ": unsupported relocation type " +
                                       std::to_string(type));
                if (target < page || !inImage(target, 4))
                    return formatError("bad relocation block at " + hex(relRva + pos) + ": target " + hex(target) +
                                       " outside the image");
                pe.relocations_.push_back({target});
            }
            pos += blockSize;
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
    if (auto [impRva, impSize] = directory(1); impRva != 0 && impSize != 0) {
        if (!inImage(impRva, 20)) return formatError("import directory lies outside the image");
        const uint8_t* d = pe.image_.data() + impRva;
        bool empty = std::all_of(d, d + 20, [](uint8_t b) { return b == 0; });
        if (!empty) {
            uint32_t lookup = get32(d) != 0 ? get32(d) : get32(d + 16);
            return formatError("module imports " + firstImport(get32(d + 12), lookup) +
                               ": a gauge module may import nothing");
        }
    }
    if (auto [tlsRva, tlsSize] = directory(9); tlsRva != 0 && tlsSize != 0)
        return formatError("module has a TLS directory (thread-local data or TLS callbacks): a gauge module may have none");
    if (auto [delayRva, delaySize] = directory(13); delayRva != 0 && delaySize != 0) {
        if (!inImage(delayRva, 32)) return formatError("module has a delay-import directory: a gauge module may import nothing");
        const uint8_t* d = pe.image_.data() + delayRva;
        // Version 1 descriptors hold RVAs; version 0 ones hold addresses at the preferred base.
        uint32_t bias = (get32(d) & 1) ? 0 : pe.imageBase_;
        return formatError("module delay-imports " + firstImport(get32(d + 4) - bias, get32(d + 16) - bias) +
                           ": a gauge module may import nothing");
    }

    auto [resRva, resSize] = directory(2);
    if (resRva != 0 && resSize != 0) {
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
    auto v = le32(image_, rva);
    if (!v || rva + 4ull > sizeOfImage_) return formatError("read of 4 bytes at RVA " + hex(rva) + " outside the image");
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
