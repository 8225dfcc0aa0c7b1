// The live panel's HTTP side: every request input is checked, a bad one gets a status and a
// message, and the bench keeps serving.
#include "studio/serve.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <thread>

using namespace studio;
using nlohmann::json;

namespace {

class Serve : public ::testing::Test {
protected:
    void SetUp() override
    {
        Panel p;
        p.file = "test.toml";
        p.modules = {{"lorvic", std::filesystem::path(GAU_DIR) / "lorvic.gau"}};
        p.gauges = {{"knots", "lorvic", "knots", 0, 0, {}}, {"Fuel_Selector", "lorvic", "Fuel_Selector", 230, 0, {}}};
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
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        const json j = json::parse(r->body, nullptr, false);
        ASSERT_TRUE(j.is_object() && j.contains("error")) << r->body;
        EXPECT_NE(j["error"].get<std::string>().find(c.message), std::string::npos) << r->body;
    }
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
    httplib::Headers foreign = {{"Host", "attacker.example:" + std::to_string(port)}};
    auto rebound = client->Get("/api/state", foreign);
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);

    // A plain form post from another site carries no JSON content type.
    auto form = client->Post("/api/set", R"({"token": 61, "value": 1})", "text/plain");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 415);
}

TEST_F(Serve, ThePageAndItsFramesComeFromTheBinary)
{
    auto page = client->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<script src=\"/app.js\""), std::string::npos);
    for (const char* asset : {"/app.js", "/style.css"}) {
        auto r = client->Get(asset);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << asset;
    }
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

}  // namespace
