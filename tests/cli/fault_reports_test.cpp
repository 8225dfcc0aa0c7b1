// A fault of module code as every report besides the terminal's text shows it: validate's
// JSON and JUnit files, run's JSON document, the live page's /api/state and the CI
// annotations of validate and run. Each names the routine, the faulting source line (from the
// debug file beside the fixture), the audit rule broken in its words and the rule's hint.
#include "annotations.h"
#include "command_run.h"
#include "fixture_source.h"
#include "live_server.h"
#include "shared.h"   // the private header of the commands layer

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

using namespace gaugebench;
namespace fs = std::filesystem;
using nlohmann::json;
using command_run::Outcome;
using command_run::quote;
using command_run::slurp;

namespace {

const std::string kFixtureSource = std::string(SOURCE_DIR) + "/tests/fixtures/fixture_gauges.cpp";

std::string fixture(const std::string& name) { return std::string(GAU_DIR) + "/fixtures/" + name + ".dll"; }

// Two faults: one the call audit finds on return, one a hook catches mid-routine.
struct FaultCase {
    const char* dll;
    const char* routine;
    Violation rule;
};
const FaultCase kCases[] = {
    {"fault_fpu_unbalanced", "FaultFpuUnbalanced", Violation::FpuUnbalanced},
    {"fault_record_write", "FaultRecordWrite", Violation::RecordWrite},
};

// The faulting line is inside the routine (not its declaration), in the fixture's source.
void expectRoutineLine(const FaultCase& c, const std::string& file, int line, const std::string& where)
{
    const auto [first, last] = fixture_source::routineSpan(kFixtureSource, c.routine);
    ASSERT_GT(last, first) << c.routine << " not found in " << kFixtureSource;
    EXPECT_EQ(fs::weakly_canonical(file), fs::weakly_canonical(kFixtureSource)) << where;
    EXPECT_GT(line, first) << where;
    EXPECT_LT(line, last) << where;
}

// A message names the routine, its line, the rule and the rule's hint.
void expectNamedInMessage(const FaultCase& c, const std::string& message, int line)
{
    EXPECT_NE(message.find(std::string(" in ") + c.routine), std::string::npos) << message;
    EXPECT_NE(message.find("fixture_gauges.cpp:" + std::to_string(line)), std::string::npos) << message;
    EXPECT_NE(message.find(std::string("rule: ") + violationName(c.rule)), std::string::npos) << message;
    EXPECT_NE(message.find(std::string("hint: ") + violationHint(c.rule)), std::string::npos) << message;
}

// A report's fault object: { rule, function, file, line, hint } beside the message.
void expectFaultObject(const FaultCase& c, const json& fault, const std::string& message, const std::string& where)
{
    SCOPED_TRACE(where + ": " + fault.dump());
    ASSERT_TRUE(fault.is_object());
    EXPECT_EQ(fault.at("rule"), violationName(c.rule));
    EXPECT_EQ(fault.at("function"), c.routine);
    ASSERT_TRUE(fault.at("line").is_number());
    const int line = fault.at("line").get<int>();
    expectRoutineLine(c, fault.at("file").get<std::string>(), line, where);
    EXPECT_EQ(fault.at("hint").get<std::string>().rfind(violationHint(c.rule), 0), 0u) << "the rule's hint first";
    expectNamedInMessage(c, message, line);
}

// The `::error file=…,line=…::` lines of an output, as {file, line, message}.
struct Annotation {
    std::string file;
    int line = 0;
    std::string message;
};
std::vector<Annotation> annotations(const std::string& output)
{
    std::vector<Annotation> out;
    const std::regex re(R"(^::error file=([^,:]*),line=(\d+)::(.*)$)");
    std::istringstream lines(output);
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, m, re)) out.push_back({m[1], std::stoi(m[2]), m[3]});
    return out;
}

class FaultReports : public command_run::CommandTest {};

