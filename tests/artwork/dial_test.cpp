// The drawn geometry that the needles' calibration relies on: the needle bitmaps, the
// RPM and G's dials' centre dots, marks, numbers, labels and face.
#include "ArtworkTesting.h"

#include <array>
#include <set>

namespace artwork_test {
namespace {

constexpr uint32_t kFace = 0x080808, kCream = 0xFFFFDE, kDarkRed = 0x9C0000, kSteelBlue = 0x7BA5BD;
constexpr uint32_t kRpmDial = 0x1200, kGDial = 0x1400;

TEST(NeedleBitmaps, BarOnRowsNineToFifteenClosingInAPointAtColumn111) {
    constexpr std::array<int, 7> rowEnds{105, 107, 109, 111, 109, 107, 105};
    for (auto [id, colour] : {std::pair{0x1100u, 0xE0E0E0u}, {0x1300u, kDarkRed}}) {
        SCOPED_TRACE(id);
        const gaugebench::Bitmap& bmp = Shipped(Gau::Lorvic, id);
        int wrong = 0;
        for (int y = 0; y < bmp.height; ++y)
            for (int x = 0; x < bmp.width; ++x) {
                const bool bar = y >= 9 && y <= 15 && x >= 13 && x <= rowEnds[y - 9];
                wrong += bmp.rgb(x, y) != (bar ? colour : kPureBlack);
            }
        EXPECT_EQ(wrong, 0) << "pixels off the drawn bar";
    }
}

TEST(DialFaces, UseExactlyTheFiveColours) {
    const std::set<uint32_t> five{kPureBlack, kFace, kCream, kDarkRed, kSteelBlue};
    for (uint32_t id : {kRpmDial, kGDial}) {
        SCOPED_TRACE(id);
        const gaugebench::Bitmap& bmp = Shipped(Gau::Lorvic, id);
        const std::set<uint32_t> used(bmp.pixels.begin(), bmp.pixels.end());
        EXPECT_EQ(used, five);
    }
}

TEST(DialFaces, RpmFaceFillsColumnsAndRowsThreeTo216) {
    const gaugebench::Bitmap& bmp = Shipped(Gau::Lorvic, kRpmDial);
    EXPECT_EQ(InkBox(bmp, kFace, {0, 0, 219, 219}), (Box{3, 3, 216, 216}));
    // Nothing drawn outside the disc, no hole in it.
    int outside = 0, holes = 0;
    for (int y = 0; y < 220; ++y)
        for (int x = 0; x < 220; ++x) {
            const double r = std::hypot(x - 109.5, y - 109.5);
            if (r > 107.6) outside += bmp.rgb(x, y) != kPureBlack;
            if (r < 106.0) holes += bmp.rgb(x, y) == kPureBlack;
        }
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(holes, 0);
}

// The G's face stops below row 112; below it only the lower halves of 0 and 14 show.
TEST(DialFaces, GFaceIsCutBelowRow112) {
    const gaugebench::Bitmap& bmp = Shipped(Gau::Lorvic, kGDial);
    EXPECT_EQ(InkBox(bmp, kFace, {0, 0, 219, 219}), (Box{3, 3, 216, 112}));
    const Box zero{29, 103, 39, 118}, fourteen{168, 103, 189, 118};
    int stray = 0, holes = 0;
    for (int y = 0; y < 220; ++y)
        for (int x = 0; x < 220; ++x) {
            const double r = std::hypot(x - 109.5, y - 109.5);
            const bool numberBelow = zero.contains(x, y) || fourteen.contains(x, y);
            if ((r > 107.6 || y > 112) && !numberBelow) stray += bmp.rgb(x, y) != kPureBlack;
            if (r < 106.0 && y <= 112) holes += bmp.rgb(x, y) == kPureBlack;
        }
    EXPECT_EQ(stray, 0);
    EXPECT_EQ(holes, 0);
    EXPECT_GT(InkBox(bmp, kCream, {0, 113, 219, 219}).bottom, 112) << "lower half of 0";
    EXPECT_EQ(InkBox(bmp, kDarkRed, {0, 113, 219, 219}).bottom, 118) << "lower half of 14";
}

// The needle turns about the centre dot: one cream pixel with face all round it.
TEST(DialGeometry, CentreDotIsOneCreamPixel) {
    for (auto [id, x, y] : {std::tuple{kRpmDial, 109, 109}, {kGDial, 109, 110}}) {
        SCOPED_TRACE(id);
        const gaugebench::Bitmap& bmp = Shipped(Gau::Lorvic, id);
        EXPECT_EQ(bmp.rgb(x, y), kCream);
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx)
                if (dx || dy) EXPECT_EQ(bmp.rgb(x + dx, y + dy), kFace) << dx << "," << dy;
    }
}

// The calibration points sit on these marks' outer corners, pixel for pixel.
TEST(DialGeometry, CalibrationMarksArePixelExact) {
    struct Mark {
        uint32_t dial;
        Box box;
        uint32_t colour;
    };
    const Mark marks[] = {
        {kRpmDial, {108, 4, 110, 23}, kCream},   // 0 percent, 12 o'clock
        {kGDial, {4, 109, 23, 111}, kCream},     // 0, 9 o'clock
        {kGDial, {195, 109, 214, 111}, kDarkRed},  // 14, 3 o'clock
    };
    for (const Mark& m : marks) {
        SCOPED_TRACE(testing::Message() << m.box);
        const gaugebench::Bitmap& bmp = Shipped(Gau::Lorvic, m.dial);
        EXPECT_EQ(InkBox(bmp, m.colour, m.box.grown(1)), m.box);
        for (int y = m.box.top; y <= m.box.bottom; ++y)
            for (int x = m.box.left; x <= m.box.right; ++x) EXPECT_EQ(bmp.rgb(x, y), m.colour);
    }
}

struct Scale {
    uint32_t dial;
    double cx, cy;           // centre dot
    int marks;
    double firstDegrees, stepDegrees;
    int redFrom, redTo;      // mark indices drawn dark red
};

constexpr Scale kScales[] = {
    {kRpmDial, 109, 109, 70, 0.0, 360.0 / 70, 51, 69},   // 102 to 138 percent
    {kGDial, 109, 110, 36, -90.0, 180.0 / 35, 18, 35},   // 7.2 to 14
};

// Every mark in its colour, along its direction: long marks from 86 to 105 pixels out and 3
// wide, short ones from 93 to 105 and 2 wide, and nothing of it beyond 105.
TEST(DialGeometry, MarksReachOutTo105PixelsInTheirColours) {
    for (const Scale& s : kScales) {
        const gaugebench::Bitmap& bmp = Shipped(Gau::Lorvic, s.dial);
        for (int i = 0; i < s.marks; ++i) {
            SCOPED_TRACE(testing::Message() << "dial 0x" << std::hex << s.dial << std::dec << " mark " << i);
            const bool isLong = i % 5 == 0;
            const uint32_t colour = i >= s.redFrom && i <= s.redTo ? kDarkRed : kCream;
            const Ray ray{s.cx, s.cy, s.firstDegrees + i * s.stepDegrees};
            const double inner = isLong ? 86 : 93, halfWidth = isLong ? 1.5 : 1.0;
            // The mark's pixels: those of its colour in a band about its direction.
            double nearest = 1e9, farthest = 0;
            int gaps = 0;
            for (int y = 0; y < 220; ++y)
                for (int x = 0; x < 220; ++x) {
                    const double a = ray.along(x, y), c = std::abs(ray.across(x, y));
                    if (a < 84 || a > 110 || c > 3 || bmp.rgb(x, y) != colour) continue;
                    nearest = std::min(nearest, a);
                    farthest = std::max(farthest, std::hypot(x - s.cx, y - s.cy));
                    EXPECT_LE(c, halfWidth + 0.71) << "pixel (" << x << ", " << y << ") off the mark";
                }
            EXPECT_NEAR(nearest, inner, 0.75);
            EXPECT_GE(farthest, 104.5);
            EXPECT_LE(farthest, 105.6);
            // Solid along its length.
            for (double r = inner + 1; r <= 104; r += 1) {
                const int x = static_cast<int>(std::lround(ray.x(r))), y = static_cast<int>(std::lround(ray.y(r)));
                gaps += bmp.rgb(x, y) != colour;
            }
            EXPECT_EQ(gaps, 0) << "gaps along the mark";
        }
    }
}

struct Legend {
    uint32_t dial;
    const char* text;
    Box box;
    uint32_t colour;
};

// clang-format off
const Legend kLegends[] = {
    {kRpmDial, "0",   {104, 31, 115, 48},   kCream},
    {kRpmDial, "20",  {148, 54, 172, 71},   kCream},
    {kRpmDial, "40",  {163, 118, 188, 135}, kCream},
    {kRpmDial, "60",  {133, 163, 157, 180}, kCream},
    {kRpmDial, "80",  {64, 163, 88, 180},   kCream},
    {kRpmDial, "100", {31, 116, 67, 133},   kCream},
    {kRpmDial, "120", {46, 55, 82, 72},     kDarkRed},
    {kRpmDial, "RPM", {92, 130, 131, 144},  kSteelBlue},
    {kGDial,   "0",   {29, 103, 39, 118},   kCream},
    {kGDial,   "2",   {38, 68, 48, 83},     kCream},
    {kGDial,   "4",   {56, 42, 66, 57},     kCream},
    {kGDial,   "6",   {86, 30, 96, 45},     kCream},
    {kGDial,   "8",   {122, 30, 132, 45},   kDarkRed},
    {kGDial,   "10",  {143, 47, 164, 62},   kDarkRed},
    {kGDial,   "12",  {161, 73, 182, 88},   kDarkRed},
    {kGDial,   "14",  {168, 103, 189, 118}, kDarkRed},
    {kGDial,   "G's", {94, 71, 123, 86},    kSteelBlue},
};
// clang-format on

// Numbers and labels fill their boxes exactly, in their colours, and are solidly inked.
TEST(DialGeometry, NumbersAndLabelsFillTheirBoxes) {
    for (const Legend& l : kLegends) {
        SCOPED_TRACE(testing::Message() << "dial 0x" << std::hex << l.dial << std::dec << " \"" << l.text << "\"");
        const gaugebench::Bitmap& bmp = Shipped(Gau::Lorvic, l.dial);
        // Ink of the legend's colour about its box, leaving out the marks (86 pixels out
        // and beyond), which come close to a few numbers' corners.
        const double cx = 109, cy = l.dial == kRpmDial ? 109 : 110;
        Box ink{999, 999, -1, -1};
        const Box around = l.box.grown(3);
        for (int y = around.top; y <= around.bottom; ++y)
            for (int x = around.left; x <= around.right; ++x)
                if (bmp.rgb(x, y) == l.colour && std::hypot(x - cx, y - cy) < 85) {
                    ink.left = std::min(ink.left, x);
                    ink.top = std::min(ink.top, y);
                    ink.right = std::max(ink.right, x);
                    ink.bottom = std::max(ink.bottom, y);
                }
        EXPECT_EQ(ink, l.box);
        int inked = 0;
        for (int y = l.box.top; y <= l.box.bottom; ++y)
            for (int x = l.box.left; x <= l.box.right; ++x) inked += bmp.rgb(x, y) == l.colour;
        const int area = (l.box.right - l.box.left + 1) * (l.box.bottom - l.box.top + 1);
        EXPECT_GT(inked, area / 4) << "too little ink to read";
    }
}

}  // namespace
}  // namespace artwork_test
