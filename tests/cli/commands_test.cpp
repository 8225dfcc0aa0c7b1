// gaugebench's panel commands run as a user runs them: the real binary, the built modules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

std::string quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Commands : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() /
              ("gaugebench-cli-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(const std::string& name, const std::string& text)
    {
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    }

    // Each run is bounded in time: a command that hangs is killed and shows as exit code 124.
    Outcome run(const std::vector<std::string>& args, int seconds = 120)
    {
        std::string cmd = "timeout -k 5 " + std::to_string(seconds) + " " + quote(GAUGEBENCH);
        for (const auto& a : args)
            cmd += " " + quote(a);
        cmd += " >" + quote((dir / "stdout").string()) + " 2>" + quote((dir / "stderr").string()) + " </dev/null";
        const int status = std::system(cmd.c_str());
        Outcome r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(dir / "stdout");
        r.err = slurp(dir / "stderr");
        return r;
    }

    fs::path dir;
    const std::string jet = std::string(PANEL_DIR) + "/jet.toml";
    const std::string gauDir = GAU_DIR;
    const std::string lorvic = std::string(GAU_DIR) + "/lorvic.gau";
};

// A one-line panel around the two modules of the build, for the malformed-file table.
const std::string kModules = "[modules]\nlorvic = \"" + std::string(GAU_DIR) + "/lorvic.gau\"\n";
const std::string kKnots = "[[gauge]]\nmodule = \"lorvic\"\ngauge = \"knots\"\nx = 0\ny = 0\n";

