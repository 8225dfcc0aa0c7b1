// The live panel's HTTP side: every request input is checked, a bad one gets a status and a
// message, and the bench keeps serving; a real `gaugebench serve` holds against hostile
// clients (huge range lists, slow and oversized requests, a second server on its port) and
// keeps a faulty gauge's fault to that gauge.
#include "gaugebench/panel_server.h"

#include "loopback_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <functional>
#include <sstream>
#include <thread>

using namespace gaugebench;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using loopback::connectTo;
using loopback::roundTrip;
using RawReply = loopback::Reply;

class Serve : public ::testing::Test {
protected:
    void SetUp() override
    {
        Panel p;
        p.file = "test.toml";
        p.modules = {{"lorvic", std::filesystem::path(GAU_DIR) / "lorvic.gau"}};
        p.gauges = {{"knots", "lorvic", "knots", 0, 0, {}}, {"Fuel_Selector", "lorvic", "Fuel_Selector", 230, 0, {}}};
        ASSERT_TRUE(loadModuleVariables(p));   // the module's own host entries, as a panel file's
        auto bench = PanelBench::open(std::move(p));
        ASSERT_TRUE(bench) << bench.error().message;
        server = std::make_unique<PanelServer>(std::move(*bench), ServeOptions{.port = 0});
        auto bound = server->bind();
        ASSERT_TRUE(bound) << bound.error().message;
        port = *bound;
        thread = std::thread([this] { server->run(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
    }
    void TearDown() override
    {
        if (server)
            server->stop();
        if (thread.joinable())
            thread.join();
    }

    // Sends the JSON content type that /api/set demands; OnlyThisMachinesPagesMayDriveTheBench
    // shows the same route answering 415 to text/plain.
    httplib::Result post(const std::string& path, const std::string& body)
    {
        return client->Post(path.c_str(), body, "application/json");
    }

    std::unique_ptr<PanelServer> server;
    std::thread thread;
    std::unique_ptr<httplib::Client> client;
    int port = 0;
};

TEST_F(Serve, BadRequestsGetAStatusAndAMessage)
{
    struct Case {
        std::string path, body;
        int status;
        std::string message;
    };
    // The numeric cases sit at the edges of the types: 4294967296 is 2 to the 32nd, one more than
    // a 32-bit token can hold, and would become 0 if cut to 32 bits. 1e12 is a whole number but
    // does not fit a 32-bit int, so it has to be refused by range.
    const std::vector<Case> cases = {
        {"/api/set", "not json", 400, "JSON object"},
        {"/api/set", "[1, 2]", 400, "JSON object"},
        {"/api/set", R"({"value": 1})", 400, "missing \"token\""},
        {"/api/set", R"({"token": "warp", "value": 1})", 400, "unknown token \"warp\""},
        {"/api/set", R"({"token": -1, "value": 1})", 400, "unknown token -1"},
        {"/api/set", R"({"token": 4294967296, "value": 1})", 400, "unknown token"},
        {"/api/set", R"({"token": 61, "value": "fast"})", 400, "\"value\" must be a number"},
        {"/api/set", R"({"token": 61})", 400, "\"value\" must be a number"},
        {"/api/set", R"({"token": "fuel-selector", "value": 2.5})", 400, "whole number"},
        {"/api/set", R"({"token": 307, "value": -1})", 400, "whole number"},
        {"/api/failure", R"({"key": 0, "active": true})", 400, "\"key\" must be from 1"},
        {"/api/failure", R"({"key": "20", "active": true})", 400, "whole number"},
        {"/api/failure", R"({"key": 20})", 400, "\"active\" must be true or false"},
        {"/api/click", R"({"x": 1, "y": 1})", 400, "\"gauge\" must be"},
        {"/api/click", R"({"gauge": "knots", "y": 1})", 400, "missing \"x\""},
        {"/api/click", R"({"gauge": "nowhere", "x": 1, "y": 1})", 400, "no gauge 'nowhere'"},
        {"/api/click", R"({"gauge": "Fuel_Selector", "x": 1.5, "y": 1})", 400, "whole number"},
        {"/api/click", R"({"gauge": "Fuel_Selector", "x": 100, "y": 1})", 400, "outside Fuel_Selector"},
        {"/api/click", R"({"gauge": "Fuel_Selector", "x": 1, "y": 1e12})", 400, "\"y\" must be from 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        auto r = post(c.path, c.body);
        // The result is false when no HTTP answer came at all, and then there is no response to
        // look into.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        // With exceptions turned off, a body that is not JSON parses to a discarded value, which
        // the is_object() check below reports as a plain test failure.
        const json j = json::parse(r->body, nullptr, false);
        ASSERT_TRUE(j.is_object() && j.contains("error")) << r->body;
        EXPECT_NE(j["error"].get<std::string>().find(c.message), std::string::npos) << r->body;
    }
    // A missing gauge parameter is a bad request, 400, while a well-formed name that is not on the
    // panel is 404.
    auto noGauge = client->Get("/api/frame");
    ASSERT_TRUE(noGauge);
    EXPECT_EQ(noGauge->status, 400);
    auto unknown = client->Get("/api/frame?gauge=nowhere");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);

    // After all that the bench still answers.
    auto state = client->Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
}

TEST_F(Serve, OnlyThisMachinesPagesMayDriveTheBench)
{
    // The port is right and the connection does reach the server, so the name in the Host header
    // is the sole reason for the 403.
    httplib::Headers foreign = {{"Host", "attacker.example:" + std::to_string(port)}};
    auto rebound = client->Get("/api/state", foreign);
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);

    // A plain form post from another site carries no JSON content type.
    auto form = client->Post("/api/set", R"({"token": 61, "value": 1})", "text/plain");
    ASSERT_TRUE(form);
    // The body is valid JSON for this route; the content type alone gets it refused.
    EXPECT_EQ(form->status, 415);
}

TEST_F(Serve, ThePageAndItsFramesComeFromTheBinary)
{
    auto page = client->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<script src=\"/app.js\""), std::string::npos);
    for (const char* asset : {"/app.js", "/style.css", "/favicon.ico"}) {
        auto r = client->Get(asset);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << asset;
    }
    // The browser asks for the icon on every load: an icon it can show, not a 404.
    auto icon = client->Get("/favicon.ico");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->get_header_value("Content-Type"), "image/x-icon");
    EXPECT_EQ(icon->body.substr(0, 4), std::string("\0\0\1\0", 4));
    auto set = post("/api/set", R"({"token": "airspeed", "value": 300})");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 200);
    auto state = client->Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(json::parse(state->body)["values"]["61"], 300.0);
    auto frame = client->Get("/api/frame?gauge=knots");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(frame->body.substr(1, 3), "PNG");
    auto panel = client->Get("/api/panel");
    ASSERT_TRUE(panel);
    const json p = json::parse(panel->body);
    EXPECT_EQ(p["gauges"][1]["areas"][1]["kind"], "child");
    EXPECT_EQ(p["gauges"][1]["areas"][1]["cursor"], "hand");
    EXPECT_FALSE(p["gauges"][0]["tooltip"].get<std::string>().empty());
}

