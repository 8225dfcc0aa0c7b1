// The panel bench that serve, sweep, click and run share: several modules under one set of
// host variables, failures, the needles' pace, and modules reloaded after a rebuild.
#include "gaugebench/panel_bench.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace gaugebench;

namespace {

const fs::path kGau = GAU_DIR;

Panel panelOf(std::vector<PanelModule> modules, std::vector<PanelGauge> gauges)
{
    Panel p;
    p.file = "test.toml";   // laid out as written
    p.modules = std::move(modules);
    p.gauges = std::move(gauges);
    EXPECT_TRUE(loadModuleVariables(p));   // the modules' own host entries, as a panel file's
    return p;
}

std::unique_ptr<PanelBench> open(Panel p)
{
    auto b = PanelBench::open(std::move(p));
    EXPECT_TRUE(b) << (b ? "" : b.error().message);
    return b ? std::move(*b) : nullptr;
}

double reading(const PanelBench& b, const char* id)
{
    return b.gauge(id)->state.reading.value_or(-1);
}

// A copy of `from` with the pixel bytes of one bitmap resource inverted (its header kept).
void writeWithBitmapInverted(const fs::path& from, uint32_t bitmapId, const fs::path& to)
{
    std::ifstream in(from, std::ios::binary);
    const std::vector<char> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> bytes(read.begin(), read.end());
    auto pe = gaugebench::PeFile::load(from);
    ASSERT_TRUE(pe);
    auto bitmap = pe->resource(2, bitmapId);
    ASSERT_TRUE(bitmap);
    auto at = std::search(bytes.begin(), bytes.end(), bitmap->begin(), bitmap->end());
    ASSERT_NE(at, bytes.end());
    constexpr size_t kHeader = 40;   // BITMAPINFOHEADER; the palette, if any, is inverted too
    for (auto it = at + kHeader; it != at + static_cast<ptrdiff_t>(bitmap->size()); ++it) *it = static_cast<uint8_t>(~*it);
    std::ofstream(to, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The panel's pixels as the bench draws them now.
std::vector<unsigned char> panelPixels(PanelBench& b)
{
    auto s = b.renderPanel();
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (!s) return {};
    cairo_surface_flush(*s);
    const unsigned char* data = cairo_image_surface_get_data(*s);
    std::vector<unsigned char> out(data, data + cairo_image_surface_get_stride(*s) * cairo_image_surface_get_height(*s));
    cairo_surface_destroy(*s);
    return out;
}

TEST(PanelBench, TheKnobsAnswerReachesEveryModuleOnThePanel)
{
    // Two copies of lorvic: a click on one knob moves the selector that both show.
    auto b = open(panelOf({{"a", kGau / "lorvic.gau"}, {"b", kGau / "lorvic.gau"}},
                          {{"left", "a", "Fuel_Selector", 0, 0, {}}, {"right", "b", "Fuel_Selector", 120, 0, {}}}));
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->set(307, 0));
    const int order[] = {6, 2, 1, 3, 7, 0};
    for (int next : order) {
        auto click = b->click("left", 50, 50);
        ASSERT_TRUE(click) << click.error().message;
        EXPECT_TRUE(click->result.called);
        ASSERT_EQ(click->events.size(), 1u);
        ASSERT_TRUE(b->settle());
        EXPECT_EQ(b->value(307), next);
        EXPECT_EQ(reading(*b, "left"), next);
        EXPECT_EQ(reading(*b, "right"), next);
    }
    EXPECT_EQ(b->events().size(), 6u);
}

TEST(PanelBench, FailuresZeroOrFreezeTheElementsThatListThem)
{
    auto b = open(panelOf({{"lorvic", kGau / "lorvic.gau"}, {"nozzle", kGau / "QVX_ZK8.nozzle.1.gau"}},
                          {{"knots", "lorvic", "knots", 0, 0, {}}, {"nozzle", "nozzle", "QVX_ZK8.nozzle.1", 0, 0, {}}}));
    ASSERT_TRUE(b);
    struct Case {
        uint32_t key;
        const char* gauge;
        uint32_t token;
        double before, after;   // value before the failure, then while it is in force
        double shown;           // what the gauge reads while it is in force
    };
    const Case cases[] = {
        {20, "knots", 61, 250, 400, 0},                 // zero
        {6, "knots", 61, 250, 400, 250},                // freeze: holds the last reading
        {2, "nozzle", 135, 16384, 8192, 0},             // zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(b->set(c.token, c.before));
        ASSERT_TRUE(b->settle());
        b->setFailure(c.key, true);
        ASSERT_TRUE(b->set(c.token, c.after));
        ASSERT_TRUE(b->settle());
        EXPECT_EQ(reading(*b, c.gauge), c.shown);
        b->setFailure(c.key, false);
        ASSERT_TRUE(b->settle());
        EXPECT_NE(reading(*b, c.gauge), c.shown);
    }
    const auto& uses = b->failures();
    ASSERT_EQ(uses.size(), 3u);
    EXPECT_EQ(uses[0].key, 2u);
    EXPECT_EQ(uses[0].gauges, std::vector<std::string>{"nozzle"});
}

TEST(PanelBench, ANewReadingIsApproachedOneStepPerUpdate)
{
    auto b = open(panelOf({{"lorvic", kGau / "lorvic.gau"}}, {{"knots", "lorvic", "knots", 0, 0, {}}}));
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->set(61, 0));
    ASSERT_TRUE(b->settle());
    const double start = *b->gauge("knots")->state.angle;
    ASSERT_TRUE(b->set(61, 350));
    ASSERT_TRUE(b->update());
    const auto& s = b->gauge("knots")->state;
    EXPECT_EQ(*s.reading, 350);
    EXPECT_TRUE(s.moving);
    EXPECT_GT(*s.angle, start);
    EXPECT_LT(*s.angle, start + 90) << "one update moves the needle a little, not all the way";
    const uint64_t serial = s.serial;
    ASSERT_TRUE(b->settle());
    EXPECT_FALSE(b->gauge("knots")->state.moving);
    EXPECT_GT(b->gauge("knots")->state.serial, serial) << "every step is a new picture";
}

TEST(PanelBench, ARebuiltModuleIsReloadedWithTheValuesKept)
{
    const fs::path dir = fs::temp_directory_path() / ("gaugebench-reload-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path module = dir / "lorvic.gau";
    fs::copy_file(kGau / "lorvic.gau", module);
    auto b = open(panelOf({{"lorvic", module}}, {{"knots", "lorvic", "knots", 0, 0, {}}}));
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->set(61, 300));
    b->setFailure(6, false);
    ASSERT_TRUE(b->settle());
    (void)panelPixels(*b);   // the surface cache is warm when the module is replaced
    auto unchanged = b->reloadChanged();
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(*unchanged, 0);

    auto later = [&] { fs::last_write_time(module, fs::last_write_time(module) + std::chrono::seconds(2)); };

    // A rebuild half-way through writing: refused, the loaded module goes on working.
    fs::resize_file(module, 1000);
    later();
    auto broken = b->reloadChanged();
    EXPECT_FALSE(broken);
    EXPECT_EQ(b->reloads(), 0u);
    ASSERT_TRUE(b->update());
    EXPECT_EQ(reading(*b, "knots"), 300);

    // The finished file, its knots background redrawn: reloaded, the variables kept.
    const fs::path redrawn = dir / "redrawn" / "lorvic.gau";
    fs::create_directories(redrawn.parent_path());
    writeWithBitmapInverted(kGau / "lorvic.gau", 0x1000, redrawn);
    fs::copy_file(redrawn, module, fs::copy_options::overwrite_existing);
    later();
    auto reloaded = b->reloadChanged();
    ASSERT_TRUE(reloaded) << reloaded.error().message;
    EXPECT_EQ(*reloaded, 1);
    EXPECT_EQ(b->reloads(), 1u);
    EXPECT_EQ(b->value(61), 300);
    ASSERT_TRUE(b->settle());
    EXPECT_EQ(reading(*b, "knots"), 300);

    // Drawn from the new module's bitmaps, not from surfaces of the one it replaced.
    auto fresh = open(panelOf({{"lorvic", redrawn}}, {{"knots", "lorvic", "knots", 0, 0, {}}}));
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->set(61, 300));
    ASSERT_TRUE(fresh->settle());
    const auto drawn = panelPixels(*b);
    EXPECT_EQ(drawn, panelPixels(*fresh));
    auto original = open(panelOf({{"lorvic", kGau / "lorvic.gau"}}, {{"knots", "lorvic", "knots", 0, 0, {}}}));
    ASSERT_TRUE(original);
    ASSERT_TRUE(original->set(61, 300));
    ASSERT_TRUE(original->settle());
    EXPECT_NE(drawn, panelPixels(*original));
    fs::remove_all(dir);
}

