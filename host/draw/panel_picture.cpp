/*
 * Composes cairo pictures of gauges: a whole panel from a snapshot, or one gauge over a printed
 * scale. Both go through paintGaugeOverScale, which paints the underlay at picture size and then
 * the gauge's layers scaled from gauge pixels. drawPanel moves the origin to each gauge in turn
 * and adds outlines and mouse areas, while renderOverScale first builds the underlay with
 * stretchedSurface. The returned surfaces belong to the caller.
 */
#include "gaugebench/panel_picture.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace gaugebench {

bool paintGaugeOverScale(cairo_t* cr, const GaugeOnPanel& g)
{
    if (g.underlay) {
        cairo_set_source_surface(cr, g.underlay.get(), 0, 0);
        cairo_paint(cr);
    }
    // Straight onto the picture, each bitmap from the module's surface cache.
    const double sx = double(g.width) / g.pixels.x, sy = double(g.height) / g.pixels.y;
    // At the default width both axes take sx, so rounding the height does not distort the gauge:
    // 150 x 101 pixels shown 100 wide is 67 high, and sy would be 0.663 against an sx of 0.667.
    const double ux = sx, uy = g.width == g.defaultWidth ? sx : sy;
    cairo_save(cr);
    cairo_scale(cr, ux, uy);
    const bool drawn = g.layers && paintLayers(cr, *g.layers, ux != 1.0 || uy != 1.0);
    cairo_restore(cr);
    return drawn;
}

Result<cairo_surface_t*> drawPanel(const PanelSnapshot& p, const std::atomic<bool>* cancel, cairo_surface_t* onto)
{
    // The extra reference lets the error paths and the caller release the surface the same way
    // whether it was passed in or made here.
    cairo_surface_t* panel = onto ? cairo_surface_reference(onto)
                                  : cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p.width, p.height);
    if (cairo_status_t st = cairo_surface_status(panel); st != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(panel);
        return makeError(ErrorKind::Io, "cannot draw a panel of " + std::to_string(p.width) + " x " +
                                            std::to_string(p.height) + " pixels: " + cairo_status_to_string(st));
    }
    cairo_t* cr = cairo_create(panel);
    const uint32_t bg = p.background;
    cairo_set_source_rgb(cr, ((bg >> 16) & 0xFF) / 255.0, ((bg >> 8) & 0xFF) / 255.0, (bg & 0xFF) / 255.0);
    cairo_paint(cr);
    // Takes `cr` by reference, so it still works after the context is replaced below. The 2 pixel
    // line is centred 1 pixel in and so stays within the gauge's rectangle; it expects the origin
    // moved but no scaling.
    const auto outline = [&](const PanelSnapshot::Item& g) {
        cairo_rectangle(cr, 1, 1, g.width - 2, g.height - 2);
        cairo_set_source_rgba(cr, 1.0, 0.42, 0.42, 0.9);
        cairo_set_line_width(cr, 2);
        cairo_stroke(cr);
    };
    for (const auto& g : p.gauges) {
        // Looked at once per gauge. A stopped drawing leaves what was painted so far on a surface
        // the caller passed in.
        if (cancel && cancel->load()) {
            cairo_destroy(cr);
            cairo_surface_destroy(panel);
            return makeError(ErrorKind::Io, "the panel picture was stopped");
        }
        const double sx = double(g.width) / g.pixels.x, sy = double(g.height) / g.pixels.y;
        cairo_save(cr);
        cairo_translate(cr, g.x, g.y);
        if (g.faulted)
            outline(g);
        const bool drawn = paintGaugeOverScale(cr, g);
        if (!drawn && cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
            // A context in error draws nothing more: the rest of the panel gets a new one.
            cairo_destroy(cr);
            // The new context has none of the old one's saved state, so the origin is moved again.
            // Pixels already painted are on the surface and stay.
            cr = cairo_create(panel);
            cairo_save(cr);
            cairo_translate(cr, g.x, g.y);
            if (!g.faulted)
                outline(g);
            cairo_restore(cr);
            continue;
        }
        if (!drawn && !g.faulted)
            outline(g);
        if (!drawn) {
            cairo_restore(cr);
            continue;
        }
        cairo_scale(cr, sx, sy);
        if (p.mouseAreas) {
            for (const auto& a : g.areas) {
                // An area with no width and no height stands for the whole gauge.
                const bool whole = a.width == 0 && a.height == 0;
                // The half pixel inset keeps a line one gauge pixel wide inside the area: 300 wide
                // runs from 0.5 to 299.5.
                cairo_rectangle(cr, whole ? 0.5 : a.x + 0.5, whole ? 0.5 : a.y + 0.5,
                                (whole ? g.pixels.x : a.width) - 1, (whole ? g.pixels.y : a.height) - 1);
                if (a.child) {
                    cairo_set_source_rgba(cr, 0.94, 0.63, 0.19, 0.9);
                    // The dash pattern stays set between strokes, so a dashed area before this one
                    // would otherwise carry over.
                    cairo_set_dash(cr, nullptr, 0, 0);
                    // Divided by sx because the context is scaled: at half size 2 / 0.5 is 4 gauge
                    // pixels, which is 2 on the panel.
                    cairo_set_line_width(cr, 2 / sx);
                } else {
                    const double dash[] = {4 / sx, 3 / sx};
                    cairo_set_source_rgba(cr, 0.31, 0.76, 0.97, 0.9);
                    cairo_set_dash(cr, dash, 2, 0);
                    cairo_set_line_width(cr, 1 / sx);
                }
                cairo_stroke(cr);
            }
        }
        cairo_restore(cr);
    }
    cairo_destroy(cr);
    return panel;
}

