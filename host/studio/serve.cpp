/*
 * Serves a web page and a JSON API on the loopback interface through which a browser watches and
 * drives a PanelBench. The constructor registers the routes, bind() obtains the port, and run()
 * then blocks, answering requests while a ticker thread updates the bench once per period. Request
 * handlers and the ticker share the bench and watchError, so both take the same mutex before
 * touching them. Handlers check the form of their input first, answer 400 when it is wrong, and
 * otherwise reply with JSON or PNG built under that lock. stop() makes the server quit listening,
 * after which run() joins the ticker and returns.
 */
#include "serve.hpp"

#include "assets.hpp"
#include "tokens.hpp"

#include <cairo.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

using nlohmann::json;

namespace studio {

namespace {

// Matches by suffix, case-sensitively: "/index.html" gives text/html, while "/INDEX.HTML" or an
// unlisted extension falls through to the generic binary type.
const char* contentType(std::string_view path)
{
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".js"))   return "text/javascript; charset=utf-8";
    if (path.ends_with(".css"))  return "text/css; charset=utf-8";
    if (path.ends_with(".toml")) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// The bench changes between requests, so no-store keeps a browser from showing an old answer.
void reply(httplib::Response& res, int status, const json& body)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), "application/json");
}

void badRequest(httplib::Response& res, const std::string& message)
{
    reply(res, 400, json{{"error", message}});
}

// A module that faults while the bench runs it is the module's failure, not the request's.
void benchError(httplib::Response& res, const gaugebench::Error& e)
{
    const bool request = e.kind == gaugebench::ErrorKind::Usage;
    reply(res, request ? 400 : 500, json{{"error", e.message}});
}

// On nullopt the 400 reply is already written, so a caller only has to return. Arrays and bare
// values are refused too, because the handlers look fields up by key.
std::optional<json> body(const httplib::Request& req, httplib::Response& res)
{
    // With exceptions turned off, malformed text comes back as a discarded value instead of
    // throwing, and the next check turns it into a 400.
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        badRequest(res, "request body must be a JSON object");
        return std::nullopt;
    }
    return j;
}

// A whole number within [lo, hi] from a JSON field; nullopt with the reason in `why`.
std::optional<int64_t> wholeNumber(const json& j, const char* key, int64_t lo, int64_t hi, std::string& why)
{
    if (!j.contains(key)) {
        why = std::string("missing \"") + key + "\"";
        return std::nullopt;
    }
    // The operator on a const json requires the key to exist, so the contains() check above has to
    // come first.
    const json& v = j[key];
    double d = 0;
    // A client may write a whole number as a float: 3.0 equals its floor and is accepted, 3.5 is
    // not. Strings and booleans reach the last branch.
    if (v.is_number_integer() || v.is_number_unsigned())
        d = v.get<double>();
    else if (v.is_number_float() && std::isfinite(v.get<double>()) && v.get<double>() == std::floor(v.get<double>()))
        d = v.get<double>();
    else {
        why = std::string("\"") + key + "\" must be a whole number";
        return std::nullopt;
    }
    // The range is tested while the value is still a double, since casting one that does not fit
    // int64_t is undefined. With lo 0 and hi 65535, 65535 passes and 65536 or -1 is refused.
    if (d < double(lo) || d > double(hi)) {
        why = std::string("\"") + key + "\" must be from " + std::to_string(lo) + " to " + std::to_string(hi);
        return std::nullopt;
    }
    return static_cast<int64_t>(d);
}

// Forms the second half of a failure's label, after the gauge names; a code without wording here
// still gets a readable text, such as "action 7".
std::string actionText(uint32_t action)
{
    switch (action) {
    case 1:  return "holds its reading";
    case 2:  return "reads zero";
    default: return "action " + std::to_string(action);
    }
}

// JSON has no NaN or infinity, so an absent value and a non-finite one both reach the page as
// null.
json number(const std::optional<double>& v)
{
    if (!v || !std::isfinite(*v))
        return nullptr;
    return *v;
}

}  // namespace

