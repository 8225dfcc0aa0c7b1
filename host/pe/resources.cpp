// The resource tree (type -> id -> language), bitmaps and the version resource.
#include <algorithm>

#include "gaugebench/bytes.h"
#include "gaugebench/pe.h"
#include "layout.h"

namespace gaugebench {
namespace {

// Finds resources in the image a PeFile has laid out and decodes two kinds of them, bitmaps and
// the version resource. resourcePlace walks the tree with readDirectory and findId, resource
// copies the bytes it locates, and bitmap and versionInfo pass such a copy on to decodeDib and
// parseVersionInfo. Those two need no PeFile, just the bytes. The lookups depend on resourceRva_
// and resourceSize_ from the parse, where an RVA of 0 means that the module has no resources.
constexpr uint32_t kMaxDirEntries = 4096;
constexpr int32_t kMaxBitmapSide = 16384;

Error formatError(std::string message) { return makeError(ErrorKind::Format, std::move(message)); }

// One decoded entry, with the two high-bit flags split off. When `named` is set, `id` is the rest
// of the name field and not an integer id, so it must not be compared with one.
struct DirEntry {
    uint32_t id;
    bool named;
    bool subdirectory;
    uint32_t offset;  // from the start of the resource directory
};

// The entries of one resource directory at `offset` within the resource stretch.
Result<std::vector<DirEntry>> readDirectory(const std::vector<uint8_t>& image, uint32_t base, uint32_t size,
                                            uint32_t offset)
{
    const pe::ByteView resources(std::span<const uint8_t>(image).subspan(base, size));
    auto d = resources.read<pe::ResourceDirectory>(offset, "resource directory");
    if (!d) return formatError("resource directory at " + hex(offset) + " outside the resources");
    const uint32_t count = uint32_t{d->namedCount} + d->idCount;
    const uint64_t first = offset + uint64_t{sizeof(pe::ResourceDirectory)};
    // Checks the whole entry table at once, which is why the reads in the loop can be dereferenced
    // untested. The limit on the count also bounds the vector.
    if (count > kMaxDirEntries || !resources.holds(first, sizeof(pe::ResourceDirectoryEntry) * uint64_t{count}))
        return formatError("resource directory at " + hex(offset) + " has entries outside the resources");
    std::vector<DirEntry> out;
    for (uint32_t i = 0; i < count; ++i) {
        const auto e = *resources.read<pe::ResourceDirectoryEntry>(first + sizeof(pe::ResourceDirectoryEntry) * i, "");
        // A data field of 0x80000030 becomes a subdirectory at offset 0x30; 0x00000030 is a data
        // entry at the same offset.
        out.push_back({e.name & 0x7FFFFFFFu, (e.name & 0x80000000u) != 0, (e.data & 0x80000000u) != 0, e.data & 0x7FFFFFFFu});
    }
    return out;
}

// The entry of that id, or null when the directory has none.
const DirEntry* findId(const std::vector<DirEntry>& entries, uint32_t id)
{
    // The pointer goes into the caller's vector, so that vector must outlive it.
    for (const auto& e : entries)
        if (!e.named && e.id == id) return &e;
    return nullptr;
}

}  // namespace

// Returns a copy of the bytes. resourcePlace has already checked that the range lies inside the
// image, so the iterators stay in bounds.
Result<std::vector<uint8_t>> PeFile::resource(uint32_t type, uint32_t id, uint32_t language) const
{
    GB_ASSIGN(const ResourcePlace at, resourcePlace(type, id, language));
    return std::vector<uint8_t>(image_.begin() + at.rva, image_.begin() + at.rva + at.size);
}

// Goes down three levels, and the first two must lead to subdirectories. The language has to match
// exactly; there is no fallback to another one.
Result<ResourcePlace> PeFile::resourcePlace(uint32_t type, uint32_t id, uint32_t language) const
{
    const std::string what = "resource type " + std::to_string(type) + " id " + hex(id);
    if (resourceRva_ == 0) return formatError("module has no resources (looking for " + what + ")");
    const uint32_t base = resourceRva_, size = resourceSize_;

    GB_ASSIGN(auto types, readDirectory(image_, base, size, 0));
    const DirEntry* t = findId(types, type);
    if (!t || !t->subdirectory) return formatError("missing " + what);
    GB_ASSIGN(auto names, readDirectory(image_, base, size, t->offset));
    const DirEntry* n = findId(names, id);
    if (!n || !n->subdirectory) return formatError("missing " + what);
    GB_ASSIGN(auto langs, readDirectory(image_, base, size, n->offset));
    const DirEntry* l = findId(langs, language);
    if (!l) return formatError(what + " has no language " + std::to_string(language));
    const pe::ByteView resources(std::span<const uint8_t>(image_).subspan(base, size));
    auto entry = resources.read<pe::ResourceDataEntry>(l->offset, what);
    // A language entry must be a leaf. If it led to another directory, the bytes read as a data
    // entry would be something else.
    if (l->subdirectory || !entry) return formatError(what + ": malformed data entry");
    // Offsets within the tree count from the start of the resources, but a data entry holds an
    // RVA, so this check is made against the whole image.
    auto data = pe::ByteView(std::span<const uint8_t>(image_.data(), sizeOfImage_)).sub(entry->rva, entry->size, what);
    if (!data) return formatError(what + ": data lies outside the image");
    return ResourcePlace{entry->rva, entry->size};
}

// Gives an empty list where resourcePlace would give an error, be it for missing resources, a
// missing type or a malformed directory. Named entries are left out, and the ids come back in
// ascending order.
std::vector<uint32_t> PeFile::resourceIds(uint32_t type) const
{
    std::vector<uint32_t> ids;
    if (resourceRva_ == 0) return ids;
    auto types = readDirectory(image_, resourceRva_, resourceSize_, 0);
    if (!types) return ids;
    const DirEntry* t = findId(*types, type);
    if (!t || !t->subdirectory) return ids;
    auto names = readDirectory(image_, resourceRva_, resourceSize_, t->offset);
    if (!names) return ids;
    for (const auto& e : *names)
        if (!e.named) ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// A bitmap resource (type 2) has no BMP file header; it starts with the info header, which
// decodeDib expects at offset 0.
Result<Bitmap> PeFile::bitmap(uint32_t id) const
{
    GB_ASSIGN(auto dib, resource(2, id));
    return decodeDib(dib, id);
}

Result<VersionInfo> PeFile::versionInfo() const
{
    GB_ASSIGN(auto data, resource(16, 1));
    return parseVersionInfo(data);
}

namespace {

// A bitmap of a kind the bench does not draw, named by what it is, with the command that
// makes one it does (a 24-bit file; pure black is what the panel leaves transparent).
Error wrongKind(const std::string& what, const std::string& kind, bool alpha = false)
{
    return formatError(what + ": " + kind + "; the bench reads 8-bit palettised and 24-bit BMPs: convert it with `convert in.bmp " +
                       (alpha ? "-background black -alpha remove " : "") + "-type TrueColor BMP3:out.bmp`" +
                       (alpha ? " (transparent pixels pure black, which the panel leaves transparent)" : ""));
}

// The kind of an uncompressed bitmap of BPP bits per pixel, or of COMPRESSION.
Error wrongKind(const std::string& what, uint16_t bpp, uint32_t compression)
{
    const std::string bits = std::to_string(bpp) + "-bit";
    switch (compression) {
    case 0:
        if (bpp == 1 || bpp == 4)
            return wrongKind(what, "a " + bits + " (" + std::to_string(1 << bpp) + "-colour) BMP");
        // At 16 and 32 bits the advice includes flattening the alpha, as pixels of those sizes may
        // carry it.
        return wrongKind(what, "a " + bits + " BMP", bpp == 16 || bpp == 32);
    case 1: return wrongKind(what, "a run-length encoded 8-bit BMP (BI_RLE8)");
    case 2: return wrongKind(what, "a run-length encoded 4-bit BMP (BI_RLE4)");
    case 3: return wrongKind(what, "a " + bits + " BMP (BI_BITFIELDS)", true);
    case 4: return wrongKind(what, "a BMP holding a JPEG picture (BI_JPEG)");
    case 5: return wrongKind(what, "a BMP holding a PNG picture (BI_PNG)");
    case 6: return wrongKind(what, "a " + bits + " BMP with alpha bit fields (BI_ALPHABITFIELDS)", true);
    default: return wrongKind(what, "a BMP of compression " + std::to_string(compression));
    }
}

}  // namespace

// Accepts uncompressed 8-bit and 24-bit bitmaps and turns both into top-down rows of 0x00RRGGBB
// pixels without padding. An 8-bit bitmap also keeps its palette and indices.
Result<Bitmap> decodeDib(const std::vector<uint8_t>& dib, uint32_t id)
{
    const std::string what = "bitmap " + hex(id);
    const pe::ByteView view(dib);
    auto info = view.read<pe::BitmapInfoHeader>(0, what);
    if (!info) return formatError(what + ": truncated bitmap header");
    const uint32_t headerSize = info->size;
    const int32_t width = info->width;
    const int32_t height = info->height;
    const uint16_t planes = info->planes;
    const uint16_t bpp = info->bitCount;
    const uint32_t compression = info->compression;
    const uint32_t colorsUsed = info->coloursUsed;
    // Judged before the other fields, because a 12-byte header is laid out differently and the
    // values taken from it above mean nothing.
    if (headerSize == 12) return wrongKind(what, "an OS/2 BMP (a 12-byte BITMAPCOREHEADER)");
    if (headerSize < 40 || headerSize > dib.size()) return formatError(what + ": bad header size " + std::to_string(headerSize));
    if (planes != 1) return formatError(what + ": " + std::to_string(planes) + " planes");
    if (compression != 0 || (bpp != 8 && bpp != 24)) return wrongKind(what, bpp, compression);
    bool topDown = height < 0;
    // -INT32_MIN does not fit in an int32_t, so this must come before the negation below.
    if (height == INT32_MIN) return formatError(what + ": bad height");
    int32_t rows = topDown ? -height : height;
    if (width <= 0 || rows <= 0 || width > kMaxBitmapSide || rows > kMaxBitmapSide)
        return formatError(what + ": implausible size " + std::to_string(width) + "x" + std::to_string(height));

    Bitmap bm;
    bm.id = id;
    bm.width = width;
    bm.height = rows;
    bm.bitsPerPixel = bpp;
    // Starts from the stated header size, so the extra fields of a longer header are skipped.
    uint64_t offset = headerSize;
    if (bpp == 8) {
        // A count of 0 stands for the full 256. A shorter palette is allowed, which is why each
        // pixel's index is checked against it later.
        uint32_t colors = colorsUsed == 0 ? 256 : colorsUsed;
        if (colors > 256) return formatError(what + ": palette of " + std::to_string(colors) + " colours");
        if (!fits(dib.size(), offset, 4ull * colors)) return formatError(what + ": truncated palette");
        for (uint32_t i = 0; i < colors; ++i) {
            const uint8_t* q = dib.data() + offset + 4 * i;  // blue, green, red, reserved
            // The bytes 10 20 30 00 (hex) become 0x302010: red on top, blue at the bottom, the
            // reserved byte dropped.
            bm.palette.push_back((static_cast<uint32_t>(q[2]) << 16) | (q[1] << 8) | q[0]);
        }
        offset += 4ull * colors;
    }
    // Rows are padded to a multiple of 4 bytes. At width 5, 24 bits give (120 + 31) / 32 * 4 = 16
    // bytes, and 8 bits give (40 + 31) / 32 * 4 = 8.
    uint64_t stride = (static_cast<uint64_t>(width) * bpp + 31) / 32 * 4;
    if (!fits(dib.size(), offset, stride * rows)) return formatError(what + ": truncated pixel data");
    size_t count = static_cast<size_t>(width) * rows;
    bm.pixels.resize(count);
    if (bpp == 8) bm.indices.resize(count);
    for (int32_t y = 0; y < rows; ++y) {
        // Rows are stored bottom-up unless the height was negative: with 3 rows, output row 0
        // comes from stored row 2.
        int32_t srcRow = topDown ? y : rows - 1 - y;
        const uint8_t* row = dib.data() + offset + stride * srcRow;
        for (int32_t x = 0; x < width; ++x) {
            size_t at = static_cast<size_t>(y) * width + x;
            if (bpp == 8) {
                uint8_t index = row[x];
                bm.indices[at] = index;
                if (index >= bm.palette.size())
                    return formatError(what + ": pixel uses palette entry " + std::to_string(index) + " beyond the palette");
                bm.pixels[at] = bm.palette[index];
            } else {
                const uint8_t* p = row + 3 * x;
                bm.pixels[at] = (static_cast<uint32_t>(p[2]) << 16) | (p[1] << 8) | p[0];
            }
        }
    }
    return bm;
}

namespace {

// One node of the version tree: wLength, wValueLength, wType, key, value, children.
struct VersionNode {
    uint32_t start = 0, end = 0;  // the node's bytes
    // Counts 16-bit units when type is 1, else bytes.
    uint16_t valueLength = 0;
    uint16_t type = 0;
    std::string key;
    uint32_t valueStart = 0;
    uint32_t childrenStart = 0;
};

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }

// UTF-16LE string from `at` up to a terminator or `limit`; ASCII-folds other code units.
std::string utf16(const std::vector<uint8_t>& d, uint32_t at, uint32_t limit, uint32_t* after)
{
    std::string s;
    uint32_t p = at;
    // An odd byte left before the limit is not read. Without a terminator the text simply ends
    // there.
    while (p + 2 <= limit) {
        uint16_t c = static_cast<uint16_t>(d[p] | (d[p + 1] << 8));
        p += 2;
        if (c == 0) break;
        s += c < 0x80 ? static_cast<char>(c) : '?';
    }
    if (after) *after = p;
    return s;
}

Result<VersionNode> readNode(const std::vector<uint8_t>& d, uint32_t at, uint32_t limit)
{
    // The view is cut at the limit, so a child's header cannot reach past its parent.
    auto head = pe::ByteView(std::span<const uint8_t>(d).first(limit)).read<pe::VersionNodeHeader>(at, "");
    if (!head) return formatError("version resource: node at " + hex(at) + " truncated");
    VersionNode n;
    const uint16_t length = head->length;
    n.valueLength = head->valueLength;
    n.type = head->type;
    // The minimum of 6 does more than cover the header: the loops in parseVersionInfo step from
    // node to node by length, and a node of length 0 would hold them in place.
    if (length < 6 || !fits(limit, at, length)) return formatError("version resource: node at " + hex(at) + " has bad length");
    n.start = at;
    n.end = at + length;
    uint32_t afterKey = 0;
    n.key = utf16(d, at + 6, n.end, &afterKey);
    // For the root key, 6 header bytes and 16 UTF-16 units end at 38, so the value starts at 40;
    // its 52 bytes end at 92, where the children start. The min is for a node that ends right
    // after its key, without the padding.
    n.valueStart = std::min(align4(afterKey), n.end);
    uint32_t valueBytes = n.type == 1 ? 2u * n.valueLength : n.valueLength;
    n.childrenStart = std::min(align4(n.valueStart + valueBytes), n.end);
    if (n.valueStart + static_cast<uint64_t>(valueBytes) > n.end)
        return formatError("version resource: value of \"" + n.key + "\" overruns its node");
    return n;
}

}  // namespace

Result<VersionInfo> parseVersionInfo(const std::vector<uint8_t>& d)
{
    // Node lengths are 16-bit, so nothing past 0xFFFF can belong to the root.
    const uint32_t total = static_cast<uint32_t>(std::min<size_t>(d.size(), 0xFFFF));
    GB_ASSIGN(auto root, readNode(d, 0, total));
    if (root.key != "VS_VERSION_INFO") return formatError("version resource: root key is \"" + root.key + "\"");
    if (root.valueLength < sizeof(pe::FixedFileInfo)) return formatError("version resource: fixed part missing");
    GB_ASSIGN(const auto ff, pe::ByteView(d).read<pe::FixedFileInfo>(root.valueStart, "version resource: fixed part"));
    if (ff.signature != 0xFEEF04BDu) return formatError("version resource: bad fixed-part signature");
    VersionInfo vi;
    // The high half of each word comes first: 0x00010002 and 0x00030004 give 1.2.3.4.
    auto split = [](uint32_t ms, uint32_t ls) {
        return std::array<uint16_t, 4>{static_cast<uint16_t>(ms >> 16), static_cast<uint16_t>(ms),
                                       static_cast<uint16_t>(ls >> 16), static_cast<uint16_t>(ls)};
    };
    vi.fileVersion = split(ff.fileVersionHigh, ff.fileVersionLow);
    vi.productVersion = split(ff.productVersionHigh, ff.productVersionLow);
    vi.flagsMask = ff.flagsMask;
    vi.flags = ff.flags;
    vi.fileOs = ff.os;
    vi.fileType = ff.type;
    vi.fileSubtype = ff.subtype;
    vi.fileDate = (static_cast<uint64_t>(ff.dateHigh) << 32) | ff.dateLow;

    // A further node needs at least its 6 header bytes, so shorter padding at the end stops the
    // loop. The nested loops follow the same rule, each within its own parent's end.
    for (uint32_t at = root.childrenStart; at + 6 <= root.end;) {
        GB_ASSIGN(auto child, readNode(d, at, root.end));
        if (child.key == "StringFileInfo") {
            for (uint32_t t = child.childrenStart; t + 6 <= child.end;) {
                GB_ASSIGN(auto table, readNode(d, t, child.end));
                // Keeps the key of the first table, while the strings of all tables go into one
                // list in file order.
                if (vi.stringTableKey.empty()) vi.stringTableKey = table.key;
                for (uint32_t s = table.childrenStart; s + 6 <= table.end;) {
                    GB_ASSIGN(auto str, readNode(d, s, table.end));
                    // For a node not marked as text, readNode has checked valueLength bytes, not
                    // twice as many, so the end is cut at the node.
                    uint32_t valueEnd = std::min(str.valueStart + 2u * str.valueLength, str.end);
                    std::string value;
                    for (uint32_t p = str.valueStart; p + 2 <= valueEnd; p += 2) {
                        uint16_t c = static_cast<uint16_t>(d[p] | (d[p + 1] << 8));
                        value += c < 0x80 ? static_cast<char>(c) : '?';
                    }
                    // A stored terminator is not part of the text.
                    while (!value.empty() && value.back() == '\0') value.pop_back();
                    vi.strings.emplace_back(str.key, value);
                    s = align4(str.end);
                }
                t = align4(table.end);
            }
        } else if (child.key == "VarFileInfo") {
            for (uint32_t v = child.childrenStart; v + 6 <= child.end;) {
                GB_ASSIGN(auto var, readNode(d, v, child.end));
                // Each 4 bytes are a language and a code page: 09 04 B0 04 (hex) gives 0x0409 and
                // 0x04B0. Up to 3 leftover bytes are ignored.
                if (var.key == "Translation")
                    for (uint32_t p = var.valueStart; p + 4 <= var.valueStart + var.valueLength; p += 4)
                        vi.translations.emplace_back(static_cast<uint16_t>(d[p] | (d[p + 1] << 8)),
                                                     static_cast<uint16_t>(d[p + 2] | (d[p + 3] << 8)));
                v = align4(var.end);
            }
        }
        // Also steps over children with other keys, whose contents are not looked at.
        at = align4(child.end);
    }
    return vi;
}

}  // namespace gaugebench
