/*
 * Draws gauges with cairo. A gauge's elements are resolved into an ordered list of layers, each
 * with a position and a shared image surface, and the layers are then painted onto a context at
 * whatever scale it has. Image surfaces come from a cache that converts a bitmap on first use and
 * can be kept across calls. Cairo reports failures through a status rather than a return value, so
 * surfaces and contexts are checked before their results are used.
 */
#include "paint.h"

#include <cairo.h>

#include <cmath>
#include <string>
#include <vector>

#include "gaugebench/bytes.h"
#include "gaugebench/output_file.h"

namespace gaugebench {
namespace {

// Bit of an element's imageFlags that makes the pure black pixels of its bitmap see-through.
constexpr uint32_t kFlagTransparent = 0x1;
constexpr double kPi = 3.14159265358979323846;

}  // namespace

// The caller owns the returned surface, even on failure: cairo then returns a surface in an error
// state, not null, so the status has to be checked.
cairo_surface_t* bitmapSurface(const Bitmap& bm, bool transparent)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bm.width, bm.height);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return s;
    // Cairo requires a flush before its pixels are touched directly and cairo_surface_mark_dirty
    // afterwards, or it may go on using stale contents.
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int32_t y = 0; y < bm.height; ++y) {
        // Rows are found through the stride, in bytes, because cairo may pad a row beyond width *
        // 4.
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(stride) * y);
        for (int32_t x = 0; x < bm.width; ++x) {
            uint32_t rgb = bm.rgb(x, y);
            // ARGB32 is premultiplied, so a transparent pixel must be 0 in all channels, while an
            // opaque one keeps its colour as it is: 0x102030 becomes 0xFF102030.
            row[x] = (transparent && rgb == 0) ? 0u : (0xFF000000u | rgb);
        }
    }
    cairo_surface_mark_dirty(s);
    return s;
}

SurfaceCache::~SurfaceCache()
{
    // Drops only the cache's own references; an image still held by a layer lives on until that
    // layer goes.
    for (auto& [key, surface] : surfaces_) cairo_surface_destroy(surface);
}

cairo_surface_t* SurfaceCache::surface(const Bitmap& bitmap, bool transparentBlack)
{
    // The key is the bitmap's address, so a bitmap must stay alive and unchanged while the cache
    // is in use. The flag is part of the key because the same bitmap gives different pixels with
    // and without transparency. A failed surface is cached too, and its status is seen again on
    // the next request.
    auto [it, added] = surfaces_.try_emplace({&bitmap, transparentBlack}, nullptr);
    if (added) it->second = bitmapSurface(bitmap, transparentBlack);
    return it->second;
}

