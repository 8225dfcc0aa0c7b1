// A module's own variables, described once in MODULE.variables.toml beside it (or named with
// --variables), by name in every command on that single module; the shipped modules' own
// key-event answers only for a panel that holds a shipped module. The module here is the
// shipped lorvic.gau under another name, so the shipped answers are not its own.
#include "gaugebench/panel_server.h"
#include "live_server.h"
#include "shared.h"   // the private header of the commands layer

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "command_run.h"

#include <thread>

namespace fs = std::filesystem;

namespace {

using namespace gaugebench;

// Gives every test its own directory with a renamed copy of a shipped module and a variables file
// beside it. Tests rewrite or remove that file before they start a command, so each run shows what
// the commands make of the files as they stand at that moment.
class OwnVariables : public command_run::CommandTest {
protected:
    void SetUp() override
    {
        CommandTest::SetUp();
        fs::copy_file(std::string(GAU_DIR) + "/lorvic.gau", dir / "own.gau");
        // The answer sets token 307 to 5 where the shipped module's own answer gives 6, so the
        // printed number tells which of the two was used. Only token 61 gets a name here;
        // fuel-selector is still understood, so the file adds to the names known without it.
        write("own.variables.toml", "[[token]]\ntoken = 61\nname = \"speed\"\nlabel = \"Speed (kt)\"\nmin = 0\nmax = 400\n"
                                    "[[key-event]]\nevent = 0x101A9\nvalue = 0\ntoken = 307\nset = 5\n"
                                    "meaning = \"own answer\"\n"
                                    "[help-texts]\n\"0xAB2D\" = \"own knob\"\n");
    }
    std::string own() const { return (dir / "own.gau").string(); }
};

TEST_F(OwnVariables, EveryCommandOnTheModuleTakesItsNames)
{
    // The scenario mentions no variables file: speed must be found through the module it opens.
    write("s.toml", "panel = \"own.gau\"\n[[step]]\nset = { speed = 350 }\nexpect = { knots = 350 }\n");
    // The short form, a name and its token number, with no label or range.
    write("other.toml", "[tokens]\nvelocity = 61\n");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string printed;
    };
    // Each printed text is a part of the output, not the whole. In the last case "-o -" sends the
    // image to standard output, where the PNG signature is looked for.
    const std::vector<Case> cases = {
        {"render", {"render", own(), "knots", "--set", "speed=250", "-o", (dir / "k.png").string()}, ""},
        {"sweep", {"sweep", own(), "knots", "speed", "0", "100", "--frames", "2", "-o", (dir / "k.gif").string()},
         "speed (61) from 0 to 100"},
        {"click, with the module's own answer",
         {"click", own(), "Fuel_Selector", "50", "50", "--set", "fuel-selector=0"}, "fuel-selector (307) = 5"},
        {"click shows the module's own tooltip", {"click", own(), "Fuel_Selector", "50", "50"}, "tooltip \"own knob\""},
        {"run, a scenario on the module", {"run", (dir / "s.toml").string()}, "1 steps, 1 expects, 0 mismatches"},
        {"validate", {"validate", own(), "--strictness", "1"}, "0 failed"},
        {"--variables names another file",
         {"render", own(), "knots", "--variables", (dir / "other.toml").string(), "--set", "velocity=1", "-o", "-"},
         "\x89PNG"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after one fails, and the trace names
    // the failing one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
    }
}

TEST_F(OwnVariables, TheShippedAnswersBelongToTheShippedModulesOnly)
{
    // Without the file the copy has no answers of its own, while the name fuel-selector still
    // works.
    fs::remove(dir / "own.variables.toml");
    const auto mine = run({"click", own(), "Fuel_Selector", "50", "50", "--set", "fuel-selector=0"});
    ASSERT_EQ(mine.exitCode, 0) << mine.err;
    // The key event is still reported, so the click did reach the gauge; the 0 below is the value
    // from --set, left unchanged.
    EXPECT_NE(mine.out.find("key event 0x101A9 value 0"), std::string::npos) << mine.out;
    EXPECT_NE(mine.out.find("fuel-selector (307) = 0"), std::string::npos) << "no answer of the jet's: " << mine.out;
    // The same click on the module under its shipped name gives 6, which shows that the 0 above
    // comes from the module's name and not from the click.
    const auto shipped = run({"click", std::string(GAU_DIR) + "/lorvic.gau", "Fuel_Selector", "50", "50", "--set",
                              "fuel-selector=0"});
    ASSERT_EQ(shipped.exitCode, 0) << shipped.err;
    EXPECT_NE(shipped.out.find("fuel-selector (307) = 6"), std::string::npos) << shipped.out;
}

TEST_F(OwnVariables, ABadVariablesFileIsOneLineWithItsLine)
{
    write("own.variables.toml", "[[token]]\ntoken = 61\nname = \"speed\"\n\n[[tokn]]\n");
    const auto r = run({"render", own(), "knots", "-o", "-"});
    EXPECT_EQ(r.exitCode, 2);
    // The whole error output is compared, so a second line or a directory before the file name
    // would fail the test.
    EXPECT_EQ(r.err, "gaugebench render: own.variables.toml:5: unknown key 'tokn'; did you mean 'token'? (a variables "
                     "file holds [tokens], [[token]], [[key-event]] and [help-texts])\n");
}

TEST_F(OwnVariables, TheLivePanelOfTheModuleShowsItsNames)
{
    auto panel = openPanelArgument(dir / "own.gau", commands::panelPaths(""));
    ASSERT_TRUE(panel) << panel.error().message;
    auto bench = PanelBench::open(std::move(*panel));
    ASSERT_TRUE(bench) << bench.error().message;
    // Port 0 lets the system pick a free port, and start() returns the one to connect to.
    LiveServer server(std::move(*bench), ServeOptions{.port = 0});
    auto port = server.start();
    ASSERT_TRUE(port) << port.error().message;
    httplib::Client client("127.0.0.1", *port);
    const auto set = client.Post("/api/set", R"({"token": "speed", "value": 120})", "application/json");
    const auto got = client.Get("/api/panel");
    // Stopped ahead of the assertions, because a failed ASSERT leaves the test at once.
    server.stop();
    // A request without a response converts to false, so this has to come before the results are
    // dereferenced.
    ASSERT_TRUE(set && got);
    EXPECT_EQ(set->status, 200) << set->body;
    const auto doc = nlohmann::json::parse(got->body);
    // One and the same token must match in number, name, label and maximum; matches spread over
    // several tokens do not count.
    bool named = false;
    for (const auto& t : doc["tokens"])
        named = named || (t["token"] == 61 && t["name"] == "speed" && t["label"] == "Speed (kt)" && t["max"] == 400);
    EXPECT_TRUE(named) << doc["tokens"].dump();
}

}  // namespace

namespace {

// A scenario's expect names a variable as well as a gauge: the value a click's answer set.
TEST_F(OwnVariables, AScenarioExpectsTheVariableAClickSet)
{
    // Token 307 is called tank here, so both the expect and the error message have to use the
    // module's own name.
    write("own.variables.toml", "[[token]]\ntoken = 307\nname = \"tank\"\nlabel = \"Tank\"\nmin = 0\nmax = 8\n"
                                "[[key-event]]\nevent = 0x101A9\nvalue = 0\ntoken = 307\nset = 5\n");
    struct Case {
        int expected, exitCode;
        std::string err;
    };
    const Case cases[] = {
        {5, 0, ""},
        {4, 1, "gaugebench run: s.toml:4: step 1: expected variable tank 4, it is 5\n"},
    };
    for (const auto& c : cases) {
        // Click and expect share one step, so the expectation is checked against the value after
        // the click's answer.
        write("s.toml", "panel = \"own.gau\"\n[[step]]\nclick = { gauge = \"Fuel_Selector\", x = 50, y = 50 }\n"
                        "expect = { tank = " + std::to_string(c.expected) + " }\n");
        const auto r = run({"run", (dir / "s.toml").string()}, 120, "-C " + command_run::quote(dir.string()));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
