// The host's reads of the gauge records: each record's bytes are copied into the record type
// that the modules are built from (GaugeFrame.h, compiled here with module addresses as
// 32-bit numbers), so the host holds no offsets of its own.
#include <cstddef>
#include <cstring>
#include <set>
#include <type_traits>
#include <utility>

#include "GaugeFrame.h"
#include "gaugebench/bytes.h"
#include "walker.h"

namespace gaugebench {
namespace {

Error recordError(std::string message) { return makeError(ErrorKind::Record, std::move(message)); }

// Copies the first sizeof(R) bytes into a fresh record, so the vector must hold at least that
// many; nothing here checks it. Extra bytes are ignored, which lets readGauge take the shared
// GaugeHeader from the front of a longer generation-700 header.
template <typename R>
R recordFrom(const std::vector<uint8_t>& bytes)
{
    // memcpy into an object is defined only for trivially copyable types, so a record type that
    // gains a non-trivial member stops the build here.
    static_assert(std::is_trivially_copyable_v<R>);
    R r;
    std::memcpy(&r, bytes.data(), sizeof r);
    return r;
}

ModuleVariableView variableView(const frame::ModuleVariable& v, uint32_t address)
{
    ModuleVariableView out;
    out.address = address;
    out.token = v.token;
    out.variablePointer = v.hostVariable;
    out.type = v.hostType;
    // Both values travel as eight raw bytes, so their bit patterns survive unchanged;
    // valueAsDouble interprets the current one only when asked.
    std::memcpy(out.value.data(), &v.value, 8);
    std::memcpy(out.previousValue.data(), &v.hostPreviousValue, 8);
    return out;
}

// Bytes of a record that must lie inside the module image.
Result<std::vector<uint8_t>> recordBytes(const Machine& m, uint32_t address, uint32_t length, const std::string& what)
{
    // Null is refused before the range test to give it its own message. Callers with an optional
    // pointer, such as readElement with its children and failures, must therefore test for 0
    // themselves.
    if (address == 0) return recordError(what + " pointer is null");
    if (!m.inImage(address, length))
        return recordError(what + " at " + hex(address) + " lies outside the module image");
    return m.read(address, length);
}

// Reads one byte at a time, so a short name close to the end of the image is accepted without
// needing room for the longest one. The terminator must be among the first 256 bytes, which limits
// a name to 255 characters.
Result<std::string> readName(const Machine& m, uint32_t address)
{
    std::string s;
    for (uint32_t i = 0; i < 256; ++i) {
        if (!m.inImage(address + i)) return recordError("gauge name at " + hex(address) + " runs off the module image");
        GB_ASSIGN(auto b, m.read(address + i, 1));
        if (b[0] == 0) return s;
        s += static_cast<char>(b[0]);
    }
    return recordError("gauge name at " + hex(address) + " is not terminated");
}

// A null-terminated array of 32-bit addresses.
Result<std::vector<uint32_t>> readPointerList(const Machine& m, uint32_t address, const std::string& what)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0;; ++i) {
        // With a limit of 64, index 64 may still be read because a full list has its terminator
        // there. A non-zero value at index 64 leads to index 65, which fails here, so no list of
        // more than 64 entries is returned.
        if (i > kMaxListEntries) return recordError(what + " at " + hex(address) + " is not terminated");
        GB_ASSIGN(auto b, recordBytes(m, address + 4 * i, 4, what));
        uint32_t v = get32(b.data());
        if (v == 0) return out;
        out.push_back(v);
    }
}

}  // namespace

const char* routineName(Routine r)
{
    // Indexed by the numeric value of Routine, so the names must stay in the enum's order. A value
    // outside the table gives "?" instead of reading past it.
    static const char* const names[kRoutineCount] = {"query", "install", "initialize", "update",
                                                     "generate", "draw", "kill"};
    int i = static_cast<int>(r);
    return (i >= 0 && i < kRoutineCount) ? names[i] : "?";
}

double ModuleVariableView::valueAsDouble() const { return getDouble(value.data()); }

// A result of 0 is ambiguous: either the stored word is zero or le32 had no value to give at that
// offset.
uint32_t ElementView::u32At(uint32_t offset) const
{
    auto v = le32(bytes, offset);
    return v ? *v : 0;
}

