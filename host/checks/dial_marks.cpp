// The marks of a dial, as a calibration point is judged against them
// (gaugebench/record_checks.h, nearestMark).
#include "gaugebench/record_checks.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace gaugebench::checks {

NearestMark nearestMark(const Bitmap& dial, PixelPoint centre, PixelPoint point)
{
    NearestMark out;
    const double dx = point.x - centre.x, dy = point.y - centre.y;
    const double r = std::hypot(dx, dy);
    if (r < 8 || dial.width <= 0 || dial.height <= 0 || dial.pixels.size() < size_t(dial.width) * dial.height) return out;
    const double pi = std::acos(-1.0);
    const double theta = std::atan2(dx, -dy);  // clockwise from 12 o'clock
    // A tick runs inward from about where its point is: look from a little outside the point
    // to an eighth of the radius within it.
    const double inner = r - std::max(3.0, 0.12 * r), outer = r + 1.5;
    const int angles = std::clamp(static_cast<int>(std::ceil(4 * pi * r)), 64, 1 << 14);  // half a pixel apart at r
    const int radii = std::max(2, static_cast<int>(std::ceil((outer - inner) * 2)));
    auto at = [&](int a, int k, int32_t& x, int32_t& y) {
        const double phi = theta + 2 * pi * a / angles, rho = inner + (outer - inner) * k / (radii - 1);
        x = static_cast<int32_t>(std::lround(centre.x + rho * std::sin(phi)));
        y = static_cast<int32_t>(std::lround(centre.y - rho * std::cos(phi)));
        return x >= 0 && y >= 0 && x < dial.width && y < dial.height;
    };
    // The face: the commonest colour in the band, all round.
    std::map<uint32_t, int> colours;
    for (int a = 0; a < angles; ++a)
        for (int k = 0; k < radii; ++k)
            if (int32_t x, y; at(a, k, x, y)) ++colours[dial.rgb(x, y)];
    if (colours.empty()) return out;
    const uint32_t face = std::max_element(colours.begin(), colours.end(), [](const auto& p, const auto& q) {
                              return p.second < q.second;
                          })->first;
    auto ink = [&](uint32_t p) {
        if (p == 0) return false;  // pure black is not drawn
        int d = 0;
        for (int shift : {0, 8, 16}) d += std::abs(int((p >> shift) & 0xFF) - int((face >> shift) & 0xFF));
        return d > 60;
    };
    // How much of each direction's band is ink; a mark stands out of the dial's usual share
    // (a rim or a ring in the band is ink in every direction).
    std::vector<double> share(angles);
    for (int a = 0; a < angles; ++a) {
        int hits = 0;
        for (int k = 0; k < radii; ++k)
            if (int32_t x, y; at(a, k, x, y) && ink(dial.rgb(x, y))) ++hits;
        share[a] = double(hits) / radii;
    }
    std::vector<double> sorted = share;
    std::nth_element(sorted.begin(), sorted.begin() + angles / 2, sorted.end());
    const double usual = sorted[angles / 2];
    int best = -1;
    for (int a = 0; a < angles; ++a) {
        if (share[a] < 0.3 || share[a] < usual + 0.25) continue;
        const int away = std::min(a, angles - a);
        if (best < 0 || away < std::min(best, angles - best)) best = a;
    }
    if (best < 0) return out;
    out.dialHasMarks = true;
    const double turn = 2 * pi * std::min(best, angles - best) / angles;
    out.distance = 2 * r * std::sin(turn / 2);
    // The mark's ink pixel nearest the point.
    double nearest = 1e9;
    for (int k = 0; k < radii; ++k)
        if (int32_t x, y; at(best, k, x, y) && ink(dial.rgb(x, y)))
            if (double d = std::hypot(x - point.x, y - point.y); d < nearest) {
                nearest = d;
                out.at = {x, y};
            }
    return out;
}

}  // namespace gaugebench::checks
