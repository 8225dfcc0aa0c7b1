// The binary layout shared by a gauge module and the host panel that loads it.
//
// Every record here is read by the host in the module's own memory at fixed byte
// offsets, so the layout is pinned: fixed-width fields, 4-byte packing (a 64-bit float
// inside a record starts on the next 4-byte boundary), a static_assert on the size of
// each record, and a pin of the offset and size of every field, reserved ones included.
//
// One header, two builds. In the 32-bit module build a pointer field is the module's own
// pointer (the records are initialised with addresses of other records and functions);
// compiled anywhere else, as in the host, the same field is the 32-bit module address it
// holds, so the host reads a record by copying its bytes into these types. The layout
// checks below compile, and must hold, in both builds.
//
// Ownership: the module defines the records as statically initialised data and its
// code never writes them. The host fills the stretches named host* and the value fields
// of variables while the gauges run. Those stretches are zero in the module's data, and
// every record that holds one is writable; element lists and failure lists, which the
// host only reads, may be read-only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "GaugeCompiler.h"

// A field's offset and size in its record, one line a field: the records' layout table.
#define GAUGE_PIN(Record, field, offset, size)                                           \
    static_assert(offsetof(Record, field) == (offset) && sizeof(Record::field) == (size), \
                  #Record "::" #field " moved or changed size")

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
// ImportTable entry 0x0F before it calls any routine of the module; the table is the
// host's and a module only reads it (it holds a `const PanelServices*`). Every service
// returns 1; no caller looks at the result beyond handing it back as its own. A root is
// the first element of a gauge's element list; every address passed lies in the module.
//
// GAUGE_PANEL_SERVICES(SERVICE, GAP) lists the table in order, one service a line:
// SERVICE(name, result, parameters...) and GAP(name, bytes) for slots the host keeps. The
// table below is one expansion; the host expands the same list for its own side (each
// service's stack slots, from its parameters' types, its stub and its behaviour).
#define GAUGE_PANEL_SERVICES(SERVICE, GAP)                                                       \
    GAP(hostReserved00, 0x60)                                                                     \
    /* Any lifecycle routine; writes nothing. */                                                 \
    SERVICE(ElementListQuery, std::uint32_t, ElementHeader* root)                                 \
    /* The install routine; loads the tree's bitmaps and writes the image slot of each */        \
    /* generation-610 static image (read it only after this returns). */                         \
    SERVICE(ElementListInstall, std::uint32_t, ElementHeader* root, std::uint32_t resourceHandle) \
    /* The initialize routine, after install; writes nothing. */                                 \
    SERVICE(ElementListInitialize, std::uint32_t, ElementHeader* root)                            \
    /* The update routine; writes nothing. */                                                    \
    SERVICE(ElementListUpdate, std::uint32_t, ElementHeader* root)                                \
    /* The generate routine, with the phase it was given; writes nothing. */                     \
    SERVICE(ElementListGenerate, std::uint32_t, ElementHeader* root, std::uint32_t phase)         \
    /* The draw routine; writes nothing. */                                                      \
    SERVICE(ElementListPlot, std::uint32_t, ElementHeader* root)                                  \
    /* Element list erase: never offered; calling it is a fault. */                              \
    GAP(hostReserved78, 4)                                                                        \
    /* The kill routine, once per install; releases the bitmaps and zeroes the image slots. */   \
    SERVICE(ElementListKill, std::uint32_t, ElementHeader* root)                                  \
    /* The install routine, after ElementListInstall; reads the list and the 8-byte pixel */     \
    /* size at imageSize, writes nothing; the list is read-only from then on. */                 \
    SERVICE(MouseListInstall, std::uint32_t, MouseRect* list, GaugeHeader* gauge, const void* imageSize) \
    /* The install routine, after MouseListInstall; makes the list live for clicks; writes */    \
    /* nothing. */                                                                               \
    SERVICE(MouseListRegister, std::uint32_t, MouseRect* list, GaugeHeader* gauge)                \
    /* The kill routine, before ElementListKill; the gauge's list takes no more clicks. */       \
    SERVICE(MouseListUnregister, std::uint32_t, MouseRect* list, GaugeHeader* gauge)              \
    GAP(hostReserved8C, 4)                                                                        \
    /* A click function; the host acts on the event at once and may change any variable. */      \
    SERVICE(TriggerKeyEvent, std::uint32_t, std::uint32_t eventId, std::uint32_t value)           \
    GAP(hostReserved94, 4)                                                                        \
    /* The initialize routine, for a variable that belongs to no element; writes its value. */   \
    SERVICE(InitializeVariable, std::uint32_t, ModuleVariable* variable)                          \
    GAP(hostReserved9C, 4)                                                                        \
    /* A callback or click function; writes the variable's current value into its value */       \
    /* field. */                                                                                 \
    SERVICE(LookupVariable, std::uint32_t, ModuleVariable* variable)

#define GAUGE_SERVICE_FIELD(name, result, ...) GAUGE_FUNCTION(result, __VA_ARGS__) name;
#define GAUGE_GAP_FIELD(name, bytes) std::uint32_t name[(bytes) / 4];
struct PanelServices {
    GAUGE_PANEL_SERVICES(GAUGE_SERVICE_FIELD, GAUGE_GAP_FIELD)
};
#undef GAUGE_SERVICE_FIELD
#undef GAUGE_GAP_FIELD

static_assert(sizeof(PanelServices) == 0xA4);
static_assert(alignof(PanelServices) == 4);
GAUGE_PIN(PanelServices, hostReserved00,        0x00, 96);
GAUGE_PIN(PanelServices, ElementListQuery,      0x60, 4);
GAUGE_PIN(PanelServices, ElementListInstall,    0x64, 4);
GAUGE_PIN(PanelServices, ElementListInitialize, 0x68, 4);
GAUGE_PIN(PanelServices, ElementListUpdate,     0x6C, 4);
GAUGE_PIN(PanelServices, ElementListGenerate,   0x70, 4);
GAUGE_PIN(PanelServices, ElementListPlot,       0x74, 4);
GAUGE_PIN(PanelServices, hostReserved78,        0x78, 4);
GAUGE_PIN(PanelServices, ElementListKill,       0x7C, 4);
GAUGE_PIN(PanelServices, MouseListInstall,      0x80, 4);
GAUGE_PIN(PanelServices, MouseListRegister,     0x84, 4);
GAUGE_PIN(PanelServices, MouseListUnregister,   0x88, 4);
GAUGE_PIN(PanelServices, hostReserved8C,        0x8C, 4);
GAUGE_PIN(PanelServices, TriggerKeyEvent,       0x90, 4);
GAUGE_PIN(PanelServices, hostReserved94,        0x94, 4);
GAUGE_PIN(PanelServices, InitializeVariable,    0x98, 4);
GAUGE_PIN(PanelServices, hostReserved9C,        0x9C, 4);
GAUGE_PIN(PanelServices, LookupVariable,        0xA0, 4);

// One entry of the exported ImportTable: an identifier and a pointer that the host fills
// after loading the module. Entry 0x0F receives PanelServices; any other entry is the
// host's alone and no module code reads it. A table ends with identifier 0.
struct ImportEntry {
    std::uint32_t id;
    ModulePointer<const PanelServices> services;
};
static_assert(sizeof(ImportEntry) == 8);
static_assert(alignof(ImportEntry) == 4);
GAUGE_PIN(ImportEntry, id,          0, 4);
GAUGE_PIN(ImportEntry, services,    4, 4);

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
GAUGE_PIN(ModuleLinkage<1>, moduleId,     0x00, 4);
GAUGE_PIN(ModuleLinkage<1>, moduleInit,   0x04, 4);
GAUGE_PIN(ModuleLinkage<1>, moduleDeinit, 0x08, 4);
GAUGE_PIN(ModuleLinkage<1>, reserved0C,   0x0C, 12);
GAUGE_PIN(ModuleLinkage<1>, gauges,       0x18, 8);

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
GAUGE_PIN(GaugeHeader, version,     0x00, 4);
GAUGE_PIN(GaugeHeader, name,        0x04, 4);
GAUGE_PIN(GaugeHeader, elements,    0x08, 4);
GAUGE_PIN(GaugeHeader, query,       0x0C, 4);
GAUGE_PIN(GaugeHeader, install,     0x10, 4);
GAUGE_PIN(GaugeHeader, initialize,  0x14, 4);
GAUGE_PIN(GaugeHeader, update,      0x18, 4);
GAUGE_PIN(GaugeHeader, generate,    0x1C, 4);
GAUGE_PIN(GaugeHeader, draw,        0x20, 4);
GAUGE_PIN(GaugeHeader, kill,        0x24, 4);
GAUGE_PIN(GaugeHeader, reserved28,  0x28, 4);
GAUGE_PIN(GaugeHeader, defaultSize, 0x2C, 4);
GAUGE_PIN(GaugeHeader, reserved30,  0x30, 32);
GAUGE_PIN(GaugeHeader, mouseList,   0x50, 4);
GAUGE_PIN(GaugeHeader, reserved54,  0x54, 4);

// A generation-700 header: the shared words and eight more reserved ones.
struct GaugeHeader700 {
    GaugeHeader head;
    std::uint32_t reserved58[8];
};
static_assert(sizeof(GaugeHeader700) == 0x78);
static_assert(alignof(GaugeHeader700) == 4);
GAUGE_PIN(GaugeHeader700, head,       0x00, 88);
GAUGE_PIN(GaugeHeader700, reserved58, 0x58, 32);

// ---------------------------------------------------------------------------------------
// Element records

struct PixelPoint {
    std::int32_t x;
    std::int32_t y;
    bool operator==(const PixelPoint&) const = default;
};
static_assert(sizeof(PixelPoint) == 8);
static_assert(alignof(PixelPoint) == 4);
GAUGE_PIN(PixelPoint, x,    0, 4);
GAUGE_PIN(PixelPoint, y,    4, 4);

// The host's record of a bitmap it loaded, in host memory: a generation-610 static image's
// image slot points at one, and the bitmap's pixel size lies four bytes into it.
struct HostImage {
    std::uint32_t resource;
    PixelPoint size;                      // width, height
    std::uint32_t bitsPerPixel;
};
static_assert(sizeof(HostImage) == 16);
static_assert(alignof(HostImage) == 4);
GAUGE_PIN(HostImage, resource,      0, 4);
GAUGE_PIN(HostImage, size,          4, 8);
GAUGE_PIN(HostImage, bitsPerPixel, 12, 4);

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
GAUGE_PIN(FailureRecord, key,         0, 4);
GAUGE_PIN(FailureRecord, action,      4, 4);
GAUGE_PIN(FailureRecord, reserved,    8, 4);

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
GAUGE_PIN(NonlinearityPoint, point,          0, 8);
GAUGE_PIN(NonlinearityPoint, value,          8, 8);
GAUGE_PIN(NonlinearityPoint, hostDegrees,   16, 8);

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
GAUGE_PIN(ModuleVariable, token,                0, 4);
GAUGE_PIN(ModuleVariable, hostVariable,         4, 4);
GAUGE_PIN(ModuleVariable, hostType,             8, 4);
GAUGE_PIN(ModuleVariable, value,               12, 8);
GAUGE_PIN(ModuleVariable, hostPreviousValue,   20, 8);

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
GAUGE_PIN(ElementHeader, kind,                 0x00, 4);
GAUGE_PIN(ElementHeader, resource,             0x04, 4);
GAUGE_PIN(ElementHeader, position,             0x08, 8);
GAUGE_PIN(ElementHeader, hostPreviousPosition, 0x10, 8);
GAUGE_PIN(ElementHeader, pivot,                0x18, 8);
GAUGE_PIN(ElementHeader, gauge,                0x20, 4);
GAUGE_PIN(ElementHeader, hostPreviousElement,  0x24, 4);
GAUGE_PIN(ElementHeader, children,             0x28, 4);
GAUGE_PIN(ElementHeader, failures,             0x2C, 4);
GAUGE_PIN(ElementHeader, imageFlags,           0x30, 4);
GAUGE_PIN(ElementHeader, specialFlags,         0x34, 4);
GAUGE_PIN(ElementHeader, reserved,             0x38, 4);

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
GAUGE_PIN(StaticImageElement610, head,              0, 60);
GAUGE_PIN(StaticImageElement610, image,            60, 4);
GAUGE_PIN(StaticImageElement610, hostReserved40,   64, 16);

// Static image, generation 700: 96 bytes, the tail is the host's.
struct StaticImageElement700 {
    ElementHeader head;
    std::uint8_t hostReserved3C[36];
};
static_assert(sizeof(StaticImageElement700) == 96);
static_assert(alignof(StaticImageElement700) == 4);
GAUGE_PIN(StaticImageElement700, head,              0, 60);
GAUGE_PIN(StaticImageElement700, hostReserved3C,   60, 36);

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
GAUGE_PIN(NeedleElement610, head,                0, 60);
GAUGE_PIN(NeedleElement610, source,             60, 28);
GAUGE_PIN(NeedleElement610, callback,           88, 4);
GAUGE_PIN(NeedleElement610, hostReserved5C,     92, 12);
GAUGE_PIN(NeedleElement610, point,             104, 8);
GAUGE_PIN(NeedleElement610, calibration,       112, 4);
GAUGE_PIN(NeedleElement610, calibrationCount,  116, 4);
GAUGE_PIN(NeedleElement610, rateLimit,         120, 4);
GAUGE_PIN(NeedleElement610, hostReserved7C,    124, 100);
static_assert(offsetof(NeedleElement610, source.value) == 72);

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
GAUGE_PIN(NeedleElement700, head,                0, 60);
GAUGE_PIN(NeedleElement700, source,             60, 28);
GAUGE_PIN(NeedleElement700, hostReserved58,     88, 24);
GAUGE_PIN(NeedleElement700, calibration,       112, 4);
GAUGE_PIN(NeedleElement700, calibrationCount,  116, 4);
GAUGE_PIN(NeedleElement700, rateLimit,         120, 4);
GAUGE_PIN(NeedleElement700, hostReserved7C,    124, 100);
GAUGE_PIN(NeedleElement700, callback,          224, 4);
GAUGE_PIN(NeedleElement700, hostReservedE4,    228, 8);
static_assert(offsetof(NeedleElement700, source.value) == 72);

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
GAUGE_PIN(IconElement, head,              0, 60);
GAUGE_PIN(IconElement, source,           60, 28);
GAUGE_PIN(IconElement, hostReserved58,   88, 4);
GAUGE_PIN(IconElement, mode,             92, 4);
GAUGE_PIN(IconElement, hostReserved60,   96, 16);
GAUGE_PIN(IconElement, iconCount,       112, 4);
GAUGE_PIN(IconElement, hostReserved74,  116, 16);
GAUGE_PIN(IconElement, callback,        132, 4);
static_assert(offsetof(IconElement, source.value) == 72);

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
static_assert(sizeof(MouseBox) == 16);
GAUGE_PIN(MouseBox, x,         0, 4);
GAUGE_PIN(MouseBox, y,         4, 4);
GAUGE_PIN(MouseBox, width,     8, 4);
GAUGE_PIN(MouseBox, height,   12, 4);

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
GAUGE_PIN(MouseRect, kind,       0, 4);
GAUGE_PIN(MouseRect, box,        4, 16);
GAUGE_PIN(MouseRect, cursor,    20, 4);
GAUGE_PIN(MouseRect, helpId,    24, 4);
GAUGE_PIN(MouseRect, flags,     28, 4);
GAUGE_PIN(MouseRect, eventId,   32, 4);
GAUGE_PIN(MouseRect, click,     36, 4);
GAUGE_PIN(MouseRect, data,      40, 4);

#pragma pack(pop)

}  // namespace frame
