#pragma once
// PNG bytes of a drawn picture: the one encoder every PNG the bench writes goes through (a
// rendered gauge, a panel frame, a served picture, a golden and its diff).

#include "gaugebench/result.h"

#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace gaugebench {

// The pixels of an image surface (ARGB32 or RGB24) as PNG bytes: straight colour, RGB when
// every pixel is opaque, RGBA otherwise. Any other surface is an Io error.
Result<std::string> encodePng(cairo_surface_t* surface);

}  // namespace gaugebench