TEST_F(FaultReports, ValidateJsonJunitAndAnnotationsNameTheFaultingLine)
{
    const fs::path js = dir / "r.json", xml = dir / "r.xml";
    std::vector<std::string> args{"validate", "--annotations", "github", "--json", js.string(), "--junit", xml.string()};
    for (const auto& c : kCases) args.push_back(fixture(c.dll));
    const Outcome r = run(args);
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;

    // The JUnit file through a real XML parser: every failed test case, one line each.
    const fs::path script = dir / "read.py";
    std::ofstream(script) << "import sys, xml.etree.ElementTree as E\n"
                             "for c in E.parse(sys.argv[1]).getroot().iter('testcase'):\n"
                             "    f = c.find('failure')\n"
                             "    if f is not None:\n"
                             "        print('\\t'.join([c.get('classname'), c.get('file', ''), c.get('line', '0'),\n"
                             "                         f.get('message')]))\n";
    const fs::path parsed = dir / "parsed";
    ASSERT_EQ(std::system(("/usr/bin/python3 " + quote(script.string()) + " " + quote(xml.string()) + " >" +
                           quote(parsed.string()) + " 2>&1")
                              .c_str()),
              0)
        << slurp(parsed);
    std::vector<std::vector<std::string>> junitFailures;
    {
        std::istringstream lines(slurp(parsed));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> fields;
            std::istringstream f(line);
            for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
            ASSERT_EQ(fields.size(), 4u) << line;
            junitFailures.push_back(fields);
        }
    }

    const json results = json::parse(slurp(js));
    const auto notes = annotations(r.out);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.dll);
        const json* m = nullptr;
        for (const auto& each : results.at("modules"))
            if (each.at("file") == fixture(c.dll)) m = &each;
        ASSERT_TRUE(m);
        const json* failed = nullptr;
        for (const auto& check : m->at("checks"))
            if (check.at("status") == "fail" && !failed) failed = &check;
        ASSERT_TRUE(failed);
        expectFaultObject(c, failed->at("fault"), failed->at("message"), "validate --json");

        // JUnit: the test case of the fault carries the source file and line.
        const auto junit = std::find_if(junitFailures.begin(), junitFailures.end(),
                                        [&](const auto& f) { return f[0] == fixture(c.dll); });
        ASSERT_NE(junit, junitFailures.end()) << slurp(xml);
        expectRoutineLine(c, (*junit)[1], std::stoi((*junit)[2]), "validate --junit");
        expectNamedInMessage(c, (*junit)[3], std::stoi((*junit)[2]));

        // The annotation sits on the same line; its message names the module's check.
        const auto note = std::find_if(notes.begin(), notes.end(), [&](const Annotation& a) {
            return a.message.find(std::string(" in ") + c.routine) != std::string::npos;
        });
        ASSERT_NE(note, notes.end()) << r.out;
        expectRoutineLine(c, note->file, note->line, "validate --annotations github");
        EXPECT_EQ(note->message.rfind("ascending: ", 0), 0u) << note->message;
    }
}

TEST_F(FaultReports, RunJsonAndAnnotationsNameTheFaultingLine)
{
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.dll);
        write("panel.toml", "[modules]\nfx = \"" + fixture(c.dll) +
                                "\"\n[[gauge]]\nid = \"ascending\"\nmodule = \"fx\"\ngauge = \"ascending\"\nx = 0\ny = 0\n");
        const fs::path scenario = write("scenario.toml", "panel = \"panel.toml\"\n\n[[step]]\nname = \"first\"\n");
        const Outcome r = run({"run", scenario.string(), "--json", "--annotations", "github"});
        ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
        // The document comes out whole, its error the fault; the one-line error on stderr too.
        const json doc = json::parse(r.out);
        const json& error = doc.at("error");
        expectFaultObject(c, error, error.at("message"), "run --json");
        EXPECT_NE(r.err.find("gaugebench run: " + error.at("message").get<std::string>()), std::string::npos) << r.err;
        // With --json the annotations go to stderr.
        const auto notes = annotations(r.err);
        ASSERT_EQ(notes.size(), 1u) << r.err;
        expectRoutineLine(c, notes[0].file, notes[0].line, "run --annotations github");
    }
}

