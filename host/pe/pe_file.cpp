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
#include "gaugebench/text.h"
#include "layout.h"

namespace gaugebench {
namespace {

// Reads a 32-bit x86 PE file from disk and decodes it into a PeFile without running or relocating
// it. load checks the opened file and hands its bytes to parse, which reads the headers from the
// file, copies headers and sections to their RVAs in image_, and then reads the directories from
// that image. readImports serves both import tables and adds to the PeFile that parse is filling.
// sizeOfImage_ and image_ must be complete before readImports, readCString or readU32 is used. A
// check that fails ends the parse with an error instead of a partly filled PeFile.
constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMagicPe32 = 0x010B;
constexpr uint32_t kMaxSections = 96;
constexpr uint32_t kMaxExports = 65536;
constexpr uint32_t kMaxImportDlls = 1024;        // descriptors, imports and delay imports each
constexpr uint32_t kMaxImportedFunctions = 65536; // over all the descriptors of a table
constexpr uint32_t kMaxTlsCallbacks = 1024;
constexpr uint32_t kPage = 0x1000;

Error formatError(std::string message) { return makeError(ErrorKind::Format, std::move(message)); }

// Serves the wrong-machine message; a code not listed comes out in hex, so the message still says
// what was found.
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

// Does the file handling and leaves judging the contents to parse. Trouble with the path or the
// descriptor gives an Io error, an oversized file a Format error.
Result<PeFile> PeFile::load(const std::filesystem::path& path)
{
    // Opened without blocking and checked on the open descriptor: a FIFO or device never
    // blocks the read, and a file swapped between a check and the open cannot slip through.
    const std::string name = path.string();
    // c_str() is read up to its first NUL, so a path with one inside would open a shorter path
    // than the one given.
    if (name.find('\0') != std::string::npos) return makeError(ErrorKind::Io, "module path holds a NUL byte");
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return makeError(ErrorKind::Io, name + ": no such file");
        return makeError(ErrorKind::Io, name + ": cannot open file (" + std::strerror(errno) + ")");
    }
    // Closes the descriptor on every return below. It is declared only after the open has
    // succeeded, so close never gets -1.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return makeError(ErrorKind::Io, name + ": cannot read file size");
    if (S_ISDIR(st.st_mode)) return makeError(ErrorKind::Io, name + ": is a directory, not a module file");
    if (!S_ISREG(st.st_mode)) return makeError(ErrorKind::Io, name + ": is not a regular file");
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Checked before the buffer is allocated, so a huge file costs no memory. The same limit later
    // bounds the image size the headers state.
    if (size > kMaxImageSize)
        return formatError("file is " + std::to_string(size) + " bytes, larger than any gauge module");
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // read may return fewer bytes than asked, so the loop goes on until the size from fstat is
    // reached. A signal repeats the call; a return of 0 means the file has become shorter since
    // and counts as a failure. An empty file skips the loop and is refused by parse.
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return makeError(ErrorKind::Io, name + ": cannot read file");
        done += static_cast<size_t>(n);
    }
    return parse(std::move(bytes));
}

