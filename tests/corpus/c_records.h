/* The gauge records in C, for the corpus's C gauge: the layout of frame/GaugeFrame.h (the C++
   header the other gauges include), written out as a C gauge's author writes it, with the
   same 4-byte packing and a size check on every record. Only the records a needle gauge
   needs are here. */
#ifndef CORPUS_C_RECORDS_H
#define CORPUS_C_RECORDS_H

#include <stdint.h>

#define GAUGE_CALL __attribute__((stdcall))

#pragma pack(push, 4)

struct ElementHeader;
struct GaugeHeader;
struct MouseRect;
struct ModuleVariable;

/* The host's services, by byte offset; the host stores the table's address in ImportTable
   entry 0x0F before it calls any routine. */
typedef uint32_t(GAUGE_CALL* RootService)(struct ElementHeader* root);
typedef uint32_t(GAUGE_CALL* RootArgumentService)(struct ElementHeader* root, uint32_t argument);
struct PanelServices {
    uint32_t hostReserved00[0x60 / 4];
    RootService elementListQuery;              /* 0x60 */
    RootArgumentService elementListInstall;    /* 0x64 */
    RootService elementListInitialize;         /* 0x68 */
    RootService elementListUpdate;             /* 0x6C */
    RootArgumentService elementListGenerate;   /* 0x70 */
    RootService elementListPlot;               /* 0x74 */
    uint32_t hostReserved78;
    RootService elementListKill;               /* 0x7C */
    uint32_t hostReserved80[(0xA0 - 0x80) / 4];
    /* Writes the variable's current value into its value field. */
    uint32_t(GAUGE_CALL* lookupVariable)(struct ModuleVariable* variable);   /* 0xA0 */
};
_Static_assert(sizeof(struct PanelServices) == 0xA4, "PanelServices");

struct ImportEntry {
    uint32_t id;
    const struct PanelServices* services;
};
_Static_assert(sizeof(struct ImportEntry) == 8, "ImportEntry");

typedef void(GAUGE_CALL* ModuleRoutine)(void);
typedef uint32_t(GAUGE_CALL* GaugeRoutine)(void);
typedef uint32_t(GAUGE_CALL* InstallRoutine)(uint32_t resourceHandle);
typedef uint32_t(GAUGE_CALL* GenerateRoutine)(uint32_t phase);

struct ModuleLinkage1 {
    uint32_t moduleId;   /* 0x13 */
    ModuleRoutine moduleInit;
    ModuleRoutine moduleDeinit;
    uint32_t reserved0C[3];
    struct GaugeHeader* gauges[2];   /* ended by a null entry */
};
_Static_assert(sizeof(struct ModuleLinkage1) == 0x20, "ModuleLinkage");

struct GaugeHeader {
    uint32_t version;   /* 700 */
    const char* name;
    struct ElementHeader* const* elements;
    GaugeRoutine query;
    InstallRoutine install;
    GaugeRoutine initialize;
    GaugeRoutine update;
    GenerateRoutine generate;
    GaugeRoutine draw;
    GaugeRoutine kill;
    uint32_t reserved28;
    uint32_t defaultSize;
    uint32_t reserved30[8];
    struct MouseRect* mouseList;
    uint32_t reserved54;
    uint32_t reserved58[8];   /* generation 700 */
};
_Static_assert(sizeof(struct GaugeHeader) == 0x78, "GaugeHeader700");

struct PixelPoint {
    int32_t x, y;
};

struct ElementHeader {
    uint32_t kind;   /* 0 static image, 1 needle, 4 icon */
    uint32_t resource;
    struct PixelPoint position;
    struct PixelPoint hostPreviousPosition;
    struct PixelPoint pivot;
    struct GaugeHeader* gauge;
    uint32_t hostPreviousElement;
    struct ElementHeader* const* children;
    const void* failures;
    uint32_t imageFlags;   /* 1 transparent, 2 erase first */
    uint32_t specialFlags;
    uint32_t reserved;
};
_Static_assert(sizeof(struct ElementHeader) == 60, "ElementHeader");

struct StaticImageElement700 {
    struct ElementHeader head;
    uint8_t hostReserved3C[36];
};
_Static_assert(sizeof(struct StaticImageElement700) == 96, "StaticImageElement700");

struct NonlinearityPoint {
    struct PixelPoint point;
    double value;
    double hostDegrees;
};
_Static_assert(sizeof(struct NonlinearityPoint) == 24, "NonlinearityPoint");

struct ModuleVariable {
    uint32_t token;
    uint32_t hostVariable;
    uint32_t hostType;
    double value;   /* the host writes the current value here */
    uint64_t hostPreviousValue;
};
_Static_assert(sizeof(struct ModuleVariable) == 28, "ModuleVariable");

struct NeedleElement700;
typedef double(GAUGE_CALL* NeedleCallback700)(const struct NeedleElement700* needle);
struct NeedleElement700 {
    struct ElementHeader head;
    struct ModuleVariable source;
    uint8_t hostReserved58[24];
    const struct NonlinearityPoint* calibration;
    uint32_t calibrationCount;
    int32_t rateLimit;
    uint8_t hostReserved7C[100];
    NeedleCallback700 callback;
    uint8_t hostReservedE4[8];
};
_Static_assert(sizeof(struct NeedleElement700) == 236, "NeedleElement700");

struct MouseRect {
    uint32_t kind;   /* 1 parent, 2 child, 3 end of parent, 0 end of list */
    int32_t box[4];
    int32_t cursor;   /* -1: none */
    uint32_t helpId;
    uint32_t flags;
    uint32_t eventId;
    void* click;
    uint32_t data;
};
_Static_assert(sizeof(struct MouseRect) == 44, "MouseRect");

#pragma pack(pop)

#endif
