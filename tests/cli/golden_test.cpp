// Golden images in scenarios: every shipped gauge matches its committed golden run after run,
// a needle one unit off fails with a diff confined to the needle's sweep, a missing golden
// fails until it is recorded, and --update-golden makes the next run pass.
#include "command_run.h"
#include "gaugebench/golden.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using command_run::Outcome;

const fs::path kGoldens = fs::path(GOLDEN_DIR);

class Golden : public command_run::CommandTest {
protected:
    // The scenario and every golden, copied into the test's folder: a mismatch writes beside them.
    fs::path copyGoldens()
    {
        for (const auto& f : fs::directory_iterator(kGoldens))
            fs::copy_file(f.path(), dir / f.path().filename(), fs::copy_options::overwrite_existing);
        return dir / "shipped.toml";
    }
    // One step on the built-in panel: airspeed, then the knots gauge against `file`.
    fs::path knots(double airspeed, const std::string& image)
    {
        return write("knots.toml", "[[step]]\nset = { airspeed = " + std::to_string(airspeed) + " }\nimage = " + image + "\n");
    }
    Outcome runIn(std::vector<std::string> args)
    {
        args.insert(args.begin(), "run");
        args.insert(args.end(), {"--gau-dir", GAU_DIR});
        return run(args);
    }
};

TEST_F(Golden, EveryShippedGaugeMatchesItsGoldenRunAfterRun)
{
    const fs::path scenario = copyGoldens();
    for (int i = 0; i < 20; ++i) {
        const Outcome r = runIn({scenario.string()});
        ASSERT_EQ(r.exitCode, 0) << "run " << i << ": " << r.err;
        ASSERT_NE(r.out.find("run: 2 steps, 0 expects, 0 mismatches, 12 images\n"), std::string::npos) << r.out;
    }
    for (const auto& f : fs::directory_iterator(dir))
        EXPECT_EQ(f.path().string().find(".actual."), std::string::npos) << "nothing left beside a golden that holds";
}

