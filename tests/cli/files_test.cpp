// The files a command reads and writes, through the built gaugebench: an output never lands on
// a file the command reads (however it is spelt or linked), a FIFO, a /proc file or a huge
// sparse file is refused in one line instead of hanging or being read whole, a corrupt golden
// is named as corrupt, and a write that fails leaves the file as it was.
#include "command_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using command_run::Outcome;
using command_run::quote;
using command_run::slurp;

// Fixture for tests that run the built command against files in the test's own folder. SetUp puts
// a module, its debug file and a one-gauge panel there, scenario() writes a scenario beside them,
// and leftovers() looks for temporary files once the runs are over. Cases in one test share the
// folder, so a case that damaged an input would also disturb the cases after it.
class Files : public command_run::CommandTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, because the lines below already copy files into the
        // inherited `dir`.
        CommandTest::SetUp();
        // The module and its debug file copied in: a test may point an output at them.
        fs::copy_file(fs::path(GAU_DIR) / "lorvic.gau", dir / "lorvic.gau");
        // The debug file must keep the name of the module plus ".debug" and lie beside it. That is
        // how a command finds it with no option given, and the --junit case below relies on
        // validate reading it.
        fs::copy_file(fs::path(GAU_DIR) / "lorvic.gau.debug", dir / "lorvic.gau.debug");
        module = (dir / "lorvic.gau").string();
        // The module is named relative to the panel's own folder, so the panel reads the copy in
        // `dir` and not the one in GAU_DIR. The sweep case that writes over `module` depends on
        // this.
        panel = write("panel.toml", "[modules]\nlorvic = \"lorvic.gau\"\n[[gauge]]\nmodule = \"lorvic\"\n"
                                    "gauge = \"knots\"\nx = 0\ny = 0\n")
                    .string();
    }
    // A scenario on the panel above drawing knots against `golden`.
    std::string scenario(const std::string& golden, const std::string& name = "s.toml")
    {
        // The golden's path is relative to the scenario's folder. `image` is on the fourth line of
        // this text, which the "s.toml:4" expected further down counts on, so a line added above
        // it changes that message. A second name lets two scenarios exist side by side in one
        // test.
        return write(name, "panel = \"panel.toml\"\n[[step]]\nset = { airspeed = 350 }\n"
                           "image = { gauge = \"knots\", file = \"" + golden + "\" }\n")
            .string();
    }
    // Counts newline characters, not pieces of text: "a\nb\n" gives 2, and a message without its
    // final newline gives 0. Comparing with 1 therefore also demands that the line is ended.
    static size_t lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }
    // Files a write left beside its output (".NAME.part-XXXXXX").
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> found;
        // Lists the top folder without going down into subfolders such as frames or m. The name is
        // searched for ".part-" at any position, as the random ending differs from write to write.
        for (const auto& f : fs::directory_iterator(dir))
            if (f.path().filename().string().find(".part-") != std::string::npos) found.push_back(f.path().string());
        return found;
    }
    std::string module, panel;
};

