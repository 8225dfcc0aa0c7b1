// Coverage of module code as lcov tracefiles (`--coverage`, `--min-coverage`) and failures as
// CI annotations (`--annotations`), through the real binary and the built modules.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_run.h"
#include "annotations.h"   // the private header of the commands layer

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using command_run::Outcome;
using command_run::quote;
using command_run::slurp;

// A tracefile read back: each function's count and each source line's count, summed over
// every record of the file (as lcov merges them), and the source files named.
struct Tracefile {
    // Keyed by name alone: counts of one name add up across records, and across source files too.
    std::map<std::string, uint64_t> functions;
    std::map<std::string, std::pair<std::string, int>> functionLines;  // name -> source, line
    // Ordered by source and then by line, so the lines of one file lie next to each other in
    // ascending order; the tests walk a range of lines relying on that.
    std::map<std::pair<std::string, int>, uint64_t> lines;
    std::vector<std::string> sources;
    // Counts the `end_of_record` lines, which tells a file with appended runs from one whose
    // counts were merged in place.
    size_t records = 0;
};

// Reads line by line and remembers the latest `SF:` path, to which the `FN:` and `DA:` lines after
// it belong. Kinds of line not handled here are skipped. A number that can't be parsed makes stoi
// or stoull throw, which fails the calling test.
Tracefile readTracefile(const fs::path& p)
{
    Tracefile t;
    std::istringstream in(slurp(p));
    std::string source;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("SF:", 0) == 0) {
            source = l.substr(3);
            // A file with several runs names the same source once per record, so repeats are left
            // out.
            if (std::find(t.sources.begin(), t.sources.end(), source) == t.sources.end()) t.sources.push_back(source);
        } else if (l.rfind("FN:", 0) == 0) {
            const size_t comma = l.find(',');
            // The line number comes first and the name after the first comma: `FN:12,f` has its
            // comma at index 5, so substr(3, 2) gives 12 and the rest is `f`.
            t.functionLines[l.substr(comma + 1)] = {source, std::stoi(l.substr(3, comma - 3))};
        } else if (l.rfind("FNDA:", 0) == 0) {
            const size_t comma = l.find(',');
            // Here the count comes first and the name second: `FNDA:7,f` adds 7 to `f`.
            t.functions[l.substr(comma + 1)] += std::stoull(l.substr(5, comma - 5));
        } else if (l.rfind("DA:", 0) == 0) {
            const size_t comma = l.find(',');
            t.lines[{source, std::stoi(l.substr(3, comma - 3))}] += std::stoull(l.substr(comma + 1));
        } else if (l == "end_of_record") {
            ++t.records;
        }
    }
    return t;
}

