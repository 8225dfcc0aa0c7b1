#include "reply.h"

namespace gaugebench {

using nlohmann::json;

Reply jsonReply(int status, const json& body)
{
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

Reply pngReply(std::string bytes)
{
    return Reply{200, "image/png", std::move(bytes)};
}

std::string header(MHD_Connection* c, const char* name)
{
    const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return v ? v : "";
}

std::optional<std::string> argument(MHD_Connection* c, const char* name)
{
    const char* v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
    if (!v)
        return std::nullopt;
    return std::string(v);
}

MHD_Result send(MHD_Connection* c, const Reply& r, const char* allow)
{
    MHD_Response* res = MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()),
                                                        MHD_RESPMEM_MUST_COPY);
    if (!res)
        return MHD_NO;
    MHD_add_response_header(res, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
    if (r.noStore)
        MHD_add_response_header(res, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (allow)
        MHD_add_response_header(res, MHD_HTTP_HEADER_ALLOW, allow);
    if (r.retryAfter > 0)
        MHD_add_response_header(res, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(r.retryAfter).c_str());
    const MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(r.status), res);
    MHD_destroy_response(res);
    return queued;
}

}  // namespace gaugebench
