#include "server_impl.h"

#include "serve_limits.h"
#include "page.h"
#include "gaugebench/debug_hooks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

namespace gaugebench {

using nlohmann::json;

namespace {

const char* contentType(std::string_view path)
{
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".js"))   return "text/javascript; charset=utf-8";
    if (path.ends_with(".css"))  return "text/css; charset=utf-8";
    if (path.ends_with(".toml")) return "text/plain; charset=utf-8";
    if (path.ends_with(".ico"))  return "image/x-icon";
    return "application/octet-stream";
}

// A whole number within [lo, hi] from a JSON field; nullopt with the reason in `why`.
std::optional<int64_t> wholeNumber(const json& j, const char* key, int64_t lo, int64_t hi, std::string& why)
{
    if (!j.contains(key)) {
        why = std::string("missing \"") + key + "\"";
        return std::nullopt;
    }
    const json& v = j[key];
    double d = 0;
    if (v.is_number_integer() || v.is_number_unsigned())
        d = v.get<double>();
    else if (v.is_number_float() && std::isfinite(v.get<double>()) && v.get<double>() == std::floor(v.get<double>()))
        d = v.get<double>();
    else {
        why = std::string("\"") + key + "\" must be a whole number";
        return std::nullopt;
    }
    if (d < double(lo) || d > double(hi)) {
        why = std::string("\"") + key + "\" must be from " + std::to_string(lo) + " to " + std::to_string(hi);
        return std::nullopt;
    }
    return static_cast<int64_t>(d);
}

const Asset* pageFile(const std::string& path)
{
    const std::string name = path == "/" ? "/index.html" : path;
    for (const auto& a : pageFiles())
        if (a.path == name)
            return &a;
    return nullptr;
}

// A page file as an answer, its bytes copied once for the server's life and shared.
Reply pageReply(const Asset& a)
{
    static const std::vector<std::shared_ptr<const std::string>> bytes = [] {
        std::vector<std::shared_ptr<const std::string>> all;
        for (const auto& file : pageFiles())
            all.push_back(std::make_shared<const std::string>(file.body));
        return all;
    }();
    Reply r;
    r.contentType = contentType(a.path);
    r.noStore = false;
    r.shared = bytes[static_cast<size_t>(&a - pageFiles().data())];
    return r;
}

}  // namespace

// Every route of the API, the one list of them: a GET route reads its arguments from the
// query string, a POST route gets the request's JSON object. Beside these, GET of / and of
// the page's own files (web/).
// A picture route has no answer of its own: pictureRoute() answers it now or queues it
// for the picture threads.
const PanelServer::Impl::Route PanelServer::Impl::kRoutes[] = {
    {false, "/api/panel", &Impl::panelRoute, false},      // gauges, places, mouse areas, tooltips, tokens, failures
    {false, "/api/state", &Impl::stateRoute, false},      // frame serials, readings, values, failures, key events
    {false, "/api/events", nullptr, false, true},         // the same state pushed as it changes (server-sent events)
    {false, "/api/frame", nullptr, true},                 // ?gauge=ID: the gauge as PNG, at its own pixel size
    {false, "/api/underlay", &Impl::underlayRoute, false},  // ?gauge=ID: its printed scale as PNG
    {false, "/api/log", &Impl::logRoute, false},          // what each module wrote (OutputDebugString, stdout...)
    {false, "/api/panel.png", nullptr, true},             // the whole panel; ?areas=1 draws the mouse areas
    {true, "/api/set", &Impl::setRoute, false},           // {"token": "airspeed" | 61, "value": 250}
    {true, "/api/failure", &Impl::failureRoute, false},   // {"key": 20, "active": true}
    {true, "/api/click", &Impl::clickRoute, false},       // {"gauge": "Fuel_Selector", "x": 50, "y": 50}
    {false, "/api/replay", &Impl::replayRoute, false},    // replay --serve: {"update", "updates", "difference"}
    {true, "/api/replay/seek", &Impl::replaySeekRoute, false},   // {"update": 5000}: the panel at that update
};


// The event stream: its first event the state as it is; each change after it one more.
MHD_Result PanelServer::Impl::eventsRoute(MHD_Connection* c, Request& req)
{
    if (auto held = heldByDebugger())
        return answer(c, *held);
    req.stream = true;
    connections.answering(c);
    std::shared_ptr<const std::string> state;
    {
        std::lock_guard lock(mutex);
        state = std::make_shared<const std::string>(jsonReply(200, stateJson()).body);
    }
    return streams->open(c, std::move(state));
}

