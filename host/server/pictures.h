#pragma once
// Pictures, off the thread that serves connections: a request for a gauge frame or the whole
// panel suspends its connection and waits in a queue; one of the picture threads takes what it
// needs from the bench under the bench's lock (a snapshot), draws and encodes it without the
// lock, and hands the answer back to the connection, which the daemon then resumes.

#include "gaugebench/panel_bench.h"
#include "connection_clock.h"
#include "reply.h"

#include <microhttpd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace gaugebench {

// A picture requests wait for: drawn on a picture thread while their connections are
// suspended, then handed back to each of them with its answer (exactly once: by the thread
// that drew it, or by handBackAll() when the bench ends first). Requests for the whole panel
// that come while one is under way wait for that one.
struct PictureJob {
    std::vector<MHD_Connection*> connections;
    bool wholePanel = false;
    bool mouseAreas = false;          // whole panel: the mouse areas drawn over it
    FrameSnapshot frame;              // a gauge frame, taken when the request came
    bool handedBack = false;          // guarded by Shared::mutex
    Reply reply;
};

// The bench and what the picture threads share with the server. Held by shared pointers: a
// thread still encoding a picture when the server ends keeps them alive, never the server.
struct Shared {
    std::mutex benchMutex;            // every touch of the bench (the emulators are not thread-safe)
    std::unique_ptr<PanelBench> bench;
    std::mutex paintMutex;            // one painting at a time: the layers share the modules' surfaces
    std::mutex mutex;                 // the queue below and every job's hand-back
    std::condition_variable wake;
    std::deque<std::shared_ptr<PictureJob>> queue;
    std::vector<std::shared_ptr<PictureJob>> inFlight;   // queued or being drawn
    bool stopping = false;
    std::atomic<bool> cancel{false};
    std::function<void()> beforePicture;
};

class Pictures {
public:
    explicit Pictures(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~Pictures();

    void start(int threads);
    // Queues the job for connection `c` and suspends the connection until it is drawn; a
    // whole-panel request joins the one under way. An answer now instead when too many wait
    // (503 with Retry-After) or the bench is stopping. `job` is what the request waits for.
    std::optional<Reply> queue(MHD_Connection* c, std::shared_ptr<PictureJob>& job, ConnectionClock& clock);
    // The answer of a resumed request, or none while its picture is still drawn.
    std::optional<Reply> answerOf(const PictureJob& job);
    // Every picture still waiting gets its answer now (503): the daemon stops only once no
    // connection is suspended, and a picture being drawn is not waited for.
    void handBackAll();

private:
    static Reply draw(const std::shared_ptr<Shared>& shared, const PictureJob& job);
    static void handBack(Shared& shared, const std::shared_ptr<PictureJob>& job, Reply reply);
    static void run(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
};

}  // namespace gaugebench
