// The guide's dial description, drawn by `gaugebench dial`, passes the agreement check the
// shipped dials pass (calibration_test.cpp): at the value of every tick, long and short, the
// needle the host turns by the written calibration header, drawn by the host's own painter,
// ends on the tick's outer end within 1.5 pixels. The table is read back from dial.h, so a
// header that says other than what was drawn fails too.
#include "ArtworkTesting.h"

#include <cairo.h>

#include <cstdlib>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include "gaugebench/dial.h"
#include "gaugebench/draw.h"
#include "gaugebench/needle.h"

namespace artwork_test {
namespace {

namespace fs = std::filesystem;

// The first ```toml block of the guide's "A dial from a description".
std::string GuideDescription() {
    // An empty result means the section or its code block was not found; the caller turns that
    // into a failed assertion.
    const std::vector<uint8_t> bytes = ReadFile(GUIDE_PATH);
    const std::string guide(bytes.begin(), bytes.end());
    const size_t section = guide.find("### A dial from a description");
    const size_t start = guide.find("```toml\n", section);
    // The opening fence with its newline is 8 characters, so start + 8 is the first character of
    // the description, and the search cannot find the opening fence again.
    const size_t end = guide.find("```", start + 8);
    // Checking after all three searches is enough: a search from npos gives npos, and if start is
    // npos, start + 8 wraps round to 7, still a valid place to search from.
    if (section == std::string::npos || start == std::string::npos || end == std::string::npos) return "";
    return guide.substr(start + 8, end - start - 8);
}

// Decodes a .bmp file the way the module resources are laid out, starting at the DIB header. The
// min keeps the erase inside a file shorter than 14 bytes.
gaugebench::Bitmap ReadBmp(const fs::path& file) {
    std::vector<uint8_t> bytes = ReadFile(file);
    bytes.erase(bytes.begin(), bytes.begin() + std::min<size_t>(14, bytes.size()));   // the file header
    auto bitmap = gaugebench::decodeDib(bytes, 0);
    if (!bitmap) throw std::runtime_error(file.string() + ": " + bitmap.error().message);
    return *bitmap;
}

// What the needle needs from the written dial.h. A line that ReadHeader does not match leaves its
// field at {0, 0}, or points empty, instead of raising an error.
struct Header {
    gaugebench::PixelPoint position{}, pivot{};
    std::vector<gaugebench::CalibrationPoint> points;
};

// Reads the header as text, so the patterns must match the generated spelling down to the spaces.
// Position and pivot accept no minus sign; the points do.
Header ReadHeader(const fs::path& file) {
    const std::vector<uint8_t> bytes = ReadFile(file);
    const std::string text(bytes.begin(), bytes.end());
    Header h;
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"(needlePosition = \{(\d+), (\d+)\})")))
        h.position = {std::stoi(m[1]), std::stoi(m[2])};
    if (std::regex_search(text, m, std::regex(R"(needlePivot = \{(\d+), (\d+)\})")))
        h.pivot = {std::stoi(m[1]), std::stoi(m[2])};
    // The expression has a name because sregex_iterator keeps a pointer to it and iterators into
    // text; both must outlive the loop. Points keep the order they have in the file.
    const std::regex point(R"(\{\.point = \{(-?\d+), (-?\d+)\}, \.value = ([-0-9.eE+]+)\})");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), point); it != std::sregex_iterator(); ++it) {
        gaugebench::CalibrationPoint p;
        p.point = {std::stoi((*it)[1]), std::stoi((*it)[2])};
        p.value = std::stod((*it)[3]);
        h.points.push_back(p);
    }
    return h;
}

