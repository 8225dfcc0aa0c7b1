#pragma once
// Each open connection's clock, shared by the door (which accepts it and hands the daemon its
// end of a socket pair) and the daemon's notices (opened, answer queued, answer written,
// closed): a request must arrive whole within kRequestDeadline of the connection opening or of
// the previous answer, however slowly its bytes trickle in.

#include <microhttpd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace gaugebench {

class ConnectionClock {
public:
    using Clock = std::chrono::steady_clock;

    // The door handed the daemon `fd`, accepted at `since`: a body's deadline runs from there.
    void handedOver(int fd, Clock::time_point since);
    // The door closed the connection whose daemon end is `fd` (or the daemon did not take it).
    void forget(int fd);
    // Answers the daemon completed on `fd`; none once the connection is gone.
    std::optional<uint64_t> answers(int fd);

    // The daemon's notices.
    void opened(MHD_Connection* c);
    void closed(MHD_Connection* c);
    void answering(MHD_Connection* c);   // an answer is queued (or being drawn) for the request under way
    void completed(MHD_Connection* c);   // the answer went out; the next request has a fresh deadline

    // Cuts the connections whose request is overdue: the daemon then sees them end and closes
    // them. The descriptor is still open here (it is closed after the closed notice, which
    // takes the same lock).
    void cutOverdue();

private:
    struct Watched {
        int fd = -1;
        Clock::time_point since;
        bool waiting = true;   // no answer queued yet for the request under way
        bool cut = false;
    };
    std::mutex mutex_;
    std::map<int, Clock::time_point> accepted_;   // handed over, not opened by the daemon yet
    std::map<int, uint64_t> answered_;            // by the daemon's descriptor
    std::map<MHD_Connection*, Watched> watched_;
};

}  // namespace gaugebench
