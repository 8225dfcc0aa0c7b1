// The afterburner lamp (31 x 31) and the fuel selector knob (100 x 100): small pictures in
// free palettes, drawn in full colour with soft shading and then gathered into a palette.
#include "artwork.h"

#include <cmath>
#include <numbers>

namespace artwork {
namespace {

constexpr double kPi = std::numbers::pi;

void SetGrey(cairo_pattern_t* p, double offset, int v) { cairo_pattern_add_color_stop_rgb(p, offset, v / 255.0, v / 255.0, v / 255.0); }
void Stop(cairo_pattern_t* p, double offset, int r, int g, int b) {
    cairo_pattern_add_color_stop_rgb(p, offset, r / 255.0, g / 255.0, b / 255.0);
}
void FillWith(cairo_t* cr, cairo_pattern_t* p) {
    cairo_set_source(cr, p);
    cairo_fill(cr);
    cairo_pattern_destroy(p);
}

}  // namespace

IndexedImage AfterburnerLamp(Lamp lamp) {
    constexpr double c = 15.5;  // centre of pixel (15, 15)
    const ColourPicture picture = DrawColour(31, 31, [&](cairo_t* cr) {
        // Housing: brushed grey, lit from the upper left; for a lit lamp only the outer
        // ring, so that a hair of the unlit picture can show between ring and lens.
        cairo_arc(cr, c, c, 15.3, 0, 2 * kPi);
        if (lamp != Lamp::Unlit) {
            cairo_new_sub_path(cr);
            cairo_arc_negative(cr, c, c, 11.4, 2 * kPi, 0);
        }
        cairo_pattern_t* housing = cairo_pattern_create_linear(4, 3, 27, 28);
        SetGrey(housing, 0.0, 200);
        SetGrey(housing, 0.5, 150);
        SetGrey(housing, 1.0, 92);
        FillWith(cr, housing);
        cairo_arc(cr, c, c, 14.8, 0, 2 * kPi);
        cairo_set_line_width(cr, 1.0);
        cairo_set_source_rgb(cr, 72 / 255.0, 72 / 255.0, 76 / 255.0);
        cairo_stroke(cr);

        // Darker inner ring, shaded the other way, so that it reads as a recess.
        cairo_arc(cr, c, c, 11.4, 0, 2 * kPi);
        cairo_new_sub_path(cr);
        cairo_arc_negative(cr, c, c, lamp == Lamp::Unlit ? 8.6 : 9.4, 2 * kPi, 0);
        cairo_pattern_t* ring = cairo_pattern_create_linear(6, 5, 25, 26);
        SetGrey(ring, 0.0, 40);
        SetGrey(ring, 1.0, 96);
        FillWith(cr, ring);

        // Lens, with a soft highlight towards the light.
        cairo_arc(cr, c, c, lamp == Lamp::Unlit ? 8.6 : 8.9, 0, 2 * kPi);
        cairo_pattern_t* lens = cairo_pattern_create_radial(c - 2.5, c - 2.5, 0.5, c, c, 9.0);
        switch (lamp) {
            case Lamp::Unlit:
                Stop(lens, 0.0, 250, 250, 244);
                Stop(lens, 0.6, 222, 224, 218);
                Stop(lens, 1.0, 168, 170, 166);
                break;
            case Lamp::Red:
                Stop(lens, 0.0, 255, 150, 130);
                Stop(lens, 0.35, 255, 40, 24);
                Stop(lens, 0.8, 200, 8, 4);
                Stop(lens, 1.0, 118, 0, 0);
                break;
            case Lamp::Green:
                Stop(lens, 0.0, 190, 255, 180);
                Stop(lens, 0.35, 40, 235, 60);
                Stop(lens, 0.8, 10, 170, 30);
                Stop(lens, 1.0, 0, 92, 12);
                break;
        }
        FillWith(cr, lens);
    });
    IndexedImage image = Quantise(picture, 255, 1, 254);
    image.palette[0] = Rgb{255, 255, 255};  // white, used by no pixel
    return image;
}

IndexedImage FuelSelectorBlank() { return IndexedImage(100, 100, 0); }

TrueColourImage FuelSelectorBlankTrueColour() { return TrueColourImage(100, 100); }

namespace {

// The knob's outline pointing up, about the origin, as one closed path: a round boss 35
// pixels across, a sharp pointer reaching 35 pixels out and a broad flat-ended tail
// reaching 30 the other way, about 65 from tip to tail.
void KnobOutline(cairo_t* cr) {
    constexpr double r = 17.5;
    const double tailJoin = std::asin(std::sqrt(r * r - 13.0 * 13.0) / r);  // where the tail meets the boss
    cairo_new_path(cr);
    cairo_move_to(cr, 0.0, -35.0);
    cairo_curve_to(cr, 2.5, -28.0, 6.0, -21.0, r * std::cos(-kPi / 3), r * std::sin(-kPi / 3));
    cairo_arc(cr, 0, 0, r, -kPi / 3, tailJoin);
    cairo_line_to(cr, 11.5, 28.0);
    cairo_curve_to(cr, 11.3, 29.6, 10.6, 30.0, 9.0, 30.0);
    cairo_line_to(cr, -9.0, 30.0);
    cairo_curve_to(cr, -10.6, 30.0, -11.3, 29.6, -11.5, 28.0);
    cairo_line_to(cr, -13.0, r * std::sin(tailJoin));
    cairo_arc(cr, 0, 0, r, kPi - tailJoin, 4 * kPi / 3);
    cairo_curve_to(cr, -6.0, -21.0, -2.5, -28.0, 0.0, -35.0);
    cairo_close_path(cr);
}

}  // namespace

IndexedImage FuelSelectorKnob(double pointerDegrees) {
    constexpr double c = 50.5;  // centre of pixel (50, 50)
    const ColourPicture picture = DrawColour(100, 100, [&](cairo_t* cr) {
        const double turn = pointerDegrees * kPi / 180.0;
        cairo_translate(cr, c, c);
        cairo_rotate(cr, turn);
        KnobOutline(cr);
        cairo_set_source_rgb(cr, 1.0, 0.66, 0.22);
        cairo_fill_preserve(cr);
        cairo_clip(cr);

        // Shading by distance from the edge: bright orange in the core, dark
        // orange-brown at the rim, drawn as ever narrower strokes inside the outline.
        struct Band {
            double inset;
            int r, g, b;
        };
        static constexpr Band bands[] = {
            {7.0, 250, 150, 40}, {5.0, 236, 124, 24}, {3.6, 214, 100, 16},
            {2.4, 180, 78, 12},  {1.4, 138, 58, 10},  {0.7, 102, 44, 10},
        };
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        for (const Band& band : bands) {
            KnobOutline(cr);
            cairo_set_line_width(cr, 2 * band.inset);
            cairo_set_source_rgb(cr, band.r / 255.0, band.g / 255.0, band.b / 255.0);
            cairo_stroke(cr);
        }
        // The boss's dome: a shadowed groove round it and a glint on its crown.
        cairo_new_path(cr);
        cairo_arc(cr, 0, 0, 11.5, 0, 2 * kPi);
        cairo_set_line_width(cr, 1.6);
        cairo_set_source_rgba(cr, 0.45, 0.18, 0.02, 0.45);
        cairo_stroke(cr);
        // A raised spine from the boss to the tip.
        cairo_move_to(cr, 0, -12);
        cairo_line_to(cr, 0, -29);
        cairo_set_line_width(cr, 2.2);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_source_rgba(cr, 1.0, 0.86, 0.55, 0.75);
        cairo_stroke(cr);

        // Light from the upper left of the panel, whichever way the knob points.
        cairo_rotate(cr, -turn);
        cairo_pattern_t* light = cairo_pattern_create_radial(-7, -8, 1, -4, -4, 30);
        cairo_pattern_add_color_stop_rgba(light, 0.0, 1, 0.95, 0.8, 0.55);
        cairo_pattern_add_color_stop_rgba(light, 0.45, 1, 0.9, 0.7, 0.12);
        cairo_pattern_add_color_stop_rgba(light, 1.0, 0.3, 0.1, 0.0, 0.25);
        cairo_set_source(cr, light);
        cairo_paint(cr);
        cairo_pattern_destroy(light);
    });
    return Quantise(picture, 0, 1, 255);
}

}  // namespace artwork
