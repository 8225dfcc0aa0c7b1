// Every bitmap of both modules, drawn to the gauges' geometry.
#pragma once

#include "bitmap.h"
#include "canvas.h"

namespace artwork {

struct Fonts {
    Font sansBold;            // labels of the nozzle dial
    Font sansCondensedBold;   // numbers and labels of the cockpit dials
};

// lorvic
IndexedImage AirspeedBackground();                         // 0x1000
IndexedImage LightGreyNeedle();                            // 0x1100
IndexedImage EngineSpeedDial(const Fonts& fonts);          // 0x1200
IndexedImage DarkRedNeedle();                              // 0x1300
IndexedImage GLoadDial(const Fonts& fonts);                // 0x1400
enum class Lamp { Unlit, Red, Green };
IndexedImage AfterburnerLamp(Lamp lamp);                   // 0x1500, 0x1600, 0x1601
IndexedImage FuelSelectorBlank();                          // 0x2100, 0x2109
TrueColourImage FuelSelectorBlankTrueColour();             // 0x2105, 0x2106
IndexedImage FuelSelectorKnob(double pointerDegrees);      // 0x2101 to 0x2104, 0x2107, 0x2108

// QVX_ZK8.nozzle.1
IndexedImage NozzleDial(const Fonts& fonts);               // 0x1000
IndexedImage NozzleNeedle();                               // 0x2000

}  // namespace artwork