// Pixman picks SIMD code for the CPU it runs on. With every SIMD and fast path turned off (its
// plain C code, which every machine has) the pictures are the same bit for bit: the goldens hold
// on any x86-64 machine with Debian's cairo and pixman.
TEST_F(Golden, TheGoldensHoldWithoutPixmansCpuSpecificCode)
{
    const fs::path scenario = copyGoldens();
    ASSERT_EQ(::setenv("PIXMAN_DISABLE", "mmx sse2 ssse3 fast wholeops", 1), 0);
    const Outcome r = runIn({scenario.string()});
    ::unsetenv("PIXMAN_DISABLE");
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// The needle at 351 against the golden at 350: every changed pixel lies where the needle was or
// now is, in the band between its two directions.
TEST_F(Golden, ANeedleOneUnitOffFailsWithADiffWithinItsSweep)
{
    copyGoldens();
    // The direction at 350 first: a run whose golden holds clears the files a mismatch leaves.
    const Outcome at350 = runIn({knots(350, "{ gauge = \"knots\", file = \"knots-350.png\" }").string(), "--json"});
    ASSERT_EQ(at350.exitCode, 0) << at350.err;
    const Outcome r = runIn({knots(351, "{ gauge = \"knots\", file = \"knots-350.png\" }").string(), "--json"});
    ASSERT_EQ(r.exitCode, 1) << r.err;
    const json doc = json::parse(r.out);
    const json& image = doc["steps"][0]["images"][0];
    EXPECT_FALSE(image["holds"].get<bool>());
    const std::string message = image["message"];
    for (const char* named : {"knots-350.png", "knots-350.actual.png", "knots-350.diff.png"})
        EXPECT_NE(message.find(named), std::string::npos) << named << " in " << message;
    ASSERT_TRUE(fs::exists(dir / "knots-350.actual.png"));

    // Where the needle turns, and its directions at 350 and 351.
    const double from = json::parse(at350.out)["steps"][0]["readings"][0]["angle"];
    const double to = doc["steps"][0]["readings"][0]["angle"];
    ASSERT_GT(to, from);
    const Outcome inspect = run({"inspect", std::string(GAU_DIR) + "/lorvic.gau", "--json"});
    ASSERT_EQ(inspect.exitCode, 0);
    // The needle is a child of the face: its position counts from the face's.
    json face, needle;
    const json module = json::parse(inspect.out);
    for (const auto& g : module["gauges"])
        if (g["name"] == "knots") {
            face = g["elements"][0];
            for (const auto& e : g["elements"])
                if (e["kind"] == "needle")
                    needle = e;
        }
    ASSERT_FALSE(needle.is_null());
    const double cx = face["position"]["x"].get<double>() + needle["position"]["x"].get<double>() + 0.5;
    const double cy = face["position"]["y"].get<double>() + needle["position"]["y"].get<double>() + 0.5;

    cairo_surface_t* diff = cairo_image_surface_create_from_png((dir / "knots-350.diff.png").c_str());
    ASSERT_EQ(cairo_surface_status(diff), CAIRO_STATUS_SUCCESS);
    const int w = cairo_image_surface_get_width(diff), h = cairo_image_surface_get_height(diff);
    const int stride = cairo_image_surface_get_stride(diff);
    const unsigned char* data = cairo_image_surface_get_data(diff);
    const double pi = std::acos(-1.0);
    int changed = 0, outside = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t px;
            std::memcpy(&px, data + y * stride + 4 * x, 4);
            px &= 0xFFFFFF;
            if (px != 0xFF00FF && px != 0x00B000)
                continue;
            ++changed;
            // Distance from the needle's line at either direction, or inside the band between them.
            const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            double angle = std::atan2(dx, -dy) * 180 / pi;
            if (angle < 0)
                angle += 360;
            auto offLine = [&](double deg) {
                const double ux = std::sin(deg * pi / 180), uy = -std::cos(deg * pi / 180);
                const double along = dx * ux + dy * uy;
                return along < -3 ? 1e9 : std::fabs(dx * uy - dy * ux);
            };
            const bool inBand = angle >= from && angle <= to;
            if (!inBand && offLine(from) > 4 && offLine(to) > 4)
                ++outside;
        }
    cairo_surface_destroy(diff);
    EXPECT_GT(changed, 0);
    EXPECT_EQ(outside, 0) << "of " << changed << " changed pixels, between " << from << " and " << to << " degrees";
}

TEST_F(Golden, AMissingGoldenFailsUntilRecordedAndUpdateMakesTheNextRunPass)
{
    const fs::path at250 = knots(250, "{ gauge = \"knots\", file = \"golden/knots.png\" }");
    const Outcome missing = runIn({at250.string()});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("golden/knots.png is missing (run with --record-missing to write it); actual "),
              std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(dir / "golden/knots.png"));

    const Outcome recorded = runIn({at250.string(), "--record-missing"});
    EXPECT_EQ(recorded.exitCode, 0) << recorded.err;
    EXPECT_NE(recorded.err.find("wrote golden "), std::string::npos) << recorded.err;
    EXPECT_NE(recorded.out.find(", 1 images, 1 goldens written\n"), std::string::npos) << recorded.out;
    EXPECT_EQ(runIn({at250.string()}).exitCode, 0) << "the recorded golden holds";
    EXPECT_FALSE(fs::exists(dir / "golden/knots.actual.png")) << "a golden that holds leaves nothing beside it";

    const fs::path at300 = knots(300, "{ gauge = \"knots\", file = \"golden/knots.png\" }");
    const Outcome moved = runIn({at300.string(), "--record-missing"});
    EXPECT_EQ(moved.exitCode, 1) << "--record-missing writes only what is missing";
    EXPECT_TRUE(fs::exists(dir / "golden/knots.diff.png"));
    EXPECT_EQ(runIn({at300.string(), "--update-golden"}).exitCode, 0);
    EXPECT_EQ(runIn({at300.string()}).exitCode, 0) << "the updated golden holds";
    EXPECT_FALSE(fs::exists(dir / "golden/knots.diff.png"));
}

