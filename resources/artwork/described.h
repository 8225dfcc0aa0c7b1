// A round dial and its needle drawn from a few numbers (its size, sweep, range, ticks,
// numbers, label, colours and needle), with the calibration points that make the needle
// meet the drawn ticks: `gaugebench dial` draws a description file through it.
//
// Agreement by construction: each long tick ends on a whole pixel, the calibration point the
// host turns the needle towards, and is drawn in the direction of that pixel; the short
// ticks between two long ones are spaced as the host turns the needle between two points
// (evenly in angle), so the needle stands on every tick at the tick's value.
#pragma once

#include "artwork.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace artwork {

enum class NeedleShape { Bar, Pointed, Tapered };

struct DialStyle {
    int size = 120;                     // width and height in pixels
    double startDegrees = -135;         // where the minimum stands, clockwise from 12 o'clock
    double endDegrees = 135;            // where the maximum stands; start < end <= start + 360
    double minimum = 0, maximum = 100;  // minimum < maximum
    double major = 10;                  // a long tick every `major` from the minimum
    double minor = 0;                   // a short tick every `minor`; 0 for none
    bool numbers = true;                // the value of each long tick beside it
    std::string label;                  // UTF-8, one line, below the hub; empty for none
    Rgb face{32, 32, 32}, rim{150, 150, 150}, ticks{235, 235, 235}, numberColour{235, 235, 235},
        labelColour{123, 165, 189};
    NeedleShape needleShape = NeedleShape::Pointed;
    int needleLength = 0;               // pixels from the turning point to the tip; 0: the ticks' outer end
    int needleWidth = 5;                // pixels across, odd
    Rgb needleColour{255, 140, 0};
};

// Where things stand on a dial of this size, in dial pixels.
struct DialGeometry {
    int centre = 0;        // the needle turns about pixel (centre, centre)
    int tickOuter = 0;     // pixels from the centre to the ticks' outer end (inclusive)
    int majorLength = 0, minorLength = 0;
    double majorWidth = 0, minorWidth = 0;
    static DialGeometry Of(int size);
};

struct CalibrationMark {
    int x = 0, y = 0;     // the long tick's outer end, in dial pixels
    double value = 0;
    double degrees = 0;   // the direction of (x, y) from the centre, clockwise from 12 o'clock
    bool numbered = false;
};

// The calibration points: one per long tick, and the maximum when no long tick falls on it.
std::vector<CalibrationMark> CalibrationMarks(const DialStyle& style);

// The degrees the host turns the needle through from the first mark to the last: the sum of
// the clockwise turns between successive marks (a turn of 0 counts as a whole turn, as the
// host counts it). It matches end - start unless two marks fall on one pixel.
double MarkedSweep(const std::vector<CalibrationMark>& marks);

struct DrawnDial {
    IndexedImage dial;
    IndexedImage needle;
    int needlePivotX = 0, needlePivotY = 0;   // the turning point on the needle's bitmap
    DialGeometry geometry;
    std::vector<CalibrationMark> marks;
};

// Why a dial's label cannot be drawn: a character the font has no glyph for, or no place on
// the face clear of the numbers and ticks (the message names the number in the way).
struct LabelError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The label goes a third of the way down from the hub; where it would touch a number or a
// tick there, it moves up or down (and then narrows) to the nearest place clear of both.
// Throws LabelError when there is none, std::runtime_error when a font cannot be read.
DrawnDial DrawDial(const DialStyle& style, const Font& font);

// The characters of UTF-8 text; none when the text is not well-formed UTF-8 (a sequence cut
// short, an overlong form, a surrogate, a value above U+10FFFF).
std::optional<std::u32string> Utf8Characters(std::string_view text);

// A value as a dial prints it: whole numbers without a point (-40, 1000), others with up to
// six significant digits (0.25, 1.5).
std::string DialNumber(double value);

}  // namespace artwork