// A picture route: answered now (a refusal, a frame that has not changed), or queued.
std::optional<Reply> PanelServer::Impl::pictureRoute(const std::string& path, MHD_Connection* c, Request& req)
{
    auto job = std::make_shared<PictureJob>();
    uint64_t serial = 0;
    if (path == "/api/panel.png") {
        job->wholePanel = true;
        job->mouseAreas = argument(c, "areas") == "1";
        std::lock_guard lock(mutex);
        if (const uint64_t cost = bench->panelCost(); cost > kMaxPictureCost)
            return tooCostly("the whole panel (" + std::to_string(bench->panelWidth()) + " x " +
                                 std::to_string(bench->panelHeight()) + " pixels, " +
                                 std::to_string(bench->gauges().size()) + " gauges)",
                             cost);
    } else {
        const auto id = argument(c, "gauge");
        if (!id)
            return badRequest("missing ?gauge=ID");
        std::lock_guard lock(mutex);
        const auto* g = bench->gauge(*id);
        if (!g)
            return jsonReply(404, json{{"error", "no gauge '" + *id + "' on the panel"}});
        // A frame the gauge still shows is answered at once, its bytes shared.
        if (auto kept = pictures.keptFrame(g->placed.id, g->state.serial))
            return pngReply(std::move(kept));
        job->gauge = g->placed.id;
        serial = g->state.serial;
    }
    if (auto now = pictures.queue(c, job, connections, serial))
        return now;
    req.picture = std::move(job);
    return std::nullopt;
}

// --- routes ----------------------------------------------------------------------------

Reply PanelServer::Impl::panelRoute(MHD_Connection*, const json&)
{
    std::lock_guard lock(mutex);
    return jsonReply(200, panelJson());
}

Reply PanelServer::Impl::stateRoute(MHD_Connection*, const json&)
{
    std::lock_guard lock(mutex);
    return jsonReply(200, stateJson());
}

Reply PanelServer::Impl::logRoute(MHD_Connection*, const json&)
{
    std::lock_guard lock(mutex);
    json modules = json::array();
    for (const auto& m : bench->moduleFiles()) {
        json lines = json::array();
        for (const ModuleOutputLine& l : m.module->output())
            lines.push_back({{"function", l.function}, {"text", l.text}, {"where", l.where}});
        json gauges = json::array();
        for (const auto& g : bench->gauges())
            if (g.module == m.module)
                gauges.push_back(g.placed.id);
        modules.push_back({{"module", m.path.filename().string()}, {"gauges", std::move(gauges)},
                           {"written", m.module->outputWritten()}, {"lines", std::move(lines)}});
    }
    return jsonReply(200, json{{"modules", std::move(modules)}});
}

Reply PanelServer::Impl::underlayRoute(MHD_Connection* c, const json&)
{
    const auto id = argument(c, "gauge");
    if (!id)
        return badRequest("missing ?gauge=ID");
    std::lock_guard lock(mutex);
    const auto* g = bench->gauge(*id);
    if (!g || g->underlayPng.empty())
        return jsonReply(404, json{{"error", "no printed scale for '" + *id + "'"}});
    return pngReply(g->underlayPng);
}

Reply PanelServer::Impl::setRoute(MHD_Connection*, const json& j)
{
    if (!j.contains("token"))
        return badRequest("missing \"token\"");
    // JSON has no NaN or infinity: "nan", "inf" and "-inf" as text are those test inputs.
    static const std::map<std::string, double> named = {{"nan", std::numeric_limits<double>::quiet_NaN()},
                                                        {"inf", std::numeric_limits<double>::infinity()},
                                                        {"-inf", -std::numeric_limits<double>::infinity()}};
    const bool text = j.contains("value") && j["value"].is_string() && named.count(j["value"].get<std::string>());
    if (!j.contains("value") || !(j["value"].is_number() || text))
        return badRequest("\"value\" must be a number, or \"nan\", \"inf\" or \"-inf\"");
    const double value = text ? named.at(j["value"].get<std::string>()) : j["value"].get<double>();
    std::lock_guard lock(mutex);
    std::optional<uint32_t> token;
    const json& t = j["token"];
    if (t.is_string())
        token = bench->panel().tokens.parse(t.get<std::string>());
    else if (t.is_number_unsigned() && t.get<uint64_t>() <= 0xFFFFFFFFull)
        token = static_cast<uint32_t>(t.get<uint64_t>());
    else if (t.is_number_integer() && t.get<int64_t>() >= 0 && t.get<int64_t>() <= 0xFFFFFFFFll)
        token = static_cast<uint32_t>(t.get<int64_t>());
    if (!token)
        return badRequest("unknown token " + t.dump());
    if (auto r = bench->set(*token, value); !r)
        return benchError(r.error());
    return jsonReply(200, json{{"token", *token}, {"value", bench->value(*token)}});
}

