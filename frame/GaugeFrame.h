// The binary layout shared by a gauge module and the host panel that loads it.
//
// Every record here is read by the host in the module's own memory at fixed byte
// offsets, so the layout is pinned: fixed-width fields, 4-byte packing (a 64-bit float
// inside a record starts on the next 4-byte boundary), a static_assert on the size of
// each record, and a pin of the type, offset, size and owner of every field, reserved ones
// included (GAUGE_PIN).
//
// One header, two builds. In the 32-bit module build a pointer field is the module's own
// pointer (the records are initialised with addresses of other records and functions);
// compiled anywhere else, as in the host, the same field is the 32-bit module address it
// holds, so the host reads a record by copying its bytes into these types. The layout
// checks below compile, and must hold, in both builds.
//
// Ownership: the module defines the records as statically initialised data and its
// code never writes them. The host fills the stretches named host* and the value fields
// of variables while the gauges run (the rows whose owner is Host). Those stretches are
// zero in the module's data, and every record that holds one is writable; element lists
// and failure lists, which the host only reads, may be read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "GaugeCompiler.h"

namespace frame {

// Who writes a field. Module: the module's own data, which the host only reads. Host: the
// host fills it while the gauges run (in the module's data it is zero).
enum class Owner : std::uint8_t {
    Module,
    Host,
};

// The row of the field that starts `Offset` bytes into Record: its type, size and owner.
// Declared by GAUGE_PIN only; the host walks a record's rows to find what is its own.
template <typename Record, std::size_t Offset>
struct Pin;

}  // namespace frame