// Takes over the bytes and works in a fixed order: headers, sections, then the directories. A
// directory whose RVA or size is 0 counts as absent.
Result<PeFile> PeFile::parse(std::vector<uint8_t> fileBytes)
{
    PeFile pe;
    // Moved before the view is made, since the view points into file_, which must not be resized
    // while `file` is in use.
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
    // Both tests are needed: the stated size must lie inside the file, and it must cover the 96
    // bytes read next.
    if (!file.holds(opt, optSize) || optSize < sizeof(pe::OptionalHeader32))
        return formatError("truncated file: optional header (" + std::to_string(optSize) + " bytes) incomplete");
    GB_ASSIGN(const auto optional, file.read<pe::OptionalHeader32>(opt, "optional header"));
    if (optional.magic != kMagicPe32) return formatError("not a PE32 module: optional header magic " + hex(optional.magic));
    pe.entryRva_ = optional.entryPoint;
    pe.imageBase_ = optional.imageBase;
    pe.sizeOfImage_ = optional.imageSize;
    // Cut to the 16 directories a PE32 header defines. With all 16 present, 96 + 8 * 16 = 224
    // bytes must fit in optSize.
    const uint32_t dirCount = std::min<uint32_t>(optional.directoryCount, 16);
    if (sizeof(pe::OptionalHeader32) + sizeof(pe::DataDirectory) * uint64_t{dirCount} > optSize)
        return formatError("optional header too short for its data directories");
    // A directory past the count reads as {0, 0}, which the blocks below take as absent. The
    // dereference cannot fail: the checks above place all dirCount entries inside the optional
    // header, and that header inside the file.
    auto directory = [&](uint32_t i) -> pe::DataDirectory {
        if (i >= dirCount) return {0, 0};
        return *file.read<pe::DataDirectory>(opt + sizeof(pe::OptionalHeader32) + sizeof(pe::DataDirectory) * i, "");
    };

    if (pe.sizeOfImage_ == 0 || pe.sizeOfImage_ > kMaxImageSize)
        return formatError("implausible image size " + hex(pe.sizeOfImage_));
    if (pe.imageBase_ % kPage != 0) return formatError("image base " + hex(pe.imageBase_) + " is not page aligned");
    // Rounds up to whole pages: 0x5001 gives 0x6000. The sum with the base is 64-bit, so an image
    // ending exactly at 4 GiB passes and a longer one is refused instead of wrapping.
    uint64_t imageSpan = (static_cast<uint64_t>(pe.sizeOfImage_) + kPage - 1) / kPage * kPage;
    if (pe.imageBase_ + imageSpan > 0x100000000ull)
        return formatError("image at " + hex(pe.imageBase_) + " does not fit in 32-bit memory");
    // Zero passes, as it means that the module has no entry point.
    if (pe.entryRva_ != 0 && pe.entryRva_ >= pe.sizeOfImage_)
        return formatError("entry point RVA " + hex(pe.entryRva_) + " lies outside the image");

    // Sections, laid out at their RVAs.
    const uint16_t sectionCount = header->sectionCount;
    if (sectionCount == 0 || sectionCount > kMaxSections)
        return formatError("implausible section count " + std::to_string(sectionCount));
    // The table follows the optional header at its stated size, not at the size of the struct,
    // which would land on the data directories.
    const uint64_t sectionTable = opt + optSize;
    if (!file.holds(sectionTable, sizeof(pe::SectionHeader) * uint64_t{sectionCount}))
        return formatError("truncated file: section table incomplete");

    // Starts all zero, so the tail of a section whose virtual size exceeds its raw size reads as
    // zero.
    pe.image_.assign(static_cast<size_t>(imageSpan), 0);
    // The smallest of the three keeps the copy inside both the file and the image, whatever size
    // the header states.
    uint64_t headerBytes = std::min<uint64_t>({optional.headersSize, file.size(), pe.sizeOfImage_});
    std::copy_n(pe.file_.begin(), headerBytes, pe.image_.begin());

    for (uint32_t i = 0; i < sectionCount; ++i) {
        GB_ASSIGN(const auto h, file.read<pe::SectionHeader>(sectionTable + sizeof(pe::SectionHeader) * i, "section header"));
        Section sec;
        // A name that uses all 8 bytes has no terminator, so the loop needs both stops.
        for (size_t k = 0; k < sizeof h.name && h.name[k] != 0; ++k)
            sec.name += (h.name[k] >= 0x20 && h.name[k] < 0x7F) ? static_cast<char>(h.name[k]) : '?';
        // A virtual size of 0 falls back to the raw size, and the checks below and sectionAt then
        // work with that.
        sec.virtualSize = h.virtualSize != 0 ? h.virtualSize : h.rawSize;
        sec.virtualAddress = h.virtualAddress;
        sec.rawSize = h.rawSize;
        sec.rawOffset = h.rawOffset;
        sec.characteristics = h.characteristics;
        const auto span = [](const Section& x) { return x.name + " (" + hex(x.virtualAddress) + "+" + hex(x.virtualSize) + ")"; };
        if (!fits(pe.sizeOfImage_, sec.virtualAddress, sec.virtualSize))
            return formatError("section " + span(sec) + " lies outside the image");
        // Each byte of the image belongs to the headers or to one section: a section laid
        // over the headers or over another would overwrite what was read before it.
        if (sec.virtualSize > 0 && sec.virtualAddress < headerBytes)
            return formatError("malformed section table: section " + span(sec) + " overlaps the headers (" +
                               hex(headerBytes) + " bytes)");
        // The ranges are half-open, so neighbours may touch: after 0x1000+0x1000 a section at
        // 0x2000 passes and one at 0x1FFF fails. Each section is compared with all before it, so
        // the table need not be sorted.
        for (const auto& other : pe.sections_)
            if (sec.virtualSize > 0 && other.virtualSize > 0 &&
                sec.virtualAddress < uint64_t{other.virtualAddress} + other.virtualSize &&
                other.virtualAddress < uint64_t{sec.virtualAddress} + sec.virtualSize)
                return formatError("malformed section table: sections " + span(other) + " and " + span(sec) + " overlap");
        if (sec.rawSize > 0) {
            auto data = file.sub(sec.rawOffset, sec.rawSize, "section " + sec.name);
            if (!data) return formatError("truncated file: section " + sec.name + " data past the end of the file");
            // Raw data is padded to the file alignment and may be longer than the section: with
            // virtual size 0x1234 and raw size 0x1400, 0x1234 bytes are copied. Without the min
            // the padding would spill into whatever follows the section.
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
        // Once the three tables are known to lie inside the image, the dereferenced reads in the
        // two loops below cannot fail.
        if (!inImage(dir->functions, 4ull * dir->functionCount) || !inImage(dir->names, 4ull * dir->nameCount) ||
            !inImage(dir->nameOrdinals, 2ull * dir->nameCount))
            return formatError("export directory: tables lie outside the image");
        if (dir->name != 0) {
            auto name = pe.readCString(dir->name);
            if (!name) return formatError("export directory: module name unreadable");
            pe.exportName_ = *name;
        }
        // Indexed by position in the function table, which is what a name ordinal holds, without
        // the ordinal base. A function without a name keeps an empty string; of two names for one
        // function the later stays.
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
            // A zero marks an unused ordinal. Skipping it means that a position in exports_ is not
            // the function's index, so the ordinal is taken from i: base 5 and slot 2 give 7.
            if (rva == 0) continue;
            Export ex;
            ex.name = names[i];
            ex.ordinal = dir->ordinalBase + i;
            ex.rva = rva;
            // An RVA inside the export directory itself points at a forwarder string, not at code.
            // With the directory at 0x3000+0x200, 0x31FF is a forwarder and 0x3200 an ordinary
            // export.
            ex.forwarded = rva >= expRva && rva - expRva < expSize;
            if (ex.forwarded) {
                // "DLL.function" (or "DLL.#ordinal"), inside the export directory.
                auto to = pe.readCString(rva, std::min<uint32_t>(256, expRva + expSize - rva));
                const std::string what = "export " + (ex.name.empty() ? "#" + std::to_string(ex.ordinal) : ex.name);
                if (!to) return formatError(what + ": forwarder string is not terminated inside the export directory");
                const size_t dot = to->find('.');
                // There must be text on both sides of the first dot: ".f", "dll" and "dll." are
                // refused.
                if (dot == 0 || dot == std::string::npos || dot + 1 == to->size())
                    return formatError(what + ": forwarder '" + printable(*to) + "' is not DLL.function");
                ex.forwarder = *to;
            }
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
            // A size of at least 8 makes sure that pos advances, and an even one keeps the entries
            // whole. relSize - pos cannot wrap, since pos is below relSize here.
            if (block->size < sizeof(pe::RelocationBlock) || block->size % 2 != 0 || block->size > relSize - pos)
                return formatError(where + ": size " + std::to_string(block->size));
            for (uint32_t k = sizeof(pe::RelocationBlock); k + 2 <= block->size; k += 2) {
                const uint16_t entry = *relocations->read<uint16_t>(pos + k, where);
                const uint32_t type = entry >> 12;
                // Entry 0x3010 in a block for page 0x2000 has type 3 and offset 0x010, so its
                // target is 0x2010.
                const uint32_t target = block->page + (entry & 0x0FFFu);
                if (type == 0) continue;  // padding
                if (type != 3) return formatError(where + ": unsupported relocation type " + std::to_string(type));
                // The first test catches a page so high that adding the offset wrapped; the second
                // wants all four bytes of the patched word inside the image. Targets are recorded
                // here, not applied.
                if (target < block->page || !inImage(target, 4))
                    return formatError(where + ": target " + hex(target) + " outside the image");
                pe.relocations_.push_back({target});
            }
            pos += block->size;
        }
    }

    // Imports, delay imports and the TLS directory, as data.
    if (auto [impRva, impSize] = directory(pe::directory::Import); impRva != 0 && impSize != 0)
        GB_TRY(pe.readImports(impRva, impSize, false));
    if (auto [delayRva, delaySize] = directory(pe::directory::DelayImport); delayRva != 0 && delaySize != 0)
        GB_TRY(pe.readImports(delayRva, delaySize, true));
    if (auto [tlsRva, tlsSize] = directory(pe::directory::Tls); tlsRva != 0 && tlsSize != 0) {
        auto t = image.read<pe::TlsDirectory32>(tlsRva, "TLS directory");
        if (!t) return formatError("TLS directory at " + hex(tlsRva) + " lies outside the image");
        TlsDirectory tls;
        tls.templateStart = t->startOfData;
        tls.templateEnd = t->endOfData;
        tls.indexAddress = t->indexAddress;
        tls.callbackList = t->callbacks;
        tls.zeroFillSize = t->zeroFillSize;
        tls.characteristics = t->characteristics;
        if (tls.callbackList != 0) {
            // A list of addresses at the preferred base, ended by a zero, inside the image.
            const uint64_t at = uint64_t{tls.callbackList} - pe.imageBase_;
            // The subtraction above wraps when the list lies below the base; the first test
            // catches that.
            if (tls.callbackList < pe.imageBase_ || at >= pe.sizeOfImage_)
                return formatError("TLS directory: callback list at " + hex(tls.callbackList) + " lies outside the image");
            for (uint32_t i = 0;; ++i) {
                // Tested before the read, so a list holds at most 1023 callbacks and its zero.
                if (i == kMaxTlsCallbacks)
                    return formatError("TLS directory: callback list at " + hex(tls.callbackList) + " does not end within " +
                                       std::to_string(kMaxTlsCallbacks) + " entries");
                auto callback = image.read<uint32_t>(at + 4ull * i, "TLS callback");
                if (!callback)
                    return formatError("TLS directory: callback list at " + hex(tls.callbackList) + " runs off the image");
                if (*callback == 0) break;
                tls.callbacks.push_back(*callback);
            }
        }
        pe.tls_ = std::move(tls);
    }

    if (auto [resRva, resSize] = directory(pe::directory::Resource); resRva != 0 && resSize != 0) {
        // A size that reaches past the image is cut rather than refused, so the stored range lies
        // inside image_, as the resource readers need when they take a subspan of it.
        if (!inImage(resRva, std::min<uint32_t>(resSize, 16))) return formatError("resource directory lies outside the image");
        pe.resourceRva_ = resRva;
        pe.resourceSize_ = std::min<uint32_t>(resSize, pe.sizeOfImage_ - resRva);
    }
    return pe;
}

