/*
 * Decodes gauge records from module memory at fixed byte offsets into views that hold both the
 * fields and the raw bytes. readGauge is the main path: it reads the header, then follows the
 * element list and the children through readElement, which reads failure lists and calibration
 * tables on the way. Addresses are checked against the module image before they are read, and an
 * error ends the walk without a partial gauge. protectGauge then passes the same memory ranges to
 * the machine, so it needs the view of a successful readGauge.
 */
#include <set>

#include "common/bytes.h"
#include "panel/walker.h"

namespace gaugebench {
namespace {

Error recordError(std::string message) { return makeError(ErrorKind::Record, std::move(message)); }

// Bytes of a record that must lie inside the module image.
Result<std::vector<uint8_t>> recordBytes(const Machine& m, uint32_t address, uint32_t length, const std::string& what)
{
    // Tested before the range so that a null pointer is named as such in the error.
    if (address == 0) return recordError(what + " pointer is null");
    if (!m.inImage(address, length))
        return recordError(what + " at " + hex(address) + " lies outside the module image");
    return m.read(address, length);
}

Result<std::string> readName(const Machine& m, uint32_t address)
{
    std::string s;
    // The terminator must be among the first 256 bytes, so a name has at most 255 characters.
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
        // Index 64 is still read, which leaves room for 64 addresses and their null. One more
        // address ends in this error.
        if (i > kMaxListEntries) return recordError(what + " at " + hex(address) + " is not terminated");
        GB_ASSIGN(auto b, recordBytes(m, address + 4 * i, 4, what));
        uint32_t v = get32(b.data());
        if (v == 0) return out;
        out.push_back(v);
    }
}

// Expects at least 28 readable bytes at p: token at 0, pointer at 4, type at 8, value at 12 and
// previous value at 20. The address is stored as given and not used for reading.
ModuleVariableView variableFrom(const uint8_t* p, uint32_t address)
{
    ModuleVariableView v;
    v.address = address;
    v.token = get32(p);
    v.variablePointer = get32(p + 4);
    v.type = get32(p + 8);
    // Copied unconverted, so the same bytes can later be read as a double or as a 32-bit integer.
    std::copy_n(p + 12, 8, v.value.begin());
    std::copy_n(p + 20, 8, v.previousValue.begin());
    return v;
}

}  // namespace

double ModuleVariableView::valueAsDouble() const { return getDouble(value.data()); }
uint32_t ModuleVariableView::valueAsU32() const { return get32(value.data()); }

uint32_t ElementView::u32At(uint32_t offset) const
{
    auto v = le32(bytes, offset);
    // A zero can mean a stored zero or that le32 had no value to give.
    return v ? *v : 0;
}