namespace {

using Layer = GaugeLayers::Layer;

// The gauge's layers in drawing order, each with its surface; an error, and nothing to
// draw, when a bitmap is missing or cairo cannot hold it.
Result<std::vector<Layer>> layersOf(const GaugeView& gauge, const BitmapSource& bitmaps,
                                    const std::map<uint32_t, ElementDrawState>& state, SurfaceCache& surfaces)
{
    // Top-left corner of each drawn element's bitmap in gauge pixels, for its children.
    struct Place {
        double x = 0, y = 0;
    };
    std::map<uint32_t, Place> origin;
    std::map<uint32_t, uint32_t> parentOf;
    // Elements list their children; this turns the links round so that each child can find its
    // parent.
    for (const auto& e : gauge.elements)
        for (uint32_t c : e.childAddresses) parentOf[c] = e.address;

    std::vector<Layer> layers;
    layers.reserve(gauge.elements.size());
    for (const auto& e : gauge.elements) {
        Place base;
        // Positions are relative to the parent's top-left corner, so a parent must come before its
        // children in the list; otherwise origin yields 0, 0. A parent at 100, 100 with pivot 20,
        // 20 has its corner at 80, 80, and a child at 5, 5 lands on 85, 85.
        if (auto p = parentOf.find(e.address); p != parentOf.end()) base = origin[p->second];
        Place at{base.x + e.position.x, base.y + e.position.y};
        Place topLeft{at.x - e.pivot.x, at.y - e.pivot.y};
        // Stored before the icon test below, so children of an icon that is not drawn still get
        // their place.
        origin[e.address] = topLeft;
        auto st = state.find(e.address);
        uint32_t id = e.resource;
        if (e.kind == ElementKind::Icon) {
            // An icon without a chosen picture is left out and is no error. Otherwise the choice
            // is an offset from the element's resource: resource 0x100 with icon 2 uses bitmap
            // 0x102.
            if (st == state.end() || !st->second.icon) continue;
            id += static_cast<uint32_t>(*st->second.icon);
        }
        GB_ASSIGN(const Bitmap* bm, bitmaps(id));
        cairo_surface_t* image = surfaces.surface(*bm, (e.imageFlags & kFlagTransparent) != 0);
        if (cairo_status_t s = cairo_surface_status(image); s != CAIRO_STATUS_SUCCESS)
            return makeError(ErrorKind::Record, "gauge " + gauge.name + ": bitmap " + hex(id) +
                                                    " cannot be drawn: " + cairo_status_to_string(s));
        Layer l;
        // The cache keeps its own reference; the layer holds one more for as long as it lives.
        l.image = std::shared_ptr<cairo_surface_t>(cairo_surface_reference(image), cairo_surface_destroy);
        l.needle = e.kind == ElementKind::Needle;
        l.element = e.address;
        if (l.needle) {
            // A needle keeps the position of its pivot instead of its corner, since painting turns
            // it about that point.
            l.x = at.x;
            l.y = at.y;
            l.pivotX = e.pivot.x;
            l.pivotY = e.pivot.y;
            // With no angle given, 90 means no rotation, so the needle appears as its bitmap is
            // stored.
            l.angle = (st != state.end() && st->second.angle) ? *st->second.angle : 90.0;
        } else {
            l.x = topLeft.x;
            l.y = topLeft.y;
        }
        layers.push_back(std::move(l));
    }
    return layers;
}

}  // namespace

