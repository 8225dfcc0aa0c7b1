// gaugebench validate as a user and a CI job run it: the real binary, the built modules and
// the fault fixtures, its table, exit codes, and the JSON and JUnit files it writes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_run.h"
#include "validate_supervisor.h"   // private headers of the commands layer
#include "validate_wire.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using command_run::Outcome;
using command_run::quote;
using command_run::slurp;

std::string fixture(const std::string& name) { return std::string(GAU_DIR) + "/fixtures/" + name + ".dll"; }

class Validate : public command_run::CommandTest {
protected:
    Outcome run(std::vector<std::string> args, int seconds = 120)
    {
        args.insert(args.begin(), "validate");
        return CommandTest::run(args, seconds);
    }

    // The results of one module in a --json file, by file name.
    static const json& module(const json& results, const std::string& file)
    {
        for (const auto& m : results.at("modules"))
            if (m.at("file") == file) return m;
        throw std::runtime_error("no results for " + file);
    }

    const std::string lorvic = std::string(GAU_DIR) + "/lorvic.gau";
    const std::string nozzle = std::string(GAU_DIR) + "/QVX_ZK8.nozzle.1.gau";
};

TEST_F(Validate, ShippedModulesPassAtTheHighestStrictness)
{
    const fs::path out = dir / "results.json";
    const Outcome r = run({lorvic, nozzle, "--strictness", "10", "--json", out.string()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("validate: 2 module(s), 0 failed;"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("s wall"), std::string::npos) << r.out;
    const json results = json::parse(slurp(out));
    for (const auto& file : {lorvic, nozzle}) {
        const json& m = module(results, file);
        EXPECT_TRUE(m.at("passed").get<bool>()) << file;
        // Every stage ran: the entry point, every gauge's lifecycle, values and clicks, rebasing.
        std::set<std::string> names;
        for (const auto& c : m.at("checks")) names.insert(c.at("check").get<std::string>());
        for (const char* n : {"load", "entry point: process attach", "entry point: thread attach",
                              "entry point: process detach", "lifecycle", "hostile inputs", "random inputs", "mouse",
                              "failures", "callback cost", "version resource", "pictures", "needle pivots",
                              "calibration points", "mouse boxes"})
            EXPECT_TRUE(names.count(n)) << file << " has no check " << n;
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind("rebased to 0x", 0) == 0; }))
            << file;
    }
}

TEST_F(Validate, EachFaultFixtureFailsWithItsOwnReason)
{
    struct Case {
        const char* dll;
        const char* gauge;  // where the first failure is ("" for the module itself)
        const char* words;
    };
    const Case cases[] = {
#define FAULT(fixture, rule, routine, words) {"fault_" #fixture, "ascending", words},
#include "faults.h"
#undef FAULT
        {"fault_far_jump_register", "ascending", "cannot translate"},
        {"fault_icon_missing_bitmap", "lamp", "missing resource type 2 id 0x999"},
        {"fault_absent_import", "", "imports 1 function the bench does not provide: absent.dll!Absent"},
        {"no-such-module", "", "no such file"},
    };
    // One run over all of them and the sound fixture: a failing module never stops the run.
    std::vector<std::string> args{"--json", (dir / "results.json").string()};
    for (const auto& c : cases) args.push_back(fixture(c.dll));
    args.push_back(fixture("good"));
    const Outcome r = run(args);
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string summary = "validate: " + std::to_string(std::size(cases) + 1) + " module(s), " +
                                std::to_string(std::size(cases)) + " failed;";
    EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;

    const json results = json::parse(slurp(dir / "results.json"));
    for (const auto& c : cases) {
        const json& m = module(results, fixture(c.dll));
        EXPECT_FALSE(m.at("passed").get<bool>()) << c.dll;
        const json* first = nullptr;
        for (const auto& check : m.at("checks"))
            if (check.at("status") == "fail") {
                if (!first) first = &check;
                // Every failure belongs to the faulty gauge, or to the module as a whole.
                const std::string gauge = check.at("gauge");
                EXPECT_TRUE(gauge == c.gauge || gauge.empty()) << c.dll << ": " << check.dump();
            }
        ASSERT_TRUE(first) << c.dll;
        EXPECT_EQ((*first).at("gauge"), c.gauge) << c.dll << ": " << first->dump();
        EXPECT_NE((*first).at("message").get<std::string>().find(c.words), std::string::npos) << c.dll << ": " << first->dump();
    }
    EXPECT_TRUE(module(results, fixture("good")).at("passed").get<bool>()) << r.out;
    // The table shows each failure in its row.
    EXPECT_NE(r.out.find("FAIL"), std::string::npos);
}

