// The live panel's push channel and its shared frames, through a real server on 127.0.0.1:
// a change arrives as an event on /api/events, the page's Host and Origin rules hold there,
// the streams' cap holds, a client that never reads holds up no one, and many clients asking
// for a frame that keeps changing all get it.
#include "gaugebench/panel_server.h"
#include "live_server.h"
#include "loopback_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace gaugebench;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The lorvic module's knots gauge `gauges` times over.
std::unique_ptr<PanelBench> knotsPanel(int gauges)
{
    Panel p;
    p.file = "events.toml";
    p.width = p.height = 2000;
    p.modules = {{"lorvic", std::filesystem::path(GAU_DIR) / "lorvic.gau"}};
    for (int i = 0; i < gauges; ++i)
        p.gauges.push_back({i == 0 ? "knots" : "knots" + std::to_string(i), "lorvic", "knots", (i * 37) % 1800, (i * 53) % 1800, {}});
    EXPECT_TRUE(loadModuleVariables(p));
    auto bench = PanelBench::open(std::move(p));
    EXPECT_TRUE(bench) << bench.error().message;
    return bench ? std::move(*bench) : nullptr;
}

int setAirspeed(int port, double knots)
{
    const std::string body = R"({"token": "airspeed", "value": )" + std::to_string(knots) + "}";
    const std::string request = "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    return loopback::roundTrip(port, request).status;
}

