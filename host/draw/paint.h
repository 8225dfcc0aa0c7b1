// Turns a gauge's elements and their current readings into pixels with cairo.
#pragma once

#include <functional>
#include <map>
#include <optional>

#include "gaugebench/draw.h"
#include "gaugebench/module.h"

namespace gaugebench {

using BitmapSource = std::function<Result<const Bitmap*>(uint32_t id)>;

// Draws the gauge at `scale` times its pixel size, its bitmaps taken from `surfaces`. The
// caller owns the returned surface.
Result<cairo_surface_t*> drawGauge(const GaugeView& gauge, const BitmapSource& bitmaps,
                                   const std::map<uint32_t, ElementDrawState>& state, PixelPoint pixelSize,
                                   double scale, std::optional<uint32_t> backgroundRgb, SurfaceCache& surfaces);

}  // namespace gaugebench
