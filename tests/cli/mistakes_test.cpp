// A gauge developer's typical mistakes, each in a build of the oil-temperature fixture
// (tests/fixtures/oiltemp_gauges.cpp): every command that loads the module reports it in the
// same words, at the developer's source line, by the record's or function's name, with the
// mistake's own rule. The lines are read from the fixture's source, so that an edit there
// moves the expectation with it.
#include "command_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using command_run::Outcome;

const std::string kSource = std::string(SOURCE_DIR) + "/tests/fixtures/oiltemp_gauges.cpp";

std::string fixture(const std::string& name) { return std::string(GAU_DIR) + "/fixtures/" + name + ".dll"; }

// "oiltemp_gauges.cpp:N": the first line of the fixture's source that holds `text`.
std::string lineOf(const std::string& text)
{
    std::ifstream in(kSource);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (++n, line.find(text) != std::string::npos) return "oiltemp_gauges.cpp:" + std::to_string(n);
    ADD_FAILURE() << "no line holds " << text;
    return "";
}

class Mistakes : public command_run::CommandTest {
protected:
    // The commands that load a module, each on `dll`: its outcome, by command.
    struct Ran {
        std::string command;
        Outcome outcome;
    };
    std::vector<Ran> everyCommand(const std::string& dll, const std::vector<std::string>& extra = {})
    {
        const std::string module = fixture(dll);
        const fs::path panel = write("panel.toml", "[modules]\noil = \"" + module + "\"\n"
                                                   "[[gauge]]\nid = \"oiltemp\"\nmodule = \"oil\"\ngauge = \"oiltemp\"\n"
                                                   "x = 0\ny = 0\n");
        const fs::path scenario =
            write("s.toml", "panel = \"panel.toml\"\n[[step]]\nset = { 4720 = 120 }\nexpect = { oiltemp = 120 }\n");
        auto with = [&](std::vector<std::string> args) {
            args.insert(args.end(), extra.begin(), extra.end());
            return args;
        };
        std::vector<Ran> out;
        out.push_back({"render", run(with({"render", module, "oiltemp", "--set", "4720=120", "-o", (dir / "o.png").string()}))});
        out.push_back({"run", run(with({"run", scenario.string()}))});
        out.push_back({"click", run(with({"click", module, "oiltemp", "60", "90"}))});
        out.push_back({"sweep", run(with({"sweep", module, "oiltemp", "4720", "0", "200", "--frames", "2", "-o",
                                          (dir / "s.gif").string()}))});
        out.push_back({"inspect", run(with({"inspect", module}))});
        out.push_back({"validate", run(with({"validate", "-j", "1", module}))});
        // serve stays up until stopped: a second is enough to load the panel and say so.
        out.push_back({"serve", run(with({"serve", panel.string(), "--port", "0"}), 1)});
        return out;
    }
};

TEST_F(Mistakes, EveryCommandReportsEachMistakeAtItsLineByNameWithItsRule)
{
    struct Case {
        const char* dll;
        std::string named;     // the record or function, with its line
        std::string words;     // what is wrong
        const char* rule;
        bool stops;            // the gauge cannot run: every command that runs it fails
    };
    const std::vector<Case> cases = {
        {"oiltemp_control_word", "at " + lineOf("asm volatile(\"fldcw") + " in OilNeedleValue",
         "changed the x87 control word (0x27f became 0xe7f)", "floating-point control state not restored", true},
        {"oiltemp_calibration_off_tick", "calibration table gauge::oilScale (" + lineOf("oilScale[] =") + ")",
         "the point for reading 110, (72, 6), lies 12.0 pixels from the nearest mark of its dial 0x1000",
         "calibration point off the dial's marks", false},
        {"oiltemp_missing_bitmap", "icon gauge::warningLamp (" + lineOf("IconElement warningLamp") + ")",
         "its 2 images need resources 0x1201\u20130x1202; the module has 0x1000, 0x1100, 0x1201: add 0x1202 to",
         "missing bitmap", true},
        {"oiltemp_wrong_resource_id", "needle gauge::oilNeedle (" + lineOf("NeedleElement700 oilNeedle") + ")",
         "its picture needs resource 0x1101; the module has 0x1000, 0x1100, 0x1201\u20130x1202", "missing bitmap", true},
        {"oiltemp_corner_box", "mouse gauge::oilMouse (" + lineOf("MouseList<1> oilMouse") + "), child box 1",
         "child box (48, 80, 72, 104) reaches past the gauge's 120 x 120 pixels; it reads like corners: as x, y, "
         "width, height it would be (48, 80, 24, 24)",
         "mouse box written as corners", false},
    };
    for (const auto& c : cases) {
        for (const auto& [command, r] : everyCommand(c.dll)) {
            SCOPED_TRACE(std::string(c.dll) + " under " + command);
            const std::string said = r.out + r.err;
            EXPECT_NE(said.find(c.named), std::string::npos) << said;
            EXPECT_NE(said.find(c.words), std::string::npos) << said;
            EXPECT_NE(said.find(std::string("rule: ") + c.rule), std::string::npos) << said;
            // The kit's header is never blamed for the developer's record.
            EXPECT_EQ(said.find("GaugeKit.h"), std::string::npos) << said;
            if (command == "serve") continue;   // stopped by the test's own bound
            // inspect shows what it finds, and stops only where it runs the code that breaks.
            const bool runsIt = command != "inspect" || std::string(c.dll) == "oiltemp_control_word";
            const bool failsValidate = c.stops || std::string(c.dll) == "oiltemp_corner_box";
            const int expected = command == "validate" ? (failsValidate ? 1 : 0) : (c.stops && runsIt ? 1 : 0);
            EXPECT_EQ(r.exitCode, expected) << said;
        }
    }
}