Reply PanelServer::Impl::failureRoute(MHD_Connection*, const json& j)
{
    std::string why;
    auto key = wholeNumber(j, "key", 1, 0xFFFFFFFFll, why);
    if (!key)
        return badRequest(why);
    if (!j.contains("active") || !j["active"].is_boolean())
        return badRequest("\"active\" must be true or false");
    std::lock_guard lock(mutex);
    bench->setFailure(static_cast<uint32_t>(*key), j["active"].get<bool>());
    return jsonReply(200, json{{"key", *key}, {"active", bench->failureActive(static_cast<uint32_t>(*key))}});
}

Reply PanelServer::Impl::clickRoute(MHD_Connection*, const json& j)
{
    if (!j.contains("gauge") || !j["gauge"].is_string())
        return badRequest("\"gauge\" must be a gauge id");
    std::string why;
    auto x = wholeNumber(j, "x", 0, 65535, why);
    auto y = x ? wholeNumber(j, "y", 0, 65535, why) : std::nullopt;
    if (!x || !y)
        return badRequest(why);
    const std::string id = j["gauge"].get<std::string>();
    std::lock_guard lock(mutex);
    auto r = bench->click(id, static_cast<int32_t>(*x), static_cast<int32_t>(*y));
    if (!r)
        return benchError(r.error());
    json events = json::array();
    for (const auto& e : r->events)
        events.push_back(eventJson(e));
    return jsonReply(200, json{{"clicked", r->result.called}, {"inside", r->result.hit.inside},
                               {"result", r->result.call.eax}, {"events", events}});
}

const PanelServer::Impl::Route* PanelServer::Impl::route(const std::string& path)
{
    for (const Route& r : kRoutes)
        if (r.path == path)
            return &r;
    return nullptr;
}


// While a debugger holds the run stopped (module code waits, the bench with it), the API says
// so at once instead of waiting for the bench.
std::optional<Reply> PanelServer::Impl::heldByDebugger()
{
    for (bool free = !debuggerOffer(); !free; std::this_thread::sleep_for(std::chrono::microseconds(200)))
        if (debuggerHoldsRun())
            return jsonReply(503, json{{"stopped", "the debugger holds the run"}, {"error", "the debugger holds the run (continue in gdb)"}});
        else if ((free = mutex.try_lock()))
            mutex.unlock();
    return std::nullopt;
}

Reply PanelServer::Impl::getRoute(const std::string& path, MHD_Connection* c)
{
    if (const Asset* a = pageFile(path))
        return pageReply(*a);
    if (auto held = heldByDebugger()) return *held;
    if (const Route* r = route(path); r && !r->post && r->answer)
        return (this->*r->answer)(c, json());
    return jsonReply(404, json{{"error", "nothing at " + path}});
}

Reply PanelServer::Impl::postRoute(const std::string& path, const std::string& text, MHD_Connection* c)
{
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return badRequest("request body must be a JSON object");
    if (auto held = heldByDebugger()) return *held;
    if (const Route* r = route(path); r && r->post)
        return (this->*r->answer)(c, j);
    return jsonReply(404, json{{"error", "nothing at " + path}});
}

bool PanelServer::Impl::isPostRoute(const std::string& path)
{
    const Route* r = route(path);
    return r && r->post;
}

bool PanelServer::Impl::isPictureRoute(const std::string& path)
{
    const Route* r = route(path);
    return r && r->picture;
}

bool PanelServer::Impl::isStreamRoute(const std::string& path)
{
    const Route* r = route(path);
    return r && r->stream;
}

// Whether the request comes from a page of another site: its browser says so
// (Sec-Fetch-Site), or its Origin or Referer is not this bench. Requests without those
// headers (a script, curl, an address typed in) are the user's own.
std::optional<std::string> PanelServer::Impl::foreignRequest(MHD_Connection* c) const
{
    const std::string p = ":" + std::to_string(port);
    const auto ours = [&](std::string_view origin) {
        return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
    };
    const std::string site = header(c, "Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none")
        return "a " + site + " request";
    if (const std::string origin = header(c, "Origin"); !origin.empty() && !ours(origin))
        return "a request from " + origin;
    if (const std::string referer = header(c, "Referer"); !referer.empty()) {
        const auto scheme = referer.find("://");
        const auto end = scheme == std::string::npos ? std::string::npos : referer.find('/', scheme + 3);
        if (!ours(std::string_view(referer).substr(0, end)))
            return "a request from a page at " + referer.substr(0, end);
    }
    return std::nullopt;
}

bool PanelServer::Impl::isGetRoute(const std::string& path)
{
    const Route* r = route(path);
    return (r && !r->post) || pageFile(path);
}