// The count of the one function whose name holds `words`; -1 when none or several do.
int64_t functionCount(const Tracefile& t, const std::string& words)
{
    // Keeps "not found" apart from 0, which means listed but never run. Callers compare with 0 or
    // ask for more than 0, and -1 fails both.
    int64_t found = -1;
    for (const auto& [name, count] : t.functions)
        if (name.find(words) != std::string::npos) {
            // A second matching name makes the words ambiguous, and guessing could let a test pass
            // on the wrong function.
            if (found >= 0) return -1;
            found = static_cast<int64_t>(count);
        }
    return found;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// Fixture for the coverage and annotation tests. It writes small scenario files for the jet panel
// and hands tracefiles to genhtml, so that the files are judged by a real reader of the format as
// well as by readTracefile.
class Coverage : public command_run::CommandTest {
protected:
    // A scenario on the jet panel: steps of `airspeed` values, each expecting `expected`
    // from knots, with or without a click on the fuel selector.
    fs::path scenario(const std::string& name, const std::vector<std::pair<double, double>>& steps, bool click)
    {
        std::string text = "panel = \"" + jet + "\"\n";
        // Every step takes exactly three lines after the `panel` line, with its `expect` last. The
        // annotation test computes line numbers from this layout, so the two must change together.
        for (const auto& [airspeed, expected] : steps)
            text += "[[step]]\nset = { airspeed = " + std::to_string(airspeed) + " }\nexpect = { knots = " +
                    std::to_string(expected) + " }\n";
        if (click) text += "[[step]]\nclick = { gauge = \"Fuel_Selector\", x = 50, y = 50 }\n";
        return write(name, text);
    }
    // Runs genhtml through the shell and returns its exit code and its combined output. -1 means
    // that it did not end normally, and -2 that it reported success but there is no index page.
    Outcome genhtml(const fs::path& tracefile)
    {
        const fs::path html = dir / "html";
        // The paths are quoted because some tracefiles have spaces in their names, such as `line
        // tables.info`.
        const std::string cmd = "genhtml --quiet -o " + quote(html.string()) + " " + quote(tracefile.string()) + " >" +
                                quote((dir / "genhtml.out").string()) + " 2>&1";
        const int status = std::system(cmd.c_str());
        Outcome r;
        // std::system returns a wait status, not an exit code, so it has to be decoded first.
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(dir / "genhtml.out");
        if (r.exitCode == 0 && !fs::exists(html / "index.html")) r.exitCode = -2;
        return r;
    }

    const std::string jet = std::string(PANEL_DIR) + "/jet.toml";
    const std::string gauDir = GAU_DIR;
    const std::string lorvic = std::string(GAU_DIR) + "/lorvic.gau";
};

TEST_F(Coverage, RunWritesWhatRanAndGenhtmlReadsIt)
{
    // The build's modules with their debug files, and copies without them.
    const fs::path bare = dir / "bare";
    // copy_file doesn't create folders, so the target must exist first. Only the modules are
    // copied, which leaves their debug files behind.
    fs::create_directories(bare);
    for (const char* m : {"lorvic.gau", "QVX_ZK8.nozzle.1.gau"}) fs::copy_file(fs::path(gauDir) / m, bare / m);
    // The first case rests on this debug file. Checking it here reports a build without it
    // directly, not as a puzzling mismatch of function names later.
    ASSERT_TRUE(fs::exists(fs::path(gauDir) / "lorvic.gau.debug"));
    struct Case {
        std::string what, gauDir;
        std::string knots, click, nozzle;   // function names
        std::string knotsSource;            // the source file of knots' callback
    };
    // Both cases must show the same behaviour. With line tables, functions carry their own names
    // and real sources; without debug information they get descriptive names, and their source is
    // a functions list named after the module.
    const std::vector<Case> cases = {
        {"line tables", gauDir, "AirspeedNeedleValue", "FuelSelectorClick", "NozzleNeedleValue", "cockpit/knots.cpp"},
        {"no debug information", bare.string(), "callback of gauge knots' needle", "click function of Fuel_Selector's area 1",
         "callback of gauge QVX_ZK8.nozzle.1's needle", "lorvic.gau.functions"},
    };
    for (const auto& c : cases) {
        // A run adds to a tracefile that already exists, so each case, and the run with a click,
        // gets a file of its own to keep the counts apart.
        const fs::path info = dir / (c.what + ".info");
        const Outcome still = run({"run", scenario("still.toml", {{350, 350}}, false).string(), "--gau-dir", c.gauDir,
                                   "--coverage", info.string()});
        ASSERT_EQ(still.exitCode, 0) << c.what << ": " << still.err;
        EXPECT_NE(still.out.find("coverage: "), std::string::npos) << still.out;
        const Tracefile t = readTracefile(info);
        EXPECT_GT(functionCount(t, c.knots), 0) << c.what;
        // Expecting 0 and not -1 shows that a function which never ran is still listed in the
        // tracefile.
        EXPECT_EQ(functionCount(t, c.click), 0) << c.what << ": a run that never clicks";
        EXPECT_GT(functionCount(t, c.nozzle), 0) << c.what << ": the panel's second module";
        // The knots callback's lines show as run: its own line in the functions list, its first
        // statements in the line tables (the declaration's line may hold only a path not taken).
        ASSERT_TRUE(t.functionLines.count(c.knots)) << c.what;
        const auto& [source, line] = t.functionLines.at(c.knots);
        EXPECT_NE(source.find(c.knotsSource), std::string::npos) << source;
        uint64_t ran = 0;
        for (auto it = t.lines.lower_bound({source, line}); it != t.lines.end() && it->first.first == source &&
                                                             it->first.second <= line + 3;
             ++it)
            ran += it->second;
        EXPECT_GT(ran, 0u) << c.what << " " << source << ":" << line;
        // genhtml reads the sources to show them, so each path in the tracefile has to exist on
        // disk.
        for (const auto& s : t.sources) EXPECT_TRUE(fs::exists(s)) << s;
        const Outcome html = genhtml(info);
        EXPECT_EQ(html.exitCode, 0) << c.what << ": " << html.out;

        const fs::path clicked = dir / (c.what + "-clicked.info");
        const Outcome r = run({"run", scenario("click.toml", {{350, 350}}, true).string(), "--gau-dir", c.gauDir,
                               "--coverage", clicked.string()});
        ASSERT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
        EXPECT_GT(functionCount(readTracefile(clicked), c.click), 0) << c.what;
    }
}

TEST_F(Coverage, MinimumCoverageFailsTheCommandBelowIt)
{
    // This scenario never clicks, so the click function stays at 0 and coverage can't reach 100.
    // The same scenario passes with a minimum of 1, so only the limit differs between the two
    // runs.
    const std::string sc = scenario("s.toml", {{350, 350}}, false).string();
    const Outcome below = run({"run", sc, "--gau-dir", gauDir, "--coverage", (dir / "a.info").string(), "--min-coverage", "100"});
    EXPECT_EQ(below.exitCode, 1);
    EXPECT_NE(below.err.find("gaugebench run: coverage "), std::string::npos) << below.err;
    EXPECT_NE(below.err.find("is below --min-coverage 100"), std::string::npos) << below.err;
    const Outcome above = run({"run", sc, "--gau-dir", gauDir, "--coverage", (dir / "b.info").string(), "--min-coverage", "1"});
    EXPECT_EQ(above.exitCode, 0) << above.err;

    const Outcome sweep = run({"sweep", lorvic, "knots", "airspeed", "0", "700", "--frames", "2", "-o", (dir / "k.gif").string(),
                               "--coverage", (dir / "c.info").string(), "--min-coverage", "100"});
    EXPECT_EQ(sweep.exitCode, 1) << sweep.err;
    // Falling below the minimum fails the command, yet the tracefile must still have been written.
    EXPECT_GT(functionCount(readTracefile(dir / "c.info"), "AirspeedNeedleValue"), 0);
}

TEST_F(Coverage, RunsAppendedToOneFileMerge)
{
    const std::string sc = scenario("s.toml", {{350, 350}, {100, 100}}, false).string();
    const fs::path once = dir / "once.info", twice = dir / "twice.info";
    ASSERT_EQ(run({"run", sc, "--gau-dir", gauDir, "--coverage", once.string()}).exitCode, 0);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(run({"run", sc, "--gau-dir", gauDir, "--coverage", twice.string(), "--coverage-append"}).exitCode, 0);
    const Tracefile a = readTracefile(once), b = readTracefile(twice);
    EXPECT_EQ(b.records, 2 * a.records);
    for (const auto& [name, count] : a.functions) EXPECT_EQ(b.functions.at(name), 2 * count) << name;

    // lcov's own merge reads the appended file and adds the counts the same way.
    const fs::path merged = dir / "merged.info";
    const std::string cmd = "lcov --quiet -a " + quote(twice.string()) + " -o " + quote(merged.string()) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const Tracefile m = readTracefile(merged);
    for (const auto& [name, count] : a.functions) EXPECT_EQ(m.functions.at(name), 2 * count) << name;
    EXPECT_EQ(genhtml(twice).exitCode, 0);
}

TEST_F(Coverage, CountingChangesNoReadingAndNoCheck)
{
    const std::string demo = std::string(PANEL_DIR) + "/demo.toml";
    const Outcome plain = run({"run", demo, "--gau-dir", gauDir, "--json"});
    const Outcome counted = run({"run", demo, "--gau-dir", gauDir, "--json", "--coverage", (dir / "r.info").string()});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(counted.exitCode, 0) << counted.err;
    // Compares stdout byte for byte. Without --json a run prints a `coverage: ` line there, so
    // this also shows that the line stays out of the JSON output.
    EXPECT_EQ(counted.out, plain.out);

    // validate: every check the same, plus the coverage check.
    const std::string fault = std::string(GAU_DIR) + "/fixtures/fault_record_write.dll";
    // Runs validate on a good and a faulty module, with or without extra options, and returns
    // every check except the coverage one. The faulty module makes exit 1 the expected result
    // either way.
    auto checks = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"validate", lorvic, fault, "-j", "2", "--json", (dir / "v.json").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_EQ(run(args).exitCode, 1);
        json all = json::array();
        for (const auto& m : json::parse(slurp(dir / "v.json")).at("modules"))
            for (const auto& c : m.at("checks"))
                if (c.at("check") != "coverage") all.push_back(c);
        return all;
    };
    // The two calls share v.json and may be evaluated in either order. That works because each one
    // parses the file before it returns. JSON arrays compare in order, so the modules must be
    // reported in the same order even with two jobs.
    EXPECT_EQ(checks({"--coverage", (dir / "v.info").string()}), checks({}));
    EXPECT_GT(functionCount(readTracefile(dir / "v.info"), "FuelSelectorClick"), 0)
        << "validate clicks every mouse area";
    // Both modules' children ran at once and appended to one file: lcov still reads it.
    EXPECT_EQ(genhtml(dir / "v.info").exitCode, 0);
}