TEST_F(Files, AnOutputNamingAFileTheCommandReadsIsRefusedAndTheFileKept)
{
    // Both links lead to the module's own file under another name, so comparing path strings would
    // not reveal the clash. The symlink's target is relative and resolves within `dir`.
    fs::create_hard_link(dir / "lorvic.gau", dir / "hard.gau");
    fs::create_symlink("lorvic.gau", dir / "soft.gau");
    const std::string variables = write("v.toml", "[tokens]\nairspeed = 61\n").string();
    const std::string golden = (dir / "knots.png").string();
    fs::copy_file(fs::path(GOLDEN_DIR) / "knots-350.png", golden);
    fs::create_directories(dir / "frames");
    fs::copy_file(fs::path(GOLDEN_DIR) / "knots-350.png", dir / "frames" / "step-01.png");
    // The golden has the name --frames gives the picture of step 1, so writing frames into that
    // folder would land on it.
    const std::string withFrameGolden = scenario("frames/step-01.png", "f.toml");
    // The picture a mismatch leaves beside one golden is another golden of the scenario.
    fs::copy_file(fs::path(GOLDEN_DIR) / "knots-350.png", dir / "knots.actual.png");
    // The step sets 300 while both goldens are copies of the picture for 350, so the comparison
    // would not hold. The actual picture for knots.png would then go to knots.actual.png, which
    // the same step reads as its second golden.
    const std::string twoGoldens =
        write("two.toml", "panel = \"panel.toml\"\n[[step]]\nset = { airspeed = 300 }\n"
                          "image = [{ gauge = \"knots\", file = \"knots.png\" },\n"
                          "         { gauge = \"knots\", file = \"knots.actual.png\" }]\n")
            .string();
    // The description is called dial.h and lies in the folder given as --out, so a header
    // generated from it would get the description's own path.
    const std::string description = write("dial.h", "size = 120\n").string();
    const std::string s = scenario("knots.png");
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string kept;      // the input that must come out unchanged
        std::string message;
    };
    // `message` is a part of the expected line, given in full where the wording of option, role
    // and path matters. The last row has no input at risk: its two outputs clash with each other
    // in a file that does not exist yet, and `module` stands in `kept` so that the checks before
    // and after have something to compare.
    const std::vector<Case> cases = {
        {"--coverage the module validated", {"validate", module, "--strictness", "1", "--coverage", module}, module,
         "--coverage " + module + " would overwrite module file " + module + ", which validate reads"},
        {"--coverage the module, --coverage-append", {"validate", module, "--coverage", module, "--coverage-append"},
         module, "would overwrite module file"},
        {"--json the module", {"validate", module, "--json", module}, module, "would overwrite module file"},
        {"--junit the debug file", {"validate", module, "--junit", module + ".debug"}, module + ".debug",
         "would overwrite debug file " + module + ".debug"},
        {"-o the module by a hard link", {"render", module, "knots", "-o", (dir / "hard.gau").string()}, module,
         "would overwrite module file"},
        {"-o the module by a symlink", {"render", module, "knots", "-o", (dir / "soft.gau").string()}, module,
         "would overwrite module file"},
        {"-o the module by another spelling", {"render", module, "knots", "-o", (dir / "." / "lorvic.gau").string()},
         module, "would overwrite module file"},
        {"-o the --variables file", {"render", module, "knots", "--variables", variables, "-o", variables}, variables,
         "would overwrite --variables " + variables},
        {"-o the --symbols file", {"render", module, "knots", "--symbols", module + ".debug", "-o", module + ".debug"},
         module + ".debug", "would overwrite"},
        {"click -o the panel", {"click", panel, "knots", "1", "1", "-o", panel}, panel,
         "would overwrite panel file " + panel},
        {"sweep -o a module of the panel", {"sweep", panel, "knots", "airspeed", "0", "1", "-o", module}, module,
         "would overwrite module file"},
        {"sweep --coverage the panel",
         {"sweep", panel, "knots", "airspeed", "0", "1", "-o", (dir / "k.gif").string(), "--coverage", panel}, panel,
         "would overwrite panel file"},
        {"run --coverage the scenario", {"run", s, "--coverage", s}, s, "would overwrite scenario file " + s},
        {"run --coverage the golden", {"run", s, "--coverage", golden}, golden, "would overwrite golden file " + golden},
        {"run --frames over a golden", {"run", withFrameGolden, "--frames", (dir / "frames").string()},
         (dir / "frames" / "step-01.png").string(), "--frames " + (dir / "frames" / "step-01.png").string()},
        {"run: the actual picture of one golden is another", {"run", twoGoldens}, (dir / "knots.actual.png").string(),
         "the actual picture of golden " + (dir / "knots.actual.png").string() + " would overwrite golden file"},
        {"dial: an output is the description", {"dial", description, "--out", dir.string()}, description,
         "would overwrite dial description file"},
        {"two outputs into one file", {"validate", module, "--json", (dir / "r").string(), "--junit", (dir / "r").string()},
         module, "name the same file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = slurp(c.kept);
        // An empty input would make the comparison after the run prove nothing, so the test stops
        // here instead.
        ASSERT_FALSE(before.empty());
        const Outcome r = run(c.args, 60);
        // 2 marks a command line or description that is itself mistaken. Files that cannot be read
        // or written give 1 in the tests below.
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        // rfind with position 0 can match at the very start and nowhere else, so this checks that
        // the line begins with the command's name.
        EXPECT_EQ(r.err.rfind("gaugebench " + c.args.front() + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Compared inside EXPECT_TRUE, so a failure prints the path and not the bytes of a binary
        // module.
        EXPECT_TRUE(slurp(c.kept) == before) << c.kept << " changed";
    }
    EXPECT_TRUE(leftovers().empty());
}

// A FIFO blocks its opener until the other end comes, /proc/self/mem fails its first read and
// says it is empty, and a sparse file claims a gigabyte it does not hold: each is refused in one
// line naming the command, the option or role and the path, before anything is read or written.
TEST_F(Files, SpecialFilesAreRefusedInOneLineWithoutHanging)
{
    const std::string fifo = (dir / "fifo").string();
    // Nothing ever opens the other end, so a command that simply opened the FIFO would wait for
    // good. Without the FIFO in place the -o cases would write an ordinary file, hence the ASSERT.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = (dir / "out.png").string();
    // A module whose debug file beside it is a symlink to /proc/self/mem.
    fs::create_directories(dir / "m");
    // A separate folder is needed because the module in `dir` already has a good debug file beside
    // it.
    fs::copy_file(module, dir / "m" / "lorvic.gau");
    fs::create_symlink("/proc/self/mem", dir / "m" / "lorvic.gau.debug");
    const std::string memModule = (dir / "m" / "lorvic.gau").string();
    // The same text as `panel`, but in m/, so "lorvic.gau" resolves to the copy whose debug file
    // is the symlink.
    const std::string memPanel = write("m/p.toml", "[modules]\nlorvic = \"lorvic.gau\"\n[[gauge]]\nmodule = \"lorvic\"\n"
                                                   "gauge = \"knots\"\nx = 0\ny = 0\n").string();
    fs::create_symlink("/proc/self/mem", dir / "mem.png");
    fs::create_symlink("/proc/self/mem", dir / "mem.debug");
    // Each link names the other. Creating the first is allowed although its target does not exist
    // yet, and following either one never reaches a file.
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    const std::string loop = (dir / "loop-a").string();
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string message;
        // The rows below all leave this at 1.
        int exitCode = 1;
    };
    // The serve row must be refused before it starts listening, or it would run until the time
    // limit. In the run --coverage row knots.png does not exist, so a single line about the FIFO
    // shows that the output is checked before the missing golden is reported.
    const std::vector<Case> cases = {
        {"--symbols /proc/self/mem", {"render", module, "knots", "--symbols", "/proc/self/mem", "-o", out},
         "gaugebench render: --symbols /proc/self/mem is a /proc file, not a regular file"},
        {"--symbols a symlink to /proc/self/mem",
         {"inspect", module, "--symbols", (dir / "mem.debug").string()},
         "--symbols " + (dir / "mem.debug").string() + " is a /proc file"},
        {"--symbols a symlink loop", {"render", module, "knots", "--symbols", loop, "-o", out},
         "--symbols " + loop + " is a symlink loop"},
        {"a debug file beside the module that is /proc/self/mem", {"inspect", memModule},
         "gaugebench inspect: debug file " + memModule + ".debug is a /proc file"},
        {"render with that debug file", {"render", memModule, "knots", "-o", out}, "debug file " + memModule + ".debug"},
        {"validate with that debug file", {"validate", memModule}, "gaugebench validate: debug file " + memModule},
        {"click with that debug file", {"click", memModule, "knots", "1", "1"}, "gaugebench click: debug file"},
        {"serve with that debug file", {"serve", memModule, "--port", "0"}, "gaugebench serve: debug file"},
        {"a panel of that module", {"sweep", memPanel, "knots", "airspeed", "0", "1", "-o", out},
         "gaugebench sweep: debug file " + memModule + ".debug is a /proc file"},
        {"a golden that is /proc/self/mem by a symlink", {"run", scenario("mem.png", "mem.toml")},
         "gaugebench run: golden file " + (dir / "mem.png").string() + " is a /proc file"},
        {"--variables /proc/self/status", {"render", module, "knots", "--variables", "/proc/self/status", "-o", out},
         "--variables /proc/self/status is a /proc file"},
        {"a scenario in /proc", {"run", "/proc/self/status"}, "scenario file /proc/self/status is a /proc file"},
        {"a dial description in /proc", {"dial", "/proc/self/status", "--out", dir.string()},
         "gaugebench dial: dial description file /proc/self/status is a /proc file"},
        {"-o a FIFO", {"render", module, "knots", "-o", fifo}, "gaugebench render: cannot write -o " + fifo + ": it is a FIFO"},
        {"sweep -o a FIFO", {"sweep", module, "knots", "airspeed", "0", "1", "-o", fifo}, "cannot write -o " + fifo},
        {"click -o a FIFO", {"click", module, "knots", "1", "1", "-o", fifo}, "cannot write -o " + fifo},
        {"run --coverage a FIFO", {"run", scenario("knots.png", "fifo.toml"), "--coverage", fifo},
         "gaugebench run: cannot write --coverage " + fifo + ": it is a FIFO"},
        {"validate --coverage a FIFO", {"validate", module, "--coverage", fifo}, "cannot write --coverage " + fifo},
        {"validate --json a FIFO", {"validate", module, "--json", fifo}, "cannot write --json " + fifo},
        {"run --frames into a FIFO", {"run", write("frame.toml", "panel = \"panel.toml\"\n[[step]]\nframe = \"fifo\"\n").string(),
                                      "--frames", dir.string()},
         "frame " + (dir / "fifo").string() + ": it is a FIFO"},
        {"-o a directory", {"render", module, "knots", "-o", dir.string()}, "cannot write -o " + dir.string() + ": it is a directory"},
        {"-o a /proc file", {"render", module, "knots", "-o", "/proc/self/status"}, "it is a /proc file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The limit turns a blocked command into exit code 124, so a hang fails its own case and
        // the loop goes on.
        const Outcome r = run(c.args, 20);
        EXPECT_EQ(r.exitCode, c.exitCode) << "124 means the command hung; " << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("gaugebench " + c.args.front() + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Several rows name this same output, and a refused input must not leave even an empty picture
    // there.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Files, AGigabyteSparseGoldenIsRefusedByItsSize)
{
    const fs::path big = dir / "big.png";
    // truncate sets the length without writing data: 1G is 1024 * 1024 * 1024 = 1073741824 bytes,
    // the number the message must give, while the disk holds next to nothing.
    ASSERT_EQ(std::system(("truncate -s 1G " + quote(big.string())).c_str()), 0);
    const Outcome r = run({"run", scenario("big.png")}, 20);
    fs::remove(big);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    // The text stops before the bound, so the limit can change without touching this test.
    EXPECT_NE(r.err.find("gaugebench run: golden file " + big.string() + " is 1073741824 bytes, more than the"),
              std::string::npos)
        << r.err;
}

// A golden that cannot be decoded is a failed image naming the golden and what is wrong with
// it; one that declares a huge picture is refused by its header, before a pixel is decoded.
TEST_F(Files, AGoldenThatIsNoGoodPngIsNamedWithWhatIsWrong)
{
    const std::string good = slurp(fs::path(GOLDEN_DIR) / "knots-350.png");
    // Guarantees that bytes 60 to 79 and the first 33 bytes used below exist.
    ASSERT_GT(good.size(), 100u);
    std::string damaged = good;
    for (size_t i = 60; i < 80; ++i) damaged[i] = 0;                   // inside the image data
    // 33 bytes are the 8-byte PNG signature and the whole IHDR chunk: 4 of length, 4 of type, 13
    // of data and 4 of CRC. No image data follows.
    std::string huge = good.substr(0, 33);
    // Width is in bytes 16 to 19 and height in 20 to 23, highest byte first. i % 4 is 1 at 17 and
    // 21, so each number reads 00 10 00 00, which is 0x100000 = 1048576. The CRC is left as it
    // was, so the size has to be reported ahead of any complaint about the checksum.
    for (size_t i = 16; i < 24; ++i) huge[i] = i % 4 == 1 ? char(0x10) : char(0);   // 1048576 x 1048576
    struct Case {
        std::string what, bytes, message;
    };
    const std::vector<Case> cases = {
        {"a damaged image", damaged, "is a corrupt PNG: its image data cannot be decoded"},
        {"a cut image", good.substr(0, good.size() / 2), "is a corrupt PNG"},
        {"a declared size past the bound", huge, "declares 1048576 x 1048576 pixels, more than a golden may have"},
        {"no PNG at all", "GIF89a", "is not a PNG file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case reuses this one name, so the scenario's text stays the same and only the
        // golden's bytes differ.
        write("bad.png", c.bytes);
        const Outcome r = run({"run", scenario("bad.png")}, 30);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("gaugebench run: s.toml:4: step 1: image of knots: golden " + (dir / "bad.png").string() +
                             " " + c.message),
                  std::string::npos)
            << r.err;
        // 1048576 x 1048576 is 2^40 pixels, 4 TiB at four bytes each. A message about memory would
        // mean the picture was allocated before its size was judged.
        EXPECT_EQ(r.err.find("memory"), std::string::npos) << r.err;
    }
}

TEST_F(Files, CoverageReplacesATracefileAndRefusesAnyOtherFile)
{
    const std::string s = scenario("knots.png");
    const std::string notes = write("notes.txt", "my notes\n").string();
    // knots.png does not exist yet, so --record-missing keeps a missing golden from being a second
    // reason to fail.
    const Outcome refused = run({"run", s, "--record-missing", "--coverage", notes});
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    EXPECT_NE(refused.err.find("gaugebench run: --coverage " + notes + " is there and is not an lcov tracefile"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(slurp(notes), "my notes\n");

    const std::string info = (dir / "c.info").string();
    // This run writes the golden as well as the tracefile. The runs after it find the golden in
    // place and need no --record-missing.
    ASSERT_EQ(run({"run", s, "--record-missing", "--coverage", info}).exitCode, 0);
    const std::string once = slurp(info);
    // lcov tracefiles open with a TN: record. The next run has to recognise this file as one, or
    // it would be refused as the notes were.
    ASSERT_EQ(once.rfind("TN:", 0), 0u) << once.substr(0, 100);
    ASSERT_EQ(run({"run", s, "--coverage", info}).exitCode, 0);
    EXPECT_EQ(slurp(info), once) << "a second run replaces the tracefile";
    ASSERT_EQ(run({"run", s, "--coverage", info, "--coverage-append"}).exitCode, 0);
    // Appending puts the new records after the old ones unmerged, so the same run twice gives the
    // same text twice.
    EXPECT_EQ(slurp(info), once + once);
    EXPECT_TRUE(leftovers().empty());
}

// A write that fails part of the way (here at the file size limit) ends the command with
// one line, and the output keeps what it held: nothing half written, nothing left beside it.
TEST_F(Files, AFailedWriteLeavesTheOutputAsItWas)
{
    const std::string out = write("out", "what was there\n").string();
    struct Case {
        std::string what;
        std::vector<std::string> args;
    };
    // The target must be the last argument, as the loop takes it from there, and what is written
    // must exceed 1 KiB or the write would succeed. The coverage target already begins with TN:,
    // because any other existing file is refused with exit code 2 before a write is tried.
    const std::vector<Case> cases = {
        {"render -o", {"render", module, "knots", "-o", out}},
        {"sweep -o", {"sweep", module, "knots", "airspeed", "0", "350", "--frames", "12", "-o", out}},
        {"validate --json", {"validate", module, "--strictness", "1", "--json", out}},
        {"validate --coverage", {"validate", module, "--strictness", "1", "--coverage", write("c.info", "TN:x\n").string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = c.args.back();
        const std::string before = slurp(target);
        // 1 KiB at most per file, and the signal that limit raises ignored: the write fails with EFBIG.
        std::string cmd = "ulimit -f 1; trap '' XFSZ; exec " + quote(GAUGEBENCH);
        // Each argument is quoted for bash here, and the finished script is quoted once more below
        // for the shell that std::system starts. A signal ignored in the shell stays ignored after
        // exec, and exec makes the command's exit status that of bash.
        for (const auto& a : c.args) cmd += " " + quote(a);
        cmd += " >/dev/null 2>" + quote((dir / "stderr").string());
        // bash is named because it counts `ulimit -f` in 1024-byte units, where other shells may
        // count 512. timeout ends a stuck command after 60 seconds, killing it 5 seconds later if
        // need be, and its 124 then fails the check for 1.
        const int status = std::system(("timeout -k 5 60 bash -c " + quote(cmd)).c_str());
        const std::string err = slurp(dir / "stderr");
        // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": " << err;
        EXPECT_EQ(lines(err), 1u) << err;
        EXPECT_NE(err.find("cannot write " + target + ": "), std::string::npos) << err;
        EXPECT_EQ(slurp(target), before);
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Files, TheDialsSweepErrorGivesTheFilesOwnValues)
{
    // The sweep is rejected because its start, 40, lies above its end, 30.
    const std::string d = write("d.toml", "size = 120\nsweep = { start = 40, end = 30 }\n").string();
    const Outcome r = run({"dial", d, "--out", (dir / "out").string()});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("the file has start = 40, end = 30"), std::string::npos) << r.err;
    // The file holds no -135, so finding it would mean the message shows a value other than the
    // ones written there.
    EXPECT_EQ(r.err.find("-135"), std::string::npos) << r.err;
}

}  // namespace
