// What a user of any well-kept command-line tool expects of gaugebench: a misspelt name gets
// the closest one, "-" writes to standard output, a bad argument exits 2 naming its command,
// a file that cannot be written exits 1 naming the path and the reason, and the man page and
// the bash completion know every command and option the program takes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_run.h"
#include "gaugebench/panel_file.h"
#include "gaugebench/profile.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using command_run::slurp;

// The fixture takes `dir`, `write` and `run` from CommandTest. The tests write their input into
// `dir`, start the built program with `run`, and judge it by exit code, stdout and stderr alone.
class Conventions : public command_run::CommandTest {
protected:
    const std::string gauDir = GAU_DIR;
    const std::string lorvic = std::string(GAU_DIR) + "/lorvic.gau";
};

TEST_F(Conventions, MisspeltNamesGetTheClosestOne)
{
    const std::string out = (dir / "x.png").string();
    const auto panel = write("p.toml", "[modules]\nlorvic = \"" + lorvic +
                                           "\"\n[[gauge]]\nid = \"k\"\nmodul = \"lorvic\"\ngauge = \"knots\"\nx = 0\ny = 0\n");
    const auto scenario = write("s.toml", "[[step]]\nset = { airsped = 3 }\n");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string line;   // the start of stderr's one line, then the suggestion in it
        std::string hint;
    };
    // Exit codes differ by where the wrong name stands: a misspelt key in a panel file gives 1,
    // while the misspelt command, options, gauges, tokens and kind give 2, even when the token
    // comes from a scenario file.
    const std::vector<Case> cases = {
        {"command", {"rendr"}, 2, "gaugebench: unknown command 'rendr'", "did you mean 'render'?"},
        {"option", {"render", lorvic, "knots", "--sett", "airspeed=1", "-o", out}, 2, "gaugebench render: ",
         "did you mean '--set'?"},
        {"option of validate", {"validate", lorvic, "--strictnes", "2"}, 2, "gaugebench validate: ",
         "did you mean '--strictness'?"},
        {"gauge", {"render", lorvic, "knot", "-o", out}, 2, "gaugebench render: ", "did you mean 'knots'?"},
        {"gauge of a panel", {"click", lorvic, "Fuel_Selectr", "1", "1"}, 2, "gaugebench click: ",
         "did you mean 'Fuel_Selector'?"},
        {"token", {"render", lorvic, "knots", "--set", "airsped=1", "-o", out}, 2, "gaugebench render: ",
         "did you mean 'airspeed'?"},
        {"token to sweep", {"sweep", lorvic, "cn1", "engine-sped", "0", "1", "-o", out}, 2, "gaugebench sweep: ",
         "did you mean 'engine-speed'?"},
        {"panel key", {"click", panel.string(), "k", "1", "1"}, 1, "gaugebench click: p.toml:5: unknown key 'modul'",
         "did you mean 'module'?"},
        {"scenario token", {"run", scenario.string(), "--gau-dir", gauDir}, 2, "gaugebench run: s.toml:2:",
         "did you mean 'airspeed'?"},
        {"kind of new", {"new", "fine", (dir / "fine").string(), "--kind", "lamps"}, 2, "gaugebench new: ",
         "did you mean 'lamp'?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        // With start position 0, rfind can match only at the very beginning, so this is a prefix
        // test: text before the program's name on stderr fails it.
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.hint), std::string::npos) << r.err;
        // Exactly one newline means that the error and its suggestion share one line, with no
        // usage text after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST_F(Conventions, ADashWritesToStandardOutput)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string starts;   // the first bytes on stdout
    };
    // The dash follows whichever option names the output: -o for pictures and click, --json or
    // --junit for validate's reports. The click case gives --json and "-o -" together and expects
    // the JSON to come first.
    const std::vector<Case> cases = {
        {"render", {"render", lorvic, "knots", "--set", "airspeed=120", "-o", "-"}, "\x89PNG\r\n\x1a\n"},
        {"sweep", {"sweep", lorvic, "cn1", "engine-speed", "0", "140", "--frames", "2", "-o", "-"}, "GIF89a"},
        {"click", {"click", lorvic, "Fuel_Selector", "50", "50", "--json", "-o", "-"}, "{"},
        {"validate --json", {"validate", lorvic, "--strictness", "1", "--json", "-"}, "{"},
        {"validate --junit", {"validate", lorvic, "--strictness", "1", "--junit", "-"}, "<?xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // substr shortens itself when the output is shorter than `starts`, so empty output fails
        // the comparison instead of throwing.
        EXPECT_EQ(r.out.substr(0, c.starts.size()), c.starts);
        EXPECT_FALSE(fs::exists(dir / "-")) << "a file named '-' was written";
    }
    // validate's report alone on stdout: it parses, and the table went to stderr.
    const auto json = run({"validate", lorvic, "--strictness", "1", "--json", "-"});
    // accept takes the text only if the whole of it is one JSON value, so a table printed before
    // or after the report would fail here, which the "{" check above cannot notice for text that
    // follows.
    EXPECT_TRUE(nlohmann::json::accept(json.out)) << json.out.substr(0, 200);
    EXPECT_NE(json.err.find("validate: 1 module(s)"), std::string::npos) << json.err;
}