TEST_F(Coverage, BadOptionsGiveOneLineAndAUsageExit)
{
    const std::string sc = scenario("s.toml", {{350, 350}}, false).string();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string words;
    };
    // The first six cases are refused for their options and exit 2. In the last the options are
    // valid but the tracefile's folder doesn't exist, so it exits 1.
    const std::vector<Case> cases = {
        {{"run", sc, "--coverage", (dir / "a").string(), "--min-coverage", "101"}, 2, "from 0 to 100, not '101'"},
        {{"run", sc, "--coverage", (dir / "a").string(), "--min-coverage", "most"}, 2, "not 'most'"},
        {{"run", sc, "--min-coverage", "50"}, 2, "--min-coverage needs --coverage FILE"},
        {{"validate", lorvic, "--min-coverage", "50"}, 2, "--min-coverage needs --coverage FILE"},
        {{"run", sc, "--annotations", "gitlab"}, 2, "--annotations must be github or none, not 'gitlab'"},
        {{"validate", lorvic, "--annotations", "x"}, 2, "--annotations must be github or none, not 'x'"},
        {{"run", sc, "--gau-dir", gauDir, "--coverage", (dir / "no" / "such" / "a.info").string()}, 1, "cannot write"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.words << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    }
}

TEST_F(Coverage, FailuresBecomeAtMostTenAnnotationsAndASummary)
{
    // Each step expects a wrong reading: n mismatches, each on its expect's line.
    auto failing = [&](int n) {
        // At airspeed 100 the gauge reads 100, so expecting 101 makes every step fail. The count
        // goes into the file name, which keeps the two scenarios apart.
        std::vector<std::pair<double, double>> steps;
        for (int i = 0; i < n; ++i) steps.push_back({100, 101});
        return scenario("f" + std::to_string(n) + ".toml", steps, false).string();
    };
    const std::string two = failing(2), twenty = failing(20);
    struct Case {
        std::string what;
        std::vector<std::string> args;
        // Handed to `run` as its last argument. It lets a case turn annotations on through
        // GITHUB_ACTIONS without the option, and shows that an explicit `none` overrides it.
        std::string environment;
        size_t annotations;   // ::error file= lines
        bool summary;         // the closing line for the rest
    };
    const std::vector<Case> cases = {
        {"two failures", {"run", two, "--annotations", "github"}, "", 2, false},
        {"twenty failures", {"run", twenty, "--annotations", "github"}, "", 10, true},
        {"on by default in GitHub's CI", {"run", two}, "GITHUB_ACTIONS=true", 2, false},
        {"off when asked", {"run", two, "--annotations", "none"}, "GITHUB_ACTIONS=true", 0, false},
        {"off elsewhere", {"run", two}, "", 0, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // Appended at the end, so that args[1] is still the scenario's path, from which the
        // expected annotation is built.
        args.insert(args.end(), {"--gau-dir", gauDir});
        const Outcome r = run(args, 120, c.environment);
        EXPECT_EQ(r.exitCode, 1) << c.what << ": " << r.err;
        const auto lines = linesStartingWith(r.out, "::error file=");
        EXPECT_EQ(lines.size(), c.annotations) << c.what << ": " << r.out;
        for (size_t i = 0; i < lines.size(); ++i) {
            // Step i's expect is on line 4 + 3 i of the file.
            const std::string want = "::error file=" + c.args[1] + ",line=" + std::to_string(4 + 3 * i) + "::step " +
                                     std::to_string(i + 1) + ": expected knots 101, it reads 100";
            EXPECT_EQ(lines[i], want) << c.what;
        }
        // Twenty failures less the ten annotated leave the 10 in this text. The closing line names
        // no file, so the count of `::error file=` lines above doesn't include it.
        EXPECT_EQ(linesStartingWith(r.out, "::error::10 more failure(s) not annotated").size(), c.summary ? 1u : 0u)
            << c.what << ": " << r.out;
    }
}

// Without the module's debug file a fault has no source line: its place is the module file.
// (With it, the faulting line: tests/cli/fault_reports_test.cpp.)
TEST_F(Coverage, ValidateAnnotatesFailuresAndJunitCarriesTheirFile)
{
    const std::string fault = (dir / "fault_stack_cleanup.dll").string();
    // Copies the module alone into the test's folder, so no debug file lies beside it.
    fs::copy_file(std::string(GAU_DIR) + "/fixtures/fault_stack_cleanup.dll", fault);
    const fs::path xml = dir / "r.xml";
    const Outcome r = run({"validate", fault, "--annotations", "github", "--junit", xml.string()});
    EXPECT_EQ(r.exitCode, 1);
    // The `::` straight after the path means that the annotation carries no `line=` property.
    const auto lines = linesStartingWith(r.out, "::error file=" + fault + "::");
    // Has to end the test when nothing matched, since calling front() on an empty vector is
    // undefined.
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_NE(lines.front().find("removed 0 bytes of arguments"), std::string::npos) << lines.front();
    const std::string junit = slurp(xml);
    EXPECT_NE(junit.find("file=\"" + fault + "\""), std::string::npos) << junit;
}

TEST(AnnotationText, WorkflowCommandCharactersAreEscaped)
{
    struct Case {
        std::string text, message, property;
    };
    // A message escapes percent signs and line breaks; a property also escapes `:` and `,`, which
    // would otherwise end it. The last case shows why the percent sign counts: a literal `%0A`
    // becomes `%250A`, so it is read back as those three characters and not as a line break.
    const std::vector<Case> cases = {
        {"plain words", "plain words", "plain words"},
        {"100% at a:b, c", "100%25 at a:b, c", "100%25 at a%3Ab%2C c"},
        {"two\nlines\r", "two%0Alines%0D", "two%0Alines%0D"},
        {"%0A", "%250A", "%250A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gaugebench::commands::escapeAnnotationMessage(c.text), c.message) << c.text;
        EXPECT_EQ(gaugebench::commands::escapeAnnotationProperty(c.text), c.property) << c.text;
    }
}

}  // namespace

namespace {

// The BRDA records of one source file (its path ending in `file`): line -> {taken, not taken}
// of the line's first jump.
std::map<int, std::pair<uint64_t, uint64_t>> branchesOf(const fs::path& tracefile, const std::string& file)
{
    std::map<int, std::pair<uint64_t, uint64_t>> out;
    std::istringstream in(slurp(tracefile));
    bool inFile = false;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("SF:", 0) == 0) inFile = l.size() >= file.size() && l.compare(l.size() - file.size(), file.size(), file) == 0;
        if (!inFile || l.rfind("BRDA:", 0) != 0) continue;
        int line = 0, block = 0, branch = 0;
        unsigned long long taken = 0;
        if (std::sscanf(l.c_str(), "BRDA:%d,%d,%d,%llu", &line, &block, &branch, &taken) != 4 || block != 0) continue;
        (branch == 0 ? out[line].first : out[line].second) = taken;
    }
    return out;
}

}  // namespace

