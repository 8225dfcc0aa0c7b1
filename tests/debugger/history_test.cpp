// A machine's past without gdb: a debugger of the test's own steps a run forward from a stop,
// then goes back through the past and forward again, and at every position the registers and
// the memory are those the live machine had there. Through the bench's own update loop, on
// the jet panel's two modules and on the oil gauge whose trend overruns, with snapshots close
// together so that the steps cross many of them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gaugebench/debug_hooks.h"
#include "gaugebench/history.h"
#include "gaugebench/machine.h"
#include "gaugebench/panel_bench.h"
#include "gaugebench/panel_file.h"

namespace fs = std::filesystem;
using namespace gaugebench;

namespace {

// A position's full state in one value, so that a state taken from the live machine and one taken
// from the history can be compared with a single ==.
struct State {
    DebugRegisters registers;
    std::vector<uint8_t> memory;  // the image, then the stack's top
};

// The registers are compared as raw bytes, so a difference in any register, or in padding if the
// struct has some, counts as a different state.
bool operator==(const State& a, const State& b)
{
    return std::memcmp(&a.registers, &b.registers, sizeof a.registers) == 0 && a.memory == b.memory;
}

constexpr uint32_t kStackBytes = 0x1000;

// Stops at the first instruction once armed, steps `steps` times, then checks the past.
class Checker : public DebugHooks {
public:
    // `steps` must match the number of states wanted after the first: with 3000, the run records
    // 3001 states, the stop itself and one after each step.
    Checker(int steps) : steps_(steps) {}
    bool armed = false;
    bool checked = false;
    std::vector<std::string> differing;
    int crossings = 0;  // forward steps that stood at the host's return code

    // While armed, every address counts as a breakpoint, so the next instruction stops the machine
    // wherever it happens to be.
    bool breakpointAt(uint32_t) const override { return armed; }
    bool watched(uint32_t, uint32_t, bool) const override { return false; }
    bool watchedHostWrite(uint32_t, uint32_t) override { return false; }
    void released(Machine&) override {}
    // Drives the recording. The breakpoint gives forward_[0], each Step asked for brings one more
    // stop and one more state, and once steps_ + 1 states are held the past is checked from inside
    // this same stop.
    DebugResume stopped(const DebugStop& stop, Machine& machine) override
    {
        if (!armed || (stop.event != DebugEvent::Breakpoint && stop.event != DebugEvent::Step)) return DebugResume::Pass;
        // The test hands one Checker to every machine it is offered, so the first machine to stop
        // is kept and stops of the others pass; mixing them would break the sequence in forward_.
        if (machine_ && &machine != machine_) return DebugResume::Pass;
        machine_ = &machine;
        forward_.push_back(live(machine));
        if (stop.address == hostmem::kSentinel) ++crossings;
        if (static_cast<int>(forward_.size()) <= steps_) return DebugResume::Step;
        // Disarmed before Continue, or breakpointAt would stop the machine again at its next
        // instruction.
        armed = false;
        check(machine);
        return DebugResume::Continue;
    }

private:
    // Reads the machine as it stands now. If either range cannot be read, memory stays empty.
    static State live(Machine& m)
    {
        State s{m.debugRegisters(), {}};
        auto image = m.read(m.imageBase(), m.imageSize());
        auto stack = m.read(hostmem::kStackTop - kStackBytes, kStackBytes);
        if (image && stack) {
            s.memory = *image;
            s.memory.insert(s.memory.end(), stack->begin(), stack->end());
        }
        return s;
    }
    // The same two ranges in the same order as live(), but read through the history at its current
    // position, so equal states have equal vectors.
    static State past(Machine& m)
    {
        const History& h = *m.history();
        State s{h.registers(), std::vector<uint8_t>(m.imageSize() + kStackBytes)};
        if (!h.read(m.imageBase(), m.imageSize(), s.memory.data()) ||
            !h.read(hostmem::kStackTop - kStackBytes, kStackBytes, s.memory.data() + m.imageSize()))
            s.memory.clear();
        return s;
    }
    // Walks steps_ positions back to forward_[0], then forward again to the newest. Differences
    // are collected rather than asserted, so one bad position does not hide the rest.
    void check(Machine& m)
    {
        History& h = *m.history();
        const HistoryPoints none;
        for (int i = steps_ - 1; i >= 0; --i) {
            auto r = h.reverseStep();
            if (!r || r->kind != HistoryStop::Kind::Step || !(past(m) == forward_[static_cast<size_t>(i)]))
                differing.push_back("back to " + std::to_string(i) + (r ? "" : ": " + r.error().message));
        }
        for (int i = 1; i <= steps_; ++i) {
            auto r = h.step(none);
            // The last step forward leaves the past: it must report Live, and its state is then
            // read from the machine itself. With 1000 steps, 1 to 999 are read from the history
            // and 1000 from the machine.
            const bool atLive = i == steps_;
            if (!r || (r->kind == HistoryStop::Kind::Live) != atLive ||
                !((atLive ? live(m) : past(m)) == forward_[static_cast<size_t>(i)]))
                differing.push_back("again to " + std::to_string(i) + (r ? "" : ": " + r.error().message));
        }
        checked = !h.inPast();
    }
    int steps_;
    Machine* machine_ = nullptr;
    std::vector<State> forward_;
};

}  // namespace

