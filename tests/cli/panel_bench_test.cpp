// The panel bench that serve, sweep, click and run share: several modules under one set of
// host variables, failures, the needles' pace, and modules reloaded after a rebuild.
#include "commands/panel_bench.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace gaugebench::commands;

namespace {

const fs::path kGau = GAU_DIR;

Panel panelOf(std::vector<PanelModule> modules, std::vector<PanelGauge> gauges)
{
    Panel p;
    p.file = "test.toml";   // laid out as written
    p.modules = std::move(modules);
    p.gauges = std::move(gauges);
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

    // The finished file: reloaded, the variables kept.
    fs::copy_file(kGau / "lorvic.gau", module, fs::copy_options::overwrite_existing);
    later();
    auto reloaded = b->reloadChanged();
    ASSERT_TRUE(reloaded) << reloaded.error().message;
    EXPECT_EQ(*reloaded, 1);
    EXPECT_EQ(b->reloads(), 1u);
    EXPECT_EQ(b->value(61), 300);
    ASSERT_TRUE(b->settle());
    EXPECT_EQ(reading(*b, "knots"), 300);
    fs::remove_all(dir);
}

}  // namespace