// knots.cpp:25 tests the reading against the dial (a value inside it returns at once), :26
// against its top: 350 knots takes the first one way only, 900 both ways and the second too.
TEST_F(Coverage, EachConditionalJumpIsTakenAndNotTakenAtItsLine)
{
    const fs::path inside = dir / "inside.info", beyond = dir / "beyond.info";
    ASSERT_EQ(run({"run", scenario("in.toml", {{350, 350}}, false).string(), "--gau-dir", gauDir, "--coverage",
                   inside.string()}).exitCode, 0);
    ASSERT_EQ(run({"run", scenario("out.toml", {{900, 700}}, false).string(), "--gau-dir", gauDir, "--coverage",
                   beyond.string()}).exitCode, 0);
    const auto in = branchesOf(inside, "cockpit/knots.cpp"), out = branchesOf(beyond, "cockpit/knots.cpp");
    ASSERT_TRUE(in.count(25)) << slurp(inside);
    EXPECT_GT(in.at(25).first, 0u);
    EXPECT_EQ(in.at(25).second, 0u) << "350 knots never leaves the dial";
    EXPECT_FALSE(in.count(26)) << "the code after it never ran";
    ASSERT_TRUE(out.count(25) && out.count(26)) << slurp(beyond);
    EXPECT_GT(out.at(25).second, 0u);
    EXPECT_GT(out.at(26).first, 0u) << "900 knots is above the top";
    EXPECT_NE(slurp(beyond).find("\nBRF:"), std::string::npos);

    // lcov keeps them through a merge and genhtml shows them, each way on its line.
    const fs::path merged = dir / "merged.info", html = dir / "branch-html";
    const std::string merge = "lcov --quiet --rc lcov_branch_coverage=1 -a " + quote(inside.string()) + " -a " +
                              quote(beyond.string()) + " -o " + quote(merged.string()) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(merge.c_str()), 0);
    EXPECT_EQ(branchesOf(merged, "cockpit/knots.cpp").at(25).second, out.at(25).second);
    const std::string show = "genhtml --quiet --branch-coverage -o " + quote(html.string()) + " " + quote(merged.string()) +
                             " >/dev/null 2>&1";
    ASSERT_EQ(std::system(show.c_str()), 0);
    std::string page;
    for (const auto& e : fs::recursive_directory_iterator(html))
        if (e.path().filename() == "knots.cpp.gcov.html") page = slurp(e.path());
    ASSERT_FALSE(page.empty());
    EXPECT_NE(page.find("Branch 0 was taken"), std::string::npos);
    EXPECT_NE(page.find("Branch 1 was not taken"), std::string::npos);
}

