// Drawing: a gauge's current state turned into pixels with cairo, as the host draws it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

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

// Draws the gauge's current state onto `cr`, in gauge pixels from the context's current
// origin and transform; `scaled` says the transform is not 1:1 (bitmaps are then smoothed).
// Nothing is drawn when a bitmap is missing or cannot become a surface.
Result<void> drawOnto(cairo_t* cr, const Module& module, std::string_view gauge, bool scaled, SurfaceCache& surfaces);

// A new cairo image (ARGB32) of a decoded bitmap, as the host draws it: with `transparentBlack`
// (image flag 0x1) pure black pixels become fully transparent. The caller owns the surface.
cairo_surface_t* bitmapSurface(const Bitmap& bitmap, bool transparentBlack);

}  // namespace gaugebench
