// The needles meet the printed scales: gaugebench drives each gauge to the value of a
// mark, draws it, and the needle's tip must land on the mark's outer end, within one
// pixel: the tip's pixel is the end's pixel or one of its eight neighbours, at most 1.5
// pixels between centres. (The calibration points lie 0.55 degrees either side of 12
// o'clock, one pixel at 105 out, so 0 and 140 percent are a pixel off by design.)
//
// The needle is measured alone: the test loads a copy of the module whose dial bitmap is
// blacked out (pure black is not drawn), so every drawn pixel is the needle's. The mark is
// measured on the dial bitmap as the module ships it.
#include "ArtworkTesting.h"

#include <cairo.h>

#include <algorithm>
#include <memory>

#include "gaugebench/bench.h"

namespace artwork_test {
namespace {

using gaugebench::Module;

// A copy of the module in which one bitmap's pixels are all palette entry 0.
std::unique_ptr<Module> LoadWithBlankBitmap(Gau gau, uint32_t id) {
    std::vector<uint8_t> bytes = ReadFile(ModulePath(gau));
    auto dib = ModuleFile(gau).resource(2, id);
    if (!dib) throw std::runtime_error(dib.error().message);
    auto at = std::search(bytes.begin(), bytes.end(), dib->begin(), dib->end());
    if (at == bytes.end()) throw std::runtime_error("bitmap bytes not found in the module file");
    std::fill(at + 40 + 1024, at + static_cast<std::ptrdiff_t>(dib->size()), 0);
    auto mod = Module::loadBytes(std::move(bytes));
    if (!mod) throw std::runtime_error(mod.error().message);
    return std::move(*mod);
}

struct MarkCase {
    Gau gau;
    const char* gauge;
    uint32_t dial;
    Point dialCentre;     // turning point of the printed scale, on the dial bitmap
    uint32_t token;
    double input;         // host value that puts the reading on the mark
    double markDegrees;   // roughly where the mark stands, clockwise from 12 o'clock
    double inner, outer;  // radii between which the mark is looked for
};

std::vector<MarkCase> Cases() {
    std::vector<MarkCase> cases;
    // Engine speed: the 14 long marks, and 140 percent back on the zero mark.
    for (int percent = 0; percent <= 140; percent += 10)
        cases.push_back({Gau::Lorvic, "cn1", 0x1200, {109, 109}, 626, double(percent),
                         std::fmod(percent * 360.0 / 140.0, 360.0), 80, 110});
    // G-load: the 8 long marks; the callback scales its input by 0.001652893.
    for (int g = 0; g <= 14; g += 2)
        cases.push_back({Gau::Lorvic, "gforce", 0x1400, {109, 110}, 351, g / 0.001652893,
                         -90.0 + g * 180.0 / 14.0, 80, 110});
    // Nozzle: the five ticks. The throttle reading r gives p = r * 100 / 16384 percent and
    // the nozzle opening p / 3 below 90 percent, (p - 90) * 7 + 30 above.
    struct Tick {
        double opening, degrees;
    };
    for (Tick t : {Tick{100, -44.7}, {75, -22.2}, {50, 0.4}, {25, 22.6}, {0, 44.7}}) {
        const double p = t.opening <= 30 ? 3 * t.opening : 90 + (t.opening - 30) / 7;
        cases.push_back({Gau::Nozzle, "QVX_ZK8.nozzle.1", 0x1000, {142, 194}, 135, p * 16384 / 100, t.degrees, 118, 142.5});
    }
    return cases;
}

TEST(Calibration, NeedleTipsLandOnTheMarksOuterEnds) {
    double worstLorvic = 0, worstSideways = 0, worstShort = 0;
    std::string worstWhere;
    for (const MarkCase& c : Cases()) {
        SCOPED_TRACE(testing::Message() << c.gauge << " at input " << c.input);
        // One blanked copy per dial.
        std::unique_ptr<Module> mod = LoadWithBlankBitmap(c.gau, c.dial);
        ASSERT_TRUE(mod->open(c.gauge).ok());
        mod->variables().setDouble(c.token, c.input);
        auto settled = mod->settle(c.gauge);
        ASSERT_TRUE(settled) << settled.error().message;
        auto gauge = mod->gauge(c.gauge);
        ASSERT_TRUE(gauge);
        const gaugebench::ElementView& root = gauge->elements.at(0);
        const gaugebench::ElementView& needle = gauge->elements.at(1);
        auto surface = render(*mod, c.gauge, {.nativeSize = true});
        ASSERT_TRUE(surface) << surface.error().message;
        cairo_surface_flush(*surface);
        const int w = cairo_image_surface_get_width(*surface), h = cairo_image_surface_get_height(*surface);
        const int stride = cairo_image_surface_get_stride(*surface);
        const unsigned char* data = cairo_image_surface_get_data(*surface);
        auto alpha = [&](int x, int y) { return reinterpret_cast<const uint32_t*>(data + y * stride)[x] >> 24; };

        // Gauge pixels: the dial sits at the root's position.
        const Point pivot{double(root.position.x + needle.position.x), double(root.position.y + needle.position.y)};
        const Point dialCentre{root.position.x + c.dialCentre.x, root.position.y + c.dialCentre.y};
        const double needleLength = c.gau == Gau::Lorvic ? 105 : 138;
        const Stroke tip = MeasureStroke(w, h, pivot, settled->first()->angle, needleLength - 30, needleLength + 5,
                                         [&](int x, int y) { return alpha(x, y) >= 128; });
        cairo_surface_destroy(*surface);

        const gaugebench::Bitmap& dial = Shipped(c.gau, c.dial);
        const Stroke mark = MeasureStroke(dial.width, dial.height, c.dialCentre, c.markDegrees, c.inner, c.outer, [&](int x, int y) {
            const uint32_t p = dial.rgb(x, y);
            return c.gau == Gau::Lorvic ? (p == 0xFFFFDE || p == 0x9C0000) : Luma(p) >= 128;
        });
        ASSERT_TRUE(tip.found) << "no needle drawn near " << settled->first()->angle << " degrees";
        ASSERT_TRUE(mark.found) << "no mark near " << c.markDegrees << " degrees";
        const Point markEnd{root.position.x + mark.end.x, root.position.y + mark.end.y};

        const Ray markAxis{dialCentre.x, dialCentre.y, mark.degrees};
        const double sideways = std::abs(markAxis.across(tip.end.x, tip.end.y));
        const double shortOfEnd = mark.reach - markAxis.along(tip.end.x, tip.end.y);
        const double distance = std::hypot(tip.end.x - markEnd.x, tip.end.y - markEnd.y);
        if (c.gau == Gau::Lorvic) {
            EXPECT_LE(distance, 1.5) << "tip (" << tip.end.x << ", " << tip.end.y << "), mark end (" << markEnd.x
                                     << ", " << markEnd.y << ")";
            if (distance > worstLorvic) {
                worstLorvic = distance;
                worstWhere = std::string(c.gauge) + " at " + std::to_string(c.input);
            }
        } else {
            // The nozzle needle is 138 pixels long and its ticks end 138 to 141 out: the tip
            // must stand on the tick, on its direction.
            EXPECT_LE(sideways, 1.0);
            EXPECT_GE(shortOfEnd, -1.0);
            EXPECT_LE(shortOfEnd, 3.5);
            worstSideways = std::max(worstSideways, sideways);
            worstShort = std::max(worstShort, shortOfEnd);
        }
    }
    std::printf("worst tip-to-mark distance on the lorvic dials: %.2f px (%s)\n", worstLorvic, worstWhere.c_str());
    std::printf("nozzle: worst sideways %.2f px, tip at most %.2f px short of a tick's outer end\n", worstSideways, worstShort);
}

}  // namespace
}  // namespace artwork_test
