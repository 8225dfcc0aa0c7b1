// The freer pictures: the nozzle dial and needle, the afterburner lamp and the fuel
// selector knob. Their palettes are their own; what the gauges rely on is checked here.
#include "ArtworkTesting.h"

namespace artwork_test {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The nozzle needle's calibration points: the outer ends of the OPEN, one-half and CLOSE
// ticks, seen from the turning point (142, 194).
struct TickEnd {
    const char* name;
    int x, y;
};
constexpr TickEnd kNozzleTickEnds[] = {{"OPEN", 45, 96}, {"one half", 143, 53}, {"CLOSE", 240, 95}};

TEST(NozzleDial, TicksEndOnTheCalibrationPoints) {
    const gaugebench::Bitmap& bmp = Shipped(Gau::Nozzle, 0x1000);
    for (const TickEnd& t : kNozzleTickEnds) {
        SCOPED_TRACE(t.name);
        const Ray ray{142, 194, std::atan2(t.x - 142.0, 194.0 - t.y) * 180 / kPi};
        const double end = std::hypot(t.x - 142.0, t.y - 194.0);
        EXPECT_GE(Luma(bmp.rgb(t.x, t.y)), 150) << "the point is on the white tick";
        for (double r : {end - 4, end - 8, end - 12})
            EXPECT_GE(Luma(bmp.rgb(static_cast<int>(std::lround(ray.x(r))), static_cast<int>(std::lround(ray.y(r))))), 200)
                << r << " pixels out";
        for (double r : {end + 2, end + 3})
            EXPECT_LT(Luma(bmp.rgb(static_cast<int>(std::lround(ray.x(r))), static_cast<int>(std::lround(ray.y(r))))), 110)
                << "beyond the tick, " << r << " pixels out";
    }
}

// A round instrument on a pure black square: nothing outside its circle, and no pure black
// (which the panel would show through) anywhere inside it.
TEST(NozzleDial, OpaqueCircleOnPureBlack) {
    const gaugebench::Bitmap& bmp = Shipped(Gau::Nozzle, 0x1000);
    int outside = 0, holes = 0;
    for (int y = 0; y < bmp.height; ++y)
        for (int x = 0; x < bmp.width; ++x) {
            const double r = std::hypot(x + 0.5 - 142.5, y + 0.5 - 142.0);
            if (r > 141.0) outside += bmp.rgb(x, y) != kPureBlack;
            if (r < 139.5) holes += bmp.rgb(x, y) == kPureBlack;
        }
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(holes, 0);
}

// The hub is centred on the turning point: the same distance of hub to face on either side.
TEST(NozzleDial, HubIsCentredOnTheTurningPoint) {
    const gaugebench::Bitmap& bmp = Shipped(Gau::Nozzle, 0x1000);
    // The hub's outline is the darkest ring about the turning point on row 190.
    auto darkest = [&](int from, int to) {
        int best = from;
        for (int x = from; x != to; x += from < to ? 1 : -1)
            if (Luma(bmp.rgb(x, 190)) < Luma(bmp.rgb(best, 190))) best = x;
        return best;
    };
    const int left = darkest(142 - 20, 142 - 35), right = darkest(142 + 20, 142 + 35);
    EXPECT_NEAR((left + right) / 2.0, 142.0, 0.5);
}

TEST(NozzleNeedle, TipOnTheMiddleRowAtColumn138) {
    const gaugebench::Bitmap& bmp = Shipped(Gau::Nozzle, 0x2000);
    EXPECT_GE(Luma(bmp.rgb(138, 7)), 200) << "the tip is light";
    for (int y = 0; y < bmp.height; ++y)
        if (y != 7) EXPECT_EQ(bmp.rgb(138, y), kPureBlack) << "row " << y;
    // Left of the blade only the pivot pixel, dark grey.
    EXPECT_NE(bmp.rgb(0, 7), kPureBlack);
    EXPECT_LT(Luma(bmp.rgb(0, 7)), 128);
    for (int y = 0; y < bmp.height; ++y)
        for (int x = 0; x < 20; ++x)
            if (x || y != 7) EXPECT_EQ(bmp.rgb(x, y), kPureBlack) << "(" << x << ", " << y << ")";
    // The blade is mostly the light grey.
    EXPECT_GT(std::count(bmp.pixels.begin(), bmp.pixels.end(), 0xE7E7E7u), 400);
}

struct LampCase {
    uint32_t id;
    const char* look;
    bool (*lens)(uint32_t);
};
const LampCase kLamps[] = {
    {0x1500, "pale", [](uint32_t c) { return Red(c) > 200 && Green(c) > 200 && Blue(c) > 190; }},
    {0x1600, "red", [](uint32_t c) { return Red(c) > 200 && Green(c) < 90 && Blue(c) < 90; }},
    {0x1601, "green", [](uint32_t c) { return Green(c) > 180 && Red(c) < 120 && Blue(c) < 120; }},
};

TEST(AfterburnerLamp, RoundHousingWithItsLens) {
    for (const LampCase& lamp : kLamps) {
        SCOPED_TRACE(lamp.look);
        const gaugebench::Bitmap& bmp = Shipped(Gau::Lorvic, lamp.id);
        int outside = 0, housingHoles = 0;
        for (int y = 0; y < 31; ++y)
            for (int x = 0; x < 31; ++x) {
                const double r = std::hypot(x - 15.0, y - 15.0);
                if (r > 15.6) outside += bmp.rgb(x, y) != kPureBlack;
                if (r > 11.5 && r < 14.5) housingHoles += bmp.rgb(x, y) == kPureBlack;
            }
        EXPECT_EQ(outside, 0);
        EXPECT_EQ(housingHoles, 0);
        EXPECT_TRUE(lamp.lens(bmp.rgb(17, 17))) << std::hex << bmp.rgb(17, 17);
        // The lit icons repeat the housing: it covers the unlit background.
        if (lamp.id != 0x1500) {
            const gaugebench::Bitmap& unlit = Shipped(Gau::Lorvic, 0x1500);
            for (int y = 0; y < 31; ++y)
                for (int x = 0; x < 31; ++x)
                    if (std::hypot(x - 15.0, y - 15.0) > 12.3) {
                        const uint32_t a = bmp.rgb(x, y), b = unlit.rgb(x, y);
                        EXPECT_LE(std::abs(Red(a) - Red(b)) + std::abs(Green(a) - Green(b)) + std::abs(Blue(a) - Blue(b)), 12)
                            << "(" << x << ", " << y << ")";
                    }
        }
    }
}

struct KnobCase {
    uint32_t id;
    const char* direction;
    double degrees;  // clockwise from 12 o'clock
};
constexpr KnobCase kKnobs[] = {
    {0x2101, "down", 180},       {0x2102, "up", 0},        {0x2103, "up and left", 315},
    {0x2104, "up and right", 45}, {0x2107, "left, 20 below", 250}, {0x2108, "right, 20 below", 110},
};

// The knob turns about (50, 50): its tip lies about 35 pixels out in the icon's direction,
// its tail about 30 the other way, a round boss about 35 across in between.
TEST(FuelSelectorKnob, PointsWhereItsIconSays) {
    for (const KnobCase& k : kKnobs) {
        SCOPED_TRACE(k.direction);
        const gaugebench::Bitmap& bmp = Shipped(Gau::Lorvic, k.id);
        const Ray ray{50, 50, k.degrees};
        double tip = 0, tail = 0, tipX = 0, tipY = 0;
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 100; ++x) {
                if (bmp.rgb(x, y) == kPureBlack) continue;
                const double a = ray.along(x, y);
                if (a > tip) tip = a, tipX = x, tipY = y;
                tail = std::max(tail, -a);
                EXPECT_LE(std::hypot(x - 50.0, y - 50.0), 36.0);
                // Orange: red above green above blue.
                const uint32_t c = bmp.rgb(x, y);
                EXPECT_TRUE(Red(c) >= Green(c) && Green(c) >= Blue(c)) << std::hex << c;
            }
        EXPECT_NEAR(tip, 34.5, 1.5);
        EXPECT_NEAR(tail, 29.5, 1.5);
        EXPECT_LE(std::abs(ray.across(tipX, tipY)), 1.0) << "the pointer is sharp and on its direction";
        for (double deg = 0; deg < 360; deg += 15) {
            const Ray r{50, 50, deg};
            EXPECT_NE(bmp.rgb(static_cast<int>(std::lround(r.x(15))), static_cast<int>(std::lround(r.y(15)))), kPureBlack)
                << "boss at " << deg;
        }
    }
}

}  // namespace
}  // namespace artwork_test