// Stretch offsets count from the start of the element, as bytes does. Any part of a stretch beyond
// the end of bytes is skipped, so an element whose bytes are empty reports true.
bool ElementView::hostStretchesZero() const
{
    for (const auto& r : hostStretches)
        for (uint32_t i = 0; i < r.length && r.offset + i < bytes.size(); ++i)
            if (bytes[r.offset + i] != 0) return false;
    return true;
}

uint32_t GaugeView::u32At(uint32_t offset) const
{
    auto v = le32(bytes, offset);
    return v ? *v : 0;
}

// The pointer returned refers into the elements vector, so it lasts only until that vector is
// changed or destroyed; null means no element was read from that address.
const ElementView* GaugeView::elementAt(uint32_t address) const
{
    for (const auto& e : elements)
        if (e.address == address) return &e;
    return nullptr;
}

Result<LinkageView> readLinkage(const Machine& m, uint32_t address)
{
    // The fixed part of the record; the gauge list follows inline, as long as it runs.
    using Fixed = frame::ModuleLinkage<0>;
    constexpr uint32_t kGaugeList = offsetof(Fixed, gauges);
    GB_ASSIGN(auto b, recordBytes(m, address, kGaugeList, "Linkage"));
    // Only the bytes before the gauge list were read, but recordFrom copies sizeof(Fixed). Growing
    // the buffer fills any remainder with zeros, so the copy stays inside it.
    b.resize(sizeof(Fixed));
    const auto fixed = recordFrom<Fixed>(b);
    LinkageView l;
    l.address = address;
    l.moduleId = fixed.moduleId;
    l.initRoutine = fixed.moduleInit;
    l.deinitRoutine = fixed.moduleDeinit;
    for (int i = 0; i < 3; ++i) l.reserved[i] = fixed.reserved0C[i];
    for (uint32_t i = 0;; ++i) {
        if (i > kMaxGauges) return recordError("gauge list of Linkage is not terminated");
        GB_ASSIGN(auto e, recordBytes(m, address + kGaugeList + 4 * i, 4, "Linkage gauge list"));
        uint32_t h = get32(e.data());
        if (h == 0) break;
        l.gaugeHeaders.push_back(h);
    }
    // Counts the list's terminating zero as part of the record: two gauges add 4 * 3 = 12 bytes to
    // the fixed part.
    l.byteLength = kGaugeList + 4 * static_cast<uint32_t>(l.gaugeHeaders.size() + 1);
    return l;
}

Result<std::vector<ImportEntryView>> readImportTable(const Machine& m, uint32_t address)
{
    std::vector<ImportEntryView> out;
    for (uint32_t i = 0;; ++i) {
        if (i > kMaxListEntries) return recordError("ImportTable is not terminated");
        constexpr uint32_t kEntry = sizeof(frame::ImportEntry);
        GB_ASSIGN(auto b, recordBytes(m, address + kEntry * i, kEntry, "ImportTable"));
        const auto entry = recordFrom<frame::ImportEntry>(b);
        ImportEntryView e{address + kEntry * i, entry.id, entry.services};
        // An identifier of 0 ends the table whatever the entry's services field holds, and the
        // ending entry is not returned.
        if (e.identifier == 0) return out;
        out.push_back(e);
    }
}

Result<std::vector<FailureRecordView>> readFailureList(const Machine& m, uint32_t address)
{
    std::vector<FailureRecordView> out;
    for (uint32_t i = 0;; ++i) {
        if (i > kMaxListEntries) return recordError("failure list at " + hex(address) + " is not terminated");
        constexpr uint32_t kRecord = sizeof(frame::FailureRecord);
        GB_ASSIGN(auto b, recordBytes(m, address + kRecord * i, kRecord, "failure list"));
        const auto record = recordFrom<frame::FailureRecord>(b);
        FailureRecordView f{};
        // Assigns just the base part of the view, which has the record's own layout; the address
        // is the host's addition and is filled in separately. A key of 0 then marks the end of the
        // list.
        static_cast<frame::FailureRecord&>(f) = record;
        f.address = address + kRecord * i;
        if (f.key == 0) return out;
        out.push_back(f);
    }
}

