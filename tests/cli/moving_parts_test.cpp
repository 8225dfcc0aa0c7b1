// Every moving part of a gauge is a reading of its own: a scenario checks each part, and
// run, click, inspect and the live panel's state show them all. The fixture's `vsi` gauge has
// a needle then a lamp; `warn` lists its lamp first, then two needles.
#include "command_run.h"
#include "gaugebench/panel_server.h"
#include "live_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using command_run::Outcome;

// This path is pasted unescaped between TOML quotes in SetUp, so it must hold no quote or
// backslash.
const std::string kParts = std::string(GAU_DIR) + "/fixtures/parts.dll";

// SetUp writes one panel with both gauges, and scenario() writes a run file that refers to it. The
// command tests pass either file to run(), then check the exit code before reading the output.
class MovingParts : public command_run::CommandTest {
protected:
    void SetUp() override
    {
        CommandTest::SetUp();
        // The [tokens] names stand for variable numbers, so scenarios and --set can say lamp where
        // the live panel test has to say 1011.
        panel = write("parts.toml", "[modules]\nparts = \"" + kParts + "\"\n"
                                    "[[gauge]]\nid = \"vsi\"\nmodule = \"parts\"\ngauge = \"vsi\"\nx = 0\ny = 0\n"
                                    "[[gauge]]\nid = \"warn\"\nmodule = \"parts\"\ngauge = \"warn\"\nx = 50\ny = 0\n"
                                    "[tokens]\nvertical-speed = 1010\nlamp = 1011\nsecond = 1012\n");
    }
    // One step that sets every part's source, then checks `expect`.
    fs::path scenario(const std::string& expect)
    {
        return write("s.toml", "panel = \"parts.toml\"\n[[step]]\n"
                               "set = { vertical-speed = 1200, lamp = 1, second = 5 }\nexpect = " + expect + "\n");
    }
    fs::path panel;
};

TEST_F(MovingParts, AnExpectOnEachPartFailsWhenThatPartIsWrong)
{
    // A part's name is a TOML dotted key, quoted beside its gauge's own id in one table.
    const Outcome right = run({"run", scenario("{ vsi = 1200, \"vsi.needle\" = 1200, \"vsi.icon\" = 1, warn = 1, "
                                               "\"warn.icon\" = 1, \"warn.needle\" = 1200, \"warn.needle2\" = 5 }").string()});
    ASSERT_EQ(right.exitCode, 0) << right.err;
    // Seven expects give only five readings, because a gauge's first part is printed under the
    // bare gauge id. `vsi` and `vsi.needle` are one reading, and so are `warn` and `warn.icon`.
    EXPECT_EQ(right.out, "step 1: vsi 1200, vsi.icon icon 1, warn icon 1, warn.needle 1200, warn.needle2 5\n"
                         "run: 1 steps, 7 expects, 0 mismatches\n");

    struct Case {
        std::string expect, message;
    };
    // Each case gets one value wrong while the sources stay at 1200, 1 and 5. Unquoted,
    // `vsi.needle` is a nested TOML table, the other spelling of the quoted key above. In the last
    // case 1100 with tolerance 50 accepts 1050 to 1150, so 1200 misses.
    const std::vector<Case> cases = {
        {"{ vsi = 1000 }", "expected vsi 1000, it reads 1200"},
        {"{ vsi.needle = 1000 }", "expected vsi.needle 1000, it reads 1200"},
        {"{ vsi.icon = 0 }", "expected vsi.icon 0, it reads icon 1"},
        {"{ warn = 0 }", "expected warn 0, it reads icon 1"},
        {"{ warn.needle = -2000 }", "expected warn.needle -2000, it reads 1200"},
        {"{ warn.needle2 = 4 }", "expected warn.needle2 4, it reads 5"},
        {"{ vsi.needle = { value = 1100, tolerance = 50 } }", "expected vsi.needle 1100 (tolerance 50), it reads 1200"},
    };
    for (const auto& c : cases) {
        const Outcome r = run({"run", scenario(c.expect).string()});
        EXPECT_EQ(r.exitCode, 1) << c.expect;
        // The whole of stderr is compared, so a second mismatch reported for another part would
        // fail the case too.
        EXPECT_EQ(r.err, "gaugebench run: s.toml:4: step 1: " + c.message + "\n") << c.expect;
    }
}