TEST(DescribedDial, TheGuidesDialPutsTheNeedleOnEveryTick) {
    const std::string description = GuideDescription();
    ASSERT_FALSE(description.empty()) << "no ```toml block under \"A dial from a description\" in " << GUIDE_PATH;
    auto style = gaugebench::parseDialDescription(description, "guide");
    ASSERT_TRUE(style) << style.error().message;

    // The process id keeps simultaneous runs apart, and remove_all clears what an earlier process
    // with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("described-dial-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    { std::ofstream(dir / "airspeed.toml") << description; }
    // The temporary stream above closes at the end of its statement, so the command reads a
    // complete file. The single quotes hold a path with spaces together in the shell.
    const std::string command = std::string("'") + GAUGEBENCH + "' dial '" + (dir / "airspeed.toml").string() +
                                "' --out '" + (dir / "art").string() + "' --quiet";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    const gaugebench::Bitmap dial = ReadBmp(dir / "art" / "dial.bmp");
    const gaugebench::Bitmap needle = ReadBmp(dir / "art" / "needle.bmp");
    const Header header = ReadHeader(dir / "art" / "dial.h");
    ASSERT_EQ(dial.width, style->size);
    ASSERT_GE(header.points.size(), 2u);
    // Compared exactly, so the numbers printed in dial.h must read back as the same doubles the
    // description gave.
    EXPECT_EQ(header.points.front().value, style->minimum);
    EXPECT_EQ(header.points.back().value, style->maximum);

    const auto scale = gaugebench::NeedleScale::fromPoints(header.position, header.points);
    const Point centre{double(header.position.x), double(header.position.y)};
    // Packed as 0xRRGGBB to compare with Bitmap::rgb: 0xFF, 0xFF and 0xDE become 0xFFFFDE.
    const uint32_t tickColour = (uint32_t{style->ticks.r} << 16) | (uint32_t{style->ticks.g} << 8) | style->ticks.b;
    const artwork::DialGeometry geometry = artwork::DialGeometry::Of(style->size);
    // Distance from the pivot's column to the bitmap's last column: a width of 112 with the pivot
    // at 6 gives 105.
    const double needleLength = needle.width - 1 - header.pivot.x;
    ASSERT_EQ(needleLength, geometry.tickOuter) << "the guide's needle reaches the ticks' outer end";

    // The shared pointer destroys the surface with cairo's own function after the last layer using
    // it is gone; each pass of the loop reuses the image.
    std::shared_ptr<cairo_surface_t> needleImage(gaugebench::bitmapSurface(needle, true), cairo_surface_destroy);
    // A minor of 0 means no short ticks, so the walk then goes from long tick to long tick.
    const double step = style->minor > 0 ? style->minor : style->major;
    double worst = 0;
    int ticks = 0;
    // Repeated addition drifts: 0.1 added three times gives slightly more than 0.3, and without
    // the slack a range ending at 0.3 would lose its last tick. A billionth of a step is far too
    // little to admit an extra one.
    for (double value = style->minimum; value <= style->maximum + step * 1e-9; value += step, ++ticks) {
        SCOPED_TRACE(testing::Message() << "at " << value);
        const double angle = scale.angleForSweep(scale.sweepFor(value));
        // Only the needle is drawn, without the dial, so an opaque pixel in the result can only be
        // the needle's.
        gaugebench::GaugeLayers layers;
        layers.name = "described";
        layers.pixelSize = {dial.width, dial.height};
        layers.layers.push_back({.image = needleImage, .needle = true, .x = centre.x, .y = centre.y,
                                 .pivotX = double(header.pivot.x), .pivotY = double(header.pivot.y), .angle = angle});
        auto surface = gaugebench::drawLayers(layers, 1.0);
        ASSERT_TRUE(surface) << surface.error().message;
        // Cairo requires a flush before the pixels are read directly.
        cairo_surface_flush(*surface);
        // The stride is in bytes and may include padding, so the row offset is added to the byte
        // pointer before the cast to 32-bit pixels.
        const int stride = cairo_image_surface_get_stride(*surface);
        const unsigned char* data = cairo_image_surface_get_data(*surface);
        // The top byte of a pixel is its alpha, and 128 or more counts as needle, which places a
        // blurred edge at about half coverage. The window runs from 30 pixels short of the tip to
        // 5 beyond it.
        const Stroke tip = MeasureStroke(dial.width, dial.height, centre, angle, needleLength - 30, needleLength + 5,
                                         [&](int x, int y) { return (reinterpret_cast<const uint32_t*>(data + y * stride)[x] >> 24) >= 128; });
        // Released only after the measurement, which reads the surface's memory, and before the
        // assertions below, which may leave the test early.
        cairo_surface_destroy(*surface);
        // The tick is sought along the needle's own angle, in a window short enough for a short
        // tick, so a wrong angle shows up as a missing or distant mark.
        const Stroke mark = MeasureStroke(dial.width, dial.height, centre, angle, geometry.tickOuter - geometry.minorLength + 1,
                                          geometry.tickOuter + 3, [&](int x, int y) { return dial.rgb(x, y) == tickColour; });
        ASSERT_TRUE(tip.found) << "no needle drawn near " << angle << " degrees";
        ASSERT_TRUE(mark.found) << "no tick near " << angle << " degrees";
        const double distance = std::hypot(tip.end.x - mark.end.x, tip.end.y - mark.end.y);
        EXPECT_LE(distance, 1.5) << "tip (" << tip.end.x << ", " << tip.end.y << "), tick end (" << mark.end.x << ", "
                                 << mark.end.y << ")";
        worst = std::max(worst, distance);
    }
    // Guards against a loop that ran too few times to prove anything.
    EXPECT_GT(ticks, 2);
    std::printf("the guide's dial: %d ticks, worst tip-to-tick distance %.2f px\n", ticks, worst);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace artwork_test

namespace artwork_test {
namespace {

// Each mistake in a description is one line naming the file, the line and the key.
TEST(DescribedDial, MistakesAreOneLineNamingTheLineAndTheKey) {
    const std::string good = "size = 120\nsweep = { start = -135, end = 135 }\nrange = { min = 0, max = 200 }\n"
                             "ticks = { major = 50, minor = 10 }\n";
    struct Case {
        std::string text, message;
    };
    const std::vector<Case> cases = {
        {"sweep = { start = 0, end = 90 }\nrange = { min = 0, max = 1 }\nticks = { major = 1 }\n", "d.toml: missing size"},
        {"size = 47\n", "d.toml:1: size must be a whole number from 48 to 1024"},
        {"size = 120.0\n", "d.toml:1: size must be a whole number from 48 to 1024"},
        {"size = 120\nsweep = { start = 90, end = 90 }\n", "d.toml:2: sweep.end must lie clockwise of sweep.start"},
        {"size = 120\nsweep = { start = 0, end = 360.5 }\n", "d.toml:2: sweep.end must lie clockwise of sweep.start"},
        {"size = 120\nsweep = { start = 0 }\n", "d.toml:2: sweep needs end"},
        {"size = 120\nsweep = { start = 0, end = nan }\n", "d.toml:2: sweep.end must be a finite number"},
        {"size = 120\nsweep = { start = 0, end = 90 }\nrange = { min = 5, max = 5 }\n", "d.toml:3: range.max must be above range.min"},
        {"size = 120\nsweep = { start = 0, end = 90 }\nrange = { min = 0, max = 10 }\nticks = { major = 11 }\n",
         "d.toml:4: ticks.major must be above 0 and at most the range (10)"},
        {"size = 120\nsweep = { start = 0, end = 90 }\nrange = { min = 0, max = 10 }\nticks = { major = 5, minor = 6 }\n",
         "d.toml:4: ticks.minor must be from 0 (none) to ticks.major"},
        {"size = 120\nsweep = { start = 0, end = 90 }\nrange = { min = 0, max = 1000 }\nticks = { major = 10, minor = 0.5 }\n",
         "d.toml:4: ticks.minor leaves more than 1000 short ticks"},
        // 100 long ticks over a quarter turn of a 48-pixel dial: neighbours end on one pixel.
        {"size = 48\nsweep = { start = 0, end = 90 }\nrange = { min = 0, max = 100 }\nticks = { major = 1 }\n",
         "d.toml:4: ticks.major is too fine for a dial of 48 pixels"},
        {good + "colours = { face = \"#000000\" }\n", "d.toml:5: colours.face is pure black"},
        {good + "colours = { rim = \"grey\" }\n", "d.toml:5: colours.rim must be a colour"},
        {good + "colours = { tick = \"#ffffff\" }\n", "d.toml:5: unknown key 'colours.tick'; did you mean 'ticks'?"},
        {good + "needle = { width = 4 }\n", "d.toml:5: needle.width must be odd"},
        {good + "needle = { length = 60 }\n", "d.toml:5: needle.length must be a whole number from 4 to 59"},
        {good + "needle = { shape = \"taper\" }\n", "d.toml:5: needle.shape must be \"pointed\", \"bar\" or \"tapered\"; did you mean 'tapered'?"},
        {good + "label = \"123456789012345678901234567890123\"\n", "d.toml:5: label must be up to 32 printable characters on one line"},
        {good + "label = \"OIL\\tC\"\n", "d.toml:5: label must be up to 32 printable characters on one line"},
        {good + "label = \"OIL\\u0085C\"\n", "d.toml:5: label must be up to 32 printable characters on one line"},
        {good + "label = \"\"\"\nOIL\nC\"\"\"\n", "d.toml:5: label must be up to 32 printable characters on one line"},
        {good + "numbers = 1\n", "d.toml:5: numbers must be true or false"},
        {good + "lable = \"X\"\n", "d.toml:5: unknown key 'lable'; did you mean 'label'?"},
        {good + "size = 130\n", "d.toml:5: "},   // TOML's own complaint about the key defined twice
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto style = gaugebench::parseDialDescription(c.text, "d.toml");
        ASSERT_FALSE(style);
        EXPECT_EQ(style.error().message.rfind(c.message, 0), 0u) << style.error().message;
        EXPECT_EQ(style.error().message.find('\n'), std::string::npos);
        EXPECT_EQ(style.error().kind, gaugebench::ErrorKind::Usage);
    }
    EXPECT_TRUE(gaugebench::parseDialDescription(good, "d.toml")) << "the table's good description";
}

}  // namespace
}  // namespace artwork_test

namespace artwork_test {
namespace {

namespace fs = std::filesystem;

// `gaugebench dial` on a description: its exit code and what it printed.
struct Drawn {
    int exitCode = -1;
    std::string said;
    fs::path dir;
};

Drawn DrawDescription(const std::string& name, const std::string& description) {
    Drawn d;
    d.dir = fs::temp_directory_path() / ("described-label-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(d.dir);
    fs::create_directories(d.dir);
    { std::ofstream(d.dir / "dial.toml") << description; }
    const std::string command = std::string("'") + GAUGEBENCH + "' dial '" + (d.dir / "dial.toml").string() +
                                "' --out '" + (d.dir / "art").string() + "' --quiet 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) d.said += buffer;
    const int status = pipe ? ::pclose(pipe) : -1;
    d.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return d;
}

std::string Description(int size, const std::string& sweep, const std::string& range, const std::string& ticks,
                        const std::string& label) {
    return "size = " + std::to_string(size) + "\nsweep = { " + sweep + " }\nrange = { " + range + " }\nticks = { " + ticks +
           " }\nlabel = \"" + label + "\"\n";
}

// A label in UTF-8 with the font's own signs is drawn, and every pixel of it stands at least a
// pixel clear of every number and tick: where its first place (a third of the way down from
// the hub) would touch a number, as on the 96-pixel dial, whose "200" reaches in below the
// label, it moves to the nearest clear row.
TEST(DescribedDial, ALabelInUtf8StandsClearOfTheNumbersAndTicks) {
    // Palette entries of a described dial: 3 ticks, 4 numbers, 5 the label.
    const uint8_t ticks = 3, numbers = 4, label = 5;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"degrees", Description(120, "start = -135, end = 135", "min = 40, max = 140", "major = 20, minor = 5", "OIL \u00b0C")},
        {"micro", Description(160, "start = -120, end = 120", "min = 0, max = 50", "major = 10", "\u00b5A")},
        {"crowded", Description(96, "start = -135, end = 135", "min = 0, max = 200", "major = 50, minor = 10", "KNOTS")},
        {"clock", Description(120, "start = 0, end = 360", "min = 0, max = 12", "major = 1", "TEMPERATURE \u00b0C")},
    };
    for (const auto& [name, description] : cases) {
        SCOPED_TRACE(name);
        const Drawn drawn = DrawDescription(name, description);
        ASSERT_EQ(drawn.exitCode, 0) << drawn.said;
        const gaugebench::Bitmap dial = ReadBmp(drawn.dir / "art" / "dial.bmp");
        int labelPixels = 0;
        for (int y = 0; y < dial.height; ++y)
            for (int x = 0; x < dial.width; ++x) {
                if (dial.indices[static_cast<size_t>(y) * dial.width + x] != label) continue;
                ++labelPixels;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = x + dx, ny = y + dy;
                        if (nx < 0 || ny < 0 || nx >= dial.width || ny >= dial.height) continue;
                        const uint8_t next = dial.indices[static_cast<size_t>(ny) * dial.width + nx];
                        EXPECT_TRUE(next != numbers && next != ticks)
                            << "label pixel (" << x << ", " << y << ") touches a " << (next == numbers ? "number" : "tick")
                            << " at (" << nx << ", " << ny << ")";
                    }
            }
        EXPECT_GT(labelPixels, 20) << "the label is drawn";
        fs::remove_all(drawn.dir);
    }
}

// A label the dial cannot draw is refused in one line at the label's line: a character the
// font has no glyph for (named with its code), or a dial with no row clear of its numbers
// (naming the number in the way).
TEST(DescribedDial, ALabelThatCannotBeDrawnIsRefusedNamingWhy) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {Description(120, "start = -135, end = 135", "min = 0, max = 200", "major = 50", "\u6c34 TEMP"),
         "dial.toml:5: the label \"\u6c34 TEMP\" has '\u6c34' (U+6C34), which the dial's font has no glyph for\n"},
        {Description(48, "start = 0, end = 360", "min = 0, max = 100", "major = 10", "\u00b5A"),
         "dial.toml:5: the label \"\u00b5A\" would overlap the number 60 below the hub, and no other row of the face is "
         "clear of the numbers and ticks by a pixel: shorten it, or leave the numbers out (numbers = false)\n"},
    };
    for (const auto& [description, message] : cases) {
        SCOPED_TRACE(description);
        const Drawn drawn = DrawDescription("refused", description);
        EXPECT_EQ(drawn.exitCode, 2);
        EXPECT_EQ(drawn.said, "gaugebench dial: " + message);
        EXPECT_FALSE(fs::exists(drawn.dir / "art" / "dial.bmp")) << "nothing is written";
        fs::remove_all(drawn.dir);
    }
}

}  // namespace
}  // namespace artwork_test
