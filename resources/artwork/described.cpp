#include "described.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace artwork {
namespace {

constexpr double kPi = std::numbers::pi;

// Palette of a described dial; entry 0 is the pure black the panel leaves transparent.
enum : std::uint8_t { kBlack = 0, kFace = 1, kRim = 2, kTicks = 3, kNumbers = 4, kLabel = 5 };

double Wrap360(double degrees) {
    double r = std::fmod(degrees, 360.0);
    if (r < 0) r += 360.0;
    return r >= 360.0 ? 0.0 : r;
}

// The clockwise turn from one direction to the next, as the host measures it: the same
// direction twice is a whole turn.
double Turn(double from, double to) {
    const double span = Wrap360(to - from);
    return span == 0 ? 360.0 : span;
}

double DegreesOf(int centre, int x, int y) { return Wrap360(std::atan2(x - centre, centre - y) * 180.0 / kPi); }

// The text's capitals `height` pixels high, centred on (x, y).
void CentredText(cairo_t* cr, const Font& font, const std::string& text, double x, double y, double height) {
    TextCentred(cr, font, text, x + 0.5, y + 0.5 - height / 2, height);
}

}  // namespace

DialGeometry DialGeometry::Of(int size) {
    DialGeometry g;
    g.centre = (size - 1) / 2;
    const int rimWidth = std::max(2, size / 60);
    g.tickOuter = g.centre - 1 - rimWidth - std::max(1, size / 80);
    g.majorLength = std::max(5, static_cast<int>(std::lround(size * 0.07)));
    g.minorLength = std::max(3, g.majorLength * 11 / 20);
    g.majorWidth = std::max(2.0, size / 70.0);
    g.minorWidth = std::max(1.6, size / 110.0);
    return g;
}

std::vector<CalibrationMark> CalibrationMarks(const DialStyle& style) {
    const DialGeometry g = DialGeometry::Of(style.size);
    const double range = style.maximum - style.minimum;
    const double sweep = style.endDegrees - style.startDegrees;
    const bool fullTurn = sweep >= 360.0;
    std::vector<CalibrationMark> marks;
    const auto add = [&](double value, bool numbered) {
        const double at = (style.startDegrees + (value - style.minimum) / range * sweep) * kPi / 180.0;
        CalibrationMark m;
        m.x = static_cast<int>(std::lround(g.centre + g.tickOuter * std::sin(at)));
        m.y = static_cast<int>(std::lround(g.centre - g.tickOuter * std::cos(at)));
        m.value = value;
        m.degrees = DegreesOf(g.centre, m.x, m.y);
        m.numbered = numbered;
        marks.push_back(m);
    };
    const long long longTicks = static_cast<long long>(std::floor(range / style.major * (1 + 1e-12)));
    for (long long k = 0; k <= longTicks; ++k) {
        const double value = style.minimum + static_cast<double>(k) * style.major;
        // On a whole turn the maximum's number would sit on the minimum's.
        const bool onTheMinimum = fullTurn && std::abs(value - style.maximum) <= range * 1e-9;
        const bool onTheMaximum = std::abs(value - style.maximum) <= range * 1e-9;
        add(onTheMaximum ? style.maximum : value, style.numbers && !onTheMinimum);
    }
    if (style.maximum - marks.back().value > range * 1e-9) add(style.maximum, false);
    return marks;
}

double MarkedSweep(const std::vector<CalibrationMark>& marks) {
    double total = 0;
    for (size_t i = 0; i + 1 < marks.size(); ++i) total += Turn(marks[i].degrees, marks[i + 1].degrees);
    return total;
}

