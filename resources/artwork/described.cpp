#include "described.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <utility>

namespace artwork {
namespace {

constexpr double kPi = std::numbers::pi;

// Palette of a described dial; entry 0 is the pure black the panel leaves transparent.
enum : std::uint8_t { kBlack = 0, kFace = 1, kRim = 2, kTicks = 3, kNumbers = 4, kLabel = 5 };

// What covers a pixel of a described dial, beside the numbers' indices in its marks.
enum : int { kNobody = -1, kATick = -2, kTheRim = -3 };

// One character as UTF-8.
std::string Utf8Of(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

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

std::optional<std::u32string> Utf8Characters(std::string_view text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int more = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
        if (more < 0 || text.size() - i <= static_cast<size_t>(more)) return std::nullopt;
        char32_t c = more == 0 ? lead : lead & (0x3F >> more);
        for (int k = 1; k <= more; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            c = c << 6 | (next & 0x3F);
        }
        static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (c < kLeast[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        out += c;
        i += static_cast<size_t>(more) + 1;
    }
    return out;
}

std::string DialNumber(double value) {
    char text[32];
    if (std::abs(value) < 1e15 && value == std::round(value))
        std::snprintf(text, sizeof text, "%.0f", value == 0 ? 0.0 : value);
    else
        std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

namespace {

// The label's characters, each one the font draws.
void CheckGlyphs(const std::string& label, const Font& font) {
    for (char32_t character : Utf8Characters(label).value_or(U"")) {
        if (font.HasGlyph(character)) continue;
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(character));
        throw LabelError("the label \"" + label + "\" has '" + Utf8Of(character) + "' (" + code +
                         "), which the dial's font has no glyph for");
    }
}

// The label a third of the way down from the hub, above the numbers of a three-quarter
// sweep's ends, narrowed to at most the ticks' radius across; where that place touches a
// number or a tick (or leaves the face), the nearest row up or down that is clear by a pixel
// all round, and failing that the same narrowed further. A label moved keeps off the hub's
// rows, where the needle turns.
void DrawLabel(IndexedImage& dial, const DialStyle& style, const Font& font, const DialGeometry& g,
               const std::vector<CalibrationMark>& marks, const std::vector<int>& owner) {
    CheckGlyphs(style.label, font);
    const int size = style.size;
    const double c = g.centre + 0.5;
    const double labelHeight = std::max(7.0, std::round(size * 0.055));
    const double top = g.centre + 0.5 + g.tickOuter * 0.3 - labelHeight / 2;
    const Box measured = CoveredBox(DrawMask(size, size, [&](cairo_t* cr) {
        TextCentred(cr, font, style.label, c, top, labelHeight);
        cairo_fill(cr);
    }));
    const double width = measured.right - measured.left + 1;
    const double stretch = width > g.tickOuter ? g.tickOuter / width : 1.0;

    // What stands in the way of a label pixel at each place: a number or a tick within a pixel
    // of it, the rim, or nothing.
    const double faceRadius = g.centre - 0.5 - std::max(2, size / 60) - 1.0;
    std::vector<int> blocked(static_cast<size_t>(size) * size, kNobody);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            int& who = blocked[static_cast<size_t>(y) * size + x];
            if (std::hypot(x - g.centre, y - g.centre) > faceRadius) who = kTheRim;
            for (int dy = -1; dy <= 1 && who == kNobody; ++dy)
                for (int dx = -1; dx <= 1 && who == kNobody; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx >= 0 && ny >= 0 && nx < size && ny < size) who = owner[static_cast<size_t>(ny) * size + nx];
                }
        }
    const auto inTheWay = [&](int x, int y) {
        return y < 0 || y >= size ? kTheRim : blocked[static_cast<size_t>(y) * size + x];
    };
    const int hub = style.needleWidth / 2 + 1;
    int firstInTheWay = kNobody;
    for (const double narrower : {1.0, 0.85, 0.7}) {
        const Mask mask = DrawMask(size, size, [&](cairo_t* cr) {
            TextCentred(cr, font, style.label, c, top, labelHeight, stretch * narrower);
            cairo_fill(cr);
        });
        const Box box = CoveredBox(mask);
        std::vector<std::pair<int, int>> pixels;
        for (int y = box.top; y <= box.bottom; ++y)
            for (int x = box.left; x <= box.right; ++x)
                if (mask.covered(x, y)) pixels.emplace_back(x, y);
        // The first place, then the rows above and below it, nearest first: 0, -1, 1, -2, 2, ...
        for (int step = 0; step < 2 * size; ++step) {
            const int shift = step % 2 == 0 ? step / 2 : -(step + 1) / 2;
            if (shift != 0 && box.bottom + shift >= g.centre - hub && box.top + shift <= g.centre + hub) continue;
            int who = kNobody;
            for (const auto& [x, y] : pixels)
                if ((who = inTheWay(x, y + shift)) != kNobody) break;
            if (who == kNobody) {
                for (const auto& [x, y] : pixels) dial.at(x, y + shift) = kLabel;
                return;
            }
            if (firstInTheWay == kNobody) firstInTheWay = who;
        }
    }
    const std::string what = firstInTheWay == kATick ? std::string("the ticks")
                           : firstInTheWay == kTheRim ? std::string("the rim")
                           : "the number " + DialNumber(marks[static_cast<size_t>(firstInTheWay)].value);
    throw LabelError("the label \"" + style.label + "\" would overlap " + what +
                     " below the hub, and no other row of the face is clear of the numbers and ticks by a pixel: "
                     "shorten it, or leave the numbers out (numbers = false)");
}

}  // namespace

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
    const Mask tickMask = DrawMask(size, size, [&](cairo_t* cr) {
        for (const CalibrationMark& m : marks)
            RadialBar(cr, g.centre, g.centre, m.degrees, g.tickOuter - g.majorLength + 1, g.tickOuter, g.majorWidth);
        for (double degrees : shortTicks)
            RadialBar(cr, g.centre, g.centre, degrees, g.tickOuter - g.minorLength + 1, g.tickOuter, g.minorWidth);
    });
    Stamp(dial, tickMask, kTicks);
    // What covers each pixel, for the label to keep clear of: a number (its mark's index) or a tick.
    std::vector<int> owner(static_cast<size_t>(size) * size, kNobody);
    const auto own = [&](const Mask& mask, int who) {
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                if (mask.covered(x, y)) owner[static_cast<size_t>(y) * size + x] = who;
    };
    own(tickMask, kATick);

    // Each number inside its long tick, as far out as its own extent in that direction allows.
    const double numberHeight = std::max(7.0, std::round(size * 0.06));
    for (size_t i = 0; i < marks.size(); ++i) {
        const CalibrationMark& m = marks[i];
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
        const Mask number = DrawMask(size, size, [&](cairo_t* cr) {
            CentredText(cr, font, text, g.centre + r * std::sin(at), g.centre - r * std::cos(at), numberHeight);
            cairo_fill(cr);
        });
        Stamp(dial, number, kNumbers);
        own(number, static_cast<int>(i));
    }
    if (!style.label.empty()) DrawLabel(dial, style, font, g, marks, owner);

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