// Frames reuse each module's bitmaps as surfaces: a panel whose knob turned, drawn from a
// warm cache, must match the same state drawn by a bench that never drew before, at the
// default size and stretched.
TEST(PanelBench, APanelDrawnFromItsSurfaceCacheMatchesOneDrawnAfresh)
{
    for (std::optional<int> width : {std::optional<int>{}, std::optional<int>{150}}) {
        const auto panel = [&] {
            return panelOf({{"lorvic", kGau / "lorvic.gau"}},
                           {{"fuel", "lorvic", "Fuel_Selector", 0, 0, width}, {"cn1", "lorvic", "cn1", 120, 0, {}}});
        };
        auto warm = open(panel());
        ASSERT_TRUE(warm);
        ASSERT_TRUE(warm->set(307, 3));
        ASSERT_TRUE(warm->set(626, 40));
        ASSERT_TRUE(warm->settle());
        const auto before = panelPixels(*warm);
        ASSERT_TRUE(warm->set(307, 7));
        ASSERT_TRUE(warm->set(626, 95));
        ASSERT_TRUE(warm->settle());
        const auto after = panelPixels(*warm);
        EXPECT_NE(before, after);

        auto fresh = open(panel());
        ASSERT_TRUE(fresh);
        ASSERT_TRUE(fresh->set(307, 7));
        ASSERT_TRUE(fresh->set(626, 95));
        ASSERT_TRUE(fresh->settle());
        EXPECT_EQ(after, panelPixels(*fresh)) << "width " << width.value_or(0);
    }
}