TEST_F(Mistakes, TheSoundModuleLoadsWithoutAWordAndWarningsFailOnlyWhenAsked)
{
    for (const auto& [command, r] : everyCommand("oiltemp", {"--warnings-as-errors"})) {
        SCOPED_TRACE(command);
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        if (command != "serve") EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    for (const auto& [command, r] : everyCommand("oiltemp_calibration_off_tick", {"--warnings-as-errors"})) {
        SCOPED_TRACE(command);
        if (command == "serve") continue;
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("--warnings-as-errors"), std::string::npos) << r.err;
    }
}

// Without its debug file a module's records are named by gauge and part, as panels name them.
TEST_F(Mistakes, WithoutADebugFileARecordIsNamedByGaugeAndPart)
{
    const fs::path alone = dir / "oiltemp_missing_bitmap.dll";
    fs::copy_file(fixture("oiltemp_missing_bitmap"), alone);
    const Outcome r = run({"render", alone.string(), "oiltemp", "-o", (dir / "o.png").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("oiltemp_missing_bitmap.dll: icon oiltemp.icon: its 2 images need resources"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("rule: missing bitmap"), std::string::npos) << r.err;
}

// A NaN through a clamp written with the ordered tests the wrong way round: validate names the
// part, its callback by function and line, and the input; that input is one --set takes, so
// the finding can be played again.
TEST_F(Mistakes, ANaNReadingNamesThePartItsCallbackAndTheInputAndCanBeReplayed)
{
    const Outcome checked = run({"validate", "-j", "1", fixture("oiltemp_nan_clamp")});
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("needle gauge::oilNeedle (" + lineOf("NeedleElement700 oilNeedle") +
                               ") (oiltemp.needle), callback OilNeedleValue (" + lineOf("OilNeedleValue(const") +
                               "), read NaN for token 4720 = nan"),
              std::string::npos)
        << checked.out;
    const Outcome strict = run({"validate", "-j", "1", fixture("oiltemp_nan_clamp"), "--warnings-as-errors"});
    EXPECT_EQ(strict.exitCode, 1) << strict.out << strict.err;
    // The sound clamp reads the minimum for NaN: no warning.
    const Outcome sound = run({"validate", "-j", "1", fixture("oiltemp"), "--warnings-as-errors"});
    EXPECT_EQ(sound.exitCode, 0) << sound.out << sound.err;

    // Played again, the same words come from every command that updates the gauge.
    const std::string warning = "warning: gauge oiltemp: needle gauge::oilNeedle (" + lineOf("NeedleElement700 oilNeedle") +
                                ") (oiltemp.needle), callback OilNeedleValue (" + lineOf("OilNeedleValue(const") +
                                "), read NaN for token 4720 = nan";
    const fs::path panel = write("panel.toml", "[modules]\noil = \"" + fixture("oiltemp_nan_clamp") + "\"\n"
                                               "[[gauge]]\nid = \"oiltemp\"\nmodule = \"oil\"\ngauge = \"oiltemp\"\n"
                                               "x = 0\ny = 0\n");
    for (const char* value : {"nan", "inf", "-inf"}) {
        SCOPED_TRACE(value);
        const Outcome set = run({"render", fixture("oiltemp_nan_clamp"), "oiltemp", "--set", std::string("4720=") + value,
                                 "-o", (dir / "n.png").string()});
        EXPECT_EQ(set.exitCode, 0) << set.err;
        const fs::path scenario = write("s.toml", std::string("panel = \"panel.toml\"\n[[step]]\nset = { 4720 = ") + value +
                                                      " }\n");
        const Outcome played = run({"run", scenario.string()});
        EXPECT_EQ(played.exitCode, 0) << played.out << played.err;
        const Outcome clicked = run({"click", panel.string(), "oiltemp", "60", "90", "--set", std::string("4720=") + value});
        EXPECT_EQ(clicked.exitCode, 0) << clicked.err;
        const bool nan = std::string(value) == "nan";
        for (const Outcome* r : {&set, &played, &clicked}) EXPECT_EQ(r->err.find(warning) != std::string::npos, nan) << r->err;
    }
    const Outcome strictRender = run({"render", fixture("oiltemp_nan_clamp"), "oiltemp", "--set", "4720=nan", "-o",
                                      (dir / "n.png").string(), "--warnings-as-errors"});
    EXPECT_EQ(strictRender.exitCode, 1) << strictRender.err;
}

}  // namespace
