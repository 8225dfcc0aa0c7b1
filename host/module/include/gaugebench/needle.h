// The needle half of the value path, free of the emulator: a reading becomes a position
// along the calibration table's clockwise sweep, the rate limit bounds how far that
// position moves per update, and the position becomes a direction on the dial.
#pragma once

#include <cstdint>
#include <vector>

#include "gaugebench/records.h"

namespace gaugebench {

// Direction from `center` to `p` in degrees clockwise from 12 o'clock, in [0, 360).
double directionDegrees(PixelPoint center, PixelPoint p);

// A calibration table seen from the needle's turning point.
struct NeedleScale {
    std::vector<double> values;      // the points' readings, in table order
    std::vector<double> directions;  // each point's direction, degrees clockwise from 12
    std::vector<double> spans;       // clockwise degrees from point i to point i+1
    double totalSweep = 0;           // sum of spans

    static NeedleScale fromPoints(PixelPoint center, const std::vector<CalibrationPoint>& points);

    // Degrees clockwise from the first point for a reading. Readings beyond the table's
    // ends stop at the end points; NaN stays at the first point.
    double sweepFor(double reading) const;
    // Dial direction (clockwise from 12 o'clock, [0, 360)) of a sweep position.
    double angleForSweep(double sweep) const;
};

// Move `current` towards `target` by at most `rateLimit` degrees; 0 or less: no limit.
double applyRateLimit(double current, double target, int32_t rateLimit);

}  // namespace gaugebench
