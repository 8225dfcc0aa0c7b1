/*
 * Streams a changing state to many clients as server-sent events, each stream holding the event
 * going out and at most one state to follow. open() registers a stream and queues a response whose
 * bytes the daemon pulls through read(). With nothing to send, read() suspends the connection
 * until publish(), clientGone() or endAll() resumes it and calls the resumed_ hook. One mutex
 * covers the list and the streams' progress.
 */
#include "event_streams.h"

#include <algorithm>
#include <cstring>

namespace gaugebench {

namespace {

// How soon a browser tries again when the stream breaks (milliseconds).
constexpr const char* kRetry = "retry: 1000\n\n";

// The blank line ends the event. `state` must be a single line, since a newline inside it would
// end the data field early.
std::string event(const std::string& state)
{
    return "event: state\ndata: " + state + "\n\n";
}

}  // namespace

MHD_Result EventStreams::open(MHD_Connection* c, std::shared_ptr<const std::string> state)
{
    auto stream = std::make_shared<Stream>();
    stream->connection = c;
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
        stream->fd = info->connect_fd;
    stream->out = kRetry;
    stream->next = std::move(state);
    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock that adds the stream, so endAll() either finds it in the
        // list or has it refused here.
        if (closed_)
            return send(c, jsonReply(503, nlohmann::json{{"error", "the bench is stopping"}}));
        if (streams_.size() >= cap_)
            return send(c, busy(std::to_string(cap_) + " event streams are open"));
        streams_.push_back(stream);
    }
    auto* held = new Held{this, stream};
    MHD_Response* res = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &EventStreams::read, held,
                                                          &EventStreams::release);
    // Without a response nothing will call release(), so `held` is freed here; otherwise it
    // belongs to the response.
    if (!res) {
        delete held;
        ended(c);
        return MHD_NO;
    }
    MHD_add_response_header(res, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    MHD_add_response_header(res, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result queued = MHD_queue_response(c, MHD_HTTP_OK, res);
    MHD_destroy_response(res);
    return queued;
}

bool EventStreams::any() const
{
    std::lock_guard lock(mutex_);
    return !streams_.empty();
}

// Called with the lock held; whether the stream was resumed.
bool EventStreams::wake(Stream& s)
{
    if (!s.suspended)
        return false;
    s.suspended = false;
    MHD_resume_connection(s.connection);
    return true;
}

void EventStreams::resumed() const
{
    if (resumed_)
        resumed_();
}

void EventStreams::publish(std::shared_ptr<const std::string> state)
{
    std::lock_guard lock(mutex_);
    bool any = false;
    for (const auto& s : streams_) {
        // Replaces a state not yet started: if 2 and 3 are published while 1 is going out, the
        // client gets 1, then 3.
        s->next = state;
        any = wake(*s) || any;
    }
    if (any)
        resumed();
}

void EventStreams::clientGone(int fd)
{
    std::lock_guard lock(mutex_);
    for (const auto& s : streams_)
        if (s->fd == fd) {
            s->ended = true;
            if (wake(*s))
                resumed();
        }
}

void EventStreams::ended(MHD_Connection* c)
{
    std::lock_guard lock(mutex_);
    std::erase_if(streams_, [&](const auto& s) { return s->connection == c; });
}

void EventStreams::endAll()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& s : streams_) {
        s->ended = true;
        wake(*s);
    }
    resumed();
}

// The daemon asks for the stream's next bytes: the rest of the event under way, else the
// next state as an event, else nothing for now (the stream is suspended until there is).
ssize_t EventStreams::read(void* cls, uint64_t, char* buf, size_t max)
{
    auto* held = static_cast<Held*>(cls);
    Stream& s = *held->stream;
    std::lock_guard lock(held->streams->mutex_);
    if (s.ended)
        return MHD_CONTENT_READER_END_WITH_ERROR;
    if (s.sent == s.out.size()) {
        if (!s.next) {
            // Set under the lock, so no publish() can slip in between finding no state and
            // suspending.
            s.suspended = true;
            MHD_suspend_connection(s.connection);
            return 0;
        }
        s.out = event(*s.next);
        s.next.reset();
        s.sent = 0;
    }
    // With a `max` of 4096, a 10000-byte event leaves in pieces of 4096, 4096 and 1808.
    const size_t n = std::min(max, s.out.size() - s.sent);
    std::memcpy(buf, s.out.data() + s.sent, n);
    s.sent += n;
    return static_cast<ssize_t>(n);
}

void EventStreams::release(void* cls)
{
    delete static_cast<Held*>(cls);
}

}  // namespace gaugebench
