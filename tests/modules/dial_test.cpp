// Where the host puts each needle for a reading, through the gauge's own calibration
// records: the dial positions the gauge tables promise.
#include <cmath>

#include "ModuleTesting.h"

namespace modtest {
namespace {

struct DialCase {
    std::string module;
    std::string gauge;
    uint32_t token;
    double source;
    double angle;       // degrees clockwise from 12 o'clock
    double tolerance;
};

void PrintTo(const DialCase& c, std::ostream* out) { *out << c.gauge << " at " << c.source; }

class DialTest : public ::testing::TestWithParam<DialCase> {};

TEST_P(DialTest, NeedleSettlesWhereTheDialShowsTheReading)
{
    const DialCase& c = GetParam();
    auto mod = Load(c.module);
    Ok(mod->open(c.gauge));
    mod->variables().setDouble(c.token, c.source);
    const UpdateResult up = Ok(mod->settle(c.gauge));
    ASSERT_NE(up.first(), nullptr);
    double difference = std::fmod(up.first()->angle - c.angle + 540.0, 360.0) - 180.0;
    EXPECT_NEAR(difference, 0.0, c.tolerance) << "angle " << up.first()->angle;
}

const double kNozzleHalfOpen = (90.0 + 20.0 / 7.0) * 16384.0 / 100.0;   // the law gives 50

INSTANTIATE_TEST_SUITE_P(Needles, DialTest, ::testing::Values(
    // one turn less 1.1 degrees, zero just clockwise of 12 o'clock
    DialCase{kLorvic, "knots", 61, 0.0, 0.55, 0.05},
    DialCase{kLorvic, "knots", 61, 350.0, 180.0, 0.05},
    DialCase{kLorvic, "knots", 61, 700.0, 359.45, 0.05},
    DialCase{kLorvic, "cn1", 626, 70.0, 180.0, 0.05},      // 6 o'clock, as printed
    DialCase{kLorvic, "cn1", 626, 140.0, 359.45, 0.05},
    // over the top from 9 o'clock to 3 o'clock, 7 straight up
    DialCase{kLorvic, "gforce", 351, 0.0, 269.45, 0.05},
    DialCase{kLorvic, "gforce", 351, 7.0 / 0.001652893, 0.0, 0.1},
    DialCase{kLorvic, "gforce", 351, 14.0 / 0.001652893 + 1.0, 90.54, 0.05},
    // CLOSE 45 degrees right of the vertical, OPEN 45 degrees left, one half straight up
    DialCase{kNozzle, kNozzleGauge, 135, 0.0, 45.0, 0.5},
    DialCase{kNozzle, kNozzleGauge, 135, 16384.0, 315.0, 0.5},
    DialCase{kNozzle, kNozzleGauge, 135, kNozzleHalfOpen, 0.0, 0.5}),
    [](const auto& info) {
        std::string name = info.param.gauge + "_" + std::to_string(info.index);
        for (char& ch : name) if (ch == '.') ch = '_';
        return name;
    });

}  // namespace
}  // namespace modtest
