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

void resumeAll(Shared& shared, PictureJob& job)
{
    for (MHD_Connection* c : job.connections)
        MHD_resume_connection(c);
    if (shared.resumed)
        shared.resumed();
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

// A gauge's frame: the one kept when the gauge still shows it (another job drew it while
// this one waited), else drawn from a snapshot taken now and kept for the requests after.
Reply Pictures::drawGauge(const std::shared_ptr<Shared>& shared, PictureJob& job)
{
    FrameSnapshot frame;
    {
        std::lock_guard lock(shared->benchMutex);
        if (!shared->bench)
            return stoppingReply();
        const auto* g = shared->bench->gauge(job.gauge);
        if (!g)
            return jsonReply(404, json{{"error", "no gauge '" + job.gauge + "' on the panel"}});
        {
            std::lock_guard jobs(shared->mutex);
            job.serial = g->state.serial;
        }
        if (auto kept = shared->frames.find(job.gauge);
            kept != shared->frames.end() && kept->second.serial == g->state.serial)
            return pngReply(kept->second.png);
        auto snapshot = shared->bench->snapshotFrame(job.gauge);
        if (!snapshot)
            return benchError(snapshot.error());
        frame = std::move(*snapshot);
    }
    const uint64_t cost = uint64_t(std::max(frame.layers.pixelSize.x, 0)) * uint64_t(std::max(frame.layers.pixelSize.y, 0));
    if (cost > kMaxPictureCost)
        return tooCostly("gauge " + job.gauge, cost);
    std::optional<Result<std::string>> drawn;
    {
        std::lock_guard paint(shared->paintMutex);
        drawn = drawFrame(frame);
    }
    if (!*drawn)
        return benchError(drawn->error());
    auto png = std::make_shared<const std::string>(std::move(**drawn));
    std::lock_guard lock(shared->benchMutex);
    auto& kept = shared->frames[job.gauge];
    if (!kept.png || kept.serial <= frame.serial)
        kept = {frame.serial, png};
    return pngReply(std::move(png));
}

Reply Pictures::draw(const std::shared_ptr<Shared>& shared, PictureJob& job)
{
    if (!job.wholePanel)
        return drawGauge(shared, job);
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
    {
        std::lock_guard lock(shared.mutex);
        std::erase(shared.inFlight, job);
        if (!job->handedBack) {
            job->reply = std::move(reply);
            job->handedBack = true;
            resumeAll(shared, *job);
        }
    }
    shared.wake.notify_all();   // a frame of the same gauge may be waiting for this one
}

// The next job a picture thread may take, or none: the first queued, except a gauge frame
// while another job of the same gauge is drawn (that one's picture may be the one it needs,
// kept by then). Called with Shared::mutex held.
std::shared_ptr<PictureJob> Pictures::next(Shared& shared)
{
    for (auto it = shared.queue.begin(); it != shared.queue.end(); ++it) {
        const auto& job = *it;
        const bool sameGaugeDrawn = !job->wholePanel && std::any_of(shared.inFlight.begin(), shared.inFlight.end(), [&](const auto& j) {
            return j->taken && !j->wholePanel && j->gauge == job->gauge;
        });
        if (sameGaugeDrawn)
            continue;
        auto taken = job;
        shared.queue.erase(it);
        taken->taken = true;
        return taken;
    }
    return nullptr;
}

void Pictures::run(std::shared_ptr<Shared> shared)
{
    for (;;) {
        std::shared_ptr<PictureJob> job;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->stopping || (job = next(*shared)) != nullptr; });
            if (shared->stopping)
                return;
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
                resumeAll(*shared_, *job);
            }
        shared_->inFlight.clear();
        shared_->queue.clear();
    }
    shared_->wake.notify_all();
}

std::optional<Reply> Pictures::queue(MHD_Connection* c, std::shared_ptr<PictureJob>& job, ConnectionClock& clock,
                                     uint64_t serial)
{
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping)
        return stoppingReply();
    const auto under = std::find_if(shared_->inFlight.begin(), shared_->inFlight.end(), [&](const auto& j) {
        if (job->wholePanel)
            return j->wholePanel;
        // The one queued for the gauge shows its newest picture; the one being drawn, only
        // the serial its snapshot took.
        return !j->wholePanel && j->gauge == job->gauge && (!j->taken || j->serial == serial);
    });
    if (under != shared_->inFlight.end() && job->wholePanel) {
        // One whole-panel picture at a time: a request for the same picture waits for it.
        PictureJob& drawn = **under;
        if (drawn.mouseAreas != job->mouseAreas)
            return busy(std::string("the whole panel is being drawn ") + (drawn.mouseAreas ? "with" : "without") +
                        " its mouse areas");
        if (drawn.connections.size() >= kMaxPanelWaiting)
            return busy(std::to_string(kMaxPanelWaiting) + " requests wait for the whole-panel picture");
        job = *under;
    } else if (under != shared_->inFlight.end()) {
        // Waiting for a frame costs its connection and no more: at most one job per gauge
        // is queued, so what waits is bounded by the panel's gauges and the connections.
        job = *under;
    } else {
        shared_->inFlight.push_back(job);
        shared_->queue.push_back(job);
        shared_->wake.notify_one();
    }
    job->connections.push_back(c);
    clock.answering(c);   // the request is in; its answer is being drawn
    MHD_suspend_connection(c);
    return std::nullopt;
}

std::shared_ptr<const std::string> Pictures::keptFrame(std::string_view gauge, uint64_t serial) const
{
    const auto kept = shared_->frames.find(gauge);
    if (kept == shared_->frames.end() || kept->second.serial != serial)
        return nullptr;
    return kept->second.png;
}

std::optional<Reply> Pictures::answerOf(const PictureJob& job)
{
    std::lock_guard lock(shared_->mutex);
    if (!job.handedBack)
        return std::nullopt;
    return job.reply;
}

}  // namespace gaugebench
