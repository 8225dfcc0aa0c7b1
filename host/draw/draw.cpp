#include "draw/draw.h"

#include <cairo.h>

#include <cmath>

#include "common/bytes.h"

namespace gaugebench {
namespace {

constexpr uint32_t kFlagTransparent = 0x1;
constexpr double kPi = 3.14159265358979323846;

}  // namespace

cairo_surface_t* bitmapSurface(const Bitmap& bm, bool transparent)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bm.width, bm.height);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return s;
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int32_t y = 0; y < bm.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(stride) * y);
        for (int32_t x = 0; x < bm.width; ++x) {
            uint32_t rgb = bm.rgb(x, y);
            row[x] = (transparent && rgb == 0) ? 0u : (0xFF000000u | rgb);
        }
    }
    cairo_surface_mark_dirty(s);
    return s;
}

Result<cairo_surface_t*> drawGauge(const GaugeView& gauge, const BitmapSource& bitmaps,
                                   const std::map<uint32_t, ElementDrawState>& state, PixelPoint pixelSize,
                                   double scale, std::optional<uint32_t> backgroundRgb)
{
    if (pixelSize.x <= 0 || pixelSize.y <= 0 || pixelSize.x > 16384 || pixelSize.y > 16384)
        return makeError(ErrorKind::Record, "gauge " + gauge.name + " has no drawable size");
    int w = std::max(1, static_cast<int>(std::lround(pixelSize.x * scale)));
    int h = std::max(1, static_cast<int>(std::lround(pixelSize.y * scale)));
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    if (cairo_status_t s = cairo_surface_status(out); s != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(out);
        return makeError(ErrorKind::Record, "gauge " + gauge.name + " cannot be drawn at " + std::to_string(w) + " x " +
                                                std::to_string(h) + " pixels: " + cairo_status_to_string(s));
    }
    cairo_t* cr = cairo_create(out);
    if (backgroundRgb) {
        uint32_t c = *backgroundRgb;
        cairo_set_source_rgb(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0);
        cairo_paint(cr);
    }
    cairo_scale(cr, scale, scale);

    // Top-left corner of each drawn element's bitmap in gauge pixels, for its children.
    struct Place {
        double x = 0, y = 0;
    };
    std::map<uint32_t, Place> origin;
    std::map<uint32_t, uint32_t> parentOf;
    for (const auto& e : gauge.elements)
        for (uint32_t c : e.childAddresses) parentOf[c] = e.address;

    Result<cairo_surface_t*> failure = out;
    for (const auto& e : gauge.elements) {
        Place base;
        if (auto p = parentOf.find(e.address); p != parentOf.end()) base = origin[p->second];
        Place at{base.x + e.position.x, base.y + e.position.y};
        Place topLeft{at.x - e.pivot.x, at.y - e.pivot.y};
        auto st = state.find(e.address);
        uint32_t id = e.resourceId;
        if (e.elementKind() == ElementKind::Icon) {
            if (st == state.end() || !st->second.icon) {
                origin[e.address] = topLeft;
                continue;
            }
            id += static_cast<uint32_t>(*st->second.icon);
        }
        auto bm = bitmaps(id);
        if (!bm) {
            failure = bm.error();
            break;
        }
        const Bitmap& b = **bm;
        cairo_surface_t* img = bitmapSurface(b, (e.imageFlags & kFlagTransparent) != 0);
        cairo_save(cr);
        const bool needle = e.elementKind() == ElementKind::Needle;
        if (needle) {
            double angle = (st != state.end() && st->second.angle) ? *st->second.angle : 90.0;
            // The bitmap points right (3 o'clock); turn it about the centre of its pivot pixel,
            // placed on the centre of the position pixel.
            cairo_translate(cr, at.x + 0.5, at.y + 0.5);
            cairo_rotate(cr, (angle - 90.0) * kPi / 180.0);
            cairo_set_source_surface(cr, img, -double(e.pivot.x) - 0.5, -double(e.pivot.y) - 0.5);
        } else {
            cairo_set_source_surface(cr, img, topLeft.x, topLeft.y);
        }
        cairo_surface_destroy(img);  // the source pattern holds its own reference
        // A context in error draws nothing, and asking it for its source leaks a pattern.
        if (cairo_status_t s = cairo_status(cr); s != CAIRO_STATUS_SUCCESS) {
            failure = makeError(ErrorKind::Record, "gauge " + gauge.name + ": element " + hex(e.address) +
                                                       " cannot be drawn: " + cairo_status_to_string(s));
            break;
        }
        cairo_pattern_set_filter(cairo_get_source(cr), needle ? CAIRO_FILTER_BILINEAR
                                                       : scale == 1.0 ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
        origin[e.address] = topLeft;
        cairo_paint(cr);
        cairo_restore(cr);
    }
    // Cairo reports a drawing it could not finish (coordinates beyond its fixed-point range, a
    // pattern it could not allocate) only through the context's and the surface's status.
    cairo_status_t status = cairo_status(cr);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(out);
    cairo_destroy(cr);
    if (failure.ok() && status != CAIRO_STATUS_SUCCESS)
        failure = makeError(ErrorKind::Record, "gauge " + gauge.name + " cannot be drawn: " + cairo_status_to_string(status));
    if (!failure.ok()) cairo_surface_destroy(out);
    return failure;
}

Result<cairo_surface_t*> render(const Module& module, std::string_view gauge, const RenderOptions& options)
{
    GB_ASSIGN(GaugePicture p, module.picture(gauge));
    const GaugeView& g = *p.gauge;
    double scale = 1.0;
    if (!options.nativeSize && g.defaultSize > 0 && g.defaultSize <= 16384) scale = double(g.defaultSize) / p.pixelSize.x;
    return drawGauge(g, p.bitmaps, p.elements, p.pixelSize, scale, options.backgroundRgb);
}

Result<void> renderPng(const Module& module, std::string_view gauge, const std::filesystem::path& out,
                       const RenderOptions& options)
{
    GB_ASSIGN(cairo_surface_t* s, render(module, gauge, options));
    cairo_status_t st = cairo_surface_write_to_png(s, out.c_str());
    cairo_surface_destroy(s);
    if (st != CAIRO_STATUS_SUCCESS)
        return makeError(ErrorKind::Io, out.string() + ": cannot write PNG (" + cairo_status_to_string(st) + ")");
    return {};
}

}  // namespace gaugebench