// Handlers run on the HTTP library's threads and tick() on its own. Anything reached through
// bench, and watchError, needs mutex; running and stopping are atomic because they are read
// without it.
struct PanelServer::Impl {
    std::unique_ptr<PanelBench> bench;
    ServeOptions options;
    std::mutex mutex;                 // every touch of the bench (the emulators are not thread-safe)
    std::string watchError;           // the last reload failure, shown on the page
    httplib::Server server;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};   // stop() asked, perhaps before the server listened
    // Used only for the ticker's sleep. Keeping it apart from mutex lets requests use the bench
    // while the ticker waits.
    std::mutex tickMutex;
    std::condition_variable tickWake;
    // Written by bind() and read by the Host check on each request, so it has to be set before
    // run() starts serving.
    int port = 0;

    // The caller must hold mutex. This is the full description of the panel, with layout, ranges
    // and labels; stateJson() carries the smaller set that changes as the bench runs.
    json panelJson()
    {
        const Panel& p = bench->panel();
        json gauges = json::array();
        for (const auto& g : bench->gauges()) {
            json areas = json::array();
            for (const auto& a : g.areas)
                areas.push_back({{"kind", a.child ? "child" : "parent"},
                                 {"x", a.x}, {"y", a.y}, {"w", a.width}, {"h", a.height},
                                 {"cursor", a.cursor == 5 ? "hand" : a.cursor == -1 ? "none" : std::to_string(a.cursor)},
                                 {"clickable", a.clickable},
                                 {"helpId", a.helpId},
                                 {"tooltip", gaugebench::tooltipText(a.helpId)}});
            gauges.push_back({{"id", g.placed.id}, {"gauge", g.placed.gauge}, {"module", g.placed.module},
                              {"x", g.placed.x}, {"y", g.placed.y}, {"width", g.width}, {"height", g.height},
                              {"pixelWidth", g.pixels.x}, {"pixelHeight", g.pixels.y},
                              {"helpId", g.helpId}, {"tooltip", gaugebench::tooltipText(g.helpId)},
                              {"underlay", !g.underlayPng.empty()},
                              {"areas", areas}});
        }
        json tokens = json::array();
        for (uint32_t t : bench->tokens()) {
            const TokenInfo info = p.tokens.info(t);
            tokens.push_back({{"token", t}, {"name", info.name}, {"label", info.label},
                              {"min", info.min}, {"max", info.max}, {"step", info.step},
                              {"value", bench->value(t)}});
        }
        json failures = json::array();
        for (const auto& f : bench->failures()) {
            // Joins the gauge names with commas: gauges "a" and "b" with action 1 give the label
            // "a, b holds its reading".
            std::string who;
            for (const auto& g : f.gauges)
                who += (who.empty() ? "" : ", ") + g;
            failures.push_back({{"key", f.key}, {"label", who + " " + actionText(f.action)},
                                {"action", f.action}, {"gauges", f.gauges},
                                {"active", bench->failureActive(f.key)}});
        }
        return {{"title", p.title.empty() ? "gaugebench" : p.title},
                {"width", bench->panelWidth()}, {"height", bench->panelHeight()},
                {"background", p.background}, {"mouseAreas", options.mouseAreas},
                {"gauges", gauges}, {"tokens", tokens}, {"failures", failures}};
    }

    // The caller must hold mutex, which also makes the snapshot consistent: no update or reload
    // can fall between the gauges and the values.
    json stateJson()
    {
        json gauges = json::object();
        for (const auto& g : bench->gauges()) {
            json s = {{"serial", g.state.serial}, {"reading", number(g.state.reading)},
                      {"angle", number(g.state.angle)}, {"moving", g.state.moving}};
            s["icon"] = g.state.icon ? json(*g.state.icon) : json(nullptr);
            gauges[g.placed.id] = s;
        }
        // JSON object keys are strings, so a token is written in decimal: token 16 appears under
        // "16".
        json values = json::object();
        for (uint32_t t : bench->tokens())
            values[std::to_string(t)] = bench->value(t);
        json failures = json::array();
        for (const auto& f : bench->failures())
            failures.push_back({{"key", f.key}, {"active", bench->failureActive(f.key)}});
        json events = json::array();
        for (const auto& e : bench->events())
            events.push_back({{"seq", e.seq}, {"id", e.id}, {"value", e.value}});
        return {{"gauges", gauges}, {"values", values}, {"failures", failures}, {"events", events},
                {"reload", bench->reloads()}, {"watchError", watchError}};
    }

    // Called once, from the constructor, before a port exists. The handlers capture the Impl
    // pointer and read port and bench when a request arrives, not at registration.
    void routes()
    {
        // Caps a request body at 65536 bytes, ample for the small JSON objects the POST routes
        // take.
        server.set_payload_max_length(64 * 1024);
        server.set_keep_alive_timeout(1);   // Ctrl-C does not wait long for an idle browser
        // Only this machine's own pages may drive the bench: a request whose Host is another
        // name (DNS rebinding) is refused, and changes must come as JSON, which a foreign page
        // cannot send here without a CORS preflight that this server never grants.
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            const std::string host = req.get_header_value("Host");
            const std::string p = ":" + std::to_string(port);
            if (host != "127.0.0.1" + p && host != "localhost" + p) {
                reply(res, 403, json{{"error", "open the bench at http://127.0.0.1" + p + "/"}});
                return httplib::Server::HandlerResponse::Handled;
            }
            // A prefix test, so that "application/json; charset=utf-8" is accepted too.
            if (req.method == "POST" && !req.get_header_value("Content-Type").starts_with("application/json")) {
                reply(res, 415, json{{"error", "send the request body as application/json"}});
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        for (const auto& a : assets()) {
            if (a.path == "/jet.toml")
                continue;
            const std::string path(a.path);
            // The asset entry is captured by copy because the handler is called long after this
            // loop has ended.
            auto handler = [a](const httplib::Request&, httplib::Response& res) {
                res.set_content(std::string(a.body), contentType(a.path));
            };
            server.Get(path, handler);
            if (path == "/index.html")
                server.Get("/", handler);
        }

        server.Get("/api/panel", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            reply(res, 200, panelJson());
        });
        server.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            reply(res, 200, stateJson());
        });
        server.Get("/api/frame", [this](const httplib::Request& req, httplib::Response& res) {
            if (!req.has_param("gauge"))
                return badRequest(res, "missing ?gauge=ID");
            const std::string id = req.get_param_value("gauge");
            // Held from the look-up to the finished image, so that a reload by the ticker cannot
            // change the gauge in between.
            std::lock_guard lock(mutex);
            // Tested separately so that an unknown id is answered with 404 instead of the statuses
            // benchError() chooses from.
            if (!bench->gauge(id))
                return reply(res, 404, json{{"error", "no gauge '" + id + "' on the panel"}});
            auto png = bench->gaugePng(id);
            if (!png)
                return benchError(res, png.error());
            res.set_header("Cache-Control", "no-store");
            res.set_content(*png, "image/png");
        });
        server.Get("/api/underlay", [this](const httplib::Request& req, httplib::Response& res) {
            if (!req.has_param("gauge"))
                return badRequest(res, "missing ?gauge=ID");
            const std::string id = req.get_param_value("gauge");
            std::lock_guard lock(mutex);
            const auto* g = bench->gauge(id);
            // An unknown gauge and a gauge without an underlay image get the same 404; panelJson()
            // tells the page beforehand which gauges have one.
            if (!g || g->underlayPng.empty())
                return reply(res, 404, json{{"error", "no printed scale for '" + id + "'"}});
            res.set_header("Cache-Control", "no-store");
            res.set_content(g->underlayPng, "image/png");
        });
        server.Get("/api/panel.png", [this](const httplib::Request& req, httplib::Response& res) {
            const bool areas = req.has_param("areas") && req.get_param_value("areas") == "1";
            std::lock_guard lock(mutex);
            auto s = bench->renderPanel(areas);
            if (!s)
                return benchError(res, s.error());
            auto png = encodePng(*s);
            // The surface belongs to this handler once renderPanel() succeeds. Releasing it before
            // looking at png frees it on the failure path as well.
            cairo_surface_destroy(*s);
            if (!png)
                return benchError(res, png.error());
            res.set_header("Cache-Control", "no-store");
            res.set_content(*png, "image/png");
        });

        server.Post("/api/set", [this](const httplib::Request& req, httplib::Response& res) {
            auto j = body(req, res);
            if (!j)
                return;
            if (!j->contains("token"))
                return badRequest(res, "missing \"token\"");
            if (!j->contains("value") || !(*j)["value"].is_number())
                return badRequest(res, "\"value\" must be a number");
            const double value = (*j)["value"].get<double>();
            // Taken before the token is resolved, because names are looked up in the panel's own
            // token table.
            std::lock_guard lock(mutex);
            std::optional<uint32_t> token;
            // A token may be a name or a number from 0 to 4294967295. For -1, 1.5 or 4294967296 no
            // branch assigns it, and the request ends in the 400 below.
            const json& t = (*j)["token"];
            if (t.is_string())
                token = bench->panel().tokens.parse(t.get<std::string>());
            else if (t.is_number_unsigned() && t.get<uint64_t>() <= 0xFFFFFFFFull)
                token = static_cast<uint32_t>(t.get<uint64_t>());
            else if (t.is_number_integer() && t.get<int64_t>() >= 0 && t.get<int64_t>() <= 0xFFFFFFFFll)
                token = static_cast<uint32_t>(t.get<int64_t>());
            if (!token)
                return badRequest(res, "unknown token " + t.dump());
            if (auto r = bench->set(*token, value); !r)
                return benchError(res, r.error());
            // The value is read back from the bench, so the client sees what is stored there and
            // not an echo of its request.
            reply(res, 200, json{{"token", *token}, {"value", bench->value(*token)}});
        });

        server.Post("/api/failure", [this](const httplib::Request& req, httplib::Response& res) {
            auto j = body(req, res);
            if (!j)
                return;
            std::string why;
            // Key 0 is refused; the upper bound makes the later casts to uint32_t lossless.
            auto key = wholeNumber(*j, "key", 1, 0xFFFFFFFFll, why);
            if (!key)
                return badRequest(res, why);
            if (!j->contains("active") || !(*j)["active"].is_boolean())
                return badRequest(res, "\"active\" must be true or false");
            std::lock_guard lock(mutex);
            bench->setFailure(static_cast<uint32_t>(*key), (*j)["active"].get<bool>());
            reply(res, 200, json{{"key", *key}, {"active", bench->failureActive(static_cast<uint32_t>(*key))}});
        });

        server.Post("/api/click", [this](const httplib::Request& req, httplib::Response& res) {
            auto j = body(req, res);
            if (!j)
                return;
            if (!j->contains("gauge") || !(*j)["gauge"].is_string())
                return badRequest(res, "\"gauge\" must be a gauge id");
            std::string why;
            auto x = wholeNumber(*j, "x", 0, 65535, why);
            // y is examined only when x was good, so `why` still holds the message for the first
            // bad field.
            auto y = x ? wholeNumber(*j, "y", 0, 65535, why) : std::nullopt;
            if (!x || !y)
                return badRequest(res, why);
            const std::string id = (*j)["gauge"].get<std::string>();
            std::lock_guard lock(mutex);
            auto r = bench->click(id, static_cast<int32_t>(*x), static_cast<int32_t>(*y));
            if (!r)
                return benchError(res, r.error());
            json events = json::array();
            for (const auto& e : r->events)
                events.push_back({{"seq", e.seq}, {"id", e.id}, {"value", e.value}});
            reply(res, 200, json{{"clicked", r->result.called}, {"inside", r->result.hit.inside},
                                 {"result", r->result.call.eax}, {"events", events}});
        });

        // Also runs for error replies the handlers wrote themselves; the empty-body test leaves
        // their messages alone. An unknown path gets {"error":"HTTP 404"}.
        server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty())
                res.set_content(json{{"error", "HTTP " + std::to_string(res.status)}}.dump(), "application/json");
        });
        // Catches what escapes a handler, for example dump() throwing on text that is not valid
        // UTF-8. The details stay out of the reply.
        server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            reply(res, 500, json{{"error", "internal error"}});
        });
    }

    // The panel's clock: one update of every gauge per period, so a needle walks toward a
    // new reading at its rate limit; with --watch, rebuilt modules are reloaded.
    void tick()
    {
        // Starting at the current time makes the first pass check for rebuilt modules at once.
        auto nextWatch = std::chrono::steady_clock::now();
        while (running) {
            // A stop() that came before the server was listening could only set the flag. Each
            // pass looks again and carries it out once the server runs.
            if (stopping && server.is_running())
                server.stop();
            {
                // The inner scope releases the bench before the sleep below; otherwise requests
                // would be blocked for the whole period.
                std::lock_guard lock(mutex);
                if (options.watch && std::chrono::steady_clock::now() >= nextWatch) {
                    // At least 500 ms between checks, rounded up to the next pass: with a 200 ms
                    // period a check falls about every 600 ms.
                    nextWatch = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
                    auto r = bench->reloadChanged();
                    // Zero reloaded modules leaves an earlier error standing, since nothing has
                    // been rebuilt to cure it; only a successful reload clears the text.
                    if (!r)
                        watchError = r.error().message;
                    else if (*r > 0)
                        watchError.clear();
                }
                if (auto r = bench->update(); !r)
                    watchError = r.error().message;
            }
            // Sleeps one period but wakes early when run() clears running, so shutdown does not
            // wait out a long updateMs.
            std::unique_lock wait(tickMutex);
            tickWake.wait_for(wait, std::chrono::milliseconds(options.updateMs), [this] { return !running; });
        }
    }
};

