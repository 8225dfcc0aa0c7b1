// A machine's past under a debugger: what module code did, kept so that a debugger can stand
// at any instruction of it again (reverse-stepi, reverse-continue) and go forward from there.
//
// The machine counts every instruction of module code a call runs (and each arrival at the
// host's return code) from the first: the instruction counter, a position in the past. It
// keeps snapshots of its memory (every page of the image, the host's pages module code can
// read, the stack, the regions mapped beside the image; a page unchanged since the last
// snapshot is shared with it) and registers (the x87 and SSE state with them), taken at the
// first crossing into module code after every `snapshotEvery` instructions, and a log of what
// the host gives module code at each crossing between them: the registers module code starts
// with (a call's entry, a host function's return) and the bytes the host wrote. Module code
// itself is deterministic: standing at position P is the nearest snapshot before P, then the
// log's crossings and module code run again in an emulator of the history's own, up to P.
// The live machine stays where it stood; going forward past the last position is the live
// machine's own run again.
//
// Page protection is not part of a snapshot: module code sees it only through host
// functions (VirtualQuery), whose answers the log holds, and every write it made in the past
// was one the audit let through (a refused one ends its call, and the next crossing takes a
// snapshot of its own). The past's emulator maps the image, the host's pages below the stubs,
// the stack and the regions readable and writable, the stubs and the host's code page as
// halts: module code never leaves for the host there, the log takes the host's place.
//
// The snapshots and the log are held to `maxBytes` (of every machine sharing the options'
// pool): the oldest snapshot and the log before the next one go first, so the past reaches
// back as far as that allows.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gaugebench/debug_hooks.h"
#include "gaugebench/result.h"

struct uc_struct;

namespace gaugebench {

class Machine;

struct HistoryOptions {
    uint64_t snapshotEvery = 20'000;        // instructions of module code between snapshots
    uint64_t maxBytes = 256ull << 20;       // snapshots and log together
    // The bytes of every machine's past that shares it, held to maxBytes all together (a
    // panel's modules, validate's checks); without one, each machine's own past is.
    std::shared_ptr<std::atomic<uint64_t>> pool;
};

// Where going backwards or forwards through the past stopped.
struct HistoryStop {
    enum class Kind {
        Step,        // the position asked for
        Breakpoint,  // an instruction holding a breakpoint
        Watch,       // watched memory written (or read) by module code, or written by the host
        Begin,       // the oldest position kept: nothing further back
        Live,        // forward to where the live machine stands, nothing hit on the way
        Interrupt,   // the debugger asked to stop on the way
    };
    Kind kind = Kind::Step;
    uint64_t position = 0;
    uint32_t dataAddress = 0, dataLength = 0;
    bool dataWrite = false;
    bool hostWrite = false;  // Watch: the host wrote it (a host function's answer, a value stored before a call)
    std::string service;     // that host function's name, when a host function wrote it
};

// What a debugger stops at: the breakpoints and watches of its session.
struct HistoryPoints {
    std::function<bool(uint32_t address)> breakpointAt;
    std::function<bool(uint32_t address, uint32_t length, bool write)> watched;
    // Asked every so many instructions run again: true stops where the view then stands.
    std::function<bool()> interrupted;
};

class History {
public:
    History(Machine& machine, HistoryOptions options);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    const HistoryOptions& options() const { return options_; }
    // The instruction counter: how many instructions module code has run (the live machine's
    // position), the oldest position kept, and where the view stands.
    uint64_t live() const { return arrivals_; }
    uint64_t begin() const;
    uint64_t position() const { return inPast_ ? cur_ : arrivals_; }
    bool inPast() const { return inPast_; }
    size_t snapshots() const { return snapshots_.size(); }
    uint64_t bytes() const;  // this machine's past

    // While the live machine stands still: one instruction back, or back to the last
    // breakpoint or watched access before this position (the oldest position when there is
    // none), then forward again through the past (to the live position at most: Live when
    // the view is back there).
    Result<HistoryStop> reverseStep();
    Result<HistoryStop> reverseContinue(const HistoryPoints& points);
    Result<HistoryStop> step(const HistoryPoints& points);
    Result<HistoryStop> forwardContinue(const HistoryPoints& points);
    // Stands at `position` (from begin() to live()).
    Result<HistoryStop> seek(uint64_t position);
    void backToLive() { inPast_ = false; }

    // The view's registers and memory, while it stands in the past.
    DebugRegisters registers() const;
    bool read(uint32_t address, uint32_t length, uint8_t* out) const;