std::string DialNumber(double value) {
    char text[32];
    if (std::abs(value) < 1e15 && value == std::round(value))
        std::snprintf(text, sizeof text, "%.0f", value == 0 ? 0.0 : value);
    else
        std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

DrawnDial DrawDial(const DialStyle& style, const Font& font) {
    const int size = style.size;
    const DialGeometry g = DialGeometry::Of(size);
    const double c = g.centre + 0.5;   // the centre of the turning pixel, in cairo coordinates

    IndexedImage dial(size, size, kBlack);
    dial.palette[kFace] = style.face;
    dial.palette[kRim] = style.rim;
    dial.palette[kTicks] = style.ticks;
    dial.palette[kNumbers] = style.numberColour;
    dial.palette[kLabel] = style.labelColour;

    const double rimOuter = g.centre - 0.5, rimInner = rimOuter - std::max(2, size / 60);
    Stamp(dial, DrawMask(size, size, [&](cairo_t* cr) { cairo_arc(cr, c, c, rimOuter, 0, 2 * kPi); cairo_fill(cr); }), kRim);
    Stamp(dial, DrawMask(size, size, [&](cairo_t* cr) { cairo_arc(cr, c, c, rimInner, 0, 2 * kPi); cairo_fill(cr); }), kFace);

    // Long ticks towards their calibration pixels; short ticks where the host's even turn
    // between two of them puts their values. Each kind is one drawing, however many ticks.
    const std::vector<CalibrationMark> marks = CalibrationMarks(style);
    std::vector<double> shortTicks;
    if (style.minor > 0) {
        const double range = style.maximum - style.minimum;
        const double tolerance = range * 1e-9;
        const long long count = static_cast<long long>(std::floor(range / style.minor * (1 + 1e-12)));
        size_t segment = 0;
        for (long long k = 1; k <= count; ++k) {
            const double value = style.minimum + static_cast<double>(k) * style.minor;
            while (segment + 2 < marks.size() && value > marks[segment + 1].value) ++segment;
            const CalibrationMark& a = marks[segment];
            const CalibrationMark& b = marks[segment + 1];
            if (std::abs(value - a.value) <= tolerance || std::abs(value - b.value) <= tolerance || value > b.value) continue;
            shortTicks.push_back(a.degrees + (value - a.value) / (b.value - a.value) * Turn(a.degrees, b.degrees));
        }
    }
    Stamp(dial, DrawMask(size, size, [&](cairo_t* cr) {
              for (const CalibrationMark& m : marks)
                  RadialBar(cr, g.centre, g.centre, m.degrees, g.tickOuter - g.majorLength + 1, g.tickOuter, g.majorWidth);
              for (double degrees : shortTicks)
                  RadialBar(cr, g.centre, g.centre, degrees, g.tickOuter - g.minorLength + 1, g.tickOuter, g.minorWidth);
          }),
          kTicks);

    // Each number inside its long tick, as far out as its own extent in that direction allows.
    const double numberHeight = std::max(7.0, std::round(size * 0.06));
    for (const CalibrationMark& m : marks) {
        if (!m.numbered) continue;
        const std::string text = DialNumber(m.value);
        const Box measured = CoveredBox(DrawMask(size, size, [&](cairo_t* cr) {
            CentredText(cr, font, text, g.centre, g.centre, numberHeight);
            cairo_fill(cr);
        }));
        const double halfWidth = (measured.right - measured.left + 1) / 2.0, halfHeight = numberHeight / 2;
        const double at = m.degrees * kPi / 180.0;
        const double reach = halfWidth * std::abs(std::sin(at)) + halfHeight * std::abs(std::cos(at));
        const double r = g.tickOuter - g.majorLength - 2 - reach;
        Stamp(dial, DrawMask(size, size, [&](cairo_t* cr) {
                  CentredText(cr, font, text, g.centre + r * std::sin(at), g.centre - r * std::cos(at), numberHeight);
                  cairo_fill(cr);
              }),
              kNumbers);
    }
    // The label a third of the way down from the hub, above the numbers of a three-quarter
    // sweep's ends, narrowed to at most the ticks' radius across.
    if (!style.label.empty()) {
        const double labelHeight = std::max(7.0, std::round(size * 0.055));
        const double top = g.centre + 0.5 + g.tickOuter * 0.3 - labelHeight / 2;
        const Box measured = CoveredBox(DrawMask(size, size, [&](cairo_t* cr) {
            TextCentred(cr, font, style.label, c, top, labelHeight);
            cairo_fill(cr);
        }));
        const double width = measured.right - measured.left + 1;
        const double stretch = width > g.tickOuter ? g.tickOuter / width : 1.0;
        Stamp(dial, DrawMask(size, size, [&](cairo_t* cr) {
                  TextCentred(cr, font, style.label, c, top, labelHeight, stretch);
                  cairo_fill(cr);
              }),
              kLabel);
    }

    // The needle points right from its turning point, one empty row above and below it; its
    // tip is the pixel `length` to the right of the turning point.
    const int length = style.needleLength > 0 ? style.needleLength : g.tickOuter;
    const int half = style.needleWidth / 2;
    const int tail = std::max(3, style.needleWidth);
    IndexedImage needle(tail + length + 1, style.needleWidth + 2, kBlack);
    needle.palette[1] = style.needleColour;
    const int pivotY = half + 1, tip = tail + length;
    for (int y = 0; y < needle.height; ++y)
        for (int x = 0; x < needle.width; ++x) {
            const int d = std::abs(y - pivotY);
            bool inked = d <= half;
            if (style.needleShape == NeedleShape::Pointed) inked = inked && x <= tip - 2 * d;
            if (style.needleShape == NeedleShape::Tapered && x > tail)
                inked = inked && d <= half * static_cast<double>(tip - x) / length + 0.5;
            if (inked) needle.at(x, y) = 1;
        }

    DrawnDial out{std::move(dial), std::move(needle), tail, pivotY, g, marks};
    return out;
}

}  // namespace artwork