// A field's type, offset, size and owner in its record, one line a field: the records'
// layout table. Written inside namespace frame. The checks fail the build of either side
// when a field moves, changes size or changes type (a signed field made unsigned too).
#define GAUGE_PIN(Record, field, FieldType, at, bytes, who)                                   \
    static_assert(offsetof(Record, field) == (at) && sizeof(Record::field) == (bytes),         \
                  #Record "::" #field " moved or changed size");                               \
    static_assert(std::is_same_v<decltype(Record::field), FieldType>,                          \
                  #Record "::" #field " is no longer " #FieldType);                            \
    template <>                                                                                \
    struct Pin<Record, (at)> {                                                                 \
        using Type = FieldType;                                                                \
        static constexpr std::uint32_t size = (bytes);                                         \
        static constexpr Owner owner = Owner::who;                                             \
    }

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

// Each service's function type, by name, for the table's layout rows.
namespace ServiceFunction {
#define GAUGE_SERVICE_FUNCTION(name, result, ...) using name = GAUGE_FUNCTION(result, __VA_ARGS__);
#define GAUGE_NO_GAP(name, bytes)
GAUGE_PANEL_SERVICES(GAUGE_SERVICE_FUNCTION, GAUGE_NO_GAP)
#undef GAUGE_SERVICE_FUNCTION
#undef GAUGE_NO_GAP
}  // namespace ServiceFunction
static_assert(sizeof(PanelServices) == 0xA4);
static_assert(alignof(PanelServices) == 4);
GAUGE_PIN(PanelServices, hostReserved00,        std::uint32_t[24],                      0x00,  96, Host);
GAUGE_PIN(PanelServices, ElementListQuery,      ServiceFunction::ElementListQuery,      0x60,   4, Host);
GAUGE_PIN(PanelServices, ElementListInstall,    ServiceFunction::ElementListInstall,    0x64,   4, Host);
GAUGE_PIN(PanelServices, ElementListInitialize, ServiceFunction::ElementListInitialize, 0x68,   4, Host);
GAUGE_PIN(PanelServices, ElementListUpdate,     ServiceFunction::ElementListUpdate,     0x6C,   4, Host);
GAUGE_PIN(PanelServices, ElementListGenerate,   ServiceFunction::ElementListGenerate,   0x70,   4, Host);
GAUGE_PIN(PanelServices, ElementListPlot,       ServiceFunction::ElementListPlot,       0x74,   4, Host);
GAUGE_PIN(PanelServices, hostReserved78,        std::uint32_t[1],                       0x78,   4, Host);
GAUGE_PIN(PanelServices, ElementListKill,       ServiceFunction::ElementListKill,       0x7C,   4, Host);
GAUGE_PIN(PanelServices, MouseListInstall,      ServiceFunction::MouseListInstall,      0x80,   4, Host);
GAUGE_PIN(PanelServices, MouseListRegister,     ServiceFunction::MouseListRegister,     0x84,   4, Host);
GAUGE_PIN(PanelServices, MouseListUnregister,   ServiceFunction::MouseListUnregister,   0x88,   4, Host);
GAUGE_PIN(PanelServices, hostReserved8C,        std::uint32_t[1],                       0x8C,   4, Host);
GAUGE_PIN(PanelServices, TriggerKeyEvent,       ServiceFunction::TriggerKeyEvent,       0x90,   4, Host);
GAUGE_PIN(PanelServices, hostReserved94,        std::uint32_t[1],                       0x94,   4, Host);
GAUGE_PIN(PanelServices, InitializeVariable,    ServiceFunction::InitializeVariable,    0x98,   4, Host);
GAUGE_PIN(PanelServices, hostReserved9C,        std::uint32_t[1],                       0x9C,   4, Host);
GAUGE_PIN(PanelServices, LookupVariable,        ServiceFunction::LookupVariable,        0xA0,   4, Host);

// One entry of the exported ImportTable: an identifier and a pointer that the host fills
// after loading the module. Entry 0x0F receives PanelServices; any other entry is the
// host's alone and no module code reads it. A table ends with identifier 0.
struct ImportEntry {
    std::uint32_t id;
    ModulePointer<const PanelServices> services;
};
static_assert(sizeof(ImportEntry) == 8);
static_assert(alignof(ImportEntry) == 4);
GAUGE_PIN(ImportEntry, id,       std::uint32_t,                      0,   4, Module);
GAUGE_PIN(ImportEntry, services, ModulePointer<const PanelServices>, 4,   4, Host);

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
GAUGE_PIN(ModuleLinkage<1>, moduleId,     std::uint32_t,                 0x00,   4, Module);
GAUGE_PIN(ModuleLinkage<1>, moduleInit,   ModuleRoutine,                 0x04,   4, Module);
GAUGE_PIN(ModuleLinkage<1>, moduleDeinit, ModuleRoutine,                 0x08,   4, Module);
GAUGE_PIN(ModuleLinkage<1>, reserved0C,   std::uint32_t[3],              0x0C,  12, Module);
GAUGE_PIN(ModuleLinkage<1>, gauges,       ModulePointer<GaugeHeader>[2], 0x18,   8, Module);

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
GAUGE_PIN(GaugeHeader, version,     Generation,                          0x00,   4, Module);
GAUGE_PIN(GaugeHeader, name,        ModulePointer<const char>,           0x04,   4, Module);
GAUGE_PIN(GaugeHeader, elements,    ModulePointer<ElementHeader* const>, 0x08,   4, Module);
GAUGE_PIN(GaugeHeader, query,       GaugeRoutine,                        0x0C,   4, Module);
GAUGE_PIN(GaugeHeader, install,     InstallRoutine,                      0x10,   4, Module);
GAUGE_PIN(GaugeHeader, initialize,  GaugeRoutine,                        0x14,   4, Module);
GAUGE_PIN(GaugeHeader, update,      GaugeRoutine,                        0x18,   4, Module);
GAUGE_PIN(GaugeHeader, generate,    GenerateRoutine,                     0x1C,   4, Module);
GAUGE_PIN(GaugeHeader, draw,        GaugeRoutine,                        0x20,   4, Module);
GAUGE_PIN(GaugeHeader, kill,        GaugeRoutine,                        0x24,   4, Module);
GAUGE_PIN(GaugeHeader, reserved28,  std::uint32_t,                       0x28,   4, Module);
GAUGE_PIN(GaugeHeader, defaultSize, std::uint32_t,                       0x2C,   4, Module);
GAUGE_PIN(GaugeHeader, reserved30,  std::uint32_t[8],                    0x30,  32, Module);
GAUGE_PIN(GaugeHeader, mouseList,   ModulePointer<MouseRect>,            0x50,   4, Module);
GAUGE_PIN(GaugeHeader, reserved54,  std::uint32_t,                       0x54,   4, Module);

// A generation-700 header: the shared words and eight more reserved ones.
struct GaugeHeader700 {
    GaugeHeader head;
    std::uint32_t reserved58[8];
};
static_assert(sizeof(GaugeHeader700) == 0x78);
static_assert(alignof(GaugeHeader700) == 4);
GAUGE_PIN(GaugeHeader700, head,       GaugeHeader,      0x00,  88, Module);
GAUGE_PIN(GaugeHeader700, reserved58, std::uint32_t[8], 0x58,  32, Module);

// ---------------------------------------------------------------------------------------
// Element records

struct PixelPoint {
    std::int32_t x;
    std::int32_t y;
    bool operator==(const PixelPoint&) const = default;
};
static_assert(sizeof(PixelPoint) == 8);
static_assert(alignof(PixelPoint) == 4);
GAUGE_PIN(PixelPoint, x, std::int32_t, 0,   4, Module);
GAUGE_PIN(PixelPoint, y, std::int32_t, 4,   4, Module);

// The host's record of a bitmap it loaded, in host memory: a generation-610 static image's
// image slot points at one, and the bitmap's pixel size lies four bytes into it.
struct HostImage {
    std::uint32_t resource;
    PixelPoint size;                      // width, height
    std::uint32_t bitsPerPixel;
};
static_assert(sizeof(HostImage) == 16);
static_assert(alignof(HostImage) == 4);
GAUGE_PIN(HostImage, resource,     std::uint32_t,  0,   4, Host);
GAUGE_PIN(HostImage, size,         PixelPoint,     4,   8, Host);
GAUGE_PIN(HostImage, bitsPerPixel, std::uint32_t, 12,   4, Host);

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
GAUGE_PIN(FailureRecord, key,      std::uint32_t, 0,   4, Module);
GAUGE_PIN(FailureRecord, action,   std::uint32_t, 4,   4, Module);
GAUGE_PIN(FailureRecord, reserved, std::uint32_t, 8,   4, Module);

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
GAUGE_PIN(NonlinearityPoint, point,       PixelPoint,  0,   8, Module);
GAUGE_PIN(NonlinearityPoint, value,       double,      8,   8, Module);
GAUGE_PIN(NonlinearityPoint, hostDegrees, double,     16,   8, Host);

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
GAUGE_PIN(ModuleVariable, token,             std::uint32_t,  0,   4, Module);
GAUGE_PIN(ModuleVariable, hostVariable,      std::uint32_t,  4,   4, Host);
GAUGE_PIN(ModuleVariable, hostType,          std::uint32_t,  8,   4, Host);
GAUGE_PIN(ModuleVariable, value,             VariableValue, 12,   8, Host);
GAUGE_PIN(ModuleVariable, hostPreviousValue, std::uint64_t, 20,   8, Host);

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
GAUGE_PIN(ElementHeader, kind,                 ElementKind,                         0x00,   4, Module);
GAUGE_PIN(ElementHeader, resource,             std::uint32_t,                       0x04,   4, Module);
GAUGE_PIN(ElementHeader, position,             PixelPoint,                          0x08,   8, Module);
GAUGE_PIN(ElementHeader, hostPreviousPosition, PixelPoint,                          0x10,   8, Host);
GAUGE_PIN(ElementHeader, pivot,                PixelPoint,                          0x18,   8, Module);
GAUGE_PIN(ElementHeader, gauge,                ModulePointer<GaugeHeader>,          0x20,   4, Module);
GAUGE_PIN(ElementHeader, hostPreviousElement,  std::uint32_t,                       0x24,   4, Host);
GAUGE_PIN(ElementHeader, children,             ModulePointer<ElementHeader* const>, 0x28,   4, Module);
GAUGE_PIN(ElementHeader, failures,             ModulePointer<const FailureRecord>,  0x2C,   4, Module);
GAUGE_PIN(ElementHeader, imageFlags,           std::uint32_t,                       0x30,   4, Module);
GAUGE_PIN(ElementHeader, specialFlags,         std::uint32_t,                       0x34,   4, Module);
GAUGE_PIN(ElementHeader, reserved,             std::uint32_t,                       0x38,   4, Module);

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
GAUGE_PIN(StaticImageElement610, head,           ElementHeader,                0,  60, Module);
GAUGE_PIN(StaticImageElement610, image,          ModulePointer<std::uint8_t>, 60,   4, Host);
GAUGE_PIN(StaticImageElement610, hostReserved40, std::uint8_t[16],            64,  16, Host);

// Static image, generation 700: 96 bytes, the tail is the host's.
struct StaticImageElement700 {
    ElementHeader head;
    std::uint8_t hostReserved3C[36];
};
static_assert(sizeof(StaticImageElement700) == 96);
static_assert(alignof(StaticImageElement700) == 4);
GAUGE_PIN(StaticImageElement700, head,           ElementHeader,     0,  60, Module);
GAUGE_PIN(StaticImageElement700, hostReserved3C, std::uint8_t[36], 60,  36, Host);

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
GAUGE_PIN(NeedleElement610, head,             ElementHeader,                            0,  60, Module);
GAUGE_PIN(NeedleElement610, source,           ModuleVariable,                          60,  28, Module);
GAUGE_PIN(NeedleElement610, callback,         NeedleCallback610,                       88,   4, Module);
GAUGE_PIN(NeedleElement610, hostReserved5C,   std::uint8_t[12],                        92,  12, Host);
GAUGE_PIN(NeedleElement610, point,            PixelPoint,                             104,   8, Module);
GAUGE_PIN(NeedleElement610, calibration,      ModulePointer<const NonlinearityPoint>, 112,   4, Module);
GAUGE_PIN(NeedleElement610, calibrationCount, std::uint32_t,                          116,   4, Module);
GAUGE_PIN(NeedleElement610, rateLimit,        std::int32_t,                           120,   4, Module);
GAUGE_PIN(NeedleElement610, hostReserved7C,   std::uint8_t[100],                      124, 100, Host);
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
GAUGE_PIN(NeedleElement700, head,             ElementHeader,                            0,  60, Module);
GAUGE_PIN(NeedleElement700, source,           ModuleVariable,                          60,  28, Module);
GAUGE_PIN(NeedleElement700, hostReserved58,   std::uint8_t[24],                        88,  24, Host);
GAUGE_PIN(NeedleElement700, calibration,      ModulePointer<const NonlinearityPoint>, 112,   4, Module);
GAUGE_PIN(NeedleElement700, calibrationCount, std::uint32_t,                          116,   4, Module);
GAUGE_PIN(NeedleElement700, rateLimit,        std::int32_t,                           120,   4, Module);
GAUGE_PIN(NeedleElement700, hostReserved7C,   std::uint8_t[100],                      124, 100, Host);
GAUGE_PIN(NeedleElement700, callback,         NeedleCallback700,                      224,   4, Module);
GAUGE_PIN(NeedleElement700, hostReservedE4,   std::uint8_t[8],                        228,   8, Host);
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
GAUGE_PIN(IconElement, head,           ElementHeader,      0,  60, Module);
GAUGE_PIN(IconElement, source,         ModuleVariable,    60,  28, Module);
GAUGE_PIN(IconElement, hostReserved58, std::uint8_t[4],   88,   4, Host);
GAUGE_PIN(IconElement, mode,           std::uint32_t,     92,   4, Module);
GAUGE_PIN(IconElement, hostReserved60, std::uint8_t[16],  96,  16, Host);
GAUGE_PIN(IconElement, iconCount,      std::uint32_t,    112,   4, Module);
GAUGE_PIN(IconElement, hostReserved74, std::uint8_t[16], 116,  16, Host);
GAUGE_PIN(IconElement, callback,       IconCallback,     132,   4, Module);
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
GAUGE_PIN(MouseBox, x,      std::int32_t,  0,   4, Module);
GAUGE_PIN(MouseBox, y,      std::int32_t,  4,   4, Module);
GAUGE_PIN(MouseBox, width,  std::int32_t,  8,   4, Module);
GAUGE_PIN(MouseBox, height, std::int32_t, 12,   4, Module);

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
GAUGE_PIN(MouseRect, kind,    MouseKind,      0,   4, Module);
GAUGE_PIN(MouseRect, box,     MouseBox,       4,  16, Module);
GAUGE_PIN(MouseRect, cursor,  std::int32_t,  20,   4, Module);
GAUGE_PIN(MouseRect, helpId,  std::uint32_t, 24,   4, Module);
GAUGE_PIN(MouseRect, flags,   std::uint32_t, 28,   4, Module);
GAUGE_PIN(MouseRect, eventId, std::uint32_t, 32,   4, Module);
GAUGE_PIN(MouseRect, click,   ClickFunction, 36,   4, Module);
GAUGE_PIN(MouseRect, data,    std::uint32_t, 40,   4, Module);

#pragma pack(pop)

}  // namespace frame