// Paints the layers at the context's transform. Cairo reports a drawing it could not finish
// (coordinates beyond its fixed-point range, a pattern it could not allocate) only through
// the context's status, which is checked before anything more is asked of it.
Result<void> paintLayers(cairo_t* cr, const GaugeLayers& gauge, bool scaled)
{
    for (const Layer& l : gauge.layers) {
        cairo_save(cr);
        if (l.needle) {
            // The bitmap points right (3 o'clock); turn it about the centre of its pivot pixel,
            // placed on the centre of the position pixel.
            cairo_translate(cr, l.x + 0.5, l.y + 0.5);
            // Cairo's positive angles turn clockwise on a y-down surface, so 0 points up, 90 right
            // and 180 down.
            cairo_rotate(cr, (l.angle - 90.0) * kPi / 180.0);
            // Shifts the image so that the centre of the pivot pixel falls on the origin of the
            // rotation: pivot 10, 4 gives an offset of -10.5, -4.5.
            cairo_set_source_surface(cr, l.image.get(), -l.pivotX - 0.5, -l.pivotY - 0.5);
        } else {
            cairo_set_source_surface(cr, l.image.get(), l.x, l.y);
        }
        // A context in error draws nothing, and asking it for its source leaks a pattern.
        if (cairo_status_t s = cairo_status(cr); s != CAIRO_STATUS_SUCCESS)
            return makeError(ErrorKind::Record, "gauge " + gauge.name + " cannot be drawn: " + cairo_status_to_string(s));
        // The filter belongs to the source pattern just set, so it has to be chosen anew for each
        // layer. Unscaled, unrotated bitmaps use nearest to keep their pixels exact.
        cairo_pattern_set_filter(cairo_get_source(cr), l.needle ? CAIRO_FILTER_BILINEAR
                                                       : scaled ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    // Catches a failure in the last layer's paint, which no later pass of the loop would see.
    if (cairo_status_t s = cairo_status(cr); s != CAIRO_STATUS_SUCCESS)
        return makeError(ErrorKind::Record, "gauge " + gauge.name + " cannot be drawn: " + cairo_status_to_string(s));
    return {};
}

// On success the caller owns the surface and must destroy it; on failure it has already been
// released here.
Result<cairo_surface_t*> drawLayers(const GaugeLayers& gauge, double scale, std::optional<uint32_t> backgroundRgb)
{
    const PixelPoint pixelSize = gauge.pixelSize;
    if (pixelSize.x <= 0 || pixelSize.y <= 0 || pixelSize.x > 16384 || pixelSize.y > 16384)
        return makeError(ErrorKind::Record, "gauge " + gauge.name + " has no drawable size");
    // The lower bound of 1 keeps a small scale from giving an empty image: 3 pixels at 0.1 round
    // to 0 and become 1.
    int w = std::max(1, static_cast<int>(std::lround(pixelSize.x * scale)));
    int h = std::max(1, static_cast<int>(std::lround(pixelSize.y * scale)));
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    if (cairo_status_t s = cairo_surface_status(out); s != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(out);
        return makeError(ErrorKind::Record, "gauge " + gauge.name + " cannot be drawn at " + std::to_string(w) + " x " +
                                                std::to_string(h) + " pixels: " + cairo_status_to_string(s));
    }
    cairo_t* cr = cairo_create(out);
    // Without a background the new surface stays fully transparent wherever no layer paints.
    if (backgroundRgb) {
        uint32_t c = *backgroundRgb;
        cairo_set_source_rgb(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0);
        cairo_paint(cr);
    }
    cairo_scale(cr, scale, scale);
    Result<void> painted = paintLayers(cr, gauge, scale != 1.0);
    cairo_destroy(cr);
    if (painted && cairo_surface_status(out) != CAIRO_STATUS_SUCCESS)
        painted = makeError(ErrorKind::Record, "gauge " + gauge.name + " cannot be drawn: " +
                                                   cairo_status_to_string(cairo_surface_status(out)));
    if (!painted) {
        cairo_surface_destroy(out);
        return painted.error();
    }
    return out;
}

Result<cairo_surface_t*> drawGauge(const GaugeView& gauge, const BitmapSource& bitmaps,
                                   const std::map<uint32_t, ElementDrawState>& state, PixelPoint pixelSize,
                                   double scale, std::optional<uint32_t> backgroundRgb, SurfaceCache& surfaces)
{
    // Checked here as well as in drawLayers so that no bitmaps are fetched or converted for a
    // gauge that cannot be drawn.
    if (pixelSize.x <= 0 || pixelSize.y <= 0 || pixelSize.x > 16384 || pixelSize.y > 16384)
        return makeError(ErrorKind::Record, "gauge " + gauge.name + " has no drawable size");
    GaugeLayers g{gauge.name, pixelSize, {}};
    GB_ASSIGN(g.layers, layersOf(gauge, bitmaps, state, surfaces));
    return drawLayers(g, scale, backgroundRgb);
}

Result<GaugeLayers> gaugeLayers(const Module& module, std::string_view gauge, SurfaceCache& surfaces)
{
    GB_ASSIGN(GaugePicture p, module.picture(gauge));
    GaugeLayers g{p.gauge->name, p.pixelSize, {}};
    // Each layer holds its own reference to its surface, so the images outlast the cache passed
    // in.
    GB_ASSIGN(g.layers, layersOf(*p.gauge, p.bitmaps, p.elements, surfaces));
    return g;
}

Result<cairo_surface_t*> render(const Module& module, std::string_view gauge, const RenderOptions& options)
{
    GB_ASSIGN(GaugePicture p, module.picture(gauge));
    const GaugeView& g = *p.gauge;
    double scale = 1.0;
    // The scale comes from the width alone and the height follows: default size 300 on a 600 pixel
    // wide gauge gives 0.5. A default size outside 1 to 16384 leaves the scale at 1. A zero width
    // is rejected in drawGauge before the scale is used.
    if (!options.nativeSize && g.defaultSize > 0 && g.defaultSize <= 16384) scale = double(g.defaultSize) / p.pixelSize.x;
    if (options.surfaces) return drawGauge(g, p.bitmaps, p.elements, p.pixelSize, scale, options.backgroundRgb, *options.surfaces);
    // A cache for this call only; the finished picture holds its own pixels and does not need it
    // afterwards.
    SurfaceCache surfaces;
    return drawGauge(g, p.bitmaps, p.elements, p.pixelSize, scale, options.backgroundRgb, surfaces);
}

Result<void> renderPng(const Module& module, std::string_view gauge, const std::filesystem::path& out,
                       const RenderOptions& options)
{
    GB_ASSIGN(cairo_surface_t* s, render(module, gauge, options));
    auto written = writePngFile(s, out.string());
    // The surface from render belongs to this function and is released whether or not the write
    // succeeded.
    cairo_surface_destroy(s);
    return written;
}

}  // namespace gaugebench
