#pragma once
// Pictures, off the thread that serves connections: a request for a gauge frame or the whole
// panel suspends its connection and waits in a queue; one of the picture threads takes what it
// needs from the bench under the bench's lock (a snapshot), draws and encodes it without the
// lock, and hands the answer back to the connection, which the daemon then resumes.
//
// A gauge's frame is drawn and encoded once per change of its picture and shared by every
// request for it: the frame last encoded of each gauge is kept (Shared::frames) and answered
// at once while the gauge shows it; a request for a frame that is on its way waits for it.

#include "gaugebench/panel_bench.h"
#include "connection_clock.h"
#include "reply.h"

#include <microhttpd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace gaugebench {

// A picture requests wait for: drawn on a picture thread while their connections are
// suspended, then handed back to each of them with its answer (exactly once: by the thread
// that drew it, or by handBackAll() when the bench ends first). Requests for the whole panel
// that come while one is under way wait for that one; requests for a gauge's frame wait for
// the one queued for that gauge, or for the one being drawn when it shows what they ask for.
struct PictureJob {
    std::vector<MHD_Connection*> connections;
    bool wholePanel = false;
    bool mouseAreas = false;          // whole panel: the mouse areas drawn over it
    std::string gauge;                // a gauge frame: the gauge's id; its snapshot is taken as
                                      // drawing starts, so a job queued shows the newest picture
    // Guarded by Shared::mutex:
    bool taken = false;               // a picture thread has it
    std::optional<uint64_t> serial;   // the gauge's serial its snapshot shows, once taken
    bool handedBack = false;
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
    // Each gauge's frame as last encoded, by gauge id: the serial it shows and its PNG, shared
    // by every answer that sends it. Guarded by benchMutex; emptied when the bench is replaced.
    struct Frame {
        uint64_t serial = 0;
        std::shared_ptr<const std::string> png;
    };
    std::map<std::string, Frame, std::less<>> frames;
    bool stopping = false;
    std::atomic<bool> cancel{false};
    std::function<void()> beforePicture;
    std::function<void()> resumed;   // after connections are resumed: the daemon's thread runs them
};

class Pictures {
public:
    explicit Pictures(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~Pictures();

    void start(int threads);
    // Queues the job for connection `c` and suspends the connection until it is drawn; a
    // whole-panel request joins the one under way, a gauge frame the one queued for its gauge
    // or the one being drawn at `serial` (the gauge's now). An answer now instead when too
    // many wait for the whole panel (503 with Retry-After) or the bench is stopping. `job` is
    // what the request waits for.
    std::optional<Reply> queue(MHD_Connection* c, std::shared_ptr<PictureJob>& job, ConnectionClock& clock,
                               uint64_t serial = 0);
    // The frame of a gauge kept at `serial`, if any. Called with the bench locked.
    std::shared_ptr<const std::string> keptFrame(std::string_view gauge, uint64_t serial) const;
    // The answer of a resumed request, or none while its picture is still drawn.
    std::optional<Reply> answerOf(const PictureJob& job);
    // Every picture still waiting gets its answer now (503): the daemon stops only once no
    // connection is suspended, and a picture being drawn is not waited for.
    void handBackAll();

private:
    static Reply draw(const std::shared_ptr<Shared>& shared, PictureJob& job);
    static Reply drawGauge(const std::shared_ptr<Shared>& shared, PictureJob& job);
    static std::shared_ptr<PictureJob> next(Shared& shared);
    static void handBack(Shared& shared, const std::shared_ptr<PictureJob>& job, Reply reply);
    static void run(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
};

}  // namespace gaugebench
