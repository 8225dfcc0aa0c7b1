// docs/http-api.md as a contract: every "Example" line in it is sent to a live panel server
// on the built-in jet panel, and the answer must have the documented status, content type
// and JSON keys. A path the server answers that the document does not name fails too.
#include "gaugebench/panel_server.h"
#include "live_server.h"
#include "shared.h"   // the private header of the commands layer

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <functional>
#include <thread>
#include <unistd.h>

using namespace gaugebench;
namespace fs = std::filesystem;

namespace {

// One example line taken apart. The keys are names expected at the top level of the JSON answer,
// and the whole line is kept so that a failure can quote it.
struct Example {
    std::string method, target, body, type;
    int status = 0;
    std::vector<std::string> keys;
    std::string line;
};

// Reads the document once, line by line: headings fill documentedPaths, example lines become the
// returned list in document order. A file that cannot be opened gives an empty list, which the
// caller's minimum count catches.
std::vector<Example> documentedExamples(std::set<std::string>& documentedPaths)
{
    std::ifstream in(fs::path(SOURCE_DIR) / "docs" / "http-api.md");
    // The groups are method, target, optional JSON body, three-digit status, content type and
    // optional key list. The pattern must match the whole line, so an example worded differently
    // is passed over.
    const std::regex example(R"(^- \*\*Example\*\*: `(GET|POST) (\S+)(?: (\{.*\}))?` → (\d{3}) `([^`]+)`(?: keys `([^`]+)`)?$)");
    const std::regex heading(R"(^### (.*)$)");
    // The path ends before a question mark or closing backtick, so a heading for GET /a?b=1
    // records /a. One heading may name several paths.
    const std::regex pathInHeading(R"(`(?:GET|POST) (/[^`?]*))");
    std::vector<Example> out;
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, m, heading)) {
            // A named copy, because the regex iterators point into this string for the whole loop.
            const std::string h = m[1];
            for (auto it = std::sregex_iterator(h.begin(), h.end(), pathInHeading); it != std::sregex_iterator(); ++it)
                documentedPaths.insert((*it)[1]);
        }
        if (!std::regex_match(line, m, example))
            continue;
        // The fields follow the struct's order, so group 5 (type) comes before group 4 (status).
        // An optional group that did not match gives an empty string.
        Example e{m[1], m[2], m[3], m[5], std::stoi(m[4]), {}, line};
        std::istringstream keys(m[6]);
        for (std::string k; keys >> k;) e.keys.push_back(k);
        out.push_back(std::move(e));
    }
    return out;
}

TEST(HttpApi, EveryDocumentedPathAnswersAsDocumented)
{
    std::set<std::string> documentedPaths;
    const auto examples = documentedExamples(documentedPaths);
    // Without this floor an unreadable or reworded document would leave the loop below with little
    // or nothing to check.
    ASSERT_GE(examples.size(), 10u) << "docs/http-api.md lost its examples";

    auto panel = builtInPanel(commands::panelPaths(GAU_DIR));
    ASSERT_TRUE(panel) << panel.error().message;
    auto bench = PanelBench::open(std::move(*panel));
    ASSERT_TRUE(bench) << bench.error().message;
    LiveServer server(std::move(*bench), ServeOptions{.port = 0});
    auto port = server.start();
    ASSERT_TRUE(port) << port.error().message;
    httplib::Client client("127.0.0.1", *port);

    std::set<std::string> exercised;
    for (const auto& e : examples) {
        SCOPED_TRACE(e.line);
        if (e.type == "text/event-stream") {
            // A stream does not end: its head, then its first event, whose data holds the keys.
            int status = 0;
            std::string type, stream;
            // The returned result is ignored on purpose: the content callback ends the request by
            // cancelling it, which the client reports as an error. What the callbacks stored is
            // checked instead.
            client.Get(
                e.target.c_str(),
                [&](const httplib::Response& head) {
                    status = head.status;
                    type = head.get_header_value("Content-Type");
                    return true;
                },
                [&](const char* data, size_t length) {
                    stream.append(data, length);
                    // Chunks may split an event anywhere, so the search covers all text so far.
                    // Until "data: " arrives the inner find gives npos, the outer one then finds
                    // nothing, and reading goes on; the blank line after the data returns false
                    // and stops it.
                    return stream.find("\n\n", stream.find("data: ")) == std::string::npos;
                });
            EXPECT_EQ(status, e.status);
            // A prefix test, so parameters after the type, such as a charset, are accepted.
            EXPECT_EQ(type.rfind(e.type, 0), 0u) << type;
            const auto data = stream.find("data: ");
            ASSERT_NE(data, std::string::npos) << stream.substr(0, 200);
            // Takes the rest of the data line after the six characters of "data: ": with data at
            // 10 and the newline at 40, 24 characters from 16. Malformed JSON gives a discarded
            // value instead of throwing, and the next check reports it.
            const auto doc = nlohmann::json::parse(stream.substr(data + 6, stream.find('\n', data) - data - 6), nullptr, false);
            ASSERT_TRUE(doc.is_object()) << stream.substr(0, 200);
            for (const auto& k : e.keys) EXPECT_TRUE(doc.contains(k)) << "no key " << k;
            exercised.insert(e.target);
            continue;
        }
        const auto r = e.method == "GET" ? client.Get(e.target.c_str())
                                         : client.Post(e.target.c_str(), e.body.empty() ? "{}" : e.body, "application/json");
        // No answer at all leaves an empty result, which must not be dereferenced below.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, e.status) << r->body.substr(0, 200);
        EXPECT_EQ(r->get_header_value("Content-Type").rfind(e.type, 0), 0u) << r->get_header_value("Content-Type");
        if (!e.keys.empty()) {
            const auto doc = nlohmann::json::parse(r->body, nullptr, false);
            ASSERT_TRUE(doc.is_object()) << r->body.substr(0, 200);
            for (const auto& k : e.keys) EXPECT_TRUE(doc.contains(k)) << "no key " << k << " in " << r->body.substr(0, 200);
        }
        // The query is cut off to match the form the headings are recorded in; without one, find
        // gives npos and the whole target is kept.
        exercised.insert(e.target.substr(0, e.target.find('?')));
    }
    server.stop();

    // Every path in a heading has an example, and every path the server answers is in a heading.
    for (const auto& p : documentedPaths)
        EXPECT_TRUE(exercised.contains(p) || p == "/index.html") << p << " has no example";
    for (const auto& p : PanelServer::paths())
        EXPECT_TRUE(documentedPaths.contains(p)) << p << " is not documented";
}

