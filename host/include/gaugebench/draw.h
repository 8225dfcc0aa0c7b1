// Drawing: a gauge's current state turned into pixels with cairo, as the host draws it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "gaugebench/module.h"

typedef struct _cairo_surface cairo_surface_t;

namespace gaugebench {

struct RenderOptions {
    bool nativeSize = false;        // draw at gauge pixels instead of the default size
    std::optional<uint32_t> backgroundRgb;  // fill behind the gauge; transparent if empty
};

// Draws the gauge's current state (call update or settle first). The caller owns the surface.
Result<cairo_surface_t*> render(const Module& module, std::string_view gauge, const RenderOptions& options = {});
Result<void> renderPng(const Module& module, std::string_view gauge, const std::filesystem::path& out,
                       const RenderOptions& options = {});

// A new cairo image (ARGB32) of a decoded bitmap, as the host draws it: with `transparentBlack`
// (image flag 0x1) pure black pixels become fully transparent. The caller owns the surface.
cairo_surface_t* bitmapSurface(const Bitmap& bitmap, bool transparentBlack);

}  // namespace gaugebench