// The pixels of a PNG as cairo reads them back (premultiplied ARGB32, row by row).
std::vector<uint32_t> decoded(const std::string& png)
{
    struct Reader {
        const std::string& bytes;
        size_t at = 0;
    } reader{png};
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int length) {
            auto* r = static_cast<Reader*>(closure);
            if (r->bytes.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
            std::memcpy(data, r->bytes.data() + r->at, length);
            r->at += length;
            return CAIRO_STATUS_SUCCESS;
        },
        &reader);
    std::vector<uint32_t> out;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        for (int y = 0; y < h; ++y) {
            const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
            for (int x = 0; x < w; ++x) out.push_back(cairo_image_surface_get_format(s) == CAIRO_FORMAT_RGB24 ? row[x] | 0xFF000000u : row[x]);
        }
    }
    cairo_surface_destroy(s);
    return out;
}

std::string cairoPng(cairo_surface_t* s)
{
    std::string out;
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    return out;
}

// A frame the caller still holds keeps its pixels while the next one is drawn, and the PNG of
// an opaque panel or of a gauge with transparent parts reads back as cairo's own PNG does.
TEST(PanelBench, AHeldFrameKeepsItsPixelsAndItsPngReadsBackAsCairosDoes)
{
    auto b = open(panelOf({{"lorvic", kGau / "lorvic.gau"}}, {{"cn1", "lorvic", "cn1", 0, 0, {}}}));
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->set(626, 40));
    ASSERT_TRUE(b->settle());
    auto held = b->renderPanel();
    ASSERT_TRUE(held);
    const std::string heldPng = cairoPng(*held);
    ASSERT_TRUE(b->set(626, 95));
    ASSERT_TRUE(b->settle());
    auto next = b->renderPanel();
    ASSERT_TRUE(next);
    EXPECT_NE(*held, *next);
    EXPECT_EQ(cairoPng(*held), heldPng) << "the held frame was drawn over";

    auto gauge = b->renderGauge("cn1");
    ASSERT_TRUE(gauge);
    for (cairo_surface_t* s : {*held, *next, *gauge}) {
        auto png = encodePng(s);
        ASSERT_TRUE(png) << png.error().message;
        const auto pixels = decoded(*png);
        EXPECT_FALSE(pixels.empty());
        EXPECT_EQ(pixels, decoded(cairoPng(s)));
    }
    const auto gaugePixels = decoded(*encodePng(*gauge));
    EXPECT_TRUE(std::any_of(gaugePixels.begin(), gaugePixels.end(), [](uint32_t p) { return (p >> 24) != 0xFF; }))
        << "the gauge's transparent parts are kept";
    for (cairo_surface_t* s : {*held, *next, *gauge}) cairo_surface_destroy(s);
}

