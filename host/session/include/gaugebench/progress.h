#pragma once
// A count of steps done on stderr, redrawn in place: sweeps and scenario runs.

#include <string>

namespace gaugebench {

// Progress on stderr: shown when stderr is a terminal, or when forced with --progress. One
// line, rewritten at each step; finish() ends it, so that a message or the summary that
// follows starts on a line of its own (the next step draws the progress line again).
class Progress {
public:
    Progress(std::string what, int total, bool forced);
    void step(int done);
    void finish();
    ~Progress();

private:
    std::string what_;
    int total_;
    bool on_;
    bool drawn_ = false;
};

}  // namespace gaugebench
