#pragma once
// A count of steps done on stderr, redrawn in place: sweeps and scenario runs.

#include <string>

namespace gaugebench::commands {

// Progress on stderr: shown when stderr is a terminal, or when forced with --progress.
class Progress {
public:
    Progress(std::string what, int total, bool forced);
    void step(int done);
    ~Progress();

private:
    std::string what_;
    int total_;
    bool on_;
    bool drawn_ = false;
};

}  // namespace gaugebench::commands
