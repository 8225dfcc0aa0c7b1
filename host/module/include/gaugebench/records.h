// Typed, read-only snapshots of the gauge records as they lie in module memory. The host
// reads every field at its fixed offset; each view also keeps the raw bytes of its record
// and the list of host-owned stretches, so a caller can check those are still zero.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "GaugeFrame.h"

namespace gaugebench {

using PixelPoint = frame::PixelPoint;

// A stretch of a record, as offsets from the record's first byte.
struct ByteRange {
    uint32_t offset = 0;
    uint32_t length = 0;
};

// The frame's enums, as the views' fields hold them.
using ElementKind = frame::ElementKind;
using MouseKind = frame::MouseKind;

// The frame's record generations, as the views' version and generation fields hold them
// (a header's version field may hold any number; the walker takes only these two).
inline constexpr uint32_t kGeneration610 = static_cast<uint32_t>(frame::Generation::V610);
inline constexpr uint32_t kGeneration700 = static_cast<uint32_t>(frame::Generation::V700);

enum class Routine : int { Query = 0, Install, Initialize, Update, Generate, Draw, Kill };
inline constexpr int kRoutineCount = 7;
const char* routineName(Routine r);

struct LinkageView {
    uint32_t address = 0;
    uint32_t moduleId = 0;
    uint32_t initRoutine = 0;
    uint32_t deinitRoutine = 0;
    std::array<uint32_t, 3> reserved{};
    std::vector<uint32_t> gaugeHeaders;  // without the ending null
    uint32_t byteLength = 0;             // 0x18 + 4 * (headers + 1)
};

struct ImportEntryView {
    uint32_t address = 0;      // address of the entry
    uint32_t identifier = 0;
    uint32_t pointer = 0;
};

struct ModuleVariableView {
    uint32_t address = 0;
    uint32_t token = 0;
    uint32_t variablePointer = 0;  // host stretch
    uint32_t type = 0;             // host stretch
    std::array<uint8_t, 8> value{};
    std::array<uint8_t, 8> previousValue{};  // host stretch

    double valueAsDouble() const;
};

struct CalibrationPoint {
    uint32_t address = 0;
    PixelPoint point{};
    double value = 0;
    uint64_t degreesBits = 0;  // host stretch
};

// A failure list entry: the frame's record, and where it lies.
struct FailureRecordView : frame::FailureRecord {
    uint32_t address = 0;
};

// A mouse list entry: the frame's record as the module wrote it, and where it lies.
struct MouseRectView : frame::MouseRect {
    uint32_t address = 0;
};

// An element: its ElementHeader as the module wrote it, then what the host reads past it,
// the same for every generation.
struct ElementView : frame::ElementHeader {
    uint32_t address = 0;
    uint32_t generation = 0;  // kGeneration610 or kGeneration700, from the gauge's header
    uint32_t length = 0;      // record length for its kind and generation
    std::vector<uint8_t> bytes;            // the whole record
    std::vector<ByteRange> hostStretches;  // host-owned stretches inside `bytes`

    std::vector<uint32_t> childAddresses;       // the children array without its 0
    std::vector<FailureRecordView> failureList; // without the ending record

    // StaticImageElement, generation 610
    uint32_t imageSlot = 0;

    // NeedleElement and IconElement
    std::optional<ModuleVariableView> source;
    uint32_t callback = 0;

    // NeedleElement
    uint32_t calibrationTable = 0;
    uint32_t calibrationCount = 0;
    int32_t rateLimit = 0;
    PixelPoint point610{};  // generation 610 only
    std::vector<CalibrationPoint> calibration;

    // IconElement
    uint32_t modeWord = 0;
    uint32_t iconCount = 0;

    uint32_t u32At(uint32_t offset) const;  // 0 past the end
    bool hostStretchesZero() const;
};

struct GaugeView {
    uint32_t address = 0;
    uint32_t version = 0;
    uint32_t headerLength = 0;
    std::vector<uint8_t> bytes;  // the whole header
    uint32_t nameAddress = 0;
    std::string name;
    uint32_t elementList = 0;
    std::vector<uint32_t> elementListEntries;  // without the ending null
    std::array<uint32_t, kRoutineCount> routines{};
    uint32_t defaultSize = 0;
    uint32_t mouseList = 0;  // generation 700 header field; 0 in generation 610

    // The element tree from the element list: every root, each followed by its children.
    std::vector<ElementView> elements;
    // The header's mouse list (generation 700), empty if the field is 0.
    std::vector<MouseRectView> mouseRects;

    uint32_t routine(Routine r) const { return routines[static_cast<int>(r)]; }
    uint32_t u32At(uint32_t offset) const;
    const ElementView* root() const { return elements.empty() ? nullptr : &elements.front(); }
    const ElementView* elementAt(uint32_t address) const;
};

}  // namespace gaugebench