// The checks of what the bench sees in the records and resources: each fails the fixture made
// with its one mistake, and passes the same module made without it.
TEST_F(Validate, GeometryChecksFailTheMistakeEachIsFor)
{
    struct Case {
        const char* dll;
        const char* gauge;
        const char* check;
        const char* words;
    };
    const Case cases[] = {
        {"parts_corner_box", "vsi", "mouse boxes",
         "child box (28, 2, 38, 12) reaches past the gauge's 40 x 40 pixels; it reads like corners: as x, y, width, "
         "height it would be (28, 2, 10, 10)"},
        {"parts_pivot_outside", "vsi", "needle pivots", "pivot (25, 2) lies outside its 20 x 5 picture 0x200"},
        {"parts_point_off_dial", "vsi", "calibration points",
         "point (55, 20) (value 2000) lies off the dial, outside the gauge's 40 x 40 pixels"},
        {"parts_icon_count", "vsi", "pictures", "its 3 images need resources 0x300\u20130x302; the module has 0x100, 0x200, "
                                                 "0x300\u20130x301: add 0x302 to"},
        {"parts_no_version", "", "version resource", ""},
    };
    std::vector<std::string> args{"--json", (dir / "results.json").string(), fixture("parts")};
    for (const auto& c : cases) args.push_back(fixture(c.dll));
    const Outcome r = run(args);
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
    const json results = json::parse(slurp(dir / "results.json"));
    auto status = [&](const std::string& dll, const std::string& gauge, const std::string& check) -> json {
        for (const auto& c : module(results, fixture(dll)).at("checks"))
            if (c.at("gauge") == gauge && c.at("check") == check) return c;
        return json();
    };
    for (const auto& c : cases) {
        const json broken = status(c.dll, c.gauge, c.check);
        ASSERT_FALSE(broken.is_null()) << c.dll << " has no check " << c.check;
        EXPECT_EQ(broken.at("status"), "fail") << c.dll << ": " << broken.dump();
        EXPECT_NE(broken.at("message").get<std::string>().find(c.words), std::string::npos) << c.dll << ": " << broken.dump();
        const json sound = status("parts", c.gauge, c.check);
        EXPECT_EQ(sound.at("status"), "pass") << sound.dump();
    }
    EXPECT_TRUE(module(results, fixture("parts")).at("passed").get<bool>()) << r.out;
}

TEST_F(Validate, AChildOverItsTimeBoundIsKilledAndTheRunGoesOn)
{
    // No child can load a module in a millisecond: each is killed, each is a failed check,
    // and the second module is still validated after the first was killed.
    const Outcome r = run({"--timeout", "0.001", fixture("good"), lorvic, "--json", (dir / "r.json").string()});
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
    const json results = json::parse(slurp(dir / "r.json"));
    ASSERT_EQ(results.at("modules").size(), 2u);
    for (const auto& m : results.at("modules")) {
        const json& last = m.at("checks").back();
        EXPECT_EQ(last.at("check"), "child process") << m.dump();
        EXPECT_EQ(last.at("status"), "fail");
        EXPECT_NE(last.at("message").get<std::string>().find("killed after 0.001 s"), std::string::npos) << last.dump();
    }
    // The killed children are the only failures, and the summary counts them.
    EXPECT_EQ(results.at("summary").at("fail"), 2);
}

// A process below validate `run` (its child or its child's child): with `ownGroup`, one that
// leads a process group of its own, as every module's child does; without, the child of `run`
// that does not, the copy of validate that starts the modules' children. 0 when there is none
// (from /proc/PID/stat: "pid (comm) state ppid pgrp").
pid_t processBelow(pid_t run, bool ownGroup)
{
    std::vector<pid_t> below = {run};
    for (size_t i = 0; i < below.size() && i < 2; ++i)
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(entry.path() / "stat");
            std::string stat;
            std::getline(in, stat);
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            pid_t ppid = 0, group = 0;
            if (!(rest >> state >> ppid >> group) || ppid != below[i] || state == 'Z') continue;
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            if ((group == pid) == ownGroup) return pid;
            below.push_back(pid);
        }
    return 0;
}
pid_t moduleChildOf(pid_t run) { return processBelow(run, true); }