// By default the sources under the working directory count (the checkout a CI job runs in);
// patterns choose others. From elsewhere every source counts but the kit's.
TEST_F(Coverage, TheProjectsOwnSourcesCountByDefaultAndPatternsChooseOthers)
{
    const std::string source = fs::path(PANEL_DIR).parent_path().string();
    const std::string sc = scenario("s.toml", {{350, 350}}, false).string();
    struct Case {
        std::string what, cwd;
        std::vector<std::string> patterns;
        std::vector<std::string> counted;   // the folders and files of the tracefile's sources
    };
    const std::vector<Case> cases = {
        {"from elsewhere", dir.string(), {}, {"cockpit", "nozzle"}},
        {"a file chosen", dir.string(), {"--coverage-include", "*/knots.cpp"}, {"knots.cpp"}},
        {"a folder left out", source, {"--coverage-exclude", "cockpit/*"}, {"nozzle"}},
    };
    for (const auto& c : cases) {
        const fs::path info = dir / "t.info";
        std::vector<std::string> args = {"run", sc, "--gau-dir", gauDir, "--coverage", info.string()};
        args.insert(args.end(), c.patterns.begin(), c.patterns.end());
        const Outcome r = run(args, 120, "-C " + quote(c.cwd));
        ASSERT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
        std::vector<std::string> counted;
        for (const auto& s : readTracefile(info).sources) {
            const fs::path p(s);
            const std::string name = c.counted.front().find('.') != std::string::npos ? p.filename().string()
                                                                                      : p.parent_path().filename().string();
            if (std::find(counted.begin(), counted.end(), name) == counted.end()) counted.push_back(name);
        }
        std::sort(counted.begin(), counted.end());
        EXPECT_EQ(counted, c.counted) << c.what;
    }
    const Outcome alone = run({"run", sc, "--gau-dir", gauDir, "--coverage-include", "*"});
    EXPECT_EQ(alone.exitCode, 2);
    EXPECT_EQ(alone.err, "gaugebench run: --coverage-include needs --coverage FILE\n");
}