Result<ModuleVariableView> readVariable(const Machine& m, uint32_t address)
{
    GB_ASSIGN(auto b, recordBytes(m, address, sizeof(frame::ModuleVariable), "ModuleVariable"));
    return variableView(recordFrom<frame::ModuleVariable>(b), address);
}

namespace {

// Declared ahead because the two templates call each other: addHostStretch descends into a nested
// record through this one, which in turn visits each offset of that record.
template <typename R>
void addHostStretches(uint32_t base, std::vector<ByteRange>& out);

// The field of R that starts `Offset` bytes in, if a layout row names one: the whole field
// when the host writes it, the host's fields inside it when it is a record of its own.
template <typename R, std::size_t Offset>
void addHostStretch(uint32_t base, std::vector<ByteRange>& out)
{
    // Pin has a size only where a layout row starts, so this test turns the other offsets into
    // empty functions. A row that belongs to neither the host nor a class type adds nothing
    // either.
    if constexpr (requires { frame::Pin<R, Offset>::size; }) {
        using Row = frame::Pin<R, Offset>;
        if constexpr (Row::owner == frame::Owner::Host)
            out.push_back({base + static_cast<uint32_t>(Offset), Row::size});
        else if constexpr (std::is_class_v<typename Row::Type>)
            addHostStretches<typename Row::Type>(base + static_cast<uint32_t>(Offset), out);
    }
}

// Tries every byte offset of R at compile time. The comma fold runs from left to right, so
// stretches come out in ascending order, and base shifts a nested record's offsets to count from
// the outermost record. Neighbouring host fields stay separate stretches.
template <typename R>
void addHostStretches(uint32_t base, std::vector<ByteRange>& out)
{
    [&]<std::size_t... Offset>(std::index_sequence<Offset...>) {
        (addHostStretch<R, Offset>(base, out), ...);
    }(std::make_index_sequence<sizeof(R)>{});
}

// The size of R's row at Offset, 0 where no row starts.
template <typename R, std::size_t Offset>
constexpr std::uint32_t rowSize()
{
    if constexpr (requires { frame::Pin<R, Offset>::size; }) return frame::Pin<R, Offset>::size;
    else return 0;
}

// Whether R's layout rows cover it byte for byte, one after the other: a field without a
// row (so without an owner) fails the build here.
template <typename R>
constexpr bool rowsCover()
{
    std::size_t next = 0;
    bool inOrder = true;
    [&]<std::size_t... Offset>(std::index_sequence<Offset...>) {
        ((rowSize<R, Offset>() ? (inOrder = inOrder && Offset == next, next = Offset + rowSize<R, Offset>()) : next), ...);
    }(std::make_index_sequence<sizeof(R)>{});
    return inOrder && next == sizeof(R);
}
// A new record type has to be added to this list by hand; the check does not find types by itself.
static_assert(rowsCover<frame::PanelServices>() && rowsCover<frame::ImportEntry>() &&
              rowsCover<frame::ModuleLinkage<1>>() && rowsCover<frame::GaugeHeader>() &&
              rowsCover<frame::GaugeHeader700>() && rowsCover<frame::PixelPoint>() && rowsCover<frame::HostImage>() &&
              rowsCover<frame::FailureRecord>() && rowsCover<frame::NonlinearityPoint>() &&
              rowsCover<frame::ModuleVariable>() && rowsCover<frame::ElementHeader>() &&
              rowsCover<frame::StaticImageElement610>() && rowsCover<frame::StaticImageElement700>() &&
              rowsCover<frame::NeedleElement610>() && rowsCover<frame::NeedleElement700>() &&
              rowsCover<frame::IconElement>() && rowsCover<frame::MouseBox>() && rowsCover<frame::MouseRect>());

// What an element record leaves to the host, in order: the fields its layout rows
// (GaugeFrame.h's GAUGE_PIN) give to the host, its header's and its source variable's
// included.
template <typename R>
std::vector<ByteRange> hostStretches()
{
    std::vector<ByteRange> out;
    addHostStretches<R>(0, out);
    return out;
}

// The source variable is embedded in the element, not pointed to, so its module address is the
// element's address plus the field's offset.
template <typename R>
ModuleVariableView sourceView(const R& r, uint32_t address)
{
    return variableView(r.source, address + offsetof(R, source));
}

// Shared by both needle generations, whose records differ in type but have the same calibration
// field names. It relies on e.address being set already, since the error messages name the needle
// by it.
template <typename Needle>
Result<void> readCalibration(const Machine& m, ElementView& e, const Needle& n)
{
    e.calibrationTable = n.calibration;
    e.calibrationCount = n.calibrationCount;
    e.rateLimit = n.rateLimit;
    // The count comes from the module, so it is bounded before it is multiplied into a read
    // length.
    if (e.calibrationCount > kMaxCalibrationPoints)
        return recordError("needle at " + hex(e.address) + " claims " + std::to_string(e.calibrationCount) +
                           " calibration points");
    // A needle without points returns before its table pointer is looked at, so that pointer may
    // be null or anything else when the count is 0.
    if (e.calibrationCount == 0) return {};
    constexpr uint32_t kPoint = sizeof(frame::NonlinearityPoint);
    GB_ASSIGN(auto t, recordBytes(m, e.calibrationTable, kPoint * e.calibrationCount,
                                  "calibration table of needle " + hex(e.address)));
    for (uint32_t i = 0; i < e.calibrationCount; ++i) {
        frame::NonlinearityPoint q;
        std::memcpy(&q, t.data() + kPoint * i, kPoint);
        uint64_t degrees;
        // Keeps the host's field as a 64-bit pattern, without any numeric conversion.
        std::memcpy(&degrees, &q.hostDegrees, 8);
        e.calibration.push_back({e.calibrationTable + kPoint * i, q.point, q.value, degrees});
    }
    return {};
}

}  // namespace