// A panel of `gauges` knots gauges, each `width` wide, on a `size` x `size` panel, served
// in this process; `hold` runs on the picture thread before each whole-panel picture.
struct LargePanel {
    std::unique_ptr<PanelServer> server;
    std::thread thread;
    int port = 0;

    // Failures are reported with EXPECT because an ASSERT cannot return from a constructor. A
    // panel that did not open or bind leaves port at 0, which each test checks before sending
    // anything.
    LargePanel(int size, int gauges, int width, std::function<void()> hold = {})
    {
        Panel p;
        p.file = "large.toml";
        p.width = p.height = size;
        p.modules = {{"lorvic", fs::path(GAU_DIR) / "lorvic.gau"}};
        // Spreads the gauges while keeping each top left corner in the panel's top left quarter:
        // on a 4096 panel, gauge 3 lands at 291, 159.
        for (int i = 0; i < gauges; ++i)
            p.gauges.push_back({"knots" + std::to_string(i), "lorvic", "knots", (i * 97) % (size / 2), (i * 53) % (size / 2), width});
        auto bench = PanelBench::open(std::move(p));
        EXPECT_TRUE(bench) << bench.error().message;
        // EXPECT does not stop the constructor, so it must return by itself before the missing
        // bench is moved from.
        if (!bench)
            return;
        server = std::make_unique<PanelServer>(std::move(*bench), ServeOptions{.port = 0, .beforePicture = std::move(hold)});
        auto bound = server->bind();
        EXPECT_TRUE(bound) << bound.error().message;
        port = bound ? *bound : 0;
        thread = std::thread([this] { server->run(); });
    }
    ~LargePanel()
    {
        if (server)
            server->stop();
        if (thread.joinable())
            thread.join();
    }
};

// The whole-panel picture is drawn off the thread that serves connections: while one is in
// flight, state and controls are answered, a second request for it waits for that picture and
// gets its bytes, and a request for a different one (its mouse areas drawn) is turned away
// busy with a Retry-After.
TEST(ServePictures, StateAndControlsAreAnsweredWhileThePanelIsDrawn)
{
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
    int pictures = 0;
    std::vector<std::string> events;
    auto note = [&](const std::string& e) {
        std::lock_guard lock(m);
        events.push_back(e);
        cv.notify_all();
    };
    LargePanel large(4096, 8, 512, [&] {
        std::unique_lock lock(m);
        ++pictures;
        entered = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    });
    ASSERT_GT(large.port, 0);

    struct Answer {
        int status = 0;
        std::string body;
    };
    auto fetch = [&](Answer& into, const std::string& event) {
        return std::thread([&into, event, &note, port = large.port] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(60, 0);
            auto r = c.Get("/api/panel.png");
            into = r ? Answer{r->status, r->body} : Answer{-1, ""};
            note(event);
        });
    };
    Answer first, second;
    std::thread picture = fetch(first, "panel.png answered");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; })) << "the picture never started";
    }
    httplib::Client c("127.0.0.1", large.port);
    auto state = c.Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    note("state answered");
    auto set = c.Post("/api/set", R"({"token": "airspeed", "value": 320})", "application/json");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 200);
    note("set answered");
    std::thread waiting = fetch(second, "second panel.png answered");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));   // the second request is in
    auto other = c.Get("/api/panel.png?areas=1");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 503);
    EXPECT_NE(other->body.find("busy"), std::string::npos) << other->body;
    EXPECT_EQ(other->get_header_value("Retry-After"), "1");
    note("panel.png with areas refused");
    {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
    picture.join();
    waiting.join();
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
              (std::vector<std::string>{"state answered", "set answered", "panel.png with areas refused"}));
    EXPECT_EQ(pictures, 1) << "the second request drew a picture of its own";
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body.substr(1, 3), "PNG");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, first.body);
}

TEST(ServePictures, APictureOverTheCostBoundIsRefusedWithItsReason)
{
    // The canvas alone is 8192 x 8192 = 67,108,864 pixels, and 40 gauges, each 4000 wide, are
    // drawn on top of it.
    LargePanel large(8192, 40, 4000);
    ASSERT_GT(large.port, 0);
    httplib::Client c("127.0.0.1", large.port);
    auto r = c.Get("/api/panel.png");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    // The refusal has to give the panel's size, its gauge count and the reason, so that the reader
    // can tell what to make smaller.
    for (const char* words : {"8192 x 8192 pixels, 40 gauges", "pixels to draw", "over the bound"})
        EXPECT_NE(r->body.find(words), std::string::npos) << r->body;
    auto state = c.Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
}

