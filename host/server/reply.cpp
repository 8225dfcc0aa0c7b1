/*
 * Builds the replies that routes return, reads request headers and query arguments, and turns a
 * finished reply into a libmicrohttpd response. The error helpers go through jsonReply(), so a
 * refusal carries its text under "error". A body is either the reply's own text or a string shared
 * between replies; send() puts both behind one heap-held shared pointer, which letGo() frees once
 * the response is gone.
 */
#include "reply.h"

#include "serve_limits.h"

namespace gaugebench {

using nlohmann::json;

Reply jsonReply(int status, const json& body)
{
    // The default strict handler would throw on bad UTF-8; indent -1 keeps the JSON on one line.
    return Reply{status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

Reply badRequest(const std::string& message)
{
    return jsonReply(400, json{{"error", message}});
}

Reply busy(const std::string& message)
{
    Reply r = jsonReply(503, json{{"error", "busy: " + message + "; try again"}});
    r.retryAfter = 1;
    return r;
}

Reply benchError(const Error& e)
{
    const bool request = e.kind == ErrorKind::Usage;
    return jsonReply(request ? 400 : 500, json{{"error", errorText(e)}});
}

Reply tooCostly(const std::string& what, uint64_t cost)
{
    return jsonReply(413, json{{"error", what + " would cost " + std::to_string(cost) +
                                             " pixels to draw, over the bound of " + std::to_string(kMaxPictureCost) +
                                             " per picture"}});
}

Reply pngReply(std::string bytes)
{
    return Reply{200, "image/png", std::move(bytes)};
}

Reply pngReply(std::shared_ptr<const std::string> bytes)
{
    Reply r;
    r.contentType = "image/png";
    // `body` stays empty: send() prefers `shared` whenever it is set.
    r.shared = std::move(bytes);
    return r;
}

std::string header(MHD_Connection* c, const char* name)
{
    const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return v ? v : "";
}

std::optional<std::string> argument(MHD_Connection* c, const char* name)
{
    const char* v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
    // Null means the argument is absent; "?gauge=" gives an empty string instead.
    if (!v)
        return std::nullopt;
    return std::string(v);
}

namespace {

// Drops one reference only; the bytes live on while another reply or a cache holds them.
void letGo(void* held) { delete static_cast<std::shared_ptr<const std::string>*>(held); }

}  // namespace

MHD_Result send(MHD_Connection* c, Reply r, const char* allow)
{
    // The body goes out from where it is, held by the answer until the daemon lets go of it:
    // never copied on the way.
    auto* held = new std::shared_ptr<const std::string>(
        r.shared ? std::move(r.shared) : std::make_shared<const std::string>(std::move(r.body)));
    MHD_Response* res = MHD_create_response_from_buffer_with_free_callback_cls(
        held->get()->size(), const_cast<char*>(held->get()->data()), &letGo, held);
    if (!res) {
        // Without a response the free callback never runs, so the holder is deleted here.
        delete held;
        return MHD_NO;
    }
    MHD_add_response_header(res, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
    if (r.noStore)
        MHD_add_response_header(res, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (allow)
        MHD_add_response_header(res, MHD_HTTP_HEADER_ALLOW, allow);
    if (r.retryAfter > 0)
        MHD_add_response_header(res, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(r.retryAfter).c_str());
    const MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(r.status), res);
    // Gives up this function's own reference; a queued response is kept by the connection until
    // sent, and one that failed to queue is freed here, through letGo().
    MHD_destroy_response(res);
    return queued;
}

}  // namespace gaugebench
