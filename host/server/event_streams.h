#pragma once
// The page's push channel: GET /api/events answers a stream of server-sent events over one
// long-lived connection. Each event is the panel's state as /api/state gives it, sent when it
// changed; a stream with nothing to send is suspended, so an open page on a settled panel
// costs no wake-up at either end.
//
// A stream holds at most one event it has not taken: a newer state replaces an older one
// not yet sent, so a client that reads slowly, or not at all, gets the newest state when it
// reads and holds nothing of anyone else's. A client that reads nothing fills the buffers on
// the way (the door holds at most its kBuffer of them), and the daemon's idle timeout ends
// the stream once nothing has moved for that long. At most `cap` streams are open
// at once; past it a request gets 503 (the page falls back to asking /api/state).

#include "reply.h"

#include <microhttpd.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gaugebench {

class EventStreams {
public:
    explicit EventStreams(size_t cap) : cap_(cap) {}
    // Told after streams were resumed (the daemon's thread then runs them); set before any
    // stream opens.
    void onResumed(std::function<void()> resumed) { resumed_ = std::move(resumed); }

    // Answers the request on `c` with a stream whose first event is `state`; a 503 when
    // `cap` streams are open, or none once the streams have ended.
    MHD_Result open(MHD_Connection* c, std::shared_ptr<const std::string> state);
    // Whether any stream is open: the panel's clock makes the state only then.
    bool any() const;
    // `state` becomes every stream's next event, and every suspended stream is resumed.
    void publish(std::shared_ptr<const std::string> state);
    // The client of the connection whose daemon end is `fd` is gone (the door saw it end): a
    // stream suspended there would never learn it, so it ends now.
    void clientGone(int fd);
    // The daemon is done with the stream on `c`.
    void ended(MHD_Connection* c);
    // Every stream ends, and none opens after: the daemon stops only with no connection
    // suspended.
    void endAll();

private:
    struct Stream {
        MHD_Connection* connection = nullptr;
        int fd = -1;                               // the daemon's end of the connection
        std::shared_ptr<const std::string> next;   // the state to send next
        std::string out;                           // the event being sent
        size_t sent = 0;
        bool suspended = false;
        bool ended = false;
    };
    static ssize_t read(void* cls, uint64_t, char* buf, size_t max);
    static void release(void* cls);
    bool wake(Stream& s);
    void resumed() const;

    const size_t cap_;
    std::function<void()> resumed_;
    mutable std::mutex mutex_;   // every stream's fields, and the list
    std::vector<std::shared_ptr<Stream>> streams_;
    bool closed_ = false;
    // Reader callbacks hold a stream through this, the response's own reference.
    struct Held {
        EventStreams* streams;
        std::shared_ptr<Stream> stream;
    };
};

}  // namespace gaugebench
