#pragma once
// An answer of the live server as its routes make it, and how it goes out through the daemon.

#include "gaugebench/result.h"

#include <microhttpd.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace gaugebench {

struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    bool noStore = true;
    int retryAfter = 0;   // seconds, for a busy answer (503): sent as Retry-After when above 0
    // A body shared with other answers (a frame every client asking for it gets): sent from
    // where it is, in place of `body`, and held until the daemon has written it.
    std::shared_ptr<const std::string> shared = {};
};

// A JSON answer. Text from the request (a gauge id, a token name) may not be UTF-8: it is
// replaced, never thrown over.
Reply jsonReply(int status, const nlohmann::json& body);
Reply badRequest(const std::string& message);
// 503: the picture threads have as much as they take; try again in a second.
Reply busy(const std::string& message);
// A module that faults while the bench runs it is the module's failure (500), not the request's.
Reply benchError(const Error& e);
// 413: a picture over kMaxPictureCost pixels.
Reply tooCostly(const std::string& what, uint64_t cost);
Reply pngReply(std::string bytes);
Reply pngReply(std::shared_ptr<const std::string> bytes);

// A header of the request, or "" without it; an argument of its query string.
std::string header(MHD_Connection* c, const char* name);
std::optional<std::string> argument(MHD_Connection* c, const char* name);

// Queues the answer on the connection; `allow` is the Allow header of a 405.
MHD_Result send(MHD_Connection* c, Reply r, const char* allow = nullptr);

}  // namespace gaugebench
