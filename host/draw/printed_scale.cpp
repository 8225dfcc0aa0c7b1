/*
 * Draws a dial face that matches a needle's calibration. The first needle with at least two
 * calibration points supplies the centre, the radius and the mapping from value to angle, which
 * marks and numbers share. Gauge and steps are checked before any cairo object exists, so the
 * error returns have nothing to release. Painting then runs from back to front: face, marks,
 * numbers, label and hub, each covering what lies beneath it.
 */
#include "gaugebench/printed_scale.h"

#include "gaugebench/needle.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace gaugebench;

namespace gaugebench {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMaxMarks = 1000;

void colour(cairo_t* cr, uint32_t rgb)
{
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

// A point `r` pixels out from the centre, in a direction measured clockwise from 12 o'clock.
void polar(double cx, double cy, double r, double degrees, double& x, double& y)
{
    const double a = degrees * kPi / 180.0;
    x = cx + r * std::sin(a);
    // Minus because y grows downwards in cairo: 0 degrees gives (cx, cy - r), 90 degrees gives (cx
    // + r, cy).
    y = cy - r * std::cos(a);
}

// The shorter way round between two directions: 350 and 5 differ by 345, which gives 15.
double angularGap(double a, double b)
{
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

}  // namespace

Result<cairo_surface_t*> drawPrintedScale(const GaugeView& gauge, PixelPoint pixelSize, const PrintedScale& scale)
{
    const ElementView* root = gauge.root();
    const ElementView* needle = nullptr;
    for (const auto& e : gauge.elements)
        if (e.kind == ElementKind::Needle && e.calibration.size() >= 2) {
            needle = &e;
            break;
        }
    if (!root || !needle)
        return makeError(ErrorKind::Usage, "gauge " + gauge.name + " has no needle to print a scale for");

    const NeedleScale dial = NeedleScale::fromPoints(needle->position, needle->calibration);
    double radius = 0;
    // Calibration points need not lie equally far from the centre, so the dial takes their mean
    // distance: 60 and 62 give 61.
    for (const auto& p : needle->calibration)
        radius += std::hypot(p.point.x - needle->position.x, p.point.y - needle->position.y);
    radius /= static_cast<double>(needle->calibration.size());
    // The needle turns about the centre of its position pixel, measured from the face's corner.
    const double cx = root->position.x - root->pivot.x + needle->position.x + 0.5;
    const double cy = root->position.y - root->pivot.y + needle->position.y + 0.5;
    // The table may run upwards or downwards; from here on lo is the smaller end and marks count
    // up from it.
    const double lo = std::min(dial.values.front(), dial.values.back());
    const double hi = std::max(dial.values.front(), dial.values.back());

    // Written as negated comparisons so that NaN fails too. A finite major no smaller than minor
    // also rules out an infinite minor.
    if (!(scale.minor > 0) || !(scale.major >= scale.minor) || !std::isfinite(scale.major))
        return makeError(ErrorKind::Usage, "a scale needs finite major and minor steps above 0, minor no larger than major");
    if (!std::isfinite(hi - lo))
        return makeError(ErrorKind::Usage, "gauge " + gauge.name + " has a calibration with no finite range to print a scale for");
    // Bound the marks: a tiny minor step would print (and spend time on) millions of them.
    if (!(std::round((hi - lo) / scale.minor) <= kMaxMarks)) {
        // For a range of 0 to 400, a minor step of 0.1 means 4000 steps and is refused; the
        // message then names 0.4 as the smallest.
        char text[200];
        std::snprintf(text, sizeof text,
                      "scale minor = %g would print more than %g marks from %g to %g: minor must be at least %g "
                      "for this gauge",
                      scale.minor, kMaxMarks, lo, hi, (hi - lo) / kMaxMarks);
        return makeError(ErrorKind::Usage, text);
    }

    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixelSize.x, pixelSize.y);
    cairo_t* cr = cairo_create(out);

    // Face and rim.
    cairo_arc(cr, cx, cy, radius + 6, 0, 2 * kPi);
    colour(cr, 0x111315);
    // Keeps the circle as the current path, so the stroke below outlines the same shape.
    cairo_fill_preserve(cr);
    colour(cr, 0x4a5057);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);

    // Marks: every minor step, long ones every major step.
    const long steps = std::lround((hi - lo) / scale.minor);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    colour(cr, 0xEDE3CC);
    for (long i = 0; i <= steps; ++i) {
        // Multiplied from lo rather than summed, so rounding errors do not build up along the
        // scale.
        const double v = lo + static_cast<double>(i) * scale.minor;
        const double q = (v - lo) / scale.major;
        // Majors count from lo, not from zero. With lo 0, minor 20 and major 100, mark 5 gives q =
        // 1 and is long, mark 6 gives 1.2 and is short; the margin absorbs floating-point error.
        const bool major = std::fabs(q - std::round(q)) < 1e-6;
        const double a = dial.angleForSweep(dial.sweepFor(v));
        double x0, y0, x1, y1;
        polar(cx, cy, radius - (major ? 16 : 9), a, x0, y0);
        polar(cx, cy, radius, a, x1, y1);
        cairo_move_to(cr, x0, y0);
        cairo_line_to(cr, x1, y1);
        cairo_set_line_width(cr, major ? 3 : 1.5);
        cairo_stroke(cr);
    }

    // Numbers at the long marks, none crowding another (the end of a full-turn scale meets its start).
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, radius * 0.15);
    std::vector<double> placed;
    const long majors = std::lround((hi - lo) / scale.major);
    for (long i = 0; i <= majors; ++i) {
        const double v = lo + static_cast<double>(i) * scale.major;
        const double a = dial.angleForSweep(dial.sweepFor(v));
        // The first number placed wins: on a full turn the last value lands on the first one's
        // angle, a gap of 0, and is left out. Its mark is still drawn.
        if (std::any_of(placed.begin(), placed.end(), [&](double b) { return angularGap(a, b) < 14; }))
            continue;
        placed.push_back(a);
        char text[32];
        std::snprintf(text, sizeof text, "%g", v);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, text, &ext);
        double x, y;
        polar(cx, cy, radius - 31, a, x, y);
        // Centres the inked box rather than the text origin: at x = 100, width 20 and bearing 2
        // start the text at 88, so the ink spans 90 to 110.
        cairo_move_to(cr, x - ext.width / 2 - ext.x_bearing, y - ext.height / 2 - ext.y_bearing);
        cairo_show_text(cr, text);
    }

    if (!scale.label.empty()) {
        cairo_set_font_size(cr, radius * 0.12);
        colour(cr, 0x7FA3C4);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, scale.label.c_str(), &ext);
        cairo_move_to(cr, cx - ext.width / 2 - ext.x_bearing, cy + radius * 0.38);
        cairo_show_text(cr, scale.label.c_str());
    }

    // The hub the needle turns on.
    cairo_arc(cr, cx, cy, 6, 0, 2 * kPi);
    colour(cr, 0x3a3f44);
    cairo_fill(cr);

    cairo_destroy(cr);
    // Completes pending drawing so the pixels can be read directly; destroying the context
    // released only its own reference to the surface.
    cairo_surface_flush(out);
    return out;
}

}  // namespace gaugebench