TEST_F(Conventions, AFileThatCannotBeWrittenExitsOneWithThePathAndTheReason)
{
    // no-such-folder is never created, so opening a file in it fails. /dev/full is the other way
    // to fail: it opens normally and refuses the data when written, so a command that checks only
    // the opening would miss it.
    const std::string missing = (dir / "no-such-folder" / "x").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string path, reason;
    };
    const std::vector<Case> cases = {
        {"validate --json, disk full", {"validate", lorvic, "--strictness", "1", "--json", "/dev/full"}, "/dev/full",
         "No space left on device"},
        {"validate --junit, no folder", {"validate", lorvic, "--junit", missing}, missing, "No such file or directory"},
        {"render, disk full", {"render", lorvic, "knots", "-o", "/dev/full"}, "/dev/full", "No space left on device"},
        {"sweep, no folder", {"sweep", lorvic, "cn1", "engine-speed", "0", "1", "--frames", "2", "-o", missing},
         missing, "No such file or directory"},
        {"click, disk full", {"click", lorvic, "Fuel_Selector", "50", "50", "-o", "/dev/full"}, "/dev/full",
         "No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run(c.args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        // The exit code alone proves little for validate, which also exits 1 when a check fails;
        // the path and the system's reason show that writing was what failed.
        EXPECT_NE(r.err.find("cannot write " + c.path + ": " + c.reason), std::string::npos) << r.err;
    }
}