TEST_F(MovingParts, APartThatIsNotThereIsAnErrorNamingTheParts)
{
    struct Case {
        std::string expect, message;
    };
    // Three different mistakes: a word that is no part name at all, a valid part name this gauge
    // lacks (`warn` has a needle2, `vsi` does not), and an unknown gauge.
    const std::vector<Case> cases = {
        {"{ vsi.lamp = 1 }", "s.toml:4: step 1: expect: vsi.lamp: 'lamp' is not a part name (needle, icon, needle2, ...) "
                             "nor value or tolerance"},
        {"{ vsi.needle2 = 1 }", "s.toml:4: step 1: expect: no part 'needle2' on vsi (its parts: vsi.needle, vsi.icon)"},
        {"{ nothere.needle = 1 }", "s.toml:4: step 1: expect: no gauge 'nothere.needle' on the panel"},
    };
    for (const auto& c : cases) {
        const Outcome r = run({"run", scenario(c.expect).string()});
        EXPECT_EQ(r.exitCode, 2) << c.expect << r.err;   // a mistake in the scenario
        EXPECT_EQ(r.err, "gaugebench run: " + c.message + "\n") << c.expect;
    }
}

TEST_F(MovingParts, EveryCommandShowsEveryPart)
{
    // Only the lamp is expected here, yet the readings must still list the needle.
    const Outcome js = run({"run", scenario("{ vsi.icon = 1 }").string(), "--json"});
    ASSERT_EQ(js.exitCode, 0) << js.err;
    const json vsi = json::parse(js.out)["steps"][0]["readings"][0];
    EXPECT_EQ(vsi["reading"], 1200);
    // This must stop the test on a wrong size, since indexing a const json array past its end is
    // undefined.
    ASSERT_EQ(vsi["parts"].size(), 2u) << vsi;
    EXPECT_EQ(vsi["parts"][0]["part"], "vsi.needle");
    EXPECT_EQ(vsi["parts"][1]["part"], "vsi.icon");
    EXPECT_EQ(vsi["parts"][1]["icon"], 1);
    EXPECT_EQ(vsi["parts"][1]["text"], "icon 1");

    // `second` is not set, which is why warn.needle2 reads 0 below. The one vertical-speed value
    // shows on both gauges.
    const Outcome click = run({"click", panel.string(), "vsi", "30", "5", "--set", "lamp=1", "--set", "vertical-speed=-2000"});
    ASSERT_EQ(click.exitCode, 0) << click.err;
    // The leading newline ties the match to the start of a line, and the joined text also fixes
    // the order of the parts.
    EXPECT_NE(click.out.find("\nvsi reads -2000\nvsi.icon reads icon 1\n"), std::string::npos) << click.out;
    EXPECT_NE(click.out.find("\nwarn reads icon 1\nwarn.needle reads -2000\nwarn.needle2 reads 0\n"), std::string::npos)
        << click.out;

    const Outcome inspect = run({"inspect", kParts});
    ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
    // Unlike run and click, inspect spells out the first part's name as well, so vsi.needle and
    // warn.icon appear here.
    for (const char* name : {"reads as vsi.needle", "reads as vsi.icon", "reads as warn.icon", "reads as warn.needle2"})
        EXPECT_NE(inspect.out.find(name), std::string::npos) << name;
    const Outcome inspectJson = run({"inspect", kParts, "--json"});
    ASSERT_EQ(inspectJson.exitCode, 0) << inspectJson.err;
    // This is a plain text search, so it depends on the space after the colon in the JSON output.
    EXPECT_NE(inspectJson.out.find("\"part\": \"warn.needle2\""), std::string::npos);
}

TEST_F(MovingParts, TheLivePanelsStateListsEveryPart)
{
    using namespace gaugebench;
    Panel p;
    p.file = "parts.toml";
    p.modules = {{"parts", kParts}};
    p.gauges = {{"warn", "parts", "warn", 0, 0, {}}};
    // This panel is built without token names, so the lamp and the second needle are set by
    // number.
    p.variables = {{1011, 1}, {1012, 7}};
    auto bench = PanelBench::open(std::move(p));
    ASSERT_TRUE(bench) << bench.error().message;
    // The server takes over the bench. Port 0 lets the system pick a free port, and start()
    // returns the one to connect to.
    LiveServer server(std::move(*bench), ServeOptions{.port = 0});
    auto port = server.start();
    ASSERT_TRUE(port) << port.error().message;
    httplib::Client client("127.0.0.1", *port);
    auto state = client.Get("/api/state");
    // Stopping comes before the assertion, which would otherwise leave the test early with the
    // server still running. The response is already held in `state`.
    server.stop();
    ASSERT_TRUE(state);
    const json warn = json::parse(state->body)["gauges"]["warn"];
    EXPECT_EQ(warn["icon"], 1) << "the gauge's own fields are its first part's";
    ASSERT_EQ(warn["parts"].size(), 3u) << warn;
    EXPECT_EQ(warn["parts"][0]["part"], "warn.icon");
    EXPECT_EQ(warn["parts"][2]["part"], "warn.needle2");
    // Index 2 follows the lamp and the first needle, and 7 is the value given to variable 1012.
    EXPECT_EQ(warn["parts"][2]["reading"], 7);
}

}  // namespace