TEST_F(Validate, AChildEndedByASignalIsReportedWithItsSignal)
{
    // A real signal: the module's child is found while it runs and sent SIGSEGV. The module
    // is one whose checks take long enough (the shared-runtime gauge loads its DLLs for each
    // copy: about 0.8 s at strictness 10, where lorvic takes 0.06 s) for a loaded machine to
    // find its child still running.
    const std::string module = std::string(GAU_DIR) + "/corpus/speed_shared.gau";
    const std::string out = (dir / "out").string(), jsonFile = (dir / "r.json").string();
    const pid_t validate = fork();
    if (validate == 0) {
        std::freopen(out.c_str(), "w", stdout);
        execl(GAUGEBENCH, "gaugebench", "validate", "--strictness", "10", module.c_str(), "--json", jsonFile.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(validate, 0);
    pid_t child = 0;
    for (int i = 0; i < 5000 && !child; ++i) {   // at most about 5 s
        child = moduleChildOf(validate);
        if (!child) usleep(1000);
    }
    if (child) kill(child, SIGSEGV);
    int status = 0;
    waitpid(validate, &status, 0);
    ASSERT_NE(child, 0) << "validate started no child process";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << slurp(out);
    const json results = json::parse(slurp(jsonFile));
    const json& last = Validate::module(results, module).at("checks").back();
    EXPECT_EQ(last.at("check"), "child process") << last.dump();
    EXPECT_EQ(last.at("status"), "fail");
    EXPECT_NE(last.at("message").get<std::string>().find("ended by signal 11 (Segmentation fault)"), std::string::npos)
        << last.dump();
}

// The copy of validate that starts the modules' children ends in the middle of a run: the
// module it was running and every module after it fail, each with one line saying so, and
// validate ends rather than waiting for children that will not come.
TEST_F(Validate, TheEndOfTheProcessStartingChildrenFailsTheModulesLeft)
{
    const std::string out = (dir / "out").string(), jsonFile = (dir / "r.json").string();
    const pid_t validate = fork();
    if (validate == 0) {
        std::freopen(out.c_str(), "w", stdout);
        execl(GAUGEBENCH, "gaugebench", "validate", "-j", "1", "--strictness", "10", lorvic.c_str(), nozzle.c_str(),
              "--json", jsonFile.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(validate, 0);
    pid_t maker = 0;
    for (int i = 0; i < 5000 && !(maker && moduleChildOf(validate)); ++i) {   // at most about 5 s
        maker = processBelow(validate, false);
        if (!(maker && moduleChildOf(validate))) usleep(1000);
    }
    if (maker) kill(maker, SIGKILL);
    int status = 0;
    waitpid(validate, &status, 0);
    ASSERT_NE(maker, 0) << "validate started no process for its children";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << slurp(out);
    const json results = json::parse(slurp(jsonFile));
    for (const std::string& file : {lorvic, nozzle}) {
        const json& last = module(results, file).at("checks").back();
        EXPECT_EQ(last.at("check"), "child process") << last.dump();
        EXPECT_EQ(last.at("status"), "fail");
        EXPECT_NE(last.at("message").get<std::string>().find("the process that starts them has ended"), std::string::npos)
            << last.dump();
    }
}

// Whatever its parent ends by, and whatever the child is blocked on (here the open of a FIFO
// given as its coverage file, which no one reads), no child is left running.
TEST_F(Validate, NoChildOutlivesItsParent)
{
    const auto gone = [](pid_t pid) {   // no such process, or one that has ended (a zombie)
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) return true;
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    };
    // A child busy with the longest checks there are (outputs that would block it, a FIFO
    // among them, are refused before any child starts): validate is stopped while it runs.
    const std::string nozzle = std::string(GAU_DIR) + "/QVX_ZK8.nozzle.1.gau";
    for (const int signal : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        const std::string out = (dir / "out").string();
        const pid_t validate = fork();
        if (validate == 0) {
            std::freopen(out.c_str(), "w", stdout);
            execl(GAUGEBENCH, "gaugebench", "validate", "--strictness", "10", lorvic.c_str(), nozzle.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(validate, 0);
        pid_t child = 0;
        for (int i = 0; i < 10000 && !child; ++i) {   // at most about 10 s
            child = moduleChildOf(validate);
            if (!child) usleep(1000);
        }
        kill(validate, signal);
        int status = 0;
        waitpid(validate, &status, 0);
        ASSERT_NE(child, 0) << "validate started no child process";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        bool ended = false;
        for (int i = 0; i < 500 && !ended; ++i) {   // at most about 5 s
            ended = gone(child);
            if (!ended) usleep(10000);
        }
        EXPECT_TRUE(ended) << "child " << child << " outlived validate";
        if (!ended) kill(child, SIGKILL);
    }
}

// The child tells its supervisor which file it starts on before it reads it, and when it is
// done: a crash in between is that file's reader's (AnEndNamesTheFileTheChildWasOn).
TEST_F(Validate, TheChildNamesEachFileBeforeItReadsIt)
{
    // A copy with its debug file and no variables file beside it.
    const std::string copy = (dir / "lorvic.gau").string();
    fs::copy_file(lorvic, copy);
    fs::copy_file(lorvic + ".debug", copy + ".debug");
    const Outcome r = CommandTest::run({"validate-child", "--strictness", "1", "--", copy});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> files;   // each notice, "-" for "done"
    size_t loadAt = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const json j = json::parse(line);
        if (j.contains("file")) files.push_back(j.at("file").is_null() ? "-" : j.at("use").get<std::string>() + " " +
                                                                                    j.at("file").get<std::string>());
        else if (j.at("check") == "load") loadAt = files.size();
    }
    const std::vector<std::string> expected = {"reading the module " + copy, "-", "reading the debug file " + copy + ".debug",
                                               "-", "reading the module " + copy, "-"};
    ASSERT_GE(files.size(), expected.size()) << r.out;
    EXPECT_EQ(std::vector<std::string>(files.begin(), files.begin() + expected.size()), expected) << r.out;
    EXPECT_EQ(loadAt, expected.size()) << "the load check comes once the module is read";
    EXPECT_EQ(files.size() % 2, 0u) << "every file is done with";
}

// How a child's end reads: the file it was on when it died, and whether that file's reader
// crashed, come from the lines it sent before it ended.
TEST(ValidateChild, AnEndNamesTheFileTheChildWasOn)
{
    using gaugebench::commands::validation::childFailure;
    using gaugebench::commands::validation::ChildEnd;
    using gaugebench::commands::validation::fileLine;
    using gaugebench::commands::validation::Transcript;
    using gaugebench::checks::FileUse;
    const std::string check = R"({"gauge":"","check":"load","status":"pass","message":"at 0x10000000"})";
    const std::string debugFile = fileLine(FileUse::Reading, "the debug file lorvic.gau.debug");
    const std::string coverage = fileLine(FileUse::Writing, "the coverage file c.info");
    const std::string done = fileLine(FileUse::Reading, "");
    const int segv = SIGSEGV, killed = SIGKILL;   // wait statuses of a child ended by these
    struct Case {
        std::string sent;
        ChildEnd end;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {debugFile + "\n", {false, segv, ""},
         "ended by signal 11 (Segmentation fault): the debug file lorvic.gau.debug made the reader crash"},
        {debugFile + "\n" + done + "\n" + check + "\n", {false, segv, "x"}, "ended by signal 11 (Segmentation fault) (it said: x)"},
        {debugFile + "\n", {false, killed, ""}, "ended by signal 9 (Killed) while reading the debug file lorvic.gau.debug"},
        {check + "\n" + coverage + "\n", {true, 0, ""},
         "killed after 2.5 s, the time bound for one module, while writing the coverage file c.info"},
        {check + "\n" + coverage + "\n", {false, segv, ""}, "ended by signal 11 (Segmentation fault) while writing the coverage file c.info"},
        {check + "\n" + coverage + "\n", {false, 1 << 8, "no"}, "exited with code 1 while writing the coverage file c.info (it said: no)"},
        {check + "\n", {false, 0, ""}, std::nullopt},
        {check, {false, 0, ""}, "sent no results"},              // a line without its newline is not whole
        {"{\"check\":\n[1]\nnot json\n", {false, 0, ""}, "sent no results"},
    };
    for (const auto& c : cases) {
        Transcript t;
        for (char ch : c.sent) t.take(std::string_view(&ch, 1));   // however the pipe splits it
        EXPECT_EQ(childFailure(c.end, t, 2.5), c.failure) << c.sent;
    }
}

// A check's fault crosses the wire whole: every field of the Error comes back as it was sent.
TEST(ValidateChild, AFaultCrossesTheWireWhole)
{
    gaugebench::Error e = gaugebench::makeError(gaugebench::ErrorKind::Abi, "module code wrote 4 bytes at 0x20003030",
                                                gaugebench::Violation::RecordWrite);
    e.instruction = 0x20001234;
    e.written = 0x20003030;
    e.hint = "keep changing state in variables";
    e.function = "FaultRecordWrite";
    e.sourceFile = "/src/fixture_gauges.cpp";
    e.sourceLine = 140;
    e.called = 0x20001200;
    e.calledFunction = "FaultRecordWrite";
    e.calledFile = "/src/fixture_gauges.cpp";
    e.calledLine = 138;
    e.record = gaugebench::ErrorRecord{"the needle element of gauge ascending", "NeedleElement700", 0x30, std::nullopt,
                                       std::nullopt, "value"};
    e = gaugebench::prefixed("callback of needle 0x20002ce0", e);
    e = gaugebench::prefixed("gauge ascending: ", e);
    gaugebench::commands::validation::Transcript t;
    t.take(gaugebench::commands::validation::checkLine({"ascending", "lifecycle", gaugebench::checks::Status::Fail,
                                                         gaugebench::errorText(e), e}) + "\n");
    ASSERT_EQ(t.checks.size(), 1u);
    ASSERT_TRUE(t.checks[0].fault);
    const gaugebench::Error& back = *t.checks[0].fault;
    EXPECT_EQ(gaugebench::errorText(back), gaugebench::errorText(e));
    EXPECT_EQ(back.context, (std::vector<std::string>{"gauge ascending", "callback of needle 0x20002ce0"}));
    EXPECT_EQ(back.kind, e.kind);
    EXPECT_EQ(back.violation, e.violation);
    EXPECT_EQ(back.instruction, e.instruction);
    EXPECT_EQ(back.written, e.written);
    ASSERT_TRUE(back.record);
    EXPECT_EQ(back.record->field, "value");
    EXPECT_EQ(back.record->offset, 0x30u);
    EXPECT_EQ(t.checks[0].message, gaugebench::errorText(e));
}

// A module's output crosses the wire line by line, within its bounds: the first
// kMaxOutputLines lines (the rest counted), each text cut at a character's start and marked;
// a line of the wire that is not one is left out, and nothing of it reaches the checks.
TEST(ValidateChild, TheModulesOutputCrossesTheWireWithinItsBounds)
{
    using namespace gaugebench::commands::validation;
    using gaugebench::ModuleOutputLine;
    const ModuleOutputLine plain{"OutputDebugStringA", "speed_static: 60.0 kt (peak 60.0)", "Reading (speed.cpp:84)"};
    const std::string control("\x1b[2J</system-out>\"\0\n", 20);
    const ModuleOutputLine hostile{"fwrite", control + "\xff", "0x10001234"};
    // A long text whose cut falls inside a two-byte character (é is C3 A9).
    const std::string mark = " [cut: " + std::to_string(kMaxOutputText + 5) + " bytes]";
    const std::string longText = std::string(kMaxOutputText - mark.size() - 1, 'a') + "\xc3\xa9" + std::string(4 + mark.size(), 'b');
    {
        Transcript t;
        std::string sent = outputLine(plain) + "\n" + outputLine(hostile) + "\n" +
                           outputLine({"puts", longText, "x"}) + "\n" +
                           R"({"output": "not an object"})" "\n" R"({"output": {"function": "puts"}})" "\n" +
                           R"({"output": {"text": 7}})" "\n" R"({"gauge":"","check":"load","status":"pass","message":""})" "\n";
        for (char ch : sent) t.take(std::string_view(&ch, 1));   // however the pipe splits it
        ASSERT_EQ(t.output.size(), 3u);
        EXPECT_EQ(t.output[0].text, plain.text);
        EXPECT_EQ(t.output[0].function, plain.function);
        EXPECT_EQ(t.output[0].where, plain.where);
        // Every byte of a text within the bound comes back, but one that is no UTF-8: U+FFFD.
        EXPECT_EQ(t.output[1].text, control + "\xef\xbf\xbd");
        ASSERT_EQ(longText.size(), kMaxOutputText + 5);
        EXPECT_EQ(t.output[2].text, std::string(kMaxOutputText - mark.size() - 1, 'a') + mark);
        EXPECT_EQ(t.outputLeftOut, 0u);
        ASSERT_EQ(t.checks.size(), 1u);
        EXPECT_EQ(t.checks[0].name, "load");
    }
    Transcript many;
    for (size_t i = 0; i < kMaxOutputLines + 5; ++i) many.take(outputLine({"puts", "line " + std::to_string(i), ""}) + "\n");
    ASSERT_EQ(many.output.size(), kMaxOutputLines);
    EXPECT_EQ(many.output.back().text, "line " + std::to_string(kMaxOutputLines - 1));
    EXPECT_EQ(many.outputLeftOut, 5u);
}

// validate keeps what a module built the ordinary way wrote: a `module log` row counts it,
// the JSON report lists each line with its function and source line, and the JUnit report
// has them as the module's <system-out>. A module that imports nothing has no such row.
TEST_F(Validate, ReportsKeepWhatTheModuleWrote)
{
    const std::string initOrder = std::string(GAU_DIR) + "/corpus/init_order.gau";
    const fs::path js = dir / "r.json", xml = dir / "r.xml";
    const Outcome r = run({initOrder, lorvic, "--strictness", "1", "--json", js.string(), "--junit", xml.string()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const size_t row = r.out.find("  module log  ");
    ASSERT_NE(row, std::string::npos) << r.out;
    const std::string rowText = r.out.substr(row, r.out.find('\n', row) - row);
    EXPECT_NE(rowText.find(" pass "), std::string::npos) << rowText;
    EXPECT_TRUE(rowText.ends_with(" wrote 9 line(s): 9 OutputDebugStringA")) << rowText;
    EXPECT_EQ(r.out.find("module log", r.out.find(lorvic + "\n")), std::string::npos) << r.out;

    const json results = json::parse(slurp(js));
    const json& lines = module(results, initOrder).at("output");
    const std::vector<std::string> order = {
        "construct early", "construct late", "construct plain", "DllMain process attach", "DllMain process detach",
        "destroy plain", "exit handler", "destroy late", "destroy early",
    };
    ASSERT_EQ(lines.size(), order.size()) << lines.dump(1);
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(lines[i].at("text"), "init_order: " + order[i]);
        EXPECT_EQ(lines[i].at("function"), "OutputDebugStringA");
        EXPECT_NE(lines[i].at("where").get<std::string>().find("init_order.cpp:"), std::string::npos) << lines[i];
    }
    EXPECT_EQ(module(results, lorvic).at("output"), json::array());

    // Read back by a real XML parser: the suite's own <system-out>, a line each.
    const fs::path script = dir / "out.py";
    std::ofstream(script) << "import sys, xml.etree.ElementTree as E\n"
                             "for s in E.parse(sys.argv[1]).getroot().findall('testsuite'):\n"
                             "    o = s.find('system-out')\n"
                             "    print(s.get('name'), repr(o.text if o is not None else None))\n";
    const std::string parsedFile = (dir / "parsed").string();
    ASSERT_EQ(std::system(("/usr/bin/python3 " + quote(script.string()) + " " + quote(xml.string()) + " >" +
                           quote(parsedFile) + " 2>&1").c_str()), 0) << slurp(parsedFile);
    const std::string parsed = slurp(parsedFile);
    std::string expected;
    for (const auto& l : lines)
        expected += l.at("text").get<std::string>() + "  [OutputDebugStringA at " + l.at("where").get<std::string>() + "]\\n";
    EXPECT_NE(parsed.find(initOrder + " '" + expected + "'"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(lorvic + " None"), std::string::npos) << parsed;
}

// A module's text may hold markup and control bytes (here from its settings file, which its
// label comes from): the JSON report keeps them as they are, the JUnit report stays valid
// XML with each control byte shown escaped, and the line stays one line.
TEST_F(Validate, ReportsKeepHostileModuleTextSafe)
{
    const std::string corpus = std::string(GAU_DIR) + "/corpus/";
    for (const char* f : {"settings_needle.gau", "settings_needle.gau.debug", "settings_needle.variables.toml"})
        fs::copy_file(corpus + f, dir / f);
    const std::string label = "]]></system-out>&<b>\x1b[2J\x07\x01";
    std::ofstream(dir / "settings_needle.ini") << "[needle]\nstop = 80\nlabel = " << label << "\n";
    const fs::path js = dir / "r.json", xml = dir / "r.xml";
    const Outcome r = run({(dir / "settings_needle.gau").string(), "--strictness", "1", "--json", js.string(), "--junit",
                           xml.string()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const json results = json::parse(slurp(js));
    const json& lines = results.at("modules").at(0).at("output");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].at("text"), "settings_needle: " + label + ", stop at 80");

    const fs::path script = dir / "out.py";
    std::ofstream(script) << "import sys, xml.etree.ElementTree as E\n"
                             "o = E.parse(sys.argv[1]).getroot().find('testsuite').find('system-out')\n"
                             "print(repr(o.text.splitlines()[0]))\n";
    const std::string parsedFile = (dir / "parsed").string();
    ASSERT_EQ(std::system(("/usr/bin/python3 " + quote(script.string()) + " " + quote(xml.string()) + " >" +
                           quote(parsedFile) + " 2>&1").c_str()), 0) << slurp(parsedFile) << slurp(xml);
    EXPECT_EQ(slurp(parsedFile), "'settings_needle: ]]></system-out>&<b>\\\\x1b[2J\\\\x07\\\\x01, stop at 80  "
                                 "[OutputDebugStringA at " + lines[0].at("where").get<std::string>() + "]'\n");
}

TEST_F(Validate, UsageErrorsExitWithTwoAndOneLine)
{
    struct Case {
        std::vector<std::string> args;
        const char* words;
        int exitCode = 2;   // a report file that cannot be written is a failure (1), found before any module runs
    };
    const Case cases[] = {
        {{}, "no module files given"},
        {{lorvic, "--strictness", "0"}, "--strictness must be a whole number from 1 to 10"},
        {{lorvic, "--strictness", "11"}, "--strictness must be"},
        {{lorvic, "--strictness", "3x"}, "--strictness must be"},
        {{lorvic, "--seed", "-1"}, "--seed must be"},
        {{lorvic, "--timeout", "0"}, "--timeout must be"},
        {{lorvic, "--timeout", "nan"}, "--timeout must be"},
        {{lorvic, "--frobnicate"}, "unexpected argument '--frobnicate'"},
        {{lorvic, "-j", "0"}, "-j must be a whole number from 1 to 256"},
        {{lorvic, "-j", "-2"}, "-j must be"},
        {{lorvic, "--jobs", "2x"}, "-j must be"},
        {{lorvic, "--json", "/nonexistent-dir/r.json"}, "cannot write /nonexistent-dir/r.json", 1},
        {{lorvic, "--junit", (fs::temp_directory_path()).string()}, "cannot write", 1},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args, 20);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.words << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.words;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("gaugebench validate: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << c.words << ": " << r.err;
    }
}

// Modules checked at once report exactly what they report one after the other, in the order
// the files were given, a failing one and a slow one among them.
TEST_F(Validate, ParallelRunsReportTheSameInTheGivenOrder)
{
    const auto withoutTimes = [](std::string text) {
        for (const char* mark : {" s\n", " s wall"}) {
            for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
                size_t from = at;
                while (from > 0 && (std::isdigit(static_cast<unsigned char>(text[from - 1])) || text[from - 1] == '.')) --from;
                text.erase(from, at - from);
                at = from;
            }
        }
        return text;
    };
    const std::vector<std::string> files = {fixture("fault_runaway"), lorvic, fixture("fault_clobber_ebx"), nozzle, lorvic};
    std::vector<std::string> serial = {"-j", "1"}, parallel = {"-j", "3"};
    serial.insert(serial.end(), files.begin(), files.end());
    parallel.insert(parallel.end(), files.begin(), files.end());
    const Outcome one = run(serial), three = run(parallel);
    EXPECT_EQ(one.exitCode, 1) << one.err;
    EXPECT_EQ(three.exitCode, 1) << three.err;
    EXPECT_EQ(withoutTimes(three.out), withoutTimes(one.out));
    size_t at = 0;
    for (const auto& f : files) {
        at = three.out.find(f + "\n", at);
        ASSERT_NE(at, std::string::npos) << f << " out of order:\n" << three.out;
        ++at;
    }
}

TEST_F(Validate, JsonAndJunitFilesHoldTheSameResults)
{
    const fs::path js = dir / "r.json", xml = dir / "r.xml";
    const Outcome r = run({fixture("fault_clobber_ebx"), nozzle, "--json", js.string(), "--junit", xml.string()});
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
    const json results = json::parse(slurp(js));
    const json& summary = results.at("summary");
    EXPECT_EQ(summary.at("modules"), 2);
    EXPECT_GT(summary.at("fail").get<int>(), 0);

    // Read by a real XML parser: per suite its name, tests, failures and skipped, counted from
    // the elements, next to the numbers the suite claims.
    const fs::path script = dir / "read.py";
    std::ofstream(script) << "import sys, xml.etree.ElementTree as E\n"
                             "root = E.parse(sys.argv[1]).getroot()\n"
                             "assert root.tag == 'testsuites', root.tag\n"
                             "print(root.get('tests'), root.get('failures'), root.get('skipped'))\n"
                             "for s in root.findall('testsuite'):\n"
                             "    cases = s.findall('testcase')\n"
                             "    f = sum(1 for c in cases if c.find('failure') is not None)\n"
                             "    k = sum(1 for c in cases if c.find('skipped') is not None)\n"
                             "    print(s.get('name'), len(cases), f, k, s.get('tests'), s.get('failures'), s.get('skipped'))\n";
    const std::string outFile = (dir / "parsed").string();
    const int status = std::system(("/usr/bin/python3 " + quote(script.string()) + " " + quote(xml.string()) + " >" +
                                    quote(outFile) + " 2>&1").c_str());
    const std::string parsed = slurp(outFile);
    ASSERT_EQ(status, 0) << parsed;

    std::ostringstream expected;
    expected << summary.at("checks") << " " << summary.at("fail") << " " << summary.at("skipped") << "\n";
    for (const auto& m : results.at("modules")) {
        size_t n = 0, f = 0, k = 0;
        for (const auto& c : m.at("checks")) {
            ++n;
            f += c.at("status") == "fail";
            k += c.at("status") == "skipped";
        }
        expected << m.at("file").get<std::string>() << " " << n << " " << f << " " << k << " " << n << " " << f << " " << k << "\n";
    }
    EXPECT_EQ(parsed, expected.str());
}

// Names from outside the bench (a file name, a module's gauge names) may hold any bytes: the
// JUnit and JSON reports stay valid, and the terminal shows such bytes escaped, never raw.
TEST_F(Validate, ReportsAndTerminalStayValidForAnyName)
{
    const std::string lorvicBytes = slurp(lorvic);
    std::string controlled = lorvicBytes;
    const auto at = controlled.find(std::string("knots\0", 6));
    ASSERT_NE(at, std::string::npos);
    controlled.replace(at, 5, "k\x1b[2J");   // the same length: the gauge's name, ESC [ 2 J
    struct Case {
        std::string name, file, bytes, shown;   // shown: what the terminal must print instead
    };
    const std::vector<Case> cases = {
        {"a file name that is not UTF-8", "m\xff\xfe.gau", lorvicBytes, "m\\xff\\xfe.gau"},
        {"a file name holding a terminal command", "t\x1b]0;x\x07.gau", lorvicBytes, "t\\x1b]0;x\\x07.gau"},
        {"a gauge name holding control bytes", "ctl.gau", controlled, "k\\x1b[2J"},
    };
    const fs::path check = dir / "check.py";
    // Exit 0 when the JUnit file parses and both captured streams are UTF-8 with no control
    // byte but the line ends.
    std::ofstream(check) << "import sys, xml.etree.ElementTree as E\n"
                            "E.parse(sys.argv[1])\n"
                            "for f in sys.argv[2:]:\n"
                            "    t = open(f, 'rb').read().decode('utf-8')\n"
                            "    bad = [c for c in t if (ord(c) < 32 and c != '\\n') or 127 <= ord(c) < 160]\n"
                            "    assert not bad, (f, bad)\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path module = dir / c.file;
        std::ofstream(module, std::ios::binary) << c.bytes;
        const fs::path jsonFile = dir / "r.json", xmlFile = dir / "r.xml";
        const Outcome r = run({module.string(), "--strictness", "1", "--json", jsonFile.string(), "--junit", xmlFile.string()});
        EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.err;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
        const json results = json::parse(slurp(jsonFile), nullptr, false);   // throws on no UTF-8
        ASSERT_FALSE(results.is_discarded());
        EXPECT_EQ(results.at("modules").size(), 1u);
        const std::string streams = " " + quote((dir / "stdout").string()) + " " + quote((dir / "stderr").string());
        const std::string checked = (dir / "checked").string();
        int status = std::system(("/usr/bin/python3 " + quote(check.string()) + " " + quote(xmlFile.string()) + streams +
                                  " >" + quote(checked) + " 2>&1").c_str());
        EXPECT_EQ(status, 0) << slurp(checked);

        // inspect's text, and a one-line error naming the file, are escaped the same way.
        const Outcome inspect = CommandTest::run({"inspect", module.string()});
        EXPECT_EQ(inspect.exitCode, 0) << inspect.err;
        EXPECT_NE(inspect.out.find(c.shown), std::string::npos);
        std::ofstream(module, std::ios::binary) << "MZ";
        const Outcome broken = CommandTest::run({"inspect", module.string()});
        EXPECT_EQ(broken.exitCode, 1);
        status = std::system(("/usr/bin/python3 " + quote(check.string()) + " " + quote(xmlFile.string()) + streams +
                              " >" + quote(checked) + " 2>&1").c_str());
        EXPECT_EQ(status, 0) << slurp(checked);
        fs::remove(module);
    }
}

}  // namespace
