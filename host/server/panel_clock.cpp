#include "server_impl.h"

#include "gaugebench/text.h"

#include <cstring>
#include <functional>
#include <iostream>
#include <system_error>

namespace gaugebench {

// A gauge's fault, and its end, on the terminal: once per change, not once per update.
void PanelServer::Impl::reportFaults()
{
    for (const auto& g : bench->gauges()) {
        auto& shown = faults[g.placed.id];
        if (shown == g.state.error)
            continue;
        if (g.state.error.empty())
            std::cerr << "gaugebench serve: " << printable(g.placed.id) << " runs again\n";
        else
            std::cerr << "gaugebench serve: " << printable(g.placed.id) << ": " << printable(g.state.error) << "\n";
        shown = g.state.error;
    }
}

std::filesystem::file_time_type PanelServer::Impl::modified(const std::filesystem::path& file)
{
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(file, ec);
    return ec ? std::filesystem::file_time_type::min() : t;
}

// With --watch: a changed panel file (or variables file) makes the panel anew, with the
// variables and failures it had. Called with the bench locked.
void PanelServer::Impl::reloadPanelFile()
{
    if (!options.reopen)
        return;
    bool changed = false;
    for (const auto& f : options.panelFiles) {
        const auto now = modified(f);
        auto [it, added] = panelTimes.try_emplace(f, now);
        if (!added && it->second != now) {
            it->second = now;
            changed = true;
        }
    }
    if (!changed)
        return;
    auto fresh = options.reopen();
    if (!fresh) {
        panelError = errorText(fresh.error()) + "; the last good panel runs on";
        std::cerr << "gaugebench serve: " << panelError << "\n";
        return;
    }
    for (uint32_t t : bench->tokens())
        (void)(*fresh)->set(t, bench->value(t));
    for (const auto& f : bench->failures())
        if (bench->failureActive(f.key))
            (*fresh)->setFailure(f.key, true);
    reloadBase += bench->reloads() + 1;
    {
        // Not while a picture of the old panel is being painted from its modules' surfaces.
        std::lock_guard paint(shared->paintMutex);
        shared->bench = std::move(*fresh);
        bench = shared->bench.get();
        shared->frames.clear();   // the new panel's serials start again
    }
    panelError.clear();
    faults.clear();
    std::cerr << "gaugebench serve: reloaded the panel; variables and failures kept\n";
}

// What the state's changes show in, cheaply: every gauge's frame serial (it grows with any
// change of its parts, reading or fault), the variables, the failures, the last key event,
// the reloads and the watch's problems. Called with the bench locked.
uint64_t PanelServer::Impl::stateFingerprint()
{
    uint64_t h = 1469598103934665603ull;
    const auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    for (const auto& g : bench->gauges())
        mix(g.state.serial);
    for (uint32_t t : bench->tokens()) {
        const double v = bench->value(t);
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        mix(t);
        mix(bits);
    }
    for (const auto& f : bench->failures())
        mix(bench->failureActive(f.key) ? f.key : ~uint64_t(f.key));
    mix(bench->events().empty() ? 0 : bench->events().back().seq);
    mix(reloadBase + bench->reloads());
    mix(std::hash<std::string>{}(watchError));
    mix(std::hash<std::string>{}(panelError));
    return h;
}

// The event streams learn of a change: the state once made for all of them, sent when it
// differs from the last one sent. Nothing is made while no stream is open, nor while the
// fingerprint of the state stays as it was, but once a second (for what the state holds
// beyond it). Called with the bench locked.
void PanelServer::Impl::publishState()
{
    if (!streams->any())
        return;
    const uint64_t fingerprint = stateFingerprint();
    const auto now = Clock::now();
    if (fingerprint == publishedFingerprint && now < nextStateCheck)
        return;
    publishedFingerprint = fingerprint;
    nextStateCheck = now + std::chrono::seconds(1);
    std::string state = jsonReply(200, stateJson()).body;
    if (state == published)
        return;
    published = state;
    streams->publish(std::make_shared<const std::string>(std::move(state)));
}

// The panel's clock: one update of every gauge per period, so a needle walks toward a
// new reading at its rate limit; with --watch, rebuilt modules are reloaded.
void PanelServer::Impl::tick()
{
    auto nextWatch = Clock::now();
    auto nextRetry = Clock::now();
    while (!stopping) {
        connections.cutOverdue();
        {
            std::lock_guard lock(mutex);
            if (options.watch && Clock::now() >= nextWatch) {
                nextWatch = Clock::now() + std::chrono::milliseconds(500);
                reloadPanelFile();
                const std::string before = watchError;
                const uint64_t reloadsBefore = bench->reloads();
                (void)bench->reloadChanged();
                if (bench->reloads() != reloadsBefore)
                    std::cerr << "gaugebench serve: reloaded " << bench->reloads() - reloadsBefore
                              << " rebuilt module(s); variables and failures kept\n";
                watchError = bench->watchProblems();
                if (!watchError.empty() && watchError != before)
                    std::cerr << "gaugebench serve: " << printable(watchError) << "\n";
            }
            // Faults stay with their gauges; a faulted gauge is tried again once a second.
            const bool retry = Clock::now() >= nextRetry;
            if (retry)
                nextRetry = Clock::now() + std::chrono::seconds(1);
            if (!options.replaySeek)
                (void)bench->update(retry);
            reportFaults();
            publishState();
        }
        std::unique_lock wait(tickMutex);
        tickWake.wait_for(wait, std::chrono::milliseconds(options.updateMs), [this] { return stopping.load(); });
    }
}

}  // namespace gaugebench