// `render` of a gauge with a printed scale draws what the panel shows: the knots gauge over its
// scale on the panel's background, pixel for pixel the rectangle it takes on the panel (a
// turned needle's edge may round a step or two apart where its place on the panel puts the
// sampling a fraction of a pixel elsewhere).
TEST(PanelBench, AGaugeRenderedOverItsScaleIsItsRectangleOnThePanel)
{
    const PrintedScale scale{100, 20, "KNOTS"};
    Panel p = panelOf({{"lorvic", kGau / "lorvic.gau"}}, {{"knots", "lorvic", "knots", 20, 30, {}, scale}});
    p.width = p.height = 320;
    auto b = open(std::move(p));
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->set(61, 250));
    ASSERT_TRUE(b->settle());
    auto panel = b->renderPanel();
    ASSERT_TRUE(panel) << panel.error().message;
    const PanelBench::Gauge* g = b->gauge("knots");
    RenderOptions ro;
    ro.backgroundRgb = 0x2b2f33;
    auto alone = renderOverScale(*g->module, "knots", scale, ro);
    ASSERT_TRUE(alone) << alone.error().message;
    ASSERT_EQ(cairo_image_surface_get_width(*alone), g->width);
    ASSERT_EQ(cairo_image_surface_get_height(*alone), g->height);
    cairo_surface_flush(*panel);
    cairo_surface_flush(*alone);
    int differing = 0;
    for (int y = 0; y < g->height; ++y)
        for (int x = 0; x < g->width; ++x) {
            uint32_t onPanel, rendered;
            std::memcpy(&onPanel, cairo_image_surface_get_data(*panel) + (30 + y) * cairo_image_surface_get_stride(*panel) + 4 * (20 + x), 4);
            std::memcpy(&rendered, cairo_image_surface_get_data(*alone) + y * cairo_image_surface_get_stride(*alone) + 4 * x, 4);
            int most = 0;
            for (int c = 0; c < 32; c += 8)
                most = std::max(most, std::abs(int((onPanel >> c) & 0xFF) - int((rendered >> c) & 0xFF)));
            differing += most > 2;
        }
    EXPECT_EQ(differing, 0) << "pixels more than 2 apart, of " << g->width * g->height;
    cairo_surface_destroy(*panel);
    cairo_surface_destroy(*alone);
}

}  // namespace

namespace {

// Whether a frame's layers draw the element at `address`.
bool draws(PanelBench& b, const char* gauge, uint32_t address)
{
    auto f = b.snapshotFrame(gauge);
    EXPECT_TRUE(f) << (f ? "" : f.error().message);
    if (!f) return false;
    for (const auto& l : f->layers.layers)
        if (l.element == address) return true;
    return false;
}

}  // namespace