// Each failure `run` reports is one annotation at the line it is about: a golden that does not
// hold and one that is missing at their image lines, a missed --min-coverage at the
// project's line where most code did not run, a variable's expect at its line.
TEST_F(Coverage, EachFailureOfARunIsOneAnnotationAtItsLine)
{
    const std::string head = "panel = \"" + jet + "\"\n[[step]]\nset = { airspeed = 100 }\n";
    const fs::path recorded = write("g.toml", head + "image = { gauge = \"knots\", file = \"knots.png\" }\n");
    ASSERT_EQ(run({"run", recorded.string(), "--gau-dir", gauDir, "--record-missing"}).exitCode, 0);
    write("g.toml", "panel = \"" + jet + "\"\n[[step]]\nset = { airspeed = 300 }\n"
                    "image = [{ gauge = \"knots\", file = \"knots.png\" },\n"
                    "         { gauge = \"knots\", file = \"gone.png\" }]\n"
                    "expect = { airspeed = 250 }\n");
    const Outcome r = run({"run", recorded.string(), "--gau-dir", gauDir, "--annotations", "github", "--coverage",
                           (dir / "c.info").string(), "--min-coverage", "100"}, 120, "-C " + quote(dir.string()));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const auto notes = linesStartingWith(r.out, "::error");
    ASSERT_EQ(notes.size(), 4u) << r.out;
    const std::string file = "::error file=g.toml";   // relative to the folder the job runs in
    EXPECT_EQ(notes[0], file + ",line=6::step 1: expected variable airspeed 250, it is 300");
    EXPECT_TRUE(notes[1].starts_with(file + ",line=4::step 1: image of knots: the picture differs")) << notes[1];
    EXPECT_TRUE(notes[2].starts_with(file + ",line=5::step 1: image of knots: golden ")) << notes[2];
    EXPECT_NE(notes[2].find("gone.png is missing"), std::string::npos) << notes[2];
    EXPECT_NE(notes[3].find("coverage "), std::string::npos) << notes[3];
    EXPECT_NE(notes[3].find("is below --min-coverage 100"), std::string::npos) << notes[3];
    EXPECT_TRUE(notes[3].starts_with("::error file=/") && notes[3].find(",line=") != std::string::npos) << notes[3];
}