// Checks that need only the request line and headers: answered before any body is read.
std::optional<Reply> PanelServer::Impl::screen(MHD_Connection* c, const std::string& method, const std::string& path)
{
    // Only this machine's own pages may drive the bench: a request whose Host is another
    // name (DNS rebinding) is refused, and changes must come as JSON, which a foreign page
    // cannot send here without a CORS preflight that this server never grants.
    const std::string host = header(c, MHD_HTTP_HEADER_HOST);
    const std::string p = ":" + std::to_string(port);
    if (host != "127.0.0.1" + p && host != "localhost" + p)
        return jsonReply(403, json{{"error", "open the bench at http://127.0.0.1" + p + "/"}});
    if (!isGetRoute(path) && !isPostRoute(path))
        return jsonReply(404, json{{"error", "nothing at " + path}});
    const bool post = method == MHD_HTTP_METHOD_POST;
    if (post != isPostRoute(path) || (!post && method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD))
        return jsonReply(405, json{{"error", method + " is not served at " + path}});
    // Pictures, changes and the event stream only for the bench's own page: an image tag or
    // a form on any other site the user opens must not make the bench draw or change, nor
    // hold a stream of its own open.
    if (post || isPictureRoute(path) || isStreamRoute(path))
        if (auto foreign = foreignRequest(c))
            return jsonReply(403, json{{"error", *foreign + " may not " +
                                                     (post ? "change the bench" : isStreamRoute(path) ? "follow the bench" : "draw pictures") +
                                                     "; open the bench at http://127.0.0.1:" + std::to_string(port) + "/"}});
    if (!post)
        return std::nullopt;
    if (!header(c, MHD_HTTP_HEADER_CONTENT_TYPE).starts_with("application/json"))
        return jsonReply(415, json{{"error", "send the request body as application/json"}});
    // A body announced too large is refused before a byte of it is read.
    const std::string length = header(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
    uint64_t announced = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
    const bool digits = !length.empty() && std::all_of(length.begin(), length.end(), [](char d) { return d >= '0' && d <= '9'; });
    if (!length.empty() && !digits)
        return jsonReply(400, json{{"error", "malformed Content-Length '" + length + "': a number of bytes"}});
    if (!length.empty() && (ec != std::errc{} || end != length.data() + length.size() || announced > kMaxBody))
        return jsonReply(413, json{{"error", "request body over " + std::to_string(kMaxBody) + " bytes"}});
    return std::nullopt;
}

MHD_Result PanelServer::Impl::answer(MHD_Connection* c, Reply r, const std::string& path)
{
    connections.answering(c);
    const bool wrongMethod = r.status == 405;
    return send(c, std::move(r), !wrongMethod ? nullptr : isPostRoute(path) ? "POST" : "GET, HEAD");
}

MHD_Result PanelServer::Impl::onRequest(MHD_Connection* c, const char* url, const char* methodText, const char* upload,
                     size_t* uploadSize, void** context)
{
    const std::string path = url ? url : "";
    const std::string method = methodText ? methodText : "";
    auto* req = static_cast<Request*>(*context);
    if (!req) {
        // The request line and headers are in.
        req = new Request;
        *context = req;
        if (auto refused = screen(c, method, path))
            return answer(c, *refused, path);
        // The answer waits for the daemon's next call, which says the request (a body,
        // if any) is all in: an answer queued before that closes the connection.
        return MHD_YES;
    }
    if (*uploadSize > 0) {
        // No announced length (chunked) and too much: the daemon can answer only once the
        // body is in, so the rest is read and dropped (a body that never ends is cut at the
        // request deadline), then refused.
        if (req->tooLarge || req->body.size() + *uploadSize > kMaxBody) {
            req->tooLarge = true;
            req->body.clear();
        } else {
            req->body.append(upload, *uploadSize);
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    if (req->tooLarge)
        return answer(c, jsonReply(413, json{{"error", "request body over " + std::to_string(kMaxBody) + " bytes"}}));
    if (method == MHD_HTTP_METHOD_POST)
        return answer(c, postRoute(path, req->body, c));
    if (req->picture) {
        // Resumed: the picture is drawn (or the bench is stopping).
        const auto reply = pictures.answerOf(*req->picture);
        if (!reply)
            return MHD_YES;
        req->picture.reset();
        return answer(c, *reply);
    }
    if (isStreamRoute(path))
        return eventsRoute(c, *req);
    if (isPictureRoute(path)) {
        auto now = pictureRoute(path, c, *req);
        return now ? answer(c, *now) : MHD_YES;
    }
    return answer(c, getRoute(path, c));
}

std::vector<std::string> PanelServer::paths()
{
    std::vector<std::string> all = {"/"};
    for (const auto& a : pageFiles()) all.emplace_back(a.path);
    for (const auto& r : Impl::kRoutes) all.emplace_back(r.path);
    return all;
}

}  // namespace gaugebench