// serve --watch: a changed panel file makes the panel anew; one that no longer parses leaves
// the last good panel running and says why, until it parses again.
TEST(HttpApi, WatchReloadsThePanelFile)
{
    // The process id keeps runs going on at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("gaugebench-watch-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "p.toml";
    // The title's length also sets how far ahead the file is stamped: "fourth!" has seven
    // characters, so seven seconds.
    const auto writePanel = [&](const std::string& title, const std::string& extra = "") {
        // The temporary stream closes at the end of this statement, so its last write comes before
        // the time stamp is set and cannot replace it.
        std::ofstream(file) << "[panel]\ntitle = \"" << title << "\"\n[modules]\nlorvic = \"" << GAU_DIR
                            << "/lorvic.gau\"\n[[gauge]]\nid = \"knots\"\nmodule = \"lorvic\"\ngauge = \"knots\"\n"
                            << "x = 0\ny = 0\n" << extra;
        // A new modification time even on a coarse clock.
        fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(title.size()));
    };
    writePanel("first");
    const PanelPaths paths = commands::panelPaths("");
    auto panel = openPanelArgument(file, paths);
    ASSERT_TRUE(panel) << panel.error().message;
    auto bench = PanelBench::open(std::move(*panel));
    ASSERT_TRUE(bench) << bench.error().message;
    ServeOptions options{.port = 0, .watch = true, .updateMs = 10};
    options.panelFiles = {file};
    // Holds file and paths by reference; both are declared before the server and so outlive it.
    options.reopen = [&]() -> gaugebench::Result<std::unique_ptr<PanelBench>> {
        auto p = openPanelArgument(file, paths);
        if (!p) return p.error();
        return PanelBench::open(std::move(*p));
    };
    LiveServer server(std::move(*bench), std::move(options));
    auto port = server.start();
    ASSERT_TRUE(port) << port.error().message;
    httplib::Client client("127.0.0.1", *port);
    // Set before any reload, so that the first one can show the value carried over to the new
    // panel.
    const auto set = client.Post("/api/set", R"({"token": "airspeed", "value": 300})", "application/json");
    ASSERT_TRUE(set && set->status == 200);

    // Polls (at most 200 times, 50 ms apart) until the state says what is wanted.
    const auto until = [&](const std::function<bool(const nlohmann::json&, const nlohmann::json&)>& wanted) {
        for (int i = 0; i < 200; ++i) {
            const auto p = client.Get("/api/panel"), s = client.Get("/api/state");
            if (p && s && wanted(nlohmann::json::parse(p->body), nlohmann::json::parse(s->body))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    writePanel("second");
    EXPECT_TRUE(until([](const auto& p, const auto& s) {
        return p["title"] == "second" && s["values"]["61"] == 300 && s["watchError"] == "";
    })) << "the panel file's change never showed, or lost the airspeed";
    // The extra table repeats the id "knots" and names no module or gauge. The title must
    // therefore stay "second", with an error that starts with the file's name.
    writePanel("third", "[[gauge]]\nid = \"knots\"\n");
    EXPECT_TRUE(until([](const auto& p, const auto& s) {
        return p["title"] == "second" && s["watchError"].template get<std::string>().find("p.toml:") == 0;
    })) << "a panel that no longer parses must keep the last good one and say why";
    writePanel("fourth!");
    EXPECT_TRUE(until([](const auto& p, const auto& s) { return p["title"] == "fourth!" && s["watchError"] == ""; }));
    // Stopped before the folder goes, so the watcher never sees its file vanish.
    server.stop();
    fs::remove_all(dir);
}

}  // namespace