Result<cairo_surface_t*> stretchedSurface(cairo_surface_t* source, int width, int height)
{
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 1), std::max(height, 1));
    if (cairo_status_t st = cairo_surface_status(out); st != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(out);
        return makeError(ErrorKind::Io, "cannot draw a picture of " + std::to_string(width) + " x " +
                                            std::to_string(height) + " pixels: " + cairo_status_to_string(st));
    }
    cairo_t* cr = cairo_create(out);
    cairo_scale(cr, double(width) / cairo_image_surface_get_width(source),
                double(height) / cairo_image_surface_get_height(source));
    cairo_set_source_surface(cr, source, 0, 0);
    // The filter belongs to the pattern that cairo_set_source_surface has just made, so it has to
    // be set after that call.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    return out;
}

Result<cairo_surface_t*> renderOverScale(const Module& module, std::string_view gauge, const PrintedScale& scale,
                                         const RenderOptions& options)
{
    GB_ASSIGN(GaugePicture p, module.picture(gauge));
    // Used when the caller brings no cache; it lives until the function returns, past the
    // painting.
    SurfaceCache own;
    SurfaceCache& surfaces = options.surfaces ? *options.surfaces : own;
    // Checked before the division by the width below.
    if (p.pixelSize.x <= 0 || p.pixelSize.y <= 0 || p.pixelSize.x > 16384 || p.pixelSize.y > 16384)
        return makeError(ErrorKind::Record, "gauge " + p.gauge->name + " has no drawable size");
    GaugeOnPanel g;
    GB_ASSIGN(g.layers, gaugeLayers(module, gauge, surfaces));
    g.pixels = p.pixelSize;
    // defaultSize is the width to draw at; one outside 1 to 16384 counts as native size. A 150 x
    // 101 gauge with default 100 gets a factor of 0.667 and becomes 100 x 67.
    const double factor = options.nativeSize || p.gauge->defaultSize <= 0 || p.gauge->defaultSize > 16384
                              ? 1.0
                              : double(p.gauge->defaultSize) / p.pixelSize.x;
    // Setting both widths alike makes paintGaugeOverScale scale both axes by the same factor. The
    // lower bound of 1 keeps a very flat gauge from rounding to no height.
    g.width = g.defaultWidth = std::max(1, static_cast<int>(std::lround(p.pixelSize.x * factor)));
    g.height = std::max(1, static_cast<int>(std::lround(p.pixelSize.y * factor)));
    GB_ASSIGN(cairo_surface_t* printed, drawPrintedScale(*p.gauge, p.pixelSize, scale));
    // The scale is drawn in gauge pixels, but the underlay is painted unscaled, so it is brought
    // to the output size first.
    auto under = stretchedSurface(printed, g.width, g.height);
    cairo_surface_destroy(printed);
    if (!under)
        return under.error();
    g.underlay.reset(*under, cairo_surface_destroy);

    // A failed surface needs no check here: cairo then ignores the drawing calls, and the status
    // test after painting catches it.
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, g.width, g.height);
    cairo_t* cr = cairo_create(out);
    if (options.backgroundRgb) {
        const uint32_t bg = *options.backgroundRgb;
        cairo_set_source_rgb(cr, ((bg >> 16) & 0xFF) / 255.0, ((bg >> 8) & 0xFF) / 255.0, (bg & 0xFF) / 255.0);
        cairo_paint(cr);
    }
    const bool drawn = paintGaugeOverScale(cr, g);
    // Read before the context is destroyed, as its status goes with it.
    const cairo_status_t st = cairo_status(cr);
    cairo_destroy(cr);
    if (!drawn || st != CAIRO_STATUS_SUCCESS || cairo_surface_status(out) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(out);
        return makeError(ErrorKind::Record, "gauge " + p.gauge->name + " cannot be drawn over its printed scale: " +
                                                cairo_status_to_string(st != CAIRO_STATUS_SUCCESS ? st : cairo_surface_status(out)));
    }
    return out;
}

}  // namespace gaugebench
