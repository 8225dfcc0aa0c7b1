// A module whose one global object has a constructor that does work: the number it keeps is
// read from another object when the module starts, so no compiler can fold it into data.
#include "GaugeKit.h"

using namespace frame;

extern "C" {
extern ImportEntry ImportTable[2];
extern ModuleLinkage<0> Linkage;
}

extern volatile std::uint32_t startValue;

struct Started {
    std::uint32_t value;
    Started() : value(startValue) {}
};
Started started;   // its constructor runs only where a runtime runs constructors

volatile std::uint32_t startValue = 7;

extern "C" {
constinit ImportEntry ImportTable[2] = {{.id = PanelServicesEntry}, {.id = 0}};
constinit ModuleLinkage<0> Linkage = LinkageOf();
}
