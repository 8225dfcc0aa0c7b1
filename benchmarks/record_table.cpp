// Table 12: recordings of the jet panel. An update of the whole panel with the recorder
// watching (every host function's result kept, the digests taken, a picture of the panel every
// 2,000 updates) against one without; the recording's size per 10,000 updates of a session with
// variable changes, clicks and failures; and the replay of that session against the recorded
// run's own time.
#include "benchmarks.h"
#include "gaugebench/replay.h"

#include <cstdio>

namespace benchmarks {
namespace {

Panel jetPanel()
{
    return need(loadPanel(PANEL_FILE, PanelPaths{std::nullopt, GAU_DIR}), "the jet panel");
}

// What a session does before update i: the airspeed every 50 updates, the fuel selector
// clicked every 200, failure 20 on and off every 300.
void inputs(PanelBench& b, int i)
{
    if (i % 50 == 0) need(b.set(61, (i * 37) % 600), "a variable");
    if (i % 200 == 100) need(b.click("Fuel_Selector", 50, 50), "a click");
    if (i % 300 == 150) b.setFailure(20, (i / 300) % 2 == 0);
}

record::Header jetHeader()
{
    record::Header h;
    h.session = "panel";
    h.source = PANEL_FILE;
    h.gauDir = GAU_DIR;
    h.picturesEvery = record::kDefaultPicturesEvery;
    h.files = need(record::recordedFiles({{kLorvic, "module"}, {kNozzle, "module"}, {PANEL_FILE, "panel"}}),
                   "the recorded files");
    return h;
}

double spread(const std::vector<double>& v)
{
    return percentile(v, 0.9) - percentile(v, 0.1);
}

}  // namespace

void printRecordTable()
{
    // 1. An update, recorded and not, in interleaved rounds.
    auto recorder = std::make_shared<record::SessionRecorder>(jetHeader());
    BenchOptions on;
    on.observer = recorder;
    auto plain = need(PanelBench::open(jetPanel()), "the jet panel");
    auto recorded = need(PanelBench::open(jetPanel(), on), "the jet panel, recorded");
    int i = 0, j = 0;
    Timed off{"update", [&] {
        inputs(*plain, ++i);
        need(plain->update(), "an update");
    }};
    Timed with{"update, recorded", [&] {
        inputs(*recorded, ++j);
        need(recorded->update(), "a recorded update");
    }};
    const int rounds = measureTogether({&off, &with}, 0.05, 15, 30);
    std::printf("Recording the jet panel: an update of every gauge (with the session's inputs), thread CPU time,\n"
                "median of %d interleaved rounds, microseconds per update (spread: 10th to 90th percentile)\n",
                rounds);
    std::printf("  %-30s %9s %9s %7s  %s\n", "update", "time", "spread", "ratio", "<= 1.2x unrecorded");
    std::printf("  %-30s %9.2f %9.2f\n", "not recorded", off.median(), spread(off.rounds));
    std::printf("  %-30s %9.2f %9.2f %6.2fx  %s\n", "recorded", with.median(), spread(with.rounds),
                with.median() / off.median(), verdict(with.median() <= 1.2 * off.median()));

    // 2. and 3. A session of 10,000 updates recorded, then replayed, five times each in turn.
    std::vector<double> recordTimes, replayTimes;
    size_t bytes = 0;
    uint64_t updates = 0;
    for (int round = 0; round < 5; ++round) {
        const double t0 = cpuSeconds();
        auto rec = std::make_shared<record::SessionRecorder>(jetHeader());
        BenchOptions o;
        o.observer = rec;
        {
            auto b = need(PanelBench::open(jetPanel(), o), "the jet panel, recorded");
            for (int k = 1; k <= 10000; ++k) {
                inputs(*b, k);
                need(b->update(), "a recorded update");
            }
        }
        const std::string file = rec->bytes();
        recordTimes.push_back(cpuSeconds() - t0);
        bytes = file.size();
        updates = rec->updates();

        const double t1 = cpuSeconds();
        auto read = need(record::readRecording(file), "the recording");
        auto session = need(record::ReplaySession::open(std::move(read), record::ReplayOptions{GAU_DIR, {}}), "the replay");
        session->playTo(std::nullopt);
        if (session->difference()) die("the replay differs: " + *session->difference());
        if (!session->finished()) die("the replay did not reach the recording's end");
        replayTimes.push_back(cpuSeconds() - t1);
    }
    const double r = percentile(recordTimes, 0.5), p = percentile(replayTimes, 0.5);
    std::printf("  recording of %llu updates (10,000 and the panel's opening): %zu bytes, %.2f bytes per update\n",
                static_cast<unsigned long long>(updates), bytes, double(bytes) / double(updates));
    std::printf("  %-30s %9s %9s %7s  %s\n", "10,000 updates, 5 runs", "ms", "spread", "ratio", "replay <= 1.1x recorded");
    std::printf("  %-30s %9.1f %9.1f\n", "recorded run", 1e3 * r, 1e3 * spread(recordTimes));
    std::printf("  %-30s %9.1f %9.1f %6.2fx  %s\n\n", "replay (read, checked)", 1e3 * p, 1e3 * spread(replayTimes), p / r,
                verdict(p <= 1.1 * r));
}

}  // namespace benchmarks