TEST(History, StepsBackAndForwardThroughThePastGiveTheLiveMachinesRegistersAndMemory)
{
    // The process id keeps test processes running at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("gaugebench-history-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before loadPanel reads it.
    std::ofstream(dir / "oil.toml") << "[panel]\ntitle = \"oil\"\nwidth = 120\nheight = 120\n[modules]\noil = \"" FIXTURE_DIR
                                       "/oiltemp_trend_overrun.dll\"\n[[gauge]]\nid = \"oiltemp\"\nmodule = \"oil\"\n"
                                       "gauge = \"oiltemp\"\nx = 0\ny = 0\n";
    struct Case {
        const char* what;
        fs::path panel;
        uint32_t token;
        int stopAt, steps;
        uint64_t snapshotEvery;
    };
    const Case cases[] = {
        {"the jet panel at update 300", PANEL_FILE, 61, 300, 3000, 211},
        {"the oil gauge past its overrun at update 2,001", dir / "oil.toml", 4720, 2001, 2000, 50},
        {"a snapshot at every crossing", PANEL_FILE, 61, 40, 1000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto checker = std::make_shared<Checker>(c.steps);
        HistoryOptions options;
        options.snapshotEvery = c.snapshotEvery;
        // Set before the bench opens, so that recording is on and the checker attached from the
        // machine's start. The lambda holds its own shared_ptr, which keeps the checker alive as
        // long as the offer stands.
        setDebuggerOffer([checker, options](Machine& m, const DebugImage&) {
            m.recordHistory(options);
            return checker;
        });
        {
            auto panel = loadPanel(c.panel, PanelPaths{std::nullopt, GAU_DIR});
            ASSERT_TRUE(panel) << panel.error().message;
            auto bench = PanelBench::open(std::move(*panel));
            ASSERT_TRUE(bench) << bench.error().message;
            // Ends once the check has passed, or 1000 updates after the stop was due, so a stop
            // that does not come fails the test instead of hanging it.
            for (int u = 1; u <= c.stopAt + 1000 && !checker->checked; ++u) {
                // The value runs through 90 to 96, so each update sees an input different from the
                // last.
                ASSERT_TRUE((*bench)->set(c.token, 90 + u % 7));
                // Armed after the set and just before the update, so the stop falls in the code
                // run by this update.
                if (u == c.stopAt) checker->armed = true;
                (void)(*bench)->update();
            }
        }
        // The offer outlives the loop body, so it is cleared here to keep this checker from
        // machines opened later.
        setDebuggerOffer({});
        EXPECT_TRUE(checker->checked);
        EXPECT_GT(checker->crossings, 0) << "the steps never crossed a call's end";
        EXPECT_TRUE(checker->differing.empty()) << checker->differing.size() << " positions differ, first "
                                                << (checker->differing.empty() ? "" : checker->differing[0]);
    }
    fs::remove_all(dir);
}
