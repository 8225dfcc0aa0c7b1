#include "pictures.h"

#include "serve_limits.h"

#include <cairo.h>

#include <algorithm>
#include <exception>
#include <string>

namespace gaugebench {

using nlohmann::json;

namespace {

Reply stoppingReply() { return jsonReply(503, json{{"error", "the bench is stopping"}}); }

void resumeAll(PictureJob& job)
{
    for (MHD_Connection* c : job.connections)
        MHD_resume_connection(c);
}

}  // namespace

Pictures::~Pictures()
{
    // A picture thread still encoding holds what it uses; it is not waited for.
    for (auto& t : threads_)
        t.detach();
}

void Pictures::start(int threads)
{
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back(&Pictures::run, shared_);
}

Reply Pictures::draw(const std::shared_ptr<Shared>& shared, const PictureJob& job)
{
    if (!job.wholePanel) {
        std::optional<Result<std::string>> drawn;
        {
            std::lock_guard paint(shared->paintMutex);
            drawn = drawFrame(job.frame);
        }
        if (!*drawn)
            return benchError(drawn->error());
        std::lock_guard lock(shared->benchMutex);
        if (shared->bench)
            shared->bench->keepFrame(job.frame, **drawn);
        return pngReply(std::move(**drawn));
    }
    if (shared->beforePicture)
        shared->beforePicture();
    PanelSnapshot snapshot;
    {
        std::lock_guard lock(shared->benchMutex);
        if (!shared->bench)
            return stoppingReply();
        snapshot = shared->bench->snapshotPanel(job.mouseAreas);
    }
    Result<cairo_surface_t*> surface = makeError(ErrorKind::Io, "");
    {
        std::lock_guard paint(shared->paintMutex);
        surface = drawPanel(snapshot, &shared->cancel);
    }
    snapshot = {};
    if (!surface)
        return benchError(surface.error());
    auto bytes = encodePng(*surface);
    cairo_surface_destroy(*surface);
    if (!bytes)
        return benchError(bytes.error());
    return pngReply(std::move(*bytes));
}

void Pictures::handBack(Shared& shared, const std::shared_ptr<PictureJob>& job, Reply reply)
{
    std::lock_guard lock(shared.mutex);
    std::erase(shared.inFlight, job);
    if (job->handedBack)
        return;
    job->reply = std::move(reply);
    job->handedBack = true;
    resumeAll(*job);
}

void Pictures::run(std::shared_ptr<Shared> shared)
{
    for (;;) {
        std::shared_ptr<PictureJob> job;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
            if (shared->stopping)
                return;
            job = shared->queue.front();
            shared->queue.pop_front();
        }
        Reply reply;
        try {
            reply = draw(shared, *job);
        } catch (const std::exception&) {
            reply = jsonReply(500, json{{"error", "internal error"}});
        }
        handBack(*shared, job, std::move(reply));
    }
}

void Pictures::handBackAll()
{
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->cancel = true;
        for (auto& job : shared_->inFlight)
            if (!job->handedBack) {
                job->reply = stoppingReply();
                job->handedBack = true;
                resumeAll(*job);
            }
        shared_->inFlight.clear();
        shared_->queue.clear();
    }
    shared_->wake.notify_all();
}

std::optional<Reply> Pictures::queue(MHD_Connection* c, std::shared_ptr<PictureJob>& job, ConnectionClock& clock)
{
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping)
        return stoppingReply();
    const auto panel = std::find_if(shared_->inFlight.begin(), shared_->inFlight.end(),
                                    [](const auto& j) { return j->wholePanel; });
    const auto panels = panel == shared_->inFlight.end() ? 0 : 1;
    if (job->wholePanel && panel != shared_->inFlight.end()) {
        // One whole-panel picture at a time: a request for the same picture waits for it.
        PictureJob& under = **panel;
        if (under.mouseAreas != job->mouseAreas)
            return busy(std::string("the whole panel is being drawn ") + (under.mouseAreas ? "with" : "without") +
                        " its mouse areas");
        if (under.connections.size() >= kMaxPanelWaiting)
            return busy(std::to_string(kMaxPanelWaiting) + " requests wait for the whole-panel picture");
        job = *panel;
    } else if (!job->wholePanel && shared_->inFlight.size() - size_t(panels) >= kMaxFramesWaiting) {
        return busy(std::to_string(kMaxFramesWaiting) + " gauge frames are being drawn");
    } else {
        shared_->inFlight.push_back(job);
        shared_->queue.push_back(job);
    }
    job->connections.push_back(c);
    clock.answering(c);   // the request is in; its answer is being drawn
    MHD_suspend_connection(c);
    shared_->wake.notify_one();
    return std::nullopt;
}

std::optional<Reply> Pictures::answerOf(const PictureJob& job)
{
    std::lock_guard lock(shared_->mutex);
    if (!job.handedBack)
        return std::nullopt;
    return job.reply;
}

}  // namespace gaugebench