// A page of another site may embed or post to the bench; its browser says where the request
// comes from, and only the bench's own page may make it draw or change.
TEST_F(Serve, CrossSiteRequestsMayNeitherDrawNorChange)
{
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string name;
        httplib::Headers headers;
        int status;
    };
    // One status per case covers drawing the panel, drawing a gauge and setting a value. Requests
    // without any of these browser headers pass, so scripts keep working. A page on another port
    // of this machine is "same-site" but not "same-origin", and is refused.
    const std::vector<Case> cases = {
        {"no browser headers (a script, curl)", {}, 200},
        {"the page itself", {{"Sec-Fetch-Site", "same-origin"}, {"Referer", self + "/"}}, 200},
        {"the page at localhost", {{"Origin", "http://localhost:" + std::to_string(port)}}, 200},
        {"an address typed in", {{"Sec-Fetch-Site", "none"}}, 200},
        {"an image tag on another site", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"another server on this machine", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"a foreign Origin", {{"Origin", "http://evil.example"}}, 403},
        {"an opaque Origin", {{"Origin", "null"}}, 403},
        {"a foreign Referer", {{"Referer", "http://evil.example/page.html"}}, 403},
        {"a Referer on another port", {{"Referer", "http://127.0.0.1:1/"}}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The three requests go out one after another, so no picture is turned away as busy and a
        // 200 or 403 here comes from the headers.
        auto panel = client->Get("/api/panel.png", c.headers);
        auto frame = client->Get("/api/frame?gauge=knots", c.headers);
        auto set = client->Post("/api/set", c.headers, R"({"token": 61, "value": 200})", "application/json");
        ASSERT_TRUE(panel && frame && set);
        EXPECT_EQ(panel->status, c.status) << panel->body;
        EXPECT_EQ(frame->status, c.status) << frame->body;
        EXPECT_EQ(set->status, c.status) << set->body;
        if (c.status == 403)
            EXPECT_NE(panel->body.find("may not draw"), std::string::npos) << panel->body;
        // Reading the page and the state stays open to anyone on this machine.
        auto page = client->Get("/", c.headers);
        // The same headers are sent as above, which ties the refusal to the routes that draw or
        // change and not to the client.
        auto state = client->Get("/api/state", c.headers);
        ASSERT_TRUE(page && state);
        EXPECT_EQ(page->status, 200);
        EXPECT_EQ(state->status, 200);
    }
}

// --- a real `gaugebench serve` -----------------------------------------------------------