bool ElementView::hostStretchesZero() const
{
    // Stretches are offsets from the record's start. Parts beyond the bytes held are skipped, so
    // they do not count as nonzero.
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

const ElementView* GaugeView::elementAt(uint32_t address) const
{
    // The pointer refers into the elements vector, so it must not be kept after the vector
    // changes.
    for (const auto& e : elements)
        if (e.address == address) return &e;
    return nullptr;
}

Result<LinkageView> readLinkage(const Machine& m, uint32_t address)
{
    // 0x18 is 24 bytes: three words for the id and the two routines, then three reserved words.
    // The gauge list begins directly after them.
    GB_ASSIGN(auto b, recordBytes(m, address, 0x18, "Linkage"));
    LinkageView l;
    l.address = address;
    l.moduleId = get32(b.data());
    l.initRoutine = get32(b.data() + 4);
    l.deinitRoutine = get32(b.data() + 8);
    for (int i = 0; i < 3; ++i) l.reserved[i] = get32(b.data() + 12 + 4 * i);
    for (uint32_t i = 0;; ++i) {
        if (i > kMaxGauges) return recordError("gauge list of Linkage is not terminated");
        GB_ASSIGN(auto e, recordBytes(m, address + 0x18 + 4 * i, 4, "Linkage gauge list"));
        uint32_t h = get32(e.data());
        if (h == 0) break;
        l.gaugeHeaders.push_back(h);
    }
    // Includes the terminating null, so two gauges give 24 + 4 * 3 = 36 bytes.
    l.byteLength = 0x18 + 4 * static_cast<uint32_t>(l.gaugeHeaders.size() + 1);
    return l;
}

Result<std::vector<ImportEntryView>> readImportTable(const Machine& m, uint32_t address)
{
    std::vector<ImportEntryView> out;
    for (uint32_t i = 0;; ++i) {
        if (i > kMaxListEntries) return recordError("ImportTable is not terminated");
        GB_ASSIGN(auto b, recordBytes(m, address + 8 * i, 8, "ImportTable"));
        ImportEntryView e{address + 8 * i, get32(b.data()), get32(b.data() + 4)};
        // Only the identifier marks the end, and the second word of that entry is ignored.
        if (e.identifier == 0) return out;
        out.push_back(e);
    }
}

Result<std::vector<FailureRecordView>> readFailureList(const Machine& m, uint32_t address)
{
    std::vector<FailureRecordView> out;
    for (uint32_t i = 0;; ++i) {
        if (i > kMaxListEntries) return recordError("failure list at " + hex(address) + " is not terminated");
        GB_ASSIGN(auto b, recordBytes(m, address + layout::kFailureRecord * i, layout::kFailureRecord, "failure list"));
        FailureRecordView f{address + layout::kFailureRecord * i, get32(b.data()), get32(b.data() + 4), get32(b.data() + 8)};
        // A zero key, the record's first word, closes the list. That record has to lie fully
        // inside the image too, as it is read before it is tested.
        if (f.key == 0) return out;
        out.push_back(f);
    }
}

Result<ModuleVariableView> readVariable(const Machine& m, uint32_t address)
{
    GB_ASSIGN(auto b, recordBytes(m, address, layout::kModuleVariable, "ModuleVariable"));
    return variableFrom(b.data(), address);
}

Result<ElementView> readElement(const Machine& m, uint32_t address, uint32_t generation)
{
    // Only the header is read at first, since the record's length depends on the kind in its first
    // word.
    GB_ASSIGN(auto head, recordBytes(m, address, layout::kElementHeader, "element"));
    uint32_t kind = get32(head.data());
    bool g610 = generation == 610;
    uint32_t length = 0;
    // Pairs of offset and length. These two cover previousPosition at 16 to 23 and previousElement
    // at 36 to 39, which are decoded below from the same offsets, so both places must change
    // together.
    std::vector<ByteRange> stretches = {{16, 8}, {36, 4}};
    auto variableStretches = [&] {
        // Covers the source's pointer and type, then its previous value. The token at 0 and the
        // value at 12 are skipped, so they may be nonzero.
        stretches.push_back({layout::kSourceOffset + 4, 8});
        stretches.push_back({layout::kSourceOffset + 20, 8});
    };
    switch (static_cast<ElementKind>(kind)) {
    case ElementKind::StaticImage:
        length = g610 ? layout::kStaticImage610 : layout::kStaticImage700;
        // The common fields end at byte 60, after the word at 56, and the rest of an image is
        // listed as the host's. The length is unsigned, so it must not be less than 60.
        stretches.push_back({60, length - 60});
        break;
    case ElementKind::Needle:
        length = g610 ? layout::kNeedle610 : layout::kNeedle700;
        variableStretches();
        if (g610) {
            // The gaps between the stretches are fields decoded below: the callback at 88, the
            // point at 104, and the calibration fields and rate limit at 112 to 123.
            stretches.push_back({92, 12});
            stretches.push_back({124, 100});
        } else {
            // Here the first stretch runs from 88 to 111 without a gap, because this generation
            // keeps its callback at 224, between the last two stretches.
            stretches.push_back({88, 24});
            stretches.push_back({124, 100});
            stretches.push_back({228, 8});
        }
        break;
    case ElementKind::Icon:
        length = layout::kIcon700;
        variableStretches();
        // The words left out, at 92, 112 and 132, are the mode, the icon count and the callback
        // read below.
        stretches.push_back({88, 4});
        stretches.push_back({96, 16});
        stretches.push_back({116, 16});
        break;
    default:
        return recordError("element at " + hex(address) + " has unknown kind " + std::to_string(kind));
    }
    // Checks the full length, as the earlier check covered just the header.
    GB_ASSIGN(auto b, recordBytes(m, address, length, "element"));
    const uint8_t* p = b.data();
    ElementView e;
    e.address = address;
    e.generation = generation;
    e.length = length;
    e.hostStretches = std::move(stretches);
    e.kind = kind;
    e.resourceId = get32(p + 4);
    // Coordinates are read as signed, so they can be negative.
    e.position = {getS32(p + 8), getS32(p + 12)};
    e.previousPosition = {getS32(p + 16), getS32(p + 20)};
    e.pivot = {getS32(p + 24), getS32(p + 28)};
    e.gauge = get32(p + 32);
    e.previousElement = get32(p + 36);
    e.children = get32(p + 40);
    e.failures = get32(p + 44);
    e.imageFlags = get32(p + 48);
    e.specialFlags = get32(p + 52);
    e.reserved = get32(p + 56);
    // Null stands for no children and has to be filtered out here, because readPointerList treats
    // it as an error.
    if (e.children != 0) {
        GB_ASSIGN(e.childAddresses, readPointerList(m, e.children, "children array of element " + hex(address)));
    }
    if (e.failures != 0) {
        GB_ASSIGN(e.failureList, readFailureList(m, e.failures));
    }
    switch (e.elementKind()) {
    case ElementKind::StaticImage:
        if (g610) e.imageSlot = get32(p + layout::kImageSlotOffset);
        break;
    case ElementKind::Needle: {
        e.source = variableFrom(p + layout::kSourceOffset, address + layout::kSourceOffset);
        // The callback's offset is the one needle field here that moves between generations.
        e.callback = get32(p + (g610 ? 88 : 224));
        if (g610) e.point610 = {getS32(p + 104), getS32(p + 108)};
        e.calibrationTable = get32(p + 112);
        e.calibrationCount = get32(p + 116);
        e.rateLimit = getS32(p + 120);
        // Limits the count before it is multiplied into a byte length, so that product cannot
        // overflow.
        if (e.calibrationCount > kMaxCalibrationPoints)
            return recordError("needle at " + hex(address) + " claims " + std::to_string(e.calibrationCount) +
                               " calibration points");
        // With a zero count the table pointer is left unchecked and may be null.
        if (e.calibrationCount > 0) {
            GB_ASSIGN(auto t, recordBytes(m, e.calibrationTable, layout::kNonlinearityPoint * e.calibrationCount,
                                          "calibration table of needle " + hex(address)));
            for (uint32_t i = 0; i < e.calibrationCount; ++i) {
                const uint8_t* q = t.data() + layout::kNonlinearityPoint * i;
                // A point takes 24 bytes: two signed words, a double at 8 and a 64-bit pattern at
                // 16 that is kept as an integer.
                e.calibration.push_back({e.calibrationTable + layout::kNonlinearityPoint * i,
                                         {getS32(q), getS32(q + 4)}, getDouble(q + 8), get64(q + 16)});
            }
        }
        break;
    }
    case ElementKind::Icon:
        e.source = variableFrom(p + layout::kSourceOffset, address + layout::kSourceOffset);
        e.modeWord = get32(p + 92);
        e.iconCount = get32(p + 112);
        e.callback = get32(p + 132);
        if (e.iconCount > kMaxIcons)
            return recordError("icon at " + hex(address) + " claims " + std::to_string(e.iconCount) + " images");
        break;
    }
    // p points into this buffer, so it is handed over after the last field has been decoded.
    e.bytes = std::move(b);
    return e;
}

Result<std::vector<MouseRectView>> readMouseList(const Machine& m, uint32_t address)
{
    std::vector<MouseRectView> out;
    for (uint32_t i = 0;; ++i) {
        if (i > kMaxListEntries) return recordError("mouse list at " + hex(address) + " is not terminated");
        uint32_t at = address + layout::kMouseRect * i;
        GB_ASSIGN(auto b, recordBytes(m, at, layout::kMouseRect, "mouse list"));
        const uint8_t* p = b.data();
        MouseRectView r;
        r.address = at;
        r.kind = get32(p);
        r.x = getS32(p + 4);
        r.y = getS32(p + 8);
        r.width = getS32(p + 12);
        r.height = getS32(p + 16);
        r.cursor = getS32(p + 20);
        r.helpId = get32(p + 24);
        r.flags = get32(p + 28);
        r.eventId = get32(p + 32);
        r.clickFunction = get32(p + 36);
        r.data = get32(p + 40);
        // Kinds 0 to 3 are accepted, and 0 closes the list.
        if (r.kind > 3)
            return recordError("mouse list at " + hex(address) + ": entry " + std::to_string(i) + " has unknown kind " +
                               std::to_string(r.kind));
        // Stored before the end test, so the closing entry is in the result and protectGauge needs
        // no extra one.
        out.push_back(r);
        if (r.kind == 0) return out;
    }
}

Result<GaugeView> readGauge(const Machine& m, uint32_t address)
{
    GB_ASSIGN(auto first, recordBytes(m, address, 4, "gauge header"));
    // The version settles the header's length, so it is read and checked before the rest.
    uint32_t version = get32(first.data());
    if (version != 610 && version != 700)
        return recordError("gauge header at " + hex(address) + " has unknown version " + std::to_string(version));
    GaugeView g;
    g.address = address;
    g.version = version;
    g.headerLength = version == 610 ? layout::kGaugeHeader610 : layout::kGaugeHeader700;
    GB_ASSIGN(g.bytes, recordBytes(m, address, g.headerLength, "gauge header"));
    const uint8_t* p = g.bytes.data();
    g.nameAddress = get32(p + 4);
    // The name is read early because the error messages further down include it.
    GB_ASSIGN(g.name, readName(m, g.nameAddress));
    g.elementList = get32(p + 8);
    // Routine i sits at 0x0C + 4 * i, so routine 2 is at 0x14.
    for (int i = 0; i < kRoutineCount; ++i) g.routines[i] = get32(p + 0x0C + 4 * i);
    g.defaultSize = get32(p + 0x2C);
    // The word at 0x50 is read for version 700 alone; 0 means there is no mouse list.
    g.mouseList = version == 700 ? get32(p + 0x50) : 0;
    GB_ASSIGN(g.elementListEntries, readPointerList(m, g.elementList, "element list of gauge " + g.name));

    // Roots, each followed by its descendants; a tree is at most a few levels deep.
    std::set<uint32_t> seen;
    std::vector<std::pair<uint32_t, int>> stack;
    // Reverse order puts the first root on top of the stack. Roots A and B, with C and D under A,
    // are visited as A, C, D, B.
    for (auto it = g.elementListEntries.rbegin(); it != g.elementListEntries.rend(); ++it) stack.emplace_back(*it, 0);
    while (!stack.empty()) {
        auto [at, depth] = stack.back();
        stack.pop_back();
        // Stops cycles as well as elements reachable by two paths.
        if (!seen.insert(at).second)
            return recordError("element " + hex(at) + " of gauge " + g.name + " appears twice in its tree");
        // Roots have depth 0, so five levels are allowed, and 64 elements in total.
        if (depth > 4 || seen.size() > kMaxListEntries)
            return recordError("element tree of gauge " + g.name + " is too deep or too large");
        GB_ASSIGN(auto e, readElement(m, at, version));
        // Has to come before the move below, which may empty childAddresses.
        for (auto c = e.childAddresses.rbegin(); c != e.childAddresses.rend(); ++c) stack.emplace_back(*c, depth + 1);
        g.elements.push_back(std::move(e));
    }
    if (g.mouseList != 0) {
        GB_ASSIGN(g.mouseRects, readMouseList(m, g.mouseList));
    }
    return g;
}

void protectGauge(Machine& m, const GaugeView& g)
{
    m.protect(g.address, g.headerLength, "the gauge header of " + g.name);
    m.protect(g.nameAddress, static_cast<uint32_t>(g.name.size() + 1), "the name of gauge " + g.name);
    // The added entry is the closing null, so three elements cover 16 bytes.
    m.protect(g.elementList, 4 * static_cast<uint32_t>(g.elementListEntries.size() + 1), "the element list of " + g.name);
    for (const auto& e : g.elements) {
        m.protect(e.address, e.length, "an element of gauge " + g.name);
        if (e.children) m.protect(e.children, 4 * static_cast<uint32_t>(e.childAddresses.size() + 1), "a children array");
        // Adds the terminating record, so a list that holds nothing else still covers one record.
        if (e.failures)
            m.protect(e.failures, layout::kFailureRecord * static_cast<uint32_t>(e.failureList.size() + 1), "a failure list");
        // Sized by the count alone, as the table has no terminator.
        if (e.calibrationCount)
            m.protect(e.calibrationTable, layout::kNonlinearityPoint * e.calibrationCount, "a calibration table");
    }
    if (g.mouseList) m.protect(g.mouseList, layout::kMouseRect * static_cast<uint32_t>(g.mouseRects.size()), "a mouse list");
}

}  // namespace gaugebench