// The page's state: the faulty gauge's error and its fault, from a live server in this process.
TEST_F(FaultReports, LivePageStateNamesTheFaultingLine)
{
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.dll);
        // A sound build first (a panel that faults from the start does not open), then the
        // faulty one in its place, as a rebuild leaves it.
        const fs::path module = dir / "fx.dll";
        fs::copy_file(fixture("good"), module, fs::copy_options::overwrite_existing);
        write("panel.toml", "[modules]\nfx = \"fx.dll\"\n[[gauge]]\nid = \"ascending\"\nmodule = \"fx\"\n"
                            "gauge = \"ascending\"\nx = 0\ny = 0\n");
        auto panel = loadPanel(dir / "panel.toml", commands::panelPaths(""));
        ASSERT_TRUE(panel) << panel.error().message;
        auto bench = PanelBench::open(std::move(*panel));
        ASSERT_TRUE(bench) << bench.error().message;
        const auto before = fs::last_write_time(module);
        fs::copy_file(fixture(c.dll), module, fs::copy_options::overwrite_existing);
        fs::copy_file(fixture(c.dll) + ".debug", dir / "fx.dll.debug", fs::copy_options::overwrite_existing);
        fs::last_write_time(module, before + std::chrono::seconds(2));
        auto reloaded = (*bench)->reloadChanged();
        ASSERT_TRUE(reloaded) << reloaded.error().message;

        LiveServer server(std::move(*bench), ServeOptions{.port = 0});
        auto port = server.start();
        ASSERT_TRUE(port) << port.error().message;
        httplib::Client client("127.0.0.1", *port);
        const auto reply = client.Get("/api/state");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << reply->body;
        const json gauge = json::parse(reply->body).at("gauges").at("ascending");
        expectFaultObject(c, gauge.at("fault"), gauge.at("error"), "/api/state");
        EXPECT_TRUE(gauge.at("reading").is_null()) << gauge.dump();
    }
}

// The rule table comes from the list the audit and its reports use: every rule with what
// breaks it and its cure.
TEST_F(FaultReports, HelpRulesPrintsEveryRuleOfTheAuditList)
{
    const Outcome r = run({"help", "rules"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
#define RULE(enumerator, name, doc, hint)                                                            \
    EXPECT_NE(r.out.find(std::string("\n  ") + name + "\n      broken when: " + doc + "\n      usual cure:  " + \
                         hint + "\n"),                                                                \
              std::string::npos)                                                                     \
        << name;
    GAUGEBENCH_AUDIT_RULES(RULE)
#undef RULE
}

// A source path under the working directory becomes relative to it, as annotations of a
// checkout name files; any other stays as the debug file recorded it.
TEST(SourcePlace, PathsUnderTheWorkingDirectoryBecomeRelative)
{
    const fs::path here = fs::current_path();
    struct Case {
        std::string file, expected;
    };
    const Case cases[] = {
        {(here / "src" / "knots.cpp").string(), "src/knots.cpp"},
        {(here / "knots.cpp").string(), "knots.cpp"},
        {(here / ".." / "elsewhere" / "knots.cpp").string(), (here / ".." / "elsewhere" / "knots.cpp").string()},
        {"/nowhere-near/knots.cpp", "/nowhere-near/knots.cpp"},
        {"src/knots.cpp", "src/knots.cpp"},
    };
    for (const auto& c : cases) {
        const commands::SourcePlace p = commands::sourcePlace(c.file, 12);
        EXPECT_EQ(p.file, c.expected) << c.file;
        EXPECT_EQ(p.line, 12);
    }
}

}  // namespace
