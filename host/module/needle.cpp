#include "gaugebench/needle.h"

#include <algorithm>
#include <cmath>

namespace gaugebench {
namespace {
constexpr double kPi = 3.14159265358979323846;

double wrap360(double d)
{
    double r = std::fmod(d, 360.0);
    if (r < 0) r += 360.0;
    return r >= 360.0 ? 0.0 : r;
}
}  // namespace

double directionDegrees(PixelPoint center, PixelPoint p)
{
    double dx = static_cast<double>(p.x) - center.x;
    double dy = static_cast<double>(p.y) - center.y;
    if (dx == 0 && dy == 0) return 0;
    // atan2 of (right, up): 0 at 12 o'clock, growing clockwise on a y-down screen.
    return wrap360(std::atan2(dx, -dy) * 180.0 / kPi);
}

NeedleScale NeedleScale::fromPoints(PixelPoint center, const std::vector<CalibrationPoint>& points)
{
    NeedleScale s;
    for (const auto& p : points) {
        s.values.push_back(p.value);
        s.directions.push_back(directionDegrees(center, p.point));
    }
    for (size_t i = 0; i + 1 < s.directions.size(); ++i) {
        double span = wrap360(s.directions[i + 1] - s.directions[i]);
        // Two points in the same direction span a full turn.
        if (span == 0) span = 360.0;
        s.spans.push_back(span);
        s.totalSweep += span;
    }
    return s;
}

double NeedleScale::sweepFor(double reading) const
{
    if (values.size() < 2 || std::isnan(reading)) return 0;
    bool ascending = values.back() >= values.front();
    auto before = [&](double a, double b) { return ascending ? a <= b : a >= b; };
    if (before(reading, values.front())) return 0;
    if (before(values.back(), reading)) return totalSweep;
    double cumulative = 0;
    for (size_t i = 0; i + 1 < values.size(); ++i) {
        double a = values[i], b = values[i + 1];
        bool inside = ascending ? (reading >= a && reading <= b) : (reading <= a && reading >= b);
        if (inside) {
            double t = (b == a) ? 0.0 : (reading - a) / (b - a);
            // A segment spanning most of the double range overflows (inf / inf): such a
            // segment is measured in extended precision instead. Points at infinity still give
            // NaN, and the needle stays at the segment's start.
            if (!std::isfinite(t) || !std::isfinite(b - a)) {
                const long double wide = ((long double)reading - a) / ((long double)b - a);
                t = wide >= 0 ? static_cast<double>(std::min(wide, 1.0L)) : 0.0;
            }
            return cumulative + t * spans[i];
        }
        cumulative += spans[i];
    }
    return totalSweep;  // values not monotonic: stop at the end
}

double NeedleScale::angleForSweep(double sweep) const
{
    if (directions.empty()) return 0;
    return wrap360(directions.front() + sweep);
}

double applyRateLimit(double current, double target, int32_t rateLimit)
{
    if (rateLimit <= 0 || std::isnan(current)) return target;
    double step = static_cast<double>(rateLimit);
    if (target > current + step) return current + step;
    if (target < current - step) return current - step;
    return target;
}

}  // namespace gaugebench