// One fault met by every check that calls the routine is one finding: one annotation at the
// faulting line, saying how many times it was met.
TEST_F(Coverage, AFaultMetByManyChecksIsOneAnnotationWithItsCount)
{
    const std::string fault = (dir / "fault_stack_cleanup.dll").string();
    for (const char* ext : {"", ".debug"})
        fs::copy_file(std::string(GAU_DIR) + "/fixtures/fault_stack_cleanup.dll" + ext, fault + ext);
    const Outcome r = run({"validate", fault, "--annotations", "github"});
    EXPECT_EQ(r.exitCode, 1);
    const auto notes = linesStartingWith(r.out, "::error");
    ASSERT_EQ(notes.size(), 1u) << r.out;
    EXPECT_NE(notes[0].find("fixture_gauges.cpp,line="), std::string::npos) << notes[0];
    EXPECT_NE(notes[0].find("rule: stack cleanup"), std::string::npos) << notes[0];
    int times = 0;
    EXPECT_EQ(std::sscanf(notes[0].c_str() + notes[0].rfind(" ("), " (%d times)", &times), 1) << notes[0];
    EXPECT_GT(times, 1) << notes[0];
    // Warnings are findings too (a NaN reading among them), each annotated once.
    const auto warnings = linesStartingWith(r.out, "::warning");
    const auto has = [&](const std::string& words) {
        return std::count_if(warnings.begin(), warnings.end(),
                             [&](const std::string& w) { return w.find(words) != std::string::npos; });
    };
    EXPECT_EQ(has("version resource: without FileDescription"), 1) << r.out;
    EXPECT_GE(has("read NaN"), 1) << r.out;
}