// The same one-unit move, allowed for by each way an image expect can loosen.
// A picture holding every premultiplied byte at every alpha (colour x against alpha y, and
// colours above their alpha too): the golden recorded from it holds for it with no pixel
// apart at tolerance 0 and leaves nothing beside it, and one colour step at one pixel is
// one differing pixel, with the actual picture and the diff written.
TEST_F(Golden, AGoldenRecordedFromAPictureHoldsForItAtEveryPixelValue)
{
    using gaugebench::GoldenMode;
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> picture(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 256, 256), cairo_surface_destroy);
    const auto fill = [&](int stepAt) {
        cairo_surface_flush(picture.get());
        unsigned char* data = cairo_image_surface_get_data(picture.get());
        const int stride = cairo_image_surface_get_stride(picture.get());
        for (uint32_t a = 0; a < 256; ++a)
            for (uint32_t c = 0; c < 256; ++c) {
                const uint32_t red = c + (int(a * 256 + c) == stepAt ? 1 : 0);
                const uint32_t v = a << 24 | red << 16 | (255 - c) << 8 | (c * a / 255);
                std::memcpy(data + a * stride + 4 * c, &v, 4);
            }
        cairo_surface_mark_dirty(picture.get());
    };
    fill(-1);
    const fs::path golden = dir / "every-value.png";
    const gaugebench::GoldenRule exact;
    auto recorded = gaugebench::compareGolden(picture.get(), golden, exact, GoldenMode::RecordMissing);
    ASSERT_TRUE(recorded) << recorded.error().message;
    EXPECT_TRUE(recorded->written);
    auto again = gaugebench::compareGolden(picture.get(), golden, exact, GoldenMode::Compare);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->holds) << again->message;
    EXPECT_EQ(again->differing, 0u);
    EXPECT_FALSE(fs::exists(gaugebench::actualPathFor(golden)));
    EXPECT_FALSE(fs::exists(gaugebench::diffPathFor(golden)));

    fill(255 * 256 + 200);   // opaque, red 200 drawn as 201
    auto stepped = gaugebench::compareGolden(picture.get(), golden, exact, GoldenMode::Compare);
    ASSERT_TRUE(stepped) << stepped.error().message;
    EXPECT_FALSE(stepped->holds);
    EXPECT_EQ(stepped->differing, 1u);
    EXPECT_TRUE(fs::exists(gaugebench::actualPathFor(golden)));
    EXPECT_TRUE(fs::exists(gaugebench::diffPathFor(golden)));
}

// A picture with more pixels than a golden may declare (a large panel's): its golden is
// never decoded, yet holds as the very bytes the picture encodes to; any other picture of
// that size does not hold against it.
TEST_F(Golden, AGoldenTooLargeToDecodeHoldsAsThePicturesOwnBytes)
{
    using gaugebench::GoldenMode;
    const int width = 4200, height = 4000;
    ASSERT_GT(uint64_t(width) * height, gaugebench::kMaxGoldenPixels);
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> picture(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height), cairo_surface_destroy);
    const fs::path golden = dir / "large.png";
    const gaugebench::GoldenRule exact;
    auto recorded = gaugebench::compareGolden(picture.get(), golden, exact, GoldenMode::RecordMissing);
    ASSERT_TRUE(recorded) << recorded.error().message;
    auto again = gaugebench::compareGolden(picture.get(), golden, exact, GoldenMode::Compare);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->holds) << again->message;

    cairo_t* cr = cairo_create(picture.get());
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 0, 0, 1, 1);
    cairo_fill(cr);
    cairo_destroy(cr);
    auto other = gaugebench::compareGolden(picture.get(), golden, exact, GoldenMode::Compare);
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_FALSE(other->holds);
    EXPECT_NE(other->message.find("more than a golden may have"), std::string::npos) << other->message;
}

