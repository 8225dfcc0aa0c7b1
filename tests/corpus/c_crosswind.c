/* c_crosswind: a crosswind needle written in C and built with the C compiler and its runtime
   (gcc -shared -O2). The needle reads the wind's component across the runway, wind (token
   1001) times the sine of the angle between wind and runway (token 1005, degrees), and the
   callback keeps that reading as text (snprintf) for its tooltip. At an angle of 90 degrees
   the sine is 1: the needle reads the wind itself and draws the pixels of the fixtures'
   "descending" gauge at the same value (its records are those of needle_gauge.h, in C). */
#include <math.h>
#include <stdio.h>

#include "c_records.h"

/* The two exports (gauge.def). */
struct ImportEntry ImportTable[3] = {
    {0x0F, 0},   /* the host stores its PanelServices here */
    {2, 0},
    {0, 0},
};

/* The angle, read through the host at every reading. */
static struct ModuleVariable angleVariable = {1005};
/* The reading as text, rewritten at every call. */
static char readout[48];

static double GAUGE_CALL Crosswind(const struct NeedleElement700* needle)
{
    ImportTable[0].services->lookupVariable(&angleVariable);
    const double crosswind = needle->source.value * sin(angleVariable.value * (M_PI / 180.0));
    snprintf(readout, sizeof readout, "crosswind %.1f kt", crosswind);
    return crosswind;
}

extern struct GaugeHeader gauge;
static struct NeedleElement700 needle;

static const struct NonlinearityPoint scale[] = {
    {{0, 20}, 100.0, 0.0},
    {{20, 0}, 50.0, 0.0},
    {{40, 20}, 0.0, 0.0},
};

static struct ElementHeader* const faceChildren[] = {&needle.head, 0};

static struct StaticImageElement700 face = {
    .head = {
        .kind       = 0,
        .resource   = 0x100,
        .position   = {5, 0},
        .gauge      = &gauge,
        .children   = faceChildren,
        .imageFlags = 0x1,
    },
};

static struct NeedleElement700 needle = {
    .head = {
        .kind       = 1,
        .resource   = 0x200,
        .position   = {20, 20},
        .pivot      = {0, 2},
        .gauge      = &gauge,
        .imageFlags = 0x3,
    },
    .source           = {.token = 1001},   /* wind */
    .calibration      = scale,
    .calibrationCount = 3,
    .callback         = Crosswind,
};

static struct ElementHeader* const elements[] = {&face.head, 0};

static struct MouseRect mouse[3] = {
    {.kind = 1, .box = {10, 10, 20, 20}, .cursor = -1, .helpId = 0xAA00},
    {.kind = 3, .cursor = -1},
    {.kind = 0, .cursor = -1},
};

/* Each lifecycle routine hands the element tree to the matching host service; before the
   host has stored its table there is nobody to hand it to. */
#define HOST ImportTable[0].services
static uint32_t GAUGE_CALL Query(void) { return HOST ? HOST->elementListQuery(&face.head) : 0; }
static uint32_t GAUGE_CALL Install(uint32_t handle) { return HOST ? HOST->elementListInstall(&face.head, handle) : 0; }
static uint32_t GAUGE_CALL Initialize(void) { return HOST ? HOST->elementListInitialize(&face.head) : 0; }
static uint32_t GAUGE_CALL Update(void) { return HOST ? HOST->elementListUpdate(&face.head) : 0; }
static uint32_t GAUGE_CALL Generate(uint32_t phase) { return HOST ? HOST->elementListGenerate(&face.head, phase) : 0; }
static uint32_t GAUGE_CALL Draw(void) { return HOST ? HOST->elementListPlot(&face.head) : 0; }
static uint32_t GAUGE_CALL Kill(void) { return HOST ? HOST->elementListKill(&face.head) : 0; }

struct GaugeHeader gauge = {
    .version     = 700,
    .name        = CORPUS_GAUGE_NAME,
    .elements    = elements,
    .query       = Query,
    .install     = Install,
    .initialize  = Initialize,
    .update      = Update,
    .generate    = Generate,
    .draw        = Draw,
    .kill        = Kill,
    .defaultSize = 45,
    .mouseList   = mouse,
};

static void GAUGE_CALL ModuleInit(void) {}
static void GAUGE_CALL ModuleDeinit(void) {}

struct ModuleLinkage1 Linkage = {
    .moduleId     = 0x13,
    .moduleInit   = ModuleInit,
    .moduleDeinit = ModuleDeinit,
    .gauges       = {&gauge, 0},
};