// Takes ownership of the bench, which must not be null: the handlers and the ticker use it without
// a check.
PanelServer::PanelServer(std::unique_ptr<PanelBench> bench, ServeOptions options) : impl_(new Impl)
{
    impl_->bench = std::move(bench);
    impl_->options = options;
    impl_->routes();
}

// stop() only asks the server to quit and does not wait for run(), so run() must have returned
// before the object goes away.
PanelServer::~PanelServer() { stop(); }

Result<int> PanelServer::bind()
{
    // Loopback only: the page drives module code and is meant for the person at this machine.
    if (impl_->options.port == 0)
        impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    else if (impl_->server.bind_to_port("127.0.0.1", impl_->options.port))
        impl_->port = impl_->options.port;
    else
        impl_->port = -1;
    // Both ways of binding report failure as a port that is not positive. On success the caller
    // gets the real port, which matters when option 0 let the system choose one.
    if (impl_->port <= 0)
        return makeError(ErrorKind::Io, "cannot listen on 127.0.0.1:" + std::to_string(impl_->options.port) +
                                            " (port in use?)");
    return impl_->port;
}

// Blocks the calling thread until the server stops, and needs a successful bind() first. A stop()
// made earlier makes it return at once.
void PanelServer::run()
{
    if (impl_->stopping)
        return;
    // Set before the thread starts, because tick() leaves its loop as soon as it sees false.
    impl_->running = true;
    std::thread ticker([this] { impl_->tick(); });
    impl_->server.listen_after_bind();
    {
        // Changing the flag under tickMutex means it cannot slip in between the ticker's test of
        // running and its sleep, where the notification would be lost.
        std::lock_guard lock(impl_->tickMutex);
        impl_->running = false;
    }
    impl_->tickWake.notify_all();
    ticker.join();
}

void PanelServer::stop()
{
    if (!impl_)
        return;
    // Set before the server is looked at, so that a server not yet listening is stopped later by
    // tick(), or never started by run().
    impl_->stopping = true;
    if (impl_->server.is_running())
        impl_->server.stop();
}

}  // namespace studio