// serve's panel starts whatever its modules do: a module that does not load and a gauge
// that faults at its first update are members in a failed state, the rest runs, and a good
// build on disk takes the faulted one's place. Without keepBroken either refuses the panel.
TEST(PanelBench, ABrokenModuleIsAMemberInAFailedStateUntilAGoodBuildReplacesIt)
{
    const fs::path dir = fs::temp_directory_path() / ("gaugebench-broken-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path fx = dir / "fx.dll", junk = dir / "junk.dll";
    fs::copy_file(kGau / "fixtures/fault_runaway.dll", fx);
    fs::copy_file(kGau / "fixtures/fault_runaway.dll.debug", dir / "fx.dll.debug");
    std::ofstream(junk) << "not a module";
    const auto panel = [&] {
        return panelOf({{"fx", fx}, {"junk", junk}, {"lorvic", kGau / "lorvic.gau"}},
                       {{"ascending", "fx", "ascending", 0, 0, {}}, {"descending", "fx", "descending", 240, 0, {}},
                        {"lost", "junk", "lamp", 0, 240, {}}, {"knots", "lorvic", "knots", 240, 240, {}}});
    };
    EXPECT_FALSE(PanelBench::open(panel()));
    BenchOptions keep;
    keep.keepBroken = true;
    auto opened = PanelBench::open(panel(), keep);
    ASSERT_TRUE(opened) << opened.error().message;
    PanelBench& b = **opened;

    const auto* asc = b.gauge("ascending");
    ASSERT_TRUE(asc->state.fault);
    EXPECT_EQ(asc->state.faultedPart, "needle");
    const std::string headline = faultHeadline(*asc->state.fault);
    EXPECT_TRUE(headline.starts_with("fixture_gauges.cpp:") && headline.ends_with(" FaultRunaway: instruction budget exceeded"))
        << headline;
    // Only the faulted needle is left out of its picture; the face stays.
    const uint32_t needle = asc->partSources.at(0).element;
    EXPECT_FALSE(draws(b, "ascending", needle));
    EXPECT_FALSE(b.snapshotFrame("ascending")->layers.layers.empty());

    const auto* lost = b.gauge("lost");
    EXPECT_EQ(lost->module, nullptr);
    EXPECT_NE(lost->state.error.find("junk.dll"), std::string::npos) << lost->state.error;
    EXPECT_FALSE(b.click("lost", 1, 1));
    EXPECT_TRUE(b.snapshotFrame("lost"));
    EXPECT_TRUE(b.renderPanel());

    ASSERT_TRUE(b.set(61, 200));
    ASSERT_TRUE(b.set(1001, 40));
    (void)b.settle();
    EXPECT_EQ(reading(b, "knots"), 200);
    EXPECT_EQ(reading(b, "descending"), 40);
    // What reads a variable and what a failure acts on, by part.
    EXPECT_EQ(b.readersOf(61), std::vector<std::string>{"knots.needle"});
    EXPECT_EQ(b.readersOf(1000), std::vector<std::string>{"ascending.needle"});
    for (const auto& f : b.failures())
        if (f.key == 20) EXPECT_EQ(f.parts, (std::vector<std::string>{"ascending.needle", "knots.needle"}));

    // Still not a module: the gauge shows the new reason, the rest runs on.
    std::ofstream(junk) << "still not a module, longer";
    fs::last_write_time(junk, fs::last_write_time(junk) + std::chrono::seconds(2));
    auto still = b.reloadChanged();
    ASSERT_TRUE(still) << still.error().message;
    EXPECT_EQ(*still, 0);
    EXPECT_NE(b.gauge("lost")->state.error.find("junk.dll"), std::string::npos);

    // Good builds in the broken ones' places: they run, the variables kept.
    for (const fs::path& m : {fx, junk}) {
        fs::copy_file(kGau / "fixtures/good.dll", m, fs::copy_options::overwrite_existing);
        fs::last_write_time(m, fs::last_write_time(m) + std::chrono::seconds(4));
    }
    auto reloaded = b.reloadChanged();
    ASSERT_TRUE(reloaded) << reloaded.error().message;
    EXPECT_EQ(*reloaded, 2);
    (void)b.settle();
    EXPECT_TRUE(b.gauge("ascending")->state.error.empty()) << b.gauge("ascending")->state.error;
    EXPECT_TRUE(draws(b, "ascending", b.gauge("ascending")->partSources.at(0).element));
    EXPECT_EQ(reading(b, "descending"), 40);
    EXPECT_NE(b.gauge("lost")->module, nullptr);
    EXPECT_TRUE(b.gauge("lost")->state.error.empty()) << b.gauge("lost")->state.error;
    fs::remove_all(dir);
}