// Works in two reads: the common header gives the kind, and kind and generation together give the
// full length to read. Children are recorded by address only; readGauge is what follows them.
Result<ElementView> readElement(const Machine& m, uint32_t address, uint32_t generation)
{
    GB_ASSIGN(auto headBytes, recordBytes(m, address, sizeof(frame::ElementHeader), "element"));
    const auto head = recordFrom<frame::ElementHeader>(headBytes);
    const uint32_t kind = static_cast<uint32_t>(head.kind);
    // Every generation other than 610 is handled as 700. readGauge has refused unknown versions
    // before it calls this, and other callers need to do the same.
    const bool g610 = generation == kGeneration610;
    uint32_t length = 0;
    std::vector<ByteRange> stretches;
    switch (static_cast<ElementKind>(kind)) {
    case ElementKind::StaticImage:
        if (g610) {
            length = sizeof(frame::StaticImageElement610);
            stretches = hostStretches<frame::StaticImageElement610>();
        } else {
            length = sizeof(frame::StaticImageElement700);
            stretches = hostStretches<frame::StaticImageElement700>();
        }
        break;
    case ElementKind::Needle:
        if (g610) {
            length = sizeof(frame::NeedleElement610);
            stretches = hostStretches<frame::NeedleElement610>();
        } else {
            length = sizeof(frame::NeedleElement700);
            stretches = hostStretches<frame::NeedleElement700>();
        }
        break;
    case ElementKind::Icon:
        length = sizeof(frame::IconElement);
        stretches = hostStretches<frame::IconElement>();
        break;
    default:
        // An unknown kind has no known length, so it is refused before the full record is read.
        return recordError("element at " + hex(address) + " has unknown kind " + std::to_string(kind));
    }
    GB_ASSIGN(auto b, recordBytes(m, address, length, "element"));
    ElementView e{};
    e.address = address;
    e.generation = generation;
    e.length = length;
    e.hostStretches = std::move(stretches);
    static_cast<frame::ElementHeader&>(e) = head;
    // Children and failures are optional: 0 means none and leaves the matching list empty, whereas
    // passing 0 to the list readers would be an error.
    if (e.children != 0) {
        GB_ASSIGN(e.childAddresses, readPointerList(m, e.children, "children array of element " + hex(address)));
    }
    if (e.failures != 0) {
        GB_ASSIGN(e.failureList, readFailureList(m, e.failures));
    }
    switch (e.kind) {
    case ElementKind::StaticImage:
        // Only the 610 record supplies an image slot here; for a 700 static image the field keeps
        // its initial value.
        if (g610) e.imageSlot = recordFrom<frame::StaticImageElement610>(b).image;
        break;
    case ElementKind::Needle:
        if (g610) {
            const auto n = recordFrom<frame::NeedleElement610>(b);
            e.source = sourceView(n, address);
            e.callback = n.callback;
            e.point610 = n.point;
            GB_TRY(readCalibration(m, e, n));
        } else {
            const auto n = recordFrom<frame::NeedleElement700>(b);
            e.source = sourceView(n, address);
            e.callback = n.callback;
            GB_TRY(readCalibration(m, e, n));
        }
        break;
    case ElementKind::Icon: {
        const auto icon = recordFrom<frame::IconElement>(b);
        e.source = sourceView(icon, address);
        e.modeWord = icon.mode;
        e.iconCount = icon.iconCount;
        e.callback = icon.callback;
        // Bounds the count claimed by the module; the images themselves are not read here.
        if (e.iconCount > kMaxIcons)
            return recordError("icon at " + hex(address) + " claims " + std::to_string(e.iconCount) + " images");
        break;
    }
    }
    // Moved last because the switch above still decodes the typed records from b.
    e.bytes = std::move(b);
    return e;
}