TEST_F(Commands, BadInputGivesOneLineAndNonZeroExit)
{
    const std::string badPanel = write("bad.toml", "[modules\n").string();
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string message;   // a piece of the error line
    };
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
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Commands, MalformedPanelFilesNameTheLineAndTheFault)
{
    struct Case {
        std::string what;
        std::string text;
        std::string message;
    };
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
        const Outcome r = run({"click", write("p.toml", c.text).string(), "knots", "1", "1"});
        EXPECT_NE(r.exitCode, 0);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(Commands, ClickOnTheKnobSendsTheNextPositionsEvent)
{
    const Outcome r = run({"click", jet, "Fuel_Selector", "50", "50", "--gau-dir", gauDir, "--set", "fuel-selector=3",
                       "-o", (dir / "knob.png").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("tooltip \""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(help id 0xAB2D); click area (0, 0, 99, 99), hand cursor"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("click function returned 1\nkey event 0x101AA value 7\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fuel-selector (307) = 7\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Fuel_Selector reads icon 7\n"), std::string::npos) << r.out;
    EXPECT_EQ(slurp(dir / "knob.png").substr(1, 3), "PNG");
}

TEST_F(Commands, ClickWhereNothingListensCallsNothing)
{
    const Outcome r = run({"click", lorvic, "knots", "100", "100"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("knots at (100, 100): tooltip"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no click function here\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("key event"), std::string::npos) << r.out;
}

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
    for (size_t at = bytes.find("\x21\xF9\x04"); at != std::string::npos; at = bytes.find("\x21\xF9\x04", at + 1))
        ++frames;
    EXPECT_EQ(frames, 5u);

    const Outcome shown = run({"sweep", lorvic, "knots", "61", "0", "700", "--frames", "3", "--progress", "-o", gif.string()});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.err.find("sweep: frame 3/3"), std::string::npos) << shown.err;
}

TEST_F(Commands, ScenarioPrintsReadingsAfterEveryStepAndWritesFrames)
{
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
    ASSERT_EQ(out.size(), 4u) << r.out;
    EXPECT_EQ(out[0].rfind("step 1 (start): knots 350, cn1 85, gforce 1, afterburner icon 0, Fuel_Selector icon 0, nozzle ", 0), 0u) << out[0];
    EXPECT_NE(out[1].find("; key events 0x101A9=0 0x101A5=0 0x101A4=0 0x101A6=0 0x101AA=7 0x101A3=0; fuel-selector (307) 0"),
              std::string::npos) << out[1];
    EXPECT_EQ(out[2].rfind("step 3 (airspeed failed): knots 0,", 0), 0u) << out[2];
    // One update after the repair: the reading is back, the needle only on its way.
    EXPECT_EQ(out[3].rfind("step 4: knots 350,", 0), 0u) << out[3];
    for (const char* f : {"frames/step-01.png", "frames/step-04.png", "frames/failed.png"})
        EXPECT_EQ(slurp(dir / f).substr(1, 3), "PNG") << f;
}

TEST_F(Commands, ScenarioStopsAtTheFirstReadingThatDiffers)
{
    const fs::path sc = write("s.toml", "panel = \"" + jet + "\"\n"
        "[[step]]\nset = { airspeed = 900 }\nexpect = { knots = 900 }\n"
        "[[step]]\nset = { airspeed = 1 }\n");
    const Outcome r = run({"run", sc.string(), "--gau-dir", gauDir});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.err, "gaugebench run: s.toml:2: expected knots 900, it reads 700\n");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "only the first step ran";
}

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
        {"[[step]]\nset = { airspeed = \"fast\" }\n", "step 1: set: airspeed = \"fast\": must be a finite number"},
        {"[[step]]\nset = { airspeed = nan }\n", "step 1: set: airspeed = nan: must be a finite number"},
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
    };
    for (const auto& c : cases) {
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
    const std::string gau = (dir / "fifo.gau").string(), toml = (dir / "fifo.toml").string();
    ASSERT_EQ(::mkfifo(gau.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(toml.c_str(), 0600), 0);
    const std::string panelWithFifo =
        write("p.toml", "[modules]\nlorvic = \"fifo.gau\"\n" + kKnots).string();
    const std::string scenarioWithFifo = write("s.toml", "panel = \"fifo.toml\"\n[[step]]\n").string();
    const std::string out = (dir / "out").string();
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string message;
    };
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
        {"a scenario naming a FIFO panel", {"run", scenarioWithFifo}, "s.toml:1: panel file " + toml + " is a FIFO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run(c.args, 20);
        EXPECT_EQ(r.exitCode, 1) << "124 means the command hung";
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A scale's marks are bounded before any is drawn, so no command spends long on a tiny step.
TEST_F(Commands, ScaleWithTooManyMarksStopsEveryPanelCommand)
{
    const std::string panel = write("p.toml", kModules + kKnots + "scale = { major = 100, minor = 1e-9 }\n").string();
    const std::string scenario = write("s.toml", "panel = \"p.toml\"\n[[step]]\n").string();
    const std::vector<std::vector<std::string>> commands = {
        {"click", panel, "knots", "1", "1"},
        {"sweep", panel, "knots", "61", "0", "1", "-o", (dir / "x.gif").string()},
        {"serve", panel, "--port", "0"},
        {"run", scenario},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        const Outcome r = run(args, 20);
        EXPECT_EQ(r.exitCode, 1) << "124 means the command hung";
        EXPECT_EQ(r.err, "gaugebench " + args[0] + ": gauge 'knots': scale minor = 1e-09 would print more than 1000 "
                         "marks from 0 to 700: minor must be at least 0.7 for this gauge\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Commands, PanelModulesResolveBesideThePanelOrInTheGauDir)
{
    // Relative to the panel file's folder first...
    fs::copy_file(lorvic, dir / "lorvic.gau");
    const fs::path panel = write("here.toml", "[modules]\nlorvic = \"lorvic.gau\"\n" + kKnots);
    EXPECT_EQ(run({"click", panel.string(), "knots", "1", "1"}).exitCode, 0);
    // ...and with --gau-dir, from there alone.
    const Outcome elsewhere = run({"click", panel.string(), "knots", "1", "1", "--gau-dir", (dir / "empty").string()});
    EXPECT_NE(elsewhere.exitCode, 0);
    EXPECT_NE(elsewhere.err.find((dir / "empty" / "lorvic.gau").string()), std::string::npos) << elsewhere.err;
}

}  // namespace