std::string slurp(const fs::path& p)
{
    // A file that cannot be opened gives an empty string, so callers may poll for output that has
    // not been written yet.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// `gaugebench serve ARGS` as a child process, its output in files of its own folder.
class BenchProcess {
public:
    // With softFiles, the child starts with that soft limit on open descriptors (the hard one
    // as it is), as a shell with the usual `ulimit -n 1024` starts it.
    BenchProcess(const fs::path& dir, std::vector<std::string> args, std::optional<rlim_t> softFiles = {})
        : out_(dir / "serve.out"), err_(dir / "serve.err")
    {
        args.insert(args.begin(), {GAUGEBENCH, "serve"});
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&files, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        rlimit own{};
        getrlimit(RLIMIT_NOFILE, &own);
        if (softFiles) {
            rlimit lowered = own;
            lowered.rlim_cur = std::min(*softFiles, own.rlim_max);
            setrlimit(RLIMIT_NOFILE, &lowered);   // inherited by the child; this process's own open files stay
        }
        if (posix_spawn(&pid_, GAUGEBENCH, &files, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        if (softFiles)
            setrlimit(RLIMIT_NOFILE, &own);
        posix_spawn_file_actions_destroy(&files);
    }
    ~BenchProcess()
    {
        if (running()) {
            kill(pid_, SIGTERM);
            if (!exited(std::chrono::seconds(5)))
                kill(pid_, SIGKILL);
        }
        if (pid_ > 0 && !status_)
            waitpid(pid_, nullptr, 0);
    }

    // The port from the "http://127.0.0.1:PORT/" line, or 0 if none came within 10 s.
    int port()
    {
        // 200 rounds of 50 ms make the 10 s; the loop ends sooner if the process dies.
        for (int i = 0; i < 200 && running(); ++i) {
            const std::string out = slurp(out_);
            // The newline must be there too, or a half-written line could yield the first digits
            // of the port. The prefix is 17 characters long, so the number starts at offset 17.
            if (auto at = out.find("http://127.0.0.1:"); at != std::string::npos && out.find('\n', at) != std::string::npos)
                return std::atoi(out.c_str() + at + 17);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }
    // pid_ is tested first because waitpid takes -1 to mean any child. A wait of zero makes
    // exited() look once without sleeping.
    bool running() { return pid_ > 0 && !exited(std::chrono::seconds(0)); }
    // Whether the process ended within `wait`; its exit code then in exitCode().
    bool exited(std::chrono::milliseconds wait)
    {
        // Polls every 20 ms with WNOHANG. Once status_ is set, later calls return true without
        // asking the system again, as the child has then been collected.
        const auto until = Clock::now() + wait;
        while (!status_) {
            int st = 0;
            // A normal end keeps its exit code; an end by signal becomes 128 plus the signal
            // number, so a plain death by SIGTERM (15) reads as 143.
            if (waitpid(pid_, &st, WNOHANG) == pid_)
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            else if (Clock::now() >= until)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Gives -1 until running() or exited() has seen the process end.
    int exitCode() const { return status_.value_or(-1); }
    pid_t pid() const { return pid_; }
    std::string err() const { return slurp(err_); }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    // Empty while the process is not known to have ended; exited() fills it.
    std::optional<int> status_;
};

class ServeProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("gaugebench-serve-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        bench.reset();
        fs::remove_all(dir);
    }
    // Starts serve with `args` on a free port.
    void start(std::vector<std::string> args, std::optional<rlim_t> softFiles = {})
    {
        args.insert(args.end(), {"--port", "0"});
        bench = std::make_unique<BenchProcess>(dir, args, softFiles);
        port = bench->port();
        ASSERT_GT(port, 0) << bench->err();
        host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    }
    std::string get(const std::string& path, const std::string& headers = "")
    {
        return "GET " + path + " HTTP/1.1\r\n" + host + headers + "Connection: close\r\n\r\n";
    }
    json state()
    {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get("/api/state");
        return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
    }
    // Polls the state (at most 15 s) until `done` holds; returns the last state.
    json waitFor(const std::function<bool(const json&)>& done)
    {
        json s;
        for (int i = 0; i < 150; ++i) {
            s = state();
            if (s.is_object() && done(s))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return s;
    }

    fs::path dir;
    std::unique_ptr<BenchProcess> bench;
    int port = 0;
    std::string host;
    const std::string gauDir = GAU_DIR;
};

TEST_F(ServeProcess, HostileRequestsGetABoundedAnswerAtOnce)
{
    start({});
    const RawReply plain = roundTrip(port, get("/api/panel.png"));
    ASSERT_EQ(plain.status, 200);
    ASSERT_GT(plain.body.size(), 1000u);

    std::string ranges = "Range: bytes=0-";
    for (int i = 0; i < 2600; ++i)
        ranges += ",0-";
    const std::string overlong = "X-Filler: " + std::string(40000, 'a') + "\r\n";
    auto post = [&](const std::string& headers, const std::string& body) {
        return "POST /api/set HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" + headers +
               "Connection: close\r\n\r\n" + body;
    };
    std::string chunked;
    for (int i = 0; i < 10; ++i)
        chunked += "2000\r\n" + std::string(0x2000, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    struct Case {
        std::string name, request;
        int status;
        std::string inBody;
    };
    const std::vector<Case> cases = {
        // The whole frame once, never the same bytes over and over.
        {"2600 overlapping ranges", get("/api/panel.png", ranges + "\r\n"), 200, "PNG"},
        {"a gauge id that is not UTF-8", get("/api/frame?gauge=%FF%FEknots"), 404, "no gauge"},
        {"a gauge id that is not UTF-8, printed scale", get("/api/underlay?gauge=%C3%28"), 404, "no printed scale"},
        // Answered from the headers: the 2 GB body is never waited for.
        {"a body announced too large", post("Content-Length: 2000000000\r\n", ""), 413, "bytes"},
        {"a body announced larger than a length can be", post("Content-Length: 99999999999999999999\r\n", ""), 413, ""},
        // No length announced: read to its end, dropped, then refused.
        {"a chunked body past 64 KiB", post("Transfer-Encoding: chunked\r\n", chunked), 413, "bytes"},
        {"headers too large", get("/api/state", overlong), 431, ""},
        {"a wrong method", "DELETE /api/state HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 405, "DELETE"},
        {"a read-only route posted to", post("Content-Length: 2\r\n", "{}").replace(5, 8, "/api/state"), 405, ""},
        {"a path that serves nothing", get("/api/nothing"), 404, "nothing at"},
        {"a post to a path that serves nothing", post("Content-Length: 2\r\n", "{}").replace(5, 8, "/api/none"), 404, "nothing at"},
        {"another host name", get("/api/state").replace(get("/api/state").find("127.0.0.1"), 9, "evil.test"), 403, "open the bench"},
        // A header the bench judges a request by, twice: refused, whichever of the two is good.
        {"a second Host after a good one", get("/api/state", "Host: evil.test\r\n"), 400, "two Host headers"},
        {"a second Origin after a good one",
         get("/api/panel.png", "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\nOrigin: http://evil.test\r\n"), 400,
         "two Origin headers"},
        {"a second Sec-Fetch-Site after a good one",
         get("/api/panel.png", "Sec-Fetch-Site: same-origin\r\nsec-fetch-site: cross-site\r\n"), 400,
         "two Sec-Fetch-Site headers"},
        // Malformed requests: one answer each, at once, never a cut after the deadline.
        {"a garbage request line", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage\r\n\r\n", 400, ""},
        {"a request line without a version", "GET /api/state\r\n\r\n", 400, ""},
        {"a negative Content-Length", post("Content-Length: -5\r\n", ""), 400, "Content-Length"},
        {"a Content-Length that is not a number", post("Content-Length: 12abc\r\n", ""), 400, "Content-Length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RawReply r = roundTrip(port, c.request);
        if (c.status == 431)
            EXPECT_TRUE(r.status == 431 || r.status == 413) << r.head;   // either says "too large"
        else
            EXPECT_EQ(r.status, c.status) << r.head;
        EXPECT_NE(r.body.find(c.inBody), std::string::npos) << r.body.substr(0, 200);
        EXPECT_LE(r.body.size(), plain.body.size());
        EXPECT_EQ(r.body.find("HTTP/1.1 "), std::string::npos) << "a second answer: " << r.body.substr(0, 200);
    }
    // None of it cost the bench anything.
    EXPECT_EQ(roundTrip(port, get("/api/state")).status, 200);
    EXPECT_TRUE(bench->running());
}

// SIGTERM while a large picture is being drawn: the bench ends at once (the picture is
// not waited for), its client gets an answer or a closed connection, never a hang.
TEST_F(ServeProcess, EndsOnSigtermWhileAPictureIsDrawn)
{
    // Eight wide gauges on an 8192 square panel make a picture slow enough for the signal to
    // arrive while it is drawn.
    std::ofstream panel(dir / "large.toml");
    panel << "[panel]\nwidth = 8192\nheight = 8192\n[modules]\nlorvic = \"" << gauDir << "/lorvic.gau\"\n";
    for (int i = 0; i < 8; ++i)
        panel << "[[gauge]]\nid = \"k" << i << "\"\nmodule = \"lorvic\"\ngauge = \"knots\"\nx = " << i * 900
              << "\ny = " << i * 900 << "\nwidth = 2048\n";
    // Closing writes out the buffered text before serve reads the file.
    panel.close();
    start({(dir / "large.toml").string()});
    const int fd = connectTo(port, std::chrono::seconds(60));
    ASSERT_GE(fd, 0);
    // Sent on a raw socket without reading the answer, so the test can go on while the server
    // draws.
    const std::string request = get("/api/panel.png");
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // The state answered after the picture request was sent: the picture is under way.
    EXPECT_EQ(roundTrip(port, get("/api/state")).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(bench->running());
    kill(bench->pid(), SIGTERM);
    ASSERT_TRUE(bench->exited(std::chrono::seconds(10))) << "serve still runs after SIGTERM";
    // Exit code 0 means the program handled the signal itself; dying from it would give 143 here.
    EXPECT_EQ(bench->exitCode(), 0) << bench->err();
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0 && reply.size() < (1u << 20);)
        reply.append(buf, static_cast<size_t>(n));
    close(fd);
    // How far the picture had come when the signal landed decides which of the three it is, so all
    // are accepted; the receive loop ending is what rules out a hang.
    EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 503") || reply.starts_with("HTTP/1.1 200"))
        << reply.substr(0, 200);
}

// Stop signals that keep coming while serve stops (a signal to its process group after the one
// to the process, Ctrl-C pressed twice) ask for the same stop: serve ends with 0, not killed.
TEST_F(ServeProcess, MoreStopSignalsWhileItStopsEndItCleanly)
{
    start({});
    bool ended = false;
    for (int i = 0; i < 50000 && !ended; ++i) {
        kill(bench->pid(), SIGTERM);
        ended = bench->exited(std::chrono::milliseconds(0));
        if (!ended) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_TRUE(ended) << "serve still runs after SIGTERM";
    EXPECT_EQ(bench->exitCode(), 0) << bench->err();
}

TEST_F(ServeProcess, SlowClientsNeitherBlockOthersNorStayForever)
{
    start({});
    // 200 clients that send their request a byte at a time, one byte every two seconds.
    const std::string request = get("/api/state");
    // Runs parallel to open below: the same index is the same client.
    std::vector<int> slow;
    for (int i = 0; i < 200; ++i) {
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        slow.push_back(fd);
    }
    int cut = 0;
    std::vector<bool> open(slow.size(), true);
    // Opens a new connection each time, so it measures whether a newcomer gets through, and gives
    // up after 5 s, the bound checked at the end.
    auto timeOneRequest = [&] {
        const auto t0 = Clock::now();
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(5, 0);
        auto r = c.Get("/api/state");
        EXPECT_TRUE(r && r->status == 200);
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    double slowest = 0;
    // The server cuts a request that has not arrived whole within 10 s: by 16 s every
    // trickling client must have been cut, and a normal request answered all along.
    const auto until = Clock::now() + std::chrono::seconds(16);
    // A pass takes at least 2 s, so 16 s allow about eight bytes per client, far fewer than the
    // request has. The loop ends early once all are cut.
    for (size_t byte = 0; Clock::now() < until && cut < int(slow.size()); ++byte) {
        for (size_t i = 0; i < slow.size(); ++i) {
            if (!open[i])
                continue;
            char probe;
            // Two signs of a cut: recv returns 0 after an orderly close, and send fails once the
            // connection is reset. MSG_DONTWAIT makes recv return at once when nothing has
            // arrived, and the next byte is then sent.
            const bool closed = recv(slow[i], &probe, 1, MSG_DONTWAIT) == 0 ||
                                send(slow[i], &request[byte % request.size()], 1, MSG_NOSIGNAL) < 0;
            if (closed) {
                open[i] = false;
                ++cut;
            }
        }
        slowest = std::max(slowest, timeOneRequest());
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    // The descriptors the server cut are closed here as well, as they still belong to the test.
    for (int fd : slow)
        close(fd);
    EXPECT_LT(slowest, 5.0) << "a normal request waited behind the slow clients";
    EXPECT_EQ(cut, int(slow.size())) << "trickling clients the server kept open";
    RecordProperty("slowest_normal_request_s", std::to_string(slowest));
}

// Started with the usual soft limit of 1,024 open descriptors, serve takes the hard limit
// for its own and holds 600 slow clients at once (each costs it three descriptors), none of
// them reset, while normal requests are answered at once.
TEST_F(ServeProcess, HoldsSixHundredSlowClientsUnderASoftLimitOf1024Descriptors)
{
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2400)
        GTEST_SKIP() << "the hard limit of " << own.rlim_max << " descriptors holds fewer than 600 connections";
    start({}, 1024);
    {
        std::ifstream limits("/proc/" + std::to_string(bench->pid()) + "/limits");
        std::string line;
        while (std::getline(limits, line))
            if (line.starts_with("Max open files")) {
                std::istringstream fields(line.substr(14));
                std::string soft, hard;
                fields >> soft >> hard;
                EXPECT_EQ(soft, hard) << "serve kept the soft limit it was started with";
            }
    }
    const std::string start = "GET /api/state HTTP/1.1\r\n";   // the start of a request, and no more
    std::vector<int> slow;
    for (int i = 0; i < 600; ++i) {
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        slow.push_back(fd);
        ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));   // every one accepted, or queued
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        EXPECT_EQ(roundTrip(port, get("/api/state")).status, 200) << "request " << i;
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 3.0) << "request " << i << " waited";
    }
    int reset = 0, closed = 0;
    for (int fd : slow) {
        char c;
        const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
        if (n < 0 && errno == ECONNRESET)
            ++reset;
        else if (n >= 0)
            ++closed;   // an answer or an end: neither was due yet
        close(fd);
    }
    EXPECT_EQ(reset, 0) << "slow clients reset";
    EXPECT_EQ(closed, 0) << "slow clients answered or closed before their deadline";
    EXPECT_TRUE(bench->running());
}

// A page polls frames and state on one connection: every answer comes back on it, none
// closes it, and none waits for the peer's delayed ACK.
TEST_F(ServeProcess, KeptAliveRequestsAreAnsweredOnTheSameConnectionWithoutDelay)
{
    start({});
    loopback::Connection connection(port);
    ASSERT_TRUE(connection.open());
    const auto t0 = Clock::now();
    constexpr int kRequests = 50;
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(connection.send(loopback::get(port, i % 2 ? "/api/state" : "/api/frame?gauge=knots", {}, true)));
        const RawReply r = connection.next();
        ASSERT_EQ(r.status, 200) << "request " << i << " on the kept-alive connection";
        EXPECT_EQ(r.head.find("Connection: close"), std::string::npos) << r.head;
    }
    const double each = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kRequests;
    // A generous bound: a request that waits for the peer's delayed ACK takes 40 ms.
    EXPECT_LT(each, 20.0) << "ms per request on a kept-alive connection";
}

// Every request of a kept-alive connection is judged as its first is: a malformed head after
// good ones, sent alone or behind them in one write, is answered once with 400 after their
// answers, and a chunked body is measured so that the request behind it is read as one.
TEST_F(ServeProcess, LaterRequestsOfAKeptAliveConnectionAreJudgedAsTheFirst)
{
    start({});
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string state = "GET /api/state HTTP/1.1\r\n" + host + "\r\n";
    auto bad = [&](const std::string& header) { return "GET /api/state HTTP/1.1\r\n" + host + header + "\r\n"; };
    auto chunk = [](const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    const std::string chunkedHead = "POST /api/set HTTP/1.1\r\n" + host +
                                    "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunkedSet = chunkedHead + chunk("{\"token\": 61, ") + chunk("\"value\": 321.5}") + "0\r\n\r\n";
    struct Write {
        std::string bytes;
        size_t answers;   // read before the next write
    };
    struct Case {
        std::string name;
        std::vector<Write> writes;
        std::vector<int> statuses;
        std::string inLastBody;
    };
    const std::vector<Case> cases = {
        {"a negative Content-Length", {{state, 1}, {bad("Content-Length: -5\r\n"), 1}}, {200, 400}, "Content-Length"},
        {"a Content-Length that is not a number", {{state, 1}, {state, 1}, {bad("Content-Length: 1x\r\n"), 1}}, {200, 200, 400}, "Content-Length"},
        {"a garbage request line", {{state, 1}, {"\x16\x03\x01 garbage\r\n\r\n", 1}}, {200, 400}, "request line"},
        {"pipelined behind two good ones", {{state + state + bad("Content-Length: -1\r\n"), 3}}, {200, 200, 400}, "Content-Length"},
        {"a body two headers measure differently", {{state, 1}, {bad("Content-Length: 2\r\nTransfer-Encoding: chunked\r\n"), 1}}, {200, 400}, "Transfer-Encoding"},
        {"a malformed chunk", {{chunkedHead + "zz\r\n", 1}}, {400}, "chunked"},
        {"a chunked body, then a request behind it", {{chunkedSet + state, 2}}, {200, 200}, "321.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loopback::Connection connection(port);
        ASSERT_TRUE(connection.open());
        std::vector<int> statuses;
        std::string lastBody;
        for (const Write& w : c.writes) {
            ASSERT_TRUE(connection.send(w.bytes));
            for (size_t i = 0; i < w.answers; ++i) {
                const RawReply r = connection.next();
                statuses.push_back(r.status);
                lastBody = r.body;
            }
        }
        // Nothing more: the connection ends after a refusal, never with a second head.
        const std::string rest = c.statuses.back() == 400 ? connection.rest() : std::string();
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_NE(lastBody.find(c.inLastBody), std::string::npos) << lastBody.substr(0, 300);
        EXPECT_EQ(rest, "") << "more after the refusal: " << rest.substr(0, 200);
    }
    EXPECT_EQ(roundTrip(port, get("/api/state")).status, 200);
}

TEST_F(ServeProcess, ASecondBenchOnATakenPortIsRefused)
{
    start({});
    // A folder of its own, so the second process does not overwrite the first one's output files.
    fs::create_directories(dir / "second");
    // Built directly because start() would append --port 0 and replace the fixture's bench.
    BenchProcess second(dir / "second", {"--port", std::to_string(port)});
    if (!second.exited(std::chrono::seconds(10)))
        FAIL() << "the second bench is still running";
    EXPECT_NE(second.exitCode(), 0);
    const std::string err = second.err();
    EXPECT_NE(err.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
    // A single line break: the refusal is one line naming the address, without further output.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(roundTrip(port, get("/api/state")).status, 200) << "the first bench still answers";
}

TEST_F(ServeProcess, AFaultyGaugeShowsItsOwnFaultAndTheOthersKeepRunning)
{
    const fs::path fixtures = fs::path(gauDir) / "fixtures";
    const fs::path module = dir / "fx.dll";
    // The copy goes to another name first and the rename swaps it in as one step, so the watching
    // server does not meet a half-copied module.
    auto put = [&](const fs::path& from) {
        fs::copy_file(from, dir / "next.dll", fs::copy_options::overwrite_existing);
        fs::rename(dir / "next.dll", module);   // whole, as a build would leave it
    };
    put(fixtures / "good.dll");
    // The stream is a temporary, destroyed at the end of the statement, so the file is complete
    // before start() runs.
    std::ofstream(dir / "panel.toml") << "[modules]\nfx = \"fx.dll\"\nlorvic = \"" << gauDir << "/lorvic.gau\"\n"
                                      << "[[gauge]]\nid = \"ascending\"\nmodule = \"fx\"\ngauge = \"ascending\"\nx = 0\ny = 0\n"
                                      << "[[gauge]]\nid = \"descending\"\nmodule = \"fx\"\ngauge = \"descending\"\nx = 0\ny = 0\n"
                                      << "[[gauge]]\nid = \"knots\"\nmodule = \"lorvic\"\ngauge = \"knots\"\nx = 0\ny = 0\n";
    start({(dir / "panel.toml").string(), "--watch"});
    // Gives null for a gauge without a fault, otherwise the message.
    auto fault = [](const json& s, const char* id) { return s["gauges"][id]["error"]; };

    // A rebuild whose "ascending" callback breaks the calling contract at run time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    put(fixtures / "fault_clobber_ebx.dll");
    // Waits for both, since the module is reloaded first and the fault shows when the callback
    // then runs.
    json s = waitFor([&](const json& s) { return s["reload"] == 1 && !fault(s, "ascending").is_null(); });
    ASSERT_TRUE(fault(s, "ascending").is_string()) << s.dump();
    EXPECT_NE(fault(s, "ascending").get<std::string>().find("EBX"), std::string::npos) << s.dump();
    // A faulty gauge has no reading at all, so no stale number is shown beside the error.
    EXPECT_TRUE(s["gauges"]["ascending"]["reading"].is_null());
    for (const char* other : {"descending", "knots"}) {
        SCOPED_TRACE(other);
        EXPECT_TRUE(fault(s, other).is_null());
        EXPECT_TRUE(s["gauges"][other]["reading"].is_number()) << "the other gauges keep running";
    }
    // The reload itself worked, so the fault belongs to the gauge and not to the watch.
    EXPECT_EQ(s["watchError"], "");
    EXPECT_NE(bench->err().find("ascending: "), std::string::npos) << "the fault on the terminal";
    EXPECT_EQ(roundTrip(port, get("/api/panel.png")).status, 200) << "the panel is drawn around the fault";

    // The file gone: the page says so now, not what it said before.
    fs::remove(module);
    s = waitFor([](const json& s) { return !s["watchError"].get<std::string>().empty(); });
    EXPECT_NE(s["watchError"].get<std::string>().find("fx.dll"), std::string::npos) << s.dump();
    EXPECT_NE(s["watchError"].get<std::string>().find("No such file"), std::string::npos) << s.dump();

    // A good build again: no problem left, and the gauge runs again.
    put(fixtures / "good.dll");
    // Both must clear: the watch problem from the missing file and the gauge's fault from the
    // module before it.
    s = waitFor([&](const json& s) { return s["watchError"] == "" && fault(s, "ascending").is_null(); });
    EXPECT_EQ(s["watchError"], "");
    EXPECT_TRUE(fault(s, "ascending").is_null()) << s.dump();
    EXPECT_TRUE(s["gauges"]["ascending"]["reading"].is_number());
    EXPECT_NE(bench->err().find("ascending runs again"), std::string::npos) << bench->err();
}


// With --watch an edited panel file makes the panel anew; one that no longer parses leaves the
// last good panel running, and the page shows why until the file is good again.
TEST_F(ServeProcess, AnEditedPanelIsMadeAnewAndABrokenOneKeepsTheLastGood)
{
    const fs::path panelFile = dir / "panel.toml";
    auto put = [&](const std::string& text) {
        std::ofstream(dir / "next.toml") << text;
        fs::rename(dir / "next.toml", panelFile);   // whole, as an editor saving it leaves it
    };
    const std::string modules = "[modules]\nlorvic = \"" + gauDir + "/lorvic.gau\"\n";
    const std::string knots = "[[gauge]]\nid = \"knots\"\nmodule = \"lorvic\"\ngauge = \"knots\"\nx = 0\ny = 0\n";
    const std::string cn1 = "[[gauge]]\nid = \"cn1\"\nmodule = \"lorvic\"\ngauge = \"cn1\"\nx = 230\ny = 0\n";
    put("[panel]\ntitle = \"first\"\n" + modules + knots);
    start({panelFile.string(), "--watch"});
    auto panel = [&] {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get("/api/panel");
        return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
    };
    ASSERT_EQ(panel()["title"], "first");

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    put("[panel]\ntitle = \"second\"\n" + modules + knots + cn1);
    json s = waitFor([](const json& s) { return s["gauges"].contains("cn1"); });
    ASSERT_TRUE(s["gauges"].contains("cn1")) << "the edited panel was not made: " << s.dump();
    EXPECT_EQ(panel()["title"], "second");
    EXPECT_EQ(s["watchError"], "");

    // Line 9 of the broken file: a gauge's x that is no number.
    put("[panel]\ntitle = \"third\"\n" + modules + knots + cn1.substr(0, cn1.find("x = ")) + "x = \"left\"\ny = 0\n");
    s = waitFor([](const json& s) { return !s["watchError"].get<std::string>().empty(); });
    const std::string why = s["watchError"].get<std::string>();
    EXPECT_NE(why.find("panel.toml:"), std::string::npos) << why;
    EXPECT_EQ(s["panelError"], why) << "a mistake in the panel file is named as one, not as a module's";
    EXPECT_NE(why.find("x"), std::string::npos) << why;
    EXPECT_TRUE(s["gauges"].contains("cn1")) << "the last good panel runs on: " << s.dump();
    EXPECT_EQ(panel()["title"], "second");

    put("[panel]\ntitle = \"fourth\"\n" + modules + knots);
    s = waitFor([](const json& s) { return s["watchError"] == "" && !s["gauges"].contains("cn1"); });
    EXPECT_EQ(s["watchError"], "") << s.dump();
    EXPECT_FALSE(s["gauges"].contains("cn1")) << s.dump();
    EXPECT_EQ(s["panelError"], "") << s.dump();
    EXPECT_EQ(panel()["title"], "fourth");
}

}  // namespace

// What a module built the ordinary way writes is served by /api/log, each line with the
// function that wrote it and its caller's source line.
TEST_F(ServeProcess, TheModulesOwnOutputIsServed)
{
    start({gauDir + "/corpus/init_order.gau"});
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/api/log");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json log = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(log.is_object()) << r->body;
    ASSERT_EQ(log.at("modules").size(), 1u) << r->body;
    const json& lines = log.at("modules")[0].at("lines");
    ASSERT_FALSE(lines.empty()) << r->body;
    EXPECT_EQ(lines[0].at("function"), "OutputDebugStringA");
    EXPECT_EQ(lines[0].at("text"), "init_order: construct early");
    EXPECT_NE(lines[0].at("where").get<std::string>().find("init_order.cpp:"), std::string::npos) << r->body;
}

// /api/state shows each checked module's live heap: the churning gauge's block comes and goes
// every update, the two history blocks and the runtime's own stay.
TEST_F(ServeProcess, TheStateShowsEachModulesLiveHeapBlocks)
{
    start({gauDir + "/corpus/heap/leak_cycle.dll"});
    httplib::Client c("127.0.0.1", port);
    std::set<std::pair<uint64_t, uint64_t>> seen;
    for (int i = 0; i < 3; ++i) {
        auto r = c.Get("/api/state");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        const json state = json::parse(r->body, nullptr, false);
        ASSERT_TRUE(state.is_object() && state.contains("heap")) << r->body;
        ASSERT_EQ(state.at("heap").size(), 1u) << r->body;
        const json& heap = state.at("heap").at("module");
        EXPECT_GE(heap.at("blocks").get<uint64_t>(), 2u) << r->body;  // sound's and leaky's histories at least
        EXPECT_EQ(heap.at("findings"), 0) << r->body;
        seen.insert({heap.at("blocks").get<uint64_t>(), heap.at("bytes").get<uint64_t>()});
    }
    EXPECT_EQ(seen.size(), 1u) << "between updates the churning gauge holds no block";
}

// The state counts what each module has written, so that the page fetches /api/log only when
// a module wrote more; /api/log names the gauges of each module and its count. A callback's
// line, written as the panel updates, shows in both.
TEST_F(ServeProcess, TheStateCountsTheModulesOutputAsItGrows)
{
    std::ofstream(dir / "panel.toml") << "[modules]\nspeed = \"" << gauDir << "/corpus/speed_static.gau\"\nlorvic = \"" << gauDir
                                      << "/lorvic.gau\"\n\n[[gauge]]\nid = \"speed\"\nmodule = \"speed\"\ngauge = \"speed_static\"\n"
                                         "x = 0\ny = 0\n\n[[gauge]]\nid = \"knots\"\nmodule = \"lorvic\"\ngauge = \"knots\"\n"
                                         "x = 240\ny = 0\n";
    start({(dir / "panel.toml").string()});
    httplib::Client c("127.0.0.1", port);
    const auto log = [&] {
        auto r = c.Get("/api/log");
        const json all = r && r->status == 200 ? json::parse(r->body, nullptr, false) : json::object();
        json byModule = json::object();
        for (const json& m : all.value("modules", json::array())) byModule[m.at("module").get<std::string>()] = m;
        return byModule;
    };
    // The state's counts are in /api/log's order.
    const auto counts = [&](const json& s) {
        std::map<std::string, int> n;
        auto r = c.Get("/api/log");
        const json modules = r ? json::parse(r->body, nullptr, false).at("modules") : json::array();
        for (size_t i = 0; i < modules.size() && i < s.at("log").size(); ++i)
            n[modules[i].at("module").get<std::string>()] = s.at("log")[i].get<int>();
        return n;
    };
    json s = waitFor([](const json& s) { return s.contains("log"); });
    ASSERT_EQ(s.at("log").size(), 2u) << s.dump();
    EXPECT_EQ(counts(s), (std::map<std::string, int>{{"lorvic.gau", 0}, {"speed_static.gau", 1}}))
        << "the speed gauge's start, nothing from the freestanding module: " << s.dump();
    auto set = c.Post("/api/set", R"({"token": 1001, "value": 60})", "application/json");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200) << set->body;
    s = waitFor([&](const json& s) { return counts(s)["speed_static.gau"] == 2; });
    EXPECT_EQ(counts(s), (std::map<std::string, int>{{"lorvic.gau", 0}, {"speed_static.gau", 2}})) << s.dump();
    const json modules = log();
    const json& speed = modules.at("speed_static.gau");
    EXPECT_EQ(speed.at("written"), 2);
    EXPECT_EQ(speed.at("gauges"), json::array({"speed"})) << speed.dump();
    ASSERT_EQ(speed.at("lines").size(), 2u) << speed.dump();
    EXPECT_EQ(speed.at("lines")[1].at("text"), "speed_static: 60.0 kt (peak 60.0)");
    EXPECT_NE(speed.at("lines")[1].at("where").get<std::string>().find("speed.cpp:"), std::string::npos) << speed.dump();
    EXPECT_EQ(modules.at("lorvic.gau").at("written"), 0);
    EXPECT_EQ(modules.at("lorvic.gau").at("gauges"), json::array({"knots"}));
    EXPECT_EQ(modules.at("lorvic.gau").at("lines"), json::array());
}