TEST_F(Conventions, BadArgumentsExitTwoNamingTheirCommand)
{
    // The first word of each case must be the command, since the expected prefix is built from it.
    // The values lie just or far outside their ranges: 70000 is above 65535, the highest port, and
    // -3 has to be read as a coordinate that is refused.
    const std::vector<std::vector<std::string>> cases = {
        {"render", lorvic},                                                   // GAUGE and -o missing
        {"render", lorvic, "knots", "-o", "x.png", "--max-updates", "0"},     // out of range
        {"sweep", lorvic, "cn1", "engine-speed", "0", "1", "--frames", "x", "-o", "x.gif"},
        {"click", lorvic, "Fuel_Selector", "-3", "1"},
        {"serve", "--port", "70000"},
        {"inspect"},
        {"new"},
        {"new", "all"},
        {"dial"},                                                             // DESCRIPTION missing
        {"validate", lorvic, "--timeout", "0"},
        {"run", "s.toml", "--tolerance", "-1"},
    };
    for (const auto& args : cases) {
        // A case of one word has the same front and back, so the size test keeps the trace from
        // naming the command twice.
        SCOPED_TRACE(args.front() + " " + (args.size() > 1 ? args.back() : ""));
        const auto r = run(args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.err.rfind("gaugebench " + args.front() + ": ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// The options come from the program itself (help --all-options), never from a copied list.
TEST_F(Conventions, ManPageAndCompletionCoverEveryCommandAndOption)
{
    const auto listed = run({"help", "--all-options"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    std::string man = slurp(fs::path(SOURCE_DIR) / "docs" / "gaugebench.1");
    // The man page writes a hyphen as \-, so `\-\-set` has to become `--set` before options can be
    // found in it. Each replacement shortens the text by one character, so the search from the
    // start comes to an end.
    for (size_t at; (at = man.find("\\-")) != std::string::npos;) man.replace(at, 2, "-");
    const std::string completion = slurp(fs::path(SOURCE_DIR) / "scripts" / "gaugebench-completion.bash");

    std::smatch m;
    std::regex commandsLine("local commands=\"([^\"]*)\"");
    ASSERT_TRUE(std::regex_search(completion, m, commandsLine));
    // The spaces at both ends let the first and last names be found as whole words, like those
    // between. The list is copied here because the loop below reuses `m`.
    const std::string completedCommands = " " + m[1].str() + " ";

    std::istringstream lines(listed.out);
    std::set<std::string> commands;
    int options = 0;
    // The listing is read as pairs of words, a command and one of its options. The count goes up
    // in the loop header, so pairs that leave through `continue` are counted too.
    for (std::string command, option; lines >> command >> option; ++options) {
        SCOPED_TRACE(command + " " + option);
        EXPECT_NE(man.find(option), std::string::npos) << "the man page lacks " << option;
        // Options listed under the program's own name belong to no command, so they need only
        // appear somewhere in the completion script.
        if (command == "gaugebench") {
            EXPECT_NE(completion.find(option), std::string::npos);
            continue;
        }
        commands.insert(command);
        // The pattern wants the command first on its line, as in `render) options="..."`, so a
        // longer name that merely ends in the same letters does not match.
        const std::regex optionsOf("\\n\\s*" + command + "\\) options=\"([^\"]*)\"");
        ASSERT_TRUE(std::regex_search(completion, m, optionsOf)) << "the completion has no options for " << command;
        EXPECT_NE((" " + m[1].str() + " ").find(" " + option + " "), std::string::npos)
            << "the completion of " << command << " lacks " << option;
    }
    // An empty or unreadable listing would run the loop zero times and pass; this count prevents
    // that. An option shared by two commands counts twice.
    EXPECT_GT(options, 20);
    for (const auto& command : commands) {
        EXPECT_NE(completedCommands.find(" " + command + " "), std::string::npos) << command;
        EXPECT_NE(man.find(".B gaugebench " + command), std::string::npos) << "the man page's synopsis lacks " << command;
    }
    EXPECT_TRUE(commands.contains("validate"));
}

TEST_F(Conventions, CompletionOffersTheGaugesAndVariablesOfTheModuleOnTheLine)
{
    // The file shares the stem `own` with the module copied beside it. It supplies the name
    // `speed`, while `throttle` is not in it and must come from elsewhere.
    write("own.variables.toml", "[[token]]\ntoken = 61\nname = \"speed\"\n");
    fs::copy_file(lorvic, dir / "own.gau");
    const auto r = run({"help", "--names", (dir / "own.gau").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The newline ending each expected line keeps a longer name, such as one that starts with
    // "speed", from passing for it.
    for (const char* line : {"gauge knots\n", "gauge Fuel_Selector\n", "variable speed\n", "variable throttle\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
}

// The docs point here instead of copying the table: what it prints is the table the commands
// use on the built-in panel, every variable with its number, name and kind, every key-event
// answer and tooltip (the shipped modules' own, from their variables files).
TEST_F(Conventions, HelpVariablesPrintsTheHostProfileTheCommandsUse)
{
    const auto r = run({"help", "variables"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The panel is built inside the test through the library, then compared with what the separate
    // process printed.
    const auto panel = gaugebench::builtInPanel(gaugebench::PanelPaths{std::nullopt, GAU_DIR});
    ASSERT_TRUE(panel) << panel.error().message;
    // `p` refers into `panel`, which must stay alive as long as it is used.
    const gaugebench::HostProfile& p = panel->tokens.profile();
    // Empty lists would let the loops below pass without checking anything.
    ASSERT_FALSE(p.keyEvents.empty());
    ASSERT_FALSE(p.helpTexts.empty());
    for (const auto& t : p.tokens) {
        // A float variable 61 named speed needs a line of two spaces, "61", spaces, "speed " and,
        // at its end, "64-bit float". The leading newline and exact indent keep 61 from matching
        // inside 161, and `.` does not cross a line end. The name goes in unescaped, so it must
        // hold no regex characters.
        const std::regex row("\\n  " + std::to_string(t.token) + " +" + t.name + " .*" +
                             (t.integer ? "unsigned 32-bit integer" : "64-bit float") + "\\n");
        EXPECT_TRUE(std::regex_search(r.out, row)) << t.name << " in\n" << r.out;
    }
    for (const auto& a : p.keyEvents)
        EXPECT_NE(r.out.find(a.meaning), std::string::npos) << a.meaning;
    for (const auto& h : p.helpTexts)
        EXPECT_NE(r.out.find(h.text), std::string::npos) << h.text;
    // A misspelt help topic is a bad argument like any other and must not fall back to general
    // help with exit code 0.
    const auto unknown = run({"help", "variabels"});
    EXPECT_EQ(unknown.exitCode, 2);
}

}  // namespace