// Unlike the other list readers, this one keeps the closing entry, so a successful result is never
// empty and its size covers the whole list in memory.
Result<std::vector<MouseRectView>> readMouseList(const Machine& m, uint32_t address)
{
    std::vector<MouseRectView> out;
    for (uint32_t i = 0;; ++i) {
        if (i > kMaxListEntries) return recordError("mouse list at " + hex(address) + " is not terminated");
        uint32_t at = address + static_cast<uint32_t>(sizeof(frame::MouseRect)) * i;
        GB_ASSIGN(auto b, recordBytes(m, at, sizeof(frame::MouseRect), "mouse list"));
        const auto rect = recordFrom<frame::MouseRect>(b);
        MouseRectView r{};
        static_cast<frame::MouseRect&>(r) = rect;
        r.address = at;
        const auto kind = static_cast<uint32_t>(r.kind);
        // Kinds are accepted by numeric range with EndOfParent as the upper bound, so a kind
        // numbered above it would be refused until this test changes.
        if (kind > static_cast<uint32_t>(MouseKind::EndOfParent))
            return recordError("mouse list at " + hex(address) + ": entry " + std::to_string(i) + " has unknown kind " +
                               std::to_string(kind));
        out.push_back(r);
        if (r.kind == MouseKind::EndOfList) return out;
    }
}

