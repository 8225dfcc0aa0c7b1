// gaugebench's panel commands run as a user runs them: the real binary, the built modules.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_run.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using command_run::Outcome;
using command_run::slurp;

// The fixture that the tests below share. PANEL_DIR, GAU_DIR and, further down, GAUGEBENCH and
// SOURCE_DIR are macros that must be defined as string literals when this is compiled, so the
// paths point into a real build. The scratch folder dir, write() for a file in it and run() for
// the binary are used as inherited from command_run::CommandTest.
class Commands : public command_run::CommandTest {
protected:
    // Runs of this panel that get as far as loading modules pass --gau-dir with gauDir; the rows
    // that leave the option out are expected to be turned away before that.
    const std::string jet = std::string(PANEL_DIR) + "/jet.toml";
    const std::string gauDir = GAU_DIR;
    const std::string lorvic = std::string(GAU_DIR) + "/lorvic.gau";
};

// A one-line panel around the two modules of the build, for the malformed-file table.
const std::string kModules = "[modules]\nlorvic = \"" + std::string(GAU_DIR) + "/lorvic.gau\"\n";
const std::string kKnots = "[[gauge]]\nmodule = \"lorvic\"\ngauge = \"knots\"\nx = 0\ny = 0\n";

// Covers the contract a script relies on: a refused command exits with something other than 0,
// says why in exactly one line on stderr and leaves stdout empty. The exact exit codes are pinned
// in UsageErrorsExitWithTwoAndFailuresWithOne.
TEST_F(Commands, BadInputGivesOneLineAndNonZeroExit)
{
    const std::string badPanel = write("bad.toml", "[modules\n").string();
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string message;   // a piece of the error line
    };
    // The files are written while this table is built, so they exist before the first command
    // runs. The size case holds (1 << 20) + 1 = 1048577 '#' characters: that is one long TOML
    // comment and valid text, so only its length, one byte over 1048576, can be the reason for
    // refusing it.
    const std::vector<Case> cases = {
        {"missing arguments", {"click", jet, "Fuel_Selector"}, "required"},
        {"coordinate not a number", {"click", jet, "Fuel_Selector", "fifty", "50"}, "fifty"},
        {"unknown gauge on a panel", {"click", jet, "warp", "1", "1", "--gau-dir", gauDir}, "no gauge 'warp'"},
        {"unknown gauge in a module", {"sweep", lorvic, "warp", "airspeed", "0", "1", "-o", (dir / "x.gif").string()},
         "no gauge 'warp' in lorvic.gau (it has: knots, cn1, gforce, afterburner, Fuel_Selector)"},
        {"unknown token name", {"sweep", lorvic, "knots", "warp-speed", "0", "1", "-o", (dir / "x.gif").string()},
         "unknown token name 'warp-speed'"},
        {"unknown token in --set", {"click", jet, "Fuel_Selector", "1", "1", "--gau-dir", gauDir, "--set", "warp=1"},
         "unknown token name 'warp'"},
        {"value not a number", {"click", jet, "Fuel_Selector", "1", "1", "--gau-dir", gauDir, "--set", "airspeed=fast"},
         "'fast' is not a number"},
        {"NaN for an integer token", {"click", jet, "Fuel_Selector", "1", "1", "--gau-dir", gauDir, "--set", "307=nan"},
         "fuel-selector (307) takes a whole number from 0 to 4294967295"},
        {"fuel selector between positions", {"click", jet, "Fuel_Selector", "1", "1", "--gau-dir", gauDir, "--set", "307=2.5"},
         "whole number"},
        {"point outside the gauge", {"click", jet, "Fuel_Selector", "100", "5", "--gau-dir", gauDir}, "outside Fuel_Selector"},
        {"too few frames", {"sweep", lorvic, "knots", "61", "0", "1", "--frames", "1", "-o", (dir / "x.gif").string()},
         "frames"},
        {"bad colour", {"sweep", lorvic, "knots", "61", "0", "1", "--background", "red", "-o", (dir / "x.gif").string()},
         "--background"},
        {"panel file missing", {"serve", (dir / "none.toml").string()}, "panel file not found"},
        {"malformed panel file", {"serve", badPanel}, "bad.toml:1:"},
        {"module file missing", {"sweep", (dir / "none.gau").string(), "knots", "61", "0", "1", "-o", "x.gif"}, "none.gau"},
        {"not a module", {"click", badPanel + ".gau", "knots", "1", "1"}, "module file not found"},
        {"port out of range", {"serve", jet, "--port", "70000"}, "70000"},
        {"scenario missing", {"run", (dir / "none.toml").string()}, "scenario file not found"},
        {"scenario past 1 MiB", {"run", write("big.toml", std::string((1 << 20) + 1, '#')).string()},
         "is 1048577 bytes, more than the 1048576 a scenario file may have"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run(c.args);
        EXPECT_NE(r.exitCode, 0);
        // Counting newlines rather than matching the whole text lets a message be reworded, but
        // fails as soon as a command prints a usage block, a second error or a line without its
        // ending.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The render half compares two spellings of one request instead of a stored picture, so the
// drawing may change without breaking this test as long as both spellings change alike.
TEST_F(Commands, RenderAndInspectRunAsUsersRunThem)
{
    const Outcome listing = run({"inspect", lorvic});
    EXPECT_EQ(listing.exitCode, 0) << listing.err;
    for (const char* piece : {"Linkage at", "gauge \"knots\"", "gauge \"Fuel_Selector\"", "sample callback", "bitmaps"})
        EXPECT_NE(listing.out.find(piece), std::string::npos) << piece;

    // Token names and numbers, colours with and without '#': the same picture.
    const fs::path byName = dir / "by-name.png", byNumber = dir / "by-number.png";
    // Token 61 is airspeed, and the two runs differ only in how the token and the colour are
    // spelled. Both must give identical files, which also means that nothing that varies from run
    // to run, such as a time stamp, may enter the PNG.
    const Outcome a = run({"render", lorvic, "knots", "--set", "airspeed=250", "--background", "#202020", "-o", byName.string()});
    const Outcome b = run({"render", lorvic, "knots", "--set", "61=250", "--background", "202020", "-o", byNumber.string()});
    ASSERT_EQ(a.exitCode, 0) << a.err;
    ASSERT_EQ(b.exitCode, 0) << b.err;
    const std::string png = slurp(byName);
    // These eight bytes are the fixed PNG signature. The literal holds no NUL byte, so comparing
    // it as a C string covers all eight.
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png, slurp(byNumber));
}

// Draws the line between the two failing exit codes: 2 when the command line itself asks for
// something that cannot be, 1 when the request is well formed but a file or a module lets it down.
// Callers can tell the two apart by the code alone, so a new error has to be sorted into one of
// them.
TEST_F(Commands, UsageErrorsExitWithTwoAndFailuresWithOne)
{
    const std::string out = (dir / "out.png").string();
    const std::string fixtures = gauDir + "/fixtures/";
    struct Case {
        std::string what;
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    // Some rows mark the border between the codes. An unknown gauge name is a mistake in the
    // arguments and gives 2, while a click on a gauge that exists but has no click area gives 1.
    // The two tolerance rows hand run a panel instead of a scenario, and the message must still be
    // the one about the tolerance, so the option is judged before the file's contents.
    const std::vector<Case> cases = {
        {"no subcommand", {}, 2, "subcommand"},
        {"unknown subcommand", {"frobnicate"}, 2, "frobnicate"},
        {"missing argument", {"inspect"}, 2, "required"},
        {"unknown option", {"render", lorvic, "knots", "-o", out, "--shiny"}, 2, "--shiny"},
        {"fraction for an integer token", {"render", lorvic, "Fuel_Selector", "-o", out, "--set", "307=2.5"}, 2,
         "fuel-selector (307) takes a whole number"},
        {"fraction by name", {"render", lorvic, "Fuel_Selector", "-o", out, "--set", "fuel-selector=2.5"}, 2,
         "whole number"},
        {"unknown token", {"render", lorvic, "knots", "-o", out, "--set", "warp=1"}, 2, "unknown token name 'warp'"},
        {"bad colour", {"render", lorvic, "knots", "-o", out, "--background", "red"}, 2, "--background"},
        {"unknown gauge", {"render", lorvic, "warp", "-o", out}, 2, "no gauge named \"warp\""},
        {"missing module", {"inspect", (dir / "none.gau").string()}, 1, "module file not found"},
        {"contract breach", {"render", fixtures + "fault_clobber_ebx.dll", "ascending", "-o", out}, 1,
         "did not preserve EBX"},
        {"untranslatable code", {"render", fixtures + "fault_far_jump_register.dll", "ascending", "-o", out}, 1,
         "cannot translate"},
        {"icon without images or bitmap", {"render", fixtures + "fault_icon_missing_bitmap.dll", "lamp", "-o", out}, 1,
         "missing resource type 2 id 0x999"},
        {"module with imports nothing provides", {"render", fixtures + "fault_absent_import.dll", "ascending", "-o", out}, 1,
         "imports 1 function the bench does not provide: absent.dll!Absent"},
        {"click on a gauge without a click area", {"click", lorvic, "knots", "100", "100"}, 1,
         "knots has no click area, nothing on it answers a click"},
        {"tolerance not a number", {"run", jet, "--tolerance", "nan"}, 2, "must be a number from 0 up"},
        {"negative tolerance", {"run", jet, "--tolerance", "-1"}, 2, "must be a number from 0 up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run(c.args);
        // The exact code is compared here, not merely that it differs from 0, because a swap of 1
        // and 2 is what this test is there to catch.
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// The click starts with the selector at 0, from where the knob sends event 0x101A9. The panel's
// [[key-event]] entry answers that event by setting token 307 to 3, so the 3 read back at the end
// shows that the panel's answer was the one applied.
TEST_F(Commands, APanelFileExtendsTheHostProfile)
{
    // Its own integer token, its own answer to the knob's event, its own help text.
    const std::string panel = write("p.toml", kModules +
        "[[gauge]]\nmodule = \"lorvic\"\ngauge = \"Fuel_Selector\"\nx = 0\ny = 0\n"
        "[[token]]\ntoken = 61\nname = \"speed\"\ninteger = true\n"
        "[[key-event]]\nevent = 0x101A9\nvalue = 0\ntoken = 307\nset = 3\n"
        "[help-texts]\n\"0xAB2D\" = \"Fuel tap\"\n").string();
    // The name fuel-selector is not defined in this panel file, yet it is accepted next to the
    // panel's own names: the file adds to the names already known and does not replace them.
    const Outcome click = run({"click", panel, "Fuel_Selector", "50", "50", "--set", "fuel-selector=0"});
    ASSERT_EQ(click.exitCode, 0) << click.err;
    EXPECT_NE(click.out.find("tooltip \"Fuel tap\""), std::string::npos) << click.out;
    EXPECT_NE(click.out.find("key event 0x101A9 value 0"), std::string::npos) << click.out;
    EXPECT_NE(click.out.find("fuel-selector (307) = 3"), std::string::npos) << click.out;
    // Token 61 takes fractions elsewhere, as the airspeed of 16.67 in ScenarioTolerances shows;
    // here integer = true in the panel makes 2.5 an error. The name speed exists only in the panel
    // file, so --set can be checked only after the panel has been read, and the mistake still
    // counts as one of usage, with exit code 2.
    const Outcome fraction = run({"click", panel, "Fuel_Selector", "50", "50", "--set", "speed=2.5"});
    EXPECT_EQ(fraction.exitCode, 2);
    EXPECT_NE(fraction.err.find("speed (61) takes a whole number"), std::string::npos) << fraction.err;
}

TEST_F(Commands, MalformedPanelFilesNameTheLineAndTheFault)
{
    struct Case {
        std::string what;
        std::string text;
        std::string message;
    };
    // The scale rows turn on the needle's range of 0 to 700 and a cap of 1000 marks: 700 / 1000 =
    // 0.7 is the smallest minor step allowed. A step of 1e-300 would ask for about 7e302 marks,
    // more than any built-in integer type holds, so the limit has to be checked before the count
    // is turned into an integer. In the first NUL row the text before the NUL is the path of a
    // real module, so code that handed it on as a C string would open that module and report
    // nothing.
    const std::vector<Case> cases = {
        {"syntax", "[panel]\ntitle = \"x\n", "p.toml:2:"},
        {"unknown top-level key", kModules + kKnots + "colour = 3\n", "unknown key 'colour'"},
        {"no modules", kKnots, "no [modules]"},
        {"no gauges", kModules, "no [[gauge]]"},
        {"gauge from an unnamed module", kModules + "[[gauge]]\nmodule = \"nozzle\"\ngauge = \"knots\"\nx = 0\ny = 0\n",
         "no module 'nozzle' in [modules]"},
        {"negative position", kModules + "[[gauge]]\nmodule = \"lorvic\"\ngauge = \"knots\"\nx = -5\ny = 0\n",
         "x must be an integer"},
        {"same id twice", kModules + kKnots + kKnots, "gauge id 'knots' used twice"},
        {"unknown variable name", kModules + kKnots + "[variables]\nwarp = 1\n", "p.toml:9: unknown token name 'warp'"},
        {"variable not a number", kModules + kKnots + "[variables]\nairspeed = \"fast\"\n", "must be a number"},
        {"variable NaN", kModules + kKnots + "[variables]\nairspeed = nan\n", "p.toml:9: variable 'airspeed' must be a finite number, not NaN"},
        {"variable infinite", kModules + kKnots + "[variables]\nairspeed = -inf\n", "must be a finite number, not -infinity"},
        {"missing module file", "[modules]\nlorvic = \"nowhere/lorvic.gau\"\n" + kKnots, "module file not found"},
        {"scale with minor marks wider than major", kModules + kKnots + "scale = { major = 10, minor = 20 }\n",
         "minor no larger than major"},
        {"scale on a gauge without a needle",
         kModules + "[[gauge]]\nmodule = \"lorvic\"\ngauge = \"afterburner\"\nx = 0\ny = 0\nscale = { major = 1, minor = 1 }\n",
         "no needle to print a scale for"},
        {"scale minor too fine to print", kModules + kKnots + "scale = { major = 100, minor = 1e-9 }\n",
         "gauge 'knots': scale minor = 1e-09 would print more than 1000 marks from 0 to 700: minor must be at least 0.7"},
        {"scale minor past any mark count", kModules + kKnots + "scale = { major = 100, minor = 1e-300 }\n",
         "scale minor = 1e-300 would print more than 1000 marks"},
        {"scale minor zero", kModules + kKnots + "scale = { major = 100, minor = 0 }\n",
         "p.toml:8: gauge 'knots': scale minor = 0: must be a finite number above 0"},
        {"scale major negative", kModules + kKnots + "scale = { major = -100, minor = 10 }\n",
         "scale major = -100: must be a finite number above 0"},
        {"scale major infinite", kModules + kKnots + "scale = { major = inf, minor = 10 }\n",
         "scale major = inf: must be a finite number above 0"},
        {"scale minor not a number", kModules + kKnots + "scale = { major = 100, minor = \"ten\" }\n",
         "scale minor = \"ten\": must be a finite number above 0"},
        {"scale without minor", kModules + kKnots + "scale = { major = 100 }\n", "scale needs minor"},
        {"scale label on two lines", kModules + kKnots + "scale = { major = 100, minor = 10, label = \"A\\nB\" }\n",
         "label = \"A\\nB\": must be text of up to 32 characters, no control characters"},
        {"gauge name not text", kModules + "[[gauge]]\nmodule = \"lorvic\"\ngauge = 5\nx = 0\ny = 0\n",
         "p.toml:5: [[gauge]] gauge = 5: must be text in quotes"},
        {"module id not text", kModules + "[[gauge]]\nmodule = [\"lorvic\"]\ngauge = \"knots\"\nx = 0\ny = 0\n",
         "[[gauge]] module = [ 'lorvic' ]: must be text in quotes"},
        {"gauge id not text", kModules + kKnots + "id = true\n", "[[gauge]] id = true: must be text in quotes"},
        {"position not whole", kModules + "[[gauge]]\nmodule = \"lorvic\"\ngauge = \"knots\"\nx = 0\ny = 1.5\n",
         "y must be an integer from 0 to 8192, not 1.5"},
        {"module path with a NUL byte", "[modules]\nlorvic = \"" + std::string(GAU_DIR) + "/lorvic.gau\\u0000.txt\"\n" + kKnots,
         "p.toml:2: module 'lorvic': module path holds a NUL byte: '" + std::string(GAU_DIR) + "/lorvic.gau\\0.txt'"},
        {"relative module path with a NUL byte", "[modules]\nlorvic = \"lorvic.gau\\u0000\"\n" + kKnots,
         "module path holds a NUL byte: 'lorvic.gau\\0'"},
        {"gauge not in the module", kModules + "[[gauge]]\nmodule = \"lorvic\"\ngauge = \"Knots\"\nx = 0\ny = 0\n",
         "no gauge 'Knots' in lorvic.gau"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // p.toml is written anew for each row, so rows cannot affect one another through it. The
        // click itself is never reached: the panel has to be refused while it is loaded. The
        // modules are named by absolute path, which is why --gau-dir is not needed here.
        const Outcome r = run({"click", write("p.toml", c.text).string(), "knots", "1", "1"});
        EXPECT_NE(r.exitCode, 0);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// The knob does not step by one: from position 3 the next one is 7, and the event for it carries
// the value 7. The test follows that number through the event, the token and the icon the gauge
// then shows, so a break anywhere along that chain is seen.
TEST_F(Commands, ClickOnTheKnobSendsTheNextPositionsEvent)
{
    const Outcome r = run({"click", jet, "Fuel_Selector", "50", "50", "--gau-dir", gauDir, "--set", "fuel-selector=3",
                       "-o", (dir / "knob.png").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("tooltip \""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(help id 0xAB2D); click area (0, 0, 99, 99), hand cursor"), std::string::npos) << r.out;
    // Matching both lines in one string also fixes their order and that nothing is printed between
    // them: first what the click function returned, then the event it sent.
    EXPECT_NE(r.out.find("click function returned 1\nkey event 0x101AA value 7\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fuel-selector (307) = 7\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Fuel_Selector reads icon 7\n"), std::string::npos) << r.out;
    // Characters 1 to 3 are compared because a PNG starts with the byte 0x89 and the letters
    // follow it.
    EXPECT_EQ(slurp(dir / "knob.png").substr(1, 3), "PNG");
}

// The point (1, 1) lies on the lamp but outside its box, which starts at (10, 10). That is an
// ordinary answer with exit code 0, unlike a click on a gauge that has no click area at all, which
// is an error with exit code 1.
TEST_F(Commands, ClickBesideTheClickAreaCallsNothing)
{
    // The fixture lamp's click area is the box (10, 10, 9, 9) of its 40 pixels.
    const Outcome r = run({"click", gauDir + "/fixtures/good.dll", "lamp", "1", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("lamp at (1, 1): tooltip"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no click function here\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("key event"), std::string::npos) << r.out;
}

// Checks the GIF by its raw bytes, so the test needs no decoder. The marker NETSCAPE2.0 names the
// application extension that tells viewers to repeat the animation; without it most viewers would
// play the sweep once and stop.
TEST_F(Commands, SweepWritesALoopingGifOfEveryFrame)
{
    const fs::path gif = dir / "knots.gif";
    const Outcome r = run({"sweep", lorvic, "knots", "airspeed", "0", "700", "--frames", "5", "-o", gif.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no progress when stderr is not a terminal";
    EXPECT_NE(r.out.find("5 frames"), std::string::npos) << r.out;
    const std::string bytes = slurp(gif);
    EXPECT_EQ(bytes.substr(0, 6), "GIF89a");
    EXPECT_NE(bytes.find("NETSCAPE2.0"), std::string::npos);
    size_t frames = 0;
    // The bytes 21 F9 04 open a graphic control extension, the block that holds a frame's delay.
    // One is written ahead of each picture, so counting them counts the frames: --frames 5 must
    // give 5.
    for (size_t at = bytes.find("\x21\xF9\x04"); at != std::string::npos; at = bytes.find("\x21\xF9\x04", at + 1))
        ++frames;
    EXPECT_EQ(frames, 5u);

    // With --progress the line is printed even though stderr is not a terminal, which is the
    // opposite of the empty stderr expected from the first sweep.
    const Outcome shown = run({"sweep", lorvic, "knots", "61", "0", "700", "--frames", "3", "--progress", "-o", gif.string()});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.err.find("sweep: frame 3/3"), std::string::npos) << shown.err;
}

// On a terminal the progress line is drawn over itself ("\r") and ended before the summary,
// so the summary starts a line of its own; off a terminal (the test above) there is none.
TEST_F(Commands, ProgressOnATerminalIsEndedBeforeTheSummary)
{
    const fs::path gif = dir / "knots.gif";
    // The script is given the binary and its arguments, and what it writes to stdout is kept in a
    // file for the checks below. If the command hangs, timeout ends it after 120 seconds and kills
    // it 5 seconds later if it is still there. Paths go through quote() because the whole string
    // is read by a shell.
    const std::string command = "timeout -k 5 120 python3 " + command_run::quote(std::string(SOURCE_DIR) + "/tests/cli/on_terminal.py") +
                                " " + command_run::quote(GAUGEBENCH) + " sweep " + command_run::quote(lorvic) +
                                " knots airspeed 0 700 --frames 3 -o " +
                                command_run::quote(gif.string()) + " >" + command_run::quote((dir / "terminal").string()) +
                                " </dev/null";
    // system() returns a wait status, not an exit code, so it has to be taken apart with WIFEXITED
    // and WEXITSTATUS. A run stopped by timeout does not exit with 0 and is caught here as well.
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    const std::string terminal = slurp(dir / "terminal");
    // rfind is needed because a progress line may be drawn more than once; the order checks below
    // only mean something when measured from the last drawing. The summary text "3 frames" cannot
    // match a progress line, which reads "frame 3/3".
    const size_t last = terminal.rfind("sweep: frame 3/3");
    const size_t summary = terminal.find("3 frames");
    ASSERT_NE(last, std::string::npos) << "no progress on a terminal:\n" << terminal;
    ASSERT_NE(summary, std::string::npos) << terminal;
    EXPECT_LT(last, summary) << terminal;
    // The text "sweep: frame 3/3" is 16 characters long, so this looks at the two right after it.
    // The program has to write only "\n": a terminal's usual output setting turns that into
    // "\r\n".
    EXPECT_EQ(terminal.substr(last + 16, 2), "\r\n") << "the progress line is ended at once:\n" << terminal;
    // The last newline before the summary must be the first one after the final progress line. If
    // the two positions differ, there is an extra line between them; if the progress line was not
    // ended, the summary would hang on its tail.
    EXPECT_EQ(terminal.rfind('\n', summary), terminal.find('\n', last)) << "the summary starts a line of its own:\n" << terminal;
    EXPECT_NE(terminal.find("\rsweep: frame 1/3"), std::string::npos) << "each frame over the last:\n" << terminal;
}

// Plays one scenario through the things a step can do: set tokens, click, fail and repair, run a
// given number of updates and name its own picture.
TEST_F(Commands, ScenarioPrintsReadingsAfterEveryStepAndWritesFrames)
{
    // Six clicks from position 0 lead all the way round the selector and back to 0, so the second
    // step expects the same reading it began with. The last step has no name and no frame key, so
    // it shows the defaults for both.
    const fs::path sc = write("knob.toml", "panel = \"" + jet + "\"\n"
        "[[step]]\nname = \"start\"\nset = { airspeed = 350, fuel-selector = 0 }\nexpect = { knots = 350, Fuel_Selector = 0 }\n"
        "[[step]]\nname = \"round once\"\nclick = { gauge = \"Fuel_Selector\", x = 50, y = 50 }\nclicks = 6\n"
        "expect = { Fuel_Selector = 0 }\n"
        "[[step]]\nname = \"airspeed failed\"\nfail = [20]\nframe = \"failed.png\"\nexpect = { knots = 0 }\n"
        "[[step]]\nrepair = [20]\nupdates = 1\n");
    const Outcome r = run({"run", sc.string(), "--gau-dir", gauDir, "--frames", (dir / "frames").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> out;
    for (std::string l; std::getline(lines, l);)
        out.push_back(l);
    // Four steps print one line each and the summary is the fifth. The summary's 4 expects are
    // single readings, not tables: two in the first step and one each in the second and third.
    ASSERT_EQ(out.size(), 5u) << r.out;
    EXPECT_EQ(out[4], "run: 4 steps, 4 expects, 0 mismatches");
    // rfind with position 0 finds the text only at the very start of the line, so comparing with 0
    // means "starts with". The text stops at the name nozzle, which leaves the rest of the line
    // free to change.
    EXPECT_EQ(out[0].rfind("step 1 (start): knots 350, cn1 85, gforce 1, afterburner icon 0, Fuel_Selector icon 0, nozzle ", 0), 0u) << out[0];
    // One event for each of the six clicks, in the order sent. They show the knob's round: only
    // the fifth carries a 7, for the position after 3, and the sixth brings the selector back to
    // 0.
    EXPECT_NE(out[1].find("; key events 0x101A9=0 0x101A5=0 0x101A4=0 0x101A6=0 0x101AA=7 0x101A3=0; fuel-selector (307) 0"),
              std::string::npos) << out[1];
    EXPECT_EQ(out[2].rfind("step 3 (airspeed failed): knots 0,", 0), 0u) << out[2];
    // One update after the repair: the reading is back, the needle only on its way.
    EXPECT_EQ(out[3].rfind("step 4: knots 350,", 0), 0u) << out[3];
    // A step without a frame key is saved under its number, padded to two digits, while the third
    // step uses the name it gave. Both kinds end up in the folder passed with --frames.
    for (const char* f : {"frames/step-01.png", "frames/step-04.png", "frames/failed.png"})
        EXPECT_EQ(slurp(dir / f).substr(1, 3), "PNG") << f;
}

// A mismatch does not stop the run: step 3 is still played and reported after step 1 has failed.
// Only the exit code of 1 and the summary speak for the run as a whole.
TEST_F(Commands, ScenarioReportsEveryMismatchAndASummary)
{
    // In the first step 900 lies past the end of the dial, so the needle stops at 700 and that is
    // what is read. The third step sets nothing and therefore still has the airspeed of 100 left
    // by the second: state carries over from step to step. Of its two expectations only knots = 5
    // fails, as cn1 does read 85.
    const fs::path sc = write("s.toml", "panel = \"" + jet + "\"\n"
        "[[step]]\nset = { airspeed = 900 }\nexpect = { knots = 900 }\n"
        "[[step]]\nset = { airspeed = 100 }\nexpect = { knots = 100 }\n"
        "[[step]]\nexpect = { knots = 5, cn1 = 85 }\n");
    const Outcome r = run({"run", sc.string(), "--gau-dir", gauDir});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "gaugebench run: s.toml:4: step 1: expected knots 900, it reads 700\n"
                     "gaugebench run: s.toml:9: step 3: expected knots 5, it reads 100\n");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << "every step ran";
    EXPECT_NE(r.out.find("\nrun: 3 steps, 4 expects, 2 mismatches\n"), std::string::npos) << r.out;
}

// airspeed = 50/3 reads 16.666666666666668 and is printed 16.6667.
TEST_F(Commands, ScenarioTolerances)
{
    struct Case {
        std::string what;
        std::string head, expect;
        std::vector<std::string> args;
        std::string error;   // the mismatch line; empty: the run passes
    };
    // The true reading is about 0.000033 away from 16.6667 and 0.00033 away from 16.667, so the
    // default tolerance has to lie between the two. The reading is 0.067 away from 16.6, which
    // passes at 0.1 and fails at 0.05. When a tolerance is given in two places, the option beats
    // the scenario's key, and the one inside an expectation beats the scenario's key too.
    const std::vector<Case> cases = {
        {"a printed reading copied holds", "", "16.6667", {}, ""},
        {"the default is no wider than the print", "", "16.667", {}, "expected knots 16.667, it reads 16.6667"},
        {"digits enough to tell the values apart", "", "{ value = 16.6667, tolerance = 0 }", {},
         "expected knots 16.6667 (tolerance 0), it reads 16.66667"},
        {"its own tolerance", "", "{ value = 16.6, tolerance = 0.1 }", {}, ""},
        {"the scenario's tolerance", "tolerance = 0.1\n", "16.6", {}, ""},
        {"--tolerance overrides the scenario's", "tolerance = 0\n", "16.6", {"--tolerance", "0.1"}, ""},
        {"--tolerance too tight", "", "16.6", {"--tolerance", "0.05"},
         "expected knots 16.6 (tolerance 0.05), it reads 16.6667"},
        {"its own tolerance overrides the run's", "tolerance = 1\n", "{ value = 16.6, tolerance = 0.01 }", {},
         "expected knots 16.6 (tolerance 0.01), it reads 16.6667"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // c.head has to come before the first [[step]]: in TOML a key written after that header
        // would belong to the step and not to the scenario.
        const fs::path sc = write("s.toml", "panel = \"" + jet + "\"\n" + c.head +
                                                "[[step]]\nset = { airspeed = 16.666666666666668 }\nexpect = { knots = " +
                                                c.expect + " }\n");
        std::vector<std::string> args = {"run", sc.string(), "--gau-dir", gauDir};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        // Checked whether or not the expectation holds, since a step's readings are printed either
        // way and in the short form, even where the error line needs more digits to tell two
        // values apart.
        EXPECT_NE(r.out.find("step 1: knots 16.6667,"), std::string::npos) << r.out;
        if (c.error.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
            EXPECT_NE(r.out.find("run: 1 steps, 1 expects, 1 mismatches"), std::string::npos) << r.out;
        }
    }
}

// A mistake is placed by file line and by step number. Few of the rows name a panel, yet some of
// the expected messages concern the gauges on one, so a scenario may leave the panel key out.
TEST_F(Commands, MalformedScenariosNameTheLine)
{
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"[[step]]\nset = { warp = 1 }\n", "s.toml:2: step 1: set: unknown token name 'warp'"},
        {"[[step]]\n[[step]]\nname = 5\n", "s.toml:3: step 2: name = 5: must be text on one line"},
        {"[[step]]\nname = \"two\\nlines\"\n", "step 1: name = \"two\\nlines\": must be text on one line"},
        {"[[step]]\nset = \"x\"\n", "step 1: set = \"x\": must be a table of token = value"},
        {"[[step]]\nset = { airspeed = \"fast\" }\n", "step 1: set: airspeed = \"fast\": must be a number (nan, inf and -inf included)"},
        {"[[step]]\nset = { fuel-selector = nan }\n", "step 1: set: fuel-selector (307) takes a whole number"},
        {"[[step]]\nexpect = 3\n", "step 1: expect = 3: must be a table of gauge = reading"},
        {"[[step]]\nexpect = { knots = \"350\" }\n", "step 1: expect: knots = \"350\": must be a finite number"},
        {"[[step]]\nfail = 20\n", "step 1: fail = 20: must be a list of failure keys"},
        {"[[step]]\nrepair = [\"20\"]\n", "step 1: repair: failure key \"20\" must be a number"},
        {"[[step]]\nclick = \"knots\"\n", "step 1: click = \"knots\": must be { gauge"},
        {"[[step]]\nclick = { gauge = 5, x = 1, y = 1 }\n", "step 1: click gauge = 5: must be a gauge id or name"},
        {"[[step]]\nclick = { gauge = \"knots\", x = 1.5, y = 1 }\n", "step 1: click x = 1.5: must be a whole-number"},
        {"[[step]]\nclick = { gauge = \"knots\", x = 1, y = 1, button = 2 }\n", "unknown key 'button' in click"},
        {"[[step]]\nclick = { gauge = \"knots\", x = 1, y = 1 }\nclicks = \"6\"\n",
         "step 1: clicks = \"6\": must be a whole number from 1 to 1000"},
        {"[[step]]\nupdates = true\n", "step 1: updates = true: must be a whole number"},
        {"[[step]]\nupdates = 1000000\n",
         "step 1: updates = 1000000: over its bound of 100000 (the most updates one step runs)"},
        {"[[step]]\nupdates = -1\n", "step 1: updates = -1: must be a whole number from 0 to 100000"},
        {"[[step]]\nclick = { gauge = \"knots\", x = 1, y = 1 }\nclicks = 1001\n",
         "step 1: clicks = 1001: over its bound of 1000 (the most clicks one step makes)"},
        {"[[step]]\nframe = 5\n", "step 1: frame = 5: must be a plain file name"},
        {"[[step]]\nframe = \"a\\u0000.png\"\n", "step 1: frame = \"a\\u0000.png\": must be a plain file name"},
        {"panel = \"jet.toml\\u0000\"\n[[step]]\n", "s.toml:1: panel path holds a NUL byte"},
        {"[[step]]\nclick = { gauge = \"nowhere\", x = 1, y = 1 }\n", "no gauge 'nowhere' on the panel"},
        {"[[step]]\nclick = { gauge = \"knots\", x = -1, y = 1 }\n", "whole-number pixel x and y"},
        {"[[step]]\nclicks = 3\n", "clicks needs a click"},
        {"[[step]]\nframe = \"../up.png\"\n", "plain file name"},
        {"[[step]]\nwait = 3\n", "unknown key 'wait'"},
        {"panel = \"missing.toml\"\n[[step]]\n", "panel file not found"},
        {"speed = 3\n", "unknown key 'speed'"},
        {"tolerance = -1\n[[step]]\n", "s.toml:1: tolerance = -1: must be a number from 0 up"},
        {"tolerance = \"1\"\n[[step]]\n", "s.toml:1: tolerance = \"1\": must be a number from 0 up"},
        {"[[step]]\nexpect = { knots = { tolerance = 1 } }\n", "step 1: expect: knots needs value = the expected reading"},
        {"[[step]]\nexpect = { knots = { value = 1, slack = 2 } }\n", "unknown key 'slack' in expect: knots"},
        {"[[step]]\nexpect = { knots = { value = 1, tolerance = nan } }\n",
         "step 1: expect: knots tolerance = nan: must be a number from 0 up"},
        {"[[step]]\nexpect = { knots = { value = \"1\" } }\n", "step 1: expect: knots = \"1\": must be a finite number"},
        {"[[step]]\n[[step]]\nclick = { gauge = \"knots\", x = 1, y = 1 }\n",
         "s.toml:2: step 2: click: knots has no click area, nothing on it answers a click"},
    };
    for (const auto& c : cases) {
        // These cases have no name, so the scenario text itself is shown when one fails.
        SCOPED_TRACE(c.text);
        const Outcome r = run({"run", write("s.toml", c.text).string(), "--gau-dir", gauDir});
        EXPECT_NE(r.exitCode, 0);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A FIFO blocks the reader until a writer comes, and none does: every file a command reads
// must be refused unless it is a regular file, before it is opened.
TEST_F(Commands, InputsThatAreNotRegularFilesAreRefused)
{
    // Both pipes lie in the scratch folder next to the panel and the scenario that name them, so
    // the bare names fifo.gau and fifo.toml in those files lead to them.
    const std::string gau = (dir / "fifo.gau").string(), toml = (dir / "fifo.toml").string();
    ASSERT_EQ(::mkfifo(gau.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(toml.c_str(), 0600), 0);
    const std::string panelWithFifo =
        write("p.toml", "[modules]\nlorvic = \"fifo.gau\"\n" + kKnots).string();
    const std::string scenarioWithFifo = write("s.toml", "panel = \"fifo.toml\"\n[[step]]\n").string();
    const std::string out = (dir / "out").string();
    // Because exitCode comes last and has a default, a row may leave it out; only the row that
    // expects 2 has to write it.
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string message;
        int exitCode = 1;    // 2: the mistake is in a scenario file the user wrote
    };
    // The rows reach the file directly, through a panel and through a scenario, because each way
    // could open it by a path of its own. /dev/null would not block but would read as an empty
    // file, so it must be turned away for being a device and not for having no contents.
    const std::vector<Case> cases = {
        {"inspect a FIFO", {"inspect", gau}, "module file " + gau + " is a FIFO, not a regular file"},
        {"render a FIFO", {"render", gau, "knots", "-o", out}, "module file " + gau + " is a FIFO"},
        {"inspect a device", {"inspect", "/dev/null"}, "module file /dev/null is a device, not a regular file"},
        {"render a directory", {"render", dir.string(), "knots", "-o", out}, "is a directory, not a regular file"},
        {"click a FIFO module", {"click", gau, "knots", "1", "1"}, "module file " + gau + " is a FIFO"},
        {"sweep a FIFO module", {"sweep", gau, "knots", "61", "0", "1", "-o", out}, "module file " + gau + " is a FIFO"},
        {"serve a FIFO panel", {"serve", toml, "--port", "0"}, "panel file " + toml + " is a FIFO"},
        {"sweep a FIFO panel", {"sweep", toml, "knots", "61", "0", "1", "-o", out}, "panel file " + toml + " is a FIFO"},
        {"run a FIFO scenario", {"run", toml}, "scenario file " + toml + " is a FIFO"},
        {"a panel naming a FIFO module", {"click", panelWithFifo, "knots", "1", "1"},
         "module 'lorvic': module file " + gau + " is a FIFO"},
        {"a scenario naming a FIFO panel", {"run", scenarioWithFifo}, "s.toml:1: panel file " + toml + " is a FIFO", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The limit of 20 matters here: a command stuck on a pipe, or a serve that started after
        // all, is cut off and comes back as 124 instead of holding up the whole suite.
        const Outcome r = run(c.args, 20);
        EXPECT_EQ(r.exitCode, c.exitCode) << "124 means the command hung";
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A scale's marks are bounded before any is drawn, so no command spends long on a tiny step.
TEST_F(Commands, ScaleWithTooManyMarksStopsEveryPanelCommand)
{
    const std::string panel = write("p.toml", kModules + kKnots + "scale = { major = 100, minor = 1e-9 }\n").string();
    const std::string scenario = write("s.toml", "panel = \"p.toml\"\n[[step]]\n").string();
    // Each of these commands opens the panel, run by way of its scenario. Port 0 lets the system
    // choose a free port, so the serve row cannot fail merely because some port is taken.
    const std::vector<std::vector<std::string>> commands = {
        {"click", panel, "knots", "1", "1"},
        {"sweep", panel, "knots", "61", "0", "1", "-o", (dir / "x.gif").string()},
        {"serve", panel, "--port", "0"},
        {"run", scenario},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        const Outcome r = run(args, 20);
        // run: a mistake in its panel file is a usage error (2), as one in its scenario.
        EXPECT_EQ(r.exitCode, args[0] == "run" ? 2 : 1) << "124 means the command hung";
        // Found once the gauge's calibration is known, and still named by the file's line.
        EXPECT_EQ(r.err, "gaugebench " + args[0] + ": p.toml:8: gauge 'knots': scale minor = 1e-09 would print more than 1000 "
                         "marks from 0 to 700: minor must be at least 0.7 for this gauge\n");
        EXPECT_EQ(r.out, "");
    }
}

// The module is copied next to the panel so that both places can be told apart by one relative
// path: the copy is there to be found, and the folder named by --gau-dir holds nothing.
TEST_F(Commands, PanelModulesResolveBesideThePanelOrInTheGauDir)
{
    // Relative to the panel file's folder first...
    fs::copy_file(lorvic, dir / "lorvic.gau");
    const fs::path panel = write("here.toml", "[modules]\nlorvic = \"lorvic.gau\"\n"
                                              "[[gauge]]\nmodule = \"lorvic\"\ngauge = \"Fuel_Selector\"\nx = 0\ny = 0\n");
    EXPECT_EQ(run({"click", panel.string(), "Fuel_Selector", "1", "1"}).exitCode, 0);
    // ...and with --gau-dir, from there alone.
    const Outcome elsewhere =
        run({"click", panel.string(), "Fuel_Selector", "1", "1", "--gau-dir", (dir / "empty").string()});
    EXPECT_NE(elsewhere.exitCode, 0);
    EXPECT_NE(elsewhere.err.find((dir / "empty" / "lorvic.gau").string()), std::string::npos) << elsewhere.err;
}

}  // namespace

namespace {
using json = nlohmann::json;

// Parses without exceptions: bad text gives a discarded value, which is reported together with the
// text itself. The check is an EXPECT because a GoogleTest ASSERT can only be used in a function
// that returns void.
json parsed(const std::string& text)
{
    json j = json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
}
}  // namespace

// Goes through inspect, click and run with --json. The click and the needle stopping at 700 repeat
// cases that the text tests above also check, so the two forms of output are held to the same
// numbers.
TEST_F(Commands, JsonGivesTheFactsOfTheText)
{
    const Outcome text = run({"inspect", lorvic});
    const Outcome listing = run({"inspect", lorvic, "--json"});
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    const json module = parsed(listing.out);
    EXPECT_NE(text.out.find("export name     " + module["export_name"].get<std::string>() + "\n"), std::string::npos);
    std::vector<std::string> gauges;
    for (const auto& g : module["gauges"])
        gauges.push_back(g["name"]);
    EXPECT_EQ(gauges, (std::vector<std::string>{"knots", "cn1", "gforce", "afterburner", "Fuel_Selector"}));
    // Points into module, which therefore has to outlive it. It stays null when no element is a
    // needle, and the ASSERT below then stops the test before the pointer is used.
    const json* needle = nullptr;
    for (const auto& e : module["gauges"][0]["elements"])
        if (e["kind"] == "needle")
            needle = &e;
    ASSERT_NE(needle, nullptr);
    EXPECT_FALSE((*needle)["needle"]["calibration"].empty());
    EXPECT_GT((*needle)["sample_callback"]["instructions"], 0);
    EXPECT_FALSE(module["bitmaps"].empty());

    const Outcome click = run({"click", jet, "Fuel_Selector", "50", "50", "--gau-dir", gauDir, "--set",
                               "fuel-selector=3", "--json"});
    ASSERT_EQ(click.exitCode, 0) << click.err;
    const json clicked = parsed(click.out);
    EXPECT_EQ(clicked["help_id"], 0xAB2D);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas inside them would otherwise split the expression into more macro arguments.
    EXPECT_EQ(clicked["click_area"], (json{{"x", 0}, {"y", 0}, {"width", 99}, {"height", 99}}));
    EXPECT_EQ(clicked["hand_cursor"], true);
    EXPECT_EQ(clicked["click_function_returned"], 1);
    // json::array is spelled out because a braced list whose elements look like pairs can be taken
    // for an object, and here a list holding one event is meant.
    EXPECT_EQ(clicked["key_events"], (json::array({{{"id", 0x101AA}, {"value", 7}}})));
    // Starts as false so that the check fails both when the variable has the wrong value and when
    // it is not listed at all.
    bool selector = false;
    for (const auto& v : clicked["variables"])
        if (v["name"] == "fuel-selector")
            selector = v["token"] == 307 && v["value"] == 7;
    EXPECT_TRUE(selector) << clicked["variables"];
    for (const auto& g : clicked["readings"])
        if (g["gauge"] == "Fuel_Selector")
            EXPECT_EQ(g["icon"], 7);

    const fs::path sc = write("s.toml", "panel = \"" + jet + "\"\n"
        "[[step]]\nname = \"fast\"\nset = { airspeed = 900 }\nexpect = { knots = 900, cn1 = 85 }\n"
        "[[step]]\nclick = { gauge = \"Fuel_Selector\", x = 50, y = 50 }\n");
    const Outcome played = run({"run", sc.string(), "--gau-dir", gauDir, "--json"});
    EXPECT_EQ(played.exitCode, 1);
    // In this form mismatches are part of the report, so stderr stays empty even though the exit
    // code is still 1.
    EXPECT_EQ(played.err, "");
    const json report = parsed(played.out);
    EXPECT_EQ(report["summary"],
              (json{{"steps", 2}, {"expects", 2}, {"mismatches", 1}, {"images", 0}, {"goldens_written", 0}}));
    ASSERT_EQ(report["steps"].size(), 2u);
    const json& first = report["steps"][0];
    EXPECT_EQ(first["name"], "fast");
    // The angle and the parts are copied from the report itself, so they match by construction and
    // their values are not tested here. The comparison still fixes the other values and the full
    // set of keys: one added or dropped makes the objects differ. A needle has no icon, hence the
    // null.
    EXPECT_EQ(first["readings"][0], (json{{"gauge", "knots"}, {"text", "700"}, {"reading", 700.0}, {"icon", nullptr},
                                          {"angle", first["readings"][0]["angle"]}, {"moving", false},
                                          {"parts", first["readings"][0]["parts"]}}));
    ASSERT_EQ(first["readings"][0]["parts"].size(), 1u);
    EXPECT_EQ(first["readings"][0]["parts"][0]["part"], "knots.needle");
    ASSERT_EQ(first["mismatches"].size(), 1u);
    EXPECT_EQ(first["mismatches"][0]["gauge"], "knots");
    EXPECT_EQ(first["mismatches"][0]["expected"], 900);
    EXPECT_EQ(first["mismatches"][0]["reading"], 700);
    EXPECT_EQ(first["mismatches"][0]["message"], "s.toml:5: step 1: expected knots 900, it reads 700");
    EXPECT_FALSE(report["steps"][1]["key_events"].empty());
}

// run --json writes its report a step at a time, and the text is still the one document as
// its own dump with an indent of 2 gives it: when the run ends, when it stops at an error
// after a step, and when it stops before its first.
TEST_F(Commands, RunJsonIsOneDocumentWrittenAStepAtATime)
{
    std::string forty = "panel = \"" + jet + "\"\n";
    // Only the first step holds, as airspeed 0 does read 0. The later ones set 10 to 390 and still
    // expect 0, so the report carries mismatches through nearly its whole length and the run ends
    // with 1.
    for (int i = 0; i < 40; ++i)
        forty += "[[step]]\nname = \"at " + std::to_string(10 * i) + "\"\nset = { airspeed = " + std::to_string(10 * i) +
                 " }\nexpect = { knots = 0 }\n";
    // The returned path is not needed: the third scenario names this file by its bare name, which
    // is looked up beside the scenario.
    write("faulty.toml", "[modules]\nfx = \"" + gauDir + "/fixtures/fault_runaway.dll\"\n[[gauge]]\nid = \"ascending\"\n"
                         "module = \"fx\"\ngauge = \"ascending\"\nx = 0\ny = 0\n");
    struct Case {
        std::string what, scenario;
        int exitCode;
        size_t steps;
        bool error;
    };
    // The three ways a run can end. Exit code 1 stands both for mismatches and for a panel that
    // failed to open, so the error key is what tells them apart. In the second case one step has
    // already been written when the mistake is found, and it must stay in the report.
    const std::vector<Case> cases = {
        {"forty steps with mismatches", forty, 1, 40, false},
        {"a mistake found at the second step",
         "panel = \"" + jet + "\"\n[[step]]\n[[step]]\nclick = { gauge = \"knots\", x = 1, y = 1 }\n", 2, 1, true},
        {"a panel that cannot open", "panel = \"faulty.toml\"\n[[step]]\n", 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run({"run", write("s.toml", c.scenario).string(), "--gau-dir", gauDir, "--json"});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        // Keys in the order written, so that the dump is the document as the run made it.
        const auto report = nlohmann::ordered_json::parse(r.out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << r.out;
        // Parsing and dumping again has to give the same bytes, so the pieces written step by step
        // must agree with the library's own indentation, commas and number format. The newline at
        // the end is added because dump() does not write one.
        EXPECT_EQ(r.out, report.dump(2) + "\n");
        EXPECT_EQ(report["steps"].size(), c.steps);
        EXPECT_EQ(report["error"].is_null(), !c.error) << report["error"];
        std::vector<std::string> keys;
        for (const auto& [key, value] : report.items()) keys.push_back(key);
        // The same four keys in the same order, however the run ended: a reader can rely on
        // finding summary and error even in a report that stopped before its first step.
        EXPECT_EQ(keys, (std::vector<std::string>{"scenario", "steps", "summary", "error"}));
    }
}