    // --- what the live machine tells it (machine.cpp, debugger.cpp) ------------------------
    void arrive(uint32_t address);     // module code is about to run the instruction at `address`
    void arrived()                     // and runs it
    {
        if (atSentinel_) leaving();
        ++arrivals_;
    }
    void crossed() { crossed_ = true; }  // control went to the host (a call's start or end, a host function)
    void leaving();                    // module code hands control to the host (its regions' state so far)
    void hostWrote(uint32_t address, uint32_t length);  // the host wrote module memory
    void hostFunction(uint32_t stub) { service_ = stub + 1; }  // module code called host function `stub`
    void debuggerChanged() { debuggerChanged_ = true; }  // gdb set registers or memory at a stop
    void callFailed() { forceSnapshot_ = true; }
    void afterStop();  // the stop at the current arrival is over

private:
    struct Page;
    using PagePtr = std::shared_ptr<const Page>;
    struct Area {
        uint32_t start = 0, size = 0;
        uint32_t prot = 0;          // in the history's emulator
        uint8_t* live = nullptr;    // the live machine's memory; null: read through the emulator
        uint8_t* replay = nullptr;  // the history's emulator's
        std::vector<uint8_t> shadow;  // a writable region's state when module code last handed over
        bool region = false;
    };
    struct Patch {
        uint32_t address;
        std::vector<uint8_t> bytes;
    };
    struct Segment {
        uint64_t position;
        DebugRegisters registers;
        std::vector<Patch> patches;  // the host's writes since module code last ran
        uint32_t service = 0;        // 1 + the stub of the host function that ran just before; 0: none
    };
    struct Snapshot {
        uint64_t position;
        uint64_t segment;  // absolute index of the segment starting there
        std::vector<std::vector<PagePtr>> pages;  // per area; null: a page of zeros
    };
    enum class Mode { None, Backward, Forward };
    struct Scan {
        Mode mode = Mode::None;
        const HistoryPoints* points = nullptr;
        uint64_t after = 0, before = 0;  // forward: hits after `after`; backward: hits before `before`
        bool found = false;
        HistoryStop hit;
        bool pendingWrite = false;  // forward: module code touched watched memory; stop at the next arrival
        HistoryStop pending;
        bool interrupted = false;
    };

    void beginSegment(uint64_t position);
    void takeSnapshot();
    void collectPatches(std::vector<Patch>& out);
    void trim();
    Result<void> ensureEngine();
    Result<void> load(const Snapshot& s);
    void applySegment(const Segment& s, Scan& scan);
    // Runs the view from cur_ to `target` (at most), through the log; stops early at a
    // forward hit.
    Result<void> runTo(uint64_t target, Scan& scan);
    Result<void> runInstructions(uint64_t count, Scan& scan);
    const Snapshot* snapshotAtOrBefore(uint64_t position) const;
    const Segment& segment(uint64_t index) const { return segments_[index - segmentBase_]; }
    uint64_t segmentCount() const { return segmentBase_ + segments_.size(); }
    uint64_t segmentEnd(uint64_t index) const;
    static void onReplayCode(uc_struct* uc, uint64_t address, uint32_t size, void* self);
    void stopAt(uc_struct* uc, uint64_t address);  // a hook stops the emulator before `address`
    uint64_t stoppedAt_ = ~uint64_t{0};
    static void onReplayMemory(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* self);

    Machine& machine_;
    HistoryOptions options_;
    std::vector<Area> areas_;
    size_t knownRegions_ = 0;  // the machine's regions the areas hold
    void learnAreas();

    // The live side.
    uint64_t arrivals_ = 0;
    bool atSentinel_ = false;  // the arrival is at the host's return code: the call ends
    bool crossed_ = true;
    bool debuggerChanged_ = false;
    bool forceSnapshot_ = false;
    uint32_t service_ = 0;
    struct Range {
        uint32_t address, length;
    };
    std::vector<Range> written_;
    std::deque<Segment> segments_;
    uint64_t segmentBase_ = 0;
    std::deque<Snapshot> snapshots_;
    uint64_t logBytes_ = 0;
    uint64_t lastSnapshot_ = 0;
    void countLog(int64_t bytes);
    std::shared_ptr<std::atomic<uint64_t>> pageBytes_;  // bytes of every page the snapshots hold

    // The view.
    uc_struct* uc_ = nullptr;
    bool inPast_ = false;
    bool valid_ = false;     // the emulator holds the state at cur_
    uint64_t cur_ = 0;       // its position
    uint64_t curSegment_ = 0;
    uint64_t runCount_ = 0, runLimit_ = 0;  // instructions run in this run, and where it stops
    uint32_t sinceAsked_ = 0;               // instructions run again since the debugger was asked about Ctrl-C
    Scan* scan_ = nullptr;
};

}  // namespace gaugebench