// The descriptors of an import or delay-import directory, up to a terminating entry or the
// end the directory's size gives, whichever comes first.
Result<void> PeFile::readImports(uint32_t directoryRva, uint32_t directorySize, bool delayed)
{
    // Ends at sizeOfImage_, not at the size of image_, which is rounded up to whole pages. The two
    // kinds of table differ in their descriptors; after those, names and function lists are read
    // by the same code.
    const pe::ByteView image(std::span<const uint8_t>(image_.data(), sizeOfImage_));
    const std::string table = delayed ? "delay-import directory" : "import directory";
    std::vector<ImportedDll>& out = delayed ? delayImports_ : imports_;
    const size_t descriptorSize = delayed ? sizeof(pe::DelayImportDescriptor) : sizeof(pe::ImportDescriptor);
    // Runs across all descriptors of the table, since many of them may point at the same long
    // list.
    uint32_t functions = 0;
    // At least one descriptor is looked at, even if the stated size is smaller than one. For
    // imports, 60 bytes give 60 / 20 = 3 entries, and the loop ends after them even without a
    // terminating entry.
    const uint64_t entries = std::max<uint64_t>(1, directorySize / descriptorSize);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint64_t at = uint64_t{directoryRva} + descriptorSize * i;
        const std::string where = table + " entry " + std::to_string(i);
        if (i == kMaxImportDlls)
            return formatError(table + ": no terminating entry within " + std::to_string(kMaxImportDlls) + " DLLs");
        if (!image.holds(at, descriptorSize))
            return formatError(table + (i == 0 ? " lies outside the image" : ": runs off the image without a terminating entry"));
        ImportedDll dll;
        dll.delayed = delayed;
        uint32_t nameRva = 0, lookupRva = 0;
        uint32_t bias = 0;  // delay descriptors of the old form hold addresses at the preferred base
        if (delayed) {
            const auto d = *image.read<pe::DelayImportDescriptor>(at, where);
            if (d.name == 0 && d.addressTable == 0 && d.nameTable == 0) break;
            // Must be set before the conversions below: with base 0x10000000 the address
            // 0x10002040 becomes RVA 0x2040. It stays 0 for the RVA form and for ordinary imports,
            // so the shared code can subtract it regardless.
            if ((d.attributes & 1) == 0) bias = imageBase_;
            auto rva = [&](uint32_t value, const char* field) -> Result<uint32_t> {
                // Zero means an absent field and must stay zero, so that the tests for a missing
                // name or table further down still see it.
                if (value == 0) return uint32_t{0};
                if (value < bias) return formatError(where + ": " + field + " " + hex(value) + " lies below the image");
                return value - bias;
            };
            GB_ASSIGN(nameRva, rva(d.name, "DLL name"));
            GB_ASSIGN(dll.addressTableRva, rva(d.addressTable, "address table"));
            GB_ASSIGN(lookupRva, rva(d.nameTable, "name table"));
            GB_ASSIGN(dll.moduleHandleRva, rva(d.moduleHandle, "module handle"));
        } else {
            const auto d = *image.read<pe::ImportDescriptor>(at, where);
            const pe::ImportDescriptor none{};
            if (std::memcmp(&d, &none, sizeof none) == 0) break;  // the terminating entry
            nameRva = d.name;
            dll.addressTableRva = d.addressTable;
            // Until a loader or binder fills it in, the address table holds the same entries as
            // the lookup table, so it can stand in for a missing one.
            lookupRva = d.lookupTable != 0 ? d.lookupTable : d.addressTable;
        }
        auto name = readCString(nameRva);
        // RVA 0 is the start of the headers, where "MZ" could pass for a string, so it is refused
        // separately.
        if (nameRva == 0 || !name) return formatError(where + ": DLL name at " + hex(nameRva) + " is not a string inside the image");
        dll.dll = *name;
        const std::string named = where + " (" + printable(dll.dll) + ")";
        if (dll.addressTableRva == 0 || lookupRva == 0) return formatError(named + ": no address table");
        for (uint32_t k = 0;; ++k) {
            const std::string thunkWhere = named + " function " + std::to_string(k);
            if (functions == kMaxImportedFunctions)
                return formatError(table + ": more than " + std::to_string(kMaxImportedFunctions) + " imported functions");
            auto thunk = image.read<uint32_t>(uint64_t{lookupRva} + 4ull * k, thunkWhere);
            if (!thunk) return formatError(named + ": function list runs off the image without a terminating zero");
            if (*thunk == 0) break;
            ImportedFunction f;
            // Entry k of the lookup list describes the function whose address belongs in slot k of
            // the address table.
            f.slotRva = dll.addressTableRva + 4 * k;
            // The second test catches a 32-bit wrap, which could land back inside the image.
            if (!image.holds(f.slotRva, 4) || f.slotRva < dll.addressTableRva)
                return formatError(thunkWhere + ": address table slot " + hex(f.slotRva) + " lies outside the image");
            // The high bit marks an import by ordinal, held in the low 16 bits: 0x80000005 is
            // ordinal 5. Otherwise the entry leads to a 2-byte hint with the name after it.
            if (*thunk & 0x80000000u) {
                if (*thunk & 0x7FFF0000u)
                    return formatError(thunkWhere + ": ordinal entry " + hex(*thunk) + " has bits set beside the ordinal");
                f.byOrdinal = true;
                f.ordinal = static_cast<uint16_t>(*thunk);
            } else {
                if (*thunk < bias) return formatError(thunkWhere + ": name entry " + hex(*thunk) + " lies below the image");
                const uint32_t entry = *thunk - bias;
                auto hint = image.read<uint16_t>(entry, thunkWhere);
                // The guard keeps entry + 2 from wrapping to 0 or 1, where the headers would be
                // read as a name.
                auto fn = entry <= UINT32_MAX - 2 ? readCString(entry + 2) : Result<std::string>(formatError(""));
                if (!hint || !fn || fn->empty())
                    return formatError(thunkWhere + ": name at " + hex(entry) + " is not a string inside the image");
                f.hint = *hint;
                f.name = *fn;
            }
            dll.functions.push_back(std::move(f));
            ++functions;
        }
        out.push_back(std::move(dll));
    }
    return {};
}

