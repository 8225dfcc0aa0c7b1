#pragma once
// A scale printed on the panel beneath a needle gauge that draws no face of its own (the
// airspeed needle turns over whatever the panel shows). The marks are placed through the
// needle's own calibration table, so the needle points at the mark of its reading.

#include "gaugebench/bench.h"

#include <string>

namespace gaugebench {

struct PrintedScale {
    double major = 0;     // a long mark and a number every `major` units
    double minor = 0;     // a short mark every `minor` units
    std::string label;    // printed below the centre ("KNOTS")
};

// The scale in the gauge's pixel space (pixelSize), transparent around the dial. Fails on steps
// that are not finite and above 0, and on a minor step that would print more than 1000 marks
// over the needle's calibrated range.
gaugebench::Result<cairo_surface_t*> drawPrintedScale(const gaugebench::GaugeView& gauge,
                                                      gaugebench::PixelPoint pixelSize,
                                                      const PrintedScale& scale);

}  // namespace gaugebench