TEST_F(Golden, TolerancePixelsAndIgnoredRectangles)
{
    copyGoldens();
    const Outcome exact = runIn({knots(351, "{ gauge = \"knots\", file = \"knots-350.png\" }").string(), "--json"});
    ASSERT_EQ(exact.exitCode, 1);
    const int differing = json::parse(exact.out)["steps"][0]["images"][0]["differing_pixels"];
    ASSERT_GT(differing, 1);

    struct Case {
        std::string extra;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {"pixels = " + std::to_string(differing), 0},
        {"pixels = " + std::to_string(differing - 1), 1},
        {"tolerance = 255", 0},
        {"tolerance = 254", 1},
        {"ignore = [[0, 0, 229, 220]]", 0},
        {"ignore = [[0, 0, 229, 100], [0, 100, 229, 120]]", 0},
        {"ignore = [[0, 0, 229, 100]], pixels = 0", 1},
    };
    for (const auto& c : cases) {
        const Outcome r =
            runIn({knots(351, "{ gauge = \"knots\", file = \"knots-350.png\", " + c.extra + " }").string()});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.extra << ": " << r.err;
    }
}

TEST_F(Golden, EveryMismatchIsReportedAndThePanelCanBeAGoldenToo)
{
    const fs::path record = write("record.toml", "[[step]]\nset = { airspeed = 200 }\n"
                                                 "image = [{ file = \"panel.png\" }, { gauge = \"knots\", file = \"knots.png\" }]\n");
    ASSERT_EQ(runIn({record.string(), "--record-missing"}).exitCode, 0);
    const fs::path check = write("check.toml", "[[step]]\nset = { airspeed = 210 }\nimage = { file = \"panel.png\" }\n"
                                               "[[step]]\nimage = { gauge = \"knots\", file = \"knots.png\" }\n");
    const Outcome r = runIn({check.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("check.toml:3: step 1: image of the panel: the picture differs in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("check.toml:5: step 2: image of knots: the picture differs in "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("run: 2 steps, 0 expects, 2 mismatches, 2 images\n"), std::string::npos) << r.out;
}

TEST_F(Golden, MalformedImageExpectsNameTheLine)
{
    struct Case {
        std::string image, message;
    };
    const std::vector<Case> cases = {
        {"{ gauge = \"knots\" }", "image needs file = \"golden.png\""},
        {"{ file = \"/tmp/x.png\" }", "image file = \"/tmp/x.png\": must be a relative .png path"},
        {"{ file = \"../x.png\" }", "image file = \"../x.png\": must be a relative .png path"},
        {"{ file = \"x.bmp\" }", "image file = \"x.bmp\": must be a relative .png path"},
        {"{ file = \"x.png\", gauge = \"nope\" }", "image: no gauge 'nope' on the panel"},
        {"{ file = \"x.png\", tolerance = 256 }", "image tolerance = 256: must be a whole number from 0 to 255"},
        {"{ file = \"x.png\", pixels = -1 }", "image pixels = -1: must be"},
        {"{ file = \"x.png\", ignore = [[0, 0, 0, 4]] }", "image ignore = [ 0, 0, 0, 4 ]: must be a list of rectangles"},
        {"{ file = \"x.png\", ignore = [0, 0, 4, 4] }", "image ignore = 0: must be a list of rectangles"},
        {"{ file = \"x.png\", colour = 1 }", "unknown key 'colour' in image"},
        {"[]", "image = []: must be a table"},
        {"3", "image = 3: must be a table"},
    };
    for (const auto& c : cases) {
        const Outcome r = runIn({knots(100, c.image).string()});
        EXPECT_EQ(r.exitCode, 2) << c.image;   // a mistake in the scenario
        EXPECT_NE(r.err.find("gaugebench run: knots.toml:3: step 1: " + c.message), std::string::npos)
            << c.image << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

}  // namespace
