// Recordings through gaugebench as a user makes them (run, render, serve --record) and their
// replay: the jet panel over 10,000 updates with clicks, failures and variable changes
// replayed update for update; a module built the ordinary way that reads the clock and the
// heap replayed bit for bit; a changed module, a recording cut short and a corrupted one
// refused in one line; a failing scenario's bundle reproducing its failure at its update; and
// the checker naming the first update that differs, and why.
#include "command_run.h"

#include "gaugebench/recording.h"
#include "gaugebench/replay.h"

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace {

using command_run::CommandTest;
using command_run::Outcome;
using command_run::slurp;
namespace fs = std::filesystem;
namespace record = gaugebench::record;

const std::string kJet = std::string(PANEL_DIR) + "/jet.toml";
const std::string kCorpus = std::string(GAU_DIR) + "/corpus/";

// A scenario of the jet panel of `updates` updates in steps of 50 to 200: the airspeed set,
// the fuel selector clicked, failure 20 on and off, in turn.
std::string jetScenario(const std::string& panel, int updates)
{
    std::string text = "panel = \"" + panel + "\"\n";
    int done = 0;
    for (int i = 0; done < updates; ++i) {
        const int n = std::min(updates - done, 50 + 50 * (i % 3));
        text += "\n[[step]]\n";
        switch (i % 4) {
        case 0: text += "set = { airspeed = " + std::to_string((i * 37) % 600) + " }\n"; break;
        case 1: text += "click = { gauge = \"Fuel_Selector\", x = 50, y = 50 }\n"; break;
        case 2: text += "fail = [20]\nset = { airspeed = " + std::to_string((i * 53) % 600) + " }\n"; break;
        case 3: text += "repair = [20]\n"; break;
        }
        text += "updates = " + std::to_string(n) + "\n";
        done += n;
    }
    return text;
}

record::Recording readBack(const fs::path& file)
{
    auto r = record::readRecording(slurp(file));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::move(*r) : record::Recording{};
}

size_t lines(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class Record : public CommandTest {
protected:
    // The jet panel's file and modules copied into the test's folder (a module may change there).
    fs::path copyJet()
    {
        fs::copy_file(kJet, dir / "jet.toml");
        fs::copy_file(std::string(GAU_DIR) + "/lorvic.gau", dir / "lorvic.gau");
        fs::copy_file(std::string(GAU_DIR) + "/QVX_ZK8.nozzle.1.gau", dir / "QVX_ZK8.nozzle.1.gau");
        for (const char* beside : {"lorvic.variables.toml", "QVX_ZK8.nozzle.1.variables.toml"})
            if (fs::exists(fs::path(GAU_DIR) / beside)) fs::copy_file(fs::path(GAU_DIR) / beside, dir / beside);
        return dir / "jet.toml";
    }
};

TEST_F(Record, TenThousandUpdatesOfTheJetPanelReplayWithTheSameDigestsAndPictures)
{
    const fs::path scenario = write("jet.scenario.toml", jetScenario(kJet, 10000));
    const fs::path file = dir / "jet.gbrec";
    const Outcome recorded = run({"run", scenario.string(), "--gau-dir", GAU_DIR, "--record", file.string()});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    EXPECT_NE(recorded.err.find("recorded "), std::string::npos) << recorded.err;

    const record::Recording rec = readBack(file);
    EXPECT_GE(rec.updates, 10000u);   // the scenario's, and those the panel settles through as it opens
    size_t clicks = 0, failures = 0, sets = 0, pictures = 0, returns = 0;
    for (const auto& e : rec.events) {
        clicks += e.kind == record::EventKind::Click;
        failures += e.kind == record::EventKind::Failure;
        sets += e.kind == record::EventKind::Set;
        pictures += e.kind == record::EventKind::Picture && e.own;
        returns += e.returns.size();
    }
    EXPECT_GT(clicks, 20u);
    EXPECT_GT(failures, 40u);
    EXPECT_GT(sets, 40u);
    EXPECT_EQ(pictures, rec.updates / record::kDefaultPicturesEvery);
    EXPECT_GT(returns, 0u);
    EXPECT_EQ(rec.header.files.size() >= 2, true);
    EXPECT_EQ(rec.header.files[0].role, "module");

    const Outcome replayed = run({"replay", file.string()});
    EXPECT_EQ(replayed.exitCode, 0) << replayed.err;
    EXPECT_NE(replayed.out.find(std::to_string(rec.updates) + " updates, every output digest and picture hash as recorded"),
              std::string::npos)
        << replayed.out;

    // --to stops at its update, every one before it checked.
    const Outcome part = run({"replay", file.string(), "--to", "5000"});
    EXPECT_EQ(part.exitCode, 0) << part.err;
    EXPECT_NE(part.out.find("stopped at update 5000 of"), std::string::npos) << part.out;
}

TEST_F(Record, AModuleThatChangedSinceTheRecordingIsRefusedUpFront)
{
    const fs::path panel = copyJet();
    const fs::path scenario = write("s.toml", jetScenario(panel.string(), 300));
    const fs::path file = dir / "s.gbrec";
    ASSERT_EQ(run({"run", scenario.string(), "--record", file.string()}).exitCode, 0);
    ASSERT_EQ(run({"replay", file.string()}).exitCode, 0);

    // One byte of the nozzle module's last page, which nothing reads: a rebuild all the same.
    std::string bytes = slurp(dir / "QVX_ZK8.nozzle.1.gau");
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    std::ofstream(dir / "QVX_ZK8.nozzle.1.gau", std::ios::binary) << bytes;
    const Outcome refused = run({"replay", file.string()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(lines(refused.err), 1u) << refused.err;
    EXPECT_NE(refused.err.find("module " + (dir / "QVX_ZK8.nozzle.1.gau").string() + " changed since the recording"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out, "");   // nothing replayed
}

TEST_F(Record, ARecordingCutShortOrCorruptedIsRefusedInOneLine)
{
    const fs::path scenario = write("s.toml", jetScenario(kJet, 300));
    const fs::path file = dir / "s.gbrec";
    ASSERT_EQ(run({"run", scenario.string(), "--gau-dir", GAU_DIR, "--record", file.string()}).exitCode, 0);
    const std::string good = slurp(file);
    ASSERT_GT(good.size(), 200u);
    struct Case {
        std::string name, bytes, says;
    };
    auto flipped = [&](size_t at) {
        std::string b = good;
        b[at] = static_cast<char>(b[at] ^ 0x20);
        return b;
    };
    const std::vector<Case> cases = {
        {"empty", "", "not a gaugebench recording"},
        {"other file", "\x89PNG\r\n\x1a\n and more", "not a gaugebench recording"},
        {"magic only", good.substr(0, 8), "recording is cut short"},
        {"inside the header", good.substr(0, 40), "recording is cut short"},
        {"half", good.substr(0, good.size() / 2), "recording is cut short"},
        {"all but its last byte", good.substr(0, good.size() - 1), "recording is cut short"},
        {"a byte more", good + "x", "recording is corrupted"},
        {"a byte of the header", flipped(40), "recording is corrupted"},
        {"a byte of the events", flipped(good.size() / 2), "recording is corrupted"},
        {"a byte of the end record", flipped(good.size() - 10), "recording is corrupted"},
        {"its version", flipped(8), "format version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir / "bad.gbrec", std::ios::binary | std::ios::trunc) << c.bytes;
        const Outcome r = run({"replay", (dir / "bad.gbrec").string()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("gaugebench replay: ", 0), 0u) << r.err;
    }
}

// The checker, given a recording that says otherwise than the session does at one event,
// names that event first and says what differs.
TEST_F(Record, TheFirstUpdateThatDiffersIsNamedWithWhy)
{
    const fs::path scenario = write("s.toml", jetScenario(kJet, 2500));
    const fs::path file = dir / "s.gbrec";
    ASSERT_EQ(run({"run", scenario.string(), "--gau-dir", GAU_DIR, "--record", file.string()}).exitCode, 0);
    const record::Recording rec = readBack(file);

    // The update event at `n` (counted from 1), and the first with a host function's result.
    auto updateAt = [](record::Recording& r, uint64_t n) -> record::Event& {
        uint64_t seen = 0;
        for (auto& e : r.events)
            if (e.kind == record::EventKind::Update && ++seen == n) return e;
        return r.events.back();
    };
    uint64_t withReturns = 0, seen = 0;
    for (const auto& e : rec.events)
        if (e.kind == record::EventKind::Update && (++seen, !e.returns.empty()) && seen > 700) {
            withReturns = seen;
            break;
        }
    ASSERT_GT(withReturns, 0u);

    struct Case {
        std::string name;
        std::function<void(record::Recording&)> change;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"a result", [&](record::Recording& r) { updateAt(r, withReturns).returns[0].eax ^= 1; },
         "update " + std::to_string(withReturns) + ": "},
        {"one call fewer", [&](record::Recording& r) { updateAt(r, withReturns).returns.pop_back(); },
         "update " + std::to_string(withReturns) + ": module code made"},
        {"the readings", [&](record::Recording& r) { updateAt(r, 900).digest.readings ^= 1; },
         "update 900: the readings differ from the recording's (now: knots"},
        {"the log", [&](record::Recording& r) { updateAt(r, 901).digest.log ^= 1; },
         "update 901: the lines the modules wrote differ"},
        {"a picture", [&](record::Recording& r) {
             for (auto& e : r.events)
                 if (e.kind == record::EventKind::Picture) {
                     e.picture ^= 1;
                     break;
                 }
         }, "the picture of the panel after update 2000: its pixels differ"},
        {"a variable", [&](record::Recording& r) {
             for (auto& e : r.events)
                 if (e.kind == record::EventKind::Set && e.value > 0) {
                     e.value += 1;
                     break;
                 }
         }, "the session sets token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record::Recording changed = rec;
        c.change(changed);
        record::Writer w(changed.header);
        for (const auto& e : changed.events) w.add(e);
        auto again = record::readRecording(w.bytes());
        ASSERT_TRUE(again);
        record::ReplayOptions o;
        o.defaultGauDir = GAU_DIR;
        auto session = record::ReplaySession::open(std::move(*again), o);
        ASSERT_TRUE(session) << session.error().message;
        (*session)->playTo(std::nullopt);
        ASSERT_TRUE((*session)->difference());
        EXPECT_NE((*session)->difference()->find(c.says), std::string::npos) << *(*session)->difference();
    }
    // And the recording as it was holds to its end.
    auto session = record::ReplaySession::open(rec, record::ReplayOptions{GAU_DIR, {}});
    ASSERT_TRUE(session);
    (*session)->playTo(std::nullopt);
    EXPECT_FALSE((*session)->difference()) << *(*session)->difference();
    EXPECT_TRUE((*session)->finished());
}

// A module built the ordinary way that reads the clock, the performance counter, the system
// time and the heap on every update: its session replays bit for bit, the platform's results
// among what the recording holds; and a render of it too.
TEST_F(Record, AModuleBuiltTheOrdinaryWayThatReadsTheClockReplaysBitForBit)
{
    const fs::path module = kCorpus + "clock_needle.gau";
    ASSERT_TRUE(fs::exists(module)) << module;
    const fs::path file = dir / "clock.gbrec";
    const Outcome recorded = run({"run", kCorpus + "clock_needle.scenario.toml", "--record", file.string()});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    const record::Recording rec = readBack(file);
    std::set<uint32_t> functions;
    for (const auto& e : rec.events)
        for (const auto& r : e.returns) functions.insert(r.function);
    EXPECT_GE(functions.size(), 5u);   // the clock's three, malloc, free, Sleep...
    const Outcome replayed = run({"replay", file.string()});
    EXPECT_EQ(replayed.exitCode, 0) << replayed.err;

    const fs::path rendered = dir / "render.gbrec";
    ASSERT_EQ(run({"render", module.string(), "clock_needle", "--set", "speed=30", "-o", (dir / "c.png").string(),
                   "--record", rendered.string()})
                  .exitCode,
              0);
    const Outcome again = run({"replay", rendered.string()});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("every output digest and picture hash as recorded"), std::string::npos) << again.out;

    // Recorded on the plain heap, replayed on the plain heap: its blocks' addresses are the
    // recording's.
    const fs::path plain = dir / "plain.gbrec";
    ASSERT_EQ(run({"run", kCorpus + "clock_needle.scenario.toml", "--no-heap-check", "--record", plain.string()}).exitCode, 0);
    const Outcome unchecked = run({"replay", plain.string()});
    EXPECT_EQ(unchecked.exitCode, 0) << unchecked.out << unchecked.err;
}

// A scenario whose expectation fails at one step: a bundle for it, the one command printed
// that replays it, and that command reproduces the same failure at the same update.
TEST_F(Record, AFailingScenarioWritesABundleWhosePrintedCommandReproducesTheFailure)
{
    const fs::path scenario = write("s.toml", "panel = \"" + kJet + "\"\n"
                                              "[[step]]\nset = { airspeed = 250 }\nexpect = { knots = 250 }\n"
                                              "[[step]]\nset = { airspeed = 300 }\nupdates = 40\n"
                                              "expect = { knots = 123 }\n"
                                              "[[step]]\nset = { airspeed = 100 }\nexpect = { knots = 100 }\n");
    const fs::path bundles = dir / "bundles";
    const Outcome failed = run({"run", scenario.string(), "--gau-dir", GAU_DIR, "--bundles", bundles.string(),
                                "--annotations", "github"});
    ASSERT_EQ(failed.exitCode, 1) << failed.err;
    const std::string marker = "reproduce with: ";
    const size_t at = failed.err.find(marker);
    ASSERT_NE(at, std::string::npos) << failed.err;
    const std::string command = failed.err.substr(at + marker.size(), failed.err.find('\n', at) - at - marker.size());
    const std::string bundle = (bundles / "s-1.gbrec").string();
    EXPECT_EQ(command, "gaugebench replay " + bundle);
    // The CI annotation of the failure names the bundle.
    EXPECT_NE(failed.out.find("::error file=" + scenario.string() + ",line=8::"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("(replay bundle " + bundle + ")"), std::string::npos) << failed.out;

    // The update the failure came at: the bundle's header says it, and it is the recording's end.
    const record::Recording rec = readBack(bundle);
    ASSERT_TRUE(rec.header.failure);
    EXPECT_EQ(rec.header.failure->update, rec.updates);
    EXPECT_NE(rec.header.failure->message.find("expected knots 123"), std::string::npos);

    const Outcome reproduced = run({"replay", bundle});
    EXPECT_EQ(reproduced.exitCode, 1);
    EXPECT_NE(reproduced.out.find(std::to_string(rec.updates) + " updates as recorded"), std::string::npos)
        << reproduced.out;
    EXPECT_NE(reproduced.err.find("update " + std::to_string(rec.updates) + ": step 2: expected knots 123"),
              std::string::npos)
        << reproduced.err;
    EXPECT_NE(reproduced.err.find("on replay knots reads 300"), std::string::npos) << reproduced.err;
}

// validate --bundles: each failed check of a module that breaks the calling contract has its
// bundle, named in its annotation; the printed command replays the checks to it and fails it
// again, with its message; a bundle whose failure no longer comes (its recording says
// otherwise) is a difference.
TEST_F(Record, AFailedCheckOfValidateWritesABundleThatReproducesIt)
{
    const fs::path module = std::string(GAU_DIR) + "/fixtures/fault_clobber_ebx.dll";
    const fs::path bundles = dir / "bundles";
    const Outcome failed = run({"validate", module.string(), "--bundles", bundles.string(), "--annotations", "github"});
    ASSERT_EQ(failed.exitCode, 1) << failed.err;
    const std::string bundle = (bundles / "fault_clobber_ebx-1.gbrec").string();
    EXPECT_NE(failed.err.find("ascending: lifecycle: replay bundle " + bundle + "; reproduce with: gaugebench replay " + bundle),
              std::string::npos)
        << failed.err;
    EXPECT_NE(failed.out.find("did not preserve EBX (0x5eb0b0b1 became 0x1234) (replay bundle " + bundle + ")"),
              std::string::npos)
        << failed.out;

    const record::Recording rec = readBack(bundle);
    ASSERT_TRUE(rec.header.failure);
    const Outcome reproduced = run({"replay", bundle});
    EXPECT_EQ(reproduced.exitCode, 1);
    EXPECT_NE(reproduced.out.find(std::to_string(rec.header.failure->update) + " checks as recorded; the failure at check " +
                                  std::to_string(rec.header.failure->update) + " is reproduced"),
              std::string::npos)
        << reproduced.out;
    EXPECT_NE(reproduced.err.find("check " + std::to_string(rec.header.failure->update) +
                                  ": ascending: lifecycle: gauge ascending: callback of needle"),
              std::string::npos)
        << reproduced.err;

    // The same bundle saying the check passed: the replay finds that it fails.
    record::Recording passed = rec;
    passed.events.back().flag = false;
    record::Writer w(passed.header);
    for (const auto& e : passed.events) w.add(e);
    std::ofstream(dir / "passed.gbrec", std::ios::binary) << w.bytes();
    const Outcome differs = run({"replay", (dir / "passed.gbrec").string()});
    EXPECT_EQ(differs.exitCode, 1);
    EXPECT_NE(differs.err.find("the check ascending: lifecycle: it fails, in the recording it passes"), std::string::npos)
        << differs.err;
}

// `gaugebench ARGS` as a child process on 127.0.0.1, ended with SIGTERM.
class Child {
public:
    Child(const fs::path& dir, std::vector<std::string> args) : out_(dir / "child.out"), err_(dir / "child.err")
    {
        args.insert(args.begin(), GAUGEBENCH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&files, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, GAUGEBENCH, &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    ~Child() { stop(); }
    int port()
    {
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            const std::string out = slurp(out_);
            if (auto at = out.find("http://127.0.0.1:"); at != std::string::npos && out.find('\n', at) != std::string::npos)
                return std::atoi(out.c_str() + at + 17);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }
    // SIGTERM, and the exit code within 10 s (-1: it did not end; it is killed then).
    int stop()
    {
        if (pid_ <= 0) return code_;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return code_;
    }
    std::string err() const { return slurp(err_); }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    int code_ = -1;
};

// serve --record: a live session with a variable set, a failure and a click from the page's
// API, recorded until Ctrl-C, then replayed; replay --serve shows it with its slider's routes.
TEST_F(Record, ALiveSessionIsRecordedAndReplayedAndServedAtAPosition)
{
    const fs::path file = dir / "live.gbrec";
    {
        Child serve(dir, {"serve", kJet, "--port", "0", "--gau-dir", GAU_DIR, "--record", file.string()});
        const int port = serve.port();
        ASSERT_GT(port, 0) << serve.err();
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        ASSERT_TRUE(c.Post("/api/set", R"({"token": "airspeed", "value": 320})", "application/json"));
        ASSERT_TRUE(c.Post("/api/failure", R"({"key": 20, "active": true})", "application/json"));
        ASSERT_TRUE(c.Post("/api/click", R"({"gauge": "Fuel_Selector", "x": 50, "y": 50})", "application/json"));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_EQ(serve.stop(), 0) << serve.err();
    }
    const record::Recording rec = readBack(file);
    EXPECT_GT(rec.updates, 5u);
    const Outcome replayed = run({"replay", file.string()});
    EXPECT_EQ(replayed.exitCode, 0) << replayed.err;

    Child shown(dir, {"replay", file.string(), "--serve", "--port", "0"});
    const int port = shown.port();
    ASSERT_GT(port, 0) << shown.err();
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    auto at = c.Get("/api/replay");
    ASSERT_TRUE(at);
    EXPECT_EQ(at->status, 200);
    EXPECT_NE(at->body.find("\"updates\":" + std::to_string(rec.updates)), std::string::npos) << at->body;
    // The panel at a position past its opening's updates, and at one before them: the least.
    auto moved = c.Post("/api/replay/seek", "{\"update\": " + std::to_string(rec.updates - 2) + "}", "application/json");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 200) << moved->body;
    EXPECT_NE(moved->body.find("\"update\":" + std::to_string(rec.updates - 2)), std::string::npos) << moved->body;
    EXPECT_NE(moved->body.find("\"difference\":\"\""), std::string::npos) << moved->body;
    auto least = c.Post("/api/replay/seek", R"({"update": 0})", "application/json");
    ASSERT_TRUE(least);
    const auto first = least->body.find("\"first\":");
    ASSERT_NE(first, std::string::npos) << least->body;
    EXPECT_NE(least->body.find("\"update\":" + std::to_string(std::atoi(least->body.c_str() + first + 8))),
              std::string::npos)
        << least->body;
    auto bad = c.Post("/api/replay/seek", R"({"update": -1})", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    auto script = c.Get("/replay.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(shown.stop(), 0) << shown.err();
}

}  // namespace
