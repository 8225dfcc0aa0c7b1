// The needle maths: calibration tables of either direction and spanning almost a full turn,
// and the rate limit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gaugebench/needle.h"

using namespace gaugebench;

namespace {

// Checks the needle geometry and the rate limit on plain numbers, with no module loaded. This
// helper turns {x, y, value} triples into a calibration table, leaving the other two fields of
// each point at 0. NeedleScale::fromPoints builds a scale from a centre and such a table; sweepFor
// then turns a reading into degrees travelled from the first point, and angleForSweep turns that
// into a direction.
std::vector<CalibrationPoint> points(std::initializer_list<std::tuple<int, int, double>> list)
{
    std::vector<CalibrationPoint> out;
    for (auto [x, y, v] : list) out.push_back({0, {x, y}, v, 0});
    return out;
}

struct AngleCase {
    const char* name;
    PixelPoint center;
    std::vector<CalibrationPoint> table;
    double reading;
    double angle;  // degrees clockwise from 12 o'clock
};

}  // namespace

// Pixel rows grow downwards, so the point with the smaller y is at 12 o'clock.
TEST(NeedleScale, DirectionsAreClockwiseFromTwelve)
{
    const PixelPoint c{100, 100};
    EXPECT_DOUBLE_EQ(directionDegrees(c, {100, 0}), 0.0);
    EXPECT_DOUBLE_EQ(directionDegrees(c, {200, 100}), 90.0);
    EXPECT_DOUBLE_EQ(directionDegrees(c, {100, 200}), 180.0);
    EXPECT_DOUBLE_EQ(directionDegrees(c, {0, 100}), 270.0);
}

TEST(NeedleScale, ReadingsMapToAnglesBetweenTheirPoints)
{
    // Two points a few pixels either side of 12 o'clock: 0 .. 700 over almost a full turn.
    auto nearFull = points({{110, 4, 0.0}, {108, 4, 700.0}});
    // Three points clockwise while the values fall.
    auto descending = points({{0, 20, 100.0}, {20, 0, 50.0}, {40, 20, 0.0}});
    // Half a turn, ascending, over the top.
    auto half = points({{4, 110, 0.0}, {216, 110, 14.0}});
    // The first point is 1 pixel right of the centre and 105 above it, about 0.55 degrees. The
    // last mirrors it on the left, so the scale covers about 358.9 degrees.
    const double a0 = directionDegrees({109, 109}, {110, 4});  // just right of 12
    const double span = 360.0 - 2 * a0;
    // Readings beyond either end stop at that end's angle, and NaN rests on the first point. In
    // the falling table, 75 is halfway from 100 to 50, so it lies halfway from 270 to 360 degrees:
    // 315.
    const AngleCase cases[] = {
        {"near-full start", {109, 109}, nearFull, 0.0, a0},
        {"near-full middle", {109, 109}, nearFull, 350.0, a0 + span / 2},
        {"near-full end", {109, 109}, nearFull, 700.0, 360.0 - a0},
        {"near-full above range", {109, 109}, nearFull, 900.0, 360.0 - a0},
        {"near-full below range", {109, 109}, nearFull, -5.0, a0},
        {"near-full NaN", {109, 109}, nearFull, std::numeric_limits<double>::quiet_NaN(), a0},
        {"descending first", {20, 20}, descending, 100.0, 270.0},
        {"descending between", {20, 20}, descending, 75.0, 315.0},
        {"descending middle", {20, 20}, descending, 50.0, 0.0},
        {"descending last", {20, 20}, descending, 0.0, 90.0},
        {"descending past the end", {20, 20}, descending, -10.0, 90.0},
        {"half turn middle", {110, 110}, half, 7.0, 0.0},
    };
    for (const auto& c : cases) {
        NeedleScale s = NeedleScale::fromPoints(c.center, c.table);
        double angle = s.angleForSweep(s.sweepFor(c.reading));
        double diff = std::fabs(angle - c.angle);
        // Angles are compared round the circle: 359.9 and 0 differ by 0.1, not 359.9.
        diff = std::min(diff, 360.0 - diff);
        EXPECT_NEAR(diff, 0.0, 1e-9) << c.name << ": got " << angle;
    }
}

TEST(NeedleScale, NearFullTurnSweepsTheLongWayRound)
{
    NeedleScale s = NeedleScale::fromPoints({109, 109}, points({{110, 4, 0.0}, {108, 4, 700.0}}));
    EXPECT_NEAR(s.totalSweep, 358.9, 0.05);
    // The sweep is proportional to the reading: 100 of 700 is a seventh.
    EXPECT_NEAR(s.sweepFor(100.0), s.totalSweep / 7, 1e-9);
}

TEST(NeedleScale, PointsInOneDirectionSpanAFullTurn)
{
    // Both points lie straight above the centre. An angle difference of zero must count as a full
    // turn, or the needle would never move.
    NeedleScale s = NeedleScale::fromPoints({0, 0}, points({{0, -10, 0.0}, {0, -20, 10.0}}));
    EXPECT_DOUBLE_EQ(s.totalSweep, 360.0);
}

TEST(RateLimit, BoundsTheStepPerUpdate)
{
    struct Case {
        double current, target;
        int32_t limit;
        double expected;
    };
    // The step is bounded in both directions and never overshoots: from 100 towards 0 it reaches
    // 94, and from 50 it stops at 53.
    const Case cases[] = {
        {0, 100, 6, 6},      {94, 100, 6, 100}, {100, 0, 6, 94}, {50, 53, 6, 53},
        {0, 300, 0, 300},    // 0: no limit
        {0, 300, -4, 300},   // negative: no limit
        {10, 10, 6, 10},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(applyRateLimit(c.current, c.target, c.limit), c.expected)
            << c.current << " -> " << c.target << " limit " << c.limit;
}