Result<GaugeView> readGauge(const Machine& m, uint32_t address)
{
    // The version is the header's first word and decides how long the header is, so it is read
    // alone before the rest.
    GB_ASSIGN(auto first, recordBytes(m, address, 4, "gauge header"));
    uint32_t version = get32(first.data());
    if (version != kGeneration610 && version != kGeneration700)
        return recordError("gauge header at " + hex(address) + " has unknown version " + std::to_string(version));
    GaugeView g;
    g.address = address;
    g.version = version;
    g.headerLength = version == kGeneration610 ? sizeof(frame::GaugeHeader) : sizeof(frame::GaugeHeader700);
    GB_ASSIGN(g.bytes, recordBytes(m, address, g.headerLength, "gauge header"));
    // Both generations share the generation-610 header; the mouse list is a generation-700 field.
    const auto h = recordFrom<frame::GaugeHeader>(g.bytes);
    g.nameAddress = h.name;
    GB_ASSIGN(g.name, readName(m, g.nameAddress));
    g.elementList = h.elements;
    // Listed in the same order as the names in routineName; the two have to change together.
    g.routines = {h.query, h.install, h.initialize, h.update, h.generate, h.draw, h.kill};
    g.defaultSize = h.defaultSize;
    // Forced to 0 for generation 610, so whatever that header holds in this place is never
    // followed as a pointer.
    g.mouseList = version == kGeneration700 ? h.mouseList : 0;
    GB_ASSIGN(g.elementListEntries, readPointerList(m, g.elementList, "element list of gauge " + g.name));

    // Roots, each followed by its descendants; a tree is at most a few levels deep.
    std::set<uint32_t> seen;
    std::vector<std::pair<uint32_t, int>> stack;
    // Pushed in reverse so that the first root is popped first; children below are pushed the same
    // way. With roots A and B, and C a child of A, the elements come out as A, C, B.
    for (auto it = g.elementListEntries.rbegin(); it != g.elementListEntries.rend(); ++it) stack.emplace_back(*it, 0);
    while (!stack.empty()) {
        auto [at, depth] = stack.back();
        stack.pop_back();
        if (!seen.insert(at).second)
            return recordError("element " + hex(at) + " of gauge " + g.name + " appears twice in its tree");
        // Roots have depth 0, so five levels are allowed, and the whole tree may hold 64 elements.
        // Testing before readElement keeps an oversized tree from being read further.
        if (depth > 4 || seen.size() > kMaxListEntries)
            return recordError("element tree of gauge " + g.name + " is too deep or too large");
        GB_ASSIGN(auto e, readElement(m, at, version));
        for (auto c = e.childAddresses.rbegin(); c != e.childAddresses.rend(); ++c) stack.emplace_back(*c, depth + 1);
        g.elements.push_back(std::move(e));
    }
    if (g.mouseList != 0) {
        GB_ASSIGN(g.mouseRects, readMouseList(m, g.mouseList));
    }
    return g;
}

// The frame type of an element record, as the module declares it.
static const char* elementType(const ElementView& e, uint32_t version)
{
    const bool legacy = version == kGeneration610;
    switch (e.kind) {
    case ElementKind::Needle: return legacy ? "NeedleElement610" : "NeedleElement700";
    case ElementKind::Icon: return "IconElement";
    case ElementKind::StaticImage: return legacy ? "StaticImageElement610" : "StaticImageElement700";
    }
    return "ElementHeader";
}

// Expects a view filled by readGauge, since the sizes are worked out from its lists. Pointer lists
// and failure lists get one extra entry for the terminator their readers dropped: three elements
// give 4 * 4 = 16 bytes.
Result<void> protectGauge(Machine& m, const GaugeView& g)
{
    GB_TRY(m.protect(g.address, g.headerLength, "the gauge header of " + g.name, g.version == kGeneration610 ? "GaugeHeader" : "GaugeHeader700"));
    GB_TRY(m.protect(g.nameAddress, static_cast<uint32_t>(g.name.size() + 1), "the name of gauge " + g.name));
    GB_TRY(m.protect(g.elementList, 4 * static_cast<uint32_t>(g.elementListEntries.size() + 1), "the element list of " + g.name));
    for (const auto& e : g.elements) {
        const char* kind = e.kind == ElementKind::Needle ? "needle" : e.kind == ElementKind::Icon ? "icon" : "image";
        GB_TRY(m.protect(e.address, e.length, std::string("the ") + kind + " element of gauge " + g.name, elementType(e, g.version)));
        if (e.children) GB_TRY(m.protect(e.children, 4 * static_cast<uint32_t>(e.childAddresses.size() + 1), "a children array"));
        if (e.failures)
            GB_TRY(m.protect(e.failures, sizeof(frame::FailureRecord) * static_cast<uint32_t>(e.failureList.size() + 1), "a failure list",
                      "FailureRecord"));
        // Tests the count, not the pointer, because readCalibration leaves the table address
        // unchecked when there are no points.
        if (e.calibrationCount)
            GB_TRY(m.protect(e.calibrationTable, sizeof(frame::NonlinearityPoint) * e.calibrationCount, "a calibration table",
                      "NonlinearityPoint"));
    }
    // No extra entry is added here, because mouseRects already includes the end-of-list one.
    if (g.mouseList) GB_TRY(m.protect(g.mouseList, sizeof(frame::MouseRect) * static_cast<uint32_t>(g.mouseRects.size()), "a mouse list", "MouseRect"));
    return {};
}

}  // namespace gaugebench
