// The nozzle position dial (283 x 284) and its needle (139 x 15), all in greys: the dial
// is drawn with soft edges and its distinct greys become the palette.
#include "artwork.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

namespace artwork {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kWidth = 283, kHeight = 284;

// Turning point of the needle, pixel (142, 194), and the instrument's circle about it.
constexpr double kPivotX = 142.5, kPivotY = 194.5;
constexpr double kCentreX = 142.5, kCentreY = 142.0;
constexpr double kBezelRadius = 140.4, kFaceRadius = 127.0, kHubRadius = 27.0;

void Grey(cairo_t* cr, int v, double alpha = 1.0) { cairo_set_source_rgba(cr, v / 255.0, v / 255.0, v / 255.0, alpha); }
void GreyStop(cairo_pattern_t* p, double offset, int v) {
    cairo_pattern_add_color_stop_rgb(p, offset, v / 255.0, v / 255.0, v / 255.0);
}
void FillWith(cairo_t* cr, cairo_pattern_t* p) {
    cairo_set_source(cr, p);
    cairo_fill(cr);
    cairo_pattern_destroy(p);
}

// A tick's outer end: the pixel that the calibration table names, or a direction between
// two of them for the quarter ticks.
struct Ray {
    double degrees;  // clockwise from 12 o'clock, seen from the turning point
    double length;   // pixels from the turning point to the outer end
    static Ray To(int x, int y) {
        const double dx = x - 142, dy = y - 194;
        return {std::atan2(dx, -dy) * 180.0 / kPi, std::hypot(dx, dy)};
    }
    // Half way round from a to b, as the needle turns between two calibration points,
    // ending where the needle's tip reaches.
    static Ray Between(Ray a, Ray b) { return {(a.degrees + b.degrees) / 2, 138.0}; }
    double X(double r) const { return kPivotX + r * std::sin(degrees * kPi / 180.0); }
    double Y(double r) const { return kPivotY - r * std::cos(degrees * kPi / 180.0); }
};

// Fine grain over the face: a fixed-seed generator, so every run draws the same grain.
void Grain(cairo_t* cr) {
    cairo_surface_t* grain = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    auto* data = cairo_image_surface_get_data(grain);
    const int stride = cairo_image_surface_get_stride(grain);
    std::mt19937 random(0x6e6f7a7a);
    for (int y = 0; y < kHeight; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        for (int x = 0; x < kWidth; ++x) {
            const int n = static_cast<int>(random() % 9) - 4;  // -4 to 4
            const std::uint32_t a = static_cast<std::uint32_t>(std::abs(n)) * 5;
            const std::uint32_t v = n > 0 ? a : 0;  // premultiplied white or black
            row[x] = (a << 24) | (v << 16) | (v << 8) | v;
        }
    }
    cairo_surface_mark_dirty(grain);
    cairo_set_source_surface(cr, grain, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(grain);
}

void Screw(cairo_t* cr, double x, double y, double slotDegrees) {
    cairo_arc(cr, x, y, 3.4, 0, 2 * kPi);
    cairo_pattern_t* head = cairo_pattern_create_radial(x - 1.2, y - 1.2, 0.3, x, y, 3.4);
    GreyStop(head, 0.0, 150);
    GreyStop(head, 1.0, 58);
    FillWith(cr, head);
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_rotate(cr, slotDegrees * kPi / 180.0);
    cairo_rectangle(cr, -3.0, -0.55, 6.0, 1.1);
    cairo_restore(cr);
    Grey(cr, 24);
    cairo_fill(cr);
}

void Fraction(cairo_t* cr, const Font& font, const char* numerator, const char* denominator, double cx, double cy) {
    constexpr double digit = 9.0, gap = 2.2, bar = 1.6;
    const double top = cy - (digit + gap + bar / 2);
    TextCentred(cr, font, numerator, cx, top, digit);
    TextCentred(cr, font, denominator, cx, cy + bar / 2 + gap, digit);
    cairo_rectangle(cr, cx - 5.5, cy - bar / 2, 11.0, bar);
    cairo_fill(cr);
}

}  // namespace

IndexedImage NozzleDial(const Fonts& fonts) {
    const Ray open = Ray::To(45, 96), half = Ray::To(143, 53), close = Ray::To(240, 95);
    const Ray threeQuarters = Ray::Between(open, half), quarter = Ray::Between(half, close);
    const Font& bold = fonts.sansBold;

    const ColourPicture picture = DrawColour(kWidth, kHeight, [&](cairo_t* cr) {
        // Bezel: dark, lit from above, with a thin lighter rim and a groove round the face.
        cairo_arc(cr, kCentreX, kCentreY, kBezelRadius, 0, 2 * kPi);
        cairo_pattern_t* bezel = cairo_pattern_create_linear(0, kCentreY - kBezelRadius, 0, kCentreY + kBezelRadius);
        GreyStop(bezel, 0.0, 78);
        GreyStop(bezel, 0.5, 50);
        GreyStop(bezel, 1.0, 30);
        FillWith(cr, bezel);
        cairo_arc(cr, kCentreX, kCentreY, kBezelRadius - 1.2, 0, 2 * kPi);
        cairo_set_line_width(cr, 1.5);
        cairo_pattern_t* rim = cairo_pattern_create_linear(0, kCentreY - kBezelRadius, 0, kCentreY + kBezelRadius);
        GreyStop(rim, 0.0, 170);
        GreyStop(rim, 1.0, 84);
        cairo_set_source(cr, rim);
        cairo_stroke(cr);
        cairo_pattern_destroy(rim);
        cairo_arc(cr, kCentreX, kCentreY, kFaceRadius + 2.2, 0, 2 * kPi);
        cairo_set_line_width(cr, 3.0);
        cairo_pattern_t* groove = cairo_pattern_create_linear(0, kCentreY - kFaceRadius, 0, kCentreY + kFaceRadius);
        GreyStop(groove, 0.0, 18);
        GreyStop(groove, 1.0, 70);
        cairo_set_source(cr, groove);
        cairo_stroke(cr);
        cairo_pattern_destroy(groove);
        for (double a : {45.0, 135.0, 225.0, 315.0}) {
            const double r = (kBezelRadius + kFaceRadius + 2) / 2;
            Screw(cr, kCentreX + r * std::sin(a * kPi / 180), kCentreY - r * std::cos(a * kPi / 180), a + 20);
        }

        // Face: charcoal with a fine grain, a shade darker below the ridges.
        cairo_save(cr);
        cairo_arc(cr, kCentreX, kCentreY, kFaceRadius, 0, 2 * kPi);
        cairo_clip(cr);
        Grey(cr, 46);
        cairo_paint(cr);
        cairo_rectangle(cr, 0, kPivotY, kWidth, kHeight);
        Grey(cr, 34);
        cairo_fill(cr);
        Grain(cr);

        // Ridges from the hub out to the bezel: a lit upper edge and a shadow below.
        cairo_rectangle(cr, 0, kPivotY - 2.0, kWidth, 1.3);
        Grey(cr, 92);
        cairo_fill(cr);
        cairo_rectangle(cr, 0, kPivotY - 0.7, kWidth, 1.6);
        Grey(cr, 62);
        cairo_fill(cr);
        cairo_rectangle(cr, 0, kPivotY + 0.9, kWidth, 1.6);
        Grey(cr, 16);
        cairo_fill(cr);
        cairo_restore(cr);

        // Ticks: white, their outer ends on the calibration points.
        Grey(cr, 242);
        for (const Ray& tick : {open, threeQuarters, half, quarter, close})
            RadialBar(cr, 142, 194, tick.degrees, tick.length - 14.0, tick.length, 3.2);

        // Legends. OPEN and CLOSE stand below their ticks and outside the needle's path,
        // so that the needle resting on either end leaves its word readable.
        TextCentred(cr, bold, "OPEN", 46.0, 124.0, 10.0);
        cairo_fill(cr);
        TextCentred(cr, bold, "CLOSE", 239.0, 124.0, 10.0);
        cairo_fill(cr);
        constexpr double fractions = 158.0;  // pixels out, clear of the ticks' ends
        Fraction(cr, bold, "3", "4", threeQuarters.X(fractions), threeQuarters.Y(fractions));
        Fraction(cr, bold, "1", "2", half.X(fractions), half.Y(fractions));
        Fraction(cr, bold, "1", "4", quarter.X(fractions), quarter.Y(fractions));
        double line = 112.0;
        for (const char* word : {"JET", "NOZZLE", "POSITION"}) {
            TextCentred(cr, bold, word, kPivotX, line, 10.0);
            cairo_fill(cr);
            line += 15.0;
        }

        // Hub: a raised dark half-disc on the turning point, lit from the upper left.
        cairo_move_to(cr, kPivotX + kHubRadius, kPivotY + 0.9);
        cairo_arc_negative(cr, kPivotX, kPivotY + 0.9, kHubRadius, 0, kPi);
        cairo_close_path(cr);
        cairo_pattern_t* hub = cairo_pattern_create_radial(kPivotX - 9, kPivotY - 14, 2, kPivotX, kPivotY, kHubRadius + 2);
        GreyStop(hub, 0.0, 104);
        GreyStop(hub, 0.6, 58);
        GreyStop(hub, 1.0, 30);
        cairo_set_source(cr, hub);
        cairo_fill_preserve(cr);
        cairo_pattern_destroy(hub);
        cairo_set_line_width(cr, 1.2);
        Grey(cr, 20);
        cairo_stroke(cr);
        cairo_arc(cr, kPivotX, kPivotY, 4.5, kPi, 2 * kPi);
        cairo_close_path(cr);
        Grey(cr, 26);
        cairo_fill(cr);
    });
    return Quantise(picture, 0, 1, 255);
}

IndexedImage NozzleNeedle() {
    enum : std::uint8_t { kBlack = 0, kOutline = 1, kBlade = 2, kBand = 3 };
    IndexedImage image(139, 15, kBlack);
    image.palette[kOutline] = {84, 84, 84};
    image.palette[kBlade] = {231, 231, 231};
    image.palette[kBand] = {150, 150, 150};

    // Half height of the blade per column: parallel from column 25, then narrowing to a
    // point on the middle row at column 138.
    auto halfHeight = [](int x) -> int {
        if (x < 25) return -1;
        if (x <= 110) return 3;
        return static_cast<int>(std::lround(3.0 * (138 - x) / 28.0));
    };
    auto inside = [&](int x, int y) { return x >= 0 && x < 139 && std::abs(y - 7) <= halfHeight(x); };
    for (int x = 25; x < 139; ++x)
        for (int y = 7 - halfHeight(x); y <= 7 + halfHeight(x); ++y) {
            const bool edge = halfHeight(x) > 0 && (!inside(x, y - 1) || !inside(x, y + 1) || !inside(x - 1, y));
            image.at(x, y) = edge ? kOutline : x < 38 ? kBand : kBlade;
        }
    image.at(0, 7) = kOutline;  // on the pivot, under the hub
    return image;
}

}  // namespace artwork
