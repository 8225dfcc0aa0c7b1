// The airspeed, engine speed and G-load bitmaps: the two 220 x 220 dials in five colours
// and the two needles that turn about pixel (6, 12) of a 112 x 25 bitmap.
#include "artwork.h"

#include <array>
#include <cmath>
#include <span>

namespace artwork {
namespace {

// Palette of the five-colour dials and of the needles.
enum : std::uint8_t { kBlack = 0, kFace = 1, kCream = 2, kDarkRed = 3, kSteelBlue = 4 };

IndexedImage DialCanvas(int width, int height) {
    IndexedImage image(width, height, kBlack);
    image.palette[kBlack] = {0, 0, 0};
    image.palette[kFace] = {8, 8, 8};
    image.palette[kCream] = {255, 255, 222};
    image.palette[kDarkRed] = {156, 0, 0};
    image.palette[kSteelBlue] = {123, 165, 189};
    return image;
}

// The face disc: 214 pixels across, filling columns and rows 3 to 216.
void DrawFace(cairo_t* cr) { cairo_arc(cr, 110.0, 110.0, 107.0, 0, 2 * M_PI); }

struct Legend {
    const char* text;
    Box box;
    std::uint8_t colour;
};

void StampLegends(IndexedImage& image, const Font& font, std::span<const Legend> legends) {
    for (const Legend& l : legends) Stamp(image, FitText(image.width, image.height, font, l.text, l.box), l.colour);
}

// The needle shared by the airspeed and G-load gauges, and the engine speed needle: a bar
// on rows 9 to 15 from column 13, closing in a point at (111, 12).
IndexedImage Needle(Rgb colour) {
    IndexedImage image(112, 25, kBlack);
    image.palette[1] = colour;
    constexpr std::array<int, 7> rowEnds{105, 107, 109, 111, 109, 107, 105};
    for (int row = 0; row < 7; ++row)
        for (int x = 13; x <= rowEnds[row]; ++x) image.at(x, 9 + row) = 1;
    return image;
}

}  // namespace

IndexedImage AirspeedBackground() { return DialCanvas(220, 220); }

IndexedImage LightGreyNeedle() { return Needle({224, 224, 224}); }

IndexedImage DarkRedNeedle() { return Needle({156, 0, 0}); }

IndexedImage EngineSpeedDial(const Fonts& fonts) {
    IndexedImage image = DialCanvas(220, 220);
    Stamp(image, DrawMask(220, 220, [](cairo_t* cr) { DrawFace(cr); cairo_fill(cr); }), kFace);

    // 70 marks, one per 2 percent, clockwise from 12 o'clock about the centre dot; every
    // fifth is long; 102 to 138 percent is the red band.
    for (int i = 0; i < 70; ++i) {
        const bool isLong = i % 5 == 0;
        const int percent = 2 * i;
        const std::uint8_t colour = percent >= 102 && percent <= 138 ? kDarkRed : kCream;
        Stamp(image, DrawMask(220, 220, [&](cairo_t* cr) {
                  RadialBar(cr, 109, 109, i * 360.0 / 70.0, isLong ? 86 : 93, 105, isLong ? 3 : 2);
              }),
              colour);
    }

    static constexpr Legend legends[] = {
        {"0", {104, 31, 115, 48}, kCream},    {"20", {148, 54, 172, 71}, kCream},
        {"40", {163, 118, 188, 135}, kCream}, {"60", {133, 163, 157, 180}, kCream},
        {"80", {64, 163, 88, 180}, kCream},   {"100", {31, 116, 67, 133}, kCream},
        {"120", {46, 55, 82, 72}, kDarkRed},  {"RPM", {92, 130, 131, 144}, kSteelBlue},
    };
    StampLegends(image, fonts.sansCondensedBold, legends);
    image.at(109, 109) = kCream;
    return image;
}

IndexedImage GLoadDial(const Fonts& fonts) {
    IndexedImage image = DialCanvas(220, 220);
    // The upper part of the face disc, cut off straight below row 112.
    Stamp(image, DrawMask(220, 220, [](cairo_t* cr) {
              cairo_rectangle(cr, 0, 0, 220, 113);
              cairo_clip(cr);
              DrawFace(cr);
              cairo_fill(cr);
          }),
          kFace);

    // 36 marks, one per 0.4, from 9 o'clock clockwise over the top to 3 o'clock about the
    // centre dot (109, 110); every fifth is long; cream up to 6.8, dark red from 7.2.
    for (int i = 0; i < 36; ++i) {
        const bool isLong = i % 5 == 0;
        const std::uint8_t colour = i < 18 ? kCream : kDarkRed;
        Stamp(image, DrawMask(220, 220, [&](cairo_t* cr) {
                  RadialBar(cr, 109, 110, -90.0 + i * 180.0 / 35.0, isLong ? 86 : 93, 105, isLong ? 3 : 2);
              }),
              colour);
    }

    static constexpr Legend legends[] = {
        {"0", {29, 103, 39, 118}, kCream},     {"2", {38, 68, 48, 83}, kCream},
        {"4", {56, 42, 66, 57}, kCream},       {"6", {86, 30, 96, 45}, kCream},
        {"8", {122, 30, 132, 45}, kDarkRed},   {"10", {143, 47, 164, 62}, kDarkRed},
        {"12", {161, 73, 182, 88}, kDarkRed},  {"14", {168, 103, 189, 118}, kDarkRed},
        {"G's", {94, 71, 123, 86}, kSteelBlue},
    };
    StampLegends(image, fonts.sansCondensedBold, legends);
    image.at(109, 110) = kCream;
    return image;
}

}  // namespace artwork