// One event stream, read as a browser reads it: the answer's head, then its chunked body
// taken apart into events. Every read gives up after the connection's timeout.
class EventStream {
public:
    EventStream(int port, std::string_view headers = {}, std::chrono::milliseconds timeout = std::chrono::seconds(5))
        : fd_(loopback::connectTo(port, timeout))
    {
        const std::string request = loopback::get(port, "/api/events", headers, true);
        if (fd_ >= 0)
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ~EventStream()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // The answer's status (0 for none), once its head is in.
    int status()
    {
        while (head_.empty()) {
            if (const auto end = raw_.find("\r\n\r\n"); end != std::string::npos) {
                head_ = raw_.substr(0, end + 4);
                raw_.erase(0, end + 4);
            } else if (!fill()) {
                return 0;
            }
        }
        return head_.starts_with("HTTP/1.1 ") ? std::atoi(head_.c_str() + 9) : 0;
    }
    const std::string& head() { status(); return head_; }
    std::string rest()
    {
        while (fill()) {
        }
        return raw_;
    }
    // The next event's data as JSON; none when the stream ends or the read times out.
    std::optional<json> next()
    {
        if (status() != 200)
            return std::nullopt;
        for (;;) {
            if (const auto data = body_.find("data: "); data != std::string::npos) {
                if (const auto end = body_.find("\n\n", data); end != std::string::npos) {
                    json j = json::parse(body_.substr(data + 6, end - data - 6), nullptr, false);
                    body_.erase(0, end + 2);
                    return j;
                }
            }
            if (!dechunk() && !fill())
                return std::nullopt;
        }
    }
    // The first event for which `wanted` holds, read within `within`.
    std::optional<json> until(const std::function<bool(const json&)>& wanted,
                              std::chrono::milliseconds within = std::chrono::seconds(5))
    {
        for (const auto end = Clock::now() + within; Clock::now() < end;) {
            auto e = next();
            if (!e)
                return std::nullopt;
            if (wanted(*e))
                return e;
        }
        return std::nullopt;
    }

private:
    bool fill()
    {
        char buf[65536];
        const ssize_t n = fd_ < 0 ? -1 : recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        raw_.append(buf, static_cast<size_t>(n));
        return true;
    }
    // Moves one whole chunk from the raw bytes to the body; false when none is whole yet.
    bool dechunk()
    {
        const auto line = raw_.find("\r\n");
        if (line == std::string::npos)
            return false;
        const size_t size = std::strtoul(raw_.c_str(), nullptr, 16);
        if (raw_.size() < line + 2 + size + 2)
            return false;
        body_.append(raw_, line + 2, size);
        raw_.erase(0, line + 2 + size + 2);
        return true;
    }

    int fd_ = -1;
    std::string raw_, head_, body_;
};

struct Served {
    std::unique_ptr<LiveServer> server;
    int port = 0;
    explicit Served(int gauges, ServeOptions options = {.port = 0, .updateMs = 10})
    {
        auto bench = knotsPanel(gauges);
        if (!bench)
            return;
        server = std::make_unique<LiveServer>(std::move(bench), std::move(options));
        auto bound = server->start();
        EXPECT_TRUE(bound) << bound.error().message;
        port = bound ? *bound : 0;
    }
};

TEST(EventStream, AVariableChangeArrivesAsAnEvent)
{
    Served served(1);
    ASSERT_GT(served.port, 0);
    EventStream stream(served.port);
    ASSERT_EQ(stream.status(), 200) << stream.head();
    EXPECT_NE(stream.head().find("Content-Type: text/event-stream"), std::string::npos) << stream.head();
    const auto first = stream.next();
    ASSERT_TRUE(first) << "no first event: the state as the stream opens";
    EXPECT_TRUE(first->contains("gauges") && first->contains("values")) << first->dump().substr(0, 200);
    const uint64_t serial = (*first)["gauges"]["knots"]["serial"];

    ASSERT_EQ(setAirspeed(served.port, 250), 200);
    const auto set = stream.until([](const json& s) { return s["values"]["61"] == 250.0; });
    ASSERT_TRUE(set) << "the change never arrived";
    // The needle walks to its reading one update at a time, each step an event with a new
    // frame serial, until it stands.
    const auto settled = stream.until([](const json& s) {
        return s["gauges"]["knots"]["reading"] == 250.0 && s["gauges"]["knots"]["moving"] == false;
    });
    ASSERT_TRUE(settled) << "the needle never settled in the events";
    EXPECT_GT((*settled)["gauges"]["knots"]["serial"].get<uint64_t>(), serial);
}

// The same rules as for pictures: only this machine's own page may follow the bench.
TEST(EventStream, OnlyTheBenchsOwnPageMayFollowIt)
{
    Served served(1);
    ASSERT_GT(served.port, 0);
    const std::string self = "http://127.0.0.1:" + std::to_string(served.port);
    struct Case {
        const char* name;
        std::string headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"the bench's own page", "Origin: " + self + "\r\nSec-Fetch-Site: same-origin\r\n", 200},
        {"a script (no Origin)", "", 200},
        {"another site's page by Sec-Fetch-Site", "Sec-Fetch-Site: cross-site\r\n", 403},
        {"another site's page by Origin", "Origin: http://evil.test\r\n", 403},
        {"another site's page by Referer", "Referer: http://evil.test/page.html\r\n", 403},
        {"a second Origin", "Origin: " + self + "\r\nOrigin: http://evil.test\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventStream stream(served.port, c.headers);
        EXPECT_EQ(stream.status(), c.status) << stream.head();
        if (c.status == 200)
            EXPECT_TRUE(stream.next());
    }
    // Another host name (DNS rebinding) is refused before any rule of the page's.
    const std::string rebound = "GET /api/events HTTP/1.1\r\nHost: evil.test:" + std::to_string(served.port) +
                                "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(loopback::roundTrip(served.port, rebound).status, 403);
}

TEST(EventStream, TheCapOnStreamsHoldsAndAClosedOneFreesItsPlace)
{
    Served served(1, ServeOptions{.port = 0, .updateMs = 10, .maxEventStreams = 3});
    ASSERT_GT(served.port, 0);
    std::vector<std::unique_ptr<EventStream>> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(std::make_unique<EventStream>(served.port));
        ASSERT_EQ(open.back()->status(), 200);
        ASSERT_TRUE(open.back()->next());
    }
    EventStream oneMore(served.port, "Connection: close\r\n");
    EXPECT_EQ(oneMore.status(), 503);
    EXPECT_NE(oneMore.head().find("Retry-After: 1"), std::string::npos) << oneMore.head();
    EXPECT_NE(oneMore.rest().find("3 event streams are open"), std::string::npos);
    // Each open stream still gets its changes.
    ASSERT_EQ(setAirspeed(served.port, 180), 200);
    for (auto& s : open)
        EXPECT_TRUE(s->until([](const json& st) { return st["values"]["61"] == 180.0; }));
    // A stream whose client went away (on a settled panel: nothing to send it) gives its place.
    ASSERT_TRUE(open[0]->until([](const json& st) { return st["gauges"]["knots"]["moving"] == false; }));
    open.erase(open.begin());
    bool reopened = false;
    for (int i = 0; i < 100 && !reopened; ++i) {
        EventStream again(served.port);
        reopened = again.status() == 200;
        if (!reopened)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(reopened) << "the closed stream's place was never freed";
}

// A client that opens a stream and never reads while large states keep coming: the others'
// events and answers come as before.
TEST(EventStream, AClientThatNeverReadsStallsNoOne)
{
    Served served(120);   // a state of about 60 KB, sent many times a second while needles move
    ASSERT_GT(served.port, 0);
    // Its receive buffer small before it connects, so that the window it offers stays small.
    const int stuck = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stuck, 0);
    const int small = 4096;
    setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const timeval wait{5, 0};
    setsockopt(stuck, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(served.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(stuck, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = loopback::get(served.port, "/api/events", {}, true);
    ::send(stuck, request.data(), request.size(), MSG_NOSIGNAL);

    EventStream reader(served.port);
    ASSERT_EQ(reader.status(), 200);
    ASSERT_TRUE(reader.next());
    // Two seconds of changes: the needles swing end to end, each update a new state.
    for (int round = 0; round < 8; ++round) {
        const double knots = round % 2 ? 20 : 340;
        ASSERT_EQ(setAirspeed(served.port, knots), 200);
        const auto t0 = Clock::now();
        EXPECT_TRUE(reader.until([&](const json& s) { return s["values"]["61"] == knots; }, std::chrono::seconds(2)))
            << "round " << round << ": the reading stream fell behind the stuck one";
        const auto state = loopback::roundTrip(served.port, loopback::get(served.port, "/api/state"));
        EXPECT_EQ(state.status, 200);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    close(stuck);
}

// Many clients keep asking for the frame of a gauge whose needle keeps moving: every one of
// them is answered 200, none is turned away busy, however many ask for a frame under way.
TEST(SharedFrames, ConcurrentRequestsForAChangingFrameAllGet200)
{
    Served served(1);
    ASSERT_GT(served.port, 0);
    std::atomic<bool> moving{true};
    std::thread mover([&] {
        for (int i = 0; moving; ++i) {
            setAirspeed(served.port, i % 2 ? 30 : 330);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    constexpr int kClients = 150, kRequests = 20;
    std::vector<std::vector<int>> statuses(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            loopback::Connection connection(served.port, std::chrono::seconds(10));
            for (int i = 0; i < kRequests && connection.open(); ++i) {
                if (!connection.send(loopback::get(served.port, "/api/frame?gauge=knots", {}, true)))
                    break;
                const auto reply = connection.next();
                statuses[c].push_back(reply.status);
                if (reply.status == 200)
                    EXPECT_EQ(reply.body.substr(1, 3), "PNG");
            }
        });
    for (auto& t : clients)
        t.join();
    moving = false;
    mover.join();
    std::map<int, int> counted;
    for (const auto& s : statuses) {
        EXPECT_EQ(s.size(), size_t(kRequests)) << "a client's connection ended early";
        for (int status : s)
            ++counted[status];
    }
    EXPECT_EQ(counted, (std::map<int, int>{{200, kClients * kRequests}}));
}

}  // namespace
