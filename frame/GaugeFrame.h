// The binary layout shared by a gauge module and the host panel that loads it.
//
// Every record here is read by the host in the module's own memory at fixed byte
// offsets, so the layout is pinned: fixed-width fields, 4-byte packing (a 64-bit float
// inside a record starts on the next 4-byte boundary), and a static_assert on the size
// of each record and on the offset of every field that either side reads.
//
// One header, two builds. In the 32-bit module build a pointer field is the module's own
// pointer (the records are initialised with addresses of other records and functions);
// compiled anywhere else, as in the host, the same field is the 32-bit module address it
// holds, so the host reads a record by copying its bytes into these types. The layout
// checks below compile, and must hold, in both builds.
//
// Ownership: the module defines the records as statically initialised, writable data
// and its code never writes them. The host fills the stretches named host* and the
// value fields of variables while the gauges run. Those stretches are zero in the
// module's data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "GaugeCompiler.h"

namespace frame {

#if GAUGE_MODULE_BUILD
// A field holding the address of a T in module memory.
template <typename T>
using ModulePointer = T*;
#else
template <typename T>
using ModulePointer = std::uint32_t;
#endif

struct GaugeHeader;
struct ElementHeader;
struct MouseRect;
struct ModuleVariable;

#pragma pack(push, 4)

// ---------------------------------------------------------------------------------------
// Host services

// The host's table of services, known by byte offset. The host stores its address into
// ImportTable entry 0x0F before it calls any routine of the module. No caller looks at a
// service's result; lifecycle routines hand it back as their own.
struct PanelServices {
    std::uint32_t hostReserved00[0x60 / 4];
    GAUGE_FUNCTION(std::uint32_t, ElementHeader* root) ElementListQuery;
    GAUGE_FUNCTION(std::uint32_t, ElementHeader* root, std::uint32_t resourceHandle) ElementListInstall;
    GAUGE_FUNCTION(std::uint32_t, ElementHeader* root) ElementListInitialize;
    GAUGE_FUNCTION(std::uint32_t, ElementHeader* root) ElementListUpdate;
    GAUGE_FUNCTION(std::uint32_t, ElementHeader* root, std::uint32_t phase) ElementListGenerate;
    GAUGE_FUNCTION(std::uint32_t, ElementHeader* root) ElementListPlot;
    std::uint32_t hostReserved78;   // element list erase: never called
    GAUGE_FUNCTION(std::uint32_t, ElementHeader* root) ElementListKill;
    GAUGE_FUNCTION(std::uint32_t, MouseRect* list, GaugeHeader* gauge, const void* imageSize) MouseListInstall;
    GAUGE_FUNCTION(std::uint32_t, MouseRect* list, GaugeHeader* gauge) MouseListRegister;
    GAUGE_FUNCTION(std::uint32_t, MouseRect* list, GaugeHeader* gauge) MouseListUnregister;
    std::uint32_t hostReserved8C;
    GAUGE_FUNCTION(std::uint32_t, std::uint32_t eventId, std::uint32_t value) TriggerKeyEvent;
    std::uint32_t hostReserved94;
    GAUGE_FUNCTION(std::uint32_t, ModuleVariable* variable) InitializeVariable;
    std::uint32_t hostReserved9C;
    GAUGE_FUNCTION(std::uint32_t, ModuleVariable* variable) LookupVariable;
};
static_assert(offsetof(PanelServices, ElementListQuery) == 0x60);
static_assert(offsetof(PanelServices, ElementListInstall) == 0x64);
static_assert(offsetof(PanelServices, ElementListInitialize) == 0x68);
static_assert(offsetof(PanelServices, ElementListUpdate) == 0x6C);
static_assert(offsetof(PanelServices, ElementListGenerate) == 0x70);
static_assert(offsetof(PanelServices, ElementListPlot) == 0x74);
static_assert(offsetof(PanelServices, ElementListKill) == 0x7C);
static_assert(offsetof(PanelServices, MouseListInstall) == 0x80);
static_assert(offsetof(PanelServices, MouseListRegister) == 0x84);
static_assert(offsetof(PanelServices, MouseListUnregister) == 0x88);
static_assert(offsetof(PanelServices, TriggerKeyEvent) == 0x90);
static_assert(offsetof(PanelServices, InitializeVariable) == 0x98);
static_assert(offsetof(PanelServices, LookupVariable) == 0xA0);

// One entry of the exported ImportTable: an identifier and a pointer that the host fills
// after loading the module. Entry 0x0F receives PanelServices; any other entry is the
// host's alone and no module code reads it. A table ends with identifier 0.
struct ImportEntry {
    std::uint32_t id;
    ModulePointer<PanelServices> services;
};
static_assert(sizeof(ImportEntry) == 8);
static_assert(alignof(ImportEntry) == 4);
static_assert(offsetof(ImportEntry, id) == 0);
static_assert(offsetof(ImportEntry, services) == 4);

inline constexpr std::uint32_t PanelServicesEntry = 0x0F;

// ---------------------------------------------------------------------------------------
// Lifecycle routines, callbacks, click functions

using ModuleRoutine   = GAUGE_FUNCTION(void);
using GaugeRoutine    = GAUGE_FUNCTION(std::uint32_t);
using InstallRoutine  = GAUGE_FUNCTION(std::uint32_t, std::uint32_t resourceHandle);
using GenerateRoutine = GAUGE_FUNCTION(std::uint32_t, std::uint32_t phase);
using ClickFunction   = GAUGE_FUNCTION(std::int32_t, std::uint32_t hostArgument1, std::uint32_t hostArgument2);

// ---------------------------------------------------------------------------------------
// Module record

// The exported Linkage record: module identifier, the module's own init and deinit
// routines, then the gauge header list inline, ended by a null entry.
template <std::size_t GaugeCount>
struct ModuleLinkage {
    std::uint32_t moduleId;
    ModuleRoutine moduleInit;
    ModuleRoutine moduleDeinit;
    std::uint32_t reserved0C[3];
    ModulePointer<GaugeHeader> gauges[GaugeCount + 1];
};
static_assert(sizeof(ModuleLinkage<5>) == 0x30);
static_assert(alignof(ModuleLinkage<5>) == 4);
static_assert(sizeof(ModuleLinkage<1>) == 0x20);
static_assert(alignof(ModuleLinkage<1>) == 4);
static_assert(offsetof(ModuleLinkage<1>, moduleId) == 0x00);
static_assert(offsetof(ModuleLinkage<1>, moduleInit) == 0x04);
static_assert(offsetof(ModuleLinkage<1>, moduleDeinit) == 0x08);
static_assert(offsetof(ModuleLinkage<1>, reserved0C) == 0x0C);
static_assert(offsetof(ModuleLinkage<1>, gauges) == 0x18);

inline constexpr std::uint32_t ModuleIdentifier = 0x13;

// ---------------------------------------------------------------------------------------
// Gauge header

// The version field selects the record generation of the header and of its elements.
enum class Generation : std::uint32_t {
    V610 = 610,
    V700 = 700,
};

// The 22 words that both generations share: the whole generation-610 header.
struct GaugeHeader {
    Generation version;
    ModulePointer<const char> name;
    ModulePointer<ElementHeader* const> elements;   // null-terminated; the first entry is the root
    GaugeRoutine query;
    InstallRoutine install;
    GaugeRoutine initialize;
    GaugeRoutine update;
    GenerateRoutine generate;
    GaugeRoutine draw;
    GaugeRoutine kill;
    std::uint32_t reserved28;
    std::uint32_t defaultSize;        // default width on the panel
    std::uint32_t reserved30[8];
    ModulePointer<MouseRect> mouseList;  // generation 700; reserved and 0 in generation 610
    std::uint32_t reserved54;
};
static_assert(sizeof(GaugeHeader) == 0x58);
static_assert(alignof(GaugeHeader) == 4);
static_assert(offsetof(GaugeHeader, version) == 0x00);
static_assert(offsetof(GaugeHeader, name) == 0x04);
static_assert(offsetof(GaugeHeader, elements) == 0x08);
static_assert(offsetof(GaugeHeader, query) == 0x0C);
static_assert(offsetof(GaugeHeader, install) == 0x10);
static_assert(offsetof(GaugeHeader, initialize) == 0x14);
static_assert(offsetof(GaugeHeader, update) == 0x18);
static_assert(offsetof(GaugeHeader, generate) == 0x1C);
static_assert(offsetof(GaugeHeader, draw) == 0x20);
static_assert(offsetof(GaugeHeader, kill) == 0x24);
static_assert(offsetof(GaugeHeader, defaultSize) == 0x2C);
static_assert(offsetof(GaugeHeader, mouseList) == 0x50);

// A generation-700 header: the shared words and eight more reserved ones.
struct GaugeHeader700 {
    GaugeHeader head;
    std::uint32_t reserved58[8];
};
static_assert(sizeof(GaugeHeader700) == 0x78);
static_assert(alignof(GaugeHeader700) == 4);

// ---------------------------------------------------------------------------------------
// Element records

struct PixelPoint {
    std::int32_t x;
    std::int32_t y;
};
static_assert(sizeof(PixelPoint) == 8);
static_assert(alignof(PixelPoint) == 4);

enum class ElementKind : std::uint32_t {
    StaticImage = 0,
    Needle      = 1,
    Icon        = 4,
};

namespace ImageFlag {
inline constexpr std::uint32_t Transparent = 0x1;     // pure black pixels are not drawn
inline constexpr std::uint32_t EraseFirst  = 0x2;     // previous drawing erased before redrawing
inline constexpr std::uint32_t Host10      = 0x10;    // passed through for the host
inline constexpr std::uint32_t Host4000    = 0x4000;  // passed through for the host
}  // namespace ImageFlag

// 12 bytes. A list ends with a record whose three fields are 0.
struct FailureRecord {
    std::uint32_t key;       // the host's number of a simulated failure
    std::uint32_t action;    // FailureAction
    std::uint32_t reserved;
};
static_assert(sizeof(FailureRecord) == 12);
static_assert(alignof(FailureRecord) == 4);
static_assert(offsetof(FailureRecord, key) == 0);
static_assert(offsetof(FailureRecord, action) == 4);
static_assert(offsetof(FailureRecord, reserved) == 8);

namespace FailureAction {
inline constexpr std::uint32_t Freeze = 1;   // the element holds its last reading
inline constexpr std::uint32_t Zero   = 2;   // the element reads zero
}  // namespace FailureAction

// 24 bytes: a point on the parent's bitmap and the reading at which a needle points there.
struct NonlinearityPoint {
    PixelPoint point;
    double value;
    double hostDegrees;
};
static_assert(sizeof(NonlinearityPoint) == 24);
static_assert(alignof(NonlinearityPoint) == 4);
static_assert(offsetof(NonlinearityPoint, value) == 8);
static_assert(offsetof(NonlinearityPoint, hostDegrees) == 16);

// The 8-byte value of a variable, written by the host: a 64-bit float, or an unsigned
// 32-bit integer in its first four bytes, depending on the token.
union VariableValue {
    double number;
    std::uint32_t integer;
    std::uint64_t bits;
};
static_assert(sizeof(VariableValue) == 8);
static_assert(alignof(VariableValue) == 4);

// 28 bytes; the source of a needle or icon, or a stand-alone variable of the module.
struct ModuleVariable {
    std::uint32_t token;              // host variable number
    std::uint32_t hostVariable;
    std::uint32_t hostType;
    VariableValue value;              // the host writes the current value here
    std::uint64_t hostPreviousValue;
};
static_assert(sizeof(ModuleVariable) == 28);
static_assert(alignof(ModuleVariable) == 4);
static_assert(offsetof(ModuleVariable, token) == 0);
static_assert(offsetof(ModuleVariable, hostVariable) == 4);
static_assert(offsetof(ModuleVariable, hostType) == 8);
static_assert(offsetof(ModuleVariable, value) == 12);
static_assert(offsetof(ModuleVariable, hostPreviousValue) == 20);

// 60 bytes; the first part of every element record. A pointer to an element is the
// address of its ElementHeader.
struct ElementHeader {
    ElementKind kind;
    std::uint32_t resource;               // bitmap resource id (an icon's index 0)
    PixelPoint position;                  // top-left corner; a needle's turning point
    PixelPoint hostPreviousPosition;
    PixelPoint pivot;                     // pixel of the own bitmap placed on position
    ModulePointer<GaugeHeader> gauge;     // the gauge the element belongs to
    std::uint32_t hostPreviousElement;
    ModulePointer<ElementHeader* const> children;  // null-terminated, or 0 for none
    ModulePointer<const FailureRecord> failures;   // 0 for none
    std::uint32_t imageFlags;
    std::uint32_t specialFlags;
    std::uint32_t reserved;
};
static_assert(sizeof(ElementHeader) == 60);
static_assert(alignof(ElementHeader) == 4);
static_assert(offsetof(ElementHeader, kind) == 0x00);
static_assert(offsetof(ElementHeader, resource) == 0x04);
static_assert(offsetof(ElementHeader, position) == 0x08);
static_assert(offsetof(ElementHeader, hostPreviousPosition) == 0x10);
static_assert(offsetof(ElementHeader, pivot) == 0x18);
static_assert(offsetof(ElementHeader, gauge) == 0x20);
static_assert(offsetof(ElementHeader, hostPreviousElement) == 0x24);
static_assert(offsetof(ElementHeader, children) == 0x28);
static_assert(offsetof(ElementHeader, failures) == 0x2C);
static_assert(offsetof(ElementHeader, imageFlags) == 0x30);
static_assert(offsetof(ElementHeader, specialFlags) == 0x34);
static_assert(offsetof(ElementHeader, reserved) == 0x38);

// Static image, generation 610: 80 bytes. The host fills the image slot during element
// install with the address of its record of the loaded bitmap; the pixel size of the
// bitmap lies four bytes into that record.
struct StaticImageElement610 {
    ElementHeader head;
    ModulePointer<std::uint8_t> image;    // host-filled; read once, after install
    std::uint8_t hostReserved40[16];
};
static_assert(sizeof(StaticImageElement610) == 80);
static_assert(alignof(StaticImageElement610) == 4);
static_assert(offsetof(StaticImageElement610, image) == 60);

// Static image, generation 700: 96 bytes, the tail is the host's.
struct StaticImageElement700 {
    ElementHeader head;
    std::uint8_t hostReserved3C[36];
};
static_assert(sizeof(StaticImageElement700) == 96);
static_assert(alignof(StaticImageElement700) == 4);

struct NeedleElement610;
struct NeedleElement700;
struct IconElement;

// Element callbacks return the element's reading as a 64-bit float. A generation-700
// callback gets the address of its element; a generation-610 callback gets a 32-bit
// value that it does not read.
using NeedleCallback610 = GAUGE_FUNCTION(double, std::uint32_t hostArgument);
using NeedleCallback700 = GAUGE_FUNCTION(double, const NeedleElement700* needle);
using IconCallback      = GAUGE_FUNCTION(double, const IconElement* icon);

// Needle, generation 610: 224 bytes, callback at byte 88.
struct NeedleElement610 {
    ElementHeader head;
    ModuleVariable source;
    NeedleCallback610 callback;
    std::uint8_t hostReserved5C[12];
    PixelPoint point;
    ModulePointer<const NonlinearityPoint> calibration;
    std::uint32_t calibrationCount;
    std::int32_t rateLimit;
    std::uint8_t hostReserved7C[100];
};
static_assert(sizeof(NeedleElement610) == 224);
static_assert(alignof(NeedleElement610) == 4);
static_assert(offsetof(NeedleElement610, source) == 60);
static_assert(offsetof(NeedleElement610, source.value) == 72);
static_assert(offsetof(NeedleElement610, callback) == 88);
static_assert(offsetof(NeedleElement610, point) == 104);
static_assert(offsetof(NeedleElement610, calibration) == 112);
static_assert(offsetof(NeedleElement610, calibrationCount) == 116);
static_assert(offsetof(NeedleElement610, rateLimit) == 120);

// Needle, generation 700: 236 bytes, callback at byte 224; bytes 88 to 111 (where
// generation 610 keeps its callback and point) belong to the host and stay zero.
struct NeedleElement700 {
    ElementHeader head;
    ModuleVariable source;
    std::uint8_t hostReserved58[24];
    ModulePointer<const NonlinearityPoint> calibration;
    std::uint32_t calibrationCount;
    std::int32_t rateLimit;
    std::uint8_t hostReserved7C[100];
    NeedleCallback700 callback;
    std::uint8_t hostReservedE4[8];
};
static_assert(sizeof(NeedleElement700) == 236);
static_assert(alignof(NeedleElement700) == 4);
static_assert(offsetof(NeedleElement700, source) == 60);
static_assert(offsetof(NeedleElement700, source.value) == 72);
static_assert(offsetof(NeedleElement700, hostReserved58) == 88);
static_assert(offsetof(NeedleElement700, calibration) == 112);
static_assert(offsetof(NeedleElement700, calibrationCount) == 116);
static_assert(offsetof(NeedleElement700, rateLimit) == 120);
static_assert(offsetof(NeedleElement700, callback) == 224);

// Icon, generation 700: 136 bytes. Index i shows bitmap resource + i.
struct IconElement {
    ElementHeader head;
    ModuleVariable source;
    std::uint8_t hostReserved58[4];
    std::uint32_t mode;                   // the host's selector, 0 or 3 here
    std::uint8_t hostReserved60[16];
    std::uint32_t iconCount;
    std::uint8_t hostReserved74[16];
    IconCallback callback;
};
static_assert(sizeof(IconElement) == 136);
static_assert(alignof(IconElement) == 4);
static_assert(offsetof(IconElement, source) == 60);
static_assert(offsetof(IconElement, source.value) == 72);
static_assert(offsetof(IconElement, mode) == 92);
static_assert(offsetof(IconElement, iconCount) == 112);
static_assert(offsetof(IconElement, callback) == 132);

// ---------------------------------------------------------------------------------------
// Mouse areas

enum class MouseKind : std::uint32_t {
    EndOfList   = 0,
    Parent      = 1,
    Child       = 2,
    EndOfParent = 3,
};

inline constexpr std::int32_t CursorNone = -1;
inline constexpr std::int32_t CursorHand = 5;
inline constexpr std::uint32_t MouseLeftSingle = 0x20000000;

struct MouseBox {
    std::int32_t x;
    std::int32_t y;
    std::int32_t width;
    std::int32_t height;
};

// 44 bytes. A list runs parent, children, end of parent, end of list. An all-zero parent
// box stands for the whole gauge.
struct MouseRect {
    MouseKind kind;
    MouseBox box;
    std::int32_t cursor;
    std::uint32_t helpId;                 // the host's tooltip number, 0 for none
    std::uint32_t flags;                  // mouse actions the area reacts to
    std::uint32_t eventId;
    ClickFunction click;
    std::uint32_t data;
};
static_assert(sizeof(MouseRect) == 44);
static_assert(alignof(MouseRect) == 4);
static_assert(offsetof(MouseRect, kind) == 0);
static_assert(offsetof(MouseRect, box) == 4);
static_assert(offsetof(MouseRect, cursor) == 20);
static_assert(offsetof(MouseRect, helpId) == 24);
static_assert(offsetof(MouseRect, flags) == 28);
static_assert(offsetof(MouseRect, eventId) == 32);
static_assert(offsetof(MouseRect, click) == 36);
static_assert(offsetof(MouseRect, data) == 40);

#pragma pack(pop)

}  // namespace frame
