// Drawing: a gauge's current state turned into pixels with cairo, as the host draws it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gaugebench/module.h"

typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo cairo_t;

namespace gaugebench {

// A module's bitmaps as cairo surfaces, each made once and then reused by every drawing.
// Keyed by the decoded bitmap the module holds and the transparency flag: one cache per
// module, dropped with it (a reloaded module starts a new one).
class SurfaceCache {
public:
    SurfaceCache() = default;
    SurfaceCache(const SurfaceCache&) = delete;
    SurfaceCache& operator=(const SurfaceCache&) = delete;
    ~SurfaceCache();
    // Owned by the cache. A bitmap cairo cannot hold gives a surface in an error status.
    cairo_surface_t* surface(const Bitmap& bitmap, bool transparentBlack);
    size_t size() const { return surfaces_.size(); }

private:
    std::map<std::pair<const Bitmap*, bool>, cairo_surface_t*> surfaces_;
};

struct RenderOptions {
    bool nativeSize = false;        // draw at gauge pixels instead of the default size
    std::optional<uint32_t> backgroundRgb;  // fill behind the gauge; transparent if empty
    SurfaceCache* surfaces = nullptr;       // the module's cache; none: surfaces made for this drawing
};

// Draws the gauge's current state (call update or settle first). The caller owns the surface.
Result<cairo_surface_t*> render(const Module& module, std::string_view gauge, const RenderOptions& options = {});
Result<void> renderPng(const Module& module, std::string_view gauge, const std::filesystem::path& out,
                       const RenderOptions& options = {});

// A gauge's picture as the bitmaps to paint, in drawing order, each holding its surface: taken
// while the module is at hand (under the lock that guards it), painted later or on another
// thread; a later update or a reload of the module changes nothing in it. Copies share the
// surfaces, which nothing writes once made.
struct GaugeLayers {
    struct Layer {
        std::shared_ptr<cairo_surface_t> image;
        bool needle = false;
        double x = 0, y = 0;                // needle: the centre it turns about; else the top-left corner
        double pivotX = 0, pivotY = 0;
        double angle = 0;                   // needle: degrees clockwise from 12 o'clock
        uint32_t element = 0;               // the element it draws
    };
    std::string name;                       // the gauge's, for messages
    PixelPoint pixelSize{};
    std::vector<Layer> layers;
};

// The gauge's current state as layers; an error, and nothing to draw, when a bitmap is
// missing or cairo cannot hold it.
Result<GaugeLayers> gaugeLayers(const Module& module, std::string_view gauge, SurfaceCache& surfaces);
// Paints the layers onto `cr` in gauge pixels from its current origin and transform.
Result<void> paintLayers(cairo_t* cr, const GaugeLayers& gauge, bool scaled);
// A new surface of the layers at `scale` times the gauge's pixel size. The caller owns it.
Result<cairo_surface_t*> drawLayers(const GaugeLayers& gauge, double scale, std::optional<uint32_t> backgroundRgb = {});

// A new cairo image (ARGB32) of a decoded bitmap, as the host draws it: with `transparentBlack`
// (image flag 0x1) pure black pixels become fully transparent. The caller owns the surface.
cairo_surface_t* bitmapSurface(const Bitmap& bitmap, bool transparentBlack);

}  // namespace gaugebench