// Gives null for an RVA in the headers or between sections. The result points into sections_, so
// it must not outlive that vector's contents.
const Section* PeFile::sectionAt(uint32_t rva) const
{
    for (const auto& s : sections_)
        if (rva >= s.virtualAddress && rva - s.virtualAddress < s.virtualSize) return &s;
    return nullptr;
}

// Takes the first exact, case-sensitive match. A forwarded export is an error, because its RVA
// leads to a string and not to code in this module.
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

// maxLength does not count the terminator: with 4, "abcd" is returned and "abcde" is an error. A
// string that does not end in time is refused, so the caller never gets a cut-off one.
Result<std::string> PeFile::readCString(uint32_t rva, uint32_t maxLength) const
{
    std::string s;
    for (uint32_t i = 0; i <= maxLength; ++i) {
        // 64-bit, so an RVA near the top of the range cannot wrap round to the start of the image.
        uint64_t at = static_cast<uint64_t>(rva) + i;
        if (at >= sizeOfImage_) return formatError("string at RVA " + hex(rva) + " runs off the image");
        char c = static_cast<char>(image_[at]);
        if (c == 0) return s;
        s += c;
    }
    return formatError("string at RVA " + hex(rva) + " is not terminated within " + std::to_string(maxLength) + " bytes");
}

}  // namespace gaugebench
